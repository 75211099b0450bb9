// ct_checks.cpp - the checks of a compiled chart configuration, in the
// order in which the chart server meets its tables.
#include "ct_checks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "config/chart_model.h"
#include "ct_schema.h"

namespace ctconfig {

namespace {

using duoplot::ChartDef;
using duoplot::ColorLimit;
using duoplot::GraphDef;
using duoplot::PlotDef;

// Stands in both halves of a TagRef for "no tag"; Absent tests type and index together, so a tag
// with only one half at this value still counts as present.
constexpr uint16_t kNoTag = 0xFFFF;
// Tag type of a mailbox and also the highest of the six types. Typed uses it as the upper limit,
// and that test guards the lookups into TAG_TYPE_NAMES and the platform's tag counts.
constexpr uint16_t kMailbox = 5;
// Key number that Global looks for among the [global] records to find the graphics task's mailbox.
constexpr uint32_t kGraphicsKey = 42;

// Copies the raw bytes of a table record into its struct so that the checks can read plain fields.
// Record must be trivially copyable, and SIZE must not exceed sizeof(Record), since only the
// length of the source is compared here.
template <typename Record>
Record Load(const RecordSite& site, std::size_t size) {
    // Cleared first because SIZE or the stored bytes may be shorter than the struct; the fields
    // not reached by the copy then read as zero instead of holding random memory.
    Record r{};
    std::memcpy(static_cast<void*>(&r), site.bytes.data(), std::min(size, site.bytes.size()));
    return r;
}

// A name may fill all 16 bytes with no terminating zero, so the length is bounded by strnlen
// rather than taken by strlen, which could run into the next field.
std::string Name16(const char* bytes) {
    return std::string(bytes, strnlen(bytes, 16));
}

// Gives the "type:index" form used in the messages and in the [values] lines, e.g. type 2, index
// 17 becomes "2:17".
std::string TagText(TagRef t) {
    return std::to_string(t.type) + ":" + std::to_string(t.index);
}

bool Absent(TagRef t) {
    return t.type == kNoTag && t.index == kNoTag;
}

// A reference of one of the six tag types (0xTTTT forms of other types are
// stored as given and not looked at).
bool Typed(TagRef t) {
    return t.type <= kMailbox;
}

bool SameTag(TagRef a, TagRef b) {
    return a.type == b.type && a.index == b.index;
}

// The shortest text that reads back as V; whole numbers without exponent.
std::string Number(double v) {
    char text[64];
    // Below 1e15 a whole double prints exactly with %.0f, so 250000 stays "250000" and does not
    // become "2e+05". Larger whole numbers go through the loop below, where 1e15 comes out as
    // "1e+15".
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", v);
        return text;
    }
    // Full precision is the fallback. It stays in place when no shorter text compares equal, as
    // with NaN, which equals nothing, not even itself.
    std::snprintf(text, sizeof text, "%.17g", v);
    // Tries one digit more each time until the text reads back as the same double: 0.1 is found at
    // precision 1, where %.17g alone would show 0.10000000000000001.
    for (int precision = 1; precision <= 17; ++precision) {
        char shorter[64];
        std::snprintf(shorter, sizeof shorter, "%.*g", precision, v);
        if (std::strtod(shorter, nullptr) == v) {
            std::snprintf(text, sizeof text, "%s", shorter);
            break;
        }
    }
    return text;
}

// A setting tag: at start (or at activation) the chart server takes its
// value over the configured one. KEEP is the tag value that keeps the
// configured setting, none when no tag value can.
struct Setting {
    TagRef tag;
    // Borrowed from the ConfigModel that Settings was given; the model must outlive the Setting
    // and must not be changed meanwhile.
    const RecordSite* site;
    std::string field;
    std::string what;   // "pen = 2"
    std::string label;  // "REACTOR TEMP"
    std::optional<double> keep;
    std::string why_not;  // when KEEP is none
};

// The tag value that SetInterpolation turns into CODE, if any.
std::optional<double> InterpolationSetting(uint16_t code) {
    if (code == 0) return 0.0;
    // The order is the coding: position plus one is the first digit of the tag value. It is not
    // ascending (0x400 comes second), so sorting the list would change the results.
    const uint16_t methods[] = {0x100, 0x400, 0x200, 0x300, 0x500, 0x600};
    const uint16_t extension = code & 0xFF;
    if (extension < 1 || extension > 4) return std::nullopt;
    for (int digit = 1; digit <= 6; ++digit)
        if ((code & 0xFF00) == methods[digit - 1]) return digit * 10.0 + extension;
    return std::nullopt;
}

// Collects every tag that can override a configured value, together with the tag value that would
// leave the configuration as it is. SettingTags turns the list into warnings and SettingValueLines
// into [values] lines. The order matters to both: of two settings that share a tag, the earlier
// one is the reference.
std::vector<Setting> Settings(const ConfigModel& model) {
    std::vector<Setting> out;
    auto hex = [](unsigned v) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%04x", v);
        return std::string(text);
    };
    // Several charts may show the same graph. The address of the graph record identifies it, so
    // its mode_tag is listed once and is not later reported as sharing a tag with itself.
    std::set<const RecordSite*> graphs_seen;
    for (const ChartSite& chart : model.charts) {
        const ChartDef c = Load<ChartDef>(chart.header, duoplot::CHART_PART_SIZE);
        const std::string chart_name = Name16(c.chart_name);
        for (const auto& table : model.graph_tables)
            for (const RecordSite& g : table) {
                if (!SameView(chart.header.bytes.data(), g.bytes.data())) continue;
                if (!graphs_seen.insert(&g).second) continue;
                const GraphDef graph = Load<GraphDef>(g, duoplot::GRAPH_DEF_FILE_SIZE);
                // The value to keep is fixed at 1, as there is no configured mode field to compare
                // with; a mode tag that starts at 0 therefore leads to a warning.
                out.push_back({graph.mode_tag, &g, "mode_tag", "live mode (1; 0 holds the chart)",
                               Name16(graph.view_name) + "/" + Name16(graph.object_name), 1.0, ""});
            }
        out.push_back({c.xaxis_min_tag, &chart.header, "xaxis_min_tag",
                       "xaxis_min = " + Number(c.xaxis_min), chart_name, c.xaxis_min, ""});
        out.push_back({c.xaxis_max_tag, &chart.header, "xaxis_max_tag",
                       "xaxis_max = " + Number(c.xaxis_max), chart_name, c.xaxis_max, ""});
        for (const RecordSite& site : chart.plots) {
            const PlotDef p = Load<PlotDef>(site, duoplot::PLOT_PART_SIZE);
            const std::string label = chart_name + " " + Name16(p.plot_name);
            std::optional<double> pen;
            // Pens 0 to 6 are their own tag values, while pen 96 is reached by tag value 7. For a
            // pen such as 12 the optional stays empty, and SettingTags then reports that the tag
            // cannot keep it.
            if (p.pen <= 6) pen = p.pen;
            if (p.pen == 96) pen = 7.0;
            out.push_back({p.pen_tag, &site, "pen_tag", "pen = " + std::to_string(p.pen), label,
                           pen, "the pen tag gives pens 0 .. 6 and 96 only"});
            // The hold flag is masked off because it is no part of the marker number to be
            // compared with 0 .. 8; the message text still shows the stored value with the flag.
            const unsigned marker = p.marker & ~duoplot::MARKER_HOLD_FLAG;
            out.push_back({p.marker_tag, &site, "marker_tag", "marker = " + std::to_string(p.marker),
                           label, marker <= 8 ? std::optional<double>(marker) : std::nullopt,
                           "the marker tag gives markers 0 .. 8 only"});
            out.push_back({p.intpol_tag, &site, "intpol_tag", "intpol = " + hex(p.intpol), label,
                           InterpolationSetting(p.intpol),
                           "the interpolation tag gives no such code (see the two codings in "
                           "docs/configuration.md)"});
            // The stored bits are read as a signed 16-bit number, the range that Suits allows for
            // tag types 0 and 1: a stored 65535 becomes -1, which such a tag can hold, while 65535
            // itself would be rejected.
            out.push_back({p.visible_tag, &site, "visible_tag",
                           "visible = " + std::to_string(p.visible), label,
                           static_cast<double>(static_cast<int16_t>(p.visible)), ""});
        }
    }
    // Colour bands serve the plots of their plot_name.
    for (const LimitsSite& limits : model.limits) {
        const std::string plot(FieldText(LIMITS_HEADER, limits.header.bytes.data(), "plot_name"));
        for (const RecordSite& band : limits.bands) {
            const ColorLimit b = Load<ColorLimit>(band, duoplot::COLOR_LIMIT_FILE_SIZE);
            out.push_back({b.color_tag, &band, "color_tag", "color = " + std::to_string(b.color),
                           plot, static_cast<double>(static_cast<int16_t>(b.color)), ""});
            out.push_back({b.limit_tag, &band, "limit_tag", "limit = " + Number(b.limit), plot,
                           b.limit, ""});
        }
    }
    // Tags of types that cannot carry the setting (errors of their own) and
    // absent tags set nothing.
    std::vector<Setting> usable;
    for (Setting& s : out) {
        if (Absent(s.tag) || !Typed(s.tag) || s.tag.type == kMailbox) continue;
        // Every field but these four is taken as a 16-bit integer. The four may use types 2 and 3,
        // so a limit of 12.5 can sit in a type 2 tag. A new setting field that takes fractions
        // must be added here, or its tags of those types are silently dropped.
        const bool sixteen_bits = s.field != "mode_tag" && s.field != "limit_tag" &&
                                  s.field != "xaxis_min_tag" && s.field != "xaxis_max_tag";
        if (sixteen_bits && (s.tag.type == 2 || s.tag.type == 3)) continue;
        // Moving leaves the element of OUT empty; that is fine as OUT is not read again after this
        // loop.
        usable.push_back(std::move(s));
    }
    return usable;
}

