// event_log.h - kxmqtt's log lines on stderr, rate limited per kind, each
// with the tools' time stamp.
//
// A line of a given key is printed at most once per kLogPauseMs; the lines
// held back meanwhile are counted and the count shown with the next one
// (held_log.h).
// Nothing logged ever holds a password.
#pragma once

#include <cstdint>
#include <string>

#include "held_log.h"

namespace kxmqtt {

constexpr int64_t kLogPauseMs = 10000;

class EventLog {
  public:
    // Prints "STAMP kxmqtt: TEXT" (the tools' stamp, log_line.h) unless a
    // line of KEY was printed within the pause.
    void Note(const std::string& key, const std::string& text, int64_t now_ms);
    // Prints at once, whatever came before.
    static void Always(const std::string& text);

  private:
    kxtools::HeldLog held_{kLogPauseMs};
};

}  // namespace kxmqtt
