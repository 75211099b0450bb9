// changes.cpp - the change marks (see core/changes.h).
#include "core/changes.h"

#include <algorithm>

#include "core/kernel_core.h"
#include "os/futex.h"
#include "os/thread.h"

namespace kx {

namespace {

// How long a reader about to sleep yields to a write call in flight before
// it naps between looks (the writer was preempted mid-call).
constexpr int64_t kYieldNs = 100 * 1000;
constexpr int64_t kNapNs = 1000 * 1000;

uint64_t AlignUp(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}

uint32_t BitWords(uint32_t total_tags) {
    return (total_tags + 63) / 64;
}

uint32_t BlockCount(uint32_t total_tags) {
    return (total_tags + kBlockTags - 1) / kBlockTags;
}

uint64_t BitsAt() {
    return sizeof(ChangesHeader);
}
uint64_t BlocksAt(uint32_t total_tags) {
    return BitsAt() + AlignUp(BitWords(total_tags) * sizeof(uint64_t), 64);
}
uint64_t MarksAt(uint32_t total_tags) {
    return BlocksAt(total_tags) + AlignUp(BlockCount(total_tags), 64);
}

TagRef TagAt(Region r, uint32_t p) {
    uint16_t type = 0;
    for (uint16_t t = 1; t < KX_TYPE_COUNT; ++t)
        if (r.header->counts[t] > 0 && r.header->flag_base[t] <= p) type = t;
    return TagRef{type, static_cast<uint16_t>(p - r.header->flag_base[type])};
}

// Takes the marks of up to CAPACITY tags into CHANGES; the count. A look
// starts where the last one cut off and goes round once, so that tags
// written again and again before every read keep no other tag waiting.
int Collect(Region r, KxChange* changes, int capacity) {
    ChangesHeader* h = ChangesAt(r);
    const uint32_t total = r.header->total_tags;
    const uint32_t count = h->block_count;
    std::atomic<uint8_t>* blocks = ChangesBlocks(h);
    ChangeMark* marks = ChangesMarks(h);
    uint32_t from = h->resume.load(std::memory_order_relaxed);
    if (from >= total) from = 0;
    const uint32_t first = from / kBlockTags;
    // The first block is taken whole and looked at in two parts: from FROM
    // on, and at the end of the round the part before FROM.
    bool first_taken = false;
    int n = 0;
    for (uint32_t i = 0; i <= count && count > 0; ++i) {
        const uint32_t b = (first + i) % count;
        uint32_t lo = b * kBlockTags;
        uint32_t hi = std::min(total, lo + kBlockTags);
        if (i == count) {
            if (!first_taken) break;
            hi = from;
        } else {
            if (blocks[b].load(std::memory_order_relaxed) == 0) continue;
            // Taken before its marks: a mark stored after this is followed
            // by its block's store, found on the next look.
            blocks[b].exchange(0, std::memory_order_acquire);
            if (i == 0) {
                first_taken = true;
                lo = from;
            }
        }
        for (uint32_t p = lo; p < hi; ++p) {
            ChangeMark& m = marks[p];
            if (m.changed.load(std::memory_order_relaxed) == 0 &&
                m.forced.load(std::memory_order_relaxed) == 0)
                continue;
            if (n == capacity) {  // the rest, next time, from here
                blocks[b].store(1, std::memory_order_relaxed);
                if (first_taken) blocks[first].store(1, std::memory_order_relaxed);
                h->resume.store(p, std::memory_order_relaxed);
                return n;
            }
            const uint8_t forced = m.forced.exchange(0, std::memory_order_acquire);
            const uint8_t changed = m.changed.exchange(0, std::memory_order_acquire);
            if ((forced | changed) == 0) continue;
            changes[n].tag = TagAt(r, p);
            changes[n].flags = forced ? KX_CHANGE_FORCED : 0;
            ++n;
        }
    }
    return n;
}

bool AnyMarked(Region r) {
    ChangesHeader* h = ChangesAt(r);
    std::atomic<uint8_t>* blocks = ChangesBlocks(h);
    for (uint32_t b = 0; b < h->block_count; ++b)
        if (blocks[b].load(std::memory_order_acquire) != 0) return true;
    return false;
}

// Waits until the write calls in flight now (lanes found odd) have ended, so
// that their marks are seen; the reader counts as a sleeper already, so a
// call that begins later wakes it. The reader's own lane counts too: another
// thread of its task may be writing. Returns early on STOP, or at DEADLINE_NS.
template <class Stop>
void WaitForCallsInFlight(Region r, int64_t deadline_ns, Stop stop) {
    struct InFlight {
        int slot;
        int32_t id;
        uint32_t count;
    };
    InFlight calls[KX_MAX_TASKS];
    int n = 0;
    RegionHeader* h = r.header;
    for (int s = 0; s < KX_MAX_TASKS; ++s) {
        if ((h->registered[s / 64].load() & (uint64_t{1} << (s % 64))) == 0) continue;
        const uint32_t c = h->slots[s].lane_count.load(std::memory_order_acquire);
        if (c & 1) calls[n++] = InFlight{s, h->slots[s].id.load(), c};
    }
    const int64_t start = MonotonicNs();
    while (n > 0) {
        for (int i = 0; i < n;) {
            const TaskSlot& ts = h->slots[calls[i].slot];
            if (ts.lane_count.load(std::memory_order_acquire) != calls[i].count ||
                ts.id.load() != calls[i].id)
                calls[i] = calls[--n];  // ended, or its task is gone
            else
                ++i;
        }
        if (n == 0 || stop() || AnyMarked(r)) return;
        const int64_t now = MonotonicNs();
        if (deadline_ns >= 0 && now >= deadline_ns) return;
        if (now - start < kYieldNs)
            ThreadYield();
        else
            ThreadSleepNs(kNapNs);
    }
}

}  // namespace

uint64_t ChangesBytes(uint32_t total_tags) {
    return MarksAt(total_tags) + AlignUp(uint64_t{total_tags} * sizeof(ChangeMark), 64);
}

void ChangesFormat(Region r) {
    ChangesHeader* h = ChangesAt(r);
    h->bit_words = BitWords(r.header->total_tags);
    h->block_count = BlockCount(r.header->total_tags);
    h->blocks_at = BlocksAt(r.header->total_tags);
    h->marks_at = MarksAt(r.header->total_tags);
}

std::atomic<uint32_t>* ChangesTakeLane(TaskSlot& ts) {
    uint64_t holder = 0;
    if (!ts.lane_thread.compare_exchange_strong(holder, ThreadKey())) return nullptr;
    return &ts.lane_count;
}

int ChangesOpen(Region r, int32_t id, int32_t quiet, const KxTagRange* ranges, int count) {
    if (count < 0 || (count > 0 && ranges == nullptr)) return KX_EBADARG;
    for (int i = 0; i < count; ++i) {
        const KxTagRange& g = ranges[i];
        if (g.first.type >= KX_TYPE_COUNT ||
            uint32_t{g.first.index} + g.count > r.header->counts[g.first.type])
            return KX_EBADTAG;
    }
    ChangesHeader* h = ChangesAt(r);
    int32_t current = h->owner.load();
    for (;;) {
        if (current != 0 && current != id && CoreLiveSlot(r, current) >= 0) return KX_EBUSY;
        if (h->owner.compare_exchange_weak(current, id)) break;
    }
    h->quiet.store(quiet);
    h->resume.store(0, std::memory_order_relaxed);
    std::atomic<uint64_t>* bits = ChangesBits(h);
    for (uint32_t w = 0; w < h->bit_words; ++w) bits[w].store(0);
    // Marks left by an earlier set go; a write that marked one is found by
    // the reader's reading of its tags after the open.
    std::atomic<uint8_t>* blocks = ChangesBlocks(h);
    ChangeMark* marks = ChangesMarks(h);
    for (uint32_t b = 0; b < h->block_count; ++b) blocks[b].store(0);
    for (uint32_t p = 0; p < r.header->total_tags; ++p) {
        marks[p].changed.store(0, std::memory_order_relaxed);
        marks[p].forced.store(0, std::memory_order_relaxed);
    }
    for (int i = 0; i < count; ++i) {
        const uint32_t first = ChangesPosition(r, ranges[i].first);
        for (uint32_t p = first; p < first + ranges[i].count; ++p)
            bits[p / 64].fetch_or(uint64_t{1} << (p % 64));
    }
    return 0;
}

int ChangesClose(Region r, int32_t id) {
    int32_t expected = id;
    if (!ChangesAt(r)->owner.compare_exchange_strong(expected, 0)) return KX_EBUSY;
    // A read sleeping on another thread of the task ends (KX_EBUSY).
    CoreWakeSlot(r, SlotOfId(id));
    return 0;
}

int ChangesRead(Region r, int32_t id, int slot, KxChange* changes, int capacity, int* count,
                int64_t deadline_ns, const std::atomic<uint32_t>* lost) {
    *count = 0;
    if (changes == nullptr || capacity <= 0) return KX_EBADARG;
    ChangesHeader* h = ChangesAt(r);
    TaskSlot& ts = r.header->slots[slot];
    auto gone = [&] { return r.header->closing.load() != 0 || (lost && lost->load() != 0); };
    for (;;) {
        if (ts.id.load() != id) return KX_EUNREGISTERED;
        if (gone()) return KX_EUNREACHABLE;
        if (h->owner.load() != id) return KX_EBUSY;
        const int n = Collect(r, changes, capacity);
        if (n > 0) {
            *count = n;
            return 0;
        }
        if (ts.stop.load()) return KX_ESTOP;
        if (deadline_ns >= 0 && MonotonicNs() >= deadline_ns) return KX_ETIMEOUT;
        const uint32_t seq = ts.wake_seq.load();
        ts.sleepers.fetch_add(1);
        auto stop = [&] { return ts.stop.load() != 0 || gone() || ts.id.load() != id; };
        WaitForCallsInFlight(r, deadline_ns, stop);
        if (!AnyMarked(r) && !stop()) FutexWaitUntil(&ts.wake_seq, seq, deadline_ns);
        ts.sleepers.fetch_sub(1);
    }
}

}  // namespace kx
