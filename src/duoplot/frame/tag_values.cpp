// tag_values.cpp - the task's tag access: tag values as doubles and as 16-bit numbers.
#include "frame/tag_values.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame/result_codes.h"

namespace duoplot {
namespace {

// Moves numbers between kernel tags and doubles, whatever number type the tag has. Each single-tag
// operation first asks the kernel for the type, then has the kx_ conversion read or fill a
// ValueArea in that type's form, with one rt_read or rt_write for the transfer. The array forms
// repeat the single ones.
constexpr int TEXT_BUFFER = 80;  // message text of a read or a written double

// Tags of one array read with one kernel call: at most this many (values
// on the stack), message tags at most MESSAGE_RUN (their texts too).
constexpr uint32_t RUN = 512;
constexpr uint32_t MESSAGE_RUN = 32;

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

namespace {

// The bytes one value of TYPE takes in a value array.
size_t ValueBytes(uint16_t type) {
    switch (type) {
    case KX_LONG: return sizeof(int32_t);
    case KX_FLOAT: return sizeof(double);
    case KX_MESSAGE: return sizeof(KxMessageValue);
    default: return sizeof(int16_t);
    }
}

// The values of one kernel call of an array operation.
union RunArea {
    int16_t i16[RUN];
    int32_t i32[RUN];
    double f64[RUN];
    KxMessageValue message[MESSAGE_RUN];
};

// Walks the COUNT tags of TAGS in runs of one type, each at most RUN long
// (MESSAGE_RUN for message tags), calling RUN_FN(type, first, n); a stretch
// of RUN tags holding an invalid reference goes tag by tag through
// ONE_FN(i), so the tags before it are done and its RC_BAD_TAG returned.
// Stops at the first result that is not RC_OK and returns it.
template <class One, class Run>
int ForEachRun(const TagRef* tags, uint32_t count, One one_fn, Run run_fn) {
    uint16_t types[RUN];
    for (uint32_t at = 0; at < count;) {
        const uint32_t n = count - at < RUN ? count - at : RUN;
        if (rt_get_tag_types(tags + at, int(n), types, nullptr) != 0) {
            for (uint32_t i = at; i < at + n; ++i) {
                const int rc = one_fn(i);
                if (rc != RC_OK) return rc;
            }
            at += n;
            continue;
        }
        for (uint32_t i = 0; i < n;) {
            const uint16_t type = types[i];
            const uint32_t limit = type == KX_MESSAGE ? MESSAGE_RUN : RUN;
            uint32_t j = i + 1;
            while (j < n && j - i < limit && types[j] == type) ++j;
            const int rc = run_fn(type, at + i, j - i);
            if (rc != RC_OK) return rc;
            i = j;
        }
        at += n;
    }
    return RC_OK;
}

// Reads the COUNT tags of TAGS, all of TYPE and valid, with one kernel call
// and converts them into VALUES. A conversion that fails (a mailbox) stops
// there as ReadTagAsDouble would.
int ReadRun(int16_t task_id, uint16_t type, const TagRef* tags, double* values, uint32_t count) {
    RunArea area;
    char texts[MESSAGE_RUN][TEXT_BUFFER];
    if (type == KX_MESSAGE) {
        for (uint32_t i = 0; i < count; ++i) {
            texts[i][0] = '\0';
            area.message[i] = KxMessageValue{texts[i], TEXT_BUFFER, 0};
        }
    }
    if (rt_read(task_id, tags, int(count), &area) != 0) return rt_errno(task_id);
    if (type == KX_FLOAT) {
        std::memcpy(values, area.f64, count * sizeof(double));
        return RC_OK;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&area);
    for (uint32_t i = 0; i < count; ++i) {
        const int rc = ConvertValue(type, bytes + i * ValueBytes(type), &values[i]);
        if (rc != RC_OK) return rc;
    }
    return RC_OK;
}

// Converts the COUNT values for TAGS, all of TYPE and valid, and writes
// them with one kernel call. A conversion that fails (a mailbox) writes the
// values before it and returns RC_BAD_TAG, as WriteDoubleToTag would.
int WriteRun(int16_t task_id, uint16_t type, const TagRef* tags, const double* values, uint32_t count) {
    RunArea area;
    char texts[MESSAGE_RUN][TEXT_BUFFER];
    auto* bytes = reinterpret_cast<unsigned char*>(&area);
    uint32_t done = 0;
    int result = RC_OK;
    for (; done < count; ++done) {
        char* text = type == KX_MESSAGE ? texts[done] : texts[0];
        if (kx_value_from_double(type, values[done], bytes + done * ValueBytes(type), text, TEXT_BUFFER) != 0) {
            result = RC_BAD_TAG;
            break;
        }
    }
    if (done > 0 && rt_write(task_id, tags, int(done), &area) != 0) return rt_errno(task_id);
    return result;
}

}  // namespace

int ReadTagsAsDouble(int16_t task_id, const TagRef* tags, double* values, uint32_t count) {
    return ForEachRun(
        tags, count, [&](uint32_t i) { return ReadTagAsDouble(task_id, tags[i], &values[i]); },
        [&](uint16_t type, uint32_t at, uint32_t n) { return ReadRun(task_id, type, tags + at, values + at, n); });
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

int WriteDoublesToTags(int16_t task_id, const TagRef* tags, const double* values, uint32_t count) {
    return ForEachRun(
        tags, count, [&](uint32_t i) { return WriteDoubleToTag(task_id, tags[i], values[i]); },
        [&](uint16_t type, uint32_t at, uint32_t n) { return WriteRun(task_id, type, tags + at, values + at, n); });
}

namespace {

// A 16-bit value of TAG: the raw 16 bits of an integer tag in *bits, or the
// number of a float or message tag truncated and limited to LO .. HI.
int ReadTag16(int16_t task_id, TagRef tag, double lo, double hi, uint16_t* bits) {
    uint16_t type = 0;
    if (rt_get_tag_types(&tag, 1, &type, nullptr) != 0) return RC_BAD_TAG;
    switch (type) {
    case KX_DIGITAL:
    case KX_ANALOG:
    case KX_MAILBOX: {
        int16_t v = 0;
        if (rt_read(task_id, &tag, 1, &v) != 0) return rt_errno(task_id);
        *bits = static_cast<uint16_t>(v);
        return RC_OK;
    }
    case KX_LONG: {
        int32_t v = 0;
        if (rt_read(task_id, &tag, 1, &v) != 0) return rt_errno(task_id);
        *bits = static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu);
        return RC_OK;
    }
    default: {
        double d = 0.0;
        const int rc = ReadTagAsDouble(task_id, tag, &d);
        if (rc != 0) return rc;
        if (std::isnan(d)) return RC_BAD_TAG;
        d = std::trunc(d);
        if (d > hi) d = hi;
        if (d < lo) d = lo;
        *bits = static_cast<uint16_t>(static_cast<int32_t>(d));
        return RC_OK;
    }
    }
}

}  // namespace

int ReadTagAsInt16(int16_t task_id, TagRef tag, int16_t* value) {
    uint16_t bits = 0;
    const int rc = ReadTag16(task_id, tag, -32768.0, 32767.0, &bits);
    if (rc == RC_OK) *value = static_cast<int16_t>(bits);
    return rc;
}

int ReadTagAsUint16(int16_t task_id, TagRef tag, uint16_t* value) {
    uint16_t bits = 0;
    const int rc = ReadTag16(task_id, tag, 0.0, 65535.0, &bits);
    if (rc == RC_OK) *value = bits;
    return rc;
}

int WriteInt16ToTag(int16_t task_id, TagRef tag, int16_t value, bool forced) {
    uint16_t type = 0;
    if (rt_get_tag_types(&tag, 1, &type, nullptr) != 0) return RC_BAD_TAG;
    auto write = [&](const void* data) {
        const int rc = forced ? rt_forced_write(task_id, &tag, 1, data) : rt_write(task_id, &tag, 1, data);
        return rc == 0 ? RC_OK : rt_errno(task_id);
    };
    switch (type) {
    case KX_LONG: {
        const int32_t v = value;
        return write(&v);
    }
    case KX_FLOAT: {
        const double v = value;
        return write(&v);
    }
    case KX_MESSAGE: {
        char text[8];
        const int len = std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
        KxMessageValue v{text, static_cast<uint16_t>(sizeof text), static_cast<uint16_t>(len)};
        return write(&v);
    }
    default:
        return write(&value);
    }
}

}  // namespace duoplot
