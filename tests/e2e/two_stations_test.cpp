// The demo across two kernels as examples/two-stations/run.sh runs it, on
// the programs of this build with a state folder of the test: the viewer of
// station B shows complete frames of both charts drawn by the chart server
// of station A, whose drawn tags report the draws and whose link status to
// B reads 1; the X window and band limits of A reach B's frames; a stop
// ends both stations and the NATS cluster cleanly.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "../tools/kxplatform_fixture.h"
#include "viewer_client.h"

namespace {

using namespace platform_test;
using nlohmann::json;

// SIZE consecutive TCP ports of 127.0.0.1 that were free a moment ago: the first.
int FreePortRun(int size) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int base = 20000 + static_cast<int>((getpid() * 7919L + attempt * 104729L) % 30000);
        bool free = true;
        for (int p = base; p < base + size && free; ++p) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(p));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(fd);
        }
        if (free) return base;
    }
    return 0;
}

// Digital tag TAG of station A (kxctl through its own socket): 0, 1, or -1.
int StationTag(const std::string& station, const std::string& tag) {
    const Result read = RunProgram({BinaryPath("kxctl"), "--platform", station + "/platform.toml", "--json", "read", tag},
                                   {"KXKERNEL_SOCKET=" + station + "/run/kxkernel.sock"});
    if (read.code != 0) return -1;
    return json::parse(read.output)[0]["value"].get<int>();
}

TEST(TwoStations, TheViewerOfBShowsTheChartsOfA) {
    TempDir state;
    const int nats_port = FreePortRun(6);
    ASSERT_GT(nats_port, 0);
    const std::string stations = state / "stations";
    Process run({"/bin/bash", SourcePath("examples/two-stations/run.sh"), "--no-build", "--build-dir",
                 DUOPLOT_BINARY_DIR, "--state", stations},
                {"TWO_STATIONS_NATS_PORT=" + std::to_string(nats_port), "TWO_STATIONS_VIEWER_PORT=0"});
    ASSERT_TRUE(run.WaitForOutput("two-stations: viewer at http://127.0.0.1:", 60s)) << run.output();
    const std::string url = ReadFile(stations + "/b/run/viewer.url");
    const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));

    const std::string furnace_display = viewer_client::OpenDisplay(port, 1);
    const json furnace = viewer_client::WaitForFrame(port, furnace_display);
    ASSERT_TRUE(furnace.is_object()) << ReadFile(stations + "/a.log") << ReadFile(stations + "/b.log");
    EXPECT_EQ(furnace["view"], "FURNACE");
    EXPECT_EQ(furnace["points"], 241);
    const json pump = viewer_client::WaitForFrame(port, viewer_client::OpenDisplay(port, 0));
    ASSERT_TRUE(pump.is_object()) << ReadFile(stations + "/a.log");
    EXPECT_EQ(pump["points"], 121);
    ASSERT_EQ(pump["plots"].size(), 4u);

    const std::string a = stations + "/a";
    const auto end = Clock::now() + 5s;
    while ((StationTag(a, "furnace.drawn") != 1 || StationTag(a, "pump.drawn") != 1) && Clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(StationTag(a, "furnace.drawn"), 1);
    EXPECT_EQ(StationTag(a, "pump.drawn"), 1);
    EXPECT_EQ(StationTag(a, "0:250"), 1) << "station A's link to B is live";

    // B's viewer places the points by the X window the chart server writes
    // on A and colours them by A's band limits: both reach B. A display
    // without its event stream is reset after the grace time: opened again.
    const auto frame_until = [&](int chart, const std::function<bool(const json&)>& done) {
        std::string display = viewer_client::OpenDisplay(port, chart);
        json frame;
        for (const auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
            frame = viewer_client::Frame(port, display);
            if (!frame.is_object()) {
                display = viewer_client::OpenDisplay(port, chart);
                continue;
            }
            if (done(frame)) break;
        }
        return frame;
    };
    const json furnace_x = json::parse(R"({"min": 0, "max": 24})"), pump_x = json::parse(R"({"min": 0, "max": 120})");
    const auto at = [](const json& frame, const char* pointer) {
        return frame.is_object() ? frame.value(json::json_pointer(pointer), json()) : json();
    };
    EXPECT_EQ(at(frame_until(1, [&](const json& f) { return at(f, "/x") == furnace_x; }), "/x"), furnace_x);
    EXPECT_EQ(at(frame_until(0, [&](const json& f) { return at(f, "/x") == pump_x; }), "/x"), pump_x);
    const Result write = RunProgram({BinaryPath("kxctl"), "--platform", a + "/platform.toml", "write",
                                     "furnace.overheat", "1200"},
                                    {"KXKERNEL_SOCKET=" + a + "/run/kxkernel.sock"});
    ASSERT_EQ(write.code, 0) << write.errors;
    const char* red_limit = "/plots/0/bands/2/limit";
    const json red = frame_until(1, [&](const json& f) { return at(f, red_limit) == 1200; });
    EXPECT_EQ(at(red, red_limit), 1200) << red;

    run.Signal(SIGTERM);
    ASSERT_TRUE(run.Wait(30s).has_value()) << run.output();
    const std::string a_log = ReadFile(stations + "/a.log");
    EXPECT_NE(a_log.find("kxplatform: stopped\n"), std::string::npos) << a_log;
    EXPECT_EQ(a_log.find("unexpectedly"), std::string::npos) << a_log;
    EXPECT_NE(ReadFile(stations + "/b.log").find("kxplatform: stopped\n"), std::string::npos);
}

}  // namespace
