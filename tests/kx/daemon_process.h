// daemon_process.h - a kxkernel daemon as a child process of a test
// (header only: the end-to-end tests use it too).
//
// Start() writes the platform text into a fresh temporary directory, starts
// build/bin/kxkernel on a socket there and waits (bounded) until the socket
// appears. Stop() sends SIGTERM and waits (bounded) for the exit code; the
// destructor kills a daemon still running; the directory goes with it
// (kept when the test failed).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "temp_dir.h"

#ifndef DUOPLOT_BINARY_DIR
#error "DUOPLOT_BINARY_DIR names the build directory"
#endif

namespace kxtest {

class DaemonProcess {
  public:
    DaemonProcess();
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    bool Start(const std::string& platform_text, const std::string& extra_option = "");
    // Exit code after SIGTERM, or -1 when it did not end within 10 s.
    int Stop();
    // SIGKILL and reap.
    void Kill();
    // Exit code once it ends within TIMEOUT_MS, else -2 (still running).
    int WaitExit(int timeout_ms);

    pid_t pid() const { return pid_; }
    const std::string& socket_path() const { return socket_; }
    const std::string& directory() const { return dir_.path(); }
    // What the daemon printed so far.
    std::string log() const;

    // The kxkernel program of this build.
    static std::string Program();

  private:
    testsupport::TempDir dir_{"kxkernel-test-"};
    std::string socket_;
    pid_t pid_ = -1;
};

inline std::string DaemonProcess::Program() {
    return std::string(DUOPLOT_BINARY_DIR) + "/bin/kxkernel";
}

inline DaemonProcess::DaemonProcess() {
    socket_ = dir_.path() + "/kernel.sock";
}

inline DaemonProcess::~DaemonProcess() {
    if (pid_ > 0) Kill();
}

inline bool DaemonProcess::Start(const std::string& platform_text,
                                 const std::string& extra_option) {
    const std::string config = dir_.path() + "/platform.toml";
    std::ofstream(config) << platform_text;
    const std::string log = dir_.path() + "/daemon.log";
    const std::string program = Program();
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (extra_option.empty()) {
            execl(program.c_str(), "kxkernel", "--config", config.c_str(), "--socket",
                  socket_.c_str(), static_cast<char*>(nullptr));
        } else {
            execl(program.c_str(), "kxkernel", "--config", config.c_str(), "--socket",
                  socket_.c_str(), extra_option.c_str(), static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    if (pid_ < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat st {};
        if (stat(socket_.c_str(), &st) == 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

inline int DaemonProcess::WaitExit(int timeout_ms) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline int DaemonProcess::Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int rc = WaitExit(10000);
    if (rc == -2) {
        Kill();
        return -1;
    }
    return rc;
}

inline void DaemonProcess::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

inline std::string DaemonProcess::log() const {
    std::ifstream in(dir_.path() + "/daemon.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace kxtest
