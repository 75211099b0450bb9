// The checks of a chart configuration: what cannot work is an error, what is
// suspicious a warning, each at the exact place; the [values] lines that
// keep the configured settings; the viewer's side file.
// test-link: ctconfig
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct_checks.h"
#include "ct_config.h"
#include "view_file.h"

namespace {

using ctconfig::CompiledConfig;
using ctconfig::PlatformTags;

// A configuration without findings; the cases below change one line each.
constexpr const char* kBase = R"([mailbox]
tag = "5:0"
[[graphs]]
[[graphs.graph]]
division_value = 100
mailbox_tag = "5:0"
division_type = 5
view_name = "PLANT"
object_name = "TREND"
[[chart]]
chart_name = "REACTOR"
view_name = "PLANT"
object_name = "TREND"
clear_tag = "0:1"
[[chart.plot]]
plot_name = "TEMP"
x_max = 100.0
pen = 2
pen_tag = "1:20"
set_y_tag = "2:200"
set_count = 10
set_trigger_tag = "0:21"
[[limits]]
plot_name = "TEMP"
[[limits.band]]
color = 2
[global]
keys = [{ key = 42, tag = "5:1" }]
)";

constexpr const char* kPlatform = R"([tags]
digital = 100
analog = 100
float = 210
message = 4
long = 10
mailbox = 4
[values]
"1:20" = 2
)";

// EXTRA is appended behind the last line of kPlatform and so lands in its [values] table; pass
// complete lines such as "0:5" = true with their newline. A parse error is recorded as a test
// failure but does not stop the caller, since ASSERT cannot be used in a function that returns a
// value.
PlatformTags Platform(const std::string& extra = "") {
    PlatformTags platform;
    std::string error;
    EXPECT_TRUE(ctconfig::ParsePlatformTags(std::string(kPlatform) + extra, "platform.toml", platform, error))
        << error;
    return platform;
}

// kBase with line LINE (1-based) replaced by TEXT ("" removes it).
std::string Edit(int line, const std::string& text) {
    std::string s = kBase;
    std::size_t begin = 0;
    for (int i = 1; i < line; ++i) begin = s.find('\n', begin) + 1;
    const std::size_t end = s.find('\n', begin) + 1;
    return s.replace(begin, end - begin, text.empty() ? "" : text + "\n");
}

// Compiles TEXT, then checks the result against the same platform, and returns the formatted
// findings in the order the check gives them. TEXT must compile: a compile error fails the test by
// itself and is not part of the returned list.
std::vector<std::string> Findings(const std::string& text, const PlatformTags* platform) {
    CompiledConfig config;
    std::string error;
    EXPECT_TRUE(ctconfig::CompileConfig(text, "c.toml", platform, config, error)) << error;
    std::vector<std::string> out;
    for (const ctconfig::Diagnostic& d : ctconfig::CheckConfig(config, platform))
        out.push_back(ctconfig::FormatDiagnostic("c.toml", d));
    return out;
}

