// ct_config.h - compiles a chart configuration written in TOML (the format
// of docs/configuration.md) into the tables of duoplot.ct and global.ct.
//
// Tables come out in the order in which their sections appear in the text;
// records in the order of their entries. Nothing is written here: the caller
// lays the tables out with ctwriter. The first error stops the compile and
// is reported as "SOURCE:LINE:COLUMN: error: FIELD: reason (fix: ...)".
// Besides the tables the compile keeps where each section and field was
// written (ConfigModel), so that the checks of ct_checks.h can name the
// place of every finding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct_writer.h"
#include "platform_tags.h"

namespace ctconfig {

struct Location {
    uint32_t line = 1;
    uint32_t column = 1;
};

// One finding about the configuration. FIELD (may be empty) is the path of
// the field, e.g. "chart[0].plot[1].set_x_tag".
struct Diagnostic {
    bool error = true;
    Location at;
    std::string field;
    std::string text;
    std::string fix;  // what to do about it; may be empty
};

// "SOURCE:LINE:COLUMN: error: FIELD: text (fix: fix)" ("warning" likewise).
std::string FormatDiagnostic(const std::string& source, const Diagnostic& d);

// A record as written: its path ("chart[0].plot[1]"), the place of its
// section, the place of each field given, and its bytes.
struct RecordSite {
    std::string path;
    Location at;
    std::map<std::string, Location> fields;
    std::vector<uint8_t> bytes;

    // The field's place when it was given, else the section's.
    Location Of(const std::string& field) const;
    bool Given(const std::string& field) const { return fields.count(field) != 0; }
};

// [chart.view]: what the viewer shows beside a chart (never in the CT file).
struct PlotView {
    std::string plot;  // plot_name it describes
    std::optional<std::string> title;
    std::optional<std::string> unit;
};

struct ChartView {
    bool given = false;
    Location at;
    std::optional<std::string> x_title;
    std::optional<std::string> x_unit;
    std::vector<PlotView> plots;  // in the order of the chart's plots
};

struct ChartSite {
    RecordSite header;  // the 104-byte chart part
    std::vector<RecordSite> plots;
    ChartView view;
};

struct LimitsSite {
    RecordSite header;  // the 16-byte plot name
    std::vector<RecordSite> bands;
};

enum SectionKind { SEC_MAILBOX, SEC_GRAPHS, SEC_CHART, SEC_LIMITS, SEC_RAW };

struct ConfigModel {
    // The task file's sections in table order; INDEX points into the vector
    // of its kind (graphs: into graph_tables).
    struct Section {
        SectionKind kind;
        std::size_t index;
        Location at;
    };
    std::vector<Section> sections;
    std::vector<RecordSite> mailboxes;
    std::vector<std::vector<RecordSite>> graph_tables;  // per [[graphs]]: its graphs
    std::vector<ChartSite> charts;
    std::vector<LimitsSite> limits;
    bool has_global = false;
    Location global_at;
    bool global_keys_given = false;
    std::vector<RecordSite> global_keys;
};

struct CompiledConfig {
    bool has_task = false;                       // any table for duoplot.ct
    std::vector<ctwriter::CtTable> task_tables;  // in order
    bool has_global = false;                     // a [global] section
    std::vector<ctwriter::CtTable> global_tables;
    ConfigModel model;
};

// PLATFORM (may be null) supplies tag names and the tag counts to check
// references against. false with the formatted error in ERROR.
bool CompileConfig(std::string_view text, const std::string& source, const PlatformTags* platform,
                   CompiledConfig& out, std::string& error);

}  // namespace ctconfig
