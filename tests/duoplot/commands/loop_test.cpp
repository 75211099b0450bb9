// The main loop on the in-process kernel: the change-wait failure path, the
// dispatch walk, the completion pass and one redraw per cycle.
// test-link: ctwriter
#include "commands/command_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "commands/mailbox_commands.h"
#include "config/loader.h"
#include "config/trigger_table.h"
#include "engine/graphics_link.h"
#include "frame/task.h"
#include "loader_ct.h"
#include "loader_fixture.h"

namespace duoplot::test {
namespace {

// A chart "SYNC" whose plot reset trigger marks the end of a cycle's work:
// its done tag is written in the completion pass right after the trigger.
constexpr TagRef SYNC_TRIGGER = {0, 1000};
constexpr TagRef SYNC_DONE = {0, 1001};

int Count(const std::vector<std::string>& lines, const std::string& line) {
    return int(std::count(lines.begin(), lines.end(), line));
}

class LoopTest : public LoaderFixture {
protected:
    LoopTest() { options = "-d4"; }

    void TearDown() override {
        if (loop_.joinable()) {
            rt_request_stop(probe_id, TASK_NAME);
            loop_.join();
        }
        LoaderFixture::TearDown();
    }

    // Loads GRAPHS and CHARTS (then LIMITS), with the sync chart appended.
    struct ChartSpec {
        ChartDef chart;
        std::vector<PlotDef> plots;
    };
    void Load(std::vector<GraphDef> graphs, const std::vector<ChartSpec>& charts,
              const std::vector<std::pair<const char*, std::vector<ColorLimit>>>& limits = {}) {
        graphs.push_back(MakeGraph("SYNC", "SYNC"));
        CtConfig config;
        config.Mailbox().Graphs(graphs);
        for (const ChartSpec& c : charts) config.Chart(c.chart, c.plots);
        PlotDef sync = MakePlot("SYNC");
        sync.yreset_tag = SYNC_TRIGGER;
        sync.set_done_tag = SYNC_DONE;
        config.Chart(MakeChart("SYNC", "SYNC", "SYNC"), {sync});
        for (const auto& [name, l] : limits) config.Limits(name, l);
        config.EmptyLimits();
        ASSERT_EQ(config.Write(CtPath()), "");
        LoadChartConfiguration(g_task);
    }

    // Consumes every pending change of the trigger tags, as if a cycle had
    // taken them (the setting tags the loader marked among them).
    void ConsumeChanges() {
        uint8_t value[24];
        for (uint32_t pos = 0; pos < g_triggers.tag_count; ++pos)
            if (rt_change_read(g_task.task_id, g_triggers.tags, g_triggers.tag_count, &pos, value) != 0) break;
    }

    // Posts a mailbox command for the chart VIEW/OBJECT.
    void Post(const char* view, const char* object, uint32_t command, int32_t parameter,
              const char* client = "CLIENT1") {
        uint8_t m[MAILBOX_COMMAND_SIZE] = {};
        std::memcpy(m, view, std::strlen(view));
        std::memcpy(m + 16, object, std::strlen(object));
        std::memcpy(m + 32, client, std::strlen(client));
        std::memcpy(m + 64, &command, 4);
        std::memcpy(m + 68, &parameter, 4);
        MailboxHeader h{};
        h.data = m;
        h.buffer_size = sizeof m;
        h.data_length = sizeof m;
        h.reply = GRAPH_MAILBOX;
        ASSERT_EQ(rt_write_mailbox(probe_id, g_task.task_id, TASK_MAILBOX, &h), 0) << rt_errno(probe_id);
    }

