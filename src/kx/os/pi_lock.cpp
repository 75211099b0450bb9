// pi_lock.cpp - FUTEX_LOCK_PI / FUTEX_UNLOCK_PI behind PiLock.
#include "os/pi_lock.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kx {

namespace {

thread_local uint32_t t_tid = 0;

void ForgetTid() {
    t_tid = 0;
}  // a forked child's thread has a new id

uint32_t ThreadId() {
    if (t_tid == 0) {
        static const bool once = [] {
            pthread_atfork(nullptr, nullptr, ForgetTid);
            return true;
        }();
        (void)once;
        t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return t_tid;
}

long Futex(PiLock* lock, int op) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&lock->word), op, 0, nullptr, nullptr, 0);
}

}  // namespace

void PiLockAcquire(PiLock* lock) {
    const uint32_t tid = ThreadId();
    uint32_t expected = 0;
    if (lock->word.compare_exchange_strong(expected, tid, std::memory_order_acquire)) return;
    for (;;) {
        if (Futex(lock, FUTEX_LOCK_PI) == 0) {
            // Ours; the kernel marks a lock whose owner died on the way.
            lock->word.fetch_and(~static_cast<uint32_t>(FUTEX_OWNER_DIED),
                                 std::memory_order_acquire);
            return;
        }
        const int e = errno;
        uint32_t seen = lock->word.load();
        if (e == ESRCH) {
            // The owner in the word is gone: take the lock over.
            if (seen != 0 && (seen & FUTEX_TID_MASK) != tid &&
                lock->word.compare_exchange_strong(seen, tid | (seen & FUTEX_WAITERS)))
                return;
        } else if (e != EINTR && e != EAGAIN) {
            // No PI futexes here: plain compare-and-swap with yielding.
            seen = 0;
            if (lock->word.compare_exchange_strong(seen, tid, std::memory_order_acquire)) return;
            sched_yield();
            continue;
        }
        seen = 0;
        if (lock->word.compare_exchange_strong(seen, tid, std::memory_order_acquire)) return;
        if (e == EAGAIN) sched_yield();  // the owner is exiting
    }
}

bool PiLockTryAcquire(PiLock* lock) {
    uint32_t expected = 0;
    return lock->word.compare_exchange_strong(expected, ThreadId(), std::memory_order_acquire);
}

void PiLockRelease(PiLock* lock) {
    uint32_t expected = ThreadId();
    if (lock->word.compare_exchange_strong(expected, 0, std::memory_order_release)) return;
    // Waiters queued: the kernel hands the lock to the first of them.
    if (Futex(lock, FUTEX_UNLOCK_PI) != 0) lock->word.store(0, std::memory_order_release);
}

}  // namespace kx
