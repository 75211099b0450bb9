// drawing.cpp - sending a chart to every display client of it.
//
// Every message is built completely in the link's short message or long
// buffer and then sent; the kernel copies it before the send returns, so
// the next message may reuse the buffer at once. Point messages without
// pacing are built in slots of a batch and sent with one kernel call a
// batch, leaving the mailbox, the curve and the long buffer as one send each
// would. A plot list carries at most
// MAX_LINK_PLOTS records (the long buffer's size); the plots beyond are not
// sent. The points sent are those of the view O .. O + V, limited to the
// chart's divisions, so no point buffer is read beyond its grid.
#include "engine/drawing.h"

#include <algorithm>
#include <cstring>

#include "commands/setters.h"
#include "engine/curve.h"
#include "engine/sample_buffers.h"
#include "frame/result_codes.h"
#include "frame/tag_values.h"
#include "frame/task.h"

namespace duoplot {

namespace {

// Both fields have to match this pair before SendXRange treats the chart as having no position
// tag; any other reference is read and may be written.
constexpr TagRef XPOS_ABSENT = {0xFFFF, 0x0FFF};

// The link keeps the id unsigned, while the tag helpers and rt_errno are called here with a signed
// 16-bit id.
int16_t TaskOf(const GraphicsLink& link) { return static_cast<int16_t>(link.own_task_id); }

// The common checks of setup, clear and points: 0, 111 or 113.
int CheckChart(const ChartDef& chart) {
    // Plots are tested first, so a chart with neither plots nor clients yields 111. Count and
    // pointer are both tested because the callers index the arrays without looking again.
    if (chart.plot_count == 0 || chart.plots == nullptr) return RC_NO_PLOTS;
    if (chart.client_count == 0 || chart.clients == nullptr) return RC_NO_CLIENTS;
    return RC_OK;
}

// The list head, the record loops and the message length must all use this one number, or the
// announced count and the bytes sent would disagree.
uint32_t SentPlots(const ChartDef& chart) { return std::min(chart.plot_count, MAX_LINK_PLOTS); }

// With a null client the previous message's client_id stays in place, so the caller must fill it
// in before sending. The argument is zeroed here, so a value for it has to be copied in after this
// call.
void SetShortMessage(GraphicsLink& link, const ChartDef& chart, const ClientId* client,
                     uint32_t command) {
    ChartMessage& m = link.short_message;
    std::memcpy(m.view_name, chart.view_name, NAME_SIZE);
    std::memcpy(m.object_name, chart.object_name, NAME_SIZE);
    if (client != nullptr) std::memcpy(m.client_id, client->bytes, NAME_SIZE);
    m.command = command;
    std::memset(m.argument, 0, sizeof m.argument);
}

int SendShort(GraphicsLink& link) {
    return SendLinkMessage(link, MSG_DRAW, &link.short_message, sizeof(ChartMessage));
}

// The long buffer's head: names and plot count; the client and command are
// set per message.
void SetListHead(GraphicsLink& link, const ChartDef& chart, uint32_t plots) {
    uint8_t* buf = link.long_buffer;
    std::memcpy(buf + offsetof(PlotListMessage, view_name), chart.view_name, NAME_SIZE);
    std::memcpy(buf + offsetof(PlotListMessage, object_name), chart.object_name, NAME_SIZE);
    std::memcpy(buf + offsetof(PlotListMessage, plot_count), &plots, 4);
}

// Only client and command change; head and records stay in the buffer, which lets one prepared
// list go to several clients.
void SetListClient(GraphicsLink& link, const ClientId& client, uint32_t command) {
    std::memcpy(link.long_buffer + offsetof(PlotListMessage, client_id), client.bytes, NAME_SIZE);
    std::memcpy(link.long_buffer + offsetof(PlotListMessage, command), &command, 4);
}

// There is no range check: i must be below the SentPlots count, or the copy would run past the
// space meant for records.
void PutRecord(GraphicsLink& link, uint32_t i, const PlotRecord& record) {
    std::memcpy(link.long_buffer + PLOT_LIST_HEAD_SIZE + sizeof(PlotRecord) * i, &record,
                sizeof(PlotRecord));
}

// Pen, marker, colour and value start at zero, and the callers fill in what their message needs.
PlotRecord BaseRecord(const PlotDef& plot, uint32_t i) {
    PlotRecord r{};
    r.plot_index = i;
    r.yview_max = plot.yview_max;
    r.yview_min = plot.yview_min;
    r.display_tag = plot.display_tag;
    return r;
}

int SendList(GraphicsLink& link, uint32_t plots) {
    return SendLinkMessage(link, MSG_DRAW, link.long_buffer, static_cast<uint16_t>(PlotListSize(plots)));
}

// The record of PLOT at point U for draw mode D; the curve is refreshed
// first in mode 1. First and last are the ends of the view.
PlotRecord PointRecord(PlotDef& plot, uint32_t i, uint32_t u, uint32_t first, uint32_t last,
                       uint32_t d) {
    PlotRecord r = BaseRecord(plot, i);
    const uint8_t marker = static_cast<uint8_t>(plot.marker_cfg & 0xFF);
    // A plot may have fewer divisions than its chart; points beyond the plot's own grid are then
    // sent as empty instead of being read.
    const bool buffers = plot.values != nullptr && plot.curve != nullptr &&
                         plot.point_state != nullptr && u <= plot.divisions;
    // An empty point is still sent, with no pen or colour and only the upper four marker bits:
    // 0x23 becomes 0x20.
    if (d == 2 || !buffers) {
        r.pen = 0;
        r.marker = static_cast<uint8_t>(plot.marker_cfg & 0xF0);
        r.color = 0;
        r.value = EmptyValue(plot);
        return r;
    }
    // Mode 2 has already returned, so this is the refresh. A hidden plot keeps its curve as it
    // stands, going by the visibility stored at the last SendChartSetup.
    if (d != 0 && plot.visible_cfg != 0) plot.curve[u] = plot.values[u];
    r.value = plot.curve[u];
    r.pen = static_cast<uint8_t>(plot.pen_cfg & 0xFF);
    r.marker = marker;
    const uint16_t* F = plot.point_state;
    if (F[u] == POINT_EMPTY) {
        r.pen = 0;
        r.marker = static_cast<uint8_t>(plot.marker_cfg & 0xF0);
        r.color = 0;
        return r;
    }
    r.color = LimitColor(plot.limits, plot.limit_count, r.value);
    const bool empty_above = u < last && F[u + 1] == POINT_EMPTY;
    // Testing u == first before reading F[u - 1] keeps the index from wrapping at point 0. The
    // first point of the view thus counts as having nothing below it.
    const bool empty_below = u == first || F[u - 1] == POINT_EMPTY;
    // A point between two empty ones loses its pen only if the low marker bits are set. With
    // marker 0x21 and points 4 and 6 empty, point 5 goes out with pen 0; with marker 0x20 it keeps
    // its pen.
    if (empty_above && empty_below && (marker & 0x0F) != 0) r.pen = 0;
    return r;
}

// The point messages of one client, from the view's end U = O + V down to
// O; the long buffer holds the list head with the client and CMD_POINT.

// With pacing: one send each, the pacing pause after every one but the first.
int SendPointsPaced(GraphicsLink& link, ChartDef& chart, uint32_t plots, uint32_t O, uint32_t V,
                    uint32_t d) {
    for (uint32_t t = 0; t <= V; ++t) {
        const uint32_t u = O + V - t;
        for (uint32_t i = 0; i < plots; ++i) {
            PutRecord(link, i, PointRecord(chart.plots[i], i, u, O, O + V, d));
        }
        if (SendList(link, plots) == -1) return rt_errno(TaskOf(link));
        if (t > 0) PauseMs(link.pacing_pause);
    }
    return RC_OK;
}

// Without pacing nothing separates the messages: they go in batches, one
// kernel call each. Building a message refreshes its curve points (draw
// mode 1); when a send fails, the points of the messages after the failing
// one get their earlier values back, so the curve is left exactly as sending
// one by one leaves it (the failing message's own points are refreshed).
int SendPointsBatched(GraphicsLink& link, ChartDef& chart, uint32_t plots, uint32_t O, uint32_t V,
                      uint32_t d) {
    static LinkBatch batch;  // the task draws on one thread only
    static double kept[LINK_BATCH_BYTES / sizeof(PlotRecord)];
    static uint32_t kept_point[LINK_BATCH_MESSAGES];
    const uint16_t size = static_cast<uint16_t>(PlotListSize(plots));
    auto restore_after = [&](uint32_t failed, uint32_t built) {
        for (uint32_t m = failed + 1; m < built; ++m) {
            const uint32_t u = kept_point[m];
            for (uint32_t i = 0; i < plots; ++i) {
                PlotDef& plot = chart.plots[i];
                if (plot.curve != nullptr && u <= plot.divisions) plot.curve[u] = kept[m * plots + i];
            }
        }
    };
    for (uint32_t t = 0; t <= V; ++t) {
        const uint32_t u = O + V - t;
        const uint32_t m = batch.count;
        uint8_t* slot = AddBatchMessage(link, batch, MSG_DRAW, size);
        if (slot == nullptr) return RC_NO_LINK_BUFFER;  // never: a batch starts empty here
        std::memcpy(slot, link.long_buffer, PLOT_LIST_HEAD_SIZE);
        kept_point[m] = u;
        for (uint32_t i = 0; i < plots; ++i) {
            PlotDef& plot = chart.plots[i];
            if (plot.curve != nullptr && u <= plot.divisions) kept[m * plots + i] = plot.curve[u];
            const PlotRecord r = PointRecord(plot, i, u, O, O + V, d);
            std::memcpy(slot + PLOT_LIST_HEAD_SIZE + sizeof(PlotRecord) * i, &r, sizeof r);
        }
        if (t == V || !BatchHasRoom(batch, size)) {
            const uint32_t built = batch.count;
            uint32_t sent = 0;
            const int rc = SendLinkBatch(link, batch, &sent);
            // The long buffer ends holding the records of the last message
            // sent or refused, as after one send each: the end-of-points
            // message carries them.
            const uint32_t last = rc == 0 ? built - 1 : sent;
            std::memcpy(link.long_buffer + PLOT_LIST_HEAD_SIZE,
                        static_cast<const uint8_t*>(batch.headers[last].data) + PLOT_LIST_HEAD_SIZE,
                        size - PLOT_LIST_HEAD_SIZE);
            if (rc != 0) {
                restore_after(sent, built);
                return rt_errno(TaskOf(link));
            }
        }
    }
    return RC_OK;
}

}  // namespace

uint16_t LimitColor(const ColorLimit* limits, uint32_t limit_count, double value) {
    if (limits == nullptr || limit_count == 0) return 0;
    const ColorLimit* best = nullptr;
    for (uint32_t i = 0; i < limit_count; ++i) {
        // The table need not be sorted. With limits 50, 10, 50 and value 60 the third entry wins,
        // because >= lets a later equal limit replace the earlier one. A NaN value matches no
        // entry and gives 0.
        if (limits[i].limit <= value && (best == nullptr || limits[i].limit >= best->limit)) {
            best = &limits[i];
        }
    }
    return best == nullptr ? 0 : best->color;
}

int SendXRange(GraphicsLink& link, ChartDef& chart) {
    const int16_t task = TaskOf(link);
    if (!(chart.xpos_tag.type == XPOS_ABSENT.type && chart.xpos_tag.index == XPOS_ABSENT.index)) {
        int16_t pos = 0;
        const int16_t width = static_cast<int16_t>(static_cast<uint16_t>(chart.view_width & 0xFFFF));
        // The tag is pulled back only when it was read and lies beyond the view width; a failed
        // read leaves it alone, and a failed write does not stop the range from being sent.
        if (ReadTagAsInt16(task, chart.xpos_tag, &pos) == RC_OK && pos > width) {
            WriteInt16ToTag(task, chart.xpos_tag, width, false);
        }
    }
    chart.view_changed = 0;
    SetShortMessage(link, chart, nullptr, chart.graph_kind < 2 ? CMD_X_RANGE_SMALL : CMD_X_RANGE);
    const double width = static_cast<double>(chart.view_width);
    // The width travels as a double at the start of the argument. It is the same for every client,
    // so it is set once and the loop changes only client_id.
    std::memcpy(link.short_message.argument, &width, sizeof width);
    int kept = RC_OK;
    // CheckChart is not called here, so a missing client list has to be caught before the loop.
    if (chart.clients == nullptr) return kept;
    for (uint32_t c = 0; c < chart.client_count; ++c) {
        std::memcpy(link.short_message.client_id, chart.clients[c].bytes, NAME_SIZE);
        // The error number is fetched right after the failed send, before the next client's send
        // can replace it.
        if (SendShort(link) != 0) kept = rt_errno(task);
    }
    return kept;
}

int SendChartSetup(GraphicsLink& link, ChartDef& chart, int mode) {
    const int check = CheckChart(chart);
    if (check != RC_OK) return check;
    int m = mode;
    // The result is dropped, so a failed range message does not keep the setup from being tried.
    if (m == SETUP_FULL) SendXRange(link, chart);

    const uint32_t plots = SentPlots(chart);
    SetListHead(link, chart, plots);
    // The loop runs over all plots, including those beyond the sent ones, so their stored settings
    // stay current and a change in one of them can also raise the mode.
    for (uint32_t i = 0; i < chart.plot_count; ++i) {
        PlotDef& plot = chart.plots[i];
        if (plot.intpol_cfg != plot.intpol) {
            ComputeCurve(plot);
            plot.intpol_cfg = plot.intpol;
        }
        // The comparison must come before visible_cfg is overwritten below, or a change could not
        // be noticed. The same holds for the pen.
        if (m == SETUP_IF_CHANGED && plot.visible_cfg != plot.visible) {
            m = SETUP_CHANGED;
            BlankPlotCurve(plot);
        }
        plot.visible_cfg = plot.visible;
        if (m == SETUP_IF_CHANGED && plot.pen != plot.pen_cfg) m = SETUP_CHANGED;
        plot.pen_cfg = plot.pen;
        plot.marker_cfg = plot.marker;
        // PointRecord takes pen and marker from these stored copies, so zeroing them also strips
        // both from the points of a hidden plot.
        if (plot.visible == 0) plot.pen_cfg = plot.marker_cfg = 0;
        if (i < plots) {
            PlotRecord r = BaseRecord(plot, i);
            r.pen = static_cast<uint8_t>(plot.pen_cfg & 0xFF);
            r.marker = static_cast<uint8_t>(plot.marker_cfg & 0xFF);
            PutRecord(link, i, r);
        }
        if (m == SETUP_FULL) BlankPlotCurve(plot);
    }

    const int16_t task = TaskOf(link);
    for (uint32_t c = 0; c < chart.client_count; ++c) {
        const ClientId& client = chart.clients[c];
        // If the mode is still SETUP_IF_CHANGED, no plot differed and the clients get no message
        // from this loop.
        if (m != SETUP_IF_CHANGED) {
            if (m == SETUP_REFRESH || m == SETUP_FULL || m == SETUP_CHANGED) {
                SetShortMessage(link, chart, &client, CMD_CHART_BEGIN);
                if (SendShort(link) == -1) return rt_errno(task);
            }
            // While a view change is pending the attribute list is held back, except in a full
            // setup, where SendXRange has already cleared the flag.
            if (chart.view_changed == 0 || m == SETUP_FULL) {
                SetListClient(link, client, CMD_PLOT_ATTRIBUTES);
                if (SendList(link, plots) == -1) return rt_errno(task);
            }
        }
        PauseMs(1);
    }
    return RC_OK;
}

// Only messages are sent; the plots' values and curves stay as they are, so a later SendPoints can
// draw them again.
int SendChartClear(GraphicsLink& link, ChartDef& chart) {
    const int check = CheckChart(chart);
    if (check != RC_OK) return check;
    const int16_t task = TaskOf(link);
    for (uint32_t c = 0; c < chart.client_count; ++c) {
        SetShortMessage(link, chart, &chart.clients[c], CMD_CHART_CLEAR);
        if (SendShort(link) == -1) return rt_errno(task);
        PauseMs(1);
    }
    return RC_OK;
}

int SendPoints(GraphicsLink& link, ChartDef& chart, uint32_t draw_mode) {
    const int check = CheckChart(chart);
    if (check != RC_OK) return check;
    const int16_t task = TaskOf(link);
    const uint32_t plots = SentPlots(chart);
    const uint32_t n = chart.divisions;
    const uint32_t V = std::min(chart.view_width, n);
    const uint32_t O = std::min(chart.xpan_offset, n - V);

    SetListHead(link, chart, plots);
    for (uint32_t i = 0; i < plots; ++i) PutRecord(link, i, BaseRecord(chart.plots[i], i));

    for (uint32_t c = 0; c < chart.client_count; ++c) {
        SetListClient(link, chart.clients[c], CMD_POINT);
        const int sent = link.pacing_pause != 0 ? SendPointsPaced(link, chart, plots, O, V, draw_mode)
                                                : SendPointsBatched(link, chart, plots, O, V, draw_mode);
        if (sent != RC_OK) return sent;
        if (!WaitGraphicsMailboxEmpty(link)) return RC_OK;  // stopping: no end of points
        SetListClient(link, chart.clients[c], CMD_POINTS_END);
        if (SendList(link, plots) == -1) return rt_errno(task);
        PauseMs(1);
    }
    return RC_OK;
}

}  // namespace duoplot
