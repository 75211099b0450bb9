/* kxkernel_inproc.h - running the kernel core inside the calling process.
 *
 * Unit tests and single-process runs call kx_inproc_start() before any rt_*
 * call; from then on every rt_* call of the process is served by a kernel
 * database in private memory, with the same semantics as the daemon. No
 * socket is used. kx_inproc_stop() discards the database, so a test can start
 * a fresh one; calls made after it fail with KX_EUNREACHABLE.
 */
#ifndef KXKERNEL_INPROC_H
#define KXKERNEL_INPROC_H

#include "kxkernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tag counts per type (digital, analog, float, message, long, mailbox) and
 * the number of messages a mailbox queue holds before a send fails (0 takes
 * the default of 4096). Returns 0, or -1 when a database is already running
 * or the counts are out of range (at most 65535 tags of a type, 1024
 * mailboxes, a limit of 65535 messages). Untouched mailbox storage costs no
 * memory. */
int kx_inproc_start(const uint32_t counts[6], uint32_t mailbox_limit);

/* Defines platform variable NAME (answered by rt_get_env). 0 or -1. */
int kx_inproc_set_variable(const char* name, const char* value);

/* What rt_get_task_info and rt_get_options hand the task named TASK: the
 * option text (cut to 127 characters) and its status and message tags. The
 * no-tag reference 0xFFFF:0xFFFF stands for a missing tag. 0 or -1. */
int kx_inproc_set_task(const char* task, const char* options, TagRef status_tag,
                       TagRef message_tag);

/* Discards the database; registered ids become invalid. 0 or -1. */
int kx_inproc_stop(void);

/* Leaves in-process mode (after kx_inproc_stop) and closes the process's
 * connection to the daemon, if one is open (the daemon deregisters the tasks
 * registered through it). The next call connects afresh to the daemon named
 * by KXKERNEL_SOCKET. For test programs that exercise both backends in one
 * process; no other thread may be inside a kernel call. 0, or -1 while an
 * in-process database is running. */
int kx_client_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* KXKERNEL_INPROC_H */