// Whether a tag of TAG's type can hold VALUE exactly.
bool Suits(TagRef tag, double value) {
    switch (tag.type) {
        case 0:
        case 1:
            return value == std::floor(value) && value >= -32768 && value <= 32767;
        case 4:
            return value == std::floor(value) && value >= -2147483648.0 && value <= 2147483647.0;
        case 2:
        case 3:
            return std::isfinite(value);
        default:
            return false;
    }
}

// TOML text of VALUE for a tag of TAG's type.
std::string ValueText(TagRef tag, double value) {
    std::string number = Number(value);
    if (tag.type == 3) return "\"" + number + "\"";
    // TOML reads 2 as an integer and 2.0 as a float, so a type 2 tag needs the point. Text with a
    // point or an exponent is a float already, and the "n" in the search set keeps "inf" and "nan"
    // from getting a ".0".
    if (tag.type == 2 && number.find_first_of(".en") == std::string::npos) number += ".0";
    return number;
}

// What a tag holds before anything writes to it. Without an entry in [values] it stays at 0 with
// GIVEN false, which lets the callers tell an assumed 0 from a written one.
struct StartValue {
    double value = 0.0;
    bool given = false;  // from [values]
    int line = 0;
};

// Looks up the tag in the platform's initial values. Without a platform, or without an entry for
// the tag, the result is 0, not given. The number is read from the member that belongs to the tag
// type; for type 3 it is parsed from text, and text that does not begin with a number counts as 0.
StartValue StartOf(TagRef tag, const PlatformTags* platform) {
    StartValue start;
    if (platform == nullptr) return start;
    const kx::PlatformValue* v = InitialValue(*platform, {tag.type, tag.index});
    if (v == nullptr) return start;
    start.given = true;
    start.line = v->line;
    if (tag.type == 2)
        start.value = v->real;
    else if (tag.type == 3)
        start.value = std::strtod(v->text.c_str(), nullptr);
    else
        start.value = static_cast<double>(v->integer);
    return start;
}

