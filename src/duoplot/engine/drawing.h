// drawing.h - sending a chart to every display client of it.
#pragma once

#include <cstdint>

#include "config/chart_model.h"
#include "engine/graphics_link.h"

namespace duoplot {

constexpr int SETUP_REFRESH = 1;
constexpr int SETUP_FULL = 3;
constexpr int SETUP_IF_CHANGED = 4;

int SendChartSetup(GraphicsLink& link, ChartDef& chart, int mode);
int SendChartClear(GraphicsLink& link, ChartDef& chart);
int SendXRange(GraphicsLink& link, ChartDef& chart);
int SendPoints(GraphicsLink& link, ChartDef& chart, uint32_t draw_mode);
uint16_t LimitColor(const ColorLimit* limits, uint32_t limit_count, double value);

}  // namespace duoplot
