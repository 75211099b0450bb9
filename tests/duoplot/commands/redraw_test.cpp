// The redraw pass: the order of the draw messages per chart, and the status
// and drawn tags written after an update redraw.
#include "commands/redraw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/mailbox_commands.h"
#include "engine/drawing.h"
#include "engine_kernel.h"
#include "frame/catalogue.h"
#include "frame/result_codes.h"
#include "frame/tag_values.h"

namespace duoplot {
namespace {

using test::EngineKernel;
using test::GraphMessage;
using test::Name16;
using test::Ref;

// Both charts of the fixture report to these same two tags, so a tag that keeps its start value
// shows that neither chart wrote it.
constexpr TagRef STATUS = {KX_LONG, 10};
constexpr TagRef DRAWN = {KX_DIGITAL, 10};

// Runs RedrawCharts on a live test kernel with two charts of four divisions, each with the one
// client D1. A test sets the redraw flags and other fields of a chart directly, calls Pass, and
// then compares the messages sent, the tags and the chart's own fields. Tests that need unread
// messages call RedrawCharts themselves and fetch the messages with Take.
class Redraw : public ::testing::Test {
protected:
    void SetUp() override { Begin(0); }
    void TearDown() override {
        CatalogueClear();
        k.Stop();
    }
    // SetUp has already started the kernel, so a test that wants another mailbox limit or fresh
    // tags must call k.Stop() before it calls Begin again.
    void Begin(uint32_t mailbox_limit) {
        k.Start("", mailbox_limit);
        CatalogueClear();
        // Each text starts with its own key, so a trace such as "DPCLEAR 513 CHART1" names the
        // step, the code and the chart.
        for (const char* key : {"DPCLEAR", "DPDRAW", "DPLEGEND"}) {
            CatalogueInsert(key, (std::string(key) + " %d %s").c_str());
        }
        CatalogueInsert("KXWRITE", "KXWRITE %d");
        CatalogueInsert("DBG_DRAW", "DBG_DRAW %s");
        test::AddTestChart("CHART1", "VIEW1", "OBJ1", 1, 4);
        test::AddTestChart("CHART2", "VIEW2", "OBJ2", 1, 4);
        for (uint32_t i = 0; i < g_charts.count; ++i) {
            ChartDef& c = g_charts.charts[i];
            bool added = false;
            AddClient(c, reinterpret_cast<const uint8_t*>(Name16("D1").data()), &added);
            c.status_tag = STATUS;
            c.drawn_tag = DRAWN;
        }
        // The start values 0 and -7 differ from whatever the tests expect a pass to write, so "not
        // written" can be told from a written success.
        k.WriteInt16(DRAWN, 0);
        int32_t sentinel = -7;
        rt_forced_write(k.feeder_id, &STATUS, 1, &sentinel);
    }
    ChartDef& Chart(uint32_t i) { return g_charts.charts[i]; }
    // The collector has to run before the redraw starts: with nobody reading the mailbox, the pass
    // waits before the end of points.
    std::vector<GraphMessage> Pass() {
        k.StartCollector();
        RedrawCharts(k.ctx, k.link);
        return k.StopCollector();
    }
    // Reduces the messages to their command codes, so that one comparison checks both their order
    // and their number.
    static std::vector<uint32_t> Commands(const std::vector<GraphMessage>& got) {
        std::vector<uint32_t> c;
        for (const GraphMessage& m : got) c.push_back(m.Command());
        return c;
    }
    std::string LastMessage() { return k.ReadText(EngineKernel::message_tag); }