// Walks one compiled configuration and collects findings in out_, in the order in which they are
// met. Run drives the other methods and carries the state that depends on table order; the methods
// themselves only read the configuration and append. It keeps references to the configuration and
// a pointer to the platform, so both must outlive it.
class Checker {
  public:
    Checker(const CompiledConfig& config, const PlatformTags* platform)
        : config_(config), model_(config.model), platform_(platform) {}

    std::vector<Diagnostic> Run();

  private:
    void Error(Location at, std::string field, std::string text, std::string fix) {
        out_.push_back({true, at, std::move(field), std::move(text), std::move(fix)});
    }
    void Warning(Location at, std::string field, std::string text, std::string fix) {
        out_.push_back({false, at, std::move(field), std::move(text), std::move(fix)});
    }

    void TagTypes(const RecordSite& site, const char* field, TagRef tag, bool carries_value);
    void UpperCase(const RecordSite& site, const char* field, const char* bytes);
    void Graph(const RecordSite& site, TagRef mailbox);
    void Chart(const ChartSite& chart);
    void Plot(const RecordSite& site);
    void Array(const RecordSite& site, const char* field, TagRef first, long count);
    void Limits(const LimitsSite& limits, std::size_t charts_loaded);
    void Global();
    void Memory();
    void SettingTags();

    const CompiledConfig& config_;
    const ConfigModel& model_;
    // May be null; Array then checks nothing, StartOf assumes 0, and SettingTags words its advice
    // without a file path.
    const PlatformTags* platform_;
    std::vector<Diagnostic> out_;
};

// A tag field whose value the chart server takes as a 16-bit integer
// (CARRIES_VALUE) must be digital, analog or long; no tag field but the
// mailboxes may be a mailbox.
void Checker::TagTypes(const RecordSite& site, const char* field, TagRef tag, bool carries_value) {
    // This test has to come before the lookup in TAG_TYPE_NAMES, as a type above 5 would index
    // past the six names.
    if (Absent(tag) || !Typed(tag)) return;
    const std::string where = site.path + "." + field;
    const char* type = TAG_TYPE_NAMES[tag.type];
    if (tag.type == kMailbox) {
        Error(site.Of(field), where,
              "tag " + TagText(tag) + " is a mailbox: its value is the number of waiting messages",
              "use a digital, analog or long tag");
        // Returns so that a mailbox in a field that carries a value leads to one error, not two.
        return;
    }
    if (carries_value && (tag.type == 2 || tag.type == 3))
        Error(site.Of(field), where,
              std::string(type) + " tag " + TagText(tag) +
                  " cannot carry the value: the chart server takes the first 16 bits of the "
                  "value as an integer, so it never sees the number written",
              "use a digital, analog or long tag");
}

