// mailbox_commands.h - the commands the graphics task posts into the task's mailbox.
#pragma once

#include <cstdint>

#include "config/chart_model.h"
#include "formats/draw_protocol.h"
#include "frame/task.h"

namespace duoplot {

using formats::MAILBOX_COMMAND_SIZE;
using formats::MailboxCommand;
using formats::MBXCMD_ACTIVATE;
using formats::MBXCMD_MODE;
using formats::MBXCMD_PAN;
using formats::MBXCMD_RESET;
using formats::MBXCMD_ZOOM;
constexpr uint32_t MESSAGE_BUFFER_SIZE = 8192;

// Reads and handles one message. 0, or -1 when the read failed ("KXREAD" printed).
int HandleMailboxMessage(TaskContext& ctx, uint8_t* message_buffer, void* value_area);

// 0, or 2 when the list cannot grow (list emptied, chart inactive).
int AddClient(ChartDef& chart, const uint8_t* client_id, bool* added);
// 0, or 2 when the list cannot shrink.
int RemoveClient(ChartDef& chart, const uint8_t* client_id);

}  // namespace duoplot