// Each case breaks one thing in kBase and must give exactly one finding, so a check that also
// fires on a neighbouring setting fails here too.
TEST(CtChecks, WhatCannotWorkIsAnErrorAtItsPlace) {
    const PlatformTags platform = Platform();
    struct Case {
        std::string text;
        std::string finding;  // the start of the only finding
    };
    const Case cases[] = {
        {Edit(22, "set_trigger_tag = \"2:21\""),
         "c.toml:22:19: error: chart[0].plot[0].set_trigger_tag: float tag 2:21 cannot carry the value"},
        {Edit(14, "clear_tag = \"3:1\""), "c.toml:14:13: error: chart[0].clear_tag: message tag 3:1 cannot carry"},
        {Edit(19, "pen_tag = \"5:2\""), "c.toml:19:11: error: chart[0].plot[0].pen_tag: tag 5:2 is a mailbox"},
        {Edit(2, "tag = \"4:0\""), "c.toml:2:7: error: mailbox.tag: tag 4:0 is not a mailbox: the chart server stops with MBX_ERROR"},
        {Edit(6, "mailbox_tag = \"5:3\""),
         "c.toml:6:15: error: graphs[0].graph[0].mailbox_tag: mailbox_tag 5:3 is not the [mailbox] tag 5:0"},
        {Edit(7, "division_type = 4"), "c.toml:7:17: error: graphs[0].graph[0].division_type: division_type 4"},
        {Edit(5, "division_value = 0.5"), "c.toml:5:18: error: graphs[0].graph[0].division_value: division_value 0.5 gives no usable X grid"},
        {Edit(17, "x_max = 0.0"), "c.toml:17:9: error: chart[0].plot[0].x_max: x_max equals x_min (0)"},
        {Edit(21, "set_count = 0"), "c.toml:21:13: error: chart[0].plot[0].set_count: set_count 0 and no set_count_tag: every set is refused with 110"},
        {Edit(21, "set_count = 11"),
         "c.toml:20:13: error: chart[0].plot[0].set_y_tag: the array of 11 tags from 2:200 reaches beyond the 210 float tags"},
        {Edit(21, "retrieve_x_tag = \"2:0\"\nset_count = 1"),
         "c.toml:15:1: error: chart[0].plot[0].retrieve_count: retrieve_count 0 and no retrieve_count_tag"},
        {Edit(24, "plot_name = \"TEMPERATURE\""),
         "c.toml:24:13: error: limits[0].plot_name: plot_name \"TEMPERATURE\" names no plot of the charts before this table (fix: use one of TEMP"},
        {Edit(28, "keys = [{ key = 41, tag = \"5:1\" }]"), "c.toml:27:1: error: global.keys: no key 42"},
        {Edit(28, "keys = [{ key = 42, tag = \"5:0\" }, { key = 42, tag = \"1:1\" }]"),
         "c.toml:28:27: error: global.keys[0].tag: key 42 names 5:0, the chart server's own command mailbox"},
        {Edit(28, "keys = [{ key = 42, tag = \"1:1\" }]"), "c.toml:28:27: error: global.keys[0].tag: key 42 is the graphics task's command mailbox, tag 1:1 is no mailbox"},
        {std::string(kBase).substr(0, std::string(kBase).find("[global]")),
         "c.toml:1:1: error: no [global]: the chart server finds the graphics task's mailbox as key 42"},
        {std::string(kBase).substr(0, std::string(kBase).find("[[limits]]")) + "[global]\nkeys = [{ key = 42, tag = \"5:1\" }]\n",
         "c.toml:1:1: error: 3 tables: the chart server needs at least four and stops with NOTRIGGERS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::string> found = Findings(c.text, &platform);
        // Must be an ASSERT, because the next lines read found[0]. The message shows the first and
        // the last finding, which is enough to see a second one that crept in.
        ASSERT_EQ(found.size(), 1u) << (found.empty() ? "" : found[0] + "\n" + found.back());
        // Only the start is compared, so the cases can leave out the rest of the wording; the next
        // check still demands that a fix is offered.
        EXPECT_EQ(found[0].substr(0, c.finding.size()), c.finding) << found[0];
        EXPECT_NE(found[0].find(" (fix: "), std::string::npos) << found[0];
    }
    // The unchanged base must stay silent, otherwise the single findings above would prove nothing
    // about the edits. The message indexes the list only when the expectation fails, and then
    // there is an element to show.
    EXPECT_TRUE(Findings(kBase, &platform).empty()) << Findings(kBase, &platform)[0];
}

TEST(CtChecks, NamesTheChartServerNeverMatchesAndTheLoadOrder) {
    const PlatformTags platform = Platform();
    const std::string lower = Edit(9, "object_name = \"trend\"");
    std::string both = lower;
    both.replace(both.find("object_name = \"TREND\""), 21, "object_name = \"trend\"");
    EXPECT_EQ(Findings(both, &platform),
              (std::vector<std::string>{
                  "c.toml:9:15: error: graphs[0].graph[0].object_name: \"trend\" has lower-case letters: the chart "
                  "server compares the upper-cased names the graphics task sends, so it never matches (fix: write "
                  "\"TREND\")",
                  "c.toml:13:15: error: chart[0].object_name: \"trend\" has lower-case letters: the chart server "
                  "compares the upper-cased names the graphics task sends, so it never matches (fix: write "
                  "\"TREND\")"}));

    // A chart without plots.
    std::string empty = kBase;
    empty.insert(empty.find("[[limits]]"), "[[chart]]\nchart_name = \"EMPTY\"\nview_name = \"PLANT\"\nobject_name = \"TREND\"\n");
    EXPECT_EQ(Findings(empty, &platform),
              (std::vector<std::string>{"c.toml:23:1: error: chart[1]: chart \"EMPTY\" has no plots: the chart server "
                                        "stops with NOPLOT (fix: add a [[chart.plot]])"}));

    std::string before = kBase;
    before.erase(0, std::string("[mailbox]\ntag = \"5:0\"\n").size());
    before += "[mailbox]\ntag = \"5:0\"\n";
    const std::vector<std::string> early = Findings(before, &platform);
    ASSERT_FALSE(early.empty());
    EXPECT_EQ(early[0], "c.toml:8:1: error: chart[0]: the chart comes before the [mailbox]: the chart server stops "
                        "with DIFF_MBX (fix: move [mailbox] to the top of the file)");
}

// A setting with a tag of its own is replaced by that tag's start value, so a warning is due when
// the two differ or when the tag cannot carry the setting.
TEST(CtChecks, SettingTagsThatOverrideTheRecordAtStart) {
    struct Case {
        std::string text;
        std::string platform_extra;
        std::string warning;  // start of the only finding, "" for none
    };
    // The cases come partly in pairs: visible = 1 with tag 0:5 warns while the tag has no line in
    // [values] and so starts at 0, and is silent once "0:5" = true is added. For the pen, the
    // start value 2 agrees with pen = 2 and contradicts pen = 3.
    const Case cases[] = {
        {kBase, "", ""},  // [values] gives 1:20 its pen 2
        {Edit(18, "pen = 3"), "",
         "c.toml:19:11: warning: chart[0].plot[0].pen_tag: tag 1:20 starts at 2 ([values], line 9), which the chart "
         "server takes over pen = 3 (fix: write \"1:20\" = 3 in [values] of platform.toml, unless 2 is meant)"},
        {Edit(18, "pen = 9"), "",
         "c.toml:19:11: warning: chart[0].plot[0].pen_tag: pen = 9 cannot be kept once the tag 1:20 is applied"},
        {Edit(18, "pen = 2\nvisible = 1\nvisible_tag = \"0:5\""), "",
         "c.toml:20:15: warning: chart[0].plot[0].visible_tag: tag 0:5 starts at 0, which the chart server takes "
         "over visible = 1 (fix: give the tag its start value in [values] of platform.toml: \"0:5\" = 1)"},
        {Edit(18, "pen = 2\nvisible = 1\nvisible_tag = \"0:5\""), "\"0:5\" = true\n", ""},
        {Edit(18, "pen = 2\nintpol = 0x0100\nintpol_tag = \"1:21\""), "",
         "c.toml:20:14: warning: chart[0].plot[0].intpol_tag: intpol = 0x0100 cannot be kept"},
        {Edit(26, "color = 2\nlimit = 12.5\nlimit_tag = \"1:30\""), "",
         "c.toml:28:13: warning: limits[0].band[0].limit_tag: analog tag 1:30 cannot hold limit = 12.5 (fix: use a float tag)"},
        {Edit(8, "view_name = \"PLANT\"\nmode_tag = \"0:9\""), "",
         "c.toml:9:12: warning: graphs[0].graph[0].mode_tag: tag 0:9 starts at 0, which the chart server takes over "
         "live mode"},
        {Edit(14, "clear_tag = \"0:1\"\nxaxis_max = 60.0\nxaxis_max_tag = \"2:7\""), "\"2:7\" = 60\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Built anew for each case, since the start values are part of what is tested.
        const PlatformTags platform = Platform(c.platform_extra);
        const std::vector<std::string> found = Findings(c.text, &platform);
        if (c.warning.empty()) {
            // An expected silence is checked here and the case left, because the comparison below
            // needs a finding to read.
            EXPECT_TRUE(found.empty()) << found[0];
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << (found.empty() ? "" : found[0] + "\n" + found.back());
        EXPECT_EQ(found[0].substr(0, c.warning.size()), c.warning) << found[0];
    }
    // Points beyond the memory bound: 81 plots of 65535 divisions.
    std::string big = kBase;
    // 20 is the length of the replaced text. The new value applies to the graph with view PLANT
    // and object TREND, the names all the charts added below use.
    big.replace(big.find("division_value = 100"), 20, "division_value = 65535");
    std::string charts;
    // 40 charts with two plots each and the TEMP plot of kBase make 81 plots, or 81 * 65535 =
    // 5308335 divisions. The 91 MiB expected below depend on both numbers, so change them
    // together.
    for (int i = 0; i < 40; ++i)
        charts += std::string("[[chart]]\nchart_name = \"C\"\nview_name = \"PLANT\"\nobject_name = \"TREND\"\n") +
                  "[[chart.plot]]\nx_max = 1.0\n[[chart.plot]]\nx_max = 1.0\n";
    big.insert(big.find("[[limits]]"), charts);
    const PlatformTags platform = Platform();
    const std::vector<std::string> found = Findings(big, &platform);
    ASSERT_EQ(found.size(), 1u) << found[0];
    // 79 is the length of the expected text; it has to follow any change of that text.
    EXPECT_EQ(found[0].substr(0, 79), "c.toml:1:1: warning: the point buffers of all plots take 91 MiB (bound 64 MiB),");
}

TEST(CtChecks, ValueLinesKeepTheConfiguredSettings) {
    // The cut ends inside the [[chart.plot]] of TEMP, so the keys at the start of the raw string
    // still belong to that plot.
    const std::string text = std::string(kBase).substr(0, std::string(kBase).find("[[limits]]")) + R"(pen_tag = "1:22"
pen = 96
marker = 3
marker_tag = "0:30"
intpol = 0x0201
intpol_tag = "4:3"
visible = 1
visible_tag = "0:31"
[[limits]]
plot_name = "TEMP"
[[limits.band]]
limit = 12.5
limit_tag = "2:40"
color = 5
color_tag = "1:41"
[[limits.band]]
limit = 0.0
limit_tag = "2:41"
[global]
keys = [{ key = 42, tag = "5:1" }]
)";
    // The cut text still holds pen and pen_tag from kBase. They go out together, as TOML forbids a
    // key twice in one table and the added lines set both again.
    const std::string edited = [&] {
        std::string s = text;
        s.erase(s.find("pen = 2\npen_tag = \"1:20\"\n"), std::string("pen = 2\npen_tag = \"1:20\"\n").size());
        return s;
    }();
    CompiledConfig config;
    std::string error;
    // Gives 0:31 a start value that contradicts visible = 1, so that one of the lines has to
    // replace an existing entry.
    const PlatformTags platform = Platform("\"0:31\" = 0\n");
    ASSERT_TRUE(ctconfig::CompileConfig(edited, "c.toml", &platform, config, error)) << error;
    std::vector<std::string> lines;
    for (const ctconfig::ValueLine& l : ctconfig::SettingValueLines(config, &platform))
        lines.push_back(std::to_string(l.tag.type) + ":" + std::to_string(l.tag.index) + " = " + l.value + " # " +
                        l.comment + (l.replaces ? " (replaces)" : ""));
    // The values are those the tag must hold, not always the configured number: pen = 96 becomes 7
    // and intpol = 0x0201 becomes 31. The second band gets no line for 2:41, as its limit of 0.0
    // is what a tag without a start value has anyway. The order is compared too: 1:41 comes before
    // 2:40, although the band names its limit first.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "1:22 = 7 # REACTOR TEMP pen = 96",
                         "0:30 = 3 # REACTOR TEMP marker = 3",
                         "4:3 = 31 # REACTOR TEMP intpol = 0x0201",
                         "0:31 = 1 # REACTOR TEMP visible = 1 (replaces)",
                         "1:41 = 5 # TEMP color = 5",
                         "2:40 = 12.5 # TEMP limit = 12.5",
                     }));
}

