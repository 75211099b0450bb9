// supervisor.cpp - running a whole platform from its folder.
#include "supervisor.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <functional>
#include <deque>
#include <optional>

#include "child_process.h"
#include "control_channel.h"
#include "kernel_line.h"
#include "log_file.h"
#include "kernel_session.h"
#include "platform_setup.h"

// Starts a kernel daemon and the processes of a platform file, relays their output, restarts those
// whose policy asks for it, and stops them all in stages. RunPlatform calls Prepare and StartAll,
// then loops over Pump and RestartDue until platform.stopping is set, and ends in StopAll. The
// state sits in one Platform, used from one thread; kernel calls go through its KernelLine with a
// time limit. WaitUntil runs Pump between its checks, so output, ended children, signals and
// control requests are served during start-up and shutdown too. The first failure's code becomes
// the exit code.
extern char** environ;

namespace kxplatform {
namespace {

using Clock = std::chrono::steady_clock;

// WaitUntil tests its condition again after each pass, so this also bounds how late it notices a
// change that no descriptor or signal announces, such as the socket file appearing.
constexpr int kPumpMs = 50;             // longest wait of one pass of the event loop
constexpr size_t kSocketPathMax = 107;  // room of a Unix socket address
constexpr double kCallSeconds = 1.0;    // longest wait for one kernel call
// Restarts: the first after 0.5 s, each further one after twice the wait,
// at most 30 s; back to 0.5 s once a process ran 30 s. At most 5 restarts
// within 60 s, as systemd's start limit: then the process stays down.
constexpr double kBackoffFirst = 0.5;
constexpr double kBackoffMost = 30.0;
constexpr double kStableSeconds = 30.0;
constexpr size_t kRestartLimit = 5;
constexpr double kRestartWindow = 60.0;

struct Process {
    kxtools::ProcessSpec spec;
    std::string path;  // resolved program file
    Child child;
    // Set by Start, cleared by Ended. Signals go out only while it is true, because the pid of a
    // reaped child may already belong to another process.
    bool alive = false;
    std::string partial;  // output not yet ended by a newline
    LogFile log;  // RUN/logs/NAME.log
    bool terminated_by_us = false;  // SIGTERM or SIGKILL came from the supervisor
    Clock::time_point started;                   // of the latest start
    std::optional<Clock::time_point> restart_at;  // a restart is due then
    double backoff = 0.0;                        // seconds before the next restart
    std::deque<Clock::time_point> restarts;      // within the restart window
    bool restart_on_exit = false;                // kxctl restart asked for it
    std::optional<Clock::time_point> kill_at;    // signal it then (after a restart request)
    int kill_stage = 0;                          // 0: SIGTERM next, 1: SIGKILL next
};

struct Platform {
    PlatformOptions options;
    kxtools::PlatformSetup setup;
    std::string folder;              // absolute platform folder
    std::string state;               // absolute working folder of every process
    std::string socket;              // kernel socket path
    std::vector<std::string> env;    // environment shared by every process
    // Index 0 must stay the daemon: AnyAlive, Escalate and Ended tell it apart by position.
    // Nothing is added after Prepare, so references and pointers to the elements stay valid.
    std::vector<Process> processes;  // [0] is the daemon, then in start order
    KernelLine kernel;                // every kernel call goes through it
    kxtools::KernelSession session;   // a copy; the kernel thread owns its own
    // Set only while empty, so later failures during the shutdown do not replace the cause;
    // without a value RunPlatform returns 0.
    std::optional<int> failure;  // exit code of the first failing process
    bool stopping = false;
    int signals_seen = 0;
    std::string viewer;  // the viewer's address, once known
    int control_fd = -1;       // kxplatform.sock, the control channel
    std::string control_path;
    size_t label_width = 8;
};

// kxplatform's own log (RUN/logs/kxplatform.log), once the run folder exists.
LogFile& OwnLog() {
    // Until Prepare opens it, Line does nothing, so earlier messages reach the console only.
    static LogFile log;
    return log;
}

void Say(const std::string& text) {
    OwnLog().Line(text);
    std::fprintf(stdout, "kxplatform: %s\n", text.c_str());
    std::fflush(stdout);
}

void Complain(const std::string& text) {
    OwnLog().Line(text);
    std::fprintf(stderr, "kxplatform: %s\n", text.c_str());
    std::fflush(stderr);
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Hands complete lines of P's output on; with FLUSH also the unended rest.
void Relay(Platform& platform, Process& p, bool flush) {
    // A process that writes without line ends is handed on in pieces.
    constexpr size_t kLongestLine = 16384;
    if (p.partial.size() > kLongestLine && p.partial.find('\n') == std::string::npos) flush = true;
    size_t start = 0;
    for (;;) {
        // For "ab", a newline and "cd", the first turn hands on "ab" and moves start to 3. The
        // second finds no newline: without flush "cd" stays for the next read, with flush it goes
        // out too. The start test keeps a flush from adding an empty line.
        const size_t end = p.partial.find('\n', start);
        if (end == std::string::npos && !(flush && start < p.partial.size())) break;
        const size_t stop = end == std::string::npos ? p.partial.size() : end;
        const std::string line = p.partial.substr(start, stop - start);
        if (!platform.options.quiet) {
            std::fprintf(stdout, "%-*s | %s\n", static_cast<int>(platform.label_width),
                         p.spec.name.c_str(), line.c_str());
        }
        p.log.Line(line);
        if (platform.viewer.empty() && p.spec.graphics) {
            const size_t url = line.find("http://");
            if (url != std::string::npos) {
                const size_t url_end = line.find_first_of(" \t\"'<>", url);
                platform.viewer = line.substr(
                    url, url_end == std::string::npos ? std::string::npos : url_end - url);
            }
        }
        start = stop + (end == std::string::npos ? 0 : 1);
    }
    p.partial.erase(0, start);
    std::fflush(stdout);
}

// Code 0 is never a failure. An end by signal, or code 143 (128 + SIGTERM) from a program that
// handles SIGTERM and exits by itself, is forgiven only after the supervisor signalled it. Code 1
// after that SIGTERM still counts as a failure.
bool Failed(const Process& p, int code, int signal_number) {
    if (code == 0) return false;
    return !(p.terminated_by_us && (signal_number != 0 || code == 128 + SIGTERM));
}

std::string EndText(int code, int signal_number) {
    if (signal_number != 0) {
        const char* name = sigabbrev_np(signal_number);
        return "was ended by signal " + std::to_string(signal_number) +
               (name ? std::string(" (SIG") + name + ")" : "");
    }
    return "exited with code " + std::to_string(code);
}

std::string SecondsText(double seconds);

// Schedules P's restart when its policy asks for one and its limit allows;
// true when it will be restarted.
bool ScheduleRestart(Process& p, bool failed, int code, int signal_number) {
    // "no" rules out a restart, "on-failure" asks for a failed end, and whatever else the policy
    // says restarts after code 0 too.
    const std::string& policy = p.spec.restart;
    if (policy == "no" || (policy == "on-failure" && !failed)) return false;
    const auto now = Clock::now();
    // A first end, or one after a run of at least 30 s, starts again at 0.5 s. A process that ends
    // at once each time waits 0.5, 1, 2, 4 and 8 s; its sixth end comes after some 15.5 s, finds
    // five restarts in the window and is final.
    if (p.backoff == 0.0 || SecondsSince(p.started) >= kStableSeconds) p.backoff = kBackoffFirst;
    while (!p.restarts.empty() && std::chrono::duration<double>(now - p.restarts.front()).count() > kRestartWindow)
        p.restarts.pop_front();
    if (p.restarts.size() >= kRestartLimit) {
        Complain(p.spec.name + " " + EndText(code, signal_number) + " unexpectedly, after " +
                 std::to_string(kRestartLimit) + " restarts within " + SecondsText(kRestartWindow) +
                 ": not restarted again");
        return false;
    }
    p.restarts.push_back(now);
    p.restart_at = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(p.backoff));
    Complain(p.spec.name + " " + EndText(code, signal_number) + " unexpectedly: restart " +
             std::to_string(p.restarts.size()) + " of " + std::to_string(kRestartLimit) + " in " +
             SecondsText(p.backoff));
    p.backoff = std::min(p.backoff * 2, kBackoffMost);
    return true;
}

// Decides what the end of a process means, in this order: a restart asked for on the control
// channel, a restart by policy, a failure the platform can do without, and last a failure that
// stops everything. The daemon skips the middle two, and its end stops the platform even with code
// 0. While stopping, no restart is scheduled.
void Ended(Platform& platform, Process& p, int code, int signal_number) {
    p.alive = false;
    p.kill_at.reset();
    // Tested before the policy, so an asked restart counts neither against the limit of five nor
    // as a failure, whatever the exit code, and works for policy "no" too.
    if (p.restart_on_exit && !platform.stopping) {
        p.restart_on_exit = false;
        p.restart_at = Clock::now();
        Say(p.spec.name + " " + EndText(code, signal_number) + ": starting it again as asked");
        return;
    }
    const bool failed = Failed(p, code, signal_number);
    const bool daemon = &p == &platform.processes[0];
    if (!platform.stopping && !daemon && ScheduleRestart(p, failed, code, signal_number)) return;
    if (!platform.stopping && !daemon && failed && !p.spec.required) {
        Complain(p.spec.name + " " + EndText(code, signal_number) +
                 " unexpectedly; it is not required: the platform goes on without it");
        return;
    }
    if (!platform.stopping) {
        Complain(p.spec.name + " " + EndText(code, signal_number) + " unexpectedly");
    } else if (failed || (signal_number != 0 && !p.terminated_by_us)) {
        Complain(p.spec.name + " " + EndText(code, signal_number));
    }
    if (failed && !platform.failure) platform.failure = code;
    if ((failed || daemon) && !platform.stopping) {
        Say(daemon ? "the kernel has ended: stopping the platform" : "stopping the platform");
        platform.stopping = true;
    }
}

void ServeControl(Platform& platform);

// One pass of the event loop: relays output and takes ended processes.
void Pump(Platform& platform, int timeout_ms) {
    std::vector<int> fds;
    for (const Process& p : platform.processes) {
        if (p.child.output >= 0) fds.push_back(p.child.output);
    }
    if (platform.control_fd >= 0) fds.push_back(platform.control_fd);
    std::vector<int> ready;
    WaitForEvents(fds, timeout_ms, ready);
    if (platform.control_fd >= 0 && std::find(ready.begin(), ready.end(), platform.control_fd) != ready.end())
        ServeControl(platform);
    for (Process& p : platform.processes) {
        if (p.child.output < 0 ||
            std::find(ready.begin(), ready.end(), p.child.output) == ready.end())
            continue;
        // False means end of file: the rest without a newline is relayed and the pipe closed. The
        // process is not marked as ended by this, as a program may close its output and run on;
        // that is left to ReapChild.
        const bool open = ReadAvailable(p.child.output, p.partial);
        Relay(platform, p, !open);
        if (!open) {
            close(p.child.output);
            p.child.output = -1;
        }
    }
    int code = 0;
    int signal_number = 0;
    // Several children may have ended behind a single wake-up, so it reaps until none is left.
    for (pid_t pid; (pid = ReapChild(code, signal_number)) > 0;) {
        for (Process& p : platform.processes) {
            // The test of alive passes over an old pid left in a record after its process ended:
            // the system may give the same number to a new child.
            if (p.alive && p.child.pid == pid) {
                // Take the last words before the report of the end.
                if (p.child.output >= 0) {
                    ReadAvailable(p.child.output, p.partial);
                    Relay(platform, p, true);
                }
                Ended(platform, p, code, signal_number);
            }
        }
    }
    if (StopSignalCount() > platform.signals_seen) {
        // Takes the whole count, so two signals that arrive within one pass act as one. WaitUntil
        // compares this number to see a further Ctrl-C.
        platform.signals_seen = StopSignalCount();
        if (!platform.stopping) Say("stop requested: stopping the platform");
        platform.stopping = true;
    }
}

// Runs the event loop until DONE answers true or SECONDS have passed. With
// INTERRUPTIBLE, a stop (signal or failure) also ends the wait.
bool WaitUntil(Platform& platform, double seconds, bool interruptible,
               const std::function<bool()>& done) {
    // Both values are noted at the start because a stop means two things. During start-up,
    // stopping turning true ends an interruptible wait; during a shutdown it is true already, and
    // a new signal ends the wait instead, which moves StopAll on to its next stage.
    const auto start = Clock::now();
    const bool was_stopping = platform.stopping;
    const int signals = platform.signals_seen;
    for (;;) {
        // Tested before the time, so it runs at least once, and an event taken in by the last pass
        // still counts as success.
        if (done()) return true;
        if (interruptible && platform.stopping && !was_stopping) return false;
        if (was_stopping && platform.signals_seen > signals) return false;  // second Ctrl-C
        if (SecondsSince(start) >= seconds) return false;
        Pump(platform, kPumpMs);
    }
}

// "1 s", "0.5 s".
std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// A name with a slash is a path, taken from the platform folder unless absolute, and is not
// searched for elsewhere. A bare name is looked up in the program directory first, so a tool there
// wins over one in PATH. An empty answer means nothing executable was found.
std::string ResolveProgram(const Platform& platform, const std::string& program) {
    if (program.find('/') != std::string::npos) {
        const std::string path = program[0] == '/' ? program : platform.folder + "/" + program;
        return IsExecutableFile(path) ? path : "";
    }
    const std::string own = platform.options.program_directory + "/" + program;
    if (IsExecutableFile(own)) return own;
    const char* search = std::getenv("PATH");
    std::string list = search ? search : "/usr/bin:/bin";
    size_t start = 0;
    // An empty entry means the current directory, as in a shell. The <= is needed for one at the
    // end: "/usr/bin:" has 9 characters, so the second turn begins at 9 and looks in "."; the next
    // would begin at 10, which ends the loop.
    while (start <= list.size()) {
        const size_t end = std::min(list.find(':', start), list.size());
        const std::string directory = end > start ? list.substr(start, end - start) : ".";
        if (IsExecutableFile(directory + "/" + program)) return directory + "/" + program;
        start = end + 1;
    }
    return "";
}

// Removes earlier entries of the name before adding the new one, since a program given two may see
// either. The "=" in the prefix keeps longer names apart: setting PATH leaves PATH_EXTRA alone.
void SetVariable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& entry) {
                                 return entry.compare(0, prefix.size(), prefix) == 0;
                             }),
              env.end());
    env.push_back(prefix + value);
}

