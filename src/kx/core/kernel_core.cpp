// kernel_core.cpp - registry, tag values, change flags, waits and mailboxes.
#include "core/kernel_core.h"

#include <algorithm>
#include <cstring>

#include "core/changes.h"
#include "os/futex.h"
#include "os/pi_lock.h"
#include "os/robust_mutex.h"
#include "os/thread.h"

namespace kx {

namespace {

// Cuts SRC to SIZE - 1 characters and zeroes the rest, so no bytes of a former, longer string
// remain in the field. With size 4, "hello" becomes "hel" and a zero. A null SRC gives an empty
// string; SIZE must be at least 1.
void CopyName(char* dst, size_t size, const char* src) {
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) std::memcpy(dst, src, n);
    std::memset(dst + n, 0, size - n);
}

// Compares whole strings within a field of SIZE bytes. A name with no terminator inside SIZE bytes
// matches nothing, so an overlong name is never taken for the shortened one stored in the field.
bool NameEquals(const char* field, size_t size, const char* name) {
    size_t n = strnlen(name, size);
    return n < size && strnlen(field, size) == n && std::memcmp(field, name, n) == 0;
}

uint64_t SlotBit(int slot) {
    return uint64_t{1} << (slot % 64);
}

bool AllValid(Region r, const TagRef* tags, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (!r.Valid(tags[i])) return false;
    return true;
}

// Clears SLOT's bits in every tag's masks.
void ClearSlotBits(Region r, int slot) {
    auto* flags = reinterpret_cast<TagFlags*>(r.base + r.header->flags_offset);
    const int w = slot / 64;
    const uint64_t keep = ~SlotBit(slot);
    // The relaxed look comes first so that the many tags without the bit are not written, which
    // would pull their cache lines away from other processes. The atomic and leaves the bits of
    // other slots in the same word alone.
    for (uint32_t i = 0; i < r.header->total_tags; ++i) {
        if (flags[i].changed[w].load(std::memory_order_relaxed) & ~keep)
            flags[i].changed[w].fetch_and(keep);
        if (flags[i].watch[w].load(std::memory_order_relaxed) & ~keep)
            flags[i].watch[w].fetch_and(keep);
    }
    for (uint32_t i = 0; i < r.header->counts[KX_MAILBOX]; ++i) {
        MailboxQueue* q = r.Mailbox(static_cast<uint16_t>(i));
        if (q->drain_watch[w].load(std::memory_order_relaxed) & ~keep)
            q->drain_watch[w].fetch_and(keep);
    }
}

// Saves the system call when nobody sleeps. It relies on the order the waiters keep: read
// wake_seq, raise sleepers, test the condition again, sleep. Either the waker sees the sleeper and
// changes wake_seq, so the futex wait returns, or the waiter's second test sees what the waker
// stored before calling here.
void WakeIfSleeping(TaskSlot& ts) {
    if (ts.sleepers.load() != 0) {
        ts.wake_seq.fetch_add(1);
        FutexWakeAll(&ts.wake_seq);
    }
}

// Wakes the sleeping watchers of F among MASK.
void WakeWatchers(Region r, TagFlags* f, const uint64_t mask[KX_MASK_WORDS]) {
    for (int w = 0; w < KX_MASK_WORDS; ++w) {
        uint64_t x = f->watch[w].load() & mask[w];
        // Visits only the set bits: ctz finds the lowest, x &= x - 1 removes it. For x = 0b1010 in
        // word 1 these are slots 65 and 67.
        while (x) {
            int b = __builtin_ctzll(x);
            x &= x - 1;
            WakeIfSleeping(r.header->slots[w * 64 + b]);
        }
    }
}

// Counts a drain of Q (it was empty at this moment) and wakes the tasks
// that have waited for it to empty. Nothing to do while none has: a waiter
// sets its bit before it looks at the queue, so it sees this drain itself.
void MarkDrained(Region r, MailboxQueue* q) {
    uint64_t watch[KX_MASK_WORDS];
    uint64_t any = 0;
    for (int w = 0; w < KX_MASK_WORDS; ++w) any |= watch[w] = q->drain_watch[w].load();
    if (any == 0) return;
    // Counted before the wakes, so a woken task sees a new number even if a sender has filled the
    // queue again by then.
    q->drains.fetch_add(1);
    for (int w = 0; w < KX_MASK_WORDS; ++w) {
        uint64_t x = watch[w];
        while (x) {
            int b = __builtin_ctzll(x);
            x &= x - 1;
            WakeIfSleeping(r.header->slots[w * 64 + b]);
        }
    }
}

// Marks F changed for MASK and wakes the watchers among them.
void MarkChanged(Region r, TagFlags* f, const uint64_t mask[KX_MASK_WORDS]) {
    for (int w = 0; w < KX_MASK_WORDS; ++w) {
        // The read-modify-write is skipped when all the bits are set already. No change is lost by
        // that: the value was stored before, and CoreChangeRead clears its bit before it loads the
        // value, so a reader whose bit was still set here loads the new value later.
        if (mask[w] && (f->changed[w].load() & mask[w]) != mask[w]) f->changed[w].fetch_or(mask[w]);
    }
    WakeWatchers(r, f, mask);
}

// Checks the value records of message tags in a value array.
bool MessageArgsOk(const TagRef* tags, int count, const uint8_t* values, bool writing) {
    // Walks the packed array with ValueSize steps, so records may be unaligned and are copied out
    // with memcpy. For writing, text must be there when length is above 0, and a size of 0
    // switches the length check off. For reading, only a buffer of nonzero size needs a pointer.
    for (int i = 0; i < count; ++i) {
        if (tags[i].type == KX_MESSAGE) {
            KxMessageValue m;
            std::memcpy(&m, values, sizeof m);
            if (writing) {
                if (m.length > 0 && m.text == nullptr) return false;
                if (m.size != 0 && m.length > m.size) return false;
            } else if (m.size > 0 && m.text == nullptr) {
                return false;
            }
        }
        values += ValueSize(tags[i].type);
    }
    return true;
}

// A numeric tag's value, held as the atomic V of its value array: copied to
// OUT, or stored from IN (true when the stored bits changed).
template <class V>
void LoadNumber(Region r, TagRef t, uint8_t* out) {
    const V v = r.Values<std::atomic<V>>(t.type)[t.index].load();
    std::memcpy(out, &v, sizeof v);
}
template <class V>
bool StoreNumber(Region r, TagRef t, const uint8_t* in) {
    V v;
    std::memcpy(&v, in, sizeof v);
    return r.Values<std::atomic<V>>(t.type)[t.index].exchange(v) != v;
}

// Runs READ, loads of Q's taken word and its backlog, so that they belong to
// one moment: again while a forward moved a message between them (it would
// count in both). Forwards take nanoseconds, but their taker may be
// preempted inside one; one that stays unfinished beyond kForwardWaitNs (its
// taker died inside the lock) is not waited for further, and READ's last
// loads stand.
constexpr int64_t kForwardWaitNs = 2 * 1000 * 1000;
template <class Read>
void ReadBesideForwards(const MailboxQueue* q, Read read) {
    int64_t start = -1;
    for (int tries = 0;; ++tries) {
        const uint32_t f = q->forwarding.load();
        read();
        if ((f & 1) == 0 && q->forwarding.load() == f) return;
        if (tries < 8) continue;
        const int64_t now = MonotonicNs();
        if (start < 0) start = now;
        if (now - start > kForwardWaitNs) return;
        if (now - start < 100 * 1000)
            ThreadYield();
        else
            ThreadSleepNs(20 * 1000);
    }
}

// Messages waiting in Q and taken into its backlog.
uint32_t CountWithBacklog(const MailboxQueue* q) {
    uint32_t n = 0;
    ReadBesideForwards(q, [&] { n = QueueCount(q) + BacklogMessages(q->backlog.load()); });
    return n;
}

// Copies the value of tag T to OUT (its form in a value array). A message tag
// copies its text into the caller's record buffer (READ_INTO_CALLER) or into
// MSGBUF with the record pointing there.
void LoadValue(Region r, TagRef t, uint8_t* out, bool read_into_caller, char* msgbuf) {
    switch (t.type) {
        case KX_DIGITAL:
        case KX_ANALOG: LoadNumber<int16_t>(r, t, out); break;
        case KX_FLOAT: LoadNumber<uint64_t>(r, t, out); break;  // the double's bits
        case KX_LONG: LoadNumber<int32_t>(r, t, out); break;
        case KX_MAILBOX: {
            const uint32_t n = CountWithBacklog(r.Mailbox(t.index));
            int16_t v = static_cast<int16_t>(std::min<uint32_t>(n, 32767));
            std::memcpy(out, &v, sizeof v);
            break;
        }
        case KX_MESSAGE: {
            KxMessageValue m;
            std::memcpy(&m, out, sizeof m);
            MessageCell& c = r.Values<MessageCell>(KX_MESSAGE)[t.index];
            RobustGuard guard(&r.header->message_lock);
            const MessageText& cell = c.texts[c.current.load() & 1];
            uint16_t len = std::min<uint16_t>(cell.length, KX_MESSAGE_CAPACITY);
            if (read_into_caller) {
                uint16_t n =
                    m.size ? std::min<uint16_t>(len, static_cast<uint16_t>(m.size - 1)) : 0;
                if (m.size) {
                    std::memcpy(m.text, cell.text, n);
                    m.text[n] = '\0';
                }
                m.length = n;
            } else {
                std::memcpy(msgbuf, cell.text, len);
                msgbuf[len] = '\0';
                m.text = msgbuf;
                m.size = KX_MESSAGE_CAPACITY + 1;
                m.length = len;
            }
            std::memcpy(out, &m, sizeof m);
            break;
        }
        default:
            break;
    }
}

// Stores IN into tag T; true when the stored value changed.
bool StoreValue(Region r, TagRef t, const uint8_t* in) {
    switch (t.type) {
        case KX_DIGITAL:
        case KX_ANALOG: return StoreNumber<int16_t>(r, t, in);
        case KX_FLOAT: return StoreNumber<uint64_t>(r, t, in);  // the double's bits
        case KX_LONG: return StoreNumber<int32_t>(r, t, in);
        case KX_MESSAGE: {
            KxMessageValue m;
            std::memcpy(&m, in, sizeof m);
            uint16_t len = std::min<uint16_t>(m.length, KX_MESSAGE_CAPACITY);
            MessageCell& c = r.Values<MessageCell>(KX_MESSAGE)[t.index];
            RobustGuard guard(&r.header->message_lock);
            const uint32_t current = c.current.load() & 1;
            const MessageText& old = c.texts[current];
            bool same = old.length == len && (len == 0 || std::memcmp(old.text, m.text, len) == 0);
            if (!same) {
                MessageText& next = c.texts[current ^ 1];
                if (len) std::memcpy(next.text, m.text, len);
                next.text[len] = '\0';
                next.length = len;
                c.current.store(current ^ 1);
            }
            return !same;
        }
        default:
            return false;
    }
}

// Collects the registered tasks without the writer in SLOT, so a task is not told of its own
// writes. A slot of -1 leaves nobody out.
void OthersMask(Region r, int slot, uint64_t mask[KX_MASK_WORDS]) {
    for (int w = 0; w < KX_MASK_WORDS; ++w) mask[w] = r.header->registered[w].load();
    if (slot >= 0) mask[slot / 64] &= ~SlotBit(slot);
}

// Marks Q to be emptied up to what was sent by now (see KX_DROP_PENDING):
// takes no lock, so that a sender paused inside the queue's lock cannot hold
// up the caller.
void MarkDrop(MailboxQueue* q) {
    q->drop_to.store(q->sent.load() | KX_DROP_PENDING);
}

// Carries out a pending drop of Q; the caller holds take_lock. A message
// being read meanwhile was taken whole before (the lock), so the queue only
// moves forward to a record boundary of the ring.
void ApplyDrop(MailboxQueue* q) {
    uint64_t drop = q->drop_to.load();
    if ((drop & KX_DROP_PENDING) == 0) return;
    const uint64_t taken = q->taken.load();
    // The signed difference keeps the queue from moving backwards. With the mark at count 12 and 9
    // taken, 3 messages are skipped; with 13 already taken the result is -1 and taken stays.
    // Messages sent after the mark remain readable.
    if (static_cast<int32_t>(ProgressCount(drop) - ProgressCount(taken)) > 0)
        q->taken.store(MakeProgress(ProgressOffset(drop), ProgressCount(drop)));
    q->drop_to.compare_exchange_strong(drop, 0);  // a newer mark stays for the next taker
}

// Where a record of NEED bytes goes in a ring whose progress words are SENT
// and TAKEN (LIMIT messages at most): false when it does not fit. Free bytes
// are [tail, end) and [0, head) when tail >= head (empty or not), [tail, head)
// when tail < head; tail == head with messages waiting is a full ring. A
// record never passes the end: when it does not fit there it starts at 0
// behind a wrap marker (*wrap).
bool PlaceRecord(uint64_t sent, uint64_t taken, uint32_t need, uint32_t limit, uint32_t* at,
                 bool* wrap) {
    const uint32_t tail = ProgressOffset(sent);
    const uint32_t head = ProgressOffset(taken);
    const uint32_t n = ProgressCount(sent) - ProgressCount(taken);
    *wrap = false;
    // TAKEN may be an older view. That only makes the queue look fuller than it is, so a record is
    // never placed over an unread one.
    if (n >= limit) return false;
    if (tail > head || (tail == head && n == 0)) {
        if (need <= KX_RING_BYTES - tail) {
            *at = tail;
            return true;
        }
        // In a ring of 128 bytes with tail 96 and head 40, a record of 40 does not fit in the last
        // 32 bytes but does fit in front of the head. The tail then becomes 40, equal to the head
        // with messages waiting, which is the full state.
        if (need <= head) {
            *at = 0;
            *wrap = true;
            return true;
        }
        return false;
    }
    if (tail < head && need <= head - tail) {
        *at = tail;
        return true;
    }
    return false;
}

// Rounds header plus data up to a multiple of 8: 16 stays 16, 17 becomes 24. Offsets thus stay
// multiples of 8, which leaves room for the 4-byte wrap marker wherever the tail stands before the
// end of the ring.
uint32_t RecordBytes(uint32_t length) {
    return (static_cast<uint32_t>(sizeof(RingRecord)) + length + 7u) & ~7u;
}

// Ring bytes held by the messages between TAKEN and SENT.
uint32_t RingBytesUsed(uint64_t sent, uint64_t taken) {
    if (ProgressCount(sent) == ProgressCount(taken)) return 0;
    const uint32_t tail = ProgressOffset(sent), head = ProgressOffset(taken);
    return tail > head ? tail - head : KX_RING_BYTES - (head - tail);
}

// PlaceRecord for a queue with a stand-in's BACKLOG: the backlog's messages
// and bytes count against the limit and the ring as if they were queued.
bool PlaceWithBacklog(uint64_t sent, uint64_t taken, uint64_t backlog, uint32_t need,
                      uint32_t limit, uint32_t* at, bool* wrap) {
    const uint32_t bm = BacklogMessages(backlog), bb = BacklogBytes(backlog);
    if (bm >= limit) return false;
    if (bb > 0 && uint64_t{RingBytesUsed(sent, taken)} + bb + need > KX_RING_BYTES) return false;
    return PlaceRecord(sent, taken, need, limit - bm, at, wrap);
}

}  // namespace

