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

#ifdef __cplusplus
}
#endif

#endif /* KXKERNEL_PRIVATE_H */
