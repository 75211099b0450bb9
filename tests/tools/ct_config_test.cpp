// The chart configuration compiler: record bytes, defaults, table order,
// tag names, and errors that name the file, the line and the field.
// test-link: ctconfig
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "config/chart_model.h"
#include "ct_checks.h"
#include "ct_config.h"

namespace {

using ctconfig::CompileConfig;
using ctconfig::CompiledConfig;
using ctconfig::PlatformTags;

constexpr const char* kGraph = R"(
[[graphs]]
[[graphs.graph]]
view_name = "V"
object_name = "O"
)";

// Takes the first toml block after the marker heading, so the tested text is the one readers of
// the manual see. The 8 is the length of the opening fence with its line break (3 + 4 + 1). The
// search for the closing fence starts behind it, and neither fence is returned.
std::string ReadDocExample() {
    std::ifstream in(std::string(DUOPLOT_SOURCE_DIR) + "/docs/configuration.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    const std::string marker = "## A worked example";
    std::size_t start = doc.find("```toml\n", doc.find(marker));
    std::size_t end = doc.find("```\n", start + 8);
    return doc.substr(start + 8, end - start - 8);
}

// A failed compile is recorded with its error text but does not stop the test, because EXPECT_TRUE
// is not fatal. The caller still gets a config, possibly with no tables, so check the table count
// with ASSERT before indexing.
CompiledConfig Compile(const std::string& text, const PlatformTags* platform = nullptr) {
    CompiledConfig out;
    std::string error;
    EXPECT_TRUE(CompileConfig(text, "cfg.toml", platform, out, error)) << error;
    return out;
}

// Tests that need a platform share these counts and names. A count is one above the highest index,
// so float = 50 allows 2:0 to 2:49 and the error case with 2:50 is the first index refused. The
// name plant.toml reappears in the expected messages.
PlatformTags Platform() {
    PlatformTags platform;
    std::string error;
    EXPECT_TRUE(ctconfig::ParsePlatformTags(R"(
[variables]
KXAPP = "/srv"
[tags]
digital = 100
float = 50
mailbox = 4
[names]
"pump1.speed" = "2:15"
"line.cmd" = "5:3"
)",
                                            "plant.toml", platform, error))
        << error;
    return platform;
}

