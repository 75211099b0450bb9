// Drawing a chart: the draw messages as the graphics task receives them,
// checked byte for byte, and the chart fields each operation updates.
#include "engine/drawing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands/mailbox_commands.h"
#include "engine_kernel.h"
#include "frame/result_codes.h"
#include "frame/tag_values.h"

namespace duoplot {
namespace {

using test::EngineKernel;
using test::GraphMessage;
using test::Name16;
using test::Ref;

// Little-endian bytes of an expected message.
struct Bytes {
    std::vector<uint8_t> b;
    // Appends the name as given, without padding, so callers run it through Name16 first to fill
    // the 16-byte field. Each builder returns the object, so the order of the calls in a chain is
    // the byte order of the message.
    Bytes& Name(const std::string& s16) { b.insert(b.end(), s16.begin(), s16.end()); return *this; }
    Bytes& U8(uint8_t v) { b.push_back(v); return *this; }
    Bytes& U16(uint16_t v) { return Raw(&v, 2); }
    Bytes& U32(uint32_t v) { return Raw(&v, 4); }
    Bytes& F64(double v) { return Raw(&v, 8); }
    Bytes& Zeros(std::size_t n) { b.insert(b.end(), n, 0); return *this; }
    // Copies the value as it lies in memory, so the expected bytes are little-endian only when the
    // test runs on a little-endian host.
    Bytes& Raw(const void* p, std::size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
};

// What a test expects for one plot in a list message. ListBytes writes the fields in this order
// and puts 16 zero bytes between value and display, which makes 52 bytes per plot.
struct Rec {
    uint8_t pen, marker;
    uint16_t color;
    uint32_t index;
    double ymax, ymin, value;
    TagRef display;
};

// A message without a plot list: three 16-byte names, the 32-bit command and an 8-byte argument,
// 60 bytes in all. The argument is written as a double when real is set, otherwise as zeros. The
// view and object names must match those Chart() gives its chart.
std::vector<uint8_t> ChartBytes(const char* client, uint32_t command, double arg = 0.0,
                                bool real = false) {
    Bytes m;
    m.Name(Name16("VIEW1")).Name(Name16("OBJ1")).Name(Name16(client)).U32(command);
    if (real) m.F64(arg);
    else m.Zeros(8);
    return m.b;
}

// A message with a plot list: the names and command are followed by the record count, a 56-byte
// header, then 52 bytes for each record. Two plots therefore take 56 + 2 * 52 = 160 bytes.
std::vector<uint8_t> ListBytes(const char* client, uint32_t command, const std::vector<Rec>& recs) {
    Bytes m;
    m.Name(Name16("VIEW1")).Name(Name16("OBJ1")).Name(Name16(client)).U32(command).U32(
        static_cast<uint32_t>(recs.size()));
    for (const Rec& r : recs) {
        m.U8(r.pen).U8(r.marker).U16(r.color).U32(r.index).F64(r.ymax).F64(r.ymin).F64(r.value).Zeros(16);
        m.U16(r.display.type).U16(r.display.index);
    }
    return m.b;
}

// Gives each test a started kernel. The engine sends through k.link, and the test reads the result
// back with k.Take(), or with a collector that reads while the engine is still sending.
class Drawing : public ::testing::Test {
protected:
    void SetUp() override { k.Start(); }
    void TearDown() override { k.Stop(); }

    // A chart of PLOTS plots on N divisions, with the given clients.
    ChartDef& Chart(uint32_t plots, uint16_t n, std::initializer_list<const char*> clients) {
        ChartDef& c = test::AddTestChart("CHART1", "VIEW1", "OBJ1", plots, n);
        for (const char* id : clients) {
            bool added = false;
            EXPECT_EQ(AddClient(c, reinterpret_cast<const uint8_t*>(Name16(id).data()), &added), 0);
        }
        return c;
    }
    // Compares type, sender, reply address and every data byte, in sending order. A wrong message
    // count ends this helper early, before the loop could index past the shorter list, but the
    // calling test goes on.
    void ExpectMessages(const std::vector<GraphMessage>& got, const std::vector<std::vector<uint8_t>>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].type, MSG_DRAW);
            EXPECT_EQ(got[i].sender, static_cast<uint16_t>(k.ctx.task_id));
            // The casts make copies, because EXPECT_EQ binds its arguments by reference.
            EXPECT_EQ(int(got[i].reply.type), int(EngineKernel::own_mailbox.type));
            EXPECT_EQ(int(got[i].reply.index), int(EngineKernel::own_mailbox.index));
            EXPECT_EQ(got[i].data, want[i]);
        }
    }

