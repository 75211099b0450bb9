// bridge.h - the kxmqtt task loop: MQTT sessions, the mappings and the
// kernel's tags tied together.
//
// One thread takes every event (MQTT messages and sessions, other tasks'
// changes of the published and window tags) from one queue, in arrival
// order, applies it, and writes the resulting tag values in one kernel call
// per batch of events (see TagOutput). The link status tag is 1 while every
// session is connected, the STATE is published and every Sparkplug node is
// born and alive; 0 otherwise. The loop ends on a stop request (result 0)
// or when the kernel is lost (result 1).
#pragma once

#include <cstdint>

#include "kxkernel.h"
#include "mqtt_config.h"

namespace kxmqtt {

int RunBridge(const MqttConfig& config, int16_t task_id, const TaskInfo& info);

}  // namespace kxmqtt
