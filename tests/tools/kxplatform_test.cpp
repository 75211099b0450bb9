// kxplatform against the real daemon and real processes: start-up order and
// environment, Ctrl-C stopping everything with exit code 0, a process that
// ends on its own reported with its code, the first failure's code as the
// exit code, escalation to SIGTERM and SIGKILL, refused platform files.
#include <thread>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "std_regex.h"  // before any other inclusion of <regex>
#include <sstream>
#include <functional>
#include <sys/stat.h>

#include "foreign_loaders.h"
#include "kxplatform_fixture.h"

namespace {

using namespace platform_test;
using nlohmann::json;

// The demo's variables, tags, tasks and names (the feeder needs the names),
// followed by the test's own processes.
std::string PlatformWith(const std::string& processes) {
    // Everything from the first [[processes]] on is cut, so the demo file must keep its variables,
    // tags, tasks and names above that line. Were the marker absent, find would return npos and
    // the whole file would stay.
    std::string demo = ReadFile(SourcePath("examples/demo/platform.toml"));
    demo = demo.substr(0, demo.find("[[processes]]"));
    return demo + processes;
}

// SCRIPT stands in a TOML literal string, so double quotes, backslashes and $ need no escaping,
// but it must hold neither a single quote nor a line break. The text ends inside the process
// table: keys appended by the caller, such as wait_tasks, belong to this process.
std::string Sh(const std::string& name, const std::string& script) {
    return "[[processes]]\nname = \"" + name + "\"\nprogram = \"sh\"\nargs = [\"-c\", '" + script +
           "']\n";
}

// A process that registers TASK through the C library (Python ctypes),
// adds its name to order.txt, prints LINE and stays until its stop request.
std::string PythonTask(const std::string& name, const std::string& task, const std::string& line,
                       const std::string& extra = "") {
    // The name is written before the task registers, so order.txt shows the order in which such
    // processes start. The file name is relative, which works because processes run in the
    // platform folder. Output goes to a pipe, which Python would buffer, so print needs flush for
    // LINE to show up while the task is still running.
    const std::string script =
        "import ctypes, time\n"
        "open(\"order.txt\", \"a\").write(\"" + name + "\\n\")\n"
        "kx = ctypes.CDLL(\"" + std::string(DUOPLOT_BINARY_DIR) + "/lib/libkxkernel.so\")\n"
        "kx.rt_register.restype = ctypes.c_int16\n"
        "kx.rt_register.argtypes = [ctypes.c_char_p] * 5\n"
        "kx.rt_test_stop.argtypes = [ctypes.c_int16]\n"
        "i = kx.rt_register(b\"" + task + "\", b\"\", None, None, None)\n"
        "print(\"" + line + "\", flush=True)\n"
        "while kx.rt_test_stop(i) != 1: time.sleep(0.05)\n";
    // The script has several lines and therefore stands between triple single quotes, which it
    // must not contain itself. EXTRA takes whole lines, each with its newline, as it is placed
    // between two keys.
    return "[[processes]]\nname = \"" + name + "\"\nprogram = \"python3\"\ntask = \"" + task + "\"\n" + extra +
           "args = [\"-c\", \'\'\'\n" + script + "\'\'\']\n";
}

// Polls DONE every 20 ms. It suits conditions that WaitForOutput cannot express, such as text
// after a given position.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts, and a zero timeout checks once.
    return done();
}

// Because it names a task, kxplatform waits for FEEDER to register before it reports the platform
// as running. Tests can thus ask the kernel for the task right after that line.
constexpr const char* kFeeder =
    "[[processes]]\nname = \"feeder\"\nprogram = \"demofeeder\"\ntask = \"FEEDER\"\n";

