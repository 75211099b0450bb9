// control_channel.cpp - kxplatform's control channel, the client's end.
#include "control_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kxtools {

// Finds the platform's control socket beside the kernel's and trades one request line for one
// answer line over a new connection. A kernel socket "/run/kx/kernel.sock" gives
// "/run/kx/kxplatform.sock", and a bare file name gives "./kxplatform.sock". SendControlRequest
// returning true means only that a full line arrived; the caller must still tell "ok" from "error"
// in it.
std::string ControlSocketFor(const std::string& kernel_socket) {
    const size_t slash = kernel_socket.rfind('/');
    return (slash == std::string::npos ? std::string(".") : kernel_socket.substr(0, slash)) + "/kxplatform.sock";
}

bool SendControlRequest(const std::string& socket_path, const std::string& request, double timeout,
                        std::string& answer, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as the field is refused too, because the copy below includes the terminating
    // zero.
    if (socket_path.size() >= sizeof address.sun_path) {
        error = socket_path + ": path too long for a socket";
        return false;
    }
    // The added newline counts towards the limit, so a request has at most 255 bytes. A break
    // inside it would end the line early.
    if (request.size() + 1 > kControlLineMax || request.find('\n') != std::string::npos) {
        error = "request too long or with a line break";
        return false;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = socket_path + ": no kxplatform answers there (" + std::strerror(errno) + ")";
        ::close(fd);
        return false;
    }
    const std::string line = request + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the tool.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        error = socket_path + ": the request could not be sent";
        ::close(fd);
        return false;
    }
    // One fixed deadline covers all reads, so an answer arriving in pieces cannot extend the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    answer.clear();
    while (answer.find('\n') == std::string::npos && answer.size() < kControlLineMax) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll returns to the loop head, where the deadline decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[kControlLineMax];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        answer.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    const size_t newline = answer.find('\n');
    if (newline == std::string::npos) {
        error = socket_path + ": no answer within " + std::to_string(static_cast<int>(timeout)) + " s";
        return false;
    }
    // Drops the newline and whatever came after it.
    answer.resize(newline);
    return true;
}

}  // namespace kxtools
