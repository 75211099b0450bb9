// region.h - the kernel database as one region of fixed-layout records.
//
// The region is position independent (offsets, no pointers) so that the very
// same bytes serve in private memory (in-process backend) and in shared
// memory mapped by the daemon and every task process. Layout, in order:
//
//   RegionHeader   counts, offsets, locks, registry, task entries, variables
//   TagFlags[]     one per tag of every type (change and watch masks)
//   values         int16 digital[], int16 analog[], uint64 float bits[],
//                  MessageCell message[], int32 long[], MailboxQueue mailbox[]
//   rings          KX_RING_BYTES of message storage per mailbox
//   changes        the change marks (core/changes.h)
//
// Rules that keep the region sound when a process dies at any instruction:
//  1. Every lock in the region is robust: a holder that dies does not wedge
//     it (os/robust_mutex.h, os/pi_lock.h).
//  2. A mailbox queue changes by one final 64-bit store of a progress word
//     (offset and count); message bytes are copied before that store. A
//     message tag's new text is written beside the old one and published
//     by one final store.
//  3. Flags and values are single atomic words; a task's bit in the masks is
//     cleared when its registry slot is taken or released.
//  4. The daemon never waits on a lock that a task process can hold: it takes
//     only the registry lock, which task processes never take (their registry
//     requests go over the socket). What a task's end asks of a mailbox queue
//     is marked on the queue and done by its next reader or sender.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kxkernel.h"
#include "os/pi_lock.h"

