// view_file.h - duoplot.view.json, what the viewer shows beside the charts
// (axis titles and units), from the [chart.view] sections of a chart
// configuration. The chart server never reads it; the CT files do not
// change with it.
//
//   {"version":1,"charts":[{"chart":"PUMP","view":"TESTSTAND","object":"PUMPCURVES",
//     "x_title":"Flow","x_unit":"m3/h","plots":{"HEAD":{"title":"Head","unit":"m"}}}]}
//
// A chart appears only when its [chart.view] sets something; only the keys
// set are written besides chart, view and object.
#pragma once

#include <string>

#include "ct_config.h"

namespace ctconfig {

constexpr const char* VIEW_FILE_NAME = "duoplot.view.json";

// The file's text (one JSON document and a newline).
std::string ViewFileText(const CompiledConfig& config);

}  // namespace ctconfig