    // Runs the loop in its own thread over everything changed so far, until
    // that cycle and its redraw are over, then stops it. The test thread acts
    // as the graphics task meanwhile and takes every draw message.
    void RunOneCycle() {
        CaptureConsole();
        WriteInt16(SYNC_TRIGGER, 1);
        loop_ = std::thread([this] { result_ = RunCommandLoop(g_task); });
        WaitFor([&] { return ReadInt16(SYNC_DONE) == 1; }, "the first cycle");
        WriteInt16(SYNC_DONE, 0);
        WriteInt16(SYNC_TRIGGER, 2);  // a second cycle starts only after the first one's redraw
        WaitFor([&] { return ReadInt16(SYNC_DONE) == 1; }, "the second cycle");
        RequestStop();
        loop_.join();
        EXPECT_EQ(result_, 1);
        console_ = ConsoleMessages(ConsoleText());
    }

    void WaitFor(const std::function<bool()>& done, const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            DrainGraphics();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for " << what;
            std::this_thread::yield();
        }
    }

    void DrainGraphics() {
        if (graph_id < 0) return;
        uint8_t buffer[8192];
        for (;;) {
            MailboxHeader h{};
            h.data = buffer;
            h.buffer_size = sizeof buffer;
            if (rt_read_mailbox(graph_id, graph_id, GRAPH_MAILBOX, &h, 0) != 0) return;
            ++draw_messages_;
        }
    }

    void Activate(uint32_t c, bool live) {
        ChartDef& chart = g_charts.charts[c];
        uint8_t client[16] = "CLIENT1";
        bool added = false;
        ASSERT_EQ(AddClient(chart, client, &added), 0);
        chart.mode_on = live ? 1 : 0;
    }

    ChartDef& Chart(uint32_t c) { return g_charts.charts[c]; }

    std::vector<std::string> console_;
    int draw_messages_ = 0;

private:
    std::thread loop_;
    int result_ = 0;
};

// A stop request ends the loop at once, before changes that are waiting.
TEST_F(LoopTest, AStopRequestEndsTheWaitWithoutAMessage) {
    PlotDef p = MakePlot("P1");
    p.pen_tag = {1, 4};
    Load({MakeGraph("VIEW", "OBJ")}, {{MakeChart("CHART1", "VIEW", "OBJ"), {p}}});
    WriteInt16({1, 4}, 5);
    RequestStop();
    CaptureConsole();
    EXPECT_EQ(RunCommandLoop(g_task), 1);
    EXPECT_EQ(ConsoleText(), "");
    EXPECT_EQ(ReadText(TASK_MESSAGE_TAG), "");
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(Chart(0).plots[0].pen, 1);  // the pending change was not handled
}

TEST_F(LoopTest, AFailedWaitIsReportedAndRetriedEvery100Ms) {
    Load({MakeGraph("VIEW", "OBJ")}, {{MakeChart("CHART1", "VIEW", "OBJ"), {MakePlot("P1")}}});
    const TagRef saved = g_triggers.tags[1];
    g_triggers.tags[1] = {7, 0};  // a tag the kernel refuses: every wait fails with 9
    int retries = 0;
    on_pause = [&](uint32_t ms) {
        if (ms == 100 && ++retries == 2) RequestStop();
    };
    CaptureConsole();
    EXPECT_EQ(RunCommandLoop(g_task), 1);
    const auto lines = ConsoleMessages(ConsoleText());
    g_triggers.tags[1] = saved;
    EXPECT_EQ(lines, std::vector<std::string>(2, "KXCHANGEWAIT <409>"));
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 100u), 2);
    EXPECT_EQ(ReadNumber(TASK_STATUS_TAG), 2.0);
}

