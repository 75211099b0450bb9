// sparkplug_payload_fuzz - any bytes as a Sparkplug B payload from the broker.
//
// The first byte picks what the bytes arrive as: a host-side message of an
// edge node (NBIRTH, NDATA, DBIRTH, DDATA, NDEATH, DDEATH; live or
// retained), a command to our edge node (NCMD), or a JSON topic payload.
// The rest is decoded and handled as kxmqtt would, on state kept from input
// to input, and every decoded metric is read as every data type - so the
// decoder, the array layouts, the sequence and birth rules and the bounds on
// arrays and tags all meet arbitrary input.
// fuzz-link: kxmqtt_core
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "edge_node.h"
#include "json_topics.h"
#include "sparkplug_codec.h"
#include "sparkplug_host.h"

using namespace kxmqtt;

namespace {

struct State {
    NodeState node;
    EdgeNode edge;
    std::vector<JsonMapState> json;
    int64_t now = 0;
    State() {
        SparkplugNodeConfig config;
        config.group = "G";
        config.node = "N";
        SparkplugMetricMap a, b, c;
        a.name = "A";
        a.tags = {TagRef{KX_FLOAT, 0}, 1};
        b.name = "D/B";
        b.tags = {TagRef{KX_FLOAT, 10}, 20};
        b.count = TagRef{KX_ANALOG, 0};
        b.trigger = TagRef{KX_DIGITAL, 0};
        c.name = "S";
        c.tags = {TagRef{KX_MESSAGE, 0}, 4};
        config.metrics = {a, b, c};
        NodeInit(&node, config);
        PublishConfig publish;
        publish.group = "G";
        publish.node = "E";
        publish.metrics = {{"W", TagRef{KX_FLOAT, 50}, true}, {"R", TagRef{KX_LONG, 0}, false},
                           {"T", TagRef{KX_MESSAGE, 5}, true}};
        EdgeInit(&edge, publish);
        JsonMapConfig j;
        j.topic = "p/#";
        j.pointer = "/v/0";
        j.tag = TagRef{KX_ANALOG, 3};
        json.push_back({j, false});
        j.pointer = "";
        j.tag = TagRef{KX_MESSAGE, 9};
        json.push_back({j, false});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static State s;
    if (size == 0) return 0;
    const uint8_t how = data[0];
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    s.now += 100 * (how >> 5);
    static const char* const kTypes[] = {"NBIRTH", "NDATA", "DBIRTH", "DDATA", "NDEATH", "DDEATH"};
    const int kind = how & 7;
    const bool retained = (how & 8) != 0;
    if (kind == 7) {
        HostOutput out;
        JsonHandle(&s.json, "p/x", std::string(bytes, n), retained, &out);
        return 0;
    }
    SpPayload payload;
    std::string error;
    if (!DecodePayload(bytes, n, &payload, &error)) return 0;
    for (const SpMetric& m : payload.metrics) {
        for (uint32_t t = 0; t <= SP_DATETIME_ARRAY + 1; ++t) {
            SpValue v;
            ReadMetricValue(m, t, &v, &error);
        }
    }
    if (kind == 6) {
        EdgeCommandResult r;
        EdgeCommand(&s.edge, payload, &r);
        EdgeBirth(&s.edge, 1);
        SpPayload d;
        EdgeData(&s.edge, 2, &d);
        EncodePayload(d);
        return 0;
    }
    HostOutput out;
    SpTopic topic{"G", kTypes[kind], "N", kind == 2 || kind == 3 || kind == 5 ? "D" : ""};
    NodeHandle(&s.node, topic, payload, retained, s.now, &out);
    // Every update stays inside the tags given to its metric.
    for (const TagUpdate& u : out.updates) {
        const bool inside = (u.tag.type == KX_FLOAT && u.tag.index < 30) ||
                            (u.tag.type == KX_MESSAGE && u.tag.index < 4) ||
                            (u.tag.type == KX_ANALOG && u.tag.index == 0) ||
                            (u.tag.type == KX_DIGITAL && u.tag.index == 0);
        if (!inside) __builtin_trap();
    }
    EncodePayload(payload);  // and back
    return 0;
}