    EngineKernel k;
};

// Two entries share the limit 80, and the later one wins: 80.0 gives color 7, not 5. 79.9 still
// falls to the entry at 50. A value below every limit, an empty table and a null table all give
// color 0.
TEST(LimitColor, GreatestLimitAtOrBelowTheValue) {
    ColorLimit limits[3]{};
    limits[0].limit = 50;
    limits[0].color = 3;
    limits[1].limit = 80;
    limits[1].color = 5;
    limits[2].limit = 80;
    limits[2].color = 7;
    EXPECT_EQ(LimitColor(limits, 3, 79.9), 3);
    EXPECT_EQ(LimitColor(limits, 3, 80.0), 7);
    EXPECT_EQ(LimitColor(limits, 3, 1000.0), 7);
    EXPECT_EQ(LimitColor(limits, 3, 10.0), 0);
    EXPECT_EQ(LimitColor(limits, 0, 90.0), 0);
    EXPECT_EQ(LimitColor(nullptr, 3, 90.0), 0);
}

// The plot count is checked before the clients: with neither present, the result is RC_NO_PLOTS.
// SendXRange differs from the other calls, since a chart without clients is a success for it and
// view_changed still ends up cleared.
TEST_F(Drawing, ChartWithoutClientsOrPlots) {
    ChartDef& none = Chart(1, 10, {});
    none.view_changed = 1;
    EXPECT_EQ(SendChartSetup(k.link, none, SETUP_FULL), RC_NO_CLIENTS);
    EXPECT_EQ(SendChartClear(k.link, none), RC_NO_CLIENTS);
    EXPECT_EQ(SendPoints(k.link, none, DRAW_REFRESH), RC_NO_CLIENTS);
    EXPECT_EQ(SendXRange(k.link, none), 0);
    EXPECT_EQ(none.view_changed, 0);
    none.plot_count = 0;
    EXPECT_EQ(SendChartSetup(k.link, none, SETUP_FULL), RC_NO_PLOTS);
    EXPECT_EQ(SendChartClear(k.link, none), RC_NO_PLOTS);
    EXPECT_EQ(SendPoints(k.link, none, DRAW_REFRESH), RC_NO_PLOTS);
    none.plot_count = 1;
    EXPECT_TRUE(k.Take().empty());
}

TEST_F(Drawing, ClearGoesToEveryClient) {
    ChartDef& c = Chart(1, 10, {"DISPLAY-A", "DISPLAY-B"});
    EXPECT_EQ(SendChartClear(k.link, c), 0);
    ExpectMessages(k.Take(), {ChartBytes("DISPLAY-A", CMD_CHART_CLEAR), ChartBytes("DISPLAY-B", CMD_CHART_CLEAR)});
}

// Graph kinds 0 and 1 use the small range command, while 2 and the unlisted kind 7 use the other.
// With a view 100 wide, a position of 120 is pulled back to 100. There is no lower bound: -5 stays
// as it is.
TEST_F(Drawing, XRangeCommandAndPositionClamp) {
    struct Case {
        uint16_t graph_kind;
        uint32_t command;
        int16_t xpos;
        int16_t after;
    };
    constexpr Case cases[] = {{0, CMD_X_RANGE_SMALL, 120, 100},
                              {1, CMD_X_RANGE_SMALL, 80, 80},
                              {2, CMD_X_RANGE, 100, 100},
                              {7, CMD_X_RANGE, -5, -5}};
    ChartDef& c = Chart(1, 200, {"DISPLAY-A", "DISPLAY-B"});
    c.view_width = 100;
    c.xpos_tag = Ref(KX_ANALOG, 7);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.graph_kind);
        c.graph_kind = tc.graph_kind;
        c.view_changed = 1;
        // Written anew for each case, because the call under test may have changed the tag in the
        // case before.
        k.WriteInt16(c.xpos_tag, tc.xpos);
        EXPECT_EQ(SendXRange(k.link, c), 0);
        EXPECT_EQ(c.view_changed, 0);
        EXPECT_EQ(k.ReadInt16(c.xpos_tag), tc.after);
        ExpectMessages(k.Take(), {ChartBytes("DISPLAY-A", tc.command, 100.0, true),
                                  ChartBytes("DISPLAY-B", tc.command, 100.0, true)});
    }
    // A position tag that cannot be read is left alone.
    c.xpos_tag = Ref(KX_ANALOG, 9999);
    // The unreadable position does not fail the call either: both clients still get their range
    // message.
    EXPECT_EQ(SendXRange(k.link, c), 0);
    EXPECT_EQ(k.Take().size(), 2u);
}

