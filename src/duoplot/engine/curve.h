// curve.h - filling the points between samples by the plot's interpolation.
#pragma once

#include "config/chart_model.h"

namespace duoplot {

// Works in place on values and point_state; POINT_SAMPLED points never
// change; always returns 0.
int ComputeCurve(PlotDef& plot);

}  // namespace duoplot
