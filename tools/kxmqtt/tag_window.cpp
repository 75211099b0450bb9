// tag_window.cpp - the pairs of a window and the updates of its chart.
#include "tag_window.h"

namespace kxmqtt {

// Collects pairs of two tag values and queues them as array writes for a chart. WindowInput stores
// the latest x and y, WindowSample turns them into a pair, and WindowUpdate queues the whole
// window once WindowWait returns 0. They are meant to run in that order, since each works on the
// state the one before left in the Window.
void WindowInit(Window* w, const WindowConfig& config) {
    *w = Window{};
    w->config = config;
}

void WindowInput(Window* w, TagRef tag, double stored) {
    if (tag.type == w->config.x.type && tag.index == w->config.x.index) {
        w->x = stored;
        w->has_x = w->touched = true;
    }
    if (tag.type == w->config.y.type && tag.index == w->config.y.index) {
        w->y = stored;
        w->has_y = w->touched = true;
    }
}

void WindowSample(Window* w) {
    if (!w->touched || !w->has_x || !w->has_y) return;
    // Cleared only when a pair is appended, so a touch made before the other axis is known still
    // counts later.
    w->touched = false;
    w->pairs.emplace_back(w->x, w->y);
    while (w->pairs.size() > w->config.length) w->pairs.pop_front();
    ++w->new_pairs;
}

int64_t WindowWait(const Window& w, int64_t now_ms) {
    if (w.new_pairs == 0) return -1;
    // A pair count takes precedence over the time interval, and then no deadline is reported.
    if (w.config.every_pairs > 0) return w.new_pairs >= w.config.every_pairs ? 0 : -1;
    // With the last update at 1000, every_ms 500 and now 1200, the wait is 300.
    const int64_t due = w.last_update_ms + w.config.every_ms;
    return due <= now_ms ? 0 : due - now_ms;
}

bool WindowUpdate(Window* w, int64_t now_ms, TagOutput* out) {
    if (WindowWait(*w, now_ms) != 0) return false;
    const WindowConfig& c = w->config;
    const size_t n = w->pairs.size();
    out->Add({c.count, false, static_cast<double>(n), "", false});
    for (size_t i = 0; i < n; ++i)
        out->Add({TagRef{c.x_array.type, static_cast<uint16_t>(c.x_array.index + i)}, false,
                  w->pairs[i].first, "", false});
    for (size_t i = 0; i < n; ++i)
        out->Add({TagRef{c.y_array.type, static_cast<uint16_t>(c.y_array.index + i)}, false,
                  w->pairs[i].second, "", false});
    // Queued last, so that the count and both arrays are written before the trigger fires.
    out->Add({c.trigger, false, 1, "", true});
    w->new_pairs = 0;
    w->last_update_ms = now_ms;
    ++w->updates;
    return true;
}

}  // namespace kxmqtt
