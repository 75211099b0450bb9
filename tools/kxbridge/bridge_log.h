// bridge_log.h - kxbridge's log lines on stderr, rate limited per kind, each
// with the tools' time stamp (log_line.h).
//
// A line of a given key (its digits left out) is printed at most once per
// kLogPauseMs; the lines held back meanwhile are counted and the count shown
// with the next one (held_log.h), so a peer sending garbage cannot flood the
// log. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "held_log.h"

namespace kxbridge {

constexpr int64_t kLogPauseMs = 5000;

class BridgeLog {
  public:
    // Prints "STAMP kxbridge: TEXT" unless a line of KEY was printed within the pause.
    void Note(const std::string& key, const std::string& text);
    // Prints at once.
    static void Always(const std::string& text);

  private:
    kxtools::HeldLog held_{kLogPauseMs};
};

// Monotonic clock in nanoseconds.
int64_t NowNs();

}  // namespace kxbridge
