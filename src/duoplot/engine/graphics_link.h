// graphics_link.h - the link to the graphics task "GRAPH" and the draw messages.
//
// One process-wide link (g_link), opened by the loader before any chart is
// loaded and kept for the whole run. Every message is built in the link's
// short message or long buffer and sent with SendLinkMessage, or in a slot
// of a LinkBatch sent with SendLinkBatch; the kernel copies the data before
// the send returns, so the buffer may be rewritten at once. The wire
// layouts are those of formats/draw_protocol.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/draw_protocol.h"
#include "frame/task.h"
#include "kxkernel.h"

namespace duoplot {

// The draw protocol's codes and layouts, under the names the task uses.
using formats::CMD_CHART_BEGIN;
using formats::CMD_CHART_CLEAR;
using formats::CMD_PLOT_ATTRIBUTES;
using formats::CMD_POINT;
using formats::CMD_POINTS_END;
using formats::CMD_X_RANGE;
using formats::CMD_X_RANGE_SMALL;
using formats::GLOBAL_KEY_GRAPH_MAILBOX;
using formats::GRAPH_TASK_NAME;
using formats::LINK_BUFFER_SIZE;
using formats::LINK_SLOT_SIZE;
using formats::LINK_SLOTS;
using formats::MAX_LINK_PLOTS;
using formats::MSG_DRAW;
using formats::MSG_LINK_ANNOUNCE;
using formats::PLOT_LIST_HEAD_SIZE;
using formats::PlotListSize;
using formats::ChartMessage;
using formats::PlotListMessage;
using formats::PlotRecord;

static_assert(sizeof(MailboxHeader) == 26);

struct GraphicsLink {
    uint16_t own_task_id;        // DUOPLOT's kernel task id
    uint16_t graphics_task_id;   // id of the task "GRAPH"
    TagRef own_mailbox;          // reply mailbox of every message
    TagRef graphics_mailbox;     // global table key 42
    MailboxHeader header;        // the single header of every send
    uint8_t* long_buffer;        // LINK_BUFFER_SIZE bytes: every PlotListMessage
    ChartMessage short_message;  // the ChartMessage
    uint32_t pacing_pause;       // ms between point messages; 0 = off
    uint8_t stopped;             // 1 once a stop request ended a wait for an empty mailbox
};

extern GraphicsLink g_link;

// Opens the link: 0, the kernel's code (no "GRAPH"; failed announcement),
// 105 (no single key 42), 100 (no buffer; also for 0 slots or more than a
// u16 buffer size holds) or 112 (no option text). The header announces
// SLOTS x 108 bytes; the long buffer holds at least LINK_BUFFER_SIZE bytes
// whatever SLOTS says, so a PlotListMessage of MAX_LINK_PLOTS plots always
// fits. LINK must be zeroed (or closed) before it is opened.
int OpenGraphicsLink(GraphicsLink& link, TaskContext& ctx, TagRef own_mailbox, uint32_t slots);
int AnnounceLink(GraphicsLink& link);
// Frees the long buffer and clears LINK. The task never closes its link (it
// is kept until the process ends); tests do, before opening it again.
void CloseGraphicsLink(GraphicsLink& link);
int ReadLinkOptions(GraphicsLink& link);

// Sends LENGTH bytes at DATA as a message of TYPE; rt_write_mailbox's result
// (-1 on failure, rt_errno tells why).
int SendLinkMessage(GraphicsLink& link, uint16_t type, void* data, uint16_t length);

// Messages of one type sent with one kernel call (kx_write_mailbox_batch):
// the same records in the same order as one send each, the mailbox locked
// and its reader woken once. Each message is built in a slot of its own;
// a batch holds at most LINK_BATCH_MESSAGES messages of LINK_BATCH_BYTES
// in all, so at least 9 of the longest (LINK_BUFFER_SIZE) fit.
constexpr uint32_t LINK_BATCH_MESSAGES = 256;
constexpr uint32_t LINK_BATCH_BYTES = 64 * 1024;

struct LinkBatch {
    uint32_t count = 0;  // messages built
    uint32_t used = 0;   // bytes of data taken by them
    MailboxHeader headers[LINK_BATCH_MESSAGES];
    alignas(8) uint8_t data[LINK_BATCH_BYTES];
};

// Whether a message of LENGTH bytes still fits BATCH.
bool BatchHasRoom(const LinkBatch& batch, uint16_t length);
// The slot of the next message of LENGTH bytes (its header filled from the
// link's), or nullptr when the batch has no room for it.
uint8_t* AddBatchMessage(GraphicsLink& link, LinkBatch& batch, uint16_t type, uint16_t length);
// Sends the messages of BATCH and empties it: 0, or -1 with rt_errno telling
// why the first failing message failed (the messages before it are queued,
// those after it not sent). *SENT = the messages queued.
int SendLinkBatch(GraphicsLink& link, LinkBatch& batch, uint32_t* sent);

// Waits, asleep in the kernel, until the graphics mailbox is empty (a read
// emptied it, or its reader ended), a kernel call fails, or a stop request
// arrives while messages wait. false when the stop request ended it:
// link.stopped is then 1, and the redraw pass sends no further point or
// end-of-points message and writes no output tag.
bool WaitGraphicsMailboxEmpty(GraphicsLink& link);

}  // namespace duoplot
