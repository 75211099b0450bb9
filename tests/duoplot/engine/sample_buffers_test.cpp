// Sample buffers: X positions, setting values from tag arrays, retrieving them.
#include "engine/sample_buffers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine_kernel.h"
#include "engine_plot.h"
#include "frame/result_codes.h"
#include "frame/tag_values.h"

namespace duoplot {
namespace {

using test::EngineKernel;
using test::Ref;
using test::TestPlot;

// Checks how values travel between kernel tags and the points of a plot. A test writes the X, Y
// and count tags through EngineKernel, calls SetPlotValues or RetrievePlotValues, and then
// inspects the arrays held by TestPlot or the output tags. With an X range of 0 to 100 and 100
// divisions, an X value equals its point number before rounding, which keeps the tables readable.
// Setting and retrieving share one count tag, so the count has to be written before the call it is
// meant for. Table tests use a fresh plot for each case, because samples stay in the arrays
// between calls.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

TEST(PositionToPoint, HalvesAwayFromZeroAndRangeTest) {
    struct Case {
        double p;
        int rc;
        uint32_t k;
    };
    // Rounding comes before the range test: 100.49 still becomes point 100, while 100.5 becomes
    // 101 and is refused with 104. At the lower end -0.5 is accepted as point 0 and -0.51 gives
    // 103. 5e9 does not fit in 32 bits and must be refused, not wrapped to a small point number.
    // NaN is reported as above the range.
    const Case cases[] = {
        {0.0, 0, 0},       {0.49, 0, 0},      {0.5, 0, 1},        {50.4, 0, 50},
        {50.5, 0, 51},     {-0.5, 0, 0},      {-0.3, 0, 0},       {-0.51, 103, 0},
        {-1.7, 103, 0},    {100.0, 0, 100},   {100.49, 0, 100},   {100.5, 104, 0},
        {1e12, 104, 0},    {5e9, 104, 0},     {Inf, 104, 0},      {-Inf, 103, 0},
        {NaN, 104, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p);
        // A value that no case expects, so a refused position can be seen to leave the output
        // untouched.
        uint32_t k = 12345;
        EXPECT_EQ(PositionToPoint(c.p, 100, &k), c.rc);
        if (c.rc == 0) EXPECT_EQ(k, c.k);
        else EXPECT_EQ(k, 12345u);
    }
}

class SampleBuffers : public ::testing::Test {
protected:
    // X and Y have 20 float tags each before the next array begins, and RX has 10. A test with
    // more entries would overwrite its neighbour's tags.
    static constexpr TagRef X = {KX_FLOAT, 0};
    static constexpr TagRef Y = {KX_FLOAT, 20};
    static constexpr TagRef COUNT = {KX_ANALOG, 0};
    static constexpr TagRef RX = {KX_FLOAT, 40};
    static constexpr TagRef OUT = {KX_FLOAT, 50};

    void SetUp() override {
        k.Start();
        t.plot.x_min = 0.0;
        t.plot.x_max = 100.0;
        t.plot.set_x_tag = X;
        t.plot.set_y_tag = Y;
        t.plot.set_count_tag = COUNT;
        t.plot.retrieve_x_tag = RX;
        t.plot.retrieve_y_tag = OUT;
        // The same tag as for setting, so a retrieval uses whatever count was written last.
        t.plot.retrieve_count_tag = COUNT;
    }
    void TearDown() override { k.Stop(); }

    int Set(const std::vector<double>& x, const std::vector<double>& y) {
        k.WriteDoubles(X, x);
        k.WriteDoubles(Y, y);
        // The count follows Y, so X must hold at least as many entries or stale tags would be read
        // as positions.
        k.WriteInt16(COUNT, static_cast<int16_t>(y.size()));
        return SetPlotValues(k.link, t.plot);
    }

