// redraw_cycle_bench - the chart server's redraw cycle and its parts, each
// figure beside the floor it is bound by, measured in the same run:
//
//   pause        a 1 ms pause of the task (PauseMs), against a bare 1 ms
//                relative sleep with the default timer slack;
//   cycle        trigger -> last end-of-points of 10 charts x 4 plots x
//                1,000 divisions to one client, real pauses, against the 2 ms
//                of pauses a chart takes (2k ms for the k-th chart), and
//                against 2k measured pauses;
//   sends        a redraw of one chart without pauses (1,005 messages),
//                against the same messages sent with one batched kernel
//                call and one call each;
//   curve        ComputeCurve per method, n = 65,535, against copying the
//                row's values and states once (memory bandwidth);
//   set          SetPlotValues of 10,000 pairs, against two whole-array
//                reads of 10,000 float tags.
//
// In-process kernel; a reader thread plays the graphics task and takes every
// message as it comes. Medians of several rounds.
//   build/bin/redraw_cycle_bench [--rounds N]
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_kernel.h"
#include "commands/command_loop.h"
#include "commands/mailbox_commands.h"
#include "commands/redraw.h"
#include "config/chart_model.h"
#include "engine/curve.h"
#include "engine/graphics_link.h"
#include "engine/sample_buffers.h"
#include "frame/os_layer.h"
#include "frame/task.h"
#include "kxkernel.h"
#include "kxkernel_inproc.h"
#include "kxkernel_private.h"

