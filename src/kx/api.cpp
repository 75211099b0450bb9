// api.cpp - the exported C API: argument forms, error numbers, and the
// choice of backend (in-process once kx_inproc_start ran, else the daemon).
//
// rt_errno(id): a thread whose latest call failed gets that call's error, so
// threads sharing a task id (an HTTP thread and a mailbox reader) never see
// each other's; a thread whose latest call succeeded gets the task's latest
// error, whichever thread met it (a wait that failed in another thread).
#pragma GCC visibility push(default)
#include "kxkernel.h"
#include "kxkernel_inproc.h"
#include "kxkernel_private.h"
#pragma GCC visibility pop

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "backend.h"
#include "client_backend.h"
#include "core/kernel_core.h"

namespace {

using kx::Backend;

// Error number of the thread's last failure. Succeed clears only t_failed, so the number outlives
// later successes and rt_errno can still return it when the task's slot holds nothing for the id.
thread_local int t_errno = 0;
thread_local bool t_failed = false;  // the thread's latest call failed

// The latest error of each task of the process, by registry slot: the id in
// the high half, the error number in the low half (one word, never torn).
std::atomic<uint64_t> g_task_errors[256];

// Calls on the in-process backend hold it shared for their whole length; installing, deleting and
// resetting take it exclusively.
std::shared_mutex g_inproc_mutex;  // guards g_inproc against kx_inproc_stop
kx::InprocBackend* g_inproc = nullptr;
// Stays set after kx_inproc_stop, so later calls fail with KX_EUNREACHABLE instead of turning to
// the daemon; kx_client_reset clears it.
std::atomic<bool> g_inproc_mode{false};  // once set, the daemon is never used

// A backend held for the length of one call.
struct Use {
    // Owns the mutex only for the in-process backend; for the client backend it stays empty.
    std::shared_lock<std::shared_mutex> lock;
    Backend* backend = nullptr;
    int error = 0;
};

// Picks the backend for one call. The caller must keep the result alive until the backend call
// returns, since the shared lock in it is what holds off the delete in kx_inproc_stop. When
// backend is null, callers pass error on to Fail.
Use Acquire() {
    Use u;
    if (g_inproc_mode.load(std::memory_order_acquire)) {
        u.lock = std::shared_lock<std::shared_mutex>(g_inproc_mutex);
        u.backend = g_inproc;
        if (u.backend == nullptr) u.error = KX_EUNREACHABLE;
        return u;
    }
    u.backend = kx::ClientBackendAcquire(&u.error);
    return u;
}

// Notes ERROR for the calling thread and for task ID (when ID names one).
int Fail(int16_t id, int error) {
    t_errno = error;
    t_failed = true;
    // The low byte of the id picks the slot, and the whole id is stored beside the error to tell
    // sharers apart: 0x0105 and 0x0205 both use slot 5. Id 0x0105 with error 7 stores
    // 0x0000010500000007. Ids of 0 or below mark only the thread.
    if (id > 0)
        g_task_errors[id & 0xFF].store(static_cast<uint64_t>(static_cast<uint16_t>(id)) << 32 |
                                           static_cast<uint32_t>(error),
                                       std::memory_order_relaxed);
    return -1;
}

// Leaves the task's slot alone, so one thread's success does not hide an error another thread met
// under the same id.
int Succeed() {
    t_failed = false;
    return 0;
}

// 0, or -1 with the error number noted.
int Result(int16_t id, int rc) {
    return rc == 0 ? Succeed() : Fail(id, rc);
}

}  // namespace

extern "C" {

// Takes no task id, so failures are noted for the thread alone. The result is the caller's own
// buffer, or null on failure.
char* rt_get_env(const char* name, char* buffer, int size) {
    if (name == nullptr || buffer == nullptr || size <= 0) {
        Fail(0, KX_EBADARG);
        return nullptr;
    }
    Use u = Acquire();
    if (!u.backend) {
        Fail(0, u.error);
        return nullptr;
    }
    int rc = u.backend->GetEnv(name, buffer, size);
    if (rc != 0) {
        Fail(0, rc);
        return nullptr;
    }
    Succeed();
    return buffer;
}

// Until the backend has given an id there is no task to charge, so failures go to id 0. The -1 of
// Fail becomes the returned id.
int16_t rt_register(const char* task, const char* description, const char* kxname,
                    const char* kxdomain, const char* kxuser) {
    Use u = Acquire();
    if (!u.backend) return static_cast<int16_t>(Fail(0, u.error));
    int32_t id = -1;
    int rc = u.backend->Register(task, description, kxname, kxdomain, kxuser, &id);
    if (rc != 0) return static_cast<int16_t>(Fail(0, rc));
    // The slot may still hold an error stored under this same id. Zero carries id 0, which
    // rt_errno never looks up.
    g_task_errors[id & 0xFF].store(0, std::memory_order_relaxed);  // a new task: no error yet
    Succeed();
    return static_cast<int16_t>(id);
}

int rt_get_task_info(int16_t id, TaskInfo* info) {
    if (info == nullptr) return Fail(id, KX_EBADARG);
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->GetTaskInfo(id, info));
}

