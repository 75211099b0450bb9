// region_backend.cpp - the data path of the C API over a mapped region.
#include "backend.h"
#include "core/changes.h"
#include "core/kernel_core.h"
#include "os/futex.h"
#include "os/process.h"

namespace kx {

// Carries out the client's calls directly on the mapped region. A call first passes a gate and is
// then handed to a Core or Changes function that does the work. Unavailable tells whether the
// region can still be used; Enter adds the check that the task id belongs to the calling process
// and yields its slot. Calls that may block turn their timeout into a fixed deadline and pass
// lost_ along with it.
int RegionBackend::Unavailable() const {
    // The header is tested for null before closing is read through it; the order must stay.
    if (lost_.load() || region_.header == nullptr || region_.header->closing.load())
        return KX_EUNREACHABLE;
    return 0;
}

int RegionBackend::OwnSlot(int32_t id) const {
    return CoreCheckTask(region_, id, CurrentPid());
}

// Returns 0 when the call may go on. A lost or closing region is reported before an unknown id,
// and in that case *slot is not written. After success the slot is not negative and can be used as
// an index.
int RegionBackend::Enter(int32_t id, int* slot) const {
    if (int e = Unavailable()) return e;
    const int s = OwnSlot(id);
    if (slot) *slot = s;
    return s < 0 ? KX_EUNREGISTERED : 0;
}

// A negative timeout gives -1, meaning no deadline; 0 gives the present moment. The cast comes
// before the multiplication because 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
int64_t RegionBackend::DeadlineNs(int timeout_ms) {
    return timeout_ms < 0 ? -1 : MonotonicNs() + static_cast<int64_t>(timeout_ms) * 1000000;
}

void RegionBackend::WakeOwnTasks() {
    // Tests the header alone and not Unavailable, so tasks can still be woken once lost_ or
    // closing is set.
    if (region_.header == nullptr) return;
    const int32_t pid = CurrentPid();
    // Goes through every slot without stopping at the first match, because one process may hold
    // several tasks.
    for (int s = 0; s < KX_MAX_TASKS; ++s)
        if (region_.header->slots[s].pid == pid) CoreWakeSlot(region_, s);
}

// Returns 1 when the task should stop, with the reason in *why. A failed gate counts as a reason
// too, so a loop on this call also ends when the region is gone. *why is left alone when the
// result is 0.
int RegionBackend::TestStop(int32_t id, int* why) {
    int s = -1;
    if (int e = Enter(id, &s)) {
        *why = e;
        return 1;
    }
    if (region_.header->slots[s].stop.load() == 0) return 0;
    *why = KX_ESTOP;
    return 1;
}

int RegionBackend::TagTypes(const TagRef* tags, int count, uint16_t* types) {
    // Takes no task id, so only the region is checked.
    if (int e = Unavailable()) return e;
    return CoreTagTypes(region_, tags, count, types);
}

int RegionBackend::Read(int32_t id, const TagRef* tags, int count, void* values) {
    if (int e = Enter(id)) return e;
    return CoreRead(region_, tags, count, values);
}

int RegionBackend::Write(int32_t id, const TagRef* tags, int count, const void* values,
                         bool forced) {
    int s = -1;
    if (int e = Enter(id, &s)) return e;
    return CoreWrite(region_, s, tags, count, values, forced);
}

int RegionBackend::SetChange(int32_t id, const TagRef* tags, int count) {
    int s = -1;
    if (int e = Enter(id, &s)) return e;
    int rc = CoreSetChange(region_, s, tags, count);
    // The slot is woken after the new list has been accepted; a refused list wakes nobody.
    if (rc == 0) CoreWakeSlot(region_, s);
    return rc;
}

int RegionBackend::ChangeWait(int32_t id, const TagRef* tags, uint32_t count, uint32_t* index,
                              void* value, int timeout_ms) {
    int s = -1;
    if (int e = Enter(id, &s)) return e;
    // A null tags pointer is accepted as long as count is 0.
    if (index == nullptr || (count > 0 && tags == nullptr)) return KX_EBADARG;
    // Every tag is checked before the wait starts, so one bad tag refuses the whole call at once.
    for (uint32_t i = 0; i < count; ++i)
        if (!region_.Valid(tags[i])) return KX_EBADTAG;
    const int64_t deadline = DeadlineNs(timeout_ms);
    return CoreChangeWait(region_, id, s, tags, count, index, value, msgbuf_[s], &lost_, deadline);
}

int RegionBackend::ChangeRead(int32_t id, const TagRef* tags, uint32_t count, uint32_t* index,
                              void* value) {
    int s = -1;
    if (int e = Enter(id, &s)) return e;
    if (index == nullptr || (count > 0 && tags == nullptr)) return KX_EBADARG;
    for (uint32_t i = 0; i < count; ++i)
        if (!region_.Valid(tags[i])) return KX_EBADTAG;
    // *index goes in by value and its address goes along for the result, so the caller must set it
    // before the call.
    return CoreChangeRead(region_, s, tags, count, *index, index, value, msgbuf_[s]);
}

int RegionBackend::ReadMailbox(int32_t id, int32_t reader, TagRef mailbox, MailboxHeader* header) {
    if (int e = Enter(id)) return e;
    // A reader that is not a task of this process is replaced by the calling task.
    int32_t owner = OwnSlot(reader) >= 0 ? reader : id;
    return CoreMailboxRead(region_, owner, mailbox, header);
}

int RegionBackend::MailboxForward(int32_t id, int32_t reader, TagRef mailbox,
                                  MailboxHeader* header) {
    if (int e = Enter(id)) return e;
    // Unlike in ReadMailbox, a reader of 0 is passed on as 0 and not replaced by id; other values
    // follow the same rule as there.
    int32_t owner = reader == 0 ? 0 : OwnSlot(reader) >= 0 ? reader : id;
    return CoreMailboxRead(region_, owner, mailbox, header, true);
}

int RegionBackend::MailboxSetBacklog(int32_t id, TagRef mailbox, int messages, int bytes) {
    if (int e = Enter(id)) return e;
    return CoreMailboxSetBacklog(region_, mailbox, messages, bytes);
}

int RegionBackend::MailboxReader(int32_t id, TagRef mailbox, int32_t* reader) {
    if (int e = Enter(id)) return e;
    return CoreMailboxReader(region_, mailbox, reader);
}

int RegionBackend::TaskName(int32_t id, int32_t task, char* name, int size) {
    if (int e = Enter(id)) return e;
    return CoreTaskName(region_, task, name, size);
}

// The receiver is ignored: the message goes to the mailbox, with id as the task that writes.
int RegionBackend::WriteMailbox(int32_t id, int32_t /*receiver*/, TagRef mailbox,
                                MailboxHeader* header) {
    if (int e = Enter(id)) return e;
    return CoreMailboxWrite(region_, id, mailbox, header);
}

int RegionBackend::MailboxCount(int32_t id, TagRef mailbox, int* count) {
    if (int e = Enter(id)) return e;
    return CoreMailboxCount(region_, mailbox, count);
}

int RegionBackend::MailboxWaitEmpty(int32_t id, TagRef mailbox, int timeout_ms) {
    int s = -1;
    if (int e = Enter(id, &s)) return e;
    const int64_t deadline = DeadlineNs(timeout_ms);
    return CoreMailboxWaitEmpty(region_, id, s, mailbox, deadline, &lost_);
}

// *written is zeroed before the gate, so a call refused there reports no messages written.
int RegionBackend::WriteMailboxBatch(int32_t id, TagRef mailbox, const MailboxHeader* headers,
                                     int count, int* written) {
    *written = 0;
    if (int e = Enter(id)) return e;
    return CoreMailboxWriteBatch(region_, id, mailbox, headers, count, written);
}

int RegionBackend::ChangesOpen(int32_t id, int32_t quiet, const KxTagRange* ranges, int count) {
    if (int e = Enter(id)) return e;
    // The kx:: prefix is needed: inside the class the plain name finds this method, which hides
    // the free function.
    return kx::ChangesOpen(region_, id, quiet, ranges, count);
}

int RegionBackend::ChangesRead(int32_t id, KxChange* changes, int capacity, int* count,
                               int timeout_ms) {
    *count = 0;
    int s = -1;
    if (int e = Enter(id, &s)) return e;
    // Fixed once before the call, so waking up early inside it does not start the timeout afresh.
    const int64_t deadline = DeadlineNs(timeout_ms);
    return kx::ChangesRead(region_, id, s, changes, capacity, count, deadline, &lost_);
}

int RegionBackend::ChangesClose(int32_t id) {
    if (int e = Enter(id)) return e;
    return kx::ChangesClose(region_, id);
}

}  // namespace kx
