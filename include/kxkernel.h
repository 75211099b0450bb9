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
#define KX_ETIMEOUT 34     /* a timed wait ended before its event */
#define KX_EBUSY 36        /* another live task reads the change marks */

/* Limits. */
#define KX_TASK_NAME_CAPACITY 31      /* characters of a task name */
#define KX_OPTION_CAPACITY 127        /* characters of a task's option text */
#define KX_MAILBOX_MESSAGE_MAX 65535  /* bytes of one mailbox message */
#define KX_MAILBOX_BYTES 1048576      /* message storage of one mailbox */

/* Calls and their error numbers (rt_errno after a failure).
 *
 * rt_errno(id) answers the error of the calling thread's latest call when
 * that call failed (threads sharing a task never see each other's errors
 * then); after a successful call it answers task id's latest error, met by
 * whichever thread of the process (a wait that failed in another thread).
 * Every call fails with KX_EUNREACHABLE when no kernel is reachable (no
 * daemon, the connection lost, or the in-process database stopped), and a
 * call that asks the daemon fails with it, that call alone, when no answer
 * comes within KXKERNEL_TIMEOUT_MS milliseconds (default 5000); an answer
 * out of protocol loses the connection. Calls
 * taking a task id fail with KX_EUNREGISTERED when the id is not live or
 * was registered by another process. rt_find_task and rt_request_stop
 * (which serve tools) ignore their id; rt_get_task_info and rt_get_options
 * serve any live task's id (KX_EUNREGISTERED when it is not live).
 *
 * rt_get_env      NULL: KX_ENOTASK undefined, KX_EBADARG null/size <= 0.
 *                 The value is cut to size - 1 characters and a NUL.
 * rt_register     -1: KX_EBADARG name missing, empty or beyond 31
 *                 characters; KX_ENOTASK name registered already;
 *                 KX_ENOROOM registry full. Names compare exactly.
 * rt_exit         the task's name is free again; a mailbox it owned (it
 *                 read it first) is emptied; its waiting threads return.
 * rt_test_stop    1 when the task must stop; rt_errno then tells why:
 *                 KX_ESTOP stop requested, KX_EUNREGISTERED the id is not
 *                 live, KX_EUNREACHABLE the kernel is gone.
 * Change flags: rt_write marks a tag changed for every registered task but
 * the writer, and only when its stored value changed; rt_forced_write marks
 * it for the same tasks whatever the value; rt_set_change marks it for the
 * calling task only. A mailbox counts as changed while it holds messages.
 *
 * Message records: rt_read copies at most size - 1 characters and a NUL to
 * text and sets length to the characters copied (size 0: nothing copied,
 * length 0). rt_write stores length characters, at most
 * KX_MESSAGE_CAPACITY; size states the bytes at text, and 0 leaves length
 * alone to count. rt_change_wait/rt_change_read hand a record whose text
 * points into the library's buffer, valid until the task's next
 * change-wait or change-read.
 *
 * rt_read/rt_write/rt_forced_write/rt_set_change
 *                 KX_EBADTAG when any reference is invalid (nothing is
 *                 stored then) or a write names a mailbox; KX_EBADARG for a
 *                 null array with count > 0, a negative count, a message
 *                 record with text NULL and size (read) or length (write)
 *                 > 0, or a write length beyond a non-zero size.
 * rt_change_wait  KX_ESTOP a stop request; KX_EBADTAG, KX_EBADARG (index
 *                 NULL). With count 0 it waits for a stop request only.
 * rt_change_wait_timeout  the same, waiting at most timeout_ms milliseconds
 *                 (negative: no limit, as rt_change_wait; 0: looks once):
 *                 KX_ETIMEOUT when no tag changed in that time. A stop
 *                 request still wins over a change.
 * rt_change_read  KX_ENOMSG no tag changed from *index on.
 * rt_read_mailbox KX_ENOMSG queue empty; KX_ECUT message cut to
 *                 buffer_size and removed, data_length = bytes copied;
 *                 KX_EBADTAG not a mailbox; KX_EBADARG data NULL with
 *                 buffer_size > 0.
 * rt_write_mailbox KX_EFULL mailbox_limit messages waiting or its
 *                 KX_MAILBOX_BYTES full (each message takes its length +
 *                 16 bytes, rounded up to 8); KX_EBADARG data NULL with a
 *                 length, or data_length beyond a non-zero buffer_size.
 *                 The receiver id is not checked; the sender is stamped.
 * rt_find_task, rt_request_stop  KX_ENOTASK no task of that name.
 */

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
int rt_change_wait_timeout(int16_t id, const TagRef* tags, uint32_t count, uint32_t* index,
                           void* value24, int timeout_ms);
