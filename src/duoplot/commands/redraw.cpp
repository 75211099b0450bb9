// redraw.cpp - the redraw pass at the end of every cycle of the main loop.
//
// Each chart that a handler marked is drawn once, in configuration order:
// set-up (and the X range when the view changed), points, window outputs,
// then, after an update redraw, its status tag and drawn tag. A failure is
// reported and the pass goes on; the first failure in step order is what the
// status tag receives (plus 400). A stop request that ends a wait for the
// empty graphics mailbox ends the pass where it stands.
#include "commands/redraw.h"

#include "commands/pan_zoom.h"
#include "config/chart_model.h"
#include "engine/drawing.h"
#include "engine/sample_buffers.h"
#include "frame/messages.h"
#include "frame/result_codes.h"
#include "frame/tag_values.h"

namespace duoplot {

namespace {

void RedrawChart(TaskContext& ctx, GraphicsLink& link, ChartDef& chart) {
    const auto name = NameText(chart.chart_name);
    const bool full = (chart.redraw & REDRAW_FULL) != 0;
    if (full) SendChartSetup(link, chart, SETUP_FULL);

    int result;
    if (chart.view_changed != 0) {
        SendChartClear(link, chart);
        SendChartSetup(link, chart, SETUP_REFRESH);
        SendXRange(link, chart);
        SendChartClear(link, chart);
        result = SendChartSetup(link, chart, SETUP_REFRESH);
    } else {
        result = SendChartSetup(link, chart, SETUP_IF_CHANGED);
    }
    if (result != RC_OK) PrintMessage(ctx, "DPCLEAR", STATUS_ERROR, result + SHOWN_CODE_OFFSET, name);
    DebugPrint(ctx, "DBG_DRAW", 2, name);

    // A stop request that ends a wait for the empty mailbox ends the pass:
    // nothing more is sent into a mailbox that never emptied, and no output
    // tag claims a draw that did not finish.
    if (!WaitGraphicsMailboxEmpty(link)) return;
    const int points = SendPoints(link, chart, chart.draw_request);
    if (link.stopped) return;
    chart.draw_request = DRAW_REFRESH;
    if (points != RC_OK) {
        PrintMessage(ctx, "DPDRAW", STATUS_ERROR, points + SHOWN_CODE_OFFSET, name);
        if (result == RC_OK) result = points;
    }
    if (chart.draw_once == 1) chart.mode_on = 0;

    int code = WriteXWindow(link, chart);
    if (code != RC_OK) {
        PrintMessage(ctx, "DPLEGEND", STATUS_ERROR, code + SHOWN_CODE_OFFSET, name);
        if (result == RC_OK) result = code;
    }
    code = WriteYWindows(link, chart);
    if (code != RC_OK) {
        PrintMessage(ctx, "DPLEGEND", STATUS_ERROR, code + SHOWN_CODE_OFFSET, name);
        if (result == RC_OK) result = code;
    }

    chart.redraw = 0;
    if (full) return;  // a full redraw writes neither status nor drawn tag

    const double status = result == RC_OK ? static_cast<double>(chart.status)
                                          : static_cast<double>(result + SHOWN_CODE_OFFSET);
    code = WriteDoubleToTag(ctx.task_id, chart.status_tag, status);
    if (code != RC_OK && code != RC_BAD_TAG) {
        PrintMessage(ctx, "KXWRITE", STATUS_ERROR, code + SHOWN_CODE_OFFSET);
    }
    chart.status = 0;
    code = WriteInt16ToTag(ctx.task_id, chart.drawn_tag, 1, true);
    if (code != RC_OK && code != RC_BAD_TAG) {
        PrintMessage(ctx, "KXWRITE", STATUS_ERROR, code + SHOWN_CODE_OFFSET);
    }
}

}  // namespace

void RedrawCharts(TaskContext& ctx, GraphicsLink& link) {
    for (uint32_t i = 0; i < g_charts.count; ++i) {
        ChartDef& chart = g_charts.charts[i];
        if (chart.redraw != 0) RedrawChart(ctx, link, chart);
        if (link.stopped) return;
    }
}

}  // namespace duoplot