// These sizes are the step from one value to the next in the packed arrays of CoreRead and
// CoreWrite: a digital, a float and a long lie at offsets 0, 2 and 10. An unknown type gives 0, so
// callers check their tags first.
uint32_t ValueSize(uint16_t type) {
    switch (type) {
        case KX_DIGITAL:
        case KX_ANALOG:
        case KX_MAILBOX:
            return 2;
        case KX_FLOAT:
            return 8;
        case KX_MESSAGE:
            return sizeof(KxMessageValue);
        case KX_LONG:
            return 4;
        default:
            return 0;
    }
}

// ---- registry ----

int CoreRegister(Region r, const char* name, const char* description, const char* kxname,
                 const char* kxdomain, const char* kxuser, int32_t pid, uint64_t connection,
                 int32_t* id) {
    if (name == nullptr || name[0] == '\0' || strnlen(name, KX_NAME_BYTES) >= KX_NAME_BYTES)
        return KX_EBADARG;
    RegionHeader* h = r.header;
    RobustGuard guard(&h->registry_lock);
    if (h->closing.load()) return KX_EUNREACHABLE;
    int free_slot = -1;
    for (int s = 0; s < KX_MAX_TASKS; ++s) {
        TaskSlot& ts = h->slots[s];
        if (ts.id.load() != 0) {
            if (NameEquals(ts.name, sizeof ts.name, name)) return KX_ENOTASK;
        } else if (free_slot < 0) {
            free_slot = s;
        }
    }
    if (free_slot < 0) return KX_ENOROOM;
    TaskSlot& ts = h->slots[free_slot];
    ClearSlotBits(r, free_slot);
    ts.generation = ts.generation % 127 + 1;
    ts.pid = pid;
    ts.connection = connection;
    ts.stop.store(0);
    ts.sleepers.store(0);
    ts.lane_count.store(0);
    ts.lane_thread.store(0);
    CopyName(ts.name, sizeof ts.name, name);
    CopyName(ts.description, sizeof ts.description, description);
    CopyName(ts.kxname, sizeof ts.kxname, kxname);
    CopyName(ts.kxdomain, sizeof ts.kxdomain, kxdomain);
    CopyName(ts.kxuser, sizeof ts.kxuser, kxuser);
    int32_t new_id = MakeId(free_slot, ts.generation);
    h->registered[free_slot / 64].fetch_or(SlotBit(free_slot));
    ts.id.store(new_id);
    *id = new_id;
    return 0;
}

