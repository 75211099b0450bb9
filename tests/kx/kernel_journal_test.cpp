// The change journal against every backend: journaled writes in write order
// with their writer and forced bit, nothing for other tags or unchanged
// values, one reader at a time, a sleeping reader woken by a write, the
// overrun of a reader that fell behind, and concurrent writers losing no
// entry.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "kxkernel_private.h"

namespace kxtest {
namespace {

using JournalTest = KernelTest;
using Clock = std::chrono::steady_clock;

// Checks the change journal on both backends: a reader task opens it over a set of tag ranges,
// writes follow, and kx_journal_read moves the reader's cursor past the entries it hands out. The
// ranges here cover float tags 0 to 3, digital tag 5 and message tag 2, and the tests choose tags
// inside or just outside them. Sequence numbers carry most of the proof, since a lost, repeated or
// unwanted entry would shift them. Tests of a sleeping read run it in a second thread and act once
// that thread is seen asleep.
const KxTagRange kExported[] = {{{KX_FLOAT, 0}, 4}, {{KX_DIGITAL, 5}, 1}, {{KX_MESSAGE, 2}, 1}};

// The parts of an entry that depend on the write; seq follows from the position in the list and is
// checked apart.
struct Seen {
    TagRef tag;
    uint16_t writer;
    uint16_t flags;
};

// Every entry after *CURSOR that is there (or comes within TIMEOUT_MS).
std::vector<KxJournalEntry> ReadAll(int16_t id, uint64_t* cursor, int timeout_ms = 0) {
    std::vector<KxJournalEntry> all;
    KxJournalEntry batch[64];
    int n = 0;
    // Any nonzero result ends the loop, an error as well as a timeout, so callers must check how
    // many entries came back. The timeout applies to each read, not to the whole collection.
    while (kx_journal_read(id, cursor, batch, 64, &n, timeout_ms) == 0)
        all.insert(all.end(), batch, batch + n);
    return all;
}

TEST_P(JournalTest, HandsJournaledWritesInOrderWithWriterAndForcedBit) {
    const int16_t bridge = Register("BRIDGE");
    const int16_t feeder = Register("FEEDER");
    // A start value other than 0 shows that the open sets the cursor itself.
    uint64_t cursor = 99;
    ASSERT_EQ(kx_journal_open(bridge, kExported, 3, &cursor), 0);
    EXPECT_EQ(cursor, 0u);
    const TagRef xs[3] = {{KX_FLOAT, 0}, {KX_FLOAT, 1}, {KX_FLOAT, 2}};
    const double v[3] = {1.5, 2.5, 3.5};
    const TagRef trigger = {KX_DIGITAL, 5};
    const int16_t one = 1;
    // One call with three tags makes three entries, seq 1 to 3, in the order of the array.
    ASSERT_EQ(rt_write(feeder, xs, 3, v), 0);
    ASSERT_EQ(rt_write(feeder, &xs[1], 1, &v[1]), 0);  // unchanged: no entry
    ASSERT_EQ(rt_write(feeder, &trigger, 1, &one), 0);
    ASSERT_EQ(rt_forced_write(feeder, &trigger, 1, &one), 0);  // unchanged but forced
    ASSERT_EQ(WriteLong(feeder, Tag(KX_LONG, 0), 7), 0);       // not journaled
    ASSERT_EQ(WriteShort(feeder, Tag(KX_DIGITAL, 6), 1), 0);   // beside the range
    char text[] = "12.5 kg";
    KxMessageValue m{text, sizeof text, 7};
    const TagRef message = {KX_MESSAGE, 2};
    ASSERT_EQ(rt_write(bridge, &message, 1, &m), 0);  // the reader's own write
    const Seen expected[] = {
        {xs[0], static_cast<uint16_t>(feeder), 0},   {xs[1], static_cast<uint16_t>(feeder), 0},
        {xs[2], static_cast<uint16_t>(feeder), 0},   {trigger, static_cast<uint16_t>(feeder), 0},
        {trigger, static_cast<uint16_t>(feeder), 1}, {message, static_cast<uint16_t>(bridge), 0},
    };
    const std::vector<KxJournalEntry> got = ReadAll(bridge, &cursor);
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        // Numbers start at 1 and have no gaps, so writes that are not journaled use none up: the
        // message comes from the seventh write call but is entry 6.
        EXPECT_EQ(got[i].seq, i + 1);
        EXPECT_EQ(got[i].tag.type, expected[i].tag.type);
        EXPECT_EQ(got[i].tag.index, expected[i].tag.index);
        EXPECT_EQ(got[i].writer, expected[i].writer);
        EXPECT_EQ(got[i].flags, expected[i].flags);
    }
    // The cursor holds the seq of the last entry read, here 6, and the next read continues after
    // it.
    EXPECT_EQ(cursor, got.size());
    // Starts at -1 so that the 0 checked below must have been stored by the read that timed out.
    int n = -1;
    KxJournalEntry e;
    EXPECT_EQ(kx_journal_read(bridge, &cursor, &e, 1, &n, 0), -1);
    EXPECT_EQ(rt_errno(bridge), KX_ETIMEOUT);
    EXPECT_EQ(n, 0);
}

TEST_P(JournalTest, OneReaderAtATimeAndRefusedArguments) {
    const int16_t bridge = Register("BRIDGE");
    const int16_t other = Register("OTHER");
    uint64_t cursor = 0;
    KxJournalEntry e;
    int n = 0;
    // Asks for tags 10 to 16 while the last float tag is 15, so the range is too long by one.
    const KxTagRange beyond = {{KX_FLOAT, 10}, 7};  // 16 float tags
    const KxTagRange no_type = {{9, 0}, 1};
    // Errors are kept per task, so each case names the id whose rt_errno is to be read after the
    // call.
    struct Case {
        const char* what;
        std::function<int()> call;
        int16_t id;
        int error;
    };
    // BRIDGE must hold the journal before the cases run: the KX_EBUSY cases depend on it, and the
    // bad arguments are then refused even to the current reader.
    ASSERT_EQ(kx_journal_open(bridge, kExported, 3, &cursor), 0);
    const Case cases[] = {
        {"a second reader", [&] { return kx_journal_open(other, kExported, 1, &cursor); }, other,
         KX_EBUSY},
        {"read by another task", [&] { return kx_journal_read(other, &cursor, &e, 1, &n, 0); },
         other, KX_EBUSY},
        {"closed by another task", [&] { return kx_journal_close(other); }, other, KX_EBUSY},
        {"range beyond the tags", [&] { return kx_journal_open(bridge, &beyond, 1, &cursor); },
         bridge, KX_EBADTAG},
        {"no such type", [&] { return kx_journal_open(bridge, &no_type, 1, &cursor); }, bridge,
         KX_EBADTAG},
        {"no cursor", [&] { return kx_journal_open(bridge, kExported, 1, nullptr); }, bridge,
         KX_EBADARG},
        {"negative count", [&] { return kx_journal_open(bridge, kExported, -1, &cursor); }, bridge,
         KX_EBADARG},
        {"no room", [&] { return kx_journal_read(bridge, &cursor, &e, 0, &n, 0); }, bridge,
         KX_EBADARG},
        {"not a live task", [&] { return kx_journal_open(0x7F00, kExported, 1, &cursor); }, 0x7F00,
         KX_EUNREGISTERED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(rt_errno(c.id), c.error);
    }
    // The reader's end frees the journal; a closed journal records nothing.
    ASSERT_EQ(rt_exit(bridge), 0);
    // This open succeeds only because the exit of BRIDGE released the journal; OTHER was refused
    // with KX_EBUSY while BRIDGE lived.
    ASSERT_EQ(kx_journal_open(other, kExported, 3, &cursor), 0);
    ASSERT_EQ(kx_journal_close(other), 0);
    // The write below falls between a close and an open. If it had been recorded, the new cursor
    // would stand past this value.
    const uint64_t closed_at = cursor;
    const TagRef x = {KX_FLOAT, 0};
    const double v = 4.0;
    ASSERT_EQ(rt_write(other, &x, 1, &v), 0);
    ASSERT_EQ(kx_journal_open(other, kExported, 3, &cursor), 0);
    EXPECT_EQ(cursor, closed_at);
}

TEST_P(JournalTest, ASleepingReaderWakesForAWriteAndAStop) {
    const int16_t bridge = Register("BRIDGE");
    const int16_t feeder = Register("FEEDER");
    uint64_t cursor = 0;
    ASSERT_EQ(kx_journal_open(bridge, kExported, 3, &cursor), 0);
    const auto start = Clock::now();
    KxJournalEntry e;
    int n = 0;
    EXPECT_EQ(kx_journal_read(bridge, &cursor, &e, 1, &n, 40), -1);
    EXPECT_EQ(rt_errno(bridge), KX_ETIMEOUT);
    // Only the lower bound is checked, since a busy machine may wake the reader late.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
    // The write round must come first. Its entry gets seq 1 and moves the cursor past it, so the
    // read of the stop round finds nothing and has to sleep.
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "write");
        std::atomic<int> tid{0};
        int rc = 0, error = 0;
        std::thread th([&] {
            tid = CurrentThreadId();
            rc = kx_journal_read(bridge, &cursor, &e, 1, &n, 30000);
            // Fetched in the reader thread right after its call, before another call for BRIDGE
            // could change the error.
            error = rt_errno(bridge);
        });
        while (tid.load() == 0) std::this_thread::yield();
        // Kept in a variable and checked after the join: leaving the test here with the thread
        // still joinable would end the whole program.
        const bool asleep = ThreadAsleep(tid.load());
        if (stop) {
            EXPECT_EQ(rt_request_stop(feeder, "BRIDGE"), 0);
        } else {
            EXPECT_EQ(WriteShort(feeder, Tag(KX_DIGITAL, 5), 1), 0);
        }
        th.join();
        EXPECT_TRUE(asleep);
        if (stop) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(error, KX_ESTOP);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(e.tag.index, 5);
            EXPECT_EQ(e.seq, 1u);
        }
    }
}

