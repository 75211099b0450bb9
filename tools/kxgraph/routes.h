// routes.h - the HTTP routes of the web viewer.
//
// Serves the page (compiled into the program), the list of graph objects,
// one event stream of complete frames per browser display, the operator
// controls (live/held, X pan, X zoom, close), a CSV download of the displayed
// frame and a status page with per-display counters. Requests with unknown
// charts or displays get 404, bad bodies or numbers 400, bodies over 4 KiB 413,
// a display beyond MAX_OPEN_DISPLAYS 503. Every route has one named handler
// in routes.cpp; docs/viewer.md lists them with their answers.
#pragma once

#include <httplib.h>

#include "graph_state.h"

namespace kxgraph {

constexpr size_t MAX_REQUEST_BODY = 4096;
// Open displays at a time: each holds one of the server's threads with its
// event stream, and the others must stay free for requests.
constexpr size_t MAX_OPEN_DISPLAYS = 48;
constexpr size_t HTTP_THREADS = 64;

// Installs every route of the viewer on SERVER.
void SetUpViewer(httplib::Server& server, GraphState& state);

}  // namespace kxgraph
