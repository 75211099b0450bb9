// draw_bench - speed of the chart engine: curve computation per point,
// setting values from tag arrays, and a full redraw of a chart.
//
// Runs against the in-process kernel. The redraw is measured without the
// task's pauses (1 ms per client, pacing): a reader thread plays the
// graphics task and empties its mailbox as fast as it can.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_kernel.h"
#include "commands/mailbox_commands.h"
#include "commands/redraw.h"
#include "config/chart_model.h"
#include "engine/curve.h"
#include "engine/drawing.h"
#include "engine/graphics_link.h"
#include "engine/sample_buffers.h"
#include "frame/os_layer.h"
#include "frame/task.h"
#include "kxkernel.h"
#include "kxkernel_inproc.h"

namespace {

using namespace duoplot;

// A plot with its own buffers; every EVERY-th point sampled on a wave.
struct BenchPlot {
    // Both curves and states get n + 3 entries although points run from 0 to n. The PlotDef holds
    // raw pointers into these vectors, so they must not be resized, and a BenchPlot must outlive
    // every copy made of its plot.
    std::vector<double> values, curve;
    std::vector<uint16_t> states;
    PlotDef plot{};
    BenchPlot(uint32_t n, uint32_t every) : values(n + 3, -1.0), curve(n + 3, -1.0), states(n + 3, 0) {
        plot.divisions = static_cast<uint16_t>(n);
        plot.y_min = 0.0;
        plot.y_max = 100.0;
        plot.x_min = 0.0;
        plot.x_max = n;
        plot.values = values.data();
        plot.curve = curve.data();
        plot.point_state = states.data();
        // Point 0 is sampled for any step. A step larger than n leaves it as the only sampled
        // point, which BM_SetPlotValues uses to get an almost empty plot.
        for (uint32_t i = 0; i <= n; i += every) {
            // The wave repeats after seven samples and stays inside the 0 to 100 range. With every
            // = 10, point 30 is sample 3 and gets 50 + 40 * 3 / 7 = 67.1; the highest value is
            // 84.3.
            values[i] = 50.0 + 40.0 * ((i / every) % 7) / 7.0;
            states[i] = POINT_SAMPLED;
        }
    }
};

void BM_ComputeCurve(benchmark::State& state) {
    // The method number goes into the high byte of intpol, so method 2 becomes 0x0200, and the
    // extension flags are or-ed in below.
    const uint16_t method = static_cast<uint16_t>(state.range(0) << 8);
    const uint32_t n = static_cast<uint32_t>(state.range(1));
    BenchPlot p(n, 10);
    p.plot.intpol = static_cast<uint16_t>(method | EXTEND_BOTH);
    for (auto _ : state) {
        ComputeCurve(p.plot);
        benchmark::DoNotOptimize(p.values.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (n + 1));
    // The library multiplies this by the iterations, divides by the elapsed time and inverts the
    // result, which leaves nanoseconds per point. For 1,001 points in 2.002 us, 1.001e-6 /
    // 2.002e-6 = 0.5 inverts to 2 ns.
    state.counters["ns_per_point"] = benchmark::Counter(
        (n + 1) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ComputeCurve)
    ->ArgNames({"method", "n"})
    ->ArgsProduct({{1, 2, 3, 4, 5, 6}, {1000, 65535}});

void NoSleep(uint32_t) {}

// The in-process kernel, the pauses not slept.
struct QuietKernel : bench::BenchKernel {
    explicit QuietKernel(uint32_t floats) : BenchKernel(floats) { g_os.sleep_ms = NoSleep; }
    // This body runs before the base destructor, so the replaced sleep hook is gone from the
    // global g_os before BenchKernel is torn down.
    ~QuietKernel() { OsRestoreDefaults(); }
};

void BM_SetPlotValues(benchmark::State& state) {
    const uint32_t pairs = static_cast<uint32_t>(state.range(0));
    // Two floats for each pair, and eight to spare.
    QuietKernel k(2 * pairs + 8);
    BenchPlot p(pairs, 1u << 30);
    p.plot.x_max = pairs;
    bench::SetInputs(k, p.plot, pairs);
    for (auto _ : state) {
        if (SetPlotValues(g_link, p.plot) != 0) state.SkipWithError("SetPlotValues failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * pairs);
}
BENCHMARK(BM_SetPlotValues)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_FullRedraw(benchmark::State& state) {
    const uint16_t n = static_cast<uint16_t>(state.range(0));
    const uint32_t plots = static_cast<uint32_t>(state.range(1));
    QuietKernel k(64);
    TaskContext ctx;
    ctx.task_id = k.task;
    rt_get_task_info(k.task, &ctx.info);

    // Zeroed memory lets the setup below fill in only the fields that differ from zero. It is
    // plain C allocation, so the teardown has to use free.
    g_charts.charts = static_cast<ChartDef*>(std::calloc(1, sizeof(ChartDef)));
    g_charts.count = g_charts.capacity = 1;
    ChartDef& c = g_charts.charts[0];
    // The lengths count the terminating zero: five letters and one more byte make 6.
    std::memcpy(c.chart_name, "BENCH", 6);
    std::memcpy(c.view_name, "VIEW1", 6);
    std::memcpy(c.object_name, "OBJ1", 5);
    c.status_tag = c.drawn_tag = c.xaxis_min_tag = c.xaxis_max_tag = TagRef{0xFFFF, 0xFFFF};
    c.xwin_min_tag = c.xwin_max_tag = TagRef{0xFFFF, 0xFFFF};
    c.xpos_tag = TagRef{0xFFFF, 0x0FFF};
    c.divisions = n;
    c.view_width = n;
    c.mode_on = 1;
    c.plot_count = plots;
    c.plots = static_cast<PlotDef*>(std::calloc(plots + 1, sizeof(PlotDef)));
    std::vector<BenchPlot*> owned;
    for (uint32_t i = 0; i < plots; ++i) {
        owned.push_back(new BenchPlot(n, 7));
        // This copies the struct but not the arrays, so the chart's plot keeps using the buffers
        // of the BenchPlot in owned.
        c.plots[i] = owned.back()->plot;
        c.plots[i].intpol = c.plots[i].intpol_cfg = INTERP_LINEAR | EXTEND_BOTH;
        c.plots[i].pen = c.plots[i].pen_cfg = 1;
        c.plots[i].visible = c.plots[i].visible_cfg = 1;
        c.plots[i].yview_min_tag = c.plots[i].yview_max_tag = TagRef{0xFFFF, 0xFFFF};
        ComputeCurve(c.plots[i]);
    }
    uint8_t client[16] = "DISPLAY-A";
    bool added = false;
    AddClient(c, client, &added);

    std::atomic<bool> run{true};
    std::atomic<int64_t> received{0};
    // The thread works on locals by reference, so it must be joined before this function frees or
    // leaves any of them.
    std::thread reader([&] {
        static uint8_t buffer[8192];
        while (run) {
            MailboxHeader h{};
            h.data = buffer;
            h.buffer_size = sizeof buffer;
            if (rt_read_mailbox(k.graph, k.graph, g_link.graphics_mailbox, &h, 0) == 0) ++received;
            else std::this_thread::yield();
        }
    });
    for (auto _ : state) {
        // Both requests are set again in each iteration, so that no pass depends on what the
        // previous redraw left in them.
        c.redraw = REDRAW_FULL;
        c.draw_request = DRAW_REFRESH;
        RedrawCharts(ctx, g_link);
    }
    // Every message sent has been taken once the mailbox is empty.
    WaitGraphicsMailboxEmpty(g_link);
    // The count is final only after the join, and both figures below read it.
    run = false;
    reader.join();
    state.SetItemsProcessed(received.load());
    state.counters["messages_per_redraw"] =
        static_cast<double>(received.load()) / static_cast<double>(state.iterations());

    // c refers into g_charts.charts, so its own arrays are freed before the array that holds it.
    // The table is then reset so that no freed pointer stays in the global.
    std::free(c.clients);
    std::free(c.plots);
    std::free(g_charts.charts);
    g_charts = ChartTable{};
    for (BenchPlot* p : owned) delete p;
}
// Wall time is used because the reader thread's work is part of what a redraw has to wait for.
BENCHMARK(BM_FullRedraw)->Args({1000, 4})->ArgNames({"n", "plots"})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
