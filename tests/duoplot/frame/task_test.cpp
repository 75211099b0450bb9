// Registration, the start banner, keyed messages on the task's tags and
// outputs, and the stop test, on the in-process kernel; the host's pause.
#include "frame/task.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/catalogue.h"
#include "frame/messages.h"
#include "frame/os_layer.h"
#include "kxkernel_inproc.h"

namespace duoplot {
namespace {

// Same index as ANALOG_STATUS_TAG but another type, so the status can be written as a 32-bit or a
// 16-bit value; StatusTag() reads only this one.
constexpr TagRef STATUS_TAG = {KX_LONG, 7};
constexpr TagRef ANALOG_STATUS_TAG = {KX_ANALOG, 7};
constexpr TagRef MESSAGE_TAG = {KX_MESSAGE, 3};
constexpr uint32_t COUNTS[6] = {16, 16, 16, 16, 16, 4};

// Each test gets its own in-process kernel, a fixed clock and a recorded pause. The probe is a
// second registered task, so tag values are read back through the kernel and not out of ctx.
class TaskFrame : public ::testing::Test {
  protected:
    // Static because the sleep hook set in SetUp is a lambda without captures and cannot reach a
    // member of the instance. It therefore outlives a test and has to be cleared before the next
    // one.
    static inline std::vector<uint32_t> pauses;

    void SetUp() override {
        pauses.clear();
        g_os.sleep_ms = [](uint32_t ms) { pauses.push_back(ms); };
        // tm_year counts from 1900 and tm_mon from 0, so 126, 6 and 1 give 07/01/26, and with hour
        // 8 the stamp "07/01/26 08:00:00 " that the console checks expect.
        g_os.local_time = [](std::tm* out) {
            *out = std::tm{};
            out->tm_year = 126;
            out->tm_mon = 6;
            out->tm_mday = 1;
            out->tm_hour = 8;
            return true;
        };
        // TaskInit can set TZ for the whole process, so the value from before the test is kept. An
        // empty optional means that TZ was unset, which TearDown restores with unsetenv.
        const char* tz = std::getenv("TZ");
        if (tz) saved_tz_ = tz;
        ASSERT_EQ(kx_inproc_start(COUNTS, 0), 0);
        kx_inproc_set_variable("KXNAME", "plant");
        kx_inproc_set_variable("KXDOMAIN", "d1");
        kx_inproc_set_variable("KXUSER", "op");
        kx_inproc_set_variable("KXAPP", "/srv/app");
        probe_ = rt_register("PROBE", "probe", nullptr, nullptr, nullptr);
        ASSERT_GE(probe_, 0);
        std::strcpy(ctx.task_name, TASK_NAME);
        std::strcpy(ctx.description, TASK_DESCRIPTION);
        ctx.version = TASK_VERSION;
        // With no texts loaded, a key has a text only if the test inserts it.
        CatalogueClear();
    }
    void TearDown() override {
        kx_inproc_stop();
        if (saved_tz_)
            setenv("TZ", saved_tz_->c_str(), 1);
        else
            unsetenv("TZ");
        CatalogueClear();
        OsRestoreDefaults();
    }
    // Registers ctx with OPTIONS; the console of TaskInit (the banner) is returned.
    std::string Init(const char* options, TagRef status = STATUS_TAG,
                     TagRef message = MESSAGE_TAG) {
        // The kernel must know the task's options and tags before TaskInit registers, because
        // ctx.info is filled from them.
        kx_inproc_set_task(TASK_NAME, options, status, message);
        testing::internal::CaptureStdout();
        EXPECT_EQ(TaskInit(ctx), 0);
        return testing::internal::GetCapturedStdout();
    }
    std::string MessageTag() {
        char text[256] = {};
        // The text is cut by the length the read returns, not by a terminator. The 256 bytes leave
        // room beyond the 160 characters expected of a long message, so the buffer is not what
        // shortens it.
        KxMessageValue m{text, sizeof text, 0};
        TagRef t = MESSAGE_TAG;
        EXPECT_EQ(rt_read(probe_, &t, 1, &m), 0);
        return std::string(text, m.length);
    }
    int32_t StatusTag() {
        int32_t v = -1;
        TagRef t = STATUS_TAG;
        EXPECT_EQ(rt_read(probe_, &t, 1, &v), 0);
        return v;
    }

