// command_loop.h - the main loop, trigger dispatch and the completion pass.
#pragma once

#include <cstdint>

#include "config/chart_model.h"
#include "frame/task.h"

namespace duoplot {

// Waits for trigger changes and handles them; returns 1 when the task must end.
int RunCommandLoop(TaskContext& ctx);

// Marks a displayed, live chart for an update redraw.
void RequestUpdate(ChartDef& chart);

}  // namespace duoplot
