// kernel_session.cpp - a tool's registration with the kernel.
#include "kernel_session.h"

#include <unistd.h>

#include <cstdlib>

namespace kxtools {

// Registers the running tool as a kernel task and deregisters it again. The socket path travels
// through the process environment, so a path given here stays in force for later sessions, and an
// empty one falls back on KXKERNEL_SOCKET. The session's id is negative unless a registration is
// held.
bool OpenKernelSession(const std::string& socket, const std::string& prefix,
                       const std::string& description, KernelSession& session, std::string& error) {
    // Must come before rt_register, which gets no path as an argument.
    if (!socket.empty()) setenv("KXKERNEL_SOCKET", socket.c_str(), 1);
    const char* from_env = std::getenv("KXKERNEL_SOCKET");
    if (socket.empty() && (!from_env || !*from_env)) {
        error = "no kernel socket: set KXKERNEL_SOCKET or give --socket";
        return false;
    }
    session.name = prefix + std::to_string(static_cast<long>(getpid()));
    session.id = rt_register(session.name.c_str(), description.c_str(), nullptr, nullptr, nullptr);
    if (session.id < 0) {
        const int number = rt_errno(session.id);
        const char* where = std::getenv("KXKERNEL_SOCKET");
        error = "cannot register with the kernel at " + std::string(where ? where : "?") + ": " +
                KernelErrorText(number);
        return false;
    }
    return true;
}

void CloseKernelSession(KernelSession& session) {
    if (session.id >= 0) rt_exit(session.id);
    // Resetting the id makes a second close do nothing.
    session.id = -1;
}

std::string KernelErrorText(int error_number) {
    return "error " + std::to_string(error_number) + " (" + kx_error_name(error_number) + ")";
}

}  // namespace kxtools
