// kxctl - inspect and drive a running platform from the command line.
//
// Tags are TYPE:INDEX (2:15, float:15) or names of the platform file's
// [names]. The kernel socket is --socket, else $KXKERNEL_SOCKET, else the
// run folder of the platform given with --platform (or $KXPLATFORM).
// Options may stand before or after the command. Exit codes: 0 success, 1
// any failure, usage errors included (docs/platform.md).
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "control_channel.h"
#include "duoplot_version.h"

namespace {

// Gives false for a path that does not exist as well as for a plain file, so main takes a missing
// platform path as the name of the file itself.
bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Any kind of entry counts, a socket included; a path that stat cannot reach counts as absent.
bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// A bare "platform.toml" gives "." and "/platform.toml" gives an empty text, so appending
// "/run/..." yields a correct path in both cases.
std::string FolderOf(const std::string& file) {
    const auto slash = file.find_last_of('/');
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kxctl: read, write, watch and command the tags and tasks of a running platform"};
    // Exactly one command is accepted. The commands below rely on this when they bind their
    // options to the same variables.
    app.require_subcommand(1);
    app.fallthrough();  // the global options may follow the command
    app.set_version_flag("--version", std::string("kxctl ") + DUOPLOT_VERSION_TEXT);
    std::string socket;
    std::string platform;
    bool json = false;
    app.add_option("--socket", socket,
                   "kernel socket (default: $KXKERNEL_SOCKET, else the platform's run folder)");
    app.add_option("--platform", platform,
                   "platform folder or file, for tag and task names (default: $KXPLATFORM)");
    app.add_flag("--json", json, "print results as JSON");

    // Filled by both tasks and vars; as only one command can be parsed, the two never mix.
    std::vector<std::string> names;
    auto* tasks = app.add_subcommand("tasks", "list tasks: their ids, status and latest message");
    tasks->add_option("TASK", names, "task names (default: the tasks of the platform file)");

    auto* vars = app.add_subcommand("vars", "print platform variables");
    vars->add_option("NAME", names, "variable names (default: those of the platform file and KX*)");

    std::vector<std::string> tags;
    auto* read = app.add_subcommand("read", "print tag values");
    read->add_option("TAG", tags, "tags")->required();

    // Shared by write and force, which differ only in the flag passed to RunWrite further down.
    std::string tag;
    std::vector<std::string> values;
    auto* write = app.add_subcommand("write", "write values to consecutive tags from TAG on");
    write->add_option("TAG", tag, "first tag")->required();
    write->add_option("VALUE", values, "values, one per tag")->required();

    auto* force = app.add_subcommand("force", "write and mark changed even when the value stays");
    force->add_option("TAG", tag, "first tag")->required();
    force->add_option("VALUE", values, "values, one per tag")->required();

    long count = 0;
    auto* watch =
        app.add_subcommand("watch", "print every change of the tags with a timestamp until Ctrl-C");
    watch->add_option("TAG", tags, "tags")->required();
    watch->add_option("--count", count,
                      "end after this many printed values (the current ones included)");

    std::string mailbox, type, hex, to_task, reply;
    auto* post = app.add_subcommand("post", "post one message into a mailbox tag");
    post->add_option("MAILBOX", mailbox, "mailbox tag")->required();
    post->add_option("TYPE", type, "message type, 0 to 65535 (0x.. for hex)")->required();
    post->add_option("HEXDATA", hex, "message bytes in hex (\"\" for none)")->required();
    post->add_option("--to", to_task, "receiving task, by name");
    post->add_option("--reply", reply, "reply mailbox tag of the message");

    std::string task;
    double wait = 0;
    auto* stop = app.add_subcommand("stop", "ask a task to stop");
    stop->add_option("TASK", task, "task name")->required();
    stop->add_option("--wait", wait, "seconds to wait for the task to end (0: do not wait)");

    auto* restart = app.add_subcommand("restart", "ask kxplatform to stop a task's process and start it again");
    restart->add_option("TASK", task, "task (or process) name")->required();

    std::vector<std::string> plot_x, plot_y;
    std::string x_tag, y_tag, trigger, done, count_tag, status_tag, chart, plot, charts_file;
    double timeout = 5.0;
    auto* set_plot = app.add_subcommand(
        "set-plot",
        "write the X and Y arrays of a plot, force its trigger, wait for its done tag and print "
        "the status");
    set_plot->add_option("--x-tag", x_tag, "first tag of the X array (set_x_tag)");
    set_plot->add_option("--chart", chart,
                         "chart_name: with --plot, take the plot's tags from the chart configuration");
    set_plot->add_option("--plot", plot, "plot_name of the chart");
    set_plot->add_option("--charts", charts_file,
                         "chart configuration (default: charts.toml beside the platform file)");
    set_plot->add_option("--y-tag", y_tag, "first tag of the Y array (set_y_tag)");
    set_plot->add_option("--x", plot_x, "X values");
    set_plot->add_option("--y", plot_y, "Y values")->required();
    set_plot->add_option("--count-tag", count_tag, "tag that gets the number of pairs (set_count_tag)");
    set_plot->add_option("--trigger", trigger,
                         "trigger tag (set_trigger_tag); without it the Y tags are forced");
    set_plot->add_option("--done", done, "done tag (set_done_tag)");
    set_plot->add_option("--status", status_tag, "the chart's status tag (status_tag)");
    set_plot->add_option("--timeout", timeout, "seconds to wait for the done tag")
        ->check(CLI::Range(0.0, 3600.0));

    std::vector<std::string> patterns;
    auto* names_command =
        app.add_subcommand("names", "list the tag names of the platform file with type and value");
    names_command->add_option("TEXT", patterns, "only names that contain one of these texts");

    try {
        // CLI11 reports help and version requests as exceptions derived from ParseError, so their
        // handlers must stand before the ParseError one; otherwise kxctl --help would end with
        // code 1.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // A word that is no command: named, with the commands there are.
        const std::vector<std::string> left = app.remaining();
        // Only a first leftover word without a leading '-' counts as a mistyped command. "kxctl
        // reed 2:15" leaves "reed" in front and gets the list of commands, while "kxctl --jsn"
        // falls through to CLI11's own message.
        if (app.get_subcommands().empty() && !left.empty() && left.front().rfind('-', 0) != 0) {
            std::string commands;
            // The empty filter makes get_subcommands return every defined command; without an
            // argument, as in the test above, it returns just the parsed ones.
            for (const CLI::App* command : app.get_subcommands({}))
                commands += (commands.empty() ? "" : ", ") + command->get_name();
            std::cerr << "kxctl: unknown command \"" << left.front() << "\" (fix: one of " << commands
                      << "; kxctl --help)\n";
            return 1;
        }
        // Called for the message it prints. Its return value is CLI11's own error number, which is
        // dropped in favour of 1.
        app.exit(e);
        return 1;  // every usage error, as documented
    }

    if (platform.empty()) {
        // The option wins over the environment. An unset or empty KXPLATFORM leaves the path
        // empty, and kxctl then runs without a platform file.
        if (const char* from_env = std::getenv("KXPLATFORM")) platform = from_env;
    }
    kxtools::PlatformSetup setup;
    bool have_setup = false;
    if (!platform.empty()) {
        const std::string file = IsDirectory(platform) ? platform + "/platform.toml" : platform;
        std::string error;
        // A platform file that was named but cannot be loaded ends every command, even one whose
        // tags are all given as TYPE:INDEX.
        if (!kxtools::LoadPlatformSetup(file, setup, error)) {
            std::cerr << "kxctl: " << error << "\n";
            return 1;
        }
        have_setup = true;
        const std::string derived = FolderOf(file) + "/run/kxkernel.sock";
        const char* from_env = std::getenv("KXKERNEL_SOCKET");
        // The derived path comes last, after --socket and a non-empty KXKERNEL_SOCKET, and is
        // taken only if it exists. With --platform /srv/p/platform.toml that is
        // /srv/p/run/kxkernel.sock. If it is missing, socket stays empty.
        if (socket.empty() && (!from_env || !*from_env) && Exists(derived)) socket = derived;
    }

    // Handled before OpenKernelSession because the request goes to kxplatform, so a restart needs
    // no registration with the kernel.
    if (*restart) {
        // Through kxplatform's control channel beside the kernel's socket.
        if (socket.empty()) {
            const char* from_env = std::getenv("KXKERNEL_SOCKET");
            if (from_env && *from_env) socket = from_env;
        }
        if (socket.empty()) {
            std::cerr << "kxctl: restart: no platform (fix: give --platform DIR|FILE, --socket or set "
                         "KXKERNEL_SOCKET)\n";
            return 1;
        }
        std::string answer, why;
        if (!kxtools::SendControlRequest(kxtools::ControlSocketFor(socket), "restart " + task, 5.0, answer, why)) {
            std::cerr << "kxctl: restart: " << why << "\n";
            return 1;
        }
        // The first word of the answer decides the stream and the exit code, and is cut off before
        // printing: "ok started" prints "started" on standard output. In an answer without a
        // space, find gives npos, npos + 1 wraps to 0 and the whole text is printed.
        const bool ok = answer.rfind("ok ", 0) == 0;
        (ok ? std::cout : std::cerr) << "kxctl: restart: " << answer.substr(answer.find(' ') + 1) << "\n";
        return ok ? 0 : 1;
    }

    kxctl::CommandContext context;
    // The context keeps a pointer to the local setup, which lives until main returns. Null tells
    // the commands that there are no platform names.
    context.setup = have_setup ? &setup : nullptr;
    context.json = json;
    // Must come before the session is opened: a new thread inherits the signal mask of the thread
    // that starts it, so blocking later would miss threads already running. The other commands
    // leave the signals as they are.
    if (*watch) kxctl::BlockStopSignals();
    std::string error;
    if (!kxtools::OpenKernelSession(socket, "KXCTL", "kxctl", context.session, error)) {
        std::cerr << "kxctl: " << error << "\n";
        return 1;
    }

    // Starts as a failure, so a branch that only prints an error needs no code of its own and
    // still reaches the common close at the end.
    int result = 1;
    if (*tasks) {
        if (names.empty() && have_setup) names = setup.task_names;
        if (names.empty()) {
            std::cerr
                << "kxctl: tasks: name the tasks, or give the platform file with --platform\n";
        } else {
            result = kxctl::RunTasks(context, names);
        }
    } else if (*vars) {
        // Taken before the defaults are added, because afterwards names is no longer empty and
        // defaults would pass for names the user asked for.
        const bool named = !names.empty();
        if (names.empty()) {
            for (const auto& [name, value] : setup.variables) names.push_back(name);
            // Each standard variable is added only if the platform file did not already list it,
            // so it is not printed twice.
            for (const char* standard : {"KXAPP", "KXDOMAIN", "KXNAME", "KXUSER"}) {
                if (std::find(names.begin(), names.end(), standard) == names.end())
                    names.push_back(standard);
            }
        }
        result = kxctl::RunVars(context, names, named);
    } else if (*read) {
        result = kxctl::RunRead(context, tags);
    } else if (*write || *force) {
        result = kxctl::RunWrite(context, tag, values, force->parsed());
    } else if (*watch) {
        result = kxctl::RunWatch(context, tags, count);
    } else if (*post) {
        result = kxctl::RunPost(context, mailbox, type, hex, to_task, reply);
    } else if (*stop) {
        result = kxctl::RunStop(context, task, wait);
    } else if (*names_command) {
        // Without a platform file there is no list to filter, so this ends with the initial result
        // of 1.
        if (!have_setup) {
            std::cerr << "kxctl: names: the names are those of the platform file (fix: give "
                         "--platform DIR|FILE or set KXPLATFORM)\n";
        } else {
            result = kxctl::RunNames(context, patterns);
        }
    } else if (*set_plot) {
        // Filled by position, so the order must match the fields of SetPlotRequest. Several
        // neighbours are strings, and swapping two of them would still compile.
        kxctl::SetPlotRequest request{x_tag, y_tag, plot_x, plot_y, count_tag,
                                      trigger, done, status_tag, timeout};
        std::string why;
        // Either option alone starts the lookup. It fills only tags still empty in the request, so
        // tags given as options win over those of the chart configuration.
        if (!chart.empty() || !plot.empty()) {
            if (charts_file.empty() && have_setup) charts_file = FolderOf(setup.path) + "/charts.toml";
            if (!kxctl::PlotTagsFromCharts(charts_file, have_setup ? setup.path : "", chart, plot,
                                           request, why)) {
                std::cerr << "kxctl: set-plot: " << why << "\n";
                // This path returns early and so has to close the session itself; the other
                // branches reach the close at the end.
                kxtools::CloseKernelSession(context.session);
                return 1;
            }
        }
        // Checked after the chart lookup, since that may have supplied both tags. The X, count,
        // trigger and status tags may stay empty.
        if (request.y_tag.empty() || request.done.empty()) {
            std::cerr << "kxctl: set-plot: give --y-tag and --done, or --chart and --plot\n";
        } else {
            result = kxctl::RunSetPlot(context, request);
        }
    }
    kxtools::CloseKernelSession(context.session);
    return result;
}
