// Mailbox queues: level trigger, cut-but-removed messages, stamping of the
// sender, full and empty queues, owners, large messages and the ring's
// wrap-around, against every backend.
#include <atomic>
#include <cstring>
#include <thread>

#include "kernel_fixture.h"

namespace kxtest {
namespace {

using MailboxTest = KernelTest;

// Checks mailbox queues on both backends: Post from the fixture sends, Take reads and removes the
// oldest message, and the change calls report a mailbox for as long as it holds something. The
// first task to read a mailbox becomes its owner, and that task's end decides what happens to
// messages left behind. The default setup allows 8 messages per mailbox; tests that need another
// limit call Restart before registering tasks, since the new kernel knows none of the old ones.
const TagRef kMailbox = {KX_MAILBOX, 1};

int Take(int16_t id, TagRef mailbox, std::string* data, MailboxHeader* out = nullptr,
         uint16_t size = 8192) {
    // A vector of size 0 may give a null pointer, so one byte is kept even when the header states
    // a buffer of 0.
    std::vector<char> buffer(size ? size : 1);
    MailboxHeader h{};
    h.data = buffer.data();
    h.buffer_size = size;
    int rc = rt_read_mailbox(id, id, mailbox, &h, 0);
    // A cut message still delivers its first bytes, so it fills data as a success does. After any
    // other failure data keeps its old content.
    if (rc == 0 || rt_errno(id) == KX_ECUT) data->assign(buffer.data(), h.data_length);
    if (out) *out = h;
    return rc;
}

TEST_P(MailboxTest, QueueCountsAsChangedWhileItHoldsMessages) {
    int16_t sender = Register("SENDER");
    int16_t owner = Register("OWNER");
    std::vector<TagRef> tags = {Tag(KX_LONG, 0), kMailbox};
    uint32_t index = 0;
    // The queue is empty and the long tag was never written, so nothing counts as changed yet.
    EXPECT_NE(ChangedAt(owner, tags, &index), 0);
    ASSERT_EQ(Post(sender, kMailbox, 7, "one"), 0);
    ASSERT_EQ(Post(sender, kMailbox, 7, "two"), 0);
    for (int i = 0; i < 3; ++i) {
        int16_t count = 0;
        ASSERT_EQ(ChangedAt(owner, tags, &index, &count), 0) << "level, not edge";
        // Position of the mailbox in tags, not its tag index, although both happen to be 1.
        EXPECT_EQ(index, 1u);
        EXPECT_EQ(count, 2);
    }
    // A plain read of a mailbox tag gives the number of queued messages and removes none.
    int16_t count = 0;
    ASSERT_EQ(rt_read(owner, &kMailbox, 1, &count), 0);
    EXPECT_EQ(count, 2);
    std::string data;
    ASSERT_EQ(Take(owner, kMailbox, &data), 0);
    EXPECT_EQ(data, "one");
    // One message is left, so the mailbox still counts as changed after the first was taken.
    EXPECT_EQ(ChangedAt(owner, tags, &index), 0);
    ASSERT_EQ(Take(owner, kMailbox, &data), 0);
    EXPECT_EQ(data, "two");
    EXPECT_NE(ChangedAt(owner, tags, &index), 0);
    EXPECT_EQ(Take(owner, kMailbox, &data), -1);
    EXPECT_EQ(rt_errno(owner), KX_ENOMSG);
}

TEST_P(MailboxTest, BlockedWaitWakesOnAPost) {
    int16_t sender = Register("SENDER");
    int16_t owner = Register("OWNER");
    // -2 is neither success nor the -1 of a failed call, so the check below sees a real result.
    std::atomic<int> result{-2};
    std::thread th([&] {
        uint32_t index = 0;
        int16_t count = 0;
        result = rt_change_wait(owner, &kMailbox, 1, &index, &count);
    });
    // The test does not wait for the thread to sleep first. If the post wins the race, the wait
    // finds the message queued and returns at once.
    ASSERT_EQ(Post(sender, kMailbox, 1, "wake"), 0);
    th.join();
    EXPECT_EQ(result.load(), 0);
}

TEST_P(MailboxTest, MessageLargerThanTheBufferIsCutAndRemoved) {
    int16_t sender = Register("SENDER");
    int16_t owner = Register("OWNER");
    ASSERT_EQ(Post(sender, kMailbox, 3, "0123456789"), 0);
    ASSERT_EQ(Post(sender, kMailbox, 4, "next"), 0);
    std::string data;
    MailboxHeader h{};
    EXPECT_EQ(Take(owner, kMailbox, &data, &h, 4), -1);
    EXPECT_EQ(rt_errno(owner), KX_ECUT);
    // Reports the bytes delivered, not the ten that were sent.
    EXPECT_EQ(h.data_length, 4);
    EXPECT_EQ(h.type, 3);
    EXPECT_EQ(data, "0123");
    int count = -1;
    ASSERT_EQ(rt_mailbox_count(owner, kMailbox, &count), 0);
    EXPECT_EQ(count, 1) << "the cut message is gone";
    ASSERT_EQ(Take(owner, kMailbox, &data), 0);
    EXPECT_EQ(data, "next");
    // A zero-size buffer takes no bytes and still removes the message.
    ASSERT_EQ(Post(sender, kMailbox, 5, "abc"), 0);
    EXPECT_EQ(Take(owner, kMailbox, &data, &h, 0), -1);
    // With room for 0 bytes, "abc" is cut to length 0; the count below shows that it has left the
    // queue all the same.
    EXPECT_EQ(h.data_length, 0);
    ASSERT_EQ(rt_mailbox_count(owner, kMailbox, &count), 0);
    EXPECT_EQ(count, 0);
}

TEST_P(MailboxTest, HeaderCarriesTypeReplyAndTheRealSender) {
    int16_t sender = Register("SENDER");
    int16_t owner = Register("OWNER");
    char payload[] = "xyz";
    MailboxHeader h{};
    h.data = payload;
    h.data_length = 3;
    // On a write this bounds data_length: the array is 4 bytes with its terminating zero, so 3 is
    // accepted and the 10 tried below is refused.
    h.buffer_size = sizeof payload;
    h.reply = Tag(KX_MAILBOX, 2);
    h.type = 0x1234;
    h.sender = 999;  // not trusted
    ASSERT_EQ(rt_write_mailbox(sender, owner, kMailbox, &h), 0);
    payload[0] = 'Q';  // the kernel copied the data before returning
    std::string data;
    MailboxHeader r{};
    r.zero16 = 5;
    r.zero32 = 6;
    ASSERT_EQ(Take(owner, kMailbox, &data, &r), 0);
    EXPECT_EQ(data, "xyz");
    EXPECT_EQ(r.type, 0x1234);
    EXPECT_EQ(r.reply.type, KX_MAILBOX);
    EXPECT_EQ(r.reply.index, 2);
    EXPECT_EQ(r.sender, static_cast<uint16_t>(sender));
    EXPECT_EQ(r.zero16, 0);
    EXPECT_EQ(r.zero32, 0u);

    MailboxHeader bad = h;
    bad.data_length = 10;  // beyond its stated buffer
    EXPECT_EQ(rt_write_mailbox(sender, owner, kMailbox, &bad), -1);
    EXPECT_EQ(rt_errno(sender), KX_EBADARG);
    // The length is still 10, so this header promises data that a null pointer cannot supply.
    bad.data = nullptr;
    bad.buffer_size = 0;
    EXPECT_EQ(rt_write_mailbox(sender, owner, kMailbox, &bad), -1);
    EXPECT_EQ(rt_errno(sender), KX_EBADARG);
}

TEST_P(MailboxTest, FullQueueRefusesWith30) {
    int16_t sender = Register("SENDER");
    // Messages "0" to "7" use up the default limit of 8, so the next post is one too many.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Post(sender, kMailbox, 1, std::to_string(i)), 0);
    EXPECT_EQ(Post(sender, kMailbox, 1, "overflow"), -1);
    EXPECT_EQ(rt_errno(sender), KX_EFULL);
    int16_t owner = Register("OWNER");
    std::string data;
    ASSERT_EQ(Take(owner, kMailbox, &data), 0);
    EXPECT_EQ(data, "0");
    // Taking one message freed one place, so the same sender succeeds without any reset.
    EXPECT_EQ(Post(sender, kMailbox, 1, "8"), 0);
}

TEST_P(MailboxTest, QueueIsEmptiedWhenItsOwnerEnds) {
    int16_t sender = Register("SENDER");
    int16_t owner = Register("OWNER");
    ASSERT_EQ(Post(sender, kMailbox, 1, "a"), 0);
    std::string data;
    ASSERT_EQ(Take(owner, kMailbox, &data), 0);  // first reader owns the mailbox
    ASSERT_EQ(Post(sender, kMailbox, 1, "b"), 0);
    ASSERT_EQ(Post(sender, kMailbox, 1, "c"), 0);
    ASSERT_EQ(rt_exit(owner), 0);
    int count = -1;
    ASSERT_EQ(rt_mailbox_count(sender, kMailbox, &count), 0);
    EXPECT_EQ(count, 0);
    // The next reader starts after what was left: "b" and "c" are gone.
    ASSERT_EQ(Post(sender, kMailbox, 1, "d"), 0);
    int16_t next = Register("NEXT");
    ASSERT_EQ(Take(next, kMailbox, &data), 0);
    EXPECT_EQ(data, "d");
    EXPECT_EQ(Take(next, kMailbox, &data), -1);
    // A queue its ended reader left full takes new sends at once.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Post(sender, kMailbox, 1, std::to_string(i)), 0);
    // NEXT owns the mailbox and leaves eight messages, the full limit. They must stop counting at
    // its exit, or the post below would fail with KX_EFULL.
    ASSERT_EQ(rt_exit(next), 0);
    ASSERT_EQ(Post(sender, kMailbox, 1, "after"), 0);
    int16_t last = Register("LAST");
    ASSERT_EQ(Take(last, kMailbox, &data), 0);
    EXPECT_EQ(data, "after");
    // A mailbox no one read keeps its messages when other tasks end.
    ASSERT_EQ(Post(sender, Tag(KX_MAILBOX, 2), 1, "kept"), 0);
    int16_t other = Register("OTHER");
    ASSERT_EQ(rt_exit(other), 0);
    ASSERT_EQ(rt_mailbox_count(sender, Tag(KX_MAILBOX, 2), &count), 0);
    EXPECT_EQ(count, 1);
}

// Timing decides here: messages queued before the reader's exit are dropped, while those sent
// after it wait for the next reader, even though the count shows 0 until then.
TEST_P(MailboxTest, MailboxWhoseReaderEndedCountsZeroAndKeepsSendsForTheNextReader) {
    int16_t sender = Register("SENDER");
    int16_t owner = Register("OWNER");
    std::string data;
    EXPECT_EQ(Take(owner, kMailbox, &data), -1);  // the first read makes OWNER the reader
    ASSERT_EQ(rt_exit(owner), 0);
    // A sender polling for an empty mailbox never waits on a reader that is gone...
    ASSERT_EQ(Post(sender, kMailbox, 1, "first"), 0);
    ASSERT_EQ(Post(sender, kMailbox, 1, "second"), 0);
    int count = -1;
    ASSERT_EQ(rt_mailbox_count(sender, kMailbox, &count), 0);
    EXPECT_EQ(count, 0);
    // ...and a restarted reader still gets what was sent meanwhile.
    int16_t again = Register("OWNER");
    ASSERT_EQ(Take(again, kMailbox, &data), 0);
    EXPECT_EQ(data, "first");
    // OWNER has a live task again, so the count now shows the one message still waiting.
    ASSERT_EQ(rt_mailbox_count(sender, kMailbox, &count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(Take(again, kMailbox, &data), 0);
    EXPECT_EQ(data, "second");
}

TEST_P(MailboxTest, LargeMessagesAndWrapAroundKeepEveryByte) {
    KernelSetup setup;
    // High enough that the number of messages cannot cause a refusal; each post in this test must
    // succeed.
    setup.mailbox_limit = 4096;
    Restart(setup);
    int16_t sender = Register("SENDER");
    int16_t owner = Register("OWNER");
    // Sizes chosen so records of many lengths cross the end of the ring.
    const uint16_t sizes[] = {8192, 6912, 1, 0, 200, 65535, 7, 4093};
    uint32_t sent = 0, received = 0;
    auto make = [](uint32_t n, uint16_t size) {
        std::string s(size, '\0');
        // The bytes depend on both message number and position: message 1 starts with 131, message
        // 2 with 262 & 0xFF = 6. Data shifted or taken from another message therefore fails the
        // comparison.
        for (uint16_t i = 0; i < size; ++i) s[i] = static_cast<char>((n * 131 + i) & 0xFF);
        return s;
    };
    std::vector<char> buffer(65535);
    // Each round posts three and takes two or four in turn, so the backlog swings between one and
    // zero and never exceeds four messages. In 400 rounds 1200 messages, about 12.7 million bytes,
    // pass through the queue.
    for (int round = 0; round < 400; ++round) {
        for (int k = 0; k < 3; ++k, ++sent) {
            uint16_t size = sizes[sent % 8];
            std::string s = make(sent, size);
            ASSERT_EQ(Post(sender, kMailbox, static_cast<uint16_t>(sent), s), 0) << sent;
        }
        for (int k = 0; k < (round % 2 ? 4 : 2) && received < sent; ++k, ++received) {
            MailboxHeader h{};
            h.data = buffer.data();
            h.buffer_size = 65535;
            ASSERT_EQ(rt_read_mailbox(owner, owner, kMailbox, &h, 0), 0) << received;
            // The receiver works out size and content from its own counter, so a lost or repeated
            // message shows up at once.
            uint16_t size = sizes[received % 8];
            ASSERT_EQ(h.data_length, size);
            ASSERT_EQ(h.type, static_cast<uint16_t>(received));
            ASSERT_EQ(std::string(buffer.data(), size), make(received, size)) << received;
        }
    }
}

TEST_P(MailboxTest, QueueFullOfBytesRefusesWith30) {
    KernelSetup setup;
    // Far above the 100 posts the loop permits, so the refusal must come from the bytes and not
    // from the message count.
    setup.mailbox_limit = 4096;
    Restart(setup);
    int16_t sender = Register("SENDER");
    std::string big(60000, 'b');
    int posted = 0;
    while (Post(sender, kMailbox, 1, big) == 0) ASSERT_LT(++posted, 100);
    EXPECT_EQ(rt_errno(sender), KX_EFULL);
    // 16 * 60000 is 960000 bytes, a little under 1048576, which leaves slack for anything stored
    // beside the data.
    EXPECT_GE(posted, 16) << "a mailbox holds at least 1 MiB";
    EXPECT_EQ(Post(sender, kMailbox, 1, "small"), 0) << "space left for a small one";
}

TEST_P(MailboxTest, OneProducerOneConsumerThreadsLoseNothing) {
    KernelSetup setup;
    // Small beside 20000 messages, so a producer that gets ahead meets a full queue and its retry
    // path is used.
    setup.mailbox_limit = 64;
    Restart(setup);
    int16_t sender = Register("SENDER");
    int16_t owner = Register("OWNER");
    constexpr uint32_t kMessages = 20000;
    std::thread producer([&] {
        for (uint32_t i = 0; i < kMessages;) {
            // The message is the raw 4 bytes of the counter, which the consumer copies back into
            // an integer of the same size.
            std::string s(reinterpret_cast<const char*>(&i), sizeof i);
            if (Post(sender, kMailbox, 1, s) == 0) {
                // The counter moves only after an accepted post, so a refused number is sent again
                // and the sequence stays unbroken.
                ++i;
            } else {
                ASSERT_EQ(rt_errno(sender), KX_EFULL);
                std::this_thread::yield();
            }
        }
    });
    for (uint32_t expect = 0; expect < kMessages;) {
        uint32_t index = 0;
        int16_t count = 0;
        ASSERT_EQ(rt_change_wait(owner, &kMailbox, 1, &index, &count), 0);
        std::string data;
        // Drains the queue after each wake-up, since one wake-up may stand for many messages.
        while (Take(owner, kMailbox, &data) == 0) {
            uint32_t got = 0;
            ASSERT_EQ(data.size(), sizeof got);
            std::memcpy(&got, data.data(), sizeof got);
            ASSERT_EQ(got, expect);
            ++expect;
        }
        // Only an empty queue may end the drain; any other error would otherwise pass for it and
        // the loop would go back to waiting.
        ASSERT_EQ(rt_errno(owner), KX_ENOMSG);
    }
    producer.join();
}

// Runs each test once per backend, and BackendName puts Inproc or Daemon into its name so a
// failure shows which one.
INSTANTIATE_TEST_SUITE_P(Backends, MailboxTest,
                         ::testing::Values(BackendKind::Inproc, BackendKind::Daemon), BackendName);

}  // namespace
}  // namespace kxtest
