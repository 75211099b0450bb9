// Tag values, change flags per task, forced writes, set-change, waits and
// invalid references, against every backend.
#include <atomic>
#include <cstring>
#include <thread>

#include "kernel_fixture.h"

namespace kxtest {
namespace {

using TagsTest = KernelTest;

// One value of every number type, in its value-array form.
struct ValueCase {
    const char* what;
    TagRef tag;
    // The bytes as rt_write takes them. Eight hold the widest type here, a float tag's double;
    // size tells how many count.
    uint8_t first[8];
    // Must differ from first, or writing it after first would signal no change and the test would
    // fail.
    uint8_t second[8];
    size_t size;
};

double D(double v) {
    return v;
}

std::vector<ValueCase> ValueCases() {
    std::vector<ValueCase> cases;
    auto add = [&](const char* what, TagRef tag, const void* a, const void* b, size_t size) {
        // Both arrays start zeroed, so the bytes beyond size stay defined for the narrower types.
        ValueCase c{what, tag, {}, {}, size};
        std::memcpy(c.first, a, size);
        std::memcpy(c.second, b, size);
        cases.push_back(c);
    };
    // The first value of each type is not zero. Tags start at zero, so a first value of 0 would be
    // no change and would mark nobody.
    int16_t d1 = 1, d2 = 0, a1 = -300, a2 = 12000;
    double f1 = D(2.5), f2 = D(-1e300);
    int32_t l1 = 70000, l2 = -5;
    add("digital", Tag(KX_DIGITAL, 3), &d1, &d2, 2);
    add("analog", Tag(KX_ANALOG, 15), &a1, &a2, 2);
    add("float", Tag(KX_FLOAT, 0), &f1, &f2, 8);
    add("long", Tag(KX_LONG, 7), &l1, &l2, 4);
    return cases;
}

TEST_P(TagsTest, WriteMarksEveryOtherTaskOnlyWhenTheValueChanges) {
    int16_t writer = Register("WRITER");
    int16_t b = Register("B");
    int16_t c = Register("C");
    ASSERT_GT(writer, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(c, 0);
    for (const ValueCase& vc : ValueCases()) {
        SCOPED_TRACE(vc.what);
        // The tag at position 0 is not written by any case. An answer of 1 thus shows that the
        // index is a position in this list, not the index of the tag itself.
        std::vector<TagRef> tags = {Tag(KX_LONG, 15), vc.tag};
        uint32_t index = 0;
        ASSERT_EQ(rt_write(writer, &vc.tag, 1, vc.first), 0);
        // Each reader has its own change flag: B taking the change must not take it from C, and a
        // second look by the same reader finds nothing.
        for (int16_t reader : {b, c}) {
            uint8_t value[24] = {};
            ASSERT_EQ(ChangedAt(reader, tags, &index, value), 0);
            EXPECT_EQ(index, 1u);
            EXPECT_EQ(std::memcmp(value, vc.first, vc.size), 0);
            EXPECT_NE(ChangedAt(reader, tags, &index), 0) << "the change is consumed";
            EXPECT_EQ(rt_errno(reader), KX_ENOMSG);
        }
        EXPECT_NE(ChangedAt(writer, tags, &index), 0) << "the writer is not marked";

        // The same value again signals nothing; a different one does.
        ASSERT_EQ(rt_write(writer, &vc.tag, 1, vc.first), 0);
        EXPECT_NE(ChangedAt(b, tags, &index), 0);
        ASSERT_EQ(rt_write(writer, &vc.tag, 1, vc.second), 0);
        EXPECT_EQ(ChangedAt(b, tags, &index), 0);
        uint8_t read_back[8] = {};
        ASSERT_EQ(rt_read(b, &vc.tag, 1, read_back), 0);
        EXPECT_EQ(std::memcmp(read_back, vc.second, vc.size), 0);
        // Takes C's flag for the second value, unchecked, so that C too ends the round with
        // nothing pending on this tag.
        ChangedAt(c, tags, &index);
    }
}

TEST_P(TagsTest, ValuesStartAtZeroAndArraysArePacked) {
    int16_t id = Register("T");
    TagRef tags[] = {Tag(KX_DIGITAL, 0), Tag(KX_FLOAT, 1),   Tag(KX_LONG, 2),
                     Tag(KX_ANALOG, 3),  Tag(KX_MESSAGE, 0), Tag(KX_MAILBOX, 0)};
    // Values lie one after another without padding: digital at 0, float at 2, long at 10, analog
    // at 14 and the message record at 16. The last two bytes are for the mailbox. The offset 16
    // used below follows from this order.
    uint8_t in[2 + 8 + 4 + 2 + sizeof(KxMessageValue) + 2] = {};
    int16_t d = 1;
    double f = 3.25;
    int32_t l = -123456;
    int16_t a = 77;
    uint8_t* p = in;
    std::memcpy(p, &d, 2), p += 2;
    std::memcpy(p, &f, 8), p += 8;
    std::memcpy(p, &l, 4), p += 4;
    std::memcpy(p, &a, 2), p += 2;
    char text[] = "hello";
    // The size of 6 counts the terminator, the length of 5 does not.
    KxMessageValue m{text, sizeof text, 5};
    std::memcpy(p, &m, sizeof m);

    uint8_t out[sizeof in] = {};
    char buffer[32] = "garbage";
    KxMessageValue mo{buffer, sizeof buffer, 99};
    // For a read the message record is input as well: it has to carry the buffer and its size
    // before the call. The length of 99 and the text "garbage" must both be replaced by the empty
    // start value.
    std::memcpy(out + 16, &mo, sizeof mo);
    ASSERT_EQ(rt_read(id, tags, 6, out), 0);
    EXPECT_EQ(out[0] | out[1], 0);
    std::memcpy(&mo, out + 16, sizeof mo);
    EXPECT_EQ(mo.length, 0);
    EXPECT_STREQ(buffer, "");

    ASSERT_EQ(rt_write(id, tags, 5, in), 0) << "the mailbox is left out of the write";
    std::memcpy(out + 16, &mo, sizeof mo);
    ASSERT_EQ(rt_read(id, tags, 5, out), 0);
    // Just the first 16 bytes can be compared. The record behind them holds a pointer, which leads
    // to text in one area and to buffer in the other.
    EXPECT_EQ(std::memcmp(out, in, 16), 0);
    EXPECT_STREQ(buffer, "hello");
}

TEST_P(TagsTest, ForcedWriteMarksAnUnchangedValueForEveryOtherTask) {
    int16_t writer = Register("WRITER");
    int16_t reader = Register("READER");
    int16_t other = Register("OTHER");
    TagRef t = Tag(KX_DIGITAL, 5);
    std::vector<TagRef> tags = {t};
    uint32_t index = 0;
    int16_t zero = 0;
    // The tag starts at zero, so this plain write changes nothing and must mark nobody. The forced
    // write of the same zero then has to mark both other tasks.
    ASSERT_EQ(rt_write(writer, &t, 1, &zero), 0);
    EXPECT_NE(ChangedAt(reader, tags, &index), 0);
    ASSERT_EQ(rt_forced_write(writer, &t, 1, &zero), 0);
    for (int16_t task : {reader, other}) {
        int16_t value = -1;
        EXPECT_EQ(ChangedAt(task, tags, &index, &value), 0);
        EXPECT_EQ(value, 0);
    }
    EXPECT_NE(ChangedAt(writer, tags, &index), 0) << "not for the writer";
}

TEST_P(TagsTest, SetChangeMarksTheCallerOnly) {
    int16_t a = Register("A");
    int16_t b = Register("B");
    std::vector<TagRef> tags = {Tag(KX_FLOAT, 0), Tag(KX_FLOAT, 1), Tag(KX_FLOAT, 2)};
    // Position 2 is marked before position 1, so the order of the answers below, 1 and then 2,
    // comes from the list and not from the order of marking.
    ASSERT_EQ(rt_set_change(a, &tags[2], 1), 0);
    ASSERT_EQ(rt_set_change(a, &tags[1], 1), 0);
    uint32_t index = 0;
    ASSERT_EQ(ChangedAt(a, tags, &index), 0);
    EXPECT_EQ(index, 1u) << "the lowest changed position comes first";
    ASSERT_EQ(ChangedAt(a, tags, &index), 0);
    EXPECT_EQ(index, 2u);
    EXPECT_NE(ChangedAt(a, tags, &index), 0);
    EXPECT_NE(ChangedAt(b, tags, &index), 0);
}

TEST_P(TagsTest, ChangeReadLooksFromTheGivenPositionOn) {
    int16_t a = Register("A");
    std::vector<TagRef> tags = {Tag(KX_LONG, 0), Tag(KX_LONG, 1), Tag(KX_LONG, 2)};
    ASSERT_EQ(rt_set_change(a, tags.data(), 3), 0);
    // The index is used both ways: it gives the position where the search starts and returns the
    // position found. Starting at 1 passes over position 0, which stays pending.
    uint32_t index = 1;
    int32_t value = -1;
    ASSERT_EQ(rt_change_read(a, tags.data(), 3, &index, &value), 0);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(value, 0);
    // A start equal to the count leaves nothing to look at, so the call fails although positions 0
    // and 2 are still pending.
    index = 3;
    EXPECT_NE(rt_change_read(a, tags.data(), 3, &index, &value), 0);
    index = 0;
    ASSERT_EQ(rt_change_read(a, tags.data(), 3, &index, &value), 0);
    EXPECT_EQ(index, 0u);
}

TEST_P(TagsTest, ChangeWaitReturnsAtOnceForAPendingChange) {
    int16_t a = Register("A");
    int16_t b = Register("B");
    std::vector<TagRef> tags = {Tag(KX_ANALOG, 0), Tag(KX_ANALOG, 9)};
    ASSERT_EQ(WriteShort(b, tags[1], 42), 0);
    // The wait does not take this as a start position as rt_change_read does: 99 lies beyond the
    // two tags, and the call still finds the change at position 1.
    uint32_t index = 99;
    int16_t value = 0;
    ASSERT_EQ(rt_change_wait(a, tags.data(), 2, &index, &value), 0);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(value, 42);
}

TEST_P(TagsTest, BlockedChangeWaitWakesOnAnotherThreadsWrite) {
    int16_t waiter = Register("WAITER");
    int16_t writer = Register("WRITER");
    TagRef t = Tag(KX_LONG, 4);
    std::atomic<int> result{-2};
    int32_t value = 0;
    std::thread th([&] {
        uint32_t index = 0;
        result = rt_change_wait(waiter, &t, 1, &index, &value);
    });
    // No handshake is needed. If the write comes before the thread blocks, the change is pending
    // and the wait returns at once; if it comes later, it wakes the wait. Both paths must deliver
    // 1234.
    ASSERT_EQ(WriteLong(writer, t, 1234), 0);
    th.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(value, 1234);
}

TEST_P(TagsTest, StopRequestWakesABlockedWaitWith27) {
    int16_t waiter = Register("WAITER");
    ASSERT_GT(waiter, 0);
    EXPECT_EQ(rt_test_stop(waiter), 0);
    TagRef t = Tag(KX_LONG, 4);
    std::atomic<int> result{-2}, error{0};
    std::thread th([&] {
        uint32_t index = 0;
        int32_t value = 0;
        result = rt_change_wait(waiter, &t, 1, &index, &value);
        // Has to be read in the waiting thread, straight after the failed call, to see that
        // thread's own error.
        error = rt_errno(waiter);
    });
    ASSERT_EQ(rt_request_stop(-1, "WAITER"), 0);
    th.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(error.load(), KX_ESTOP);
    // A thread whose latest call succeeded sees the task's latest error; one
    // whose latest call failed sees its own.
    EXPECT_EQ(rt_errno(waiter), KX_ESTOP) << "the waiting thread's error, seen from another";
    uint32_t index = 0;
    int32_t value = 0;
    // This failure becomes the main thread's own latest error, so rt_errno below answers KX_ENOMSG
    // here and no longer the waiter's KX_ESTOP.
    EXPECT_EQ(rt_change_read(waiter, &t, 1, &index, &value), -1);
    // The new thread fails with the id of OTHER but asks for the error of WAITER, and still gets
    // its own KX_ENOTASK. Its failure must not replace the main thread's KX_ENOMSG, checked after
    // the join.
    std::thread([&] {
        int16_t other = Register("OTHER");
        EXPECT_EQ(rt_find_task(other, "NOBODY"), -1);
        EXPECT_EQ(rt_errno(waiter), KX_ENOTASK) << "its own failure first";
    }).join();
    EXPECT_EQ(rt_errno(waiter), KX_ENOMSG);
    // The stop request is not used up by the wait it ended; it still stands for the task.
    EXPECT_EQ(rt_test_stop(waiter), 1);
    EXPECT_EQ(rt_request_stop(-1, "NOBODY"), -1);
    EXPECT_EQ(rt_errno(-1), KX_ENOTASK);
}

TEST_P(TagsTest, InvalidReferencesFailWith9) {
    int16_t id = Register("T");
    // Each reference lies just outside the range: types end at 5, digital indexes at 15, message
    // indexes at 7 and mailbox indexes at 3. The list of last valid tags further down is the other
    // side of these limits.
    const TagRef bad[] = {Tag(6, 0), Tag(KX_DIGITAL, 16), Tag(KX_MESSAGE, 8), Tag(KX_MAILBOX, 4),
                          Tag(KX_NO_TAG, KX_NO_TAG)};
    for (TagRef b : bad) {
        SCOPED_TRACE(testing::Message() << b.type << ":" << b.index);
        // The bad reference comes second, so one valid tag ahead of it must not let the call
        // through.
        TagRef tags[] = {Tag(KX_DIGITAL, 0), b};
        uint16_t types[2] = {};
        // The call fails as a whole but still fills in the type of the valid tag.
        EXPECT_NE(rt_get_tag_types(tags, 2, types, nullptr), 0);
        EXPECT_EQ(types[0], KX_DIGITAL);
        uint8_t values[48] = {};
        EXPECT_EQ(rt_read(id, tags, 2, values), -1);
        EXPECT_EQ(rt_errno(id), KX_EBADTAG);
        EXPECT_EQ(rt_write(id, tags, 2, values), -1);
        EXPECT_EQ(rt_errno(id), KX_EBADTAG);
        EXPECT_EQ(rt_forced_write(id, tags, 2, values), -1);
        EXPECT_EQ(rt_set_change(id, tags, 2), -1);
        EXPECT_EQ(rt_errno(id), KX_EBADTAG);
        uint32_t index = 0;
        EXPECT_EQ(rt_change_wait(id, tags, 2, &index, values), -1);
        EXPECT_EQ(rt_errno(id), KX_EBADTAG);
        EXPECT_EQ(rt_change_read(id, tags, 2, &index, values), -1);
        EXPECT_EQ(rt_errno(id), KX_EBADTAG);
        // The mailbox calls take a single tag, so they get the bad reference directly instead of
        // the pair.
        MailboxHeader h{};
        EXPECT_EQ(rt_read_mailbox(id, id, b, &h, 0), -1);
        EXPECT_EQ(rt_errno(id), KX_EBADTAG);
        EXPECT_EQ(rt_write_mailbox(id, id, b, &h), -1);
        EXPECT_EQ(rt_errno(id), KX_EBADTAG);
        int count = 0;
        EXPECT_EQ(rt_mailbox_count(id, b, &count), -1);
        EXPECT_EQ(rt_errno(id), KX_EBADTAG);
    }
    // Operations that do not suit the tag's type.
    TagRef mailbox = Tag(KX_MAILBOX, 0), digital = Tag(KX_DIGITAL, 0);
    int16_t v = 1;
    EXPECT_EQ(rt_write(id, &mailbox, 1, &v), -1);
    EXPECT_EQ(rt_errno(id), KX_EBADTAG);
    MailboxHeader h{};
    EXPECT_EQ(rt_write_mailbox(id, id, digital, &h), -1);
    EXPECT_EQ(rt_errno(id), KX_EBADTAG);

    // The last valid tag of each type, in type order, so the type returned at position i must be
    // i.
    TagRef all[] = {Tag(0, 15), Tag(1, 15), Tag(2, 15), Tag(3, 7), Tag(4, 15), Tag(5, 3)};
    uint16_t types[6] = {};
    ASSERT_EQ(rt_get_tag_types(all, 6, types, nullptr), 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(types[i], i);
    // Both result arrays may be null; the call then just checks the references.
    EXPECT_EQ(rt_get_tag_types(all, 6, nullptr, nullptr), 0);
}

TEST_P(TagsTest, MalformedArgumentsFailWith32) {
    int16_t id = Register("T");
    TagRef t = Tag(KX_LONG, 0);
    uint32_t index = 0;
    struct Case {
        const char* what;
        int result;
    };
    // The calls run while this array is being filled, so the loop sees nothing but their return
    // values. By then the error number belongs to the last one, which is why one call is repeated
    // below to check it.
    const Case cases[] = {
        {"read without values", rt_read(id, &t, 1, nullptr)},
        {"write without tags", rt_write(id, nullptr, 1, &index)},
        {"negative count", rt_read(id, &t, -1, &index)},
        {"wait without index", rt_change_wait(id, &t, 1, nullptr, &index)},
        {"read_mailbox without header", rt_read_mailbox(id, id, Tag(KX_MAILBOX, 0), nullptr, 0)},
        {"count without result", rt_mailbox_count(id, Tag(KX_MAILBOX, 0), nullptr)},
        {"options without buffer", rt_get_options(id, nullptr)},
        {"info without record", rt_get_task_info(id, nullptr)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, -1);
    }
    EXPECT_EQ(rt_read(id, &t, 1, nullptr), -1);
    EXPECT_EQ(rt_errno(id), KX_EBADARG);
    // This call takes no task id. Its error still shows through rt_errno(id), because a thread
    // whose latest call failed sees that failure first.
    EXPECT_EQ(rt_get_env(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(rt_errno(id), KX_EBADARG);
}

TEST_P(TagsTest, MessageTagsHold255CharactersAndReadsFitTheBuffer) {
    int16_t writer = Register("WRITER");
    int16_t reader = Register("READER");
    TagRef t = Tag(KX_MESSAGE, 2);
    std::string text(300, 'x');
    for (int i = 0; i < 300; ++i) text[i] = static_cast<char>('a' + i % 26);
    // With a size of 0 the length is not checked against a buffer, so 300 characters are accepted
    // and the tag keeps the first 255. With a size given, as in the record of size 10 and length
    // 20 below, a longer length is refused.
    KxMessageValue m{text.data(), 0, 300};
    ASSERT_EQ(rt_write(writer, &t, 1, &m), 0);

    char big[400];
    KxMessageValue r{big, sizeof big, 0};
    ASSERT_EQ(rt_read(reader, &t, 1, &r), 0);
    EXPECT_EQ(r.length, 255);
    EXPECT_EQ(std::string(big), text.substr(0, 255));

    // Ten bytes take nine characters and the terminator. The length reports the 9 copied, not the
    // 255 that the tag holds.
    char small[10];
    KxMessageValue s{small, sizeof small, 0};
    ASSERT_EQ(rt_read(reader, &t, 1, &s), 0);
    EXPECT_EQ(s.length, 9);
    EXPECT_EQ(std::string(small), text.substr(0, 9));

    // The change-wait hands a record pointing into the library's buffer.
    uint32_t index = 0;
    KxMessageValue w{};
    ASSERT_EQ(rt_change_wait(reader, &t, 1, &index, &w), 0);
    ASSERT_NE(w.text, nullptr);
    EXPECT_EQ(w.length, 255);
    EXPECT_EQ(std::string(w.text, w.length), text.substr(0, 255));
    EXPECT_EQ(w.text[255], '\0');

    // The same text again is no change; a length beyond its buffer is refused.
    ASSERT_EQ(rt_write(writer, &t, 1, &m), 0);
    EXPECT_NE(rt_change_read(reader, &t, 1, &index, &w), 0);
    KxMessageValue bad{text.data(), 10, 20};
    EXPECT_EQ(rt_write(writer, &t, 1, &bad), -1);
    EXPECT_EQ(rt_errno(writer), KX_EBADARG);
    // A null text is valid as long as the length is 0; it empties the tag.
    KxMessageValue empty{nullptr, 0, 0};
    ASSERT_EQ(rt_write(writer, &t, 1, &empty), 0);
    ASSERT_EQ(rt_read(reader, &t, 1, &r), 0);
    EXPECT_EQ(r.length, 0);
    EXPECT_STREQ(big, "");
}

TEST_P(TagsTest, CallsFromManyThreadsAtOnce) {
    int16_t writer = Register("WRITER");
    int16_t reader = Register("READER");
    constexpr int kThreads = 4, kWrites = 2000;
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        // The thread number is captured by value because the loop goes on changing k. Each thread
        // writes its own long and message tag, so the values of one tag come from one thread and
        // rise from 1 to 2000.
        threads.emplace_back([&, k] {
            TagRef t = Tag(KX_LONG, static_cast<uint16_t>(k));
            TagRef m = Tag(KX_MESSAGE, static_cast<uint16_t>(k));
            // Starts at 1, since a first write of 0 would not change a tag that starts at zero.
            for (int i = 1; i <= kWrites; ++i) {
                ASSERT_EQ(WriteLong(writer, t, i), 0);
                std::string s = std::to_string(i);
                KxMessageValue mv{s.data(), 0, static_cast<uint16_t>(s.size())};
                ASSERT_EQ(rt_write(writer, &m, 1, &mv), 0);
            }
        });
    }
    // The reader sees every tag reach its last value.
    std::vector<TagRef> tags;
    for (int k = 0; k < kThreads; ++k) tags.push_back(Tag(KX_LONG, static_cast<uint16_t>(k)));
    std::vector<int32_t> last(kThreads, 0);
    int done = 0;
    // Changes do not queue up: a flag tells that a tag changed, and the read takes its current
    // value, so the reader may miss values in between. The final write of each tag still leaves a
    // flag, so every tag reaches 2000.
    while (done < kThreads) {
        uint32_t index = 0;
        int32_t value = 0;
        ASSERT_EQ(rt_change_wait(reader, tags.data(), kThreads, &index, &value), 0);
        ASSERT_LT(index, static_cast<uint32_t>(kThreads));
        ASSERT_GE(value, last[index]) << "values of one tag only grow";
        // Counts a tag once, when it first shows its last value. If 2000 were delivered twice,
        // done would otherwise reach 4 while another tag was still behind.
        if (value == kWrites && last[index] != kWrites) ++done;
        last[index] = value;
    }
    for (auto& th : threads) th.join();
}

INSTANTIATE_TEST_SUITE_P(Backends, TagsTest,
                         ::testing::Values(BackendKind::Inproc, BackendKind::Daemon), BackendName);

}  // namespace
}  // namespace kxtest
