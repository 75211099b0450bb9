// backend.h - the interface behind the C API.
//
// A backend serves every rt_* call of the process: the in-process backend
// (database in private memory) or the client of the daemon (database in a
// shared region, control requests over the socket). A later backend may keep
// the database elsewhere; the C API only sees this interface. Results are 0
// or a KX_E* error number, as in core/kernel_core.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/region.h"
#include "kxkernel.h"
#include "kxkernel_private.h"

namespace kx {

class Backend {
  public:
    virtual ~Backend() = default;

    virtual int Register(const char* task, const char* description, const char* kxname,
                         const char* kxdomain, const char* kxuser, int32_t* id) = 0;
    virtual int Exit(int32_t id) = 0;
    virtual int FindTask(const char* name, int32_t* id) = 0;
    virtual int RequestStop(const char* name) = 0;
    virtual int GetTaskInfo(int32_t id, TaskInfo* info) = 0;
    virtual int GetOptions(int32_t id, char* buffer128) = 0;
    virtual int GetEnv(const char* name, char* buffer, int size) = 0;

    // 1 when task ID must stop, with *WHY = KX_ESTOP (stop requested),
    // KX_EUNREGISTERED (not this process's live task) or KX_EUNREACHABLE
    // (the kernel gone); else 0.
    virtual int TestStop(int32_t id, int* why) = 0;
    virtual int TagTypes(const TagRef* tags, int count, uint16_t* types) = 0;
    virtual int Read(int32_t id, const TagRef* tags, int count, void* values) = 0;
    virtual int Write(int32_t id, const TagRef* tags, int count, const void* values,
                      bool forced) = 0;
    virtual int SetChange(int32_t id, const TagRef* tags, int count) = 0;
    // TIMEOUT_MS: negative waits without a limit (rt_change_wait).
    virtual int ChangeWait(int32_t id, const TagRef* tags, uint32_t count, uint32_t* index,
                           void* value, int timeout_ms) = 0;
    virtual int ChangeRead(int32_t id, const TagRef* tags, uint32_t count, uint32_t* index,
                           void* value) = 0;
    virtual int ReadMailbox(int32_t id, int32_t reader, TagRef mailbox, MailboxHeader* header) = 0;
    virtual int WriteMailbox(int32_t id, int32_t receiver, TagRef mailbox,
                             MailboxHeader* header) = 0;
    virtual int MailboxCount(int32_t id, TagRef mailbox, int* count) = 0;
    virtual int WriteMailboxBatch(int32_t id, TagRef mailbox, const MailboxHeader* headers,
                                  int count, int* written) = 0;
    // kx_changes_*: TIMEOUT_MS negative waits without a limit.
    virtual int ChangesOpen(int32_t id, int32_t quiet, const KxTagRange* ranges, int count) = 0;
    virtual int ChangesRead(int32_t id, KxChange* changes, int capacity, int* count,
                            int timeout_ms) = 0;
    virtual int ChangesClose(int32_t id) = 0;
    // kx_mailbox_wait_empty: TIMEOUT_MS negative waits without a limit.
    virtual int MailboxWaitEmpty(int32_t id, TagRef mailbox, int timeout_ms) = 0;
    // kx_mailbox_forward, kx_mailbox_set_backlog, kx_mailbox_reader, kx_task_name.
    virtual int MailboxForward(int32_t id, int32_t reader, TagRef mailbox,
                               MailboxHeader* header) = 0;
    virtual int MailboxSetBacklog(int32_t id, TagRef mailbox, int messages, int bytes) = 0;
    virtual int MailboxReader(int32_t id, TagRef mailbox, int32_t* reader) = 0;
    virtual int TaskName(int32_t id, int32_t task, char* name, int size) = 0;
};

// The data path over a mapped region, shared by the backends that hold one.
// Checks that each task id is live and registered by this process.
class RegionBackend : public Backend {
  public:
    int TestStop(int32_t id, int* why) override;
    int TagTypes(const TagRef* tags, int count, uint16_t* types) override;
    int Read(int32_t id, const TagRef* tags, int count, void* values) override;
    int Write(int32_t id, const TagRef* tags, int count, const void* values, bool forced) override;
    int SetChange(int32_t id, const TagRef* tags, int count) override;
    int ChangeWait(int32_t id, const TagRef* tags, uint32_t count, uint32_t* index, void* value,
                   int timeout_ms) override;
    int ChangeRead(int32_t id, const TagRef* tags, uint32_t count, uint32_t* index,
                   void* value) override;
    int ReadMailbox(int32_t id, int32_t reader, TagRef mailbox, MailboxHeader* header) override;
    int WriteMailbox(int32_t id, int32_t receiver, TagRef mailbox, MailboxHeader* header) override;
    int MailboxCount(int32_t id, TagRef mailbox, int* count) override;
    int MailboxWaitEmpty(int32_t id, TagRef mailbox, int timeout_ms) override;
    int WriteMailboxBatch(int32_t id, TagRef mailbox, const MailboxHeader* headers, int count,
                          int* written) override;
    int ChangesOpen(int32_t id, int32_t quiet, const KxTagRange* ranges, int count) override;
    int ChangesRead(int32_t id, KxChange* changes, int capacity, int* count, int timeout_ms) override;
    int ChangesClose(int32_t id) override;
    int MailboxForward(int32_t id, int32_t reader, TagRef mailbox, MailboxHeader* header) override;
    int MailboxSetBacklog(int32_t id, TagRef mailbox, int messages, int bytes) override;
    int MailboxReader(int32_t id, TagRef mailbox, int32_t* reader) override;
    int TaskName(int32_t id, int32_t task, char* name, int size) override;