bool HasVariable(const kxtools::PlatformSetup& setup, const std::string& name) {
    return std::any_of(setup.variables.begin(), setup.variables.end(),
                       [&](const auto& entry) { return entry.first == name; });
}

// Later settings win: the inherited environment, then the values set here, then the variables of
// the platform file. Start adds a process's own on top, in a copy. The socket path and the loaded
// setup are needed, so Prepare calls this last.
void BuildEnvironment(Platform& platform) {
    for (char** entry = environ; *entry; ++entry) platform.env.emplace_back(*entry);
    const std::string& bin = platform.options.program_directory;
    SetVariable(platform.env, "KXKERNEL_SOCKET", platform.socket);
    SetVariable(platform.env, "KXPLATFORM", platform.setup.path);
    const char* path = std::getenv("PATH");
    SetVariable(platform.env, "PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
    if (!HasVariable(platform.setup, "KXPATH")) {
        // Catalogues: the platform folder's msg/ first, then those of the
        // installation (PREFIX/share/duoplot/msg) or of the build (BUILD/msg).
        const std::string installed = AbsolutePath(bin + "/../share/duoplot");
        const std::string parent = AbsolutePath(bin + "/..");
        const std::string own = !installed.empty() && FileExists(installed + "/msg") ? installed
                                : parent.empty()                                  ? bin + "/.."
                                                                                  : parent;
        SetVariable(platform.env, "KXPATH", platform.folder + "," + own);
    }
    if (!HasVariable(platform.setup, "TZ") && !std::getenv("TZ") && FileExists("/etc/localtime")) {
        SetVariable(platform.env, "TZ", ":/etc/localtime");
    }
    for (const auto& [name, value] : platform.setup.variables)
        SetVariable(platform.env, name, value);
}

// Serves the first start and restarts alike, so it resets what belongs to one run. A program that
// cannot be started stops the whole platform with code 127, as a shell reports it, even when the
// process is not required.
bool Start(Platform& platform, Process& p) {
    ChildStart start;
    start.path = p.path;
    start.argv.push_back(p.path);
    start.argv.insert(start.argv.end(), p.spec.args.begin(), p.spec.args.end());
    start.env = platform.env;
    for (const auto& [name, value] : p.spec.env) SetVariable(start.env, name, value);
    start.directory = platform.state;
    const std::string log_path = platform.options.run_directory + "/logs/" + p.spec.name + ".log";
    if (!p.log.is_open()) p.log.Open(log_path, platform.options.log_limits);
    p.started = Clock::now();
    // Without this, a crash by a signal after an asked restart would still look like the
    // supervisor's doing, and Failed would not count it.
    p.terminated_by_us = false;
    std::string error;
    if (!StartChild(start, p.child, error)) {
        Complain("cannot start " + p.spec.name + ": " + error);
        if (!platform.failure) platform.failure = 127;
        platform.stopping = true;
        return false;
    }
    p.alive = true;
    return true;
}

// What P waits for before it starts and does not hold yet ("" once all
// holds): a task not registered, a tag that reads 0.
std::string WaitingFor(Platform& platform, const Process& p) {
    const int16_t id = platform.session.id;
    if (id < 0) return "the kernel";
    // The id and the spec are copied into the call, because it may still run on the kernel thread
    // after the time is up and this function has returned.
    const auto missing = platform.kernel.Ask<std::string>(
        [id, spec = p.spec] {
            for (const std::string& task : spec.wait_tasks)
                if (rt_find_task(id, task.c_str()) < 0) return "task " + task + " to register";
            for (size_t i = 0; i < spec.wait_tags.size(); ++i) {
                alignas(8) unsigned char value[24] = {};
                double v = 0;
                // A tag that cannot be read or converted counts as not yet set, the same as one
                // that reads 0.
                if (rt_read(id, &spec.wait_tags[i], 1, value) != 0 ||
                    kx_value_to_double(spec.wait_tags[i].type, value, &v) != 0 || v == 0)
                    return "tag " + spec.wait_tag_texts[i] + " to read non-zero";
            }
            return std::string();
        },
        kCallSeconds);
    // No answer in time counts as waiting too, so a slow kernel is asked again until the start
    // timeout.
    return missing.value_or("the kernel to answer");
}

bool TaskRegistered(Platform& platform, const std::string& task) {
    const int16_t id = platform.session.id;
    if (id < 0) return false;
    return platform.kernel.Ask<bool>([id, task] { return rt_find_task(id, task.c_str()) >= 0; }, kCallSeconds)
        .value_or(false);
}

// Stop requests to the tasks named in TASKS, in that order; the kernel's
// answer to each (0: sent), or nothing when the kernel did not answer them
// all in time.
std::optional<std::vector<int>> RequestStops(Platform& platform, const std::vector<std::string>& tasks) {
    const int16_t id = platform.session.id;
    // Without a session every task gets -1, which the callers treat as not sent: they use SIGTERM
    // instead.
    if (id < 0) return std::vector<int>(tasks.size(), -1);
    return platform.kernel.Ask<std::vector<int>>(
        [id, tasks] {
            std::vector<int> answers;
            for (const std::string& task : tasks) answers.push_back(rt_request_stop(id, task.c_str()));
            return answers;
        },
        kCallSeconds);
}

bool AnyAlive(const Platform& platform, bool with_daemon) {
    for (size_t i = with_daemon ? 0 : 1; i < platform.processes.size(); ++i) {
        if (platform.processes[i].alive) return true;
    }
    return false;
}

// The viewer's address from the graphics process's output, else from its
// --port argument.
void FindViewer(Platform& platform, const Process& graphics) {
    WaitUntil(platform, 3.0, true, [&] { return !platform.viewer.empty(); });
    if (!platform.viewer.empty()) return;
    const auto& args = graphics.spec.args;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--port" && i + 1 < args.size())
            platform.viewer = "http://127.0.0.1:" + args[i + 1] + "/";
        // "--port=" is 7 characters, so "--port=8080" gives 8080. The loop does not stop at a
        // match, so the last port given is the one used.
        if (args[i].rfind("--port=", 0) == 0)
            platform.viewer = "http://127.0.0.1:" + args[i].substr(7) + "/";
    }
}

