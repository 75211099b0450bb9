// server.h - the daemon's event loop: control requests on the Unix socket.
//
// One thread, one set of watched descriptors (os/event_set.h): the
// listening socket, the stop signals (SIGTERM, SIGINT) and every client. A client whose uid differs from the daemon's is
// refused at accept; a client that sends a malformed frame (see
// protocol/protocol.h), leaves a frame or its greeting incomplete for
// frame_timeout_ms, or stops reading its answers is disconnected alone. A
// closed connection deregisters the tasks it registered. The socket file
// appears only once the loop is ready (bound and listening under a
// temporary name, then renamed).
#pragma once

#include <cstdint>
#include <string>

#include "core/region.h"

namespace kx {

struct ServerConfig {
    std::string socket_path;
    std::string program_directory;  // handed out in TaskInfo
    int region_fd = -1;             // the shared region, passed to clients
    uint64_t region_size = 0;
    int shutdown_wait_ms = 3000;  // how long tasks get to exit after SIGTERM
    // How long a connection may take to greet after it connected, and to
    // complete a frame once its first byte came; then it is closed. An idle
    // greeted connection (a task between requests) has no limit.
    int frame_timeout_ms = 5000;
};

// Serves until SIGTERM or SIGINT: then every task gets a stop request, the
// loop waits up to shutdown_wait_ms for them to exit, wakes whoever still
// waits, removes the socket and returns 0. Returns 1 (with *error) when the
// socket cannot be set up.
int RunServer(Region region, const ServerConfig& config, std::string* error);

}  // namespace kx
