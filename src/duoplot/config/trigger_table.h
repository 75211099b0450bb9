// trigger_table.h - the watched tags and what a change of each one means.
//
// One process-wide table (g_triggers), filled by the loader and read-only
// afterwards. tags[] holds each distinct watched tag once, in the order of
// its first registration, and is handed as is to rt_change_wait; first[k] is
// the head of tag k's chain of entries, linked by next (0 ends a chain: entry
// 0 is always the head of its own chain). The command mailbox is registered
// first, so it is tags[0] and entries[0].
#pragma once

#include <cstdint>

#include "kxkernel.h"

namespace duoplot {

enum TriggerKind : uint32_t {
    TRIG_MAILBOX = 0,
    TRIG_CLEAR = 1,
    TRIG_PEN = 3,
    TRIG_MARKER = 4,
    TRIG_INTPOL = 5,
    TRIG_VISIBLE = 6,
    TRIG_SET_ON_Y = 7,
    TRIG_SET = 8,
    TRIG_RETRIEVE_ON_X = 9,
    TRIG_RETRIEVE = 10,
    TRIG_YRESET = 11,
    TRIG_READ = 12,
    TRIG_WRITE = 13,
    TRIG_YPAN = 14,
    TRIG_YZOOM = 15,
    TRIG_COLOR = 17,
    TRIG_LIMIT = 18,
};

struct TriggerEntry {
    uint32_t chart;  // position in the chart table
    uint32_t plot;   // plot number within the chart
    uint32_t extra;  // ColorLimit record number for TRIG_COLOR / TRIG_LIMIT
    uint32_t kind;   // a TriggerKind
    uint32_t next;   // next entry on the same tag; 0 ends the chain
};

struct TriggerTable {
    TriggerEntry* entries = nullptr;
    uint32_t entry_count = 0;
    TagRef* tags = nullptr;
    uint32_t tag_count = 0;
    uint32_t* first = nullptr;
    // Registration bookkeeping (RegisterTrigger only). last[k] is the tail of
    // tag k's chain; index is an open-addressing map from a tag to its
    // position + 1 (0 = free slot), index_size slots, a power of two. They make
    // registration linear in the number of entries while giving exactly the
    // tags[], first[] and chains that the linear search would.
    uint32_t entry_capacity = 0;
    uint32_t tag_capacity = 0;
    uint32_t* last = nullptr;
    uint32_t* index = nullptr;
    uint32_t index_size = 0;
};

extern TriggerTable g_triggers;

// Adds an entry for TAG: 0, or 9 when TAG is not a valid tag (nothing added).
// Out of memory prints "NOMEMORY" and ends the task.
uint32_t RegisterTrigger(TagRef tag, TriggerTable& table, uint32_t kind, uint32_t chart,
                         uint32_t plot, uint32_t extra);

// 1 when TAG is in TAGS (highest matching position into *position), else 0.
int FindTriggerTag(const TagRef* tags, uint32_t tag_count, TagRef tag, uint32_t* position);

// Frees the arrays of TABLE and empties it. The task never calls it (the
// table lives until the process ends); tests do.
void FreeTriggerTable(TriggerTable& table);

}  // namespace duoplot