// Reports each name once, at its first lower-case letter, and offers the whole name in upper case:
// "Trend1" leads to "TREND1". Only the letters a to z are looked at, independent of the locale.
void Checker::UpperCase(const RecordSite& site, const char* field, const char* bytes) {
    const std::string name = Name16(bytes);
    for (char c : name) {
        if (c >= 'a' && c <= 'z') {
            std::string upper = name;
            for (char& u : upper)
                if (u >= 'a' && u <= 'z') u = static_cast<char>(u - 'a' + 'A');
            Error(site.Of(field), site.path + "." + field,
                  "\"" + name + "\" has lower-case letters: the chart server compares the "
                  "upper-cased names the graphics task sends, so it never matches",
                  "write \"" + upper + "\"");
            return;
        }
    }
}

// Checks a graph against the mailbox in force. Run calls it once for each graph that a chart uses,
// and only when [mailbox] really names a mailbox, so that a wrong mailbox type does not bring a
// follow-up error on every graph.
void Checker::Graph(const RecordSite& site, TagRef mailbox) {
    const GraphDef g = Load<GraphDef>(site, duoplot::GRAPH_DEF_FILE_SIZE);
    if (!SameTag(g.mailbox_tag, mailbox))
        Error(site.Of("mailbox_tag"), site.path + ".mailbox_tag",
              "mailbox_tag " + (Absent(g.mailbox_tag) ? std::string("none") : TagText(g.mailbox_tag)) +
                  " is not the [mailbox] tag " + TagText(mailbox) +
                  ": the chart server stops with DIFF_MBX",
              "write mailbox_tag = \"" + TagText(mailbox) + "\"");
    if (g.division_type != 5)
        Error(site.Of("division_type"), site.path + ".division_type",
              "division_type " + std::to_string(g.division_type) +
                  ": the chart server serves only division type 5 (it stops with CHDIVTYPE)",
              "write division_type = 5");
    // Written as a negated range so that NaN, for which both comparisons are false, is reported
    // too. 0.5 and 65536 fail, 1 passes. Memory uses the same limits when it adds up the buffers.
    if (!(g.division_value >= 1.0 && g.division_value < 65536.0))
        Error(site.Of("division_value"), site.path + ".division_value",
              "division_value " + Number(g.division_value) + " gives no usable X grid",
              "give 1 .. 65535 divisions");
    // Runs parallel to graph_fields: entry i of one must belong to entry i of the other, or an
    // error would point at the wrong field.
    const TagRef graph_tags[] = {g.xwin_max_default_tag, g.xwin_min_default_tag, g.xwin_max_tag,
                                 g.xwin_min_tag, g.mode_tag, g.xpan_tag, g.xzoom_tag, g.xpos_tag};
    const char* graph_fields[] = {"xwin_max_default_tag", "xwin_min_default_tag", "xwin_max_tag",
                                  "xwin_min_tag", "mode_tag", "xpan_tag", "xzoom_tag", "xpos_tag"};
    for (std::size_t i = 0; i < std::size(graph_tags); ++i)
        TagTypes(site, graph_fields[i], graph_tags[i], false);
}

// Checks that COUNT tags in a row, beginning at FIRST, exist on the platform. It says nothing when
// the number of tags is unknown, and nothing for a count of 0 or less, which the caller reports
// itself.
void Checker::Array(const RecordSite& site, const char* field, TagRef first, long count) {
    if (platform_ == nullptr || Absent(first) || !Typed(first) || count <= 0) return;
    const std::optional<uint32_t>& available = platform_->counts[first.type];
    // The sum is one past the last index, hence <= : with 100 tags, 10 elements from index 90 fit
    // (90 + 10 = 100), from index 91 they do not. The count is widened to 64 bits before the
    // addition so that a large count cannot wrap round.
    if (!available || first.index + static_cast<uint64_t>(count) <= *available) return;
    Error(site.Of(field), site.path + "." + field,
          "the array of " + std::to_string(count) + " tags from " + TagText(first) +
              " reaches beyond the " + std::to_string(*available) + " " +
              TAG_TYPE_NAMES[first.type] + " tags of the platform",
          "start the array lower, give fewer elements, or raise " +
              std::string(TAG_TYPE_NAMES[first.type]) + " in [tags] of " + platform_->path);
}

