// sample_buffers.h - setting plot values from tag arrays and retrieving them.
//
// Both operations map X values onto the plot's grid points 0 .. divisions
// and never touch an index outside that range. Every work array they
// allocate is released on every exit. Results: 0, 2 (no memory), 9 (a Y tag
// of a set is not a number tag), 103/104 (the last refused entry), 110 (a
// count that is not positive), or a kernel error number.
#pragma once

#include <cstdint>

#include "config/chart_model.h"
#include "engine/graphics_link.h"

namespace duoplot {

int SetPlotValues(GraphicsLink& link, PlotDef& plot);
int RetrievePlotValues(GraphicsLink& link, PlotDef& plot);

// The grid point nearest to POSITION (halves away from zero) with the range
// test: 0 and *index set, 104 beyond point n, 103 below -0.5. A NaN position
// is refused with 104.
int PositionToPoint(double position, uint16_t n, uint32_t* index);

}  // namespace duoplot
