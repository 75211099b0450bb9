// event_log.cpp - kxmqtt's rate-limited log lines (see event_log.h).
#include "event_log.h"

#include <cstdio>

#include "log_line.h"

namespace kxmqtt {

void EventLog::Always(const std::string& text) {
    kxtools::LogLine(stderr, "kxmqtt", text);
}

void EventLog::Note(const std::string& key, const std::string& text, int64_t now_ms) {
    if (auto line = held_.Pass(key, text, now_ms)) Always(*line);
}

}  // namespace kxmqtt
