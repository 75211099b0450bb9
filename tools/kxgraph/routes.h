// routes.h - the HTTP routes of the web viewer.
//
// Serves the page (compiled into the program), the list of graph objects,
// one event stream of complete frames per browser display, the operator
// controls (live/held, X pan, X zoom, close), a CSV download of the displayed
// frame and a status page with per-display counters. Requests with unknown
// charts or displays get 404, bad bodies or numbers 400, bodies over 4 KiB 413,
// a display beyond MAX_OPEN_DISPLAYS or a stream beyond the stream bounds 503. Every route has one named handler
// in routes.cpp; docs/viewer.md lists them with their answers.
#pragma once

#include <httplib.h>

#include "graph_state.h"
#include "http_gate.h"

namespace kxgraph {

constexpr size_t MAX_REQUEST_BODY = 4096;
// Requests served at a time (http_gate.h's workers); an event stream holds
// one of them for as long as it is open.
constexpr size_t HTTP_THREADS = 64;
// Event streams open at a time, per display and in all: the other workers
// are the reserve that keeps the page and the API answering.
constexpr size_t MAX_STREAMS_PER_DISPLAY = 4;
constexpr size_t MAX_STREAMS = 40;
static_assert(MAX_STREAMS + 16 <= HTTP_THREADS, "a reserve of workers for the page and the API");
// Open displays at a time.
constexpr size_t MAX_OPEN_DISPLAYS = 48;

// The front checks of the viewer's connections (http_gate.h).
GateLimits ViewerGateLimits();

// Installs every route of the viewer on SERVER.
void SetUpViewer(httplib::Server& server, GraphState& state);

}  // namespace kxgraph