// The order matters here: the X range comes first, then the begin, then the attributes. The range
// argument is the view width, 10.0 for this chart of 10 divisions, and the value field of an
// attribute record is 0.
TEST_F(Drawing, FullSetupSendsRangeBeginAndAttributes) {
    ChartDef& c = Chart(2, 10, {"DISPLAY-A"});
    PlotDef& p0 = c.plots[0];
    PlotDef& p1 = c.plots[1];
    p0.pen = 3;
    p0.marker = 0x25;
    p0.display_tag = Ref(KX_FLOAT, 33);
    p1.pen = 2;
    p1.visible = 0;  // sent with pen and marker 0
    p1.marker = 4;
    p1.yview_min = -5.0;
    p1.yview_max = 5.0;
    p0.curve[3] = 42.0;
    c.view_changed = 1;
    EXPECT_EQ(SendChartSetup(k.link, c, SETUP_FULL), 0);
    ExpectMessages(k.Take(), {ChartBytes("DISPLAY-A", CMD_X_RANGE_SMALL, 10.0, true),
                              ChartBytes("DISPLAY-A", CMD_CHART_BEGIN),
                              ListBytes("DISPLAY-A", CMD_PLOT_ATTRIBUTES,
                                        {{3, 0x25, 0, 0, 100.0, 0.0, 0.0, Ref(KX_FLOAT, 33)},
                                         {0, 0, 0, 1, 5.0, -5.0, 0.0, NO_TAG}})});
    EXPECT_EQ(c.view_changed, 0);
    EXPECT_EQ(p0.curve[3], -1.0);  // blanked
    // The _cfg fields hold what was sent, not what was configured: plot 1 keeps pen 2 in its
    // definition, but pen_cfg is 0 because the plot is invisible.
    EXPECT_EQ(p0.pen_cfg, 3);
    EXPECT_EQ(p1.pen_cfg, 0);
    EXPECT_EQ(p1.marker_cfg, 0);
    EXPECT_EQ(p1.visible_cfg, 0);
}

TEST_F(Drawing, SetupIfChangedSendsOnlyOnPenOrVisibilityChange) {
    ChartDef& c = Chart(2, 10, {"DISPLAY-A"});
    // Nothing changed, or only the marker: nothing is sent.
    EXPECT_EQ(SendChartSetup(k.link, c, SETUP_IF_CHANGED), 0);
    // A new marker alone sends nothing, yet marker_cfg takes it over, so the point messages, which
    // read marker_cfg, will carry it.
    c.plots[0].marker = 5;
    EXPECT_EQ(SendChartSetup(k.link, c, SETUP_IF_CHANGED), 0);
    EXPECT_TRUE(k.Take().empty());
    EXPECT_EQ(c.plots[0].marker_cfg, 5);

    // Both plots change visibility: only the first one's curve is blanked.
    c.plots[0].curve[2] = 7.0;
    c.plots[1].curve[2] = 8.0;
    c.plots[0].visible = 0;
    c.plots[1].visible = 0;
    // One changed plot is enough to send the whole list again, so the client gets one begin and
    // one attribute message covering both plots.
    EXPECT_EQ(SendChartSetup(k.link, c, SETUP_IF_CHANGED), 0);
    EXPECT_EQ(c.plots[0].curve[2], -1.0);
    EXPECT_EQ(c.plots[1].curve[2], 8.0);
    EXPECT_EQ(c.plots[1].visible_cfg, 0);
    std::vector<GraphMessage> got = k.Take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Command(), CMD_CHART_BEGIN);
    EXPECT_EQ(got[1].Command(), CMD_PLOT_ATTRIBUTES);
    EXPECT_EQ(got[1].data.size(), 56u + 2 * 52u);

    // An invisible plot with a pen: every such setup sends again.
    c.plots[0].pen = 2;
    // The setup stores pen_cfg as 0 for an invisible plot while pen stays 2, so the two still
    // differ on the next call and the setup is sent again.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(SendChartSetup(k.link, c, SETUP_IF_CHANGED), 0);
        EXPECT_EQ(k.Take().size(), 2u) << round;
        EXPECT_EQ(c.plots[0].pen_cfg, 0);
    }
}

