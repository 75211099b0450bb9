// tag_convert.cpp - the kx_ conversions of a double to and from each tag
// type's value form (contract in kxkernel.h). Pure functions: no kernel, no
// rt_errno, no allocation, safe from any thread.
#pragma GCC visibility push(default)
#include "kxkernel.h"
#pragma GCC visibility pop

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Nearest integer of V (already within range); a half goes to the lower one.
double RoundHalfDown(double v) {
    // The order of the two corrections decides the halves. 2.5 truncates to 2, goes up to 3, and
    // the second test then sees -0.5 and takes it back to 2; 2.6 stays at 3. -2.5 truncates to -2
    // and only the second test applies, giving -3. Swapped, halves would go to the upper integer.
    double r = std::trunc(v);
    if (v - r >= 0.5) r += 1.0;
    if (v - r <= -0.5) r -= 1.0;
    return r;
}

// The number in a message value, reading no further than its size and length.
double MessageValueToDouble(const KxMessageValue& m) {
    if (m.text == nullptr) return 0.0;
    std::size_t n = m.length;
    // The size includes the terminator, so size 10 with length 20 leaves 9 characters. A size of 0
    // sets no bound here, and skipping it keeps size - 1 from going negative.
    if (m.size > 0 && n > static_cast<std::size_t>(m.size - 1)) n = m.size - 1;
    if (n > KX_MESSAGE_CAPACITY) n = KX_MESSAGE_CAPACITY;
    char text[KX_MESSAGE_CAPACITY + 1];
    std::size_t i = 0;
    // The copy provides the terminator that the parser relies on, which the message text itself
    // need not have.
    for (; i < n && m.text[i] != '\0'; ++i) text[i] = m.text[i];
    text[i] = '\0';
    return kx_text_to_double(text);
}

}  // namespace

