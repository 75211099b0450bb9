// tag_span.h - consecutive tags of one type, as the bridges' settings give
// them: "TYPE:INDEX" for one tag, "TYPE:FIRST-LAST" for several.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tag_text.h"

namespace kxtools {

// COUNT consecutive tags of one type from FIRST on.
struct TagSpan {
    TagRef first = kNoTag;
    uint32_t count = 1;
    int line = 0;  // where the platform file gives it (0: not from the file)
};

bool SpanHolds(const TagSpan& s, TagRef t);
bool SpansHold(const std::vector<TagSpan>& spans, TagRef t);
// True when A and B share a tag.
bool SpansOverlap(const TagSpan& a, const TagSpan& b);

// "TYPE:FIRST-LAST" (or "TYPE:INDEX" for one tag), the type as a number.
std::string SpanText(const TagSpan& s);

// The reverse of SpanText: false when TEXT is neither form (or LAST < FIRST).
// Sets first and count; line is left as it is.
bool ParseSpan(const std::string& text, TagSpan* out);

}  // namespace kxtools