// Mailbox messages, setting, value and pan triggers that changed together
// are all taken in one wake-up, and the chart is drawn once.
TEST_F(LoopTest, EverythingChangedTogetherIsHandledBeforeTheOneRedraw) {
    PlotDef p = MakePlot("P1");
    p.pen_tag = {1, 4};
    p.marker_tag = {1, 5};
    p.set_x_tag = {2, 300};
    p.set_y_tag = {2, 310};
    p.set_count_tag = {4, 50};
    p.set_trigger_tag = {0, 20};
    p.set_done_tag = {0, 21};
    ChartDef a = MakeChart("CHART_A", "VIEW_A", "OBJ");
    a.yzoom_tag = {2, 2};
    a.status_tag = {4, 60};
    ChartDef b = MakeChart("CHART_B", "VIEW_B", "OBJ");
    Load({MakeGraph("VIEW_A", "OBJ"), MakeGraph("VIEW_B", "OBJ")}, {{a, {p}}, {b, {MakePlot("P2")}}});
    ConsumeChanges();
    Activate(0, true);

    // The zoom is the second message: were it left for a later cycle, the
    // chart would be drawn twice.
    Post("VIEW_B", "OBJ", MBXCMD_MODE, 0);
    Post("view_a", "OBJ", MBXCMD_ZOOM, 50);
    WriteInt16({1, 4}, 3);
    WriteInt16({1, 5}, 2);
    WriteDouble({2, 2}, 40.0);
    WriteInt32({4, 50}, 2);
    WriteDouble({2, 300}, 0.0);
    WriteDouble({2, 301}, 100.0);
    WriteDouble({2, 310}, 10.0);
    WriteDouble({2, 311}, 20.0);
    WriteInt16({0, 20}, 1);
    RunOneCycle();

    EXPECT_EQ(Count(console_, "DBG_DRAW <CHART_A>"), 1);
    EXPECT_EQ(Chart(1).mode_on, 0);
    EXPECT_EQ(Chart(0).xzoom_width, 5u);
    EXPECT_EQ(Chart(0).plots[0].pen, 3);
    EXPECT_EQ(Chart(0).plots[0].marker, 2);
    EXPECT_EQ(Chart(0).yzoom, 40.0);
    EXPECT_EQ(Chart(0).plots[0].values[0], 10.0);
    EXPECT_EQ(Chart(0).plots[0].values[10], 20.0);
    EXPECT_EQ(ReadInt16({0, 21}), 1);
    EXPECT_GT(draw_messages_, 0);
}

TEST_F(LoopTest, EntriesOfOneTagRunInRegistrationOrder) {
    const TagRef shared = {1, 4};
    PlotDef p1 = MakePlot("P1");
    p1.pen_tag = shared;
    p1.intpol_tag = shared;
    PlotDef p2 = MakePlot("P2");
    p2.marker_tag = shared;
    Load({MakeGraph("VIEW", "OBJ")}, {{MakeChart("CHART1", "VIEW", "OBJ"), {p1, p2}}});
    ConsumeChanges();
    WriteInt16(shared, 57);
    RunOneCycle();
    std::vector<std::string> settings;
    for (const std::string& l : console_)
        if (l.rfind("DBG_DPPEN", 0) == 0 || l.rfind("DBG_MARKER", 0) == 0 || l.rfind("DBG_INTPOL", 0) == 0)
            settings.push_back(l);
    EXPECT_EQ(settings, (std::vector<std::string>{"DBG_DPPEN <96> <CHART1> <P1>", "DBG_INTPOL <1284> <CHART1> <P1>",
                                                  "DBG_MARKER <8> <CHART1> <P2>"}));
}

