// futex.h - sleeping on a 32-bit word and waking its sleepers.
//
// The words may live in private or shared memory (a region mapped by several
// processes); the calls use the shared futex form so both work.
#pragma once

#include <atomic>
#include <cstdint>

namespace kx {

// Sleeps while *word == expected, at most timeout_ms milliseconds (negative:
// no limit). Returns when woken, on a timeout, on a signal, or at once when
// the word differs. The caller re-checks its condition in every case.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int timeout_ms);

// The same until DEADLINE_NS on the monotonic clock (negative: no limit).
void FutexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected, int64_t deadline_ns);

// Nanoseconds on the monotonic clock that FutexWaitUntil's deadlines use.
int64_t MonotonicNs();
// Whole milliseconds on the same clock, for timers kept in milliseconds.
int64_t MonotonicMs();

// Wakes every sleeper of *word.
void FutexWakeAll(std::atomic<uint32_t>* word);

}  // namespace kx
