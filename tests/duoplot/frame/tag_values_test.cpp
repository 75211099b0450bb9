// Tag value access: conversions by tag type, clamping, halves-go-down
// rounding, the number text of message tags, 16-bit reads and writes, array
// operations and their failures, on the in-process kernel.
#include "frame/tag_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "frame/result_codes.h"
#include "kxkernel_inproc.h"

namespace duoplot {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Halves go towards minus infinity, as ceil(x - 0.5) gives: 2.5 becomes 2 and -2.5 becomes -3.
// Other values go to the nearest integer.
TEST(TagConversion, RoundingClampsAndSendsHalvesDown) {
    struct Case {
        double in;
        int16_t i16;
        int32_t i32;
    };
    // Values out of range stop at the nearest limit of the type, and NaN gives the lowest value.
    // 32766.5 must come out as 32766, since the half goes down even next to the limit.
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

// The longest number at the start of the text counts, after leading blanks; what follows is
// ignored, and a text without a number gives 0.
TEST(TagConversion, TextToNumber) {
    struct Case {
        const char* text;
        double value;
    };
    // An exponent without digits is dropped ("1e+" is 1). "inf", "nan" and "0x10" give 0, though
    // strtod would accept them. The decimal sign is the point, so "1,5" ends at the comma, and an
    // overflow gives HUGE_VAL.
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

// Each text has a point, even with no digits after it ("100.", "1.e-05"). Among these cases plain
// notation reaches from 0.0001 up to 1e39, and 0.00001 and 1e40 have an exponent.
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
        char out[80];
        EXPECT_EQ(FormatDoubleText(c.value, out, sizeof out),
                  static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(out, c.text);
        // Enough digits are written to get the identical double back. This comparison cannot see
        // the sign of -0.0, which equals 0; the text comparison above does.
        EXPECT_EQ(TextToDouble(out), c.value);  // reads back the same
    }
    char small[4];
    // In a buffer that is too small the text is cut and terminated, and the result is the length
    // written, 3, not the 6 of "12345.". A cut number still looks like a number, so callers need
    // enough room.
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
constexpr uint16_t FLOATS = 1200;  // more than one kernel call of an array read takes
// Tag numbers start at 0, so this is the first float number past the last tag.
constexpr TagRef BEYOND = {KX_FLOAT, FLOATS};

// Runs each test on a fresh in-process kernel with one registered task, whose id goes into every
// call. The helpers below use rt_read and rt_write directly, so that stored values are checked
// without the conversions under test.
class TagValues : public ::testing::Test {
  protected:
    void SetUp() override {
        // The third count is that of the floats. The last is that of the mailboxes, so the mailbox
        // numbers used below exist and are refused for their type alone.
        const uint32_t counts[6] = {64, 64, FLOATS, 64, 64, 4};
        ASSERT_EQ(kx_inproc_start(counts, 0), 0);
        id_ = rt_register("TAGTEST", "tag value tests", nullptr, nullptr, nullptr);
        ASSERT_GE(id_, 0);
    }
    void TearDown() override {
        // The task leaves while the kernel still runs.
        rt_exit(id_);
        kx_inproc_stop();
    }
    // For digital and analog tags. The kernel stores through the bare pointer, so the variable
    // must have the tag's own form: 16 bits here, 32 bits for long tags, a double for floats.
    int16_t ReadInt16(TagRef t) {
        int16_t v = 0;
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
    // A message is read through a descriptor: the buffer and its size go in, the length comes
    // back. The string is built from that length, not from a terminator.
    std::string ReadText(TagRef t) {
        char text[256] = {};
        KxMessageValue m{text, sizeof text, 0};
        EXPECT_EQ(rt_read(id_, &t, 1, &m), 0);
        return std::string(text, m.length);
    }
    void WriteText(TagRef t, const std::string& s) {
        // The size counts the terminator, the length does not. The descriptor's pointer is not
        // const, hence the cast for a text that is only read.
        KxMessageValue m{const_cast<char*>(s.c_str()), static_cast<uint16_t>(s.size() + 1),
                         static_cast<uint16_t>(s.size())};
        // A failed ASSERT leaves just this helper; the calling test goes on.
        ASSERT_EQ(rt_write(id_, &t, 1, &m), 0);
    }
    int16_t id_ = -1;
};

TEST_F(TagValues, WriteConvertsByTagType) {
    struct Case {
        TagRef tag;
        double value;
        double stored;  // read back in the tag's own form
    };
    // Digital tags switch at 0.5 inclusive instead of sending the half down, and negative values
    // and NaN give 0. Analog and long tags round and clamp as RoundToInt16 and RoundToInt32 do;
    // float tags keep the double as it is.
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
        // Picks the helper with the width of the tag type; digital and analog tags share the
        // 16-bit one.
        double back = c.tag.type == KX_LONG    ? ReadInt32(c.tag)
                      : c.tag.type == KX_FLOAT ? ReadFloat(c.tag)
                                               : ReadInt16(c.tag);
        EXPECT_EQ(back, c.stored);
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
    ASSERT_EQ(ReadTagAsDouble(id_, MESSAGE, &v), RC_OK);
    // 79 sevens remain beside the terminator, which is about 7.78e78; all 100 would give about
    // 7.78e99.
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
    // None of the refused reads has touched the output.
    EXPECT_EQ(v, 42);
    // The mailbox is read before its type is refused: a failing read wins.
    EXPECT_EQ(ReadTagAsDouble(999, MAILBOX, &v), KX_EUNREGISTERED);
    // The kernel's own code comes back unchanged, so a caller can tell it from RC_BAD_TAG.
    EXPECT_EQ(WriteDoubleToTag(999, FLOAT, 1), KX_EUNREGISTERED);
    EXPECT_EQ(ReadTagAsDouble(999, FLOAT, &v), KX_EUNREGISTERED);
}

TEST_F(TagValues, ArraysStopAtTheFirstFailure) {
    const TagRef floats[4] = {{KX_FLOAT, 10}, {KX_FLOAT, 11}, {KX_FLOAT, 12}, {KX_FLOAT, 13}};
    const double in[4] = {1.5, 2.5, 3.5, 4.5};
    ASSERT_EQ(WriteDoublesToTags(id_, floats, in, 4), RC_OK);

    // The bad reference stands in the middle, with valid tags on both sides, to show what happens
    // before and after it.
    const TagRef mixed[4] = {floats[0], floats[1], NOT_A_TAG, floats[3]};
    double out[4] = {-1, -1, -1, -1};
    EXPECT_EQ(ReadTagsAsDouble(id_, mixed, out, 4), RC_BAD_TAG);
    EXPECT_EQ(out[0], 1.5);
    EXPECT_EQ(out[1], 2.5);
    EXPECT_EQ(out[2], -1);
    EXPECT_EQ(out[3], -1);

    const double again[4] = {7, 8, 9, 10};
    // Nothing is rolled back: the two values before the failure stay written.
    EXPECT_EQ(WriteDoublesToTags(id_, mixed, again, 4), RC_BAD_TAG);
    EXPECT_EQ(ReadFloat(floats[0]), 7);
    EXPECT_EQ(ReadFloat(floats[1]), 8);
    EXPECT_EQ(ReadFloat(floats[3]), 4.5);  // after the failure: untouched
}

TEST_F(TagValues, ConvertsReceivedValues) {
    double v = 0;
    const int16_t analog = -12;
    EXPECT_EQ(ValueToDouble(ANALOG, &analog, &v), RC_OK);
    EXPECT_EQ(v, -12);
    const int32_t along = 70000;
    EXPECT_EQ(ValueToDouble(LONG, &along, &v), RC_OK);
    EXPECT_EQ(v, 70000);
    char text[] = "123456";
    // The length of 3 ends the number after "123", although the text and the size go on.
    const KxMessageValue m{text, sizeof text, 3};  // only its length counts
    EXPECT_EQ(ValueToDouble(MESSAGE, &m, &v), RC_OK);
    EXPECT_EQ(v, 123);
    // A null text counts as empty and gives 0, even with a length of 5.
    const KxMessageValue none{nullptr, 0, 5};
    EXPECT_EQ(ValueToDouble(MESSAGE, &none, &v), RC_OK);
    EXPECT_EQ(v, 0);
    const int16_t count = 3;
    // Set to a value that no conversion here would give, to show that a refused type leaves the
    // output alone.
    v = 5;
    EXPECT_EQ(ValueToDouble(MAILBOX, &count, &v), RC_BAD_TAG);
    EXPECT_EQ(ValueToDouble(NOT_A_TAG, &count, &v), RC_BAD_TAG);
    EXPECT_EQ(v, 5);
}

// Tag arrays for the array operations: long runs over several kernel calls,
// mixed types, a mailbox, references beyond the tags or not tags at all, an
// unregistered caller.
struct ArrayCase {
    const char* name;
    int16_t id;
    std::vector<TagRef> tags;
};

std::vector<ArrayCase> ArrayCases(int16_t id) {
    // Makes count references of one type with consecutive numbers from first on.
    auto run = [](uint16_t type, uint16_t first, uint16_t count) {
        std::vector<TagRef> tags;
        for (uint16_t i = 0; i < count; ++i) tags.push_back({type, uint16_t(first + i)});
        return tags;
    };
    auto join = [](std::vector<TagRef> a, const std::vector<TagRef>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<TagRef> mixed;
    for (uint16_t i = 0; i < 60; ++i) {
        const uint16_t types[5] = {KX_DIGITAL, KX_ANALOG, KX_MESSAGE, KX_LONG, KX_FLOAT};
        mixed.push_back({types[i % 5], uint16_t(i / 2)});
        // The added tag has the type of the next one in the list, so single tags alternate with
        // short runs. At i = 0 and 1 this puts analog tag 0 in twice in a row, and a write must
        // let the later value win.
        if (i % 7 == 0) mixed.push_back({types[(i + 1) % 5], uint16_t(i)});
    }
    // The failures fall at different places: "floats then beyond" has 200 valid tags, 1000 to
    // 1199, before the first bad one; "beyond at once" fails on its first tag; "not a tag after
    // 600" has a valid tag behind the failure that must stay untouched.
    return {
        {"every float", id, run(KX_FLOAT, 0, FLOATS)},
        {"floats then beyond", id, run(KX_FLOAT, 1000, 210)},
        {"beyond at once", id, run(KX_FLOAT, FLOATS, 3)},
        {"message tags", id, run(KX_MESSAGE, 0, 64)},
        {"mixed types", id, mixed},
        {"long runs of each", id,
         join(join(run(KX_ANALOG, 0, 64), run(KX_FLOAT, 100, 600)), run(KX_LONG, 0, 64))},
        {"a mailbox in a run", id, join(run(KX_FLOAT, 0, 10), run(KX_MAILBOX, 0, 2))},
        {"not a tag after 600", id, join(run(KX_FLOAT, 0, 600), {NOT_A_TAG, FLOAT})},
        {"unregistered", 999, run(KX_FLOAT, 0, 5)},
        {"unregistered, bad first", 999, {NOT_A_TAG, FLOAT}},
        {"none", id, {}},
    };
}

// An array read gives exactly what reading its tags one by one gives: the
// same code, the same values up to the failure, the rest untouched.
TEST_F(TagValues, ArrayReadsEqualReadsOneByOne) {
    for (uint16_t i = 0; i < FLOATS; ++i) {
        // Each float gets a value of its own, so a value that lands in the wrong place shows.
        const TagRef t = {KX_FLOAT, i};
        ASSERT_EQ(WriteDoubleToTag(id_, t, i * 0.37 - 100.0), RC_OK);
    }
    for (uint16_t i = 0; i < 64; ++i) {
        for (uint16_t type : {KX_DIGITAL, KX_ANALOG, KX_LONG}) {
            const TagRef t = {type, i};
            // The values run from -9000 to 23319 and so fit 16 bits without clamping; digital tags
            // turn to 1 from i = 18 on.
            ASSERT_EQ(WriteDoubleToTag(id_, t, i * 513.0 - 9000.0), RC_OK);
        }
        // The texts grow with i up to 78 characters, which the 80-byte buffer of the number
        // reading still holds.
        WriteText({KX_MESSAGE, i}, std::to_string(i * 1.5) + " units" + std::string(i, 'x'));
    }
    const std::vector<ArrayCase> cases = ArrayCases(id_);
    for (const ArrayCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t n = uint32_t(c.tags.size());
        // The extra element shows a write past the end and gives the empty case real storage.
        // -7.25 is none of the values stored above, so it marks what was not touched.
        std::vector<double> one(n + 1, -7.25), whole(n + 1, -7.25);
        int expected = RC_OK;
        // Reading one by one up to the first failure gives the expected code and values.
        for (uint32_t i = 0; i < n && expected == RC_OK; ++i) expected = ReadTagAsDouble(c.id, c.tags[i], &one[i]);
        EXPECT_EQ(ReadTagsAsDouble(c.id, c.tags.data(), whole.data(), n), expected);
        // Compares bit for bit, with the untouched rest and the extra element included.
        EXPECT_EQ(std::memcmp(one.data(), whole.data(), (n + 1) * sizeof(double)), 0);
    }
}

// Count tags are read as 16-bit numbers of either sign: integer tags by
// their (low) 16 bits, float and message tags by their number, truncated
// and limited to the range of the reading.
TEST_F(TagValues, SixteenBitReadsOfEveryTagType) {
    struct Case {
        const char* name;
        TagRef tag;
        double value;  // written in the tag's own form
        int rc;
        int16_t as_signed;
        uint16_t as_unsigned;
    };
    // 65536 + 40000 has the low bits of 40000, which as a signed number is 40000 - 65536 = -25536.
    // A float of 40000.9 is limited to 32767 instead. So a negative integer tag wraps when read
    // unsigned (-1 gives 65535), while a negative float gives 0. NaN is refused here, although
    // RoundToInt16 turns it into a number.
    const Case cases[] = {
        {"analog -1", ANALOG, -1, 0, -1, 65535},
        {"digital 1", DIGITAL, 1, 0, 1, 1},
        {"long low bits", LONG, 65536 + 40000, 0, -25536, 40000},
        {"float 40000.9", FLOAT, 40000.9, 0, 32767, 40000},
        {"float -3.7", FLOAT, -3.7, 0, -3, 0},
        {"float 1e9", FLOAT, 1e9, 0, 32767, 65535},
        {"float NaN", FLOAT, NaN, RC_BAD_TAG, 0, 0},
        {"message 40000", MESSAGE, 40000, 0, 32767, 40000},
        {"not a tag", NO_TAG, 0, RC_BAD_TAG, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The values go in through the kernel in the tag's own form, so no rounding of
        // WriteDoubleToTag comes between; 40000.9 must reach the tag with its fraction.
        if (c.tag.type == KX_MESSAGE) {
            WriteText(c.tag, "40000");
        } else if (c.tag.type == KX_LONG) {
            const int32_t v = static_cast<int32_t>(c.value);
            ASSERT_EQ(rt_write(id_, &c.tag, 1, &v), 0);
        } else if (c.tag.type == KX_FLOAT) {
            ASSERT_EQ(rt_write(id_, &c.tag, 1, &c.value), 0);
        } else if (c.tag.type != NO_TAG.type) {
            const int16_t v = static_cast<int16_t>(c.value);
            ASSERT_EQ(rt_write(id_, &c.tag, 1, &v), 0);
        }
        int16_t s = 0;
        uint16_t u = 0;
        EXPECT_EQ(ReadTagAsInt16(id_, c.tag, &s), c.rc);
        EXPECT_EQ(ReadTagAsUint16(id_, c.tag, &u), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(s, c.as_signed);
            EXPECT_EQ(u, c.as_unsigned);
        }
    }
}

// An array write leaves every tag as writing one by one leaves it, with the
// same code: the values before a failure stored, those after it not.
TEST_F(TagValues, ArrayWritesEqualWritesOneByOne) {
    // Collects the content of every tag except the mailboxes, not just those of the case, so a
    // stray write shows too.
    auto snapshot = [&] {
        std::vector<std::string> all;
        // Relies on the type codes from KX_DIGITAL to KX_LONG following one another without the
        // mailbox, whose read would be refused.
        for (uint16_t type = KX_DIGITAL; type <= KX_LONG; ++type) {
            const uint16_t n = type == KX_FLOAT ? FLOATS : 64;
            for (uint16_t i = 0; i < n; ++i) {
                const TagRef t = {type, i};
                if (type == KX_MESSAGE) {
                    // Messages are compared as text, since different texts can read as the same
                    // number.
                    all.push_back(ReadText(t));
                } else {
                    double v = 0;
                    EXPECT_EQ(ReadTagAsDouble(id_, t, &v), RC_OK);
                    all.push_back(std::to_string(v));
                }
            }
        }
        return all;
    };
    // Brings all tags to the same start before each of the two runs. Otherwise the values of the
    // first run would still be there and hide a write that the second one misses.
    auto reset = [&] {
        for (uint16_t i = 0; i < FLOATS; ++i) ASSERT_EQ(WriteDoubleToTag(id_, {KX_FLOAT, i}, -1.0), RC_OK);
        for (uint16_t i = 0; i < 64; ++i) {
            for (uint16_t type : {KX_DIGITAL, KX_ANALOG, KX_LONG, KX_MESSAGE})
                ASSERT_EQ(WriteDoubleToTag(id_, {type, i}, -1.0), RC_OK);
        }
    };
    for (const ArrayCase& c : ArrayCases(id_)) {
        SCOPED_TRACE(c.name);
        const uint32_t n = uint32_t(c.tags.size());
        std::vector<double> values(n);
        // Every value differs and has to be rounded or converted by most tag types: the first is
        // -300.5, which an analog tag stores as -301. They turn positive at i = 24, from where
        // digital tags become 1.
        for (uint32_t i = 0; i < n; ++i) values[i] = i * 12.75 - 300.5;
        reset();
        int expected = RC_OK;
        for (uint32_t i = 0; i < n && expected == RC_OK; ++i)
            expected = WriteDoubleToTag(c.id, c.tags[i], values[i]);
        const std::vector<std::string> one = snapshot();
        reset();
        // Must give the code of the single writes and, in the comparison below, the same content
        // everywhere, also behind a failure.
        EXPECT_EQ(WriteDoublesToTags(c.id, c.tags.data(), values.data(), n), expected);
        EXPECT_EQ(snapshot(), one);
    }
}

}  // namespace
}  // namespace duoplot
