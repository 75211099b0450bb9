// kernel_core.h - the operations of the kernel database on a region.
//
// Shared by the in-process backend, the client library (on the region it
// maps) and the daemon. Every operation is safe to call from any number of
// threads and processes at once. Results: 0 on success, else one of the KX_E*
// error numbers of kxkernel.h (a positive value). Task ids passed in must
// already be checked with CoreCheckTask where the caller needs ownership.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/region.h"

namespace kx {

// Size in a value array of one value of TYPE (0 for an invalid type).
uint32_t ValueSize(uint16_t type);

// ---- registry (serialised by the region's registry lock) ----

// Registers NAME for process PID (CONNECTION: daemon connection serial, or 0).
// *id receives the new task id. Errors: KX_EBADARG (name missing, empty or
// longer than 31 characters), KX_ENOTASK (name taken), KX_ENOROOM (full).
int CoreRegister(Region r, const char* name, const char* description, const char* kxname,
                 const char* kxdomain, const char* kxuser, int32_t pid, uint64_t connection,
                 int32_t* id);

// Deregisters ID: its name is free again, the mailboxes it owned are
// emptied, its threads still waiting are woken. KX_EUNREGISTERED if not live.
int CoreDeregister(Region r, int32_t id);

// Deregisters every task of CONNECTION (a closed daemon connection).
void CoreDeregisterConnection(Region r, uint64_t connection);

// Slot of ID when ID is live and registered by PID; else -1.
int CoreCheckTask(Region r, int32_t id, int32_t pid);

// Slot of ID when ID is live (any process); else -1.
int CoreLiveSlot(Region r, int32_t id);

int CoreFindTask(Region r, const char* name, int32_t* id);
int CoreRequestStop(Region r, const char* name);
// Stop request to every registered task (kernel shutting down).
void CoreRequestStopAll(Region r);
// Marks the region as going away and wakes every waiter.
void CoreClose(Region r);

// Fills INFO for the live task ID; PROGRAM_DIR is the program directory.
int CoreTaskInfo(Region r, int32_t id, const char* program_dir, TaskInfo* info);
int CoreOptions(Region r, int32_t id, char* buffer128);

// Platform variables and task entries.
int CoreSetVariable(Region r, const char* name, const char* value);
// Copies variable NAME into BUFFER (SIZE bytes, cut, NUL-terminated).
// KX_ENOTASK when undefined.
int CoreGetVariable(Region r, const char* name, char* buffer, int size);
int CoreSetTaskEntry(Region r, const char* name, const char* options, TagRef status_tag,
                     TagRef message_tag);

// ---- data path (lock-free but for message tags and mailbox queues) ----

int CoreTagTypes(Region r, const TagRef* tags, int count, uint16_t* types);
int CoreRead(Region r, const TagRef* tags, int count, void* values);
// Stores VALUES; marks each tag changed for every registered task but SLOT
// when its value changed, or always when FORCED.
int CoreWrite(Region r, int slot, const TagRef* tags, int count, const void* values, bool forced);
int CoreSetChange(Region r, int slot, const TagRef* tags, int count);

// Finds the lowest position from FROM on whose tag changed for SLOT, clears
// its flag and copies its value into VALUE (message text into MSGBUF, 256
// bytes). KX_ENOMSG when none changed.
int CoreChangeRead(Region r, int slot, const TagRef* tags, uint32_t count, uint32_t from,
                   uint32_t* index, void* value, char* msgbuf);

// Blocks until a tag of the array changed for task ID (slot SLOT), a stop
// request (KX_ESTOP), the task's deregistration (KX_EUNREGISTERED), or the
// kernel going away: region closing or *LOST set (KX_EUNREACHABLE), or
// DEADLINE_NS passed on the monotonic clock (KX_ETIMEOUT; negative: no limit).
int CoreChangeWait(Region r, int32_t id, int slot, const TagRef* tags, uint32_t count,
                   uint32_t* index, void* value, char* msgbuf, const std::atomic<uint32_t>* lost,
                   int64_t deadline_ns = -1);

// Wakes the waiting threads of SLOT (a stop request or a lost kernel).
void CoreWakeSlot(Region r, int slot);
// The same, at the cost of one load when none of them sleeps.
void CoreWakeSlotIfSleeping(Region r, int slot);

int CoreMailboxWrite(Region r, int32_t sender, TagRef mailbox, MailboxHeader* header);
// Queues the COUNT messages of HEADERS in order, as COUNT CoreMailboxWrite
// calls would, under one hold of the send lock, published by one store and
// followed by one wake-up. Stops at the first message that fails (its error
// is the result); *WRITTEN = the messages queued before it.
int CoreMailboxWriteBatch(Region r, int32_t sender, TagRef mailbox, const MailboxHeader* headers,
                          int count, int* written);
// TO_BACKLOG: the message taken joins the queue's backlog (kx_mailbox_forward).
// READER 0 takes it for no reader: the queue's owner stays as it is.
int CoreMailboxRead(Region r, int32_t reader, TagRef mailbox, MailboxHeader* header,
                    bool to_backlog = false);
// Messages waiting, a stand-in's backlog included; 0 once its reader ended.
int CoreMailboxCount(Region r, TagRef mailbox, int* count);
// The contracts of kx_mailbox_set_backlog, kx_mailbox_reader, kx_task_name.
int CoreMailboxSetBacklog(Region r, TagRef mailbox, int messages, int bytes);
int CoreMailboxReader(Region r, TagRef mailbox, int32_t* reader);
int CoreTaskName(Region r, int32_t task, char* name, int size);

// Blocks until MAILBOX's count (as CoreMailboxCount answers it) is 0, or a
// drain was marked since the call began: 0. Looked at first: the task's
// deregistration (KX_EUNREGISTERED), the kernel going away (KX_EUNREACHABLE);
// after the count: a stop request (KX_ESTOP), DEADLINE_NS passed on the monotonic clock
// (KX_ETIMEOUT; negative: no limit). KX_EBADTAG when MAILBOX is not one.
int CoreMailboxWaitEmpty(Region r, int32_t id, int slot, TagRef mailbox, int64_t deadline_ns,
                         const std::atomic<uint32_t>* lost);

}  // namespace kx
