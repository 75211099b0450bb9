// Soak run of the demo platform under kxplatform: the load feeder sets the
// five plots as fast as the chart server answers, two viewers each show both
// charts on event streams and one of them pans and zooms now and then. For
// SOAK_SECONDS (default 25) the resident memory of the chart server and of
// the kernel daemon is sampled every second; after the warm-up (the first
// third of the run) it must not grow by 1 percent or more, and every set the
// feeder sent must be answered by its done tag. The figures go to the test's
// output (and to $SOAK_REPORT as JSON when that is set).
#include <gtest/gtest.h>

#include <algorithm>

#include "system_fixture.h"

namespace {

using namespace system_test;

struct Sample {
    double t = 0;
    Rss server, kernel, graph;
};

// The median of the total RSS of the samples [from, to) for one process.
long MedianRss(const std::vector<Sample>& samples, size_t from, size_t to, Rss Sample::*which) {
    std::vector<long> v;
    for (size_t i = from; i < to && i < samples.size(); ++i) v.push_back((samples[i].*which).total_kb);
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

TEST(Soak, FullSpeedFeederAndTwoViewersKeepMemoryFlatAndLoseNoSet) {
    const double seconds = SecondsFromEnv("SOAK_SECONDS", 25);
    TempDir dir;
    std::string why;
    ASSERT_TRUE(MakeDemoFolder(
        dir, SoakFeederEntry("\"--task\", \"FEEDER\", \"--seconds\", \"" + std::to_string(seconds) + "\", \"--drain\", \"10\""), &why))
        << why;
    Process platform({BinaryPath("kxplatform"), dir.path()});
    ASSERT_TRUE(platform.WaitForOutput("kxplatform: platform running", 30s)) << platform.output();
    const std::string url = ReadFile(dir / "run/viewer.url");
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
    const pid_t server = ChildNamed(platform.pid(), "duoplot");
    const pid_t kernel = ChildNamed(platform.pid(), "kxkernel");
    const pid_t graph = ChildNamed(platform.pid(), "kxgraph");
    ASSERT_GT(server, 0);
    ASSERT_GT(kernel, 0);
    ASSERT_GT(graph, 0);

    // Two viewers, each with both charts on event streams.
    std::vector<std::unique_ptr<StreamViewer>> viewers;
    const std::string token = OperatorToken(platform.output());  // the second viewer operates
    for (int viewer = 0; viewer < 2; ++viewer) {
        for (int chart = 0; chart < 2; ++chart) {
            const std::string display = OpenDisplay(port, chart, viewer == 1 ? token : "");
            ASSERT_FALSE(display.empty()) << platform.output();
            viewers.push_back(std::make_unique<StreamViewer>(port, display));
        }
    }

    // Samples every second while the feeder runs; the operator of the second
    // viewer zooms and pans the pump chart every few seconds.
    std::vector<Sample> samples;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    long commands = 0;
    for (int tick = 0; Clock::now() < end && !platform.Ended(); ++tick) {
        Sample s;
        s.t = std::chrono::duration<double>(Clock::now() - start).count();
        s.server = ReadRss(server);
        s.kernel = ReadRss(kernel);
        s.graph = ReadRss(graph);
        samples.push_back(s);
        if (tick % 3 == 2) {
            const std::string& display = viewers[2]->display();
            const double percent = 20.0 * ((tick / 3) % 4);
            commands += Http(port, "POST", DisplayPath(display, "zoom"),
                             "{\"percent\":" + std::to_string(percent) + "}").status == 200;
            commands += Http(port, "POST", DisplayPath(display, "pan"),
                             "{\"percent\":" + std::to_string(100 - percent) + "}").status == 200;
        }
        platform.Drain();
        std::this_thread::sleep_until(start + std::chrono::seconds(tick + 1));
    }

    // The feeder ends by itself after its time and the drain; its figures.
    json figures;
    const auto feeder_end = Clock::now() + 20s;
    while (Clock::now() < feeder_end && (figures = LastJsonLine(platform.output())).is_null()) {
        std::this_thread::sleep_for(50ms);
    }
    const bool server_alive = ReadRss(server).total_kb > 0, kernel_alive = ReadRss(kernel).total_kb > 0;
    std::vector<long> frames;
    for (const auto& v : viewers) frames.push_back(v->frames());
    viewers.clear();
    platform.Signal(SIGINT);
    const auto code = platform.Wait(30s);

    // The report.
    const size_t warm = std::max<size_t>(1, samples.size() / 3);
    const long server_base = MedianRss(samples, warm - 1, warm + 2, &Sample::server);
    const long server_last = MedianRss(samples, samples.size() - 3, samples.size(), &Sample::server);
    const long kernel_base = MedianRss(samples, warm - 1, warm + 2, &Sample::kernel);
    const long kernel_last = MedianRss(samples, samples.size() - 3, samples.size(), &Sample::kernel);
    json report = {{"seconds", seconds}, {"feeder", figures}, {"frames_per_stream", frames},
                   {"operator_commands", commands}, {"warm_up_samples", warm}};
    json memory = json::array();
    for (const Sample& s : samples) {
        memory.push_back({{"t", std::round(s.t * 10) / 10}, {"duoplot_kb", s.server.total_kb},
                          {"duoplot_anon_kb", s.server.anon_kb}, {"kxkernel_kb", s.kernel.total_kb},
                          {"kxkernel_anon_kb", s.kernel.anon_kb}, {"kxgraph_kb", s.graph.total_kb}});
    }
    report["memory"] = memory;
    auto growth = [](long base, long last) { return base > 0 ? 100.0 * double(last - base) / double(base) : 0.0; };
    report["duoplot_growth_percent"] = growth(server_base, server_last);
    report["kxkernel_growth_percent"] = growth(kernel_base, kernel_last);
    std::printf("soak report: %s\n", report.dump().c_str());
    if (const char* path = std::getenv("SOAK_REPORT")) WriteFile(path, report.dump(2) + "\n");

    ASSERT_TRUE(figures.is_object()) << platform.output();
    EXPECT_TRUE(server_alive && kernel_alive) << platform.output();
    EXPECT_GT(figures.value("sent", 0L), 0L);
    EXPECT_EQ(figures.value("lost", -1L), 0L) << figures.dump();
    EXPECT_EQ(figures.value("sent", 0L), figures.value("acknowledged", -1L));
    ASSERT_GE(samples.size(), 6u) << "too few memory samples: the run is too short";
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine: resident memory grows
    // by design there, so only the normal build judges it.
    std::printf("sanitizer build: the memory figures are not judged\n");
#else
    EXPECT_LT(growth(server_base, server_last), 1.0) << report["memory"].dump();
    EXPECT_LT(growth(kernel_base, kernel_last), 1.0) << report["memory"].dump();
#endif
    for (long f : frames) EXPECT_GT(f, 0) << "a viewer's stream received no frame";
    EXPECT_EQ(code.value_or(-1), 0) << platform.output();
    // The feeder ends by itself; nothing else may end before the stop.
    std::string output = platform.output();
    const std::string feeder_end_line = "feeder exited with code 0 unexpectedly";
    if (const size_t at = output.find(feeder_end_line); at != std::string::npos) output.erase(at, feeder_end_line.size());
    EXPECT_EQ(output.find("unexpectedly"), std::string::npos) << platform.output();
}

}  // namespace
