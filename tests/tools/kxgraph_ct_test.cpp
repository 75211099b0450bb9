// The graphics task's reading of the chart server's CT file and the global table.
// test-link: kxgraphframes ctwriter
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ct_tables.h"
#include "ct_writer.h"
#include "temp_dir.h"

namespace {

using ctwriter::MakeTable;
using ctwriter::StoreF64;
using ctwriter::StoreTag;
using ctwriter::StoreText;
using ctwriter::StoreU16;
using ctwriter::StoreU32;

// One GRAPHS record of 84 bytes: a double at 0, tags from 8 to 27, the graph kind at 32 and two
// 16-byte names at 52 and 68, the last ending exactly at 84. With DEFAULTS both window tags hold
// 0xFFFF/0xFFFF, the no-tag mark, so the reader must fall back to the tags at 12 and 16.
std::vector<uint8_t> Graph(const char* view, const char* object, double divisions, bool defaults) {
    std::vector<uint8_t> r(84, 0);
    StoreF64(r, 0, divisions);
    StoreTag(r, 8, 5, 1);
    StoreTag(r, 12, 2, 30);  // default max
    StoreTag(r, 16, 2, 31);  // default min
    if (defaults) {
        StoreTag(r, 20, 0xFFFF, 0xFFFF);
        StoreTag(r, 24, 0xFFFF, 0xFFFF);
    } else {
        StoreTag(r, 20, 2, 40);
        StoreTag(r, 24, 2, 41);
    }
    StoreU16(r, 32, 2);
    StoreText(r, 52, view, 16);
    StoreText(r, 68, object, 16);
    return r;
}

// One chart record of 284 bytes; the plot's name fills the last 16. Bytes not stored here stay
// zero, so a new field needs its offset checked against the neighbours.
std::vector<uint8_t> Plot(const char* name, double y_min, double y_max, uint16_t intpol) {
    std::vector<uint8_t> r(284, 0);
    StoreF64(r, 0, 0.0);
    StoreF64(r, 8, 100.0);
    StoreF64(r, 16, y_min);
    StoreF64(r, 24, y_max);
    StoreU16(r, 40, 1);
    StoreU16(r, 42, 3);
    StoreU16(r, 52, intpol);
    StoreText(r, 268, name, 16);
    return r;
}

// Joins records without padding. The parts must have the record length that MakeTable is given, or
// later records start at wrong offsets.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The tables are linked by names: CHART1's header carries VIEW1 and PUMP and so belongs to the
// first graph, while VIEW2/OVEN has no chart. The header of LIMITS names the plot HEAD. OTHER fits
// none of these and must not disturb the reading. BrokenFilesAreRefusedWithTheirName addresses
// GRAPHS by its position, so the order matters.
std::vector<ctwriter::CtTable> ServerTables() {
    std::vector<uint8_t> mailbox(4);
    StoreTag(mailbox, 0, 5, 1);
    std::vector<uint8_t> chart(104, 0);
    StoreText(chart, 56, "PUMP CHART", 16);
    StoreText(chart, 72, "VIEW1", 16);
    StoreText(chart, 88, "PUMP", 16);
    std::vector<uint8_t> band_header(16, 0);
    StoreText(band_header, 0, "HEAD", 16);
    std::vector<uint8_t> bands(52, 0);
    StoreTag(bands, 8, 0xFFFF, 0xFFFF);
    StoreTag(bands, 12, 0xFFFF, 0xFFFF);
    StoreF64(bands, 16, 50.0);
    StoreU16(bands, 24, 3);
    // The second band starts at 26, straight after the first, so its double lies at 42, which is
    // not a multiple of 8.
    StoreTag(bands, 26 + 8, 2, 60);
    StoreTag(bands, 26 + 12, 0xFFFF, 0xFFFF);
    StoreF64(bands, 26 + 16, 80.0);
    StoreU16(bands, 26 + 24, 5);
    return {
        MakeTable(1, "MAILBOX", {}, 4, mailbox),
        MakeTable(2, "GRAPHS", {}, 84,
                  Concat({Graph("VIEW1", "PUMP", 100.0, true), Graph("VIEW2", "OVEN", 10.9, false)})),
        MakeTable(3, "CHART1", chart, 284,
                  Concat({Plot("HEAD", 0.0, 120.0, 0x100), Plot("POWER", -5.0, 5.0, 0x500)})),
        MakeTable(4, "LIMITS", band_header, 26, bands),
        MakeTable(9, "OTHER", {1, 2, 3}, 1, {7}),
    };
}

TEST(KxgraphCt, ReadsGraphsChartsAndBandsInBothLayouts) {
    // The same tables must give the same configuration under each of these versions. The cast
    // keeps the braced list of one type, which the loop needs.
    for (uint16_t version : {ctwriter::CT_LAYOUT_WIDE, ctwriter::CT_LAYOUT_NARROW, uint16_t(0x0201)}) {
        SCOPED_TRACE(version);
        kxgraph::CtContents ct;
        std::string error;
        ASSERT_TRUE(kxgraph::ParseCtImage(ctwriter::CtImage(ServerTables(), version), "duoplot.ct", ct,
                                          error))
            << error;
        kxgraph::ChartServerConfig config;
        ASSERT_TRUE(kxgraph::ExtractChartServerConfig(ct, "duoplot.ct", config, error)) << error;
        EXPECT_EQ(config.command_mailbox.type, 5);
        EXPECT_EQ(config.command_mailbox.index, 1);
        ASSERT_EQ(config.graphs.size(), 2u);
        const kxgraph::GraphObject& g = config.graphs[0];
        EXPECT_EQ(kxgraph::NameText(g.view), "VIEW1");
        EXPECT_EQ(kxgraph::NameText(g.object), "PUMP");
        EXPECT_EQ(g.xwin_max.index, 30) << "both window tags no-tag: the defaults apply";
        EXPECT_EQ(g.xwin_min.index, 31);
        EXPECT_EQ(g.graph_kind, 2);
        ASSERT_TRUE(g.has_chart);
        EXPECT_EQ(g.chart.name, "PUMP CHART");
        ASSERT_EQ(g.chart.plots.size(), 2u);
        EXPECT_EQ(g.chart.plots[1].name, "POWER");
        EXPECT_EQ(g.chart.plots[1].intpol, 0x500);
        EXPECT_EQ(g.chart.plots[1].y_min, -5.0);
        // The two bands reach this plot through the name HEAD in the band table's header; POWER,
        // which no band table names, stays without bands.
        ASSERT_EQ(g.chart.plots[0].bands.size(), 2u);
        EXPECT_EQ(g.chart.plots[0].bands[1].limit, 80.0);
        EXPECT_EQ(g.chart.plots[0].bands[1].color, 5);
        EXPECT_EQ(g.chart.plots[0].bands[1].limit_tag.index, 60);
        EXPECT_TRUE(g.chart.plots[1].bands.empty());
        // This graph has window tags of its own, so 40 wins over the default 30.
        EXPECT_EQ(config.graphs[1].xwin_max.index, 40);
        EXPECT_EQ(config.graphs[1].division_value, 10.9);
        EXPECT_FALSE(config.graphs[1].has_chart);
    }
}

TEST(KxgraphCt, GlobalTableLookup) {
    // Three records of 8 bytes, a key at 0 and its tag at 4. Key 42 occurs twice, with tag indexes
    // 3 and 4, to settle which duplicate is returned.
    std::vector<uint8_t> records(24, 0);
    StoreU32(records, 0, 7);
    StoreTag(records, 4, 5, 9);
    StoreU32(records, 8, 42);
    StoreTag(records, 12, 5, 3);
    StoreU32(records, 16, 42);
    StoreTag(records, 20, 5, 4);
    testsupport::TempDir tmp("kxgraph_ct_test-");
    const std::filesystem::path dir = tmp.path();
    std::string path = (dir / "global.ct").string();
    ASSERT_EQ(ctwriter::WriteCtFile(path, {MakeTable(0, "GLOBAL", {}, 8, records)}), "");

    kxgraph::CtContents ct;
    std::string error;
    ASSERT_TRUE(kxgraph::ReadCtFile(path, ct, error)) << error;
    TagRef tag{};
    ASSERT_TRUE(kxgraph::FindGlobalTag(ct, 42, tag, error)) << error;
    EXPECT_EQ(tag.index, 3) << "the first record with the key";
    EXPECT_FALSE(kxgraph::FindGlobalTag(ct, 43, tag, error));

    // A record length of 12 is valid for the file format but not for the global table, so reading
    // succeeds and the lookup refuses. The old contents had key 42, so the failure also shows that
    // they no longer count.
    ASSERT_EQ(ctwriter::WriteCtFile(path, {MakeTable(0, "GLOBAL", {}, 12, std::vector<uint8_t>(12))}), "");
    ASSERT_TRUE(kxgraph::ReadCtFile(path, ct, error));
    EXPECT_FALSE(kxgraph::FindGlobalTag(ct, 42, tag, error));
    EXPECT_NE(error.find("12 bytes"), std::string::npos) << error;

    EXPECT_FALSE(kxgraph::ReadCtFile((dir / "missing.ct").string(), ct, error));
    EXPECT_NE(error.find("missing.ct"), std::string::npos) << error;
}

TEST(KxgraphCt, BrokenFilesAreRefusedWithTheirName) {
    std::vector<uint8_t> good = ctwriter::CtImage(ServerTables());
    // Changes one 32-bit word in a copy, leaving GOOD intact for the other cases. The first word
    // has the magic 0x5443 in its low half and the version in its high half: 0x03005444 spoils the
    // first, 0x03015443 the second.
    auto with_u32 = [&](size_t pos, uint32_t v) {
        auto m = good;
        StoreU32(m, pos, v);
        return m;
    };
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    // Two records of 80 bytes make 160, so the image is consistent and parses. The object name
    // would end at 84, beyond the record, and only the extraction can notice that.
    auto small_graphs = [&] {
        auto tables = ServerTables();
        tables[1].record_length = 80;
        tables[1].records.resize(160);
        return ctwriter::CtImage(tables);
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        bool parses;
    };
    // The table count is at 4 and index entries follow from 8, 28 bytes apart. A count of 1000
    // asks for 28000 bytes of index, far more than the image has; 0xFFFFFFFF asks for more than 32
    // bits can hold.
    const Case cases[] = {
        {"empty", {}, false},
        {"no magic", with_u32(0, 0x03005444), false},
        {"version 0x0301", with_u32(0, 0x03015443), false},
        {"index beyond the end", with_u32(4, 1000), false},
        {"table count that overflows", with_u32(4, 0xFFFFFFFFu), false},
        {"offset beyond the end", with_u32(8 + 12, 0x7FFFFFFF), false},
        {"record count beyond the end", with_u32(8 + 28 + 24, 0x10000000), false},
        {"data cut", cut(good.size() - 1), false},
        {"graph records too short", small_graphs(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kxgraph::CtContents ct;
        std::string error;
        bool parsed = kxgraph::ParseCtImage(c.image, "broken.ct", ct, error);
        EXPECT_EQ(parsed, c.parses) << error;
        if (parsed) {
            kxgraph::ChartServerConfig config;
            EXPECT_FALSE(kxgraph::ExtractChartServerConfig(ct, "broken.ct", config, error));
        }
        // Position 0 means that the message starts with the file's name, whichever of the two
        // steps refused it.
        EXPECT_EQ(error.rfind("broken.ct", 0), 0u) << error;
    }
}

}  // namespace
