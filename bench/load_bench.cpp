// load_bench - loading large chart configurations: load time, peak memory,
// and the cost per trigger registration as the configuration grows.
//
// For each size the configuration (charts of 4 plots, every setting and
// trigger tag distinct) is written to a temporary directory, then loaded by
// a fresh process (this program with --load), so that each peak memory
// figure belongs to one load alone. Registration scales linearly when the
// time per entry stays flat from the smallest size to the largest.
// bench-link: ctwriter
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/support/loader_ct.h"
#include "config/chart_model.h"
#include "config/loader.h"
#include "config/trigger_table.h"
#include "frame/task.h"
#include "kxkernel_inproc.h"

using namespace duoplot;
using namespace duoplot::test;

namespace {

// A chart takes 3 tags of its own and 5 per plot, so with 4 plots it uses 3 + 4 * 5 = 23 distinct
// tags; the largest size, 10000 charts, asks for 230000.
constexpr uint32_t PLOTS_PER_CHART = 4;
// Indexed by tag type. TagSource takes its limits from here and LoadOnce starts the in-process
// kernel with the same array, so each tag handed out lies within the ranges the kernel was given.
// 65535 is the most that still leaves room in a 16-bit count.
constexpr uint32_t COUNTS[6] = {65535, 65535, 65535, 65535, 65535, 16};

// Hands out distinct tags, type by type (mailboxes excepted).
struct TagSource {
    uint16_t type = 0;
    uint32_t index = 0;
    TagRef Next() {
        // Types are used up in the order 0, 1, 2, 4, 3. Tags stay distinct for 5 * 65535 = 327675
        // calls, enough for 14246 charts of 23 tags; after type 3 the sequence goes back to type 4
        // and would repeat.
        if (index == COUNTS[type]) {
            type = type == 2 ? 4 : type == 4 ? 3 : uint16_t(type + 1);
            index = 0;
        }
        return TagRef{type, uint16_t(index++)};
    }
};

// Returns the text of the first write error, or an empty string on success. The directory layout
// has to match what LoadOnce announces through KXAPP (the directory) and KXDOMAIN ("d1").
std::string WriteConfiguration(const std::string& dir, uint32_t charts) {
    std::filesystem::create_directories(dir + "/d1/ct");
    TagSource tags;
    std::vector<GraphDef> graphs;
    CtConfig config;
    config.Mailbox();
    for (uint32_t c = 0; c < charts; ++c) {
        const std::string view = std::string("V").append(std::to_string(c));
        // Each chart gets a graph of its own, joined by name: chart C7 names view V7, so both
        // loops must build the view name the same way.
        graphs.push_back(MakeGraph(view.c_str(), "OBJ", TASK_MAILBOX, 100.0));
    }
    config.Graphs(graphs);
    for (uint32_t c = 0; c < charts; ++c) {
        const std::string name = std::string("C").append(std::to_string(c));
        const std::string view = std::string("V").append(std::to_string(c));
        ChartDef chart = MakeChart(name.c_str(), view.c_str(), "OBJ");
        chart.clear_tag = tags.Next();
        chart.ypan_tag = tags.Next();
        chart.yzoom_tag = tags.Next();
        std::vector<PlotDef> plots;
        for (uint32_t p = 0; p < PLOTS_PER_CHART; ++p) {
            PlotDef plot = MakePlot(std::string("P").append(std::to_string(p)).c_str());
            plot.pen_tag = tags.Next();
            plot.marker_tag = tags.Next();
            plot.intpol_tag = tags.Next();
            plot.visible_tag = tags.Next();
            plot.set_trigger_tag = tags.Next();
            plots.push_back(plot);
        }
        config.Chart(chart, plots);
    }
    config.EmptyLimits();
    std::string error = config.Write(dir + "/d1/ct/duoplot.ct");
    if (error.empty()) error = GlobalConfig().Write(dir + "/d1/ct/global.ct");
    return error;
}

// The current resident size in kB, or -1 when it can't be read. Unlike the peak that getrusage
// reports, it can be sampled before and after the load to give the growth.
long RssKb() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
    std::fclose(f);
    return kb;
}

