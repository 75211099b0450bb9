// A plot's points saved to a data file and restored from it through the
// running chart server: the kernel daemon, the compiled configuration and the
// duoplot program as real processes; this process is the graphics task
// "GRAPH" (it reads every draw message) and a feeder task "FEED" (it writes
// the input and trigger tags as another task would).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../tools/kxplatform_fixture.h"
#include "commands/mailbox_commands.h"
#include "engine/graphics_link.h"
#include "file_platform.h"
#include "kxkernel.h"

namespace {

using namespace platform_test;
using namespace file_platform;

struct DrawMessage {
    uint32_t command = 0;
    double value = 0;  // of the first plot record, for point messages
};

class DataFileScenario : public testing::Test {
protected:
    void SetUp() override {
        app_ = dir_ / "app";
        std::filesystem::create_directories(app_ + "/D2/ct");
        WriteFile(dir_ / "charts.toml", ChartConfig(1));
        const Result built = RunProgram({BinaryPath("ctbuild"), dir_ / "charts.toml", app_ + "/D2/ct"});
        ASSERT_EQ(built.code, 0) << built.output << built.errors;
        daemon_.emplace(dir_, PlatformConfig(app_, "-d4"));
        ASSERT_TRUE(daemon_->ready()) << daemon_->output();
        setenv("KXKERNEL_SOCKET", daemon_->socket().c_str(), 1);
        graph_ = rt_register("GRAPH", "graphics task of the test", nullptr, nullptr, nullptr);
        feed_ = rt_register("FEED", "feeder of the test", nullptr, nullptr, nullptr);
        ASSERT_GE(graph_, 0);
        ASSERT_GE(feed_, 0);
        server_.emplace(std::vector<std::string>{BinaryPath("duoplot")},
                        std::vector<std::string>{"KXKERNEL_SOCKET=" + daemon_->socket(), "KXAPP=" + app_,
                                                 "KXDOMAIN=D2"});
        ASSERT_TRUE(PumpUntil([&] { return ReadInt(TASK_STATUS) == 1; })) << server_->output();
    }

    void TearDown() override {
        if (server_ && !server_->Ended()) {
            rt_request_stop(feed_, "DUOPLOT");
            EXPECT_EQ(server_->Wait(10s).value_or(-1), 0) << server_->output();
        }
        server_.reset();
        rt_exit(feed_);
        rt_exit(graph_);
        daemon_.reset();
    }

