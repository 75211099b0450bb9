// held_log.cpp - rate limiting a tool's log lines per kind (see held_log.h).
#include "held_log.h"

namespace kxtools {

std::optional<std::string> HeldLog::Pass(const std::string& kind, const std::string& text, int64_t now_ms) {
    std::lock_guard<std::mutex> hold(lock_);
    if (entries_.size() > 10000) entries_.clear();
    auto [it, fresh] = entries_.try_emplace(kind);
    Entry& e = it->second;
    if (!fresh && now_ms - e.last_ms < pause_ms_) {
        ++e.held;
        return std::nullopt;
    }
    std::string line = e.held > 0 ? text + " (" + std::to_string(e.held) + " more like this held back)" : text;
    e.last_ms = now_ms;
    e.held = 0;
    return line;
}

}  // namespace kxtools
