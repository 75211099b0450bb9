// tag_values.cpp - any number tag read as a double, a double written to any number tag.
#include "frame/tag_values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/result_codes.h"

namespace duoplot {
namespace {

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

// The number in a message value, reading no further than its size and length.
double MessageValueToDouble(const KxMessageValue& m) {
    if (m.text == nullptr) return 0.0;
    std::size_t n = m.length;
    if (m.size > 0 && n > static_cast<std::size_t>(m.size - 1)) n = m.size - 1;
    if (n > KX_MESSAGE_CAPACITY) n = KX_MESSAGE_CAPACITY;
    char text[KX_MESSAGE_CAPACITY + 1];
    std::size_t i = 0;
    for (; i < n && m.text[i] != '\0'; ++i) text[i] = m.text[i];
    text[i] = '\0';
    return TextToDouble(text);
}

int ConvertValue(uint16_t type, const void* value, double* out) {
    switch (type) {
        case KX_DIGITAL:
        case KX_ANALOG: {
            int16_t v;
            std::memcpy(&v, value, sizeof v);
            *out = v;
            return RC_OK;
        }
        case KX_FLOAT:
            std::memcpy(out, value, sizeof *out);
            return RC_OK;
        case KX_MESSAGE: {
            KxMessageValue m;
            std::memcpy(&m, value, sizeof m);
            *out = MessageValueToDouble(m);
            return RC_OK;
        }
        case KX_LONG: {
            int32_t v;
            std::memcpy(&v, value, sizeof v);
            *out = v;
            return RC_OK;
        }
        default:
            return RC_BAD_TAG;
    }
}

// Nearest integer of V (already within range); a half goes to the lower one.
double RoundHalfDown(double v) {
    double r = std::trunc(v);
    if (v - r >= 0.5) r += 1.0;
    if (v - r <= -0.5) r -= 1.0;
    return r;
}

}  // namespace

double TextToDouble(const char* text) {
    if (text == nullptr) return 0.0;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    const char* start = p;
    bool digits = false;
    while (*p >= '0' && *p <= '9') {
        ++p;
        digits = true;
    }
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') {
            ++p;
            digits = true;
        }
    }
    if (!digits) return 0.0;
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        if (*q >= '0' && *q <= '9') {
            while (*q >= '0' && *q <= '9') ++q;
            p = q;
        }
    }
    // Only the characters of the number reach strtod (no "inf", "nan" or hex forms).
    const std::string number(start, p);
    const double v = std::strtod(number.c_str(), nullptr);
    return negative ? -v : v;
}

int16_t RoundToInt16(double v) {
    if (v >= 32767.0) return 32767;
    if (!(v > -32768.0)) return -32768;  // also a value that is not a number
    return static_cast<int16_t>(RoundHalfDown(v));
}

int32_t RoundToInt32(double v) {
    if (v >= 2147483647.0) return 2147483647;
    if (!(v > -2147483648.0)) return -2147483647 - 1;
    return static_cast<int32_t>(RoundHalfDown(v));
}

// General notation with up to 40 significant digits: exponential when the
// decimal exponent is below -4 or 40 or more, fixed otherwise; no trailing
// zeros, but always a decimal point (100 gives "100."). The digits shown are
// the shortest that read back as the same double.
int FormatDoubleText(double v, char* out, int room) {
    if (room <= 0) return 0;
    char text[96];
    std::size_t n = 0;
    if (std::isnan(v) || std::isinf(v)) {
        n = static_cast<std::size_t>(std::snprintf(text, sizeof text, "%g", v));
    } else {
        char sci[64];
        const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
        *r.ptr = '\0';
        const char* p = sci;
        if (*p == '-') text[n++] = *p++;
        char digits[32] = {};
        std::size_t d = 0;
        for (; *p != 'e'; ++p)
            if (*p != '.') digits[d++] = *p;
        const int exponent = std::atoi(p + 1);
        if (exponent < -4 || exponent >= 40) {
            text[n++] = digits[0];
            text[n++] = '.';
            for (std::size_t i = 1; i < d; ++i) text[n++] = digits[i];
            n += static_cast<std::size_t>(std::snprintf(text + n, sizeof text - n, "e%c%02d",
                                                        exponent < 0 ? '-' : '+',
                                                        std::abs(exponent)));
        } else if (exponent >= 0) {
            for (int i = 0; i <= exponent; ++i)
                text[n++] = static_cast<std::size_t>(i) < d ? digits[i] : '0';
            text[n++] = '.';
            for (std::size_t i = static_cast<std::size_t>(exponent) + 1; i < d; ++i)
                text[n++] = digits[i];
        } else {
            text[n++] = '0';
            text[n++] = '.';
            for (int i = -1; i > exponent; --i) text[n++] = '0';
            for (std::size_t i = 0; i < d; ++i) text[n++] = digits[i];
        }
        text[n] = '\0';
    }
    if (n > static_cast<std::size_t>(room - 1)) n = static_cast<std::size_t>(room - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
    return static_cast<int>(n);
}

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
    area.message = KxMessageValue{text, TEXT_BUFFER, 0};
    if (rt_read(task_id, &tag, 1, &area) != 0) return rt_errno(task_id);
    return ConvertValue(type, &area, value);
}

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
    switch (type) {
        case KX_DIGITAL:
            area.i16 = value >= 0.5 ? 1 : 0;
            break;
        case KX_ANALOG:
            area.i16 = RoundToInt16(value);
            break;
        case KX_FLOAT:
            area.f64 = value;
            break;
        case KX_MESSAGE: {
            const int n = FormatDoubleText(value, text, TEXT_BUFFER);
            area.message = KxMessageValue{text, TEXT_BUFFER, static_cast<uint16_t>(n)};
            break;
        }
        case KX_LONG:
            area.i32 = RoundToInt32(value);
            break;
        default:
            return RC_BAD_TAG;
    }
    if (rt_write(task_id, &tag, 1, &area) != 0) return rt_errno(task_id);
    return RC_OK;
}

int WriteDoublesToTags(int16_t task_id, const TagRef* tags, const double* values, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const int rc = WriteDoubleToTag(task_id, tags[i], values[i]);
        if (rc != RC_OK) return rc;
    }
    return RC_OK;
}

}  // namespace duoplot
