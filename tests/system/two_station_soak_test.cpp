// Soak run of the demo across two kernels, as examples/two-stations/run.sh
// builds it: station A runs the load feeder and the chart server, station B
// the graphics task with its viewer, each under kxplatform with its own
// kernel and bridge, linked through a cluster of three real nats-server
// processes. For TWO_STATION_SOAK_SECONDS (default 20) the feeder sets the
// five plots as fast as the chart server answers while two event-stream
// viewers on B show both charts. Every set sent on A must be answered by its
// done tag (none lost), every viewer stream must receive frames drawn on B,
// both bridges must stay linked, and both stations must stop cleanly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "nats_cluster.h"
#include "system_fixture.h"

namespace {

using namespace system_test;

// The demo platform's shared sections (all before its processes) followed
// by STATION's own part, with the cluster's servers and a free viewer port.
bool StationPlatform(const std::string& station, const std::string& servers,
                     const std::string& feeder_entry, std::string* text, std::string* why) {
    std::string demo = ReadFile(SourcePath("examples/demo/platform.toml"));
    const size_t processes = demo.find("[[processes]]");
    std::string own = ReadFile(SourcePath("examples/two-stations/station-" + station + ".toml"));
    if (processes == std::string::npos || own.empty()) {
        *why = "examples/demo/platform.toml or examples/two-stations/station-" + station +
               ".toml changed its layout";
        return false;
    }
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"@SERVERS@", servers}, {"@PORT@", "0"}}) {
        for (size_t at = own.find(from); at != std::string::npos; at = own.find(from, at + to.size()))
            own.replace(at, from.size(), to);
    }
    if (!feeder_entry.empty()) {
        const size_t feeder = own.find("[[processes]]\nname = \"feeder\"");
        if (feeder == std::string::npos) {
            *why = "station-" + station + ".toml has no feeder entry";
            return false;
        }
        own = own.substr(0, feeder) + feeder_entry;
    }
    *text = demo.substr(0, processes) + "\n" + own;
    return true;
}

bool MakeStation(const TempDir& dir, const std::string& station, const std::string& servers,
                 const std::string& feeder_entry, std::string* why) {
    const std::string folder = dir / station;
    std::filesystem::create_directories(folder + "/app/demo/ct");
    std::string text;
    if (!StationPlatform(station, servers, feeder_entry, &text, why)) return false;
    WriteFile(folder + "/platform.toml", text);
    const Result build = RunProgram({BinaryPath("ctbuild"), SourcePath("examples/demo/charts.toml"),
                                     folder + "/app/demo/ct", "--platform",
                                     folder + "/platform.toml"});
    if (build.code != 0) {
        *why = "ctbuild for station " + station + ": " + build.output + build.errors;
        return false;
    }
    return true;
}

TEST(TwoStationSoak, EverySetOnAIsAnsweredAndDrawnOnBThroughTheBridges) {
    const double seconds = SecondsFromEnv("TWO_STATION_SOAK_SECONDS", 20);
    TempDir dir;
    std::filesystem::create_directories(dir / "nats");
    testsupport::NatsCluster cluster(dir / "nats", 3);
    ASSERT_TRUE(cluster.Start()) << cluster.log(0);
    std::string why;
    ASSERT_TRUE(MakeStation(dir, "b", cluster.toml_servers(), "", &why)) << why;
    ASSERT_TRUE(MakeStation(dir, "a", cluster.toml_servers(),
                            SoakFeederEntry("\"--task\", \"FEEDER\", \"--seconds\", \"" +
                                            std::to_string(seconds) + "\", \"--drain\", \"10\""),
                            &why))
        << why;

    // B first: A's chart server starts once B's graphics task stands in on A.
    Process b({BinaryPath("kxplatform"), dir / "b/platform.toml"});
    ASSERT_TRUE(b.WaitForOutput("kxplatform: platform running", 30s)) << b.output();
    Process a({BinaryPath("kxplatform"), dir / "a/platform.toml", "--start-timeout", "30"});
    ASSERT_TRUE(a.WaitForOutput("kxplatform: platform running", 60s)) << a.output() << b.output();

    const std::string url = ReadFile(dir / "b/run/viewer.url");
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
    std::vector<std::unique_ptr<StreamViewer>> viewers;
    for (int viewer = 0; viewer < 2; ++viewer) {
        for (int chart = 0; chart < 2; ++chart) {
            const std::string display = OpenDisplay(port, chart);
            ASSERT_FALSE(display.empty()) << b.output();
            viewers.push_back(std::make_unique<StreamViewer>(port, display));
        }
    }

    // The feeder ends by itself after its time and the drain; the link
    // status of each side (0:250) is sampled every second meanwhile.
    int stale_samples = 0, samples = 0;
    json figures;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds + 30);
    while (Clock::now() < end && (figures = LastJsonLine(a.output())).is_null() && !a.Ended() &&
           !b.Ended()) {
        const json link_a = ReadTags(dir / "a/run/kxkernel.sock", dir / "a/platform.toml", {"0:250"});
        const json link_b = ReadTags(dir / "b/run/kxkernel.sock", dir / "b/platform.toml", {"0:250"});
        ++samples;
        for (const json& link : {link_a, link_b})
            if (!link.is_object() || link.empty() || link.begin()->get<double>() != 1.0) ++stale_samples;
        b.Drain();
        std::this_thread::sleep_for(1s);
    }
    std::vector<long> frames;
    for (const auto& v : viewers) frames.push_back(v->frames());
    viewers.clear();
    json report = {{"seconds", seconds}, {"feeder", figures}, {"frames_per_stream", frames},
                   {"link_samples", samples}, {"stale_link_samples", stale_samples}};
    std::printf("two-station soak report: %s\n", report.dump().c_str());
    if (const char* path = std::getenv("SOAK_REPORT")) WriteFile(path, report.dump(2) + "\n");

    a.Signal(SIGINT);
    const auto code_a = a.Wait(30s);
    b.Signal(SIGINT);
    const auto code_b = b.Wait(30s);

    ASSERT_TRUE(figures.is_object()) << a.output();
    EXPECT_GT(figures.value("sent", 0L), 0L);
    EXPECT_EQ(figures.value("lost", -1L), 0L) << figures.dump();
    EXPECT_EQ(figures.value("sent", 0L), figures.value("acknowledged", -1L)) << figures.dump();
    for (long f : frames) EXPECT_GT(f, 0) << "a viewer's stream on B received no frame";
    EXPECT_EQ(stale_samples, 0) << "a bridge's link status read 0 (or could not be read)";
    EXPECT_EQ(code_a.value_or(-1), 0) << a.output();
    EXPECT_EQ(code_b.value_or(-1), 0) << b.output();
    for (Process* station : {&a, &b}) {
        std::string output = station->output();
        const std::string feeder_end = "feeder exited with code 0 unexpectedly";
        if (const size_t at = output.find(feeder_end); at != std::string::npos)
            output.erase(at, feeder_end.size());
        EXPECT_EQ(output.find("unexpectedly"), std::string::npos) << station->output();
    }
}

}  // namespace
