// A data file save that runs out of disk: the chart server's data directory
// is a tmpfs of 16 KiB, filled up after a first save. The second save fails
// with a data file error on the chart's status tag, the first file keeps its
// bytes (and restores), nothing half-written stays behind, the chart server
// goes on serving, and once there is room again the save succeeds. Without
// the right to mount, the same runs with a file size limit (RLIMIT_FSIZE,
// SIGXFSZ ignored) in place of the full disk (also with
// SYSTEM_TEST_NO_MOUNT=1); without either the test is skipped with a message.
//
// The kernel daemon and duoplot are real processes; this process is the
// graphics task "GRAPH" and a feeder "FEED".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "commands/mailbox_commands.h"
#include "engine/graphics_link.h"
#include "file_platform.h"
#include "kxkernel.h"
#include "system_fixture.h"

namespace {

using namespace system_test;
using namespace file_platform;
constexpr long kFileSizeLimit = 100;  // bytes, for the RLIMIT_FSIZE variant

std::string FileBytes(const std::string& path) { return ReadFile(path); }

class DiskFull : public testing::Test {
protected:
    void SetUp() override {
        app_ = dir_ / "app";
        data_ = app_ + "/LINE1/D2/op/DUOPLOT";
        std::filesystem::create_directories(app_ + "/D2/ct");
        std::filesystem::create_directories(data_);
        WriteFile(dir_ / "charts.toml", ChartConfig(2));
        const Result built = RunProgram({BinaryPath("ctbuild"), dir_ / "charts.toml", app_ + "/D2/ct"});
        ASSERT_EQ(built.code, 0) << built.output << built.errors;

        // SYSTEM_TEST_NO_MOUNT=1 takes the file size limit even where a mount would work.
        const char* no_mount = std::getenv("SYSTEM_TEST_NO_MOUNT");
        errno = EPERM;
        mounted_ = !(no_mount && std::string(no_mount) == "1") &&
                   mount("tmpfs", data_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0700") == 0;
        std::vector<std::string> argv = {BinaryPath("duoplot")};
        if (!mounted_) {
            if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "cannot mount a tmpfs and no prlimit";
            std::printf("no tmpfs (mount: %s): a file size limit of %ld bytes stands in for the full disk\n",
                        std::strerror(errno), kFileSizeLimit);
            argv = {"/bin/sh", "-c",
                    "trap '' XFSZ; exec /usr/bin/prlimit --fsize=" + std::to_string(kFileSizeLimit) + " " +
                        BinaryPath("duoplot")};
        }
        daemon_.emplace(dir_, PlatformConfig(app_, "-d2"));
        ASSERT_TRUE(daemon_->ready()) << daemon_->output();
        setenv("KXKERNEL_SOCKET", daemon_->socket().c_str(), 1);
        graph_ = rt_register("GRAPH", "graphics task of the test", nullptr, nullptr, nullptr);
        feed_ = rt_register("FEED", "feeder of the test", nullptr, nullptr, nullptr);
        ASSERT_GE(graph_, 0);
        ASSERT_GE(feed_, 0);
        server_.emplace(argv, std::vector<std::string>{"KXKERNEL_SOCKET=" + daemon_->socket(), "KXAPP=" + app_,
                                                       "KXDOMAIN=D2"});
        ASSERT_TRUE(PumpUntil([&] { return ReadInt(TASK_STATUS) == 1; })) << server_->output();

        // A display opens the chart, so that every set ends with an update
        // redraw (which clears the chart's recorded status).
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
    }

    void TearDown() override {
        if (server_ && !server_->Ended()) {
            rt_request_stop(feed_, "DUOPLOT");
            EXPECT_EQ(server_->Wait(10s).value_or(-1), 0) << server_->output();
        }
        server_.reset();
        if (feed_ >= 0) rt_exit(feed_);
        if (graph_ >= 0) rt_exit(graph_);
        daemon_.reset();
        if (mounted_) umount2(data_.c_str(), MNT_DETACH);
    }

    // Empties the graphics mailbox while waiting for DONE (bounded).
    bool PumpUntil(const std::function<bool()>& done) {
        const auto end = Clock::now() + 10s;
        while (Clock::now() < end) {
            for (;;) {
                MailboxHeader h{};
                h.data = buffer_;
                h.buffer_size = sizeof buffer_;
                if (rt_read_mailbox(graph_, graph_, GRAPH_MAILBOX, &h, 0) != 0) break;
            }
            if (done()) return true;
            if (server_ && server_->Ended()) return false;
            std::this_thread::sleep_for(1ms);
        }
        return false;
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
    // Forces TRIGGER and waits for DONE to turn 1.
    void Trigger(TagRef trigger, TagRef done) {
        Force(done, 0);
        Force(trigger, 1);
        ASSERT_TRUE(PumpUntil([&] { return ReadInt(done) == 1; })) << server_->output();
    }
    // Sets the points (X[i], Y[i]) of the plot.
    void SetPoints(const std::vector<double>& x, const std::vector<double>& y) {
        for (size_t i = 0; i < x.size(); ++i) {
            const TagRef tx{SET_X.type, static_cast<uint16_t>(SET_X.index + i)};
            const TagRef ty{SET_Y.type, static_cast<uint16_t>(SET_Y.index + i)};
            ASSERT_EQ(rt_write(feed_, &tx, 1, &x[i]), 0);
            ASSERT_EQ(rt_write(feed_, &ty, 1, &y[i]), 0);
        }
        Force(SET_COUNT, static_cast<int16_t>(x.size()));
        Trigger(SET_TRIGGER, SET_DONE);
    }
    // Fills the tmpfs up; the filler file's path.
    std::string FillDisk() {
        const std::string filler = data_ + "/filler";
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char block[4096];
        std::memset(block, 0x5A, sizeof block);
        while (fd >= 0 && write(fd, block, sizeof block) > 0) {
        }
        while (fd >= 0 && write(fd, block, 1) > 0) {
        }
        if (fd >= 0) close(fd);
        return filler;
    }
    std::vector<std::string> DataFiles() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(data_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir_;
    std::string app_, data_;
    bool mounted_ = false;
    std::optional<Daemon> daemon_;
    std::optional<Process> server_;
    int16_t graph_ = -1, feed_ = -1;
    uint8_t buffer_[8192];
};

TEST_F(DiskFull, AFailedSaveLeavesThePreviousFileIntact) {
    const std::string file = data_ + "/temp3.dat";
    Force(FILE_TAG, 3);

    // A first save of two points: 4 + 2 x 16 bytes.
    SetPoints({20, 60}, {10, 50});
    Trigger(WRITE, FILE_DONE);
    ASSERT_EQ(ReadInt(CHART_STATUS), 0) << server_->output();
    const std::string first = FileBytes(file);
    ASSERT_EQ(first.size(), 36u);

    // The disk fills up; eleven points (180 bytes) do not fit any more.
    const std::string filler = mounted_ ? FillDisk() : "";
    SetPoints({0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    Trigger(WRITE, FILE_DONE);
    const int32_t failed = ReadInt(CHART_STATUS);
    EXPECT_TRUE(failed == 151 || failed == 153) << "status " << failed << "\n" << server_->output();
    EXPECT_EQ(FileBytes(file), first) << "the previous data file was changed by the failed save";
    std::vector<std::string> expected = {"temp3.dat"};
    if (mounted_) expected.insert(expected.begin(), "filler");
    EXPECT_EQ(DataFiles(), expected) << "a partial file stayed behind";

    // The chart server goes on: the old file restores, sets are answered
    // (the update redraw of the restore clears the recorded failure).
    Trigger(READ, FILE_DONE);
    SetPoints({50}, {42});
    EXPECT_EQ(ReadInt(CHART_STATUS), 0) << server_->output();
    EXPECT_FALSE(server_->Ended());

    // With room again, the save succeeds: a length word and whole pairs.
    if (!mounted_) return;
    std::filesystem::remove(filler);
    Trigger(WRITE, FILE_DONE);
    EXPECT_EQ(ReadInt(CHART_STATUS), 0) << server_->output();
    const size_t size = FileBytes(file).size();
    EXPECT_TRUE(size > first.size() && (size - 4) % 16 == 0) << size;
    EXPECT_EQ(DataFiles(), std::vector<std::string>{"temp3.dat"});
}

}  // namespace
