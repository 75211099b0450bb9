// tag_values.cpp - any number tag read as a double, a double written to any number tag.
#include "frame/tag_values.h"

#include <cstring>

#include "frame/result_codes.h"

namespace duoplot {
namespace {

// Moves numbers between kernel tags and doubles, whatever number type the tag has. Each single-tag
// operation first asks the kernel for the type, then has the kx_ conversion read or fill a
// ValueArea in that type's form, with one rt_read or rt_write for the transfer. The array forms
// repeat the single ones.
constexpr int TEXT_BUFFER = 80;  // message text of a read or a written double

// Room for one value of any tag type, as rt_read and rt_change_wait fill it.
union ValueArea {
    int16_t i16;
    int32_t i32;
    double f64;
    KxMessageValue message;
    unsigned char bytes[24];
};

int TagType(TagRef tag, uint16_t* type) {
    return rt_get_tag_types(&tag, 1, type, nullptr) == 0 ? RC_OK : RC_BAD_TAG;
}

int ConvertValue(uint16_t type, const void* value, double* out) {
    return kx_value_to_double(type, value, out) == 0 ? RC_OK : RC_BAD_TAG;
}

}  // namespace

double TextToDouble(const char* text) {
    return kx_text_to_double(text);
}

int16_t RoundToInt16(double v) {
    return kx_double_to_int16(v);
}

int32_t RoundToInt32(double v) {
    return kx_double_to_int32(v);
}

int FormatDoubleText(double v, char* out, int room) {
    return kx_double_to_text(v, out, room);
}

// VALUE has to be in the form of the tag's own type, since the type is asked from the kernel and
// cannot be checked against the data.
int ValueToDouble(TagRef tag, const void* value, double* out) {
    uint16_t type = 0;
    if (TagType(tag, &type) != RC_OK) return RC_BAD_TAG;
    return ConvertValue(type, value, out);
}

int ReadTagAsDouble(int16_t task_id, TagRef tag, double* value) {
    uint16_t type = 0;
    if (TagType(tag, &type) != RC_OK) return RC_BAD_TAG;
    char text[TEXT_BUFFER] = {};
    ValueArea area{};
    // Set up whatever the type is: a message value holds a pointer, so a read of a message tag
    // needs a text buffer to fill.
    area.message = KxMessageValue{text, TEXT_BUFFER, 0};
    // On this path, and on a bad tag above, *value keeps what it held before.
    if (rt_read(task_id, &tag, 1, &area) != 0) return rt_errno(task_id);
    return ConvertValue(type, &area, value);
}

// A count of 0 reads nothing and returns RC_OK.
int ReadTagsAsDouble(int16_t task_id, const TagRef* tags, double* values, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const int rc = ReadTagAsDouble(task_id, tags[i], &values[i]);
        if (rc != RC_OK) return rc;
    }
    return RC_OK;
}

int WriteDoubleToTag(int16_t task_id, TagRef tag, double value) {
    uint16_t type = 0;
    if (TagType(tag, &type) != RC_OK) return RC_BAD_TAG;
    ValueArea area{};
    char text[TEXT_BUFFER];
    // Converts before writing, so a type that takes no number leaves the tag as it was. The text
    // buffer is there for message tags and has to live until rt_write is done.
    if (kx_value_from_double(type, value, &area, text, TEXT_BUFFER) != 0) return RC_BAD_TAG;
    if (rt_write(task_id, &tag, 1, &area) != 0) return rt_errno(task_id);
    return RC_OK;
}

// Nothing is rolled back: when the third of five writes fails, the first two tags keep their new
// values.
int WriteDoublesToTags(int16_t task_id, const TagRef* tags, const double* values, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const int rc = WriteDoubleToTag(task_id, tags[i], values[i]);
        if (rc != RC_OK) return rc;
    }
    return RC_OK;
}

}  // namespace duoplot
