// Frame assembly of the graphics task from draw messages laid out as the
// chart server sends them.
// test-link: kxgraphframes
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "config/chart_model.h"
#include "engine/graphics_link.h"
#include "frames.h"

using namespace kxgraph;
using duoplot::CMD_CHART_BEGIN;
using duoplot::CMD_CHART_CLEAR;
using duoplot::CMD_PLOT_ATTRIBUTES;
using duoplot::CMD_POINT;
using duoplot::CMD_POINTS_END;
using duoplot::CMD_X_RANGE;
using duoplot::CMD_X_RANGE_SMALL;

namespace {

// The client field is filled by copying 16 bytes from a Name16, so two keys that differ in the
// client name alone address two displays, even with the same view and object.
DisplayKey Key(const char* client, const char* view = "VIEW1", const char* object = "TREND") {
    DisplayKey k;
    k.view = MakeName(view);
    k.object = MakeName(object);
    Name16 c = MakeName(client);
    std::memcpy(k.client.data(), c.data(), 16);
    return k;
}

// One record per value, in plot order. The plot index counts up from 0 and the tag index is 10
// plus the plot index, so the second plot carries tag 11, which lets a test notice swapped plots.
std::vector<PointRecord> Records(std::initializer_list<double> values, uint8_t pen = 1) {
    std::vector<PointRecord> r;
    uint32_t i = 0;
    for (double v : values) {
        PointRecord p;
        p.pen = pen;
        p.marker = 0x02;
        p.plot_index = i++;
        p.yview_min = 0.0;
        p.yview_max = 100.0;
        p.value = v;
        p.display_tag = TagRef{2, uint16_t(10 + p.plot_index)};
        r.push_back(p);
    }
    return r;
}

// GoogleTest builds a new fixture for each test, so the store starts empty and the tests can
// compare counters and sequence numbers with exact values.
class FrameAssembly : public ::testing::Test {
protected:
    FrameStore store;