TEST(CtConfig, DocumentedExampleGivesTheTaskRecords) {
    CompiledConfig config = Compile(ReadDocExample());
    ASSERT_TRUE(config.has_task);
    ASSERT_TRUE(config.has_global);
    // Diagnostics that are not errors are let through; an entry with its error flag set fails the
    // test and is printed in its formatted form.
    for (const ctconfig::Diagnostic& d : ctconfig::CheckConfig(config, nullptr))
        EXPECT_FALSE(d.error) << ctconfig::FormatDiagnostic("doc", d);
    ASSERT_EQ(config.task_tables.size(), 4u);
    const auto& mailbox = config.task_tables[0];
    EXPECT_EQ(mailbox.type, duoplot::TABLE_MAILBOX);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mailbox.name), 7), "MAILBOX");
    // A mailbox record is one tag of four bytes: the type, then the index, each 16 bits with the
    // low byte first. Type 5 with index 0 therefore gives 5, 0, 0, 0.
    EXPECT_EQ(mailbox.records, (std::vector<uint8_t>{5, 0, 0, 0}));

    const auto& graphs = config.task_tables[1];
    ASSERT_EQ(graphs.type, duoplot::TABLE_GRAPHS);
    ASSERT_EQ(graphs.records.size(), duoplot::GRAPH_DEF_FILE_SIZE);
    duoplot::GraphDef graph;
    // The copy uses the record's size in the file, not sizeof, since that is all the vector is
    // known to hold. Copying also avoids reading a struct through a byte pointer that may not be
    // aligned for its doubles.
    std::memcpy(&graph, graphs.records.data(), duoplot::GRAPH_DEF_FILE_SIZE);
    EXPECT_EQ(graph.division_value, 100.0);
    EXPECT_EQ(graph.xwin_min_tag.type, 2);
    EXPECT_EQ(graph.xwin_min_tag.index, 10);
    EXPECT_EQ(graph.xwin_max_default_tag.type, 0xFFFF);  // absent: no tag
    EXPECT_EQ(graph.xpos_tag.index, 0xFFFF);
    EXPECT_EQ(graph.graph_kind, 2);
    EXPECT_EQ(graph.division_type, 5);
    // Comparing the whole field also checks the padding: 5 letters and 11 zero bytes make 16. A
    // string comparison would stop at the first zero and miss stray bytes after it.
    EXPECT_EQ(std::memcmp(graph.view_name, "PLANT\0\0\0\0\0\0\0\0\0\0\0", 16), 0);

    const auto& chart = config.task_tables[2];
    ASSERT_EQ(chart.type, duoplot::TABLE_CHART);
    ASSERT_EQ(chart.header.size(), duoplot::CHART_PART_SIZE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chart.name), 7), "REACTOR");
    duoplot::ChartDef chart_part;
    std::memcpy(&chart_part, chart.header.data(), duoplot::CHART_PART_SIZE);
    EXPECT_EQ(chart_part.xaxis_max, 100.0);
    EXPECT_EQ(chart_part.status_tag.type, 4);
    EXPECT_EQ(chart_part.draw_once, 0);
    EXPECT_STREQ(chart_part.object_name, "TREND1");
    ASSERT_EQ(chart.record_length, duoplot::PLOT_PART_SIZE);
    // Plot records lie back to back after the chart's header part, so two plots take twice the
    // record length. The checks below read the first one.
    ASSERT_EQ(chart.records.size(), 2 * duoplot::PLOT_PART_SIZE);
    duoplot::PlotDef plot;
    std::memcpy(&plot, chart.records.data(), duoplot::PLOT_PART_SIZE);
    EXPECT_EQ(plot.y_max, 250.0);
    EXPECT_EQ(plot.intpol, 0x0104);
    EXPECT_EQ(plot.set_count, 100);
    EXPECT_EQ(plot.set_x_tag.index, 100);
    EXPECT_EQ(plot.marker_tag.type, 0xFFFF);
    EXPECT_STREQ(plot.file_template, "temp%d.dat");
    EXPECT_EQ(plot.file_type, 2);
    EXPECT_STREQ(plot.plot_name, "TEMP");

    const auto& limits = config.task_tables[3];
    ASSERT_EQ(limits.type, duoplot::TABLE_LIMITS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(limits.header.data())), "TEMP");
    ASSERT_EQ(limits.records.size(), 3 * duoplot::COLOR_LIMIT_FILE_SIZE);
    duoplot::ColorLimit band;
    // Skipping one record length reads the second of the three bands, which also shows that the
    // records are packed without gaps.
    std::memcpy(&band, limits.records.data() + duoplot::COLOR_LIMIT_FILE_SIZE,
                duoplot::COLOR_LIMIT_FILE_SIZE);
    EXPECT_EQ(band.limit, 180.0);
    EXPECT_EQ(band.color, 14);  // amber
    EXPECT_EQ(band.limit_tag.index, 30);
    EXPECT_EQ(band.color_tag.type, 0xFFFF);

    ASSERT_EQ(config.global_tables.size(), 1u);
    EXPECT_EQ(config.global_tables[0].type, 0);
    EXPECT_EQ(config.global_tables[0].record_length, 8u);
    // One global key record is 8 bytes: the key 42 as four bytes with the low byte first, then the
    // tag 5:1 as two 16-bit values.
    EXPECT_EQ(config.global_tables[0].records, (std::vector<uint8_t>{42, 0, 0, 0, 5, 0, 1, 0}));
}

