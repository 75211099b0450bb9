// ct_schema.h - the record layouts of the chart server's CT tables, field by
// field, shared by the configuration compiler (TOML -> records) and the
// dumper (records -> TOML), so both read and write exactly the same fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ctconfig {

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

// Table types of the chart server's file and the sizes of their parts.
constexpr uint16_t TYPE_MAILBOX = 1;
constexpr uint16_t TYPE_GRAPHS = 2;
constexpr uint16_t TYPE_CHART = 3;
constexpr uint16_t TYPE_LIMITS = 4;
constexpr uint16_t TYPE_GLOBAL_KEYS = 0;  // type ctbuild gives the global key table

extern const RecordSpec MAILBOX_RECORD;  // 4 bytes: tag
extern const RecordSpec GRAPH_RECORD;    // 84 bytes
extern const RecordSpec CHART_HEADER;    // 104 bytes
extern const RecordSpec PLOT_RECORD;     // 284 bytes
extern const RecordSpec LIMITS_HEADER;   // 16 bytes: plot_name
extern const RecordSpec BAND_RECORD;     // 26 bytes
extern const RecordSpec GLOBAL_RECORD;   // 8 bytes: key, tag

// A record of SPEC with every field at its default: zero, tags 0xFFFF:0xFFFF.
std::vector<uint8_t> DefaultRecord(const RecordSpec& spec);

// The field's default bytes (zeros, or 0xFF for tags) compared with BYTES.
bool IsDefault(const FieldSpec& field, const uint8_t* bytes);

// The description of field NAME in the record, or null.
const FieldSpec* FindField(const RecordSpec& spec, const char* name);

}  // namespace ctconfig
