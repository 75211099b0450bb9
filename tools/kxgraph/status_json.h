// status_json.h - the chart list and the status answers of the viewer.
//
// ChartsJson lists the graph objects of the configuration (GET /api/charts);
// StatusJson holds the task's counters and every open and recently closed
// display (GET /api/status); StatusPage renders it as the HTML status page.
// Their fields are listed in docs/viewer.md and only ever grow.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "graph_state.h"

namespace kxgraph {

std::string ChartsJson(const GraphState& state);
// Under the state's lock.
nlohmann::json StatusJson(const GraphState& state);
std::string StatusPage(const nlohmann::json& status);

}  // namespace kxgraph
