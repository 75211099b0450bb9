// kernel_session.cpp - a tool's registration with the kernel.
#include "kernel_session.h"

#include <unistd.h>

#include <cstdlib>

namespace kxtools {

bool OpenKernelSession(const std::string& socket, const std::string& prefix,
                       const std::string& description, KernelSession& session, std::string& error) {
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
    session.id = -1;
}

std::string KernelErrorText(int error_number) {
    const char* meaning = nullptr;
    switch (error_number) {
        case KX_EUNREGISTERED:
            meaning = "task not registered";
            break;
        case KX_ENOROOM:
            meaning = "no room";
            break;
        case KX_EBADTAG:
            meaning = "not a valid tag, or the operation does not suit its type";
            break;
        case KX_ESTOP:
            meaning = "stop requested";
            break;
        case KX_ENOMSG:
            meaning = "no message waiting";
            break;
        case KX_ENOTASK:
            meaning = "no such task, or the name is registered already";
            break;
        case KX_EFULL:
            meaning = "the mailbox queue is full";
            break;
        case KX_EUNREACHABLE:
            meaning = "the kernel is not reachable";
            break;
        case KX_EBADARG:
            meaning = "malformed argument";
            break;
        case KX_ECUT:
            meaning = "message cut to the buffer";
            break;
        default:
            break;
    }
    std::string text = "error " + std::to_string(error_number);
    if (meaning) text += std::string(" (") + meaning + ")";
    return text;
}

}  // namespace kxtools
