// setters.h - the plot setting triggers and the point buffer resets.
//
// Setters normalise any 16-bit value into the range the draw messages carry
// and cannot fail. The resets work on entries 0 .. divisions of a plot's
// buffers and do nothing when divisions is 0.
#pragma once

#include <cstdint>

#include "config/chart_model.h"

namespace duoplot {

int SetPen(PlotDef& plot, int16_t* value);     // -> 0..6, or 96 for 7 and above
int SetMarker(PlotDef& plot, int16_t* value);  // -> 0..8, + 0x20 for hold methods
int SetInterpolation(PlotDef& plot, int16_t value);  // two-digit setting -> interpolation word
int SetVisible(PlotDef& plot, int16_t value);

void EmptyPlotValues(PlotDef& plot);      // values = empty value, states POINT_EMPTY
void BlankPlotCurve(PlotDef& plot);       // curve = empty value
void ResetComputedPoints(PlotDef& plot);  // curve blanked; non-sampled points emptied

}  // namespace duoplot
