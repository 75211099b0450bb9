// mqtt_config.cpp - reading and checking the [mqtt] section with toml++.
#include "mqtt_config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/platform_file.h"
#include "platform/whole_file.h"
#include "section_reader.h"

namespace kxmqtt {

namespace {

// Typed reads on top of SectionReader for the functions below. Each method returns false after
// Fail has taken the offending node and the message, so callers just pass the false upwards and
// the first fault ends the read.
struct Reader : kxtools::SectionReader {
    // A tag by "TYPE:INDEX" or name, of one of the TYPES (bit mask), with
    // LENGTH tags from it inside the file's counts.
    bool Tag(const toml::node& n, const std::string& what, unsigned types, TagRef* out,
             uint32_t length = 1) {
        std::string text;
        if (!String(n, what, &text)) return false;
        if (!kx::ResolveTagName(platform, text, out))
            return Fail(n, what + " \"" + text +
                               "\" is neither a tag \"TYPE:INDEX\" nor a name of [names]");
        // The type is tested first because it is used as a shift count here and as an index into
        // platform.counts below. OUT has already been written by this point, so after a false it
        // may hold a tag that was refused.
        if (out->type > 5 || (types & (1u << out->type)) == 0)
            return Fail(n, what + " " + kx::TagRefText(*out) + " must be " + TypesText(types));
        // Computed in 64 bits so that a large index plus length cannot wrap around and pass. The
        // end is one past the last tag: with 100 tags of a type, index 90 and length 10 give 100
        // and pass, while index 95 and length 10 give 105 and are refused.
        const uint64_t end = static_cast<uint64_t>(out->index) + length;
        if (end > platform.counts[out->type])
            return Fail(n, what + " " + kx::TagRefText(*out) +
                               (length > 1 ? " with " + std::to_string(length) + " tags" : "") +
                               " is beyond the tag counts of [tags]");
        return true;
    }

    // Turns a type mask into words for the error message of Tag. Digital, analog and long together
    // give "a digital, analog or long tag", and analog alone gives "an analog tag". The mask must
    // have at least one of its low six bits set, as names[0] is read without a check.
    static std::string TypesText(unsigned types) {
        // The order is that of the type numbers, since bit t of the mask picks entry t.
        static const char* const kNames[] = {"digital", "analog", "float", "message", "long",
                                             "mailbox"};
        std::vector<std::string> names;
        for (int t = 0; t < 6; ++t)
            if (types & (1u << t)) names.push_back(kNames[t]);
        std::string text = names[0];
        for (size_t i = 1; i < names.size(); ++i)
            text += (i + 1 == names.size() ? " or " : ", ") + names[i];
        return (text[0] == 'a' ? "an " : "a ") + text + " tag";
    }

    bool Integer(const toml::node& n, const std::string& what, int64_t min, int64_t max,
                 int64_t* out) {
        // There is no conversion here: a float such as 5.0 or a quoted "5" yields null and is
        // refused. The range is compared in 64 bits, so callers can narrow the result afterwards
        // without losing digits, provided MIN and MAX fit their target.
        const auto* v = n.as_integer();
        if (v == nullptr) return Fail(n, what + " must be an integer");
        if (v->get() < min || v->get() > max)
            return Fail(n, what + " must be " + std::to_string(min) + " .. " +
                               std::to_string(max) + ", not " + std::to_string(v->get()));
        *out = v->get();
        return true;
    }

    bool Table(const toml::node& n, const std::string& what, const toml::table** out) {
        *out = n.as_table();
        if (*out == nullptr) return Fail(n, what + " must be a table");
        return true;
    }

