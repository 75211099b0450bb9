// Curve computation: worked rows for every method, and properties over
// random sample sets.
#include "engine/curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine_plot.h"

namespace duoplot {
namespace {

using test::TestPlot;

struct Sample {
    int index;
    double value;
};

// A row of eleven points: the samples put in, the interpolation word, and the value and state
// expected at each point. sample_count says how many of the four samples are used; the unused ones
// are zero and would otherwise count as samples at point 0.
struct Case {
    const char* name;
    uint16_t intpol;
    Sample samples[4];
    int sample_count;
    double expected[11];
    const char* states;  // per point: 'e' empty, 'f' filled, 's' sampled
};

constexpr uint16_t LIN = INTERP_LINEAR, PAR = INTERP_PARABOLIC, ROOT = INTERP_ROOT,
                   POLY = INTERP_POLYNOMIAL, HOLD = INTERP_HOLD, NEXT = INTERP_NEXT;

// Rows of n = 10 with y_min 0 (empty value -1).
constexpr Case cases[] = {
    {"single sample, both", LIN | EXTEND_BOTH, {{5, 3.0}}, 1,
     {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, "fffffsfffff"},
    {"single sample, none", LIN | EXTEND_NONE, {{5, 3.0}}, 1,
     {-1, -1, -1, -1, -1, 3, -1, -1, -1, -1, -1}, "eeeeeseeeee"},
    {"linear", LIN | EXTEND_BOTH, {{2, 1.0}, {6, 9.0}}, 2,
     {1, 1, 1, 3, 5, 7, 9, 9, 9, 9, 9}, "ffsfffsffff"},
    {"hold", HOLD | EXTEND_BOTH, {{2, 1.0}, {6, 9.0}}, 2,
     {1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9}, "ffsfffsffff"},
    {"next", NEXT | EXTEND_BOTH, {{2, 1.0}, {6, 9.0}}, 2,
     {1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9}, "ffsfffsffff"},
    {"polynomial line", POLY | EXTEND_BOTH, {{2, 1.0}, {6, 9.0}}, 2,
     {-3, -1, 1, 3, 5, 7, 9, 11, 13, 15, 17}, "ffsfffsffff"},
    {"polynomial line, lead only", POLY | EXTEND_BEFORE, {{2, 1.0}, {6, 9.0}}, 2,
     {-3, -1, 1, 3, 5, 7, 9, -1, -1, -1, -1}, "ffsfffseeee"},
    {"polynomial line, tail only", POLY | EXTEND_AFTER, {{2, 1.0}, {6, 9.0}}, 2,
     {-1, -1, 1, 3, 5, 7, 9, 11, 13, 15, 17}, "eesfffsffff"},
    {"polynomial quadratic", POLY | EXTEND_BOTH, {{0, 0.0}, {2, 4.0}, {4, 16.0}}, 3,
     {0, 1, 4, 9, 16, 25, 36, 49, 64, 81, 100}, "sfsfsffffff"},
    {"polynomial quadratic with a continued lead", POLY | EXTEND_BOTH, {{2, 4.0}, {4, 16.0}, {6, 36.0}}, 3,
     {0, 1, 4, 9, 16, 25, 36, 49, 64, 81, 100}, "ffsfsfsffff"},
    // A cubic from anchor 1 with the slope S[1] - S[0], then the tail
    // quadratic from point 4 redraws point 5 and leaves the rest empty.
    {"polynomial cubic, empty tail", POLY | EXTEND_NONE, {{0, 0.0}, {2, 4.0}, {4, 16.0}, {6, 36.0}}, 4,
     {0, 1, 4, 8.6, 16, 24.7, 36, -1, -1, -1, -1}, "sfsfsfseeee"},
    {"parabolic even", PAR | EXTEND_BOTH, {{0, 0.0}, {4, 8.0}}, 2,
     {0, 1, 4, 7, 8, 8, 8, 8, 8, 8, 8}, "sfffsffffff"},
    {"parabolic odd", PAR | EXTEND_BOTH, {{0, 0.0}, {5, 10.0}}, 2,
     {0, 0.8, 2.8, 7.2, 9.2, 10, 10, 10, 10, 10, 10}, "sffffsfffff"},
    {"parabolic falling", PAR | EXTEND_BOTH, {{0, 10.0}, {5, 0.0}}, 2,
     {10, 9.2, 7.2, 2.8, 0.8, 0, 0, 0, 0, 0, 0}, "sffffsfffff"},
    {"parabolic short is linear", PAR | EXTEND_NONE, {{3, 2.0}, {5, 6.0}}, 2,
     {-1, -1, -1, 2, 4, 6, -1, -1, -1, -1, -1}, "eeesfseeeee"},
    {"parabolic equal values", PAR | EXTEND_NONE, {{1, 5.0}, {8, 5.0}}, 2,
     {-1, 5, 5, 5, 5, 5, 5, 5, 5, -1, -1}, "esffffffsee"},
    {"root", ROOT | EXTEND_BOTH, {{0, 0.0}, {4, 8.0}}, 2,
     {0, 2.8284271247461903, 4, 5.1715728752538097, 8, 8, 8, 8, 8, 8, 8}, "sfffsffffff"},
    {"adjacent samples", LIN | EXTEND_NONE, {{3, 2.0}, {4, 7.0}}, 2,
     {-1, -1, -1, 2, 7, -1, -1, -1, -1, -1, -1}, "eeesseeeeee"},
    {"no samples", LIN | EXTEND_BOTH, {}, 0,
     {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}, "eeeeeeeeeee"},
    {"unknown extension is both", HOLD | 0x07, {{4, 2.0}}, 1,
     {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, "ffffsffffff"},
    {"unknown method fills nothing", 0x0700 | EXTEND_BOTH, {{2, 1.0}, {6, 9.0}}, 2,
     {1, 1, 1, -1, -1, -1, 9, -1, -1, -1, -1}, "ffseeeseeee"},
};

uint16_t StateOf(char c) {
    return c == 's' ? POINT_SAMPLED : c == 'f' ? POINT_FILLED : POINT_EMPTY;
}

// Linear from 1 at point 2 to 9 at point 6 rises by 2 a point and its ends stay flat; the
// polynomial line goes on with the slope, down to 1 - 2 * 2 = -3 at point 0. Root is two mirrored
// halves: 4 * sqrt(1 / 2) = 2.828 at point 1 and 8 - 2.828 = 5.172 at point 3.
TEST(ComputeCurve, WorkedRows) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlot t(10, 0.0);
        for (int i = 0; i < c.sample_count; ++i) t.Sample(c.samples[i].index, c.samples[i].value);
        t.plot.intpol = c.intpol;
        // The result is 0 also for an unknown method, which still fills the points before the
        // first sample but no gap and no tail.
        EXPECT_EQ(ComputeCurve(t.plot), 0);
        for (int i = 0; i <= 10; ++i) {
            SCOPED_TRACE(i);
            // The tolerance is for values such as 0.8 or 8.6 that a double cannot hold exactly.
            EXPECT_NEAR(t.values[i], c.expected[i], 1e-9);
            EXPECT_EQ(t.states[i], StateOf(c.states[i]));
        }
    }
}

// Word 0 means no computation at all, unlike an unknown method: even the filled value at point 7,
// left from before, is neither cleared nor replaced, and the sample at 4 is not extended to point
// 0.
TEST(ComputeCurve, ZeroWordLeavesThePlotUntouched) {
    TestPlot t(10);
    t.Sample(4, 5.0);
    t.values[7] = 3.0;
    t.states[7] = POINT_FILLED;
    t.plot.intpol = 0;
    EXPECT_EQ(ComputeCurve(t.plot), 0);
    EXPECT_EQ(t.values[0], -1.0);
    EXPECT_EQ(t.states[0], POINT_EMPTY);
    EXPECT_EQ(t.values[7], 3.0);
    EXPECT_EQ(t.states[7], POINT_FILLED);
}

// Squares 0, 1, 4 at 0, 1, 2 and 25 at 5: the first cubic is anchored at
// point 0, where the slope is taken as 0; the guide point 4 gets 18 first.
TEST(ComputeCurve, CubicAnchoredAtPointZeroTakesSlopeZero) {
    // 18 lies on the straight line from 4 at point 2 to 25 at point 5: 4 + 2 * 7. The cubic 0.875
    // * i^2 + 0.0625 * i^3 has slope 0 at point 0 and passes through 4 at 2 and 18 at 4, which
    // gives 9.5625 at point 3 and not the 9 of the squares.
    TestPlot t(5);
    t.Samples({{0, 0.0}, {1, 1.0}, {2, 4.0}, {5, 25.0}});
    t.plot.intpol = POLY | EXTEND_BOTH;
    ComputeCurve(t.plot);
    const double expected[] = {0, 1, 4, 9.5625, 18, 25};
    for (int i = 0; i <= 5; ++i) EXPECT_DOUBLE_EQ(t.values[i], expected[i]) << i;
    EXPECT_EQ(t.states[3], POINT_FILLED);
    EXPECT_EQ(t.states[4], POINT_FILLED);
}

// Four samples: cubic segments, then the tail quadratic from the start of
// the last segment with its slope there.
TEST(ComputeCurve, PolynomialTailAfterCubics) {
    struct TailCase {
        uint16_t ext;
        double at7;
        uint16_t state7;
    };
    // Samples 0, 1, 4, 9 at 0..3: tail from p = 2: 4 + 3x + 2x^2 at x = i - 2.
    constexpr TailCase tails[] = {{EXTEND_BOTH, 4 + 3 * 5 + 2 * 25, POINT_FILLED},
                                  {EXTEND_BEFORE, -1.0, POINT_EMPTY}};
    // The slope 3 at point 2 is the step from the sample before, 4 - 1, and the factor 2 makes the
    // curve reach 9 at x = 1. At point 7, x = 5, that is 4 + 15 + 50 = 69, not the square 49.
    for (const TailCase& tc : tails) {
        SCOPED_TRACE(tc.ext);
        TestPlot t(8);
        t.Samples({{0, 0.0}, {1, 1.0}, {2, 4.0}, {3, 9.0}});
        t.plot.intpol = POLY | tc.ext;
        ComputeCurve(t.plot);
        EXPECT_DOUBLE_EQ(t.values[7], tc.at7);
        EXPECT_EQ(t.states[7], tc.state7);
        // The tail quadratic starts at point 2 and so runs across the sample at 3, whose state
        // must stay as it is.
        EXPECT_EQ(t.states[3], POINT_SAMPLED);
    }
}

// Random rows over every method and extension: samples never change, the
// guard entries beyond the row stay untouched, finite input gives finite
// output, and every point's state is a valid one.
TEST(ComputeCurve, PropertiesOverRandomRows) {
    const uint16_t methods[] = {LIN, PAR, ROOT, POLY, HOLD, NEXT, 0x0700};
    const uint16_t exts[] = {0, EXTEND_NONE, EXTEND_BEFORE, EXTEND_AFTER, EXTEND_BOTH, 9};
    // The fixed seed repeats the same rows on every run of a build, so a failure can be found
    // again from the intpol, n and round in its trace.
    std::mt19937 rng(12345);
    for (uint16_t method : methods) {
        for (uint16_t ext : exts) {
            for (int round = 0; round < 60; ++round) {
                const uint16_t n = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 40)(rng));
                TestPlot t(n, -10.0);
                // The two entries behind the last point get numbers of their own, so that a write
                // past the row shows in the checks below.
                t.values[n + 1] = t.values[n + 2] = 1234.5;
                t.states[n + 1] = t.states[n + 2] = 77;
                std::vector<int> sampled;
                // Gives anything from rows without a sample to rows more than half full, so that
                // long gaps and adjacent samples both occur.
                const double density = std::uniform_real_distribution<double>(0.0, 0.6)(rng);
                for (int i = 0; i <= n; ++i) {
                    if (std::uniform_real_distribution<double>(0, 1)(rng) < density) {
                        t.Sample(i, std::uniform_real_distribution<double>(-9.0, 90.0)(rng));
                        sampled.push_back(i);
                    } else if (round % 3 == 0) {
                        t.values[i] = 42.0;  // a computed point of an earlier pass
                        t.states[i] = POINT_FILLED;
                    }
                }
                std::vector<double> before(t.values.get(), t.values.get() + n + 1);
                t.plot.intpol = static_cast<uint16_t>(method | ext);
                SCOPED_TRACE(::testing::Message() << "intpol " << std::hex << t.plot.intpol
                                                  << std::dec << " n " << n << " round " << round);
                ComputeCurve(t.plot);
                for (int i : sampled) {
                    EXPECT_EQ(t.states[i], POINT_SAMPLED);
                    EXPECT_EQ(t.values[i], before[i]);
                }
                for (int i = 0; i <= n; ++i) {
                    EXPECT_TRUE(std::isfinite(t.values[i])) << i;
                    // One comparison is enough because sampled is the highest of the three states;
                    // a stray 77 would fail it.
                    EXPECT_LE(t.states[i], POINT_SAMPLED) << i;
                }
                // Without a sample, the filled points of an earlier pass have to go back to empty
                // too. A plot of a single point is left out of this check.
                if (sampled.empty() && n > 0) {
                    for (int i = 0; i <= n; ++i) EXPECT_EQ(t.states[i], POINT_EMPTY) << i;
                }
                EXPECT_EQ(t.values[n + 1], 1234.5);
                EXPECT_EQ(t.values[n + 2], 1234.5);
                EXPECT_EQ(t.states[n + 1], 77);
                EXPECT_EQ(t.states[n + 2], 77);
            }
        }
    }
}

