// chart_records.h - the field table of the chart server's configuration records.
//
// Every record and header of the chart server's CT tables, field by field:
// name, byte offset, kind and width, little-endian. This table is the one
// place that states where a field lies: the chart model checks its record
// structs against it at compile time, ctbuild encodes through it, and ctdump
// and kxgraph decode through it (they take the table as a parameter, so a
// changed layout reaches them all). Each shipped table covers its record
// without gaps or overlaps (checked below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kxkernel.h"

namespace formats {

enum FieldKind {
    FIELD_F64,  // IEEE double
    FIELD_U16,
    FIELD_U16_HEX,  // u16 shown in hexadecimal (the interpolation word)
    FIELD_I16,
    FIELD_U32,
    FIELD_TAG,       // u16 type, u16 index; absent = 0xFFFF:0xFFFF
    FIELD_TEXT,      // NUL-padded text of `width` bytes, at most `max_text` as text
    FIELD_RESERVED,  // bytes never read by the chart server, given as hex
};

struct FieldSpec {
    const char* name;
    uint16_t offset;
    FieldKind kind;
    uint16_t width;     // bytes in the record
    uint16_t max_text;  // FIELD_TEXT: longest text accepted as a string
};

struct RecordSpec {
    const char* what;  // for messages: "graph", "chart", ...
    std::size_t size;
    std::span<const FieldSpec> fields;
};

// Table types of the chart server's file.
constexpr uint16_t TABLE_MAILBOX = 1;
constexpr uint16_t TABLE_GRAPHS = 2;
constexpr uint16_t TABLE_CHART = 3;
constexpr uint16_t TABLE_LIMITS = 4;
constexpr uint16_t TABLE_GLOBAL_KEYS = 0;  // type ctbuild gives a domain's key table

constexpr std::size_t RECORD_NAME_SIZE = 16;

inline constexpr FieldSpec MAILBOX_FIELDS[] = {{"tag", 0, FIELD_TAG, 4, 0}};

inline constexpr FieldSpec GRAPH_FIELDS[] = {
    {"division_value", 0, FIELD_F64, 8, 0},
    {"mailbox_tag", 8, FIELD_TAG, 4, 0},
    {"xwin_max_default_tag", 12, FIELD_TAG, 4, 0},
    {"xwin_min_default_tag", 16, FIELD_TAG, 4, 0},
    {"xwin_max_tag", 20, FIELD_TAG, 4, 0},
    {"xwin_min_tag", 24, FIELD_TAG, 4, 0},
    {"reserved28", 28, FIELD_RESERVED, 4, 0},
    {"graph_kind", 32, FIELD_U16, 2, 0},
    {"division_type", 34, FIELD_U16, 2, 0},
    {"mode_tag", 36, FIELD_TAG, 4, 0},
    {"xpan_tag", 40, FIELD_TAG, 4, 0},
    {"xzoom_tag", 44, FIELD_TAG, 4, 0},
    {"xpos_tag", 48, FIELD_TAG, 4, 0},
    {"view_name", 52, FIELD_TEXT, 16, 16},
    {"object_name", 68, FIELD_TEXT, 16, 16},
};

inline constexpr FieldSpec CHART_FIELDS[] = {
    {"reserved0", 0, FIELD_RESERVED, 8, 0},   {"draw_once", 8, FIELD_U16, 2, 0},
    {"reserved10", 10, FIELD_RESERVED, 2, 0}, {"clear_tag", 12, FIELD_TAG, 4, 0},
    {"ypan_tag", 16, FIELD_TAG, 4, 0},        {"yzoom_tag", 20, FIELD_TAG, 4, 0},
    {"xaxis_min_tag", 24, FIELD_TAG, 4, 0},   {"xaxis_max_tag", 28, FIELD_TAG, 4, 0},
    {"xaxis_min", 32, FIELD_F64, 8, 0},       {"xaxis_max", 40, FIELD_F64, 8, 0},
    {"status_tag", 48, FIELD_TAG, 4, 0},      {"drawn_tag", 52, FIELD_TAG, 4, 0},
    {"chart_name", 56, FIELD_TEXT, 16, 16},   {"view_name", 72, FIELD_TEXT, 16, 16},
    {"object_name", 88, FIELD_TEXT, 16, 16},
};

inline constexpr FieldSpec PLOT_FIELDS[] = {
    {"x_min", 0, FIELD_F64, 8, 0},
    {"x_max", 8, FIELD_F64, 8, 0},
    {"y_min", 16, FIELD_F64, 8, 0},
    {"y_max", 24, FIELD_F64, 8, 0},
    {"pen_tag", 32, FIELD_TAG, 4, 0},
    {"marker_tag", 36, FIELD_TAG, 4, 0},
    {"pen", 40, FIELD_U16, 2, 0},
    {"marker", 42, FIELD_U16, 2, 0},
    {"intpol_tag", 44, FIELD_TAG, 4, 0},
    {"visible_tag", 48, FIELD_TAG, 4, 0},
    {"intpol", 52, FIELD_U16_HEX, 2, 0},
    {"visible", 54, FIELD_U16, 2, 0},
    {"yview_min_tag", 56, FIELD_TAG, 4, 0},
    {"yview_max_tag", 60, FIELD_TAG, 4, 0},
    {"display_tag", 64, FIELD_TAG, 4, 0},
    {"set_x_tag", 68, FIELD_TAG, 4, 0},
    {"set_y_tag", 72, FIELD_TAG, 4, 0},
    {"set_count_tag", 76, FIELD_TAG, 4, 0},
    {"set_count", 80, FIELD_I16, 2, 0},
    {"reserved82", 82, FIELD_RESERVED, 2, 0},
    {"yreset_tag", 84, FIELD_TAG, 4, 0},
    {"set_trigger_tag", 88, FIELD_TAG, 4, 0},
    {"set_done_tag", 92, FIELD_TAG, 4, 0},
    {"retrieve_x_tag", 96, FIELD_TAG, 4, 0},
    {"retrieve_y_tag", 100, FIELD_TAG, 4, 0},
    {"retrieve_count_tag", 104, FIELD_TAG, 4, 0},
    {"retrieve_count", 108, FIELD_U16, 2, 0},
    {"reserved110", 110, FIELD_RESERVED, 2, 0},
    {"retrieve_trigger_tag", 112, FIELD_TAG, 4, 0},
    {"retrieve_done_tag", 116, FIELD_TAG, 4, 0},
    {"file_template", 120, FIELD_TEXT, 128, 127},
    {"file_tag", 248, FIELD_TAG, 4, 0},
    {"file_set_only", 252, FIELD_U16, 2, 0},
    {"file_type", 254, FIELD_U16, 2, 0},
    {"read_tag", 256, FIELD_TAG, 4, 0},
    {"write_tag", 260, FIELD_TAG, 4, 0},
    {"file_done_tag", 264, FIELD_TAG, 4, 0},
    {"plot_name", 268, FIELD_TEXT, 16, 16},
};

inline constexpr FieldSpec LIMITS_HEADER_FIELDS[] = {{"plot_name", 0, FIELD_TEXT, 16, 16}};

inline constexpr FieldSpec BAND_FIELDS[] = {
    {"reserved0", 0, FIELD_RESERVED, 8, 0}, {"limit_tag", 8, FIELD_TAG, 4, 0},
    {"color_tag", 12, FIELD_TAG, 4, 0},     {"limit", 16, FIELD_F64, 8, 0},
    {"color", 24, FIELD_U16, 2, 0},
};

inline constexpr FieldSpec GLOBAL_FIELDS[] = {{"key", 0, FIELD_U32, 4, 0},
                                              {"tag", 4, FIELD_TAG, 4, 0}};

inline constexpr RecordSpec MAILBOX_RECORD{"mailbox", 4, MAILBOX_FIELDS};
inline constexpr RecordSpec GRAPH_RECORD{"graph", 84, GRAPH_FIELDS};
inline constexpr RecordSpec CHART_HEADER{"chart", 104, CHART_FIELDS};
inline constexpr RecordSpec PLOT_RECORD{"plot", 284, PLOT_FIELDS};
inline constexpr RecordSpec LIMITS_HEADER{"limits", RECORD_NAME_SIZE, LIMITS_HEADER_FIELDS};
inline constexpr RecordSpec BAND_RECORD{"band", 26, BAND_FIELDS};
inline constexpr RecordSpec GLOBAL_RECORD{"key", 8, GLOBAL_FIELDS};

// Every record layout of the chart server's files. Decoders take one of
// these (CHART_RECORDS unless a test hands them another).
struct ChartRecordTable {
    RecordSpec mailbox;  // type 1 records
    RecordSpec graph;    // type 2 records
    RecordSpec chart;    // type 3 header
    RecordSpec plot;     // type 3 records
    RecordSpec limits;   // type 4 header
    RecordSpec band;     // type 4 records
    RecordSpec global;   // records of a domain's key table
};
inline constexpr ChartRecordTable CHART_RECORDS{MAILBOX_RECORD, GRAPH_RECORD,  CHART_HEADER,
                                                PLOT_RECORD,    LIMITS_HEADER, BAND_RECORD,
                                                GLOBAL_RECORD};

// The description of field NAME in SPEC, or null.
constexpr const FieldSpec* FindField(const RecordSpec& spec, std::string_view name) {
    for (const FieldSpec& f : spec.fields)
        if (name == f.name) return &f;
    return nullptr;
}

// The offset and the width of field NAME, at compile time (a missing name
// does not compile). No pointer is compared, so sanitizer builds fold them too.
consteval std::size_t FieldOffset(const RecordSpec& spec, std::string_view name) {
    for (const FieldSpec& f : spec.fields)
        if (name == f.name) return f.offset;
    throw "no such field";
}
consteval std::size_t FieldWidth(const RecordSpec& spec, std::string_view name) {
    for (const FieldSpec& f : spec.fields)
        if (name == f.name) return f.width;
    throw "no such field";
}

// Field NAME of SPEC, which must lie inside spec.size; std::logic_error
// naming the record and the field otherwise (a fault of the table, not of
// a file).
const FieldSpec& Field(const RecordSpec& spec, std::string_view name);

// Typed reads of field NAME of RECORD (spec.size bytes at least).
const uint8_t* FieldBytes(const RecordSpec& spec, const uint8_t* record, std::string_view name);
double FieldF64(const RecordSpec& spec, const uint8_t* record, std::string_view name);
uint16_t FieldU16(const RecordSpec& spec, const uint8_t* record, std::string_view name);
uint32_t FieldU32(const RecordSpec& spec, const uint8_t* record, std::string_view name);
TagRef FieldTag(const RecordSpec& spec, const uint8_t* record, std::string_view name);
// A text field up to its first NUL (all WIDTH bytes when it has none).
std::string_view FieldText(const RecordSpec& spec, const uint8_t* record, std::string_view name);

// A record of SPEC with every field at its default: zero, tags 0xFFFF:0xFFFF.
std::vector<uint8_t> DefaultRecord(const RecordSpec& spec);

// The field's default bytes (zeros, or 0xFF for tags) compared with BYTES.
bool IsDefault(const FieldSpec& field, const uint8_t* bytes);

// FIELDS cover SIZE bytes in order, without gaps or overlaps.
constexpr bool Covers(std::span<const FieldSpec> fields, std::size_t size) {
    std::size_t next = 0;
    for (const FieldSpec& f : fields) {
        if (f.offset != next) return false;
        next += f.width;
    }
    return next == size;
}
static_assert(Covers(MAILBOX_FIELDS, MAILBOX_RECORD.size));
static_assert(Covers(GRAPH_FIELDS, GRAPH_RECORD.size));
static_assert(Covers(CHART_FIELDS, CHART_HEADER.size));
static_assert(Covers(PLOT_FIELDS, PLOT_RECORD.size));
static_assert(Covers(LIMITS_HEADER_FIELDS, LIMITS_HEADER.size));
static_assert(Covers(BAND_FIELDS, BAND_RECORD.size));
static_assert(Covers(GLOBAL_FIELDS, GLOBAL_RECORD.size));

}  // namespace formats