namespace {

using namespace duoplot;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void Row(const char* what, double value, const char* unit, const char* floor_name, double floor) {
    std::printf("%-44s %10.3f %-6s | %-34s %10.3f %-6s | %5.2fx\n", what, value, unit, floor_name,
                floor, unit, floor > 0 ? value / floor : 0.0);
}

// ---- pauses ----

double MedianPause(void (*pause)(), int count) {
    std::vector<double> t;
    for (int i = 0; i < count; ++i) {
        const auto a = Clock::now();
        pause();
        t.push_back(Ms(Clock::now() - a));
    }
    return Median(t);
}

void TaskPause() { PauseMs(1); }
void BareSleep() {
    timespec ts{0, 1000000L};
    nanosleep(&ts, nullptr);
}
// A short sleep that really blocks: what it takes beyond its 50 us is the
// timer's wake-up, which every pause pays once.
void ShortSleep() {
    timespec ts{0, 50000L};
    nanosleep(&ts, nullptr);
}

// ---- the kernel, the charts, the graphics task ----

using Kernel = bench::BenchKernel;

struct Row1 {
    std::vector<double> values, curve;
    std::vector<uint16_t> states;
};

// CHARTS charts of PLOTS plots on N divisions, one client each, every
// seventh point sampled, linear curves.
struct Charts {
    std::vector<Row1> rows;
    Charts(uint32_t charts, uint32_t plots, uint16_t n) : rows(charts * plots) {
        g_charts.charts = static_cast<ChartDef*>(std::calloc(charts, sizeof(ChartDef)));
        g_charts.count = g_charts.capacity = charts;
        for (uint32_t k = 0; k < charts; ++k) {
            ChartDef& c = g_charts.charts[k];
            std::snprintf(c.chart_name, sizeof c.chart_name, "CHART%u", k);
            std::snprintf(c.view_name, sizeof c.view_name, "VIEW%u", k);
            std::memcpy(c.object_name, "OBJ1", 5);
            c.status_tag = c.drawn_tag = c.xaxis_min_tag = c.xaxis_max_tag = TagRef{0xFFFF, 0xFFFF};
            c.xwin_min_tag = c.xwin_max_tag = TagRef{0xFFFF, 0xFFFF};
            c.xpos_tag = TagRef{0xFFFF, 0x0FFF};
            c.divisions = c.view_width = n;
            c.mode_on = c.active = 1;
            c.plot_count = plots;
            c.plots = static_cast<PlotDef*>(std::calloc(plots + 1, sizeof(PlotDef)));
            for (uint32_t i = 0; i < plots; ++i) {
                Row1& r = rows[k * plots + i];
                r.values.assign(n + 3, -1.0);
                r.curve.assign(n + 3, -1.0);
                r.states.assign(n + 3, POINT_EMPTY);
                for (uint32_t u = 0; u <= n; u += 7) {
                    r.values[u] = 50.0 + 40.0 * ((u / 7) % 7) / 7.0;
                    r.states[u] = POINT_SAMPLED;
                }
                PlotDef& p = c.plots[i];
                p.divisions = n;
                p.y_max = p.x_max = 100.0;
                p.values = r.values.data();
                p.curve = r.curve.data();
                p.point_state = r.states.data();
                p.intpol = p.intpol_cfg = INTERP_LINEAR | EXTEND_BOTH;
                p.pen = p.pen_cfg = 1;
                p.visible = p.visible_cfg = 1;
                p.yview_min_tag = p.yview_max_tag = TagRef{0xFFFF, 0xFFFF};
                ComputeCurve(p);
            }
            uint8_t client[16] = "DISPLAY-A";
            bool added = false;
            AddClient(c, client, &added);
        }
    }
    ~Charts() {
        for (uint32_t k = 0; k < g_charts.count; ++k) {
            std::free(g_charts.charts[k].clients);
            std::free(g_charts.charts[k].plots);
        }
        std::free(g_charts.charts);
        g_charts = ChartTable{};
    }
};

// The graphics task: takes every message at once and notes when each
// end-of-points arrived.
struct Reader {
    std::atomic<bool> run{true};
    std::atomic<int64_t> received{0};
    std::vector<Clock::time_point> ends;
    std::atomic<uint32_t> end_count{0};
    std::thread thread;
    explicit Reader(const Kernel& k, size_t max_ends) : ends(max_ends) {
        thread = std::thread([this, &k] {
            static uint8_t buffer[8192];
            while (run) {
                MailboxHeader h{};
                h.data = buffer;
                h.buffer_size = sizeof buffer;
                if (rt_read_mailbox(k.graph, k.graph, g_link.graphics_mailbox, &h, 0) != 0) {
                    std::this_thread::yield();
                    continue;
                }
                ++received;
                uint32_t command = 0;
                std::memcpy(&command, buffer + 48, 4);
                if (command == CMD_POINTS_END) {
                    const uint32_t e = end_count.load();
                    if (e < ends.size()) ends[e] = Clock::now();
                    end_count = e + 1;
                }
            }
        });
    }
    ~Reader() {
        run = false;
        thread.join();
    }
};

// Processor time of the calling thread.
double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Trigger -> each chart's end of points, real pauses: per round the end
// times of the charts after the start, then the time the pass returned and
// the processor time the task's thread took for it.
std::vector<std::vector<double>> Cycles(uint32_t charts, int rounds) {
    Kernel k(64);
    OsRestoreDefaults();
    Charts set(charts, 4, 1000);
    TaskContext ctx;
    ctx.task_id = k.task;
    rt_get_task_info(k.task, &ctx.info);
    Reader reader(k, charts);
    std::vector<std::vector<double>> out;
    for (int r = 0; r < rounds + 1; ++r) {
        reader.end_count = 0;
        for (uint32_t c = 0; c < charts; ++c) RequestUpdate(g_charts.charts[c]);
        const double cpu_start = ThreadCpuMs();
        const auto start = Clock::now();
        RedrawCharts(ctx, g_link);
        const double pass = Ms(Clock::now() - start);
        const double cpu = ThreadCpuMs() - cpu_start;
        while (reader.end_count.load() < charts) std::this_thread::yield();
        std::vector<double> ends;
        for (uint32_t c = 0; c < charts; ++c) ends.push_back(Ms(reader.ends[c] - start));
        ends.push_back(pass);
        ends.push_back(cpu);
        if (r > 0) out.push_back(ends);  // the first round warms up
    }
    return out;
}

void NoSleep(uint32_t) {}

// One chart's redraw without pauses, and its messages sent bare.
void Sends(int rounds) {
    Kernel k(64);
    g_os.sleep_ms = NoSleep;
    Charts set(1, 4, 1000);
    TaskContext ctx;
    ctx.task_id = k.task;
    rt_get_task_info(k.task, &ctx.info);
    std::vector<double> redraw, batched, single;
    {
        Reader reader(k, 0);
        for (int r = 0; r < rounds; ++r) {
            RequestUpdate(g_charts.charts[0]);
            const int64_t before = reader.received.load();
            const auto a = Clock::now();
            RedrawCharts(ctx, g_link);
            while (reader.received.load() < before + 1002) std::this_thread::yield();
            redraw.push_back(Ms(Clock::now() - a));
        }
    }
    // The floor: 1,002 messages of the same size (the points and their end),
    // into a mailbox nobody reads, emptied between rounds.
    const uint16_t size = static_cast<uint16_t>(PlotListSize(4));
    std::vector<uint8_t> data(size, 0x5A);
    std::vector<MailboxHeader> headers(1002, g_link.header);
    for (MailboxHeader& h : headers) {
        h.type = MSG_DRAW;
        h.data = data.data();
        h.data_length = size;
    }
    auto drain = [&] {
        static uint8_t buffer[8192];
        MailboxHeader h{};
        do {
            h.data = buffer;
            h.buffer_size = sizeof buffer;
        } while (rt_read_mailbox(k.graph, k.graph, g_link.graphics_mailbox, &h, 0) == 0);
    };
    std::vector<double> piped;
    {
        Reader reader(k, 0);
        for (int r = 0; r < rounds; ++r) {
            const int64_t before = reader.received.load();
            int written = 0;
            const auto a = Clock::now();
            for (int b = 0; b < 1002; b += 256) {
                kx_write_mailbox_batch(k.task, k.graph, g_link.graphics_mailbox, &headers[b],
                                       std::min(256, 1002 - b), &written);
            }
            while (reader.received.load() < before + 1002) std::this_thread::yield();
            piped.push_back(Ms(Clock::now() - a));
        }
    }
    for (int r = 0; r < rounds; ++r) {
        int written = 0;
        auto a = Clock::now();
        for (int b = 0; b < 1002; b += 256) {
            kx_write_mailbox_batch(k.task, k.graph, g_link.graphics_mailbox, &headers[b],
                                   std::min(256, 1002 - b), &written);
        }
        batched.push_back(Ms(Clock::now() - a));
        drain();
        a = Clock::now();
        for (MailboxHeader& h : headers) rt_write_mailbox(k.task, k.graph, g_link.graphics_mailbox, &h);
        single.push_back(Ms(Clock::now() - a));
        drain();
    }
    Row("sends: redraw of 1 chart, no pauses", Median(redraw), "ms", "1,002 sent batched, all read",
        Median(piped));
    Row("", Median(redraw), "ms", "1,002 messages, batched calls", Median(batched));
    Row("", Median(redraw), "ms", "1,002 messages, one call each", Median(single));
    OsRestoreDefaults();
}

void Curves(int rounds) {
    const uint32_t n = 65535;
    const char* names[] = {"", "linear", "parabolic", "root", "polynomial", "hold", "next"};
    std::vector<double> values(n + 3), copy_values(n + 3);
    std::vector<uint16_t> states(n + 3), copy_states(n + 3);
    // The floor: the row's values and states copied once.
    std::vector<double> floor;
    for (int r = 0; r < rounds * 20; ++r) {
        const auto a = Clock::now();
        std::memcpy(copy_values.data(), values.data(), (n + 1) * sizeof(double));
        std::memcpy(copy_states.data(), states.data(), (n + 1) * sizeof(uint16_t));
        floor.push_back(Ms(Clock::now() - a) * 1e6 / (n + 1));
        values[r % n] = copy_values[(r + 1) % n];
    }
    const double copy_ns = Median(floor);
    // The linear fill's own bound: each point adds to the one before, a
    // chain of dependent additions (done in that order for exact results).
    std::vector<double> chain;
    for (int r = 0; r < rounds * 20; ++r) {
        const auto a = Clock::now();
        double* S = values.data();
        const double d = 1e-3 * (r + 1);
        for (uint32_t i = 1; i <= n; ++i) S[i] = S[i - 1] + d;
        chain.push_back(Ms(Clock::now() - a) * 1e6 / (n + 1));
    }
    const double chain_ns = Median(chain);
    for (uint16_t m = 1; m <= 6; ++m) {
        std::vector<double> t;
        for (int r = 0; r < rounds * 20; ++r) {
            for (uint32_t i = 0; i <= n; ++i) {
                values[i] = i % 10 == 0 ? 50.0 + 40.0 * ((i / 10) % 7) / 7.0 : -1.0;
                states[i] = i % 10 == 0 ? POINT_SAMPLED : POINT_EMPTY;
            }
            PlotDef p{};
            p.divisions = static_cast<uint16_t>(n);
            p.y_max = 100.0;
            p.values = values.data();
            p.point_state = states.data();
            p.intpol = static_cast<uint16_t>((m << 8) | EXTEND_BOTH);
            const auto a = Clock::now();
            ComputeCurve(p);
            t.push_back(Ms(Clock::now() - a) * 1e6 / (n + 1));
        }
        char what[64];
        std::snprintf(what, sizeof what, "curve: %s, n = 65,535", names[m]);
        Row(what, Median(t), "ns/pt", "copying the row once", copy_ns);
        if (m == 1) Row("", Median(t), "ns/pt", "a chain of dependent additions", chain_ns);
    }
}

void Set(int rounds) {
    const uint32_t pairs = 10000;
    Kernel k(2 * pairs + 8);
    std::vector<Row1> rows(1);
    Row1& r = rows[0];
    r.values.assign(pairs + 3, -1.0);
    r.curve.assign(pairs + 3, -1.0);
    r.states.assign(pairs + 3, POINT_EMPTY);
    PlotDef p{};
    p.divisions = static_cast<uint16_t>(pairs);
    p.x_max = pairs;
    p.y_max = 100.0;
    p.values = r.values.data();
    p.curve = r.curve.data();
    p.point_state = r.states.data();
    const std::vector<TagRef> tags = bench::SetInputs(k, p, pairs);
    std::vector<double> v(2 * pairs);
    std::vector<double> set, reads;
    for (int i = 0; i < rounds * 10; ++i) {
        auto a = Clock::now();
        SetPlotValues(g_link, p);
        set.push_back(Ms(Clock::now() - a));
        a = Clock::now();
        rt_read(k.task, tags.data(), static_cast<int>(pairs), v.data());
        rt_read(k.task, tags.data() + pairs, static_cast<int>(pairs), v.data() + pairs);
        reads.push_back(Ms(Clock::now() - a));
    }
    Row("set: SetPlotValues, 10,000 pairs", Median(set), "ms", "two reads of 10,000 floats", Median(reads));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help") {
            std::puts("redraw_cycle_bench [--rounds N]: the redraw cycle and its parts beside their floors");
            return 0;
        }
        if (a == "--rounds" && i + 1 < argc) rounds = std::max(3, std::atoi(argv[++i]));
    }
    std::printf("%-44s %10s %-6s | %-34s %10s %-6s | %s\n", "figure", "median", "", "floor, same run", "median",
                "", "ratio");

    // The task's pause, before the task's start-up has set its timer slack
    // and after; the floor is the nominal 1 ms.
    (void)prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);  // the default slack
    const double bare = MedianPause(BareSleep, 300);
    OsUseFineTimers();
    const double task = MedianPause(TaskPause, 300);
    const double wake = MedianPause(ShortSleep, 300) - 0.05;
    Row("pause: bare 1 ms sleep, default slack", bare, "ms", "nominal", 1.0);
    Row("pause: PauseMs(1) (deadline, 1 ns slack)", task, "ms", "nominal", 1.0);
    Row("", task, "ms", "1 ms + a 50 us sleep's wake-up", 1.0 + wake);

    // Chart k's end of points follows 2k - 1 pauses (each chart pauses once
    // after its set-up and once after its end of points); the pass ends
    // after 2k.
    for (uint32_t charts : {1u, 10u}) {
        const std::vector<std::vector<double>> cycles = Cycles(charts, rounds);
        std::vector<double> last, pass, cpu, step;
        for (const auto& ends : cycles) {
            last.push_back(ends[charts - 1]);
            pass.push_back(ends[charts]);
            cpu.push_back(ends[charts + 1]);
            for (size_t c = 1; c < charts; ++c) step.push_back(ends[c] - ends[c - 1]);
        }
        const double before_last = 2.0 * charts - 1.0;
        char what[64];
        std::snprintf(what, sizeof what, "cycle: trigger -> last end, %u chart%s", charts,
                      charts == 1 ? "" : "s");
        Row(what, Median(last), "ms", "pauses before it, nominal", before_last);
        Row("", Median(last), "ms", "pauses before it, measured", before_last * task);
        std::snprintf(what, sizeof what, "cycle: trigger -> pass returns, %u chart%s", charts,
                      charts == 1 ? "" : "s");
        Row(what, Median(pass), "ms", "2 pauses a chart, nominal", 2.0 * charts);
        Row("", Median(pass), "ms", "2 pauses a chart, measured", 2.0 * charts * task);
        std::snprintf(what, sizeof what, "cycle: task's processor time, %u chart%s", charts,
                      charts == 1 ? "" : "s");
        Row(what, Median(cpu), "ms", "its pass, wall time", Median(pass));
        if (!step.empty()) {
            Row("cycle: step between charts' ends", Median(step), "ms", "2 pauses, nominal", 2.0);
            Row("", Median(step), "ms", "2 pauses, measured", 2.0 * task);
        }
    }
    Sends(rounds * 10);
    Curves(rounds);
    Set(rounds);
    return 0;
}
