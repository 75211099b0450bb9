// bridge_log.cpp - kxbridge's rate-limited log lines (see bridge_log.h).
#include "bridge_log.h"

#include <chrono>
#include <cstdio>

#include "log_line.h"

namespace kxbridge {

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void BridgeLog::Always(const std::string& text) {
    kxtools::LogLine(stderr, "kxbridge", text);
}

void BridgeLog::Note(const std::string& key, const std::string& text) {
    // Numbers (offsets, counts, seqs) do not make a kind of its own.
    std::string kind;
    for (char ch : key)
        if (ch < '0' || ch > '9') kind += ch;
    if (auto line = held_.Pass(kind, text, NowNs() / 1000000)) Always(*line);
}

}  // namespace kxbridge
