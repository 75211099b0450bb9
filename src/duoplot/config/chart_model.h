// chart_model.h - the chart model: graph objects, charts, plots, colour limits.
//
// Each record starts with its configuration-file part, byte for byte in the
// file's layout (little-endian host, natural alignment coincides with the
// packed offsets; every field is checked below against the one field table
// of formats/chart_records.h), followed by run-time fields. File records
// are copied in with memcpy of their file size (GRAPH_DEF_FILE_SIZE, ...):
// sizeof() of GraphDef and ColorLimit is larger than their file size.
// The chart table is one process-wide array in file order (g_charts).
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/chart_records.h"
#include "formats/draw_protocol.h"
#include "kxkernel.h"

namespace duoplot {

// File sizes of the records, from the field table.
constexpr std::size_t GRAPH_DEF_FILE_SIZE = formats::GRAPH_RECORD.size;
// division_value .. xpos_tag, copied into the chart
constexpr std::size_t GRAPH_HEAD_SIZE = formats::FieldOffset(formats::GRAPH_RECORD, "view_name");
constexpr std::size_t CHART_PART_SIZE = formats::CHART_HEADER.size;
constexpr std::size_t PLOT_PART_SIZE = formats::PLOT_RECORD.size;
constexpr std::size_t COLOR_LIMIT_FILE_SIZE = formats::BAND_RECORD.size;
constexpr std::size_t NAME_SIZE = formats::RECORD_NAME_SIZE;
constexpr std::size_t FILE_TEMPLATE_SIZE = 128;

// Table types of the task's configuration file.
using formats::TABLE_CHART;
using formats::TABLE_GRAPHS;
using formats::TABLE_LIMITS;
using formats::TABLE_MAILBOX;

// Point states.
constexpr uint16_t POINT_EMPTY = 0;
constexpr uint16_t POINT_FILLED = 1;
constexpr uint16_t POINT_SAMPLED = 2;

// Interpolation word: method in the high byte, extension in the low byte.
constexpr uint16_t INTERP_LINEAR = 0x100;
constexpr uint16_t INTERP_PARABOLIC = 0x200;
constexpr uint16_t INTERP_ROOT = 0x300;
constexpr uint16_t INTERP_POLYNOMIAL = 0x400;
constexpr uint16_t INTERP_HOLD = 0x500;
constexpr uint16_t INTERP_NEXT = 0x600;
constexpr uint16_t EXTEND_NONE = 1;
constexpr uint16_t EXTEND_BEFORE = 2;
constexpr uint16_t EXTEND_AFTER = 3;
constexpr uint16_t EXTEND_BOTH = 4;
constexpr uint16_t MARKER_HOLD_FLAG = formats::MARKER_HOLD_FLAG;

// Graph object (type-2 record, 84 bytes in the file).
struct GraphDef {
    double division_value;       // number of X divisions
    TagRef mailbox_tag;          // must be the task's command mailbox
    TagRef xwin_max_default_tag; // taken when both window tags are no-tag
    TagRef xwin_min_default_tag;
    TagRef xwin_max_tag;         // output: X at the upper end of the window
    TagRef xwin_min_tag;         // output: X at the lower end of the window
    uint8_t reserved28[4];
    uint16_t graph_kind;         // below 2: X range with command 12, else 11
    uint16_t division_type;      // only 5 is served
    TagRef mode_tag;             // read at activation: live or held
    TagRef xpan_tag;             // read at activation
    TagRef xzoom_tag;            // read at activation
    TagRef xpos_tag;             // 0xFFFF:0x0FFF counts as absent
    char view_name[16];
    char object_name[16];
};

// Colour limit (type-4 record, 26 bytes in the file).
struct ColorLimit {
    uint8_t reserved0[8];
    TagRef limit_tag;   // TRIG_LIMIT; its value replaces limit
    TagRef color_tag;   // TRIG_COLOR; its value replaces color
    double limit;       // lower bound of the band
    uint16_t color;     // colour of points at or above limit
};

// A plot: the 284-byte plot part of a type-3 record, then run-time fields.
struct PlotDef {
    double x_min;                // X of grid point 0
    double x_max;                // X of grid point divisions
    double y_min;                // y_min - 1.0 is the empty value
    double y_max;
    TagRef pen_tag;              // TRIG_PEN
    TagRef marker_tag;           // TRIG_MARKER
    uint16_t pen;                // current pen
    uint16_t marker;             // current marker (0..8, + 0x20 for hold methods)
    TagRef intpol_tag;           // TRIG_INTPOL
    TagRef visible_tag;          // TRIG_VISIBLE
    uint16_t intpol;             // current interpolation word
    uint16_t visible;            // current visibility
    TagRef yview_min_tag;        // output: lower end of the Y window
    TagRef yview_max_tag;        // output: upper end of the Y window
    TagRef display_tag;          // passed through in every plot record
    TagRef set_x_tag;            // first tag of the X input array
    TagRef set_y_tag;            // first tag of the Y input array
    TagRef set_count_tag;        // number of input pairs
    int16_t set_count;           // pairs when set_count_tag cannot be read
    uint8_t reserved82[2];
    TagRef yreset_tag;           // TRIG_YRESET
    TagRef set_trigger_tag;      // TRIG_SET
    TagRef set_done_tag;         // receives 1 after a set
    TagRef retrieve_x_tag;       // first tag of the retrieve X array
    TagRef retrieve_y_tag;       // first tag of the retrieve output array
    TagRef retrieve_count_tag;   // number of retrieve entries
    uint16_t retrieve_count;     // entries when retrieve_count_tag cannot be read
    uint8_t reserved110[2];
    TagRef retrieve_trigger_tag; // TRIG_RETRIEVE
    TagRef retrieve_done_tag;    // receives 1 after a retrieve
    char file_template[128];     // data file name template
    TagRef file_tag;             // fills the template's conversion
    uint16_t file_set_only;      // non-zero: only POINT_SAMPLED points are saved
    uint16_t file_type;          // 0/1 int16, 2 f64, 4 int32
    TagRef read_tag;             // TRIG_READ
    TagRef write_tag;            // TRIG_WRITE
    TagRef file_done_tag;        // receives 1 after a read or a write
    char plot_name[16];          // name in messages; key of type-4 tables
    // run-time fields
    ColorLimit* limits;          // shared array of the type-4 table naming this plot, or null
    uint32_t limit_count;
    double yview_min;            // visible Y window
    double yview_max;
    double* values;              // S: divisions + 3 entries
    double* curve;               // values last sent: divisions + 3 entries
    uint16_t* point_state;       // F: divisions + 3 entries
    uint16_t divisions;          // equals the chart's
    uint16_t pen_cfg;            // settings last sent to the graphics task
    uint16_t marker_cfg;
    uint16_t intpol_cfg;
    uint16_t visible_cfg;
    uint8_t file_pending;        // completion tags still to be written
    uint8_t set_pending;
    uint8_t retrieve_pending;
    uint32_t chart_index;        // position of the owning chart
};

// A 16-byte display client id.
struct ClientId {
    uint8_t bytes[16];
};

// A chart: the 104-byte chart part, the first 52 bytes of its graph, run-time fields.
struct ChartDef {
    uint8_t reserved0[8];
    uint16_t draw_once;          // 1: held again after each complete draw
    uint8_t reserved10[2];
    TagRef clear_tag;            // TRIG_CLEAR
    TagRef ypan_tag;             // TRIG_YPAN, percent
    TagRef yzoom_tag;            // TRIG_YZOOM, percent
    TagRef xaxis_min_tag;        // read into xaxis_min when the X window is published
    TagRef xaxis_max_tag;
    double xaxis_min;            // X of grid point 0, as last read
    double xaxis_max;            // X of the last grid point, as last read
    TagRef status_tag;           // chart status after each complete draw
    TagRef drawn_tag;            // 1 after each complete draw
    char chart_name[16];
    char view_name[16];
    char object_name[16];
    // the first 52 bytes of the GraphDef
    double division_value;
    TagRef mailbox_tag;
    TagRef xwin_max_default_tag;
    TagRef xwin_min_default_tag;
    TagRef xwin_max_tag;
    TagRef xwin_min_tag;
    uint8_t graph_reserved28[4];
    uint16_t graph_kind;
    uint16_t division_type;
    TagRef mode_tag;
    TagRef xpan_tag;
    TagRef xzoom_tag;
    TagRef xpos_tag;
    // run-time fields
    ClientId* clients;           // display clients in order of activation
    uint32_t client_count;
    PlotDef* plots;              // plot_count + 1 elements, the last all zero
    uint32_t plot_count;
    uint16_t divisions;          // N: integer part of division_value
    uint32_t view_width;         // V: divisions in view
    uint8_t redraw;              // REDRAW_UPDATE | REDRAW_FULL
    uint8_t view_changed;        // 1: send the X range at the next redraw
    uint8_t active;              // 1 while a client has the chart open
    uint8_t mode_on;             // 1 live, 0 held
    uint32_t xzoom_width;        // divisions selected by the X zoom; 0 = not zoomed
    uint32_t xpan_offset;        // first division in view
    double ypan;                 // Y pan, percent
    double yzoom;                // Y zoom, percent
    uint32_t draw_request;       // 0 held values, 1 refresh from values, 2 blank
    uint32_t status;             // last recorded error code
};
static_assert(offsetof(ChartDef, division_value) == CHART_PART_SIZE);
static_assert(offsetof(ChartDef, xpos_tag) + 4 == CHART_PART_SIZE + GRAPH_HEAD_SIZE);
static_assert(offsetof(ChartDef, division_value) - offsetof(ChartDef, division_value) ==
              offsetof(GraphDef, division_value));

// Every file field of the records lies where the field table says, with its width.
#define DUOPLOT_FILE_FIELD(Record, spec, name)                                     \
    static_assert(offsetof(Record, name) == formats::FieldOffset(spec, #name) &&  \
                  sizeof(Record::name) == formats::FieldWidth(spec, #name))
DUOPLOT_FILE_FIELD(GraphDef, formats::GRAPH_RECORD, division_value);
DUOPLOT_FILE_FIELD(GraphDef, formats::GRAPH_RECORD, mailbox_tag);
DUOPLOT_FILE_FIELD(GraphDef, formats::GRAPH_RECORD, xwin_max_default_tag);
DUOPLOT_FILE_FIELD(GraphDef, formats::GRAPH_RECORD, xwin_min_default_tag);
DUOPLOT_FILE_FIELD(GraphDef, formats::GRAPH_RECORD, xwin_max_tag);
DUOPLOT_FILE_FIELD(GraphDef, formats::GRAPH_RECORD, xwin_min_tag);
DUOPLOT_FILE_FIELD(GraphDef, formats::GRAPH_RECORD, reserved28);
DUOPLOT_FILE_FIELD(GraphDef, formats::GRAPH_RECORD, graph_kind);
DUOPLOT_FILE_FIELD(GraphDef, formats::GRAPH_RECORD, division_type);
DUOPLOT_FILE_FIELD(GraphDef, formats::GRAPH_RECORD, mode_tag);
DUOPLOT_FILE_FIELD(GraphDef, formats::GRAPH_RECORD, xpan_tag);
DUOPLOT_FILE_FIELD(GraphDef, formats::GRAPH_RECORD, xzoom_tag);
DUOPLOT_FILE_FIELD(GraphDef, formats::GRAPH_RECORD, xpos_tag);
DUOPLOT_FILE_FIELD(GraphDef, formats::GRAPH_RECORD, view_name);
DUOPLOT_FILE_FIELD(GraphDef, formats::GRAPH_RECORD, object_name);
DUOPLOT_FILE_FIELD(ColorLimit, formats::BAND_RECORD, reserved0);
DUOPLOT_FILE_FIELD(ColorLimit, formats::BAND_RECORD, limit_tag);
DUOPLOT_FILE_FIELD(ColorLimit, formats::BAND_RECORD, color_tag);
DUOPLOT_FILE_FIELD(ColorLimit, formats::BAND_RECORD, limit);
DUOPLOT_FILE_FIELD(ColorLimit, formats::BAND_RECORD, color);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, x_min);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, x_max);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, y_min);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, y_max);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, pen_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, marker_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, pen);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, marker);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, intpol_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, visible_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, intpol);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, visible);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, yview_min_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, yview_max_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, display_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, set_x_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, set_y_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, set_count_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, set_count);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, reserved82);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, yreset_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, set_trigger_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, set_done_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, retrieve_x_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, retrieve_y_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, retrieve_count_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, retrieve_count);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, reserved110);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, retrieve_trigger_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, retrieve_done_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, file_template);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, file_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, file_set_only);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, file_type);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, read_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, write_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, file_done_tag);
DUOPLOT_FILE_FIELD(PlotDef, formats::PLOT_RECORD, plot_name);
DUOPLOT_FILE_FIELD(ChartDef, formats::CHART_HEADER, reserved0);
DUOPLOT_FILE_FIELD(ChartDef, formats::CHART_HEADER, draw_once);
DUOPLOT_FILE_FIELD(ChartDef, formats::CHART_HEADER, reserved10);
DUOPLOT_FILE_FIELD(ChartDef, formats::CHART_HEADER, clear_tag);
DUOPLOT_FILE_FIELD(ChartDef, formats::CHART_HEADER, ypan_tag);
DUOPLOT_FILE_FIELD(ChartDef, formats::CHART_HEADER, yzoom_tag);
DUOPLOT_FILE_FIELD(ChartDef, formats::CHART_HEADER, xaxis_min_tag);
DUOPLOT_FILE_FIELD(ChartDef, formats::CHART_HEADER, xaxis_max_tag);
DUOPLOT_FILE_FIELD(ChartDef, formats::CHART_HEADER, xaxis_min);
DUOPLOT_FILE_FIELD(ChartDef, formats::CHART_HEADER, xaxis_max);
DUOPLOT_FILE_FIELD(ChartDef, formats::CHART_HEADER, status_tag);
DUOPLOT_FILE_FIELD(ChartDef, formats::CHART_HEADER, drawn_tag);
DUOPLOT_FILE_FIELD(ChartDef, formats::CHART_HEADER, chart_name);
DUOPLOT_FILE_FIELD(ChartDef, formats::CHART_HEADER, view_name);
DUOPLOT_FILE_FIELD(ChartDef, formats::CHART_HEADER, object_name);
// The graph head copied into the chart keeps the graph record's layout.
#define DUOPLOT_HEAD_FIELD(name)                                                        \
    static_assert(offsetof(ChartDef, name) ==                                           \
                  CHART_PART_SIZE + formats::FieldOffset(formats::GRAPH_RECORD, #name))
DUOPLOT_HEAD_FIELD(division_value);
DUOPLOT_HEAD_FIELD(mailbox_tag);
DUOPLOT_HEAD_FIELD(xwin_max_default_tag);
DUOPLOT_HEAD_FIELD(xwin_min_default_tag);
DUOPLOT_HEAD_FIELD(xwin_max_tag);
DUOPLOT_HEAD_FIELD(xwin_min_tag);
DUOPLOT_HEAD_FIELD(graph_kind);
DUOPLOT_HEAD_FIELD(division_type);
DUOPLOT_HEAD_FIELD(mode_tag);
DUOPLOT_HEAD_FIELD(xpan_tag);
DUOPLOT_HEAD_FIELD(xzoom_tag);
DUOPLOT_HEAD_FIELD(xpos_tag);
#undef DUOPLOT_FILE_FIELD
#undef DUOPLOT_HEAD_FIELD

constexpr uint8_t REDRAW_UPDATE = 0x01;
constexpr uint8_t REDRAW_FULL = 0x02;

// The process-wide chart table, in file order. Every array of the table
// (charts, plots, point buffers, colour limits, clients) is malloc-owned.
struct ChartTable {
    ChartDef* charts = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;       // elements allocated at charts (loader only)
};
extern ChartTable g_charts;

// Frees every array of TABLE (shared colour-limit arrays once) and empties it.
// The task never calls it (the table lives until the process ends); tests do.
void FreeChartTable(ChartTable& table);

// The empty value of a plot.
inline double EmptyValue(const PlotDef& plot) { return plot.y_min - 1.0; }

}  // namespace duoplot