TEST(CtConfig, TablesFollowTheOrderOfTheText) {
    // The raw table of type 77 comes first and the mailbox second, so an order sorted by type or
    // by section kind would fail. The graph text is spliced in ahead of the chart because a chart
    // must find its graph earlier in the text.
    CompiledConfig config = Compile(std::string(R"(
[[table]]
type = 77
header = "0a0b"
record_length = 2
records = ["0102", "0304"]
[mailbox]
tag = "5:1"
)") + kGraph + R"(
[[chart]]
view_name = "V"
object_name = "O"
table_name = "C1"
[[chart.plot]]
plot_name = "P"
[[limits]]
plot_name = "P"
)");
    ASSERT_EQ(config.task_tables.size(), 5u);
    const uint16_t types[] = {77, 1, 2, 3, 4};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(config.task_tables[i].type, types[i]) << i;
    EXPECT_EQ(config.task_tables[0].header, (std::vector<uint8_t>{10, 11}));
    // Two records of two bytes each are joined without separators: "0102" and "0304" become 1, 2,
    // 3, 4.
    EXPECT_EQ(config.task_tables[0].records, (std::vector<uint8_t>{1, 2, 3, 4}));
    // Building the string from a bare pointer stops at the first zero byte, which works here
    // because "C1" does not fill the name field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(config.task_tables[3].name)), "C1");
    EXPECT_FALSE(config.has_global);
}

TEST(CtConfig, TagsByNumberTypeNameAndPlatformName) {
    PlatformTags platform = Platform();
    // Each entry writes a tag in another way: a platform name, a type name with an index, "none",
    // and numbers in hex or decimal. The last tag, 0:60, passes because the platform has 100
    // digital tags; 2:60 would be refused, as there are only 50 float tags.
    CompiledConfig config = Compile(R"(
[mailbox]
tag = "line.cmd"
[[graphs]]
[[graphs.graph]]
mailbox_tag = "mailbox:3"
xpan_tag = "pump1.speed"
xzoom_tag = "none"
xpos_tag = "0xFFFF:0x0FFF"
mode_tag = "0:60"
)",
                     &platform);
    // The name line.cmd stands for 5:3 in the platform file, so the record is the same as if the
    // numbers had been written.
    EXPECT_EQ(config.task_tables[0].records, (std::vector<uint8_t>{5, 0, 3, 0}));
    duoplot::GraphDef graph;
    std::memcpy(&graph, config.task_tables[1].records.data(), duoplot::GRAPH_DEF_FILE_SIZE);
    EXPECT_EQ(graph.mailbox_tag.type, 5);
    EXPECT_EQ(graph.xpan_tag.type, 2);
    EXPECT_EQ(graph.xpan_tag.index, 15);
    EXPECT_EQ(graph.xzoom_tag.type, 0xFFFF);
    // Type 0xFFFF means no tag, yet the index written beside it must survive. Replacing it with
    // 0xFFFF would change the record's bytes.
    EXPECT_EQ(graph.xpos_tag.index, 0x0FFF);
    EXPECT_EQ(graph.mode_tag.index, 60);
}

TEST(CtConfig, RawFormsAndReservedBytes) {
    // The reserved28 line continues the graph entry left open by the shared text. The object name
    // is given as the byte 4f, which is "O", so the chart still matches its graph: the match works
    // on the resulting bytes, not on how they were written.
    CompiledConfig config = Compile(std::string(kGraph) + R"(
reserved28 = "01 02 03 04"
[[chart]]
view_name = "V"
object_name = { hex = "4f" }
reserved0 = "ff"
chart_name = { hex = "e9 41" }
[[chart.plot]]
x_min = { hex = "010000000000f87f" }
x_max = 3
set_count = -2
file_template = { hex = "41" }
)");
    duoplot::GraphDef graph;
    std::memcpy(&graph, config.task_tables[0].records.data(), duoplot::GRAPH_DEF_FILE_SIZE);
    EXPECT_EQ(graph.reserved28[3], 4);
    const auto& chart = config.task_tables[1];
    EXPECT_EQ(chart.header[0], 0xFF);
    // reserved0 was given a single byte, ff. The bytes of the field that were not given are filled
    // with zero.
    EXPECT_EQ(chart.header[1], 0);
    EXPECT_EQ(chart.header[56], 0xE9);
    EXPECT_EQ(chart.name[0], 0xE9);  // the default table name follows chart_name's bytes
    duoplot::PlotDef plot;
    std::memcpy(&plot, chart.records.data(), duoplot::PLOT_PART_SIZE);
    // A NaN never compares equal, not even to itself, so isnan is the usable check. The next line
    // then tests the lowest byte: the hex form ends in f87f but starts with 01, and that payload
    // bit would be lost if the value were replaced by a standard NaN.
    EXPECT_TRUE(std::isnan(plot.x_min));
    EXPECT_EQ(chart.records[0], 1);
    // A whole number without a decimal point is accepted for a floating-point field.
    EXPECT_EQ(plot.x_max, 3.0);
    EXPECT_EQ(plot.set_count, -2);
    EXPECT_STREQ(plot.file_template, "A");
}

