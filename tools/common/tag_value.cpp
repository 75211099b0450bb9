// tag_value.cpp - one tag value in its own form, and a double to and from it.
#include "tag_value.h"

#include <algorithm>
#include <cstring>

namespace kxtools {
namespace {

// Room for one value of any tag type in its value-array form.
union ValueArea {
    int16_t i16;
    int32_t i32;
    double f64;
    KxMessageValue message;
    // The raw view from which WriteTagValues copies the leading bytes of whichever member it has
    // set.
    unsigned char bytes[24];
};

// Copies the text out of a record, bounded by its length, the capacity, the buffer size less one
// for the NUL, and the first NUL. With length 10 and size 6 at most 5 characters are taken. A size
// of 0 sets no bound of its own.
std::string MessageText(const KxMessageValue& record) {
    if (record.text == nullptr) return "";
    size_t n = std::min<size_t>(record.length, KX_MESSAGE_CAPACITY);
    if (record.size > 0) n = std::min<size_t>(n, record.size - 1u);
    return std::string(record.text, strnlen(record.text, n));
}

// The types that take part in conversion to and from a double. A mailbox is left out, since its
// count can only be read.
bool NumberType(uint16_t type) {
    return type == KX_DIGITAL || type == KX_ANALOG || type == KX_FLOAT || type == KX_MESSAGE ||
           type == KX_LONG;
}

}  // namespace

// OUT is reset and given its type before anything can fail, so after an error it holds an empty
// value, not an old one.
int TagValueFromDouble(uint16_t type, double value, TagValue& out) {
    out = TagValue{};
    out.type = type;
    if (!NumberType(type)) return KX_EBADTAG;
    ValueArea area{};
    char text[KX_MESSAGE_CAPACITY + 1] = {};
    const int rc = kx_value_from_double(type, value, &area, text, sizeof text);
    if (rc != 0) return rc;
    // For a message the text is copied into OUT here, while the local buffer still exists.
    out = TagValueFromArea(type, &area);
    return 0;
}

// Rebuilds the value-array form of VALUE and lets the kernel convert it. OUT is not touched when
// the type is refused.
int TagValueToDouble(const TagValue& value, double& out) {
    ValueArea area{};
    switch (value.type) {
        case KX_DIGITAL:
        case KX_ANALOG:
            area.i16 = static_cast<int16_t>(value.integer);
            break;
        case KX_LONG:
            area.i32 = static_cast<int32_t>(value.integer);
            break;
        case KX_FLOAT:
            area.f64 = value.real;
            break;
        case KX_MESSAGE:
            // The size counts the closing NUL and the length does not: "12.5" gives size 5 and
            // length 4. The record only borrows the string of VALUE.
            area.message = KxMessageValue{const_cast<char*>(value.text.c_str()), static_cast<uint16_t>(value.text.size() + 1),
                                          static_cast<uint16_t>(value.text.size())};
            break;
        default:
            return KX_EBADTAG;
    }
    return kx_value_to_double(value.type, &area, &out);
}

TagValue TagValueFromArea(uint16_t type, const void* area) {
    TagValue value;
    value.type = type;
    ValueArea a{};
    // Only the bytes of the type's own form are copied, as AREA need not be larger than that.
    // Copying also avoids any demand on the alignment of AREA.
    std::memcpy(&a, area, type == KX_FLOAT   ? sizeof a.f64
                          : type == KX_LONG  ? sizeof a.i32
                          : type == KX_MESSAGE ? sizeof a.message
                                               : sizeof a.i16);
    switch (type) {
        case KX_FLOAT:
            value.real = a.f64;
            break;
        case KX_LONG:
            value.integer = a.i32;
            break;
        case KX_MESSAGE:
            value.text = MessageText(a.message);
            break;
        default:
            // Digital and analog values and the mailbox count share the 16-bit form.
            value.integer = a.i16;
            break;
    }
    return value;
}

int ReadTagValue(int16_t id, TagRef tag, TagValue& value) {
    value = TagValue{};
    value.type = tag.type;
    if (tag.type > KX_MAILBOX) return KX_EBADTAG;
    ValueArea area{};
    char text[KX_MESSAGE_CAPACITY + 1] = {};
    // A message record must point at a buffer before the read; the other types are read straight
    // into the area.
    if (tag.type == KX_MESSAGE) area.message = KxMessageValue{text, sizeof text, 0};
    if (rt_read(id, &tag, 1, &area) != 0) return rt_errno(id);
    value = TagValueFromArea(tag.type, &area);
    return 0;
}

// Packs the values one behind the other without padding, in the form FIRST's type asks for, and
// passes them in a single kernel call. The type stored in each value is not looked at, so the
// caller must keep them alike.
int WriteTagValues(int16_t id, TagRef first, const std::vector<TagValue>& values, bool forced) {
    if (!NumberType(first.type)) return KX_EBADTAG;
    std::vector<TagRef> tags(values.size());
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < values.size(); ++i) {
        tags[i] = TagRef{first.type, static_cast<uint16_t>(first.index + i)};
        const TagValue& v = values[i];
        ValueArea area{};
        size_t size = sizeof area.i16;
        switch (first.type) {
            case KX_FLOAT:
                area.f64 = v.real;
                size = sizeof area.f64;
                break;
            case KX_LONG:
                area.i32 = static_cast<int32_t>(v.integer);
                size = sizeof area.i32;
                break;
            case KX_MESSAGE: {
                // The record points into VALUES, which outlive the call.
                const size_t n = std::min<size_t>(v.text.size(), KX_MESSAGE_CAPACITY);
                area.message = KxMessageValue{const_cast<char*>(v.text.c_str()), static_cast<uint16_t>(n + 1),
                                              static_cast<uint16_t>(n)};
                size = sizeof area.message;
                break;
            }
            default:
                area.i16 = static_cast<int16_t>(v.integer);
                break;
        }
        // Only the used part of the area is appended: three long values make 12 bytes, three
        // digital ones 6.
        bytes.insert(bytes.end(), area.bytes, area.bytes + size);
    }
    const int count = static_cast<int>(values.size());
    const int result = forced ? rt_forced_write(id, tags.data(), count, bytes.data())
                              : rt_write(id, tags.data(), count, bytes.data());
    return result == 0 ? 0 : rt_errno(id);
}

int ReadTagNumber(int16_t id, TagRef tag, double& value) {
    if (!NumberType(tag.type)) return KX_EBADTAG;
    TagValue v;
    const int rc = ReadTagValue(id, tag, v);
    return rc != 0 ? rc : TagValueToDouble(v, value);
}

// Converts the whole list before writing, so a value that cannot be converted leaves the tags as
// they were.
int WriteTagNumbers(int16_t id, TagRef first, const std::vector<double>& values, bool forced) {
    std::vector<TagValue> converted(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const int rc = TagValueFromDouble(first.type, values[i], converted[i]);
        if (rc != 0) return rc;
    }
    return WriteTagValues(id, first, converted, forced);
}

}  // namespace kxtools
