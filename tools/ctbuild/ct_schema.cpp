// ct_schema.cpp - field tables of the chart server's records, checked
// against the task's own record layouts.
#include "ct_schema.h"

#include <cstring>

#include "config/chart_model.h"

namespace ctconfig {

namespace {

using duoplot::ChartDef;
using duoplot::ColorLimit;
using duoplot::GraphDef;
using duoplot::PlotDef;

// Stringizing the member name makes it the name that FindField matches, so renaming a member of
// the record struct renames the field too. The offset comes from the struct as well; kind and
// width are typed by hand, and the Covers asserts below catch a wrong width.
#define TAG_FIELD(record, name) \
    { #name, offsetof(record, name), FIELD_TAG, 4, 0 }
#define F64_FIELD(record, name) \
    { #name, offsetof(record, name), FIELD_F64, 8, 0 }
#define U16_FIELD(record, name) \
    { #name, offsetof(record, name), FIELD_U16, 2, 0 }
#define NAME_FIELD(record, name) \
    { #name, offsetof(record, name), FIELD_TEXT, 16, 16 }
#define RESERVED_FIELD(record, name, width) \
    { #name, offsetof(record, name), FIELD_RESERVED, width, 0 }

constexpr FieldSpec MAILBOX_FIELDS[] = {{"tag", 0, FIELD_TAG, 4, 0}};

// Entries must stand in offset order, since Covers walks the table once. Here they run from
// division_value at 0 to object_name at 68, 84 bytes in all; reserved28 has to stay listed, as it
// accounts for bytes 28 to 31.
constexpr FieldSpec GRAPH_FIELDS[] = {
    F64_FIELD(GraphDef, division_value),
    TAG_FIELD(GraphDef, mailbox_tag),
    TAG_FIELD(GraphDef, xwin_max_default_tag),
    TAG_FIELD(GraphDef, xwin_min_default_tag),
    TAG_FIELD(GraphDef, xwin_max_tag),
    TAG_FIELD(GraphDef, xwin_min_tag),
    RESERVED_FIELD(GraphDef, reserved28, 4),
    U16_FIELD(GraphDef, graph_kind),
    U16_FIELD(GraphDef, division_type),
    TAG_FIELD(GraphDef, mode_tag),
    TAG_FIELD(GraphDef, xpan_tag),
    TAG_FIELD(GraphDef, xzoom_tag),
    TAG_FIELD(GraphDef, xpos_tag),
    NAME_FIELD(GraphDef, view_name),
    NAME_FIELD(GraphDef, object_name),
};

constexpr FieldSpec CHART_FIELDS[] = {
    RESERVED_FIELD(ChartDef, reserved0, 8),  U16_FIELD(ChartDef, draw_once),
    RESERVED_FIELD(ChartDef, reserved10, 2), TAG_FIELD(ChartDef, clear_tag),
    TAG_FIELD(ChartDef, ypan_tag),           TAG_FIELD(ChartDef, yzoom_tag),
    TAG_FIELD(ChartDef, xaxis_min_tag),      TAG_FIELD(ChartDef, xaxis_max_tag),
    F64_FIELD(ChartDef, xaxis_min),          F64_FIELD(ChartDef, xaxis_max),
    TAG_FIELD(ChartDef, status_tag),         TAG_FIELD(ChartDef, drawn_tag),
    NAME_FIELD(ChartDef, chart_name),        NAME_FIELD(ChartDef, view_name),
    NAME_FIELD(ChartDef, object_name),
};

// The entries written without a macro need a kind the macros do not offer or, for file_template,
// another text size: its last value is 127 against a width of 128, while the 16-byte names have 16
// for both. The widths add up to 284 bytes.
constexpr FieldSpec PLOT_FIELDS[] = {
    F64_FIELD(PlotDef, x_min),
    F64_FIELD(PlotDef, x_max),
    F64_FIELD(PlotDef, y_min),
    F64_FIELD(PlotDef, y_max),
    TAG_FIELD(PlotDef, pen_tag),
    TAG_FIELD(PlotDef, marker_tag),
    U16_FIELD(PlotDef, pen),
    U16_FIELD(PlotDef, marker),
    TAG_FIELD(PlotDef, intpol_tag),
    TAG_FIELD(PlotDef, visible_tag),
    {"intpol", offsetof(PlotDef, intpol), FIELD_U16_HEX, 2, 0},
    U16_FIELD(PlotDef, visible),
    TAG_FIELD(PlotDef, yview_min_tag),
    TAG_FIELD(PlotDef, yview_max_tag),
    TAG_FIELD(PlotDef, display_tag),
    TAG_FIELD(PlotDef, set_x_tag),
    TAG_FIELD(PlotDef, set_y_tag),
    TAG_FIELD(PlotDef, set_count_tag),
    {"set_count", offsetof(PlotDef, set_count), FIELD_I16, 2, 0},
    RESERVED_FIELD(PlotDef, reserved82, 2),
    TAG_FIELD(PlotDef, yreset_tag),
    TAG_FIELD(PlotDef, set_trigger_tag),
    TAG_FIELD(PlotDef, set_done_tag),
    TAG_FIELD(PlotDef, retrieve_x_tag),
    TAG_FIELD(PlotDef, retrieve_y_tag),
    TAG_FIELD(PlotDef, retrieve_count_tag),
    U16_FIELD(PlotDef, retrieve_count),
    RESERVED_FIELD(PlotDef, reserved110, 2),
    TAG_FIELD(PlotDef, retrieve_trigger_tag),
    TAG_FIELD(PlotDef, retrieve_done_tag),
    {"file_template", offsetof(PlotDef, file_template), FIELD_TEXT, 128, 127},
    TAG_FIELD(PlotDef, file_tag),
    U16_FIELD(PlotDef, file_set_only),
    U16_FIELD(PlotDef, file_type),
    TAG_FIELD(PlotDef, read_tag),
    TAG_FIELD(PlotDef, write_tag),
    TAG_FIELD(PlotDef, file_done_tag),
    NAME_FIELD(PlotDef, plot_name),
};

constexpr FieldSpec LIMITS_HEADER_FIELDS[] = {{"plot_name", 0, FIELD_TEXT, 16, 16}};

// Ends at byte 26: 8 reserved bytes, two tags, the limit at 16 and the color at 24. The size is no
// multiple of 8 although the record holds a double, so take it from COLOR_LIMIT_FILE_SIZE rather
// than from sizeof.
constexpr FieldSpec BAND_FIELDS[] = {
    RESERVED_FIELD(ColorLimit, reserved0, 8),
    TAG_FIELD(ColorLimit, limit_tag),
    TAG_FIELD(ColorLimit, color_tag),
    F64_FIELD(ColorLimit, limit),
    U16_FIELD(ColorLimit, color),
};

constexpr FieldSpec GLOBAL_FIELDS[] = {{"key", 0, FIELD_U32, 4, 0}, {"tag", 4, FIELD_TAG, 4, 0}};

#undef TAG_FIELD
#undef F64_FIELD
#undef U16_FIELD
#undef NAME_FIELD
#undef RESERVED_FIELD

// Every field table covers its record without gaps or overlaps.
constexpr bool Covers(std::span<const FieldSpec> fields, std::size_t size) {
    // The first byte no field has described yet. Each field must start exactly there: without
    // reserved28 in GRAPH_FIELDS it would be 28 when graph_kind arrives at offset 32, and the
    // build would stop.
    std::size_t next = 0;
    for (const FieldSpec& f : fields) {
        if (f.offset != next) return false;
        next += f.width;
    }
    // Catches bytes left over after the last field, and a last field that runs past the record.
    return next == size;
}
static_assert(Covers(GRAPH_FIELDS, duoplot::GRAPH_DEF_FILE_SIZE));
static_assert(Covers(CHART_FIELDS, duoplot::CHART_PART_SIZE));
static_assert(Covers(PLOT_FIELDS, duoplot::PLOT_PART_SIZE));
static_assert(Covers(BAND_FIELDS, duoplot::COLOR_LIMIT_FILE_SIZE));
static_assert(Covers(MAILBOX_FIELDS, 4));
static_assert(Covers(LIMITS_HEADER_FIELDS, duoplot::NAME_SIZE));
static_assert(Covers(GLOBAL_FIELDS, 8));
// Ties the type numbers used by ctbuild to those of the task's own model, so that a change on one
// side alone does not compile.
static_assert(TYPE_MAILBOX == duoplot::TABLE_MAILBOX && TYPE_GRAPHS == duoplot::TABLE_GRAPHS &&
              TYPE_CHART == duoplot::TABLE_CHART && TYPE_LIMITS == duoplot::TABLE_LIMITS);

}  // namespace

// Each spec must carry the size its table was checked against above. DefaultRecord allocates that
// many bytes and then writes at the field offsets, so a smaller size would let it write past the
// end.
const RecordSpec MAILBOX_RECORD{"mailbox", 4, MAILBOX_FIELDS};
const RecordSpec GRAPH_RECORD{"graph", duoplot::GRAPH_DEF_FILE_SIZE, GRAPH_FIELDS};
const RecordSpec CHART_HEADER{"chart", duoplot::CHART_PART_SIZE, CHART_FIELDS};
const RecordSpec PLOT_RECORD{"plot", duoplot::PLOT_PART_SIZE, PLOT_FIELDS};
const RecordSpec LIMITS_HEADER{"limits", duoplot::NAME_SIZE, LIMITS_HEADER_FIELDS};
const RecordSpec BAND_RECORD{"band", duoplot::COLOR_LIMIT_FILE_SIZE, BAND_FIELDS};
const RecordSpec GLOBAL_RECORD{"key", 8, GLOBAL_FIELDS};

// Tags start as 0xFF in all four bytes, everything else as zero. A new band thus has 0xFF in bytes
// 8 to 15 and zeros in the other 18.
std::vector<uint8_t> DefaultRecord(const RecordSpec& spec) {
    std::vector<uint8_t> bytes(spec.size, 0);
    for (const FieldSpec& f : spec.fields)
        if (f.kind == FIELD_TAG) std::memset(bytes.data() + f.offset, 0xFF, f.width);
    return bytes;
}

bool IsDefault(const FieldSpec& field, const uint8_t* bytes) {
    const uint8_t fill = field.kind == FIELD_TAG ? 0xFF : 0x00;
    for (uint16_t i = 0; i < field.width; ++i)
        if (bytes[i] != fill) return false;
    return true;
}

// The match is exact and case-sensitive, and reserved fields are found like the others. An unknown
// name gives null, so check the result before use.
const FieldSpec* FindField(const RecordSpec& spec, const char* name) {
    for (const FieldSpec& f : spec.fields)
        if (std::strcmp(f.name, name) == 0) return &f;
    return nullptr;
}

}  // namespace ctconfig