TEST(CtConfig, ErrorsNameFileLineColumnFieldAndFix) {
    PlatformTags platform = Platform();
    struct Case {
        std::string text;
        bool with_platform;
        // The complete expected message, or just its beginning when it ends in a space. The
        // comparison in the loop relies on that marker, so do not let a complete message end in a
        // space.
        std::string error;
    };
    const std::string graph_and_chart = std::string(kGraph) + "[[chart]]\nview_name = \"V\"\nobject_name = \"O\"\n";
    // Positions point at the value when the value is wrong, and at the key when the key is
    // unknown. For example, "view_name = " is 12 characters long, so its value is reported at
    // column 13. Length cases go one past the limit: 17 letters for a 16-byte name, and 128 for a
    // template that holds 127. A missing key in an inline table is reported at the table's opening
    // brace.
    const Case cases[] = {
        {std::string(kGraph) + "xpan_tg = \"1:1\"\n", false,
         "cfg.toml:6:1: error: graphs[0].graph[0].xpan_tg: unknown key (fix: did you mean xpan_tag?)"},
        {"mailboxes = 1\n", false, "cfg.toml:1:1: error: mailboxes: unknown key (fix: did you mean mailbox?)"},
        {std::string(kGraph) + "[[graphs.graph]]\nview_name = \"ABCDEFGHIJKLMNOPQ\"\n", false,
         "cfg.toml:7:13: error: graphs[0].graph[1].view_name: \"ABCDEFGHIJKLMNOPQ\" is longer than 16 bytes (fix: shorten it to 16 bytes)"},
        {graph_and_chart + "[[chart.plot]]\nfile_template = \"" + std::string(128, 'x') + "\"\n",
         false,
         "cfg.toml:10:17: error: chart[0].plot[0].file_template: \"" + std::string(128, 'x') +
             "\" is longer than 127 bytes (fix: shorten it to 127 bytes)"},
        {graph_and_chart + "[[chart.plot]]\nset_x_tag = \"2:50\"\n", true,
         "cfg.toml:10:13: error: chart[0].plot[0].set_x_tag: tag 2:50 out of range (the platform has 50 float tags) (fix: use an index below 50, or raise float in [tags] of plant.toml)"},
        {"[mailbox]\ntag = \"9:1\"\n", false,
         "cfg.toml:2:7: error: mailbox.tag: \"9:1\" is not a tag: TYPE 0..5 or a type name, INDEX 0..65535 (fix: write e.g. \"2:15\" or \"float:15\")"},
        {"[mailbox]\ntag = \"1:65536\"\n", false,
         "cfg.toml:2:7: error: mailbox.tag: \"1:65536\" is not a tag: TYPE 0..5 or a type name, INDEX 0..65535 (fix: write e.g. \"2:15\" or \"float:15\")"},
        {"[mailbox]\ntag = \"pump1.speed\"\n", false,
         "cfg.toml:2:7: error: mailbox.tag: tag name \"pump1.speed\" needs a platform file (--platform) (fix: give the platform file with --platform, or write the tag as \"TYPE:INDEX\")"},
        {"[mailbox]\ntag = \"pump2\"\n", true,
         "cfg.toml:2:7: error: mailbox.tag: tag name \"pump2\" is not in [names] of plant.toml (fix: add it to [names] of plant.toml, or write the tag as \"TYPE:INDEX\")"},
        {"[mailbox]\ntag = 5\n", false,
         "cfg.toml:2:7: error: mailbox.tag: expected a tag \"TYPE:INDEX\" or a tag name (fix: write the tag as a quoted text, e.g. \"2:15\")"},
        {std::string(kGraph) + "[[chart]]\nview_name = \"V\"\nobject_name = \"X\"\n", false,
         "cfg.toml:7:13: error: chart[0].view_name: view \"V\" and object \"X\" match no graph before this chart (fix: add a [[graphs.graph]] with these view_name and object_name before the chart, or correct the names)"},
        {"[[chart]]\nview_name = \"V\"\nobject_name = \"O\"\n" + std::string(kGraph), false,
         "cfg.toml:2:13: error: chart[0].view_name: view \"V\" and object \"O\" match no graph before this chart (fix: add a [[graphs.graph]] with these view_name and object_name before the chart, or correct the names)"},
        {graph_and_chart + "[[chart.plot]]\npen = 70000\n", false,
         "cfg.toml:10:7: error: chart[0].plot[0].pen: 70000 out of range 0..65535 (fix: give a value in 0..65535)"},
        {graph_and_chart + "[[chart.plot]]\nset_count = -40000\n", false,
         "cfg.toml:10:13: error: chart[0].plot[0].set_count: -40000 out of range -32768..32767 (fix: give a value in -32768..32767)"},
        {graph_and_chart + "[[chart.plot]]\nx_min = \"1\"\n", false,
         "cfg.toml:10:9: error: chart[0].plot[0].x_min: expected a number (fix: write the number without quotes, e.g. 100.0)"},
        {graph_and_chart + "reserved10 = \"123\"\n", false,
         "cfg.toml:9:14: error: chart[0].reserved10: odd number of hex digits (fix: write each byte as two hex digits, e.g. \"01ff\")"},
        {graph_and_chart + "reserved10 = \"010203\"\n", false,
         "cfg.toml:9:14: error: chart[0].reserved10: longer than the field's 2 bytes (fix: give at most 2 bytes)"},
        {"[mailbox]\ntable_name = \"ABCDEFGHIJK\"\n", false,
         "cfg.toml:2:14: error: mailbox.table_name: longer than 10 bytes (fix: shorten it to 10 bytes)"},
        {"[[table]]\nrecord_length = 2\nrecords = [\"01\"]\n", false,
         "cfg.toml:3:12: error: table[0].records[0]: 1 bytes, record_length is 2 (fix: give every record exactly record_length bytes)"},
        {"[[table]]\nheader = \"01\"\nno_data = true\n", false,
         "cfg.toml:3:11: error: table[0].no_data: a table without data cannot have a header or records (fix: leave out header and records, or no_data)"},
        {"[global]\nkeys = [{ key = 42, tag = \"5:1\", other = 1 }]\n", false,
         "cfg.toml:2:34: error: global.keys[0].other: unknown key (fix: use one of the keys of this section in docs/configuration.md)"},
        {"[global]\nkeys = [{ tag = \"5:1\" }]\n", false, "cfg.toml:2:9: error: global.keys[0].key: missing (fix: write { key = 42, tag = \"5:1\" })"},
        {"chart = 3\n", false, "cfg.toml:1:9: error: chart: expected entries [[chart]] (fix: write each entry as a section [[chart]])"},
        {"[mailbox]\ntag = \"5:1\n", false,
         "cfg.toml:2:11: error: TOML syntax: Error while parsing string: unescaped control characters other "
         "than TAB (U+0009) are explicitly prohibited (fix: correct the TOML at this place (a text needs its "
         "closing quote on the same line))"},
        // Code points that used to reach undefined behaviour in the TOML parser.
        {"D\xc3\xbcse = 1\n", false, "cfg.toml:1:2: error: TOML syntax: "},
        {"type0\xc3\x93 = nt = 1\n", false, "cfg.toml:1:6: error: TOML syntax: "},
        {"s = \"\"\"\\\n\xc2\xa7\"\"\"\n", false, "cfg.toml:1:1: error: s: unknown key (fix: use one of the keys of this section in docs/configuration.md)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CompiledConfig out;
        std::string error;
        EXPECT_FALSE(CompileConfig(c.text, "cfg.toml", c.with_platform ? &platform : nullptr, out, error));
        // Cases that end in a space are compared by prefix, because the wording after it comes
        // from the TOML parser and is not fixed here. Position and kind of error are still
        // checked.
        if (c.error.back() == ' ')
            EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        else
            EXPECT_EQ(error, c.error);
        // A refused text must not leave task tables behind in the output, even where valid
        // sections such as the graph came before the error.
        EXPECT_TRUE(out.task_tables.empty());
    }
}

TEST(CtConfig, PlatformFileErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    constexpr Case cases[] = {
        {"[tags]\ndigital = -1\n", "p.toml:2: tags.digital must be 0 .. 65535, not -1"},
        {"[tags]\ncolour = 5\n", "p.toml:2: unknown key 'colour' in [tags]"},
        {"[names]\n\"a.b\" = \"7:1\"\n", "p.toml:2: names.a.b must be a tag reference \"TYPE:INDEX\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh object for each case keeps one text's entries from reaching the next.
        PlatformTags platform;
        std::string error;
        EXPECT_FALSE(ctconfig::ParsePlatformTags(c.text, "p.toml", platform, error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
