// The change marks against the write path's edges, in a region of its own:
// marks stored by a call whose wake-up never reaches the reader (its look at
// the sleepers came before the reader counted itself one) are found once the
// call ends, not at the reader's timeout, whichever task's thread makes the
// call (the reader's own task included); a write call that outlives its
// task's exit (another thread of the task ended it) is still marked.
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

// A formatted region of 8 float tags with tasks BRIDGE (the reader of
// FLOAT:3) and FEEDER.
struct CoreRegion {
    void* memory = nullptr;
    kx::Region r{};
    int32_t reader = 0, feeder = 0;
    const TagRef tag = {KX_FLOAT, 3};

    CoreRegion() {
        kx::RegionConfig config{};
        config.counts[KX_FLOAT] = 8;
        memory = std::calloc(1, kx::RegionSize(config));
        if (memory == nullptr || kx::RegionFormat(memory, config) != 0) return;
        r = kx::RegionAt(memory);
        const KxTagRange range = {tag, 1};
        if (kx::CoreRegister(r, "BRIDGE", "", "", "", "", 1, 0, &reader) != 0 ||
            kx::CoreRegister(r, "FEEDER", "", "", "", "", 1, 0, &feeder) != 0 ||
            kx::ChangesOpen(r, reader, 0, &range, 1) != 0)
            reader = 0;
    }
    ~CoreRegion() { std::free(memory); }
    bool Ready() const { return reader != 0; }

    // The reader's read, waiting at most WAIT_NS.
    int Read(KxChange* change, int* n, int64_t wait_ns) {
        return kx::ChangesRead(r, reader, kx::SlotOfId(reader), change, 1, n,
                               kx::MonotonicNs() + wait_ns, nullptr);
    }
};

TEST(ChangeMarksCore, AReaderAboutToSleepWaitsForTheWriteCallInFlight) {
    struct Case {
        const char* what;
        bool readers_own_task;
    };
    for (const Case& c : {Case{"another task", false}, Case{"the reader's own task", true}}) {
        SCOPED_TRACE(c.what);
        CoreRegion k;
        ASSERT_TRUE(k.Ready());
        const int32_t writer = c.readers_own_task ? k.reader : k.feeder;
        kx::ChangeCall call = kx::ChangesBegin(k.r, kx::SlotOfId(writer));
        ASSERT_NE(call.lane, nullptr);
        int rc = -1, n = 0;
        KxChange change{};
        Clock::duration took{};
        std::thread th([&] {
            const auto start = Clock::now();
            rc = k.Read(&change, &n, 10'000'000'000LL);
            took = Clock::now() - start;
        });
        // The reader counts itself a sleeper, finds the call in flight and waits.
        const auto bound = Clock::now() + std::chrono::seconds(5);
        while (k.r.header->slots[kx::SlotOfId(k.reader)].sleepers.load() == 0 && Clock::now() < bound)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The call marks its tag and ends without waking anyone.
        kx::ChangesNote(k.r, &call, k.tag, false);
        call.lane->store(call.count + 1);
        th.join();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(n, 1);
        EXPECT_EQ(change.tag.type, KX_FLOAT);  // the only type with tags
        EXPECT_EQ(change.tag.index, 3);
        EXPECT_LT(took, std::chrono::seconds(2));
    }
}

TEST(ChangeMarksCore, AWriteCallThatOutlivesItsTaskIsMarked) {
    CoreRegion k;
    ASSERT_TRUE(k.Ready());
    const int slot = kx::SlotOfId(k.feeder);
    ASSERT_EQ(kx::CoreDeregister(k.r, k.feeder), 0);  // the call passed its task check before
    const double v = 2.5;
    ASSERT_EQ(kx::CoreWrite(k.r, slot, &k.tag, 1, &v, false), 0);
    KxChange change{};
    int n = 0;
    EXPECT_EQ(k.Read(&change, &n, 0), 0);
    EXPECT_EQ(n, 1);
}

}  // namespace