void Checker::Plot(const RecordSite& site) {
    const PlotDef p = Load<PlotDef>(site, duoplot::PLOT_PART_SIZE);
    struct TagField {
        const char* name;
        TagRef tag;
        bool carries_value;
    };
    // The flag marks the fields whose value is taken as a 16-bit integer: the four settings and
    // the two triggers. For these TagTypes also refuses types 2 and 3; for the others it refuses
    // mailboxes only.
    const TagField fields[] = {
        {"pen_tag", p.pen_tag, true},
        {"marker_tag", p.marker_tag, true},
        {"intpol_tag", p.intpol_tag, true},
        {"visible_tag", p.visible_tag, true},
        {"yview_min_tag", p.yview_min_tag, false},
        {"yview_max_tag", p.yview_max_tag, false},
        {"display_tag", p.display_tag, false},
        {"set_x_tag", p.set_x_tag, false},
        {"set_y_tag", p.set_y_tag, false},
        {"set_count_tag", p.set_count_tag, false},
        {"yreset_tag", p.yreset_tag, false},
        {"set_trigger_tag", p.set_trigger_tag, true},
        {"set_done_tag", p.set_done_tag, false},
        {"retrieve_x_tag", p.retrieve_x_tag, false},
        {"retrieve_y_tag", p.retrieve_y_tag, false},
        {"retrieve_count_tag", p.retrieve_count_tag, false},
        {"retrieve_trigger_tag", p.retrieve_trigger_tag, true},
        {"retrieve_done_tag", p.retrieve_done_tag, false},
        {"file_tag", p.file_tag, false},
        {"read_tag", p.read_tag, false},
        {"write_tag", p.write_tag, false},
        {"file_done_tag", p.file_done_tag, false},
    };
    for (const TagField& f : fields) TagTypes(site, f.name, f.tag, f.carries_value);

    if (p.x_max == p.x_min)
        Error(site.Of("x_max"), site.path + ".x_max",
              "x_max equals x_min (" + Number(p.x_min) +
                  "): the X range has no width, every set is refused with 104",
              "give x_max above x_min");

    // A trigger or a Y array is enough to treat the plot as one that receives sets. A plot with
    // neither may leave set_count at 0 without an error.
    const bool sets = !Absent(p.set_trigger_tag) || !Absent(p.set_y_tag);
    const bool count_tag = !Absent(p.set_count_tag);
    if (sets && !count_tag && p.set_count <= 0)
        Error(site.Of("set_count"), site.path + ".set_count",
              "set_count " + std::to_string(p.set_count) +
                  " and no set_count_tag: every set is refused with 110",
              "give set_count, the number of X/Y pairs, or a set_count_tag");
    // With a set_count_tag the number of pairs is known only at run time, so the extent of the
    // arrays can be checked only for a configured count.
    if (sets && !count_tag) {
        Array(site, "set_x_tag", p.set_x_tag, p.set_count);
        Array(site, "set_y_tag", p.set_y_tag, p.set_count);
    }
    // The same pattern as for sets, except that here the X array, not the Y array, shows the use:
    // a retrieve starts from given X values and returns Y.
    const bool retrieves = !Absent(p.retrieve_trigger_tag) || !Absent(p.retrieve_x_tag);
    const bool retrieve_count_tag = !Absent(p.retrieve_count_tag);
    if (retrieves && !retrieve_count_tag && p.retrieve_count == 0)
        Error(site.Of("retrieve_count"), site.path + ".retrieve_count",
              "retrieve_count 0 and no retrieve_count_tag: every retrieve is refused with 110",
              "give retrieve_count, the number of X values, or a retrieve_count_tag");
    if (retrieves && !retrieve_count_tag) {
        Array(site, "retrieve_x_tag", p.retrieve_x_tag, p.retrieve_count);
        Array(site, "retrieve_y_tag", p.retrieve_y_tag, p.retrieve_count);
    }
}

// Checks the chart record itself and then each of its plots. The link to the graph and the mailbox
// is left to Run, because it depends on which tables came before the chart.
void Checker::Chart(const ChartSite& chart) {
    const ChartDef c = Load<ChartDef>(chart.header, duoplot::CHART_PART_SIZE);
    const RecordSite& site = chart.header;
    UpperCase(site, "view_name", c.view_name);
    UpperCase(site, "object_name", c.object_name);
    const struct {
        const char* name;
        TagRef tag;
        bool carries_value;
    } fields[] = {
        {"clear_tag", c.clear_tag, true},         {"ypan_tag", c.ypan_tag, false},
        {"yzoom_tag", c.yzoom_tag, false},        {"xaxis_min_tag", c.xaxis_min_tag, false},
        {"xaxis_max_tag", c.xaxis_max_tag, false}, {"status_tag", c.status_tag, false},
        {"drawn_tag", c.drawn_tag, false},
    };
    for (const auto& f : fields) TagTypes(site, f.name, f.tag, f.carries_value);
    if (chart.plots.empty())
        Error(site.at, site.path,
              "chart \"" + Name16(c.chart_name) + "\" has no plots: the chart server stops with NOPLOT",
              "add a [[chart.plot]]");
    for (const RecordSite& plot : chart.plots) Plot(plot);
}