namespace kx {

constexpr uint32_t KX_REGION_MAGIC = 0x4E52584Bu;  // "KXRN"
constexpr uint32_t KX_REGION_VERSION = 11;

constexpr int KX_TYPE_COUNT = 6;
constexpr uint32_t KX_MAX_TAGS_PER_TYPE = 65535;  // index 0xFFFF is the no-tag
constexpr uint32_t KX_MAX_MAILBOXES = 1024;
constexpr uint32_t KX_DEFAULT_MAILBOX_LIMIT = 4096;
constexpr uint32_t KX_MAX_MAILBOX_LIMIT = 65535;

constexpr int KX_MAX_TASKS = 256;  // registry slots
constexpr int KX_MASK_WORDS = KX_MAX_TASKS / 64;
constexpr int KX_NAME_BYTES = 32;  // task names: 31 characters
constexpr int KX_DESCRIPTION_BYTES = 64;
constexpr int KX_OPTION_BYTES = 128;  // option text: 127 characters
constexpr int KX_MAX_TASK_ENTRIES = 256;
constexpr int KX_MAX_VARIABLES = 128;
constexpr int KX_VARIABLE_NAME_BYTES = 64;
constexpr int KX_VARIABLE_VALUE_BYTES = 512;

// Message storage of one mailbox: a ring of variable-length records, each a
// RingRecord and its data, padded to 8 bytes. A queue is full when it holds
// mailbox_limit messages or when the next record does not fit in the ring.
constexpr uint32_t KX_RING_BITS = 20;
constexpr uint32_t KX_RING_BYTES = 1u << KX_RING_BITS;  // 1 MiB per mailbox
constexpr uint32_t KX_RING_WRAP = 0xFFFFFFFFu;          // "continue at 0"
constexpr uint32_t KX_MAX_MESSAGE = 65535;

// Header of one stored mailbox message.
struct RingRecord {
    uint32_t record_bytes;  // this record with its data and padding; or KX_RING_WRAP
    uint16_t data_length;   // bytes of data following the record
    uint16_t type;          // message type
    TagRef reply;           // reply mailbox of the sender
    uint16_t sender;        // sender task id, stamped by the kernel
    uint16_t reserved;
};
static_assert(sizeof(RingRecord) == 16);

// Change and watch masks of one tag: bit s stands for registry slot s.
struct TagFlags {
    std::atomic<uint64_t> changed[KX_MASK_WORDS];  // the tag changed for slot s
    std::atomic<uint64_t> watch[KX_MASK_WORDS];    // slot s has waited on the tag
};

// One text of a message tag.
struct MessageText {
    uint16_t length;                     // characters in text
    char text[KX_MESSAGE_CAPACITY + 1];  // NUL-terminated
};

// Value of one message tag; guarded by RegionHeader::message_lock. A write
// fills the text that is not current and then publishes it with one store
// of current, so a writer that dies inside the lock leaves the old text
// whole, never a mix of old and new (rule 2 for texts).
struct MessageCell {
    std::atomic<uint32_t> current;  // 0 or 1: the text of the tag
    MessageText texts[2];
};

// One mailbox queue. Senders and takers have a lock each, so a producer and
// a consumer never contend; each side publishes its progress with one 64-bit
// store: sent = tail offset (bits 0-19) | messages ever sent (32-63), taken =
// head offset | messages ever taken. Waiting messages = sent - taken counts.
// The locks hand over in arrival order (priority inheritance), so a busy
// sender cannot starve another. Each side keeps the other's word as last
// seen and reloads it only when that view says full (or empty): both words
// only grow, so an old view is always on the safe side.
// The owner of a mailbox whose reading task has ended. Its queue was emptied
// then; messages sent afterwards wait for the next task that reads it (a
// restarted reader must not lose them), but its count answers 0 until that
// task reads, so a sender waiting for it to drain never waits on a reader
// that is gone.
constexpr int32_t KX_OWNER_GONE = -1;

// The emptying of a queue whose reader ended is a mark, drop_to: a value of
// sent taken at the reader's end, with KX_DROP_PENDING set (a bit that no
// progress word uses). The messages before it count as gone at once; the next
// taker (under take_lock) moves taken up to it, or a sender that finds the
// queue full does, when take_lock is free. So the daemon, which sets the
// mark, never takes a queue's lock.
constexpr uint64_t KX_DROP_PENDING = uint64_t{1} << 31;

struct MailboxQueue {
    // The senders' cache line.
    alignas(64) PiLock send_lock;
    std::atomic<uint64_t> sent;  // written under send_lock
    uint64_t taken_seen;         // send_lock: a past value of taken
    // The takers' cache line.
    alignas(64) PiLock take_lock;
    std::atomic<uint64_t> taken;    // written under take_lock
    uint64_t sent_seen;             // take_lock: a past value of sent
    std::atomic<uint64_t> drop_to;  // 0, or sent | KX_DROP_PENDING: empty up to there
    // Drains: a read that left the queue empty, or the emptying when its
    // reader ended, adds 1 and wakes the slots in drain_watch (tasks that
    // have waited for this queue to empty).
    std::atomic<uint32_t> drains;
    // Odd while a forward moves a message from the queue into the backlog
    // (under take_lock, two stores): a count of queue + backlog read across
    // them is read again, so it never holds that message twice.
    std::atomic<uint32_t> forwarding;
    // The rarely written line: read by both sides, so it stays shared.
    alignas(64) std::atomic<int32_t> owner;  // first reader's task id, 0 = none, KX_OWNER_GONE
    std::atomic<uint64_t> drain_watch[KX_MASK_WORDS];
    // A stand-in's messages taken by the bridge and not yet read at their
    // home kernel: messages (bits 32-63) and their record bytes (0-31).
    std::atomic<uint64_t> backlog;
};
static_assert(sizeof(MailboxQueue) == 192, "three cache lines: senders', takers', rarely written");

// One registry slot. id is 0 while the slot is free; a live id encodes the
// slot (low 8 bits) and a generation (1..127) so stale ids are refused.
struct alignas(64) TaskSlot {
    std::atomic<int32_t> id;
    int32_t pid;                     // process that registered the task
    uint64_t connection;             // daemon: connection serial; 0 in-process
    std::atomic<uint32_t> stop;      // 1 = stop requested
    std::atomic<uint32_t> wake_seq;  // futex word of the task's waits
    std::atomic<uint32_t> sleepers;  // threads asleep in a change-wait
    uint32_t generation;             // generation of the last id of this slot
    char name[KX_NAME_BYTES];
    char description[KX_DESCRIPTION_BYTES];
    char kxname[KX_NAME_BYTES];
    char kxdomain[KX_NAME_BYTES];
    char kxuser[KX_NAME_BYTES];
    // The change lane (core/changes.h), on a line of its own: written only
    // by the thread that holds it, read by the change reader before it sleeps.
    alignas(64) std::atomic<uint32_t> lane_count;  // odd during a write call
    std::atomic<uint64_t> lane_thread;             // ThreadKey of the holder; 0 = none
};

// What rt_get_task_info and rt_get_options hand the task named name.
struct TaskEntry {
    char name[KX_NAME_BYTES];
    char options[KX_OPTION_BYTES];
    TagRef status_tag;
    TagRef message_tag;
};

struct Variable {
    char name[KX_VARIABLE_NAME_BYTES];
    char value[KX_VARIABLE_VALUE_BYTES];
};

struct RegionHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t size;                         // bytes of the whole region
    uint32_t counts[KX_TYPE_COUNT];        // tags per type
    uint32_t flag_base[KX_TYPE_COUNT];     // first TagFlags of each type
    uint64_t value_offset[KX_TYPE_COUNT];  // value array of each type
    uint64_t flags_offset;                 // TagFlags[total tags]
    uint64_t rings_offset;                 // rings, one per mailbox
    uint64_t changes_offset;               // the change marks
    uint32_t total_tags;
    uint32_t mailbox_limit;                           // messages per queue
    pthread_mutex_t registry_lock;                    // registry, entries, variables
    pthread_mutex_t message_lock;                     // every MessageCell
    std::atomic<uint64_t> registered[KX_MASK_WORDS];  // live slots
    std::atomic<uint32_t> closing;                    // 1 = the kernel is going away
    std::atomic<uint32_t> entry_count;
    std::atomic<uint32_t> variable_count;
    uint32_t reserved;
    TaskSlot slots[KX_MAX_TASKS];
    TaskEntry entries[KX_MAX_TASK_ENTRIES];
    Variable variables[KX_MAX_VARIABLES];
};

