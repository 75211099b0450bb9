// held_log.h - rate limiting a tool's log lines per kind.
//
// A line of a given kind passes at most once per pause; the lines held back
// meanwhile are counted and the count is added to the next one that passes,
// so a peer sending garbage cannot flood the log. At most 10000 kinds are
// remembered (kinds may come from outside); past that the memory starts
// afresh. Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kxtools {

class HeldLog {
  public:
    explicit HeldLog(int64_t pause_ms) : pause_ms_(pause_ms) {}

    // TEXT (with " (N more like this held back)" when N were) if a line of
    // KIND may be printed at NOW_MS, else nothing.
    std::optional<std::string> Pass(const std::string& kind, const std::string& text, int64_t now_ms);

  private:
    struct Entry {
        int64_t last_ms = 0;
        int64_t held = 0;
    };
    const int64_t pause_ms_;
    std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kxtools
