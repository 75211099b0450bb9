// mailbox_commands.cpp - the commands the graphics task posts into the task's mailbox.
//
// One message per call. The fields are taken at their offsets within the
// bytes actually received; a message shorter than a whole command is
// refused with "MBX_SHORT" and changes nothing. Handlers only change the
// chart run-time state; the redraw pass draws.
#include "commands/mailbox_commands.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "commands/pan_zoom.h"
#include "config/trigger_table.h"
#include "frame/messages.h"
#include "frame/result_codes.h"
#include "frame/tag_values.h"

namespace duoplot {

namespace {

// The offsets come from the MailboxCommand layout, so the handler reads each field straight from
// the raw bytes and never treats the buffer as a struct, which would need it to be suitably
// aligned.
constexpr std::size_t OFFSET_VIEW = offsetof(MailboxCommand, view_name);
constexpr std::size_t OFFSET_OBJECT = offsetof(MailboxCommand, object_name);
constexpr std::size_t OFFSET_CLIENT = offsetof(MailboxCommand, client_id);
constexpr std::size_t OFFSET_COMMAND = offsetof(MailboxCommand, command);
constexpr std::size_t OFFSET_PARAMETER = offsetof(MailboxCommand, parameter);

std::string_view ChartName(const ChartDef& chart) { return NameText(chart.chart_name); }
// Bytes from the graphics task (client id, view and object names) are shown
// with every byte outside printable ASCII replaced, so that no control byte
// reaches the console, the log or the message tag.
ShownName ClientText(const void* field) { return ClientIdText(field); }

// A tag value truncated toward zero into the signed 32-bit range (NaN: 0).
int32_t TruncateToInt32(double v) {
    if (std::isnan(v)) return 0;
    // Truncating before the range tests lets -2147483648.7 become -2147483648 and pass. The tests
    // must come before the cast, because converting an out-of-range double to an integer is
    // undefined in C++.
    v = std::trunc(v);
    if (v > 2147483647.0) return INT32_MAX;
    if (v < -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Compares all NAME_SIZE bytes, padding included, and returns the first match in configuration
// order. The configured view name is matched exactly, so the caller must upper-case the view
// first; the object name is compared as received.
ChartDef* FindChart(const char* view, const char* object) {
    for (uint32_t i = 0; i < g_charts.count; ++i) {
        ChartDef& chart = g_charts.charts[i];
        if (std::memcmp(chart.view_name, view, NAME_SIZE) == 0 &&
            std::memcmp(chart.object_name, object, NAME_SIZE) == 0) {
            return &chart;
        }
    }
    return nullptr;
}

// A client that is already listed gets no further than AddClient: added stays false, both codes
// stay RC_OK, and neither the window nor the redraw marks are touched.
void Activate(TaskContext& ctx, ChartDef& chart, const uint8_t* client) {
    bool added = false;
    int result = AddClient(chart, client, &added);
    int pan_code = RC_OK;
    if (added) {
        double v = 0.0;
        bool changed = false;
        // Zoom must be applied before pan, because SetXPan limits the offset to divisions minus
        // view_width. With 1000 divisions, a divisor of 1, zoom 25 and pan 50, the view becomes
        // 250 wide and the offset 500. Panning first, with the view still 1000 wide, would force
        // the offset to 0. A tag that cannot be read leaves its setting as it was.
        if (ReadTagAsDouble(ctx.task_id, chart.xzoom_tag, &v) == 0) {
            result = SetXZoom(chart, TruncateToInt32(v), &changed);
        }
        if (ReadTagAsDouble(ctx.task_id, chart.xpan_tag, &v) == 0) {
            pan_code = SetXPan(chart, TruncateToInt32(v), &changed);
        }
        if (ReadTagAsDouble(ctx.task_id, chart.mode_tag, &v) == 0) {
            chart.mode_on = v == 0.0 ? 0 : 1;
        }
        DebugPrint(ctx, "DBG_ACTIVE", 3, ChartName(chart), ClientText(client));
        chart.redraw |= REDRAW_FULL;
        // Depends on mode_on as just refreshed from the mode tag, so this must stay below that
        // read.
        chart.draw_request = chart.mode_on == 1 ? 1 : 0;
    }
    // Only one code is reported; a zoom code takes precedence over a pan code.
    if (result == RC_OK) result = pan_code;
    if (result != RC_OK) {
        PrintMessage(ctx, "MBX_ACTIVE", STATUS_ERROR, result + SHOWN_CODE_OFFSET, ChartName(chart),
                     ClientText(client));
        // Kept in the chart until an update redraw with no failure of its own passes it to the
        // status tag and clears it. A full redraw returns before that step, so the code survives
        // it.
        chart.status = static_cast<uint32_t>(result);
    }
}

void Reset(TaskContext& ctx, ChartDef& chart, const uint8_t* client) {
    DebugPrint(ctx, "DBG_RESET", 3, ChartName(chart), ClientText(client));
    const int code = RemoveClient(chart, client);
    if (code != RC_OK) {
        PrintMessage(ctx, "MBX_INACTIVE", STATUS_ERROR, code + SHOWN_CODE_OFFSET, ChartName(chart),
                     ClientText(client));
        chart.status = static_cast<uint32_t>(code);
    }
    // RedrawCharts passes over a chart whose redraw is 0, so a draw still pending is cancelled.
    chart.redraw = 0;
    chart.view_changed = 0;
}

void Mode(TaskContext& ctx, ChartDef& chart, int32_t parameter) {
    if (parameter == 0) {
        DebugPrint(ctx, "DBG_MODE", 3, "OFF", ChartName(chart));
        chart.mode_on = 0;
        chart.view_changed = 0;
    } else if (chart.mode_on == 0) {
        DebugPrint(ctx, "DBG_MODE", 3, "ON", ChartName(chart));
        chart.mode_on = 1;
        // An inactive chart only remembers the mode. Activate later replaces it with the mode
        // tag's value, if that tag can be read.
        if (chart.active == 1) {
            chart.redraw |= REDRAW_UPDATE;
            chart.draw_request = 1;
        }
    }
}

// An out-of-range percentage is clamped and still applied, so one command can both request a
// redraw and report a code. With a divisor of 1, zoom 150 acts as 100 and returns RC_XZOOM_ABOVE.
void PanOrZoom(TaskContext& ctx, ChartDef& chart, int32_t parameter, bool zoom) {
    bool changed = false;
    const int code = zoom ? SetXZoom(chart, parameter, &changed) : SetXPan(chart, parameter, &changed);
    if (zoom) {
        DebugPrint(ctx, "DBG_ZOOM", 3, chart.xzoom_width, ChartName(chart));
    } else {
        DebugPrint(ctx, "DBG_PAN", 3, chart.xpan_offset, ChartName(chart));
    }
    if (chart.active == 1 && chart.mode_on == 1 && changed) {
        chart.redraw |= REDRAW_UPDATE;
        chart.draw_request = 1;
    }
    if (code != RC_OK) {
        PrintMessage(ctx, zoom ? "DPZOOM" : "DPPAN", STATUS_ERROR, code + SHOWN_CODE_OFFSET,
                     ChartName(chart));
        chart.status = static_cast<uint32_t>(code);
    }
}

// Frees the chart's client list, leaving the chart inactive with no
// clients, and returns CODE: what removing the last client leaves, and what a
// failed realloc leaves (the list is dropped whole).
int DropClients(ChartDef& chart, int code) {
    // A failed realloc leaves the old block allocated, so it has to be freed here or it would
    // leak.
    std::free(chart.clients);
    chart.clients = nullptr;
    chart.client_count = 0;
    chart.active = 0;
    return code;
}

}  // namespace

int HandleMailboxMessage(TaskContext& ctx, uint8_t* message_buffer, void* /*value_area*/) {
    MailboxHeader header{};
    header.data = message_buffer;
    // The buffer passed in must hold at least MESSAGE_BUFFER_SIZE bytes, since that is the
    // capacity announced to the read.
    header.buffer_size = static_cast<uint16_t>(MESSAGE_BUFFER_SIZE);
    const TagRef mailbox = g_triggers.tag_count > 0 ? g_triggers.tags[0] : NO_TAG;
    if (rt_read_mailbox(ctx.task_id, ctx.task_id, mailbox, &header, 0) != 0) {
        PrintMessage(ctx, "KXREAD", STATUS_ERROR, rt_errno(ctx.task_id) + SHOWN_CODE_OFFSET);
        return -1;
    }
    const uint32_t length = header.data_length;
    // Checked before any field is read, since bytes past the received length do not belong to this
    // message. A longer message is accepted and its extra bytes ignored. Refusals return 0, as -1
    // is kept for failed reads.
    if (length < MAILBOX_COMMAND_SIZE) {
        PrintMessage(ctx, "MBX_SHORT", STATUS_ERROR, length, MAILBOX_COMMAND_SIZE);
        return 0;
    }

    char* view = reinterpret_cast<char*>(message_buffer + OFFSET_VIEW);
    // Upper-cases in place, stopping at a NUL or after NAME_SIZE bytes, so a name that fills the
    // field needs no terminator.
    for (std::size_t i = 0; i < NAME_SIZE && view[i] != '\0'; ++i) {
        if (view[i] >= 'a' && view[i] <= 'z') view[i] = static_cast<char>(view[i] - 'a' + 'A');
    }
    const char* object = reinterpret_cast<const char*>(message_buffer + OFFSET_OBJECT);
    const uint8_t* client = message_buffer + OFFSET_CLIENT;
    uint32_t command = 0;
    int32_t parameter = 0;
    // Copied with memcpy because the buffer is only bytes and may not be aligned for 32-bit
    // access.
    std::memcpy(&command, message_buffer + OFFSET_COMMAND, 4);
    std::memcpy(&parameter, message_buffer + OFFSET_PARAMETER, 4);

    ChartDef* chart = FindChart(view, object);
    if (chart == nullptr) {
        PrintMessage(ctx, "DPUNKNOWN", STATUS_ERROR, ClientText(view), ClientText(object), ClientText(client));
        return 0;
    }
    DebugPrint(ctx, "DBG_MBX", 2, command, ChartName(*chart));
    switch (command) {
    case MBXCMD_ACTIVATE: Activate(ctx, *chart, client); break;
    case MBXCMD_RESET: Reset(ctx, *chart, client); break;
    case MBXCMD_MODE: Mode(ctx, *chart, parameter); break;
    case MBXCMD_PAN: PanOrZoom(ctx, *chart, parameter, false); break;
    case MBXCMD_ZOOM: PanOrZoom(ctx, *chart, parameter, true); break;
    // An unknown command leaves the chart unchanged and still counts as handled.
    default: break;
    }
    return 0;
}

int AddClient(ChartDef& chart, const uint8_t* client_id, bool* added) {
    *added = false;
    // A duplicate returns RC_OK with *added false, which is how Activate tells it from a new
    // client.
    for (uint32_t i = 0; i < chart.client_count && chart.clients != nullptr; ++i) {
        if (std::memcmp(chart.clients[i].bytes, client_id, NAME_SIZE) == 0) return RC_OK;
    }
    // A null list counts as empty whatever client_count says.
    const uint32_t count = chart.clients == nullptr ? 0 : chart.client_count;
    void* grown = std::realloc(chart.clients, (static_cast<std::size_t>(count) + 1) * sizeof(ClientId));
    // The earlier clients are lost too, not just the new one.
    if (grown == nullptr) return DropClients(chart, RC_NO_MEMORY);
    chart.clients = static_cast<ClientId*>(grown);
    std::memcpy(chart.clients[count].bytes, client_id, NAME_SIZE);
    chart.client_count = count + 1;
    chart.active = 1;
    *added = true;
    return RC_OK;
}

int RemoveClient(ChartDef& chart, const uint8_t* client_id) {
    // client_count serves as the "not found" value, since no valid index can reach it.
    uint32_t found = chart.client_count;
    for (uint32_t i = 0; i < chart.client_count && chart.clients != nullptr; ++i) {
        if (std::memcmp(chart.clients[i].bytes, client_id, NAME_SIZE) == 0) {
            found = i;
            break;
        }
    }
    if (chart.clients == nullptr || found == chart.client_count) {
        chart.active = 0;
        return RC_OK;
    }
    // The count is lowered first so that the difference below is the number of entries behind the
    // removed one. Removing index 1 of 4 gives count 3 and moves 2 entries; removing the last
    // moves none.
    chart.client_count -= 1;
    std::memmove(&chart.clients[found], &chart.clients[found + 1],
                 (chart.client_count - found) * sizeof(ClientId));
    // Handled apart so that realloc is never asked for zero bytes, whose result depends on the C
    // library.
    if (chart.client_count == 0) return DropClients(chart, RC_OK);
    void* shrunk = std::realloc(chart.clients, chart.client_count * sizeof(ClientId));
    if (shrunk == nullptr) return DropClients(chart, RC_NO_MEMORY);
    chart.clients = static_cast<ClientId*>(shrunk);
    return RC_OK;
}

}  // namespace duoplot
