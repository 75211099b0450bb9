// tag_values.h - one tag's value as kxctl reads, writes and prints it.
//
// Values travel to and from the kernel in the tag's own form (kxtools'
// tag_value.h); here they are taken from and given as text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kxkernel.h"
#include "tag_value.h"

namespace kxctl {

using kxtools::ReadTagValue;
using kxtools::TagValue;
using kxtools::WriteTagValues;

// Takes TEXT as a value for a tag of TYPE. Integers are range-checked
// (int16 or int32), floats must be finite numbers, messages hold at most
// KX_MESSAGE_CAPACITY characters. Mailbox tags take no value.
bool ParseTagValue(uint16_t type, const std::string& text, TagValue& value, std::string& error);

// The value as the tool prints it: a number, or a message in double quotes.
std::string FormatTagValue(const TagValue& value);

// The value as JSON: a number or a string.
nlohmann::json TagValueJson(const TagValue& value);

// JSON text on one line; invalid UTF-8 in strings is replaced, never fatal.
std::string DumpJson(const nlohmann::json& json);

// Takes the value area that rt_change_wait filled for TAG.
inline TagValue TagValueFromArea(TagRef tag, const void* area) {
    return kxtools::TagValueFromArea(tag.type, area);
}

}  // namespace kxctl