// Each setting trigger shows the value its setter kept, not the one written.
TEST_F(LoopTest, EachSettingShowsTheValueItKept) {
    PlotDef p = MakePlot("P1");
    p.pen_tag = {1, 4};
    p.marker_tag = {1, 5};
    p.intpol_tag = {1, 6};
    p.visible_tag = {1, 7};
    Load({MakeGraph("VIEW", "OBJ")}, {{MakeChart("CHART1", "VIEW", "OBJ"), {p}}});
    ConsumeChanges();
    WriteInt16({1, 4}, 9);   // above 7: the line style 96
    WriteInt16({1, 5}, 12);  // above 8: 8
    WriteInt16({1, 6}, 11);  // linear, no extension
    WriteInt16({1, 7}, 3);
    RunOneCycle();
    for (const char* line : {"DBG_DPPEN <96> <CHART1> <P1>", "DBG_MARKER <8> <CHART1> <P1>",
                             "DBG_INTPOL <257> <CHART1> <P1>", "DBG_VISIBLE <3> <CHART1> <P1>"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(Count(console_, line), 1);
    }
}

// Which value triggers redraw a live displayed chart: those that change the
// curve (set, reset, read, each even when it fails); retrieve and write do not.
TEST_F(LoopTest, ValueTriggersThatChangeTheCurveRedraw) {
    struct Case {
        const char* name;
        TagRef PlotDef::*tag;
        int draws;
    };
    const Case cases[] = {
        {"SET", &PlotDef::set_trigger_tag, 1},     {"RETRIEVE", &PlotDef::retrieve_trigger_tag, 0},
        {"YRESET", &PlotDef::yreset_tag, 1},       {"READ", &PlotDef::read_tag, 1},
        {"WRITE", &PlotDef::write_tag, 0},
    };
    std::vector<GraphDef> graphs;
    std::vector<ChartSpec> charts;
    uint16_t tag = 40;
    for (const Case& c : cases) {
        PlotDef p = MakePlot(c.name);
        p.*c.tag = {0, tag++};
        graphs.push_back(MakeGraph(c.name, "OBJ"));
        charts.push_back({MakeChart(c.name, c.name, "OBJ"), {p}});
    }
    Load(graphs, charts);
    ConsumeChanges();
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        Activate(i, true);
        WriteInt16(Chart(i).plots[0].*cases[i].tag, 1);
    }
    RunOneCycle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Count(console_, std::string("DBG_DRAW <") + c.name + ">"), c.draws);
    }
}

// Which changes ask for a redraw: settings of a live displayed chart do; the
// same on a held chart, colours and limits never do.
TEST_F(LoopTest, OnlySettingsOfLiveDisplayedChartsAreRedrawn) {
    auto chart_with = [](const char* name, const char* view, TagRef pen, TagRef visible) {
        PlotDef p = MakePlot(name);
        p.pen_tag = pen;
        p.visible_tag = visible;
        return ChartSpec{MakeChart(name, view, "OBJ"), {p}};
    };
    Load({MakeGraph("VL", "OBJ"), MakeGraph("VH", "OBJ"), MakeGraph("VC", "OBJ"), MakeGraph("VI", "OBJ")},
         {chart_with("LIVE", "VL", {1, 4}, {1, 5}), chart_with("HELD", "VH", {1, 6}, {1, 7}),
          chart_with("COLOURED", "VC", NONE, NONE), chart_with("HIDDEN", "VI", {1, 8}, NONE)},
         {{"COLOURED", {MakeLimit(0.0, 1, {2, 30}, {1, 31})}}});
    ConsumeChanges();
    Activate(0, true);
    Activate(1, false);
    Activate(2, true);
    WriteInt16({1, 4}, 2);
    WriteInt16({1, 7}, 0);
    WriteDouble({2, 30}, 12.5);
    WriteInt16({1, 31}, 6);
    WriteInt16({1, 8}, 5);
    RunOneCycle();

    EXPECT_EQ(Count(console_, "DBG_DRAW <LIVE>"), 1);
    EXPECT_EQ(Count(console_, "DBG_DRAW <HELD>"), 0);
    EXPECT_EQ(Count(console_, "DBG_DRAW <COLOURED>"), 0);
    EXPECT_EQ(Count(console_, "DBG_DRAW <HIDDEN>"), 0);
    EXPECT_EQ(Chart(1).plots[0].visible, 0);  // stored all the same
    EXPECT_EQ(Chart(2).plots[0].limits[0].limit, 12.5);
    EXPECT_EQ(Chart(2).plots[0].limits[0].color, 6);
    EXPECT_EQ(Chart(3).plots[0].pen, 5);
    EXPECT_EQ(Count(console_, "DBG_DPLIMIT <12.5> <COLOURED> <COLOURED>"), 1);
    EXPECT_EQ(Count(console_, "DBG_DPCOLOR <6> <COLOURED> <COLOURED>"), 1);
}

