// bridge_config.cpp - reading and checking the [bridge] section with toml++.
#include "bridge_config.h"

#include <sys/stat.h>

#include <charconv>

#include "frame.h"
#include "platform/platform_file.h"
#include "platform/whole_file.h"
#include "section_reader.h"

namespace kxbridge {

namespace {

// One bit per tag type number, so StatusTag can test a type with a single shift and mask instead
// of three comparisons.
constexpr unsigned kStatusTypes = 1u << KX_DIGITAL | 1u << KX_ANALOG | 1u << KX_LONG;

// Each method turns one TOML node into a value and returns false once the error has been reported.
// The callers pass that false straight up, so reading ends at the first error and its message is
// the one the user sees.
struct Reader : kxtools::SectionReader {
    bool Node(const toml::node& n, const std::string& what, std::string* out) {
        if (!String(n, what, out)) return false;
        if (!ValidNodeName(*out))
            return Fail(n, what + " \"" + *out +
                               "\" must be 1 .. 31 of the letters A-Z a-z, digits, _ and -");
        return true;
    }

    // "TYPE:INDEX", "TYPE:FIRST-LAST" or a name of [names].
    bool Span(const toml::node& n, const std::string& what, TagSpan* out) {
        std::string text;
        if (!String(n, what, &text)) return false;
        // The line is kept with the span because CheckHomes compares spans long after their nodes
        // were read and still has to say where they stand.
        out->line = static_cast<int>(n.source().begin.line);
        if (!ParseSpan(text, out)) {
            // A text that is no span may still be a name. One with both '-' and ':' was evidently
            // meant as a range and gets the range message, while a name such as "pump-1" has no
            // ':' and goes on to the lookup.
            if (text.find('-') != std::string::npos && text.find(':') != std::string::npos)
                return Fail(n, what + " \"" + text +
                                   "\" is not a tag range \"TYPE:FIRST-LAST\" (FIRST <= LAST)");
            if (!kx::ResolveTagName(platform, text, &out->first))
                return Fail(n, what + " \"" + text +
                                   "\" is neither a tag \"TYPE:INDEX\", a range "
                                   "\"TYPE:FIRST-LAST\" nor a name of [names]");
            out->count = 1;
        }
        // index + count is one past the last tag, so it may equal the type's count: with 100 tags
        // of type 2, "2:0-99" gives 0 + 100 and passes, "2:1-100" gives 101 and fails. The 64-bit
        // sum cannot wrap.
        if (uint64_t{out->first.index} + out->count > platform.counts[out->first.type])
            return Fail(n, what + " " + SpanText(*out) + " is beyond the tag counts of [tags]");
        return true;
    }

    // Spans are appended in file order. An empty array is accepted and adds nothing; after a bad
    // element the earlier ones remain in OUT, so OUT is of use only when the result is true.
    bool Spans(const toml::node& n, const std::string& what, std::vector<TagSpan>* out) {
        const auto* a = n.as_array();
        if (a == nullptr) return Fail(n, what + " must be an array of tags [\"2:0-99\", ...]");
        for (const auto& e : *a) {
            TagSpan s;
            if (!Span(e, what, &s)) return false;
            out->push_back(s);
        }
        return true;
    }

