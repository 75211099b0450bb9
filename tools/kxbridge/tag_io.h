// tag_io.h - frame entries to and from the kernel: the values of tags read
// in one call, and entries written in order, each run of plain or forced
// entries in one rt_write or rt_forced_write (so a trigger forced after its
// arrays lands after them, and waiters wake as for a local write).
#pragma once

#include <cstdint>
#include <vector>

#include "frame.h"

namespace kxbridge {

// Reads the values of TAGS into ENTRIES (tag and value set, flags and origin
// 0), in chunks of kTagIoChunk. 0 or the kernel's error number.
constexpr size_t kTagIoChunk = 4096;
int ReadEntries(int16_t id, const std::vector<TagRef>& tags, std::vector<TagEntry>* entries);

// Writes ENTRIES[i] for which KEEP(i) holds, in their order; an entry's
// forced bit is honoured unless PLAIN. 0 or the first kernel error number
// (the runs after a failed one are still written).
template <typename Keep>
int WriteEntries(int16_t id, const std::vector<TagEntry>& entries, Keep keep, bool plain);

// The non-template part: writes the COUNT entries of RUN as one call.
int WriteRun(int16_t id, const TagEntry* const* run, size_t count, bool forced);

template <typename Keep>
int WriteEntries(int16_t id, const std::vector<TagEntry>& entries, Keep keep, bool plain) {
    int result = 0;
    std::vector<const TagEntry*> run;
    bool run_forced = false;
    auto flush = [&] {
        if (run.empty()) return;
        const int r = WriteRun(id, run.data(), run.size(), run_forced);
        if (r != 0 && result == 0) result = r;
        run.clear();
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!keep(i)) continue;
        const bool forced = !plain && (entries[i].flags & kEntryForced) != 0;
        if (forced != run_forced || run.size() >= kTagIoChunk) {
            flush();
            run_forced = forced;
        }
        run.push_back(&entries[i]);
    }
    flush();
    return result;
}

}  // namespace kxbridge
