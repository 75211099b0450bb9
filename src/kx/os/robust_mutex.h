// robust_mutex.h - process-shared robust mutexes for records of the region.
//
// A holder that dies (its thread or process ends) does not wedge the others:
// the next locker gets the lock and is told that the holder died. The records
// these locks guard are kept consistent by publishing every change with one
// final atomic store, so a dead holder leaves either the old or the new state.
#pragma once

#include <pthread.h>

namespace kx {

// Prepares *m in place (private or shared memory). 0, or an errno value.
int RobustMutexInit(pthread_mutex_t* m);

// Locks *m; a holder that died is forgiven (the mutex is made consistent).
void RobustMutexLock(pthread_mutex_t* m);

void RobustMutexUnlock(pthread_mutex_t* m);

// Scoped hold of a robust mutex.
class RobustGuard {
  public:
    explicit RobustGuard(pthread_mutex_t* m) : m_(m) { RobustMutexLock(m_); }
    ~RobustGuard() { RobustMutexUnlock(m_); }
    RobustGuard(const RobustGuard&) = delete;
    RobustGuard& operator=(const RobustGuard&) = delete;

  private:
    pthread_mutex_t* m_;
};

}  // namespace kx
