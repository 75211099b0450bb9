// plot_file.h - saving a plot's points to a data file and restoring them.
#pragma once

#include "config/chart_model.h"
#include "frame/task.h"

namespace duoplot {

int WritePlotFile(TaskContext& ctx, PlotDef& plot);
int ReadPlotFile(TaskContext& ctx, PlotDef& plot);

}  // namespace duoplot
