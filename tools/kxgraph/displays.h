// displays.h - the registry of browser displays.
//
// Each display is one client id of the chart server showing one graph
// object. Opening queues its activation, operating it queues a command, and
// closing queues its reset; the kernel thread posts what is queued (and is
// woken for it). A closed display is kept (the latest 256) for the status
// page, with its counters taken at the close. Every call here is made under
// the state's lock.
#pragma once

#include <memory>
#include <string>

#include "graph_state.h"

namespace kxgraph {

// Opens a display of GRAPH with a fresh client id and a fresh secret (from
// the system's random source); queues its activation.
std::shared_ptr<Display> OpenDisplay(GraphState& state, size_t graph);
// Queues a command for DISPLAY and remembers the mode, pan and zoom it sets.
void QueueCommand(GraphState& state, Display& display, uint32_t command, int32_t parameter);
// Closes the open display ID (nothing when there is none) and queues its reset.
void CloseDisplay(GraphState& state, const std::string& id);
// Closes every open display whose page has had no event stream for the grace time.
void CloseLostDisplays(GraphState& state);

// True when TEXT is the secret of D (compared in constant time).
bool SecretMatches(const Display& d, const std::string& text);

// The mode of GRAPH's chart: as last set, else as the chart server loads it
// (live without a mode tag, held with one).
ChartMode ChartModeOf(const GraphState& state, size_t graph);
// Records that GRAPH's chart is now live or held; every display of it and
// every event stream follow.
void SetChartMode(GraphState& state, size_t graph, bool live);

// The open display of CLIENT, or null.
Display* DisplayOfClient(GraphState& state, const ClientId& client);
// The counters of a display's draw messages (open or closed).
DisplayCounters CountersOf(const GraphState& state, const Display& display);

}  // namespace kxgraph
