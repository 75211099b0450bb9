// Tag value access: conversions by tag type, clamping, halves-go-down
// rounding, the number text of message tags, array operations and their
// failures, on the in-process kernel.
#include "frame/tag_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "frame/result_codes.h"
#include "kxkernel_inproc.h"

namespace duoplot {
namespace {

// NaN serves only as an input in these tests. It never equals itself, so EXPECT_EQ could not check
// for it as a result.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The expected results follow ceil(x - 0.5): 2.5 gives ceil(2.0) = 2, -2.5 gives ceil(-3.0) = -3,
// and -2.4 gives ceil(-2.9) = -2. Values outside the range go to the nearer limit, and NaN goes to
// the lowest value of the type.
TEST(TagConversion, RoundingClampsAndSendsHalvesDown) {
    // One input feeds both widths, so a row shows where only the narrow one clamps: 40000 becomes
    // 32767 in 16 bits and stays 40000 in 32.
    struct Case {
        double in;
        int16_t i16;
        int32_t i32;
    };
    const Case cases[] = {
        {2.5, 2, 2},
        {-2.5, -3, -3},
        {0.5, 0, 0},
        {-0.5, -1, -1},
        {2.6, 3, 3},
        {2.4, 2, 2},
        {-2.6, -3, -3},
        {-2.4, -2, -2},
        {32766.5, 32766, 32766},
        {40000, 32767, 40000},
        {-40000, -32768, -40000},
        {32767, 32767, 32767},
        {-32768.4, -32768, -32768},
        {1e10, 32767, 2147483647},
        {-1e10, -32768, -2147483647 - 1},
        {2147483646.5, 32767, 2147483646},
        {NaN, -32768, -2147483647 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(RoundToInt16(c.in), c.i16);
        EXPECT_EQ(RoundToInt32(c.in), c.i32);
    }
}

// The number is the longest valid start of the text after leading blanks. An exponent without
// digits is dropped, so "1e+" gives 1. Words such as "inf" and hexadecimal are not numbers here:
// "0x10" stops after its first 0. Text without a number gives 0, and an overflow gives infinity.
TEST(TagConversion, TextToNumber) {
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {
        {"12.5 kg", 12.5}, {"  -3e2x", -300.0}, {"+7", 7.0},   {".5", 0.5},  {"5.", 5.0},
        {"1e", 1.0},       {"1e+", 1.0},        {"2E-1", 0.2}, {"abc", 0.0}, {"", 0.0},
        {".", 0.0},        {"-", 0.0},          {"inf", 0.0},  {"nan", 0.0}, {"0x10", 0.0},
        {"1,5", 1.0},      {"1e999", HUGE_VAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TextToDouble(c.text), c.value);
    }
}

// A point is present even in whole numbers and before an exponent. Exponent form is used for
// 0.00001 and for 1e40, while 0.0001 and 1e39 are still written out.
TEST(TagConversion, NumberTextKeepsThePoint) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {100, "100."},
        {0, "0."},
        {-0.0, "-0."},
        {12.5, "12.5"},
        {-3, "-3."},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00001, "1.e-05"},
        {1.5e-7, "1.5e-07"},
        {1e39, "1000000000000000000000000000000000000000."},
        {1e40, "1.e+40"},
        {1.25e100, "1.25e+100"},
        {2147483647, "2147483647."},
        {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The longest text here is 1e39 with 40 digits and the point, so with its terminator it
        // fits and no case is cut.
        char out[80];
        EXPECT_EQ(FormatDoubleText(c.value, out, sizeof out),
                  static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(out, c.text);
        // Since -0.0 compares equal to 0.0, this check cannot see a lost minus sign; the text
        // comparison before it does.
        EXPECT_EQ(TextToDouble(out), c.value);  // reads back the same
    }
    char small[4];
    // Four bytes hold three characters and the terminator. The result counts what was stored,
    // unlike snprintf, which would return 6 for "12345.".
    EXPECT_EQ(FormatDoubleText(12345.0, small, sizeof small), 3);
    EXPECT_STREQ(small, "123");
}

constexpr TagRef DIGITAL = {KX_DIGITAL, 1};
constexpr TagRef ANALOG = {KX_ANALOG, 2};
constexpr TagRef FLOAT = {KX_FLOAT, 3};
constexpr TagRef MESSAGE = {KX_MESSAGE, 4};
constexpr TagRef LONG = {KX_LONG, 5};
constexpr TagRef MAILBOX = {KX_MAILBOX, 1};
constexpr TagRef NOT_A_TAG = {9, 0};
// The type is valid, but index 64 lies outside a table of 64 tags, so only the index can cause the
// refusal.
constexpr TagRef BEYOND = {KX_FLOAT, 64};

// Each test starts the kernel and registers its own task. TearDown undoes this in reverse, so the
// task leaves while the kernel still runs.
class TagValues : public ::testing::Test {
  protected:
    void SetUp() override {
        const uint32_t counts[6] = {64, 64, 64, 64, 64, 4};
        ASSERT_EQ(kx_inproc_start(counts, 0), 0);
        id_ = rt_register("TAGTEST", "tag value tests", nullptr, nullptr, nullptr);
        ASSERT_GE(id_, 0);
    }
    void TearDown() override {
        rt_exit(id_);
        kx_inproc_stop();
    }
    // These helpers read straight from the kernel, so a write is checked without relying on the
    // conversion code under test. The variable must have the tag's own width: 16 bits for digital
    // and analog tags.
    int16_t ReadInt16(TagRef t) {
        int16_t v = 0;
        // ASSERT_EQ works only in functions returning void, hence EXPECT_EQ; after a failed read
        // the test goes on with the initial value.
        EXPECT_EQ(rt_read(id_, &t, 1, &v), 0);
        return v;
    }
    int32_t ReadInt32(TagRef t) {
        int32_t v = 0;
        EXPECT_EQ(rt_read(id_, &t, 1, &v), 0);
        return v;
    }
    double ReadFloat(TagRef t) {
        double v = 0;
        EXPECT_EQ(rt_read(id_, &t, 1, &v), 0);
        return v;
    }
    std::string ReadText(TagRef t) {
        char text[256] = {};
        KxMessageValue m{text, sizeof text, 0};
        EXPECT_EQ(rt_read(id_, &t, 1, &m), 0);
        return std::string(text, m.length);
    }
    void WriteText(TagRef t, const std::string& s) {
        // The structure takes a non-const pointer, though this call only writes to the tag. The
        // capacity includes the terminator and the length does not: "12.5 kg" gives 8 and 7.
        KxMessageValue m{const_cast<char*>(s.c_str()), static_cast<uint16_t>(s.size() + 1),
                         static_cast<uint16_t>(s.size())};
        ASSERT_EQ(rt_write(id_, &t, 1, &m), 0);
    }
    int16_t id_ = -1;
};

// A digital tag becomes 1 from 0.5 upward and 0 below, so 0.5 is stored as 1 there, although
// rounding halves down would make it 0. NaN gives 0 in a digital tag but the lowest value in an
// analog one.
TEST_F(TagValues, WriteConvertsByTagType) {
    struct Case {
        TagRef tag;
        double value;
        // A double holds each 16-bit and 32-bit integer exactly, so one column can be compared
        // with all three stored forms.
        double stored;  // read back in the tag's own form
    };
    const Case cases[] = {
        {DIGITAL, 0.5, 1},        {DIGITAL, 0.4999, 0},     {DIGITAL, -3, 0},
        {DIGITAL, 7, 1},          {DIGITAL, NaN, 0},        {ANALOG, 40000, 32767},
        {ANALOG, -40000, -32768}, {ANALOG, 2.5, 2},         {ANALOG, -2.5, -3},
        {ANALOG, 32766.5, 32766}, {ANALOG, NaN, -32768},    {LONG, 1e10, 2147483647},
        {LONG, -2.5, -3},         {LONG, 123456.7, 123457}, {FLOAT, 1.25e-300, 1.25e-300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tag.type << ":" << c.value);
        ASSERT_EQ(WriteDoubleToTag(id_, c.tag, c.value), RC_OK);
        double back = c.tag.type == KX_LONG    ? ReadInt32(c.tag)
                      : c.tag.type == KX_FLOAT ? ReadFloat(c.tag)
                                               : ReadInt16(c.tag);
        EXPECT_EQ(back, c.stored);
        // No row expects -1, so a read that reports success without setting the value is noticed.
        double read = -1;
        ASSERT_EQ(ReadTagAsDouble(id_, c.tag, &read), RC_OK);
        EXPECT_EQ(read, c.stored);
    }
    ASSERT_EQ(WriteDoubleToTag(id_, MESSAGE, 100.0), RC_OK);
    EXPECT_EQ(ReadText(MESSAGE), "100.");
    ASSERT_EQ(WriteDoubleToTag(id_, MESSAGE, -1.5e-9), RC_OK);
    EXPECT_EQ(ReadText(MESSAGE), "-1.5e-09");
}

TEST_F(TagValues, ReadsMessageTextsAsNumbers) {
    double v = -1;
    WriteText(MESSAGE, "12.5 kg");
    ASSERT_EQ(ReadTagAsDouble(id_, MESSAGE, &v), RC_OK);
    EXPECT_EQ(v, 12.5);
    WriteText(MESSAGE, "no number");
    ASSERT_EQ(ReadTagAsDouble(id_, MESSAGE, &v), RC_OK);
    EXPECT_EQ(v, 0.0);
    WriteText(MESSAGE, std::string(100, '7'));  // longer than the 80-byte buffer: cut, not overrun
    // The buffer keeps 79 digits and a terminator, and 79 sevens are about 7.78e78.
    ASSERT_EQ(ReadTagAsDouble(id_, MESSAGE, &v), RC_OK);
    EXPECT_DOUBLE_EQ(v, 7.777777777777778e78);
}

TEST_F(TagValues, BadReferencesAndMailboxes) {
    double v = 42;
    EXPECT_EQ(ReadTagAsDouble(id_, NOT_A_TAG, &v), RC_BAD_TAG);
    EXPECT_EQ(ReadTagAsDouble(id_, BEYOND, &v), RC_BAD_TAG);
    EXPECT_EQ(ReadTagAsDouble(id_, NO_TAG, &v), RC_BAD_TAG);
    EXPECT_EQ(WriteDoubleToTag(id_, NOT_A_TAG, 1), RC_BAD_TAG);
    EXPECT_EQ(WriteDoubleToTag(id_, MAILBOX, 1), RC_BAD_TAG);
    EXPECT_EQ(ReadTagAsDouble(id_, MAILBOX, &v), RC_BAD_TAG);
    // One check covers the four refused reads above: none of them may change the output.
    EXPECT_EQ(v, 42);
    // The mailbox is read before its type is refused: a failing read wins.
    EXPECT_EQ(ReadTagAsDouble(999, MAILBOX, &v), KX_EUNREGISTERED);
    EXPECT_EQ(WriteDoubleToTag(999, FLOAT, 1), KX_EUNREGISTERED);
    EXPECT_EQ(ReadTagAsDouble(999, FLOAT, &v), KX_EUNREGISTERED);
}

TEST_F(TagValues, ArraysStopAtTheFirstFailure) {
    const TagRef floats[4] = {{KX_FLOAT, 10}, {KX_FLOAT, 11}, {KX_FLOAT, 12}, {KX_FLOAT, 13}};
    const double in[4] = {1.5, 2.5, 3.5, 4.5};
    ASSERT_EQ(WriteDoublesToTags(id_, floats, in, 4), RC_OK);

    // The good tag after the bad one tells stopping from skipping: with skipping, the last element
    // would be converted too.
    const TagRef mixed[4] = {floats[0], floats[1], NOT_A_TAG, floats[3]};
    double out[4] = {-1, -1, -1, -1};
    EXPECT_EQ(ReadTagsAsDouble(id_, mixed, out, 4), RC_BAD_TAG);
    EXPECT_EQ(out[0], 1.5);
    EXPECT_EQ(out[1], 2.5);
    EXPECT_EQ(out[2], -1);
    EXPECT_EQ(out[3], -1);

    const double again[4] = {7, 8, 9, 10};
    EXPECT_EQ(WriteDoublesToTags(id_, mixed, again, 4), RC_BAD_TAG);
    // There is no rollback: what was written before the failure stays.
    EXPECT_EQ(ReadFloat(floats[0]), 7);
    EXPECT_EQ(ReadFloat(floats[1]), 8);
    EXPECT_EQ(ReadFloat(floats[3]), 4.5);  // after the failure: untouched
}

// These conversions take a value already in memory, so no task id is needed. The tag's type alone
// decides how the pointer is read, and the caller must pass the matching form.
TEST_F(TagValues, ConvertsReceivedValues) {
    double v = 0;
    const int16_t analog = -12;
    EXPECT_EQ(ValueToDouble(ANALOG, &analog, &v), RC_OK);
    EXPECT_EQ(v, -12);
    // The value needs more than 16 bits; cut to 16 it would come out as 4464.
    const int32_t along = 70000;
    EXPECT_EQ(ValueToDouble(LONG, &along, &v), RC_OK);
    EXPECT_EQ(v, 70000);
    char text[] = "123456";
    const KxMessageValue m{text, sizeof text, 3};  // only its length counts
    EXPECT_EQ(ValueToDouble(MESSAGE, &m, &v), RC_OK);
    EXPECT_EQ(v, 123);
    // A null text with a nonzero length counts as empty and gives 0 without an error.
    const KxMessageValue none{nullptr, 0, 5};
    EXPECT_EQ(ValueToDouble(MESSAGE, &none, &v), RC_OK);
    EXPECT_EQ(v, 0);
    const int16_t count = 3;
    // The output starts at 5 and the input is 3, so a conversion made despite the refusal would
    // show.
    v = 5;
    EXPECT_EQ(ValueToDouble(MAILBOX, &count, &v), RC_BAD_TAG);
    EXPECT_EQ(ValueToDouble(NOT_A_TAG, &count, &v), RC_BAD_TAG);
    EXPECT_EQ(v, 5);
}

}  // namespace
}  // namespace duoplot
