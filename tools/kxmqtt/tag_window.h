// tag_window.h - live (x, y) pairs into the X/Y arrays a chart is set from.
//
// Whenever a message (or a batch of other tasks' changes) updated the
// window's x or y tag, the pair of their current values is appended; the
// last `length` pairs are kept, oldest first. An update of the chart writes
// the number of pairs to the count tag, the X values to x_array and the
// tags after it, the Y values likewise, then forces the trigger to 1 - at
// most once per `every` (a time), or once per `every` new pairs. Pairs
// appended after an update always reach a later one.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "mqtt_config.h"
#include "tag_output.h"

namespace kxmqtt {

struct Window {
    WindowConfig config;
    double x = 0, y = 0;
    bool has_x = false, has_y = false;
    bool touched = false;        // x or y updated since the last Sample
    std::deque<std::pair<double, double>> pairs;
    uint32_t new_pairs = 0;      // appended since the last update of the chart
    int64_t last_update_ms = -1000000000;
    int64_t updates = 0;         // triggers forced
};

void WindowInit(Window* w, const WindowConfig& config);

// Takes the value stored into TAG, when TAG is the window's x or y.
void WindowInput(Window* w, TagRef tag, double stored);

// Appends the current pair when x or y was touched and both are known.
void WindowSample(Window* w);

// Adds the chart update to OUT when one is due at NOW_MS; true if added.
bool WindowUpdate(Window* w, int64_t now_ms, TagOutput* out);

// Milliseconds from NOW_MS until an update falls due (-1: none waiting).
int64_t WindowWait(const Window& w, int64_t now_ms);

}  // namespace kxmqtt
