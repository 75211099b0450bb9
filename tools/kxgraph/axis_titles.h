// axis_titles.h - the viewer's side file duoplot.view.json beside the chart
// server's CT file (written by ctbuild from the [chart.view] sections):
// axis titles and units per chart, for the page only.
//
//   {"version":1,"charts":[{"chart":"PUMP","view":"TESTSTAND","object":"PUMPCURVES",
//     "x_title":"Flow","x_unit":"m3/h","plots":{"HEAD":{"title":"Head","unit":"m"}}}]}
//
// A missing file means no titles. A broken file, or an entry that is not as
// above, gives a warning naming the file (and the line and column, or the
// entry) and is left out; the rest is kept. Texts are cut to MAX_VIEW_TEXT bytes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "ct_tables.h"

namespace kxgraph {

constexpr const char* VIEW_FILE_NAME = "duoplot.view.json";
constexpr size_t MAX_VIEW_TEXT = 120;
constexpr size_t MAX_VIEW_FILE = 1 << 20;

// The view file beside CT_PATH.
std::string ViewFilePath(const std::string& ct_path);

// Reads PATH and matches its entries to CONFIG's graph objects by view and
// object: OUT maps a graph object's position to its entry as JSON
// ({"x_title","x_unit","plots":{NAME:{"title","unit"}}}, only the keys set).
// Every problem found is appended to WARNINGS.
void ReadViewFile(const std::string& path, const ChartServerConfig& config,
                  std::map<size_t, std::string>& out, std::vector<std::string>& warnings);
// The same from the file's text (tests).
void ParseViewFile(const std::string& text, const std::string& path, const ChartServerConfig& config,
                   std::map<size_t, std::string>& out, std::vector<std::string>& warnings);

}  // namespace kxgraph
