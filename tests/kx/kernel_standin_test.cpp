// Stand-in mailboxes, against every backend: a message forwarded to the
// backlog still counts for senders (count, value, queue full by messages and
// by bytes, the wait for an empty mailbox) until the backlog is set lower; a
// cut message is forwarded cut; the stand-in reader's end clears it all;
// the reader and task-name look-ups the bridge builds its stand-ins from.
#include <atomic>
#include <string>
#include <thread>

#include "kernel_fixture.h"
#include "kxkernel_private.h"

namespace kxtest {
namespace {

using StandInTest = KernelTest;

// Plays the sender, the bridge and the mailbox's reader against one mailbox and checks what the
// sender sees after each step. A post puts a message in the local queue, a forward moves it from
// there to the backlog, and a set-backlog call replaces the backlog's messages and bytes with the
// figures given. The number a sender reads is queue plus backlog, so a forward alone leaves it
// unchanged. The helpers below fold a call and its error number into one value, which lets the
// tests read as sequences of such steps.
const TagRef kMailbox = {KX_MAILBOX, 3};

// Returns 0 or the error number, never the raw -1. DATA is also filled on KX_ECUT, because a cut
// message is still handed over; on other errors it keeps its old text, so check the result before
// reading it. SIZE must not exceed the 256 bytes of the local buffer. READER 0 forwards without
// naming a reader.
int Forward(int16_t id, int16_t reader, std::string* data, uint16_t size = 256) {
    char buffer[256];
    MailboxHeader h{};
    h.data = buffer;
    h.buffer_size = size;
    const int rc = kx_mailbox_forward(id, reader, kMailbox, &h);
    if (rc == 0 || rt_errno(id) == KX_ECUT) data->assign(buffer, h.data_length);
    return rc == 0 ? 0 : rt_errno(id);
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A failed call is
// reported and usually leaves the -1, which no real count equals.
int Count(int16_t id) {
    int count = -1;
    EXPECT_EQ(rt_mailbox_count(id, kMailbox, &count), 0);
    return count;
}

int16_t Value(int16_t id) {
    int16_t v = -1;
    EXPECT_EQ(rt_read(id, &kMailbox, 1, &v), 0);
    return v;
}

// Nothing really sleeps here: with timeout 0 the call looks once, and KX_ETIMEOUT means a longer
// wait would have blocked. The error number is read only after a failure, so any other error gives
// false.
bool Sleeping(int16_t id) {
    return kx_mailbox_wait_empty(id, kMailbox, 0) != 0 && rt_errno(id) == KX_ETIMEOUT;
}

TEST_P(StandInTest, ForwardedMessagesCountUntilTheHomeReadsThem) {
    const int16_t sender = Register("SENDER");
    const int16_t bridge = Register("BRIDGE");
    const int16_t graph = Register("GRAPH");  // the stand-in reader
    for (const char* m : {"one", "two", "three"}) ASSERT_EQ(Post(sender, kMailbox, 1, m), 0);
    std::string data;
    ASSERT_EQ(Forward(bridge, graph, &data), 0);
    EXPECT_EQ(data, "one");
    ASSERT_EQ(Forward(bridge, graph, &data), 0);
    EXPECT_EQ(data, "two");
    EXPECT_EQ(Count(sender), 3) << "two in the backlog, one queued";
    EXPECT_EQ(Value(sender), 3);
    ASSERT_EQ(Forward(bridge, graph, &data), 0);
    EXPECT_EQ(Forward(bridge, graph, &data), KX_ENOMSG);
    EXPECT_EQ(Count(sender), 3);
    EXPECT_TRUE(Sleeping(sender)) << "no drain while the backlog holds messages";
    uint32_t index = 0;
    EXPECT_NE(ChangedAt(bridge, {kMailbox}, &index), 0)
        << "the change flag sees the local queue only";
    // The home reports: two read there, one still unread.
    ASSERT_EQ(kx_mailbox_set_backlog(bridge, kMailbox, 1, 24), 0);
    // The backlog went from 3 to 1 and the queue is empty, so 1 shows that the call sets the
    // figure; subtracting 1 would have left 2.
    EXPECT_EQ(Count(sender), 1);
    EXPECT_TRUE(Sleeping(sender));
    ASSERT_EQ(kx_mailbox_set_backlog(bridge, kMailbox, 0, 0), 0);
    EXPECT_EQ(Count(sender), 0);
    EXPECT_EQ(kx_mailbox_wait_empty(sender, kMailbox, 0), 0);
    EXPECT_EQ(kx_mailbox_reader(sender, kMailbox, nullptr), -1);
    int16_t reader = 0;
    ASSERT_EQ(kx_mailbox_reader(sender, kMailbox, &reader), 0);
    EXPECT_EQ(reader, graph) << "the stand-in reader owns the stand-in";
}

// A forward moves a message from the queue into the backlog: a count read
// meanwhile, by a sender or through the mailbox's value, holds it once.
TEST_P(StandInTest, ACountNeverHoldsAForwardedMessageTwice) {
    const int16_t sender = Register("SENDER");
    const int16_t bridge = Register("BRIDGE");
    const int16_t graph = Register("GRAPH");
    // Seven held plus the one extra post make exactly the limit of 8. Were a message counted in
    // queue and backlog at once, the counter could see 9 or the extra post could be refused.
    constexpr int kHeld = 7, kRounds = 3000;  // the fixture's limit is 8
    std::atomic<bool> done{false};
    std::atomic<int> most{0}, refused{0};
    std::thread counter([&] {
        while (!done.load()) {
            int n = Count(sender);
            n = std::max<int>(n, Value(sender));
            // Load and store need no compare-and-swap, as the counter thread is the only writer.
            if (n > most.load()) most = n;
        }
    });
    std::string data;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kHeld; ++i)
            if (Post(sender, kMailbox, 1, "m") != 0) ++refused;
        // The eighth fits while the seven move into the backlog.
        const bool eighth = round % 2 == 0;
        std::thread poster([&] {
            if (eighth && Post(sender, kMailbox, 1, "m") != 0) ++refused;
        });
        for (int i = 0; i < kHeld; ++i) Forward(bridge, graph, &data);
        poster.join();
        // The eighth message may arrive after the seven forwards have run, so what is left is
        // drained once the poster has ended.
        while (Forward(bridge, graph, &data) == 0) {
        }
        // Without this reset the 7 or 8 messages in the backlog would make the next round's posts
        // exceed the limit.
        ASSERT_EQ(kx_mailbox_set_backlog(bridge, kMailbox, 0, 0), 0);
    }
    done = true;
    counter.join();
    // An upper bound only: the polling thread may miss the moment when all 8 are held.
    EXPECT_LE(most.load(), kHeld + 1);
    EXPECT_EQ(refused.load(), 0);
}

TEST_P(StandInTest, TheBacklogCountsAgainstTheLimitAndTheStorage) {
    const int16_t sender = Register("SENDER");
    const int16_t graph = Register("GRAPH");
    // The fixture's limit is 8 messages.
    ASSERT_EQ(kx_mailbox_set_backlog(graph, kMailbox, 6, 6 * 16), 0);
    // 6 in the backlog plus "a" and "b" reach 8, so "c" is refused although the queue holds only
    // two.
    ASSERT_EQ(Post(sender, kMailbox, 1, "a"), 0);
    ASSERT_EQ(Post(sender, kMailbox, 1, "b"), 0);
    EXPECT_EQ(Post(sender, kMailbox, 1, "c"), -1);
    EXPECT_EQ(rt_errno(sender), KX_EFULL);
    std::string data;
    ASSERT_EQ(Forward(graph, graph, &data), 0);
    EXPECT_EQ(Post(sender, kMailbox, 1, "c"), -1) << "a forwarded message still takes its place";
    EXPECT_EQ(Count(sender), 8);
    ASSERT_EQ(kx_mailbox_set_backlog(graph, kMailbox, 8, KX_MAILBOX_BYTES), 0);
    EXPECT_EQ(Post(sender, kMailbox, 1, "d"), -1);
    // Few messages but the home's storage nearly full: only what fits.
    ASSERT_EQ(kx_mailbox_set_backlog(graph, kMailbox, 1, KX_MAILBOX_BYTES - 40), 0);
    // This forward adds "b" to the backlog's figures, so they are set again below to leave exactly
    // 40 bytes free.
    ASSERT_EQ(Forward(graph, graph, &data), 0);  // the queue is empty again
    ASSERT_EQ(kx_mailbox_set_backlog(graph, kMailbox, 1, KX_MAILBOX_BYTES - 40), 0);
    // With one message held the count limit is far off, so only the bytes can refuse this. Each
    // message takes 16 bytes besides its text: 40 + 16 = 56 is too much for 40, 8 + 16 = 24 is
    // not.
    EXPECT_EQ(Post(sender, kMailbox, 1, std::string(40, 'x')), -1) << "56 bytes do not fit in 40";
    EXPECT_EQ(rt_errno(sender), KX_EFULL);
    EXPECT_EQ(Post(sender, kMailbox, 1, std::string(8, 'x')), 0) << "24 bytes fit";
    struct Case {
        int messages, bytes, error;
        TagRef mailbox;
    };
    // Each case has one thing wrong, so the error number can be tied to it: a negative figure is a
    // bad argument, the wrong tag type or mailbox number a bad tag.
    for (const Case& c : {Case{-1, 0, KX_EBADARG, kMailbox}, Case{0, -1, KX_EBADARG, kMailbox},
                          Case{0, 0, KX_EBADTAG, Tag(KX_LONG, 1)},
                          Case{0, 0, KX_EBADTAG, Tag(KX_MAILBOX, 4)}}) {
        EXPECT_EQ(kx_mailbox_set_backlog(graph, c.mailbox, c.messages, c.bytes), -1);
        EXPECT_EQ(rt_errno(graph), c.error);
    }
}

TEST_P(StandInTest, ForwardingForNoReaderLeavesTheReaderAsItIs) {
    const int16_t sender = Register("SENDER");
    const int16_t bridge = Register("BRIDGE");
    for (const char* m : {"one", "two"}) ASSERT_EQ(Post(sender, kMailbox, 1, m), 0);
    std::string data;
    // Reader 0 still moves "one" to the backlog: one there and "two" queued give the count of 2
    // below.
    ASSERT_EQ(Forward(bridge, 0, &data), 0);
    int16_t reader = -1;
    ASSERT_EQ(kx_mailbox_reader(sender, kMailbox, &reader), 0);
    EXPECT_EQ(reader, 0) << "the home has no reader yet";
    EXPECT_EQ(Count(sender), 2);
    // A reader that ended stays ended: the count stays 0 until a task reads.
    const int16_t graph = Register("GRAPH");
    ASSERT_EQ(Forward(bridge, graph, &data), 0);
    ASSERT_EQ(rt_exit(graph), 0);
    ASSERT_EQ(Post(sender, kMailbox, 1, "three"), 0);
    ASSERT_EQ(Forward(bridge, 0, &data), 0);
    EXPECT_EQ(data, "three");
    // Unlike the first forward for reader 0, this one is not counted, because the mailbox's last
    // reader has ended. The 0 also shows that nothing forwarded earlier is left over.
    EXPECT_EQ(Count(sender), 0);
}

// KX_ECUT is an error return, yet the message has left the queue: the second forward finds none
// and the count stays 1. A caller must use the cut text, since a retry can't fetch the rest.
TEST_P(StandInTest, ACutMessageIsForwardedCutAndCounted) {
    const int16_t sender = Register("SENDER");
    const int16_t graph = Register("GRAPH");
    ASSERT_EQ(Post(sender, kMailbox, 1, "a longer message"), 0);
    std::string data;
    EXPECT_EQ(Forward(graph, graph, &data, 4), KX_ECUT);
    EXPECT_EQ(data, "a lo");
    EXPECT_EQ(Count(sender), 1);
    EXPECT_EQ(Forward(graph, graph, &data), KX_ENOMSG);
}

TEST_P(StandInTest, TheStandInReadersEndEmptiesQueueAndBacklog) {
    const int16_t sender = Register("SENDER");
    const int16_t graph = Register("GRAPH");
    for (const char* m : {"one", "two"}) ASSERT_EQ(Post(sender, kMailbox, 1, m), 0);
    std::string data;
    ASSERT_EQ(Forward(graph, graph, &data), 0);
    ASSERT_EQ(Count(sender), 2);
    // At this point "one" is in the backlog and "two" in the queue; the reader's exit has to drop
    // both for the count to reach 0.
    ASSERT_EQ(rt_exit(graph), 0);
    EXPECT_EQ(Count(sender), 0);
    EXPECT_EQ(kx_mailbox_wait_empty(sender, kMailbox, 0), 0);
    int16_t reader = -1;
    ASSERT_EQ(kx_mailbox_reader(sender, kMailbox, &reader), 0);
    EXPECT_EQ(reader, 0);
    // Sent afterwards: waits for the next reader, who finds no old backlog.
    ASSERT_EQ(Post(sender, kMailbox, 1, "three"), 0);
    const int16_t again = Register("GRAPH");
    ASSERT_EQ(Forward(again, again, &data), 0);
    EXPECT_EQ(data, "three");
    // Only "three" is counted; had the backlog of the ended reader survived, this would be 2.
    // Naming a live reader in the forward makes the mailbox count again.
    EXPECT_EQ(Count(sender), 1);
}

TEST_P(StandInTest, TaskNamesAndReaders) {
    const int16_t task = Register("CHART SERVER");
    int16_t reader = -1;
    ASSERT_EQ(kx_mailbox_reader(task, kMailbox, &reader), 0);
    EXPECT_EQ(reader, 0) << "nobody has read it";
    char name[32] = "";
    ASSERT_EQ(kx_task_name(task, task, name, sizeof name), 0);
    EXPECT_STREQ(name, "CHART SERVER");
    // Room for five characters and the NUL: a name that is too long is cut and still returns 0, so
    // a caller can't tell from the result.
    char small[6] = "";
    ASSERT_EQ(kx_task_name(task, task, small, sizeof small), 0);
    EXPECT_STREQ(small, "CHART");
    const int16_t gone = Register("GONE");
    ASSERT_EQ(rt_exit(gone), 0);
    EXPECT_EQ(kx_task_name(task, gone, name, sizeof name), -1);
    EXPECT_EQ(rt_errno(task), KX_ENOTASK);
    EXPECT_EQ(kx_task_name(task, task, nullptr, 8), -1);
    EXPECT_EQ(rt_errno(task), KX_EBADARG);
    EXPECT_EQ(kx_task_name(task, task, name, 0), -1);
    EXPECT_EQ(rt_errno(task), KX_EBADARG);
    EXPECT_EQ(kx_mailbox_reader(task, Tag(KX_FLOAT, 0), &reader), -1);
    EXPECT_EQ(rt_errno(task), KX_EBADTAG);
}

// Runs every test above once per backend, so an expectation has to hold for both of them.
INSTANTIATE_TEST_SUITE_P(Backends, StandInTest,
                         ::testing::Values(BackendKind::Inproc, BackendKind::Daemon), BackendName);

}  // namespace
}  // namespace kxtest
