// test-link: ctwriter
//
// The whole task in a child process on the in-process kernel: start-up
// order and states, the stop request, the fatal exit and a failed
// registration, each with its exit code. The child writes what it observes
// (message and status tags at the marked moments, its pauses) to a report
// file and its console to a console file; the parent checks both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/catalogue.h"
#include "frame/messages.h"
#include "frame/os_layer.h"
#include "frame/task.h"
#include "kxkernel_inproc.h"
#include "loader_ct.h"
#include "task_tags.h"
#include "temp_dir.h"

namespace duoplot {
namespace {

namespace fs = std::filesystem;

constexpr TagRef STATUS_TAG = {KX_LONG, 7};
constexpr TagRef MESSAGE_TAG = {KX_MESSAGE, 3};
constexpr uint32_t COUNTS[6] = {64, 64, 64, 16, 2000, 8};

// What the child process sets up before it enters the task.
struct Scenario {
    std::string options = "-d1";
    bool write_config = true;
    bool kernel = true;
    bool name_taken = false;  // another task holds the name "DUOPLOT" already
};

// Child side: everything below runs after the fork.
std::FILE* g_report = nullptr;
int16_t g_probe = -1;

void Report(const std::string& line) {
    std::fprintf(g_report, "%s\n", line.c_str());
    std::fflush(g_report);
}

std::string TagState() { return TaskTagState(g_probe, MESSAGE_TAG, STATUS_TAG); }

// Waits (bounded) until the task is running, reports it and asks it to stop.
void StopWhenRunning(std::string run_state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string state = TagState();
    while (state != run_state && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state = TagState();
    }
    Report("running: " + state + " | divisor " + std::to_string(pan_zoom_divisor));
    rt_request_stop(g_probe, TASK_NAME);
}

std::string g_run_state;

void CountPause(uint32_t ms) {
    Report("pause " + std::to_string(ms) + ": " + TagState());
    if (ms == 100) std::thread(StopWhenRunning, g_run_state).detach();
}

void AtExit() {
    Report("exit: " + TagState());
}

void WriteGlobalTable(const std::string& path, TagRef graph_mailbox) {
    std::vector<uint8_t> record(8, 0);
    const uint32_t key = 42;
    std::memcpy(record.data(), &key, 4);
    std::memcpy(record.data() + 4, &graph_mailbox, 4);
    const std::string error = ctwriter::WriteCtFile(
        path, {ctwriter::MakeTable(0, "GLOBAL", {}, 8, record)}, ctwriter::CT_LAYOUT_WIDE);
    if (!error.empty()) Report("global table: " + error);
}

[[noreturn]] void RunTask(const Scenario& s, const fs::path& dir) {
    g_report = std::fopen((dir / "report.txt").c_str(), "w");
    const int console = open((dir / "console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::fflush(stdout);
    dup2(console, STDOUT_FILENO);
    close(console);

    const fs::path app = dir / "app";
    fs::create_directories(app / "d1" / "ct");
    setenv("KXPATH", DUOPLOT_SOURCE_DIR, 1);  // the catalogues msg/en/*.txt of the source tree
    setenv("KXAPP", app.c_str(), 1);          // the configuration path's {KXAPP} and {KXDOMAIN}
    setenv("KXDOMAIN", "d1", 1);
    if (s.write_config) {
        test::OneChartConfig({test::MakePlot("PLOT1")}).Write((app / "d1/ct/duoplot.ct").string());
        WriteGlobalTable((app / "d1/ct/global.ct").string(), test::GRAPH_MAILBOX);
    }
    if (s.kernel) {
        kx_inproc_start(COUNTS, 0);
        kx_inproc_set_variable("KXAPP", app.c_str());
        kx_inproc_set_variable("KXDOMAIN", "d1");
        kx_inproc_set_variable("KXNAME", "plant");
        kx_inproc_set_variable("KXUSER", "op");
        kx_inproc_set_task(TASK_NAME, s.options.c_str(), STATUS_TAG, MESSAGE_TAG);
        g_probe = rt_register(s.name_taken ? TASK_NAME : "PROBE", "probe", "plant", "d1", "op");
        rt_register("GRAPH", "graphics", "plant", "d1", "op");
    }
    g_os.sleep_ms = CountPause;
    std::atexit(AtExit);
    TaskMain();
}

class TaskMainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        style_ = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "fast");  // the child shares this test's paths
        dir_ = tmp_.path();
        // The texts the task shows, from the same catalogues that it loads.
        const char* old = std::getenv("KXPATH");
        old_kxpath_ = old ? old : "";
        had_kxpath_ = old != nullptr;
        setenv("KXPATH", DUOPLOT_SOURCE_DIR, 1);
        ASSERT_GT(LoadMessageCatalogues(TASK_NAME), 0);
    }
    void TearDown() override {
        GTEST_FLAG_SET(death_test_style, style_);
        if (had_kxpath_)
            setenv("KXPATH", old_kxpath_.c_str(), 1);
        else
            unsetenv("KXPATH");
        CatalogueClear();
    }
    testsupport::TempDir tmp_{"duoplot-main-"};
    std::vector<std::string> Lines(const char* name) const {
        std::ifstream in(dir_ / name);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Console lines without their "MM/DD/YY HH:MM:SS " stamps; banner lines dropped.
    std::vector<std::string> Console() const {
        std::vector<std::string> out;
        for (const std::string& line : Lines("console.txt")) {
            if (line.size() < 18 || line[2] != '/' || line[11] != ':') continue;
            const std::string text = line.substr(18);
            if (text.rfind("START of ", 0) == 0 || text.rfind("\r KXDOMAIN", 0) == 0) continue;
            out.push_back(text);
        }
        return out;
    }
    static std::string Text(const char* key) { return LookupMessage(key); }

    fs::path dir_;
    std::string style_;
    std::string old_kxpath_;
    bool had_kxpath_ = false;
};

TEST_F(TaskMainTest, StartsRunsAndStopsOnRequest) {
    Scenario s;
    s.options = "-d1 -p20";
    g_run_state = Text("RUN") + " | 1";
    EXPECT_EXIT(RunTask(s, dir_), testing::ExitedWithCode(0), "");
    const std::vector<std::string> report = Lines("report.txt");
    ASSERT_GE(report.size(), 3u);
    EXPECT_EQ(report.front(), "pause 100: " + Text("START") + " | 3");
    EXPECT_EQ(report.back(), "exit: " + Text("STOP") + " | 0");
    bool running = false;
    for (const std::string& line : report)
        if (line == "running: " + Text("RUN") + " | 1 | divisor 20") running = true;
    EXPECT_TRUE(running) << ::testing::PrintToString(report);

    const std::vector<std::string> expected = {Text("START"),      "Option -p with value 20",
                                               Text("DBG_CTLOAD"), Text("RUN"),
                                               Text("CLOSE"),      Text("STOP")};
    std::vector<std::string> keyed;
    for (const std::string& line : Console())
        if (line.rfind("Option -d", 0) != 0) keyed.push_back(line);
    EXPECT_EQ(keyed, expected);
}

TEST_F(TaskMainTest, FatalConfigurationExitsOneAfterItsMessage) {
    Scenario s;
    s.write_config = false;
    g_run_state = "never";
    EXPECT_EXIT(RunTask(s, dir_), testing::ExitedWithCode(1), "");
    const std::vector<std::string> report = Lines("report.txt");
    std::string noct = Text("NOCT");
    noct.replace(noct.find("%s"), 2, "{KXDOMAIN}/ct/duoplot.ct");
    // START, its pause, the fatal message, then 1 s before status 0 and the exit.
    ASSERT_GE(report.size(), 3u);
    EXPECT_EQ(report[0], "pause 100: " + Text("START") + " | 3");
    EXPECT_EQ(report[report.size() - 2], "pause 1000: " + noct + " | 0");
    EXPECT_EQ(report.back(), "exit: " + noct + " | 0");
    const std::vector<std::string> console = Console();
    ASSERT_FALSE(console.empty());
    EXPECT_EQ(console.back(), noct);
}

TEST_F(TaskMainTest, FailedRegistrationExitsOneSilently) {
    struct Case {
        const char* name;
        bool kernel;
    };
    const Case cases[] = {{"name registered already", true}, {"no kernel", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.kernel = c.kernel;
        s.name_taken = c.kernel;
        g_run_state = "never";
        EXPECT_EXIT(RunTask(s, dir_), testing::ExitedWithCode(1), "");
        EXPECT_TRUE(Lines("console.txt").empty());
        const std::vector<std::string> expected = {c.kernel ? "exit:  | 0" : "exit: unreadable"};
        EXPECT_EQ(Lines("report.txt"), expected);  // no pause, no message, status untouched
    }
}

}  // namespace
}  // namespace duoplot