// Only the first CHARTS_LOADED charts count, because a limits table is matched against charts that
// are already loaded. A table placed before the chart of its plot is therefore an error even
// though the plot exists further down.
void Checker::Limits(const LimitsSite& limits, std::size_t charts_loaded) {
    const uint8_t* name = FieldBytes(LIMITS_HEADER, limits.header.bytes.data(), "plot_name");
    constexpr std::size_t kNameWidth = formats::FieldWidth(LIMITS_HEADER, "plot_name");
    // The memcmp below reads the same number of bytes from both records; this makes sure at
    // compile time that the two plot_name fields are equally wide.
    static_assert(kNameWidth == formats::FieldWidth(PLOT_RECORD, "plot_name"));
    bool served = false;
    // A set, so that the suggestion lists each plot name once and in sorted order, even when
    // several charts have a plot of the same name.
    std::set<std::string> plots;
    for (std::size_t c = 0; c < charts_loaded; ++c)
        for (const RecordSite& plot : model_.charts[c].plots) {
            plots.insert(std::string(FieldText(PLOT_RECORD, plot.bytes.data(), "plot_name")));
            // Compares the full width of the field, so any bytes after the end of the name have to
            // match as well.
            if (std::memcmp(FieldBytes(PLOT_RECORD, plot.bytes.data(), "plot_name"), name,
                            kNameWidth) == 0)
                served = true;
        }
    if (!served) {
        std::string list;
        for (const std::string& p : plots) list += (list.empty() ? "" : ", ") + p;
        Error(limits.header.Of("plot_name"), limits.header.path + ".plot_name",
              "plot_name \"" +
                  std::string(FieldText(LIMITS_HEADER, limits.header.bytes.data(), "plot_name")) +
                  "\" names no plot of the charts before this table",
              list.empty() ? "put the [[limits]] after the chart of its plot"
                           : "use one of " + list + ", or put the table after its chart");
    }
    // The bands are checked even when the table names no known plot, so that one run shows all its
    // errors.
    for (const RecordSite& band : limits.bands) {
        const ColorLimit b = Load<ColorLimit>(band, duoplot::COLOR_LIMIT_FILE_SIZE);
        TagTypes(band, "color_tag", b.color_tag, true);
        TagTypes(band, "limit_tag", b.limit_tag, false);
    }
}

// Checks the record of key 42. Run calls it with or without a chart task, since a configuration
// may consist of [global] alone; a missing [global] is an error only when there is a task that
// needs it.
void Checker::Global() {
    const std::string fix = "add [global] with keys = [{ key = 42, tag = \"5:1\" }] (the graphics "
                            "task's command mailbox)";
    if (!model_.has_global) {
        if (config_.has_task)
            Error({1, 1}, "",
                  "no [global]: the chart server finds the graphics task's mailbox as key 42 of "
                  "global.ct and stops with DPINIT 505 without it",
                  fix);
        return;
    }
    bool found = false;
    for (const RecordSite& key : model_.global_keys) {
        // A record shorter than the schema is passed over, because the field reads below would go
        // beyond its bytes.
        if (key.bytes.size() < GLOBAL_RECORD.size) continue;
        const uint32_t number = FieldU32(GLOBAL_RECORD, key.bytes.data(), "key");
        const TagRef tag = FieldTag(GLOBAL_RECORD, key.bytes.data(), "tag");
        // The chart server takes the first record of the key.
        if (number != kGraphicsKey || found) continue;
        // Set before the tag is judged: a key 42 with a wrong tag gets its own error and not also
        // the one that there is no key 42.
        found = true;
        // Starts as "no tag" for a configuration without a complete mailbox record. The comparison
        // below is reached only for tags of the mailbox type, so this value can never match there.
        TagRef own{kNoTag, kNoTag};
        if (!model_.mailboxes.empty() && model_.mailboxes[0].bytes.size() >= MAILBOX_RECORD.size)
            own = FieldTag(MAILBOX_RECORD, model_.mailboxes[0].bytes.data(), "tag");
        if (tag.type != kMailbox)
            Error(key.Of("tag"), key.path + ".tag",
                  "key 42 is the graphics task's command mailbox, tag " + TagText(tag) +
                      " is no mailbox",
                  "give the graphics task's mailbox, a tag \"5:N\"");
        else if (SameTag(tag, own))
            Error(key.Of("tag"), key.path + ".tag",
                  "key 42 names " + TagText(tag) +
                      ", the chart server's own command mailbox: its draw messages would go to "
                      "itself",
                  "give the graphics task's mailbox, another tag than [mailbox]");
    }
    if (!found)
        Error(model_.global_at, "global.keys",
              "no key 42: the chart server finds the graphics task's mailbox there and stops "
              "with DPINIT 505 without it",
              "add { key = 42, tag = \"5:1\" } to keys");
}

