// The tools' tag values in their own form and the task status/message
// writer, on the in-process kernel.
// test-link: kxtools
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kxkernel.h"
#include "kxkernel_inproc.h"
#include "tag_value.h"
#include "task_report.h"

namespace {

using kxtools::TagValue;

// Runs the kxtools tag readers, writers and task report against a kernel living in the test
// process. The fixture starts a fresh kernel for each test, enters the task FEED with its status
// and message tags, and registers under that name; the id it gets goes into the kxtools calls.
// Tests mostly write through one function and read back through another, so a wrong value may come
// from either side.
class TagValueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Tests rely on these sizes: index 7 is the last analog tag and float index 8 is already
        // out of range.
        const uint32_t counts[6] = {8, 8, 8, 8, 8, 2};
        ASSERT_EQ(kx_inproc_start(counts, 0), 0);
        // The entry must exist before the registration below, as the report test finds its status
        // and message tags through it.
        ASSERT_EQ(kx_inproc_set_task("FEED", "", TagRef{KX_LONG, 0}, TagRef{KX_MESSAGE, 0}), 0);
        id_ = rt_register("FEED", "test", "", "", "");
        ASSERT_GE(id_, 0);
    }
    void TearDown() override { kx_inproc_stop(); }

    int16_t id_ = -1;
};

// Halves round downwards for whole-number tags, so 2.5 gives 2 and -2.5 gives -3, while
// out-of-range values stop at the type's limit. A digital tag instead turns on from 0.5.
TEST_F(TagValueTest, DoublesReachEachTagTypeAsTheChartServerWritesThem) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        uint16_t type;
        double written;
        double read_back;
    } cases[] = {
        {KX_DIGITAL, 0.49, 0},       {KX_DIGITAL, 0.5, 1},         {KX_DIGITAL, -3, 0},
        {KX_DIGITAL, nan, 0},        {KX_ANALOG, 2.5, 2},          {KX_ANALOG, -2.5, -3},
        {KX_ANALOG, 2.51, 3},        {KX_ANALOG, 40000, 32767},    {KX_ANALOG, -40000, -32768},
        {KX_ANALOG, nan, -32768},    {KX_LONG, 1e12, 2147483647},  {KX_LONG, -7.5, -8},
        {KX_FLOAT, 0.1, 0.1},        {KX_MESSAGE, 100, 100},       {KX_MESSAGE, -2.5e-7, -2.5e-7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.written));
        const TagRef tag{c.type, 3};
        ASSERT_EQ(kxtools::WriteTagNumber(id_, tag, c.written), 0);
        // No case expects 99, so a read that succeeds without setting its result still fails the
        // comparison.
        double back = 99;
        ASSERT_EQ(kxtools::ReadTagNumber(id_, tag, back), 0);
        // The exact comparison also shows that a float tag keeps double precision: 0.1 through 32
        // bits would come back as about 0.1000000015.
        EXPECT_EQ(back, c.read_back);
    }
    // The message is the number's text, as the chart server writes it.
    TagValue text;
    ASSERT_EQ(kxtools::WriteTagNumber(id_, TagRef{KX_MESSAGE, 1}, 100), 0);
    // Read as text because the number alone cannot show the trailing point.
    ASSERT_EQ(kxtools::ReadTagValue(id_, TagRef{KX_MESSAGE, 1}, text), 0);
    EXPECT_EQ(text.text, "100.");
}

TEST_F(TagValueTest, ArraysGoToConsecutiveTagsInOneCall) {
    ASSERT_EQ(kxtools::WriteTagNumbers(id_, TagRef{KX_ANALOG, 2}, {1.5, 2.5, -0.5}), 0);
    std::vector<double> back;
    for (uint16_t i = 2; i < 5; ++i) {
        double v = 0;
        ASSERT_EQ(kxtools::ReadTagNumber(id_, TagRef{KX_ANALOG, i}, v), 0);
        back.push_back(v);
    }
    // The halves round downwards here too: 1.5 to 1, 2.5 to 2 and -0.5 to -1.
    EXPECT_EQ(back, (std::vector<double>{1, 2, -1}));
    // A run past the last tag writes nothing and says why.
    EXPECT_EQ(kxtools::WriteTagNumbers(id_, TagRef{KX_ANALOG, 7}, {1, 2}), KX_EBADTAG);
    // Tag 7 itself is valid, so a writer that stored values before checking the whole run would
    // leave 1 there. Starting from 5 shows that the 0 was really read.
    double v = 5;
    ASSERT_EQ(kxtools::ReadTagNumber(id_, TagRef{KX_ANALOG, 7}, v), 0);
    EXPECT_EQ(v, 0);
}

