// journal.h - the change journal of a region: the writes of chosen tags, in
// the order their writers added them, for one reading task (a bridge).
//
// Writers never wait: an entry is claimed by one atomic add on the head and
// published by the final store of its number (a seqlock per entry), so a
// reader that finds a number other than the one it expects knows the entry
// was overwritten. The reader sleeps on its slot's futex word and is woken
// by the writer of the entry it waits for. The contract of the calls is
// that of kx_journal_* in kxkernel_private.h; results are 0 or KX_E*.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/region.h"
#include "kxkernel_private.h"

namespace kx {

constexpr uint32_t KX_JOURNAL_ENTRIES = 65536;  // a power of two

// One entry: seq = its number (0 while being written), body = tag type,
// index, writer id and flags, 16 bits each from the lowest.
struct JournalEntry {
    std::atomic<uint64_t> seq;
    std::atomic<uint64_t> body;
};

// At RegionHeader::journal_offset: this header, then the tag bitmap (one bit
// per tag, by its TagFlags position; bit_words words), then the entries.
struct JournalHeader {
    alignas(64) std::atomic<uint64_t> head;  // entries ever claimed
    alignas(64) std::atomic<int32_t> owner;  // the reading task's id; 0 = none
    uint32_t bit_words;
};

// Bytes of the journal of a region of TOTAL_TAGS tags.
uint64_t JournalBytes(uint32_t total_tags);
// Formats the zeroed journal of a region being formatted.
void JournalFormat(Region r);

// Adds an entry for tag T, just stored by the task in SLOT (-1: the kernel),
// when T is journaled and a reader is there.
void JournalNote(Region r, int slot, TagRef t, bool forced);

int JournalOpen(Region r, int32_t id, const KxTagRange* ranges, int count, uint64_t* cursor);
// SLOT is ID's. Ends on the kernel going away (region closing or *LOST).
int JournalRead(Region r, int32_t id, int slot, uint64_t* cursor, KxJournalEntry* entries,
                int capacity, int* count, int64_t deadline_ns, const std::atomic<uint32_t>* lost);
int JournalClose(Region r, int32_t id);

}  // namespace kx