// The fits square and cube whole index differences by multiplying: exact
// products, the same bits as the power function gives, for every difference
// a row of 65,535 divisions can form.
TEST(ComputeCurve, WholeSquaresAndCubesEqualThePowerFunction) {
    for (int i = -65535; i <= 65535; ++i) {
        volatile double d = i;  // computed at run time, by the library the task links
        const double x = d;
        const double sq = std::pow(x, 2.0), cube = std::pow(x, 3.0);
        const double sq_product = x * x, cube_product = x * x * x;
        ASSERT_EQ(std::memcmp(&sq, &sq_product, sizeof sq), 0) << i;
        ASSERT_EQ(std::memcmp(&cube, &cube_product, sizeof cube), 0) << i;
    }
}

// Polynomial rows, short and up to 65,535 divisions, sparse and dense, every
// extension: the values and states, bit for bit, hash to the figure the
// power-function evaluation gave (FNV-1a over every row).
TEST(ComputeCurve, PolynomialRowsKeepTheirBits) {
    const uint16_t exts[] = {EXTEND_NONE, EXTEND_BEFORE, EXTEND_AFTER, EXTEND_BOTH};
    std::mt19937 rng(2027);
    uint64_t hash = 1469598103934665603ull;
    auto mix = [&](const void* data, size_t size) {
        const auto* b = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) hash = (hash ^ b[i]) * 1099511628211ull;
    };
    for (int round = 0; round < 240; ++round) {
        const bool wide = round % 40 == 0;
        const uint16_t n = wide ? 65535
                                : static_cast<uint16_t>(std::uniform_int_distribution<int>(2, 3000)(rng));
        TestPlot t(n, -10.0);
        const double density = wide ? 0.0005 : std::uniform_real_distribution<double>(0.002, 0.5)(rng);
        for (int i = 0; i <= n; ++i) {
            if (std::uniform_real_distribution<double>(0, 1)(rng) < density)
                t.Sample(i, std::uniform_real_distribution<double>(-9.0, 90.0)(rng));
        }
        t.plot.intpol = static_cast<uint16_t>(POLY | exts[round % 4]);
        ComputeCurve(t.plot);
        mix(t.values.get(), (n + 1) * sizeof(double));
        mix(t.states.get(), (n + 1) * sizeof(uint16_t));
    }
    EXPECT_EQ(hash, 11721543229876350470ull);
}

}  // namespace
}  // namespace duoplot
