// ct_schema.h - the chart server's record layouts under ctbuild's names.
//
// The field table itself lives in formats/chart_records.h (the one home of
// the record layouts); the compiler (TOML -> records) and the dumper
// (records -> TOML) read and write exactly its fields.
#pragma once

#include <cstdint>
#include <cstring>

#include "formats/chart_records.h"

namespace ctconfig {

using formats::FieldKind;
using formats::FIELD_F64;
using formats::FIELD_I16;
using formats::FIELD_RESERVED;
using formats::FIELD_TAG;
using formats::FIELD_TEXT;
using formats::FIELD_U16;
using formats::FIELD_U16_HEX;
using formats::FIELD_U32;
using formats::ChartRecordTable;
using formats::CHART_RECORDS;
using formats::Field;
using formats::FieldSpec;
using formats::RecordSpec;

constexpr uint16_t TYPE_MAILBOX = formats::TABLE_MAILBOX;
constexpr uint16_t TYPE_GRAPHS = formats::TABLE_GRAPHS;
constexpr uint16_t TYPE_CHART = formats::TABLE_CHART;
constexpr uint16_t TYPE_LIMITS = formats::TABLE_LIMITS;
constexpr uint16_t TYPE_GLOBAL_KEYS = formats::TABLE_GLOBAL_KEYS;

using formats::BAND_RECORD;
using formats::CHART_HEADER;
using formats::GLOBAL_RECORD;
using formats::GRAPH_RECORD;
using formats::LIMITS_HEADER;
using formats::MAILBOX_RECORD;
using formats::PLOT_RECORD;

using formats::DefaultRecord;
using formats::FieldBytes;
using formats::FieldTag;
using formats::FieldText;
using formats::FieldU32;
using formats::FindField;
using formats::IsDefault;

static_assert(formats::FieldWidth(CHART_HEADER, "view_name") ==
              formats::FieldWidth(GRAPH_RECORD, "view_name"));
static_assert(formats::FieldWidth(CHART_HEADER, "object_name") ==
              formats::FieldWidth(GRAPH_RECORD, "object_name"));

// True when a chart header and a graph record name the same view and object
// (byte for byte, as the chart server matches them): the chart serves that graph.
inline bool SameView(const uint8_t* chart, const uint8_t* graph) {
    for (const char* name : {"view_name", "object_name"})
        if (std::memcmp(FieldBytes(CHART_HEADER, chart, name), FieldBytes(GRAPH_RECORD, graph, name),
                        Field(GRAPH_RECORD, name).width) != 0)
            return false;
    return true;
}

}  // namespace ctconfig
