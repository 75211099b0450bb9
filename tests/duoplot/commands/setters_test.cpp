// Plot setting triggers: normalisation of every value, and the point buffer resets.
#include "commands/setters.h"

#include <gtest/gtest.h>

#include <vector>

namespace duoplot {
namespace {

// A plot of N divisions with its three buffers (N + 3 entries each).
struct PlotFixture {
    // The plot keeps raw pointers into the three vectors, so a copied fixture would still point at
    // the buffers of the original. With the default y_min of 10 an emptied point reads 9, which
    // differs from the 0.0 the buffers start with.
    explicit PlotFixture(uint16_t n, double y_min = 10.0)
        : values(n + 3, 0.0), curve(n + 3, 0.0), state(n + 3, POINT_EMPTY) {
        plot.divisions = n;
        plot.y_min = y_min;
        plot.y_max = y_min + 100.0;
        plot.values = values.data();
        plot.curve = curve.data();
        plot.point_state = state.data();
    }
    PlotDef plot{};
    std::vector<double> values;
    std::vector<double> curve;
    std::vector<uint16_t> state;
};

TEST(SetPen, ClampsAndMapsSevenAndAboveTo96) {
    struct Case { int16_t in; uint16_t stored; };
    // The values sit on both sides of each limit: 6 is kept, 7 already becomes 96, and anything
    // negative ends at 0.
    constexpr Case cases[] = {{-5, 0}, {0, 0}, {6, 6}, {7, 96}, {8, 96}, {32767, 96}, {-32768, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        PlotFixture f(4);
        int16_t v = c.in;
        EXPECT_EQ(SetPen(f.plot, &v), 0);
        EXPECT_EQ(f.plot.pen, c.stored);
        EXPECT_EQ(v, int16_t(c.stored));  // the normalised value is handed back
    }
}

TEST(SetMarker, ClampsAndFlagsHoldMethods) {
    // The marker is first limited to 0..8, then 32 is added if the high byte of intpol is 5 or 6.
    // So 3 on 0x502 gives 35, 8 on 0x504 gives 40, and 9 on 0x101 gives plain 8.
    struct Case { int16_t in; uint16_t intpol; uint16_t stored; };
    constexpr Case cases[] = {
        {9, 0x101, 8}, {3, 0x502, 35}, {3, 0x101, 3}, {3, 0x601, 35},
        {-4, 0x000, 0}, {8, 0x504, 40}, {32767, 0x000, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " on " << std::hex << c.intpol);
        PlotFixture f(4);
        // Has to be in place before the call, since the flag is derived from the method the plot
        // holds at that moment.
        f.plot.intpol = c.intpol;
        int16_t v = c.in;
        EXPECT_EQ(SetMarker(f.plot, &v), 0);
        EXPECT_EQ(f.plot.marker, c.stored);
        EXPECT_EQ(v, int16_t(c.stored));
    }
}

TEST(SetInterpolation, TwoDigitSettingGivesMethodAndExtension) {
    // The tens digit picks the high byte and the ones digit the low byte: 23 gives 0x403. A ones
    // digit of 0 or above 4 counts as 4, so 10 and 19 both give 0x104. Settings outside 10..69
    // give 0, and the sign is not dropped: -11 is 0, not 0x101.
    struct Case { int16_t in; uint16_t code; };
    constexpr Case cases[] = {
        {10, 0x104}, {11, 0x101}, {12, 0x102}, {13, 0x103}, {14, 0x104}, {19, 0x104},
        {23, 0x403}, {35, 0x204}, {42, 0x302}, {51, 0x501}, {61, 0x601}, {69, 0x604},
        {0, 0}, {5, 0}, {9, 0}, {70, 0}, {99, 0}, {32767, 0},
        {-1, 0}, {-11, 0}, {-61, 0}, {-32768, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        PlotFixture f(4);
        f.plot.intpol = 0xFFFF;  // a code no setting gives, so every case stores
        EXPECT_EQ(SetInterpolation(f.plot, c.in), 0);
        EXPECT_EQ(f.plot.intpol, c.code);
    }
}

TEST(SetInterpolation, MarkerFollowsTheHoldFlag) {
    // The hold flag is the 32 within the marker. Setting 25 leaves 0x502 for 0x404 and turns 35
    // into 3, while 52 enters a hold method and turns 3 into 35.
    struct Case { int16_t in; uint16_t marker_before; uint16_t intpol_before; uint16_t code; uint16_t marker; };
    constexpr Case cases[] = {
        {25, 35, 0x502, 0x404, 3},   // leaving a hold method drops the flag
        {52, 3, 0x101, 0x502, 35},   // entering one adds it
        {63, 35, 0x502, 0x603, 35},  // hold to next: the flag stays, never doubled
        {0, 40, 0x601, 0x000, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        PlotFixture f(4);
        f.plot.marker = c.marker_before;
        f.plot.intpol = c.intpol_before;
        SetInterpolation(f.plot, c.in);
        EXPECT_EQ(f.plot.intpol, c.code);
        EXPECT_EQ(f.plot.marker, c.marker);
    }
}

// Setting 11 gives 0x101, the code already stored, so the call must change neither the marker nor
// the filled point.
TEST(SetInterpolation, SameCodeLeavesPointsAndMarkerAlone) {
    PlotFixture f(4);
    f.plot.intpol = 0x101;
    f.plot.marker = 0x23;  // inconsistent on purpose: an unchanged code must not touch it
    f.values[1] = 50.0;
    f.state[1] = POINT_FILLED;
    f.curve[1] = 50.0;
    SetInterpolation(f.plot, 11);
    EXPECT_EQ(f.plot.marker, 0x23);
    EXPECT_EQ(f.values[1], 50.0);
    EXPECT_EQ(f.state[1], POINT_FILLED);
    EXPECT_EQ(f.curve[1], 50.0);
}

// Sampled points are input and survive the change with value and state. Filled ones were computed
// by the old method, so they go back to empty. The curve is blanked at every point, sampled or
// not.
TEST(SetInterpolation, ChangeKeepsSampledPointsAndEmptiesComputedOnes) {
    PlotFixture f(4);
    f.plot.intpol = 0x101;
    const uint16_t states[] = {POINT_SAMPLED, POINT_FILLED, POINT_SAMPLED, POINT_FILLED, POINT_EMPTY};
    for (int i = 0; i <= 4; ++i) {
        f.state[i] = states[i];
        f.values[i] = 20.0 + i;
        f.curve[i] = 20.0 + i;
    }
    f.values[5] = f.values[6] = 77.0;  // spare entries beyond the grid
    SetInterpolation(f.plot, 21);
    EXPECT_EQ(f.plot.intpol, 0x401);
    // The empty value is y_min - 1, here 10 - 1, which lies below the plot's range.
    const double empty = 9.0;
    for (int i = 0; i <= 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.curve[i], empty);
        if (states[i] == POINT_SAMPLED) {
            EXPECT_EQ(f.state[i], POINT_SAMPLED);
            EXPECT_EQ(f.values[i], 20.0 + i);
        } else {
            EXPECT_EQ(f.state[i], POINT_EMPTY);
            EXPECT_EQ(f.values[i], empty);
        }
    }
    EXPECT_EQ(f.values[5], 77.0);
    EXPECT_EQ(f.values[6], 77.0);
}

// No limit is applied: -1 is stored as 65535 and 300 stays 300.
TEST(SetVisible, StoresUnchanged) {
    for (int16_t v : {int16_t(0), int16_t(1), int16_t(-1), int16_t(300)}) {
        SCOPED_TRACE(v);
        PlotFixture f(4);
        EXPECT_EQ(SetVisible(f.plot, v), 0);
        EXPECT_EQ(f.plot.visible, uint16_t(v));
    }
}

// Five divisions make six points, 0 to 5, in buffers of eight, so entries 6 and 7 must keep what
// the loop puts there. With y_min at -3 the empty value is -4.
TEST(PointBufferResets, WorkOnEntriesZeroToDivisionsOnly) {
    PlotFixture f(5, -3.0);
    for (size_t i = 0; i < f.values.size(); ++i) {
        f.values[i] = 1.0;
        f.curve[i] = 2.0;
        f.state[i] = i % 2 ? POINT_SAMPLED : POINT_FILLED;
    }
    // Runs before EmptyPlotValues, so that values and states can still be seen untouched by the
    // curve reset.
    BlankPlotCurve(f.plot);
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(f.curve[i], -4.0);
    EXPECT_EQ(f.values[2], 1.0);  // values and states untouched
    EXPECT_EQ(f.state[3], POINT_SAMPLED);

    EmptyPlotValues(f.plot);  // the plot reset: sampled or computed, every point empties
    for (int i = 0; i <= 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.values[i], -4.0);
        EXPECT_EQ(f.state[i], POINT_EMPTY);
    }
    EXPECT_EQ(f.values[6], 1.0);
    EXPECT_EQ(f.values[7], 1.0);
    EXPECT_EQ(f.curve[6], 2.0);
    // Entry 7 is odd and was therefore set to POINT_SAMPLED.
    EXPECT_NE(f.state[7], POINT_EMPTY);
}

// Zero divisions does not mean a single point 0: all three resets leave even that entry alone. Its
// filled state is one that ResetComputedPoints could have emptied.
TEST(PointBufferResets, NothingWhenDivisionsIsZero) {
    PlotFixture f(0);
    f.values[0] = 5.0;
    f.curve[0] = 5.0;
    f.state[0] = POINT_FILLED;
    EmptyPlotValues(f.plot);
    BlankPlotCurve(f.plot);
    ResetComputedPoints(f.plot);
    EXPECT_EQ(f.values[0], 5.0);
    EXPECT_EQ(f.curve[0], 5.0);
    EXPECT_EQ(f.state[0], POINT_FILLED);
}

}  // namespace
}  // namespace duoplot
