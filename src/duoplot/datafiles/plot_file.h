// plot_file.h - saving a plot's points to a data file and restoring them.
//
// File layout (little-endian, no gaps): u32 data length in bytes, then X/Y
// pairs in the element type of the plot's file_type: 0 or 1 signed 16-bit,
// 2 IEEE double, 4 signed 32-bit. Pairs are written in ascending grid order.
//
// Results: 0; 103/104 a stored X outside the grid; 150 open; 151 close
// (wins over any earlier failure); 152 short read; 153 write; 154 bad data
// length, or a file_type without element type (nothing touched); the codes
// of BuildDataFileName. Nothing is printed.
//
// A save writes the new file beside the old one under a new name of its own
// (created exclusively, with the old file's owner and mode), flushes every
// pair, syncs and closes it, then renames it over the old file: a failed
// save leaves the previous file as it was and removes the new one. It
// succeeds exactly where "wb" on the path would and fails with 150 where
// "wb" would fail; a symbolic link is written through (the file it points
// at is replaced, the link stays); where the replacement could not keep
// what "wb" keeps (see data_file_ops.h) the file is written in place with
// "wb". No room for the new file: 153, the old file stays. A restore empties
// the plot first and marks every restored point POINT_SAMPLED; on 103, 104
// or 152 the points read before the failure stay. All file access goes
// through data_file_ops.h.
#pragma once

#include <cstdint>

#include "config/chart_model.h"
#include "frame/task.h"

namespace duoplot {

int WritePlotFile(TaskContext& ctx, PlotDef& plot);
int ReadPlotFile(TaskContext& ctx, PlotDef& plot);

// Size of one element for FILE_TYPE (2, 8 or 4); 0 when it has none.
uint32_t DataElementSize(uint16_t file_type);

// The integer part of V saturated to 64 bits (NaN gives 0); integer
// elements keep its low 16 or 32 bits.
int64_t SaturatedIntegerPart(double v);

}  // namespace duoplot
