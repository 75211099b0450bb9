// bridge_loop.h - the kxbridge task: connects to NATS, follows the tags' changes,
// answers birth requests and write frames, applies imported frames, sends a
// heartbeat every kHeartbeatMs and gives the mailbox link its turns, until
// a stop request.
#pragma once

#include <cstdint>

#include "bridge_config.h"

namespace kxbridge {

// Runs the bridge for task ID (registered by the caller). Returns the exit
// code: 0 after a stop request, 1 on a fault at start or when the kernel is
// lost (the reason is logged).
int RunBridge(const BridgeConfig& config, int16_t id);

}  // namespace kxbridge
