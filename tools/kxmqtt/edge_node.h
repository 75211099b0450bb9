// edge_node.h - our tags published as a Sparkplug B edge node.
//
// Each tag is one metric with alias = its position + 1, typed by its tag:
// digital Boolean, analog Int16, float Double, message String, long Int32.
// NBIRTH (seq 0) carries bdSeq, "Node Control/Rebirth" and every metric with
// its current value; NDATA carries the metrics changed since, by alias, with
// the sequence number counting on (0-255, wrapping); NDEATH, our will,
// carries the session's bdSeq. An NCMD writes a metric only when it is
// listed as writable and the value fits its tag; anything else is refused,
// counted and logged. "Node Control/Rebirth" sends a new NBIRTH.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mqtt_config.h"
#include "sparkplug_codec.h"
#include "sparkplug_host.h"
#include "tag_output.h"

namespace kxmqtt {

struct EdgeMetric {
    std::string name;
    TagRef tag = kNoTag;
    bool writable = false;
    uint32_t datatype = SP_DOUBLE;
    uint64_t alias = 0;
    bool is_text = false;  // value: text (message tag) or number
    double number = 0;
    std::string text;
    bool dirty = false;    // changed since the last NBIRTH/NDATA
};

struct EdgeNode {
    PublishConfig config;
    std::vector<EdgeMetric> metrics;
    uint64_t bd_seq = 0;  // of the current session
    int seq = 0;          // of the last payload sent
    bool born = false;    // NBIRTH sent in this session
};

void EdgeInit(EdgeNode* node, const PublishConfig& config);

// The Sparkplug data type that carries a tag of TYPE.
uint32_t DataTypeForTag(uint16_t type);

// Takes a new value of metric INDEX; it goes out with the next NDATA.
void EdgeSetValue(EdgeNode* node, size_t index, bool is_text, double number,
                  const std::string& text);

// NBIRTH of the current session; marks the node born.
SpPayload EdgeBirth(EdgeNode* node, uint64_t now_ms);

// NDATA of the metrics changed since the last payload; false when none
// changed (or the node is not born).
bool EdgeData(EdgeNode* node, uint64_t now_ms, SpPayload* out);

// NDEATH for the session BD_SEQ.
SpPayload EdgeDeath(uint64_t bd_seq);

struct EdgeCommandResult {
    bool rebirth = false;
    std::vector<TagUpdate> writes;     // accepted writes, for the kernel
    std::vector<size_t> written;       // their metrics
    std::vector<Notice> notices;
    int64_t refused = 0;
};

void EdgeCommand(EdgeNode* node, const SpPayload& command, EdgeCommandResult* out);

}  // namespace kxmqtt
