// The chart configuration loader: every fatal message, reached by a minimal
// file, and what a successful load builds.
// test-link: ctwriter
#include "config/loader.h"

#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config/chart_model.h"
#include "config/trigger_table.h"
#include "engine/graphics_link.h"
#include "frame/messages.h"
#include "frame/tag_values.h"
#include "frame/task.h"
#include "loader_ct.h"
#include "loader_fixture.h"

namespace duoplot::test {
namespace {

// STATEMENT's text as a regular expression matching it literally.
std::string Literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A backslash goes in front of each character that has a meaning in a regular expression.
        // "{KXDOMAIN}" becomes "\{KXDOMAIN\}", so the braces are not read as a repeat count.
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

// Patches a u32 of a CT index entry (wide layout) in a written file.
void PatchEntry(const std::string& path, uint32_t table, uint32_t field_offset, uint32_t value) {
    // Opening for reading and writing together keeps the file's contents; an output stream alone
    // would empty it first.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    // The wide layout has an 8-byte file header and 28-byte entries. The record count of table 3
    // is thus at 8 + 28 * 3 + 24 = 116.
    f.seekp(8 + 28 * table + field_offset);
    uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    f.write(reinterpret_cast<const char*>(b), 4);
}
// The last u32 of a wide entry, after the offset at 12, the header length at 16 and the record
// length at 20.
constexpr uint32_t ENTRY_RECORD_COUNT = 24;

// Overwrites the u32 table count at byte 4 of the wide header and leaves the index as it is.
// Raising it from 4 to 5 in a file of four tables without data puts entry 4 at byte 120, exactly
// where that file ends.
void PatchTableCount(const std::string& path, uint32_t count) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4);
    uint8_t b[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)};
    f.write(reinterpret_cast<const char*>(b), 4);
}

// Gives an index entry with nothing behind it. A table type the loader needs data from stops it
// with CTHEADER, while a foreign type is passed over.
ctwriter::CtTable NoDataTable(uint16_t type) {
    ctwriter::CtTable t = ctwriter::MakeTable(type, "EMPTY", {}, 0, {});
    t.no_data = true;
    return t;
}

// Runs the chart loader on small configuration files. A test describes tables in a CtConfig,
// Write() puts them where the task looks for its file, and LoadChartConfiguration either fills the
// globals g_charts, g_triggers and g_link or ends the process. Successful loads therefore run in
// the test process, where the globals can be inspected, and failing ones in a child through
// ExpectFatal(). The order of the tables in a file is part of each case, because the loader works
// through them in sequence and a table can use just what came before it.
class LoaderTest : public LoaderFixture {
protected:
    // Writes CONFIG as the task's file; fails the test when it cannot.
    void Write(const CtConfig& config, uint16_t version = ctwriter::CT_LAYOUT_WIDE) {
        ASSERT_EQ(config.Write(CtPath(), version), "");
    }
    // Loads in a child and expects exit code 1 after the console line MESSAGE.
    void ExpectFatal(const std::string& message) {
        // The child sends the console to stderr, where the death test can match it. If the loader
        // returns, exit(0) makes the code check fail. The newline after the message means that it
        // must end its line, so a message with further text behind it does not match.
        EXPECT_EXIT(
            {
                ConsoleToStderr();
                LoadChartConfiguration(g_task);
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), Literal(message) + "\n");
    }
    // The index is not checked here, so a test should assert g_charts.count first.
    const ChartDef& Chart(uint32_t c) { return g_charts.charts[c]; }
    // The kinds registered for TAG, in chain order; empty when not watched.
    std::vector<uint32_t> KindsOf(TagRef tag) {
        std::vector<uint32_t> kinds;
        uint32_t k = 0;
        if (!FindTriggerTag(g_triggers.tags, g_triggers.tag_count, tag, &k)) return kinds;
        // first[k] is the index of the tag's first entry, and next leads on from there. A next of
        // 0 ends the chain, which works because entry 0 belongs to the mailbox, registered first,
        // and does not follow another entry. The end is tested after the push, so a chain of one
        // entry is returned too.
        for (uint32_t e = g_triggers.first[k];; e = g_triggers.entries[e].next) {
            kinds.push_back(g_triggers.entries[e].kind);
            if (g_triggers.entries[e].next == 0) break;
        }
        return kinds;
    }
};

TEST_F(LoaderTest, MissingOrForeignFileStopsWithNoct) {
    ExpectFatal("NOCT <{KXDOMAIN}/ct/duoplot.ct>");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the child loads it. It fails on the magic, and the message is the same as for a missing
    // file.
    std::ofstream(CtPath()) << "not a configuration table";
    ExpectFatal("NOCT <{KXDOMAIN}/ct/duoplot.ct>");
}

TEST_F(LoaderTest, ThreeTablesStopWithNoTriggersAnEmptyLimitTableMakesItLoad) {
    CtConfig config;
    config.Mailbox().Graphs({MakeGraph("VIEW", "OBJ")}).Chart(MakeChart("CHART1", "VIEW", "OBJ"), {MakePlot("P1")});
    Write(config);
    ExpectFatal("NOTRIGGERS");
    // The chart and its plot stay as they were. The added table holds no limits and just raises
    // the number of tables from three to four.
    config.EmptyLimits();
    Write(config);
    LoadChartConfiguration(g_task);
    EXPECT_EQ(g_charts.count, 1u);
}

