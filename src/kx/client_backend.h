// client_backend.h - the process's connection to the kernel daemon.
#pragma once

#include "backend.h"

namespace kx {

// The backend serving this process through the daemon named by
// KXKERNEL_SOCKET, connecting on first use (again in a forked child). Null
// with *error set when no daemon is reachable.
Backend* ClientBackendAcquire(int* error);

}  // namespace kx
