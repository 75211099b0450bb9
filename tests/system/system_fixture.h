// system_fixture.h - what the fault and load tests share: the demo platform
// in a temporary folder (viewer on a free port, the load feeder in place of
// the demo's feeder), tag reads through kxctl, the viewer's HTTP interface,
// event-stream viewers on threads of their own, and the resident memory of
// a process. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tools/kxplatform_fixture.h"
#include "viewer_client.h"

namespace system_test {

using namespace platform_test;
using nlohmann::json;

// An environment variable as a number of seconds, else FALLBACK.
inline double SecondsFromEnv(const char* name, double fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return end && *end == '\0' && v > 0 ? v : fallback;
}

// Resident memory of PID in kB: the whole set and its anonymous part; 0 when
// the process is gone.
struct Rss {
    long total_kb = 0;
    long anon_kb = 0;
};

inline Rss ReadRss(pid_t pid) {
    Rss rss;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss.total_kb = std::atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) rss.anon_kb = std::atol(line.c_str() + 8);
    }
    return rss;
}

// The children of PARENT whose command name is NAME (first found), or -1.
inline pid_t ChildNamed(pid_t parent, const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid_text = entry.path().filename();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && comm == name) return static_cast<pid_t>(std::stol(pid_text));
    }
    return -1;
}

using namespace viewer_client;

// A browser's display: the event stream of one display read on a thread,
// counting the frames pushed. Reconnects while running when the stream ends.
class StreamViewer {
public:
    StreamViewer(int port, std::string display) : port_(port), display_(std::move(display)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~StreamViewer() {
        stop_ = true;
        thread_.join();
    }
    StreamViewer(const StreamViewer&) = delete;
    StreamViewer& operator=(const StreamViewer&) = delete;
    long frames() const { return frames_; }
    long bytes() const { return bytes_; }
    const std::string& display() const { return display_; }

private:
    void Run() {
        while (!stop_) {
            const int fd = ConnectLocal(port_, 1);
            if (fd < 0) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            const std::string request = "GET " + DisplayPath(display_, "events") +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
            if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
                close(fd);
                continue;
            }
            std::string pending;
            char buffer[16384];
            while (!stop_) {
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got == 0) break;
                if (got < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                    break;
                }
                bytes_ += got;
                pending.append(buffer, got);
                for (size_t at; (at = pending.find("event: frame")) != std::string::npos;) {
                    ++frames_;
                    pending.erase(0, at + 12);
                }
                if (pending.size() > 64) pending.erase(0, pending.size() - 64);
            }
            close(fd);
        }
    }

    int port_;
    std::string display_;
    std::atomic<bool> stop_{false};
    std::atomic<long> frames_{0};
    std::atomic<long> bytes_{0};
    std::thread thread_;
};

// The demo platform in DIR: platform.toml with the viewer on a free port and
// FEEDER_ENTRY in place of the demo's feeder entry (empty: no feeder), the
// charts compiled into app/demo/ct/. EDITS replace texts of the platform file.
inline bool MakeDemoFolder(const TempDir& dir, const std::string& feeder_entry, std::string* why,
                           const std::vector<std::pair<std::string, std::string>>& edits = {}) {
    std::string platform = ReadFile(SourcePath("examples/demo/platform.toml"));
    const std::string port_option = "\"--port\", \"8180\"";
    const size_t port = platform.find(port_option);
    const size_t feeder = platform.find("[[processes]]\nname = \"feeder\"");
    if (port == std::string::npos || feeder == std::string::npos) {
        *why = "the demo platform file changed its viewer or feeder entry";
        return false;
    }
    platform = platform.substr(0, feeder) + feeder_entry;
    platform.replace(port, port_option.size(), "\"--port\", \"0\"");
    for (const auto& [from, to] : edits) {
        const size_t at = platform.find(from);
        if (at == std::string::npos) {
            *why = "the demo platform file has no \"" + from + "\" any more";
            return false;
        }
        platform.replace(at, from.size(), to);
    }
    WriteFile(dir / "platform.toml", platform);
    std::filesystem::copy_file(SourcePath("examples/demo/charts.toml"), dir / "charts.toml");
    std::filesystem::create_directories(dir / "app/demo/ct");
    const Result build = RunProgram(
        {BinaryPath("ctbuild"), dir / "charts.toml", dir / "app/demo/ct", "--platform", dir / "platform.toml"});
    if (build.code != 0) {
        *why = "ctbuild: " + build.output + build.errors;
        return false;
    }
    return true;
}

// The load feeder as a [[processes]] entry.
inline std::string SoakFeederEntry(const std::string& args) {
    return "[[processes]]\nname = \"feeder\"\nprogram = \"" + BinaryPath("soak_feeder") + "\"\ntask = \"FEEDER\"\n" +
           "args = [" + args + "]\n";
}

// Tags read with kxctl; an object name -> value, null when kxctl failed.
inline json ReadTags(const std::string& socket, const std::string& platform_file,
                     const std::vector<std::string>& tags) {
    std::vector<std::string> argv = {BinaryPath("kxctl"), "--socket", socket, "--platform", platform_file, "--json",
                                     "read"};
    argv.insert(argv.end(), tags.begin(), tags.end());
    const Result read = RunProgram(argv, {}, 5s);
    if (read.code != 0) return json();
    const json list = json::parse(read.output, nullptr, false);
    if (!list.is_array()) return json();
    json values = json::object();
    for (const json& entry : list) values[entry.value("name", entry.value("tag", ""))] = entry["value"];
    return values;
}

// The last line of OUTPUT that parses as a JSON object, or null.
inline json LastJsonLine(const std::string& output) {
    std::istringstream lines(output);
    json last;
    for (std::string line; std::getline(lines, line);) {
        const size_t brace = line.find('{');
        if (brace == std::string::npos) continue;
        const json parsed = json::parse(line.substr(brace), nullptr, false);
        if (parsed.is_object() && parsed.contains("sent")) last = parsed;
    }
    return last;
}

// The number behind the last "acknowledged " in OUTPUT, or -1.
inline long LastAcknowledged(const std::string& output) {
    const size_t at = output.rfind("acknowledged ");
    return at == std::string::npos ? -1 : std::atol(output.c_str() + at + 13);
}

}  // namespace system_test