void Escalate(Platform& platform, bool with_daemon, int signal_number) {
    for (size_t i = with_daemon ? 0 : 1; i < platform.processes.size(); ++i) {
        Process& p = platform.processes[i];
        if (!p.alive) continue;
        // Marks the end as the supervisor's doing, so that Failed does not turn a forced stop into
        // the platform's exit code.
        p.terminated_by_us = true;
        SignalChild(p.child, signal_number);
    }
}

void CloseControl(Platform& platform);
void OpenControl(Platform& platform);

// Ends the processes in stages, each with its own time limit: a stop request or SIGTERM, then
// SIGTERM to those that remain, then SIGKILL, and after them the daemon with SIGTERM and SIGKILL.
// The kernel has to outlive the tasks, because their stop requests pass through it. A start that
// failed half way can end here too, since processes not alive are passed over.
void StopAll(Platform& platform) {
    // Has to be true before the first wait: WaitUntil then lets a further stop signal cut a wait
    // short, and Ended schedules no restarts.
    platform.stopping = true;
    CloseControl(platform);
    const double wait = platform.options.stop_timeout;
    // Stop requests to the tasks, latest started first; SIGTERM to the rest,
    // and to all when the kernel does not answer: the timers below run
    // whatever the kernel does.
    std::vector<Process*> asked;
    std::vector<std::string> tasks;
    for (size_t i = platform.processes.size(); i-- > 1;) {
        Process& p = platform.processes[i];
        if (!p.alive) continue;
        if (p.spec.task.empty()) {
            p.terminated_by_us = true;
            SignalChild(p.child, SIGTERM);
        } else {
            asked.push_back(&p);
            tasks.push_back(p.spec.task);
        }
    }
    if (!asked.empty()) {
        const std::optional<std::vector<int>> answers = RequestStops(platform, tasks);
        if (!answers) Complain("the kernel does not answer stop requests: sending SIGTERM");
        for (size_t i = 0; i < asked.size(); ++i) {
            // Only a task whose request was sent is left to stop by itself; one the kernel
            // refused, or all of them when no answer came, get SIGTERM at once.
            if (answers && (*answers)[i] == 0) continue;
            asked[i]->terminated_by_us = true;
            SignalChild(asked[i]->child, SIGTERM);
        }
    }
    if (!WaitUntil(platform, wait, false, [&] { return !AnyAlive(platform, false); })) {
        for (size_t i = 1; i < platform.processes.size(); ++i) {
            Process& p = platform.processes[i];
            if (p.alive && !p.terminated_by_us)
                Complain(p.spec.name + " did not stop: sending SIGTERM");
        }
        Escalate(platform, false, SIGTERM);
        if (!WaitUntil(platform, wait, false, [&] { return !AnyAlive(platform, false); })) {
            Escalate(platform, false, SIGKILL);
            WaitUntil(platform, 2.0, false, [&] { return !AnyAlive(platform, false); });
        }
    }
    if (platform.session.id >= 0) {
        // Works on a copy of the session, as the call may outlast this wait; the supervisor's own
        // is cleared either way, so no later code uses it.
        platform.kernel.Call([session = platform.session]() mutable { kxtools::CloseKernelSession(session); },
                             kCallSeconds);
        platform.session = kxtools::KernelSession{};
    }
    Escalate(platform, true, SIGTERM);
    if (!WaitUntil(platform, wait, false, [&] { return !AnyAlive(platform, true); })) {
        Complain("the kernel did not stop: sending SIGKILL");
        Escalate(platform, true, SIGKILL);
        WaitUntil(platform, 2.0, false, [&] { return !AnyAlive(platform, true); });
    }
    // Output still buffered in the pipes.
    WaitUntil(platform, 0.2, false, [&] {
        return std::none_of(platform.processes.begin(), platform.processes.end(),
                            [](const Process& p) { return p.child.output >= 0; });
    });
    for (Process& p : platform.processes) {
        Relay(platform, p, true);
        if (p.child.output >= 0) close(p.child.output);
        p.log.Close();
    }
}