// Each row: a file that reaches one fatal message of the loader. "CTTRIGGER"
// of the mailbox has no row: no file reaches it, because registering the
// mailbox as a trigger comes right after it passed the same rt_get_tag_types
// check whose failure is "MBX_ERROR".
TEST_F(LoaderTest, EveryFatalMessageIsReachedByAMinimalFile) {
    struct Case {
        const char* name;
        std::function<void(CtConfig&)> build;
        // Runs after Write() because it changes bytes in the finished file, for faults that the
        // table builder would not produce itself. An empty function means no patch.
        std::function<void(const std::string&)> patch;  // applied to the written file
        std::string message;
    };
    // Used where the plot itself is not the point, so that a chart gets past the NOPLOT check.
    const std::vector<PlotDef> one_plot = {MakePlot("P1")};
    auto graphs = [](CtConfig& c) { c.Graphs({MakeGraph("VIEW", "OBJ")}); };
    const Case cases[] = {
        {"index entry beyond the file",
         [](CtConfig& c) { for (int i = 0; i < 4; ++i) c.Table(NoDataTable(7)); },
         [](const std::string& p) { PatchTableCount(p, 5); }, "CTINDEX"},
        {"second mailbox table",
         [&](CtConfig& c) { c.Mailbox().Mailbox().EmptyLimits().EmptyLimits(); }, nullptr, "MBX_MANY"},
        {"mailbox table without records",
         [&](CtConfig& c) {
             // The second number of CTRECORD is the record that could not be read. This table has
             // no records, so record 0 is already missing; in the graph case further down, a count
             // patched from 1 to 2 makes it record 1.
             c.Table(ctwriter::MakeTable(TABLE_MAILBOX, "MAILBOX", {}, 4, {}));
             // Empty limit tables fill the file up to four tables. With three, the file would be
             // one that stops with NOTRIGGERS anyway, and the case would not isolate its own
             // message.
             c.EmptyLimits().EmptyLimits().EmptyLimits();
         },
         nullptr, "CTRECORD <1> <0>"},
        {"mailbox of long type",
         [&](CtConfig& c) { c.Mailbox({4, 5}).EmptyLimits().EmptyLimits().EmptyLimits(); }, nullptr,
         "MBX_ERROR <DUOPLOT>"},
        {"mailbox record of two bytes: the index stays no-tag",
         [&](CtConfig& c) {
             c.Table(ctwriter::MakeTable(TABLE_MAILBOX, "MAILBOX", {}, 2, {TASK_MAILBOX.type, 0}));
             c.EmptyLimits().EmptyLimits().EmptyLimits();
         },
         nullptr, "MBX_ERROR <DUOPLOT>"},
        {"mailbox no-tag",
         [&](CtConfig& c) { c.Mailbox(NONE).EmptyLimits().EmptyLimits().EmptyLimits(); }, nullptr,
         "MBX_ERROR <DUOPLOT>"},
        {"graph record beyond the file",
         [&](CtConfig& c) { c.Mailbox().EmptyLimits().EmptyLimits(); graphs(c); },
         [](const std::string& p) { PatchEntry(p, 3, ENTRY_RECORD_COUNT, 2); }, "CTRECORD <2> <1>"},
        {"chart table without data",
         [&](CtConfig& c) { c.Mailbox(); graphs(c); c.Table(NoDataTable(TABLE_CHART)).EmptyLimits(); },
         nullptr, "CTHEADER"},
        {"chart without plots",
         [&](CtConfig& c) { c.Mailbox(); graphs(c); c.Chart(MakeChart("CHART1", "VIEW", "OBJ"), {}).EmptyLimits(); },
         nullptr, "NOPLOT <CHART1>"},
        {"chart of 132 plots",
         [&](CtConfig& c) {
             c.Mailbox();
             graphs(c);
             // 132 is one more than MAX_LINK_PLOTS. A chart of exactly 131 plots loads, as
             // TheLargestChartsLoad shows.
             c.Chart(MakeChart("CHART1", "VIEW", "OBJ"), std::vector<PlotDef>(132, MakePlot("P"))).EmptyLimits();
         },
         nullptr, "CHPLOTS <CHART1> <132>"},
        {"chart naming no graph",
         [&](CtConfig& c) { c.Mailbox(); graphs(c); c.Chart(MakeChart("CHART1", "VIEW", "OTHER"), one_plot).EmptyLimits(); },
         nullptr, "NOGRAPH <CHART1>"},
        {"chart before any graph table",
         [&](CtConfig& c) { c.Mailbox().Chart(MakeChart("CHART1", "VIEW", "OBJ"), one_plot); graphs(c); c.EmptyLimits(); },
         nullptr, "NOGRAPH <CHART1>"},
        {"graph of another mailbox",
         [&](CtConfig& c) {
             // View and object match the chart, so the graph is found; its mailbox {5, 2} then
             // differs from the task's own.
             c.Mailbox().Graphs({MakeGraph("VIEW", "OBJ", {5, 2})});
             c.Chart(MakeChart("CHART1", "VIEW", "OBJ"), one_plot).EmptyLimits();
         },
         nullptr, "DIFF_MBX <CHART1>"},
        {"chart before the mailbox table",
         [&](CtConfig& c) {
             // The task's mailbox is still unknown when the chart is reached, so the graph's valid
             // mailbox has nothing to agree with. The mailbox table behind it comes too late.
             c.Graphs({MakeGraph("VIEW", "OBJ")}).Chart(MakeChart("CHART1", "VIEW", "OBJ"), one_plot).Mailbox().EmptyLimits();
         },
         nullptr, "DIFF_MBX <CHART1>"},
        {"chart before the mailbox table, graph without mailbox",
         [&](CtConfig& c) {
             // Here both sides are without a mailbox at the time of the comparison. Two missing
             // tags must not count as equal, or the chart would load with no mailbox to be reached
             // by.
             c.Graphs({MakeGraph("VIEW", "OBJ", NONE)}).Chart(MakeChart("CHART1", "VIEW", "OBJ"), one_plot);
             c.Mailbox().EmptyLimits();
         },
         nullptr, "DIFF_MBX <CHART1>"},
        {"division type 4",
         [&](CtConfig& c) {
             GraphDef g = MakeGraph("VIEW", "OBJ");
             g.division_type = 4;
             c.Mailbox().Graphs({g}).Chart(MakeChart("CHART1", "VIEW", "OBJ"), one_plot).EmptyLimits();
         },
         nullptr, "CHDIVTYPE <CHART1>"},
        {"negative division value",
         [&](CtConfig& c) {
             c.Mailbox().Graphs({MakeGraph("VIEW", "OBJ", TASK_MAILBOX, -1.0)});
             c.Chart(MakeChart("CHART1", "VIEW", "OBJ"), one_plot).EmptyLimits();
         },
         nullptr, "CHDIVVALUE <CHART1>"},
        {"division value beyond 16 bits",
         [&](CtConfig& c) {
             // The limit is tested on the value as given, before its fraction is cut. 65535.5
             // would become 65535, which is allowed, but it is refused; 65535.0 loads.
             c.Mailbox().Graphs({MakeGraph("VIEW", "OBJ", TASK_MAILBOX, 65535.5)});
             c.Chart(MakeChart("CHART1", "VIEW", "OBJ"), one_plot).EmptyLimits();
         },
         nullptr, "CHDIVVALUE <CHART1>"},
        {"division value NaN",
         [&](CtConfig& c) {
             // Comparisons with NaN are false, so a check written as "below 0 or above the
             // maximum" would let it through. The range test has to be one that NaN fails.
             c.Mailbox().Graphs({MakeGraph("VIEW", "OBJ", TASK_MAILBOX, std::nan(""))});
             c.Chart(MakeChart("CHART1", "VIEW", "OBJ"), one_plot).EmptyLimits();
         },
         nullptr, "CHDIVVALUE <CHART1>"},
        {"plot record beyond the file",
         [&](CtConfig& c) { c.Mailbox().EmptyLimits(); graphs(c); c.Chart(MakeChart("CHART1", "VIEW", "OBJ"), one_plot); },
         [](const std::string& p) { PatchEntry(p, 3, ENTRY_RECORD_COUNT, 2); }, "CTRECORD <<?%u>> <<?%u>>"},
        {"limit table without data",
         [&](CtConfig& c) { c.Mailbox(); graphs(c); c.Chart(MakeChart("CHART1", "VIEW", "OBJ"), one_plot); c.Table(NoDataTable(TABLE_LIMITS)); },
         nullptr, "CTHEADER"},
        {"limit record beyond the file",
         [&](CtConfig& c) {
             // The order makes the limit table number 3, which is the index the patch uses. Moving
             // a table here means changing that number as well.
             c.Mailbox();
             graphs(c);
             c.Chart(MakeChart("CHART1", "VIEW", "OBJ"), one_plot).Limits("P1", {MakeLimit(1.0, 3)});
         },
         [](const std::string& p) { PatchEntry(p, 3, ENTRY_RECORD_COUNT, 2); }, "CTRECORD <<?%u>> <<?%u>>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CtConfig config;
        c.build(config);
        Write(config);
        // The patch works on the file just written and must come before the child starts, since
        // the child reads the file from disk.
        if (c.patch) c.patch(CtPath());
        ExpectFatal(c.message);
    }
}

TEST_F(LoaderTest, ARecordCountBeyondMemoryStopsWithNoMemory) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reserves a very large address range for its own records, far beyond the limit
    // set below.
    GTEST_SKIP() << "an address-space limit cannot be combined with the address sanitizer";
#else
    CtConfig config;
    // The graph table comes last so that its index is 3, the entry patched next.
    config.Mailbox().EmptyLimits().EmptyLimits().Graphs({MakeGraph("VIEW", "OBJ")});
    Write(config);
    PatchEntry(CtPath(), 3, ENTRY_RECORD_COUNT, 0xFFFFFFFFu);  // 4 G graph records
    // The limit is set in the child, so the test process keeps its own. With 8 GiB of address
    // space, 0xFFFFFFFF graph records cannot be allocated on any machine, however much memory it
    // has; without the limit the outcome could depend on the system's overcommit.
    EXPECT_EXIT(
        {
            ConsoleToStderr();
            rlimit limit;
            limit.rlim_cur = limit.rlim_max = rlim_t(8) << 30;
            setrlimit(RLIMIT_AS, &limit);
            LoadChartConfiguration(g_task);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "NOMEMORY\n");
#endif
}

class NoGraphTaskTest : public LoaderTest {
protected:
    // The constructor runs before SetUp, so the flag already has its value when the fixture's
    // SetUp runs. Setting it in the test body would be too late for that.
    NoGraphTaskTest() { with_graph_task = false; }
};

TEST_F(NoGraphTaskTest, LinkWithoutGraphTaskStopsWithTheKernelCode) {
    // The configuration itself is the same kind that loads elsewhere in these tests, so the stop
    // comes from linking to the graphics side. The number in DPINIT tells this fault from the
    // missing mailbox below, which gives 505.
    Write(OneChartConfig({MakePlot("P1")}));
    ExpectFatal("DPINIT <" + std::to_string(KX_ENOTASK + 400) + ">");
}

class NoGlobalTableTest : public LoaderTest {
protected:
    NoGlobalTableTest() { with_global_table = false; }
};

TEST_F(NoGlobalTableTest, LinkWithoutGraphMailboxStopsWith505) {
    Write(OneChartConfig({MakePlot("P1")}));
    ExpectFatal("DPINIT <505>");
}

TEST_F(LoaderTest, OneChartOfOnePlotBuildsTheModel) {
    PlotDef plot = MakePlot("P1");
    plot.y_min = -20.0;
    plot.y_max = 80.0;
    plot.pen = 3;
    plot.visible = 1;
    // The division value has a fraction on purpose: 10.9 is kept as it is in division_value, but
    // cut to 10 for divisions, not rounded to 11.
    Write(OneChartConfig({plot}, 10.9));
    LoadChartConfiguration(g_task);

    ASSERT_EQ(g_charts.count, 1u);
    const ChartDef& c = Chart(0);
    EXPECT_EQ(NameText(c.chart_name), "CHART1");
    EXPECT_EQ(c.division_value, 10.9);
    EXPECT_EQ(c.divisions, 10);
    EXPECT_EQ(c.view_width, 10u);
    EXPECT_EQ(c.plot_count, 1u);
    EXPECT_EQ(c.clients, nullptr);
    EXPECT_EQ(c.client_count, 0u);
    EXPECT_EQ(c.active, 0);
    EXPECT_EQ(c.mode_on, 1);  // no mode tag
    EXPECT_EQ(c.redraw, 0);
    EXPECT_EQ(c.draw_request, 1u);
    EXPECT_EQ(c.status, 0u);
    EXPECT_EQ(c.xzoom_width, 0u);
    EXPECT_EQ(c.xpan_offset, 0u);
    // No pan or zoom tag: pan 0, zoom 100, the whole range in view.
    EXPECT_EQ(c.ypan, 0.0);
    EXPECT_EQ(c.yzoom, 100.0);

    const PlotDef& p = c.plots[0];
    EXPECT_EQ(p.chart_index, 0u);
    EXPECT_EQ(p.divisions, 10);
    EXPECT_EQ(p.pen_cfg, 3);
    EXPECT_EQ(p.yview_min, -20.0);
    EXPECT_EQ(p.yview_max, 80.0);
    // Ten divisions have eleven points, 0 to 10. An empty point holds a value one below the plot's
    // lower limit, here -20 - 1 = -21, so it lies outside the range and cannot pass for a sample.
    for (int i = 0; i <= 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.values[i], -21.0);
        EXPECT_EQ(p.point_state[i], POINT_EMPTY);
    }
    // 13 elements each: the two spare ones stay zero.
    for (int i = 11; i <= 12; ++i) {
        EXPECT_EQ(p.values[i], 0.0);
        EXPECT_EQ(p.curve[i], 0.0);
        EXPECT_EQ(p.point_state[i], 0);
    }
    // The plot array ends in an all-zero element.
    const PlotDef zero{};
    // plots[1] lies past plot_count and must exist all the same: code can walk the array until it
    // meets the zero element.
    EXPECT_EQ(std::memcmp(&c.plots[1], &zero, sizeof zero), 0);
    // Mailbox first: tags[0] and entry 0.
    ASSERT_GE(g_triggers.tag_count, 1u);
    // The mailbox has to be registered ahead of the charts' tags. KindsOf() relies on it too,
    // since a next of 0 can then mean the end of a chain.
    EXPECT_TRUE(SameTag(g_triggers.tags[0], TASK_MAILBOX));
    EXPECT_EQ(g_triggers.entries[0].kind, uint32_t(TRIG_MAILBOX));
}

