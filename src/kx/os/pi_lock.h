// pi_lock.h - a fair, robust lock on one 32-bit word of the region.
//
// The word holds the owner's thread id (0 = free). Taking and releasing a
// free lock is one compare-and-swap each. Under contention the kernel's
// priority-inheritance futex queues the waiters and hands the lock to the
// first of them on release, so a thread that releases and takes again at
// once cannot starve the others. A holder that dies never wedges the lock:
// the kernel passes a contended lock on when its owner exits, and a waiter
// that finds the owner gone (ESRCH) takes the lock over. The records a PiLock
// guards stay consistent because their changes are published with one final
// store (see core/region.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace kx {

struct PiLock {
    std::atomic<uint32_t> word;
};

void PiLockAcquire(PiLock* lock);
// Takes LOCK only when it is free at once; true when taken. Never waits (a
// lock whose holder died stays to the next PiLockAcquire, which takes it over).
bool PiLockTryAcquire(PiLock* lock);
void PiLockRelease(PiLock* lock);

class PiGuard {
  public:
    explicit PiGuard(PiLock* lock) : lock_(lock) { PiLockAcquire(lock_); }
    ~PiGuard() { PiLockRelease(lock_); }
    PiGuard(const PiGuard&) = delete;
    PiGuard& operator=(const PiGuard&) = delete;

  private:
    PiLock* lock_;
};

}  // namespace kx
