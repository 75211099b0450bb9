// test-link: ctwriter
//
// The chart server program against a real kernel daemon: it registers,
// reports its states on its message and status tags and its console, ends
// with exit code 0 on a stop request, and with 1 on a fatal configuration
// error or when no kernel is reachable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tools/kxplatform_fixture.h"
#include "frame/catalogue.h"
#include "frame/messages.h"
#include "kxkernel.h"
#include "loader_ct.h"
#include "task_tags.h"

namespace {

using namespace platform_test;

constexpr TagRef STATUS_TAG = {KX_LONG, 7};
constexpr TagRef MESSAGE_TAG = {KX_MESSAGE, 3};

std::string PlatformFile(const std::string& app) {
    return "[variables]\nKXAPP = \"" + app +
           "\"\nKXDOMAIN = \"d1\"\nKXNAME = \"plant\"\nKXUSER = \"op\"\n"
           "[tags]\ndigital = 64\nanalog = 64\nfloat = 64\nmessage = 8\nlong = 64\nmailbox = 4\n"
           "[tasks.DUOPLOT]\noptions = \"-d1\"\nstatus_tag = \"4:7\"\nmessage_tag = \"3:3\"\n";
}

// One daemon for the suite: a process keeps the kernel connection it made first.
class FrameProcess : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        app_ = *dir_ / "app";
        std::filesystem::create_directories(app_ + "/d1/ct");
        daemon_ = new Daemon(*dir_, PlatformFile(app_));
        setenv("KXKERNEL_SOCKET", daemon_->socket().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_TRUE(daemon_->ready()) << daemon_->output();
        probe_ = rt_register("PROBE", "probe", nullptr, nullptr, nullptr);
        ASSERT_GE(probe_, 0);
        std::error_code ignored;
        std::filesystem::remove(app_ + "/d1/ct/duoplot.ct", ignored);
        // The texts the program shows: the catalogues the build put beside it.
        setenv("KXPATH", DUOPLOT_BINARY_DIR, 1);
        ASSERT_GT(duoplot::LoadMessageCatalogues("DUOPLOT"), 0);
    }
    void TearDown() override {
        rt_exit(probe_);
        duoplot::CatalogueClear();
    }
    void WriteConfiguration() { WriteConfigurationIn(app_); }
    static void WriteConfigurationIn(const std::string& app) {
        using namespace duoplot::test;
        ASSERT_EQ(OneChartConfig({MakePlot("PLOT1")}).Write(app + "/d1/ct/duoplot.ct"), "");
        std::vector<uint8_t> record(8, 0);
        const uint32_t key = 42;
        std::memcpy(record.data(), &key, 4);
        std::memcpy(record.data() + 4, &GRAPH_MAILBOX, 4);
        ASSERT_EQ(ctwriter::WriteCtFile(app + "/d1/ct/global.ct",
                                        {ctwriter::MakeTable(0, "GLOBAL", {}, 8, record)},
                                        ctwriter::CT_LAYOUT_WIDE),
                  "");
    }
    std::unique_ptr<Process> StartTask(const std::string& socket) { return StartTaskIn(socket, app_); }
    static std::unique_ptr<Process> StartTaskIn(const std::string& socket, const std::string& app) {
        return std::make_unique<Process>(
            std::vector<std::string>{BinaryPath("duoplot")},
            std::vector<std::string>{"KXKERNEL_SOCKET=" + socket, "KXAPP=" + app, "KXDOMAIN=d1",
                                     "KXPATH=" + std::string(DUOPLOT_BINARY_DIR)});
    }
    // The message tag's text and the status value, as "text | status".
    std::string TagState() { return TaskTagState(probe_, MESSAGE_TAG, STATUS_TAG); }
    bool WaitForState(const std::string& state, std::chrono::milliseconds timeout = 10s) {
        const auto end = Clock::now() + timeout;
        while (TagState() != state) {
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    static std::string Text(const char* key) { return duoplot::LookupMessage(key); }

    static inline TempDir* dir_ = nullptr;
    static inline std::string app_;
    static inline Daemon* daemon_ = nullptr;
    int16_t probe_ = -1;
};

TEST_F(FrameProcess, RunsUntilTheKernelAsksItToStop) {
    WriteConfiguration();
    const int16_t graph = rt_register("GRAPH", "graphics", nullptr, nullptr, nullptr);
    ASSERT_GE(graph, 0);
    auto task = StartTask(daemon_->socket());
    ASSERT_TRUE(WaitForState(Text("RUN") + " | 1")) << TagState() << "\n" << task->output();
    ASSERT_TRUE(task->WaitForOutput(" " + Text("RUN") + "\n"));
    ASSERT_EQ(rt_request_stop(probe_, "DUOPLOT"), 0);
    EXPECT_EQ(task->Wait(10s), 0) << task->output();
    EXPECT_EQ(TagState(), Text("STOP") + " | 0");

    const std::string& out = task->output();
    const std::size_t start = out.find(" " + Text("START") + "\n");
    const std::size_t run = out.find(" " + Text("RUN") + "\n");
    const std::size_t close = out.find(" " + Text("CLOSE") + "\n");
    const std::size_t stop = out.find(" " + Text("STOP") + "\n");
    ASSERT_NE(start, std::string::npos) << out;
    EXPECT_LT(start, run);
    EXPECT_LT(run, close);
    EXPECT_LT(close, stop);
    EXPECT_NE(stop, std::string::npos) << out;
    rt_exit(graph);
}

TEST_F(FrameProcess, LostKernelEndsTheTasksWithCodeOneAtOnce) {
    // A kernel of its own, so the suite's daemon lives on; the graphics task
    // is the real kxgraph on it.
    TempDir dir;
    const std::string app = dir / "app";
    std::filesystem::create_directories(app + "/d1/ct");
    WriteConfigurationIn(app);
    Daemon daemon(dir, PlatformFile(app));
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    Process graph({BinaryPath("kxgraph"), "--port", "0"},
                  {"KXKERNEL_SOCKET=" + daemon.socket(), "KXAPP=" + app, "KXDOMAIN=d1"});
    ASSERT_TRUE(graph.WaitForOutput("http://")) << graph.output() << graph.errors();
    auto task = StartTaskIn(daemon.socket(), app);
    ASSERT_TRUE(task->WaitForOutput(" " + Text("RUN") + "\n")) << task->output();
    daemon.Kill();
    const auto killed = Clock::now();
    EXPECT_EQ(task->Wait(5s), 1) << task->output();
    EXPECT_LT(Clock::now() - killed, 1500ms);
    // The graphics task ends the same way.
    EXPECT_EQ(graph.Wait(5s), 1) << graph.output() << graph.errors();
    EXPECT_LT(Clock::now() - killed, 1500ms);
}

TEST_F(FrameProcess, FatalConfigurationEndsWithCodeOne) {
    auto task = StartTask(daemon_->socket());  // no configuration file at all
    EXPECT_EQ(task->Wait(10s), 1) << task->output();
    std::string noct = Text("NOCT");
    noct.replace(noct.find("%s"), 2, "{KXDOMAIN}/ct/duoplot.ct");
    EXPECT_EQ(TagState(), noct + " | 0");
    EXPECT_EQ(task->output().find(Text("STOP")), std::string::npos);
}

TEST_F(FrameProcess, FindsTheBuiltCataloguesFromItsOwnDirectory) {
    // Without KXPATH or KXROOT the catalogues are looked for under "..":
    // started from the program directory, that is the build's msg/ copy.
    Process task({"/bin/sh", "-c",
                  "cd '" + std::string(DUOPLOT_BINARY_DIR) +
                      "/bin' && exec env -u KXPATH -u KXROOT ./duoplot"},
                 {"KXKERNEL_SOCKET=" + daemon_->socket(), "KXAPP=" + app_, "KXDOMAIN=d1"});
    EXPECT_EQ(task.Wait(10s), 1) << task.output();
    std::string noct = Text("NOCT");
    noct.replace(noct.find("%s"), 2, "{KXDOMAIN}/ct/duoplot.ct");
    EXPECT_EQ(TagState(), noct + " | 0");
}

TEST_F(FrameProcess, NoKernelEndsSilentlyWithCodeOne) {
    const std::string before = TagState();
    auto task = StartTask(*dir_ / "no-such.sock");
    EXPECT_EQ(task->Wait(10s), 1);
    EXPECT_EQ(task->output(), "");
    EXPECT_EQ(TagState(), before);  // nothing reached the tags
}

}  // namespace