TEST_F(LoaderTest, AllTriggersOfOneChartOfOnePlotGiveThirteenEntriesInOrder) {
    // The tags are all different, so each gets a chain of its own and the table shows the plain
    // order of registration: the mailbox, the chart's tags, then the plot's.
    ChartDef chart = MakeChart("CHART1", "VIEW", "OBJ");
    chart.clear_tag = {0, 1};
    chart.yzoom_tag = {2, 2};
    chart.ypan_tag = {2, 3};
    PlotDef p = MakePlot("P1");
    p.pen_tag = {1, 4};
    p.marker_tag = {1, 5};
    p.intpol_tag = {1, 6};
    p.visible_tag = {1, 7};
    p.yreset_tag = {0, 8};
    p.set_y_tag = {2, 100};
    p.set_trigger_tag = {0, 9};
    p.retrieve_x_tag = {2, 200};
    p.retrieve_trigger_tag = {0, 10};
    p.read_tag = {0, 11};
    p.write_tag = {0, 12};
    CtConfig config;
    config.Mailbox().Graphs({MakeGraph("VIEW", "OBJ")}).Chart(chart, {p}).EmptyLimits();
    Write(config);
    LoadChartConfiguration(g_task);

    struct Expect { TagRef tag; uint32_t kind; };
    const Expect expected[] = {
        {TASK_MAILBOX, TRIG_MAILBOX}, {{0, 1}, TRIG_CLEAR}, {{2, 2}, TRIG_YZOOM}, {{2, 3}, TRIG_YPAN},
        {{1, 4}, TRIG_PEN}, {{1, 5}, TRIG_MARKER}, {{1, 6}, TRIG_INTPOL}, {{1, 7}, TRIG_VISIBLE},
        {{0, 8}, TRIG_YRESET}, {{0, 9}, TRIG_SET}, {{0, 10}, TRIG_RETRIEVE}, {{0, 11}, TRIG_READ},
        {{0, 12}, TRIG_WRITE},
    };
    // One mailbox entry, three for the chart (clear, zoom, pan) and nine for the plot make 13. The
    // two array tags, set_y_tag and retrieve_x_tag, are set as well but must add nothing.
    ASSERT_EQ(g_triggers.entry_count, 13u);
    ASSERT_EQ(g_triggers.tag_count, 13u);
    for (uint32_t i = 0; i < 13; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(SameTag(g_triggers.tags[i], expected[i].tag));
        // With one entry per tag, tag i starts at entry i and no entry has a successor.
        EXPECT_EQ(g_triggers.first[i], i);
        EXPECT_EQ(g_triggers.entries[i].kind, expected[i].kind);
        EXPECT_EQ(g_triggers.entries[i].chart, 0u);
        EXPECT_EQ(g_triggers.entries[i].plot, 0u);
        EXPECT_EQ(g_triggers.entries[i].next, 0u);
    }
    // With valid trigger tags the X and Y input arrays are not watched.
    EXPECT_TRUE(KindsOf({2, 100}).empty());
    EXPECT_TRUE(KindsOf({2, 200}).empty());
}

