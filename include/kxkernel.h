/* kxkernel.h - C API of the KXKERNEL real-time database.
 *
 * Every task process (the chart server, the graphics task, feeders, tools)
 * reaches the kernel through these functions only. The library talks to the
 * kernel daemon named by the environment variable KXKERNEL_SOCKET, or runs the
 * kernel core inside the calling process when the process asked for it with
 * kx_inproc_start() (see kxkernel_inproc.h).
 *
 * Results are 0 for success unless noted. After a failure rt_errno() tells
 * why; the numbers are the KX_E* constants below. A value array holds one
 * value per tag, back to back, each in its tag's form:
 *   digital, analog: int16_t; float: double; message: KxMessageValue;
 *   long: int32_t; mailbox: int16_t (the number of waiting messages).
 * The library never prints.
 */
#ifndef KXKERNEL_H
#define KXKERNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* A reference to one tag: type 0..5, index below that type's count. */
typedef struct {
    uint16_t type;
    uint16_t index;
} TagRef; /* 4 bytes */

/* The value record of a message tag: text address, buffer size, length. */
typedef struct {
    char* text;
    uint16_t size;
    uint16_t length;
} KxMessageValue; /* 12 bytes */

/* The record that rt_get_task_info fills for a registered task. */
typedef struct {
    TagRef unused_tag;       /* not used by the tasks */
    TagRef status_tag;       /* integer tag receiving the task's status value */
    TagRef message_tag;      /* message tag receiving the latest keyed message */
    char app_directory[64];  /* KXAPP, NUL-terminated */
    char program_directory[64]; /* directory of the programs (KXBIN / KXROOT) */
    char options[128];       /* option text, NUL-terminated */
} TaskInfo; /* 268 bytes */

/* Header of every mailbox message read or written. */
typedef struct {
    void* data;              /* the caller's data buffer */
    uint16_t buffer_size;    /* bytes available at data (reading) */
    uint16_t data_length;    /* bytes of this message */
    TagRef reply;            /* reply mailbox of the sender */
    uint16_t type;           /* message type */
    uint16_t zero16;         /* 0 */
    uint32_t zero32;         /* 0 */
    uint16_t sender;         /* sender task id; stamped by the kernel */
} MailboxHeader; /* 26 bytes */

#pragma pack(pop)

/* Tag types. */
#define KX_DIGITAL 0
#define KX_ANALOG 1
#define KX_FLOAT 2
#define KX_MESSAGE 3
#define KX_LONG 4
#define KX_MAILBOX 5
#define KX_NO_TAG 0xFFFF /* type and index of the no-tag reference */

/* A message tag holds up to this many characters. */
#define KX_MESSAGE_CAPACITY 255

/* Error numbers of rt_errno; they share one space with the tasks' own codes. */
#define KX_EUNREGISTERED 1 /* task id not registered (or another process's) */
#define KX_ENOROOM 2       /* registry full, or out of memory */
#define KX_EBADTAG 9       /* not a valid tag reference, or wrong type */
#define KX_ESTOP 27        /* stop requested */
#define KX_ENOMSG 28       /* no message waiting */
#define KX_ENOTASK 29      /* no such task, or the name is registered already */
#define KX_EFULL 30        /* the mailbox queue is full */
#define KX_EUNREACHABLE 31 /* the kernel is not reachable */
#define KX_EBADARG 32      /* a malformed argument */
#define KX_ECUT 33         /* a mailbox message was cut to the reader's buffer */

char* rt_get_env(const char* name, char* buffer, int size);
int16_t rt_register(const char* task, const char* description, const char* kxname,
                    const char* kxdomain, const char* kxuser);
int rt_get_task_info(int16_t id, TaskInfo* info);
int rt_exit(int16_t id);
int rt_test_stop(int16_t id);
int rt_errno(int16_t id);
int rt_get_options(int16_t id, char* buffer128);
int16_t rt_find_task(int16_t id, const char* task);
int rt_get_tag_types(const TagRef* tags, int count, uint16_t* types, void* unused);
int rt_read(int16_t id, const TagRef* tags, int count, void* values);
int rt_write(int16_t id, const TagRef* tags, int count, const void* values);
int rt_forced_write(int16_t id, const TagRef* tags, int count, const void* values);
int rt_set_change(int16_t id, const TagRef* tags, int count);
int rt_change_wait(int16_t id, const TagRef* tags, uint32_t count, uint32_t* index,
                   void* value24);
int rt_change_read(int16_t id, const TagRef* tags, uint32_t count, uint32_t* index,
                   void* value24);
int rt_read_mailbox(int16_t id, int16_t reader, TagRef mailbox, MailboxHeader* header,
                    int flags);
int rt_write_mailbox(int16_t id, int16_t receiver, TagRef mailbox, MailboxHeader* header);
int rt_mailbox_count(int16_t id, TagRef mailbox, int* count);
int rt_request_stop(int16_t id, const char* task);

#ifdef __cplusplus
}
#endif

#endif /* KXKERNEL_H */
