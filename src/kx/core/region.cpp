// region.cpp - layout, formatting and validation of the database region.
#include "core/region.h"

#include <cstring>

#include "core/changes.h"
#include "os/robust_mutex.h"

namespace kx {

namespace {

// Adding a - 1 before the integer division makes any remainder round up: 70 with a = 64 gives 133
// / 64 = 2, hence 128, while 64 stays 64. a must not be 0.
uint64_t AlignUp(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}

// Bytes of one array element. Mailboxes take the default case, which covers the queue record
// alone; their message bytes lie in the rings.
uint64_t ValueBytes(int type) {
    switch (type) {
        case KX_DIGITAL:
        case KX_ANALOG:
            return sizeof(std::atomic<int16_t>);
        case KX_FLOAT:
            return sizeof(std::atomic<uint64_t>);
        case KX_MESSAGE:
            return sizeof(MessageCell);
        case KX_LONG:
            return sizeof(std::atomic<int32_t>);
        default:
            return sizeof(MailboxQueue);
    }
}

// Offsets of every part for CONFIG; returns the total size.
uint64_t Layout(const RegionConfig& config, uint64_t value_offset[KX_TYPE_COUNT],
                uint64_t* flags_offset, uint64_t* rings_offset, uint64_t* changes_offset,
                uint32_t* total_tags) {
    uint64_t at = AlignUp(sizeof(RegionHeader), 64);
    uint32_t total = 0;
    for (int t = 0; t < KX_TYPE_COUNT; ++t) total += config.counts[t];
    *flags_offset = at;
    *total_tags = total;
    at = AlignUp(at + static_cast<uint64_t>(total) * sizeof(TagFlags), 64);
    for (int t = 0; t < KX_TYPE_COUNT; ++t) {
        // The 64-byte start is what the alignas(64) members of MailboxQueue need. A type without
        // tags takes no space, so the next array gets the same offset.
        value_offset[t] = at;
        at = AlignUp(at + config.counts[t] * ValueBytes(t), 64);
    }
    at = AlignUp(at, 4096);
    *rings_offset = at;
    // Each mailbox gets its whole ring up front, used or not: 3 mailboxes take 3 MiB.
    at += static_cast<uint64_t>(config.counts[KX_MAILBOX]) * KX_RING_BYTES;
    *changes_offset = at;
    at += ChangesBytes(total);
    return AlignUp(at, 4096);
}

}  // namespace

int RegionConfigCheck(const RegionConfig& config) {
    for (int t = 0; t < KX_TYPE_COUNT; ++t)
        if (config.counts[t] > KX_MAX_TAGS_PER_TYPE) return -1;
    if (config.counts[KX_MAILBOX] > KX_MAX_MAILBOXES) return -1;
    if (config.mailbox_limit > KX_MAX_MAILBOX_LIMIT) return -1;
    return 0;
}

uint64_t RegionSize(const RegionConfig& config) {
    uint64_t values[KX_TYPE_COUNT];
    uint64_t flags = 0, rings = 0, changes = 0;
    uint32_t total = 0;
    return Layout(config, values, &flags, &rings, &changes, &total);
}

int RegionFormat(void* memory, const RegionConfig& config) {
    if (RegionConfigCheck(config) != 0) return -1;
    auto* h = static_cast<RegionHeader*>(memory);
    uint64_t size = Layout(config, h->value_offset, &h->flags_offset, &h->rings_offset,
                           &h->changes_offset, &h->total_tags);
    h->size = size;
    uint32_t base = 0;
    for (int t = 0; t < KX_TYPE_COUNT; ++t) {
        h->counts[t] = config.counts[t];
        // All types share one flags array, so each type begins where the previous one ended:
        // counts of 10, 4 and 7 give bases 0, 10 and 14.
        h->flag_base[t] = base;
        base += config.counts[t];
    }
    h->mailbox_limit = config.mailbox_limit ? config.mailbox_limit : KX_DEFAULT_MAILBOX_LIMIT;
    if (RobustMutexInit(&h->registry_lock) != 0) return -1;
    if (RobustMutexInit(&h->message_lock) != 0) return -1;
    // Mailbox queues start zeroed: free locks, empty rings.
    ChangesFormat(RegionAt(memory));
    h->version = KX_REGION_VERSION;
    std::atomic_thread_fence(std::memory_order_release);
    // The magic goes in last, behind the fence, so that it marks a finished header. After an early
    // return it is still 0 in the zero-filled block, and RegionValidate refuses the region.
    h->magic = KX_REGION_MAGIC;
    return 0;
}

int RegionValidate(const void* memory, uint64_t size) {
    // The size test comes first because the header may be read only if it fits.
    if (size < sizeof(RegionHeader)) return -1;
    const auto* h = static_cast<const RegionHeader*>(memory);
    if (h->magic != KX_REGION_MAGIC || h->version != KX_REGION_VERSION) return -1;
    if (h->size != size) return -1;
    RegionConfig c{};
    for (int t = 0; t < KX_TYPE_COUNT; ++t) c.counts[t] = h->counts[t];
    c.mailbox_limit = h->mailbox_limit;
    // The counts are range-checked before a layout is computed from them; the stored offsets must
    // then equal that layout exactly.
    if (RegionConfigCheck(c) != 0 || RegionSize(c) != size) return -1;
    uint64_t values[KX_TYPE_COUNT];
    uint64_t flags = 0, rings = 0, changes = 0;
    uint32_t total = 0;
    Layout(c, values, &flags, &rings, &changes, &total);
    if (flags != h->flags_offset || rings != h->rings_offset || changes != h->changes_offset ||
        total != h->total_tags)
        return -1;
    for (int t = 0; t < KX_TYPE_COUNT; ++t)
        if (values[t] != h->value_offset[t]) return -1;
    return 0;
}

}  // namespace kx