TEST_F(LoaderTest, WithoutTriggerTagsTheInputArraysAreWatched) {
    PlotDef p = MakePlot("P1");
    p.set_y_tag = {2, 100};
    p.retrieve_x_tag = {2, 200};
    Write(OneChartConfig({p}));
    LoadChartConfiguration(g_task);
    // Without a trigger tag, a write to the array itself has to start the work. Setting is tied to
    // the Y array and retrieving to the X array.
    EXPECT_EQ(KindsOf({2, 100}), std::vector<uint32_t>{TRIG_SET_ON_Y});
    EXPECT_EQ(KindsOf({2, 200}), std::vector<uint32_t>{TRIG_RETRIEVE_ON_X});
    EXPECT_EQ(g_triggers.entry_count, 3u);  // mailbox and the two arrays
}

TEST_F(LoaderTest, HoldMethodsFlagTheMarkerButNotItsConfiguredCopy) {
    struct Case { uint16_t intpol; uint16_t marker; uint16_t marker_cfg; };
    // The flag is 0x20: marker 3 becomes 3 | 0x20 = 0x23 for 0x0502 and 0x0601, and stays 3 for
    // 0x0101 and 0x0000. The configured copy stays 3 in each row, so the original marker is still
    // known after the method changes.
    constexpr Case cases[] = {{0x0502, 0x23, 3}, {0x0601, 0x23, 3}, {0x0101, 3, 3}, {0x0000, 3, 3}};
    std::vector<PlotDef> plots;
    for (const Case& c : cases) {
        PlotDef p = MakePlot("P");
        p.intpol = c.intpol;
        p.marker = 3;
        plots.push_back(p);
    }
    Write(OneChartConfig(plots));
    LoadChartConfiguration(g_task);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Plots keep the order of their records, so plot i belongs to case i.
        const PlotDef& p = Chart(0).plots[i];
        EXPECT_EQ(p.marker, cases[i].marker);
        EXPECT_EQ(p.marker_cfg, cases[i].marker_cfg);
        EXPECT_EQ(p.intpol_cfg, cases[i].intpol);
    }
}

