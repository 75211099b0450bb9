// pan_zoom.cpp - the X window (divisions in view), the Y windows (percent of
// each plot's range) and the window outputs.
#include "commands/pan_zoom.h"

#include <cmath>

#include "frame/result_codes.h"
#include "frame/tag_values.h"
#include "frame/task.h"

namespace duoplot {

namespace {

// Rounds a non-negative X: truncate, then add 1 when the rest is 0.5 or more.
uint32_t RoundPositive(double x) {
    if (!(x > 0.0)) return 0;
    double n = std::trunc(x);
    uint32_t r = n >= 4294967295.0 ? 4294967295u : uint32_t(n);
    if (x - n >= 0.5 && r < 4294967295u) ++r;
    return r;
}

// The X percentage of VALUE; a divisor outside 1..10000 counts as 1.
double XPercent(int32_t value) {
    int32_t divisor = pan_zoom_divisor >= 1 && pan_zoom_divisor <= 10000 ? pan_zoom_divisor : 1;
    return double(value) / double(divisor);
}

uint32_t MaxOffset(const ChartDef& chart) {
    return chart.view_width < chart.divisions ? chart.divisions - chart.view_width : 0;
}

// The Y windows of every plot from the chart's ypan and yzoom.
void SetYViews(ChartDef& chart) {
    for (uint32_t p = 0; p < chart.plot_count; ++p) {
        PlotDef& plot = chart.plots[p];
        double span = (plot.y_max - plot.y_min) / 100.0;
        plot.yview_min = plot.y_min + span * chart.ypan;
        plot.yview_max = plot.yview_min + span * chart.yzoom;
    }
}

// Keeps ypan + yzoom within 100 by moving the pan back.
void LimitYPan(ChartDef& chart) {
    if (chart.yzoom + chart.ypan > 100.0) {
        chart.ypan = 100.0 - chart.yzoom;
        if (chart.ypan < 0.0) chart.ypan = 0.0;
    }
}

// P clamped to 0..100 into *PERCENT: BELOW (a NaN counts as below) or ABOVE
// when it was outside, else RC_OK.
int ClampPercent(double p, int below, int above, double* percent) {
    int code = RC_OK;
    if (std::isnan(p) || p < 0.0) {
        code = below;
        p = 0.0;
    } else if (p > 100.0) {
        code = above;
        p = 100.0;
    }
    *percent = p;
    return code;
}

// Reads a Y percentage from TAG and clamps it. Returns a read failure other
// than 9 (*value untouched), else the range code, 9 (no tag: 0.0) or 0. A NaN
// counts as below the range.
int ReadYPercent(const GraphicsLink& link, TagRef tag, int below, int above, double* value) {
    double v = 0.0;
    int code = ReadTagAsDouble(int16_t(link.own_task_id), tag, &v);
    if (code != RC_OK && code != RC_BAD_TAG) return code;
    if (code == RC_BAD_TAG) v = 0.0;
    const int range = ClampPercent(v, below, above, value);
    return range != RC_OK ? range : code;
}

// What tells the Y pan from the Y zoom: the tag read, the chart field set,
// the range codes, and whether 0 stands for the whole range.
struct YWindowControl {
    TagRef ChartDef::*tag;
    double ChartDef::*value;
    int below;
    int above;
    bool zero_is_whole;  // a zoom of 0, or no zoom tag, shows the whole range
};
constexpr YWindowControl Y_PAN{&ChartDef::ypan_tag, &ChartDef::ypan, RC_YPAN_BELOW, RC_YPAN_ABOVE,
                               false};
constexpr YWindowControl Y_ZOOM{&ChartDef::yzoom_tag, &ChartDef::yzoom, RC_YZOOM_BELOW,
                                RC_YZOOM_ABOVE, true};

// Reads the percentage of Y and, when it differs, applies it to every plot's
// Y window. A read failure is returned with nothing changed; a range code is
// returned when the value stayed, RC_OK when it changed.
int ApplyYWindow(GraphicsLink& link, ChartDef& chart, const YWindowControl& y, bool* changed) {
    *changed = false;
    if (chart.plot_count == 0 || chart.plots == nullptr) return RC_NO_PLOTS;
    double v = 0.0;
    int code = ReadYPercent(link, chart.*y.tag, y.below, y.above, &v);
    if (code != RC_OK && code != RC_BAD_TAG && code != y.below && code != y.above) return code;
    if (y.zero_is_whole && v == 0.0) v = 100.0;
    if (v == chart.*y.value) return code;
    chart.*y.value = v;
    chart.view_changed = 1;
    *changed = true;
    LimitYPan(chart);
    SetYViews(chart);
    return RC_OK;
}

}  // namespace

int SetXZoom(ChartDef& chart, int32_t value, bool* changed) {
    *changed = false;
    double p = 0.0;
    const int code = ClampPercent(XPercent(value), RC_XZOOM_BELOW, RC_XZOOM_ABOVE, &p);
    const uint32_t n = chart.divisions;
    uint32_t z = RoundPositive(double(n) * p / 100.0);
    if (p != 0.0 && z == 0) z = 1;  // any zoom but 0 shows at least one division
    if (z == chart.xzoom_width) return code;
    chart.view_changed = 1;
    *changed = true;
    chart.xzoom_width = z;
    chart.view_width = (z == 0 || z >= n) ? n : z;
    if (chart.xpan_offset >= MaxOffset(chart)) chart.xpan_offset = MaxOffset(chart);
    return code;
}

int SetXPan(ChartDef& chart, int32_t value, bool* changed) {
    const uint32_t before = chart.xpan_offset;
    *changed = false;
    double p = 0.0;
    const int code = ClampPercent(XPercent(value), RC_XPAN_BELOW, RC_XPAN_ABOVE, &p);
    uint32_t q = RoundPositive(double(chart.divisions) * p / 100.0);
    if (q < 1)
        chart.xpan_offset = 0;
    else if (q < MaxOffset(chart))
        chart.xpan_offset = q;
    else
        chart.xpan_offset = MaxOffset(chart);
    *changed = chart.xpan_offset != before;
    return code;
}

int ApplyYPan(GraphicsLink& link, ChartDef& chart, bool* changed) {
    return ApplyYWindow(link, chart, Y_PAN, changed);
}

int ApplyYZoom(GraphicsLink& link, ChartDef& chart, bool* changed) {
    return ApplyYWindow(link, chart, Y_ZOOM, changed);
}

int WriteXWindow(GraphicsLink& link, ChartDef& chart) {
    const uint32_t n = chart.divisions;
    if (n == 0) return RC_NO_PLOTS;
    const int16_t id = int16_t(link.own_task_id);
    int code = RC_OK;
    double v = 0.0;
    int r = ReadTagAsDouble(id, chart.xaxis_min_tag, &v);
    if (r == RC_OK)
        chart.xaxis_min = v;
    else if (r != RC_BAD_TAG)
        code = r;
    r = ReadTagAsDouble(id, chart.xaxis_max_tag, &v);
    if (r == RC_OK)
        chart.xaxis_max = v;
    else if (r != RC_BAD_TAG)
        code = r;
    if (code == RC_OK && chart.xaxis_min == 0.0 && chart.xaxis_max == 0.0) return RC_OK;
    const double step = (chart.xaxis_max - chart.xaxis_min) / double(n);
    r = WriteDoubleToTag(id, chart.xwin_min_tag, chart.xaxis_min + double(chart.xpan_offset) * step);
    if (r != RC_OK && r != RC_BAD_TAG) code = r;
    r = WriteDoubleToTag(id, chart.xwin_max_tag,
                         chart.xaxis_min + (double(chart.view_width) + double(chart.xpan_offset)) * step);
    if (r != RC_OK && r != RC_BAD_TAG) code = r;
    return code;
}

int WriteYWindows(GraphicsLink& link, ChartDef& chart) {
    const int16_t id = int16_t(link.own_task_id);
    int code = RC_OK;
    for (uint32_t p = 0; p < chart.plot_count && chart.plots != nullptr; ++p) {
        const PlotDef& plot = chart.plots[p];
        double lo = (plot.y_max - plot.y_min) * (chart.ypan / 100.0) + plot.y_min;
        double hi = (plot.y_max - plot.y_min) * (chart.yzoom / 100.0) + lo;
        int r = WriteDoubleToTag(id, plot.yview_min_tag, lo);
        if (r != RC_OK && r != RC_BAD_TAG) code = r;
        r = WriteDoubleToTag(id, plot.yview_max_tag, hi);
        if (r != RC_OK && r != RC_BAD_TAG) code = r;
    }
    return code;
}

}  // namespace duoplot