    // Reads the graphics mailbox while waiting for DONE to hold (bounded):
    // the chart server waits for the mailbox to drain during a redraw.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto end = Clock::now() + 10s;
        while (Clock::now() < end) {
            Pump();
            if (done()) return true;
            if (server_ && server_->Ended()) return false;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    void Pump() {
        for (;;) {
            MailboxHeader h{};
            h.data = buffer_;
            h.buffer_size = sizeof buffer_;
            if (rt_read_mailbox(graph_, graph_, GRAPH_MAILBOX, &h, 0) != 0) return;
            DrawMessage m;
            if (h.data_length >= 52) std::memcpy(&m.command, buffer_ + 48, 4);
            if (m.command == duoplot::CMD_POINT && h.data_length >= 88) std::memcpy(&m.value, buffer_ + 56 + 24, 8);
            messages_.push_back(m);
        }
    }

    int32_t ReadInt(TagRef tag) {
        if (tag.type == KX_LONG) {
            int32_t v = 0;
            return rt_read(feed_, &tag, 1, &v) == 0 ? v : -99999;
        }
        int16_t v = 0;
        return rt_read(feed_, &tag, 1, &v) == 0 ? v : -99999;
    }
    void Force(TagRef tag, int16_t v) { ASSERT_EQ(rt_forced_write(feed_, &tag, 1, &v), 0); }
    void ForceDouble(TagRef tag, double v) { ASSERT_EQ(rt_forced_write(feed_, &tag, 1, &v), 0); }

    // Forces TRIGGER to 1 and waits for the done tag and, with REDRAW, the chart's redraw.
    void Trigger(TagRef trigger, TagRef done_tag, bool redraw = true) {
        Force(done_tag, 0);
        Force(DRAWN, 0);
        Force(trigger, 1);
        ASSERT_TRUE(PumpUntil([&] { return ReadInt(done_tag) == 1 && (!redraw || ReadInt(DRAWN) == 1); }))
            << "done " << ReadInt(done_tag) << " drawn " << ReadInt(DRAWN) << "\n" << server_->output();
        if (redraw) {
            ASSERT_TRUE(PumpUntil([&] { return DrawComplete(); }));
        }
    }
    bool DrawComplete() { return !messages_.empty() && messages_.back().command == duoplot::CMD_POINTS_END; }

    // The values of the last complete point pass, point 0 first.
    std::vector<double> LastDrawnPoints() {
        std::vector<double> points;
        if (messages_.size() < 12 || messages_.back().command != duoplot::CMD_POINTS_END) return points;
        for (size_t t = messages_.size() - 12; t + 1 < messages_.size(); ++t) {
            if (messages_[t].command != duoplot::CMD_POINT) return {};
            points.insert(points.begin(), messages_[t].value);  // sent from the highest point down
        }
        return points;
    }

    // True once the file done tag was marked changed for FEED with the value 1.
    bool FileDoneSignalled() {
        int16_t value = 0;
        uint32_t index = 0;
        return rt_change_read(feed_, &FILE_DONE, 1, &index, &value) == 0 && value == 1;
    }

    TempDir dir_;
    std::string app_;
    std::optional<Daemon> daemon_;
    std::optional<Process> server_;
    int16_t graph_ = -1, feed_ = -1;
    uint8_t buffer_[duoplot::LINK_BUFFER_SIZE];
    std::vector<DrawMessage> messages_;
};

TEST_F(DataFileScenario, SaveResetRestoreDrawsTheRestoredPoints) {
    // A display opens the chart.
    uint8_t activate[72] = {};
    std::memcpy(activate, "PLANT", 5);
    std::memcpy(activate + 16, "TREND1", 6);
    std::memcpy(activate + 32, "DISPLAY-A", 9);
    activate[64] = duoplot::MBXCMD_ACTIVATE;
    MailboxHeader post{};
    post.data = activate;
    post.buffer_size = sizeof activate;
    post.data_length = sizeof activate;
    post.reply = GRAPH_MAILBOX;
    post.type = duoplot::MSG_DRAW;
    const int16_t server_id = rt_find_task(graph_, "DUOPLOT");
    ASSERT_GE(server_id, 0);
    ASSERT_EQ(rt_write_mailbox(graph_, server_id, TASK_MAILBOX, &post), 0);
    ASSERT_TRUE(PumpUntil([&] { return !messages_.empty() && messages_.back().command == duoplot::CMD_POINTS_END; }))
        << server_->output();

    // Two samples, interpolated between them.
    ForceDouble(SET_X, 20);
    ForceDouble({KX_FLOAT, 1}, 60);
    ForceDouble(SET_Y, 10);
    ForceDouble({KX_FLOAT, 21}, 50);
    Force(SET_COUNT, 2);
    Force(FILE_TAG, 3);
    Trigger(SET_TRIGGER, SET_DONE);
    const std::vector<double> set = {-1, -1, 10, 20, 30, 40, 50, -1, -1, -1, -1};
    EXPECT_EQ(LastDrawnPoints(), set);

    // Save: only the two sampled points, as 16-bit X/Y pairs, in the task's data directory.
    Trigger(WRITE, FILE_DONE, false);
    const std::string file = app_ + "/LINE1/D2/op/DUOPLOT/temp3.dat";
    const std::vector<uint8_t> expected = {8, 0, 0, 0, 20, 0, 10, 0, 60, 0, 50, 0};
    const std::string bytes = ReadFile(file);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
    EXPECT_EQ(ReadInt(CHART_STATUS), 0);

    // Reset: every point empty.
    Trigger(YRESET, SET_DONE);
    EXPECT_EQ(LastDrawnPoints(), std::vector<double>(11, -1));

    // Restore: the file's points come back and the curve between them is drawn
    // again. The file done tag still holds 1; the write is forced, so it signals.
    while (FileDoneSignalled()) {
    }
    Force(DRAWN, 0);
    Force(READ, 1);
    ASSERT_TRUE(PumpUntil([&] { return FileDoneSignalled(); })) << server_->output();
    ASSERT_TRUE(PumpUntil([&] {
        return ReadInt(DRAWN) == 1 && !messages_.empty() && messages_.back().command == duoplot::CMD_POINTS_END;
    }));
    EXPECT_EQ(LastDrawnPoints(), set);
    EXPECT_EQ(ReadInt(CHART_STATUS), 0);

    // A restore from a file that is not there: status 150, the plot stays as it is.
    Force(FILE_TAG, 4);
    Trigger(READ, FILE_DONE);
    EXPECT_EQ(ReadInt(CHART_STATUS), 150);
    EXPECT_EQ(LastDrawnPoints(), set);
}

}  // namespace