int rt_exit(int16_t id) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->Exit(id));
}

// Returns 1 when the task should stop and 0 to go on. A missing backend counts as a stop too, so a
// loop polling this ends instead of spinning; rt_errno then gives the reason.
int rt_test_stop(int16_t id) {
    Use u = Acquire();
    if (!u.backend) {
        Fail(id, u.error);
        return 1;
    }
    int why = 0;
    if (u.backend->TestStop(id, &why) == 0) return Succeed();
    Fail(id, why);
    return 1;
}

int rt_errno(int16_t id) {
    if (t_failed || id <= 0) return t_errno;
    const uint64_t e = g_task_errors[id & 0xFF].load(std::memory_order_relaxed);
    // The stored id must match in full, as ids with equal low bytes share a slot. Otherwise the
    // thread's last failure is returned, or 0 if it had none.
    if (static_cast<uint16_t>(e >> 32) == static_cast<uint16_t>(id))
        return static_cast<int>(static_cast<uint32_t>(e));
    return t_errno;
}

int rt_get_options(int16_t id, char* buffer128) {
    if (buffer128 == nullptr) return Fail(id, KX_EBADARG);
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->GetOptions(id, buffer128));
}

int16_t rt_find_task(int16_t id, const char* task) {
    if (task == nullptr) return static_cast<int16_t>(Fail(id, KX_EBADARG));
    Use u = Acquire();
    if (!u.backend) return static_cast<int16_t>(Fail(id, u.error));
    int32_t found = -1;
    int rc = u.backend->FindTask(task, &found);
    if (rc != 0) return static_cast<int16_t>(Fail(id, rc));
    Succeed();
    return static_cast<int16_t>(found);
}

int rt_get_tag_types(const TagRef* tags, int count, uint16_t* types, void* /*unused*/) {
    Use u = Acquire();
    if (!u.backend) return Fail(0, u.error);
    return Result(0, u.backend->TagTypes(tags, count, types));
}

int rt_read(int16_t id, const TagRef* tags, int count, void* values) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->Read(id, tags, count, values));
}

int rt_write(int16_t id, const TagRef* tags, int count, const void* values) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->Write(id, tags, count, values, false));
}

// Differs from rt_write only in the last argument to Write.
int rt_forced_write(int16_t id, const TagRef* tags, int count, const void* values) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->Write(id, tags, count, values, true));
}

int rt_set_change(int16_t id, const TagRef* tags, int count) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->SetChange(id, tags, count));
}

// Same backend call as rt_change_wait_timeout, with -1 for the timeout. An in-process wait holds
// the shared lock throughout, which is why kx_inproc_stop closes the backend before it asks for
// the exclusive lock.
int rt_change_wait(int16_t id, const TagRef* tags, uint32_t count, uint32_t* index, void* value24) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->ChangeWait(id, tags, count, index, value24, -1));
}

int rt_change_wait_timeout(int16_t id, const TagRef* tags, uint32_t count, uint32_t* index,
                           void* value24, int timeout_ms) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->ChangeWait(id, tags, count, index, value24, timeout_ms));
}

int rt_change_read(int16_t id, const TagRef* tags, uint32_t count, uint32_t* index, void* value24) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->ChangeRead(id, tags, count, index, value24));
}

int rt_read_mailbox(int16_t id, int16_t reader, TagRef mailbox, MailboxHeader* header,
                    int /*flags*/) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->ReadMailbox(id, reader, mailbox, header));
}

int rt_write_mailbox(int16_t id, int16_t receiver, TagRef mailbox, MailboxHeader* header) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->WriteMailbox(id, receiver, mailbox, header));
}

int rt_mailbox_count(int16_t id, TagRef mailbox, int* count) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->MailboxCount(id, mailbox, count));
}

// ID serves only to note the error; the backend gets just the task name.
int rt_request_stop(int16_t id, const char* task) {
    if (task == nullptr) return Fail(id, KX_EBADARG);
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->RequestStop(task));
}

// ---- private calls (kxkernel_private.h) ----

int kx_write_mailbox_batch(int16_t id, int16_t /*receiver*/, TagRef mailbox,
                           const MailboxHeader* headers, int count, int* written) {
    // Stays 0 if no backend is reached. WRITTEN is filled in before the result is judged, so it is
    // set on failure as well; kx_changes_read treats its count the same way.
    int n = 0;
    Use u = Acquire();
    int rc = u.backend ? u.backend->WriteMailboxBatch(id, mailbox, headers, count, &n) : u.error;
    if (written) *written = n;
    return Result(id, rc);
}