TEST_F(LoaderTest, GraphFieldsReachTheChart) {
    GraphDef both_none = MakeGraph("V1", "O1");
    both_none.xwin_max_default_tag = {2, 10};
    both_none.xwin_min_default_tag = {2, 11};
    both_none.mode_tag = {0, 5};  // a valid mode tag: the chart starts held
    // Differs from the first graph in having one window tag of its own, the maximum. The defaults
    // are the same, so a difference in the result comes from that tag.
    GraphDef one_set = MakeGraph("V2", "O2");
    one_set.xwin_max_default_tag = {2, 10};
    one_set.xwin_min_default_tag = {2, 11};
    one_set.xwin_max_tag = {2, 12};
    CtConfig config;
    config.Mailbox().Graphs({both_none, one_set});
    config.Chart(MakeChart("C1", "V1", "O1"), {MakePlot("P")}).Chart(MakeChart("C2", "V2", "O2"), {MakePlot("P")});
    config.EmptyLimits();
    Write(config);
    LoadChartConfiguration(g_task);
    ASSERT_EQ(g_charts.count, 2u);
    EXPECT_TRUE(SameTag(Chart(0).xwin_max_tag, {2, 10}));
    EXPECT_TRUE(SameTag(Chart(0).xwin_min_tag, {2, 11}));
    EXPECT_EQ(Chart(0).mode_on, 0);
    EXPECT_TRUE(SameTag(Chart(1).xwin_max_tag, {2, 12}));
    // The defaults replace the two window tags as a pair, and just when neither is set. Here the
    // maximum is set, so the minimum stays without a tag and its default {2, 11} is not taken.
    EXPECT_TRUE(IsNoTag(Chart(1).xwin_min_tag));
    EXPECT_EQ(Chart(1).mode_on, 1);
    EXPECT_EQ(Chart(1).graph_kind, 2);
    EXPECT_EQ(Chart(1).plots[0].chart_index, 1u);
}

TEST_F(LoaderTest, ALimitTableServesEveryPlotOfItsNameLoadedBeforeIt) {
    const TagRef limit_tag = {2, 30}, color_tag = {1, 31};
    CtConfig config;
    config.Mailbox().Graphs({MakeGraph("V1", "O1"), MakeGraph("V2", "O2")});
    // FLOW is the second plot here and the first in C2, so a search that looked at the first plot
    // alone, or that stopped at the first match, would be noticed.
    config.Chart(MakeChart("C1", "V1", "O1"), {MakePlot("OTHER"), MakePlot("FLOW")});
    config.Chart(MakeChart("C2", "V2", "O2"), {MakePlot("FLOW")});
    config.Limits("FLOW", {MakeLimit(10.0, 4, limit_tag, color_tag), MakeLimit(50.0, 7)});
    config.Limits("NOBODY", {MakeLimit(1.0, 1)});
    config.Chart(MakeChart("C3", "V1", "O1"), {MakePlot("FLOW")});  // after the table: not served
    Write(config);
    LoadChartConfiguration(g_task);

    ASSERT_EQ(g_charts.count, 3u);
    const PlotDef& a = Chart(0).plots[1];
    const PlotDef& b = Chart(1).plots[0];
    ASSERT_NE(a.limits, nullptr);
    // Both plots point to the same array, so a limit changed through one of them is changed for
    // the other too, and the array must not be released once per plot.
    EXPECT_EQ(a.limits, b.limits);  // one shared array
    EXPECT_EQ(a.limit_count, 2u);
    EXPECT_EQ(a.limits[0].limit, 10.0);
    EXPECT_EQ(a.limits[1].color, 7);
    EXPECT_EQ(Chart(0).plots[0].limits, nullptr);
    EXPECT_EQ(Chart(2).plots[0].limits, nullptr);

    // Registered once per matching plot, colour before limit.
    EXPECT_EQ(KindsOf(color_tag), std::vector<uint32_t>({TRIG_COLOR, TRIG_COLOR}));
    EXPECT_EQ(KindsOf(limit_tag), std::vector<uint32_t>({TRIG_LIMIT, TRIG_LIMIT}));
    uint32_t k = 0;
    ASSERT_TRUE(FindTriggerTag(g_triggers.tags, g_triggers.tag_count, color_tag, &k));
    // Follows the chain by hand to see which plots it names: plot 1 of chart 0 first, then plot 0
    // of chart 1, in the order the charts were loaded.
    const TriggerEntry& first = g_triggers.entries[g_triggers.first[k]];
    const TriggerEntry& second = g_triggers.entries[first.next];
    EXPECT_EQ(first.chart, 0u);
    EXPECT_EQ(first.plot, 1u);
    EXPECT_EQ(first.extra, 0u);
    EXPECT_EQ(second.chart, 1u);
    EXPECT_EQ(second.plot, 0u);
}