    EngineKernel k;
    TestPlot t{100, 0.0};  // empty value -1
};

TEST_F(SampleBuffers, SetsValuesAtTheirPoints) {
    struct Case {
        const char* name;
        std::vector<double> x, y;
        int rc;
        std::vector<std::pair<uint32_t, double>> stored;  // point, value (sampled)
    };
    // A refused entry does not stop the call: with X {10, 100.6, 20} the middle one is dropped, 20
    // is still stored, and the code returned is that of the last refusal. A first X below x_min
    // switches positions off, so {-1, 50, 70} fills points 0, 1 and 2. A NaN in first place is not
    // below x_min, so positions stay on and the NaN itself is refused.
    const Case cases[] = {
        {"nearest point", {0, 50.4, 50.5, 100}, {1, 2, 3, 4}, 0, {{0, 1}, {50, 2}, {51, 3}, {100, 4}}},
        {"beyond the last point", {10, 100.6, 20}, {1, 2, 3}, 104, {{10, 1}, {20, 3}}},
        {"below -0.5", {3, -0.7, -0.5}, {1, 2, 3}, 103, {{3, 1}, {0, 3}}},
        {"last refusal wins", {3, -0.7, 100.6}, {1, 2, 3}, 104, {{3, 1}}},
        {"last refusal wins, reversed", {3, 100.6, -0.7}, {1, 2, 3}, 103, {{3, 1}}},
        {"first below x_min orders", {-1, 50, 70}, {7, 8, 9}, 0, {{0, 7}, {1, 8}, {2, 9}}},
        {"later point overwrites", {4, 4.2}, {1, 2}, 0, {{4, 2}}},
        {"NaN and infinite X refused", {1, NaN, Inf, -Inf, 2}, {1, 2, 3, 4, 5}, 103, {{1, 1}, {2, 5}}},
        {"NaN first X is a position", {NaN, 9}, {1, 2}, 104, {{9, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlot fresh(100, 0.0);
        fresh.plot = t.plot;
        // Copying the fixture's plot also copied its array pointers; they must point back to the
        // fresh arrays, or the call would write into those of `t`.
        fresh.plot.values = fresh.values.get();
        fresh.plot.point_state = fresh.states.get();
        fresh.plot.curve = fresh.curve.get();
        k.WriteDoubles(X, c.x);
        k.WriteDoubles(Y, c.y);
        k.WriteInt16(COUNT, static_cast<int16_t>(c.y.size()));
        EXPECT_EQ(SetPlotValues(k.link, fresh.plot), c.rc);
        int sampled = 0;
        // Counting over the whole grid also catches a sample stored at a point that the case does
        // not list.
        for (int i = 0; i <= 100; ++i) sampled += fresh.states[i] == POINT_SAMPLED;
        EXPECT_EQ(sampled, static_cast<int>(c.stored.size()));
        for (const auto& [point, value] : c.stored) {
            EXPECT_EQ(fresh.states[point], POINT_SAMPLED) << point;
            EXPECT_EQ(fresh.values[point], value) << point;
        }
    }
}

TEST_F(SampleBuffers, UnreadableXTagsOrderTheValues) {
    // Without readable X tags the entries go to points 0, 1 and so on, in array order.
    t.plot.set_x_tag = NO_TAG;
    k.WriteDoubles(Y, {5, 6});
    k.WriteInt16(COUNT, 2);
    EXPECT_EQ(SetPlotValues(k.link, t.plot), 0);
    EXPECT_EQ(t.values[0], 5);
    EXPECT_EQ(t.values[1], 6);
    EXPECT_EQ(t.states[1], POINT_SAMPLED);
}

TEST_F(SampleBuffers, ValuesAtOrBelowTheEmptyValueAreEmpty) {
    // The points start out sampled, so the test shows that an empty entry clears an old sample
    // instead of leaving it in place.
    t.Sample(2, 9.0);
    t.Sample(3, 9.0);
    t.Sample(4, 9.0);
    // The three ways to be empty: equal to the empty value -1, not a number, and below it. All of
    // them are stored as -1.
    EXPECT_EQ(Set({2, 3, 4}, {-1.0, NaN, -5.0}), 0);
    for (int i : {2, 3, 4}) {
        EXPECT_EQ(t.states[i], POINT_EMPTY) << i;
        EXPECT_EQ(t.values[i], -1.0) << i;
    }
}

TEST_F(SampleBuffers, CountRules) {
    // Unreadable count tag and a configured count of 0: nothing changes.
    t.plot.set_count_tag = NO_TAG;
    t.plot.set_count = 0;
    k.WriteDoubles(X, {1});
    k.WriteDoubles(Y, {1});
    EXPECT_EQ(SetPlotValues(k.link, t.plot), RC_BAD_COUNT);
    t.plot.set_count = -3;
    EXPECT_EQ(SetPlotValues(k.link, t.plot), RC_BAD_COUNT);
    // The configured count stands in for the tag.
    t.plot.set_count = 1;
    EXPECT_EQ(SetPlotValues(k.link, t.plot), 0);
    EXPECT_EQ(t.states[1], POINT_SAMPLED);
    // A negative count tag.
    t.plot.set_count_tag = COUNT;
    // The configured count is still 1 here, yet the call is refused: it replaces an unreadable
    // count tag, not a negative count.
    k.WriteInt16(COUNT, -1);
    EXPECT_EQ(SetPlotValues(k.link, t.plot), RC_BAD_COUNT);
}

TEST_F(SampleBuffers, CountBeyondTheTagsStoresNothing) {
    // The largest count that a 16-bit tag can hold.
    k.WriteInt16(COUNT, 32767);
    EXPECT_EQ(SetPlotValues(k.link, t.plot), RC_BAD_TAG);  // the Y array runs out of tags
    // The leading entries could be read, but they must not be stored either: the call fails before
    // it changes a point.
    for (int i = 0; i <= 100; ++i) ASSERT_EQ(t.states[i], POINT_EMPTY) << i;
}

TEST_F(SampleBuffers, ZeroWidthRangeRefusesEveryPositionedEntry) {
    t.plot.x_max = t.plot.x_min;
    // X equal to x_min is refused as well, since a range without width gives no usable position.
    EXPECT_EQ(Set({0, 5, 0}, {1, 2, 3}), RC_X_ABOVE_RANGE);
    for (int i = 0; i <= 100; ++i) ASSERT_EQ(t.states[i], POINT_EMPTY) << i;
    // Entries ordered by position still land.
    EXPECT_EQ(Set({-1, 5}, {1, 2}), 0);
    EXPECT_EQ(t.values[1], 2);
}

TEST_F(SampleBuffers, RetrievesTheCurveAtPositions) {
    t.Sample(10, 4.5);
    t.values[20] = 7.0;  // a computed point: the state is not consulted
    t.states[20] = POINT_FILLED;
    // In order: a sampled point, 20.2 rounding to point 20, a point never set, one position above
    // the range and one below it.
    k.WriteDoubles(RX, {10, 20.2, 30, 100.6, -0.7});
    k.WriteInt16(COUNT, 5);
    // The outputs are filled beforehand, so a -1 found later was really written, also for the
    // refused positions.
    for (int i = 0; i < 5; ++i) k.WriteDouble(Ref(KX_FLOAT, static_cast<uint16_t>(OUT.index + i)), 99.0);
    // Both refusals occur, and as with setting the last one decides the code.
    EXPECT_EQ(RetrievePlotValues(k.link, t.plot), RC_X_BELOW_RANGE);
    const double expected[] = {4.5, 7.0, -1.0, -1.0, -1.0};  // never set, 104, 103
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(k.ReadDouble(Ref(KX_FLOAT, static_cast<uint16_t>(OUT.index + i))), expected[i]) << i;
    }
}

TEST_F(SampleBuffers, RetrieveCountAndWriteFailures) {
    t.plot.retrieve_count_tag = NO_TAG;
    t.plot.retrieve_count = 0;
    EXPECT_EQ(RetrievePlotValues(k.link, t.plot), RC_BAD_COUNT);
    t.plot.retrieve_count = 2;
    t.plot.retrieve_x_tag = NO_TAG;  // by order: points 0 and 1
    // Point 0 stays unset, so the two outputs are the empty value and 3.0.
    t.Sample(1, 3.0);
    EXPECT_EQ(RetrievePlotValues(k.link, t.plot), 0);
    EXPECT_EQ(k.ReadDouble(OUT), -1.0);
    EXPECT_EQ(k.ReadDouble(Ref(KX_FLOAT, OUT.index + 1)), 3.0);
    t.plot.retrieve_y_tag = NO_TAG;
    EXPECT_EQ(RetrievePlotValues(k.link, t.plot), RC_BAD_TAG);
    // A float count tag is taken as an unsigned number: below 0 is 0.
    t.plot.retrieve_y_tag = OUT;
    t.plot.retrieve_count_tag = Ref(KX_FLOAT, 63);
    k.WriteDouble(t.plot.retrieve_count_tag, -3.7);
    EXPECT_EQ(RetrievePlotValues(k.link, t.plot), RC_BAD_COUNT);
    // The fraction is cut off, so 2.9 counts as 2.
    k.WriteDouble(t.plot.retrieve_count_tag, 2.9);
    // The earlier retrieval left -1 in this tag; 99 makes the new write visible.
    k.WriteDouble(OUT, 99.0);
    EXPECT_EQ(RetrievePlotValues(k.link, t.plot), 0);
    EXPECT_EQ(k.ReadDouble(OUT), -1.0);
}

TEST_F(SampleBuffers, CountTagOfOtherTypes) {
    struct Case {
        TagRef tag;
        double value;
        int expected_samples;
    };
    // A float count loses its fraction, 2.9 giving 2. For the long tag, 65539 is 65536 + 3, so its
    // low 16 bits are 3.
    const Case cases[] = {
        {Ref(KX_FLOAT, 63), 2.9, 2},
        {Ref(KX_LONG, 5), 65536 + 3, 3},  // its low 16 bits
        {Ref(KX_DIGITAL, 5), 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag.type);
        TestPlot fresh(100, 0.0);
        fresh.plot = t.plot;
        fresh.plot.values = fresh.values.get();
        fresh.plot.point_state = fresh.states.get();
        fresh.plot.set_count_tag = c.tag;
        // With entries taken in order, each one counted gets its own point, so the number of
        // sampled points equals the count that was used.
        fresh.plot.set_x_tag = NO_TAG;
        if (c.tag.type == KX_FLOAT) k.WriteDouble(c.tag, c.value);
        else if (c.tag.type == KX_LONG) {
            int32_t v = static_cast<int32_t>(c.value);
            ASSERT_EQ(rt_forced_write(k.feeder_id, &c.tag, 1, &v), 0);
        } else k.WriteInt16(c.tag, static_cast<int16_t>(c.value));
        // Four values are more than any case expects, so a count taken too high would show up as
        // extra samples.
        k.WriteDoubles(Y, {1, 2, 3, 4});
        EXPECT_EQ(SetPlotValues(k.link, fresh.plot), 0);
        int sampled = 0;
        for (int i = 0; i <= 100; ++i) sampled += fresh.states[i] == POINT_SAMPLED;
        EXPECT_EQ(sampled, c.expected_samples);
    }
}

// Random X values, ranges and counts, with NaN, infinities and huge values:
// only points 0 .. n are ever written, NaN is never stored as a sample.
TEST_F(SampleBuffers, RandomInputStaysOnTheGrid) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(99);
    const double specials[] = {NaN, Inf, -Inf, 1e300, -1e300, 5e9, -0.5, 0.5};
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const uint16_t n = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 30)(rng));
        TestPlot fresh(n, 0.0);
        fresh.plot = t.plot;
        // The copied plot brought 100 divisions with it; the grid must match the arrays, which
        // were made for n.
        fresh.plot.divisions = n;
        fresh.plot.values = fresh.values.get();
        fresh.plot.point_state = fresh.states.get();
        // Points 0 to n belong to the grid. The two entries behind it hold marks that a write past
        // the end would destroy.
        fresh.values[n + 1] = fresh.values[n + 2] = 777.0;
        fresh.states[n + 1] = fresh.states[n + 2] = 77;
        fresh.plot.x_min = std::uniform_real_distribution<double>(-50, 50)(rng);
        // Every tenth round has a range without width, and in the others x_max may fall below
        // x_min, so reversed ranges are covered too.
        fresh.plot.x_max = round % 10 == 0 ? fresh.plot.x_min : std::uniform_real_distribution<double>(-50, 100)(rng);
        // At most 20 entries, which is just what fits between the first X tag and the first Y tag.
        const int count = std::uniform_int_distribution<int>(1, 20)(rng);
        std::vector<double> x(count), y(count);
        for (int i = 0; i < count; ++i) {
            const bool special = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
            x[i] = special ? specials[rng() % 8] : std::uniform_real_distribution<double>(-60, 110)(rng);
            y[i] = std::uniform_int_distribution<int>(0, 5)(rng) == 0 ? NaN
                                                                     : std::uniform_real_distribution<double>(-5, 100)(rng);
        }
        k.WriteDoubles(X, x);
        k.WriteDoubles(Y, y);
        k.WriteInt16(COUNT, static_cast<int16_t>(count));
        const int rc = SetPlotValues(k.link, fresh.plot);
        // The count is at least 1 and the tags are readable, so a refused position is the only
        // failure left.
        EXPECT_TRUE(rc == 0 || rc == RC_X_BELOW_RANGE || rc == RC_X_ABOVE_RANGE) << rc;
        for (int i = 0; i <= n; ++i) {
            if (fresh.states[i] == POINT_SAMPLED) {
                EXPECT_FALSE(std::isnan(fresh.values[i])) << i;
            }
        }
        EXPECT_EQ(fresh.values[n + 1], 777.0);
        EXPECT_EQ(fresh.values[n + 2], 777.0);
        EXPECT_EQ(fresh.states[n + 1], 77);
        EXPECT_EQ(fresh.states[n + 2], 77);
    }
}

}  // namespace
}  // namespace duoplot
