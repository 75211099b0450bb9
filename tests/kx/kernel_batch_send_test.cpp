// Batched mailbox sends against every backend: each case sends the same
// messages one by one into one mailbox and as one batch into another, from
// the same starting state, and both must queue the same records in the same
// order and fail at the same message with the same error. A waiter sees a
// batch arrive whole.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "kxkernel_private.h"

namespace kxtest {
namespace {

using BatchSendTest = KernelTest;

// Both mailboxes get the same traffic: kSingle by single sends, as the reference, and kBatch by
// the batch call.
const TagRef kSingle = {KX_MAILBOX, 1};
const TagRef kBatch = {KX_MAILBOX, 2};

// One message of a case: LENGTH bytes of a pattern, or no data at all.
struct Msg {
    uint16_t length;
    uint16_t type;
    bool null_data = false;
};

struct Record {
    uint16_t type;
    uint16_t sender;
    TagRef reply;
    std::string data;
    bool operator==(const Record& o) const {
        return type == o.type && sender == o.sender && reply.type == o.reply.type &&
               reply.index == o.reply.index && data == o.data;
    }
};

std::string Pattern(size_t n, size_t seed) {
    std::string s(n, '\0');
    // Seed 1 gives "bipw" for 4 bytes (offsets 1, 8, 15, 22). As 7 and 26 share no factor, the
    // letters repeat only after 26 bytes; with the message's index as seed, neighbours differ, so
    // swapped or shifted data shows.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

// Headers of MSGS over the buffers in DATA (kept alive by the caller).
std::vector<MailboxHeader> Headers(const std::vector<Msg>& msgs, std::vector<std::string>* data) {
    data->clear();
    // The strings are all in place before the first data() pointer is taken below: a growing
    // vector moves its strings, and a short string may keep its bytes inside the object, so
    // earlier pointers would dangle.
    for (size_t i = 0; i < msgs.size(); ++i) data->push_back(Pattern(msgs[i].length, i));
    std::vector<MailboxHeader> hs(msgs.size());
    for (size_t i = 0; i < msgs.size(); ++i) {
        hs[i] = MailboxHeader{};
        hs[i].data = msgs[i].null_data ? nullptr : (*data)[i].data();
        hs[i].data_length = msgs[i].length;
        hs[i].type = msgs[i].type;
        hs[i].reply = TagRef{KX_MAILBOX, static_cast<uint16_t>(i % 3)};
    }
    return hs;
}

std::vector<Record> Drain(int16_t id, TagRef mailbox) {
    std::vector<Record> out;
    // 65535 is the largest length a 16-bit field can hold, so the buffer fits the longest message.
    // With timeout 0 the loop ends at the first failed read, as on an empty mailbox.
    std::vector<char> buffer(65535);
    for (;;) {
        MailboxHeader h{};
        h.data = buffer.data();
        h.buffer_size = static_cast<uint16_t>(buffer.size());
        if (rt_read_mailbox(id, id, mailbox, &h, 0) != 0) break;
        out.push_back(Record{h.type, h.sender, h.reply, std::string(buffer.data(), h.data_length)});
    }
    return out;
}

// The header offers no buffer, so a filler of 60000 bytes cannot be copied out; KX_ECUT therefore
// counts as taken.
int TakeOne(int16_t id, TagRef mailbox) {
    MailboxHeader h{};
    return rt_read_mailbox(id, id, mailbox, &h, 0) == 0 || rt_errno(id) == KX_ECUT ? 0 : -1;
}

// Sends HS one by one: the messages queued and the error that stopped it.
int SendEach(int16_t id, TagRef mailbox, std::vector<MailboxHeader>& hs, int* error) {
    *error = 0;
    for (size_t i = 0; i < hs.size(); ++i) {
        if (rt_write_mailbox(id, id, mailbox, &hs[i]) != 0) {
            *error = rt_errno(id);
            // The index of the refused message is also the number queued before it: a refusal of
            // hs[15] returns 15.
            return static_cast<int>(i);
        }
    }
    return static_cast<int>(hs.size());
}

TEST_P(BatchSendTest, QueuesWhatOneByOneSendsQueue) {
    KernelSetup setup;
    setup.mailbox_limit = 40;
    Restart(setup);
    const std::vector<Msg> big(17, Msg{65535, 9});  // 15 fill the ring by bytes
    std::vector<Msg> many;
    // These 45 messages hold only 2970 bytes together, so the limit of 40 stops them; the 17 big
    // ones stay below 40, so there the bytes decide.
    for (int i = 0; i < 45; ++i) many.push_back(Msg{static_cast<uint16_t>(i * 3), 2});
    struct Case {
        const char* what;
        int before;   // messages of 60000 bytes queued first (the ring's tail moves on)
        int waiting;  // of those, left waiting; the others are taken
        std::vector<Msg> msgs;
        int queued;
        int error;
    };
    // Waiting messages use up the same room as new ones: 3 waiting leave 37 of the 40 places, and
    // 2 waiting fillers leave room for 13 big messages instead of 15.
    const Case cases[] = {
        {"sizes and types", 0, 0, {{0, 1}, {1, 2}, {7, 3}, {8, 4}, {9, 5}, {6912, 0x0C0E}}, 6, 0},
        {"across the end of the ring", 14, 0, {{60000, 1}, {60000, 2}, {30000, 3}, {5, 4}}, 4, 0},
        {"full by count", 0, 0, many, 40, KX_EFULL},
        {"full by count behind waiting ones", 3, 3, many, 37, KX_EFULL},
        {"full by bytes", 0, 0, big, 15, KX_EFULL},
        {"full by bytes across the end", 9, 2, big, 13, KX_EFULL},
        {"a message without data", 0, 0, {{4, 1}, {4, 2, true}, {4, 3}}, 1, KX_EBADARG},
        {"nothing", 0, 0, {}, 0, 0},
    };
    const int16_t sender = Register("SENDER");
    const int16_t reader = Register("READER");
    // The cases share the mailboxes without a restart between them; the two drains at the end of a
    // case empty both for the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (TagRef mb : {kSingle, kBatch}) {
            const std::string filler = Pattern(60000, 1);
            for (int i = 0; i < c.before; ++i) ASSERT_EQ(Post(sender, mb, 99, filler), 0);
            // With 9 before and 2 waiting, 7 fillers are taken again.
            for (int i = 0; i < c.before - c.waiting; ++i) ASSERT_EQ(TakeOne(reader, mb), 0);
        }
        std::vector<std::string> data;
        std::vector<MailboxHeader> hs = Headers(c.msgs, &data);
        int error = 0;
        const int queued = SendEach(sender, kSingle, hs, &error);
        EXPECT_EQ(queued, c.queued);
        EXPECT_EQ(error, c.error);
        int written = -1;
        // A batch that stops partway returns -1 yet keeps what it queued: in "full by count"
        // written is 40.
        const int rc = kx_write_mailbox_batch(sender, reader, kBatch, hs.data(),
                                              static_cast<int>(hs.size()), &written);
        EXPECT_EQ(rc, c.error == 0 ? 0 : -1);
        if (rc != 0) {
            EXPECT_EQ(rt_errno(sender), c.error);
        }
        EXPECT_EQ(written, queued);
        const std::vector<Record> one = Drain(reader, kSingle);
        const std::vector<Record> batch = Drain(reader, kBatch);
        // Ties the reference to a known number, such as 2 waiting + 13 queued = 15; two equally
        // short drains would pass the comparison below.
        EXPECT_EQ(one.size(), static_cast<size_t>(c.waiting + queued));
        EXPECT_TRUE(one == batch) << one.size() << " against " << batch.size() << " records";
    }
}

TEST_P(BatchSendTest, RefusesBadArgumentsBeforeSendingAny) {
    const int16_t sender = Register("SENDER");
    // All zero, so no data and length 0. That is a valid message, as the last send of this test
    // shows, unlike the 4-byte message without data in the test above.
    MailboxHeader h{};
    struct Case {
        const char* what;
        int16_t id;
        TagRef mailbox;
        const MailboxHeader* headers;
        int count;
        int error;
    };
    // Each row spoils one argument. The error is read back under the id that was passed, even for
    // 0x7F00, which is not a live task.
    const Case cases[] = {
        {"negative count", sender, kBatch, &h, -1, KX_EBADARG},
        {"no headers", sender, kBatch, nullptr, 2, KX_EBADARG},
        {"not a mailbox", sender, Tag(KX_LONG, 1), &h, 1, KX_EBADTAG},
        {"no such mailbox", sender, Tag(KX_MAILBOX, 4), &h, 1, KX_EBADTAG},
        {"not a live task", 0x7F00, kBatch, &h, 1, KX_EUNREGISTERED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int written = -1;
        EXPECT_EQ(kx_write_mailbox_batch(c.id, c.id, c.mailbox, c.headers, c.count, &written), -1);
        EXPECT_EQ(rt_errno(c.id), c.error);
        EXPECT_EQ(written, 0);
    }
    // Counted before the valid send below, which queues a message of its own.
    int count = -1;
    ASSERT_EQ(rt_mailbox_count(sender, kBatch, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(kx_write_mailbox_batch(sender, sender, kBatch, &h, 1, nullptr), 0)
        << "WRITTEN optional";
}

TEST_P(BatchSendTest, AWaiterSeesTheBatchArriveWhole) {
    const int16_t sender = Register("SENDER");
    const int16_t reader = Register("READER");
    // 0 means the thread has not started yet. count and rc need no atomics, as the test reads them
    // only after join().
    std::atomic<int> tid{0};
    int16_t count = 0;
    int rc = -1;
    std::thread th([&] {
        tid = CurrentThreadId();
        uint32_t index = 0;
        rc = rt_change_wait(reader, &kBatch, 1, &index, &count);
    });
    while (tid.load() == 0) std::this_thread::yield();
    // Noted before the batch goes out: a waiter that came late could find all 5 messages even if
    // they had been queued one by one, and the count would prove nothing.
    const bool asleep = ThreadAsleep(tid.load());
    std::vector<std::string> data;
    std::vector<MailboxHeader> hs = Headers({{3, 1}, {4, 2}, {5, 3}, {6, 4}, {7, 5}}, &data);
    int written = 0;
    EXPECT_EQ(kx_write_mailbox_batch(sender, reader, kBatch, hs.data(), 5, &written), 0);
    th.join();
    EXPECT_TRUE(asleep);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(count, 5) << "readable together, not one by one";
}

// Runs the three tests above once per backend, so both must show the same counts, errors and
// wake-ups.
INSTANTIATE_TEST_SUITE_P(Backends, BatchSendTest,
                         ::testing::Values(BackendKind::Inproc, BackendKind::Daemon), BackendName);

}  // namespace
}  // namespace kxtest
