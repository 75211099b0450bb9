// changes.h - the change marks of a region: which of a reading task's chosen
// tags were written since it last looked, with the forced bit, for one reader
// (a bridge that carries them to other kernels).
//
// A write of a followed tag costs its writer plain stores only: a byte per
// tag (changed, forced) and one per block of kBlockTags tags, stored after
// the value, so a reader that takes a mark and then reads the tag finds that
// value or a newer one. A mark is taken by exchanging it for 0; marks of one
// tag merge until taken. The reader sleeps on its slot's futex word; a writer
// that marked wakes it when it sleeps. That needs a full barrier between the
// writer's marks and its look at the reader's sleepers, which the writer
// does not pay per write: each write call of a task's writing thread counts
// itself in its slot's lane (odd while in the call), and the value's
// exchange orders that count before the look (a locked instruction on
// x86-64, acquire and release on AArch64). A reader that is about to sleep
// counts itself a sleeper first, then waits for the calls it finds odd to
// end; a call it did not see begin sees it as a sleeper and wakes it. Calls
// without a lane (the kernel's, a task's other threads) fence instead. The
// contract of the calls is that of kx_changes_* in kxkernel_private.h;
// results are 0 or KX_E*.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/kernel_core.h"
#include "core/region.h"
#include "kxkernel_private.h"
#include "os/thread.h"

namespace kx {

constexpr uint32_t kBlockTags = 64;  // tags per block byte

// At RegionHeader::changes_offset: this header, then the followed bitmap (one
// bit per tag, by its TagFlags position; bit_words words), then a byte per
// block of kBlockTags positions (set when a mark in it may be set), then a
// ChangeMark per position. Each part starts on a cache line.
struct ChangesHeader {
    alignas(64) std::atomic<int32_t> owner;  // the reading task's id; 0 = none
    std::atomic<int32_t> quiet;              // a task whose writes are not marked; 0 = none
    uint32_t bit_words;
    uint32_t block_count;
    uint64_t blocks_at;  // offsets from the header, set at format
    uint64_t marks_at;
    std::atomic<uint32_t> resume;  // the reader's: where its last cut-off look stopped
};

struct ChangeMark {
    std::atomic<uint8_t> changed;
    std::atomic<uint8_t> forced;
};

// Bytes of the change marks of a region of TOTAL_TAGS tags.
uint64_t ChangesBytes(uint32_t total_tags);
// Formats the zeroed marks of a region being formatted.
void ChangesFormat(Region r);

inline ChangesHeader* ChangesAt(Region r) {
    return reinterpret_cast<ChangesHeader*>(r.base + r.header->changes_offset);
}
// The parts after the header (see above), and a tag's position in them.
inline std::atomic<uint64_t>* ChangesBits(ChangesHeader* h) {
    return reinterpret_cast<std::atomic<uint64_t>*>(h + 1);
}
inline std::atomic<uint8_t>* ChangesBlocks(ChangesHeader* h) {
    return reinterpret_cast<std::atomic<uint8_t>*>(reinterpret_cast<uint8_t*>(h) + h->blocks_at);
}
inline ChangeMark* ChangesMarks(ChangesHeader* h) {
    return reinterpret_cast<ChangeMark*>(reinterpret_cast<uint8_t*>(h) + h->marks_at);
}
inline uint32_t ChangesPosition(Region r, TagRef t) {
    return r.header->flag_base[t.type] + t.index;
}

// One write call's part, on the write path of every write (inline): begun
// before its first value is stored, noted after each value that changed (or
// was forced), ended after the last.
struct ChangeCall {
    int slot = -1;                          // the writer's slot; -1: the kernel
    std::atomic<uint32_t>* lane = nullptr;  // the slot's lane, when this thread holds it
    uint32_t count = 0;                     // the lane's count during the call (odd)
    int32_t owner = 0;                      // the reader, once a tag was marked
};

// The writer's lane, when its thread holds it or can take it.
std::atomic<uint32_t>* ChangesTakeLane(TaskSlot& ts);

inline ChangeCall ChangesBegin(Region r, int slot) {
    ChangeCall call;
    call.slot = slot;
    if (slot < 0 || ChangesAt(r)->owner.load(std::memory_order_relaxed) == 0) return call;
    TaskSlot& ts = r.header->slots[slot];
    if (ts.lane_thread.load(std::memory_order_relaxed) == ThreadKey())
        call.lane = &ts.lane_count;
    else if ((call.lane = ChangesTakeLane(ts)) == nullptr)
        return call;  // another thread of the task holds the lane: this call fences
    call.count = call.lane->load(std::memory_order_relaxed) + 1;
    // Ordered before the look at the reader's sleepers by the value's
    // exchange that follows (see above).
    call.lane->store(call.count, std::memory_order_relaxed);
    return call;
}

inline void ChangesNote(Region r, ChangeCall* call, TagRef t, bool forced) {
    ChangesHeader* h = ChangesAt(r);
    // Loaded after the value was stored: a reader that opened since then
    // reads its tags afterwards and finds this value.
    const int32_t owner = h->owner.load();
    if (owner == 0) return;
    const uint32_t p = ChangesPosition(r, t);
    if ((ChangesBits(h)[p / 64].load(std::memory_order_relaxed) & (uint64_t{1} << (p % 64))) == 0) return;
    // Quiet 0 names no task: a call that outlives its task's exit (its
    // slot's id 0 by then) is still marked.
    const int32_t quiet = h->quiet.load(std::memory_order_relaxed);
    if (quiet != 0 && call->slot >= 0 &&
        r.header->slots[call->slot].id.load(std::memory_order_relaxed) == quiet)
        return;
    ChangeMark& m = ChangesMarks(h)[p];
    m.changed.store(1, std::memory_order_release);
    if (forced) m.forced.store(1, std::memory_order_release);
    ChangesBlocks(h)[p / kBlockTags].store(1, std::memory_order_release);
    call->owner = owner;
}

inline void ChangesEnd(Region r, ChangeCall* call) {
    if (call->lane) call->lane->store(call->count + 1, std::memory_order_release);
    if (call->owner == 0) return;
    if (call->lane == nullptr) std::atomic_thread_fence(std::memory_order_seq_cst);
    // The look inline: a reader that is awake (the common case under a
    // stream of writes) costs no call.
    const int slot = SlotOfId(call->owner);
    if (r.header->slots[slot].sleepers.load() != 0) CoreWakeSlotIfSleeping(r, slot);
}

int ChangesOpen(Region r, int32_t id, int32_t quiet, const KxTagRange* ranges, int count);
// SLOT is ID's. Ends on the kernel going away (region closing or *LOST).
int ChangesRead(Region r, int32_t id, int slot, KxChange* changes, int capacity, int* count,
                int64_t deadline_ns, const std::atomic<uint32_t>* lost);
int ChangesClose(Region r, int32_t id);

}  // namespace kx
