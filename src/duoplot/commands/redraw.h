// redraw.h - the redraw pass at the end of every cycle of the main loop.
#pragma once

#include "engine/graphics_link.h"
#include "frame/task.h"

namespace duoplot {

void RedrawCharts(TaskContext& ctx, GraphicsLink& link);

}  // namespace duoplot
