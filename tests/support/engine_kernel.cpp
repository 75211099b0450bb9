// engine_kernel.cpp - the in-process kernel set up for the engine and command tests.
#include "engine_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "config/trigger_table.h"
#include "frame/os_layer.h"
#include "frame/tag_values.h"
#include "kxkernel_inproc.h"

namespace duoplot::test {

namespace {
// Guards both lists below: the hooks append under it and the Take functions empty under it, so
// calls from different threads do not collide.
std::mutex g_pause_lock;
std::vector<uint32_t> g_pauses;
// Takes the place of the real sleep: it notes the requested time and returns at once, so code that
// waits in a loop spins here.
void CountPause(uint32_t ms) {
    std::lock_guard<std::mutex> lock(g_pause_lock);
    g_pauses.push_back(ms);
}
std::vector<std::string> g_traces;
void CaptureTrace(const char*, const char* text) {
    std::lock_guard<std::mutex> lock(g_pause_lock);
    g_traces.emplace_back(text);
}
}  // namespace

std::vector<std::string> EngineKernel::TakeTraces() {
    std::lock_guard<std::mutex> lock(g_pause_lock);
    // A moved-from vector has no promised contents, so the clear() that follows is what makes the
    // next call start from empty.
    std::vector<std::string> all = std::move(g_traces);
    g_traces.clear();
    return all;
}

std::vector<uint32_t> EngineKernel::TakePauses() {
    std::lock_guard<std::mutex> lock(g_pause_lock);
    std::vector<uint32_t> all = std::move(g_pauses);
    g_pauses.clear();
    return all;
}

// A text of 16 or more characters fills the field with no NUL inside it; "TREND1" gives 6
// characters and 10 NULs. The NULs count when the result is compared with GraphMessage::Client().
std::string Name16(const char* text) {
    std::string s(16, '\0');
    std::memcpy(s.data(), text, std::min<std::size_t>(16, std::strlen(text)));
    return s;
}

// A failed ASSERT only returns from Start(), leaving the rest of the setup undone while the
// calling test goes on.
void EngineKernel::Start(const char* options, uint32_t mailbox_limit) {
    const uint32_t counts[6] = {64, 64, 64, 64, 64, 64};
    ASSERT_EQ(kx_inproc_start(counts, mailbox_limit), 0);
    g_os.sleep_ms = CountPause;
    g_os.debugger_output = CaptureTrace;
    // The lists outlive a kernel, so whatever an earlier test left is dropped here.
    TakePauses();
    TakeTraces();
    ASSERT_EQ(kx_inproc_set_task("DUOPLOT", options, status_tag, message_tag), 0);
    ctx.task_id = rt_register("DUOPLOT", "Duo-Plot", "LINE1", "D2", "op");
    ASSERT_GE(ctx.task_id, 0);
    ASSERT_EQ(rt_get_task_info(ctx.task_id, &ctx.info), 0);
    std::strcpy(ctx.task_name, "DUOPLOT");
    ctx.debugger_level = 4;
    graph_id = rt_register("GRAPH", "graphics", "LINE1", "D2", "op");
    ASSERT_GE(graph_id, 0);
    feeder_id = rt_register("FEEDER", "feeder", "LINE1", "D2", "op");
    ASSERT_GE(feeder_id, 0);

    // Assigns through the reference, so g_link itself is reset. An old long_buffer is not freed by
    // this; Stop() has to run before a second Start().
    link = GraphicsLink{};
    link.own_task_id = static_cast<uint16_t>(ctx.task_id);
    link.graphics_task_id = static_cast<uint16_t>(graph_id);
    link.own_mailbox = own_mailbox;
    link.graphics_mailbox = graph_mailbox;
    link.long_buffer = static_cast<uint8_t*>(std::calloc(LINK_BUFFER_SIZE, 1));
    // The header borrows the link's buffer; Stop() frees it once, through long_buffer.
    link.header.data = link.long_buffer;
    link.header.buffer_size = LINK_BUFFER_SIZE;
    link.header.reply = own_mailbox;
    link.header.sender = static_cast<uint16_t>(ctx.task_id);

    // GRAPH reads its mailbox first, so the mailbox is its own.
    GraphMessage none;
    ReadOne(&none);
    RegisterTrigger(own_mailbox, g_triggers, 0, 0, 0, 0);
}

void EngineKernel::Stop() {
    // The collector thread reads from the kernel, so it is joined before anything is torn down.
    if (collecting_) StopCollector();
    std::free(link.long_buffer);
    link = GraphicsLink{};
    FreeChartTable(g_charts);
    FreeTriggerTable(g_triggers);
    kx_inproc_stop();
    OsRestoreDefaults();
}

// Returns false for an empty mailbox and for a failed read alike, and then leaves OUT unchanged.
bool EngineKernel::ReadOne(GraphMessage* out) {
    // One buffer per thread, since both the collector and the test thread come through here.
    static thread_local uint8_t buffer[8192];
    MailboxHeader h{};
    h.data = buffer;
    h.buffer_size = sizeof buffer;
    if (rt_read_mailbox(graph_id, graph_id, graph_mailbox, &h, 0) != 0) return false;
    out->type = h.type;
    out->sender = h.sender;
    out->reply = h.reply;
    // Copied out, because the next read on this thread overwrites the buffer.
    out->data.assign(buffer, buffer + h.data_length);
    return true;
}

std::vector<GraphMessage> EngineKernel::Take() {
    std::vector<GraphMessage> all;
    GraphMessage m;
    while (ReadOne(&m)) all.push_back(m);
    return all;
}

// Must not be called while a collector runs: assigning to a joinable std::thread ends the program.
// The flag is set before the thread starts, or its loop could end at once.
void EngineKernel::StartCollector() {
    collected_.clear();
    collecting_ = true;
    collector_ = std::thread([this] {
        GraphMessage m;
        while (collecting_) {
            // The mailbox is read outside the lock, so CollectedCount() waits only for the append.
            if (ReadOne(&m)) {
                std::lock_guard<std::mutex> lock(collected_lock_);
                collected_.push_back(m);
            } else {
                std::this_thread::yield();
            }
        }
    });
}

std::size_t EngineKernel::CollectedCount() {
    std::lock_guard<std::mutex> lock(collected_lock_);
    return collected_.size();
}

std::vector<GraphMessage> EngineKernel::StopCollector() {
    collecting_ = false;
    if (collector_.joinable()) collector_.join();
    // No lock is needed after the join, as no other thread appends any more.
    std::vector<GraphMessage> all = std::move(collected_);
    collected_.clear();
    // Messages that came in after the collector's last read are fetched here and go last, which
    // keeps the order of arrival.
    for (GraphMessage& m : Take()) all.push_back(std::move(m));
    return all;
}

int EngineKernel::PostCommand(const void* data, uint16_t length, uint16_t type) {
    MailboxHeader h{};
    h.data = const_cast<void*>(data);
    h.buffer_size = length;
    h.data_length = length;
    h.reply = graph_mailbox;
    h.type = type;
    h.sender = static_cast<uint16_t>(graph_id);
    return rt_write_mailbox(graph_id, ctx.task_id, own_mailbox, &h);
}

// The value is passed as an untyped pointer, so the tag's type must be one that holds a double,
// such as KX_FLOAT.
void EngineKernel::WriteDouble(TagRef tag, double v) {
    ASSERT_EQ(rt_forced_write(feeder_id, &tag, 1, &v), 0) << tag.type << ":" << tag.index;
}

// Writes one tag at a time: three values from index 20 go to 20, 21 and 22. A failed write is
// reported but does not stop the later ones.
void EngineKernel::WriteDoubles(TagRef first, const std::vector<double>& v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        WriteDouble(TagRef{first.type, static_cast<uint16_t>(first.index + i)}, v[i]);
    }
}