TEST_P(JournalTest, ALostKernelEndsASleepingRead) {
    const int16_t bridge = Register("BRIDGE");
    uint64_t cursor = 0;
    ASSERT_EQ(kx_journal_open(bridge, kExported, 3, &cursor), 0);
    std::atomic<int> tid{0};
    int rc = 0, error = 0;
    std::thread th([&] {
        tid = CurrentThreadId();
        KxJournalEntry e;
        int n = 0;
        rc = kx_journal_read(bridge, &cursor, &e, 1, &n, 30000);
        error = rt_errno(bridge);
    });
    while (tid.load() == 0) std::this_thread::yield();
    const bool asleep = ThreadAsleep(tid.load());
    // Comes once the reader has been seen asleep, so the error must end a wait already under way
    // and not merely refuse a new call. TearDown later runs StopKernel on a kernel that is already
    // gone.
    LoseKernel(GetParam());
    th.join();
    EXPECT_TRUE(asleep);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, KX_EUNREACHABLE);
}

TEST_P(JournalTest, AReaderThatFellBehindIsToldAndGoesOnFromTheLatest) {
    const int16_t bridge = Register("BRIDGE");
    const int16_t feeder = Register("FEEDER");
    uint64_t cursor = 0;
    ASSERT_EQ(kx_journal_open(bridge, kExported, 3, &cursor), 0);
    const TagRef trigger = {KX_DIGITAL, 5};
    const int16_t one = 1;
    // The same tag 1000 times over: a forced write records each element although the value stays
    // 1, so one call adds 1000 entries.
    std::vector<TagRef> many(1000, trigger);
    std::vector<int16_t> ones(1000, one);
    // One entry more than the journal keeps.
    for (int i = 0; i < 66; ++i)
        ASSERT_EQ(rt_forced_write(feeder, many.data(), 1000, ones.data()), 0);
    // Makes the total 66 * 1000 + 1 = 66001, the seq the cursor must show after the overrun.
    ASSERT_EQ(rt_forced_write(feeder, &trigger, 1, &one), 0);
    KxJournalEntry e[4];
    int n = 0;
    EXPECT_EQ(kx_journal_read(bridge, &cursor, e, 4, &n, 0), -1);
    EXPECT_EQ(rt_errno(bridge), KX_EOVERRUN);
    // The failed read moves the cursor to the newest entry, so everything up to 66001 is skipped
    // and the next read returns 66002 instead of failing again.
    EXPECT_EQ(cursor, 66001u);
    ASSERT_EQ(rt_forced_write(feeder, &trigger, 1, &one), 0);
    ASSERT_EQ(kx_journal_read(bridge, &cursor, e, 4, &n, 0), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(e[0].seq, 66002u);
}

TEST_P(JournalTest, ConcurrentWritersLoseNoEntry) {
    const int16_t bridge = Register("BRIDGE");
    uint64_t cursor = 0;
    ASSERT_EQ(kx_journal_open(bridge, kExported, 3, &cursor), 0);
    constexpr int kThreads = 4, kWrites = 5000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            const std::string name = "W" + std::to_string(t);
            const int16_t id = rt_register(name.c_str(), "", "", "", "");
            // Each writer has a float tag of its own, 0 to 3, all inside the exported range, so
            // entries can be counted per writer by tag index.
            const TagRef tag = {KX_FLOAT, static_cast<uint16_t>(t)};
            for (int i = 1; i <= kWrites; ++i) {
                // The value differs on each pass, so no write is dropped as unchanged and each
                // thread owes exactly 5000 entries.
                const double v = i;
                rt_write(id, &tag, 1, &v);
            }
        });
    }
    std::map<uint16_t, int> per_tag;
    uint64_t last_seq = 0;
    bool ordered = true;
    // Reads while the writers are still running and ends at seq 20000, the sum of all their
    // writes.
    while (static_cast<int>(last_seq) < kThreads * kWrites) {
        KxJournalEntry batch[256];
        int n = 0;
        if (kx_journal_read(bridge, &cursor, batch, 256, &n, 5000) != 0) {
            ADD_FAILURE() << "read ended with error " << rt_errno(bridge) << " at " << last_seq;
            // Leaves the loop and not the test, because the writer threads must still be joined.
            break;
        }
        for (int i = 0; i < n; ++i) {
            // A gap, a repeat or a swap clears the flag for good; one flag avoids reporting up to
            // 20000 separate failures.
            ordered = ordered && batch[i].seq == last_seq + 1;
            last_seq = batch[i].seq;
            ++per_tag[batch[i].tag.index];
        }
    }
    for (std::thread& w : writers) w.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last_seq, static_cast<uint64_t>(kThreads * kWrites));
    // The total alone could hide one tag with too many entries and another with too few.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_tag[static_cast<uint16_t>(t)], kWrites) << t;
}

INSTANTIATE_TEST_SUITE_P(Backends, JournalTest,
                         ::testing::Values(BackendKind::Inproc, BackendKind::Daemon), BackendName);

}  // namespace
}  // namespace kxtest
