// tag_values.h - reading any number tag as a double and writing a double to it.
//
// Results: 0; RC_BAD_TAG (9) when a reference is not a valid tag or its type
// is not 0..4; otherwise the kernel's rt_errno after a failed read or write.
// Nothing is printed. Array operations stop at the first failure: the
// elements before it are done, those after it untouched.
#pragma once

#include <cstdint>

#include "kxkernel.h"

namespace duoplot {

int ReadTagAsDouble(int16_t task_id, TagRef tag, double* value);
int ReadTagsAsDouble(int16_t task_id, const TagRef* tags, double* values, uint32_t count);
// Converts a value already received for TAG (in its type's form) without reading.
int ValueToDouble(TagRef tag, const void* value, double* out);
int WriteDoubleToTag(int16_t task_id, TagRef tag, double value);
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
