// Faults of the running demo platform: each process killed with SIGKILL in
// turn and started again (feeder, graphics task, chart server, kernel); the
// graphics task stalled until its mailbox is full; the kernel killed under
// kxplatform and the platform started again. The load feeder keeps the five
// plots busy throughout; a viewer watches the furnace chart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

#include "system_fixture.h"

namespace {

using namespace system_test;

// Waits until DONE answers true, at most TIMEOUT.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// The viewer's port from a line "viewer: http://127.0.0.1:PORT/", or 0.
int ViewerPort(const std::string& output) {
    const std::string mark = "http://127.0.0.1:";
    const size_t at = output.find(mark);
    return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + mark.size());
}

// The demo platform's processes started one by one in the platform folder
// (as kxplatform starts them), so that each can be killed and started again.
class DirectPlatform : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(MakeDemoFolder(dir_, "", &why)) << why;
        socket_ = dir_ / "kxkernel.sock";
        old_directory_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());  // the processes' working folder
        // As kxplatform hands them on: the socket, the file, its [variables].
        env_ = {"KXKERNEL_SOCKET=" + socket_, "KXPLATFORM=" + (dir_ / "platform.toml"), "KXAPP=app",
                "KXDOMAIN=demo", "KXNAME=DEMO", "KXUSER=operator"};
    }
    void TearDown() override {
        for (auto* p : {&feeder_, &server_, &graph_})
            if (*p && !(*p)->Ended()) (*p)->Signal(SIGTERM);
        feeder_.reset();
        server_.reset();
        graph_.reset();
        if (kernel_ && !kernel_->Ended()) {
            kernel_->Signal(SIGTERM);
            kernel_->Wait(5s);
        }
        kernel_.reset();
        std::filesystem::current_path(old_directory_);
    }

    bool StartKernel() {
        std::filesystem::remove(socket_);
        kernel_ = std::make_unique<Process>(
            std::vector<std::string>{BinaryPath("kxkernel"), "--config", dir_ / "platform.toml", "--socket", socket_});
        return WaitFor([&] { return std::filesystem::exists(socket_) || kernel_->Ended(); }, 10s) &&
               std::filesystem::exists(socket_);
    }
    bool StartGraph() {
        graph_ = std::make_unique<Process>(std::vector<std::string>{BinaryPath("kxgraph"), "--port", "0"}, env_);
        if (!graph_->WaitForOutput("viewer: http://", 10s)) return false;
        port_ = ViewerPort(graph_->output());
        return port_ > 0;
    }
    bool StartServer() {
        server_ = std::make_unique<Process>(std::vector<std::string>{BinaryPath("duoplot")}, env_);
        // The status tag may still hold the 1 of a killed predecessor.
        return server_->WaitForOutput(" RUN\n", 15s) && ReadTag("duoplot.status") == 1;
    }
    bool StartFeeder() {
        feeder_ = std::make_unique<Process>(
            std::vector<std::string>{BinaryPath("soak_feeder"), "--task", "FEEDER", "--seconds", "0", "--drain", "2",
                                     "--resend-after", "1"},
            env_);
        return feeder_->WaitForOutput("soak_feeder: registered", 10s);
    }
    bool StartAll() { return StartKernel() && StartGraph() && StartServer() && StartFeeder(); }

    double ReadTag(const std::string& name) {
        const json tags = ReadTags(socket_, dir_ / "platform.toml", {name});
        return tags.is_object() && tags[name].is_number() ? tags[name].get<double>() : -99999;
    }
    // True once the feeder's acknowledged count has grown by COUNT.
    bool FeederAdvances(long count = 50, std::chrono::milliseconds timeout = 10s) {
        const long before = std::max(0L, LastAcknowledged(feeder_->output()));
        return WaitFor([&] { return LastAcknowledged(feeder_->output()) >= before + count; }, timeout);
    }
    static bool KillAndReap(Process& p) {
        p.Signal(SIGKILL);
        return p.Wait(5s).has_value();
    }

    TempDir dir_;
    std::string socket_;
    std::filesystem::path old_directory_;
    std::vector<std::string> env_;
    std::unique_ptr<Process> kernel_, graph_, server_, feeder_;
    int port_ = 0;
};

