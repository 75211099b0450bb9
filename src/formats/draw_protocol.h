// draw_protocol.h - the messages between the chart server and the graphics task.
//
// The chart server posts draw messages into the graphics task's mailbox
// (type MSG_DRAW; a ChartMessage, or a PlotListMessage of PlotRecords); the
// graphics task posts MailboxCommands into the chart server's command
// mailbox. All layouts are packed and little-endian (checked below). This is
// the one home of these codes and layouts: the chart server's headers
// re-export them, kxgraph encodes and decodes through them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kxkernel.h"

namespace formats {

// Message types of the mailbox header.
constexpr uint16_t MSG_LINK_ANNOUNCE = 0x0E05;  // the chart server's announcement, no data
constexpr uint16_t MSG_DRAW = 0x0C0E;           // a draw message
constexpr uint16_t MSG_GRAPH_COMMAND =
    0x0C0F;  // a MailboxCommand (the chart server reads any type)

// Draw-message commands.
constexpr uint32_t CMD_CHART_BEGIN = 1;
constexpr uint32_t CMD_PLOT_ATTRIBUTES = 5;
constexpr uint32_t CMD_CHART_CLEAR = 6;
constexpr uint32_t CMD_POINT = 9;
constexpr uint32_t CMD_POINTS_END = 10;
constexpr uint32_t CMD_X_RANGE = 11;
constexpr uint32_t CMD_X_RANGE_SMALL = 12;

// Mailbox commands.
constexpr uint32_t MBXCMD_ACTIVATE = 1;
constexpr uint32_t MBXCMD_RESET = 2;
constexpr uint32_t MBXCMD_MODE = 3;
constexpr uint32_t MBXCMD_PAN = 4;
constexpr uint32_t MBXCMD_ZOOM = 5;

// The link: the announcement offers LINK_SLOTS slots of LINK_SLOT_SIZE bytes;
// no draw message is longer than LINK_BUFFER_SIZE.
constexpr uint32_t LINK_SLOT_SIZE = 108;
constexpr uint32_t LINK_SLOTS = 64;
constexpr uint32_t LINK_BUFFER_SIZE = LINK_SLOT_SIZE * LINK_SLOTS;  // 6912
constexpr uint32_t GLOBAL_KEY_GRAPH_MAILBOX =
    42;  // key of the graphics mailbox in the global table
constexpr const char* GRAPH_TASK_NAME = "GRAPH";

// Marker byte of a plot record: the hold methods add this flag.
constexpr uint8_t MARKER_HOLD_FLAG = 0x20;

#pragma pack(push, 1)
// Set-up, clear and X range messages.
struct ChartMessage {
    char view_name[16];
    char object_name[16];
    uint8_t client_id[16];
    uint32_t command;
    uint8_t argument[8];  // two u32 zeros, or an f64 for the X range commands
};
// One plot of a plot-list message.
struct PlotRecord {
    uint8_t pen;          // line style, 0 = no line
    uint8_t marker;       // low nibble marker type; MARKER_HOLD_FLAG for the hold methods
    uint16_t color;       // from the plot's limit table; 0 when none applies
    uint32_t plot_index;  // counted from 0
    double yview_max;
    double yview_min;
    double value;
    uint8_t zero[16];
    TagRef display_tag;
};
// Plot attributes, point and end-of-points messages.
struct PlotListMessage {
    char view_name[16];
    char object_name[16];
    uint8_t client_id[16];
    uint32_t command;
    uint32_t plot_count;
    PlotRecord records[1];  // plot_count records follow
};
// A command of the graphics task; the chart server uses the first 72 bytes.
struct MailboxCommand {
    char view_name[16];
    char object_name[16];
    uint8_t client_id[16];
    uint8_t reserved[16];  // not read
    uint32_t command;      // MBXCMD_*
    int32_t parameter;     // mode: 0 held; pan and zoom: percent x pan/zoom divisor
};
#pragma pack(pop)

static_assert(sizeof(ChartMessage) == 60);
static_assert(offsetof(ChartMessage, client_id) == 32);
static_assert(offsetof(ChartMessage, command) == 48);
static_assert(offsetof(ChartMessage, argument) == 52);
static_assert(sizeof(PlotRecord) == 52);
static_assert(offsetof(PlotRecord, color) == 2);
static_assert(offsetof(PlotRecord, plot_index) == 4);
static_assert(offsetof(PlotRecord, yview_max) == 8);
static_assert(offsetof(PlotRecord, yview_min) == 16);
static_assert(offsetof(PlotRecord, value) == 24);
static_assert(offsetof(PlotRecord, zero) == 32);
static_assert(offsetof(PlotRecord, display_tag) == 48);
static_assert(offsetof(PlotListMessage, command) == 48);
static_assert(offsetof(PlotListMessage, plot_count) == 52);
static_assert(offsetof(PlotListMessage, records) == 56);
static_assert(offsetof(MailboxCommand, client_id) == 32);
static_assert(offsetof(MailboxCommand, command) == 64);
static_assert(offsetof(MailboxCommand, parameter) == 68);
static_assert(sizeof(MailboxCommand) == 72);
static_assert(sizeof(TagRef) == 4);

constexpr uint32_t CHART_MESSAGE_SIZE = sizeof(ChartMessage);
constexpr uint32_t PLOT_LIST_HEAD_SIZE = offsetof(PlotListMessage, records);
constexpr uint32_t PLOT_RECORD_SIZE = sizeof(PlotRecord);
constexpr uint32_t MAILBOX_COMMAND_SIZE = sizeof(MailboxCommand);
// The most plots one plot-list message carries within LINK_BUFFER_SIZE: 131.
constexpr uint32_t MAX_LINK_PLOTS = (LINK_BUFFER_SIZE - PLOT_LIST_HEAD_SIZE) / PLOT_RECORD_SIZE;
constexpr uint32_t PlotListSize(uint32_t plots) {
    return PLOT_LIST_HEAD_SIZE + PLOT_RECORD_SIZE * plots;
}

}  // namespace formats
