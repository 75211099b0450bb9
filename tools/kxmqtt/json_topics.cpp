// json_topics.cpp - JSON payloads through nlohmann-json.
#include "json_topics.h"

#include <mosquitto.h>

#include <nlohmann/json.hpp>

namespace kxmqtt {

// Carries one MQTT message into tags. JsonHandle walks all mappings, picks those whose filter
// TopicMatches accepts, and takes from the shared parsed document the value each one points at. A
// mapping that fails adds a drop and a notice and leaves the others to go on; only the live flag
// of a mapping lasts from one message to the next.
bool TopicMatches(const std::string& filter, const std::string& topic) {
    bool result = false;
    return mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &result) ==
               MOSQ_ERR_SUCCESS &&
           result;
}

void JsonHandle(std::vector<JsonMapState>* maps, const std::string& topic,
                const std::string& payload, bool retained, HostOutput* out) {
    nlohmann::json document;
    bool parsed = false;
    for (JsonMapState& map : *maps) {
        if (!TopicMatches(map.config.topic, topic)) continue;
        auto drop = [&](const std::string& why) {
            ++out->dropped;
            // The key holds the filter and the first 12 characters of the reason, not the topic,
            // so a wildcard filter with many bad topics shares one log limit.
            out->notices.push_back({"json " + map.config.topic + " " + why.substr(0, 12),
                                    "topic " + topic + ": " + why + "; dropped"});
        };
        if (!parsed) {
            // Parsed at the first matching mapping and then reused; with exceptions off, bad input
            // gives a discarded document.
            document = nlohmann::json::parse(payload, nullptr, false);
            parsed = true;
        }
        if (document.is_discarded()) {
            drop("payload is not JSON (or not UTF-8)");
            continue;
        }
        if (retained && map.live) {
            out->notices.push_back({"json retained " + map.config.topic,
                                    "topic " + topic +
                                        ": retained payload not applied over live data"});
            continue;
        }
        const nlohmann::json* value = nullptr;
        try {
            // Throws when the pointer finds nothing, which ends as a drop.
            value = &document.at(nlohmann::json::json_pointer(map.config.pointer));
        } catch (const nlohmann::json::exception&) {
            drop("no value at " + (map.config.pointer.empty() ? "\"\"" : map.config.pointer));
            continue;
        }
        TagUpdate u;
        u.tag = map.config.tag;
        if (value->is_boolean()) {
            u.number = value->get<bool>() ? 1 : 0;
        } else if (value->is_number()) {
            u.number = value->get<double>();
        } else if (value->is_string()) {
            if (map.config.tag.type != KX_MESSAGE) {
                drop("text at " + map.config.pointer + " for a number tag");
                continue;
            }
            u.is_text = true;
            u.text = value->get<std::string>();
        } else {
            drop("value at " + map.config.pointer + " is " + value->type_name() +
                 ", not a number, boolean or string");
            continue;
        }
        // Reached only once the value was accepted, so a dropped live message does not yet shut
        // out retained ones.
        if (!retained) map.live = true;
        out->updates.push_back(std::move(u));
        out->written.push_back(map.config.tag);
    }
}

}  // namespace kxmqtt
