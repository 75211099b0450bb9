// loader_ct.h - building the task's configuration-table file in a test.
//
// Header-only, on the ctwriter library: a test program that includes it
// carries the line "// test-link: ctwriter". Records are made as the task's
// own structs and written as their first file-size bytes (the structs match
// the file layout, which chart_model.h checks with static_asserts).
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/chart_model.h"
#include "ct_writer.h"
#include "loader_tags.h"

namespace duoplot::test {

constexpr TagRef NONE = {0xFFFF, 0xFFFF};

inline void SetName(char* field, const char* text) {
    std::memset(field, 0, NAME_SIZE);
    std::memcpy(field, text, std::min(std::strlen(text), NAME_SIZE));
}

// A graph of DIVISIONS divisions (type 5) served through MAILBOX, no tags.
inline GraphDef MakeGraph(const char* view, const char* object, TagRef mailbox = TASK_MAILBOX,
                          double divisions = 10.0) {
    GraphDef g{};
    g.division_value = divisions;
    g.mailbox_tag = mailbox;
    g.xwin_max_default_tag = g.xwin_min_default_tag = g.xwin_max_tag = g.xwin_min_tag = NONE;
    g.graph_kind = 2;
    g.division_type = 5;
    g.mode_tag = g.xpan_tag = g.xzoom_tag = g.xpos_tag = NONE;
    SetName(g.view_name, view);
    SetName(g.object_name, object);
    return g;
}

// A chart part with every tag no-tag.
inline ChartDef MakeChart(const char* name, const char* view, const char* object) {
    ChartDef c{};
    c.clear_tag = c.ypan_tag = c.yzoom_tag = c.xaxis_min_tag = c.xaxis_max_tag = NONE;
    c.status_tag = c.drawn_tag = NONE;
    SetName(c.chart_name, name);
    SetName(c.view_name, view);
    SetName(c.object_name, object);
    return c;
}

// A plot part over X 0..100 and Y 0..100 with every tag no-tag.
inline PlotDef MakePlot(const char* name) {
    PlotDef p{};
    p.x_min = 0.0;
    p.x_max = 100.0;
    p.y_min = 0.0;
    p.y_max = 100.0;
    p.pen_tag = p.marker_tag = p.intpol_tag = p.visible_tag = NONE;
    p.pen = 1;
    p.intpol = INTERP_LINEAR + EXTEND_NONE;
    p.visible = 1;
    p.yview_min_tag = p.yview_max_tag = p.display_tag = NONE;
    p.set_x_tag = p.set_y_tag = p.set_count_tag = NONE;
    p.yreset_tag = p.set_trigger_tag = p.set_done_tag = NONE;
    p.retrieve_x_tag = p.retrieve_y_tag = p.retrieve_count_tag = NONE;
    p.retrieve_trigger_tag = p.retrieve_done_tag = NONE;
    p.file_tag = p.read_tag = p.write_tag = p.file_done_tag = NONE;
    p.file_type = 2;
    SetName(p.plot_name, name);
    return p;
}

inline ColorLimit MakeLimit(double limit, uint16_t color, TagRef limit_tag = NONE, TagRef color_tag = NONE) {
    ColorLimit l{};
    l.limit_tag = limit_tag;
    l.color_tag = color_tag;
    l.limit = limit;
    l.color = color;
    return l;
}

// The first SIZE bytes of RECORD, then PADDING bytes of 0xAA (a record
// longer than its fixed size).
template <class T>
std::vector<uint8_t> RecordBytes(const T& record, std::size_t size, std::size_t padding = 0) {
    std::vector<uint8_t> bytes(size + padding, 0xAA);
    std::memcpy(bytes.data(), &record, size);
    return bytes;
}

// The tables of a configuration file, in file order.
struct CtConfig {
    std::vector<ctwriter::CtTable> tables;

    CtConfig& Mailbox(TagRef mailbox = TASK_MAILBOX) {
        std::vector<uint8_t> r(4);
        std::memcpy(r.data(), &mailbox, 4);
        return Table(ctwriter::MakeTable(TABLE_MAILBOX, "MAILBOX", {}, 4, r));
    }
    CtConfig& Graphs(const std::vector<GraphDef>& graphs) {
        std::vector<uint8_t> r;
        for (const GraphDef& g : graphs) {
            auto b = RecordBytes(g, GRAPH_DEF_FILE_SIZE);
            r.insert(r.end(), b.begin(), b.end());
        }
        return Table(ctwriter::MakeTable(TABLE_GRAPHS, "GRAPHS", {}, GRAPH_DEF_FILE_SIZE, r));
    }
    CtConfig& Chart(const ChartDef& chart, const std::vector<PlotDef>& plots) {
        std::vector<uint8_t> r;
        for (const PlotDef& p : plots) {
            auto b = RecordBytes(p, PLOT_PART_SIZE);
            r.insert(r.end(), b.begin(), b.end());
        }
        return Table(ctwriter::MakeTable(TABLE_CHART, "CHART", RecordBytes(chart, CHART_PART_SIZE),
                                         PLOT_PART_SIZE, r));
    }
    CtConfig& Limits(const char* plot_name, const std::vector<ColorLimit>& limits) {
        std::vector<uint8_t> header(NAME_SIZE, 0);
        std::memcpy(header.data(), plot_name, std::min(std::strlen(plot_name), NAME_SIZE));
        std::vector<uint8_t> r;
        for (const ColorLimit& l : limits) {
            auto b = RecordBytes(l, COLOR_LIMIT_FILE_SIZE);
            r.insert(r.end(), b.begin(), b.end());
        }
        return Table(ctwriter::MakeTable(TABLE_LIMITS, "LIMITS", header, COLOR_LIMIT_FILE_SIZE, r));
    }
    // An empty type-4 table: enough to reach the minimum of four tables.
    CtConfig& EmptyLimits() { return Limits("", {}); }
    CtConfig& Table(ctwriter::CtTable table) {
        tables.push_back(std::move(table));
        return *this;
    }

    std::string Write(const std::string& path, uint16_t version = ctwriter::CT_LAYOUT_WIDE) const {
        return ctwriter::WriteCtFile(path, tables, version);
    }
};

// The domain's global table: table 0 with the one record key 42 -> GRAPH.
inline CtConfig GlobalConfig(TagRef graph_mailbox = GRAPH_MAILBOX) {
    std::vector<uint8_t> record(8, 0);
    const uint32_t key = 42;
    std::memcpy(record.data(), &key, 4);
    std::memcpy(record.data() + 4, &graph_mailbox, 4);
    CtConfig config;
    config.Table(ctwriter::MakeTable(0, "GLOBAL", {}, 8, record));
    return config;
}

// The usual minimal file: mailbox, one graph "VIEW"/"OBJ", one chart "CHART1"
// of the given plots, and an empty type-4 table.
inline CtConfig OneChartConfig(const std::vector<PlotDef>& plots, double divisions = 10.0) {
    CtConfig config;
    config.Mailbox().Graphs({MakeGraph("VIEW", "OBJ", TASK_MAILBOX, divisions)});
    config.Chart(MakeChart("CHART1", "VIEW", "OBJ"), plots).EmptyLimits();
    return config;
}

}  // namespace duoplot::test