TEST_F(LoaderTest, SettingTagsAreMarkedChangedOthersAreNot) {
    ChartDef chart = MakeChart("CHART1", "VIEW", "OBJ");
    chart.clear_tag = {0, 1};
    PlotDef p = MakePlot("P1");
    p.pen_tag = {1, 4};
    p.marker_tag = {1, 5};
    p.intpol_tag = {1, 6};
    p.visible_tag = {1, 7};
    p.set_trigger_tag = {0, 9};
    CtConfig config;
    config.Mailbox().Graphs({MakeGraph("VIEW", "OBJ")}).Chart(chart, {p});
    config.Limits("P1", {MakeLimit(1.0, 2, {2, 20}, {1, 21})});
    Write(config);
    LoadChartConfiguration(g_task);

    std::vector<TagRef> changed;
    uint8_t value[24];
    // rt_change_read moves pos on to the next changed tag, and the loop's increment then steps
    // past it. A nonzero result ends the search. The order found is therefore that of the trigger
    // table.
    for (uint32_t pos = 0; pos < g_triggers.tag_count; ++pos) {
        if (rt_change_read(g_task.task_id, g_triggers.tags, g_triggers.tag_count, &pos, value) != 0) break;
        changed.push_back(g_triggers.tags[pos]);
    }
    // Pen, marker, interpolation, visibility, colour and limit hold settings, so marking them as
    // changed has their present values picked up at the start. The mailbox, the clear tag and the
    // set trigger ask for an action; marked, they would set it off without a request.
    const TagRef expected[] = {{1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 21}, {2, 20}};
    ASSERT_EQ(changed.size(), std::size(expected));
    for (size_t i = 0; i < changed.size(); ++i) EXPECT_TRUE(SameTag(changed[i], expected[i])) << i;
}

TEST_F(LoaderTest, InitialYPanAndZoomComeFromTheirTags) {
    ChartDef chart = MakeChart("CHART1", "VIEW", "OBJ");
    chart.ypan_tag = {2, 3};
    chart.yzoom_tag = {2, 2};
    // The values must be in the tags before the load, because the loader takes its first pan and
    // zoom from there.
    WriteDouble({2, 3}, 70.0);
    WriteDouble({2, 2}, 50.0);
    PlotDef p = MakePlot("P1");
    p.y_min = -50.0;
    p.y_max = 50.0;
    CtConfig config;
    config.Mailbox().Graphs({MakeGraph("VIEW", "OBJ")}).Chart(chart, {p}).EmptyLimits();
    Write(config);
    LoadChartConfiguration(g_task);
    EXPECT_EQ(Chart(0).yzoom, 50.0);
    // At a zoom of 50 the view covers half the range, so its lower edge can move up by at most 100
    // - 50 = 50 percent. On a range from -50 to 50 this gives -50 + 0.5 * 100 = 0 as the lower
    // edge and 0 + 50 = 50 as the upper one.
    EXPECT_EQ(Chart(0).ypan, 50.0);  // pan 70 pushed back by the zoom of 50
    EXPECT_EQ(Chart(0).plots[0].yview_min, 0.0);
    EXPECT_EQ(Chart(0).plots[0].yview_max, 50.0);
}

TEST_F(LoaderTest, TheAnnouncementReachesTheGraphicsMailbox) {
    Write(OneChartConfig({MakePlot("P1")}));
    LoadChartConfiguration(g_task);
    uint8_t buffer[64];
    // The caller supplies the buffer and its size; reading fills in the type, the data length, the
    // reply tag and the sender.
    MailboxHeader h{};
    h.data = buffer;
    h.buffer_size = sizeof buffer;
    ASSERT_EQ(rt_read_mailbox(graph_id, graph_id, GRAPH_MAILBOX, &h, 0), 0) << rt_errno(graph_id);
    EXPECT_EQ(h.type, MSG_LINK_ANNOUNCE);
    // The message carries no data. What the receiver needs, where to answer and who is asking, is
    // in the header: the reply tag and the sender.
    EXPECT_EQ(h.data_length, 0);
    EXPECT_TRUE(SameTag(h.reply, TASK_MAILBOX));
    EXPECT_EQ(h.sender, uint16_t(g_task.task_id));
    EXPECT_EQ(g_link.graphics_task_id, uint16_t(graph_id));
    EXPECT_TRUE(SameTag(g_link.graphics_mailbox, GRAPH_MAILBOX));
    EXPECT_EQ(g_link.header.buffer_size, LINK_BUFFER_SIZE);
}

