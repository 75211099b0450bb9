// kxplatform's restart policy on the demo platform: the chart server
// (restart = "on-failure") killed with SIGKILL is started again within its
// backoff, announces itself, and the open display is drawn again; its log
// keeps the lines of both runs. A task that fails past its limit, or one
// that is not required, is the subject of the policy too.
#include <gtest/gtest.h>

#include <chrono>
#include "std_regex.h"  // before any other inclusion of <regex>

#include "system/system_fixture.h"

namespace {

using namespace system_test;

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

TEST(RestartPolicy, AKilledChartServerIsRestartedWithinItsBackoffAndDrawsAgain) {
    TempDir dir;
    std::string why;
    ASSERT_TRUE(MakeDemoFolder(dir, "[[processes]]\nname = \"feeder\"\nprogram = \"demofeeder\"\ntask = \"FEEDER\"\n", &why,
                               {{"[tasks.DUOPLOT]\n", "[tasks.DUOPLOT]\nrestart = \"on-failure\"\n"}}))
        << why;
    Process platform({BinaryPath("kxplatform"), dir.path()});
    ASSERT_TRUE(platform.WaitForOutput("kxplatform: platform running", 30s)) << platform.output();
    std::smatch url;
    const std::string started = platform.output();
    ASSERT_TRUE(std::regex_search(started, url, std::regex("viewer at http://127\\.0\\.0\\.1:([0-9]+)/")));
    const int port = std::stoi(url[1].str());
    const std::string display = OpenDisplay(port, 1);
    ASSERT_FALSE(display.empty());
    StreamViewer viewer(port, display);
    ASSERT_TRUE(Eventually([&] { return viewer.frames() > 2; }, 15s)) << platform.output();

    const pid_t server = ChildNamed(platform.pid(), "duoplot");
    ASSERT_GT(server, 0);
    const auto killed = Clock::now();
    ASSERT_EQ(kill(server, SIGKILL), 0);
    ASSERT_TRUE(platform.WaitForOutput("kxplatform: restarted duoplot", 10s)) << platform.output();
    const auto restarted = Clock::now();
    EXPECT_LT(restarted - killed, 2s) << "the first backoff is 0.5 s";
    EXPECT_NE(platform.output().find("kxplatform: duoplot was ended by signal 9 (SIGKILL) unexpectedly: restart 1 "
                                     "of 5 in 0.5 s"),
              std::string::npos)
        << platform.output();
    const long frames = viewer.frames();
    EXPECT_TRUE(Eventually([&] { return viewer.frames() > frames + 2; }, 15s))
        << "the open display is not drawn again after the restart\n"
        << platform.output();
    EXPECT_FALSE(platform.Ended());

    // Its process log holds both runs.
    const std::string log = ReadFile(dir / "run/logs/duoplot.log");
    size_t starts = 0;
    for (size_t at = log.find("START of DUOPLOT"); at != std::string::npos; at = log.find("START of DUOPLOT", at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u) << log;

    platform.Signal(SIGINT);
    EXPECT_EQ(platform.Wait(30s).value_or(-1), 0) << platform.output();
}

TEST(RestartPolicy, LimitsAndOptionalTasks) {
    // A process that always fails: restarted with a doubling backoff until
    // the limit; required, it then stops the platform; not required, the
    // platform goes on without it.
    struct Case {
        const char* name;
        bool required;
        const char* report;
        int code;  // -1: still running
    };
    const Case cases[] = {
        {"required", true, "kxplatform: stopping the platform", 3},
        {"optional", false, "it is not required: the platform goes on without it", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string why;
        const std::string flaky = std::string("[tasks.FLAKY]\nrestart = \"always\"\nrequired = ") +
                                  (c.required ? "true" : "false") +
                                  "\n[[processes]]\nname = \"flaky\"\nprogram = \"sh\"\ntask = \"FLAKY\"\n"
                                  "args = [\"-c\", \"exit 3\"]\n";
        ASSERT_TRUE(MakeDemoFolder(dir, flaky, &why)) << why;
        Process platform({BinaryPath("kxplatform"), dir.path(), "--start-timeout", "30"});
        // Five restarts after 0.5, 1, 2, 4 and 8 s; the sixth end is final.
        ASSERT_TRUE(platform.WaitForOutput(c.report, 40s)) << platform.output();
        const std::string out = platform.output();
        for (const char* step : {"restart 1 of 5 in 0.5 s", "restart 2 of 5 in 1 s", "restart 3 of 5 in 2 s",
                                 "restart 4 of 5 in 4 s", "restart 5 of 5 in 8 s",
                                 "after 5 restarts within 60 s: not restarted again"}) {
            EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
        }
        if (c.code >= 0) {
            EXPECT_EQ(platform.Wait(30s).value_or(-1), c.code) << platform.output();
        } else {
            EXPECT_FALSE(platform.Ended());
            platform.Signal(SIGINT);
            EXPECT_EQ(platform.Wait(30s).value_or(-1), 0) << platform.output();
        }
    }
}

}  // namespace