int CoreDeregister(Region r, int32_t id) {
    RegionHeader* h = r.header;
    if (id <= 0 || id > 0x7FFF) return KX_EUNREGISTERED;
    int s = SlotOfId(id);
    TaskSlot& ts = h->slots[s];
    {
        RobustGuard guard(&h->registry_lock);
        if (ts.id.load() != id) return KX_EUNREGISTERED;
        // While ID is still live no other task takes its mailboxes over, so
        // each is marked for emptying before a new reader can read it.
        for (uint32_t i = 0; i < h->counts[KX_MAILBOX]; ++i) {
            MailboxQueue* q = r.Mailbox(static_cast<uint16_t>(i));
            if (q->owner.load() == id) {
                MarkDrop(q);
                q->backlog.store(0);
                q->owner.store(KX_OWNER_GONE);
                MarkDrained(r, q);
            }
        }
        ChangesClose(r, id);
        h->registered[s / 64].fetch_and(~SlotBit(s));
        ts.id.store(0);
        ts.stop.store(1);
        ClearSlotBits(r, s);
    }
    ts.wake_seq.fetch_add(1);
    FutexWakeAll(&ts.wake_seq);
    return 0;
}

// Ends every task registered over CONNECTION. The scan holds no lock because CoreDeregister takes
// the registry lock itself and checks the id again under it.
void CoreDeregisterConnection(Region r, uint64_t connection) {
    for (int s = 0; s < KX_MAX_TASKS; ++s) {
        TaskSlot& ts = r.header->slots[s];
        int32_t id = ts.id.load();
        if (id != 0 && ts.connection == connection) CoreDeregister(r, id);
    }
}

