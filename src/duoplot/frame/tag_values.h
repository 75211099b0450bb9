// tag_values.h - the task's access to tag values: any number tag read as a
// double or as a 16-bit number, a double or a 16-bit number written to it.
//
// Results: 0; RC_BAD_TAG (9) when a reference is not a valid tag or its type
// is not 0..4; otherwise the kernel's rt_errno after a failed read or write.
// Nothing is printed. Array operations stop at the first failure: the
// elements before it are done, those after it untouched. They read or
// write runs of tags of one type with one kernel call each, with exactly the
// outcome of one call a tag.
#pragma once

#include <cstdint>

#include "kxkernel.h"

namespace duoplot {

int ReadTagAsDouble(int16_t task_id, TagRef tag, double* value);
int ReadTagsAsDouble(int16_t task_id, const TagRef* tags, double* values, uint32_t count);
// Converts a value already received for TAG (in its type's form) without reading.
int ValueToDouble(TagRef tag, const void* value, double* out);
int WriteDoubleToTag(int16_t task_id, TagRef tag, double value);

// A 16-bit value of any tag. Digital, analog and mailbox tags are taken as
// they are, long tags by their low 16 bits; float and message tags by their
// number truncated toward zero and limited to the 16-bit range. 0, 9 (not a
// valid tag, or no number), or the kernel's error number.
int ReadTagAsInt16(int16_t task_id, TagRef tag, int16_t* value);
// The same, taken as unsigned: digital, analog, mailbox and long tags by
// their (low) 16 bits, float and message tags by their number truncated
// toward zero and limited to 0 .. 65535.
int ReadTagAsUint16(int16_t task_id, TagRef tag, uint16_t* value);
// Writes VALUE to TAG in the tag's own form (rt_forced_write when FORCED,
// else rt_write). 0, 9 (not a valid tag) or the kernel's error number.
int WriteInt16ToTag(int16_t task_id, TagRef tag, int16_t value, bool forced);
int WriteDoublesToTags(int16_t task_id, const TagRef* tags, const double* values, uint32_t count);

// The conversions themselves, for callers and tests.
double TextToDouble(const char* text);                // leading number of a text, 0.0 if none
int16_t RoundToInt16(double v);                       // clamp, then halves go down
int32_t RoundToInt32(double v);                       // clamp, then halves go down
int FormatDoubleText(double v, char* out, int room);  // the message-tag text of V

inline bool IsNoTag(TagRef t) {
    return t.type == 0xFFFF && t.index == 0xFFFF;
}
inline bool SameTag(TagRef a, TagRef b) {
    return a.type == b.type && a.index == b.index;
}
constexpr TagRef NO_TAG = {0xFFFF, 0xFFFF};

}  // namespace duoplot
