// platform_file.cpp - reading the platform file with toml++.
#include "platform/platform_file.h"

#include "platform/whole_file.h"
#include "toml_text.h"  // toml++ with its Unicode fault mended

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace kx {

namespace {

// Turns the text of a platform file into a PlatformFile and gives up at the first fault, leaving a
// message that starts with the source and line. ParsePlatformText parses the TOML, checks the
// top-level keys and then runs one Read function per section over the same PlatformFile. The order
// matters: tag counts are stored first because tasks, names and values are checked against them,
// and names come before values because a value may be keyed by a name. The functions after the
// anonymous namespace convert tag references and lay a checked value out as bytes.
constexpr const char* kTypeKeys[6] = {"digital", "analog", "float", "message", "long", "mailbox"};
// A count of 65535 makes 65534 the highest index, which is also the largest index ParseTagRef
// accepts.
constexpr uint32_t kMaxCount = 65535;
constexpr uint32_t kMaxMailboxes = 1024;

// Carried through the Read functions so that each can report a fault; error is the caller's string
// and must outlive the parse.
struct Context {
    std::string source;
    std::string* error;

    bool Fail(const toml::source_region& where, const std::string& what) {
        *error = source + ":" + std::to_string(where.begin.line) + ": " + what;
        return false;
    }
};

// Both bounds are inclusive, and *out is written only on success, so a refused number leaves the
// default in place.
bool ReadCount(Context& c, const toml::node& node, const std::string& what, uint32_t max,
               uint32_t min, uint32_t* out) {
    const auto* v = node.as_integer();
    if (v == nullptr) return c.Fail(node.source(), what + " must be an integer");
    int64_t n = v->get();
    // n stays 64 bits wide for this test: min and max widen to int64_t, so -1 compares as -1 and
    // is refused even when min is 0. Narrowing first would turn it into a large positive count.
    if (n < min || n > max)
        return c.Fail(node.source(), what + " must be " + std::to_string(min) + " .. " +
                                         std::to_string(max) + ", not " + std::to_string(n));
    *out = static_cast<uint32_t>(n);
    return true;
}

bool ReadTags(Context& c, const toml::node& node, PlatformFile* out) {
    const auto* t = node.as_table();
    if (t == nullptr) return c.Fail(node.source(), "[tags] must be a table");
    for (const auto& [key, value] : *t) {
        int type = -1;
        // The position in kTypeKeys is the tag type number and the index into counts: "long" is
        // found at 4 and fills counts[4]. Reordering the keys would assign counts to the wrong
        // types.
        for (int i = 0; i < 6; ++i)
            if (key.str() == kTypeKeys[i]) type = i;
        if (type < 0)
            return c.Fail(key.source(), "unknown key '" + std::string(key.str()) + "' in [tags]");
        // Zero is allowed here and means the same as leaving the key out.
        if (!ReadCount(c, value, "tags." + std::string(key.str()),
                       type == KX_MAILBOX ? kMaxMailboxes : kMaxCount, 0, &out->counts[type]))
            return false;
    }
    return true;
}

bool ReadKernel(Context& c, const toml::node& node, PlatformFile* out) {
    const auto* t = node.as_table();
    if (t == nullptr) return c.Fail(node.source(), "[kernel] must be a table");
    for (const auto& [key, value] : *t) {
        if (key.str() != "mailbox_limit")
            return c.Fail(key.source(), "unknown key '" + std::string(key.str()) + "' in [kernel]");
        // The minimum is 1, so a queue limit of zero is refused; without the key the default of
        // PlatformFile stays.
        if (!ReadCount(c, value, "kernel.mailbox_limit", 65535, 1, &out->mailbox_limit))
            return false;
    }
    return true;
}

bool ReadVariables(Context& c, const toml::node& node, PlatformFile* out) {
    const auto* t = node.as_table();
    if (t == nullptr) return c.Fail(node.source(), "[variables] must be a table");
    for (const auto& [key, value] : *t) {
        std::string name(key.str());
        // A quoted TOML key may be empty (""), hence the first test. size() counts bytes, here and
        // in the limit on the text below.
        if (name.empty() || name.size() > 63)
            return c.Fail(key.source(),
                          "variable name '" + name + "' must have 1 .. 63 characters");
        const auto* s = value.as_string();
        if (s == nullptr) return c.Fail(value.source(), "variable " + name + " must be a string");
        if (s->get().size() > 511)
            return c.Fail(value.source(), "variable " + name + " is longer than 511 characters");
        out->variables.emplace_back(name, s->get());
    }
    return true;
}

// The type is tested first because it indexes counts. With counts[1] = 10 the tag 1:9 passes and
// 1:10 does not; a count of 0 refuses every index of that type.
bool ValidTag(const PlatformFile& f, TagRef t) {
    return t.type < 6 && t.index < f.counts[t.type];
}

// Takes the TYPE:INDEX form only, so a name cannot be defined through another name. Needs the
// counts of [tags] in f. When the range check fails *out already holds the tag, so callers must
// drop the record, as they do by returning at once.
bool ReadTagValue(Context& c, const PlatformFile& f, const toml::node& node,
                  const std::string& what, TagRef* out) {
    const auto* s = node.as_string();
    if (s == nullptr || !ParseTagRef(s->get(), out))
        return c.Fail(node.source(), what + " must be a tag reference \"TYPE:INDEX\"");
    if (!ValidTag(f, *out))
        return c.Fail(node.source(), what + " " + s->get() + " is beyond the tag counts of [tags]");
    return true;
}

bool ReadTasks(Context& c, const toml::node& node, PlatformFile* out) {
    const auto* t = node.as_table();
    if (t == nullptr) return c.Fail(node.source(), "[tasks] must hold [tasks.NAME] tables");
    for (const auto& [key, value] : *t) {
        // Filled locally and appended only after every key has passed, so the list never holds a
        // half-checked task. Keys left out keep the defaults of PlatformTask; an empty
        // [tasks.NAME] table is therefore a valid entry.
        PlatformTask task;
        task.name = std::string(key.str());
        task.line = static_cast<int>(key.source().begin.line);
        if (task.name.empty() || task.name.size() > KX_TASK_NAME_CAPACITY)
            return c.Fail(key.source(),
                          "task name '" + task.name + "' must have 1 .. " +
                              std::to_string(KX_TASK_NAME_CAPACITY) + " characters");
        const auto* entry = value.as_table();
        if (entry == nullptr)
            return c.Fail(value.source(), "tasks." + task.name + " must be a table");
        for (const auto& [k, v] : *entry) {
            std::string what = "tasks." + task.name + "." + std::string(k.str());
            if (k.str() == "options") {
                const auto* s = v.as_string();
                if (s == nullptr) return c.Fail(v.source(), what + " must be a string");
                if (s->get().size() > 127)
                    return c.Fail(v.source(), what + " is longer than 127 characters");
                task.options = s->get();
            } else if (k.str() == "status_tag") {
                if (!ReadTagValue(c, *out, v, what, &task.status_tag)) return false;
                uint16_t ty = task.status_tag.type;
                // ReadTagValue has checked only that the tag exists; whether its type suits the
                // key is settled here. 2:0 is refused even when [tags] has float tags.
                if (ty != KX_DIGITAL && ty != KX_ANALOG && ty != KX_LONG)
                    return c.Fail(v.source(), what + " must be an integer tag (type 0, 1 or 4)");
            } else if (k.str() == "message_tag") {
                if (!ReadTagValue(c, *out, v, what, &task.message_tag)) return false;
                if (task.message_tag.type != KX_MESSAGE)
                    return c.Fail(v.source(), what + " must be a message tag (type 3)");
            } else if (k.str() == "restart") {
                const auto* s = v.as_string();
                // The three words are compared exactly, case included, so code that reads
                // task.restart later meets no other spelling.
                if (s == nullptr || (s->get() != "no" && s->get() != "on-failure" && s->get() != "always"))
                    return c.Fail(v.source(), what + " must be \"no\", \"on-failure\" or \"always\"");
                task.restart = s->get();
            } else if (k.str() == "required") {
                const auto* b = v.as_boolean();
                if (b == nullptr) return c.Fail(v.source(), what + " must be true or false");
                task.required = b->get();
            } else {
                // An unknown key is an error rather than being skipped, so a misspelled "requird"
                // cannot silently leave the default in force.
                return c.Fail(k.source(), "unknown key '" + std::string(k.str()) + "' in [tasks." +
                                              task.name + "]");
            }
        }
        out->tasks.push_back(task);
    }
    return true;
}

bool ReadNames(Context& c, const toml::node& node, PlatformFile* out) {
    const auto* t = node.as_table();
    if (t == nullptr) return c.Fail(node.source(), "[names] must be a table");
    for (const auto& [key, value] : *t) {
        PlatformName n;
        n.name = std::string(key.str());
        n.line = static_cast<int>(key.source().begin.line);
        if (n.name.empty()) return c.Fail(key.source(), "a tag name must not be empty");
        TagRef probe;
        // ResolveTagName tries the reference form first, so a name such as "1:5" could never be
        // reached. "6:1" is allowed as a name, because types end at 5 and ParseTagRef refuses it.
        if (ParseTagRef(n.name, &probe))
            return c.Fail(key.source(), "tag name '" + n.name + "' reads as a tag reference");
        // Several names may refer to the same tag; nothing here demands that they differ.
        if (!ReadTagValue(c, *out, value, "names." + n.name, &n.tag)) return false;
        out->names.push_back(n);
    }
    return true;
}

// [values]: keys are tag references or names of [names] (read before), each
// tag at most once; the value must suit the tag's type exactly: nothing is
// rounded or cut.
bool ReadValues(Context& c, const toml::node& node, PlatformFile* out) {
    const auto* t = node.as_table();
    if (t == nullptr) return c.Fail(node.source(), "[values] must be a table");
    for (const auto& [key, value] : *t) {
        PlatformValue v;
        v.key = std::string(key.str());
        v.line = static_cast<int>(key.source().begin.line);
        v.column = static_cast<int>(key.source().begin.column);
        const std::string what = "values.\"" + v.key + "\"";
        // Looks through out->names, which is why [names] must have been read by now.
        if (!ResolveTagName(*out, v.key, &v.tag))
            return c.Fail(key.source(), what + ": not a tag reference \"TYPE:INDEX\" nor a name of [names]");
        // A key written as a reference has not met the counts yet, as ResolveTagName only parses
        // it; a tag found through a name passed this test in ReadNames.
        if (!ValidTag(*out, v.tag))
            return c.Fail(key.source(), what + ": tag " + TagRefText(v.tag) +
                                            " is beyond the tag counts of [tags]");
        // Each pointer is null unless the value has exactly that TOML kind, so 1.0 is not an
        // integer and true is not a number below.
        const auto* integer = value.as_integer();
        const auto* boolean = value.as_boolean();
        switch (v.tag.type) {
            case KX_DIGITAL:
            case KX_ANALOG:
            case KX_LONG: {
                // Digital and analog share the 16-bit range -32768 .. 32767; only long gets the
                // 32-bit range.
                const bool wide = v.tag.type == KX_LONG;
                const int64_t min = wide ? INT32_MIN : INT16_MIN;
                const int64_t max = wide ? INT32_MAX : INT16_MAX;
                // Only digital tags take a boolean. For an analog or long tag, true falls to the
                // next branch, where integer is null, and is refused.
                if (boolean != nullptr && v.tag.type == KX_DIGITAL) {
                    v.integer = boolean->get() ? 1 : 0;
                } else if (integer == nullptr || integer->get() < min || integer->get() > max) {
                    return c.Fail(value.source(), what + " must be an integer " + std::to_string(min) +
                                                      " .. " + std::to_string(max) + " (tag " +
                                                      TagRefText(v.tag) + " is " +
                                                      kTypeKeys[v.tag.type] + ")");
                } else {
                    v.integer = integer->get();
                }
                break;
            }
            case KX_FLOAT:
                // A whole number is accepted for a float tag too, so 3 and 3.0 both give 3.0.
                if (const auto* real = value.as_floating_point())
                    v.real = real->get();
                else if (integer != nullptr)
                    v.real = static_cast<double>(integer->get());
                else
                    return c.Fail(value.source(),
                                  what + " must be a number (tag " + TagRefText(v.tag) + " is float)");
                break;
            case KX_MESSAGE: {
                const auto* s = value.as_string();
                if (s == nullptr)
                    return c.Fail(value.source(),
                                  what + " must be a text (tag " + TagRefText(v.tag) + " is message)");
                // The limit counts bytes, without the terminating zero that PlatformValueArea adds
                // to the size.
                if (s->get().size() > 255)
                    return c.Fail(value.source(), what + " is longer than 255 bytes");
                v.text = s->get();
                break;
            }
            // Reached by mailbox tags only, since ValidTag has already limited the type to 0 .. 5.
            default:
                return c.Fail(key.source(), what + ": tag " + TagRefText(v.tag) +
                                                " is a mailbox, which holds messages, not a value");
        }
        out->values.push_back(v);
    }
    // The table iterates in key order; keep the file's order.
    std::sort(out->values.begin(), out->values.end(),
              [](const PlatformValue& a, const PlatformValue& b) { return a.line < b.line; });
    // TOML refuses a repeated key, but one tag can be spelled in several ways: "1:5", "01:5" and a
    // name for 1:5 are three different keys. So the resolved tags are compared, each with those
    // before it. Running after the sort puts the blame on the later line and names the earlier
    // one.
    for (std::size_t i = 0; i < out->values.size(); ++i) {
        const PlatformValue& v = out->values[i];
        for (std::size_t j = 0; j < i; ++j) {
            const PlatformValue& earlier = out->values[j];
            if (earlier.tag.type == v.tag.type && earlier.tag.index == v.tag.index) {
                *c.error = c.source + ":" + std::to_string(v.line) + ": values.\"" + v.key +
                           "\": tag " + TagRefText(v.tag) + " has a value already (line " +
                           std::to_string(earlier.line) + ")";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// nullptr also serves as the answer "not a tool's section", by which ParsePlatformText decides
// whether to refuse a key.
const char* ToolSectionOwner(std::string_view name) {
    for (const ToolSection& s : kToolSections)
        if (name == s.name) return s.owner;
    return nullptr;
}

int PlatformValueArea(const PlatformValue& v, unsigned char area[24]) {
    // Clears all 24 bytes, so those beyond the returned size are zero and not leftovers of the
    // caller.
    std::memset(area, 0, 24);
    switch (v.tag.type) {
        case KX_DIGITAL:
        case KX_ANALOG: {
            // The cast loses nothing for a value that came through ReadValues, which kept it
            // within 16 bits; a value built elsewhere must keep to that range itself.
            const int16_t x = static_cast<int16_t>(v.integer);
            std::memcpy(area, &x, sizeof x);
            return sizeof x;
        }
        case KX_LONG: {
            const int32_t x = static_cast<int32_t>(v.integer);
            std::memcpy(area, &x, sizeof x);
            return sizeof x;
        }
        case KX_FLOAT:
            std::memcpy(area, &v.real, sizeof v.real);
            return sizeof v.real;
        case KX_MESSAGE: {
            // {char* text; u16 size; u16 length}, packed.
            const char* text = v.text.c_str();
            const uint16_t length = static_cast<uint16_t>(v.text.size());
            // The size counts the terminating zero as well: "abc" gives length 3 and size 4.
            const uint16_t size = static_cast<uint16_t>(length + 1);
            // Copies the pointer, not the characters. The area is valid only while v lives and its
            // text is unchanged.
            std::memcpy(area, &text, sizeof text);
            // Offsets 8 and 10 and the total of 12 rest on an 8-byte pointer in front.
            std::memcpy(area + 8, &size, sizeof size);
            std::memcpy(area + 10, &length, sizeof length);
            return 12;
        }
        default:
            return 0;
    }
}

// *out is written only when both halves have passed, so a failed parse leaves it as it was.
bool ParseTagRef(std::string_view text, TagRef* out) {
    size_t colon = text.find(':');
    // Refuses ":5" and "3:". A second colon needs no test here: "1:2:3" leaves "2:3" as the index,
    // which fails the digit check.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
    auto number = [](std::string_view s, uint32_t max, uint32_t* v) {
        // Five digits reach 99999 at most, which fits uint32_t, so a number that is too large is
        // caught by max and not by overflow. Leading zeros are allowed within the five.
        if (s.empty() || s.size() > 5) return false;
        for (char ch : s)
            if (ch < '0' || ch > '9') return false;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
        return ec == std::errc() && p == s.data() + s.size() && *v <= max;
    };
    uint32_t type = 0, index = 0;
    // With these limits "4:65535" is refused and "4:65534" accepted, and both numbers fit the
    // 16-bit fields.
    if (!number(text.substr(0, colon), 5, &type) || !number(text.substr(colon + 1), 65534, &index))
        return false;
    out->type = static_cast<uint16_t>(type);
    out->index = static_cast<uint16_t>(index);
    return true;
}

// A reference wins over a name and is not checked against the counts; a caller that needs an
// existing tag must test that, as ReadValues does. Names match exactly, case included.
bool ResolveTagName(const PlatformFile& file, std::string_view text, TagRef* out) {
    if (ParseTagRef(text, out)) return true;
    for (const PlatformName& n : file.names) {
        if (n.name == text) {
            *out = n.tag;
            return true;
        }
    }
    return false;
}

// Gives one spelling per tag: a tag read from "01:005" is shown as "1:5".
std::string TagRefText(TagRef t) {
    return std::to_string(t.type) + ":" + std::to_string(t.index);
}

// *out is reset before parsing, so nothing of an earlier file remains. After a failure it may hold
// the sections read up to the fault and should not be used.
bool ParsePlatformText(std::string_view text, const std::string& source, PlatformFile* out,
                       std::string* error) {
    Context c{source, error};
    *out = PlatformFile{};
    toml::table root;
    if (!kx::ParseTomlText(text, source, &root, error)) return false;
    // All top-level keys are checked before any section is read, so a misspelled section is
    // refused instead of being ignored.
    for (const auto& [key, value] : root) {
        std::string_view k = key.str();
        if (k != "variables" && k != "tags" && k != "kernel" && k != "tasks" && k != "names" &&
            k != "values" && ToolSectionOwner(k) == nullptr)
            return c.Fail(key.source(), "unknown section or key '" + std::string(k) + "'");
    }
    // Counts first: task entries and names are checked against them.
    if (const toml::node* n = root.get("tags"); n && !ReadTags(c, *n, out)) return false;
    // get returns null for a section that is absent; it is then skipped and its defaults stand.
    if (const toml::node* n = root.get("kernel"); n && !ReadKernel(c, *n, out)) return false;
    if (const toml::node* n = root.get("variables"); n && !ReadVariables(c, *n, out)) return false;
    if (const toml::node* n = root.get("tasks"); n && !ReadTasks(c, *n, out)) return false;
    if (const toml::node* n = root.get("names"); n && !ReadNames(c, *n, out)) return false;
    // Must stay last, as it needs both the counts and the names.
    if (const toml::node* n = root.get("values"); n && !ReadValues(c, *n, out)) return false;
    return true;
}

// The path doubles as the source name in messages. If the file cannot be read, *out is not
// touched, unlike after a fault in its text.
bool ReadPlatformFile(const std::string& path, PlatformFile* out, std::string* error) {
    std::string text;
    if (!ReadWholeFile(path, &text, error)) return false;
    return ParsePlatformText(text, path, out, error);
}

}  // namespace kx