TEST_F(LoopTest, LimitValuesFollowTheirTagsType) {
    std::vector<ColorLimit> limits = {MakeLimit(1.0, 0, {2, 30}, {1, 40}), MakeLimit(2.0, 0, {3, 31}, NONE),
                                      MakeLimit(3.0, 0, {1, 32}, NONE), MakeLimit(4.0, 0, {4, 33}, NONE)};
    Load({MakeGraph("VIEW", "OBJ")}, {{MakeChart("CHART1", "VIEW", "OBJ"), {MakePlot("P1")}}}, {{"P1", limits}});
    ConsumeChanges();
    WriteDouble({2, 30}, 12.5);
    WriteText({3, 31}, "7.25");
    WriteInt16({1, 32}, -3);
    WriteInt32({4, 33}, 70000);
    WriteInt16({1, 40}, -2);
    RunOneCycle();
    const ColorLimit* l = Chart(0).plots[0].limits;
    EXPECT_EQ(l[0].limit, 12.5);
    EXPECT_EQ(l[1].limit, 7.25);
    EXPECT_EQ(l[2].limit, -3.0);
    EXPECT_EQ(l[3].limit, 70000.0);
    EXPECT_EQ(l[0].color, 0xFFFE);
    EXPECT_EQ(Count(console_, "DBG_DPCOLOR <-2> <CHART1> <P1>"), 1);
}

// Set and retrieve: the trigger value 0 does nothing; a failure is reported,
// a set failure recorded for the status tag, and the done tag written anyway.
TEST_F(LoopTest, SetAndRetrieveFailuresStillWriteTheDoneTags) {
    PlotDef idle = MakePlot("IDLE");
    idle.set_trigger_tag = {0, 10};
    idle.set_done_tag = {0, 11};
    PlotDef failing = MakePlot("FAILING");  // no count tag, count 0: not positive
    failing.set_trigger_tag = {0, 12};
    failing.set_done_tag = {0, 13};
    PlotDef retrieve = MakePlot("RETRIEVE");
    retrieve.retrieve_trigger_tag = {0, 14};
    retrieve.retrieve_done_tag = {0, 15};
    ChartDef a = MakeChart("CHART_A", "VA", "OBJ");
    a.status_tag = {4, 60};
    ChartDef b = MakeChart("CHART_B", "VB", "OBJ");
    b.status_tag = {4, 61};
    Load({MakeGraph("VA", "OBJ"), MakeGraph("VB", "OBJ")}, {{a, {idle, failing}}, {b, {retrieve}}});
    ConsumeChanges();
    WriteInt32({4, 60}, -1);
    WriteInt32({4, 61}, -1);
    WriteInt16({0, 10}, 0);
    WriteInt16({0, 12}, 1);
    WriteInt16({0, 14}, 1);
    RunOneCycle();

    EXPECT_EQ(ReadInt16({0, 11}), 0);  // no set, no done tag
    EXPECT_EQ(Count(console_, "DBG_SET <IDLE>"), 0);
    EXPECT_EQ(ReadInt16({0, 13}), 1);
    EXPECT_EQ(Count(console_, "DPVALUE <510> <FAILING>"), 1);
    EXPECT_EQ(ReadNumber({4, 60}), 110.0);
    EXPECT_EQ(Chart(0).status, 110u);
    EXPECT_EQ(ReadInt16({0, 15}), 1);
    EXPECT_EQ(Count(console_, "DPRETRIEVE <510> <RETRIEVE>"), 1);
    EXPECT_EQ(ReadNumber({4, 61}), 0.0);  // a retrieve failure is not recorded
    EXPECT_EQ(Chart(1).status, 0u);
}

