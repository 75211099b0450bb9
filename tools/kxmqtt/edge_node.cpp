// edge_node.cpp - NBIRTH, NDATA, NDEATH and NCMD of a published node.
#include "edge_node.h"

#include <cmath>

namespace kxmqtt {

namespace {

// Turns the tags of one published node into Sparkplug payloads, and incoming commands back into
// tag writes. EdgeInit numbers the metrics, EdgeSetValue stores values and flags the changed ones,
// and EdgeBirth and EdgeData put them into payloads and clear the flags. Both work on the node's
// seq and born fields, so EdgeData yields nothing until EdgeBirth has run. EdgeCommand changes
// nothing in the node: it collects writes, notices and a rebirth request for its caller to act on.
SpMetric MetricRecord(const EdgeMetric& m, bool with_name, uint64_t now_ms) {
    SpMetric r;
    r.has_name = with_name;
    r.name = with_name ? m.name : "";
    r.has_alias = true;
    r.alias = m.alias;
    r.has_timestamp = true;
    r.timestamp = now_ms;
    r.has_datatype = true;
    r.datatype = m.datatype;
    switch (m.datatype) {
        case SP_BOOLEAN:
            r.field = SpField::kBoolean;
            r.integer = m.number != 0;
            break;
        case SP_INT16:
        case SP_INT32:
            r.field = SpField::kInt;
            // Going through int32_t keeps the sign as two's complement in the unsigned field: -5
            // is carried as 4294967291.
            r.integer = static_cast<uint32_t>(static_cast<int32_t>(m.number));
            break;
        case SP_STRING:
            r.field = SpField::kString;
            r.bytes = m.text;
            break;
        default:
            r.field = SpField::kDouble;
            r.real = m.number;
            break;
    }
    return r;
}

// A now_ms of 0 means no timestamp. EdgeDeath uses that, since a will is handed over at connect
// and its time of sending is not known then.
SpMetric BdSeq(uint64_t bd_seq, uint64_t now_ms) {
    SpMetric m;
    m.has_name = true;
    m.name = "bdSeq";
    m.has_datatype = true;
    m.datatype = SP_INT64;
    m.has_timestamp = now_ms != 0;
    m.timestamp = now_ms;
    m.field = SpField::kLong;
    m.integer = bd_seq;
    return m;
}

std::string Name(const EdgeNode& n) { return n.config.group + "/" + n.config.node; }

}  // namespace

uint32_t DataTypeForTag(uint16_t type) {
    switch (type) {
        case KX_DIGITAL: return SP_BOOLEAN;
        case KX_ANALOG: return SP_INT16;
        case KX_MESSAGE: return SP_STRING;
        case KX_LONG: return SP_INT32;
        default: return SP_DOUBLE;
    }
}

void EdgeInit(EdgeNode* node, const PublishConfig& config) {
    *node = EdgeNode{};
    node->config = config;
    for (size_t i = 0; i < config.metrics.size(); ++i) {
        EdgeMetric m;
        m.name = config.metrics[i].name;
        m.tag = config.metrics[i].tag;
        m.writable = config.metrics[i].writable;
        m.datatype = DataTypeForTag(m.tag.type);
        // Aliases start at 1 and follow the order of config.metrics; NDATA names a metric by this
        // number alone.
        m.alias = i + 1;
        m.is_text = m.tag.type == KX_MESSAGE;
        node->metrics.push_back(m);
    }
}

void EdgeSetValue(EdgeNode* node, size_t index, bool is_text, double number,
                  const std::string& text) {
    EdgeMetric& m = node->metrics[index];
    // The flag is only set here, never cleared: a value that goes 1, 2, 1 between two payloads
    // still goes out. INDEX must be below metrics.size(); it is not checked.
    if (m.is_text != is_text || (is_text ? m.text != text : m.number != number)) m.dirty = true;
    if (is_text) m.text = text;
    else m.number = number;
}

// bd_seq must already hold the number that was given to EdgeDeath for this session's will, so that
// a host can pair the death with its birth.
SpPayload EdgeBirth(EdgeNode* node, uint64_t now_ms) {
    SpPayload p;
    p.has_timestamp = true;
    p.timestamp = now_ms;
    p.has_seq = true;
    p.seq = 0;
    p.metrics.push_back(BdSeq(node->bd_seq, now_ms));
    SpMetric rebirth;
    rebirth.has_name = true;
    rebirth.name = "Node Control/Rebirth";
    rebirth.has_datatype = true;
    rebirth.datatype = SP_BOOLEAN;
    rebirth.has_timestamp = true;
    rebirth.timestamp = now_ms;
    rebirth.field = SpField::kBoolean;
    rebirth.integer = 0;
    p.metrics.push_back(rebirth);
    for (EdgeMetric& m : node->metrics) {
        p.metrics.push_back(MetricRecord(m, true, now_ms));
        // The birth already holds the current value, so an earlier change needs no NDATA.
        m.dirty = false;
    }
    node->seq = 0;
    node->born = true;
    return p;
}

// Flags are cleared and seq moves on as the payload is built, so the caller has to send what it
// gets. On false, OUT and seq stay as they were.
bool EdgeData(EdgeNode* node, uint64_t now_ms, SpPayload* out) {
    if (!node->born) return false;
    SpPayload p;
    for (EdgeMetric& m : node->metrics) {
        if (!m.dirty) continue;
        p.metrics.push_back(MetricRecord(m, false, now_ms));
        m.dirty = false;
    }
    if (p.metrics.empty()) return false;
    // The birth was 0, so the first NDATA is 1; after 255 comes 0 again.
    node->seq = (node->seq + 1) % 256;
    p.has_timestamp = true;
    p.timestamp = now_ms;
    p.has_seq = true;
    p.seq = static_cast<uint64_t>(node->seq);
    *out = std::move(p);
    return true;
}

SpPayload EdgeDeath(uint64_t bd_seq) {
    SpPayload p;
    p.metrics.push_back(BdSeq(bd_seq, 0));
    return p;
}

void EdgeCommand(EdgeNode* node, const SpPayload& command, EdgeCommandResult* out) {
    for (const SpMetric& c : command.metrics) {
        if (c.has_name && c.name == "Node Control/Rebirth") {
            SpValue v;
            std::string why;
            if (ReadMetricValue(c, SP_BOOLEAN, &v, &why) && v.number != 0) out->rebirth = true;
            continue;
        }
        size_t index = node->metrics.size();
        for (size_t i = 0; i < node->metrics.size(); ++i) {
            const EdgeMetric& m = node->metrics[i];
            // An alias, when given, decides alone; the name counts only without one.
            if ((c.has_alias && m.alias == c.alias) || (!c.has_alias && c.has_name && m.name == c.name))
                index = i;
        }
        const std::string shown = c.has_name ? c.name
                                  : c.has_alias ? "alias " + std::to_string(c.alias)
                                                : "(no name)";
        auto refuse = [&](const std::string& why) {
            ++out->refused;
            out->notices.push_back({Name(*node) + " NCMD " + shown,
                                    Name(*node) + ": NCMD for " + shown + " refused: " + why});
        };
        if (index == node->metrics.size()) {
            refuse("no such metric");
            continue;
        }
        EdgeMetric& m = node->metrics[index];
        if (!m.writable) {
            refuse("not writable");
            continue;
        }
        SpValue v;
        std::string why;
        // The command's own data type wins over the metric's when it states one.
        if (!ReadMetricValue(c, c.has_datatype ? c.datatype : m.datatype, &v, &why)) {
            refuse(why);
            continue;
        }
        TagUpdate u;
        u.tag = m.tag;
        if (v.kind == SpValue::kText) {
            if (m.tag.type != KX_MESSAGE) {
                refuse("text for a number tag");
                continue;
            }
            u.is_text = true;
            u.text = v.text;
        } else if (v.kind == SpValue::kNumber || v.kind == SpValue::kBoolean) {
            if (!std::isfinite(v.number)) {
                refuse("not a finite number");
                continue;
            }
            u.number = v.number;
        } else {
            refuse("no single value");
            continue;
        }
        // writes and written grow together, so entry i of one belongs to entry i of the other.
        out->writes.push_back(u);
        out->written.push_back(index);
        out->notices.push_back({Name(*node) + " NCMD written " + m.name,
                                Name(*node) + ": NCMD wrote " + m.name});
    }
}

}  // namespace kxmqtt
