// tag_convert_fuzz - the kernel library's tag conversions on any bytes.
//
// The first 8 bytes are a double: its message text must read back as the
// same double (any finite value), and its analog and long values must lie in
// range and be the nearest integer, a half going down. The rest is a message
// record's text with a length from the input: reading it must stay within
// the record (ASan watches) and give what reading the text alone gives.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kxkernel.h"

namespace {

// The integer the rounding rule gives for V within (LO, HI).
bool RoundedWell(double v, double r, double lo, double hi) {
    if (!(v > lo)) return r == lo;
    if (v >= hi) return r == hi;
    const double d = v - r;
    return d > -0.5 && d <= 0.5;  // nearest, a half to the lower
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    double v;
    std::memcpy(&v, data, sizeof v);
    char text[80];
    const int n = kx_double_to_text(v, text, sizeof text);
    if (n < 0 || n >= static_cast<int>(sizeof text) || text[n] != '\0') std::abort();
    if (std::isfinite(v)) {
        const double back = kx_text_to_double(text);
        if (std::memcmp(&back, &v, sizeof v) != 0) std::abort();
    }
    if (!RoundedWell(v, kx_double_to_int16(v), -32768.0, 32767.0)) std::abort();
    if (!RoundedWell(v, kx_double_to_int32(v), -2147483648.0, 2147483647.0)) std::abort();
    if (kx_double_to_digital(v) != (v >= 0.5 ? 1 : 0)) std::abort();

    // The text: its own buffer of exactly its bytes, so that ASan sees any
    // read past the record's size.
    const size_t rest = size - 8;
    std::vector<char> buffer(data + 8, data + size);
    uint16_t length = static_cast<uint16_t>(rest > 2 ? data[8] | data[9] << 8 : rest);
    KxMessageValue m{buffer.data(), static_cast<uint16_t>(rest > 65535 ? 65535 : rest), length};
    if (m.size == 0) m.text = nullptr;
    unsigned char value[24];
    std::memcpy(value, &m, sizeof m);
    double got = 0;
    if (kx_value_to_double(KX_MESSAGE, value, &got) != 0) std::abort();
    // The same text cut where the record ends, read on its own.
    size_t cut = length;
    if (m.size > 0 && cut > m.size - 1u) cut = m.size - 1u;
    if (cut > KX_MESSAGE_CAPACITY) cut = KX_MESSAGE_CAPACITY;
    if (m.text == nullptr) cut = 0;
    std::vector<char> alone(cut + 1, '\0');
    if (cut) std::memcpy(alone.data(), buffer.data(), cut);
    const double expect = kx_text_to_double(alone.data());
    if (std::memcmp(&got, &expect, sizeof got) != 0 && !(std::isnan(got) && std::isnan(expect)))
        std::abort();
    return 0;
}
