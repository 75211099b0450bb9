// thread.h - the threads the kernel library starts for itself.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace kx {

// Starts RUN(ARG) on a new thread that takes none of the process's signals:
// they stay with the threads the program set up for them (a sigwait thread,
// a handler). False when the thread could not be made.
bool ThreadStartWithoutSignals(pthread_t* thread, void* (*run)(void*), void* arg);

// Waits for THREAD to end.
void ThreadJoin(pthread_t thread);

// Gives the processor to another ready thread, if there is one.
void ThreadYield();

// Sleeps NS nanoseconds (less when a signal comes).
void ThreadSleepNs(int64_t ns);

// A number that tells the calling thread from the process's other threads
// while it runs (its thread pointer): one load, for the write path.
inline uint64_t ThreadKey() {
    return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
}

}  // namespace kx
