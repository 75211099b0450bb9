// thread.cpp - the pthread calls behind thread.h.
#include "os/thread.h"

#include <sched.h>
#include <signal.h>
#include <time.h>

namespace kx {

// Wraps thread and sleep calls. A new thread inherits its creator's signal mask, so all signals
// are blocked around pthread_create and the caller's mask is restored even when creation fails.
bool ThreadStartWithoutSignals(pthread_t* thread, void* (*run)(void*), void* arg) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int created = pthread_create(thread, nullptr, run, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return created == 0;
}

void ThreadJoin(pthread_t thread) {
    pthread_join(thread, nullptr);
}

void ThreadYield() {
    sched_yield();
}

void ThreadSleepNs(int64_t ns) {
    // 1500000000 ns becomes 1 s and 500000000 ns.
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&t, nullptr);
}

}  // namespace kx
