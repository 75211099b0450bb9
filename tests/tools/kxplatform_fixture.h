// kxplatform_fixture.h - running the platform programs from end-to-end tests.
//
// Temporary folders, programs run to completion with a time limit, programs
// in the background whose output is read as it comes, and a kernel daemon on
// a socket of its own. Every wait is bounded; whatever a test started is
// ended by the destructors (SIGKILL to its process group at the latest).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

extern char** environ;

namespace platform_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::string BinaryPath(const std::string& program) {
    return std::string(DUOPLOT_BINARY_DIR) + "/bin/" + program;
}

inline std::string SourcePath(const std::string& relative) {
    return std::string(DUOPLOT_SOURCE_DIR) + "/" + relative;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

using TempDir = testsupport::TempDir;

// A program started in the background with stdout and stderr on one pipe
// (or on two, with SEPARATE), in a process group of its own.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
            bool separate = false) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return;
        // Everything the child needs is built before the fork.
        const std::vector<std::string> environment = testsupport::EnvironmentWith(env);
        std::vector<char*> envp;
        for (const std::string& entry : environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(out[1], 1);
            dup2(separate ? err[1] : out[1], 2);
            close(out[0]);
            close(out[1]);
            close(err[0]);
            close(err[1]);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~Process() {
        if (pid_ > 0 && !code_) {
            kill(-pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int signal_number) const { kill(pid_, signal_number); }

    // Reads what is there without waiting.
    void Drain() {
        char buffer[4096];
        ssize_t got;
        while (out_ >= 0 && (got = read(out_, buffer, sizeof buffer)) > 0)
            output_.append(buffer, got);
        while (err_ >= 0 && (got = read(err_, buffer, sizeof buffer)) > 0)
            errors_.append(buffer, got);
    }
    const std::string& output() {
        Drain();
        return output_;
    }
    const std::string& errors() {
        Drain();
        return errors_;
    }

    // Waits until the output holds TEXT; false after TIMEOUT.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        const auto end = Clock::now() + timeout;
        for (;;) {
            Drain();
            if (output_.find(text) != std::string::npos) return true;
            if (Clock::now() >= end || Ended()) {
                Drain();
                return output_.find(text) != std::string::npos;
            }
            pollfd fds[1] = {{out_, POLLIN, 0}};
            poll(fds, 1, 20);
        }
    }

    bool Ended() {
        if (code_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        return false;
    }

    // The exit code, or nothing when the program still runs after TIMEOUT.
    std::optional<int> Wait(std::chrono::milliseconds timeout = 10s) {
        const auto end = Clock::now() + timeout;
        while (!Ended()) {
            if (Clock::now() >= end) return std::nullopt;
            Drain();
            std::this_thread::sleep_for(10ms);
        }
        Drain();
        return code_;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string output_, errors_;
    std::optional<int> code_;
};

struct Result {
    int code = -1;       // exit code; -1 when it had to be killed
    std::string output;  // stdout
    std::string errors;  // stderr
};

// Runs ARGV to its end (at most TIMEOUT).
inline Result RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds timeout = 10s) {
    Process process(argv, env, true);
    Result result;
    const auto code = process.Wait(timeout);
    result.code = code.value_or(-1);
    result.output = process.output();
    result.errors = process.errors();
    return result;
}

// A kernel daemon on DIR/kxkernel.sock with the platform file CONFIG.
class Daemon {
  public:
    Daemon(const TempDir& dir, const std::string& config_text) : socket_(dir / "kxkernel.sock") {
        WriteFile(dir / "platform.toml", config_text);
        process_.emplace(std::vector<std::string>{BinaryPath("kxkernel"), "--config",
                                                  dir / "platform.toml", "--socket", socket_});
        const auto end = Clock::now() + 10s;
        while (!std::filesystem::exists(socket_) && Clock::now() < end && !process_->Ended()) {
            std::this_thread::sleep_for(10ms);
        }
        ready_ = std::filesystem::exists(socket_);
    }
    ~Daemon() {
        if (process_ && !process_->Ended()) {
            process_->Signal(SIGTERM);
            process_->Wait(5s);
        }
    }
    bool ready() const { return ready_; }
    const std::string& socket() const { return socket_; }
    // Ends the daemon outright (kill -9), as a crash would.
    void Kill() {
        process_->Signal(SIGKILL);
        process_->Wait(5s);
    }
    std::string output() { return process_->output(); }

  private:
    std::string socket_;
    std::optional<Process> process_;
    bool ready_ = false;
};

}  // namespace platform_test