// Files that pass the reader but bend the rules: loaded as the rules say, never
// read or written past a record.
TEST_F(LoaderTest, OddButReadableFilesLoadByTheRules) {
    // Records longer than their fixed sizes are cut; shorter ones leave the rest zero.
    GraphDef g = MakeGraph("VIEW", "OBJ");
    std::vector<uint8_t> graph_record = RecordBytes(g, GRAPH_DEF_FILE_SIZE, 12);
    PlotDef full = MakePlot("ABCDEFGHIJKLMNOP");  // a name of 16 bytes, no NUL
    full.set_trigger_tag = {0, 9};
    // The 40 bytes beyond the plot part would fall on the run-time fields that follow it in
    // PlotDef if the record were copied at its full length. The check of chart_index below would
    // show that.
    std::vector<uint8_t> long_plots = RecordBytes(full, PLOT_PART_SIZE, 40);
    PlotDef cut = MakePlot("P2");
    std::vector<uint8_t> short_plot = RecordBytes(cut, 92);  // up to set_done_tag
    ChartDef chart = MakeChart("CHART1", "VIEW", "OBJ");
    std::vector<uint8_t> header = RecordBytes(chart, CHART_PART_SIZE, 8);

    CtConfig config;
    config.Mailbox();
    config.Table(ctwriter::MakeTable(TABLE_GRAPHS, "GRAPHS", {}, uint32_t(graph_record.size()), graph_record));
    config.Table(ctwriter::MakeTable(TABLE_CHART, "CHART", header, uint32_t(long_plots.size()), long_plots));
    config.Table(ctwriter::MakeTable(TABLE_CHART, "CHART", RecordBytes(chart, CHART_PART_SIZE), 92, short_plot));
    config.Chart(chart, {MakePlot("P3")});  // the same chart twice more: loaded as another chart
    config.Table(NoDataTable(9));           // a foreign table type is skipped
    config.Limits("ABCDEFGHIJKLMNOP", {MakeLimit(5.0, 9)});
    Write(config);
    LoadChartConfiguration(g_task);

    ASSERT_EQ(g_charts.count, 3u);
    const PlotDef& a = Chart(0).plots[0];
    // The name fills its 16 bytes with no NUL behind it, so it must be read by length; taken as a
    // C string it would run on into the next field.
    EXPECT_EQ(std::string(a.plot_name, 16), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(a.chart_index, 0u);  // the run-time fields after the plot part were not overwritten
    ASSERT_NE(a.limits, nullptr);  // a full-width name matches as 16 bytes
    EXPECT_EQ(a.limits[0].color, 9);
    EXPECT_EQ(Chart(0).divisions, 10);
    EXPECT_EQ(KindsOf({0, 9}), std::vector<uint32_t>{TRIG_SET});

    const PlotDef& b = Chart(1).plots[0];
    EXPECT_EQ(b.x_max, 100.0);
    EXPECT_TRUE(IsNoTag(b.set_trigger_tag));
    // Zero is not the same as "no tag": type 0 is a valid type, used by {0, 9} above. A field
    // missing from the record is thus zero and does not get the no-tag value that MakePlot gives.
    EXPECT_EQ(b.set_done_tag.type, 0);  // beyond the declared 92 bytes: zero
    EXPECT_EQ(b.plot_name[0], 0);
    EXPECT_EQ(b.file_type, 0);
    EXPECT_EQ(b.chart_index, 1u);
    EXPECT_EQ(Chart(2).plots[0].chart_index, 2u);
}

TEST_F(LoaderTest, ZeroLengthRecordsLoadAsZeroRecords) {
    CtConfig config;
    // The empty view and object names match those of the chart below, whose missing header leaves
    // its names empty too. Without this graph the load would stop with NOGRAPH.
    config.Mailbox().Graphs({MakeGraph("", "")});
    ctwriter::CtTable chart = ctwriter::MakeTable(TABLE_CHART, "CHART", {}, 0, {});
    // Set by hand, since a count cannot be derived from records of no bytes.
    chart.record_count = 2;  // two plots of no bytes, and no header: every name empty
    config.Table(chart).EmptyLimits();
    Write(config);
    LoadChartConfiguration(g_task);
    ASSERT_EQ(g_charts.count, 1u);
    EXPECT_EQ(Chart(0).plot_count, 2u);
    EXPECT_EQ(Chart(0).plots[1].y_min, 0.0);
    // The lower limit is zero like the rest of the record, so the empty value is 0 - 1 = -1. Index
    // 10 is the last point of the graph's ten divisions.
    EXPECT_EQ(Chart(0).plots[1].values[10], -1.0);
    EXPECT_EQ(Chart(0).plots[1].chart_index, 0u);
}

// Files bent at random (index fields, data bytes, length) either load or stop
// with a keyed message and exit code 1; never a crash or a sanitizer report.
TEST_F(LoaderTest, MangledFilesLoadOrStopCleanly) {
    CtConfig config;
    config.Mailbox().Graphs({MakeGraph("V1", "O1"), MakeGraph("V2", "O2", TASK_MAILBOX, 3.0)});
    PlotDef p = MakePlot("FLOW");
    p.pen_tag = {1, 4};
    p.set_trigger_tag = {0, 9};
    config.Chart(MakeChart("C1", "V1", "O1"), {p, MakePlot("LEVEL")});
    config.Chart(MakeChart("C2", "V2", "O2"), {p});
    config.Limits("FLOW", {MakeLimit(1.0, 2, {2, 5}, {1, 6}), MakeLimit(9.0, 3)});
    config.EmptyLimits();
    // The good image is built once and kept; each round bends a fresh copy, so damage does not add
    // up from round to round.
    const std::vector<uint8_t> image = ctwriter::CtImage(config.tables);
    const uint32_t tables = uint32_t(config.tables.size());

    // The in-process kernel runs no threads: a plain fork per case suffices.
    GTEST_FLAG_SET(death_test_style, "fast");
    // A fixed seed gives the same files on each run, so the round number in a failure is enough to
    // find the case again. Adding or removing a call to the generator changes all later rounds.
    std::mt19937 random(20261218);
    // The result lies in 0 to n - 1, and n must not be 0. The callers see to that, for example by
    // adding 1 to the file size.
    auto below = [&](uint32_t n) { return uint32_t(random() % n); };
    for (int round = 0; round < 250; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint8_t> bent = image;
        // One to three changes are made to the same copy, so a later one may meet a file that an
        // earlier one has shortened.
        for (int change = 0, changes = 1 + int(below(3)); change < changes; ++change) {
            switch (below(4)) {
                case 0: {  // an index field: offset, lengths or count, kept small
                    // Picks one of the four u32 fields at 12, 16, 20 and 24 of a random entry. For
                    // table 1 and the last field this is 8 + 28 + 12 + 12 = 60.
                    const uint32_t at = 8 + 28 * below(tables) + 12 + 4 * below(4);
                    // Half of the values are below 400, the others reach up to 63 past the file's
                    // size. Values of this size probe the edges of the file without asking for
                    // gigabytes of memory, which has its own test.
                    const uint32_t v = below(2) ? below(400) : below(uint32_t(bent.size()) + 64);
                    ctwriter::StoreU32(bent, at, v);
                    break;
                }
                case 1:  // a table type
                    ctwriter::StoreU16(bent, 8 + 28 * below(tables), uint16_t(below(6)));
                    break;
                case 2: {  // bytes of the data
                    const uint32_t data = 8 + 28 * tables;
                    // The size is compared with the end of the index first, because a shortened
                    // file may have no data left. The subtraction below would then give 0 or wrap
                    // around.
                    for (int i = 0; i < 8 && bent.size() > data; ++i)
                        bent[data + below(uint32_t(bent.size()) - data)] = uint8_t(random());
                    break;
                }
                default:  // a shorter file
                    bent.resize(below(uint32_t(bent.size()) + 1));
                    break;
            }
        }
        ASSERT_EQ(ctwriter::WriteBytesFile(CtPath(), bent), "");
        // Death by a signal is not a normal exit and fails the predicate. The exit code alone is
        // not enough, since a sanitizer may report and still end with 1 or even go on, so its
        // words are searched for in the output as well.
        EXPECT_EXIT(
            {
                g_task.console_level = 0;
                LoadChartConfiguration(g_task);
                std::exit(0);
            },
            [](int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1); },
            ::testing::Not(::testing::AnyOf(::testing::HasSubstr("Sanitizer"), ::testing::HasSubstr("runtime error"))));
    }
}

