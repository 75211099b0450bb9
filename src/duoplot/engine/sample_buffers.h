// sample_buffers.h - setting plot values from tag arrays and retrieving them.
#pragma once

#include "config/chart_model.h"
#include "engine/graphics_link.h"

namespace duoplot {

int SetPlotValues(GraphicsLink& link, PlotDef& plot);
int RetrievePlotValues(GraphicsLink& link, PlotDef& plot);

// The grid point nearest to POSITION (halves away from zero) with the range
// test: 0 and *index set, 104 beyond point n, 103 below -0.5.
int PositionToPoint(double position, uint16_t n, uint32_t* index);

}  // namespace duoplot
