// client_backend.h - the process's connection to the kernel daemon.
//
// The first call of a process (and of a forked child: the parent's
// connection and tasks are not the child's) connects to the daemon named by
// KXKERNEL_SOCKET, maps the database region it hands over and serves the data
// path there; control requests go over the socket. A lost connection is
// final: every call fails with KX_EUNREACHABLE, rt_test_stop answers 1 and
// blocked waits return, so a task ends instead of spinning.
#pragma once

#include "backend.h"

namespace kx {

// The connected backend, connecting on first use. Null with *error set when
// no daemon is reachable (the next call tries again).
Backend* ClientBackendAcquire(int* error);

// Closes the connection (the daemon deregisters its tasks); the next call
// connects afresh.
void ClientBackendReset();

}  // namespace kx