// Maps an id to its slot for the process PID, or -1, without a lock. The acquire load pairs with
// the final store in CoreRegister, so the pid read next belongs to this id. A forked child using
// its parent's id fails on the pid.
int CoreCheckTask(Region r, int32_t id, int32_t pid) {
    if (id <= 0 || id > 0x7FFF) return -1;
    int s = SlotOfId(id);
    const TaskSlot& ts = r.header->slots[s];
    if (ts.id.load(std::memory_order_acquire) != id || ts.pid != pid) return -1;
    return s;
}

// Like CoreCheckTask but for any process: it tells whether an id still names a registered task.
// Mailbox and journal owners are tested this way, so a value of 0 or below counts as not live. The
// answer can be outdated at once unless the registry lock is held.
int CoreLiveSlot(Region r, int32_t id) {
    if (id <= 0 || id > 0x7FFF) return -1;
    int s = SlotOfId(id);
    return r.header->slots[s].id.load() == id ? s : -1;
}

int CoreFindTask(Region r, const char* name, int32_t* id) {
    if (name == nullptr) return KX_EBADARG;
    RobustGuard guard(&r.header->registry_lock);
    for (int s = 0; s < KX_MAX_TASKS; ++s) {
        TaskSlot& ts = r.header->slots[s];
        int32_t v = ts.id.load();
        if (v != 0 && NameEquals(ts.name, sizeof ts.name, name)) {
            *id = v;
            return 0;
        }
    }
    return KX_ENOTASK;
}

int CoreRequestStop(Region r, const char* name) {
    int32_t id = 0;
    int rc = CoreFindTask(r, name, &id);
    if (rc != 0) return rc;
    TaskSlot& ts = r.header->slots[SlotOfId(id)];
    // The flag is set before the wake, so the woken task finds it on its next round instead of
    // going back to sleep.
    ts.stop.store(1);
    CoreWakeSlot(r, SlotOfId(id));
    return 0;
}

void CoreRequestStopAll(Region r) {
    for (int s = 0; s < KX_MAX_TASKS; ++s) {
        TaskSlot& ts = r.header->slots[s];
        if (ts.id.load() != 0) {
            ts.stop.store(1);
            CoreWakeSlot(r, s);
        }
    }
}

void CoreClose(Region r) {
    // Set before the wakes for the same reason: each wait loop tests closing after it wakes and
    // again before it sleeps. All slots are woken, used or not, and CoreRegister refuses new tasks
    // from here on.
    r.header->closing.store(1);
    for (int s = 0; s < KX_MAX_TASKS; ++s) CoreWakeSlot(r, s);
}

void CoreWakeSlotIfSleeping(Region r, int slot) {
    WakeIfSleeping(r.header->slots[slot]);
}

// Unlike CoreWakeSlotIfSleeping this changes wake_seq in any case, so a waiter that has read the
// old number but is not yet asleep does not sleep on it.
void CoreWakeSlot(Region r, int slot) {
    TaskSlot& ts = r.header->slots[slot];
    ts.wake_seq.fetch_add(1);
    FutexWakeAll(&ts.wake_seq);
}

namespace {

const TaskEntry* FindEntry(const RegionHeader* h, const char* name) {
    // The count lies in shared memory, so it is held to the array size before it bounds the loop.
    // The caller holds registry_lock, and the pointer returned is valid only under it.
    uint32_t n = std::min<uint32_t>(h->entry_count.load(), KX_MAX_TASK_ENTRIES);
    for (uint32_t i = 0; i < n; ++i)
        if (NameEquals(h->entries[i].name, KX_NAME_BYTES, name)) return &h->entries[i];
    return nullptr;
}

// The configuration entry of the task in slot S, or null when it has none.
const TaskEntry* EntryOfSlot(const RegionHeader* h, int s) {
    char name[KX_NAME_BYTES];
    std::memcpy(name, h->slots[s].name, sizeof name);
    name[KX_NAME_BYTES - 1] = '\0';
    return FindEntry(h, name);
}

}  // namespace