// Estimates the point buffers: for each plot, divisions + 3 points of two doubles and one 16-bit
// value, which is 18 bytes a point. A chart with 2 plots on a graph of 1000 divisions counts 1003
// * 18 * 2 = 36108 bytes. The sum is a double, so large configurations cannot overflow it.
void Checker::Memory() {
    double bytes = 0;
    for (const ChartSite& chart : model_.charts) {
        for (const auto& table : model_.graph_tables)
            for (const RecordSite& g : table) {
                if (!SameView(chart.header.bytes.data(), g.bytes.data())) continue;
                const GraphDef graph = Load<GraphDef>(g, duoplot::GRAPH_DEF_FILE_SIZE);
                // Division counts out of range add nothing; this also keeps a NaN out of the sum,
                // which would make the comparison with the bound false.
                if (graph.division_value >= 1.0 && graph.division_value < 65536.0)
                    bytes += (std::floor(graph.division_value) + 3) *
                             (2 * sizeof(double) + sizeof(uint16_t)) *
                             static_cast<double>(chart.plots.size());
                // Leaves both inner loops at once, as a break would end only the inner one. A
                // chart is thus counted for the first graph that matches it, even if a later table
                // has the same view again.
                goto next_chart;
            }
    next_chart:;
    }
    if (bytes > POINT_MEMORY_BOUND)
        Warning({1, 1}, "",
                "the point buffers of all plots take " + Number(std::round(bytes / 1048576.0)) +
                    " MiB (bound " + Number(POINT_MEMORY_BOUND / 1048576.0) +
                    " MiB), and every full drawing sends one message per point",
                "give the graphs fewer divisions");
}

// Takes each setting through four questions: can any tag value keep it, can this tag type hold
// that value, does an earlier setting need another value from the same tag, and does the tag start
// at it. The first two end the work on a setting, since without a value that the tag can hold the
// others have no meaning.
void Checker::SettingTags() {
    std::vector<Setting> settings = Settings(model_);
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const Setting& s = settings[i];
        const std::string where = s.site->path + "." + s.field;
        const std::string tag = TagText(s.tag);
        if (!s.keep) {
            Warning(s.site->Of(s.field), where,
                    s.what + " cannot be kept once the tag " + tag + " is applied: " + s.why_not,
                    "configure a setting the tag can give, or leave the tag out");
            continue;
        }
        if (!Suits(s.tag, *s.keep)) {
            Warning(s.site->Of(s.field), where,
                    std::string(TAG_TYPE_NAMES[s.tag.type]) + " tag " + tag + " cannot hold " +
                        s.what,
                    "use a float tag");
            continue;
        }
        // Looks only at earlier settings, so each conflicting pair is reported once, at the later
        // of the two. Settings that share a tag and need the same value are accepted.
        for (std::size_t j = 0; j < i; ++j)
            if (SameTag(settings[j].tag, s.tag) && settings[j].keep && *settings[j].keep != *s.keep)
                Warning(s.site->Of(s.field), where,
                        "tag " + tag + " is also " + settings[j].site->path + "." +
                            settings[j].field + ", which needs " + Number(*settings[j].keep) +
                            " where this needs " + Number(*s.keep),
                        "give each setting a tag of its own");
        const StartValue start = StartOf(s.tag, platform_);
        // Without an entry in [values] the start counts as 0, so a setting configured as 0 needs
        // no line, while pen = 2 with no entry gets a warning. Exact comparison is intended, as
        // the suggested text reads back as the same double.
        if (start.value == *s.keep) continue;
        const std::string line = "\"" + tag + "\" = " + ValueText(s.tag, *s.keep);
        // GIVEN is true only when a platform was there to look in, so platform_ can be used here
        // without a test; the other branch has to allow for null.
        if (start.given)
            Warning(s.site->Of(s.field), where,
                    "tag " + tag + " starts at " + Number(start.value) + " ([values], line " +
                        std::to_string(start.line) + "), which the chart server takes over " +
                        s.what,
                    "write " + line + " in [values] of " + platform_->path + ", unless " +
                        Number(start.value) + " is meant");
        else
            Warning(s.site->Of(s.field), where,
                    "tag " + tag + " starts at 0, which the chart server takes over " + s.what,
                    "give the tag its start value in [values] of " +
                        (platform_ == nullptr ? std::string("the platform file")
                                              : platform_->path) +
                        ": " + line +
                        (platform_ == nullptr ? " (ctbuild --platform prints every such line)"
                                              : ""));
    }
}

