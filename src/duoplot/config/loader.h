// loader.h - loading the chart configuration at start-up.
#pragma once

#include "frame/task.h"

namespace duoplot {

// Loads charts, plots, colour limits and triggers, and opens the graphics
// link. Returns only on success; any failure prints its keyed message with
// status 0 and ends the task with exit code 1.
void LoadChartConfiguration(TaskContext& ctx);

}  // namespace duoplot
