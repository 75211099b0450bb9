// kernel_line.h - kxplatform's kernel calls, made on a thread of their own.
//
// A kernel that does not answer (stopped, overloaded, at its descriptor
// limit) can hold a kernel call up for as long as it likes. kxplatform's
// timers (start timeout, stop escalation to SIGTERM and SIGKILL) must run
// whatever the kernel does, so the supervisor never calls the kernel itself:
// it hands each call to the one kernel thread and waits for it at most a
// given time. A call that did not finish in time is reported as such and
// left to finish (or not) on the kernel thread; later calls queue behind it.
// The thread is not joined: a call stuck in the kernel ends with the process.
#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace kxplatform {

class KernelLine {
  public:
    KernelLine();
    ~KernelLine();
    KernelLine(const KernelLine&) = delete;
    KernelLine& operator=(const KernelLine&) = delete;

    // Runs JOB on the kernel thread; true when it finished within SECONDS.
    bool Call(std::function<void()> job, double seconds);
    // Hands JOB to the kernel thread without waiting for it.
    void Post(std::function<void()> job);

    // The result of CALL made on the kernel thread, or nothing when it did
    // not come within SECONDS. CALL must own what it uses (capture by
    // value): it may run after Ask has returned.
    template <class R>
    std::optional<R> Ask(std::function<R()> call, double seconds) {
        auto result = std::make_shared<std::optional<R>>();
        if (!Call([call = std::move(call), result] { *result = call(); }, seconds)) return std::nullopt;
        return *result;
    }

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace kxplatform
