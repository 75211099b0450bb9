// The change reader's sleep against a write call in flight, in a region of
// its own: marks stored by a call whose wake-up never reaches the reader
// (its look at the sleepers came before the reader counted itself one) are
// found once the call ends, not at the reader's timeout, whichever task's
// thread makes the call (the reader's own task included).
// test-link: kxcore
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/changes.h"
#include "core/kernel_core.h"
#include "os/futex.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(ChangeMarksCore, AReaderAboutToSleepWaitsForTheWriteCallInFlight) {
    struct Case {
        const char* what;
        bool readers_own_task;
    };
    for (const Case& c : {Case{"another task", false}, Case{"the reader's own task", true}}) {
        SCOPED_TRACE(c.what);
        kx::RegionConfig config{};
        config.counts[KX_FLOAT] = 8;
        ASSERT_EQ(kx::RegionConfigCheck(config), 0);
        const uint64_t size = kx::RegionSize(config);
        void* memory = std::calloc(1, size);
        ASSERT_NE(memory, nullptr);
        ASSERT_EQ(kx::RegionFormat(memory, config), 0);
        kx::Region r = kx::RegionAt(memory);
        int32_t reader = 0, feeder = 0;
        ASSERT_EQ(kx::CoreRegister(r, "BRIDGE", "", "", "", "", 1, 0, &reader), 0);
        ASSERT_EQ(kx::CoreRegister(r, "FEEDER", "", "", "", "", 1, 0, &feeder), 0);
        const int32_t writer = c.readers_own_task ? reader : feeder;
        const TagRef tag = {KX_FLOAT, 3};
        const KxTagRange range = {tag, 1};
        ASSERT_EQ(kx::ChangesOpen(r, reader, 0, &range, 1), 0);

        kx::ChangeCall call = kx::ChangesBegin(r, kx::SlotOfId(writer));
        ASSERT_NE(call.lane, nullptr);
        int rc = -1, n = 0;
        KxChange change{};
        Clock::duration took{};
        std::thread th([&] {
            const auto start = Clock::now();
            rc = kx::ChangesRead(r, reader, kx::SlotOfId(reader), &change, 1, &n,
                                 kx::MonotonicNs() + 10'000'000'000LL, nullptr);
            took = Clock::now() - start;
        });
        // The reader counts itself a sleeper, finds the call in flight and waits.
        const auto bound = Clock::now() + std::chrono::seconds(5);
        while (r.header->slots[kx::SlotOfId(reader)].sleepers.load() == 0 && Clock::now() < bound)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The call marks its tag and ends without waking anyone.
        kx::ChangesNote(r, &call, tag, false);
        call.lane->store(call.count + 1);
        th.join();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(n, 1);
        EXPECT_EQ(change.tag.index, 3);
        EXPECT_LT(took, std::chrono::seconds(2));
        std::free(memory);
    }
}

}  // namespace