    EngineKernel k;
};

constexpr uint32_t P = CMD_POINT, END = CMD_POINTS_END;

TEST_F(Redraw, ChartsWithoutFlagsAreNotTouched) {
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(k.ReadInt32(STATUS), -7);
    EXPECT_EQ(k.ReadInt16(DRAWN), 0);
}

// A blank request must win over stored data: point 2 is sampled at 50.0, yet it goes out as -1
// with pen 0 like the others. The request then falls back to DRAW_REFRESH.
TEST_F(Redraw, ClearedChartIsSetUpAndBlankedWithoutStatus) {
    ChartDef& c = Chart(1);
    c.redraw = REDRAW_FULL;
    c.draw_request = DRAW_BLANK;
    c.plots[0].values[2] = 50.0;
    c.plots[0].point_state[2] = POINT_SAMPLED;
    const std::vector<GraphMessage> got = Pass();
    EXPECT_EQ(Commands(got), (std::vector<uint32_t>{CMD_X_RANGE_SMALL, CMD_CHART_BEGIN, CMD_PLOT_ATTRIBUTES,
                                                    P, P, P, P, P, END}));
    // Three set-up messages come first, so the loop covers the five points of the four divisions
    // and also the end message, which carries the same -1 and pen 0.
    for (std::size_t i = 3; i < got.size(); ++i) {
        EXPECT_EQ(got[i].Value(0), -1.0);
        EXPECT_EQ(got[i].Record(0).pen, 0);
    }
    EXPECT_EQ(got[0].Client(), Name16("D1"));
    // The first 16 bytes of the data hold the view name, which ties the messages to the second
    // chart.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0].data.data()), 16), Name16("VIEW2"));
    EXPECT_EQ(c.redraw, 0);
    EXPECT_EQ(c.draw_request, DRAW_REFRESH);
    EXPECT_EQ(k.ReadInt32(STATUS), -7);
    EXPECT_EQ(k.ReadInt16(DRAWN), 0);
}

// No step fails in this pass, so the 110 recorded beforehand is what reaches the status tag. The
// chart's own status then returns to 0, ready for the next round.
TEST_F(Redraw, UpdateAfterAViewChangeSendsTheRangeBetweenTwoClears) {
    ChartDef& c = Chart(0);
    c.redraw = REDRAW_UPDATE;
    c.view_changed = 1;
    c.status = 110;  // recorded by a handler since the last update
    c.plots[0].values[4] = 30.0;
    c.plots[0].point_state[4] = POINT_SAMPLED;
    const std::vector<GraphMessage> got = Pass();
    EXPECT_EQ(Commands(got), (std::vector<uint32_t>{CMD_CHART_CLEAR, CMD_CHART_BEGIN, CMD_X_RANGE_SMALL,
                                                    CMD_CHART_CLEAR, CMD_CHART_BEGIN, CMD_PLOT_ATTRIBUTES,
                                                    P, P, P, P, P, END}));
    // Six set-up messages precede the points, and points are sent from the highest division down,
    // so index 6 is point 4 with its 30.0.
    EXPECT_EQ(got[6].Value(0), 30.0);  // refreshed from the values
    EXPECT_EQ(c.view_changed, 0);
    EXPECT_EQ(k.ReadInt32(STATUS), 110);
    EXPECT_EQ(c.status, 0u);
    EXPECT_EQ(k.ReadInt16(DRAWN), 1);
    EXPECT_EQ(Chart(1).redraw, 0);
}

TEST_F(Redraw, DrawingFailuresReachTheStatusTag) {
    // No clients: the setup and the points give 113 each.
    ChartDef& c = Chart(0);
    RemoveClient(c, reinterpret_cast<const uint8_t*>(Name16("D1").data()));
    c.redraw = REDRAW_UPDATE;
    // This earlier code must lose against the drawing failure, and it is reset to 0 all the same.
    c.status = 9;
    // Drops the texts traced before the pass, so that the comparison below sees the pass alone.
    EngineKernel::TakeTraces();
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(EngineKernel::TakeTraces(),
              (std::vector<std::string>{"DPCLEAR 513 CHART1", "DBG_DRAW CHART1", "DPDRAW 513 CHART1"}));
    EXPECT_EQ(k.ReadInt32(STATUS), 513);
    EXPECT_EQ(c.status, 0u);
    EXPECT_EQ(k.ReadInt16(DRAWN), 1);
}

// The first failure in step order is what the status tag receives: a
// chart without divisions has no window outputs (111), which counts only
// when the set-up and the points succeeded.
TEST_F(Redraw, FirstFailureInStepOrderReachesTheStatusTag) {
    // The traces list every failing step in order, while status holds only the first one: 511 if
    // the window outputs alone fail, 513 if the set-up failed before them.
    struct Case {
        const char* name;
        bool clients;
        std::vector<std::string> traces;
        int32_t status;
    };
    const Case cases[] = {
        {"window outputs only", true, {"DBG_DRAW FLAT", "DPLEGEND 511 FLAT"}, 511},
        {"set-up first", false,
         {"DPCLEAR 513 FLAT", "DBG_DRAW FLAT", "DPDRAW 513 FLAT", "DPLEGEND 511 FLAT"}, 513},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh kernel and catalogue per case brings back the -7 and removes the FLAT chart of
        // the case before.
        k.Stop();
        Begin(0);
        // Added after Begin, so the fixture's loop gives this chart no client and no tags; the
        // test sets what the case needs.
        ChartDef& c = test::AddTestChart("FLAT", "VIEW3", "OBJ3", 1, 0);
        c.status_tag = STATUS;
        c.status = 104;  // a handler's code loses against a drawing failure
        if (tc.clients) {
            bool added = false;
            AddClient(c, reinterpret_cast<const uint8_t*>(Name16("D1").data()), &added);
        }
        c.redraw = REDRAW_UPDATE;
        EngineKernel::TakeTraces();
        const std::vector<GraphMessage> got = Pass();
        EXPECT_EQ(got.size(), tc.clients ? 2u : 0u);  // one point and the end
        EXPECT_EQ(EngineKernel::TakeTraces(), tc.traces);
        EXPECT_EQ(k.ReadInt32(STATUS), tc.status);
        EXPECT_EQ(c.status, 0u);
    }
}

TEST_F(Redraw, AFullMailboxFailsThePoints) {
    k.Stop();
    // Three messages fit, while the chart would need six: five points and the end.
    Begin(3);
    ChartDef& c = Chart(0);
    c.redraw = REDRAW_UPDATE;  // the setup sends nothing and succeeds
    ASSERT_EQ(rt_request_stop(k.ctx.task_id, "DUOPLOT"), 0);  // ends the waits at once
    // Called directly and not through Pass, because a collector would empty the mailbox and the
    // limit would not be reached.
    RedrawCharts(k.ctx, k.link);
    EXPECT_EQ(k.Take().size(), 3u);
    EXPECT_EQ(LastMessage(), "DPDRAW 430 CHART1");
    EXPECT_EQ(k.ReadInt32(STATUS), 430);
    EXPECT_EQ(c.draw_request, DRAW_REFRESH);
}

// Unlike a full mailbox, which is reported as 430, a stop during the wait leaves both tags alone.
// The messages are points of VIEW1 only, so neither the end nor the second chart is reached.
TEST_F(Redraw, AStopThatEndsAWaitEndsThePassWithoutOutputs) {
    Chart(0).redraw = REDRAW_UPDATE;
    Chart(1).redraw = REDRAW_UPDATE;
    // Nobody reads the graphics mailbox: the wait before the end of points
    // ends on the stop request.
    ASSERT_EQ(rt_request_stop(k.ctx.task_id, "DUOPLOT"), 0);
    RedrawCharts(k.ctx, k.link);
    const std::vector<GraphMessage> got = k.Take();
    ASSERT_FALSE(got.empty());
    for (const GraphMessage& m : got) {
        EXPECT_EQ(m.Command(), CMD_POINT);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data.data()), 16), Name16("VIEW1"));
    }
    EXPECT_EQ(k.ReadInt32(STATUS), -7) << "no status written";
    EXPECT_EQ(k.ReadInt16(DRAWN), 0) << "no drawn tag written";
}

