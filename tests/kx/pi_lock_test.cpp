// The region's mailbox lock: a holder that dies, free or with waiters queued,
// never wedges it; contended handover loses no update.
// test-link: kxcore
#include "os/pi_lock.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

namespace {

struct Shared {
    kx::PiLock lock;
    // A plain integer that relies on the lock alone, so two holders at once would show as a lost
    // update.
    uint64_t counter;
};

// The mapping is shared so that a child made by fork works on the same lock word; a private one
// would give it a copy. Map before forking. Returns null when the mapping fails.
Shared* MapShared() {
    void* m =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : new (m) Shared{};
}

// Takes the lock within 5 s, from another thread; false when it hangs.
bool TakesInTime(Shared* s) {
    auto f = std::async(std::launch::async, [s] {
        kx::PiLockAcquire(&s->lock);
        kx::PiLockRelease(&s->lock);
    });
    return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

TEST(PiLock, HolderThatDiesIsTakenOver) {
    Shared* s = MapShared();
    ASSERT_NE(s, nullptr);
    pid_t child = fork();
    if (child == 0) {
        kx::PiLockAcquire(&s->lock);
        _exit(0);  // dies holding it
    }
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    // Death alone does not clear the word. The next task to acquire has to notice the dead holder
    // and take the lock over.
    EXPECT_NE(s->lock.word.load(), 0u);
    EXPECT_TRUE(TakesInTime(s));
    EXPECT_EQ(s->lock.word.load(), 0u);
    munmap(s, sizeof *s);
}

TEST(PiLock, HolderThatDiesWithWaitersQueuedHandsOver) {
    Shared* s = MapShared();
    ASSERT_NE(s, nullptr);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        kx::PiLockAcquire(&s->lock);
        char c = 1;
        // Sent once the child holds the lock. The parent reads this byte before starting its
        // waiters, so none of them can get in first.
        if (write(ready[1], &c, 1) != 1) _exit(1);
        usleep(100 * 1000);  // the parent's waiters queue up meanwhile
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::async(std::launch::async, [s] {
            kx::PiLockAcquire(&s->lock);
            ++s->counter;
            kx::PiLockRelease(&s->lock);
        }));
    for (auto& w : waiters)
        ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Each waiter adds one, so 3 shows that the lock was passed on through the whole queue.
    EXPECT_EQ(s->counter, 3u);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    munmap(s, sizeof *s);
}

TEST(PiLock, ContendedUpdatesAreNotLost) {
    Shared* s = MapShared();
    ASSERT_NE(s, nullptr);
    constexpr int kThreads = 4, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([s] {
            for (int i = 0; i < kRounds; ++i) {
                kx::PiGuard g(&s->lock);
                ++s->counter;
            }
        });
    for (auto& t : threads) t.join();
    // 4 threads of 20000 rounds each must give exactly 80000; a smaller number means two threads
    // were inside the guard together.
    EXPECT_EQ(s->counter, static_cast<uint64_t>(kThreads) * kRounds);
    EXPECT_EQ(s->lock.word.load(), 0u);
    munmap(s, sizeof *s);
}

}  // namespace