// Gives each test a platform folder of its own. A test holds its platform in a local variable,
// which is destroyed before dir_, so the program is ended before its folder goes.
class KxplatformTest : public testing::Test {
  protected:
    // Replaces platform.toml each time, so a test can run several platforms one after another in
    // the same folder. It returns at once; callers wait for output or for the end. Standard output
    // and errors share one pipe, so output() holds both.
    std::unique_ptr<Process> Start(const std::string& processes,
                                   std::vector<std::string> options = {}) {
        WriteFile(dir_ / "platform.toml", PlatformWith(processes));
        std::vector<std::string> argv = {BinaryPath("kxplatform"), dir_.path()};
        argv.insert(argv.end(), options.begin(), options.end());
        return std::make_unique<Process>(argv);
    }
    // KXKERNEL_SOCKET is passed empty so that a socket set in the caller's environment plays no
    // part and kxctl has to go by --platform.
    Result Kxctl(std::vector<std::string> args) {
        std::vector<std::string> argv = {BinaryPath("kxctl"), "--platform", dir_.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, {"KXKERNEL_SOCKET="});
    }
    TempDir dir_;
};

TEST_F(KxplatformTest, StartsTheProcessesWithTheirEnvironmentAndStopsAllOnCtrlC) {
    // The probe prints its environment once and then becomes sleep through exec. With the shell
    // replaced, a stop signal reaches the sleeping process itself and no child is left behind.
    auto platform = Start(std::string(kFeeder) +
                          Sh("probe",
                             "echo \"env:$KXKERNEL_SOCKET|$KXAPP|$KXDOMAIN|$KXPATH|$TZ|$(pwd)\"; "
                             "exec sleep 60"));
    ASSERT_TRUE(platform->WaitForOutput("kxplatform: platform running")) << platform->output();
    // The probe names no task, so "platform running" can come before its line has been read. Both
    // have to be awaited before the output is examined.
    ASSERT_TRUE(platform->WaitForOutput("env:")) << platform->output();

    const std::string run = dir_ / "run";
    std::smatch env;
    const std::string output = platform->output();
    ASSERT_TRUE(std::regex_search(output, env, std::regex("probe +\\| env:([^\n]*)\n"))) << output;
    // KXPATH is the platform folder, a comma and the binary folder, the latter with symbolic links
    // resolved, hence canonical(). TZ is handed on when the test has one and is :/etc/localtime
    // otherwise.
    EXPECT_EQ(env[1].str(), run + "/kxkernel.sock|app|demo|" + dir_.path() + "," +
                                std::filesystem::canonical(DUOPLOT_BINARY_DIR).string() + "|" +
                                (getenv("TZ") ? getenv("TZ") : ":/etc/localtime") + "|" +
                                dir_.path());
    // The feeder's own lines carry the tools' time stamp.
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d{4}";
    // The leading newline ties the match to the start of a line, and the name is padded to eight
    // characters before the bar.
    EXPECT_TRUE(std::regex_search(output, std::regex("\nfeeder   \\| " + stamp + " demofeeder: registered as FEEDER,")))
        << output;

    // The feeder is a live task of the platform, and kxctl finds it all
    // through the platform folder.
    const Result tasks = Kxctl({"--json", "tasks", "FEEDER"});
    // Has to be an ASSERT: after a failed kxctl the output may not be JSON, and json::parse would
    // throw.
    ASSERT_EQ(tasks.code, 0) << tasks.errors;
    EXPECT_EQ(json::parse(tasks.output)[0]["running"], true);
    EXPECT_EQ(json::parse(tasks.output)[0]["message"], "feeding the pump and furnace charts");
    // Compared as a whole, since a shell can source this file: both paths are quoted and each line
    // is an export.
    EXPECT_EQ(ReadFile(run + "/env"), "export KXKERNEL_SOCKET='" + run +
                                          "/kxkernel.sock'\nexport KXPLATFORM='" +
                                          (dir_ / "platform.toml") + "'\n");

    // Signal reaches kxplatform alone, not its process group as a Ctrl-C in a terminal would. The
    // feeder's "stopped" line therefore shows that kxplatform passed the stop on.
    platform->Signal(SIGINT);
    ASSERT_EQ(platform->Wait(15s), 0) << platform->output();
    EXPECT_TRUE(std::regex_search(platform->output(), std::regex("\nfeeder   \\| " + stamp + " demofeeder: stopped\n")))
        << platform->output();
    EXPECT_NE(platform->output().find("kxplatform: stopped\n"), std::string::npos);
    // An end that was asked for must not be reported in the words used for a failure.
    EXPECT_EQ(platform->output().find("unexpectedly"), std::string::npos) << platform->output();
    // The socket goes with the platform, while the logs stay for reading afterwards.
    EXPECT_FALSE(std::filesystem::exists(run + "/kxkernel.sock"));
    EXPECT_NE(ReadFile(run + "/logs/feeder.log").find("demofeeder: stopped"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(run + "/logs/kxkernel.log"));
}

TEST_F(KxplatformTest, StartsTheGraphicsProcessFirstAndPrintsItsViewerAddress) {
    // Tests that use PythonTask begin with this check, because its python3 loads libkxkernel.so
    // into a program not built with it.
    SKIP_UNLESS_FOREIGN_PROGRAMS_LOAD_THE_LIBRARY();
    // The graphics process is listed last but starts first.
    auto platform = Start(Sh("first", "echo first >> order.txt; exec sleep 60") +
                          PythonTask("viewer", "GRAPH", "viewer: http://127.0.0.1:4711/", "graphics = true\n"));
    ASSERT_TRUE(platform->WaitForOutput("kxplatform: platform running")) << platform->output();
    // "first" is started after the viewer but writes its line on its own time.
    for (int i = 0; i < 200 && ReadFile(dir_ / "order.txt") != "viewer\nfirst\n"; ++i)
        std::this_thread::sleep_for(10ms);
    // The viewer writes its name before it registers, and "first" is started only afterwards.
    // Starting in file order would swap the two lines.
    EXPECT_EQ(ReadFile(dir_ / "order.txt"), "viewer\nfirst\n");
    // The address is taken from the process's own output, the line "viewer: " followed by the URL,
    // and is also left in run/viewer.url for others to read.
    EXPECT_NE(platform->output().find("kxplatform: viewer at http://127.0.0.1:4711/\n"),
              std::string::npos)
        << platform->output();
    EXPECT_EQ(ReadFile(dir_ / "run/viewer.url"), "http://127.0.0.1:4711/\n");
    platform->Signal(SIGINT);
    EXPECT_EQ(platform->Wait(15s), 0) << platform->output();
}

TEST_F(KxplatformTest, ExitsWithTheFirstFailingProcessCode) {
    struct Case {
        const char* name;
        std::string processes;
        int code;
        const char* report;
    };
    // An end by signal gives 128 plus the signal number, so 128 + 9 = 137. In the second case
    // "early" ends after 0.5 s and "late" would end with 5 after 3 s; the platform has to stop it
    // before that and keep the 4.
    const Case cases[] = {
        {"one failure", std::string(kFeeder) + Sh("failing", "sleep 0.5; exit 3"), 3,
         "kxplatform: failing exited with code 3 unexpectedly"},
        {"first of two", Sh("early", "sleep 0.5; exit 4") + Sh("late", "sleep 3; exit 5"), 4,
         "kxplatform: early exited with code 4 unexpectedly"},
        {"killed", Sh("killed", "sleep 0.5; kill -9 $$"), 137,
         "kxplatform: killed was ended by signal 9 (SIGKILL) unexpectedly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto platform = Start(c.processes);
        // Nothing is signalled here: the failing process alone has to bring the platform down.
        ASSERT_EQ(platform->Wait(20s), c.code) << platform->output();
        EXPECT_NE(platform->output().find(c.report), std::string::npos) << platform->output();
        EXPECT_NE(
            platform->output().find("kxplatform: stopped; exit code " + std::to_string(c.code)),
            std::string::npos);
        // Had "late" been left to run its 3 s, it would have reported an exit of its own. For the
        // other cases this holds trivially.
        EXPECT_EQ(platform->output().find("late exited"), std::string::npos) << platform->output();
    }
}

// An exit with code 0 is reported as unexpected too but, unlike a failure, neither stops the
// platform nor changes its exit code.
TEST_F(KxplatformTest, AProcessEndingCleanlyLeavesTheOthersRunning) {
    auto platform = Start(std::string(kFeeder) + Sh("oneshot", "echo done"));
    ASSERT_TRUE(platform->WaitForOutput("kxplatform: oneshot exited with code 0 unexpectedly"))
        << platform->output();
    // Leaves time for a wrongly started shutdown to show. Ended() alone could miss one still in
    // progress, so the feeder is also looked up in the kernel.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(platform->Ended());
    EXPECT_EQ(json::parse(Kxctl({"--json", "tasks", "FEEDER"}).output)[0]["running"], true);
    platform->Signal(SIGINT);
    EXPECT_EQ(platform->Wait(15s), 0) << platform->output();
}

// The kxctl command line printed once the platform runs works as printed,
// without KXKERNEL_SOCKET: in the platform folder's run folder, with a state
// folder elsewhere, and for a platform file of another name.
TEST_F(KxplatformTest, PrintsAKxctlCommandThatReachesThePlatform) {
    WriteFile(dir_ / "plant.toml", PlatformWith(kFeeder));
    // Three sets of options, each run with the folder and with plant.toml as the target, make six
    // platforms in turn.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--state-dir", dir_ / "state"}, {"--run-dir", dir_ / "elsewhere"}};
    for (const auto& options : cases) {
        for (const std::string& target : {dir_.path(), dir_ / "plant.toml"}) {
            std::vector<std::string> argv = {BinaryPath("kxplatform"), target};
            argv.insert(argv.end(), options.begin(), options.end());
            WriteFile(dir_ / "platform.toml", PlatformWith(kFeeder));
            Process platform(argv);
            const std::string context = target + (options.empty() ? "" : " " + options[0]);
            ASSERT_TRUE(platform.WaitForOutput("kxplatform: platform running")) << context << platform.output();
            std::smatch hint;
            const std::string output = platform.output();
            // The lazy group ends at the three spaces before "(Ctrl-C", so hint[1] holds just the
            // arguments of the kxctl command.
            ASSERT_TRUE(std::regex_search(output, hint, std::regex("platform running; try: kxctl ([^\n]*?)   \\(Ctrl-C")))
                << output;
            std::vector<std::string> kxctl = {BinaryPath("kxctl")};
            // Splits at white space as a shell would do for plain words. Quotes are not
            // interpreted, so the test relies on folder names without blanks.
            std::istringstream words(hint[1].str());
            for (std::string word; words >> word;) kxctl.push_back(word);
            // Both variables are passed empty, so the printed arguments alone must lead to the
            // platform.
            const Result tasks = RunProgram(kxctl, {"KXKERNEL_SOCKET=", "KXPLATFORM="});
            EXPECT_EQ(tasks.code, 0) << context << ": " << hint[0] << "\n" << tasks.errors;
            EXPECT_NE(tasks.output.find("FEEDER"), std::string::npos) << context << tasks.output;
            platform.Signal(SIGINT);
            // The platform must be gone before the next pass, which uses the same folder: a second
            // platform on a running one is refused.
            ASSERT_EQ(platform.Wait(15s), 0) << platform.output();
        }
    }
}

// The shell ignores SIGTERM and SIGINT, and so do the sleeps it starts, because ignored signals
// stay ignored across exec. SIGKILL is then the signal left to end it.
TEST_F(KxplatformTest, EscalatesToSigkillForAProcessThatIgnoresSigterm) {
    auto platform =
        Start(Sh("stubborn", "trap \"\" TERM INT; echo ready; while :; do sleep 0.1; done"),
              {"--stop-timeout", "0.5"});
    // "ready" is printed after the trap is set. A signal sent earlier could end the shell in the
    // ordinary way and the escalation would go untested.
    ASSERT_TRUE(platform->WaitForOutput("stubborn | ready")) << platform->output();
    const auto start = Clock::now();
    platform->Signal(SIGINT);
    // A process that had to be killed during a requested stop does not count as a failure, so the
    // code is still 0.
    ASSERT_EQ(platform->Wait(10s), 0) << platform->output();
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(KxplatformTest, ATaskThatDoesNotComeUpFailsTheStart) {
    SKIP_UNLESS_FOREIGN_PROGRAMS_LOAD_THE_LIBRARY();
    struct Case {
        const char* name;
        std::string script;
        const char* report;
    };
    // Both scripts claim the task GHOST without registering it. The first keeps running and uses
    // up the 3 s start timeout; the second exits at once, and even its code 0 fails the start
    // because the task never came up.
    const Case cases[] = {
        {"never registers", "echo up; exec sleep 60", "kxplatform: ghost: task GHOST did not register within 3 s: the platform does not start"},
        {"ends first", "echo up; exit 0", "kxplatform: ghost: task GHOST ended before it registered: the platform does not start"},
    };
    // The start timeout leaves the task that comes up time enough on a
    // loaded machine.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "early" is listed first and registers, so there is something running that the failed
        // start has to take down again.
        auto platform = Start(PythonTask("early", "EARLY", "early up") +
                                  "[[processes]]\nname = \"ghost\"\nprogram = \"sh\"\ntask = \"GHOST\"\n"
                                  "args = [\"-c\", '" + c.script + "']\n",
                              {"--start-timeout", "3", "--stop-timeout", "1"});
        ASSERT_EQ(platform->Wait(20s), 1) << platform->output();
        const std::string out = platform->output();
        EXPECT_NE(out.find(c.report), std::string::npos) << out;
        EXPECT_EQ(out.find("platform running"), std::string::npos) << out;
        EXPECT_NE(out.find("kxplatform: stopped; exit code 1"), std::string::npos) << out;
        // The task that did come up was stopped by its stop request.
        EXPECT_EQ(out.find("early exited"), std::string::npos) << out;
        // "was ended" is the wording for an end by signal. Its absence, with that of "exited",
        // shows that the task left in answer to its stop request.
        EXPECT_EQ(out.find("early was ended"), std::string::npos) << out;
    }
}

// The first platform shows waits that are met, the two cases after it waits that time out, and the
// last loop entries that are refused while the file is read.
TEST_F(KxplatformTest, AProcessWithWaitsStartsOnceItsTasksAndTagsAreThere) {
    // The feeder's task and its status tag (by name) are there before the
    // waiter starts; a task or tag that never comes fails the start, bounded.
    auto platform = Start(std::string(kFeeder) + Sh("waiter", "echo waited; exec sleep 60") +
                          "wait_tasks = [\"FEEDER\"]\nwait_tags = [\"feeder.status\"]\n");
    ASSERT_TRUE(platform->WaitForOutput("kxplatform: platform running")) << platform->output();
    EXPECT_TRUE(platform->WaitForOutput("waiter   | waited")) << platform->output();
    platform->Signal(SIGINT);
    ASSERT_EQ(platform->Wait(15s), 0) << platform->output();

    struct Case {
        const char* name;
        std::string waits;
        std::string report;
    };
    // Registering is what counts for a task, a non-zero value for a tag. Tag 0:200 exists but
    // nothing here sets it, so it stays a wait that runs out and not a fault in the file.
    const Case cases[] = {
        {"a task", "wait_tasks = [\"REMOTE\"]\n", "for task REMOTE to register: not started"},
        {"a tag", "wait_tags = [\"0:200\"]\n", "for tag 0:200 to read non-zero: not started"},
    };
    for (const Case& c : cases) {  // 3 s: time enough for the feeder on a loaded machine
        SCOPED_TRACE(c.name);
        auto failing = Start(std::string(kFeeder) + Sh("ghost", "echo started; exec sleep 60") + c.waits,
                             {"--start-timeout", "3", "--stop-timeout", "1"});
        ASSERT_EQ(failing->Wait(20s), 1) << failing->output();
        const std::string out = failing->output();
        EXPECT_NE(out.find("ghost waited 3 s " + c.report), std::string::npos) << out;
        // The script would print "started" as its first act, so this line's absence shows that the
        // ghost was never launched.
        EXPECT_EQ(out.find("ghost    | started"), std::string::npos) << out;
        EXPECT_EQ(out.find("platform running"), std::string::npos) << out;
    }
    // These entries name no tag that can be waited for, which can be told without a kernel. The
    // refusal therefore comes before "kernel ready" and needs no timeout.
    for (const char* bad : {"\"5:0\"", "\"0:9999\"", "\"no.such.name\""}) {
        SCOPED_TRACE(bad);
        auto refused = Start(Sh("ghost", "exit 0") + "wait_tags = [" + bad + "]\n");
        ASSERT_EQ(refused->Wait(10s), 1);
        EXPECT_NE(refused->output().find("process ghost: wait_tags: "), std::string::npos) << refused->output();
        EXPECT_EQ(refused->output().find("kernel ready"), std::string::npos);
    }
}

// Stops the daemon with SIGSTOP, so that it still exists but answers nothing, and checks that the
// shutdown goes on by its timers instead of waiting for replies.
TEST_F(KxplatformTest, StopsOnItsTimersWhenTheKernelDoesNotAnswer) {
    SKIP_UNLESS_FOREIGN_PROGRAMS_LOAD_THE_LIBRARY();
    auto platform = Start(PythonTask("waiter", "WAITER", "waiter up") + Sh("plain", "exec sleep 60"),
                          {"--stop-timeout", "1"});
    ASSERT_TRUE(platform->WaitForOutput("kxplatform: platform running")) << platform->output();
    // The daemon is kxplatform's first child; stopped, it answers nothing.
    const std::string children = ReadFile("/proc/" + std::to_string(platform->pid()) + "/task/" +
                                          std::to_string(platform->pid()) + "/children");
    // The children file lists process ids separated by spaces, and stoi reads up to the first one.
    const pid_t daemon = std::stoi(children);
    // Makes sure that the process about to be signalled is the daemon, should the order of the
    // children ever change.
    ASSERT_NE(ReadFile("/proc/" + std::to_string(daemon) + "/cmdline").find("kxkernel"), std::string::npos);
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    const auto start = Clock::now();
    platform->Signal(SIGINT);
    // The code is kept and checked after the SIGCONT below. An ASSERT here could leave the test
    // with the daemon still frozen.
    const std::optional<int> code = platform->Wait(20s);
    kill(daemon, SIGCONT);  // in case it is still there
    ASSERT_EQ(code, 0) << platform->output();
    EXPECT_LT(Clock::now() - start, 10s) << platform->output();
    EXPECT_NE(platform->output().find("kxplatform: the kernel does not answer stop requests: sending SIGTERM"),
              std::string::npos)
        << platform->output();
    // A stopped process does not act on SIGTERM until it is continued, whereas SIGKILL ends it
    // even then. That makes this last step necessary.
    EXPECT_NE(platform->output().find("kxplatform: the kernel did not stop: sending SIGKILL"), std::string::npos)
        << platform->output();
}

TEST_F(KxplatformTest, LogsAreAppendedRotatedAndStamped) {
    const std::string logs = dir_ / "run/logs";
    // The second run uses the same folder and finds the logs of the first, which it has to append
    // to.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        auto platform = Start(Sh("chatty", "i=0; while [ $i -lt 300 ]; do echo line $i; i=$((i+1)); done; exec sleep 60"),
                              {"--log-max-kb", "4", "--log-keep", "2"});
        // The last line of the script and the "running" report can come in either order, so both
        // are awaited before the stop.
        ASSERT_TRUE(platform->WaitForOutput("chatty   | line 299")) << platform->output();
        ASSERT_TRUE(platform->WaitForOutput("kxplatform: platform running")) << platform->output();
        platform->Signal(SIGINT);
        ASSERT_EQ(platform->Wait(15s), 0) << platform->output();
    }
    // Two runs of 300 lines of about 40 bytes each: rotated at 4 KiB, two kept.
    EXPECT_TRUE(std::filesystem::exists(logs + "/chatty.log.2"));
    // With the 28-character stamp a line takes up to 38 bytes, so one run writes about 11 KB and
    // two about 22 KB. At 4 KiB a file that would be more than five files; --log-keep 2 leaves
    // chatty.log, .1 and .2.
    EXPECT_FALSE(std::filesystem::exists(logs + "/chatty.log.3"));
    const std::regex stamped("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d{4} .*");
    for (const char* name : {"chatty.log", "chatty.log.1", "chatty.log.2", "kxplatform.log"}) {
        SCOPED_TRACE(name);
        const std::string text = ReadFile(logs + "/" + name);
        EXPECT_LE(text.size(), 4096u);
        std::istringstream lines(text);
        // regex_match has to cover the whole line, so a line cut in two by a rotation would show
        // up as one without a stamp.
        for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    }
    // The newest lines belong in the file without a number; higher numbers are older.
    EXPECT_NE(ReadFile(logs + "/chatty.log").find(" line 299\n"), std::string::npos);
    // kxplatform's own lines, of both runs.
    const std::string own = ReadFile(logs + "/kxplatform.log");
    size_t runs = 0;
    for (size_t at = own.find(" platform running"); at != std::string::npos; at = own.find(" platform running", at + 1))
        ++runs;
    // One report for each run. A log emptied at the start of the second run would hold only one.
    EXPECT_EQ(runs, 2u) << own;
    EXPECT_NE(own.find(" stopped\n"), std::string::npos) << own;
}

