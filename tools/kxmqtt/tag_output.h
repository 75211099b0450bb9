// tag_output.h - values for kernel tags, converted by the tag's type and
// written in as few kernel calls as their order allows.
//
// Numbers go through the platform's one conversion of a double to a tag's
// own form (kxtools' tag_value.h: rounding and clamping by type); a number that the tag cannot
// hold (an analog or long tag out of range, a digital tag given other than
// 0 or 1) is clamped by that conversion and counted. Text goes to message
// tags only, cut to the tag's capacity at a character boundary. Updates are
// written in the order they were added: plain writes in one rt_write, a
// forced write (a trigger) as its own rt_forced_write after everything
// before it.
#pragma once

#include <cstdint>
#include <string>
#include <iterator>
#include <vector>

#include "kxkernel.h"

namespace kxmqtt {

struct TagUpdate {
    TagRef tag{KX_NO_TAG, KX_NO_TAG};
    bool is_text = false;  // text for a message tag, else a number
    double number = 0;
    std::string text;
    bool forced = false;   // rt_forced_write: seen as a change whatever the value
};

// What the bridge counts; also written to the four long tags from
// [mqtt] counters_tag on, in this order.
struct MqttCounters {
    int64_t dropped = 0;   // payloads or values not taken (malformed, unknown, misfit)
    int64_t clamped = 0;   // numbers clamped into their tag's range
    int64_t refused = 0;   // commands refused (not writable, unknown)
    int64_t rebirths = 0;  // rebirth requests sent
};

// Whether the number V fits a tag of TYPE without clamping.
bool FitsTagType(uint16_t type, double v);

// Cuts TEXT to at most MAX bytes without splitting a UTF-8 character.
std::string CutText(const std::string& text, size_t max);

class TagOutput {
  public:
    void Add(TagUpdate update) { pending_.push_back(std::move(update)); }
    // Adds all of UPDATES (moved from), in their order.
    void AddAll(std::vector<TagUpdate>& updates) {
        pending_.insert(pending_.end(), std::make_move_iterator(updates.begin()),
                        std::make_move_iterator(updates.end()));
    }
    bool empty() const { return pending_.empty(); }
    // Converts and writes everything added, in order, as task ID. 0, or the
    // kernel's error number of the first call that failed (the writes after
    // it are dropped too). Clamped numbers are added to COUNTERS.
    int Flush(int16_t id, MqttCounters* counters);

  private:
    std::vector<TagUpdate> pending_;
    std::vector<TagRef> refs_;
    std::vector<unsigned char> values_;
    std::vector<std::string> texts_;
};

}  // namespace kxmqtt
