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

// A 16-bit value of any tag. Digital, analog and mailbox tags are taken as
// they are, long tags by their low 16 bits; float and message tags by their
// number truncated toward zero and limited to the 16-bit range. 0, 9 (not a
// valid tag, or no number), or the kernel's error number.
int ReadTagAsInt16(int16_t task_id, TagRef tag, int16_t* value);
// The same, taken as unsigned: digital, analog, mailbox and long tags by
// their (low) 16 bits, float and message tags by their number truncated
// toward zero and limited to 0 .. 65535.
int ReadTagAsUint16(int16_t task_id, TagRef tag, uint16_t* value);

// Writes VALUE to TAG in the tag's own form (rt_forced_write when FORCED,
// else rt_write). 0, 9 (not a valid tag) or the kernel's error number.
int WriteInt16ToTag(int16_t task_id, TagRef tag, int16_t value, bool forced);

}  // namespace duoplot
