// The change-wait with a time limit, against every backend: it answers a
// pending change at once, ends with KX_ETIMEOUT when nothing changes in
// time, wakes for a write or a forced write while it sleeps, and a stop
// request still wins.
#include <atomic>
#include <chrono>
#include <thread>

#include "kernel_fixture.h"

namespace kxtest {
namespace {

using TimedWaitTest = KernelTest;
using Clock = std::chrono::steady_clock;

const TagRef kLong = {KX_LONG, 3};
const TagRef kOther = {KX_LONG, 4};

TEST_P(TimedWaitTest, EndsWithTimeoutWhenNothingChanges) {
    const int16_t task = Register("WAITER");
    struct Case {
        const char* what;
        uint32_t count;
        int timeout_ms;
    };
    const Case cases[] = {
        {"looks once", 2, 0},
        {"waits its time", 2, 40},
        {"no tags: waits for a stop request only", 0, 40},
    };
    const TagRef tags[2] = {kLong, kOther};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t index = 77;
        int32_t value = 0;
        const auto start = Clock::now();
        EXPECT_EQ(rt_change_wait_timeout(task, tags, c.count, &index, &value, c.timeout_ms), -1);
        EXPECT_EQ(rt_errno(task), KX_ETIMEOUT);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(c.timeout_ms));
        EXPECT_EQ(index, 77u) << "untouched";
    }
    // A change already pending is answered at once, even with timeout 0.
    const int16_t writer = Register("WRITER");
    ASSERT_EQ(WriteLong(writer, kOther, 12), 0);
    uint32_t index = 0;
    int32_t value = 0;
    ASSERT_EQ(rt_change_wait_timeout(task, tags, 2, &index, &value, 0), 0);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(value, 12);
    EXPECT_EQ(rt_change_wait_timeout(task, tags, 2, &index, &value, 0), -1) << "consumed";
    // Errors as rt_change_wait.
    EXPECT_EQ(rt_change_wait_timeout(task, tags, 2, nullptr, &value, 0), -1);
    EXPECT_EQ(rt_errno(task), KX_EBADARG);
    const TagRef bad = {KX_LONG, 999};
    EXPECT_EQ(rt_change_wait_timeout(task, &bad, 1, &index, &value, 0), -1);
    EXPECT_EQ(rt_errno(task), KX_EBADTAG);
}

TEST_P(TimedWaitTest, SleepingWaitWakesForWritesAndStops) {
    const int16_t writer = Register("WRITER");
    const int16_t task = Register("WAITER");
    ASSERT_EQ(WriteLong(writer, kLong, 5), 0);
    uint32_t index = 0;
    int32_t value = 0;
    ASSERT_EQ(rt_change_wait_timeout(task, &kLong, 1, &index, &value, 0), 0);
    struct Case {
        const char* what;
        int (*act)(int16_t writer);
        int result;     // 0 or the error number
        int32_t value;  // the value handed over on 0
    };
    const Case cases[] = {
        {"a write", [](int16_t w) { return WriteLong(w, kLong, 6); }, 0, 6},
        {"a forced write of the same value",
         [](int16_t w) {
             int32_t v = 6;
             return rt_forced_write(w, &kLong, 1, &v);
         },
         0, 6},
        {"a stop request", [](int16_t w) { return rt_request_stop(w, "WAITER"); }, KX_ESTOP, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> tid{0};
        std::atomic<int> result{-1000};
        int32_t got = 0;
        std::thread th([&] {
            tid = CurrentThreadId();
            uint32_t i = 0;
            const int rc = rt_change_wait_timeout(task, &kLong, 1, &i, &got, 30000);
            result = rc == 0 ? 0 : rt_errno(task);
        });
        while (tid.load() == 0) std::this_thread::yield();
        const bool asleep = ThreadAsleep(tid.load());
        const auto start = Clock::now();
        EXPECT_EQ(c.act(writer), 0);
        th.join();
        EXPECT_TRUE(asleep);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "woken, not timed out";
        EXPECT_EQ(result.load(), c.result);
        if (c.result == 0) {
            EXPECT_EQ(got, c.value);
        }
    }
    // The stop request stands: it wins over a pending change.
    ASSERT_EQ(WriteLong(writer, kLong, 7), 0);
    EXPECT_EQ(rt_change_wait_timeout(task, &kLong, 1, &index, &value, 1000), -1);
    EXPECT_EQ(rt_errno(task), KX_ESTOP);
}

INSTANTIATE_TEST_SUITE_P(Backends, TimedWaitTest,
                         ::testing::Values(BackendKind::Inproc, BackendKind::Daemon), BackendName);

}  // namespace
}  // namespace kxtest