// With view_changed set, a refresh leaves out the attribute list. Once it is cleared, each client
// gets a begin and a list, one client after the other, so messages 0 and 1 belong to DISPLAY-A and
// 2 and 3 to DISPLAY-B.
TEST_F(Drawing, RefreshWhileTheViewChangedSendsOnlyTheBegin) {
    ChartDef& c = Chart(1, 10, {"DISPLAY-A", "DISPLAY-B"});
    c.view_changed = 1;
    EXPECT_EQ(SendChartSetup(k.link, c, SETUP_REFRESH), 0);
    ExpectMessages(k.Take(), {ChartBytes("DISPLAY-A", CMD_CHART_BEGIN), ChartBytes("DISPLAY-B", CMD_CHART_BEGIN)});
    c.view_changed = 0;
    EXPECT_EQ(SendChartSetup(k.link, c, SETUP_REFRESH), 0);
    std::vector<GraphMessage> got = k.Take();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].Command(), CMD_PLOT_ATTRIBUTES);
    EXPECT_EQ(got[3].Client(), Name16("DISPLAY-B"));
}

// Only the sample at point 2 is given. Extending it both ways carries its value 4.0 to point 9,
// which shows that the setup ran the curve computation, even in the mode that sends only on
// change.
TEST_F(Drawing, SetupRecomputesACurveWhoseInterpolationChanged) {
    ChartDef& c = Chart(1, 10, {"DISPLAY-A"});
    PlotDef& p = c.plots[0];
    p.values[2] = 4.0;
    p.point_state[2] = POINT_SAMPLED;
    p.intpol = INTERP_LINEAR | EXTEND_BOTH;
    EXPECT_EQ(SendChartSetup(k.link, c, SETUP_IF_CHANGED), 0);
    EXPECT_EQ(p.intpol_cfg, p.intpol);
    EXPECT_EQ(p.values[9], 4.0);
    EXPECT_EQ(p.point_state[9], POINT_FILLED);
}

// An offset of 5 and a width of 10 show points 5 to 15, so each client gets 11 point messages and
// one end message. Pen and marker come from the _cfg fields, which the test sets directly in place
// of running a setup.
TEST_F(Drawing, PointsFromTheHighestPointOfTheViewDown) {
    ChartDef& c = Chart(2, 20, {"DISPLAY-A", "DISPLAY-B"});
    c.view_width = 10;
    c.xpan_offset = 5;
    PlotDef& p0 = c.plots[0];
    p0.pen_cfg = 2;
    p0.marker_cfg = 0x21;
    p0.display_tag = Ref(KX_ANALOG, 3);
    for (int i = 0; i <= 20; ++i) {
        p0.values[i] = 10.0 + i;
        p0.point_state[i] = POINT_FILLED;
    }
    ColorLimit limits[1]{};
    limits[0].limit = 20.0;
    limits[0].color = 9;
    p0.limits = limits;
    p0.limit_count = 1;
    // SendPoints waits before it sends the end of points, so something must read the mailbox while
    // it runs.
    k.StartCollector();
    EXPECT_EQ(SendPoints(k.link, c, DRAW_REFRESH), 0);
    std::vector<GraphMessage> got = k.StopCollector();
    p0.limits = nullptr;  // the table is the test's own
    p0.limit_count = 0;

    std::vector<std::vector<uint8_t>> want;
    for (const char* client : {"DISPLAY-A", "DISPLAY-B"}) {
        for (int u = 15; u >= 5; --u) {
            // The limit of 20 is reached at point 10, where the value is 10 + 10, so points 10 to
            // 15 carry color 9 and points 5 to 9 color 0. The second plot has no data and is sent
            // as the empty value -1 with its own index.
            want.push_back(ListBytes(client, CMD_POINT,
                                     {{2, 0x21, static_cast<uint16_t>(10.0 + u >= 20 ? 9 : 0), 0, 100.0,
                                       0.0, 10.0 + u, Ref(KX_ANALOG, 3)},
                                      {0, 0, 0, 1, 100.0, 0.0, -1.0, NO_TAG}}));
        }
        // The end message repeats the records of the last point sent, point 5 with the value 15,
        // which is below the limit and so has color 0.
        want.push_back(ListBytes(client, CMD_POINTS_END,
                                 {{2, 0x21, 0, 0, 100.0, 0.0, 15.0, Ref(KX_ANALOG, 3)},
                                  {0, 0, 0, 1, 100.0, 0.0, -1.0, NO_TAG}}));
    }
    ExpectMessages(got, want);
    EXPECT_EQ(p0.curve[15], 25.0);  // refreshed within the view
    EXPECT_EQ(p0.curve[16], -1.0);  // not beyond it
}