    // COUNT is the number of consecutive tags needed from this one on. The text is resolved as a
    // single tag or name, without the range syntax that Span takes.
    bool StatusTag(const toml::node& n, const std::string& what, TagRef* out, uint32_t count) {
        std::string text;
        if (!String(n, what, &text)) return false;
        if (!kx::ResolveTagName(platform, text, out))
            return Fail(n, what + " \"" + text +
                               "\" is neither a tag \"TYPE:INDEX\" nor a name of [names]");
        if ((kStatusTypes & (1u << out->type)) == 0)
            return Fail(n, what + " " + kx::TagRefText(*out) + " must be a digital, analog or long tag");
        // Checks the whole run: index 98 with a COUNT of 3 needs tags 98 to 100, and 98 + 3 = 101
        // fails where the type has 100 tags.
        if (uint64_t{out->index} + count > platform.counts[out->type])
            return Fail(n, what + " " + kx::TagRefText(*out) +
                               (count > 1 ? " with one tag for each of the " + std::to_string(count) +
                                                " import entries"
                                          : "") +
                               " is beyond the tag counts of [tags]");
        return true;
    }
};

// The first tag of both spans.
TagRef Shared(const TagSpan& a, const TagSpan& b) {
    // Valid only for spans that overlap, which the callers test first: they then share a type, and
    // the larger start lies in both. 2:0-99 and 2:50-149 give 2:50.
    return TagRef{a.first.type, std::max(a.first.index, b.first.index)};
}

// The entry is built in a local and appended once it is complete, so a failed entry never reaches
// c->imports. Its position there later decides which status tag it gets.
bool ReadImport(Reader& r, const toml::table& t, BridgeConfig* c) {
    ImportConfig in;
    in.line = static_cast<int>(t.source().begin.line);
    for (const auto& [key, value] : t) {
        const std::string k(key.str());
        const std::string what = "bridge.import." + k;
        if (k == "node") {
            if (!r.Node(value, what, &in.node)) return false;
        } else if (k == "tags") {
            if (!r.Spans(value, what, &in.tags)) return false;
        } else if (k == "link_status_tag") {
            // A count of 1, since this tag belongs to this entry alone; the run of tags for
            // several entries comes from the key of the same name in [bridge].
            if (!r.StatusTag(value, what, &in.link_status_tag, 1)) return false;
        } else if (k == "tasks") {
            const auto* a = value.as_array();
            if (a == nullptr) return r.Fail(value, what + " must be an array of task names");
            for (const auto& e : *a) {
                std::string name;
                if (!r.String(e, what, &name)) return false;
                if (name.size() > KX_TASK_NAME_CAPACITY)
                    return r.Fail(e, what + " \"" + name + "\" is longer than " +
                                         std::to_string(KX_TASK_NAME_CAPACITY) + " characters");
                in.tasks.push_back(name);
            }
        } else {
            // Unknown keys are errors so that a misspelt one is not silently ignored. The line is
            // taken from the key, as the value may begin on a later one.
            return r.Fail(static_cast<int>(key.source().begin.line),
                          "unknown key '" + k + "' in bridge.import (node, tags, link_status_tag, tasks)");
        }
    }
    // Tested after the loop because keys may come in any order. Only node is required; an entry
    // without tags is kept with an empty list.
    if (in.node.empty()) return r.Fail(t, "bridge.import entry needs node");
    c->imports.push_back(in);
    return true;
}

// Keeps the rule that a tag has one source: it is exported once, or imported from one node, or
// written here as a link status. It compares finished lists, so it must run after all keys are
// read and the status tags are handed out.
bool CheckHomes(Reader& r, BridgeConfig* c) {
    for (size_t i = 0; i < c->exports.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (SpansOverlap(c->exports[i], c->exports[j]))
                return r.Fail(c->exports[i].line,
                              "bridge.export: tag " + kx::TagRefText(Shared(c->exports[i], c->exports[j])) +
                                  " is exported twice (line " + std::to_string(c->exports[j].line) + ")");
    for (size_t i = 0; i < c->imports.size(); ++i) {
        // This must stay a reference: the address comparison below recognises a span by its place
        // in c->imports, and with a copy a span would be found to overlap itself.
        const ImportConfig& in = c->imports[i];
        if (in.node == c->node)
            return r.Fail(in.line, "bridge.import: node \"" + in.node + "\" is this kernel's own node");
        for (const TagSpan& s : in.tags) {
            for (const TagSpan& e : c->exports)
                if (SpansOverlap(s, e))
                    return r.Fail(s.line, "tag " + kx::TagRefText(Shared(s, e)) + " has two homes: " +
                                              c->node + " exports it (line " + std::to_string(e.line) +
                                              ") and it is imported from " + in.node);
            for (size_t j = 0; j <= i; ++j)
                for (const TagSpan& o : c->imports[j].tags) {
                    // For j == i this ends the inner loop at the span itself, so within one entry
                    // a span is compared just with those before it. For earlier entries the
                    // addresses never match and their whole lists are compared.
                    if (&o == &s) break;
                    if (SpansOverlap(s, o))
                        return r.Fail(s.line, "tag " + kx::TagRefText(Shared(s, o)) +
                                                  " has two homes: imported from " + c->imports[j].node +
                                                  " (line " + std::to_string(o.line) + ") and from " +
                                                  in.node);
                }
        }
        for (size_t j = 0; j < i; ++j)
            if (c->imports[j].node == in.node)
                return r.Fail(in.line, "bridge.import: node \"" + in.node + "\" is given twice (line " +
                                           std::to_string(c->imports[j].line) + ")");
    }
    // A status tag is written by this bridge alone.
    for (const ImportConfig& in : c->imports) {
        if (!IsTag(in.link_status_tag)) continue;
        // A span of one tag, so that SpansOverlap serves for status tags as well.
        const TagSpan status{in.link_status_tag, 1, in.line};
        for (const ImportConfig& other : c->imports)
            for (const TagSpan& s : other.tags)
                if (SpansOverlap(status, s))
                    return r.Fail(in.line, "link_status_tag " + kx::TagRefText(in.link_status_tag) +
                                               " is an imported tag (line " + std::to_string(s.line) + ")");
        for (const TagSpan& s : c->exports)
            if (SpansOverlap(status, s))
                return r.Fail(in.line, "link_status_tag " + kx::TagRefText(in.link_status_tag) +
                                           " is an exported tag (line " + std::to_string(s.line) + ")");
    }
    return true;
}

// A file that must be there and readable; SECRET: also unreadable by group
// and others.
bool SecurityFile(Reader& r, const toml::node& n, const std::string& what, bool secret,
                  std::string* out) {
    std::string path;
    if (!r.String(n, what, &path)) return false;
    path = r.Resolve(path);
    // stat follows symbolic links, so a link to a regular file is accepted and the mode tested
    // below is that of the target.
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return r.Fail(n, what + " " + path + " does not exist or is not a file");
    // Opening the file asks the system itself whether this process may read it, which the mode
    // bits alone do not settle.
    if (!std::ifstream(path, std::ios::binary))
        return r.Fail(n, what + " " + path + " cannot be read by this user");
    // 077 covers the group and other bits: 0640 & 077 is 040 and is refused, while 0600 and 0400
    // give 0 and pass.
    if (secret && (st.st_mode & 077) != 0)
        return r.Fail(n, what + " " + path + " may be read by group or others; chmod 600 " + path);
    *out = path;
    return true;
}

// Stores the password itself, not the path. Only the first line counts, and spaces in it are kept
// as part of the password.
bool ReadPassword(Reader& r, const toml::node& n, BridgeConfig* c) {
    std::string path;
    if (!SecurityFile(r, n, "bridge.password_file", true, &path)) return false;
    std::ifstream in(path, std::ios::binary);
    std::getline(in, c->password);
    // getline removes the '\n' but leaves the '\r' of a file with CRLF line ends, which would
    // otherwise become part of the password. Stripping it before the empty test also makes a bare
    // CRLF count as no password.
    if (!c->password.empty() && c->password.back() == '\r') c->password.pop_back();
    if (c->password.empty()) return r.Fail(n, "bridge.password_file " + path + " holds no password on its first line");
    return true;
}

// Pairs that go together, one way of authenticating at most.
bool CheckSecurity(Reader& r, const toml::table& b, const BridgeConfig& c) {
    // Gives the line of KEY, or that of the section when KEY is absent, so that a message can
    // point at the setting that is there.
    const auto line = [&](const char* key) {
        const toml::node* n = b.get(key);
        return n ? static_cast<int>(n->source().begin.line) : static_cast<int>(b.source().begin.line);
    };
    if (!c.creds.empty() && !c.user.empty())
        return r.Fail(line("user"), "[bridge] gives creds and user: give one way of authenticating");
    // ReadPassword refuses an empty password, so an empty one here means that password_file was
    // not given.
    if (!c.user.empty() && c.password.empty())
        return r.Fail(line("user"), "bridge.user needs password_file = \"FILE\" (owner-only)");
    if (c.user.empty() && !c.password.empty())
        return r.Fail(line("password_file"), "bridge.password_file needs user = \"NAME\"");
    // True when exactly one of the two is set; the line reported is that of the one present.
    // tls_ca may stand alone.
    if (c.tls_cert.empty() != c.tls_key.empty())
        return r.Fail(line(c.tls_cert.empty() ? "tls_key" : "tls_cert"),
                      "[bridge] needs tls_cert and tls_key together (this client's chain and its key)");
    return true;
}

// Reads the keys in one pass and leaves whatever depends on several keys until after the loop, so
// the result does not depend on their order.
bool ReadBridge(Reader& r, const toml::table& b, BridgeConfig* c) {
    // Only remembered in the loop, because the number of tags it needs is known once the imports
    // have been read.
    const toml::node* status = nullptr;
    for (const auto& [key, value] : b) {
        const std::string k(key.str());
        const std::string what = "bridge." + k;
        if (k == "node") {
            if (!r.Node(value, what, &c->node)) return false;
        } else if (k == "servers") {
            const auto* a = value.as_array();
            if (a == nullptr || a->empty())
                return r.Fail(value, what + " must be an array of \"nats://HOST:PORT\"");
            for (const auto& e : *a) {
                std::string url;
                if (!r.String(e, what, &url)) return false;
                // rfind with position 0 is a prefix test: it matches at the start of the text or
                // not at all.
                if (url.rfind("nats://", 0) != 0 && url.rfind("tls://", 0) != 0)
                    return r.Fail(e, what + " \"" + url + "\" must start with nats:// or tls://");
                c->servers.push_back(url);
            }
        } else if (k == "export") {
            if (!r.Spans(value, what, &c->exports)) return false;
        } else if (k == "import") {
            const auto* a = value.as_array();
            if (a == nullptr)
                return r.Fail(value, what + " must be an array of { node = \"NAME\", tags = [...] }");
            for (const auto& e : *a) {
                const auto* t = e.as_table();
                if (t == nullptr) return r.Fail(e, what + " entries must be tables { node, tags }");
                if (!ReadImport(r, *t, c)) return false;
            }
        } else if (k == "link_status_tag") {
            status = &value;
        } else if (k == "store_replicas") {
            const auto* v = value.as_integer();
            // The range is tested on the 64-bit TOML value, before it is narrowed to int.
            if (v == nullptr || v->get() < 1 || v->get() > 5)
                return r.Fail(value, what + " must be an integer 1 .. 5");
            c->store_replicas = static_cast<int>(v->get());
        } else if (k == "creds") {
            if (!SecurityFile(r, value, what, true, &c->creds)) return false;
        } else if (k == "user") {
            if (!r.String(value, what, &c->user)) return false;
        } else if (k == "password_file") {
            if (!ReadPassword(r, value, c)) return false;
        } else if (k == "password") {
            // Has its own branch so that the user is told of password_file instead of getting the
            // unknown key message.
            return r.Fail(static_cast<int>(key.source().begin.line),
                          "bridge.password: a password is not kept in the platform file; give "
                          "password_file = \"FILE\" (owner-only)");
        } else if (k == "tls_ca" || k == "tls_cert" || k == "tls_key") {
            std::string* out = k == "tls_ca" ? &c->tls_ca : k == "tls_cert" ? &c->tls_cert : &c->tls_key;
            if (!SecurityFile(r, value, what, false, out)) return false;
        } else {
            return r.Fail(static_cast<int>(key.source().begin.line),
                          "unknown key '" + k +
                              "' in [bridge] (node, servers, export, import, link_status_tag, "
                              "store_replicas, creds, user, password_file, tls_ca, tls_cert, tls_key)");
        }
    }
    // Must come before CheckHomes, which compares this name with the nodes of the imports.
    if (c->node.empty()) return r.Fail(b, "[bridge] needs node = \"NAME\"");
    if (!CheckSecurity(r, b, *c)) return false;
    // Applies when the key is missing; an empty servers array has already been refused above.
    if (c->servers.empty()) c->servers.push_back("nats://127.0.0.1:4222");
    if (status != nullptr) {
        // One tag per import entry from this one on, unless the entry names its own.
        TagRef first;
        // At least 1, so that the tag is checked even when there are no imports.
        const uint32_t n = static_cast<uint32_t>(std::max<size_t>(c->imports.size(), 1));
        if (!r.StatusTag(*status, "bridge.link_status_tag", &first, n)) return false;
        // The offset is the entry's position, not a running number: with three imports from 1:10
        // on, where the second names its own tag, the first gets 1:10, the third 1:12, and 1:11
        // stays unused.
        for (size_t i = 0; i < c->imports.size(); ++i)
            if (!IsTag(c->imports[i].link_status_tag))
                c->imports[i].link_status_tag = TagRef{first.type, static_cast<uint16_t>(first.index + i)};
    }
    // Last, so that the status tags just assigned are checked against imports and exports too.
    return CheckHomes(r, c);
}

}  // namespace

// The password needs no test: CheckSecurity accepts a user only together with one.
bool BridgeAuthenticated(const BridgeConfig& c) { return !c.creds.empty() || !c.user.empty(); }

bool BridgeEncrypted(const BridgeConfig& c) {
    // tls_key is not looked at because an accepted configuration has it only along with tls_cert.
    if (!c.tls_ca.empty() || !c.tls_cert.empty()) return true;
    for (const std::string& s : c.servers)
        if (s.rfind("tls://", 0) == 0) return true;
    return false;
}

bool ParseBridgeConfig(const std::string& text, const std::string& source, BridgeConfig* out,
                       std::string* error) {
    *out = BridgeConfig{};
    // Set after OUT has been reset, so nothing of an earlier use survives. When the function
    // returns false, OUT may be partly filled.
    out->source = source;
    Reader r{{source, error, {}}};
    // Declared here so that the parsed table outlives t, which is used until ReadBridge returns.
    toml::table root;
    const toml::table* t = r.Section(text, "bridge", &root);
    if (t == nullptr) return false;
    // The counts are copied once Section has succeeded and before the keys are read, so they are
    // set even if a key is then refused.
    for (int type = 0; type < 6; ++type) out->counts[type] = r.platform.counts[type];
    if (t->empty()) return r.Fail(*t, "[bridge] needs node = \"NAME\"");
    return ReadBridge(r, *t, out);
}

// When the file cannot be read, OUT is left untouched; a parse error, in contrast, leaves it reset
// or partly filled. PATH also serves as the source name for the parser.
bool LoadBridgeConfig(const std::string& path, BridgeConfig* out, std::string* error) {
    std::string text;
    if (!kx::ReadWholeFile(path, &text, error)) return false;
    return ParseBridgeConfig(text, path, out, error);
}

}  // namespace kxbridge
