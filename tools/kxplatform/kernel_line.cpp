// kernel_line.cpp - kxplatform's kernel calls, made on a thread of their own.
#include "kernel_line.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kxplatform {

// Runs posted jobs one after another on a detached thread, so that a caller can stop waiting for a
// job that hangs. Post queues a job under the lock, Serve takes it out and runs it, and Call adds
// a completion flag on which it waits for a limited time. The queue is held by shared pointer on
// both sides, because the thread can outlive the KernelLine.
struct KernelLine::State {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool quit = false;
};

namespace {

void Serve(std::shared_ptr<KernelLine::State> state) {
    // Signals go to the supervisor's thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> hold(state->lock);
            state->wake.wait(hold, [&] { return state->quit || !state->jobs.empty(); });
            // Quit alone does not end the loop: jobs still queued at destruction run first.
            if (state->jobs.empty()) return;  // quit once the queue is done
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        // Runs with the lock released, so Post never waits for a slow job.
        job();
    }
}

}  // namespace

KernelLine::KernelLine() : state_(std::make_shared<State>()) {
    std::thread(Serve, state_).detach();
}

KernelLine::~KernelLine() {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->quit = true;
    state_->wake.notify_all();
}

void KernelLine::Post(std::function<void()> job) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->jobs.push_back(std::move(job));
    state_->wake.notify_all();
}

bool KernelLine::Call(std::function<void()> job, double seconds) {
    struct Done {
        std::mutex lock;
        std::condition_variable wake;
        bool done = false;
    };
    // Shared with the job, which may finish and set the flag after Call has timed out and
    // returned.
    auto done = std::make_shared<Done>();
    Post([job = std::move(job), done] {
        job();
        std::lock_guard<std::mutex> hold(done->lock);
        done->done = true;
        done->wake.notify_all();
    });
    std::unique_lock<std::mutex> hold(done->lock);
    return done->wake.wait_for(hold, std::chrono::duration<double>(seconds), [&] { return done->done; });
}

}  // namespace kxplatform
