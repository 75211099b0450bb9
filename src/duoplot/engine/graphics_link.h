// graphics_link.h - the link to the graphics task "GRAPH" and the draw messages.
//
// One process-wide link (g_link), opened by the loader before any chart is
// loaded and kept for the whole run. Every message is built in the link's
// short message or long buffer and sent with SendLinkMessage; the kernel
// copies the data before the send returns, so the buffer may be rewritten
// at once. Wire layouts are packed little-endian and checked below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/task.h"
#include "kxkernel.h"

namespace duoplot {

constexpr uint16_t MSG_LINK_ANNOUNCE = 0x0E05;
constexpr uint16_t MSG_DRAW = 0x0C0E;

constexpr uint32_t CMD_CHART_BEGIN = 1;
constexpr uint32_t CMD_PLOT_ATTRIBUTES = 5;
constexpr uint32_t CMD_CHART_CLEAR = 6;
constexpr uint32_t CMD_POINT = 9;
constexpr uint32_t CMD_POINTS_END = 10;
constexpr uint32_t CMD_X_RANGE = 11;
constexpr uint32_t CMD_X_RANGE_SMALL = 12;

constexpr uint32_t LINK_SLOT_SIZE = 108;
constexpr uint32_t LINK_SLOTS = 64;
constexpr uint32_t LINK_BUFFER_SIZE = LINK_SLOT_SIZE * LINK_SLOTS;  // 6912
constexpr uint32_t GLOBAL_KEY_GRAPH_MAILBOX = 42;
constexpr const char* GRAPH_TASK_NAME = "GRAPH";

#pragma pack(push, 1)
struct ChartMessage {
    char view_name[16];
    char object_name[16];
    uint8_t client_id[16];
    uint32_t command;
    uint8_t argument[8];  // two u32 zeros, or an f64 for the X range commands
};
struct PlotRecord {
    uint8_t pen;          // line style, 0 = no line
    uint8_t marker;       // low nibble marker type; 0x20 for the hold methods
    uint16_t color;       // from the plot's limit table; 0 when none applies
    uint32_t plot_index;  // counted from 0
    double yview_max;
    double yview_min;
    double value;
    uint8_t zero[16];
    TagRef display_tag;
};
struct PlotListMessage {
    char view_name[16];
    char object_name[16];
    uint8_t client_id[16];
    uint32_t command;
    uint32_t plot_count;
    PlotRecord records[1];  // plot_count records follow
};
#pragma pack(pop)
static_assert(sizeof(ChartMessage) == 60);
static_assert(offsetof(ChartMessage, command) == 48);
static_assert(sizeof(PlotRecord) == 52);
static_assert(offsetof(PlotRecord, yview_max) == 8);
static_assert(offsetof(PlotRecord, value) == 24);
static_assert(offsetof(PlotRecord, display_tag) == 48);
static_assert(offsetof(PlotListMessage, records) == 56);
static_assert(sizeof(MailboxHeader) == 26);

constexpr uint32_t PLOT_LIST_HEAD_SIZE = 56;
constexpr uint32_t MAX_LINK_PLOTS = (LINK_BUFFER_SIZE - PLOT_LIST_HEAD_SIZE) / sizeof(PlotRecord);  // 131
inline uint32_t PlotListSize(uint32_t plots) { return PLOT_LIST_HEAD_SIZE + 52 * plots; }

struct GraphicsLink {
    uint16_t own_task_id;        // DUOPLOT's kernel task id
    uint16_t graphics_task_id;   // id of the task "GRAPH"
    TagRef own_mailbox;          // reply mailbox of every message
    TagRef graphics_mailbox;     // global table key 42
    MailboxHeader header;        // the single header of every send
    uint8_t* long_buffer;        // LINK_BUFFER_SIZE bytes: every PlotListMessage
    ChartMessage short_message;  // the ChartMessage
    uint32_t pacing_pause;       // ms between point messages; 0 = off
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

// Polls the graphics mailbox until it is empty, a count call fails, or a stop
// request arrives (the processor is yielded between calls).
void WaitGraphicsMailboxEmpty(GraphicsLink& link);

}  // namespace duoplot