  protected:
    // Error number when calls must fail before touching the region (the
    // kernel is gone), else 0.
    virtual int Unavailable() const;
    // Slot of ID if live and this process's, else -1.
    int OwnSlot(int32_t id) const;
    // The check every call on a task id starts with: 0 (and *SLOT, when
    // given, the task's slot) when the kernel is there and ID is a live task
    // of this process; else Unavailable()'s error or KX_EUNREGISTERED.
    int Enter(int32_t id, int* slot = nullptr) const;
    // Deadline (MonotonicNs) TIMEOUT_MS from now; -1 (none) when negative.
    static int64_t DeadlineNs(int timeout_ms);
    // Wakes this process's waiting tasks (the kernel went away).
    void WakeOwnTasks();

    Region region_{};
    std::atomic<uint32_t> lost_{0};  // 1 = the kernel is gone
    // Message text of change-wait/read, per registry slot.
    std::unique_ptr<char[][KX_MESSAGE_CAPACITY + 1]> msgbuf_{
        new char[KX_MAX_TASKS][KX_MESSAGE_CAPACITY + 1]};
};

// In-process backend: a region in private memory.
class InprocBackend : public RegionBackend {
  public:
    ~InprocBackend() override;
    // 0, or -1 when CONFIG is out of range or memory is short.
    int Start(const RegionConfig& config);
    // Wakes every waiter with KX_EUNREACHABLE; calls that follow fail.
    void Close();
    int SetVariable(const char* name, const char* value);
    int SetTask(const char* task, const char* options, TagRef status_tag, TagRef message_tag);

    int Register(const char* task, const char* description, const char* kxname,
                 const char* kxdomain, const char* kxuser, int32_t* id) override;
    int Exit(int32_t id) override;
    int FindTask(const char* name, int32_t* id) override;
    int RequestStop(const char* name) override;
    int GetTaskInfo(int32_t id, TaskInfo* info) override;
    int GetOptions(int32_t id, char* buffer128) override;
    int GetEnv(const char* name, char* buffer, int size) override;

  private:
    void* memory_ = nullptr;
    uint64_t size_ = 0;
    std::string program_dir_;
};

}  // namespace kx
