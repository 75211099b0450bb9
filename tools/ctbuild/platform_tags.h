// platform_tags.h - what ctbuild takes from a platform file: the tag counts
// of [tags] (to check references) and the tag names of [names].
//
// Other sections belong to the kernel and are not looked at. A name may be
// written as a quoted key ("pump1.speed" = "2:15") or as dotted keys; both
// give the name pump1.speed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ctconfig {

struct TagValue {
    uint16_t type;
    uint16_t index;
};

constexpr int TAG_TYPE_COUNT = 6;
extern const char* const TAG_TYPE_NAMES[TAG_TYPE_COUNT];  // digital .. mailbox

struct PlatformTags {
    std::string path;                                // file read, for messages
    std::optional<uint32_t> counts[TAG_TYPE_COUNT];  // per type, when [tags] gives it
    std::map<std::string, TagValue> names;           // [names]
};

// "TYPE:INDEX" with TYPE a number 0..5 or a type name, INDEX 0..65535.
std::optional<TagValue> ParseTagReference(std::string_view text);

// Reads a platform file's text (SOURCE names it in messages). false with
// "SOURCE:LINE: reason" in ERROR on a TOML error or a bad [tags] / [names]
// entry.
bool ParsePlatformTags(std::string_view text, const std::string& source, PlatformTags& out,
                       std::string& error);

// Reads the platform file PATH.
bool LoadPlatformTags(const std::string& path, PlatformTags& out, std::string& error);

}  // namespace ctconfig