int CoreTaskInfo(Region r, int32_t id, const char* program_dir, TaskInfo* info) {
    if (info == nullptr) return KX_EBADARG;
    RegionHeader* h = r.header;
    RobustGuard guard(&h->registry_lock);
    int s = CoreLiveSlot(r, id);
    if (s < 0) return KX_EUNREGISTERED;
    TaskInfo out{};
    out.unused_tag = TagRef{KX_NO_TAG, KX_NO_TAG};
    out.status_tag = TagRef{KX_NO_TAG, KX_NO_TAG};
    out.message_tag = TagRef{KX_NO_TAG, KX_NO_TAG};
    if (const TaskEntry* e = EntryOfSlot(h, s)) {
        out.status_tag = e->status_tag;
        out.message_tag = e->message_tag;
        CopyName(out.options, sizeof out.options, e->options);
    }
    uint32_t nv = std::min<uint32_t>(h->variable_count.load(), KX_MAX_VARIABLES);
    for (uint32_t i = 0; i < nv; ++i)
        if (NameEquals(h->variables[i].name, KX_VARIABLE_NAME_BYTES, "KXAPP"))
            CopyName(out.app_directory, sizeof out.app_directory, h->variables[i].value);
    CopyName(out.program_directory, sizeof out.program_directory, program_dir);
    std::memcpy(info, &out, sizeof out);
    return 0;
}

int CoreOptions(Region r, int32_t id, char* buffer128) {
    if (buffer128 == nullptr) return KX_EBADARG;
    RegionHeader* h = r.header;
    RobustGuard guard(&h->registry_lock);
    int s = CoreLiveSlot(r, id);
    if (s < 0) return KX_EUNREGISTERED;
    const TaskEntry* e = EntryOfSlot(h, s);
    CopyName(buffer128, KX_OPTION_BYTES, e ? e->options : "");
    return 0;
}

int CoreSetVariable(Region r, const char* name, const char* value) {
    // Name and value must fit with their terminators and are refused rather than cut. An empty
    // value is allowed, an empty name is not.
    if (name == nullptr || value == nullptr || name[0] == '\0' ||
        strnlen(name, KX_VARIABLE_NAME_BYTES) >= KX_VARIABLE_NAME_BYTES ||
        strnlen(value, KX_VARIABLE_VALUE_BYTES) >= KX_VARIABLE_VALUE_BYTES)
        return KX_EBADARG;
    RegionHeader* h = r.header;
    RobustGuard guard(&h->registry_lock);
    uint32_t n = h->variable_count.load();
    for (uint32_t i = 0; i < n; ++i) {
        if (NameEquals(h->variables[i].name, KX_VARIABLE_NAME_BYTES, name)) {
            CopyName(h->variables[i].value, KX_VARIABLE_VALUE_BYTES, value);
            return 0;
        }
    }
    if (n >= KX_MAX_VARIABLES) return KX_ENOROOM;
    CopyName(h->variables[n].name, KX_VARIABLE_NAME_BYTES, name);
    CopyName(h->variables[n].value, KX_VARIABLE_VALUE_BYTES, value);
    // Raised after name and value are in place, so the count never covers a half-filled variable.
    h->variable_count.store(n + 1);
    return 0;
}

int CoreGetVariable(Region r, const char* name, char* buffer, int size) {
    if (name == nullptr || buffer == nullptr || size <= 0) return KX_EBADARG;
    RegionHeader* h = r.header;
    RobustGuard guard(&h->registry_lock);
    uint32_t n = std::min<uint32_t>(h->variable_count.load(), KX_MAX_VARIABLES);
    for (uint32_t i = 0; i < n; ++i) {
        if (NameEquals(h->variables[i].name, KX_VARIABLE_NAME_BYTES, name)) {
            const char* v = h->variables[i].value;
            // Cut to SIZE - 1 characters and terminated, still with result 0: "abcdef" read with
            // size 4 gives "abc", and size 1 gives an empty string.
            size_t len = std::min<size_t>(strnlen(v, KX_VARIABLE_VALUE_BYTES - 1),
                                          static_cast<size_t>(size - 1));
            std::memcpy(buffer, v, len);
            buffer[len] = '\0';
            return 0;
        }
    }
    return KX_ENOTASK;
}

int CoreSetTaskEntry(Region r, const char* name, const char* options, TagRef status_tag,
                     TagRef message_tag) {
    if (name == nullptr || name[0] == '\0' || strnlen(name, KX_NAME_BYTES) >= KX_NAME_BYTES)
        return KX_EBADARG;
    RegionHeader* h = r.header;
    RobustGuard guard(&h->registry_lock);
    uint32_t n = h->entry_count.load();
    TaskEntry* e = nullptr;
    for (uint32_t i = 0; i < n && e == nullptr; ++i)
        if (NameEquals(h->entries[i].name, KX_NAME_BYTES, name)) e = &h->entries[i];
    // An existing entry is overwritten in place, so configuring a task twice uses one entry.
    // KX_ENOROOM comes only for a new name. Options that are too long are cut, while a name that
    // is too long was refused above.
    if (e == nullptr) {
        if (n >= KX_MAX_TASK_ENTRIES) return KX_ENOROOM;
        e = &h->entries[n];
        CopyName(e->name, sizeof e->name, name);
        h->entry_count.store(n + 1);
    }
    CopyName(e->options, sizeof e->options, options);
    e->status_tag = status_tag;
    e->message_tag = message_tag;
    return 0;
}

// ---- data path ----

int CoreTagTypes(Region r, const TagRef* tags, int count, uint16_t* types) {
    if (count < 0 || (count > 0 && tags == nullptr)) return KX_EBADARG;
    int rc = 0;
    // Goes through all tags even after a bad one, so the caller learns from KX_NO_TAG which of
    // them failed. TYPES may be null when only the check is wanted.
    for (int i = 0; i < count; ++i) {
        bool ok = r.Valid(tags[i]);
        if (types) types[i] = ok ? tags[i].type : KX_NO_TAG;
        if (!ok) rc = KX_EBADTAG;
    }
    return rc;
}

