// bridge_context.h - what every part of a running kxbridge shares: its
// configuration, its kernel task, its NATS link and its log. The bridge loop
// (bridge_loop.h) owns them and outlives every part that holds a context.
#pragma once

#include <cstdint>

#include "bridge_config.h"
#include "bridge_log.h"
#include "nats_link.h"

namespace kxbridge {

struct BridgeContext {
    const BridgeConfig* config = nullptr;
    int16_t id = -1;            // the bridge's kernel task
    NatsLink* link = nullptr;
    BridgeLog* log = nullptr;
    uint64_t epoch = 0;         // this start of the bridge (nanoseconds of the wall clock)
};

}  // namespace kxbridge
