// pan_zoom.h - the X and Y windows of a chart and their outputs.
//
// Out-of-range percentages are clamped and applied; the range code tells the
// caller (codes 106..109, 130..133, 111 in result_codes.h).
#pragma once

#include <cstdint>

#include "config/chart_model.h"
#include "engine/graphics_link.h"

namespace duoplot {

int SetXZoom(ChartDef& chart, int32_t value, bool* changed);
int SetXPan(ChartDef& chart, int32_t value, bool* changed);
int ApplyYPan(GraphicsLink& link, ChartDef& chart, bool* changed);
int ApplyYZoom(GraphicsLink& link, ChartDef& chart, bool* changed);
int WriteXWindow(GraphicsLink& link, ChartDef& chart);
int WriteYWindows(GraphicsLink& link, ChartDef& chart);

}  // namespace duoplot
