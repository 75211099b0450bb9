// The shared CT container and record field table: the decoders of kxgraph
// and ctdump read every field where the table they are given puts it.
// test-link: kxgraphframes ctdumper
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ct_dump.h"
#include "ct_tables.h"
#include "ct_writer.h"
#include "formats/chart_records.h"
#include "formats/ct_layout.h"

namespace {

using formats::FieldSpec;
using formats::RecordSpec;

// A record layout with field NAME moved to the front and every other field
// shifted behind it, in order (a layout no shipped file has).
struct MovedRecord {
    // Kept in the same struct as the spec built from it, so the reordered list lives as long as
    // that spec does.
    std::vector<FieldSpec> fields;
    RecordSpec spec;
};

// Packs the offsets anew as a running sum of widths and ignores the shipped ones. With fields of
// 8, 2 and 16 bytes and the last one moved, the new offsets are 0 for it, then 16 and 24.
MovedRecord MoveToFront(const RecordSpec& shipped, const char* name) {
    MovedRecord moved;
    const FieldSpec& first = formats::Field(shipped, name);
    moved.fields.push_back(first);
    moved.fields.back().offset = 0;
    uint16_t next = first.width;
    for (const FieldSpec& f : shipped.fields) {
        // Recognises the field already placed by its address, so Field has to return an element of
        // shipped.fields itself; a copy would never match and the field would be listed twice.
        if (&f == &first) continue;
        moved.fields.push_back(f);
        moved.fields.back().offset = next;
        next = static_cast<uint16_t>(next + f.width);
    }
    // The record size stays the shipped one, which is why Image can use the same fixed record
    // sizes for both layouts.
    moved.spec = RecordSpec{shipped.what, shipped.size, moved.fields};
    return moved;
}

// Field writers through a layout.
void PutF64(const RecordSpec& s, std::vector<uint8_t>& r, const char* n, double v) {
    ctwriter::StoreF64(r, formats::Field(s, n).offset, v);
}
void PutU16(const RecordSpec& s, std::vector<uint8_t>& r, const char* n, uint16_t v) {
    ctwriter::StoreU16(r, formats::Field(s, n).offset, v);
}
void PutTag(const RecordSpec& s, std::vector<uint8_t>& r, const char* n, uint16_t t, uint16_t i) {
    ctwriter::StoreTag(r, formats::Field(s, n).offset, t, i);
}
void PutText(const RecordSpec& s, std::vector<uint8_t>& r, const char* n, const char* text) {
    // Looked up once because both values are needed: the offset says where the text goes, the
    // width how much room the field has.
    const FieldSpec& f = formats::Field(s, n);
    ctwriter::StoreText(r, f.offset, text, f.width);
}

// Members are initialised in the order they are declared, so the four moved records must stay
// above the table that reads their specs.
struct MovedTables {
    MovedRecord graph = MoveToFront(formats::GRAPH_RECORD, "view_name");
    MovedRecord chart = MoveToFront(formats::CHART_HEADER, "chart_name");
    MovedRecord plot = MoveToFront(formats::PLOT_RECORD, "plot_name");
    MovedRecord band = MoveToFront(formats::BAND_RECORD, "color");
    // Filled by position, so the order here must follow that of ChartRecordTable. The mailbox,
    // limits header and global records keep their shipped layout.
    formats::ChartRecordTable table{formats::MAILBOX_RECORD,
                                    graph.spec,
                                    chart.spec,
                                    plot.spec,
                                    formats::LIMITS_HEADER,
                                    band.spec,
                                    formats::GLOBAL_RECORD};
};

// One graph, its chart with one plot and a colour band, laid out by T.
std::vector<uint8_t> Image(const formats::ChartRecordTable& t) {
    // Each record starts from the defaults for its layout, then chosen fields are overwritten by
    // name. The same values therefore land at different offsets depending on T.
    std::vector<uint8_t> mailbox = formats::DefaultRecord(t.mailbox);
    PutTag(t.mailbox, mailbox, "tag", 5, 1);
    std::vector<uint8_t> graph = formats::DefaultRecord(t.graph);
    PutF64(t.graph, graph, "division_value", 50.0);
    // The same tag, 5:1, as in the mailbox table.
    PutTag(t.graph, graph, "mailbox_tag", 5, 1);
    PutTag(t.graph, graph, "xwin_max_tag", 2, 40);
    PutTag(t.graph, graph, "xwin_min_tag", 2, 41);
    PutU16(t.graph, graph, "graph_kind", 2);
    PutText(t.graph, graph, "view_name", "TESTSTAND");
    PutText(t.graph, graph, "object_name", "PUMPCURVES");
    std::vector<uint8_t> chart = formats::DefaultRecord(t.chart);
    PutText(t.chart, chart, "chart_name", "PUMP");
    // Repeats the view and object of the graph record, so both tables speak of one chart object;
    // the tests expect the decoded graph to have its chart.
    PutText(t.chart, chart, "view_name", "TESTSTAND");
    PutText(t.chart, chart, "object_name", "PUMPCURVES");
    std::vector<uint8_t> plot = formats::DefaultRecord(t.plot);
    PutF64(t.plot, plot, "x_max", 100.0);
    PutF64(t.plot, plot, "y_min", -2.5);
    PutF64(t.plot, plot, "y_max", 120.0);
    PutU16(t.plot, plot, "pen", 3);
    // The two bytes differ, so a value read in swapped order or one byte off does not compare
    // equal.
    PutU16(t.plot, plot, "intpol", 0x0402);
    PutText(t.plot, plot, "plot_name", "HEAD");
    std::vector<uint8_t> limits = formats::DefaultRecord(t.limits);
    // Same name as the plot above: this is how the band comes to be expected under that plot, with
    // colour 7.
    PutText(t.limits, limits, "plot_name", "HEAD");
    std::vector<uint8_t> band = formats::DefaultRecord(t.band);
    PutF64(t.band, band, "limit", 80.0);
    PutU16(t.band, band, "color", 7);
    // The chart and limits tables carry their own record as the table header and hold plots or
    // bands as records; the mailbox and graph tables have an empty header.
    return ctwriter::CtImage({
        ctwriter::MakeTable(formats::TABLE_MAILBOX, "MAILBOX", {}, 4, mailbox),
        ctwriter::MakeTable(formats::TABLE_GRAPHS, "GRAPHS", {}, 84, graph),
        ctwriter::MakeTable(formats::TABLE_CHART, "PUMP", chart, 284, plot),
        ctwriter::MakeTable(formats::TABLE_LIMITS, "HEAD", limits, 26, band),
    });
}

// The initial values differ from what Image writes, so a field that was not reached fails the
// comparison instead of passing by chance.
struct Decoded {
    std::string view, object, chart, plot;
    double x_max = 0, y_min = 0;
    uint16_t pen = 0, intpol = 0, color = 0;
    bool has_chart = false;
};

// Only the second step gets the record table; parsing the container does not depend on it. The
// checks are EXPECT because ASSERT needs a function returning void.
Decoded DecodeWithKxgraph(const std::vector<uint8_t>& image, const formats::ChartRecordTable& t) {
    kxgraph::CtContents ct;
    std::string error;
    EXPECT_TRUE(kxgraph::ParseCtImage(image, "duoplot.ct", ct, error)) << error;
    kxgraph::ChartServerConfig config;
    EXPECT_TRUE(kxgraph::ExtractChartServerConfig(ct, "duoplot.ct", config, error, t)) << error;
    Decoded d;
    // Returns what has been filled in so far when the counts are not exactly one, which also keeps
    // the indexing below within bounds.
    if (config.graphs.size() != 1) return d;
    const kxgraph::GraphObject& g = config.graphs[0];
    d.view = kxgraph::NameText(g.view);
    d.object = kxgraph::NameText(g.object);
    d.has_chart = g.has_chart;
    if (!g.has_chart || g.chart.plots.size() != 1) return d;
    d.chart = g.chart.name;
    const kxgraph::PlotInfo& p = g.chart.plots[0];
    d.plot = p.name;
    d.x_max = p.x_max;
    d.y_min = p.y_min;
    d.pen = p.pen;
    d.intpol = p.intpol;
    if (p.bands.size() == 1) d.color = p.bands[0].color;
    return d;
}

TEST(CtFormats, KxgraphDecodesEveryFieldWhereTheTableSays) {
    const MovedTables moved;
    // Holds pointers into moved, so that object has to outlive the loop. Each image is written and
    // read with the same table, and the expected values are the same for both.
    for (const formats::ChartRecordTable* t : {&formats::CHART_RECORDS, &moved.table}) {
        SCOPED_TRACE(t == &moved.table ? "moved layout" : "shipped layout");
        const Decoded d = DecodeWithKxgraph(Image(*t), *t);
        EXPECT_EQ(d.view, "TESTSTAND");
        EXPECT_EQ(d.object, "PUMPCURVES");
        // Ends the whole test, not just this round, since without a chart the checks below would
        // only report empty defaults.
        ASSERT_TRUE(d.has_chart);
        EXPECT_EQ(d.chart, "PUMP");
        EXPECT_EQ(d.plot, "HEAD");
        EXPECT_EQ(d.x_max, 100.0);
        EXPECT_EQ(d.y_min, -2.5);
        EXPECT_EQ(d.pen, 3);
        EXPECT_EQ(d.intpol, 0x0402);
        EXPECT_EQ(d.color, 7);
    }
    // The moved layout really differs: read with the shipped table, it is garbage.
    const Decoded wrong = DecodeWithKxgraph(Image(moved.table), formats::CHART_RECORDS);
    // The decoding itself must still succeed here, because DecodeWithKxgraph expects both steps to
    // return true; only the values may be wrong.
    EXPECT_NE(wrong.view, "TESTSTAND");
}

// A multiset keeps repeated lines, so a line printed twice in one dump and once in the other still
// counts as a difference. Text after the last newline is dropped: "b\na\na\nc" gives a, a, b.
std::multiset<std::string> SortedLines(const std::string& text) {
    std::multiset<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.insert(text.substr(start, end - start));
    return lines;
}

TEST(CtFormats, CtdumpPrintsEveryFieldWhereTheTableSays) {
    const MovedTables moved;
    const std::vector<uint8_t> image = Image(moved.table);
    std::string text;
    ASSERT_EQ(ctdump::DumpCtImage(image, "moved.ct", false, text, moved.table), "");
    for (const char* line :
         {"view_name = \"TESTSTAND\"\n", "object_name = \"PUMPCURVES\"\n", "[[chart]]\n",
          "chart_name = \"PUMP\"\n", "plot_name = \"HEAD\"\n", "x_max = 100.0\n", "y_min = -2.5\n",
          "intpol = 0x0402\n", "color = 7\n", "limit = 80.0\n"}) {
        // The newline at the end of each expected line pins the end of the value: "color = 7\n"
        // does not match a line with 70.
        EXPECT_NE(text.find(line), std::string::npos) << "missing " << line << "in\n" << text;
    }
    // The same configuration in the shipped layout prints the same lines
    // (fields come in the table's order, so compare them sorted).
    std::string shipped, moved_by_shipped;
    // Given the same file name as the moved image, so the name cannot cause a difference between
    // the dumps.
    ASSERT_EQ(ctdump::DumpCtImage(Image(formats::CHART_RECORDS), "moved.ct", false, shipped), "");
    EXPECT_EQ(SortedLines(text), SortedLines(shipped));
    ASSERT_EQ(ctdump::DumpCtImage(image, "moved.ct", false, moved_by_shipped), "");
    // The counterpart of the sorted comparison: the same moved bytes read without the moved table
    // give another text, so the table argument is what made the dumps agree.
    EXPECT_NE(moved_by_shipped, shipped);
}

TEST(CtFormats, ImageBoundsAreCheckedInSixtyFourBits) {
    // One wide table whose data ends exactly at the end of the file.
    std::vector<uint8_t> ok =
        ctwriter::CtImage({ctwriter::MakeTable(9, "T", {1, 2}, 2, {3, 4, 5, 6})});
    // Start of the only index entry; the cases below add the position of a field within the entry
    // to it.
    const std::size_t entry = formats::CtEntryPosition(formats::CtLayoutOf(0x0300), 0);
    struct Case {
        const char* what;
        std::size_t at;  // a u32 of the entry, or SIZE_MAX: cut the file by one byte
        // Ignored when nothing is stored, that is when the position is 0 or SIZE_MAX.
        uint32_t value;
        formats::CtImageStatus status;
    } cases[] = {
        {"as written", 0, 0, formats::CT_IMAGE_OK},
        {"cut by one byte", SIZE_MAX, 0, formats::CT_IMAGE_DATA_PAST_END},
        {"offset past the end", entry + 12, 0xFFFFFFF0u, formats::CT_IMAGE_DATA_PAST_END},
        {"header wraps round", entry + 16, 0xFFFFFFFFu, formats::CT_IMAGE_DATA_PAST_END},
        {"records wrap round", entry + 24, 0x80000001u, formats::CT_IMAGE_DATA_PAST_END},
        {"no data: lengths unchecked", entry + 12, 0, formats::CT_IMAGE_OK},
        {"table count past the end", 4, 2, formats::CT_IMAGE_INDEX_PAST_END},
        {"version 0x0301", 2, 0x00010301u, formats::CT_IMAGE_VERSION},  // count stays 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that one damaged field never carries over into the next.
        std::vector<uint8_t> image = ok;
        // Position 0 means leave the image as written, so only later positions are patched.
        // Cutting one byte is enough because the data ends exactly at the end of the file.
        if (c.at == SIZE_MAX)
            image.pop_back();
        else if (c.at != 0)
            formats::StoreU32(image.data() + c.at, c.value);
        formats::CtImageIndex index;
        EXPECT_EQ(formats::DecodeCtImage(image, index), c.status);
        if (c.status == formats::CT_IMAGE_DATA_PAST_END) {
            // The image has a single table, so the one reported must be number 0.
            EXPECT_EQ(index.bad_table, 0u);
        }
        // The case with offset 0 also decodes as OK but has no data to index, so the contents are
        // checked for the untouched image only.
        if (c.status == formats::CT_IMAGE_OK && c.at == 0) {
            ASSERT_EQ(index.tables.size(), 1u);
            // Looks at the last byte of the header and of the records, which shows that both
            // ranges reach their full length.
            EXPECT_EQ(index.tables[0].header[1], 2);
            EXPECT_EQ(index.tables[0].records[3], 6);
        }
    }
}

}  // namespace
