// futex.cpp - futex(2) behind FutexWait / FutexWakeAll.
#include "os/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace kx {

// Sleeps on and wakes 32-bit words through the raw futex call, which needs the atomic to be
// exactly one plain word. The kernel compares the word and falls asleep in one step, so a waker
// must change the word before it calls FutexWakeAll. Call results are dropped, so a sleeper cannot
// tell a wake from a timeout.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int timeout_ms) {
    struct timespec ts {};
    struct timespec* tsp = nullptr;
    if (timeout_ms >= 0) {
        ts.tv_sec = timeout_ms / 1000;
        // The nanosecond part must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
        ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
        tsp = &ts;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, tsp, nullptr, 0);
}

void FutexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected, int64_t deadline_ns) {
    if (deadline_ns < 0) {
        FutexWait(word, expected, -1);
        return;
    }
    // A deadline already past ends the wait at once.
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
    // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET, expected, &ts, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

int64_t MonotonicNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t MonotonicMs() {
    return MonotonicNs() / 1000000;
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace kx
