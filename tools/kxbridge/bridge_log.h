// bridge_log.h - kxbridge's log lines on stderr, rate limited per kind.
//
// A line of a given key (its digits left out) is printed at most once per
// kLogPauseMs; the lines
// held back meanwhile are counted and the count shown with the next one, so
// a peer sending garbage cannot flood the log. Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kxbridge {

constexpr int64_t kLogPauseMs = 5000;

class BridgeLog {
  public:
    // Prints "kxbridge: TEXT" unless a line of KEY was printed within the pause.
    void Note(const std::string& key, const std::string& text);
    // Prints at once.
    static void Always(const std::string& text);

  private:
    struct Entry {
        int64_t last_ms = 0;
        int64_t held = 0;
    };
    std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
};

// Monotonic clock in nanoseconds.
int64_t NowNs();

}  // namespace kxbridge
