// platform_file.h - the platform file (TOML): variables, tag counts, kernel
// limits, task entries and tag names.
//
// Sections: [variables] NAME = "text"; [tags] digital/analog/float/message/
// long/mailbox = count; [kernel] mailbox_limit = n; [tasks.NAME] options,
// status_tag, message_tag; [names] "name" = "TYPE:INDEX"; [values]
// "TYPE:INDEX" or "name" = the tag's value at start. The sections of
// kToolSections belong to the tools named there and are passed over in any
// form; each tool checks its own section strictly, naming the line. Anything
// else, a value of the wrong kind or out of range, is refused with a message
// "FILE:LINE: what" naming the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kxkernel.h"

namespace kx {

// Top-level sections owned by a tool, not by this reader: a tool's section
// is registered by one entry here.
struct ToolSection {
    const char* name;   // the TOML key: [name] or [[name]]
    const char* owner;  // the program that reads and checks it
};
inline constexpr ToolSection kToolSections[] = {
    {"processes", "kxplatform"},
    {"mqtt", "kxmqtt"},
    {"bridge", "kxbridge"},
};

// The tool that owns the top-level section NAME, or nullptr for none.
const char* ToolSectionOwner(std::string_view name);

struct PlatformTask {
    std::string name;                          // at most 31 characters
    std::string options;                       // at most 127 characters
    TagRef status_tag{KX_NO_TAG, KX_NO_TAG};   // digital, analog or long tag
    TagRef message_tag{KX_NO_TAG, KX_NO_TAG};  // message tag
    // What kxplatform does when the task's process ends: restart "no",
    // "on-failure" or "always"; required: a failure past the restart limit
    // (or at start) stops the platform.
    std::string restart = "no";
    bool required = true;
    int line = 0;
};

struct PlatformName {
    std::string name;
    TagRef tag{KX_NO_TAG, KX_NO_TAG};
    int line = 0;
};

// A tag's value at start, in the tag's own form: digital and analog tags
// hold a 16-bit integer (a boolean is 0 or 1), long tags a 32-bit integer,
// float tags a double, message tags a text of at most 255 bytes. Mailbox
// tags have no value to set.
struct PlatformValue {
    std::string key;  // as written: "TYPE:INDEX" or a name of [names]
    TagRef tag{KX_NO_TAG, KX_NO_TAG};
    int64_t integer = 0;  // digital, analog, long
    double real = 0.0;    // float
    std::string text;     // message
    int line = 0;
    int column = 0;
};

struct PlatformFile {
    std::vector<std::pair<std::string, std::string>> variables;  // in file order
    uint32_t counts[6] = {0, 0, 0, 0, 0, 0};  // tags per type; a missing key is 0
    uint32_t mailbox_limit = 4096;            // messages per mailbox queue
    std::vector<PlatformTask> tasks;
    std::vector<PlatformName> names;
    std::vector<PlatformValue> values;  // in file order, one per tag
};

// Reads and checks the platform file at PATH. false with *error set on any
// fault (the file unreadable, TOML syntax, unknown key, bad value).
bool ReadPlatformFile(const std::string& path, PlatformFile* out, std::string* error);

// The same for TEXT; SOURCE names it in messages.
bool ParsePlatformText(std::string_view text, const std::string& source, PlatformFile* out,
                       std::string* error);

// Parses "TYPE:INDEX" (decimal, type 0..5, index 0..65534). false if not.
bool ParseTagRef(std::string_view text, TagRef* out);

// TEXT as "TYPE:INDEX" or as a name of FILE's [names]; false when neither.
bool ResolveTagName(const PlatformFile& file, std::string_view text, TagRef* out);

// The value area of V as rt_write takes it for V.tag's type (int16, int32,
// double or the message record, whose text points into V). Returns the
// number of bytes used of AREA (at most 24).
int PlatformValueArea(const PlatformValue& v, unsigned char area[24]);

// "TYPE:INDEX" of T.
std::string TagRefText(TagRef t);

}  // namespace kx
