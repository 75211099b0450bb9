// process.cpp - program directory, a fork-aware cached process id, the user
// id, the fork hook.
#include "os/process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace kx {

namespace {

// Finds the program's directory and user id, and caches the process id in g_pid, where 0 means not
// read yet.
std::atomic<int32_t> g_pid{0};

void RefreshPid() {
    g_pid.store(static_cast<int32_t>(getpid()));
}

}  // namespace

std::string ProgramDirectory() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    // readlink writes no terminating zero, so the length comes from n.
    std::string p(path, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

int32_t CurrentPid() {
    int32_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        // The hook is installed once, and before the id is cached, so a later fork cannot leave
        // the child with its parent's id.
        static const bool registered = [] {
            AtForkChild(RefreshPid);
            return true;
        }();
        (void)registered;
        RefreshPid();
        pid = g_pid.load();
    }
    return pid;
}

uid_t CurrentUid() {
    return geteuid();
}

void AtForkChild(void (*child)()) {
    pthread_atfork(nullptr, nullptr, child);
}

}  // namespace kx