TEST_F(LoopTest, ClearActsOnDisplayedChartsWithASetValueOnly) {
    auto chart = [](const char* name, const char* view, TagRef clear) {
        ChartDef c = MakeChart(name, view, "OBJ");
        c.clear_tag = clear;
        return ChartSpec{c, {MakePlot("P")}};
    };
    Load({MakeGraph("V1", "OBJ"), MakeGraph("V2", "OBJ"), MakeGraph("V3", "OBJ")},
         {chart("SHOWN", "V1", {0, 40}), chart("ZERO", "V2", {0, 41}), chart("HIDDEN", "V3", {0, 42})});
    ConsumeChanges();
    Activate(0, true);
    Activate(1, true);
    WriteInt16({0, 40}, 1);
    WriteInt16({0, 41}, 0);
    WriteInt16({0, 42}, 1);
    RunOneCycle();
    EXPECT_EQ(Count(console_, "DBG_CLEAR <SHOWN>"), 1);
    EXPECT_EQ(Count(console_, "DBG_DRAW <SHOWN>"), 1);
    EXPECT_EQ(Count(console_, "DBG_CLEAR <ZERO>"), 0);
    EXPECT_EQ(Count(console_, "DBG_CLEAR <HIDDEN>"), 0);
    EXPECT_EQ(Chart(2).redraw, 0);
    EXPECT_EQ(Chart(2).draw_request, 1u);
}

// The setting tags marked at load bring their current values in at the first cycle.
TEST_F(LoopTest, TheFirstCycleAppliesTheCurrentSettings) {
    PlotDef p = MakePlot("P1");
    p.pen_tag = {1, 4};
    p.visible_tag = {1, 5};
    WriteInt16({1, 4}, 9);
    WriteInt16({1, 5}, 0);
    Load({MakeGraph("VIEW", "OBJ")}, {{MakeChart("CHART1", "VIEW", "OBJ"), {p}}},
         {{"P1", {MakeLimit(1.0, 1, {2, 30}, {1, 31})}}});
    WriteDouble({2, 30}, 4.5);
    WriteInt16({1, 31}, 7, false);
    RunOneCycle();
    EXPECT_EQ(Chart(0).plots[0].pen, 96);
    EXPECT_EQ(Chart(0).plots[0].visible, 0);
    EXPECT_EQ(Chart(0).plots[0].limits[0].limit, 4.5);
    EXPECT_EQ(Chart(0).plots[0].limits[0].color, 7);
}

TEST_F(LoopTest, ResetReadAndWriteTriggersWriteTheirDoneTags) {
    PlotDef p = MakePlot("P1");
    p.yreset_tag = {0, 50};
    p.set_done_tag = {0, 51};
    p.read_tag = {0, 52};
    p.write_tag = {0, 53};
    p.file_done_tag = {0, 54};  // no file template: the file operations fail
    ChartDef c = MakeChart("CHART1", "VIEW", "OBJ");
    c.status_tag = {4, 60};
    Load({MakeGraph("VIEW", "OBJ")}, {{c, {p}}});
    ConsumeChanges();
    PlotDef& plot = Chart(0).plots[0];
    plot.values[3] = 50.0;
    plot.point_state[3] = POINT_SAMPLED;
    WriteInt16({0, 50}, 1);
    WriteInt16({0, 53}, 1);
    RunOneCycle();
    EXPECT_EQ(plot.point_state[3], POINT_EMPTY);
    EXPECT_EQ(plot.values[3], -1.0);
    EXPECT_EQ(ReadInt16({0, 51}), 1);
    EXPECT_EQ(ReadInt16({0, 54}), 1);
    const uint32_t code = Chart(0).status;
    EXPECT_NE(code, 0u);
    EXPECT_EQ(Count(console_, "DPWRITE <" + std::to_string(code + 400) + "> <P1>"), 1);
    EXPECT_EQ(ReadNumber({4, 60}), double(code));
    EXPECT_EQ(Count(console_, "DBG_YRESET <P1>"), 1);
    EXPECT_EQ(Count(console_, "DBG_WRITE <P1>"), 1);
}