// Drawing once switches mode_on from 1 to 0 for that chart alone; the other chart keeps its 1.
TEST_F(Redraw, DrawOnceHoldsTheChartAfterDrawing) {
    ChartDef& c = Chart(0);
    c.draw_once = 1;
    c.redraw = REDRAW_UPDATE;
    Pass();
    EXPECT_EQ(c.mode_on, 0);
    EXPECT_EQ(c.redraw, 0);
    EXPECT_EQ(Chart(1).mode_on, 1);
}

// With both flags set the chart is drawn as a full redraw, starting with the X range, and the tags
// that belong to an update stay as they were.
TEST_F(Redraw, FullAndUpdateTogetherWriteNoStatus) {
    ChartDef& c = Chart(0);
    c.redraw = REDRAW_FULL | REDRAW_UPDATE;
    c.status = 104;
    const std::vector<GraphMessage> got = Pass();
    EXPECT_EQ(got.front().Command(), CMD_X_RANGE_SMALL);
    EXPECT_EQ(got.back().Command(), END);
    EXPECT_EQ(k.ReadInt32(STATUS), -7);
    EXPECT_EQ(c.status, 104u);  // kept for the next update redraw
    EXPECT_EQ(k.ReadInt16(DRAWN), 0);
}

TEST_F(Redraw, ChartsWithoutStatusOrDrawnTagsWriteNothing) {
    ChartDef& c = Chart(0);
    c.status_tag = NO_TAG;
    c.drawn_tag = Ref(KX_DIGITAL, 60000);  // not a valid tag either
    c.redraw = REDRAW_UPDATE;
    EngineKernel::TakeTraces();
    Pass();
    // The debug text stands alone, so leaving out the two tags is not reported as an error.
    EXPECT_EQ(EngineKernel::TakeTraces(), (std::vector<std::string>{"DBG_DRAW CHART1"}));
    EXPECT_EQ(k.ReadInt32(STATUS), -7);
}

// The drawn value 1 must arrive in the form of the tag's type: 1.0 for a float, the text "1" for a
// message.
TEST_F(Redraw, DrawnTagOfAnyValueType) {
    struct Case {
        TagRef tag;
    };
    const Case cases[] = {{Ref(KX_ANALOG, 11)}, {Ref(KX_FLOAT, 11)}, {Ref(KX_LONG, 11)}, {Ref(KX_MESSAGE, 11)}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.tag.type);
        ChartDef& c = Chart(0);
        c.drawn_tag = tc.tag;
        // The pass clears the flag and the kernel is not restarted between cases, so each case has
        // to set it again.
        c.redraw = REDRAW_UPDATE;
        Pass();
        EXPECT_EQ(LastMessage(), "");
        if (tc.tag.type == KX_FLOAT) EXPECT_EQ(k.ReadDouble(tc.tag), 1.0);
        else if (tc.tag.type == KX_LONG) EXPECT_EQ(k.ReadInt32(tc.tag), 1);
        else if (tc.tag.type == KX_MESSAGE) EXPECT_EQ(k.ReadText(tc.tag), "1");
        else EXPECT_EQ(k.ReadInt16(tc.tag), 1);
    }
}

}  // namespace
}  // namespace duoplot