int rt_change_read(int16_t id, const TagRef* tags, uint32_t count, uint32_t* index,
                   void* value24);
int rt_read_mailbox(int16_t id, int16_t reader, TagRef mailbox, MailboxHeader* header,
                    int flags);
int rt_write_mailbox(int16_t id, int16_t receiver, TagRef mailbox, MailboxHeader* header);
int rt_mailbox_count(int16_t id, TagRef mailbox, int* count);
int rt_request_stop(int16_t id, const char* task);

/* Tag value conversions: a double to and from the value form of a tag type,
 * the one conversion every task and tool of the platform uses. They touch no
 * kernel, need no connection and never set rt_errno.
 *
 * Read as a double: digital, analog and long give the integer, float the
 * double, message the number its text starts with (kx_text_to_double).
 * Written from a double: digital 1 when the double is at least 0.5, else 0
 * (also for a value that is not a number); analog clamped to
 * -32768..32767 and long to -2147483648..2147483647 (a value that is not a
 * number gives the lowest), then rounded to the nearest integer with a half
 * going to the lower one (2.5 gives 2, -2.5 gives -3); float unchanged;
 * message the number's text (kx_double_to_text).
 *
 * kx_text_to_double    leading blanks and tabs, an optional sign, digits with
 *                      an optional decimal point, an optional exponent (e or
 *                      E, optional sign, digits); stops at the first
 *                      character that does not fit; 0.0 for no number (also
 *                      for NULL, "inf", "nan" and hex forms).
 * kx_double_to_text    general notation of up to 40 significant digits:
 *                      exponential when the decimal exponent is below -4 or
 *                      40 or more, fixed otherwise; no trailing zeros but
 *                      always the decimal point (100 gives "100."); the
 *                      shortest digits that read back as the same double.
 *                      Writes at most room - 1 characters and a NUL into
 *                      out, answers the characters written (0 for room <= 0).
 * kx_value_to_double   VALUE holds one value of TYPE in its value-array form;
 *                      a message record's text is read up to its length, and
 *                      no further than size - 1 when size is not 0.
 *                      0; KX_EBADTAG for a type other than 0..4; KX_EBADARG
 *                      for VALUE or OUT NULL.
 * kx_value_from_double fills VALUE (room for one value of TYPE; 24 bytes
 *                      hold any) with V converted for TYPE. For a message
 *                      the text is built in TEXT (TEXT_SIZE bytes, at most
 *                      65535 used) and the record is {TEXT, those bytes, its
 *                      length}. 0; KX_EBADTAG for a type other than 0..4;
 *                      KX_EBADARG for VALUE NULL, or for a message without
 *                      TEXT or with TEXT_SIZE <= 0.
 */
double kx_text_to_double(const char* text);
int16_t kx_double_to_digital(double v);
int16_t kx_double_to_int16(double v);
int32_t kx_double_to_int32(double v);
int kx_double_to_text(double v, char* out, int room);
int kx_value_to_double(uint16_t type, const void* value, double* out);
int kx_value_from_double(uint16_t type, double v, void* value, char* text, int text_size);

/* The short name of an error number ("queue full" for KX_EFULL), for
 * messages to a person; "unknown error" for a number the kernel never
 * answers. The text is static. */
const char* kx_error_name(int error_number);

#ifdef __cplusplus
}
#endif

#endif /* KXKERNEL_H */
