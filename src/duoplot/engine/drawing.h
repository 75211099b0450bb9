// drawing.h - sending a chart to every display client of it.
//
// Each operation addresses every client of the chart in list order through
// the graphics link. Results: 0, 111 (no plots), 113 (no clients), or the
// kernel's error number after a failed send (SendXRange: the last failed
// send's; it goes on with the next client, the others stop at once).
#pragma once

#include <cstdint>

#include "config/chart_model.h"
#include "engine/graphics_link.h"

namespace duoplot {

// Setup modes; SETUP_CHANGED is what SETUP_IF_CHANGED becomes once a plot's
// pen or visibility differs from what was last sent.
constexpr int SETUP_REFRESH = 1;
constexpr int SETUP_FULL = 3;
constexpr int SETUP_IF_CHANGED = 4;
constexpr int SETUP_CHANGED = 5;

// Draw modes of SendPoints (the chart's draw_request).
constexpr uint32_t DRAW_HELD = 0;     // send curve as it stands
constexpr uint32_t DRAW_REFRESH = 1;  // refresh curve from values first (visible plots)
constexpr uint32_t DRAW_BLANK = 2;    // every point empty

int SendChartSetup(GraphicsLink& link, ChartDef& chart, int mode);
int SendChartClear(GraphicsLink& link, ChartDef& chart);
int SendXRange(GraphicsLink& link, ChartDef& chart);
int SendPoints(GraphicsLink& link, ChartDef& chart, uint32_t draw_mode);

// The colour of the band with the greatest limit at or below VALUE (the
// later of equal limits); 0 when none applies or there is no table.
uint16_t LimitColor(const ColorLimit* limits, uint32_t limit_count, double value);

}  // namespace duoplot
