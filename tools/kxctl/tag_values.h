// tag_values.h - one tag's value as kxctl reads, writes and prints it.
//
// Values travel to and from the kernel in the tag's own form: int16 for
// digital and analog tags, double for float, a message record for message,
// int32 for long, and the int16 message count of a mailbox (read only).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kxkernel.h"

namespace kxctl {

struct TagValue {
    uint16_t type = 0;    // tag type of the value
    int64_t integer = 0;  // digital, analog, long, mailbox count
    double real = 0.0;    // float
    std::string text;     // message
};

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

// Writes VALUES (all of TAG's type) to the consecutive tags from TAG on,
// plainly or forced. Returns 0 or the kernel's error number.
int WriteTagValues(int16_t id, TagRef tag, const std::vector<TagValue>& values, bool forced);

// Reads one tag. Returns 0 or the kernel's error number.
int ReadTagValue(int16_t id, TagRef tag, TagValue& value);

// Takes the value area that rt_change_wait filled for TAG.
TagValue TagValueFromArea(TagRef tag, const void* area);

}  // namespace kxctl
