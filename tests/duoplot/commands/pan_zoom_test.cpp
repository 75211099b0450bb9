// Pan and zoom: the X window in whole divisions, the Y windows in percent,
// and the window outputs.
#include "commands/pan_zoom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frame/task.h"
#include "loader_fixture.h"

namespace duoplot::test {
namespace {

// Checks how pan and zoom percentages become an X window in divisions and Y windows in plot units,
// and what is written to the window tags. The X tests call SetXZoom and SetXPan on a bare chart
// that starts with its whole axis shown. The Y and output tests write a value to a tag, let
// ApplyYPan or ApplyYZoom read it, and then compare the chart, the plots or the output tags. Pan
// and zoom limit each other, so the tables list sequences of steps in which each step starts from
// the state the previous one left.
ChartDef XChart(uint16_t n) {
    ChartDef c{};
    c.divisions = n;
    c.view_width = n;
    return c;
}

// The two functions report a change differently. A zoom counts as changed when the applied
// percentage differs from the stored one, so 0 to 100 is a change although the width stays 100. A
// pan counts only when the offset moves, so a pan of 60 on a whole axis is none.
TEST(XPanZoom, SequencesOfPanAndZoom) {
    struct Step {
        char op;  // 'z' zoom, 'p' pan
        int32_t value;
        int code;
        bool changed;
        uint32_t width;
        uint32_t offset;
        uint8_t view_changed;
    };
    struct Case {
        const char* name;
        int32_t divisor;
        uint16_t n;
        std::vector<Step> steps;
    };
    // Width is divisions times percent, rounded, and at least 1 if there are divisions: 7 at 50
    // percent is 3.5, shown as 4. The offset is rounded too and limited to divisions minus width,
    // here 7 - 4 = 3. With divisor 100, a pan of 1249 is 12.49 percent of 1000, so 125.
    const Case cases[] = {
        {"zoom 50 then pan 100 and 30", 1, 100,
         {{'z', 50, 0, true, 50, 0, 1}, {'p', 100, 0, true, 50, 50, 1}, {'p', 30, 0, true, 50, 30, 1}}},
        {"a zoom of 0.4 percent shows one division", 10, 100, {{'z', 4, 0, true, 1, 0, 1}}},
        {"3.5 rounds to 4, pan limited to 3", 1, 7, {{'z', 50, 0, true, 4, 0, 1}, {'p', 50, 0, true, 4, 3, 1}}},
        {"widening moves the offset back", 1, 100,
         {{'z', 20, 0, true, 20, 0, 1}, {'p', 80, 0, true, 20, 80, 1}, {'z', 50, 0, true, 50, 50, 1}}},
        {"zoom 150 is 100 percent; again changes nothing", 1, 100,
         {{'z', 150, 109, true, 100, 0, 1}, {'z', 150, 109, false, 100, 0, 1}}},
        {"pan -5", 1, 100, {{'z', 50, 0, true, 50, 0, 1}, {'p', 30, 0, true, 50, 30, 1}, {'p', -5, 106, true, 50, 0, 1}}},
        {"pan beyond 100", 1, 100, {{'z', 25, 0, true, 25, 0, 1}, {'p', 101, 107, true, 25, 75, 1}}},
        {"zoom below 0 is no zoom", 1, 100, {{'z', -1, 108, false, 100, 0, 0}}},
        {"zoom 0 and 100 both show the whole axis", 1, 100,
         {{'z', 50, 0, true, 50, 0, 1}, {'z', 0, 0, true, 100, 0, 1}, {'z', 100, 0, true, 100, 0, 1}}},
        {"pan never moves the window of a whole axis", 1, 100, {{'p', 60, 0, false, 100, 0, 0}}},
        {"pan does not mark the view", 1, 100, {{'p', 10, 0, false, 100, 0, 0}}},
        {"divisor 100: hundredths of a percent", 100, 1000, {{'z', 2550, 0, true, 255, 0, 1}, {'p', 1249, 0, true, 255, 125, 1}}},
        {"no divisions", 1, 0, {{'z', 50, 0, true, 0, 0, 1}, {'p', 50, 0, false, 0, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pan_zoom_divisor = c.divisor;
        ChartDef chart = XChart(c.n);
        int i = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(i++);
            if (s.op == 'p') chart.view_changed = 0;  // pan must not set it
            // Starts with the opposite of the expected value, so a function that forgets to write
            // its result fails the check in both directions.
            bool changed = !s.changed;
            const int code = s.op == 'z' ? SetXZoom(chart, s.value, &changed) : SetXPan(chart, s.value, &changed);
            EXPECT_EQ(code, s.code);
            EXPECT_EQ(changed, s.changed);
            EXPECT_EQ(chart.view_width, s.width);
            EXPECT_EQ(chart.xpan_offset, s.offset);
            // Zoom steps do not clear the mark beforehand, so a repeated zoom still sees the 1 of
            // the step before. For a pan the table value is ignored and 0 is expected.
            EXPECT_EQ(chart.view_changed, s.op == 'z' ? s.view_changed : 0);
        }
    }
    // The divisor is a global, so it is put back to 1 for tests that run later in the same
    // process.
    pan_zoom_divisor = 1;
}

// Y windows and the window outputs read and write real tags.
class PanZoomTagTest : public LoaderFixture {
protected:
    void SetUp() override {
        LoaderFixture::SetUp();
        link.own_task_id = uint16_t(g_task.task_id);
        plots.resize(3);
        plots[0].y_min = -50.0;
        plots[0].y_max = 50.0;
        plots[0].yview_min_tag = {2, 40};
        plots[0].yview_max_tag = {2, 41};
        plots[1].y_min = 0.0;
        plots[1].y_max = 200.0;
        // The pair of 0xFFFF marks a tag as not configured.
        plots[1].yview_min_tag = plots[1].yview_max_tag = {0xFFFF, 0xFFFF};
        // The chart keeps a raw pointer into the vector. Resizing plots after this point could
        // leave it dangling.
        chart.plots = plots.data();
        chart.plot_count = 2;
        chart.ypan_tag = {2, 3};
        chart.yzoom_tag = {2, 2};
        chart.divisions = 100;
        chart.view_width = 100;
        // The axis and window tags mix double, 32-bit and 16-bit types, so the tests also cover
        // the conversion on reading and writing.
        chart.xaxis_min_tag = {2, 10};
        chart.xaxis_max_tag = {4, 11};
        chart.xwin_min_tag = {2, 12};
        chart.xwin_max_tag = {1, 13};
    }
    int Pan(double v, bool* changed) {
        WriteDouble(chart.ypan_tag, v);
        return ApplyYPan(link, chart, changed);
    }
    int Zoom(double v, bool* changed) {
        WriteDouble(chart.yzoom_tag, v);
        return ApplyYZoom(link, chart, changed);
    }
    GraphicsLink link{};
    ChartDef chart{};
    std::vector<PlotDef> plots;
};

TEST_F(PanZoomTagTest, YPanAndZoomSequences) {
    struct Step {
        char op;
        double value;
        int code;
        bool changed;
        double ypan;
        double yzoom;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // An out-of-range value is limited and applied with code 0 as long as that changes something.
    // Its range code appears only when the limited value equals the stored one: -10 from 25 gives
    // 0, and the second -10 gives 130. A zoom at or below 0 is stored as 100, and a pan is held to
    // 100 minus the zoom.
    const Case cases[] = {
        {"zoom 0 is the whole range", {{'z', 0.0, 0, true, 0.0, 100.0}, {'z', 0.0, 0, false, 0.0, 100.0}}},
        {"pan 70 with zoom 50 gives 50", {{'z', 50.0, 0, true, 0.0, 50.0}, {'p', 70.0, 0, true, 50.0, 50.0}}},
        {"zoom 80 after pan 40 gives pan 20", {{'p', 40.0, 0, true, 40.0, 0.0}, {'z', 80.0, 0, true, 20.0, 80.0}}},
        {"pan -10 from 25: applied as 0, then 130",
         {{'p', 25.0, 0, true, 25.0, 0.0}, {'p', -10.0, 0, true, 0.0, 0.0}, {'p', -10.0, 130, false, 0.0, 0.0}}},
        {"pan above 100", {{'p', 120.0, 0, true, 100.0, 0.0}, {'p', 100.5, 131, false, 100.0, 0.0}}},
        {"zoom out of range", {{'z', -3.0, 0, true, 0.0, 100.0}, {'z', 250.0, 133, false, 0.0, 100.0},
                               {'z', 30.0, 0, true, 0.0, 30.0}, {'z', -1.0, 0, true, 0.0, 100.0},
                               {'z', -1.0, 132, false, 0.0, 100.0}}},
        {"a NaN pan counts as below the range", {{'p', 30.0, 0, true, 30.0, 0.0}, {'p', std::nan(""), 0, true, 0.0, 0.0},
                                                 {'p', std::nan(""), 130, false, 0.0, 0.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The chart is shared by all cases, so the stored pan and zoom go back to 0.0, the start
        // value the first step of each case assumes.
        chart.ypan = chart.yzoom = 0.0;
        int i = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(i++);
            chart.view_changed = 0;
            bool changed = !s.changed;
            EXPECT_EQ(s.op == 'p' ? Pan(s.value, &changed) : Zoom(s.value, &changed), s.code);
            EXPECT_EQ(changed, s.changed);
            EXPECT_EQ(chart.view_changed, s.changed ? 1 : 0);
            EXPECT_EQ(chart.ypan, s.ypan);
            EXPECT_EQ(chart.yzoom, s.yzoom);
        }
    }
}

TEST_F(PanZoomTagTest, WindowOfEveryPlotAndItsOutputs) {
    bool changed = false;
    ASSERT_EQ(Zoom(50.0, &changed), 0);
    ASSERT_EQ(Pan(10.0, &changed), 0);
    // The first plot spans 100 units from -50: the pan of 10 percent gives -40 and the zoom of 50
    // percent ends the window at 10. The second spans 200 units from 0, which gives 20 and 120.
    EXPECT_EQ(plots[0].yview_min, -40.0);
    EXPECT_EQ(plots[0].yview_max, 10.0);
    EXPECT_EQ(plots[1].yview_min, 20.0);
    EXPECT_EQ(plots[1].yview_max, 120.0);
    EXPECT_EQ(WriteYWindows(link, chart), 0);  // the second plot's outputs are not configured
    EXPECT_EQ(ReadDouble({2, 40}), -40.0);
    EXPECT_EQ(ReadDouble({2, 41}), 10.0);
}

TEST_F(PanZoomTagTest, UnconfiguredTagsGiveNineOnlyWhenNothingChanges) {
    chart.ypan_tag = chart.yzoom_tag = {0xFFFF, 0xFFFF};
    bool changed = true;
    EXPECT_EQ(ApplyYPan(link, chart, &changed), 9);  // 0.0 equals the stored pan
    EXPECT_FALSE(changed);
    EXPECT_EQ(ApplyYZoom(link, chart, &changed), 0);  // no tag: 0, taken as 100
    EXPECT_TRUE(changed);
    EXPECT_EQ(chart.yzoom, 100.0);
    EXPECT_EQ(ApplyYZoom(link, chart, &changed), 9);
    chart.plot_count = 0;
    // With no plots the result is 111 even though the pan is unchanged and its tag is missing, so
    // this check comes before the 9. Writing no windows is not an error.
    EXPECT_EQ(ApplyYPan(link, chart, &changed), 111);
    EXPECT_EQ(ApplyYZoom(link, chart, &changed), 111);
    EXPECT_EQ(WriteYWindows(link, chart), 0);
}

TEST_F(PanZoomTagTest, XWindowOutputs) {
    WriteDouble({2, 10}, 0.0);
    WriteInt32({4, 11}, 1000);
    chart.view_width = 50;
    chart.xpan_offset = 25;
    EXPECT_EQ(WriteXWindow(link, chart), 0);
    EXPECT_EQ(chart.xaxis_min, 0.0);
    EXPECT_EQ(chart.xaxis_max, 1000.0);
    // The window covers divisions 25 to 75 of 100, which on an axis from 0 to 1000 is 250 to 750.
    EXPECT_EQ(ReadDouble({2, 12}), 250.0);
    EXPECT_EQ(ReadInt16({1, 13}), 750);

    // Both ends 0.0 and readable: nothing is written.
    WriteInt32({4, 11}, 0);
    // A value the calculation would not produce here, so finding it again proves that the output
    // was left alone.
    WriteDouble({2, 12}, -1.0);
    EXPECT_EQ(WriteXWindow(link, chart), 0);
    EXPECT_EQ(ReadDouble({2, 12}), -1.0);

    // Unconfigured axis tags keep the last values read; no divisions: 111.
    chart.xaxis_min = 100.0;
    chart.xaxis_max = 300.0;
    chart.xaxis_min_tag = chart.xaxis_max_tag = {0xFFFF, 0xFFFF};
    chart.xpan_offset = 0;
    EXPECT_EQ(WriteXWindow(link, chart), 0);
    // The window starts at the kept minimum of 100 and covers 50 of 100 divisions of a 200-unit
    // axis, so it ends at 200.
    EXPECT_EQ(ReadDouble({2, 12}), 100.0);
    EXPECT_EQ(ReadInt16({1, 13}), 200);
    chart.divisions = 0;
    EXPECT_EQ(WriteXWindow(link, chart), 111);
}

}  // namespace
}  // namespace duoplot::test
