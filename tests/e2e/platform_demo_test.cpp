// The demo platform as ./scripts/demo.sh runs it: its charts compiled with
// ctbuild, kxplatform starting the kernel, kxgraph, duoplot and the feeder;
// a display opened through the viewer's HTTP interface receives complete
// frames of both charts, the chart tags report the draws, and Ctrl-C stops
// everything with exit code 0.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../tools/kxplatform_fixture.h"
#include "viewer_client.h"

namespace {

using namespace platform_test;
using nlohmann::json;

class DemoPlatformTest : public testing::Test {
  protected:
    void SetUp() override {
        // The demo folder as it is, with the viewer on a free port.
        std::string platform = ReadFile(SourcePath("examples/demo/platform.toml"));
        // The option must stand in the demo file with exactly this spelling; without the check,
        // replace() at npos would throw. With port 0 the system picks a free port, which the test
        // later learns from run/viewer.url.
        const std::string port_option = "\"--port\", \"8180\"";
        ASSERT_NE(platform.find(port_option), std::string::npos);
        platform.replace(platform.find(port_option), port_option.size(), "\"--port\", \"0\"");
        WriteFile(dir_ / "platform.toml", platform);
        std::filesystem::copy_file(SourcePath("examples/demo/charts.toml"), dir_ / "charts.toml");
        std::filesystem::create_directories(dir_ / "app/demo/ct");
        const Result build =
            RunProgram({BinaryPath("ctbuild"), dir_ / "charts.toml", dir_ / "app/demo/ct",
                        "--platform", dir_ / "platform.toml"});
        // A fatal failure in SetUp keeps the test body from running, so the platform is not
        // started on charts that did not compile.
        ASSERT_EQ(build.code, 0) << build.output << build.errors;
    }

    // Reads the tags in one kxctl run and turns its array of entries into one object keyed by tag
    // name. A failed run gives a null value instead, so polling callers test is_object() first.
    json ReadTags(const std::vector<std::string>& tags) {
        std::vector<std::string> argv = {BinaryPath("kxctl"), "--platform", dir_.path(), "--json",
                                         "read"};
        argv.insert(argv.end(), tags.begin(), tags.end());
        const Result read = RunProgram(argv, {"KXKERNEL_SOCKET="});
        if (read.code != 0) return json();
        json values = json::object();
        for (const json& entry : json::parse(read.output))
            values[entry["name"].get<std::string>()] = entry["value"];
        return values;
    }

    // Opens a display of CHART and waits for its first complete frame.
    json FirstFrame(int port, int chart) {
        const std::string display = viewer_client::OpenDisplay(port, chart);
        return display.empty() ? json() : viewer_client::WaitForFrame(port, display);
    }

    TempDir dir_;
};

TEST_F(DemoPlatformTest, RunsTheChartsAndStopsOnCtrlC) {
    Process platform({BinaryPath("kxplatform"), dir_.path()});
    ASSERT_TRUE(platform.WaitForOutput("kxplatform: platform running", 30s)) << platform.output();
    const std::string url = ReadFile(dir_ / "run/viewer.url");
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    // stoi stops at the first character that is not a digit, so text after the port does no harm.
    const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
    EXPECT_NE(platform.output().find("kxplatform: viewer at " + url.substr(0, url.size() - 1)),
              std::string::npos);

    // The chart server reaches its running state and takes the feeder's sets.
    json tags;
    // Running out of time does not fail here: the loop leaves the last values in tags for the
    // assertions below to report.
    const auto end = Clock::now() + 15s;
    while (Clock::now() < end) {
        tags = ReadTags({"duoplot.status", "furnace.done", "pump.head_done"});
        if (tags.is_object() && tags["duoplot.status"] == 1 && tags["furnace.done"] == 1 &&
            tags["pump.head_done"] == 1)
            break;
        std::this_thread::sleep_for(100ms);
    }
    // After a failed last read tags is null; indexing it makes an object with null entries, so the
    // comparison fails with the platform's output shown and nothing is thrown.
    ASSERT_EQ(tags["duoplot.status"], 1) << platform.output();
    ASSERT_EQ(tags["furnace.done"], 1) << platform.output();

    const json furnace = FirstFrame(port, 1);
    ASSERT_TRUE(furnace.is_object()) << platform.output();
    EXPECT_EQ(furnace["view"], "FURNACE");
    EXPECT_EQ(furnace["points"], 241);
    // Fatal, because the next lines index plots[0] and reading past the end of a const array is
    // undefined; the check for 4 plots guards plots[3] below in the same way.
    ASSERT_EQ(furnace["plots"].size(), 1u);
    EXPECT_EQ(furnace["plots"][0]["name"], "TEMPERATURE");
    EXPECT_EQ(furnace["plots"][0]["bands"].size(), 3u);

    const json pump = FirstFrame(port, 0);
    ASSERT_TRUE(pump.is_object()) << platform.output();
    EXPECT_EQ(pump["points"], 121);
    ASSERT_EQ(pump["plots"].size(), 4u);
    EXPECT_EQ(pump["plots"][3]["hold"], true);  // the measured points

    // The drawn tags follow the end of a frame's transmission.
    const auto drawn_end = Clock::now() + 5s;
    // The order of the conditions matters: the pause comes last, so it is reached only while a
    // drawn tag is not yet 1 and time is left. A failed read ends the loop at once.
    do {
        tags = ReadTags(
            {"furnace.drawn", "furnace.status", "pump.drawn", "pump.status", "furnace.xwin_max"});
    } while (tags.is_object() && !(tags["furnace.drawn"] == 1 && tags["pump.drawn"] == 1) &&
             Clock::now() < drawn_end && (std::this_thread::sleep_for(50ms), true));
    EXPECT_EQ(tags["furnace.drawn"], 1);
    EXPECT_EQ(tags["furnace.status"], 0);
    EXPECT_EQ(tags["pump.drawn"], 1);
    EXPECT_EQ(tags["pump.status"], 0);
    EXPECT_EQ(tags["furnace.xwin_max"], 24.0);

    platform.Signal(SIGINT);
    ASSERT_EQ(platform.Wait(20s), 0) << platform.output();
    // The output is searched after the wait, when the messages of the shutdown are in it; the exit
    // code alone would not show them.
    EXPECT_EQ(platform.output().find("unexpectedly"), std::string::npos) << platform.output();
    EXPECT_EQ(platform.output().find("did not stop"), std::string::npos) << platform.output();
    EXPECT_NE(platform.output().find("demofeeder: stopped"), std::string::npos);
}

}  // namespace
