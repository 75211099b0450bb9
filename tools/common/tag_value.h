// tag_value.h - one tag value in its own form, and a double to and from it.
//
// A value travels to and from the kernel in its tag type's own form: int16
// for digital and analog tags, double for float, a message record for
// message, int32 for long, and the int16 message count of a mailbox (read
// only). Numbers are converted by the kernel's kx_ calls, so a tool writes a
// double into any tag exactly as the chart server does (digital 1 from 0.5
// on; analog and long clamped, then rounded with a half going down; float
// unchanged; message the number's text) and reads one back as it does.
//
// Results are 0 or the kernel's error number: KX_EBADTAG for a tag type that
// takes no such value, rt_errno after a failed kernel call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kxkernel.h"

namespace kxtools {

struct TagValue {
    uint16_t type = 0;    // tag type of the value
    int64_t integer = 0;  // digital, analog, long, mailbox count
    double real = 0.0;    // float
    std::string text;     // message, at most KX_MESSAGE_CAPACITY characters
};

// VALUE for a tag of TYPE (0..4) in that type's form; KX_EBADTAG otherwise.
int TagValueFromDouble(uint16_t type, double value, TagValue& out);

// The value as a double (a message: the number its text starts with).
// KX_EBADTAG for a mailbox count or an unknown type.
int TagValueToDouble(const TagValue& value, double& out);

// The value that rt_read or rt_change_wait left in AREA for a tag of TYPE.
// A message text is taken up to its length and its first NUL, at most
// KX_MESSAGE_CAPACITY characters.
TagValue TagValueFromArea(uint16_t type, const void* area);

// Reads one tag (any type, a mailbox gives its message count).
int ReadTagValue(int16_t id, TagRef tag, TagValue& value);

// Writes VALUES (all of FIRST's type) to the consecutive tags from FIRST on,
// in one call, plainly or forced. A mailbox takes no value (KX_EBADTAG).
int WriteTagValues(int16_t id, TagRef first, const std::vector<TagValue>& values, bool forced);

// A number tag (digital, analog, float, message, long) read as a double.
int ReadTagNumber(int16_t id, TagRef tag, double& value);

// Doubles written to the consecutive tags from FIRST on, each in its form.
int WriteTagNumbers(int16_t id, TagRef first, const std::vector<double>& values, bool forced = false);

inline int WriteTagNumber(int16_t id, TagRef tag, double value, bool forced = false) {
    return WriteTagNumbers(id, tag, {value}, forced);
}

}  // namespace kxtools