// Values and curve differ on purpose, 50 against 30, to show which one is sent. The held mode
// sends the stored curve. The blank mode sends -1, pen 0 and color 0, keeps only the high four
// bits of the marker (0x23 becomes 0x20) and leaves the curve alone. Each run gives three points
// and an end message.
TEST_F(Drawing, DrawModesHeldAndBlank) {
    ChartDef& c = Chart(1, 2, {"DISPLAY-A"});
    PlotDef& p = c.plots[0];
    p.pen_cfg = 1;
    p.marker_cfg = 0x23;
    for (int i = 0; i <= 2; ++i) {
        p.values[i] = 50.0;
        p.curve[i] = 30.0;
        p.point_state[i] = POINT_SAMPLED;
    }
    k.StartCollector();
    EXPECT_EQ(SendPoints(k.link, c, DRAW_HELD), 0);
    std::vector<GraphMessage> held = k.StopCollector();
    ASSERT_EQ(held.size(), 4u);
    for (const GraphMessage& m : held) {
        EXPECT_EQ(m.Value(0), 30.0);
        EXPECT_EQ(m.Record(0).pen, 1);
    }
    k.StartCollector();
    EXPECT_EQ(SendPoints(k.link, c, DRAW_BLANK), 0);
    std::vector<GraphMessage> blank = k.StopCollector();
    ASSERT_EQ(blank.size(), 4u);
    for (const GraphMessage& m : blank) {
        const PlotRecord r = m.Record(0);
        EXPECT_EQ(r.pen, 0);
        EXPECT_EQ(r.marker, 0x20);
        EXPECT_EQ(int(r.color), 0);
        EXPECT_EQ(double(r.value), -1.0);
    }
    EXPECT_EQ(p.curve[1], 30.0);
}

