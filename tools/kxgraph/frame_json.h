// frame_json.h - a display's frame as the page reads it: JSON and CSV.
//
// FrameJson is the body of an event stream's "frame" event and of
// GET .../frame; its fields are listed in docs/viewer.md and only ever grow.
// Numbers that are not finite are written as null. FrameCsv is the
// displayed frame, one line per point (X from the chart's window tags, else
// the point's index), CRLF line ends, empty fields for empty points.
#pragma once

#include <string>

#include "graph_state.h"

namespace kxgraph {

// The frame of D (under the state's lock).
std::string FrameJson(const GraphState& state, const Display& d);
// The answer before the first frame: the display waits for the chart server.
std::string WaitingFrameJson(const GraphState& state, size_t graph);
std::string FrameCsv(const GraphState& state, const Display& d);
// A file name for the CSV of GRAPH: view and object, other characters as '_'.
std::string CsvFileName(const GraphState& state, size_t graph);

// A chart's mode as the page reads it: {"live":B,"version":N}.
std::string ModeJson(const ChartMode& mode);
// A plot's name from the configuration, or "plot N".
std::string PlotName(const GraphState& state, size_t graph, size_t plot);
// S as a JSON string: quotes, backslashes, control and non-ASCII bytes escaped.
void AppendJsonString(std::string& out, const std::string& s);

}  // namespace kxgraph