void EngineKernel::WriteInt16(TagRef tag, int16_t v) {
    ASSERT_EQ(rt_forced_write(feeder_id, &tag, 1, &v), 0) << tag.type << ":" << tag.index;
}

// EXPECT is used because ASSERT cannot return from a function with a result; a failed read
// normally shows as 0.
double EngineKernel::ReadDouble(TagRef tag) {
    double v = 0;
    EXPECT_EQ(rt_read(feeder_id, &tag, 1, &v), 0);
    return v;
}

int16_t EngineKernel::ReadInt16(TagRef tag) {
    int16_t v = 0;
    EXPECT_EQ(rt_read(feeder_id, &tag, 1, &v), 0);
    return v;
}

int32_t EngineKernel::ReadInt32(TagRef tag) {
    int32_t v = 0;
    EXPECT_EQ(rt_read(feeder_id, &tag, 1, &v), 0);
    return v;
}

std::string EngineKernel::ReadText(TagRef tag) {
    // Room for a message tag's 255 characters and a NUL; the record points at this array, so the
    // text arrives here.
    char text[256] = {};
    KxMessageValue v{text, sizeof text, 0};
    EXPECT_EQ(rt_read(feeder_id, &tag, 1, &v), 0);
    return std::string(text);
}

ChartDef& AddTestChart(const char* chart_name, const char* view, const char* object,
                       uint32_t plots, uint16_t divisions) {
    ChartTable& t = g_charts;
    // With a null table realloc acts as malloc, so the first chart needs no special case.
    t.charts = static_cast<ChartDef*>(std::realloc(t.charts, sizeof(ChartDef) * (t.count + 1)));
    ChartDef& c = t.charts[t.count];
    std::memset(&c, 0, sizeof c);
    const uint32_t index = t.count++;
    t.capacity = t.count;
    std::memcpy(c.chart_name, Name16(chart_name).data(), 16);
    std::memcpy(c.view_name, Name16(view).data(), 16);
    std::memcpy(c.object_name, Name16(object).data(), 16);
    // The zeroed record would otherwise name tag 0:0, a real digital tag.
    for (TagRef* tag : {&c.clear_tag, &c.ypan_tag, &c.yzoom_tag, &c.xaxis_min_tag, &c.xaxis_max_tag,
                        &c.status_tag, &c.drawn_tag, &c.mailbox_tag, &c.xwin_max_default_tag,
                        &c.xwin_min_default_tag, &c.xwin_max_tag, &c.xwin_min_tag, &c.mode_tag,
                        &c.xpan_tag, &c.xzoom_tag}) {
        *tag = NO_TAG;
    }
    c.xpos_tag = TagRef{0xFFFF, 0x0FFF};
    c.division_value = divisions;
    c.division_type = 5;
    c.divisions = divisions;
    c.view_width = divisions;
    c.mode_on = 1;
    c.draw_request = 1;
    c.yzoom = 100.0;
    c.plot_count = plots;
    // Allocated apart from the chart table, so plot pointers stay valid when a later chart moves
    // it.
    c.plots = static_cast<PlotDef*>(std::calloc(plots + 1, sizeof(PlotDef)));
    for (uint32_t i = 0; i < plots; ++i) {
        PlotDef& p = c.plots[i];
        p.x_min = 0.0;
        // One division spans one X unit: with 10 divisions the range is 0 to 10.
        p.x_max = divisions;
        p.y_min = 0.0;
        p.y_max = 100.0;
        for (TagRef* tag : {&p.pen_tag, &p.marker_tag, &p.intpol_tag, &p.visible_tag, &p.yview_min_tag,
                            &p.yview_max_tag, &p.display_tag, &p.set_x_tag, &p.set_y_tag,
                            &p.set_count_tag, &p.yreset_tag, &p.set_trigger_tag, &p.set_done_tag,
                            &p.retrieve_x_tag, &p.retrieve_y_tag, &p.retrieve_count_tag,
                            &p.retrieve_trigger_tag, &p.retrieve_done_tag, &p.file_tag, &p.read_tag,
                            &p.write_tag, &p.file_done_tag}) {
            *tag = NO_TAG;
        }
        std::snprintf(p.plot_name, sizeof p.plot_name, "PLOT%u", i);
        p.visible = p.visible_cfg = 1;
        p.yview_min = 0.0;
        p.yview_max = 100.0;
        p.divisions = divisions;
        // 10 divisions give 13 entries.
        const std::size_t size = static_cast<std::size_t>(divisions) + 3;
        p.values = static_cast<double*>(std::calloc(size, sizeof(double)));
        p.curve = static_cast<double*>(std::calloc(size, sizeof(double)));
        p.point_state = static_cast<uint16_t*>(std::calloc(size, sizeof(uint16_t)));
        // One below y_min marks a point as empty; the zeros from calloc would lie inside the 0 to
        // 100 range.
        for (std::size_t k = 0; k < size; ++k) p.values[k] = p.curve[k] = -1.0;
        // An index rather than a pointer, so it survives the table moving.
        p.chart_index = index;
    }
    return c;
}

}  // namespace duoplot::test
