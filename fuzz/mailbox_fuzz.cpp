// mailbox_fuzz - any bytes posted into the task's mailbox, handled and drawn.
//
// Each input is one mailbox message. It is handled against a small chart
// table and followed by a redraw pass whose draw messages a drain loop
// takes from the graphics mailbox, so every command path and the drawing
// it leads to run on arbitrary views, objects, clients and parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commands/mailbox_commands.h"
#include "commands/redraw.h"
#include "config/chart_model.h"
#include "config/trigger_table.h"
#include "engine/graphics_link.h"
#include "frame/os_layer.h"
#include "frame/task.h"
#include "kxkernel.h"
#include "kxkernel_inproc.h"

using namespace duoplot;

namespace {

constexpr TagRef OWN_MAILBOX = {KX_MAILBOX, 0};
constexpr TagRef GRAPH_MAILBOX = {KX_MAILBOX, 1};
constexpr TagRef NONE = {0xFFFF, 0xFFFF};
int16_t g_graph = -1;
uint8_t g_message[MESSAGE_BUFFER_SIZE];
uint8_t g_value[24];

void NoSleep(uint32_t) {}

void AddChart(const char* name, const char* view, const char* object, uint16_t n, uint32_t plots) {
    ChartDef& c = g_charts.charts[g_charts.count++];
    std::memset(&c, 0, sizeof c);
    std::memcpy(c.chart_name, name, strnlen(name, 16));
    std::memcpy(c.view_name, view, strnlen(view, 16));
    std::memcpy(c.object_name, object, strnlen(object, 16));
    c.clear_tag = c.ypan_tag = c.yzoom_tag = c.xaxis_min_tag = c.xaxis_max_tag = NONE;
    c.status_tag = TagRef{KX_LONG, 1};
    c.drawn_tag = TagRef{KX_DIGITAL, 1};
    c.xwin_max_tag = c.xwin_min_tag = NONE;
    c.mode_tag = TagRef{KX_DIGITAL, 2};
    c.xpan_tag = TagRef{KX_FLOAT, 3};
    c.xzoom_tag = TagRef{KX_FLOAT, 4};
    c.xpos_tag = TagRef{KX_ANALOG, 5};
    c.divisions = n;
    c.view_width = n;
    c.mode_on = 1;
    c.draw_request = 1;
    c.yzoom = 100.0;
    c.plot_count = plots;
    c.plots = static_cast<PlotDef*>(std::calloc(plots + 1, sizeof(PlotDef)));
    for (uint32_t i = 0; i < plots; ++i) {
        PlotDef& p = c.plots[i];
        p.x_max = n;
        p.y_max = 100.0;
        p.yview_max = 100.0;
        p.yview_min_tag = p.yview_max_tag = NONE;
        p.divisions = n;
        p.pen = p.pen_cfg = 1;
        p.marker = p.marker_cfg = 3;
        p.visible = p.visible_cfg = 1;
        p.intpol = static_cast<uint16_t>(0x100 * (i + 1) + 4);
        p.values = static_cast<double*>(std::calloc(n + 3u, sizeof(double)));
        p.curve = static_cast<double*>(std::calloc(n + 3u, sizeof(double)));
        p.point_state = static_cast<uint16_t*>(std::calloc(n + 3u, sizeof(uint16_t)));
        for (uint32_t k = 0; k <= n; k += 3) {
            p.values[k] = k % 50;
            p.point_state[k] = POINT_SAMPLED;
        }
    }
}

void Setup() {
    const uint32_t counts[6] = {16, 16, 16, 16, 16, 4};
    kx_inproc_start(counts, 64);
    g_os.sleep_ms = NoSleep;
    g_task.task_id = rt_register("DUOPLOT", "Duo-Plot", "LINE1", "D2", "op");
    rt_get_task_info(g_task.task_id, &g_task.info);
    g_graph = rt_register("GRAPH", "graphics", "LINE1", "D2", "op");
    // A pending stop request ends every wait for an empty graphics mailbox
    // at once; the drain below empties it after each input.
    rt_request_stop(g_graph, "DUOPLOT");

    g_link.own_task_id = static_cast<uint16_t>(g_task.task_id);
    g_link.graphics_task_id = static_cast<uint16_t>(g_graph);
    g_link.own_mailbox = OWN_MAILBOX;
    g_link.graphics_mailbox = GRAPH_MAILBOX;
    g_link.long_buffer = static_cast<uint8_t*>(std::calloc(LINK_BUFFER_SIZE, 1));
    g_link.header.buffer_size = LINK_BUFFER_SIZE;
    g_link.header.reply = OWN_MAILBOX;
    g_link.header.sender = g_link.own_task_id;
    RegisterTrigger(OWN_MAILBOX, g_triggers, TRIG_MAILBOX, 0, 0, 0);

    g_charts.charts = static_cast<ChartDef*>(std::calloc(3, sizeof(ChartDef)));
    g_charts.capacity = 3;
    AddChart("CHART1", "VIEW1", "OBJ1", 20, 2);
    AddChart("CHART2", "VIEW1", "OBJ2", 1, 1);
    AddChart("CHART3", "ABCDEFGHIJKLMNOP", "OBJ1", 7, 6);
}

void Drain() {
    static uint8_t buffer[8192];
    for (;;) {
        MailboxHeader h{};
        h.data = buffer;
        h.buffer_size = sizeof buffer;
        if (rt_read_mailbox(g_graph, g_graph, GRAPH_MAILBOX, &h, 0) != 0) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (Setup(), true);
    (void)ready;
    if (size > MESSAGE_BUFFER_SIZE + 64) size = MESSAGE_BUFFER_SIZE + 64;
    static uint8_t copy[MESSAGE_BUFFER_SIZE + 64];
    std::memcpy(copy, data, size);
    MailboxHeader h{};
    h.data = copy;
    h.buffer_size = static_cast<uint16_t>(size);
    h.data_length = static_cast<uint16_t>(size);
    h.reply = GRAPH_MAILBOX;
    h.type = MSG_DRAW;
    rt_write_mailbox(g_graph, g_task.task_id, OWN_MAILBOX, &h);
    HandleMailboxMessage(g_task, g_message, g_value);
    RedrawCharts(g_task, g_link);
    Drain();
    // Keep the client lists small: each input may add a new client.
    for (uint32_t i = 0; i < g_charts.count; ++i) {
        ChartDef& c = g_charts.charts[i];
        if (c.client_count > 4) {
            std::free(c.clients);
            c.clients = nullptr;
            c.client_count = 0;
            c.active = 0;
        }
    }
    return 0;
}
