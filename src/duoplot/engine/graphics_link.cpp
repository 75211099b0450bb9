// graphics_link.cpp - opening the link to the graphics task and sending through it.
#include "engine/graphics_link.h"

#include <cstdlib>
#include <cstring>

#include "config/ct_file.h"
#include "datafiles/data_file_name.h"
#include "frame/result_codes.h"
#include "kxkernel_private.h"

namespace duoplot {

GraphicsLink g_link;

namespace {

// The last kernel error of the task; never 0, so a failure is never taken for success.
int KernelCode(int16_t task_id) {
    int code = rt_errno(task_id);
    return code != 0 ? code : KX_ENOTASK;
}

// The number of up to three decimal digits right behind the first OPTION in
// TEXT; 0 when OPTION is missing or not followed by a digit.
uint32_t PacingNumber(const char* text, const char* option) {
    const char* at = std::strstr(text, option);
    if (at == nullptr) return 0;
    at += std::strlen(option);
    uint32_t n = 0;
    for (int i = 0; i < 3 && at[i] >= '0' && at[i] <= '9'; ++i) n = n * 10 + uint32_t(at[i] - '0');
    return n;
}

}  // namespace

int OpenGraphicsLink(GraphicsLink& link, TaskContext& ctx, TagRef own_mailbox, uint32_t slots) {
    link.pacing_pause = 0;
    link.own_task_id = uint16_t(ctx.task_id);
    link.own_mailbox = own_mailbox;

    int16_t graphics = rt_find_task(ctx.task_id, GRAPH_TASK_NAME);
    if (graphics < 0) return KernelCode(ctx.task_id);
    link.graphics_task_id = uint16_t(graphics);

    TagRef mailbox = {KX_NO_TAG, KX_NO_TAG};
    const uint32_t key = GLOBAL_KEY_GRAPH_MAILBOX;
    if (LookupGlobalTags(&mailbox, 1, &key) != 1) return RC_NO_GRAPH_MAILBOX;
    link.graphics_mailbox = mailbox;

    // The buffer size travels as a u16; the drawing fills up to
    // LINK_BUFFER_SIZE bytes, so never less is allocated.
    uint32_t size = slots * LINK_SLOT_SIZE;
    if (slots == 0 || slots > 0xFFFFu / LINK_SLOT_SIZE) return RC_NO_LINK_BUFFER;
    link.long_buffer = static_cast<uint8_t*>(std::calloc(size < LINK_BUFFER_SIZE ? LINK_BUFFER_SIZE : size, 1));
    if (link.long_buffer == nullptr) return RC_NO_LINK_BUFFER;

    link.header = MailboxHeader{};
    link.header.data = link.long_buffer;
    link.header.buffer_size = uint16_t(size);
    link.header.data_length = 0;
    link.header.reply = own_mailbox;
    link.header.zero16 = 0;
    link.header.zero32 = 0;
    link.header.sender = uint16_t(ctx.task_id);

    int result = AnnounceLink(link);
    if (result != 0) return result;
    result = ReadLinkOptions(link);
    // The task's own directory is the data directory, built by the same path
    // operations as every data file name; the outcome is ignored.
    (void)MakeDataDirectory(ctx);
    return result;
}

int AnnounceLink(GraphicsLink& link) {
    if (SendLinkMessage(link, MSG_LINK_ANNOUNCE, link.long_buffer, 0) != 0)
        return KernelCode(int16_t(link.own_task_id));
    return RC_OK;
}

int ReadLinkOptions(GraphicsLink& link) {
    char options[128] = {};
    if (rt_get_options(int16_t(link.own_task_id), options) != 0) return RC_NO_OPTIONS;
    options[sizeof options - 1] = '\0';
    uint32_t n = PacingNumber(options, "-n");
    uint32_t s = PacingNumber(options, "-s");
    if (n != 0) link.pacing_pause = s;
    return RC_OK;
}

int SendLinkMessage(GraphicsLink& link, uint16_t type, void* data, uint16_t length) {
    link.header.type = type;
    link.header.data = data;
    link.header.data_length = length;
    return rt_write_mailbox(int16_t(link.own_task_id), int16_t(link.graphics_task_id),
                            link.graphics_mailbox, &link.header);
}

namespace {

uint32_t SlotRoom(uint16_t length) { return (uint32_t(length) + 7u) & ~7u; }  // slots 8-byte aligned

}  // namespace

bool BatchHasRoom(const LinkBatch& batch, uint16_t length) {
    return batch.count < LINK_BATCH_MESSAGES && SlotRoom(length) <= LINK_BATCH_BYTES - batch.used;
}

uint8_t* AddBatchMessage(GraphicsLink& link, LinkBatch& batch, uint16_t type, uint16_t length) {
    if (!BatchHasRoom(batch, length)) return nullptr;
    const uint32_t room = SlotRoom(length);
    uint8_t* slot = batch.data + batch.used;
    MailboxHeader& h = batch.headers[batch.count];
    h = link.header;
    h.type = type;
    h.data = slot;
    h.data_length = length;
    batch.used += room;
    ++batch.count;
    return slot;
}

int SendLinkBatch(GraphicsLink& link, LinkBatch& batch, uint32_t* sent) {
    int written = 0;
    const int rc = kx_write_mailbox_batch(int16_t(link.own_task_id), int16_t(link.graphics_task_id),
                                          link.graphics_mailbox, batch.headers, int(batch.count), &written);
    *sent = written < 0 ? 0u : uint32_t(written);
    batch.count = 0;
    batch.used = 0;
    return rc == 0 ? 0 : -1;
}

void CloseGraphicsLink(GraphicsLink& link) {
    std::free(link.long_buffer);
    link = GraphicsLink{};
}

bool WaitGraphicsMailboxEmpty(GraphicsLink& link) {
    // The kernel sleeps until a read leaves the queue empty or its reader
    // ends, and looks for a stop request while messages wait, so a graphics
    // task that hangs never keeps a stop request waiting. Any other failure
    // (the kernel lost, the task or the mailbox unknown) ends the wait as a
    // failed count did.
    const int16_t id = int16_t(link.own_task_id);
    if (kx_mailbox_wait_empty(id, link.graphics_mailbox, -1) == 0) return true;
    if (rt_errno(id) != KX_ESTOP) return true;
    link.stopped = 1;
    return false;
}

}  // namespace duoplot