// Goes through the tables in file order and keeps what is in force at each point: the mailbox, the
// current graphs table and the number of charts so far. Every order error follows from this state,
// so the sections must not be grouped by kind. Checks that need the whole configuration come after
// the loop.
std::vector<Diagnostic> Checker::Run() {
    if (config_.has_task) {
        std::optional<TagRef> mailbox;
        const std::vector<RecordSite>* graphs = nullptr;
        // Charts that share a graph would otherwise repeat all errors of that graph.
        std::set<const RecordSite*> graphs_checked;
        std::size_t charts_loaded = 0;
        for (const ConfigModel::Section& s : model_.sections) {
            switch (s.kind) {
                case SEC_MAILBOX: {
                    const RecordSite& site = model_.mailboxes[s.index];
                    const TagRef tag = FieldTag(MAILBOX_RECORD, site.bytes.data(), "tag");
                    if (mailbox) {
                        Error(site.at, "mailbox",
                              "a second [mailbox]: the chart server stops with MBX_MANY",
                              "keep one [mailbox]");
                        break;
                    }
                    // Stored even when the type is wrong, so that the check after the loop does
                    // not also claim that [mailbox] is missing. The chart case tests the type
                    // again before it uses the tag.
                    mailbox = tag;
                    if (tag.type != kMailbox)
                        Error(site.Of("tag"), "mailbox.tag",
                              (Absent(tag) ? std::string("no tag") : "tag " + TagText(tag)) +
                                  " is not a mailbox: the chart server stops with MBX_ERROR",
                              "give the chart server's command mailbox, a tag \"5:N\"");
                    break;
                }
                case SEC_GRAPHS:
                    // Replaces the earlier table and does not add to it: a chart further down
                    // finds only the graphs of the latest [[graphs]].
                    graphs = &model_.graph_tables[s.index];
                    for (const RecordSite& g : *graphs) {
                        const GraphDef graph = Load<GraphDef>(g, duoplot::GRAPH_DEF_FILE_SIZE);
                        UpperCase(g, "view_name", graph.view_name);
                        UpperCase(g, "object_name", graph.object_name);
                    }
                    break;
                case SEC_CHART: {
                    const ChartSite& chart = model_.charts[s.index];
                    if (!mailbox)
                        Error(chart.header.at, chart.header.path,
                              "the chart comes before the [mailbox]: the chart server stops with "
                              "DIFF_MBX",
                              "move [mailbox] to the top of the file");
                    const RecordSite* graph = nullptr;
                    if (graphs != nullptr)
                        for (const RecordSite& g : *graphs)
                            if (graph == nullptr &&
                                SameView(chart.header.bytes.data(), g.bytes.data()))
                                graph = &g;
                    if (graph == nullptr) {
                        Error(chart.header.Of("view_name"), chart.header.path + ".view_name",
                              "its graph is in a graphs table that a later [[graphs]] replaced: "
                              "the chart server stops with NOGRAPH",
                              "put every graph into one [[graphs]] before the charts");
                    } else if (mailbox && mailbox->type == kMailbox &&
                               graphs_checked.insert(graph).second) {
                        Graph(*graph, *mailbox);
                    }
                    Chart(chart);
                    // Counted only after the chart is done, so a [[limits]] table sees exactly the
                    // charts in front of it.
                    ++charts_loaded;
                    break;
                }
                case SEC_LIMITS:
                    Limits(model_.limits[s.index], charts_loaded);
                    break;
                case SEC_RAW:
                    break;
            }
        }
        if (!mailbox)
            Error({1, 1}, "",
                  "no [mailbox]: the chart server needs its command mailbox (it stops with "
                  "MBX_ERROR)",
                  "add [mailbox] with tag = \"5:0\" at the top");
        if (config_.task_tables.size() < 4)
            Error({1, 1}, "",
                  std::to_string(config_.task_tables.size()) +
                      " tables: the chart server needs at least four and stops with NOTRIGGERS",
                  "add a second chart or a [[limits]] table (one without bands will do)");
        Memory();
        SettingTags();
    }
    Global();
    return out_;
}

}  // namespace

// PLATFORM may be null, and neither argument is kept after the call. The findings come in the
// order of the checks: by table, then for the whole file, then memory, setting tags and [global];
// they are not sorted by line.
std::vector<Diagnostic> CheckConfig(const CompiledConfig& config, const PlatformTags* platform) {
    return Checker(config, platform).Run();
}

// Uses the same tests as SettingTags, so a line is offered only where a tag value can keep the
// setting and the tag does not already start at it. With a null PLATFORM every start counts as 0,
// and only settings other than 0 get a line.
std::vector<ValueLine> SettingValueLines(const CompiledConfig& config,
                                         const PlatformTags* platform) {
    std::vector<ValueLine> lines;
    for (const Setting& s : Settings(config.model)) {
        if (!s.keep || !Suits(s.tag, *s.keep)) continue;
        const StartValue start = StartOf(s.tag, platform);
        if (start.value == *s.keep) continue;
        // A key may stand only once in a TOML table, so a tag gets one line. If two settings share
        // a tag and need 2 and 3, the line made first, with 2, stays; SettingTags reports the
        // conflict.
        bool listed = false;
        for (const ValueLine& line : lines)
            if (SameTag(TagRef{line.tag.type, line.tag.index}, s.tag)) listed = true;
        if (listed) continue;
        lines.push_back({{s.tag.type, s.tag.index}, ValueText(s.tag, *s.keep), s.label + " " + s.what,
                         start.given});
    }
    return lines;
}

}  // namespace ctconfig
