// journal.cpp - the change journal (see core/journal.h).
#include "core/journal.h"

#include "core/kernel_core.h"
#include "os/futex.h"
#include "os/thread.h"

namespace kx {

namespace {

// Claim number n uses ring index n & kEntryMask, so claim 65536 lands on index 0 again and
// overwrites claim 0. The masking works only while KX_JOURNAL_ENTRIES is a power of two.
constexpr uint64_t kEntryMask = KX_JOURNAL_ENTRIES - 1;
// How long an entry may stay claimed but unpublished before its reader takes
// it for lost: its writer died between the two steps. A live writer is never
// that long between them unless the machine stalls it (preempted under load).
constexpr int64_t kUnpublishedNs = 1000 * 1000 * 1000;

uint64_t AlignUp(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}

uint32_t BitWords(uint32_t total_tags) {
    return (total_tags + 63) / 64;
}

JournalHeader* Header(Region r) {
    return reinterpret_cast<JournalHeader*>(r.base + r.header->journal_offset);
}

std::atomic<uint64_t>* Bits(Region r) {
    return reinterpret_cast<std::atomic<uint64_t>*>(r.base + r.header->journal_offset +
                                                    sizeof(JournalHeader));
}

// The bitmap is padded to whole 64-byte blocks: 100 tags need 2 words, 16 bytes, which take up 64.
// JournalBytes must add up the same layout, or the last entries would lie outside the reserved
// space.
JournalEntry* Entries(Region r) {
    const uint64_t bits = AlignUp(BitWords(r.header->total_tags) * sizeof(uint64_t), 64);
    return reinterpret_cast<JournalEntry*>(r.base + r.header->journal_offset +
                                           sizeof(JournalHeader) + bits);
}

uint32_t Position(Region r, TagRef t) {
    return r.header->flag_base[t.type] + t.index;
}

// Unpacks the body that JournalNote packs; the two shift layouts have to change together.
KxJournalEntry Decode(uint64_t seq, uint64_t body) {
    KxJournalEntry e{};
    e.seq = seq;
    e.tag.type = static_cast<uint16_t>(body);
    e.tag.index = static_cast<uint16_t>(body >> 16);
    e.writer = static_cast<uint16_t>(body >> 32);
    e.flags = static_cast<uint16_t>(body >> 48);
    return e;
}

}  // namespace

uint64_t JournalBytes(uint32_t total_tags) {
    return sizeof(JournalHeader) + AlignUp(BitWords(total_tags) * sizeof(uint64_t), 64) +
           static_cast<uint64_t>(KX_JOURNAL_ENTRIES) * sizeof(JournalEntry);
}

// Only bit_words needs a value, since zeroed memory already means no reader, no claims and no
// published entry.
void JournalFormat(Region r) {
    Header(r)->bit_words = BitWords(r.header->total_tags);
}

void JournalNote(Region r, int slot, TagRef t, bool forced) {
    JournalHeader* j = Header(r);
    // Loaded after the value was stored: a reader that opened since then
    // reads its tags afterwards and finds this value.
    const int32_t owner = j->owner.load();
    if (owner == 0) return;
    const uint32_t p = Position(r, t);
    if ((Bits(r)[p / 64].load() & (uint64_t{1} << (p % 64))) == 0) return;
    const uint64_t writer = slot >= 0 ? static_cast<uint16_t>(r.header->slots[slot].id.load()) : 0;
    const uint64_t body = uint64_t{t.type} | uint64_t{t.index} << 16 | writer << 32 |
                          uint64_t{forced ? KX_JOURNAL_FORCED : 0u} << 48;
    // The claim is the one full barrier: a reader sleeps only after it saw
    // head unchanged, so the wake check below cannot miss it. The entry is
    // published as a sequence lock: 0 (being written), the body, then its
    // number, each ordered by release; JournalRead checks the number on both
    // sides of the body.
    const uint64_t n = j->head.fetch_add(1);
    JournalEntry& e = Entries(r)[n & kEntryMask];
    e.seq.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    e.body.store(body, std::memory_order_relaxed);
    e.seq.store(n + 1, std::memory_order_release);
    CoreWakeSlotIfSleeping(r, SlotOfId(owner));
}

int JournalOpen(Region r, int32_t id, const KxTagRange* ranges, int count, uint64_t* cursor) {
    if (count < 0 || (count > 0 && ranges == nullptr) || cursor == nullptr) return KX_EBADARG;
    // All ranges are checked before ownership is touched, so a bad one leaves the current journal
    // as it was.
    for (int i = 0; i < count; ++i) {
        const KxTagRange& g = ranges[i];
        if (g.first.type >= KX_TYPE_COUNT ||
            uint32_t{g.first.index} + g.count > r.header->counts[g.first.type])
            return KX_EBADTAG;
    }
    JournalHeader* j = Header(r);
    int32_t current = j->owner.load();
    for (;;) {
        // An owner that is no longer live is replaced, and the owner itself may open again with
        // other ranges.
        if (current != 0 && current != id && CoreLiveSlot(r, current) >= 0) return KX_EBUSY;
        if (j->owner.compare_exchange_weak(current, id)) break;
    }
    // The cursor is taken only once the bitmap is complete, so whatever was claimed during the
    // rebuild lies behind it.
    std::atomic<uint64_t>* bits = Bits(r);
    for (uint32_t w = 0; w < j->bit_words; ++w) bits[w].store(0);
    for (int i = 0; i < count; ++i) {
        const uint32_t first = Position(r, ranges[i].first);
        for (uint32_t p = first; p < first + ranges[i].count; ++p)
            bits[p / 64].fetch_or(uint64_t{1} << (p % 64));
    }
    *cursor = j->head.load();
    return 0;
}

// The exchange clears the owner only if it is ID, so CoreDeregister can call this for a task that
// never opened the journal.
int JournalClose(Region r, int32_t id) {
    int32_t expected = id;
    return Header(r)->owner.compare_exchange_strong(expected, 0) ? 0 : KX_EBUSY;
}

int JournalRead(Region r, int32_t id, int slot, uint64_t* cursor, KxJournalEntry* entries,
                int capacity, int* count, int64_t deadline_ns, const std::atomic<uint32_t>* lost) {
    *count = 0;
    if (cursor == nullptr || entries == nullptr || capacity <= 0) return KX_EBADARG;
    JournalHeader* j = Header(r);
    JournalEntry* ring = Entries(r);
    TaskSlot& ts = r.header->slots[slot];
    auto gone = [&] { return r.header->closing.load() != 0 || (lost && lost->load() != 0); };
    auto overrun = [&] {
        *cursor = j->head.load();
        return KX_EOVERRUN;
    };
    int64_t unpublished_since = -1;
    for (;;) {
        if (ts.id.load() != id) return KX_EUNREGISTERED;
        if (gone()) return KX_EUNREACHABLE;
        if (j->owner.load() != id) return KX_EBUSY;
        uint64_t c = *cursor;
        const uint64_t head = j->head.load();
        if (c > head || head - c > KX_JOURNAL_ENTRIES) return overrun();
        int n = 0;
        bool unpublished = false;
        while (n < capacity && c < head) {
            JournalEntry& e = ring[c & kEntryMask];
            const uint64_t seq = e.seq.load(std::memory_order_acquire);
            if (seq != c + 1) {
                if (seq > c + 1) return overrun();  // written over by a later entry
                unpublished = true;                 // claimed, not yet published
                break;
            }
            const uint64_t body = e.body.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (e.seq.load(std::memory_order_relaxed) != seq) return overrun();
            entries[n++] = Decode(seq, body);
            ++c;
        }
        if (n > 0) {
            *cursor = c;
            *count = n;
            return 0;
        }
        if (unpublished) {
            const int64_t now = MonotonicNs();
            if (unpublished_since < 0) unpublished_since = now;
            if (now - unpublished_since > kUnpublishedNs) return overrun();
            // Its writer is between claim and publish: usually a few
            // instructions. If it was preempted, sleep until it publishes
            // (it wakes this slot then), looking again every millisecond.
            if (now - unpublished_since < 100 * 1000) {
                ThreadYield();
                continue;
            }
            const uint32_t seq = ts.wake_seq.load();
            ts.sleepers.fetch_add(1);
            if (ring[c & kEntryMask].seq.load() != c + 1 && !ts.stop.load() && !gone())
                FutexWaitUntil(&ts.wake_seq, seq, now + 1000 * 1000);
            ts.sleepers.fetch_sub(1);
            continue;
        }
        if (ts.stop.load()) return KX_ESTOP;
        if (deadline_ns >= 0 && MonotonicNs() >= deadline_ns) return KX_ETIMEOUT;
        const uint32_t seq = ts.wake_seq.load();
        ts.sleepers.fetch_add(1);
        if (j->head.load() == c && ts.id.load() == id && !ts.stop.load() && !gone())
            FutexWaitUntil(&ts.wake_seq, seq, deadline_ns);
        ts.sleepers.fetch_sub(1);
    }
}

}  // namespace kx
