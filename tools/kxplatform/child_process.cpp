// child_process.cpp - the operating-system layer of kxplatform.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace kxplatform {
namespace {

// Wraps the system calls for running child programs and waiting on them, plus some path and socket
// checks. StartChild forks and learns through a second pipe whether the program was executed; its
// output is then read with WaitForEvents and ReadAvailable, and its end collected with ReapChild.
// Signals reach the waiting loop through the wake pipe, into which the handler writes a byte.
// InstallSignalHandlers creates that pipe, so it has to run before signals can wake a wait.
int g_wake_pipe[2] = {-1, -1};
volatile sig_atomic_t g_stop_signals = 0;

// Does only what is allowed in a signal handler. errno is restored because write may change it
// while the interrupted code is about to read it.
void OnSignal(int signal_number) {
    const int saved = errno;
    // SIGCHLD only wakes the loop; the other signals are also counted as requests to stop.
    if (signal_number != SIGCHLD) g_stop_signals = g_stop_signals + 1;
    if (g_wake_pipe[1] >= 0) {
        const char byte = 1;
        // The pipe does not block. If it is full the byte is lost, but those already in it wake
        // the poll just as well.
        [[maybe_unused]] ssize_t ignored = write(g_wake_pipe[1], &byte, 1);
    }
    errno = saved;
}

// The pointers borrow from TEXTS, which must stay alive and unchanged while they are used. The
// closing null is the end mark execve needs.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Runs in the child between fork and exec: system calls only.
[[noreturn]] void BecomeChild(const ChildStart& start, char* const* argv, char* const* envp,
                              int output, int report, pid_t parent) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before the prctl took effect, no death signal would ever come; a changed
    // parent id reveals that.
    if (getppid() != parent) _exit(127);
    // The signal mask and ignored signals, such as the parent's SIGPIPE, survive exec, so both are
    // reset for the new program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) signal(s, SIG_DFL);
    const int null_input = open("/dev/null", O_RDONLY);
    if (null_input >= 0) dup2(null_input, 0);
    // The copies made by dup2 do not carry close-on-exec, so 1 and 2 stay open in the program
    // while the original pipe ends close.
    dup2(output, 1);
    dup2(output, 2);
    int error = 0;
    if (chdir(start.directory.c_str()) != 0) {
        error = errno;
    } else {
        execve(start.path.c_str(), argv, envp);
        error = errno;
    }
    // Reached only when chdir or execve failed. A successful exec closes the report pipe instead,
    // and the parent reads end of file.
    [[maybe_unused]] ssize_t ignored = write(report, &error, sizeof error);
    _exit(127);
}

}  // namespace

bool StartChild(const ChildStart& start, Child& child, std::string& error) {
    int output[2];
    int report[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        close(output[0]);
        close(output[1]);
        return false;
    }
    // Built before the fork, because allocating in the child could hang on a lock that another
    // thread held at that moment.
    std::vector<char*> argv = Pointers(start.argv);
    std::vector<char*> envp = Pointers(start.env);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) BecomeChild(start, argv.data(), envp.data(), output[1], report[1], parent);
    // The parent must drop its write ends, or neither pipe would ever reach end of file and the
    // read below would wait forever.
    close(output[1]);
    close(report[1]);
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        close(output[0]);
        close(report[0]);
        return false;
    }
    setpgid(pid, pid);  // also here, so a signal sent right away reaches the group
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    // A whole int means the program never started. The child is reaped here, so ReapChild does not
    // report it later; end of file means exec succeeded.
    if (got == sizeof exec_error) {
        int status = 0;
        waitpid(pid, &status, 0);
        close(output[0]);
        error = start.path + ": " + std::strerror(exec_error);
        return false;
    }
    // Only the parent's read end stops blocking; the child's stdout and stderr still block as
    // programs expect. The caller now owns this descriptor.
    fcntl(output[0], F_SETFL, fcntl(output[0], F_GETFL) | O_NONBLOCK);
    child.pid = pid;
    child.output = output[0];
    return true;
}

void SignalChild(const Child& child, int signal_number) {
    // A negative id addresses the process group. The check matters: an unset pid of -1 would turn
    // into process 1, and 0 would signal kxplatform's own group.
    if (child.pid > 0) kill(-child.pid, signal_number);
}

pid_t ReapChild(int& code, int& signal_number) {
    int status = 0;
    pid_t pid;
    do {
        // Takes whichever child has ended. Several SIGCHLDs can merge into one, so one wake-up may
        // call for repeated calls until -1.
        pid = waitpid(-1, &status, WNOHANG);
    } while (pid < 0 && errno == EINTR);
    if (pid <= 0) return -1;
    signal_number = 0;
    if (WIFEXITED(status)) {
        code = WEXITSTATUS(status);
    } else {
        signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        // A child killed by signal 9 gives code 137.
        code = 128 + signal_number;
    }
    return pid;
}

bool InstallSignalHandlers(std::string& error) {
    // The pipe exists before the handlers are installed, and a repeated call keeps the one already
    // there.
    if (g_wake_pipe[0] < 0 && pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(s, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

int StopSignalCount() {
    return g_stop_signals;
}

void WaitForEvents(const std::vector<int>& fds, int timeout_ms, std::vector<int>& ready) {
    ready.clear();
    std::vector<pollfd> polled;
    polled.push_back({g_wake_pipe[0], POLLIN, 0});
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    const int count = poll(polled.data(), polled.size(), timeout_ms);
    // Covers a timeout as well as a poll cut short by a signal. In the latter case the wake byte
    // stays in the pipe and the next call returns at once.
    if (count <= 0) return;
    if (polled[0].revents) {
        char drain[64];
        while (read(g_wake_pipe[0], drain, sizeof drain) > 0) {
        }
    }
    for (size_t i = 1; i < polled.size(); ++i) {
        // Any event counts, including a hang-up, so the reader gets to see the end of file.
        if (polled[i].revents) ready.push_back(polled[i].fd);
    }
}

bool ReadAvailable(int fd, std::string& text) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
            // Whatever is left unread keeps the descriptor ready, so the next wait reports it
            // again.
            if (text.size() > 65536) return true;  // let the caller hand lines on
            continue;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        // Nothing more to read for now counts as still open; other errors are treated like end of
        // file.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

std::string OwnProgramDirectory() {
    char path[PATH_MAX];
    // readlink adds no terminating zero, so one byte is kept free for it.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    path[length] = '\0';
    std::string text(path);
    const auto slash = text.find_last_of('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string AbsolutePath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return "";
    return resolved;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    // Directories can carry execute permission too, hence the test for a regular file.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

bool MakeDirectories(const std::string& directory, std::string& error) {
    // Visits each prefix that ends before a slash, then the whole path: "/a/b" makes "/a" with
    // 0755 and "/a/b" with 0700. Levels that already exist are accepted and keep their mode.
    for (size_t at = 1; at <= directory.size(); ++at) {
        if (at != directory.size() && directory[at] != '/') continue;
        const std::string level = directory.substr(0, at);
        const bool last = at == directory.size();
        if (mkdir(level.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
            error = level + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool SocketAnswers(const std::string& path) {
    sockaddr_un address{};
    // The path and its terminating zero must both fit into sun_path.
    if (path.size() >= sizeof address.sun_path) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool answers =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answers;
}

}  // namespace kxplatform