// A point with no neighbour loses its pen if it has a marker, but keeps it if it has none. An
// empty point is always sent with pen 0. The highest point keeps its pen even when isolated.
TEST_F(Drawing, IsolatedPointsCarryNoLine) {
    struct Case {
        const char* name;
        const char* states;  // points 0..4, 'e' empty, 's' sampled
        uint16_t marker;
        uint8_t pens[5];      // pen sent per point
    };
    constexpr Case cases[] = {
        {"isolated, marker 3", "eesee", 3, {0, 0, 0, 0, 0}},
        {"isolated, no marker", "eesee", 0, {0, 0, 4, 0, 0}},
        {"neighbour below", "essee", 3, {0, 4, 4, 0, 0}},
        {"lowest point counts only the point above", "seeee", 3, {0, 0, 0, 0, 0}},
        {"lowest point with a neighbour above", "sseee", 3, {4, 4, 0, 0, 0}},
        {"highest point is never changed", "eeees", 3, {0, 0, 0, 0, 4}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        test::AddTestChart("CHART1", "VIEW1", "OBJ1", 1, 4);
        ChartDef& c = g_charts.charts[g_charts.count - 1];
        bool added = false;
        AddClient(c, reinterpret_cast<const uint8_t*>(Name16("D").data()), &added);
        PlotDef& p = c.plots[0];
        p.pen_cfg = 4;
        p.marker_cfg = tc.marker;
        for (int i = 0; i <= 4; ++i) {
            p.values[i] = 10.0;
            p.point_state[i] = tc.states[i] == 's' ? POINT_SAMPLED : POINT_EMPTY;
        }
        k.StartCollector();
        EXPECT_EQ(SendPoints(k.link, c, DRAW_REFRESH), 0);
        std::vector<GraphMessage> got = k.StopCollector();
        ASSERT_EQ(got.size(), 6u);
        for (int t = 0; t <= 4; ++t) {
            // Points are sent from the highest down, so message t carries point 4 - t. The sixth
            // message is the end of points and is not looked at here.
            const int u = 4 - t;
            const PlotRecord r = got[t].Record(0);
            EXPECT_EQ(r.pen, tc.pens[u]) << "point " << u;
            const bool empty = tc.states[u] == 'e';
            EXPECT_EQ(r.marker, empty ? (tc.marker & 0xF0) : tc.marker) << "point " << u;
        }
    }
}

// Four points have three gaps, so each client costs three pacing pauses of 20 and then one pause
// of 1. Without pacing, only the pause after each client is left. TakePauses also empties the
// record, so each check sees only the calls since the last one.
TEST_F(Drawing, PausesBetweenPointsAndAfterEachClient) {
    ChartDef& c = Chart(1, 3, {"DISPLAY-A", "DISPLAY-B"});
    k.link.pacing_pause = 20;
    k.StartCollector();
    EXPECT_EQ(SendPoints(k.link, c, DRAW_REFRESH), 0);
    EXPECT_EQ(k.StopCollector().size(), 10u);
    EXPECT_EQ(EngineKernel::TakePauses(), (std::vector<uint32_t>{20, 20, 20, 1, 20, 20, 20, 1}));
    k.link.pacing_pause = 0;
    k.StartCollector();
    EXPECT_EQ(SendPoints(k.link, c, DRAW_REFRESH), 0);
    k.StopCollector();
    EXPECT_EQ(EngineKernel::TakePauses(), (std::vector<uint32_t>{1, 1}));
    // A setup that sends nothing still pauses after each client; the X range never does.
    EXPECT_EQ(SendChartSetup(k.link, c, SETUP_IF_CHANGED), 0);
    EXPECT_EQ(SendXRange(k.link, c), 0);
    EXPECT_EQ(EngineKernel::TakePauses(), (std::vector<uint32_t>{1, 1}));
    k.Take();
}

// The error of the failed send is returned at once: no end message follows, and DISPLAY-B and
// DISPLAY-C get nothing.
TEST_F(Drawing, FailedSendStopsAtThatClient) {
    k.Stop();
    // Two messages fit: the third point message of the first client fails.
    k.Start("", 2);
    ChartDef& c = Chart(1, 2, {"DISPLAY-A", "DISPLAY-B", "DISPLAY-C"});
    EXPECT_EQ(SendPoints(k.link, c, DRAW_REFRESH), KX_EFULL);
    std::vector<GraphMessage> got = k.Take();
    ASSERT_EQ(got.size(), 2u);
    for (const GraphMessage& m : got) {
        EXPECT_EQ(m.Command(), CMD_POINT);
        EXPECT_EQ(m.Client(), Name16("DISPLAY-A"));
    }
}

TEST_F(Drawing, AStopThatEndsTheWaitSendsNoEndOfPoints) {
    ChartDef& c = Chart(1, 2, {"DISPLAY-A", "DISPLAY-B"});
    // Nobody reads: the wait before the end of points ends on the stop.
    ASSERT_EQ(rt_request_stop(k.ctx.task_id, "DUOPLOT"), 0);
    EXPECT_EQ(SendPoints(k.link, c, DRAW_REFRESH), 0);
    EXPECT_EQ(k.link.stopped, 1);
    std::vector<GraphMessage> got = k.Take();
    ASSERT_EQ(got.size(), 3u);  // the first client's points, V + 1 = 3
    for (const GraphMessage& m : got) EXPECT_EQ(m.Command(), CMD_POINT);
}

TEST_F(Drawing, ViewBeyondTheGridIsLimitedToIt) {
    ChartDef& c = Chart(1, 4, {"DISPLAY-A"});
    c.view_width = 9;  // not a state the pan and zoom leave, but never read past the grid
    c.xpan_offset = 3;
    k.StartCollector();
    EXPECT_EQ(SendPoints(k.link, c, DRAW_REFRESH), 0);
    // Five grid points, 0 to 4, and the end message, although offset and width together ask for
    // points up to 12.
    EXPECT_EQ(k.StopCollector().size(), 6u);
}

// With 140 plots the list holds only MAX_LINK_PLOTS records. The count field, at offset 52 after
// the names and the command, must be cut as well, so that it agrees with the data size.
TEST_F(Drawing, PlotListsAreCutToTheLinkBuffer) {
    ChartDef& c = Chart(140, 1, {"DISPLAY-A"});
    EXPECT_EQ(SendChartSetup(k.link, c, SETUP_FULL), 0);
    std::vector<GraphMessage> got = k.Take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].data.size(), PlotListSize(MAX_LINK_PLOTS));
    EXPECT_EQ(got[2].U32(52), MAX_LINK_PLOTS);
}

