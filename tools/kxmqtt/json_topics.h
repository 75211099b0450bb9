// json_topics.h - plain MQTT topics with JSON payloads into tags.
//
// A mapping takes the value at its JSON pointer from every message on a
// topic that its filter matches (+ and # wildcards): a number for any tag
// (converted by the tag's type), a boolean as 1 or 0, a string for a
// message tag. A payload that is not JSON (or not UTF-8), a pointer that
// finds nothing, or a value that does not suit the tag is dropped and
// counted. A retained message is applied only while the mapping has seen no
// live one: the broker's retained copy is never newer than live data.
#pragma once

#include <string>
#include <vector>

#include "mqtt_config.h"
#include "sparkplug_host.h"

namespace kxmqtt {

struct JsonMapState {
    JsonMapConfig config;
    bool live = false;  // a live (not retained) message was applied
};

// Applies one message to every mapping whose filter matches TOPIC; updates,
// notices and drops go to OUT (same record as the Sparkplug host's).
void JsonHandle(std::vector<JsonMapState>* maps, const std::string& topic,
                const std::string& payload, bool retained, HostOutput* out);

// Whether TOPIC matches the MQTT filter FILTER.
bool TopicMatches(const std::string& filter, const std::string& topic);

}  // namespace kxmqtt
