// engine_kernel.h - the in-process kernel set up for the engine and command tests.
//
// EngineKernel starts a fresh in-process kernel, registers the task
// "DUOPLOT" and a test task "GRAPH" that owns the graphics mailbox, fills
// the process-wide g_link by hand (no global table needed), and registers the command mailbox as the first trigger. Stop()
// releases the link, g_charts and g_triggers and discards the kernel.
//
// Messages sent to the graphics task are read back as GRAPH reads them:
// Take() reads every waiting message on the calling thread; for operations
// that wait until the graphics mailbox is empty, StartCollector() reads on a
// second thread until StopCollector(), which returns every message in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/chart_model.h"
#include "engine/graphics_link.h"
#include "frame/task.h"
#include "kxkernel.h"

namespace duoplot::test {

constexpr TagRef Ref(uint16_t type, uint16_t index) { return TagRef{type, index}; }

// A message as the graphics task receives it.
struct GraphMessage {
    uint16_t type = 0;
    uint16_t sender = 0;
    TagRef reply{};
    std::vector<uint8_t> data;

    uint32_t Command() const { return U32(48); }
    uint32_t U32(std::size_t at) const {
        uint32_t v = 0;
        if (at + 4 <= data.size()) std::memcpy(&v, data.data() + at, 4);
        return v;
    }
    double F64(std::size_t at) const {
        double v = 0;
        if (at + 8 <= data.size()) std::memcpy(&v, data.data() + at, 8);
        return v;
    }
    // Record I of a plot list message.
    PlotRecord Record(uint32_t i) const {
        PlotRecord r{};
        const std::size_t at = PLOT_LIST_HEAD_SIZE + sizeof(PlotRecord) * i;
        if (at + sizeof r <= data.size()) std::memcpy(&r, data.data() + at, sizeof r);
        return r;
    }
    // The value of record I, copied out of the packed record.
    double Value(uint32_t i) const { return F64(PLOT_LIST_HEAD_SIZE + sizeof(PlotRecord) * i + 24); }
    std::string Client() const { return std::string(reinterpret_cast<const char*>(data.data() + 32), 16); }
};

// A 16-byte name field from TEXT, NUL-padded.
std::string Name16(const char* text);

class EngineKernel {
public:
    // Tag counts: 64 of every type. OPTIONS is the DUOPLOT option text;
    // MAILBOX_LIMIT the messages a queue holds (0: the kernel's default).
    void Start(const char* options = "", uint32_t mailbox_limit = 0);
    void Stop();

    TaskContext ctx;  // task_id and info of "DUOPLOT"
    int16_t graph_id = -1;
    GraphicsLink& link = g_link;  // the process-wide link, filled by Start()
    static constexpr TagRef own_mailbox = {KX_MAILBOX, 0};
    static constexpr TagRef graph_mailbox = {KX_MAILBOX, 1};
    static constexpr TagRef status_tag = {KX_LONG, 60};
    static constexpr TagRef message_tag = {KX_MESSAGE, 60};

    // Messages waiting in the graphics mailbox, read on this thread.
    std::vector<GraphMessage> Take();
    void StartCollector();
    std::vector<GraphMessage> StopCollector();
    // Messages the collector has read so far.
    std::size_t CollectedCount();

    // Posts DATA into DUOPLOT's mailbox as the graphics task.
    int PostCommand(const void* data, uint16_t length, uint16_t type = 0x0C0E);

    // Tag values, written as another task would (forced: every write signals).
    void WriteDouble(TagRef tag, double v);
    void WriteDoubles(TagRef first, const std::vector<double>& v);
    void WriteInt16(TagRef tag, int16_t v);
    double ReadDouble(TagRef tag);
    int16_t ReadInt16(TagRef tag);
    int32_t ReadInt32(TagRef tag);
    std::string ReadText(TagRef tag);
    int16_t feeder_id = -1;  // the task that writes input tags

    // Pauses the task asked for since Start() or the last call; the
    // pauses themselves are not slept while the kernel is set up.
    static std::vector<uint32_t> TakePauses();
    // Texts of every debug trace and keyed message printed since Start() or
    // the last call, in order (the debugger output at level 4, captured).
    static std::vector<std::string> TakeTraces();

private:
    bool ReadOne(GraphMessage* out);
    std::thread collector_;
    std::atomic<bool> collecting_{false};
    std::mutex collected_lock_;
    std::vector<GraphMessage> collected_;
};

// A chart appended to g_charts as the loader builds one: PLOTS plots of
// DIVISIONS divisions, every point empty, every tag not configured, the
// X position tag absent, live, not displayed. Y range 0 .. 100. Appending
// moves the table: take references only after the last chart is added.
ChartDef& AddTestChart(const char* chart_name, const char* view, const char* object,
                       uint32_t plots, uint16_t divisions);

}  // namespace duoplot::test
