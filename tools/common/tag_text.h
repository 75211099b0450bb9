// tag_text.h - tag references as text, for the platform tools.
//
// kNoTag stands for "no tag given" in a tool's settings; IsTag tells it apart.
//
// A reference is written TYPE:INDEX, where TYPE is the type number 0..5 or
// its name (digital, analog, float, message, long, mailbox) and INDEX a
// decimal number 0..65535. Whether the tag exists is the kernel's business;
// these functions only read and write the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kxkernel.h"

namespace kxtools {

constexpr TagRef kNoTag{KX_NO_TAG, KX_NO_TAG};
inline bool IsTag(TagRef t) { return t.type != KX_NO_TAG; }

// The reference written in TEXT, or nothing when TEXT is not TYPE:INDEX.
std::optional<TagRef> ParseTagRefText(std::string_view text);

// "TYPE:INDEX" with the type as a number ("2:15").
std::string FormatTagRef(TagRef tag);

// The name of a tag type ("float"), or "type N" for an unknown one.
std::string TagTypeName(uint16_t type);

}  // namespace kxtools
