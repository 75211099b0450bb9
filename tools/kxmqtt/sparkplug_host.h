// sparkplug_host.h - the host application's view of one edge node: its
// births, aliases, data types and sequence, and the tag updates its
// messages make.
//
// Rules kept here:
// 1. NBIRTH replaces everything known of the node and its devices; DBIRTH
//    replaces one device's metrics. Births carry name, alias and data type.
// 2. NDATA/DDATA metrics are found by alias (or by name when sent without
//    one). An unknown alias, a data type other than the birth's, or a value
//    that does not fit its type or tag is dropped and counted; the rest of
//    the payload still applies.
// 3. Every message after NBIRTH must carry the next sequence number (0-255,
//    wrapping); a gap, data before any birth, or an unknown alias asks the
//    node for a rebirth (at most once per kRebirthPauseMs).
// 4. NDEATH with the bdSeq of the current birth (or none) makes the node
//    stale, DDEATH its device; a death of an older session is ignored.
// 5. A retained message is applied only when its timestamp is newer than
//    the node's last birth and than the value already applied; it never
//    takes part in the sequence check.
// 6. An array metric fills consecutive tags from its tag, never beyond the
//    tags given to it; the rest is cut and counted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "mqtt_config.h"
#include "sparkplug_codec.h"
#include "sparkplug_topic.h"
#include "tag_output.h"

namespace kxmqtt {

constexpr int64_t kRebirthPauseMs = 2000;

// A line for the log; KEY groups lines for rate limiting.
struct Notice {
    std::string key;
    std::string text;
};

struct HostOutput {
    std::vector<TagUpdate> updates;  // in the order the payload gave them
    bool rebirth = false;            // send the node a rebirth request now
    std::vector<Notice> notices;
    int64_t dropped = 0;
    // The tags a payload wrote, for the windows (first tag of each value).
    std::vector<TagRef> written;

    // Empties the record, keeping its room for the next payload.
    void Clear() {
        updates.clear();
        rebirth = false;
        notices.clear();
        dropped = 0;
        written.clear();
    }
};

struct BornMetric {
    std::string key;       // "metric" or "DEVICE/metric"
    std::string device;    // "" for the node's own
    uint32_t datatype = 0;
    bool has_alias = false;
    uint64_t alias = 0;
    int target = -1;       // index into the node's configured metrics; -1 not mapped
    uint64_t last_timestamp = 0;
};

struct NodeState {
    SparkplugNodeConfig config;
    std::unordered_map<std::string, int> targets;  // configured name -> index
    bool born = false;
    int last_seq = -1;
    bool has_bd_seq = false;
    uint64_t bd_seq = 0;
    uint64_t birth_timestamp = 0;
    std::vector<BornMetric> metrics;
    std::unordered_map<uint64_t, size_t> by_alias;
    std::unordered_map<std::string, size_t> by_key;
    std::map<std::string, bool> devices;  // born devices: alive or dead
    int64_t last_rebirth_ms = -1000000;  // steady clock, ms
};

void NodeInit(NodeState* node, const SparkplugNodeConfig& config);

// Applies one message of the node (TOPIC already parsed, PAYLOAD decoded).
// NOW_MS is a steady clock in ms for the rebirth pause.
void NodeHandle(NodeState* node, const SpTopic& topic, const SpPayload& payload, bool retained,
                int64_t now_ms, HostOutput* out);

// The host lost its broker session: the node must be born anew.
void NodeForget(NodeState* node);

// Born, with every born device alive.
bool NodeLive(const NodeState& node);

// The NCMD payload asking a node for a rebirth.
SpPayload RebirthRequest(uint64_t timestamp_ms);

}  // namespace kxmqtt
