// tag_span.cpp - consecutive tags of one type.
#include "tag_span.h"

#include "platform/platform_file.h"

namespace kxtools {

// Compares spans as half-open ranges, first up to but not including first + count, and converts
// them to and from text. For example 0:10-14 has count 5 and ends before 15, so it does not
// overlap 0:15.
bool SpansOverlap(const TagSpan& a, const TagSpan& b) {
    return a.first.type == b.first.type && a.first.index < b.first.index + b.count &&
           b.first.index < a.first.index + a.count;
}

bool SpanHolds(const TagSpan& s, TagRef t) {
    return s.first.type == t.type && t.index >= s.first.index && t.index < s.first.index + s.count;
}

bool SpansHold(const std::vector<TagSpan>& spans, TagRef t) {
    for (const TagSpan& s : spans)
        if (SpanHolds(s, t)) return true;
    return false;
}

// "2:10-14" is read as "2:10" and "2:14", the type being put before the second number, which gives
// count 5. OUT may be changed even when the result is false.
bool ParseSpan(const std::string& text, TagSpan* out) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const size_t dash = text.find('-', colon);
    if (dash == std::string::npos) {
        out->count = 1;
        return kx::ParseTagRef(text, &out->first);
    }
    TagRef last;
    if (!kx::ParseTagRef(text.substr(0, dash), &out->first) ||
        !kx::ParseTagRef(text.substr(0, colon + 1) + text.substr(dash + 1), &last) ||
        last.index < out->first.index)
        return false;
    // A 32-bit count is needed: 0 to 65535 is 65536 tags.
    out->count = uint32_t{last.index} - out->first.index + 1;
    return true;
}

std::string SpanText(const TagSpan& s) {
    std::string text = FormatTagRef(s.first);
    if (s.count > 1) text.append("-").append(std::to_string(s.first.index + s.count - 1));
    return text;
}

}  // namespace kxtools