int CoreRead(Region r, const TagRef* tags, int count, void* values) {
    if (count < 0 || (count > 0 && (tags == nullptr || values == nullptr))) return KX_EBADARG;
    // Tags and message records are all checked before the first value is copied, so a refused call
    // writes nothing to VALUES. The values are then loaded one by one: another task may write
    // between two of them, and the array is no common snapshot.
    if (!AllValid(r, tags, static_cast<uint32_t>(count))) return KX_EBADTAG;
    auto* out = static_cast<uint8_t*>(values);
    if (!MessageArgsOk(tags, count, out, false)) return KX_EBADARG;
    for (int i = 0; i < count; ++i) {
        LoadValue(r, tags[i], out, true, nullptr);
        out += ValueSize(tags[i].type);
    }
    return 0;
}

int CoreWrite(Region r, int slot, const TagRef* tags, int count, const void* values, bool forced) {
    if (count < 0 || (count > 0 && (tags == nullptr || values == nullptr))) return KX_EBADARG;
    if (!AllValid(r, tags, static_cast<uint32_t>(count))) return KX_EBADTAG;
    for (int i = 0; i < count; ++i)
        if (tags[i].type == KX_MAILBOX) return KX_EBADTAG;
    const auto* in = static_cast<const uint8_t*>(values);
    if (!MessageArgsOk(tags, count, in, true)) return KX_EBADARG;
    uint64_t mask[KX_MASK_WORDS];
    OthersMask(r, slot, mask);
    ChangeCall call = ChangesBegin(r, slot);
    for (int i = 0; i < count; ++i) {
        if (StoreValue(r, tags[i], in) || forced) {
            MarkChanged(r, r.Flags(tags[i].type, tags[i].index), mask);
            ChangesNote(r, &call, tags[i], forced);
        }
        in += ValueSize(tags[i].type);
    }
    ChangesEnd(r, &call);
    return 0;
}

int CoreSetChange(Region r, int slot, const TagRef* tags, int count) {
    if (count < 0 || (count > 0 && tags == nullptr)) return KX_EBADARG;
    if (!AllValid(r, tags, static_cast<uint32_t>(count))) return KX_EBADTAG;
    // The mask holds only the caller's own bit, so this flags the tags as changed for SLOT alone
    // and wakes its sleeping threads. The values stay as they are and the journal gets no entry.
    uint64_t mask[KX_MASK_WORDS] = {};
    mask[slot / 64] = SlotBit(slot);
    for (int i = 0; i < count; ++i) MarkChanged(r, r.Flags(tags[i].type, tags[i].index), mask);
    return 0;
}

// Finds the first changed tag at or after FROM, so tags early in the list go first, and a caller
// can pass the last index plus one to continue behind it. The tags are not checked here: they must
// be valid.
int CoreChangeRead(Region r, int slot, const TagRef* tags, uint32_t count, uint32_t from,
                   uint32_t* index, void* value, char* msgbuf) {
    const int w = slot / 64;
    const uint64_t bit = SlotBit(slot);
    for (uint32_t i = from; i < count; ++i) {
        TagRef t = tags[i];
        TagFlags* f = r.Flags(t.type, t.index);
        bool flagged = (f->changed[w].load() & bit) != 0;
        bool changed = flagged;
        // Sending to a mailbox sets no change flag, so waiting messages count as a change
        // themselves. The mailbox is reported again on every call until it has been emptied.
        if (!changed && t.type == KX_MAILBOX) changed = QueueCount(r.Mailbox(t.index)) > 0;
        if (!changed) continue;
        // The flag is cleared before the value is loaded. A write in between sets it again and
        // costs at most one extra report; in the other order its change would be lost.
        if (flagged) f->changed[w].fetch_and(~bit);
        if (value) {
            auto* out = static_cast<uint8_t*>(value);
            LoadValue(r, t, out, false, msgbuf);
        }
        *index = i;
        return 0;
    }
    return KX_ENOMSG;
}

int CoreChangeWait(Region r, int32_t id, int slot, const TagRef* tags, uint32_t count,
                   uint32_t* index, void* value, char* msgbuf, const std::atomic<uint32_t>* lost,
                   int64_t deadline_ns) {
    const int w = slot / 64;
    const uint64_t bit = SlotBit(slot);
    // The watch bits go up before the first look at the flags, so a writer coming after that look
    // knows whom to wake. They stay set when the wait ends, which spares the next wait on the same
    // tags the atomic write; ClearSlotBits removes them.
    for (uint32_t i = 0; i < count; ++i) {
        TagFlags* f = r.Flags(tags[i].type, tags[i].index);
        if ((f->watch[w].load(std::memory_order_relaxed) & bit) == 0) f->watch[w].fetch_or(bit);
    }
    TaskSlot& ts = r.header->slots[slot];
    auto gone = [&] { return r.header->closing.load() != 0 || (lost && lost->load() != 0); };
    for (;;) {
        if (ts.id.load() != id) return KX_EUNREGISTERED;
        // Tested before the tags, so a task asked to stop gets KX_ESTOP even when changes are
        // waiting.
        if (ts.stop.load()) return KX_ESTOP;
        if (gone()) return KX_EUNREACHABLE;
        if (CoreChangeRead(r, slot, tags, count, 0, index, value, msgbuf) == 0) return 0;
        // Comes after a look at the tags, so a deadline already past works as a poll. A negative
        // deadline waits without limit.
        if (deadline_ns >= 0 && MonotonicNs() >= deadline_ns) return KX_ETIMEOUT;
        uint32_t seq = ts.wake_seq.load();
        ts.sleepers.fetch_add(1);
        // Looks once more now that sleepers is raised. A change marked before that woke nobody,
        // and without this look the task would sleep on it.
        if (CoreChangeRead(r, slot, tags, count, 0, index, value, msgbuf) == 0) {
            ts.sleepers.fetch_sub(1);
            return 0;
        }
        if (ts.id.load() == id && !ts.stop.load() && !gone())
            FutexWaitUntil(&ts.wake_seq, seq, deadline_ns);
        ts.sleepers.fetch_sub(1);
    }
}