TEST_F(KxplatformTest, KxctlRestartRestartsOneProcessThroughTheControlChannel) {
    SKIP_UNLESS_FOREIGN_PROGRAMS_LOAD_THE_LIBRARY();
    auto platform = Start(PythonTask("waiter", "WAITER", "waiter up") + Sh("plain", "echo plain up; exec sleep 60"));
    ASSERT_TRUE(platform->WaitForOutput("kxplatform: platform running")) << platform->output();
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "run/kxplatform.sock").c_str(), &st), 0);
    // The mask leaves the permission bits, without the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner-only";

    struct Case {
        const char* name;
        const char* ended;  // kxplatform's report of the end
        const char* again;  // the process's line after its new start
    };
    // WAITER is the name of a task, "plain" that of a process, and restart takes either. The task
    // gets a stop request and exits with 0; the process without a task can only be ended by a
    // signal, here SIGTERM.
    const Case cases[] = {
        {"WAITER", "kxplatform: waiter exited with code 0: starting it again as asked", "waiter   | waiter up"},
        {"plain", "kxplatform: plain was ended by signal 15 (SIGTERM): starting it again as asked", "plain    | plain up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The line expected after the restart is already in the output from the first start.
        // Remembering the length lets the search below begin behind it.
        const size_t before = platform->output().size();
        const Result asked = Kxctl({"restart", c.name});
        EXPECT_EQ(asked.code, 0) << asked.errors;
        EXPECT_NE(asked.output.find("kxctl: restart: restarting"), std::string::npos) << asked.output;
        ASSERT_TRUE(platform->WaitForOutput(c.ended)) << platform->output();
        // WaitForOutput searches from the beginning and would find the old line at once, hence
        // Eventually with a start position.
        ASSERT_TRUE(Eventually([&] { return platform->output().find(c.again, before) != std::string::npos; }))
            << platform->output();
    }
    // A name that fits neither a process nor a task fails in kxctl alone and leaves the platform
    // running.
    const Result unknown = Kxctl({"restart", "NOSUCH"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.errors.find("no process or task NOSUCH in this platform"), std::string::npos) << unknown.errors;
    EXPECT_FALSE(platform->Ended());
    platform->Signal(SIGINT);
    EXPECT_EQ(platform->Wait(15s), 0) << platform->output();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "run/kxplatform.sock"));
}

