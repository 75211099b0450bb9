// platform_tags.h - what ctbuild takes from a platform file: the tag counts
// of [tags] (to check references), the tag names of [names], the initial
// values of [values] and the variables that place the chart server's files.
//
// The file is read by the kernel's own reader, so ctbuild accepts exactly
// the platform files that the kernel accepts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_file.h"

namespace ctconfig {

struct TagValue {
    uint16_t type;
    uint16_t index;
};

constexpr int TAG_TYPE_COUNT = 6;
extern const char* const TAG_TYPE_NAMES[TAG_TYPE_COUNT];  // digital .. mailbox

struct PlatformTags {
    std::string path;                                // file read, for messages
    std::optional<uint32_t> counts[TAG_TYPE_COUNT];  // per type (a type left out has 0)
    std::map<std::string, TagValue> names;           // [names]
    std::vector<kx::PlatformValue> values;           // [values], in file order
    std::vector<std::pair<std::string, std::string>> variables;  // [variables]
};

// "TYPE:INDEX" with TYPE a number 0..5 or a type name, INDEX 0..65535.
std::optional<TagValue> ParseTagReference(std::string_view text);

// Reads a platform file's text (SOURCE names it in messages). false with
// "SOURCE:LINE: reason" in ERROR when the kernel would refuse the file.
bool ParsePlatformTags(std::string_view text, const std::string& source, PlatformTags& out,
                       std::string& error);

// Reads the platform file PATH.
bool LoadPlatformTags(const std::string& path, PlatformTags& out, std::string& error);

// The initial value of TAG in [values], or null.
const kx::PlatformValue* InitialValue(const PlatformTags& platform, TagValue tag);

// The value of variable NAME of [variables], or null.
const std::string* Variable(const PlatformTags& platform, const std::string& name);

}  // namespace ctconfig
