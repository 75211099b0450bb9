// bridge_log.cpp - rate-limited log lines (see bridge_log.h).
#include "bridge_log.h"

#include <chrono>
#include <cstdio>

namespace kxbridge {

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void BridgeLog::Always(const std::string& text) {
    std::fprintf(stderr, "kxbridge: %s\n", text.c_str());
    std::fflush(stderr);
}

void BridgeLog::Note(const std::string& key, const std::string& text) {
    const int64_t now_ms = NowNs() / 1000000;
    // Numbers (offsets, counts, seqs) do not make a kind of its own.
    std::string kind;
    for (char ch : key)
        if (ch < '0' || ch > '9') kind += ch;
    std::lock_guard<std::mutex> hold(lock_);
    if (entries_.size() > 10000) entries_.clear();  // keys come from outside: stay bounded
    auto [it, fresh] = entries_.try_emplace(kind);
    Entry& e = it->second;
    if (!fresh && now_ms - e.last_ms < kLogPauseMs) {
        ++e.held;
        return;
    }
    Always(e.held > 0 ? text + " (" + std::to_string(e.held) + " more like this held back)" : text);
    e.last_ms = now_ms;
    e.held = 0;
}

}  // namespace kxbridge
