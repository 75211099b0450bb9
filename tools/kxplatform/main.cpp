// kxplatform - runs a platform folder: kernel, graphics task, tasks, feeders.
#include <CLI/CLI.hpp>

#include "child_process.h"
#include "supervisor.h"
#include "duoplot_version.h"

// Turns the command line into a PlatformOptions and hands it to RunPlatform, whose result becomes
// the exit code. Options write straight into the struct's fields, so an option that is not given
// leaves the default in place. Value checks such as PositiveNumber run inside the parse, before a
// process is started.
int main(int argc, char** argv) {
    CLI::App app{
        "kxplatform: starts the kernel daemon and the processes of a platform folder "
        "(DIR/platform.toml),\n"
        "relays their output, and stops them together on Ctrl-C"};
    kxplatform::PlatformOptions options;
    app.add_option("DIR", options.folder, "platform folder (holds platform.toml), or a platform file")
        ->required();
    app.add_option("--state-dir", options.state_directory,
                   "working folder of every process: relative paths of the platform (KXAPP: tables, data, "
                   "logs) land there (default DIR)");
    app.add_option("--run-dir", options.run_directory,
                   "folder for the socket and the logs (default STATE/run)");
    app.add_option("--start-timeout", options.start_timeout,
                   "seconds for the kernel and each task to come up")
        ->check(CLI::PositiveNumber);
    app.add_option("--stop-timeout", options.stop_timeout,
                   "seconds a process gets to stop before SIGTERM, SIGKILL")
        ->check(CLI::PositiveNumber);
    app.add_flag("--quiet", options.quiet, "keep the processes' output in the logs only");
    // The limit is held in bytes but given in KB, so this local starts from the default and is
    // converted back after the parse; 10240 KB becomes 10485760 bytes.
    long log_kb = options.log_limits.max_bytes / 1024;
    app.add_option("--log-max-kb", log_kb, "size of one log file in RUN/logs before it is rotated (default 10240)")
        ->check(CLI::Range(1L, 1L << 30));
    app.add_option("--log-keep", options.log_limits.keep, "rotated log files kept per log (default 5)")
        ->check(CLI::Range(0, 1000));
    app.set_version_flag("--version", std::string("kxplatform ") + DUOPLOT_VERSION_TEXT);
    // Returns from main on --help, --version or a bad argument, so the lines below see checked
    // values.
    CLI11_PARSE(app, argc, argv);
    options.log_limits.max_bytes = log_kb * 1024;
    options.program_directory = kxplatform::OwnProgramDirectory();
    return kxplatform::RunPlatform(options);
}
