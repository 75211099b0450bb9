// command_loop.cpp - the main loop: change-wait, dispatch of every trigger
// entry of a changed tag, the completion pass, and one redraw per cycle.
#include "commands/command_loop.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "commands/mailbox_commands.h"
#include "commands/pan_zoom.h"
#include "commands/redraw.h"
#include "commands/setters.h"
#include "config/trigger_table.h"
#include "datafiles/plot_file.h"
#include "engine/curve.h"
#include "engine/graphics_link.h"
#include "engine/sample_buffers.h"
#include "frame/messages.h"
#include "frame/result_codes.h"
#include "frame/tag_values.h"

namespace duoplot {

namespace {

// Working storage of the loop, kept for the life of the task.
struct LoopStorage {
    uint32_t position = 0;                       // changed-tag position in g_triggers.tags
    // The changed tag's value (the kernel copies at most 24 bytes); also
    // room for a mailbox read header, whose host form is 26 bytes.
    alignas(8) uint8_t value[32] = {};
    alignas(8) uint8_t message[MESSAGE_BUFFER_SIZE] = {};  // one mailbox message
    // Plots whose pending flags the walks set, as (chart, plot), possibly
    // repeated; the completion pass visits each once, in configuration
    // order, which is what a scan of every plot would give. scan_all makes
    // the next pass scan every plot instead: at the start of the loop (flags
    // may have been set before it) and when the list could not grow.
    std::vector<std::pair<uint32_t, uint32_t>> pending;
    bool scan_all = true;
};
static_assert(sizeof(LoopStorage::value) >= sizeof(MailboxHeader));
LoopStorage g_loop;

int16_t TriggerValue(const uint8_t* value) {
    int16_t v;
    std::memcpy(&v, value, sizeof v);
    return v;
}

void MarkPending(uint32_t chart, uint32_t plot, uint8_t& flag) {
    flag = 1;
    if (g_loop.scan_all) return;
    try {
        g_loop.pending.emplace_back(chart, plot);
    } catch (...) {
        // Without room for the note the flag is still set: the next pass scans.
        g_loop.scan_all = true;
    }
}

// The settings a trigger value sets on a plot (kinds 3 to 6): the setter,
// the debug key and the field shown after it, which holds the value as the
// setter normalised it.
struct PlotSetting {
    uint32_t kind;
    void (*set)(PlotDef& plot, int16_t value);
    const char* debug_key;
    uint16_t PlotDef::*shown;
};
constexpr PlotSetting PLOT_SETTINGS[] = {
    {TRIG_PEN, [](PlotDef& p, int16_t v) { SetPen(p, &v); }, "DBG_DPPEN", &PlotDef::pen},
    {TRIG_MARKER, [](PlotDef& p, int16_t v) { SetMarker(p, &v); }, "DBG_MARKER", &PlotDef::marker},
    {TRIG_INTPOL, [](PlotDef& p, int16_t v) { SetInterpolation(p, v); }, "DBG_INTPOL", &PlotDef::intpol},
    {TRIG_VISIBLE, [](PlotDef& p, int16_t v) { SetVisible(p, v); }, "DBG_VISIBLE", &PlotDef::visible},
};

// The chart's Y window triggers (kinds 14 and 15): the routine that reads
// and applies the percentage, the debug key, the message key of a failure,
// and the field shown.
struct YWindowTrigger {
    uint32_t kind;
    int (*apply)(GraphicsLink& link, ChartDef& chart, bool* changed);
    const char* debug_key;
    const char* message_key;
    double ChartDef::*shown;
};
constexpr YWindowTrigger Y_WINDOW_TRIGGERS[] = {
    {TRIG_YPAN, ApplyYPan, "DBG_YPAN", "DPPAN", &ChartDef::ypan},
    {TRIG_YZOOM, ApplyYZoom, "DBG_YZOOM", "DPZOOM", &ChartDef::yzoom},
};

// The row of TABLE for KIND, or null.
template <class Row, std::size_t N>
const Row* FindKind(const Row (&table)[N], uint32_t kind) {
    for (const Row& row : table)
        if (row.kind == kind) return &row;
    return nullptr;
}

// Kind 1: a non-zero value clears an active chart.
void ClearChart(TaskContext& ctx, ChartDef& chart, int16_t value) {
    if (chart.active != 1 || value == 0) return;
    DebugPrint(ctx, "DBG_CLEAR", 2, NameText(chart.chart_name));
    chart.draw_request = 2;
    chart.redraw = REDRAW_FULL;
}

void ApplyYWindowTrigger(TaskContext& ctx, ChartDef& chart, const YWindowTrigger& y) {
    const auto chart_name = NameText(chart.chart_name);
    bool changed = false;
    const int r = y.apply(g_link, chart, &changed);
    DebugPrint(ctx, y.debug_key, 2, chart.*y.shown, chart_name);
    chart.view_changed = 1;
    if (changed) RequestUpdate(chart);
    if (r != RC_OK) {
        PrintMessage(ctx, y.message_key, STATUS_ERROR, r + SHOWN_CODE_OFFSET, chart_name);
        chart.status = uint32_t(r);
    }
}

void ApplyPlotSetting(TaskContext& ctx, ChartDef& chart, PlotDef& plot, const PlotSetting& s,
                      int16_t value) {
    s.set(plot, value);
    DebugPrint(ctx, s.debug_key, 4, static_cast<unsigned short>(plot.*s.shown),
               NameText(chart.chart_name), NameText(plot.plot_name));
    RequestUpdate(chart);
}

constexpr uint32_t NO_KIND = UINT32_MAX;

// What the value triggers of a plot do (kinds 7 to 13): the routine, its
// debug and failure message keys, and the pending flag the completion pass
// answers with the done tag. Each acts on every change of the tag of KIND,
// and on a change of the tag of SET_KIND to a value other than 0.
struct PlotAction {
    uint32_t kind;
    uint32_t set_kind;  // NO_KIND: none
    int (*run)(TaskContext& ctx, PlotDef& plot);
    const char* debug_key;
    const char* message_key;  // printed with the code of a failure
    bool recompute;           // the curve is computed again and the chart redrawn
    bool records_status;      // a failure is kept in the chart's status
    uint8_t PlotDef::*pending;
};
int SetRun(TaskContext&, PlotDef& plot) { return SetPlotValues(g_link, plot); }
int RetrieveRun(TaskContext&, PlotDef& plot) { return RetrievePlotValues(g_link, plot); }
int ResetRun(TaskContext&, PlotDef& plot) {
    EmptyPlotValues(plot);
    return RC_OK;
}
constexpr PlotAction PLOT_ACTIONS[] = {
    {TRIG_SET_ON_Y, TRIG_SET, SetRun, "DBG_SET", "DPVALUE", true, true, &PlotDef::set_pending},
    // A failed retrieve is not recorded in the chart's status.
    {TRIG_RETRIEVE_ON_X, TRIG_RETRIEVE, RetrieveRun, "DBG_RETRIEVE", "DPRETRIEVE", false, false,
     &PlotDef::retrieve_pending},
    {TRIG_YRESET, NO_KIND, ResetRun, "DBG_YRESET", "", true, false, &PlotDef::set_pending},
    {TRIG_READ, NO_KIND, ReadPlotFile, "DBG_READ", "DPREAD", true, true, &PlotDef::file_pending},
    {TRIG_WRITE, NO_KIND, WritePlotFile, "DBG_WRITE", "DPWRITE", false, true, &PlotDef::file_pending},
};

// The action of a trigger of KIND with VALUE, or null (none, or a set
// trigger at 0).
const PlotAction* FindAction(uint32_t kind, int16_t value) {
    for (const PlotAction& a : PLOT_ACTIONS)
        if (a.kind == kind || (a.set_kind == kind && value != 0)) return &a;
    return nullptr;
}

void RunPlotAction(TaskContext& ctx, ChartDef& chart, PlotDef& plot, const TriggerEntry& e,
                   const PlotAction& a) {
    const auto plot_name = NameText(plot.plot_name);
    DebugPrint(ctx, a.debug_key, 4, plot_name);
    const int r = a.run(ctx, plot);
    if (a.recompute) ComputeCurve(plot);
    if (r != RC_OK) {
        PrintMessage(ctx, a.message_key, STATUS_ERROR, r + SHOWN_CODE_OFFSET, plot_name);
        if (a.records_status) chart.status = uint32_t(r);
    }
    if (a.recompute) RequestUpdate(chart);
    MarkPending(e.chart, e.plot, plot.*a.pending);
}

// Kinds 17 and 18: the colour or the limit of colour limit E.extra.
void SetColorLimit(TaskContext& ctx, ChartDef& chart, PlotDef& plot, const TriggerEntry& e,
                   int16_t value) {
    if (plot.limits == nullptr || e.extra >= plot.limit_count) return;
    ColorLimit& limit = plot.limits[e.extra];
    const auto chart_name = NameText(chart.chart_name);
    const auto plot_name = NameText(plot.plot_name);
    if (e.kind == TRIG_COLOR) {
        limit.color = uint16_t(value);
        DebugPrint(ctx, "DBG_DPCOLOR", 4, static_cast<short>(limit.color), chart_name, plot_name);
        return;
    }
    double v = 0.0;
    if (ValueToDouble(limit.limit_tag, g_loop.value, &v) == RC_OK) limit.limit = v;
    DebugPrint(ctx, "DBG_DPLIMIT", 4, limit.limit, chart_name, plot_name);
}

// Acts on one trigger entry. Returns false when the walk must end (a failed
// mailbox read).
bool DispatchEntry(TaskContext& ctx, const TriggerEntry& e) {
    const int16_t value = TriggerValue(g_loop.value);
    if (e.kind == TRIG_MAILBOX)
        return HandleMailboxMessage(ctx, g_loop.message, g_loop.value) == 0;

    // Every other kind names a chart, most a plot; entries that name none
    // (which the loader never makes) are passed over.
    if (e.chart >= g_charts.count) return true;
    ChartDef& chart = g_charts.charts[e.chart];
    if (e.kind == TRIG_CLEAR) {
        ClearChart(ctx, chart, value);
        return true;
    }
    if (const YWindowTrigger* y = FindKind(Y_WINDOW_TRIGGERS, e.kind)) {
        ApplyYWindowTrigger(ctx, chart, *y);
        return true;
    }
    if (chart.plots == nullptr || e.plot >= chart.plot_count) return true;
    PlotDef& plot = chart.plots[e.plot];
    if (const PlotSetting* s = FindKind(PLOT_SETTINGS, e.kind)) {
        ApplyPlotSetting(ctx, chart, plot, *s, value);
    } else if (const PlotAction* a = FindAction(e.kind, value)) {
        RunPlotAction(ctx, chart, plot, e, *a);
    } else if (e.kind == TRIG_COLOR || e.kind == TRIG_LIMIT) {
        SetColorLimit(ctx, chart, plot, e, value);
    }  // other kinds have no reaction
    return true;
}

// Walks the chain of entries of the tag at POSITION, in registration order.
void DispatchChangedTag(TaskContext& ctx, uint32_t position) {
    const TriggerTable& table = g_triggers;
    if (position >= table.tag_count) return;
    uint32_t e = table.first[position];
    // A chain never revisits an entry; the step limit only guards a corrupt table.
    for (uint32_t steps = 0; e < table.entry_count && steps < table.entry_count; ++steps) {
        const TriggerEntry entry = table.entries[e];
        if (!DispatchEntry(ctx, entry)) return;
        if (entry.next == 0) return;
        e = entry.next;
    }
}

void CompletePlot(TaskContext& ctx, ChartDef& chart, PlotDef& plot) {
    if (plot.set_pending == 0 && plot.retrieve_pending == 0 && plot.file_pending == 0) return;
    int r = WriteDoubleToTag(ctx.task_id, chart.status_tag, double(chart.status));
    if (r != RC_OK && r != RC_BAD_TAG) PrintMessage(ctx, "KXWRITE", STATUS_ERROR, r + SHOWN_CODE_OFFSET);
    // Done tags get the 16-bit 1 in their own form, so a long or float done
    // tag is never read past a 2-byte value.
    const int16_t one = 1;
    if (plot.set_pending) {
        (void)WriteInt16ToTag(ctx.task_id, plot.set_done_tag, one, true);
        plot.set_pending = 0;
    }
    if (plot.retrieve_pending) {
        (void)WriteInt16ToTag(ctx.task_id, plot.retrieve_done_tag, one, true);
        plot.retrieve_pending = 0;
    }
    if (plot.file_pending) {
        (void)WriteInt16ToTag(ctx.task_id, plot.file_done_tag, one, true);
        plot.file_pending = 0;
    }
}

// Writes the status and done tags of every plot with a finished operation,
// charts in configuration order, plots in order.
void CompletionPass(TaskContext& ctx) {
    auto& pending = g_loop.pending;
    if (g_loop.scan_all) {
        for (uint32_t c = 0; c < g_charts.count; ++c)
            for (uint32_t p = 0; p < g_charts.charts[c].plot_count; ++p)
                CompletePlot(ctx, g_charts.charts[c], g_charts.charts[c].plots[p]);
        g_loop.scan_all = false;
    } else if (!pending.empty()) {
        std::sort(pending.begin(), pending.end());
        pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
        for (const auto& [c, p] : pending) CompletePlot(ctx, g_charts.charts[c], g_charts.charts[c].plots[p]);
    }
    pending.clear();
}

}  // namespace

void RequestUpdate(ChartDef& chart) {
    if (chart.active == 1 && chart.mode_on == 1) {
        chart.redraw |= REDRAW_UPDATE;
        chart.draw_request = 1;
    }
}

int RunCommandLoop(TaskContext& ctx) {
    const int16_t id = ctx.task_id;
    uint32_t& position = g_loop.position;
    g_loop.pending.clear();
    g_loop.scan_all = true;
    for (;;) {
        position = 0;
        if (rt_change_wait(id, g_triggers.tags, g_triggers.tag_count, &position, g_loop.value) != 0) {
            const int error = rt_errno(id);
            if (error == KX_ESTOP) return 1;
            if (TaskShouldStop(ctx)) return 1;
            PrintMessage(ctx, "KXCHANGEWAIT", STATUS_ERROR, error + SHOWN_CODE_OFFSET);
            if (rt_test_stop(id) == 1) return 1;
            PauseMs(100);
            continue;
        }
        // A stop request is honoured before the change is handled.
        if (TaskShouldStop(ctx)) return 1;
        for (;;) {
            DispatchChangedTag(ctx, position);
            CompletionPass(ctx);
            // The mailbox is position 0: the search looks at it again, so a
            // mailbox holding several messages is drained one per step.
            if (position != 0) ++position;
            if (position >= g_triggers.tag_count) break;
            if (rt_change_read(id, g_triggers.tags, g_triggers.tag_count, &position, g_loop.value) != 0)
                break;
        }
        RedrawCharts(ctx, g_link);
    }
}

}  // namespace duoplot