// A kxctl command line that reaches this platform as printed: kxctl finds
// the socket by itself only in PLATFORM_FOLDER/run, and takes a folder's
// platform.toml, so another run folder or file name is spelt out.
std::string KxctlHint(const Platform& platform) {
    std::string hint = "kxctl";
    if (platform.socket != platform.folder + "/run/kxkernel.sock") hint += " --socket " + platform.socket;
    const bool folder_file = platform.setup.path == platform.folder + "/platform.toml";
    return hint + " --platform " + (folder_file ? platform.folder : platform.setup.path) + " tasks";
}

// Fills in what StartAll needs without starting a process; a failure here makes RunPlatform return
// 1. The order counts: folders must exist before AbsolutePath can resolve them, and the daemon's
// arguments need the socket path.
bool Prepare(Platform& platform) {
    PlatformOptions& options = platform.options;
    // A platform file, or a folder that holds platform.toml.
    std::string file = AbsolutePath(options.folder);
    if (file.empty()) {
        Complain(options.folder + ": no such folder or file");
        return false;
    }
    if (IsDirectory(file)) {
        platform.folder = file;
        file += "/platform.toml";
    } else {
        platform.folder = file.substr(0, file.rfind('/'));
        if (platform.folder.empty()) platform.folder = "/";
    }
    std::string error;
    if (!kxtools::LoadPlatformSetup(file, platform.setup, error)) {
        Complain(error);
        return false;
    }
    if (options.state_directory.empty()) options.state_directory = platform.folder;
    if (!MakeDirectories(options.state_directory, error)) {
        Complain("state folder: " + error);
        return false;
    }
    platform.state = AbsolutePath(options.state_directory);
    if (options.run_directory.empty()) options.run_directory = platform.state + "/run";
    if (!MakeDirectories(options.run_directory, error) ||
        !MakeDirectories(options.run_directory + "/logs", error)) {
        Complain("run folder: " + error);
        return false;
    }
    OwnLog().Open(options.run_directory + "/logs/kxplatform.log", options.log_limits);
    options.run_directory = AbsolutePath(options.run_directory);
    platform.socket = options.run_directory + "/kxkernel.sock";
    if (platform.socket.size() > kSocketPathMax) {
        Complain("the socket path " + platform.socket + " is longer than " +
                 std::to_string(kSocketPathMax) + " characters: give a shorter --run-dir");
        return false;
    }
    // A socket file alone proves nothing, as a killed daemon can leave one behind; a server that
    // answers means a running platform. Without this test, the unlink below would cut a running
    // one off from new connections.
    if (SocketAnswers(platform.socket)) {
        Complain("a platform is already running on " + platform.socket);
        return false;
    }
    // StartAll takes this file's appearance as the sign that the daemon is up, so an old one would
    // end that wait too early. The other two files would describe a platform that is gone.
    unlink(platform.socket.c_str());
    unlink((options.run_directory + "/viewer.url").c_str());
    unlink((options.run_directory + "/env").c_str());

    Process daemon;
    daemon.spec.name = "kxkernel";
    daemon.spec.program = "kxkernel";
    daemon.spec.args = {"--config", file, "--socket", platform.socket};
    daemon.path = options.program_directory + "/kxkernel";
    if (!IsExecutableFile(daemon.path)) {
        Complain("the kernel daemon " + daemon.path + " is missing");
        return false;
    }
    platform.processes.push_back(std::move(daemon));
    // The graphics process first, the bridges next, the others in file order.
    std::vector<kxtools::ProcessSpec> specs = platform.setup.processes;
    auto rank = [](const kxtools::ProcessSpec& spec) {
        const std::string base = spec.program.substr(spec.program.find_last_of('/') + 1);
        return spec.graphics ? 0 : base == "kxbridge" ? 1 : 2;
    };
    // Stable, so processes of equal rank keep the order of the file, which is also the start
    // order.
    std::stable_sort(specs.begin(), specs.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    for (const kxtools::ProcessSpec& spec : specs) {
        Process p;
        p.spec = spec;
        p.path = ResolveProgram(platform, spec.program);
        if (p.path.empty()) {
            Complain(file + ":" + std::to_string(spec.line) + ": program \"" + spec.program +
                     "\" not found (looked in the platform folder, " + options.program_directory +
                     " and PATH)");
            return false;
        }
        platform.processes.push_back(std::move(p));
    }
    for (const Process& p : platform.processes)
        platform.label_width = std::max(platform.label_width, p.spec.name.size());
    BuildEnvironment(platform);
    return true;
}

// Starts the daemon and the processes; false when the platform could not
// come up (the reason is reported).
bool StartAll(Platform& platform) {
    // Brings things up strictly in order: the daemon, its socket, the session, the control
    // channel, then one process after another, each waiting for its needs and its task before the
    // next starts. On a false return stopping is set, and RunPlatform goes on to StopAll for
    // whatever runs by then.
    const double timeout = platform.options.start_timeout;
    Process& daemon = platform.processes[0];
    if (!Start(platform, daemon)) return false;
    // If the daemon ends meanwhile, Ended sets stopping and the wait is over early; the test of
    // stopping below keeps that from being reported again as a timeout.
    if (!WaitUntil(platform, timeout, true, [&] { return FileExists(platform.socket); })) {
        if (!platform.stopping) {
            Complain("the kernel did not open its socket within " +
                     std::to_string(static_cast<int>(timeout)) + " s");
            if (!platform.failure) platform.failure = 1;
            platform.stopping = true;
        }
        return false;
    }
    // Carries result, session and error text out of the kernel thread as one value, since a call
    // that overruns its time must not write to variables of this function.
    struct Opened {
        bool ok = false;
        kxtools::KernelSession session;
        std::string error;
    };
    const std::optional<Opened> opened = platform.kernel.Ask<Opened>(
        [socket = platform.socket] {
            Opened o;
            o.ok = kxtools::OpenKernelSession(socket, "KXPLATFORM", "kxplatform", o.session, o.error);
            return o;
        },
        timeout);
    if (!opened || !opened->ok) {
        Complain(opened ? opened->error : "the kernel did not answer within " + std::to_string(static_cast<int>(timeout)) + " s");
        if (!platform.failure) platform.failure = 1;
        platform.stopping = true;
        return false;
    }
    platform.session = opened->session;
    Say("kernel ready on " + platform.socket);
    OpenControl(platform);
    // For a shell: ". RUN/env" lets kxctl and other tools find the platform.
    if (FILE* file = std::fopen((platform.options.run_directory + "/env").c_str(), "w")) {
        std::fprintf(file, "export KXKERNEL_SOCKET='%s'\nexport KXPLATFORM='%s'\n",
                     platform.socket.c_str(), platform.setup.path.c_str());
        std::fclose(file);
    }
    for (size_t i = 1; i < platform.processes.size() && !platform.stopping; ++i) {
        Process& p = platform.processes[i];
        // Tasks another kernel's bridge stands in for, link status tags:
        // waited for, bounded, before the process that needs them starts.
        if (!p.spec.wait_tasks.empty() || !p.spec.wait_tags.empty()) {
            std::string missing;
            if (!WaitUntil(platform, timeout, true, [&] { return (missing = WaitingFor(platform, p)).empty(); })) {
                if (platform.stopping) return false;
                Complain(platform.setup.path + ":" + std::to_string(p.spec.line) + ": " + p.spec.name + " waited " +
                         SecondsText(timeout) + " for " + missing +
                         ": not started (is the bridge linked and the task running on its kernel? "
                         "--start-timeout gives it longer)");
                if (!p.spec.required) continue;
                if (!platform.failure) platform.failure = 1;
                platform.stopping = true;
                return false;
            }
        }
        if (!Start(platform, p)) return false;
        // A task that does not come up fails the start: the platform is
        // "running" only with every task registered.
        if (!p.spec.task.empty() && !WaitUntil(platform, timeout, true, [&] {
                // Also true once the process has ended; without that, a program that fails at once
                // would hold the start up for the full timeout.
                return !p.alive || TaskRegistered(platform, p.spec.task);
            })) {
            if (platform.stopping) return false;
            // The process is left running and may still register later; only the waiting ends.
            if (!p.spec.required) {
                Complain(p.spec.name + ": task " + p.spec.task + " did not register within " + SecondsText(timeout) +
                         "; it is not required: the platform goes on");
                continue;
            }
            Complain(p.spec.name + ": task " + p.spec.task + " did not register within " + SecondsText(timeout) +
                     ": the platform does not start");
            if (!platform.failure) platform.failure = 1;
            platform.stopping = true;
            return false;
        }
        // With a restart due, the start goes on to the next process: RestartDue runs only in
        // RunPlatform's loop, so the restart waits until the other processes had their turn.
        if (!p.alive) {
            // A failure is reported already; an end with code 0 is not one.
            if (!platform.stopping && (p.restart_at || !p.spec.required)) continue;
            if (!platform.stopping) {
                Complain(p.spec.name + ": task " + p.spec.task +
                         " ended before it registered: the platform does not start");
                if (!platform.failure) platform.failure = 1;
                platform.stopping = true;
            }
            return false;
        }
        if (p.spec.graphics) FindViewer(platform, p);
    }
    return !platform.stopping;
}

// Milliseconds until the next due restart or signal, at most 500.
int NextWaitMs(const Platform& platform) {
    auto wait = std::chrono::milliseconds(500);
    const auto now = Clock::now();
    for (const Process& p : platform.processes) {
        for (const auto& due : {p.restart_at, p.kill_at}) {
            if (!due) continue;
            // The cast cuts off fractions: with 1.9 ms left it gives 1, and the loop would wake
            // too early and go round again. The added 1 ms makes the wait reach the due time.
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*due - now) +
                                      std::chrono::milliseconds(1));
        }
    }
    return static_cast<int>(std::max<int64_t>(wait.count(), 0));
}