extern "C" {

// Scans the longest leading number by hand and hands just that part to strtod. What follows is
// ignored, so "12abc" gives 12, and text without a number gives 0.
double kx_text_to_double(const char* text) {
    if (text == nullptr) return 0.0;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    // The sign is kept apart and start lies after it, so the parser sees an unsigned number and
    // the sign is applied on return.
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
    // One digit on either side of the point is enough: "5." and ".5" are numbers, "." and "-" are
    // not.
    if (!digits) return 0.0;
    if (*p == 'e' || *p == 'E') {
        // q looks ahead and p follows only when the exponent has a digit, so "3e+" is read as 3.
        const char* q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        if (*q >= '0' && *q <= '9') {
            while (*q >= '0' && *q <= '9') ++q;
            p = q;
        }
    }
    // Only the characters of the number reach the parser (no "inf", "nan" or
    // hex forms). A number too long for the buffer is read from the heap.
    const std::size_t length = static_cast<std::size_t>(p - start);
    char local[128];
    char* number = local;
    // The terminator needs a place too: 127 characters still fit the local buffer, 128 go to the
    // heap.
    if (length >= sizeof local) {
        number = static_cast<char*>(std::malloc(length + 1));
        if (number == nullptr) return 0.0;
    }
    std::memcpy(number, start, length);
    number[length] = '\0';
    const double v = std::strtod(number, nullptr);
    if (number != local) std::free(number);
    return negative ? -v : v;
}

int16_t kx_double_to_digital(double v) {
    // Negative values give 0, and so does a value that is not a number, since its comparison is
    // false.
    return v >= 0.5 ? 1 : 0;
}

int16_t kx_double_to_int16(double v) {
    // The limits are tested before the cast because converting an out-of-range double to an
    // integer is undefined. Rounding cannot leave the range afterwards: 32766.6 becomes 32767.
    if (v >= 32767.0) return 32767;
    if (!(v > -32768.0)) return -32768;  // also a value that is not a number
    return static_cast<int16_t>(RoundHalfDown(v));
}

int32_t kx_double_to_int32(double v) {
    if (v >= 2147483647.0) return 2147483647;
    // The negated comparison also catches a value that is not a number. The minimum is written as
    // a subtraction because 2147483648 does not fit an int.
    if (!(v > -2147483648.0)) return -2147483647 - 1;
    return static_cast<int32_t>(RoundHalfDown(v));
}

// Takes the shortest digits that read back as the same double and lays them out itself, always
// with a point for finite values: 5 gives "5.", 0.25 gives "0.25" and 1e40 gives "1.e+40".
int kx_double_to_text(double v, char* out, int room) {
    if (room <= 0 || out == nullptr) return 0;
    char text[96];
    std::size_t n = 0;
    if (std::isnan(v) || std::isinf(v)) {
        n = static_cast<std::size_t>(std::snprintf(text, sizeof text, "%g", v));
    } else {
        char sci[64];
        // to_chars writes no terminator, so one byte is held back for it.
        const auto r = std::to_chars(sci, sci + sizeof sci - 1, v, std::chars_format::scientific);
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
            // Places past the last digit are filled with zeros: 1500 has digits "15" and exponent
            // 3, giving "1500.".
            for (int i = 0; i <= exponent; ++i)
                text[n++] = static_cast<std::size_t>(i) < d ? digits[i] : '0';
            text[n++] = '.';
            for (std::size_t i = static_cast<std::size_t>(exponent) + 1; i < d; ++i)
                text[n++] = digits[i];
        } else {
            text[n++] = '0';
            text[n++] = '.';
            // Zeros between the point and the first digit: 0.00123 has exponent -3 and gets two.
            for (int i = -1; i > exponent; --i) text[n++] = '0';
            for (std::size_t i = 0; i < d; ++i) text[n++] = digits[i];
        }
        text[n] = '\0';
    }
    // Text that does not fit is cut, and the returned length is that of the cut text: 123.5 with
    // room 4 gives "123" and 3.
    if (n > static_cast<std::size_t>(room - 1)) n = static_cast<std::size_t>(room - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
    return static_cast<int>(n);
}

int kx_value_to_double(uint16_t type, const void* value, double* out) {
    // Refusing the types above KX_LONG here is what lets the default branch below stand for
    // KX_LONG alone.
    if (type > KX_LONG) return KX_EBADTAG;
    if (value == nullptr || out == nullptr) return KX_EBADARG;
    switch (type) {
        case KX_DIGITAL:
        case KX_ANALOG: {
            int16_t v;
            // The value area is a plain byte address that may be unaligned for its type, hence the
            // copy.
            std::memcpy(&v, value, sizeof v);
            *out = v;
            return 0;
        }
        case KX_FLOAT:
            std::memcpy(out, value, sizeof *out);
            return 0;
        case KX_MESSAGE: {
            KxMessageValue m;
            std::memcpy(&m, value, sizeof m);
            *out = MessageValueToDouble(m);
            return 0;
        }
        default: {  // KX_LONG
            int32_t v;
            std::memcpy(&v, value, sizeof v);
            *out = v;
            return 0;
        }
    }
}

// For a message the stored record points into the caller's text buffer, which must outlive the
// record. The other types ignore text and text_size.
int kx_value_from_double(uint16_t type, double v, void* value, char* text, int text_size) {
    if (type > KX_LONG) return KX_EBADTAG;
    if (value == nullptr) return KX_EBADARG;
    switch (type) {
        case KX_DIGITAL: {
            const int16_t x = kx_double_to_digital(v);
            std::memcpy(value, &x, sizeof x);
            return 0;
        }
        case KX_ANALOG: {
            const int16_t x = kx_double_to_int16(v);
            std::memcpy(value, &x, sizeof x);
            return 0;
        }
        case KX_FLOAT:
            std::memcpy(value, &v, sizeof v);
            return 0;
        case KX_MESSAGE: {
            if (text == nullptr || text_size <= 0) return KX_EBADARG;
            // The record holds its size in 16 bits, so a buffer of 70000 bytes is used and
            // recorded as 65535.
            const int room = text_size > 65535 ? 65535 : text_size;
            const int n = kx_double_to_text(v, text, room);
            const KxMessageValue m{text, static_cast<uint16_t>(room), static_cast<uint16_t>(n)};
            std::memcpy(value, &m, sizeof m);
            return 0;
        }
        default: {  // KX_LONG
            const int32_t x = kx_double_to_int32(v);
            std::memcpy(value, &x, sizeof x);
            return 0;
        }
    }
}

}  // extern "C"
