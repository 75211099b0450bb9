// The change marks against every backend: changed and forced writes of
// followed tags handed once each with the forced bit, nothing for other
// tags, unchanged values or the quiet task's writes, one reader at a time, a
// sleeping reader woken by a write and by a stop, and writers on many
// threads (some sharing a task) never leaving a sleeping reader unwoken.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "kxkernel_private.h"

namespace kxtest {
namespace {

using ChangesTest = KernelTest;
using Clock = std::chrono::steady_clock;

const KxTagRange kFollowed[] = {{{KX_FLOAT, 0}, 4}, {{KX_DIGITAL, 5}, 1}, {{KX_MESSAGE, 2}, 1}};

uint32_t Key(TagRef t) {
    return uint32_t{t.type} << 16 | t.index;
}

// Every change marked now, read CAPACITY at a time: tag key -> flags, and
// whether a tag came twice.
std::map<uint32_t, uint16_t> ReadAll(int16_t id, int capacity, bool* twice) {
    std::map<uint32_t, uint16_t> all;
    std::vector<KxChange> batch(capacity);
    int n = 0;
    *twice = false;
    while (kx_changes_read(id, batch.data(), capacity, &n, 0) == 0)
        for (int i = 0; i < n; ++i) *twice |= !all.emplace(Key(batch[i].tag), batch[i].flags).second;
    return all;
}

TEST_P(ChangesTest, HandsEachChangedTagOnceWithTheForcedBit) {
    const int16_t bridge = Register("BRIDGE");
    const int16_t feeder = Register("FEEDER");
    const int16_t applier = Register("APPLIER");
    ASSERT_EQ(kx_changes_open(bridge, applier, kFollowed, 3), 0);
    const TagRef xs[4] = {{KX_FLOAT, 0}, {KX_FLOAT, 1}, {KX_FLOAT, 2}, {KX_FLOAT, 3}};
    const double v[3] = {1.5, 2.5, 3.5};
    const TagRef trigger = {KX_DIGITAL, 5};
    const int16_t one = 1;
    ASSERT_EQ(rt_write(applier, &xs[3], 1, &v[0]), 0);  // the quiet task's write
    ASSERT_EQ(rt_write(feeder, xs, 3, v), 0);
    ASSERT_EQ(rt_write(feeder, &xs[1], 1, &v[1]), 0);  // unchanged
    ASSERT_EQ(rt_write(feeder, &trigger, 1, &one), 0);
    ASSERT_EQ(rt_forced_write(feeder, &trigger, 1, &one), 0);  // unchanged but forced
    ASSERT_EQ(rt_write(feeder, &trigger, 1, &one), 0);         // merges with the forced one
    ASSERT_EQ(WriteLong(feeder, Tag(KX_LONG, 0), 7), 0);       // not followed
    ASSERT_EQ(WriteShort(feeder, Tag(KX_DIGITAL, 6), 1), 0);   // beside the range
    char text[] = "12.5 kg";
    KxMessageValue m{text, sizeof text, 7};
    const TagRef message = {KX_MESSAGE, 2};
    ASSERT_EQ(rt_write(feeder, &message, 1, &m), 0);
    const std::map<uint32_t, uint16_t> expected = {{Key(xs[0]), 0},
                                                   {Key(xs[1]), 0},
                                                   {Key(xs[2]), 0},
                                                   {Key(trigger), KX_CHANGE_FORCED},
                                                   {Key(message), 0}};
    for (int capacity : {64, 2, 1}) {  // all at once, and a part at a time
        SCOPED_TRACE(capacity);
        bool twice = false;
        EXPECT_EQ(ReadAll(bridge, capacity, &twice), expected);
        EXPECT_FALSE(twice);
        // Written again: handed again, plain now.
        const double w[3] = {capacity + 0.25, capacity + 0.5, capacity + 0.75};
        ASSERT_EQ(rt_write(feeder, xs, 3, w), 0);
        const int16_t flip = capacity & 1;
        ASSERT_EQ(rt_forced_write(feeder, &trigger, 1, &flip), 0);
        char next[8];
        std::snprintf(next, sizeof next, "%d kg", capacity);
        KxMessageValue mm{next, sizeof next, static_cast<uint16_t>(strlen(next))};
        ASSERT_EQ(rt_write(feeder, &message, 1, &mm), 0);
    }
    KxChange e;
    int n = -1;
    bool twice = false;
    ReadAll(bridge, 64, &twice);  // the last round
    EXPECT_EQ(kx_changes_read(bridge, &e, 1, &n, 0), -1);
    EXPECT_EQ(rt_errno(bridge), KX_ETIMEOUT);
    EXPECT_EQ(n, 0);
}

// A read cut at its capacity goes on where it stopped: a tag written again
// before every read does not keep the tags after it waiting, within a block
// of marks and across blocks.
TEST_P(ChangesTest, ACutReadGoesOnWhereItStopped) {
    const int16_t bridge = Register("BRIDGE");
    const int16_t feeder = Register("FEEDER");
    const KxTagRange ranges[] = {{{KX_DIGITAL, 0}, 16}, {{KX_LONG, 0}, 16}};
    ASSERT_EQ(kx_changes_open(bridge, 0, ranges, 2), 0);
    const TagRef busy = {KX_DIGITAL, 1};
    // The last long tags lie in the second block of marks.
    const TagRef others[] = {{KX_DIGITAL, 2}, {KX_DIGITAL, 15}, {KX_LONG, 0}, {KX_LONG, 15}};
    for (const TagRef& t : others)
        ASSERT_EQ(t.type == KX_LONG ? WriteLong(feeder, t, 1) : WriteShort(feeder, t, 1), 0);
    std::map<uint32_t, int> handed;
    for (int round = 1; round <= 8; ++round) {
        ASSERT_EQ(WriteShort(feeder, busy, static_cast<int16_t>(round)), 0);
        KxChange e;
        int n = 0;
        ASSERT_EQ(kx_changes_read(bridge, &e, 1, &n, 0), 0);
        ++handed[Key(e.tag)];
    }
    for (const TagRef& t : others) EXPECT_EQ(handed[Key(t)], 1) << t.type << ":" << t.index;
}

TEST_P(ChangesTest, OneReaderAtATimeAndRefusedArguments) {
    const int16_t bridge = Register("BRIDGE");
    const int16_t other = Register("OTHER");
    KxChange e;
    int n = 0;
    const KxTagRange beyond = {{KX_FLOAT, 10}, 7};  // 16 float tags
    const KxTagRange no_type = {{9, 0}, 1};
    struct Case {
        const char* what;
        std::function<int()> call;
        int16_t id;
        int error;
    };
    ASSERT_EQ(kx_changes_open(bridge, 0, kFollowed, 3), 0);
    const Case cases[] = {
        {"a second reader", [&] { return kx_changes_open(other, 0, kFollowed, 1); }, other, KX_EBUSY},
        {"read by another task", [&] { return kx_changes_read(other, &e, 1, &n, 0); }, other, KX_EBUSY},
        {"closed by another task", [&] { return kx_changes_close(other); }, other, KX_EBUSY},
        {"range beyond the tags", [&] { return kx_changes_open(bridge, 0, &beyond, 1); }, bridge,
         KX_EBADTAG},
        {"no such type", [&] { return kx_changes_open(bridge, 0, &no_type, 1); }, bridge, KX_EBADTAG},
        {"no ranges", [&] { return kx_changes_open(bridge, 0, nullptr, 1); }, bridge, KX_EBADARG},
        {"negative count", [&] { return kx_changes_open(bridge, 0, kFollowed, -1); }, bridge,
         KX_EBADARG},
        {"no room", [&] { return kx_changes_read(bridge, &e, 0, &n, 0); }, bridge, KX_EBADARG},
        {"not a live task", [&] { return kx_changes_open(0x7F00, 0, kFollowed, 1); }, 0x7F00,
         KX_EUNREGISTERED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(rt_errno(c.id), c.error);
    }
    // The reader's end frees the marks, and an open starts with no tag
    // marked: the write marked for the ended reader is not handed.
    const TagRef x = {KX_FLOAT, 0};
    const double v = 4.0;
    ASSERT_EQ(rt_write(other, &x, 1, &v), 0);
    ASSERT_EQ(rt_exit(bridge), 0);
    ASSERT_EQ(kx_changes_open(other, 0, kFollowed, 3), 0);
    EXPECT_EQ(kx_changes_read(other, &e, 1, &n, 0), -1);
    EXPECT_EQ(rt_errno(other), KX_ETIMEOUT);
}

// A close by another thread of the reader's task ends its sleeping read too.
TEST_P(ChangesTest, ASleepingReaderWakesForAWriteAStopAndAClose) {
    const int16_t bridge = Register("BRIDGE");
    const int16_t feeder = Register("FEEDER");
    ASSERT_EQ(kx_changes_open(bridge, 0, kFollowed, 3), 0);
    const auto start = Clock::now();
    KxChange e;
    int n = 0;
    EXPECT_EQ(kx_changes_read(bridge, &e, 1, &n, 40), -1);
    EXPECT_EQ(rt_errno(bridge), KX_ETIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
    struct Case {
        const char* what;
        std::function<int()> wake;
        int error;  // 0: the write is handed
    };
    const Case cases[] = {
        {"write", [&] { return WriteShort(feeder, Tag(KX_DIGITAL, 5), 1); }, 0},
        {"close", [&] { return kx_changes_close(bridge); }, KX_EBUSY},
        {"stop", [&] { return rt_request_stop(feeder, "BRIDGE"); }, KX_ESTOP},  // the last
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> tid{0};
        int rc = 0, error = 0;
        Clock::duration took{};
        std::thread th([&] {
            tid = CurrentThreadId();
            const auto begin = Clock::now();
            rc = kx_changes_read(bridge, &e, 1, &n, 30000);
            error = rt_errno(bridge);
            took = Clock::now() - begin;
        });
        while (tid.load() == 0) std::this_thread::yield();
        const bool asleep = ThreadAsleep(tid.load());
        EXPECT_EQ(c.wake(), 0);
        th.join();
        if (c.error == KX_EBUSY) {
            ASSERT_EQ(kx_changes_open(bridge, 0, kFollowed, 3), 0);
        }
        EXPECT_TRUE(asleep);
        EXPECT_LT(took, std::chrono::seconds(10));
        if (c.error != 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(e.tag.index, 5);
            EXPECT_EQ(n, 1);
        }
    }
}

TEST_P(ChangesTest, ALostKernelEndsASleepingRead) {
    const int16_t bridge = Register("BRIDGE");
    ASSERT_EQ(kx_changes_open(bridge, 0, kFollowed, 3), 0);
    std::atomic<int> tid{0};
    int rc = 0, error = 0;
    std::thread th([&] {
        tid = CurrentThreadId();
        KxChange e;
        int n = 0;
        rc = kx_changes_read(bridge, &e, 1, &n, 30000);
        error = rt_errno(bridge);
    });
    while (tid.load() == 0) std::this_thread::yield();
    const bool asleep = ThreadAsleep(tid.load());
    LoseKernel(GetParam());
    th.join();
    EXPECT_TRUE(asleep);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, KX_EUNREACHABLE);
}

// Writers that each wait for the reader to have seen their write before the
// next one: a wake-up lost between a writer's mark and the reader's sleep
// leaves a writer waiting until the reader's next timeout, far beyond the
// writer's bound. Two of the threads share one task (only one of them holds
// its lane), so both ways of waking are taken.
TEST_P(ChangesTest, WritersOnManyThreadsNeverLeaveTheReaderAsleep) {
    const int16_t bridge = Register("BRIDGE");
    ASSERT_EQ(kx_changes_open(bridge, 0, kFollowed, 3), 0);
    constexpr int kThreads = 4, kRounds = 2000;
    const int16_t shared = Register("SHARED");
    std::atomic<double> seen[kThreads];
    for (auto& s : seen) s = 0;
    std::atomic<bool> done{false};
    std::atomic<int> read_failures{0};
    std::thread reader([&] {
        KxChange batch[8];
        int n = 0;
        while (!done.load()) {
            if (kx_changes_read(bridge, batch, 8, &n, 10000) != 0) {
                if (!done.load()) ++read_failures;
                continue;
            }
            for (int i = 0; i < n; ++i) {
                double v = 0;
                rt_read(bridge, &batch[i].tag, 1, &v);
                seen[batch[i].tag.index] = v;
            }
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> late{0};
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            char name[8];
            std::snprintf(name, sizeof name, "W%d", t);
            const int16_t id = t < 2 ? shared : rt_register(name, "", "", "", "");
            const TagRef tag = {KX_FLOAT, static_cast<uint16_t>(t)};
            for (int i = 1; i <= kRounds; ++i) {
                // Now and then a pause, so that the reader goes to sleep.
                if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds((i * 7 + t) % 40));
                const double v = i;
                rt_write(id, &tag, 1, &v);
                const auto bound = Clock::now() + std::chrono::seconds(2);
                while (seen[t].load() < v && Clock::now() < bound) std::this_thread::yield();
                if (seen[t].load() < v) {
                    ++late;
                    return;
                }
            }
        });
    }
    for (std::thread& w : writers) w.join();
    done = true;
    rt_request_stop(shared, "BRIDGE");
    reader.join();
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(read_failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t].load(), kRounds) << t;
}

INSTANTIATE_TEST_SUITE_P(Backends, ChangesTest,
                         ::testing::Values(BackendKind::Inproc, BackendKind::Daemon), BackendName);

}  // namespace
}  // namespace kxtest