TEST_F(LoaderTest, TheNarrowLayoutLoadsAsWell) {
    // Two plots make the loader step from one record to the next, which goes wrong if offsets are
    // taken from the wrong layout.
    CtConfig config = OneChartConfig({MakePlot("P1"), MakePlot("P2")});
    Write(config, ctwriter::CT_LAYOUT_NARROW);
    LoadChartConfiguration(g_task);
    ASSERT_EQ(g_charts.count, 1u);
    EXPECT_EQ(Chart(0).plot_count, 2u);
}

TEST_F(LoaderTest, ALaterGraphTableReplacesTheEarlierOne) {
    CtConfig config;
    config.Mailbox().Graphs({MakeGraph("VIEW", "OBJ", TASK_MAILBOX, 10.0)});
    // Same view and object as before with 20 divisions in place of 10, so the chart's divisions
    // tell which table was used.
    config.Graphs({MakeGraph("VIEW", "OBJ", TASK_MAILBOX, 20.0)});
    config.Chart(MakeChart("C1", "VIEW", "OBJ"), {MakePlot("P")});
    config.Graphs({});  // an empty graph table is no error, but serves no chart after it
    config.EmptyLimits();
    Write(config);
    LoadChartConfiguration(g_task);
    ASSERT_EQ(g_charts.count, 1u);
    // The chart keeps what it took from the second table; the empty table after it does not reach
    // back to charts already loaded.
    EXPECT_EQ(Chart(0).divisions, 20);
}

TEST_F(LoaderTest, TheLargestChartsLoad) {
    CtConfig config;
    // 65535 is the largest division count that fits 16 bits. It gives 65536 points, one more than
    // 16 bits can count, so a 16-bit loop variable or a 16-bit "divisions + 1" would wrap to 0.
    config.Mailbox().Graphs({MakeGraph("V1", "O1"), MakeGraph("V2", "O2", TASK_MAILBOX, 65535.0)});
    config.Chart(MakeChart("C1", "V1", "O1"), std::vector<PlotDef>(MAX_LINK_PLOTS, MakePlot("P")));
    config.Chart(MakeChart("C2", "V2", "O2"), {MakePlot("P")}).EmptyLimits();
    Write(config);
    LoadChartConfiguration(g_task);
    ASSERT_EQ(g_charts.count, 2u);
    EXPECT_EQ(Chart(0).plot_count, 131u);
    // The last plot of the largest chart; its zero chart index shows that the fill reached the end
    // of the array without running into the next chart.
    EXPECT_EQ(Chart(0).plots[130].chart_index, 0u);
    EXPECT_EQ(Chart(1).divisions, 65535);
    // The last point has index 65535. Its value and state are both checked, since they are held in
    // separate arrays that each need the full length.
    EXPECT_EQ(Chart(1).plots[0].values[65535], -1.0);
    EXPECT_EQ(Chart(1).plots[0].point_state[65535], POINT_EMPTY);
}

}  // namespace
}  // namespace duoplot::test
