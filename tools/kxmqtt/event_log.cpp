// event_log.cpp - rate-limited log lines.
#include "event_log.h"

#include <cstdio>

#include "log_line.h"

namespace kxmqtt {

void EventLog::Always(const std::string& text) {
    kxtools::LogLine(stderr, "kxmqtt", text);
}

void EventLog::Note(const std::string& key, const std::string& text, int64_t now_ms) {
    if (entries_.size() > 10000) entries_.clear();  // keys come from outside: stay bounded
    auto [it, fresh] = entries_.try_emplace(key);
    Entry& e = it->second;
    if (!fresh && now_ms - e.last_ms < kLogPauseMs) {
        ++e.held;
        return;
    }
    if (e.held > 0)
        Always(text + " (" + std::to_string(e.held) + " more like this held back)");
    else
        Always(text);
    e.last_ms = now_ms;
    e.held = 0;
}

}  // namespace kxmqtt
