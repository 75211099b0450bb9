/* kxkernel_private.h - calls of the kernel for the platform's own programs.
 *
 * The chart server, the graphics task and the platform's bridges use these
 * calls besides the tasks' API of kxkernel.h. libkxkernel.so exports them,
 * but they are not part of that API: they may change with the platform, and
 * tasks written for it do not include this header. Results and errors follow
 * kxkernel.h: 0 for success, else -1 with the reason in rt_errno(id).
 */
#ifndef KXKERNEL_PRIVATE_H
#define KXKERNEL_PRIVATE_H

#include "kxkernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks until MAILBOX holds no message, as rt_mailbox_count answers it (0
 * also once the mailbox's reader has ended, by the emptied-mailbox rule of
 * rt_exit). 0 when the count was 0: at the call, or at any moment after it
 * when a read left the queue empty or its reader ended, even if a message
 * arrived again before the caller ran. It sleeps in the kernel meanwhile and
 * costs nothing while it waits.
 * TIMEOUT_MS: milliseconds to wait at most; negative waits without a limit,
 * 0 only looks once.
 * Errors: KX_ESTOP a stop request for ID (looked at only while messages
 * wait); KX_ETIMEOUT the time passed; KX_EBADTAG not a mailbox;
 * KX_EUNREGISTERED, KX_EUNREACHABLE as for every call. */
int kx_mailbox_wait_empty(int16_t id, TagRef mailbox, int timeout_ms);

/* Sends the COUNT messages of HEADERS to MAILBOX as COUNT rt_write_mailbox
 * calls would, one after the other: the same records in the same order,
 * each stamped with ID as sender. The queue is locked once, the messages
 * become readable together, and the mailbox's waiters are woken once.
 * 0 when all were queued. Else -1: the first message that fails, with the
 * error its own rt_write_mailbox would give (KX_EFULL, KX_EBADARG), ends the
 * batch; the messages before it stay queued and those after it are not
 * sent. *WRITTEN (unless NULL) = messages queued. KX_EBADARG also for
 * count < 0 or HEADERS NULL with count > 0; KX_EBADTAG not a mailbox.
 * The receiver id is not checked, as with rt_write_mailbox. */
int kx_write_mailbox_batch(int16_t id, int16_t receiver, TagRef mailbox,
                           const MailboxHeader* headers, int count, int* written);

/* Change marks: which of chosen tags were written since their reader last
 * looked, for one reading task (a bridge that carries them to other
 * kernels).
 *
 * Every rt_write that changes a followed tag's value, and every
 * rt_forced_write of one, marks the tag (KX_CHANGE_FORCED too for a forced
 * write), except the writes of the task named quiet at the open (the
 * bridge's own). The marks of a tag merge until they are read, so a tag
 * written many times between two reads is handed once, forced when any of
 * those writes was. A mark is set after its value is stored: a reader that
 * reads a tag after getting its mark finds that value or a newer one, and a
 * write that came before another in one task (X and Y arrays before the
 * trigger written after them) is marked before it. Marks cost a writer
 * plain stores; no mark is ever lost, however far the reader falls behind.
 *
 * kx_changes_open   makes ID the reader of RANGES (COUNT of them), in place
 *                   of any earlier set, with no tag marked: the reader then
 *                   reads its tags (its snapshot) and follows the marks.
 *                   Writes by task QUIET (0: none) are not marked.
 *                   KX_EBUSY another live task reads the marks; KX_EBADTAG
 *                   a range beyond its type's tags; KX_EBADARG a NULL
 *                   argument or a negative count.
 * kx_changes_read   takes the marks of at most CAPACITY tags into CHANGES
 *                   (the rest stay for the next read); *COUNT = how many.
 *                   Waits while none is marked, at most TIMEOUT_MS
 *                   (negative: no limit; 0: looks once). KX_ETIMEOUT none
 *                   came; KX_ESTOP a stop request for ID (while none is
 *                   marked); KX_EBUSY ID is not the reader.
 * kx_changes_close  ends ID's reading; writes are no longer marked. The
 *                   reader's rt_exit (or death) does the same.
 *                   KX_EBUSY ID is not the reader. */
#pragma pack(push, 1)
typedef struct {
    TagRef first;   /* the first tag */
    uint16_t count; /* tags from first on, of first's type */
} KxTagRange;       /* 6 bytes */

typedef struct {
    TagRef tag;     /* the tag written */
    uint16_t flags; /* KX_CHANGE_FORCED */
} KxChange;         /* 6 bytes */
#pragma pack(pop)

#define KX_CHANGE_FORCED 1 /* among the writes, one by rt_forced_write */

int kx_changes_open(int16_t id, int16_t quiet, const KxTagRange* ranges, int count);
int kx_changes_read(int16_t id, KxChange* changes, int capacity, int* count, int timeout_ms);
int kx_changes_close(int16_t id);

/* Mailboxes whose reader runs on another kernel (the platform's bridge).
 *
 * The home of such a mailbox is the kernel where its reader runs; on every
 * other kernel the same mailbox is a stand-in, drained by the bridge under a
 * task it registers in the reader's name (the stand-in reader), so that
 * rt_find_task of that name finds it and the emptied-mailbox rule of rt_exit
 * holds there too. A stand-in also counts a backlog: the messages the bridge
 * took from it that have not yet been read at the home (in flight + unread
 * there). rt_mailbox_count, a mailbox's value, kx_mailbox_wait_empty and the
 * "queue full" check of every sender see queued + backlog, so a sender keeps
 * waiting for the home reader and the mailbox limit and KX_MAILBOX_BYTES
 * keep their meaning across kernels. The change flag of a mailbox ("holds
 * messages") and its reads see the local queue only.
 *
 * kx_mailbox_forward     reads the next message of MAILBOX as rt_read_mailbox
 *                        does (READER the stand-in reader, a task of this
 *                        process, or ID; 0 takes it for no reader, leaving
 *                        the mailbox's reader as it is: the home has none
 *                        yet, or it ended) and adds it to the backlog in the
 *                        same step: a count read meanwhile (a sender's, the
 *                        mailbox's value) holds the message once, never
 *                        twice and never not at all. Errors as
 *                        rt_read_mailbox's (KX_ENOMSG, KX_ECUT, KX_EBADTAG,
 *                        KX_EBADARG).
 * kx_mailbox_set_backlog sets the backlog to MESSAGES messages taking BYTES
 *                        bytes of storage (a message's length + 16, rounded
 *                        up to 8). When queue and backlog are then empty the
 *                        mailbox counts as drained (kx_mailbox_wait_empty
 *                        returns). The reader's end clears it. KX_EBADARG
 *                        negative numbers; KX_EBADTAG not a mailbox.
 * kx_mailbox_reader      *READER = the id of the live task that reads
 *                        MAILBOX (its first reader), 0 when none has read it
 *                        or its reader has ended. KX_EBADTAG, KX_EBADARG.
 * kx_task_name           copies the name of live task TASK (at most SIZE - 1
 *                        characters and a NUL) into NAME. KX_ENOTASK TASK is
 *                        not live; KX_EBADARG NAME NULL or SIZE <= 0. */
int kx_mailbox_forward(int16_t id, int16_t reader, TagRef mailbox, MailboxHeader* header);
int kx_mailbox_set_backlog(int16_t id, TagRef mailbox, int messages, int bytes);
int kx_mailbox_reader(int16_t id, TagRef mailbox, int16_t* reader);
int kx_task_name(int16_t id, int16_t task, char* name, int size);

#ifdef __cplusplus
}
#endif

#endif /* KXKERNEL_PRIVATE_H */