TEST(CtChecks, ViewSideFile) {
    const std::string chart_end = "[[limits]]";
    auto with_view = [&](const std::string& view) {
        std::string s = kBase;
        s.insert(s.find(chart_end), view);
        return s;
    };
    CompiledConfig config;
    std::string error;
    ASSERT_TRUE(ctconfig::CompileConfig(kBase, "c.toml", nullptr, config, error)) << error;
    EXPECT_EQ(ctconfig::ViewFileText(config), "{\"version\":1,\"charts\":[]}\n");
    // Kept as a copy because the next compile writes into the same config; the tables of both are
    // compared further down.
    CompiledConfig plain = config;

    ASSERT_TRUE(ctconfig::CompileConfig(
        with_view("[chart.view]\nx_title = \"Flow\"\nx_unit = \"m3/h\"\nplots = { TEMP = { title = \"Temperature\" } }\n"),
        "c.toml", nullptr, config, error))
        << error;
    EXPECT_EQ(ctconfig::ViewFileText(config),
              "{\"version\":1,\"charts\":[{\"chart\":\"REACTOR\",\"view\":\"PLANT\",\"object\":\"TREND\",\"x_title\":"
              "\"Flow\",\"x_unit\":\"m3/h\",\"plots\":{\"TEMP\":{\"title\":\"Temperature\"}}}]}\n");
    // The loop indexes both lists with one counter, so their sizes have to agree first.
    ASSERT_EQ(config.task_tables.size(), plain.task_tables.size());
    for (std::size_t t = 0; t < config.task_tables.size(); ++t) {
        EXPECT_EQ(config.task_tables[t].header, plain.task_tables[t].header) << "the view leaves the CT tables alone";
        EXPECT_EQ(config.task_tables[t].records, plain.task_tables[t].records);
    }

    struct Case {
        std::string view;
        std::string error;
    };
    // View mistakes already stop the compile, unlike the findings above. An unknown key is
    // reported at the key, a wrong type at the value: x_unit = 5 gives column 10, where the 5
    // stands.
    const Case cases[] = {
        {"[chart.view]\nx_titel = \"Flow\"\n", "c.toml:24:1: error: chart[0].view.x_titel: unknown key (fix: did you mean x_title?)"},
        {"[chart.view]\nplots = { HEAD = { title = \"Head\" } }\n",
         "c.toml:24:11: error: chart[0].view.plots.HEAD: names no plot of this chart (fix: use a plot_name of the chart: TEMP)"},
        {"[chart.view]\nplots = { TEMP = { titel = \"T\" } }\n",
         "c.toml:24:20: error: chart[0].view.plots.TEMP.titel: unknown key (fix: did you mean title?)"},
        {"[chart.view]\nx_unit = 5\n", "c.toml:24:10: error: chart[0].view.x_unit: expected a text (fix: write it in quotes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.view);
        EXPECT_FALSE(ctconfig::CompileConfig(with_view(c.view), "c.toml", nullptr, config, error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