TEST_F(KxplatformTest, RefusesABadPlatformFileBeforeStartingAnything) {
    struct Case {
        const char* name;
        std::string processes;
        std::string message;
    };
    const std::string base = PlatformWith("");
    // The base text ends with a newline, so the number of newlines plus one is the line on which
    // the added processes begin.
    const int first_line = static_cast<int>(std::count(base.begin(), base.end(), '\n')) + 1;
    // The unknown key stands on the third added line, hence first_line + 2. A program that is not
    // found is reported at the [[processes]] line of its table, hence first_line itself, although
    // the key is one line further down.
    const Case cases[] = {
        {"unknown key", "[[processes]]\nprogram = \"sh\"\nrestart = true\n",
         "platform.toml:" + std::to_string(first_line + 2) + ": unknown process key \"restart\""},
        {"missing program", "[[processes]]\nprogram = \"no-such-program\"\n",
         "platform.toml:" + std::to_string(first_line) + ": program \"no-such-program\" not found"},
        {"no program", "[[processes]]\nname = \"x\"\n", "process without \"program\""},
        {"args not strings", "[[processes]]\nprogram = \"sh\"\nargs = [1]\n",
         "process argument must be a string"},
        {"duplicate names", "[[processes]]\nprogram = \"sh\"\n[[processes]]\nprogram = \"sh\"\n",
         "two processes named \"sh\""},
        {"a table", "[processes]\nprogram = \"sh\"\n", "processes must be an array of tables"},
        {"a name that is a path", "[[processes]]\nprogram = \"sh\"\nname = \"../x\"\n",
         "process name \"../x\" must be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto platform = Start(c.processes);
        ASSERT_EQ(platform->Wait(10s), 1);
        EXPECT_NE(platform->output().find(c.message), std::string::npos) << platform->output();
        // Neither a socket nor a "kernel ready" line: the file is checked in full before the
        // daemon is started.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "run/kxkernel.sock"));
        EXPECT_EQ(platform->output().find("kernel ready"), std::string::npos);
    }
}

TEST_F(KxplatformTest, RefusesTheKernelSectionsAsTheKernelDoes) {
    WriteFile(dir_ / "platform.toml", "[tags]\nfloat = -1\n");
    Process platform({BinaryPath("kxplatform"), dir_.path()});
    ASSERT_EQ(platform.Wait(10s), 1);
    EXPECT_NE(platform.output().find("kxplatform: " + (dir_ / "platform.toml") +
                                     ":2: tags.float must be"),
              std::string::npos)
        << platform.output();
    EXPECT_EQ(platform.output().find("kernel ready"), std::string::npos);
}

TEST_F(KxplatformTest, StopsThePlatformWhenTheKernelDies) {
    auto platform = Start(kFeeder);
    ASSERT_TRUE(platform->WaitForOutput("kxplatform: platform running")) << platform->output();
    // The daemon is kxplatform's first child.
    const std::string children = ReadFile("/proc/" + std::to_string(platform->pid()) + "/task/" +
                                          std::to_string(platform->pid()) + "/children");
    const pid_t daemon = std::stoi(children);
    // Guards against killing some other child if the daemon is not the first one listed.
    ASSERT_NE(ReadFile("/proc/" + std::to_string(daemon) + "/cmdline").find("kxkernel"),
              std::string::npos);
    kill(daemon, SIGKILL);
    // The daemon's end by signal is taken over as the platform's exit code, 128 + 9 = 137. No stop
    // was requested, so the feeder must not keep the platform alive either.
    ASSERT_EQ(platform->Wait(15s), 128 + SIGKILL) << platform->output();
    EXPECT_NE(platform->output().find(
                  "kxplatform: kxkernel was ended by signal 9 (SIGKILL) unexpectedly"),
              std::string::npos)
        << platform->output();
    EXPECT_NE(platform->output().find("kxplatform: the kernel has ended: stopping the platform"),
              std::string::npos);
}

TEST_F(KxplatformTest, RefusesASecondPlatformOnTheSameFolder) {
    auto first = Start(kFeeder);
    ASSERT_TRUE(first->WaitForOutput("kxplatform: platform running")) << first->output();
    // Started as a plain Process, since Start would write platform.toml again under the running
    // first platform.
    Process second({BinaryPath("kxplatform"), dir_.path()});
    ASSERT_EQ(second.Wait(10s), 1);
    EXPECT_NE(second.output().find("a platform is already running on"), std::string::npos)
        << second.output();
    // The refused second start must not disturb the first platform, neither its processes nor the
    // files in its run folder.
    EXPECT_FALSE(first->Ended());
    // SIGTERM stops a platform in the same orderly way as SIGINT, with exit code 0.
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(15s), 0) << first->output();
}

}  // namespace