// Starts the processes whose restart is due; signals those asked to
// restart that did not end in time (SIGTERM, then SIGKILL).
void RestartDue(Platform& platform) {
    for (Process& p : platform.processes) {
        // With a stop timeout of 5 s, the request comes at 0, SIGTERM at 5 and SIGKILL at 10, and
        // then no further time is set. Ended clears kill_at as soon as the process is gone.
        if (p.alive && p.kill_at && Clock::now() >= *p.kill_at) {
            p.terminated_by_us = true;
            SignalChild(p.child, p.kill_stage == 0 ? SIGTERM : SIGKILL);
            p.kill_at = p.kill_stage == 0 ? std::optional<Clock::time_point>(
                                                Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                   std::chrono::duration<double>(
                                                                       platform.options.stop_timeout)))
                                          : std::nullopt;
            p.kill_stage++;
        }
        if (!p.restart_at || p.alive || Clock::now() < *p.restart_at || platform.stopping) continue;
        p.restart_at.reset();
        if (Start(platform, p)) Say("restarted " + p.spec.name);
    }
}

// "restart NAME": the process of task NAME (or named NAME) is asked to
// stop and started again when it ended; one that is down starts at once.
std::string RequestRestart(Platform& platform, const std::string& name) {
    Process* found = nullptr;
    for (size_t i = 1; i < platform.processes.size(); ++i) {
        Process& p = platform.processes[i];
        // The loop does not stop at a match, so the last one wins. It begins at 1, so the daemon
        // cannot be restarted this way.
        if (p.spec.task == name || p.spec.name == name) found = &p;
    }
    if (found == nullptr) return "error no process or task " + name + " in this platform";
    Process& p = *found;
    if (p.restart_on_exit) return "ok " + p.spec.name + " is being restarted already";
    if (!p.alive) {
        // Forgets the restart history, so a process that had used up its five restarts gets a full
        // set again.
        p.restarts.clear();
        p.restart_at = Clock::now();
        Say("starting " + p.spec.name + " as asked");
        return "ok starting " + p.spec.name;
    }
    p.restart_on_exit = true;
    p.kill_stage = 0;
    // Set even when SIGTERM goes out at once below; RestartDue then sends SIGTERM a second time
    // before SIGKILL.
    p.kill_at = Clock::now() +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(platform.options.stop_timeout));
    std::optional<std::vector<int>> answers;
    if (!p.spec.task.empty()) answers = RequestStops(platform, {p.spec.task});
    if (!answers || (*answers)[0] != 0) {
        p.terminated_by_us = true;
        SignalChild(p.child, SIGTERM);
    }
    Say("restarting " + p.spec.name + " as asked");
    return "ok restarting " + p.spec.name;
}

