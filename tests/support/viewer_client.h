// viewer_client.h - the viewer's HTTP interface as the tests use it.
//
// One request per connection to 127.0.0.1:PORT, every read and write bounded
// (5 s); displays opened here keep their secrets for DisplayPath. Shared by
// the end-to-end, install and system tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace viewer_client {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

// One HTTP/1.1 request to 127.0.0.1:PORT: status and body; status 0 when
// the viewer did not answer within 5 s.
struct HttpAnswer {
    int status = 0;
    std::string body;
};

inline int ConnectLocal(int port, int timeout_s) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline HttpAnswer Http(int port, const std::string& method, const std::string& path, const std::string& body = "") {
    HttpAnswer answer;
    const int fd = ConnectLocal(port, 5);
    if (fd < 0) return answer;
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        std::string text;
        char buffer[8192];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
        const size_t start = text.find("\r\n\r\n");
        if (text.rfind("HTTP/1.1 ", 0) == 0 && start != std::string::npos) {
            answer.status = std::atoi(text.c_str() + 9);
            answer.body = text.substr(start + 4);
        }
    }
    close(fd);
    return answer;
}

// The secrets of the displays the tests opened, by display id.
inline std::map<std::string, std::string>& DisplaySecrets() {
    static std::map<std::string, std::string> secrets;
    return secrets;
}
inline std::mutex& DisplaySecretsLock() {
    static std::mutex lock;
    return lock;
}

// Opens a display of CHART (to operate it when TOKEN is the operator token);
// its id, or "" when the viewer refused. Its secret is kept for DisplayPath.
inline std::string OpenDisplay(int port, int chart, const std::string& token = "") {
    const std::string body = "{\"chart\":" + std::to_string(chart) +
                             (token.empty() ? std::string() : ",\"token\":\"" + token + "\"") + "}";
    const HttpAnswer opened = Http(port, "POST", "/api/displays", body);
    if (opened.status != 201) return "";
    const json answer = json::parse(opened.body, nullptr, false);
    if (!answer.is_object()) return "";
    const std::string display = answer.value("display", "");
    std::lock_guard<std::mutex> g(DisplaySecretsLock());
    DisplaySecrets()[display] = answer.value("secret", "");
    return display;
}

// The operator token of the kxgraph whose log is OUTPUT ("" when none is named).
inline std::string OperatorToken(const std::string& output) {
    const std::string mark = "operator token file: ";
    const size_t at = output.find(mark);
    if (at == std::string::npos) return "";
    const size_t end = output.find_first_of(" \n", at + mark.size());
    std::ifstream in(output.substr(at + mark.size(), end - at - mark.size()));
    std::string token;
    in >> token;
    return token;
}

// The path of route WHAT of DISPLAY, with the display's secret.
inline std::string DisplayPath(const std::string& display, const std::string& what) {
    std::lock_guard<std::mutex> g(DisplaySecretsLock());
    return "/api/displays/" + display + "/" + what + "?secret=" + DisplaySecrets()[display];
}

// The display's current frame, or null.
inline json Frame(int port, const std::string& display) {
    const HttpAnswer answer = Http(port, "GET", DisplayPath(display, "frame"));
    if (answer.status != 200) return json();
    return json::parse(answer.body, nullptr, false);
}

// Waits up to TIMEOUT for a frame of DISPLAY with points; the frame or null.
inline json WaitForFrame(int port, const std::string& display, std::chrono::milliseconds timeout = 10s) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        const json frame = Frame(port, display);
        if (frame.is_object() && frame.value("points", 0) > 0) return frame;
        std::this_thread::sleep_for(50ms);
    }
    return json();
}


}  // namespace viewer_client