    // Messages enter as encoded bytes, so each test that uses the helpers runs the encoder and the
    // decoder as well as the assembly.
    FeedResult Feed(const std::vector<uint8_t>& m) { return FeedDrawMessage(store, m.data(), m.size()); }
    FeedResult Chart(const DisplayKey& k, uint32_t cmd, double arg = 0.0) {
        return Feed(EncodeChartMessage(k, cmd, arg));
    }
    FeedResult List(const DisplayKey& k, uint32_t cmd, const std::vector<PointRecord>& r) {
        return Feed(EncodePlotList(k, cmd, r));
    }
    // A full set-up and a points pass of POINTS points, highest first, of two plots.
    FeedResult Redraw(const DisplayKey& k, int points, double base) {
        // The range is one less than the number of points because both ends of the axis have a
        // point: 3 points span a width of 2.
        Chart(k, CMD_X_RANGE, points - 1);
        Chart(k, CMD_CHART_BEGIN);
        List(k, CMD_PLOT_ATTRIBUTES, Records({0.0, 0.0}));
        std::vector<PointRecord> last;
        // With 3 points and base 0 the pass sends the pairs (2, -2), (1, -1) and (0, 0). The end
        // message then repeats the last pair. POINTS must be at least 1, or the end message would
        // carry no records.
        for (int t = 0; t < points; ++t) {
            int u = points - 1 - t;
            last = Records({base + u, base - u});
            List(k, CMD_POINT, last);
        }
        return List(k, CMD_POINTS_END, last);
    }
    // This is a reference into the store, so it shows later changes to the display. An unknown key
    // makes at() throw, so a message for the display must have been accepted first.
    const Frame& FrameOf(const DisplayKey& k) { return store.displays.at(k).complete; }
};

TEST_F(FrameAssembly, FrameIsCompleteAtEndOfPointsLowestPointFirst) {
    DisplayKey k = Key("web-a");
    Chart(k, CMD_X_RANGE_SMALL, 4);
    Chart(k, CMD_CHART_BEGIN);
    // The attributes use pen 3 while the points keep the default pen 1, so the pen check on the
    // frame proves that its attributes come from this message and not from a point.
    List(k, CMD_PLOT_ATTRIBUTES, Records({0.0, 0.0}, 3));
    for (int u = 4; u >= 0; --u) {
        FeedResult r = List(k, CMD_POINT, Records({double(u), 10.0 * u}));
        EXPECT_EQ(r.status, DRAW_OK);
        EXPECT_EQ(r.event, EVENT_NONE);
        EXPECT_EQ(FrameOf(k).sequence, 0u) << "no frame before the end of the pass";
    }
    FeedResult end = List(k, CMD_POINTS_END, Records({0.0, 0.0}));
    EXPECT_EQ(end.status, DRAW_OK);
    EXPECT_EQ(end.event, EVENT_FRAME);

    const Frame& f = FrameOf(k);
    EXPECT_EQ(f.sequence, 1u);
    EXPECT_EQ(f.view_width, 4.0);
    ASSERT_EQ(f.points.size(), 5u);
    ASSERT_EQ(f.plot_count(), 2u);
    ASSERT_EQ(f.attributes.size(), 2u);
    EXPECT_EQ(f.attributes[0].pen, 3);
    // The points arrived as 4, 3, 2, 1, 0, yet index 0 holds value 0 and index 4 holds value 4:
    // the finished frame is in the reverse of the sending order.
    for (int k2 = 0; k2 < 5; ++k2) {
        EXPECT_EQ(f.points[k2][0].value, k2);
        EXPECT_EQ(f.points[k2][1].value, 10.0 * k2);
        EXPECT_EQ(f.points[k2][1].display_tag.index, 11);
    }
    const DisplayCounters& c = store.displays.at(k).counters;
    // The end message counts as a message but not as a point: one range, one begin, one attribute
    // list, five points and one end make 9 messages and 5 points.
    EXPECT_EQ(c.points, 5u);
    EXPECT_EQ(c.frames, 1u);
    EXPECT_EQ(c.messages, 9u);
}

// The view and object are equal for both displays, so the client part of the key alone keeps the
// passes apart.
TEST_F(FrameAssembly, TwoClientsInterleavedKeepTheirOwnFrames) {
    DisplayKey a = Key("web-a"), b = Key("web-b");
    Chart(a, CMD_CHART_BEGIN);
    Chart(b, CMD_CHART_BEGIN);
    List(a, CMD_PLOT_ATTRIBUTES, Records({0.0}));
    List(b, CMD_PLOT_ATTRIBUTES, Records({0.0}));
    // The passes overlap: a's points, b's points, a's end, then b's end.
    for (int u = 2; u >= 0; --u) List(a, CMD_POINT, Records({1.0 * u}));
    for (int u = 3; u >= 0; --u) List(b, CMD_POINT, Records({100.0 + u}));
    EXPECT_EQ(List(a, CMD_POINTS_END, Records({0.0})).event, EVENT_FRAME);
    // The end of a's pass must not complete b's, which has its four points but no end message yet.
    EXPECT_EQ(FrameOf(b).sequence, 0u);
    EXPECT_EQ(List(b, CMD_POINTS_END, Records({100.0})).event, EVENT_FRAME);

    ASSERT_EQ(FrameOf(a).points.size(), 3u);
    ASSERT_EQ(FrameOf(b).points.size(), 4u);
    EXPECT_EQ(FrameOf(a).points[2][0].value, 2.0);
    EXPECT_EQ(FrameOf(b).points[3][0].value, 103.0);
    EXPECT_EQ(store.displays.at(a).counters.points, 3u);
    EXPECT_EQ(store.displays.at(b).counters.points, 4u);

    // Forgetting goes by client and not by the full key, and it removes the display with its
    // frames and counters.
    ForgetClient(store, a.client);
    EXPECT_EQ(store.displays.count(a), 0u);
    EXPECT_EQ(store.displays.count(b), 1u);
}

TEST_F(FrameAssembly, ClearEmptiesTheDisplayAndDropsAPartialPass) {
    DisplayKey k = Key("web-a");
    Redraw(k, 3, 0.0);
    ASSERT_EQ(FrameOf(k).points.size(), 3u);
    // This point opens a pass that gets no end message, so the clear below has something to drop
    // and counts it as interrupted.
    List(k, CMD_POINT, Records({7.0, 7.0}));
    FeedResult r = Chart(k, CMD_CHART_CLEAR);
    EXPECT_EQ(r.event, EVENT_CLEAR);
    EXPECT_TRUE(FrameOf(k).cleared);
    EXPECT_TRUE(FrameOf(k).points.empty());
    EXPECT_EQ(store.displays.at(k).counters.interrupted, 1u);
    // The dropped point does not leak into the next pass.
    EXPECT_EQ(List(k, CMD_POINTS_END, Records({0.0, 0.0})).status, DRAW_END_WITHOUT_POINTS);
    Redraw(k, 2, 50.0);
    EXPECT_FALSE(FrameOf(k).cleared);
    ASSERT_EQ(FrameOf(k).points.size(), 2u);
    EXPECT_EQ(FrameOf(k).points[1][0].value, 51.0);
}

TEST_F(FrameAssembly, PointsPassInterruptedByNewSetupStartsOver) {
    DisplayKey k = Key("web-a");
    Redraw(k, 4, 0.0);
    // The two points of the unfinished pass carry -1, a value no later point uses. If they leaked
    // into the next frame it would have 4 points instead of 2.
    for (int u = 3; u >= 2; --u) List(k, CMD_POINT, Records({-1.0, -1.0}));
    Chart(k, CMD_CHART_BEGIN);
    EXPECT_EQ(store.displays.at(k).counters.interrupted, 1u);
    EXPECT_EQ(FrameOf(k).sequence, 1u) << "the last complete frame stays displayed";
    List(k, CMD_PLOT_ATTRIBUTES, Records({0.0, 0.0, 0.0}, 2));
    for (int u = 1; u >= 0; --u) List(k, CMD_POINT, Records({20.0 + u, 0.0, 0.0}));
    EXPECT_EQ(List(k, CMD_POINTS_END, Records({0.0, 0.0, 0.0})).event, EVENT_FRAME);
    const Frame& f = FrameOf(k);
    EXPECT_EQ(f.sequence, 2u);
    ASSERT_EQ(f.points.size(), 2u);
    EXPECT_EQ(f.plot_count(), 3u);
    EXPECT_EQ(f.points[0][0].value, 20.0);
    EXPECT_EQ(f.attributes[0].pen, 2);
}

// No begin or attribute message is needed to open a pass. The one-plot point discards the two-plot
// point before it, counts one interruption and becomes the first point of the new pass.
TEST_F(FrameAssembly, PointWithOtherPlotCountStartsANewPass) {
    DisplayKey k = Key("web-a");
    List(k, CMD_POINT, Records({1.0, 1.0}));
    List(k, CMD_POINT, Records({2.0}));
    EXPECT_EQ(List(k, CMD_POINTS_END, Records({2.0})).event, EVENT_FRAME);
    EXPECT_EQ(FrameOf(k).points.size(), 1u);
    EXPECT_EQ(store.displays.at(k).counters.interrupted, 1u);
    List(k, CMD_POINT, Records({3.0}));
    // The end message is held to the plot count of its pass too: one plot in the point and two in
    // the end is refused, where a point with another count would start over.
    EXPECT_EQ(List(k, CMD_POINTS_END, Records({3.0, 3.0})).status, DRAW_PLOTS_CHANGED);
}

TEST_F(FrameAssembly, BadMessagesAreDroppedAndChangeNothing) {
    DisplayKey k = Key("web-a");
    Redraw(k, 3, 0.0);
    // A copy, not a reference, because the counters in the store have to be compared with their
    // state before the bad messages.
    const DisplayCounters before = store.displays.at(k).counters;

    auto chart = EncodeChartMessage(k, CMD_CHART_BEGIN, 0.0);
    auto list = EncodePlotList(k, CMD_POINT, Records({1.0, 2.0}));
    // The plot count is the 32-bit number at byte 52, behind three 16-byte names and the command.
    // The records follow at byte 56 with 52 bytes each, so two records make 160 bytes. With the
    // count 0xFFFFFFFF, a length worked out in 32 bits would wrap around to 4, so such a count
    // must not pass as a small one.
    auto with_count = [&](uint32_t n) {
        auto m = list;
        std::memcpy(m.data() + 52, &n, 4);
        return m;
    };
    // The command is the 32-bit number at byte 48. The message is taken by value, so the templates
    // stay intact for the other cases.
    auto with_command = [&](std::vector<uint8_t> m, uint32_t c) {
        std::memcpy(m.data() + 48, &c, 4);
        return m;
    };
    auto cut = [](std::vector<uint8_t> m, size_t n) {
        m.resize(n);
        return m;
    };
    auto grown = [](std::vector<uint8_t> m) {
        m.push_back(0);
        return m;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        DrawStatus status;
    };
    std::vector<uint8_t> big = EncodePlotList(k, CMD_POINT, std::vector<PointRecord>(132));
    // The cases share one store and run in order. The last one is well formed and is refused for
    // the state of its display, so it also shows that no earlier case opened a pass. The empty
    // case may hand over a null pointer, so the size has to be checked before a byte is read.
    const Case cases[] = {
        {"empty", {}, DRAW_SHORT},
        {"names only", cut(chart, 48), DRAW_SHORT},
        {"chart message cut", cut(chart, 59), DRAW_SHORT},
        {"chart message too long", grown(chart), DRAW_BAD_LENGTH},
        {"unknown command 7", with_command(chart, 7), DRAW_UNKNOWN_COMMAND},
        {"unknown command 0", with_command(list, 0), DRAW_UNKNOWN_COMMAND},
        {"plot list head cut", cut(list, 55), DRAW_SHORT},
        {"plot list record cut", cut(list, list.size() - 1), DRAW_BAD_PLOT_COUNT},
        {"plot count 0", with_count(0), DRAW_BAD_PLOT_COUNT},
        {"plot count above the records", with_count(3), DRAW_BAD_PLOT_COUNT},
        {"plot count below the records", with_count(1), DRAW_BAD_PLOT_COUNT},
        {"plot count that overflows", with_count(0xFFFFFFFFu), DRAW_BAD_PLOT_COUNT},
        {"132 plots do not fit the link", big, DRAW_BAD_PLOT_COUNT},
        {"X range NaN", EncodeChartMessage(k, CMD_X_RANGE, std::nan("")), DRAW_BAD_VALUE},
        {"X range negative", EncodeChartMessage(k, CMD_X_RANGE, -1.0), DRAW_BAD_VALUE},
        {"X range infinite",
         EncodeChartMessage(k, CMD_X_RANGE_SMALL, std::numeric_limits<double>::infinity()),
         DRAW_BAD_VALUE},
        {"end without a pass", EncodePlotList(k, CMD_POINTS_END, Records({1.0, 2.0})),
         DRAW_END_WITHOUT_POINTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeedResult r = FeedDrawMessage(store, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(r.status, c.status) << DrawStatusText(r.status);
        EXPECT_EQ(r.event, EVENT_NONE);
    }
    const DisplayFrames& d = store.displays.at(k);
    EXPECT_EQ(store.displays.size(), 1u);
    EXPECT_EQ(d.counters.messages, before.messages);
    // The width is still 2 from the redraw of 3 points, so the refused ranges left no trace.
    EXPECT_EQ(d.view_width, 2.0);
    EXPECT_EQ(d.complete.points.size(), 3u);
    EXPECT_TRUE(d.building.empty());
    // Refused messages are counted in the store, one for each case, while the display's own
    // message counter stands still.
    EXPECT_EQ(store.dropped, std::size(cases));
}

TEST_F(FrameAssembly, OverlongPassAndTooManyDisplaysAreRefused) {
    DisplayKey k = Key("web-a");
    for (uint32_t i = 0; i < MAX_PASS_POINTS; ++i) {
        ASSERT_EQ(List(k, CMD_POINT, Records({1.0})).status, DRAW_OK);
    }
    EXPECT_EQ(List(k, CMD_POINT, Records({1.0})).status, DRAW_TOO_MANY_POINTS);
    // The point beyond the limit costs the whole pass, not just itself: the points collected so
    // far are discarded.
    EXPECT_TRUE(store.displays.at(k).building.empty());

    // The count starts at the displays already present, here 1 for k, and each number gives a new
    // client name, so the loop fills the store exactly to its limit.
    for (size_t i = store.displays.size(); i < MAX_DISPLAY_ENTRIES; ++i) {
        Chart(Key(std::string("c").append(std::to_string(i)).c_str()), CMD_CHART_BEGIN);
    }
    EXPECT_EQ(Chart(Key("one-more"), CMD_CHART_BEGIN).status, DRAW_TOO_MANY_DISPLAYS);
    EXPECT_EQ(Chart(k, CMD_CHART_BEGIN).status, DRAW_OK) << "known displays are still served";
}

// The bytes are set by hand because a round trip alone would miss an offset that is wrong in the
// encoder and the decoder alike.
TEST(DrawMessageLayout, DecodesEveryFieldAtItsOffset) {
    // A CMD_POINT message of one plot written byte by byte.
    std::vector<uint8_t> m(56 + 52, 0);
    std::memcpy(m.data(), "VIEW-SIXTEEN-CHR", 16);  // no terminator
    std::memcpy(m.data() + 16, "OBJ", 3);
    // The client bytes run from 0xF0 to 0xFF, which are not text, so the field must be carried as
    // raw bytes.
    for (int i = 0; i < 16; ++i) m[32 + i] = uint8_t(0xF0 + i);
    // Numbers are stored low byte first, so setting one byte is enough for the command 9 and for
    // the count 1 below.
    m[48] = 9;
    m[52] = 1;
    uint8_t* r = m.data() + 56;
    r[0] = 4;
    r[1] = 0x23;
    r[2] = 0x07;
    r[4] = 0;
    double ymax = 80.0, ymin = -20.0, value = 12.5;
    // The upper limit lies before the lower one in the record. The unequal values 80 and -20 would
    // reveal a swap.
    std::memcpy(r + 8, &ymax, 8);
    std::memcpy(r + 16, &ymin, 8);
    std::memcpy(r + 24, &value, 8);
    r[48] = 2;
    // Low byte first, 0x34 and 0x12 give the tag index 0x1234.
    r[50] = 0x34;
    r[51] = 0x12;
    DrawMessage d;
    ASSERT_EQ(DecodeDrawMessage(m.data(), m.size(), d), DRAW_OK);
    EXPECT_EQ(NameText(d.key.view), "VIEW-SIXTEEN-CHR");
    EXPECT_EQ(NameText(d.key.object), "OBJ");
    EXPECT_EQ(d.key.client[15], 0xFF);
    EXPECT_EQ(d.command, CMD_POINT);
    ASSERT_EQ(d.records.size(), 1u);
    EXPECT_EQ(d.records[0].pen, 4);
    EXPECT_EQ(d.records[0].marker, 0x23);
    EXPECT_EQ(d.records[0].color, 7);
    EXPECT_EQ(d.records[0].yview_max, 80.0);
    EXPECT_EQ(d.records[0].yview_min, -20.0);
    EXPECT_EQ(d.records[0].value, 12.5);
    EXPECT_EQ(d.records[0].display_tag.type, 2);
    EXPECT_EQ(d.records[0].display_tag.index, 0x1234);
    // Encoding the decoded message must give back the same bytes, including the zeros in places
    // that no check above looks at.
    EXPECT_EQ(EncodePlotList(d.key, d.command, d.records), m);
}

}  // namespace

namespace {

// Draw messages recorded from the chart server (kxgraph --record) for one
// display of the demo's pump chart: three full frames, a zoom to 50 %, two
// frames of the narrower view.
TEST(RecordedDrawMessages, AssembleIntoFramesOfTheView) {
    std::FILE* f = std::fopen(DUOPLOT_SOURCE_DIR "/fuzz/corpus/draw_message/recorded_pump", "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);

    FrameStore store;
    std::vector<Frame> frames;
    size_t clears = 0;
    // Each recorded message is preceded by its length as a 16-bit number. The length is checked
    // against the rest of the file before the message is fed, so a truncated recording fails here
    // instead of being read past its end.
    for (size_t at = 0; at + 2 <= bytes.size();) {
        uint16_t n;
        std::memcpy(&n, bytes.data() + at, 2);
        ASSERT_LE(at + 2 + n, bytes.size());
        FeedResult r = FeedDrawMessage(store, bytes.data() + at + 2, n);
        at += 2 + n;
        ASSERT_EQ(r.status, DRAW_OK) << DrawStatusText(r.status);
        EXPECT_EQ(NameText(r.key.view), "TESTSTAND");
        // The frame is copied out because the next finished pass replaces the complete frame in
        // the store.
        if (r.event == EVENT_FRAME) frames.push_back(store.displays.at(r.key).complete);
        if (r.event == EVENT_CLEAR) clears++;
    }
    ASSERT_EQ(store.displays.size(), 1u);
    // No pass in the recording is broken off, so an interruption here would mean that the assembly
    // misread a normal message order.
    EXPECT_EQ(store.displays.begin()->second.counters.interrupted, 0u);
    EXPECT_GE(clears, 1u);
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const Frame& fr = frames[i];
        // The full view has 121 points for a width of 120. Half of that is 60, which takes 61
        // points with both ends included.
        const size_t points = i < 3 ? 121 : 61;
        EXPECT_EQ(fr.view_width, double(points - 1));
        ASSERT_EQ(fr.points.size(), points);
        ASSERT_EQ(fr.plot_count(), 4u);
        // Counts the points at which plot 3 has no value. Each frame must have at least one, while
        // plot 0 may have none.
        size_t empty_measured = 0;
        for (const auto& point : fr.points) {
            for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(point[p].plot_index, p);
            EXPECT_FALSE(PointEmpty(point[0])) << "the head curve covers the whole axis";
            EXPECT_TRUE(point[3].marker & duoplot::MARKER_HOLD_FLAG) << "measured points hold";
            if (PointEmpty(point[3])) empty_measured++;
        }
        EXPECT_GT(empty_measured, 0u) << "the measured points do not cover the axis";
    }
}

}  // namespace
