// loader.cpp - building the chart table and the trigger table from the
// task's configuration-table file, once at start-up.
//
// Every failure is fatal: a keyed message with status 0, then TaskExit(1).
// Records are read into fixed-size, zeroed records: a record declared
// shorter than its fixed size leaves the rest zero, a longer one is cut, so
// nothing beyond a record is ever written.
#include "config/loader.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/pan_zoom.h"
#include "commands/setters.h"
#include "config/chart_model.h"
#include "config/ct_file.h"
#include "config/trigger_table.h"
#include "engine/graphics_link.h"
#include "frame/messages.h"
#include "frame/result_codes.h"
#include "frame/tag_values.h"

namespace duoplot {

namespace {

constexpr const char* CT_DIRECTORY = "{KXAPP}";
constexpr const char* CT_RELATIVE_PATH = "{KXDOMAIN}/ct/duoplot.ct";
constexpr uint32_t MIN_TABLES = 4;
constexpr uint16_t SERVED_DIVISION_TYPE = 5;
constexpr double MAX_DIVISION_VALUE = 65535.0;

template <class... A>
[[noreturn]] void Fatal(TaskContext& ctx, const char* key, const A&... args) {
    PrintMessage(ctx, key, STATUS_STOPPED, args...);
    TaskExit(ctx, 1);
}

// calloc of COUNT elements of SIZE bytes, or NOMEMORY.
template <class T>
T* AllocZeroed(TaskContext& ctx, uint64_t count) {
    if (count == 0) count = 1;
    if (count > SIZE_MAX / sizeof(T)) Fatal(ctx, "NOMEMORY");
    void* p = std::calloc(size_t(count), sizeof(T));
    if (p == nullptr) Fatal(ctx, "NOMEMORY");
    return static_cast<T*>(p);
}

// The view and object names of a graph or a chart as one 32-byte key.
template <class Record>
std::string NamePair(const Record& r) {
    std::string key(r.view_name, NAME_SIZE);
    key.append(r.object_name, NAME_SIZE);
    return key;
}

void SetChanged(int16_t id, TagRef tag) { (void)rt_set_change(id, &tag, 1); }

bool IsValidTag(TagRef tag) { return rt_get_tag_types(&tag, 1, nullptr, nullptr) == 0; }

// State of one load: the command mailbox, the graph records of the latest
// type-2 table, and the plots loaded so far by plot name (in load order),
// which the type-4 tables are matched against.
struct LoadState {
    explicit LoadState(TaskContext& context) : ctx(context) {}
    TaskContext& ctx;
    CtFile file{};
    TagRef mailbox = NO_TAG;
    GraphDef* graphs = nullptr;
    uint32_t graph_count = 0;
    // The first graph of each view and object name pair (32 bytes), so
    // finding a chart's graph does not scan the whole list per chart.
    std::unordered_map<std::string, uint32_t> graph_by_names;
    std::unordered_map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> plots_by_name;
};

void LoadMailboxTable(LoadState& s) {
    TaskContext& ctx = s.ctx;
    if (s.mailbox.type != KX_NO_TAG || s.mailbox.index != KX_NO_TAG) Fatal(ctx, "MBX_MANY");
    // Straight into the command mailbox, which is no-tag here: a record
    // shorter than a tag fills only its own bytes and leaves an invalid tag.
    if (CtReadRecords(&s.file, &s.mailbox, 0, 1, sizeof s.mailbox) != CT_OK)
        Fatal(ctx, "CTRECORD", unsigned(TABLE_MAILBOX), 0u);
    uint16_t type = 0;
    if (rt_get_tag_types(&s.mailbox, 1, &type, nullptr) != 0 || type != KX_MAILBOX)
        Fatal(ctx, "MBX_ERROR", TASK_NAME);
    int r = OpenGraphicsLink(g_link, ctx, s.mailbox, LINK_SLOTS);
    if (r != 0) Fatal(ctx, "DPINIT", r + SHOWN_CODE_OFFSET);
    r = int(RegisterTrigger(s.mailbox, g_triggers, TRIG_MAILBOX, 0, 0, 0));
    if (r != 0) Fatal(ctx, "CTTRIGGER", r + SHOWN_CODE_OFFSET, "MAILBOX");
}

void LoadGraphTable(LoadState& s) {
    const uint32_t count = s.file.current.record_count;
    GraphDef* graphs = AllocZeroed<GraphDef>(s.ctx, count);
    for (uint32_t k = 0; k < count; ++k) {
        if (CtReadRecords(&s.file, &graphs[k], k, 1, GRAPH_DEF_FILE_SIZE) != CT_OK)
            Fatal(s.ctx, "CTRECORD", unsigned(TABLE_GRAPHS), k);
    }
    std::free(s.graphs);  // the newest type-2 table replaces any earlier one
    s.graphs = graphs;
    s.graph_count = count;
    try {
        s.graph_by_names.clear();
        s.graph_by_names.reserve(count);
        for (uint32_t g = 0; g < count; ++g) s.graph_by_names.emplace(NamePair(graphs[g]), g);  // keeps the first
    } catch (...) {
        Fatal(s.ctx, "NOMEMORY");
    }
}

// The first graph, in record order, whose view and object names equal the chart's.
const GraphDef* FindGraph(const LoadState& s, const ChartDef& chart) {
    try {
        auto found = s.graph_by_names.find(NamePair(chart));
        return found == s.graph_by_names.end() ? nullptr : &s.graphs[found->second];
    } catch (...) {
        Fatal(s.ctx, "NOMEMORY");
    }
}

void LoadPlot(LoadState& s, ChartDef& chart, uint32_t c, uint32_t p) {
    TaskContext& ctx = s.ctx;
    const int16_t id = ctx.task_id;
    PlotDef& plot = chart.plots[p];
    if (CtReadRecords(&s.file, &plot, p, 1, PLOT_PART_SIZE) != CT_OK) Fatal(ctx, "CTRECORD");
    plot.chart_index = c;
    plot.divisions = chart.divisions;
    plot.file_pending = plot.set_pending = plot.retrieve_pending = 0;
    plot.marker_cfg = plot.marker;
    plot.pen_cfg = plot.pen;
    plot.visible_cfg = plot.visible;
    plot.intpol_cfg = plot.intpol;
    if ((plot.intpol_cfg & INTERP_HOLD) == INTERP_HOLD || (plot.intpol_cfg & INTERP_NEXT) == INTERP_NEXT)
        plot.marker |= MARKER_HOLD_FLAG;
    const uint64_t points = uint64_t(chart.divisions) + 3;
    plot.point_state = AllocZeroed<uint16_t>(ctx, points);
    plot.curve = AllocZeroed<double>(ctx, points);
    plot.values = AllocZeroed<double>(ctx, points);
    EmptyPlotValues(plot);

    RegisterTrigger(plot.pen_tag, g_triggers, TRIG_PEN, c, p, 0);
    RegisterTrigger(plot.marker_tag, g_triggers, TRIG_MARKER, c, p, 0);
    RegisterTrigger(plot.intpol_tag, g_triggers, TRIG_INTPOL, c, p, 0);
    RegisterTrigger(plot.visible_tag, g_triggers, TRIG_VISIBLE, c, p, 0);
    SetChanged(id, plot.pen_tag);
    SetChanged(id, plot.marker_tag);
    SetChanged(id, plot.intpol_tag);
    SetChanged(id, plot.visible_tag);
    RegisterTrigger(plot.yreset_tag, g_triggers, TRIG_YRESET, c, p, 0);
    if (IsValidTag(plot.set_trigger_tag))
        RegisterTrigger(plot.set_trigger_tag, g_triggers, TRIG_SET, c, p, 0);
    else
        RegisterTrigger(plot.set_y_tag, g_triggers, TRIG_SET_ON_Y, c, p, 0);
    if (IsValidTag(plot.retrieve_trigger_tag))
        RegisterTrigger(plot.retrieve_trigger_tag, g_triggers, TRIG_RETRIEVE, c, p, 0);
    else
        RegisterTrigger(plot.retrieve_x_tag, g_triggers, TRIG_RETRIEVE_ON_X, c, p, 0);
    RegisterTrigger(plot.read_tag, g_triggers, TRIG_READ, c, p, 0);
    RegisterTrigger(plot.write_tag, g_triggers, TRIG_WRITE, c, p, 0);

    try {
        s.plots_by_name[std::string(plot.plot_name, NAME_SIZE)].emplace_back(c, p);
    } catch (...) {
        Fatal(ctx, "NOMEMORY");
    }
}

void LoadChartTable(LoadState& s) {
    TaskContext& ctx = s.ctx;
    const uint32_t n = s.file.current.record_count;
    const uint32_t c = g_charts.count;

    if (c == UINT32_MAX) Fatal(ctx, "NOMEMORY");
    if (c + 1 > g_charts.capacity) {
        uint64_t capacity = g_charts.capacity == 0 ? 16 : uint64_t(g_charts.capacity) * 2;
        if (capacity > UINT32_MAX) capacity = UINT32_MAX;
        void* grown = std::realloc(g_charts.charts, size_t(capacity) * sizeof(ChartDef));
        if (grown == nullptr) Fatal(ctx, "NOMEMORY");
        g_charts.charts = static_cast<ChartDef*>(grown);
        g_charts.capacity = uint32_t(capacity);
    }
    ChartDef& chart = g_charts.charts[c];
    std::memset(&chart, 0, sizeof chart);

    if (CtReadHeader(&s.file, &chart, CHART_PART_SIZE) != CT_OK) Fatal(ctx, "CTHEADER");
    const auto chart_name = NameText(chart.chart_name);
    if (n == 0) Fatal(ctx, "NOPLOT", chart_name);
    // A PlotListMessage of more plots would not fit the link's long buffer.
    if (n > MAX_LINK_PLOTS) Fatal(ctx, "CHPLOTS", chart_name, n);
    chart.clients = nullptr;
    chart.client_count = 0;
    chart.plots = AllocZeroed<PlotDef>(ctx, uint64_t(n) + 1);

    const GraphDef* graph = FindGraph(s, chart);
    if (graph == nullptr) Fatal(ctx, "NOGRAPH", chart_name);
    chart.plot_count = n;
    // The main loop relies on the mailbox being the first trigger, so a chart
    // before the mailbox table is refused even when its graph has no mailbox.
    if (IsNoTag(s.mailbox) || !SameTag(graph->mailbox_tag, s.mailbox)) Fatal(ctx, "DIFF_MBX", chart_name);
    if (graph->division_type != SERVED_DIVISION_TYPE) Fatal(ctx, "CHDIVTYPE", chart_name);
    std::memcpy(&chart.division_value, graph, GRAPH_HEAD_SIZE);
    // The grid is numbered by a u16: refuse what does not fit (NaN included).
    if (!(chart.division_value >= 0.0 && chart.division_value <= MAX_DIVISION_VALUE))
        Fatal(ctx, "CHDIVVALUE", chart_name);

    if (IsNoTag(chart.xwin_max_tag) && IsNoTag(chart.xwin_min_tag)) {
        chart.xwin_max_tag = chart.xwin_max_default_tag;
        chart.xwin_min_tag = chart.xwin_min_default_tag;
    }
    chart.divisions = uint16_t(chart.division_value);
    chart.view_width = chart.divisions;
    chart.active = 0;
    chart.mode_on = IsValidTag(chart.mode_tag) ? 0 : 1;
    chart.redraw = 0;
    chart.view_changed = 0;
    chart.xpan_offset = 0;
    chart.xzoom_width = 0;
    chart.ypan = 0.0;
    chart.yzoom = 0.0;
    chart.draw_request = 1;
    chart.status = 0;

    RegisterTrigger(chart.clear_tag, g_triggers, TRIG_CLEAR, c, 0, 0);
    RegisterTrigger(chart.yzoom_tag, g_triggers, TRIG_YZOOM, c, 0, 0);
    RegisterTrigger(chart.ypan_tag, g_triggers, TRIG_YPAN, c, 0, 0);

    for (uint32_t p = 0; p < n; ++p) LoadPlot(s, chart, c, p);

    bool changed = false;
    (void)ApplyYPan(g_link, chart, &changed);
    (void)ApplyYZoom(g_link, chart, &changed);
    g_charts.count = c + 1;
}

void LoadLimitTable(LoadState& s) {
    TaskContext& ctx = s.ctx;
    const int16_t id = ctx.task_id;
    char name[NAME_SIZE] = {};
    if (CtReadHeader(&s.file, name, NAME_SIZE) != CT_OK) Fatal(ctx, "CTHEADER");
    const uint32_t m = s.file.current.record_count;
    if (m == 0) return;
    ColorLimit* limits = AllocZeroed<ColorLimit>(ctx, m);
    for (uint32_t r = 0; r < m; ++r) {
        if (CtReadRecords(&s.file, &limits[r], r, 1, COLOR_LIMIT_FILE_SIZE) != CT_OK) Fatal(ctx, "CTRECORD");
    }
    auto found = s.plots_by_name.find(std::string(name, NAME_SIZE));
    if (found == s.plots_by_name.end()) {
        std::free(limits);  // a table naming no plot loaded so far serves nobody
        return;
    }
    // The plots of this name, charts in load order and plots in order.
    for (const auto& [c, p] : found->second) {
        PlotDef& plot = g_charts.charts[c].plots[p];
        plot.limits = limits;
        plot.limit_count = m;
        for (uint32_t r = 0; r < m; ++r) {
            RegisterTrigger(limits[r].color_tag, g_triggers, TRIG_COLOR, c, p, r);
            RegisterTrigger(limits[r].limit_tag, g_triggers, TRIG_LIMIT, c, p, r);
            SetChanged(id, limits[r].color_tag);
            SetChanged(id, limits[r].limit_tag);
        }
    }
}

}  // namespace

void LoadChartConfiguration(TaskContext& ctx) {
    LoadState s(ctx);
    if (CtOpen(&s.file, CT_DIRECTORY, CT_RELATIVE_PATH) != CT_OK) Fatal(ctx, "NOCT", CT_RELATIVE_PATH);
    if (s.file.table_count < MIN_TABLES) Fatal(ctx, "NOTRIGGERS");
    for (uint32_t t = 0; t < s.file.table_count; ++t) {
        if (CtSelectTable(&s.file, t) != CT_OK) Fatal(ctx, "CTINDEX");
        switch (s.file.current.type) {
            case TABLE_MAILBOX: LoadMailboxTable(s); break;
            case TABLE_GRAPHS: LoadGraphTable(s); break;
            case TABLE_CHART: LoadChartTable(s); break;
            case TABLE_LIMITS: LoadLimitTable(s); break;
            default: break;  // tables of other types belong to other readers
        }
    }
    (void)CtClose(&s.file);
    std::free(s.graphs);
}

}  // namespace duoplot
