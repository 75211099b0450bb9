// tag_output.cpp - converting and writing TagUpdates.
#include "tag_output.h"

#include <cmath>
#include <cstring>

#include "tag_value.h"

namespace kxmqtt {

// Turns queued tag updates into the packed bytes the kernel calls take, and writes them in order.
// Flush walks the queue in runs of equal forced flag, converts each run into parallel lists of
// tags and values, and makes one kernel call per run that has anything to write. The range check
// here only feeds the clamped counter, and CutText keeps message texts within capacity. The lists
// are members reused from run to run, so one TagOutput serves one Flush at a time.
bool FitsTagType(uint16_t type, double v) {
    switch (type) {
        case KX_DIGITAL: return v == 0 || v == 1;
        // The bounds lie half a unit outside the 16-bit range, leaving room for rounding: 32767.4
        // fits, 32767.5 does not. NaN fails both comparisons and so counts as not fitting.
        case KX_ANALOG: return v >= -32768.5 && v < 32767.5;
        case KX_LONG: return v >= -2147483648.5 && v < 2147483647.5;
        default: return true;
    }
}

std::string CutText(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    // text[end] is the first byte left out. While it is a UTF-8 continuation byte the cut would
    // split a character, so it moves back: "aé" is three bytes, and with max 2 the result is "a".
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

int TagOutput::Flush(int16_t id, MqttCounters* counters) {
    int result = 0;
    size_t i = 0;
    while (i < pending_.size() && result == 0) {
        const bool forced = pending_[i].forced;
        refs_.clear();
        values_.clear();
        texts_.clear();
        std::vector<size_t> text_at;  // offsets of message records in values_
        size_t j = i;
        // The run ends where the forced flag changes, because plain and forced writes go through
        // different kernel calls and may not overtake each other.
        for (; j < pending_.size() && pending_[j].forced == forced; ++j) {
            const TagUpdate& u = pending_[j];
            unsigned char value[24];
            size_t size = 0;
            if (u.tag.type == KX_FLOAT && !u.is_text) {
                // A float tag takes the double unchanged.
                refs_.push_back(u.tag);
                const auto* bytes = reinterpret_cast<const unsigned char*>(&u.number);
                values_.insert(values_.end(), bytes, bytes + sizeof u.number);
                continue;
            }
            if (u.is_text && u.tag.type != KX_MESSAGE) continue;  // the mappings never do
            kxtools::TagValue v;
            if (u.is_text) {
                v.type = KX_MESSAGE;
                v.text = CutText(u.text, KX_MESSAGE_CAPACITY);
            } else {
                if (!FitsTagType(u.tag.type, u.number)) ++counters->clamped;
                // An update skipped here adds neither a tag nor bytes, which keeps refs_ and
                // values_ in step.
                if (kxtools::TagValueFromDouble(u.tag.type, u.number, v) != 0) continue;
            }
            switch (u.tag.type) {
                case KX_MESSAGE: {
                    texts_.push_back(std::move(v.text));
                    // The text pointer stays null for now: texts_ may still grow and move its
                    // strings, which would leave an earlier pointer dangling. Only the offset of
                    // the record is noted.
                    KxMessageValue record{nullptr, 0, static_cast<uint16_t>(texts_.back().size())};
                    text_at.push_back(values_.size());
                    std::memcpy(value, &record, sizeof record);
                    size = sizeof record;
                    break;
                }
                case KX_FLOAT:
                    std::memcpy(value, &v.real, sizeof v.real);
                    size = sizeof v.real;
                    break;
                case KX_LONG: {
                    const int32_t i = static_cast<int32_t>(v.integer);
                    std::memcpy(value, &i, sizeof i);
                    size = sizeof i;
                    break;
                }
                default: {
                    const int16_t i = static_cast<int16_t>(v.integer);
                    std::memcpy(value, &i, sizeof i);
                    size = sizeof i;
                    break;
                }
            }
            refs_.push_back(u.tag);
            values_.insert(values_.end(), value, value + size);
        }
        // The texts are final now: point the message records at them.
        for (size_t k = 0; k < text_at.size(); ++k) {
            KxMessageValue record;
            // Records sit at arbitrary byte offsets among other values, so they are copied out and
            // back instead of being accessed in place.
            std::memcpy(&record, values_.data() + text_at[k], sizeof record);
            record.text = texts_[k].data();
            std::memcpy(values_.data() + text_at[k], &record, sizeof record);
        }
        if (!refs_.empty()) {
            const int rc = forced ? rt_forced_write(id, refs_.data(), static_cast<int>(refs_.size()),
                                                    values_.data())
                                  : rt_write(id, refs_.data(), static_cast<int>(refs_.size()),
                                             values_.data());
            if (rc != 0) result = rt_errno(id);
        }
        i = j;
    }
    // The queue is emptied after a failure too, so a later Flush does not repeat these updates.
    pending_.clear();
    return result;
}

}  // namespace kxmqtt
