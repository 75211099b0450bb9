// child_process.h - one program run in the background by a test or a
// benchmark, its output appended to a log file (header only, no test
// framework needed).
//
// Guarantees: the child runs in a process group of its own with the
// caller's environment plus the entries given (NAME=VALUE, replacing a
// variable of the same name); every wait is bounded; Stop() is SIGTERM,
// then SIGKILL when the bound passes; the destructor kills a child still
// running and reaps it. Only the child's own pid is ever signalled.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// This process's environment with EXTRA's NAME=VALUE entries added, each
// replacing a variable of the same name (what a child is started with).
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& e : extra) replaced = replaced || e.substr(0, e.find('=')) == name;
        if (!replaced) environment.push_back(text);
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

class ChildProcess {
  public:
    using Clock = std::chrono::steady_clock;

    ChildProcess() = default;
    ~ChildProcess() { Kill(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts ARGV (argv[0] a path) with ENV added; false when it cannot be
    // started or one is still running.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& log_path) {
        if (running() || argv.empty()) return false;
        // Everything the child needs is built before the fork.
        const std::vector<std::string> environment = EnvironmentWith(env);
        std::vector<char*> envp, args;
        for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        if (pid < 0) return false;
        pid_ = pid;
        code_.reset();
        return true;
    }

    pid_t pid() const { return pid_; }

    // Still running (a child that ended is reaped here and its code kept).
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || r < 0) {
            Ended(status, r == pid_);
            return false;
        }
        return true;
    }

    // The exit code of the last child (128 + signal when a signal ended
    // it); nothing while it runs or when none ran.
    std::optional<int> code() const { return code_; }

    void Signal(int signal_number) const {
        if (pid_ > 0) kill(pid_, signal_number);
    }

    // The exit code once it ends within TIMEOUT; nothing when it still runs.
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (running()) {
            if (Clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return code_;
    }

    // SIGTERM; SIGKILL when it has not ended within TIMEOUT.
    std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        if (!running()) return code_;
        Signal(SIGTERM);
        if (Wait(timeout)) return code_;
        Kill();
        return code_;
    }

    // kill -9, as a crash would; reaped before it returns.
    void Kill() {
        if (!running()) return;
        Signal(SIGKILL);
        int status = 0;
        const pid_t r = waitpid(pid_, &status, 0);
        Ended(status, r == pid_);
    }

  private:
    void Ended(int status, bool reaped) {
        if (!reaped) code_ = -1;
        else if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
        else code_ = 128 + WTERMSIG(status);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::optional<int> code_;
};

}  // namespace testsupport