int kx_changes_open(int16_t id, int16_t quiet, const KxTagRange* ranges, int count) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->ChangesOpen(id, quiet, ranges, count));
}

int kx_changes_read(int16_t id, KxChange* changes, int capacity, int* count, int timeout_ms) {
    int n = 0;
    Use u = Acquire();
    int rc = u.backend ? u.backend->ChangesRead(id, changes, capacity, &n, timeout_ms) : u.error;
    if (count) *count = n;
    return Result(id, rc);
}

int kx_changes_close(int16_t id) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->ChangesClose(id));
}

int kx_mailbox_wait_empty(int16_t id, TagRef mailbox, int timeout_ms) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->MailboxWaitEmpty(id, mailbox, timeout_ms));
}

int kx_mailbox_forward(int16_t id, int16_t reader, TagRef mailbox, MailboxHeader* header) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->MailboxForward(id, reader, mailbox, header));
}

int kx_mailbox_set_backlog(int16_t id, TagRef mailbox, int messages, int bytes) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->MailboxSetBacklog(id, mailbox, messages, bytes));
}

int kx_mailbox_reader(int16_t id, TagRef mailbox, int16_t* reader) {
    if (reader == nullptr) return Fail(id, KX_EBADARG);
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    int32_t found = 0;
    int rc = u.backend->MailboxReader(id, mailbox, &found);
    // On failure READER keeps its old value.
    if (rc == 0) *reader = static_cast<int16_t>(found);
    return Result(id, rc);
}

int kx_task_name(int16_t id, int16_t task, char* name, int size) {
    Use u = Acquire();
    if (!u.backend) return Fail(id, u.error);
    return Result(id, u.backend->TaskName(id, task, name, size));
}

// ---- in-process backend ----

int kx_inproc_start(const uint32_t counts[6], uint32_t mailbox_limit) {
    // The kx_inproc calls return a bare -1 and note nothing for rt_errno.
    if (counts == nullptr) return -1;
    kx::RegionConfig config{};
    for (int t = 0; t < kx::KX_TYPE_COUNT; ++t) config.counts[t] = counts[t];
    config.mailbox_limit = mailbox_limit;
    // Held across Start so that two starts cannot both install a backend.
    std::unique_lock<std::shared_mutex> lock(g_inproc_mutex);
    if (g_inproc != nullptr) return -1;
    auto* backend = new (std::nothrow) kx::InprocBackend();
    if (backend == nullptr) return -1;
    if (backend->Start(config) != 0) {
        delete backend;
        return -1;
    }
    g_inproc = backend;
    // Set after the pointer and under the lock: a call that sees the flag must still wait for the
    // lock, and then finds the backend installed.
    g_inproc_mode.store(true, std::memory_order_release);
    return 0;
}

int kx_inproc_set_variable(const char* name, const char* value) {
    // Shared is enough: the pointer is only read, and the hold keeps kx_inproc_stop from deleting
    // the object meanwhile.
    std::shared_lock<std::shared_mutex> lock(g_inproc_mutex);
    if (g_inproc == nullptr) return -1;
    return g_inproc->SetVariable(name, value) == 0 ? 0 : -1;
}

int kx_inproc_set_task(const char* task, const char* options, TagRef status_tag,
                       TagRef message_tag) {
    std::shared_lock<std::shared_mutex> lock(g_inproc_mutex);
    if (g_inproc == nullptr) return -1;
    return g_inproc->SetTask(task, options, status_tag, message_tag) == 0 ? 0 : -1;
}

int kx_inproc_stop(void) {
    {
        // Shared, because a call blocked in a wait holds the lock shared too: asking for it
        // exclusively here would wait on that call before Close could wake it.
        std::shared_lock<std::shared_mutex> lock(g_inproc_mutex);
        if (g_inproc == nullptr) return -1;
        g_inproc->Close();  // blocked waits return, releasing their hold
    }
    // Granted once the calls in progress have dropped their holds, so none of them still uses the
    // object being deleted. The mode flag stays set.
    std::unique_lock<std::shared_mutex> lock(g_inproc_mutex);
    delete g_inproc;
    g_inproc = nullptr;
    return 0;
}

// Lets calls reach the client backend again after kx_inproc_stop. Refused while an in-process
// backend is installed, since clearing the flag would steer calls away from it.
int kx_client_reset(void) {
    std::unique_lock<std::shared_mutex> lock(g_inproc_mutex);
    if (g_inproc != nullptr) return -1;
    g_inproc_mode.store(false, std::memory_order_release);
    kx::ClientBackendReset();
    return 0;
}

}  // extern "C"