// True when the task that read this mailbox has ended (deregistered, or its
// id is no longer live) and no other task has read it since.
static bool ReaderGone(Region r, MailboxQueue* q) {
    const int32_t owner = q->owner.load();
    return owner == KX_OWNER_GONE || (owner > 0 && CoreLiveSlot(r, owner) < 0);
}

namespace {

// Appends the message of HD to Q's ring behind *SENT, a progress word not yet
// published, and advances *SENT; the caller holds send_lock. 0, KX_EBADARG
// (HD's data missing or longer than its buffer) or KX_EFULL.
int AppendRecord(Region r, MailboxQueue* q, uint8_t* ring, int32_t sender, const MailboxHeader& hd,
                 uint64_t* sent) {
    if (hd.data_length > 0 && hd.data == nullptr) return KX_EBADARG;
    if (hd.buffer_size != 0 && hd.data_length > hd.buffer_size) return KX_EBADARG;
    const uint32_t len = hd.data_length;
    const uint32_t need = RecordBytes(len);
    const uint32_t tail = ProgressOffset(*sent);
    uint32_t at = 0;
    bool wrap = false, fits = false;
    for (int pass = 0; pass < 3 && !fits; ++pass) {
        if (pass == 2) {
            // Full of what an ended reader left: empty it now, as its next
            // reader would, unless a taker holds the lock (never waited for).
            if ((q->drop_to.load() & KX_DROP_PENDING) == 0 || !PiLockTryAcquire(&q->take_lock))
                break;
            ApplyDrop(q);
            PiLockRelease(&q->take_lock);
        }
        uint64_t backlog = 0;
        if (pass >= 1) {
            ReadBesideForwards(q, [&] {
                q->taken_seen = q->taken.load();
                backlog = q->backlog.load();
            });
        } else {
            backlog = q->backlog.load();  // an old view of taken only counts more
        }
        fits = PlaceWithBacklog(*sent, q->taken_seen, backlog, need, r.header->mailbox_limit, &at,
                                &wrap);
    }
    if (!fits) return KX_EFULL;
    if (wrap) {
        uint32_t marker = KX_RING_WRAP;
        std::memcpy(ring + tail, &marker, sizeof marker);
    }
    RingRecord rec{};
    rec.record_bytes = need;
    rec.data_length = static_cast<uint16_t>(len);
    rec.type = hd.type;
    rec.reply = hd.reply;
    rec.sender = static_cast<uint16_t>(sender);
    std::memcpy(ring + at, &rec, sizeof rec);
    if (len) std::memcpy(ring + at + sizeof rec, hd.data, len);
    uint32_t new_tail = (at + need) & static_cast<uint32_t>(KX_RING_MASK);
    *sent = MakeProgress(new_tail, ProgressCount(*sent) + 1);
    return 0;
}

}  // namespace

int CoreMailboxWriteBatch(Region r, int32_t sender, TagRef mailbox, const MailboxHeader* headers,
                          int count, int* written) {
    *written = 0;
    if (count < 0 || (count > 0 && headers == nullptr)) return KX_EBADARG;
    if (!r.Valid(mailbox) || mailbox.type != KX_MAILBOX) return KX_EBADTAG;
    if (count == 0) return 0;
    MailboxQueue* q = r.Mailbox(mailbox.index);
    uint8_t* ring = r.Ring(mailbox.index);
    int rc = 0;
    int n = 0;
    {
        PiGuard guard(&q->send_lock);
        uint64_t sent = q->sent.load();
        // Stops at the first message that fails. Those before it are still published and counted
        // in *written, so the caller can get an error together with a count above 0 and continue
        // from there.
        for (; n < count; ++n) {
            MailboxHeader hd;
            std::memcpy(&hd, &headers[n], sizeof hd);
            rc = AppendRecord(r, q, ring, sender, hd, &sent);
            if (rc != 0) break;
        }
        // One store publishes every message appended (rule 2 of region.h).
        if (n > 0) q->sent.store(sent);
    }
    *written = n;
    // Done after send_lock is released, so a woken reader does not run into a sender still holding
    // it. All registered watchers are woken, the sender too, since it may read the mailbox itself.
    if (n > 0) {
        uint64_t all[KX_MASK_WORDS];
        OthersMask(r, -1, all);
        WakeWatchers(r, r.Flags(mailbox.type, mailbox.index), all);
    }
    return rc;
}

int CoreMailboxWrite(Region r, int32_t sender, TagRef mailbox, MailboxHeader* header) {
    if (header == nullptr) return KX_EBADARG;
    int written = 0;
    return CoreMailboxWriteBatch(r, sender, mailbox, header, 1, &written);
}

