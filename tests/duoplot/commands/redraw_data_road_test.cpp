// The whole road of a data event through the running main loop: a display
// activates the chart, another task sets values and triggers the plot, the
// chart is interpolated, drawn once and reported on its tags.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "commands/command_loop.h"
#include "config/trigger_table.h"
#include "engine_kernel.h"
#include "frame/catalogue.h"

namespace duoplot {
namespace {

using test::EngineKernel;
using test::GraphMessage;
using test::Name16;
using test::Ref;

constexpr TagRef X = {KX_FLOAT, 0};
constexpr TagRef Y = {KX_FLOAT, 20};
constexpr TagRef COUNT = {KX_ANALOG, 0};
constexpr TagRef TRIGGER = {KX_DIGITAL, 5};
constexpr TagRef DONE = {KX_DIGITAL, 6};
constexpr TagRef STATUS = {KX_LONG, 10};
constexpr TagRef DRAWN = {KX_DIGITAL, 10};

// Polls TAG (bounded) until it reads 1.
bool WaitForOne(EngineKernel& k, TagRef tag) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (k.ReadInt16(tag) == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(DataRoad, FromTheTriggerWriteToTheDrawnTag) {
    EngineKernel k;
    k.Start();
    CatalogueClear();
    ChartDef& c = test::AddTestChart("CHART1", "VIEW1", "OBJ1", 1, 10);
    c.status_tag = STATUS;
    c.drawn_tag = DRAWN;
    PlotDef& p = c.plots[0];
    p.set_x_tag = X;
    p.set_y_tag = Y;
    p.set_count_tag = COUNT;
    p.set_trigger_tag = TRIGGER;
    p.set_done_tag = DONE;
    p.intpol = p.intpol_cfg = INTERP_LINEAR | EXTEND_NONE;
    p.pen = p.pen_cfg = 1;
    ASSERT_EQ(RegisterTrigger(TRIGGER, g_triggers, TRIG_SET, 0, 0, 0), 0u);
    int32_t sentinel = -7;
    rt_forced_write(k.feeder_id, &STATUS, 1, &sentinel);

    k.StartCollector();
    std::thread loop([&] { EXPECT_EQ(RunCommandLoop(k.ctx), 1); });

    // The display opens the chart.
    std::vector<uint8_t> activate(72, 0);
    std::memcpy(activate.data(), Name16("view1").data(), 16);
    std::memcpy(activate.data() + 16, Name16("OBJ1").data(), 16);
    std::memcpy(activate.data() + 32, Name16("DISPLAY-A").data(), 16);
    activate[64] = 1;
    ASSERT_EQ(k.PostCommand(activate.data(), 72), 0);
    // Its full redraw: X range, begin, attributes, eleven points, end.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (k.CollectedCount() < 15 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(k.CollectedCount(), 15u);

    // Another task sets two samples and triggers the plot.
    k.WriteDoubles(X, {2.0, 6.0});
    k.WriteDoubles(Y, {10.0, 50.0});
    k.WriteInt16(COUNT, 2);
    k.WriteInt16(TRIGGER, 1);

    const bool drawn = WaitForOne(k, DRAWN);
    ASSERT_EQ(rt_request_stop(k.feeder_id, "DUOPLOT"), 0);
    loop.join();
    const std::vector<GraphMessage> got = k.StopCollector();
    ASSERT_TRUE(drawn);
    EXPECT_EQ(k.ReadInt16(DONE), 1);
    EXPECT_EQ(k.ReadInt32(STATUS), 0);

    // The last pass: eleven points from the highest down, then the end.
    ASSERT_EQ(got.size(), 15u + 12u);  // the update needs no set-up
    ASSERT_EQ(got.back().Command(), CMD_POINTS_END);
    const double expected[11] = {-1, -1, 10, 20, 30, 40, 50, -1, -1, -1, -1};
    for (int t = 0; t <= 10; ++t) {
        const GraphMessage& m = got[got.size() - 12 + t];
        const int u = 10 - t;
        SCOPED_TRACE(u);
        EXPECT_EQ(m.Command(), CMD_POINT);
        EXPECT_EQ(m.Client(), Name16("DISPLAY-A"));
        EXPECT_DOUBLE_EQ(m.Value(0), expected[u]);
        EXPECT_EQ(m.Record(0).pen, expected[u] < 0 ? 0 : 1);
    }
    // Before it, the activation's full set-up.
    EXPECT_EQ(got[0].Command(), CMD_X_RANGE_SMALL);
    EXPECT_EQ(got[1].Command(), CMD_CHART_BEGIN);
    EXPECT_EQ(got[2].Command(), CMD_PLOT_ATTRIBUTES);
    k.Stop();
}

}  // namespace
}  // namespace duoplot