TEST_F(DirectPlatform, EachProcessKilledAndStartedAgainInTurn) {
    ASSERT_TRUE(StartAll()) << (kernel_ ? kernel_->output() : "") << (graph_ ? graph_->output() : "")
                            << (server_ ? server_->output() : "");
    std::string display = OpenDisplay(port_, 1);
    ASSERT_FALSE(display.empty());
    auto viewer = std::make_unique<StreamViewer>(port_, display);
    ASSERT_TRUE(FeederAdvances()) << feeder_->output() << server_->output();
    ASSERT_TRUE(WaitFor([&] { return viewer->frames() > 0; }, 10s)) << graph_->output();

    // The feeder: its name is free again at once, its sets are answered.
    ASSERT_TRUE(KillAndReap(*feeder_));
    ASSERT_TRUE(StartFeeder()) << feeder_->output();
    EXPECT_TRUE(FeederAdvances()) << feeder_->output() << server_->output();

    // The graphics task: the chart server goes on taking sets while it is
    // gone and draws for the new one's displays.
    viewer.reset();
    ASSERT_TRUE(KillAndReap(*graph_));
    EXPECT_TRUE(FeederAdvances(20)) << feeder_->output() << server_->output();
    ASSERT_TRUE(StartGraph()) << graph_->output();
    display = OpenDisplay(port_, 1);
    ASSERT_FALSE(display.empty()) << graph_->output();
    viewer = std::make_unique<StreamViewer>(port_, display);
    EXPECT_TRUE(WaitFor([&] { return viewer->frames() > 1; }, 10s)) << graph_->output() << server_->output();
    EXPECT_TRUE(FeederAdvances()) << feeder_->output() << server_->output();

    // The chart server: started again, it announces itself, the open display
    // is activated again and the feeder's sets (the one lost resent) go on.
    ASSERT_TRUE(KillAndReap(*server_));
    const long frames_before = viewer->frames();
    ASSERT_TRUE(StartServer()) << server_->output();
    EXPECT_TRUE(FeederAdvances()) << feeder_->output() << server_->output();
    EXPECT_TRUE(WaitFor([&] { return viewer->frames() > frames_before + 1; }, 10s))
        << "the open display was not drawn again after the chart server's restart (an activation posted "
           "before the new chart server first read its mailbox is lost?)\n"
        << graph_->output() << server_->output();

    // The kernel: every task ends by itself, none by a signal (the chart
    // server and the graphics task take the lost kernel as a stop and end
    // with 0); all start again.
    viewer.reset();
    ASSERT_TRUE(KillAndReap(*kernel_));
    for (auto* p : {&feeder_, &server_, &graph_}) {
        const auto code = (*p)->Wait(10s);
        ASSERT_TRUE(code.has_value()) << "a task did not end after the kernel's death:\n" << (*p)->output();
        EXPECT_LT(*code, 128) << (*p)->output();  // not ended by a signal
    }
    ASSERT_TRUE(StartAll()) << kernel_->output() << graph_->output() << server_->output();
    display = OpenDisplay(port_, 1);
    ASSERT_FALSE(display.empty());
    viewer = std::make_unique<StreamViewer>(port_, display);
    EXPECT_TRUE(FeederAdvances()) << feeder_->output() << server_->output();
    EXPECT_TRUE(WaitFor([&] { return viewer->frames() > 0; }, 10s)) << graph_->output();
}