// The child: one load, one line of figures on standard output.
int LoadOnce(uint32_t charts, const std::string& dir) {
    setenv("KXAPP", dir.c_str(), 1);
    setenv("KXDOMAIN", "d1", 1);
    if (kx_inproc_start(COUNTS, 0) != 0) return 2;
    kx_inproc_set_variable("KXAPP", dir.c_str());
    kx_inproc_set_variable("KXDOMAIN", "d1");
    kx_inproc_set_task(TASK_NAME, "", TASK_STATUS_TAG, TASK_MESSAGE_TAG);
    std::snprintf(g_task.task_name, sizeof g_task.task_name, "%s", TASK_NAME);
    std::snprintf(g_task.description, sizeof g_task.description, "%s", TASK_DESCRIPTION);
    if (TaskInit(g_task) != 0) return 3;
    if (rt_register("GRAPH", "graphics", nullptr, "d1", nullptr) < 0) return 4;

    // Sampled after the kernel and task are set up, so the growth figure leaves their memory out.
    // The peak figure, in contrast, covers the whole process.
    const long before_kb = RssKb();
    const auto t0 = std::chrono::steady_clock::now();
    LoadChartConfiguration(g_task);
    const auto t1 = std::chrono::steady_clock::now();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    // The order and number of these six fields are a contract with the fscanf in main; change both
    // together.
    std::printf("%u %u %u %.6f %ld %ld\n", g_charts.count, g_triggers.entry_count, g_triggers.tag_count,
                seconds, long(usage.ru_maxrss), RssKb() - before_kb);
    return g_charts.count == charts ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--load") == 0)
        return LoadOnce(uint32_t(std::strtoul(argv[2], nullptr, 10)), argv[3]);

    char self[4096] = {};
    // readlink adds no terminating zero; the zeroed buffer and the one byte held back provide it.
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    char base[] = "/tmp/duoplot-load-bench-XXXXXX";
    if (mkdtemp(base) == nullptr) return 1;
    std::printf("load_bench: charts of %u plots, every trigger tag distinct\n", PLOTS_PER_CHART);
    std::printf("%8s %9s %9s %10s %12s %12s %14s\n", "charts", "entries", "tags", "load ms", "peak RSS MB",
                "growth MB", "ns per entry");
    int status = 0;
    // Each size doubles the one before, so linear registration shows as an unchanged last column
    // while the load time doubles.
    for (uint32_t charts : {1250u, 2500u, 5000u, 10000u}) {
        const std::string dir = std::string(base) + "/" + std::to_string(charts);
        const std::string error = WriteConfiguration(dir, charts);
        if (!error.empty()) {
            std::fprintf(stderr, "load_bench: %s\n", error.c_str());
            status = 1;
            break;
        }
        const std::string command = std::string(self) + " --load " + std::to_string(charts) + " " + dir;
        std::FILE* child = popen(command.c_str(), "r");
        unsigned loaded = 0, entries = 0, tags = 0;
        double seconds = 0;
        long peak_kb = 0, growth_kb = 0;
        const int fields = child ? std::fscanf(child, "%u %u %u %lf %ld %ld", &loaded, &entries, &tags, &seconds,
                                               &peak_kb, &growth_kb)
                                 : 0;
        // pclose waits for the child and returns its wait status, so a crash by signal is nonzero
        // as well as a failing exit code.
        const int rc = child ? pclose(child) : -1;
        if (fields != 6 || rc != 0) {
            std::fprintf(stderr, "load_bench: the load of %u charts failed\n", charts);
            status = 1;
            break;
        }
        // Time per entry is the whole load time divided by the entries: 0.1 s for 50000 entries
        // prints as 2000 ns.
        std::printf("%8u %9u %9u %10.1f %12.1f %12.1f %14.1f\n", loaded, entries, tags, seconds * 1e3,
                    peak_kb / 1024.0, growth_kb / 1024.0, seconds * 1e9 / entries);
        // Removed before the next size, so only one configuration is on disk at a time; the
        // removal after the loop covers the early exits.
        std::filesystem::remove_all(dir);
    }
    std::filesystem::remove_all(base);
    return status;
}
