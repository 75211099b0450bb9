// supervisor.h - running a whole platform from its folder.
//
// RunPlatform reads FOLDER/platform.toml (or the platform file named), starts the kernel daemon on a socket
// in the run folder, then the graphics process (when listed), then the other
// processes in file order, each in FOLDER as its working directory. It relays
// their output line by line, prefixed with their names (and keeps a log per
// process in the run folder), and runs until a stop signal or a failure:
//
// - Each process with a task must register it within the start timeout,
//   else the start fails (exit code 1, the message names the process and the
//   task); "platform running" comes once every task has registered.
// - A stop signal (Ctrl-C, SIGTERM, SIGHUP) sends a stop request to every
//   process's kernel task, then SIGTERM to those still running after the stop
//   wait (and to processes without a task), then SIGKILL; the daemon stops
//   last. A second Ctrl-C skips the waiting. Kernel calls run on a thread of
//   their own and are waited for a bounded time, so a kernel that does not
//   answer never holds these timers up.
// - A process that ends on its own is reported with its exit code. One that
//   fails (non-zero code, or killed by a signal) stops the platform, as does
//   the daemon ending.
//
// The result is the exit code of the first process that failed, else 0.
#pragma once

#include <string>

#include "log_file.h"

namespace kxplatform {

struct PlatformOptions {
    std::string folder;             // the platform folder (holds platform.toml), or the platform file
    std::string state_directory;    // working folder of every process (relative KXAPP, data); default FOLDER
    std::string run_directory;      // socket and logs; default STATE/run
    std::string program_directory;  // where kxkernel and the named programs are
    double start_timeout = 10.0;    // seconds for the daemon and each task to come up
    double stop_timeout = 5.0;      // seconds between stop request, SIGTERM and SIGKILL
    bool quiet = false;             // do not relay the processes' output to stdout
    LogLimits log_limits;           // of RUN/logs/*.log
};

int RunPlatform(const PlatformOptions& options);

}  // namespace kxplatform
