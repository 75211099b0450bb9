// robust_mutex.cpp - pthread robust, process-shared mutexes.
#include "os/robust_mutex.h"

#include <cerrno>

namespace kx {

// Sets up and takes mutexes that work across processes and outlive a holder's death. The
// attributes are needed only during initialization and are destroyed on success and failure alike.
int RobustMutexInit(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

void RobustMutexLock(pthread_mutex_t* m) {
    int rc = pthread_mutex_lock(m);
    // With EOWNERDEAD the caller already holds the lock; unlocking without this call would make
    // the mutex permanently unusable.
    if (rc == EOWNERDEAD) pthread_mutex_consistent(m);
}

void RobustMutexUnlock(pthread_mutex_t* m) {
    pthread_mutex_unlock(m);
}

}  // namespace kx