// Takes one request on the control channel: from this user only, one line
// read within a second, one line answered.
void ServeControl(Platform& platform) {
    const int fd = accept4(platform.control_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred peer{};
    socklen_t size = sizeof peer;
    std::string answer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || (peer.uid != getuid() && peer.uid != 0)) {
        answer = "error refused: another user";
    } else {
        std::string line;
        const auto end = Clock::now() + std::chrono::seconds(1);
        // The whole event loop waits here, hence the bounds: about one second in all, 100 ms for
        // each poll, and no further read once the line is past its limit. A client that closes
        // early ends the loop, as recv then gives 0.
        while (line.find('\n') == std::string::npos && line.size() <= kxtools::kControlLineMax && Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[kxtools::kControlLineMax];
            const ssize_t got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got <= 0) break;
            line.append(chunk, static_cast<size_t>(got));
        }
        const size_t newline = line.find('\n');
        // A newline can lie past the limit, because the last chunk may add up to a full limit to a
        // line just under it.
        if (newline == std::string::npos || newline > kxtools::kControlLineMax) {
            answer = "error a request is one line of at most " + std::to_string(kxtools::kControlLineMax) + " bytes";
        } else {
            line.resize(newline);
            if (line.rfind("restart ", 0) == 0 && line.size() > 8) {
                answer = RequestRestart(platform, line.substr(8));
            } else {
                answer = "error unknown request (known: restart TASK)";
            }
        }
    }
    answer += "\n";
    [[maybe_unused]] const ssize_t sent = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(fd);
}