    TaskContext ctx;
    int16_t probe_ = -1;
    std::optional<std::string> saved_tz_;
};

TEST_F(TaskFrame, InitRegistersAndPrintsTheBanner) {
    // TaskInit supplies GMT0 only when TZ is unset; the next test covers a zone that is already
    // there.
    unsetenv("TZ");
    const std::string console = Init("-d1 -p3");
    EXPECT_GE(ctx.task_id, 0);
    EXPECT_STREQ(std::getenv("TZ"), "GMT0");
    EXPECT_STREQ(ctx.platform_name, "plant");
    EXPECT_STREQ(ctx.domain, "d1");
    EXPECT_STREQ(ctx.user, "op");
    EXPECT_STREQ(ctx.info.options, "-d1 -p3");
    EXPECT_EQ(ctx.info.status_tag.index, STATUS_TAG.index);
    EXPECT_EQ(ctx.console_level, 1);
    const std::string stamp = "07/01/26 08:00:00 ";
    // The banner is two stamped outputs: the version line, then one block with the variables and
    // directories. The directories are taken from ctx.info, since they depend on the run.
    EXPECT_EQ(console, stamp + "START of DUOPLOT: Duo-Plot Version 7.1\n\n\n" + stamp +
                           "\r KXDOMAIN\t<d1>\n KXNAME\t\t<plant>\n KXUSER\t\t<op>\n KXAPP\t\t<" +
                           std::string(ctx.info.app_directory) + ">\n KXBIN\t\t<" +
                           std::string(ctx.info.program_directory) + ">\n\n");
    EXPECT_TRUE(pauses.empty());

    // The name is taken now: a second registration fails.
    TaskContext again;
    std::strcpy(again.task_name, TASK_NAME);
    EXPECT_EQ(TaskInit(again), -1);
    EXPECT_LT(again.task_id, 0);
}

TEST_F(TaskFrame, InitKeepsTimeZoneAndGoesOnWithoutDomain) {
    setenv("TZ", "EST5EDT", 1);
    // SetUp has already defined every variable, so the kernel is started afresh with KXNAME alone.
    // The probe belonged to the stopped kernel and must register again before Init.
    kx_inproc_stop();
    ASSERT_EQ(kx_inproc_start(COUNTS, 0), 0);
    kx_inproc_set_variable("KXNAME", "plant");  // no KXDOMAIN, no KXUSER
    probe_ = rt_register("PROBE", "probe", nullptr, nullptr, nullptr);
    EXPECT_EQ(Init(""), "");
    EXPECT_GE(ctx.task_id, 0);
    EXPECT_STREQ(std::getenv("TZ"), "EST5EDT");
    EXPECT_STREQ(ctx.domain, "");
    EXPECT_STREQ(ctx.user, "");
    EXPECT_STREQ(ctx.platform_name, "plant");
}

TEST_F(TaskFrame, KeyedMessagesReachTagsAndOutputs) {
    Init("-d1");
    CatalogueInsert("START", "Task starting");
    CatalogueInsert("DPDRAW", "Error %d drawing chart %s");
    // A fixed 16-byte name field: six letters, the rest zero. NameText turns it into the text
    // "CHART1" for the %s.
    const char chart[16] = {'C', 'H', 'A', 'R', 'T', '1'};

    // One capture spans the three messages, so their order on the console is checked as well as
    // their text.
    testing::internal::CaptureStdout();
    PrintMessage(ctx, "START", STATUS_STARTING);
    EXPECT_EQ(MessageTag(), "Task starting");
    EXPECT_EQ(StatusTag(), 3);
    PrintMessage(ctx, "DPDRAW", STATUS_ERROR, 150 + 400, NameText(chart));
    EXPECT_EQ(MessageTag(), "Error 550 drawing chart CHART1");
    EXPECT_EQ(StatusTag(), 2);
    PrintMessage(ctx, "UNKNOWN_KEY", STATUS_RUNNING, 5);  // shown as itself, argument dropped
    EXPECT_EQ(MessageTag(), "UNKNOWN_KEY");
    EXPECT_EQ(StatusTag(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "07/01/26 08:00:00 Task starting\n07/01/26 08:00:00 Error 550 drawing chart CHART1\n"
              "07/01/26 08:00:00 UNKNOWN_KEY\n");

    // A long text: the message tag takes its first 160 characters, the console 799.
    const std::string long_text(3000, 'w');
    CatalogueInsert("LONG", "%s");
    testing::internal::CaptureStdout();
    PrintMessage(ctx, "LONG", STATUS_ERROR, long_text);
    EXPECT_EQ(MessageTag(), long_text.substr(0, 160));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "07/01/26 08:00:00 " + long_text.substr(0, 799) + "\n");
}

TEST_F(TaskFrame, KeyedMessagesWithoutOutputsOrRegistration) {
    Init("-p1", ANALOG_STATUS_TAG);  // no -d, -l, -v; an analog status tag
    CatalogueInsert("RUN", "Task running");
    testing::internal::CaptureStdout();
    PrintMessage(ctx, "RUN", STATUS_RUNNING);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(MessageTag(), "Task running");
    // An analog tag holds 16 bits, so the read needs an int16_t; StatusTag() would look at the
    // long tag instead.
    int16_t status = -1;
    TagRef t = ANALOG_STATUS_TAG;
    ASSERT_EQ(rt_read(probe_, &t, 1, &status), 0);
    EXPECT_EQ(status, 1);

    TaskContext unregistered;  // task id -1: nothing is written anywhere
    // With the registered task's tags copied in, the missing task id is the only thing that can
    // hold the write back. The tags must still show "Task running" and 1.
    unregistered.info = ctx.info;
    PrintMessage(unregistered, "STOP", STATUS_STOPPED);
    EXPECT_EQ(MessageTag(), "Task running");
    ASSERT_EQ(rt_read(probe_, &t, 1, &status), 0);
    EXPECT_EQ(status, 1);
}

TEST_F(TaskFrame, StopTest) {
    Init("");
    // While no stop is requested, the test itself pauses for 1 ms, which keeps a loop that polls
    // it from spinning.
    EXPECT_EQ(TaskShouldStop(ctx), 0);
    EXPECT_EQ(pauses, std::vector<uint32_t>{1});
    ASSERT_EQ(rt_request_stop(probe_, TASK_NAME), 0);
    EXPECT_EQ(TaskShouldStop(ctx), 1);
    EXPECT_EQ(pauses, std::vector<uint32_t>{1});  // no pause once a stop is asked for
}

// The host's pause sleeps to its deadline: signals that interrupt it every
// half millisecond never end it early.
TEST(HostPause, SignalsNeverEndItEarly) {
    struct sigaction action {};
    // The handler does nothing but has to be in place before the thread starts: the default action
    // of SIGUSR1 ends the process.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: every signal interrupts the sleep
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    // Taken here, outside the lambda, so that the signals go to the thread that sleeps and not to
    // the interrupter itself.
    const pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    OsUseFineTimers();
    const auto start = std::chrono::steady_clock::now();
    // Calls the host's own function and not the g_os hook, which other tests replace. At one
    // signal per 0.5 ms, a 30 ms pause is interrupted up to about 60 times.
    OsDefaults().sleep_ms(30);
    const auto took = std::chrono::steady_clock::now() - start;
    // The interrupter must have ended before the old action is restored, or a late SIGUSR1 could
    // meet the default one and end the process.
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    // Only the lower bound is checked, since a loaded host may wake the thread later.
    EXPECT_GE(took, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace duoplot