// Tag counts and limits a region is built from.
struct RegionConfig {
    uint32_t counts[KX_TYPE_COUNT];
    uint32_t mailbox_limit;  // 0 = KX_DEFAULT_MAILBOX_LIMIT
};

// Checks CONFIG; 0 when usable, else -1.
int RegionConfigCheck(const RegionConfig& config);

// Bytes a region of CONFIG takes (CONFIG must pass RegionConfigCheck).
uint64_t RegionSize(const RegionConfig& config);

// Formats a zero-filled block of RegionSize bytes at MEMORY as an empty
// database: all values 0, no tasks, no variables. 0, or -1.
int RegionFormat(void* memory, const RegionConfig& config);

// Checks that SIZE bytes at MEMORY hold a formatted region (magic, version,
// offsets within SIZE). 0, or -1.
int RegionValidate(const void* memory, uint64_t size);

// Typed access to the parts of a formatted region.
struct Region {
    RegionHeader* header = nullptr;
    uint8_t* base = nullptr;

    TagFlags* Flags(uint16_t type, uint16_t index) const {
        auto* f = reinterpret_cast<TagFlags*>(base + header->flags_offset);
        return &f[header->flag_base[type] + index];
    }
    template <typename T>
    T* Values(uint16_t type) const {
        return reinterpret_cast<T*>(base + header->value_offset[type]);
    }
    MailboxQueue* Mailbox(uint16_t index) const { return &Values<MailboxQueue>(KX_MAILBOX)[index]; }
    uint8_t* Ring(uint16_t index) const {
        return base + header->rings_offset + static_cast<uint64_t>(index) * KX_RING_BYTES;
    }
    bool Valid(TagRef t) const {
        return t.type < KX_TYPE_COUNT && t.index < header->counts[t.type];
    }
};

inline Region RegionAt(void* memory) {
    Region r;
    r.header = static_cast<RegionHeader*>(memory);
    r.base = static_cast<uint8_t*>(memory);
    return r;
}

// Mailbox progress words.
constexpr uint64_t KX_RING_MASK = KX_RING_BYTES - 1;
inline uint32_t ProgressOffset(uint64_t w) {
    return static_cast<uint32_t>(w & KX_RING_MASK);
}
inline uint32_t ProgressCount(uint64_t w) {
    return static_cast<uint32_t>(w >> 32);
}
inline uint64_t MakeProgress(uint32_t offset, uint32_t count) {
    return static_cast<uint64_t>(offset) | (static_cast<uint64_t>(count) << 32);
}
// Count of messages taken from Q, a pending drop counting as taken.
inline uint32_t TakenCount(const MailboxQueue* q) {
    uint32_t taken = ProgressCount(q->taken.load());
    const uint64_t drop = q->drop_to.load();
    if ((drop & KX_DROP_PENDING) && static_cast<int32_t>(ProgressCount(drop) - taken) > 0)
        taken = ProgressCount(drop);
    return taken;
}
// Messages waiting in Q (sent is loaded last: it is never behind the others).
inline uint32_t QueueCount(const MailboxQueue* q) {
    uint32_t taken = TakenCount(q);
    return ProgressCount(q->sent.load()) - taken;
}
inline uint64_t MakeBacklog(uint32_t messages, uint32_t bytes) {
    return static_cast<uint64_t>(messages) << 32 | bytes;
}
inline uint32_t BacklogMessages(uint64_t b) {
    return static_cast<uint32_t>(b >> 32);
}
inline uint32_t BacklogBytes(uint64_t b) {
    return static_cast<uint32_t>(b);
}

// Task ids: slot in the low 8 bits, generation 1..127 above.
inline int SlotOfId(int32_t id) {
    return id & 0xFF;
}
inline int32_t MakeId(int slot, uint32_t generation) {
    return static_cast<int32_t>((generation << 8) | static_cast<uint32_t>(slot));
}

}  // namespace kx
