// Tag value conversions of the C library: a double into each type's value
// form and back, the message record they build, and refused arguments. The
// rounding and text tables themselves are checked through the chart server's
// tag access, which calls these.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "kxkernel.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One value of any type, as a value array holds it.
union Value {
    int16_t i16;
    int32_t i32;
    double f64;
    KxMessageValue message;
    unsigned char bytes[24];
};

TEST(TagConvert, DoubleIntoEachTypeAndBack) {
    struct Case {
        uint16_t type;
        double in;
        double stored;     // the value form, read back as a double
        const char* text;  // message tags: the text stored
    };
    const Case cases[] = {
        {KX_DIGITAL, 0.5, 1, nullptr},
        {KX_DIGITAL, 0.4999, 0, nullptr},
        {KX_DIGITAL, -3, 0, nullptr},
        {KX_DIGITAL, 7, 1, nullptr},
        {KX_DIGITAL, NaN, 0, nullptr},
        {KX_ANALOG, 40000, 32767, nullptr},
        {KX_ANALOG, -40000, -32768, nullptr},
        {KX_ANALOG, 2.5, 2, nullptr},
        {KX_ANALOG, -2.5, -3, nullptr},
        {KX_ANALOG, 32766.5, 32766, nullptr},
        {KX_ANALOG, NaN, -32768, nullptr},
        {KX_FLOAT, 1.0 / 3.0, 1.0 / 3.0, nullptr},
        {KX_FLOAT, -1e300, -1e300, nullptr},
        {KX_LONG, 1e10, 2147483647, nullptr},
        {KX_LONG, -1e10, -2147483648.0, nullptr},
        {KX_LONG, 2147483646.5, 2147483646, nullptr},
        {KX_LONG, -0.5, -1, nullptr},
        {KX_MESSAGE, 100, 100, "100."},
        {KX_MESSAGE, 12.5, 12.5, "12.5"},
        {KX_MESSAGE, 0.00001, 0.00001, "1.e-05"},
        {KX_MESSAGE, 1e40, 1e40, "1.e+40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.in));
        Value v{};
        char text[80];
        ASSERT_EQ(kx_value_from_double(c.type, c.in, &v, text, sizeof text), 0);
        if (c.type == KX_MESSAGE) {
            EXPECT_EQ(v.message.text, text);
            EXPECT_EQ(v.message.size, sizeof text);
            EXPECT_EQ(v.message.length, std::strlen(c.text));
            EXPECT_STREQ(text, c.text);
        }
        double out = -99;
        ASSERT_EQ(kx_value_to_double(c.type, &v, &out), 0);
        EXPECT_EQ(out, c.stored);
    }
}

TEST(TagConvert, MessageTextIsReadWithinItsRecord) {
    struct Case {
        const char* text;
        uint16_t size;
        uint16_t length;
        double value;
    };
    char digits[300];
    std::memset(digits, '9', sizeof digits - 1);
    digits[sizeof digits - 1] = '\0';
    const Case cases[] = {
        {"12.5 kg", 80, 7, 12.5},
        {"12.5 kg", 80, 2, 12.0},  // the length ends the text
        {"12.5 kg", 3, 7, 12.0},   // so does the size, less its NUL
        {"12.5 kg", 0, 4, 12.5},   // size 0: the length alone counts
        {"no number", 80, 9, 0.0},
        {"7\0008", 80, 3, 7.0},                   // a NUL ends it too
        {digits, 0, 299, 9.999999999999999e254},  // cut to the tag's 255 characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Value v{};
        v.message = KxMessageValue{const_cast<char*>(c.text), c.size, c.length};
        double out = -1;
        ASSERT_EQ(kx_value_to_double(KX_MESSAGE, &v, &out), 0);
        EXPECT_DOUBLE_EQ(out, c.value);
    }
    Value none{};
    none.message = KxMessageValue{nullptr, 80, 5};
    double out = -1;
    EXPECT_EQ(kx_value_to_double(KX_MESSAGE, &none, &out), 0);
    EXPECT_EQ(out, 0.0);
}

TEST(TagConvert, TextIsCutToItsRoomAndItsRecord) {
    char small[4];
    Value v{};
    ASSERT_EQ(kx_value_from_double(KX_MESSAGE, 12345.0, &v, small, sizeof small), 0);
    EXPECT_STREQ(small, "123");
    EXPECT_EQ(v.message.size, 4);
    EXPECT_EQ(v.message.length, 3);
    EXPECT_EQ(kx_double_to_text(1.0, small, 0), 0);
    EXPECT_EQ(kx_double_to_text(1.0, nullptr, 4), 0);
    // A buffer beyond the record's 16-bit size is described as 65535 bytes.
    static char big[70000];
    ASSERT_EQ(kx_value_from_double(KX_MESSAGE, 2.0, &v, big, sizeof big), 0);
    EXPECT_EQ(v.message.size, 65535);
    EXPECT_STREQ(big, "2.");
}

TEST(TagConvert, RefusesOtherTypesAndMissingArguments) {
    Value v{};
    double out = 5;
    char text[8];
    for (uint16_t type : {uint16_t{KX_MAILBOX}, uint16_t{6}, uint16_t{KX_NO_TAG}}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(kx_value_to_double(type, &v, &out), KX_EBADTAG);
        EXPECT_EQ(kx_value_from_double(type, 1.0, &v, text, sizeof text), KX_EBADTAG);
    }
    EXPECT_EQ(out, 5);
    EXPECT_EQ(kx_value_to_double(KX_FLOAT, nullptr, &out), KX_EBADARG);
    EXPECT_EQ(kx_value_to_double(KX_FLOAT, &v, nullptr), KX_EBADARG);
    EXPECT_EQ(kx_value_from_double(KX_LONG, 1.0, nullptr, text, sizeof text), KX_EBADARG);
    EXPECT_EQ(kx_value_from_double(KX_MESSAGE, 1.0, &v, nullptr, 8), KX_EBADARG);
    EXPECT_EQ(kx_value_from_double(KX_MESSAGE, 1.0, &v, text, 0), KX_EBADARG);
    // Types that need no text buffer do without one.
    EXPECT_EQ(kx_value_from_double(KX_LONG, 3.0, &v, nullptr, 0), 0);
    EXPECT_EQ(v.i32, 3);
}

TEST(TagConvert, LongNumberTextsReadWhole) {
    // A number text longer than any small scratch buffer is read in full.
    std::string text = "1";
    text += std::string(200, '0');
    text += "e-200xyz";
    EXPECT_EQ(kx_text_to_double(text.c_str()), 1.0);
    EXPECT_EQ(kx_text_to_double(nullptr), 0.0);
    EXPECT_EQ(kx_text_to_double("\t -0.25e1"), -2.5);
}

}  // namespace
