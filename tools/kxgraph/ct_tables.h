// ct_tables.h - what the graphics task reads from configuration-table files.
//
// The whole file is read into memory and every index entry, header and
// record is checked against the file's size before it is used, so a broken
// file gives an error naming the file and the table instead of a bad read.
// Both layouts are read: 0x0200 (narrow index) and 0x0201..0x0300 (wide);
// the container is decoded by formats/ct_layout.h, the records through the
// field table of formats/chart_records.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/chart_records.h"
#include "frames.h"
#include "kxkernel.h"

namespace kxgraph {

struct CtTable {
    uint16_t type = 0;
    std::string name;
    uint32_t header_length = 0;
    uint32_t record_length = 0;
    uint32_t record_count = 0;
    std::vector<uint8_t> header;
    std::vector<uint8_t> records;  // record_count * record_length bytes
    const uint8_t* record(uint32_t k) const { return records.data() + size_t(k) * record_length; }
};

struct CtContents {
    uint16_t version = 0;
    std::vector<CtTable> tables;
};

// Reads PATH; false with ERROR ("PATH: ...") when it cannot be read or is broken.
bool ReadCtFile(const std::string& path, CtContents& out, std::string& error);
// Parses a file image (tests and the fuzz target use it directly).
bool ParseCtImage(const std::vector<uint8_t>& image, const std::string& path, CtContents& out,
                  std::string& error);

// Looks KEY up in table 0 of a global table; false when absent.
bool FindGlobalTag(const CtContents& global, uint32_t key, TagRef& tag, std::string& error,
                   const formats::ChartRecordTable& records = formats::CHART_RECORDS);

struct ColorBand {
    double limit = 0.0;
    uint16_t color = 0;
    TagRef limit_tag{0xFFFF, 0xFFFF};
    TagRef color_tag{0xFFFF, 0xFFFF};
};

struct PlotInfo {
    std::string name;
    double x_min = 0.0, x_max = 0.0, y_min = 0.0, y_max = 0.0;
    uint16_t pen = 0, marker = 0, intpol = 0;
    std::vector<ColorBand> bands;  // the colour limits of the type-4 table naming the plot
};

struct ChartInfo {
    std::string name;
    uint16_t draw_once = 0;                // 1: held again after each complete draw
    double xaxis_min = 0.0, xaxis_max = 0.0;  // configured X of grid point 0 and of the last one
    std::vector<PlotInfo> plots;
};

// A graph object of the chart server's configuration, with the chart that serves it.
struct GraphObject {
    Name16 view{};
    Name16 object{};
    double division_value = 0.0;
    TagRef mailbox{0xFFFF, 0xFFFF};
    TagRef xwin_max{0xFFFF, 0xFFFF};  // defaults already applied
    TagRef xwin_min{0xFFFF, 0xFFFF};
    uint16_t graph_kind = 0;
    TagRef mode_tag{0xFFFF, 0xFFFF};  // read by the chart server at activation: live or held
    bool has_chart = false;
    ChartInfo chart;
};

struct ChartServerConfig {
    TagRef command_mailbox{0xFFFF, 0xFFFF};  // the type-1 table
    std::vector<GraphObject> graphs;
};

// Takes the graph objects (type 2), the command mailbox (type 1), the charts
// (type 3) and the colour limits (type 4) of the chart server's file, every
// field read where RECORDS puts it.
bool ExtractChartServerConfig(const CtContents& ct, const std::string& path,
                              ChartServerConfig& out, std::string& error,
                              const formats::ChartRecordTable& records = formats::CHART_RECORDS);

inline bool IsNoTag(TagRef t) { return t.type == 0xFFFF && t.index == 0xFFFF; }

}  // namespace kxgraph
