// kernel_session.h - a tool's registration with the kernel.
//
// The tools act as short-lived tasks: they register under a name made unique
// by their process id ("KXCTL4711"), do their work and deregister. The socket
// of the daemon is taken from KXKERNEL_SOCKET unless the caller names one.
#pragma once

#include <string>

#include "kxkernel.h"

namespace kxtools {

struct KernelSession {
    int16_t id = -1;   // kernel task id; negative while not registered
    std::string name;  // registered task name
};

// Points the kernel library at SOCKET (when not empty) and registers a task
// named PREFIX followed by the process id. Returns true, or false with a
// message in ERROR (the kernel is not reachable, no room, ...).
bool OpenKernelSession(const std::string& socket, const std::string& prefix,
                       const std::string& description, KernelSession& session, std::string& error);

// Deregisters the session's task (when registered).
void CloseKernelSession(KernelSession& session);

// A readable text for a kernel error number: "error 30 (queue full)", the
// name as the kernel library gives it (kx_error_name).
std::string KernelErrorText(int error_number);

}  // namespace kxtools