    // The entries of [[mqtt.NAME]]: an array of tables.
    bool Entries(const toml::node& n, const std::string& what,
                 std::vector<const toml::table*>* out) {
        // A section written with single brackets parses as a table, not an array, and is refused
        // here with the spelling that is needed. The collected pointers refer into the parsed
        // document and are valid only as long as its root table lives.
        const auto* a = n.as_array();
        if (a == nullptr) return Fail(n, what + " must be written [[" + what + "]]");
        for (const auto& e : *a) {
            const auto* t = e.as_table();
            if (t == nullptr) return Fail(e, what + " entries must be tables");
            out->push_back(t);
        }
        return true;
    }
};

// Leaves out bit 5, mailbox, which therefore can't be mapped anywhere in this section.
constexpr unsigned kValueTypes = 0x1F;                  // digital .. long
constexpr unsigned kIntegerTypes = 1u << 0 | 1u << 1 | 1u << 4;

bool ReadBroker(Reader& r, const toml::node& n, MqttConfig* c) {
    if (!r.String(n, "mqtt.broker", &c->broker)) return false;
    std::string rest;
    if (c->broker.rfind("mqtt://", 0) == 0) {
        rest = c->broker.substr(7);
        c->port = 1883;
    } else if (c->broker.rfind("mqtts://", 0) == 0) {
        rest = c->broker.substr(8);
        c->tls = true;
        c->port = 8883;
    } else {
        return r.Fail(n, "mqtt.broker \"" + c->broker +
                             "\" must start with mqtt:// or mqtts:// (mqtt://HOST:PORT)");
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // When there is no colon, rfind gives npos and substr then takes the whole rest as the host.
    const size_t colon = rest.rfind(':');
    c->host = rest.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string port = rest.substr(colon + 1);
        int value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars stops at the first character it can't use, so the end pointer must be
        // compared as well: "18x" would otherwise pass as 18. An empty port, as in "plant:", fails
        // through ec.
        if (ec != std::errc() || p != port.data() + port.size() || value < 1 || value > 65535)
            return r.Fail(n, "mqtt.broker \"" + c->broker + "\" has no valid port (1 .. 65535)");
        c->port = value;
    }
    // Catches what the simple split leaves in the host, such as a path ("plant/a") or login data
    // ("user@plant"), neither of which is taken from the address.
    if (c->host.empty() || c->host.find_first_of("/@ ") != std::string::npos)
        return r.Fail(n, "mqtt.broker \"" + c->broker + "\" has no valid host name");
    return true;
}

// Reads one entry into a local node and appends it only after the checks have passed, so a refused
// entry never reaches c->sparkplug. A metric target is either a table with its own keys or a plain
// tag, and the two forms limit the fillable tags differently.
bool ReadSparkplug(Reader& r, const toml::table& t, MqttConfig* c) {
    SparkplugNodeConfig node;
    node.line = static_cast<int>(t.source().begin.line);
    for (const auto& [key, value] : t) {
        const std::string k(key.str());
        const std::string what = "mqtt.sparkplug." + k;
        if (k == "group") {
            if (!r.String(value, what, &node.group)) return false;
        } else if (k == "node") {
            if (!r.String(value, what, &node.node)) return false;
        } else if (k == "metrics") {
            const toml::table* m;
            if (!r.Table(value, what, &m)) return false;
            for (const auto& [name, target] : *m) {
                SparkplugMetricMap map;
                map.name = std::string(name.str());
                map.line = static_cast<int>(name.source().begin.line);
                const std::string mwhat = what + ".\"" + map.name + "\"";
                if (map.name.empty()) return r.Fail(name, "a metric name must not be empty");
                if (const auto* inner = target.as_table()) {
                    // The tag is only looked up here and is resolved after the loop, because its
                    // check needs the length, which may be missing and then counts as 1.
                    const toml::node* tag = inner->get("tag");
                    if (tag == nullptr) return r.Fail(target, mwhat + " needs a tag");
                    for (const auto& [ik, iv] : *inner) {
                        if (ik.str() == "count") {
                            if (!r.Tag(iv, mwhat + ".count", 1u << KX_ANALOG, &map.count))
                                return false;
                        } else if (ik.str() == "trigger") {
                            if (!r.Tag(iv, mwhat + ".trigger", kValueTypes, &map.trigger))
                                return false;
                        } else if (ik.str() != "tag" && ik.str() != "length") {
                            // "tag" and "length" are let through the loop without action since
                            // they are handled outside it. A new key has to be added to this
                            // condition or get a branch of its own, or it is refused as unknown.
                            return r.Fail(ik, "unknown key '" + std::string(ik.str()) + "' in " +
                                                  mwhat + " (tag, length, count, trigger)");
                        }
                    }
                    int64_t length = 1;
                    if (const toml::node* l = inner->get("length"))
                        if (!r.Integer(*l, mwhat + ".length", 1, 65535, &length)) return false;
                    // Passing the length makes Tag check the last tag of the span as well as the
                    // first, so a span in the configuration can't run past the end of its type.
                    if (!r.Tag(*tag, mwhat + ".tag", kValueTypes, &map.tags.first,
                               static_cast<uint32_t>(length)))
                        return false;
                    map.tags.count = static_cast<uint32_t>(length);
                } else {
                    if (!r.Tag(target, mwhat, kValueTypes, &map.tags.first)) return false;
                    // An array fills the tags from the first one to the end of its type.
                    map.tags.count = r.platform.counts[map.tags.first.type] - map.tags.first.index;
                }
                node.metrics.push_back(map);
            }
        } else {
            return r.Fail(key, "unknown key '" + k + "' in [[mqtt.sparkplug]] (group, node, metrics)");
        }
    }
    if (node.group.empty() || node.node.empty())
        return r.Fail(t, "[[mqtt.sparkplug]] needs group and node");
    // These characters separate levels or act as wildcards in MQTT topics, and Sparkplug uses
    // group and node as single topic levels.
    for (const std::string* id : {&node.group, &node.node})
        if (id->find_first_of("/+#") != std::string::npos)
            return r.Fail(t, "[[mqtt.sparkplug]] group and node must not hold / + #");
    c->sparkplug.push_back(node);
    return true;
}

// Reads one topic-to-tag mapping. The value key may be left out: the pointer then stays empty and
// means the whole document, while topic and tag are required.
bool ReadJson(Reader& r, const toml::table& t, MqttConfig* c) {
    JsonMapConfig map;
    map.line = static_cast<int>(t.source().begin.line);
    bool has_tag = false;
    for (const auto& [key, value] : t) {
        const std::string k(key.str());
        const std::string what = "mqtt.json." + k;
        if (k == "topic") {
            if (!r.String(value, what, &map.topic)) return false;
            const std::string& f = map.topic;
            for (size_t i = 0; i < f.size(); ++i) {
                // A wildcard must fill its whole level, so its neighbours have to be a slash or an
                // end of the filter. "plant/+/temp" and "plant/#" pass; "plant/a+" fails because +
                // has a letter before it, and "plant/#/x" because # is not the last character.
                const bool start = i == 0 || f[i - 1] == '/';
                const bool end = i + 1 == f.size() || f[i + 1] == '/';
                if ((f[i] == '+' && !(start && end)) || (f[i] == '#' && !(start && i + 1 == f.size())))
                    return r.Fail(value, what + " \"" + f +
                                             "\": + and # stand for whole levels, # only last");
            }
        } else if (k == "value") {
            if (!r.String(value, what, &map.pointer, true)) return false;
            if (!map.pointer.empty() && map.pointer[0] != '/')
                return r.Fail(value, what + " \"" + map.pointer +
                                         "\" is not a JSON pointer (\"/field/0\", \"\" for all)");
            // In a JSON pointer ~0 stands for ~ and ~1 for a slash inside a key, so "/a~1b" names
            // the key "a/b". A lone ~ at the end or one followed by another character, as in
            // "/a~2", has no meaning and is refused.
            for (size_t i = 0; i < map.pointer.size(); ++i)
                if (map.pointer[i] == '~' &&
                    (i + 1 >= map.pointer.size() || (map.pointer[i + 1] != '0' && map.pointer[i + 1] != '1')))
                    return r.Fail(value, what + " \"" + map.pointer + "\": ~ must be ~0 or ~1");
        } else if (k == "tag") {
            if (!r.Tag(value, what, kValueTypes, &map.tag)) return false;
            has_tag = true;
        } else {
            return r.Fail(key, "unknown key '" + k + "' in [[mqtt.json]] (topic, value, tag)");
        }
    }
    if (map.topic.empty() || !has_tag) return r.Fail(t, "[[mqtt.json]] needs topic and tag");
    c->json.push_back(map);
    return true;
}

// Reads one window entry. Apart from length and every, its keys name tags, and all six must be
// present; every defaults to one update per new pair.
bool ReadWindow(Reader& r, const toml::table& t, MqttConfig* c) {
    WindowConfig w;
    w.line = static_cast<int>(t.source().begin.line);
    // Length is fetched ahead of the loop because both array checks need it, whatever order the
    // loop visits the keys in.
    const toml::node* length = t.get("length");
    if (length == nullptr) return r.Fail(t, "[[mqtt.window]] needs length");
    int64_t n = 0;
    // 32767 is the largest value of a signed 16-bit number, which keeps the pair count within what
    // the count tag can carry.
    if (!r.Integer(*length, "mqtt.window.length", 1, 32767, &n)) return false;
    w.length = static_cast<uint32_t>(n);
    w.every_pairs = 1;
    for (const auto& [key, value] : t) {
        const std::string k(key.str());
        const std::string what = "mqtt.window." + k;
        if (k == "x") {
            if (!r.Tag(value, what, kValueTypes, &w.x)) return false;
        } else if (k == "y") {
            if (!r.Tag(value, what, kValueTypes, &w.y)) return false;
        } else if (k == "x_array") {
            if (!r.Tag(value, what, kValueTypes, &w.x_array, w.length)) return false;
        } else if (k == "y_array") {
            if (!r.Tag(value, what, kValueTypes, &w.y_array, w.length)) return false;
        } else if (k == "count") {
            // The chart reads its count tag as one 16-bit number.
            if (!r.Tag(value, what, 1u << KX_ANALOG, &w.count)) return false;
        } else if (k == "trigger") {
            if (!r.Tag(value, what, kValueTypes, &w.trigger)) return false;
        } else if (k == "every") {
            // The TOML type picks the mode: an integer counts pairs, a string is a time. Exactly
            // one of every_pairs and every_ms ends up nonzero, since the time form clears the
            // default of 1 pair and the integer form leaves every_ms at 0.
            if (const auto* i = value.as_integer()) {
                if (i->get() < 1 || i->get() > 1000000)
                    return r.Fail(value, what + " must be 1 .. 1000000 pairs, or a time (\"250ms\")");
                w.every_pairs = static_cast<uint32_t>(i->get());
            } else if (const auto* s = value.as_string()) {
                // Zero is tested after rounding, so "0.4ms" is refused along with "0ms".
                if (!ParseDuration(s->get(), &w.every_ms) || w.every_ms == 0)
                    return r.Fail(value, what + " \"" + s->get() +
                                             "\" must be a time such as \"250ms\" or \"2s\"");
                w.every_pairs = 0;
            } else {
                return r.Fail(value, what + " must be a number of pairs or a time (\"250ms\")");
            }
        } else if (k != "length") {
            return r.Fail(key, "unknown key '" + k +
                                   "' in [[mqtt.window]] (x, y, x_array, y_array, count, "
                                   "length, trigger, every)");
        }
    }
    // A key that was not given has left its member at kNoTag, so this one test finds any missing
    // tag.
    if (!IsTag(w.x) || !IsTag(w.y) || !IsTag(w.x_array) || !IsTag(w.y_array) ||
        !IsTag(w.count) || !IsTag(w.trigger))
        return r.Fail(t, "[[mqtt.window]] needs x, y, x_array, y_array, count and trigger");
    c->windows.push_back(w);
    return true;
}

// Reads one edge node to publish. Metrics are gathered in the loop, and the writable names are
// matched against them afterwards.
bool ReadPublish(Reader& r, const toml::table& t, MqttConfig* c) {
    PublishConfig p;
    p.line = static_cast<int>(t.source().begin.line);
    // Only remembered during the loop: the names can be checked only once the tags table has been
    // read, and the result must not depend on the order of keys.
    const toml::array* writable = nullptr;
    for (const auto& [key, value] : t) {
        const std::string k(key.str());
        const std::string what = "mqtt.publish." + k;
        if (k == "group") {
            if (!r.String(value, what, &p.group)) return false;
        } else if (k == "node") {
            if (!r.String(value, what, &p.node)) return false;
        } else if (k == "tags") {
            const toml::table* m;
            if (!r.Table(value, what, &m)) return false;
            for (const auto& [name, target] : *m) {
                PublishMetricConfig metric;
                metric.name = std::string(name.str());
                if (metric.name.empty()) return r.Fail(name, "a metric name must not be empty");
                // Sparkplug itself uses these names, bdSeq for the birth and death sequence and
                // "Node Control/" for commands to the node, so a tag under one of them would
                // clash.
                if (metric.name == "bdSeq" || metric.name.rfind("Node Control/", 0) == 0)
                    return r.Fail(name, "metric name \"" + metric.name + "\" is reserved");
                if (!r.Tag(target, what + ".\"" + metric.name + "\"", kValueTypes, &metric.tag))
                    return false;
                p.metrics.push_back(metric);
            }
        } else if (k == "writable") {
            writable = value.as_array();
            if (writable == nullptr) return r.Fail(value, what + " must be an array of metric names");
        } else if (k == "batch") {
            std::string text;
            if (!r.String(value, what, &text)) return false;
            // Zero is accepted here, unlike for a window's every, so "0ms" is a valid batch time.
            // The upper limit of 60000 ms is inclusive.
            if (!ParseDuration(text, &p.batch_ms) || p.batch_ms > 60000)
                return r.Fail(value, what + " \"" + text + "\" must be a time up to 60s (\"100ms\")");
        } else {
            return r.Fail(key, "unknown key '" + k +
                                   "' in [[mqtt.publish]] (group, node, tags, writable, batch)");
        }
    }
    if (p.group.empty() || p.node.empty())
        return r.Fail(t, "[[mqtt.publish]] needs group and node");
    for (const std::string* id : {&p.group, &p.node})
        if (id->find_first_of("/+#") != std::string::npos)
            return r.Fail(t, "[[mqtt.publish]] group and node must not hold / + #");
    if (writable) {
        for (const auto& e : *writable) {
            const auto* s = e.as_string();
            if (s == nullptr) return r.Fail(e, "mqtt.publish.writable entries must be metric names");
            bool found = false;
            // Metrics are not writable unless listed. A name that matches none is an error, so a
            // typing mistake can't silently leave a tag read-only.
            for (auto& m : p.metrics)
                if (m.name == s->get()) m.writable = found = true;
            if (!found)
                return r.Fail(e, "mqtt.publish.writable: \"" + s->get() + "\" is not one of its tags");
        }
    }
    c->publish.push_back(p);
    return true;
}

// Fetches the password from one of its two sources. It sets has_password even when the password
// turns out empty, so an empty password stays distinct from none. The messages name the path or
// the variable, not the content.
bool ReadSecret(Reader& r, const toml::table& mqtt, MqttConfig* c) {
    const toml::node* file = mqtt.get("password_file");
    const toml::node* env = mqtt.get("password_env");
    if (file && env) return r.Fail(*env, "mqtt: give password_file or password_env, not both");
    if (file) {
        std::string path;
        if (!r.String(*file, "mqtt.password_file", &path)) return false;
        const std::string resolved = r.Resolve(path);
        std::ifstream in(resolved, std::ios::binary);
        if (!in) return r.Fail(*file, "mqtt.password_file " + resolved + " cannot be read");
        // Only the first line counts, so a newline at the end of the file does not become part of
        // the password. The stream is binary, hence the carriage return of a CRLF file is removed
        // by hand.
        std::getline(in, c->password);
        if (!c->password.empty() && c->password.back() == '\r') c->password.pop_back();
        c->has_password = true;
    }
    if (env) {
        std::string name;
        if (!r.String(*env, "mqtt.password_env", &name)) return false;
        // A variable that is set but empty passes and gives an empty password; only an unset one
        // is refused.
        const char* value = std::getenv(name.c_str());
        if (value == nullptr)
            return r.Fail(*env, "mqtt.password_env: the environment has no variable " + name);
        c->password = value;
        c->has_password = true;
    }
    return true;
}

// Dispatches each key of [mqtt] to its reader, then checks the rules that span several keys. Those
// must stay after the loop, when every key has been seen. On a fault C may be partly filled, so
// callers should not use it after false.
bool ReadMqtt(Reader& r, const toml::table& mqtt, MqttConfig* c) {
    for (const auto& [key, value] : mqtt) {
        const std::string k(key.str());
        const std::string what = "mqtt." + k;
        if (k == "broker") {
            if (!ReadBroker(r, value, c)) return false;
        } else if (k == "client_id") {
            if (!r.String(value, what, &c->client_id)) return false;
            if (c->client_id.size() > 200)
                return r.Fail(value, what + " is longer than 200 characters");
        } else if (k == "host_id") {
            if (!r.String(value, what, &c->host_id)) return false;
            if (c->host_id.find_first_of("/+#") != std::string::npos)
                return r.Fail(value, what + " must not hold / + #");
        } else if (k == "link_status_tag") {
            if (!r.Tag(value, what, kIntegerTypes, &c->link_status_tag)) return false;
        } else if (k == "counters_tag") {
            // The 4 makes Tag check that three more long tags follow the named one.
            if (!r.Tag(value, what, 1u << KX_LONG, &c->counters_tag, 4)) return false;
        } else if (k == "keepalive") {
            int64_t n;
            if (!r.Integer(value, what, 5, 3600, &n)) return false;
            c->keepalive = static_cast<int>(n);
        } else if (k == "username") {
            if (!r.String(value, what, &c->username)) return false;
        } else if (k == "username_env") {
            std::string name;
            if (!r.String(value, what, &name)) return false;
            const char* v = std::getenv(name.c_str());
            if (v == nullptr) return r.Fail(value, what + ": the environment has no variable " + name);
            c->username = v;
        } else if (k == "password") {
            // The fault is raised at the key and the value is left out of the text, so a password
            // written here by mistake is not repeated in the message.
            return r.Fail(key, "mqtt.password: a password is not kept in the platform file; "
                               "give password_file or password_env");
        } else if (k == "password_file" || k == "password_env") {
            // ReadSecret.
        } else if (k == "ca" || k == "cert" || k == "key") {
            // The three file keys share one path check, and the conditional chain below selects
            // the member to assign. Only existence is tested; the content is not read here.
            std::string path;
            if (!r.String(value, what, &path)) return false;
            path = r.Resolve(path);
            if (!std::filesystem::exists(path))
                return r.Fail(value, what + " " + path + " does not exist");
            (k == "ca" ? c->ca : k == "cert" ? c->cert : c->key) = path;
        } else if (k == "sparkplug" || k == "json" || k == "window" || k == "publish") {
            std::vector<const toml::table*> entries;
            if (!r.Entries(value, what, &entries)) return false;
            for (const toml::table* e : entries) {
                bool ok = k == "sparkplug" ? ReadSparkplug(r, *e, c)
                          : k == "json"    ? ReadJson(r, *e, c)
                          : k == "window"  ? ReadWindow(r, *e, c)
                                           : ReadPublish(r, *e, c);
                if (!ok) return false;
            }
        } else {
            return r.Fail(key, "unknown key '" + k + "' in [mqtt]");
        }
    }
    if (c->broker.empty()) return r.Fail(mqtt, "[mqtt] needs broker = \"mqtt://HOST:PORT\"");
    if (!ReadSecret(r, mqtt, c)) return false;
    // MQTT 3.1.1 does not allow a password without a user name in the connect packet. An empty
    // user name counts as missing here.
    if (c->has_password && c->username.empty())
        return r.Fail(mqtt, "[mqtt] has a password but no username");
    if (!c->tls && (!c->ca.empty() || !c->cert.empty() || !c->key.empty()))
        return r.Fail(mqtt, "[mqtt] ca, cert and key need an mqtts:// broker");
    // True when exactly one of the two is given; both or neither pass.
    if (c->cert.empty() != c->key.empty())
        return r.Fail(mqtt, "[mqtt] cert and key go together");
    if (!c->sparkplug.empty() && c->host_id.empty())
        return r.Fail(mqtt, "[mqtt] needs host_id for its [[mqtt.sparkplug]] entries");
    // The joined text is a unique key because ReadPublish has refused a slash in group and node:
    // "a/b" with "c" can't be mistaken for "a" with "b/c".
    std::set<std::string> nodes;
    for (const PublishConfig& p : c->publish)
        if (!nodes.insert(p.group + "/" + p.node).second)
            return r.Fail(mqtt, "[[mqtt.publish]] " + p.group + "/" + p.node + " is given twice");
    return true;
}

}  // namespace

// Splits off the unit, checks the digits, then scales: "1.5s" becomes 1.5 * 1000 = 1500. *ms is
// written only on success, so a caller's default survives a refusal.
bool ParseDuration(const std::string& text, uint32_t* ms) {
    double factor = 0;
    size_t unit = 0;
    // "ms" has to be tried before "s", because it ends in s too. The text "ms" alone falls to the
    // second branch, leaves "m" as its number and is refused by the digit check.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
        factor = 1;
        unit = 2;
    } else if (text.size() > 1 && text.back() == 's') {
        factor = 1000;
        unit = 1;
    } else {
        return false;
    }
    const std::string number = text.substr(0, text.size() - unit);
    // strtod would also take signs, exponents, hex, "inf" and leading blanks, so the characters
    // are limited first. What this lets through but is no number, such as "1.2.3" or ".", is
    // caught below by the end pointer.
    if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    // The limit is 24 hours in milliseconds, inclusive, which is far below the range of uint32_t.
    // It is tested before the conversion, as converting a value out of range would be undefined.
    if (end != number.c_str() + number.size() || !std::isfinite(v) || v * factor > 86400000)
        return false;
    *ms = static_cast<uint32_t>(std::lround(v * factor));
    return true;
}

// OUT is reset first, so entries from an earlier call can't pile up in its vectors. The root table
// is kept in this function because the section pointer and everything ReadMqtt collects from it
// point into it; the configuration itself holds copies.
bool ParseMqttConfig(const std::string& text, const std::string& source, MqttConfig* out,
                     std::string* error) {
    *out = MqttConfig{};
    out->source = source;
    Reader r{{source, error, {}}};
    toml::table root;
    const toml::table* t = r.Section(text, "mqtt", &root);
    return t != nullptr && ReadMqtt(r, *t, out);
}

// PATH also serves as the source name, so messages and relative paths refer to the file that was
// read. When reading fails, OUT keeps its former content, as the reset happens only in
// ParseMqttConfig.
bool LoadMqttConfig(const std::string& path, MqttConfig* out, std::string* error) {
    std::string text;
    if (!kx::ReadWholeFile(path, &text, error)) return false;
    return ParseMqttConfig(text, path, out, error);
}

}  // namespace kxmqtt