TEST_F(TagValueTest, WhatTakesNoNumberIsRefused) {
    double v = 0;
    EXPECT_EQ(kxtools::WriteTagNumber(id_, TagRef{KX_MAILBOX, 0}, 1), KX_EBADTAG);
    EXPECT_EQ(kxtools::ReadTagNumber(id_, TagRef{KX_MAILBOX, 0}, v), KX_EBADTAG);
    EXPECT_EQ(kxtools::WriteTagNumber(id_, TagRef{KX_NO_TAG, KX_NO_TAG}, 1), KX_EBADTAG);
    EXPECT_EQ(kxtools::ReadTagNumber(id_, TagRef{KX_FLOAT, 8}, v), KX_EBADTAG);
    TagValue count;
    // The same mailbox that refuses a numeric read is accepted here, since a TagValue can carry
    // its count.
    ASSERT_EQ(kxtools::ReadTagValue(id_, TagRef{KX_MAILBOX, 0}, count), 0);
    EXPECT_EQ(count.integer, 0) << "a mailbox reads as its message count";
}

// Leading blanks are skipped and the text after the number is ignored, so "  -12.5e1 bar" gives
// -125. Plain strtod would not do: it takes "inf" as infinity and "0x10" as 16, where 0 is
// expected.
TEST_F(TagValueTest, AMessageReadsAsTheNumberItsTextStartsWith) {
    const struct {
        const char* text;
        double number;
    } cases[] = {{"  -12.5e1 bar", -125}, {"inf", 0}, {"", 0}, {"0x10", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TagValue value;
        // The value is built by hand because WriteTagNumber would format the text itself.
        value.type = KX_MESSAGE;
        value.text = c.text;
        ASSERT_EQ(kxtools::WriteTagValues(id_, TagRef{KX_MESSAGE, 2}, {value}, false), 0);
        double v = 99;
        ASSERT_EQ(kxtools::ReadTagNumber(id_, TagRef{KX_MESSAGE, 2}, v), 0);
        EXPECT_EQ(v, c.number);
    }
}

TEST_F(TagValueTest, ReportWritesTheMessageCutToCapacityAndTheStatusInItsForm) {
    const TaskInfo info = kxtools::OwnTaskInfo(id_);
    ASSERT_EQ(info.status_tag.type, KX_LONG);
    // 300 characters exceed the message capacity, so the report has to cut the text and still
    // succeed.
    ASSERT_EQ(kxtools::ReportTask(id_, info, 3, std::string(300, 'x')), 0);
    TagValue message, status;
    ASSERT_EQ(kxtools::ReadTagValue(id_, info.message_tag, message), 0);
    ASSERT_EQ(kxtools::ReadTagValue(id_, info.status_tag, status), 0);
    EXPECT_EQ(message.text, std::string(KX_MESSAGE_CAPACITY, 'x'));
    EXPECT_EQ(status.integer, 3);

    // An analog status tag gets an int16; missing tags are passed over.
    TaskInfo other = info;
    other.status_tag = TagRef{KX_ANALOG, 6};
    other.message_tag = TagRef{KX_NO_TAG, KX_NO_TAG};
    ASSERT_EQ(kxtools::ReportTask(id_, other, 2.5, "unseen"), 0);
    double v = 0;
    ASSERT_EQ(kxtools::ReadTagNumber(id_, other.status_tag, v), 0);
    EXPECT_EQ(v, 2);
    // The first report's full-length text must still be there; "unseen" would have shortened it to
    // six characters.
    ASSERT_EQ(kxtools::ReadTagValue(id_, info.message_tag, message), 0);
    EXPECT_EQ(message.text.size(), static_cast<size_t>(KX_MESSAGE_CAPACITY));
}

}  // namespace