int CoreMailboxRead(Region r, int32_t reader, TagRef mailbox, MailboxHeader* header,
                    bool to_backlog) {
    if (header == nullptr) return KX_EBADARG;
    if (!r.Valid(mailbox) || mailbox.type != KX_MAILBOX) return KX_EBADTAG;
    MailboxHeader hd;
    std::memcpy(&hd, header, sizeof hd);
    if (hd.buffer_size > 0 && hd.data == nullptr) return KX_EBADARG;
    MailboxQueue* q = r.Mailbox(mailbox.index);
    int32_t owner = q->owner.load();
    if (reader > 0 && owner != reader && (owner == 0 || CoreLiveSlot(r, owner) < 0))
        q->owner.compare_exchange_strong(owner, reader);
    uint8_t* ring = r.Ring(mailbox.index);
    RingRecord rec{};
    uint32_t copied = 0;
    bool drained = false, taken_one = false;
    {
        PiGuard guard(&q->take_lock);
        ApplyDrop(q);
        const uint64_t taken = q->taken.load();
        if (static_cast<int32_t>(ProgressCount(q->sent_seen) - ProgressCount(taken)) <= 0)
            q->sent_seen = q->sent.load();
        const uint64_t sent = q->sent_seen;
        if (ProgressCount(sent) == ProgressCount(taken)) return KX_ENOMSG;
        uint32_t head = ProgressOffset(taken);
        uint32_t marker;
        std::memcpy(&marker, ring + head, sizeof marker);
        if (marker == KX_RING_WRAP) head = 0;
        std::memcpy(&rec, ring + head, sizeof rec);
        if (rec.record_bytes < sizeof rec || rec.record_bytes > KX_RING_BYTES - head ||
            rec.data_length > rec.record_bytes - sizeof rec) {
            // Not a record (the region was written by a stray process): the
            // queue's contents cannot be trusted and are dropped.
            q->taken.store(MakeProgress(ProgressOffset(sent), ProgressCount(sent)));
            drained = ProgressCount(q->sent.load()) == ProgressCount(sent);
        } else {
            copied = std::min<uint32_t>(rec.data_length, hd.buffer_size);
            if (copied) std::memcpy(hd.data, ring + head + sizeof rec, copied);
            uint32_t new_head = (head + rec.record_bytes) & static_cast<uint32_t>(KX_RING_MASK);
            const uint32_t now_taken = ProgressCount(taken) + 1;
            // Into the backlog before it leaves the queue: a count never dips,
            // and readers of both wait the two stores out (forwarding odd).
            if (to_backlog) {
                q->forwarding.fetch_add(1);
                q->backlog.fetch_add(MakeBacklog(1, rec.record_bytes));
            }
            q->taken.store(MakeProgress(new_head, now_taken));
            if (to_backlog) q->forwarding.fetch_add(1);
            // Empty by the last view of sent: look again, so that a drain is
            // never missed (the next read would look anyway).
            if (ProgressCount(q->sent_seen) == now_taken &&
                BacklogMessages(q->backlog.load()) == 0) {
                q->sent_seen = q->sent.load();
                drained = ProgressCount(q->sent_seen) == now_taken;
            }
            taken_one = true;
        }
    }
    if (drained) MarkDrained(r, q);
    if (!taken_one) return KX_ENOMSG;
    hd.data_length = static_cast<uint16_t>(copied);
    hd.reply = rec.reply;
    hd.type = rec.type;
    hd.zero16 = 0;
    hd.zero32 = 0;
    hd.sender = rec.sender;
    std::memcpy(header, &hd, sizeof hd);
    return copied < rec.data_length ? KX_ECUT : 0;
}

int CoreMailboxWaitEmpty(Region r, int32_t id, int slot, TagRef mailbox, int64_t deadline_ns,
                         const std::atomic<uint32_t>* lost) {
    if (!r.Valid(mailbox) || mailbox.type != KX_MAILBOX) return KX_EBADTAG;
    MailboxQueue* q = r.Mailbox(mailbox.index);
    const int w = slot / 64;
    const uint64_t bit = SlotBit(slot);
    if ((q->drain_watch[w].load(std::memory_order_relaxed) & bit) == 0)
        q->drain_watch[w].fetch_or(bit);
    const uint32_t drains = q->drains.load();
    TaskSlot& ts = r.header->slots[slot];
    auto gone = [&] { return r.header->closing.load() != 0 || (lost && lost->load() != 0); };
    auto empty = [&] {
        return q->drains.load() != drains || ReaderGone(r, q) ||
               (QueueCount(q) == 0 && BacklogMessages(q->backlog.load()) == 0);
    };
    for (;;) {
        if (ts.id.load() != id) return KX_EUNREGISTERED;
        if (gone()) return KX_EUNREACHABLE;
        if (empty()) return 0;
        if (ts.stop.load()) return KX_ESTOP;
        if (deadline_ns >= 0 && MonotonicNs() >= deadline_ns) return KX_ETIMEOUT;
        uint32_t seq = ts.wake_seq.load();
        ts.sleepers.fetch_add(1);
        if (!empty() && ts.id.load() == id && !ts.stop.load() && !gone())
            FutexWaitUntil(&ts.wake_seq, seq, deadline_ns);
        ts.sleepers.fetch_sub(1);
    }
}

int CoreMailboxCount(Region r, TagRef mailbox, int* count) {
    if (count == nullptr) return KX_EBADARG;
    if (!r.Valid(mailbox) || mailbox.type != KX_MAILBOX) return KX_EBADTAG;
    MailboxQueue* q = r.Mailbox(mailbox.index);
    *count = ReaderGone(r, q) ? 0 : static_cast<int>(CountWithBacklog(q));
    return 0;
}

int CoreMailboxSetBacklog(Region r, TagRef mailbox, int messages, int bytes) {
    if (messages < 0 || bytes < 0) return KX_EBADARG;
    if (!r.Valid(mailbox) || mailbox.type != KX_MAILBOX) return KX_EBADTAG;
    MailboxQueue* q = r.Mailbox(mailbox.index);
    q->backlog.store(MakeBacklog(static_cast<uint32_t>(messages), static_cast<uint32_t>(bytes)));
    if (messages == 0 && QueueCount(q) == 0) MarkDrained(r, q);
    return 0;
}

int CoreMailboxReader(Region r, TagRef mailbox, int32_t* reader) {
    if (reader == nullptr) return KX_EBADARG;
    if (!r.Valid(mailbox) || mailbox.type != KX_MAILBOX) return KX_EBADTAG;
    const int32_t owner = r.Mailbox(mailbox.index)->owner.load();
    *reader = owner > 0 && CoreLiveSlot(r, owner) >= 0 ? owner : 0;
    return 0;
}

int CoreTaskName(Region r, int32_t task, char* name, int size) {
    if (name == nullptr || size <= 0) return KX_EBADARG;
    if (CoreLiveSlot(r, task) < 0) return KX_ENOTASK;
    const TaskSlot& ts = r.header->slots[SlotOfId(task)];
    char copy[KX_NAME_BYTES];
    std::memcpy(copy, ts.name, sizeof copy);
    copy[KX_NAME_BYTES - 1] = '\0';
    // The slot may have been taken over while copying: then it names another.
    if (ts.id.load() != task) return KX_ENOTASK;
    const size_t n = std::min(strnlen(copy, sizeof copy), static_cast<size_t>(size - 1));
    std::memcpy(name, copy, n);
    name[n] = '\0';
    return 0;
}

}  // namespace kx
