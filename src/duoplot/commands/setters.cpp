// setters.cpp - normalising plot settings and resetting point buffers.
#include "commands/setters.h"

namespace duoplot {

namespace {

constexpr uint16_t METHOD_MASK = 0xF00;
constexpr uint16_t MARKER_TYPE_MASK = 0x0F;

bool IsHoldMethod(uint16_t intpol) {
    uint16_t method = intpol & METHOD_MASK;
    return method == INTERP_HOLD || method == INTERP_NEXT;
}

}  // namespace

int SetPen(PlotDef& plot, int16_t* value) {
    int16_t v = *value;
    if (v > 7) v = 7;
    if (v < 0) v = 0;
    if (v == 7) v = 96;  // the line style the draw messages use for "7 and above"
    plot.pen = uint16_t(v);
    *value = v;
    return 0;
}

int SetMarker(PlotDef& plot, int16_t* value) {
    int16_t v = *value;
    if (v < 0) v = 0;
    if (v > 8) v = 8;
    plot.marker = uint16_t(v);
    if (IsHoldMethod(plot.intpol)) plot.marker |= MARKER_HOLD_FLAG;
    *value = int16_t(plot.marker);
    return 0;
}

int SetInterpolation(PlotDef& plot, int16_t value) {
    // Tens digit: the method (the codes do not follow the digits in order);
    // units digit: the extension. C++ division truncates toward zero and the
    // remainder takes the sign of the value, so negative values give no method.
    int quotient = value / 10;
    int remainder = value % 10;
    uint16_t method = 0;
    switch (quotient) {
        case 1: method = INTERP_LINEAR; break;
        case 2: method = INTERP_POLYNOMIAL; break;
        case 3: method = INTERP_PARABOLIC; break;
        case 4: method = INTERP_ROOT; break;
        case 5: method = INTERP_HOLD; break;
        case 6: method = INTERP_NEXT; break;
        default: method = 0; break;
    }
    uint16_t code = method;
    if (method != 0) {
        switch (remainder) {
            case 1: code += EXTEND_NONE; break;
            case 2: code += EXTEND_BEFORE; break;
            case 3: code += EXTEND_AFTER; break;
            default: code += EXTEND_BOTH; break;
        }
    }
    if (code == plot.intpol) return 0;
    plot.intpol = code;
    ResetComputedPoints(plot);
    if (IsHoldMethod(code))
        plot.marker |= MARKER_HOLD_FLAG;
    else
        plot.marker &= MARKER_TYPE_MASK;
    return 0;
}

int SetVisible(PlotDef& plot, int16_t value) {
    plot.visible = uint16_t(value);
    return 0;
}

void EmptyPlotValues(PlotDef& plot) {
    if (plot.divisions == 0 || plot.values == nullptr || plot.point_state == nullptr) return;
    const double empty = EmptyValue(plot);
    for (uint32_t i = 0; i <= plot.divisions; ++i) {
        plot.values[i] = empty;
        plot.point_state[i] = POINT_EMPTY;
    }
}

void BlankPlotCurve(PlotDef& plot) {
    if (plot.divisions == 0 || plot.curve == nullptr) return;
    const double empty = EmptyValue(plot);
    for (uint32_t i = 0; i <= plot.divisions; ++i) plot.curve[i] = empty;
}

void ResetComputedPoints(PlotDef& plot) {
    if (plot.divisions == 0) return;
    BlankPlotCurve(plot);
    if (plot.values == nullptr || plot.point_state == nullptr) return;
    const double empty = EmptyValue(plot);
    for (uint32_t i = 0; i <= plot.divisions; ++i) {
        if (plot.point_state[i] != POINT_SAMPLED) {
            plot.point_state[i] = POINT_EMPTY;
            plot.values[i] = empty;
        }
    }
}

}  // namespace duoplot
