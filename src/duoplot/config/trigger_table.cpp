// trigger_table.cpp - registering watched tags and finding them again.
#include "config/trigger_table.h"

#include <cstdlib>

#include "frame/messages.h"
#include "frame/result_codes.h"
#include "frame/task.h"

namespace duoplot {

// Maps each watched tag to the chain of entries that a change of it stands for. RegisterTrigger
// checks the tag, looks it up through a hash index, makes all the room it needs and only then
// links the new entry, either at the tail of the tag's chain or as the head of a new one.
// FindTriggerTag works on a bare tag array without the index, so it also serves lists that are not
// part of a table.
TriggerTable g_triggers;

namespace {

[[noreturn]] void FatalNoMemory() {
    PrintMessage(g_task, "NOMEMORY", STATUS_STOPPED);
    TaskExit(g_task, 1);
}

uint32_t TagKey(TagRef tag) { return (uint32_t(tag.type) << 16) | tag.index; }

uint32_t TagHash(TagRef tag) {
    // The multiplication spreads the key into the high bits; the shift folds them back into the
    // low bits, the ones the slot mask keeps.
    uint32_t h = TagKey(tag) * 0x9E3779B1u;
    return h ^ (h >> 15);
}

// Grows ARRAY to hold at least NEEDED elements of SIZE bytes (doubling).
template <class T>
void GrowArray(T*& array, uint32_t& capacity, uint32_t needed) {
    if (needed <= capacity) return;
    // Capacity goes 0, 16, 32 and so on, so repeated single additions cost few reallocations. New
    // elements are left uninitialised.
    uint64_t wanted = capacity == 0 ? 16 : uint64_t(capacity) * 2;
    if (wanted < needed) wanted = needed;
    if (wanted > 0xFFFFFFFFu) wanted = 0xFFFFFFFFu;
    void* grown = std::realloc(array, size_t(wanted) * sizeof(T));
    if (grown == nullptr) FatalNoMemory();
    array = static_cast<T*>(grown);
    capacity = uint32_t(wanted);
}

// Position of TAG through the index, or -1.
int64_t IndexFind(const TriggerTable& table, TagRef tag) {
    if (table.index_size == 0) return -1;
    uint32_t mask = table.index_size - 1;
    // Linear probing ends because IndexReserve keeps at least half the slots free, and since no
    // tag is ever removed singly, a free slot proves the tag absent.
    for (uint32_t slot = TagHash(tag) & mask;; slot = (slot + 1) & mask) {
        uint32_t held = table.index[slot];
        if (held == 0) return -1;
        if (TagKey(table.tags[held - 1]) == TagKey(tag)) return held - 1;
    }
}

void IndexInsert(uint32_t* index, uint32_t size, TagRef tag, uint32_t position) {
    uint32_t mask = size - 1;
    uint32_t slot = TagHash(tag) & mask;
    while (index[slot] != 0) slot = (slot + 1) & mask;
    index[slot] = position + 1;
}

// Keeps the index at most half full once TAGS holds NEEDED tags.
void IndexReserve(TriggerTable& table, uint32_t needed) {
    // 64 slots serve 32 tags; the 33rd needs 66, so the index doubles to 128.
    if (uint64_t(needed) * 2 <= table.index_size) return;
    uint64_t size = table.index_size == 0 ? 64 : uint64_t(table.index_size) * 2;
    while (size < uint64_t(needed) * 2) size *= 2;
    if (size > 0x80000000u) FatalNoMemory();
    auto* index = static_cast<uint32_t*>(std::calloc(size_t(size), sizeof(uint32_t)));
    if (index == nullptr) FatalNoMemory();
    // A slot depends on the mask, so every tag is placed anew; its position in tags stays the
    // same.
    for (uint32_t k = 0; k < table.tag_count; ++k)
        IndexInsert(index, uint32_t(size), table.tags[k], k);
    std::free(table.index);
    table.index = index;
    table.index_size = uint32_t(size);
}

}  // namespace

uint32_t RegisterTrigger(TagRef tag, TriggerTable& table, uint32_t kind, uint32_t chart,
                         uint32_t plot, uint32_t extra) {
    uint16_t type = 0;
    if (rt_get_tag_types(&tag, 1, &type, nullptr) != 0) return RC_BAD_TAG;
    // At this count, adding one would wrap to 0 and GrowArray would see nothing to grow.
    if (table.entry_count == 0xFFFFFFFFu) FatalNoMemory();

    int64_t found = IndexFind(table, tag);
    // Every allocation comes before the table changes, so a failure (which
    // ends the task) never leaves a half-registered entry behind.
    GrowArray(table.entries, table.entry_capacity, table.entry_count + 1);
    if (found < 0) {
        // The three arrays share one capacity. Each grows from a copy of the old value, because
        // storing the new one early would make the later calls skip their growth.
        uint32_t tag_capacity = table.tag_capacity;
        GrowArray(table.tags, tag_capacity, table.tag_count + 1);
        uint32_t first_capacity = table.tag_capacity;
        GrowArray(table.first, first_capacity, table.tag_count + 1);
        uint32_t last_capacity = table.tag_capacity;
        GrowArray(table.last, last_capacity, table.tag_count + 1);
        table.tag_capacity = tag_capacity;
        IndexReserve(table, table.tag_count + 1);
    }

    uint32_t e = table.entry_count;
    table.entries[e] = TriggerEntry{chart, plot, extra, kind, 0};
    if (found >= 0) {
        uint32_t k = uint32_t(found);
        // Appending at the tail keeps a chain in registration order. Here e is at least 1, so it
        // cannot be mistaken for the 0 that ends a chain.
        table.entries[table.last[k]].next = e;
        table.last[k] = e;
    } else {
        uint32_t k = table.tag_count;
        table.tags[k] = tag;
        table.first[k] = e;
        table.last[k] = e;
        IndexInsert(table.index, table.index_size, tag, k);
        table.tag_count = k + 1;
    }
    table.entry_count = e + 1;
    return RC_OK;
}

int FindTriggerTag(const TagRef* tags, uint32_t tag_count, TagRef tag, uint32_t* position) {
    // Counting from tag_count down to 1 keeps the unsigned k from wrapping, and an empty list
    // returns 0 with position untouched.
    for (uint32_t k = tag_count; k > 0; --k) {
        if (tags[k - 1].type == tag.type && tags[k - 1].index == tag.index) {
            if (position != nullptr) *position = k - 1;
            return 1;
        }
    }
    return 0;
}

void FreeTriggerTable(TriggerTable& table) {
    std::free(table.entries);
    std::free(table.tags);
    std::free(table.first);
    std::free(table.last);
    std::free(table.index);
    // Null pointers and zero counts let the table be filled or freed again.
    table = TriggerTable{};
}

}  // namespace duoplot