// The control channel RUN/kxplatform.sock, owner-only; false with the
// reason told when it cannot be opened (the platform runs without it).
void OpenControl(Platform& platform) {
    platform.control_path = kxtools::ControlSocketFor(platform.socket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (platform.control_path.size() >= sizeof address.sun_path) {
        Complain("no control channel: " + platform.control_path + " is too long for a socket");
        return;
    }
    std::memcpy(address.sun_path, platform.control_path.c_str(), platform.control_path.size() + 1);
    unlink(platform.control_path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The mask leaves read and write for the owner only, so the socket file has mode 0600 from the
    // moment bind creates it, not just after chmod. It holds for the whole process, so it is put
    // back right after.
    const mode_t old = umask(0177);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    umask(old);
    if (!bound || chmod(platform.control_path.c_str(), 0600) != 0 || listen(fd, 4) != 0) {
        Complain("no control channel on " + platform.control_path + ": " + std::strerror(errno));
        if (fd >= 0) close(fd);
        return;
    }
    // Set only when everything worked; on the other paths it stays -1, which Pump and CloseControl
    // take as no channel.
    platform.control_fd = fd;
}

void CloseControl(Platform& platform) {
    if (platform.control_fd < 0) return;
    close(platform.control_fd);
    platform.control_fd = -1;
    unlink(platform.control_path.c_str());
}

}  // namespace

// Runs one platform from start to end and returns its exit code: 0 when no failure was noted, also
// after Ctrl-C, else the code of the first one. The signal handlers go in before any child exists,
// so an early Ctrl-C or an ended child is not missed.
int RunPlatform(const PlatformOptions& options) {
    Platform platform;
    platform.options = options;
    std::string error;
    if (!InstallSignalHandlers(error)) {
        Complain(error);
        return 1;
    }
    if (!Prepare(platform)) return 1;
    if (StartAll(platform)) {
        if (!platform.viewer.empty()) {
            Say("viewer at " + platform.viewer);
            if (FILE* file =
                    std::fopen((platform.options.run_directory + "/viewer.url").c_str(), "w")) {
                std::fprintf(file, "%s\n", platform.viewer.c_str());
                std::fclose(file);
            }
        }
        Say("platform running; try: " + KxctlHint(platform) + "   (Ctrl-C stops)");
        while (!platform.stopping) {
            // Pump comes first: a process that ends in it with a restart due at once is started
            // again in the same turn.
            Pump(platform, NextWaitMs(platform));
            RestartDue(platform);
        }
    }
    StopAll(platform);
    const int code = platform.failure.value_or(0);
    Say(code == 0 ? "stopped" : "stopped; exit code " + std::to_string(code));
    return code;
}

}  // namespace kxplatform