TEST_F(LoopTest, YPanOutOfRangeIsReportedAndRecorded) {
    ChartDef c = MakeChart("CHART1", "VIEW", "OBJ");
    c.ypan_tag = {2, 3};
    c.yzoom_tag = {2, 2};
    Load({MakeGraph("VIEW", "OBJ")}, {{c, {MakePlot("P1")}}});
    ConsumeChanges();
    WriteDouble({2, 3}, -10.0);  // clamped to 0, which is the pan already
    WriteDouble({2, 2}, 60.0);
    RunOneCycle();
    EXPECT_EQ(Count(console_, "DBG_YPAN <0> <CHART1>"), 1);
    EXPECT_EQ(Count(console_, "DPPAN <530> <CHART1>"), 1);
    EXPECT_EQ(Count(console_, "DBG_YZOOM <60> <CHART1>"), 1);
    EXPECT_EQ(Chart(0).status, 130u);
    EXPECT_EQ(Chart(0).view_changed, 1);
    EXPECT_EQ(Chart(0).yzoom, 60.0);
}

// The completion pass writes, charts in configuration order and plots in
// order, the chart's status and then the done tags of each finished plot.
// The tags are shared so that only that order leaves the values below. A
// flag set before the loop started is completed in its first pass as well.
TEST_F(LoopTest, TheCompletionPassWritesStatusThenDoneTagsInConfigurationOrder) {
    const TagRef trigger = {0, 10};
    const TagRef status_a = {2, 70}, shared = {2, 71}, done_b = {2, 72}, done_c = {2, 73};
    PlotDef pa = MakePlot("PA");  // no count tag, count 0: the set fails with 110
    pa.set_trigger_tag = trigger;
    pa.set_done_tag = status_a;
    pa.retrieve_trigger_tag = trigger;
    pa.retrieve_done_tag = shared;
    ChartDef a = MakeChart("CHART_A", "VA", "OBJ");
    a.status_tag = status_a;
    PlotDef pb = MakePlot("PB");
    pb.yreset_tag = trigger;
    pb.set_done_tag = done_b;
    ChartDef b = MakeChart("CHART_B", "VB", "OBJ");
    b.status_tag = shared;
    PlotDef pc = MakePlot("PC");
    pc.file_done_tag = done_c;
    ChartDef c = MakeChart("CHART_C", "VC", "OBJ");
    Load({MakeGraph("VA", "OBJ"), MakeGraph("VB", "OBJ"), MakeGraph("VC", "OBJ")},
         {{a, {pa}}, {b, {pb}}, {c, {pc}}});
    ConsumeChanges();
    Chart(2).plots[0].file_pending = 1;
    WriteInt16(trigger, 1);
    RunOneCycle();

    // status_a: 110 (status of A), then 1 (PA's set done tag).
    EXPECT_EQ(ReadNumber(status_a), 1.0);
    // shared: 1 (PA's retrieve done tag), then 0 (status of B).
    EXPECT_EQ(ReadNumber(shared), 0.0);
    EXPECT_EQ(ReadNumber(done_b), 1.0);
    EXPECT_EQ(ReadNumber(done_c), 1.0);
    EXPECT_EQ(Chart(0).status, 110u);
    for (uint32_t k = 0; k < 3; ++k) {
        const PlotDef& p = Chart(k).plots[0];
        EXPECT_EQ(p.set_pending + p.retrieve_pending + p.file_pending, 0) << k;
    }
}

}  // namespace
}  // namespace duoplot::test
