// sparkplug_host.cpp - births, data and deaths of one edge node.
#include "sparkplug_host.h"

namespace kxmqtt {

namespace {

std::string NodeName(const NodeState& n) { return n.config.group + "/" + n.config.node; }

// Callers build the key from the node and the cause, and leave changing details such as sequence
// numbers to the text, so repeats of one cause share a key.
void Note(HostOutput* out, std::string key, std::string text) {
    out->notices.push_back({std::move(key), std::move(text)});
}

// Counts one drop per call, not per lost value: an array cut by five values adds 1.
void Drop(NodeState* n, HostOutput* out, const std::string& key, const std::string& text) {
    ++out->dropped;
    Note(out, NodeName(*n) + " " + key, NodeName(*n) + ": " + text);
}

// Only sets a flag in OUT; sending the request is left to the caller. Within kRebirthPauseMs of
// the last request it does nothing, not even a notice, so a run of bad messages leads to one
// request.
void AskRebirth(NodeState* n, int64_t now_ms, HostOutput* out, const std::string& why) {
    if (now_ms - n->last_rebirth_ms < kRebirthPauseMs) return;
    n->last_rebirth_ms = now_ms;
    out->rebirth = true;
    Note(out, NodeName(*n) + " rebirth", NodeName(*n) + ": " + why + "; rebirth requested");
}

// Puts VALUE into the tags of MAP (rule 6), then its count and trigger.
void Apply(NodeState* n, const std::string& key, const SpValue& value,
           const SparkplugMetricMap& map, HostOutput* out) {
    const TagSpan& range = map.tags;
    const TagRef first = range.first;
    const size_t before = out->updates.size();
    const bool message = first.type == KX_MESSAGE;
    auto tag_at = [&](size_t i) {
        return TagRef{first.type, static_cast<uint16_t>(first.index + i)};
    };
    // Limits an array to the tags of its range: 12 values for 10 tags give 10 and one drop. A
    // shorter array leaves the remaining tags as they are, so only the count tag tells how many
    // values are current.
    auto cut = [&](size_t given) {
        if (given <= range.count) return given;
        Drop(n, out, key + " cut",
             "metric " + key + ": array of " + std::to_string(given) + " values cut to its " +
                 std::to_string(range.count) + " tags from " + std::to_string(first.type) + ":" +
                 std::to_string(first.index));
        return static_cast<size_t>(range.count);
    };
    switch (value.kind) {
        case SpValue::kNull:
            // A null writes nothing, and neither the count nor the trigger follows. Text refused
            // for a number tag returns early in the same way.
            return;
        case SpValue::kNumber:
        case SpValue::kBoolean:
            // A single value goes to the first tag only, however long the range is.
            out->updates.push_back({first, false, value.number, "", false});
            break;
        case SpValue::kText:
            if (!message) {
                Drop(n, out, key + " text", "metric " + key + ": text for a number tag dropped");
                return;
            }
            out->updates.push_back({first, true, 0, value.text, false});
            break;
        case SpValue::kNumbers: {
            const size_t count = cut(value.numbers.size());
            for (size_t i = 0; i < count; ++i)
                out->updates.push_back({tag_at(i), false, value.numbers[i], "", false});
            break;
        }
        case SpValue::kTexts: {
            if (!message) {
                Drop(n, out, key + " text", "metric " + key + ": text for a number tag dropped");
                return;
            }
            const size_t count = cut(value.texts.size());
            for (size_t i = 0; i < count; ++i)
                out->updates.push_back({tag_at(i), true, 0, value.texts[i], false});
            break;
        }
    }
    out->written.push_back(first);
    if (IsTag(map.count))
        out->updates.push_back({map.count, false, static_cast<double>(out->updates.size() - before),
                                "", false});
    // Added last, so that in the order of updates the values and their count come before the
    // trigger.
    if (IsTag(map.trigger)) out->updates.push_back({map.trigger, false, 1, "", true});
}

// The metric's own time wins over that of the payload; 0 means that neither was sent.
uint64_t TimestampOf(const SpMetric& m, const SpPayload& p) {
    return m.has_timestamp ? m.timestamp : p.has_timestamp ? p.timestamp : 0;
}

// Rule 5 for one value; true when it may be applied.
bool FreshEnough(const NodeState& n, const BornMetric& b, uint64_t ts, bool retained) {
    // Live values pass whatever their time. A retained one must be newer than the birth and no
    // older than the last value applied: with a birth at 1000 and a last value at 1500, 1500
    // passes and 1400 does not. One without a time is refused.
    if (!retained) return true;
    return ts > n.birth_timestamp && ts >= b.last_timestamp && ts != 0;
}

void ApplyMetric(NodeState* n, BornMetric& b, const SpMetric& m, const SpPayload& p,
                 bool retained, HostOutput* out) {
    const uint64_t ts = TimestampOf(m, p);
    if (!FreshEnough(*n, b, ts, retained)) {
        Note(out, NodeName(*n) + " retained",
             NodeName(*n) + ": retained value of " + b.key +
                 " older than the values applied since the last birth; not applied");
        return;
    }
    if (b.target < 0) return;  // born but not mapped to a tag
    SpValue value;
    std::string why;
    if (!ReadMetricValue(m, b.datatype, &value, &why)) {
        Drop(n, out, b.key + " value", "metric " + b.key + ": " + why + "; dropped");
        return;
    }
    // Moves forward only. A live value with an older time is still applied, but it must not lower
    // the bar for retained ones.
    if (ts > b.last_timestamp) b.last_timestamp = ts;
    Apply(n, b.key, value, n->config.metrics[b.target], out);
}

// Both maps hold positions in n->metrics, so they must be rebuilt whenever elements are removed or
// moved. If two metrics share a key, the later one wins.
void Reindex(NodeState* n) {
    n->by_alias.clear();
    n->by_key.clear();
    for (size_t i = 0; i < n->metrics.size(); ++i) {
        n->by_key[n->metrics[i].key] = i;
        if (n->metrics[i].has_alias) n->by_alias[n->metrics[i].alias] = i;
    }
}

// Learns the metrics of a birth (rule 1) and applies their values.
void Birth(NodeState* n, const std::string& device, const SpPayload& p, bool retained,
           HostOutput* out) {
    std::vector<BornMetric> kept;
    // A device birth replaces that device's metrics and keeps those of the node and of other
    // devices. A node birth has an empty device and discards everything, devices included.
    if (!device.empty())
        for (BornMetric& b : n->metrics)
            if (b.device != device) kept.push_back(std::move(b));
    n->metrics = std::move(kept);
    // Needed before the loop, because the alias check below must see the kept metrics and nothing
    // else. An alias is therefore unique across the node and all its devices.
    Reindex(n);
    // Holds positions and not references to the new metrics, since push_back may move them while
    // the loop runs.
    std::vector<std::pair<size_t, const SpMetric*>> values;
    for (const SpMetric& m : p.metrics) {
        if (!m.has_name || m.name.empty()) {
            Drop(n, out, "birth name", "birth metric without a name dropped");
            continue;
        }
        // Read before the type check, so a bdSeq without a data type still counts, taken as Int64.
        // NodeHandle later compares it with the one in an NDEATH.
        if (device.empty() && m.name == "bdSeq") {
            SpValue v;
            std::string why;
            if (ReadMetricValue(m, m.has_datatype ? m.datatype : SP_INT64, &v, &why) &&
                v.kind == SpValue::kNumber) {
                n->has_bd_seq = true;
                n->bd_seq = static_cast<uint64_t>(v.number);
            }
        }
        if (!m.has_datatype) {
            Drop(n, out, "birth type", "birth metric " + m.name + " without a data type dropped");
            continue;
        }
        if (m.has_alias && n->by_alias.count(m.alias)) {
            Drop(n, out, "birth alias",
                 "birth metric " + m.name + " repeats alias " + std::to_string(m.alias) +
                     "; dropped");
            continue;
        }
        BornMetric b;
        b.key = device.empty() ? m.name : device + "/" + m.name;
        b.device = device;
        b.datatype = m.datatype;
        b.has_alias = m.has_alias;
        b.alias = m.alias;
        auto t = n->targets.find(b.key);
        // A metric without a tag is still remembered with target -1. Otherwise its data would look
        // unknown and set off rebirth requests.
        b.target = t == n->targets.end() ? -1 : t->second;
        if (b.target >= 0 && !SupportedDataType(b.datatype)) {
            Drop(n, out, b.key + " type",
                 "metric " + b.key + " of type " + DataTypeName(b.datatype) +
                     " is not carried into tags");
            // Stays known, but is treated as unmapped from here on, so its later values are passed
            // over without another drop.
            b.target = -1;
        }
        n->metrics.push_back(std::move(b));
        values.push_back({n->metrics.size() - 1, &m});
        if (m.has_alias) n->by_alias[m.alias] = n->metrics.size() - 1;
    }
    Reindex(n);
    for (const auto& [index, m] : values) {
        BornMetric& b = n->metrics[index];
        if (b.target < 0) continue;
        SpValue value;
        std::string why;
        if (!ReadMetricValue(*m, b.datatype, &value, &why)) {
            Drop(n, out, b.key + " value", "metric " + b.key + ": " + why + "; dropped");
            continue;
        }
        b.last_timestamp = TimestampOf(*m, p);
        (void)retained;
        Apply(n, b.key, value, n->config.metrics[b.target], out);
    }
}

// Rule 3; true when SEQ follows the last one.
bool SequenceFollows(NodeState* n, const SpPayload& p) {
    // Sequence numbers run from 0 to 255 and wrap: after 255 comes (255 + 1) % 256 = 0. A last_seq
    // of -1 makes 0 the expected one.
    const int expected = (n->last_seq + 1) % 256;
    const bool follows = p.has_seq && p.seq <= 255 && static_cast<int>(p.seq) == expected;
    // Taken over even after a gap, so one lost message is reported once: after 5, a 7 breaks the
    // sequence and the next 8 follows again. A missing or too large number leaves the last one in
    // place.
    if (p.has_seq && p.seq <= 255) n->last_seq = static_cast<int>(p.seq);
    return follows;
}

void Data(NodeState* n, const SpTopic& topic, const SpPayload& p, bool retained, int64_t now_ms,
          HostOutput* out) {
    out->updates.reserve(out->updates.size() + p.metrics.size());
    for (const SpMetric& m : p.metrics) {
        size_t index = 0;
        bool found = false;
        // An alias takes precedence, and an unknown one is not looked up again by name.
        if (m.has_alias) {
            auto a = n->by_alias.find(m.alias);
            if (a != n->by_alias.end()) {
                index = a->second;
                found = true;
            }
        } else if (m.has_name) {
            const std::string key = topic.device.empty() ? m.name : topic.device + "/" + m.name;
            auto k = n->by_key.find(key);
            if (k != n->by_key.end()) {
                index = k->second;
                found = true;
            }
        }
        auto shown = [&] {
            return m.has_alias ? "alias " + std::to_string(m.alias)
                               : "metric " + (m.has_name ? m.name : "(no name)");
        };
        if (!found) {
            Drop(n, out, "unknown", shown() + " is not in the last birth; dropped");
            AskRebirth(n, now_ms, out, shown() + " unknown");
            continue;
        }
        BornMetric& b = n->metrics[index];
        // An alias can lead to a metric of any device. A node metric named "dev/x" would also
        // match the key of metric x of device dev, so the topic's device has to agree as well.
        if (b.device != topic.device) {
            Drop(n, out, "device", shown() + " belongs to another device; dropped");
            continue;
        }
        // The type is optional in data; when it is sent, it must be the one from the birth, by
        // which the value is read.
        if (m.has_datatype && m.datatype != b.datatype) {
            Drop(n, out, b.key + " type change",
                 "metric " + b.key + " came as " + DataTypeName(m.datatype) + ", born as " +
                     DataTypeName(b.datatype) + " (a type change needs a new birth); dropped");
            continue;
        }
        ApplyMetric(n, b, m, p, retained, out);
    }
}

}  // namespace

void NodeInit(NodeState* node, const SparkplugNodeConfig& config) {
    *node = NodeState{};
    node->config = config;
    // Maps each metric name to its place in config.metrics. Birth copies these places into the
    // targets, so config.metrics must not be reordered without running this again. Of two equal
    // names the later one counts.
    for (size_t i = 0; i < config.metrics.size(); ++i)
        node->targets[config.metrics[i].name] = static_cast<int>(i);
}

// Ends the session without clearing the learned metrics. They cannot be used in the meantime,
// since NodeHandle applies no data until a new NBIRTH has replaced them.
void NodeForget(NodeState* node) {
    node->born = false;
    node->last_seq = -1;
    node->devices.clear();
    // Puts the last request 1000 seconds before time zero, so that an earlier request does not
    // hold back the next one.
    node->last_rebirth_ms = -1000000;
}

// One dead device is enough to make the whole node count as not live, until that device's next
// DBIRTH or a new NBIRTH clears the list.
bool NodeLive(const NodeState& node) {
    if (!node.born) return false;
    for (const auto& [device, alive] : node.devices)
        if (!alive) return false;
    return true;
}

void NodeHandle(NodeState* n, const SpTopic& topic, const SpPayload& p, bool retained,
                int64_t now_ms, HostOutput* out) {
    const std::string& type = topic.type;
    if (type == "NCMD" || type == "DCMD") return;  // commands to the node, ours among them
    if (type == "NBIRTH") {
        // An equal time is ignored too, so the same birth delivered again as a retained message
        // does not reset the session.
        if (retained && n->born && (!p.has_timestamp || p.timestamp <= n->birth_timestamp)) {
            Note(out, NodeName(*n) + " retained",
                 NodeName(*n) + ": retained NBIRTH older than the current birth; ignored");
            return;
        }
        if (p.has_seq && p.seq != 0)
            Note(out, NodeName(*n) + " birth seq",
                 NodeName(*n) + ": NBIRTH with seq " + std::to_string(p.seq) + " (0 expected)");
        // Must come before Birth, which sets it again if the payload has a bdSeq. Otherwise the
        // number of the previous session would stay in force.
        n->has_bd_seq = false;
        n->devices.clear();
        n->last_rebirth_ms = -1000000;  // the birth answered any request
        Birth(n, "", p, retained, out);
        n->born = true;
        n->birth_timestamp = p.has_timestamp ? p.timestamp : 0;
        // The birth starts the sequence: with seq 0 the next message must carry 1. A missing or
        // too large number counts as 0.
        n->last_seq = p.has_seq && p.seq <= 255 ? static_cast<int>(p.seq) : 0;
        Note(out, NodeName(*n) + " born", NodeName(*n) + ": born with " +
                                              std::to_string(n->metrics.size()) + " metrics");
        return;
    }
    if (type == "NDEATH") {
        uint64_t bd_seq = 0;
        bool has_bd_seq = false;
        for (const SpMetric& m : p.metrics) {
            SpValue v;
            std::string why;
            if (m.has_name && m.name == "bdSeq" &&
                ReadMetricValue(m, m.has_datatype ? m.datatype : SP_INT64, &v, &why) &&
                v.kind == SpValue::kNumber) {
                has_bd_seq = true;
                bd_seq = static_cast<uint64_t>(v.number);
            }
        }
        // A death can arrive after the node is back. With a birth of bdSeq 5, a death with 4
        // belongs to the earlier session and must not end this one. If either side has no number,
        // the death is accepted.
        if (n->born && has_bd_seq && n->has_bd_seq && bd_seq != n->bd_seq) {
            Note(out, NodeName(*n) + " old death",
                 NodeName(*n) + ": NDEATH of an earlier session (bdSeq " + std::to_string(bd_seq) +
                     ", born with " + std::to_string(n->bd_seq) + ") ignored");
            return;
        }
        if (n->born) Note(out, NodeName(*n) + " death", NodeName(*n) + ": NDEATH, stale");
        n->born = false;
        n->last_seq = -1;
        return;
    }
    // Everything else belongs to a born node's session.
    if (!n->born) {
        // Counted here without Drop, so a notice appears only when AskRebirth is not holding back.
        ++out->dropped;
        AskRebirth(n, now_ms, out, type + " before any NBIRTH");
        return;
    }
    // Retained data stands outside the running sequence, so it must neither be checked against
    // last_seq nor change it. FreshEnough judges it by time instead.
    if (retained && (type == "NDATA" || type == "DDATA")) {
        Data(n, topic, p, true, now_ms, out);
        return;
    }
    if (!SequenceFollows(n, p)) {
        Note(out, NodeName(*n) + " gap",
             NodeName(*n) + ": " + type + " with seq " +
                 (p.has_seq ? std::to_string(p.seq) : std::string("missing")) + " breaks the sequence");
        // The message is still processed after a gap; the rebirth is there to bring back what was
        // missed.
        AskRebirth(n, now_ms, out, "sequence gap");
    }
    if (type == "DBIRTH") {
        Birth(n, topic.device, p, retained, out);
        n->devices[topic.device] = true;
        Note(out, NodeName(*n) + " born " + topic.device,
             NodeName(*n) + ": device " + topic.device + " born");
    } else if (type == "DDEATH") {
        if (n->devices.count(topic.device)) {
            // The entry is kept as false and not erased, because NodeLive has to see the dead
            // device.
            n->devices[topic.device] = false;
            Note(out, NodeName(*n) + " death " + topic.device,
                 NodeName(*n) + ": device " + topic.device + " DDEATH, stale");
        }
    } else if (type == "NDATA" || type == "DDATA") {
        const auto device = n->devices.find(topic.device);
        // Refuses devices never born in this session as well as those that have died since. NDATA
        // has no device and skips the test.
        if (type == "DDATA" && (device == n->devices.end() || !device->second)) {
            ++out->dropped;
            AskRebirth(n, now_ms, out, "DDATA of device " + topic.device + " before its DBIRTH");
            return;
        }
        Data(n, topic, p, false, now_ms, out);
    }
}

// Builds the command that asks a node for a new birth. It names the metric in full, without an
// alias, and leaves seq unset; the value is a Boolean true.
SpPayload RebirthRequest(uint64_t timestamp_ms) {
    SpPayload p;
    p.has_timestamp = true;
    p.timestamp = timestamp_ms;
    SpMetric m;
    m.has_name = true;
    m.name = "Node Control/Rebirth";
    m.has_datatype = true;
    m.datatype = SP_BOOLEAN;
    m.has_timestamp = true;
    m.timestamp = timestamp_ms;
    m.field = SpField::kBoolean;
    m.integer = 1;
    p.metrics.push_back(m);
    return p;
}

}  // namespace kxmqtt
