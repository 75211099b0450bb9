// sparkplug_topic.cpp - Sparkplug B topic names and the STATE payload.
#include "sparkplug_topic.h"

#include <cstdint>
#include <vector>

namespace kxmqtt {

namespace {
// Takes Sparkplug B topic names apart and builds them, along with the JSON text that tells whether
// a host is online. Parsing splits on slashes first and judges the levels afterwards, while the
// builders join their arguments without checking them. Both directions use the same namespace
// prefix.
constexpr const char* kNamespace = "spBv1.0";
}

bool ParseSparkplugTopic(const std::string& topic, SpTopic* out) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = topic.find('/', start);
        // On the last level slash is npos, and substr clips the oversized length to the end of the
        // text. A trailing slash therefore yields an empty last part, which is refused below.
        parts.push_back(topic.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.size() < 4 || parts.size() > 5 || parts[0] != kNamespace) return false;
    for (const std::string& p : parts)
        if (p.empty()) return false;
    out->group = parts[1];
    out->type = parts[2];
    out->node = parts[3];
    out->device = parts.size() == 5 ? parts[4] : "";
    const bool device_type = out->type == "DBIRTH" || out->type == "DDATA" ||
                             out->type == "DDEATH" || out->type == "DCMD";
    const bool node_type = out->type == "NBIRTH" || out->type == "NDATA" ||
                           out->type == "NDEATH" || out->type == "NCMD";
    // The type decides the level count: DDATA needs the fifth level and NDATA must not have it.
    // OUT is already filled here, so its contents count only when the result is true.
    return device_type ? parts.size() == 5 : node_type && parts.size() == 4;
}

std::string SparkplugTopic(const std::string& group, const std::string& type,
                           const std::string& node, const std::string& device) {
    std::string t = std::string(kNamespace) + "/" + group + "/" + type + "/" + node;
    if (!device.empty()) t += "/" + device;
    return t;
}

std::string SparkplugStateTopic(const std::string& host_id) {
    return std::string(kNamespace) + "/STATE/" + host_id;
}

std::string SparkplugStatePayload(bool online, uint64_t timestamp_ms) {
    return std::string("{\"online\":") + (online ? "true" : "false") +
           ",\"timestamp\":" + std::to_string(timestamp_ms) + "}";
}

}  // namespace kxmqtt