// The graphics task stops reading (SIGSTOP) until its mailbox holds the
// kernel's limit; the chart server reports the failed sends, and when the
// graphics task reads again, it draws again and every set is answered. The
// limit (128 messages) is below the 241 points that the furnace chart sends
// a display before it waits for the mailbox to drain; the chart server paces
// them at 1 ms a point (options -n1 -s1), so a graphics task that reads
// keeps up.
TEST(GraphicsMailbox, FullMailboxIsReportedAndTheServerRecovers) {
    TempDir dir;
    std::string why;
    ASSERT_TRUE(MakeDemoFolder(
        dir, SoakFeederEntry("\"--task\", \"FEEDER\", \"--seconds\", \"10\", \"--drain\", \"15\""), &why,
        {{"mailbox_limit = 4096", "mailbox_limit = 128"}, {"options = \"-d1\"", "options = \"-d1 -n1 -s1\""}}))
        << why;
    Process platform({BinaryPath("kxplatform"), dir.path()});
    ASSERT_TRUE(platform.WaitForOutput("kxplatform: platform running", 30s)) << platform.output();
    const std::string url = ReadFile(dir / "run/viewer.url");
    const int port = ViewerPort(url);
    ASSERT_GT(port, 0) << url;
    const pid_t graph = ChildNamed(platform.pid(), "kxgraph");
    ASSERT_GT(graph, 0);
    const std::string socket = dir / "run/kxkernel.sock";
    const std::string file = dir / "platform.toml";
    const std::string display = OpenDisplay(port, 1), second = OpenDisplay(port, 1);
    ASSERT_FALSE(display.empty() || second.empty());
    StreamViewer viewer(port, display), other(port, second);
    ASSERT_TRUE(WaitFor([&] { return viewer.frames() > 2; }, 10s)) << platform.output();
    EXPECT_EQ(platform.output().find("Error 430"), std::string::npos) << platform.output();

    kill(graph, SIGSTOP);
    const bool filled = WaitFor(
        [&] {
            const json tags = ReadTags(socket, file, {"graph.mailbox"});
            return tags.is_object() && tags["graph.mailbox"] == 128;
        },
        10s);
    const bool reported = platform.WaitForOutput("Error 430 sending the points of chart", 10s);
    const long frames_stalled = viewer.frames();
    kill(graph, SIGCONT);
    EXPECT_TRUE(filled) << "the graphics mailbox never filled up\n" << platform.output();
    EXPECT_TRUE(reported) << platform.output();
    EXPECT_TRUE(WaitFor([&] { return viewer.frames() > frames_stalled + 2; }, 10s)) << platform.output();

    json figures;
    WaitFor([&] { return !(figures = LastJsonLine(platform.output())).is_null(); }, 30s);
    ASSERT_TRUE(figures.is_object()) << platform.output();
    EXPECT_EQ(figures.value("lost", -1L), 0L) << figures.dump();
    const json tags = ReadTags(socket, file, {"duoplot.status", "furnace.status"});
    ASSERT_TRUE(tags.is_object());
    EXPECT_EQ(tags["duoplot.status"], 2);  // running, after an error
    EXPECT_TRUE(WaitFor([&] { return ReadTags(socket, file, {"furnace.status"})["furnace.status"] == 0; }, 5s));
    platform.Signal(SIGINT);
    EXPECT_EQ(platform.Wait(30s).value_or(-1), 0) << platform.output();
}

// The kernel killed under kxplatform: the tasks end by themselves, kxplatform
// says so and ends with a failure; started again on the same folder, the
// platform serves as before.
TEST(KernelRestart, TasksEndAndKxplatformReportsItThenThePlatformStartsAgain) {
    TempDir dir;
    std::string why;
    ASSERT_TRUE(MakeDemoFolder(
        dir, SoakFeederEntry("\"--task\", \"FEEDER\", \"--seconds\", \"0\", \"--drain\", \"1\""), &why))
        << why;
    std::optional<Process> platform;
    platform.emplace(std::vector<std::string>{BinaryPath("kxplatform"), dir.path()});
    ASSERT_TRUE(platform->WaitForOutput("kxplatform: platform running", 30s)) << platform->output();
    ASSERT_TRUE(WaitFor([&] { return LastAcknowledged(platform->output()) > 50; }, 10s)) << platform->output();
    const pid_t kernel = ChildNamed(platform->pid(), "kxkernel");
    ASSERT_GT(kernel, 0);

    kill(kernel, SIGKILL);
    const auto code = platform->Wait(20s);
    ASSERT_TRUE(code.has_value()) << platform->output();
    EXPECT_NE(*code, 0);
    const std::string& output = platform->output();
    EXPECT_NE(output.find("kxkernel was ended by signal 9"), std::string::npos) << output;
    EXPECT_NE(output.find("the kernel has ended: stopping the platform"), std::string::npos) << output;
    EXPECT_EQ(output.find("did not stop"), std::string::npos) << output;  // nobody needed SIGTERM or SIGKILL
    for (const char* task : {"duoplot", "kxgraph", "feeder"}) {
        EXPECT_EQ(output.find(std::string(task) + " was ended by signal"), std::string::npos) << output;
    }

    platform.emplace(std::vector<std::string>{BinaryPath("kxplatform"), dir.path()});
    ASSERT_TRUE(platform->WaitForOutput("kxplatform: platform running", 30s)) << platform->output();
    EXPECT_TRUE(WaitFor([&] { return LastAcknowledged(platform->output()) > 50; }, 10s)) << platform->output();
    platform->Signal(SIGINT);
    EXPECT_EQ(platform->Wait(30s).value_or(-1), 0) << platform->output();
}

}  // namespace
