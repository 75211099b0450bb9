// client_backend.h - the process's connection to the kernel daemon.
//
// The first call of a process (and of a forked child: the parent's
// connection and tasks are not the child's) connects to the daemon named by
// KXKERNEL_SOCKET, maps the database region it hands over and serves the data
// path there; control requests go over the socket. A lost connection is
// final: every call fails with KX_EUNREACHABLE, rt_test_stop answers 1 and
// blocked waits return, so a task ends instead of spinning.
//
// Every wait for the daemon (the greeting, each answer) is bounded by
// KXKERNEL_TIMEOUT_MS, 1 to 3,600,000 ms (default 5,000; another value keeps
// the default). A call whose answer does not come in time fails with
// KX_EUNREACHABLE and nothing else: the connection stays, rt_test_stop still
// answers 0, and the late answer is dropped when it comes (a registration it
// reports is undone, so the name does not stay taken). The request itself
// may still take effect. An answer out of protocol (wrong opcode, a body that
// does not parse) loses the connection: KX_EUNREACHABLE from then on.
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
