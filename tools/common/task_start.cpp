// task_start.cpp - the task name, platform file and stop signals of a tool task.
#include "task_start.h"

#include <pthread.h>

#include <cstdlib>
#include <thread>

namespace kxtools {

// Prepares a tool task: its name check, its platform file and its stop signals. BlockStopSignals
// comes first, before other threads start, and its set is later handed to ForwardStopSignals,
// which also needs the task's kernel id.
std::string TaskNameFault(const std::string& name) {
    if (!name.empty() && name.size() <= KX_TASK_NAME_CAPACITY) return "";
    return "1 .. " + std::to_string(KX_TASK_NAME_CAPACITY) + " characters";
}

bool FindPlatformFile(std::string* platform) {
    if (!platform->empty()) return true;
    const char* from_env = std::getenv("KXPLATFORM");
    if (from_env == nullptr || *from_env == '\0') return false;
    *platform = from_env;
    return true;
}

sigset_t BlockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// The thread is detached and may outlive the caller's variables, so it captures copies. sigwait
// needs the signals blocked beforehand; the thread takes one and ends.
void ForwardStopSignals(const sigset_t& signals, int16_t id, const std::string& task) {
    std::thread([signals, id, task] {
        int number = 0;
        if (sigwait(&signals, &number) == 0) rt_request_stop(id, task.c_str());
    }).detach();
}

}  // namespace kxtools