// Without pacing the point messages go in batches of one kernel call; with
// pacing one send each. Both leave the same messages in the mailbox, the same
// result and the same curve: on success, and when the queue fills in the
// first batch, a later one, or exactly at a batch's end.
TEST_F(Drawing, BatchedPointsEqualPointsSentOneByOne) {
    struct Case {
        const char* name;
        uint32_t plots;
        uint16_t n;
        uint32_t limit;  // mailbox limit; 0: a reader takes every message
        int rc;
    };
    const Case cases[] = {
        {"two clients, many batches", 4, 1500, 0, 0},
        {"full in a later batch", 1, 700, 300, KX_EFULL},
        {"full in the first batch", 3, 700, 100, KX_EFULL},
        {"full at a batch's end", 1, 700, 256, KX_EFULL},
        {"widest lists", 140, 40, 25, KX_EFULL},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<GraphMessage> got[2];
        std::vector<std::vector<double>> curves[2];
        // The first pass runs without pacing, the second with it. Each starts a new kernel and
        // builds its chart again, so both begin from the same state.
        for (int paced = 0; paced < 2; ++paced) {
            k.Stop();
            k.Start("", tc.limit);
            ChartDef& c = Chart(tc.plots, tc.n, {"DISPLAY-A", "DISPLAY-B"});
            // The view covers points 2 to n - 1. Points 0, 1 and n lie outside it and must keep
            // their starting curve values.
            c.view_width = tc.n - 3;
            c.xpan_offset = 2;
            for (uint32_t i = 0; i < tc.plots; ++i) {
                PlotDef& p = c.plots[i];
                p.visible_cfg = 1;
                p.pen_cfg = 1;
                p.marker_cfg = 0x13;
                for (uint32_t u = 0; u <= tc.n; ++u) {
                    p.values[u] = double((u * 7919 + i * 31) % 1000) / 10.0;
                    // These starting values lie below -1 and differ per point, so an entry that
                    // was not refreshed cannot be mistaken for a plot value or the empty value.
                    p.curve[u] = -2.0 - u;
                    // Every fifth point is empty, at a position shifted from plot to plot, so the
                    // records within one message differ in state.
                    p.point_state[u] = (u * 13 + i) % 5 == 0 ? POINT_EMPTY : POINT_FILLED;
                }
            }
            k.link.pacing_pause = paced;
            // A reader runs only when the queue is meant never to fill. In the limited cases
            // nothing may be taken out during the call, or KX_EFULL would not be reached.
            if (tc.limit == 0) k.StartCollector();
            EXPECT_EQ(SendPoints(k.link, c, DRAW_REFRESH), tc.rc);
            got[paced] = tc.limit == 0 ? k.StopCollector() : k.Take();
            // Copied out now, because the next pass stops the kernel and sets up another chart.
            for (uint32_t i = 0; i < tc.plots; ++i)
                curves[paced].emplace_back(c.plots[i].curve, c.plots[i].curve + tc.n + 1);
            EngineKernel::TakePauses();
        }
        ASSERT_EQ(got[0].size(), got[1].size());
        // Each client gets n - 2 points and an end message, so 1500 divisions give 2 * 1499 = 2998
        // messages. In the limited cases exactly as many messages arrive as the mailbox holds.
        EXPECT_EQ(got[0].size(), tc.limit == 0 ? 2u * (tc.n - 3 + 2) : tc.limit);
        for (std::size_t m = 0; m < got[0].size(); ++m) {
            SCOPED_TRACE(m);
            EXPECT_EQ(got[0][m].type, got[1][m].type);
            EXPECT_EQ(got[0][m].sender, got[1][m].sender);
            EXPECT_EQ(got[0][m].data, got[1][m].data);
        }
        // On a full queue this also checks how far the curve was refreshed: a batch that fails
        // partway must leave the same entries changed as single sends do.
        EXPECT_EQ(curves[0], curves[1]);
    }
}

}  // namespace
}  // namespace duoplot
