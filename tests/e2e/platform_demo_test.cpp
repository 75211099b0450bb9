// The demo platform as ./scripts/demo.sh runs it: its charts compiled with
// ctbuild, kxplatform starting the kernel, kxgraph, duoplot and the feeder;
// a display opened through the viewer's HTTP interface receives complete
// frames of both charts, the chart tags report the draws, and Ctrl-C stops
// everything with exit code 0.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "../tools/kxplatform_fixture.h"

namespace {

using namespace platform_test;
using nlohmann::json;

// One HTTP/1.1 request to 127.0.0.1:PORT; the answer's body, or "" on failure.
std::string Http(int port, const std::string& method, const std::string& path,
                 const std::string& body = "") {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return "";
    }
    // A read that sees no data for 5 s fails, which ends the loop below just as the end of the
    // stream does; what arrived until then is still used.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Connection: close asks the server to end the stream after its answer, and that end is what
    // stops the read loop; on a connection kept open a call would last until the receive timeout.
    const std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return "";
    }
    std::string answer;
    char buffer[8192];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
    close(fd);
    // The body starts 4 bytes past the start of the first blank line. The status line is not
    // looked at, so the body of an error answer comes back like any other.
    const size_t start = answer.find("\r\n\r\n");
    return start == std::string::npos ? "" : answer.substr(start + 4);
}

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
        const std::string opened =
            Http(port, "POST", "/api/displays", "{\"chart\":" + std::to_string(chart) + "}");
        if (opened.empty()) return json();
        const json answer = json::parse(opened);
        const std::string display = answer["display"], secret = answer["secret"];
        const auto end = Clock::now() + 10s;
        while (Clock::now() < end) {
            const std::string text = Http(port, "GET", "/api/displays/" + display + "/frame?secret=" + secret);
            if (!text.empty()) {
                // With exceptions off, text that is not JSON gives a discarded value, which is not
                // an object; an object without points counts as 0. Both just mean another try 100
                // ms later, until the 10 s are over.
                const json frame = json::parse(text, nullptr, false);
                if (frame.is_object() && frame.value("points", 0) > 0) return frame;
            }
            std::this_thread::sleep_for(100ms);
        }
        return json();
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
