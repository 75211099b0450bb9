// api.cpp - the exported C API: argument forms, error numbers, and the
// choice of backend (in-process once kx_inproc_start ran, else the daemon).
//
// rt_errno reports the last error of the calling thread, so threads sharing
// a task id (an HTTP thread and a mailbox reader) never see each other's.
#pragma GCC visibility push(default)
#include "kxkernel.h"
#include "kxkernel_inproc.h"
#pragma GCC visibility pop

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "backend.h"
#include "client_backend.h"
#include "core/kernel_core.h"

namespace {

using kx::Backend;

thread_local int t_errno = 0;

std::shared_mutex g_inproc_mutex;  // guards g_inproc against kx_inproc_stop
kx::InprocBackend* g_inproc = nullptr;
std::atomic<bool> g_inproc_mode{false};  // once set, the daemon is never used

// A backend held for the length of one call.
struct Use {
    std::shared_lock<std::shared_mutex> lock;
    Backend* backend = nullptr;
    int error = 0;
};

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

int Fail(int error) {
    t_errno = error;
    return -1;
}

// 0, or -1 with the thread's error number set.
int Result(int rc) {
    return rc == 0 ? 0 : Fail(rc);
}

}  // namespace

extern "C" {

char* rt_get_env(const char* name, char* buffer, int size) {
    if (name == nullptr || buffer == nullptr || size <= 0) {
        Fail(KX_EBADARG);
        return nullptr;
    }
    Use u = Acquire();
    if (!u.backend) {
        Fail(u.error);
        return nullptr;
    }
    int rc = u.backend->GetEnv(name, buffer, size);
    if (rc != 0) {
        Fail(rc);
        return nullptr;
    }
    return buffer;
}

int16_t rt_register(const char* task, const char* description, const char* kxname,
                    const char* kxdomain, const char* kxuser) {
    Use u = Acquire();
    if (!u.backend) return static_cast<int16_t>(Fail(u.error));
    int32_t id = -1;
    int rc = u.backend->Register(task, description, kxname, kxdomain, kxuser, &id);
    if (rc != 0) return static_cast<int16_t>(Fail(rc));
    return static_cast<int16_t>(id);
}

int rt_get_task_info(int16_t id, TaskInfo* info) {
    if (info == nullptr) return Fail(KX_EBADARG);
    Use u = Acquire();
    if (!u.backend) return Fail(u.error);
    return Result(u.backend->GetTaskInfo(id, info));
}

int rt_exit(int16_t id) {
    Use u = Acquire();
    if (!u.backend) return Fail(u.error);
    return Result(u.backend->Exit(id));
}

int rt_test_stop(int16_t id) {
    Use u = Acquire();
    if (!u.backend) {
        t_errno = u.error;
        return 1;
    }
    int why = 0;
    int stop = u.backend->TestStop(id, &why);
    if (stop) t_errno = why;
    return stop;
}

int rt_errno(int16_t /*id*/) {
    return t_errno;
}

int rt_get_options(int16_t id, char* buffer128) {
    if (buffer128 == nullptr) return Fail(KX_EBADARG);
    Use u = Acquire();
    if (!u.backend) return Fail(u.error);
    return Result(u.backend->GetOptions(id, buffer128));
}

int16_t rt_find_task(int16_t /*id*/, const char* task) {
    if (task == nullptr) return static_cast<int16_t>(Fail(KX_EBADARG));
    Use u = Acquire();
    if (!u.backend) return static_cast<int16_t>(Fail(u.error));
    int32_t found = -1;
    int rc = u.backend->FindTask(task, &found);
    if (rc != 0) return static_cast<int16_t>(Fail(rc));
    return static_cast<int16_t>(found);
}

int rt_get_tag_types(const TagRef* tags, int count, uint16_t* types, void* /*unused*/) {
    Use u = Acquire();
    if (!u.backend) return Fail(u.error);
    return Result(u.backend->TagTypes(tags, count, types));
}

int rt_read(int16_t id, const TagRef* tags, int count, void* values) {
    Use u = Acquire();
    if (!u.backend) return Fail(u.error);
    return Result(u.backend->Read(id, tags, count, values));
}

int rt_write(int16_t id, const TagRef* tags, int count, const void* values) {
    Use u = Acquire();
    if (!u.backend) return Fail(u.error);
    return Result(u.backend->Write(id, tags, count, values, false));
}

int rt_forced_write(int16_t id, const TagRef* tags, int count, const void* values) {
    Use u = Acquire();
    if (!u.backend) return Fail(u.error);
    return Result(u.backend->Write(id, tags, count, values, true));
}

int rt_set_change(int16_t id, const TagRef* tags, int count) {
    Use u = Acquire();
    if (!u.backend) return Fail(u.error);
    return Result(u.backend->SetChange(id, tags, count));
}

int rt_change_wait(int16_t id, const TagRef* tags, uint32_t count, uint32_t* index, void* value24) {
    Use u = Acquire();
    if (!u.backend) return Fail(u.error);
    return Result(u.backend->ChangeWait(id, tags, count, index, value24));
}

int rt_change_read(int16_t id, const TagRef* tags, uint32_t count, uint32_t* index, void* value24) {
    Use u = Acquire();
    if (!u.backend) return Fail(u.error);
    return Result(u.backend->ChangeRead(id, tags, count, index, value24));
}

int rt_read_mailbox(int16_t id, int16_t reader, TagRef mailbox, MailboxHeader* header,
                    int /*flags*/) {
    Use u = Acquire();
    if (!u.backend) return Fail(u.error);
    return Result(u.backend->ReadMailbox(id, reader, mailbox, header));
}

int rt_write_mailbox(int16_t id, int16_t receiver, TagRef mailbox, MailboxHeader* header) {
    Use u = Acquire();
    if (!u.backend) return Fail(u.error);
    return Result(u.backend->WriteMailbox(id, receiver, mailbox, header));
}

int rt_mailbox_count(int16_t id, TagRef mailbox, int* count) {
    Use u = Acquire();
    if (!u.backend) return Fail(u.error);
    return Result(u.backend->MailboxCount(id, mailbox, count));
}

int rt_request_stop(int16_t /*id*/, const char* task) {
    if (task == nullptr) return Fail(KX_EBADARG);
    Use u = Acquire();
    if (!u.backend) return Fail(u.error);
    return Result(u.backend->RequestStop(task));
}

// ---- in-process backend ----

int kx_inproc_start(const uint32_t counts[6], uint32_t mailbox_limit) {
    if (counts == nullptr) return -1;
    kx::RegionConfig config{};
    for (int t = 0; t < kx::KX_TYPE_COUNT; ++t) config.counts[t] = counts[t];
    config.mailbox_limit = mailbox_limit;
    std::unique_lock<std::shared_mutex> lock(g_inproc_mutex);
    if (g_inproc != nullptr) return -1;
    auto* backend = new (std::nothrow) kx::InprocBackend();
    if (backend == nullptr) return -1;
    if (backend->Start(config) != 0) {
        delete backend;
        return -1;
    }
    g_inproc = backend;
    g_inproc_mode.store(true, std::memory_order_release);
    return 0;
}

int kx_inproc_set_variable(const char* name, const char* value) {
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
        std::shared_lock<std::shared_mutex> lock(g_inproc_mutex);
        if (g_inproc == nullptr) return -1;
        g_inproc->Close();  // blocked waits return, releasing their hold
    }
    std::unique_lock<std::shared_mutex> lock(g_inproc_mutex);
    delete g_inproc;
    g_inproc = nullptr;
    return 0;
}

int kx_client_reset(void) {
    std::unique_lock<std::shared_mutex> lock(g_inproc_mutex);
    if (g_inproc != nullptr) return -1;
    g_inproc_mode.store(false, std::memory_order_release);
    kx::ClientBackendReset();
    return 0;
}

}  // extern "C"
