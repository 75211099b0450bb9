// ct_dump.cpp - CT image -> TOML text.
#include "ct_dump.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ct_schema.h"
#include "ct_writer.h"
#include "formats/ct_layout.h"
#include "platform_tags.h"
#include "utf8_text.h"

namespace ctdump {

namespace {

using ctconfig::ChartRecordTable;
using ctconfig::FieldSpec;
using ctconfig::RecordSpec;
using ctwriter::LoadU16;
using ctwriter::LoadU32;

// More data than this across all tables (blocks shared by several entries)
// is refused rather than printed over and over.
constexpr uint64_t MAX_PRINTED_DATA = 64ull << 20;

// One index entry with its blocks. The two pointers borrow from the image passed to DumpCtImage
// and are null for an entry without data; PrintRaw returns early for those and Fits rejects them,
// so the other printers may read through the pointers freely.
struct Entry {
    uint16_t type;
    uint8_t name[formats::CT_TABLE_NAME_SIZE];
    uint32_t offset;
    uint32_t header_length;
    uint32_t record_length;
    uint32_t record_count;
    const uint8_t* header = nullptr;  // into the image, when offset != 0
    const uint8_t* records = nullptr;
};

// Two digits per byte, high half first: 0x0A becomes "0a". Size 0 gives an empty string.
std::string Hex(const uint8_t* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// The bytes without trailing zeros, as hex (at least one byte).
std::string TrimmedHex(const uint8_t* bytes, std::size_t size) {
    // Only the tail is cut: 41 00 42 00 00 becomes "410042", and a field of nothing but zeros
    // becomes "00".
    std::size_t used = size;
    while (used > 1 && bytes[used - 1] == 0) --used;
    return Hex(bytes, used);
}

// A TOML string of the field when it is plain text (printable UTF-8, then
// only NULs, at most MAX_TEXT bytes); empty otherwise.
std::string TextValue(const uint8_t* bytes, std::size_t width, std::size_t max_text) {
    std::size_t n = 0;
    while (n < width && bytes[n] != 0) ++n;
    // Bytes behind the first NUL would be lost in a quoted string, so such a field is not treated
    // as text and the caller prints it as hex.
    for (std::size_t i = n; i < width; ++i)
        if (bytes[i] != 0) return {};
    if (n > max_text) return {};
    // Control bytes, tab included, send the field to the hex form. That leaves the quote and the
    // backslash as the only characters to escape below.
    for (std::size_t i = 0; i < n; ++i)
        if (bytes[i] < 0x20 || bytes[i] == 0x7F) return {};
    if (!kx::ValidUtf8({reinterpret_cast<const char*>(bytes), n})) return {};
    // The quotes are part of the result, so a field of only NULs returns two quote characters. An
    // empty return therefore has just one meaning, not plain text, and callers test for it.
    std::string text = "\"";
    for (std::size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c == '"' || c == '\\') text.push_back('\\');
        text.push_back(c);
    }
    text.push_back('"');
    return text;
}

// The zeros cut from the end are implied by the fixed width of the field.
std::string HexForm(const uint8_t* bytes, std::size_t width) {
    return "{ hex = \"" + TrimmedHex(bytes, width) + "\" }";
}

// NaN goes out as bytes because many bit patterns are NaN and a plain nan would not keep which one
// it was: 00 00 00 00 00 00 F8 7F prints as { hex = "000000000000f87f" }.
std::string DoubleValue(const uint8_t* bytes) {
    const double value = ctwriter::LoadF64(bytes);
    if (std::isnan(value)) return HexForm(bytes, 8);
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[64];
    // Without a precision to_chars writes the shortest text that reads back as the same double, so
    // no digits are lost; 64 characters are ample for that.
    auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    // TOML would read a bare 5 as an integer, so it becomes 5.0. Texts such as 0.25 or 1e+30
    // already show that they are floats.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

// The bytes 01 00 2C 01 are type 1, index 300 and print as "1:300". A type beyond the known ones
// prints in hex with four digits each: type 9 with the same index gives "0x0009:0x012C".
std::string TagValue(const uint8_t* bytes) {
    const uint16_t type = LoadU16(bytes);
    const uint16_t index = LoadU16(bytes + 2);
    char text[32];
    if (type < ctconfig::TAG_TYPE_COUNT)
        std::snprintf(text, sizeof text, "\"%u:%u\"", type, index);
    else
        std::snprintf(text, sizeof text, "\"0x%04X:0x%04X\"", type, index);
    return text;
}

std::string FieldValue(const FieldSpec& f, const uint8_t* bytes) {
    char text[32];
    switch (f.kind) {
        case ctconfig::FIELD_F64:
            return DoubleValue(bytes);
        case ctconfig::FIELD_U16:
            return std::to_string(LoadU16(bytes));
        case ctconfig::FIELD_U16_HEX:
            std::snprintf(text, sizeof text, "0x%04X", LoadU16(bytes));
            return text;
        case ctconfig::FIELD_I16:
            // The cast brings the sign back: the bytes FF FF print as -1, not 65535.
            return std::to_string(static_cast<int16_t>(LoadU16(bytes)));
        case ctconfig::FIELD_U32:
            return std::to_string(LoadU32(bytes));
        case ctconfig::FIELD_TAG:
            return TagValue(bytes);
        case ctconfig::FIELD_TEXT: {
            std::string value = TextValue(bytes, f.width, f.max_text);
            return value.empty() ? HexForm(bytes, f.width) : value;
        }
        case ctconfig::FIELD_RESERVED:
            // Reserved bytes are printed over the full width, trailing zeros included, and as a
            // bare string instead of the hex table used for text.
            return std::string("\"").append(Hex(bytes, f.width)).append("\"");
    }
    return {};
}

// Every field that is not at its default, one "name = value" line each.
void PrintFields(const RecordSpec& spec, const uint8_t* record, std::string& out) {
    for (const FieldSpec& f : spec.fields) {
        // A record that equals the defaults throughout prints no lines, so only its section
        // heading shows that it exists.
        if (ctconfig::IsDefault(f, record + f.offset)) continue;
        out += f.name;
        out += " = ";
        out += FieldValue(f, record + f.offset);
        out += "\n";
    }
}

// The name is printed only when it differs from the one expected for the section. The expected
// name is cut to 10 bytes and padded with NULs before the comparison, so "GRAPHS" matches only
// when the four bytes after it are zero.
void PrintTableName(const Entry& e, const uint8_t* fallback, std::size_t fallback_size,
                    std::string& out) {
    constexpr std::size_t kSize = formats::CT_TABLE_NAME_SIZE;
    uint8_t expected[kSize] = {};
    // PrintRaw passes a null fallback with size 0, and memcpy must not be given a null pointer.
    // The expected name is then all zeros, so a raw table leaves out only an empty name.
    if (fallback_size > 0) std::memcpy(expected, fallback, std::min(fallback_size, kSize));
    if (std::memcmp(expected, e.name, kSize) == 0) return;
    std::string text = TextValue(e.name, kSize, kSize);
    out += "table_name = " + (text.empty() ? HexForm(e.name, kSize) : text) + "\n";
}

// The form for every table that fits no known section. It interprets nothing: type, lengths and
// bytes are given as they are in the file.
void PrintRaw(const Entry& e, const char* section, std::string& out) {
    out += std::string("\n[[") + section + "]]\n";
    out += "type = " + std::to_string(e.type) + "\n";
    PrintTableName(e, nullptr, 0, out);
    // There are no blocks to read here, but the index may still declare lengths and a count, so
    // those that are not 0 are kept.
    if (e.offset == 0) {
        out += "no_data = true\n";
        if (e.header_length != 0)
            out += "header_length = " + std::to_string(e.header_length) + "\n";
        if (e.record_length != 0)
            out += "record_length = " + std::to_string(e.record_length) + "\n";
        if (e.record_count != 0) out += "record_count = " + std::to_string(e.record_count) + "\n";
        return;
    }
    if (e.header_length != 0) out += "header = \"" + Hex(e.header, e.header_length) + "\"\n";
    if (e.record_length != 0) out += "record_length = " + std::to_string(e.record_length) + "\n";
    // Records of length 0 have no bytes to list, so their number must be written out. In the other
    // case it follows from the number of strings in the list.
    if (e.record_length == 0) {
        if (e.record_count != 0) out += "record_count = " + std::to_string(e.record_count) + "\n";
        return;
    }
    if (e.record_count == 0) return;
    out += "records = [\n";
    for (uint32_t r = 0; r < e.record_count; ++r)
        out += "  \"" +
               Hex(e.records + static_cast<std::size_t>(r) * e.record_length, e.record_length) +
               "\",\n";
    out += "]\n";
}

// Both lengths must match exactly, because the field offsets of a record layout mean nothing in a
// record of another size. The number of records is not tested, so a table with none can fit.
bool Fits(const Entry& e, uint16_t type, uint32_t header_length, uint32_t record_length) {
    return e.offset != 0 && e.type == type && e.header_length == header_length &&
           e.record_length == record_length;
}

// TOML attaches a heading such as [[graphs.graph]] to the latest [[graphs]], so this must run
// straight after the parent section, and after the parent's own fields: a key printed later would
// belong to the last record.
void PrintRecords(const Entry& e, const RecordSpec& spec, const std::string& section,
                  std::string& out) {
    for (uint32_t r = 0; r < e.record_count; ++r) {
        out += "\n[[" + section + "]]\n";
        PrintFields(spec, e.records + static_cast<std::size_t>(r) * e.record_length, out);
    }
}

void PrintTaskTables(const std::vector<Entry>& entries, const ChartRecordTable& records,
                     std::string& out) {
    const RecordSpec& graph = records.graph;
    const RecordSpec& chart = records.chart;
    // Offsets are looked up by field name in the layouts passed in, so the matching below follows
    // whichever record table the caller chose.
    const std::size_t graph_view = ctconfig::Field(graph, "view_name").offset;
    const std::size_t graph_object = ctconfig::Field(graph, "object_name").offset;
    const std::size_t chart_view = ctconfig::Field(chart, "view_name").offset;
    const std::size_t chart_object = ctconfig::Field(chart, "object_name").offset;
    const std::size_t chart_name = ctconfig::Field(chart, "chart_name").offset;
    const std::size_t plot_name = ctconfig::Field(records.limits, "plot_name").offset;
    // Graph records printed so far, to match charts against their view and object names.
    std::vector<const uint8_t*> graphs;
    // True when a graph already printed has the same view and object name. All 16 bytes of each
    // are compared, including those after a NUL, so names that look alike as text can still
    // differ.
    auto has_graph = [&](const uint8_t* header) {
        for (const uint8_t* g : graphs)
            if (std::memcmp(g + graph_view, header + chart_view, 16) == 0 &&
                std::memcmp(g + graph_object, header + chart_object, 16) == 0)
                return true;
        return false;
    };
    // [mailbox] is a single TOML table and may appear once. Only the first mailbox table with
    // exactly one record takes that form; further ones, or one with another count, fall through to
    // the raw form.
    bool mailbox_printed = false;
    for (const Entry& e : entries) {
        const bool chart_fits = Fits(e, ctconfig::TYPE_CHART, chart.size, records.plot.size);
        if (!mailbox_printed && Fits(e, ctconfig::TYPE_MAILBOX, 0, records.mailbox.size) &&
            e.record_count == 1) {
            mailbox_printed = true;
            out += "\n[mailbox]\n";
            PrintTableName(e, reinterpret_cast<const uint8_t*>("MAILBOX"), 7, out);
            PrintFields(records.mailbox, e.records, out);
        } else if (Fits(e, ctconfig::TYPE_GRAPHS, 0, graph.size)) {
            out += "\n[[graphs]]\n";
            PrintTableName(e, reinterpret_cast<const uint8_t*>("GRAPHS"), 6, out);
            PrintRecords(e, graph, "graphs.graph", out);
            // Graphs are added only as their table is reached, so a chart that stands before its
            // graph table finds no match. Graph tables printed raw are not added at all.
            for (uint32_t r = 0; r < e.record_count; ++r)
                graphs.push_back(e.records + static_cast<std::size_t>(r) * e.record_length);
        } else if (chart_fits && !has_graph(e.header)) {
            // ctbuild refuses a chart without its graph: keep the bytes.
            out += "\n# a chart whose view and object name match no graph before it\n";
            PrintRaw(e, "table", out);
        } else if (chart_fits) {
            out += "\n[[chart]]\n";
            // The expected table name comes from the chart's own header: a chart called PUMP whose
            // index entry is also PUMP gets no table_name line.
            PrintTableName(e, e.header + chart_name, formats::CT_TABLE_NAME_SIZE, out);
            PrintFields(chart, e.header, out);
            PrintRecords(e, records.plot, "chart.plot", out);
        } else if (Fits(e, ctconfig::TYPE_LIMITS, records.limits.size, records.band.size)) {
            out += "\n[[limits]]\n";
            PrintTableName(e, e.header + plot_name, formats::CT_TABLE_NAME_SIZE, out);
            PrintFields(records.limits, e.header, out);
            PrintRecords(e, records.band, "limits.band", out);
        } else {
            // Takes unknown types, known types with other lengths, and entries without data, so
            // that no table is dropped from the output.
            PrintRaw(e, "table", out);
        }
    }
}

// Only the first table can become the keys list; the rest are printed raw. The [global] heading is
// written even when the file has no tables, so the text still asks for a global.ct.
void PrintGlobalTables(const std::vector<Entry>& entries, const ChartRecordTable& records,
                       std::string& out) {
    const RecordSpec& spec = records.global;
    const ctconfig::FieldSpec& key = ctconfig::Field(spec, "key");
    const ctconfig::FieldSpec& tag = ctconfig::Field(spec, "tag");
    out += "\n[global]\n";
    std::size_t first_raw = 0;
    // The type is left out of this test on purpose of the output: a table with the right record
    // size is shown as keys whatever its type, and the type is printed when it is not the usual
    // one.
    if (!entries.empty() && entries[0].offset != 0 && entries[0].header_length == 0 &&
        entries[0].record_length == spec.size) {
        const Entry& e = entries[0];
        first_raw = 1;
        if (e.type != ctconfig::TYPE_GLOBAL_KEYS)
            out += "table_type = " + std::to_string(e.type) + "\n";
        PrintTableName(e, reinterpret_cast<const uint8_t*>("GLOBAL"), 6, out);
        // The list is written even with no records, which keeps an empty keys table apart from a
        // file without one. It has to precede the raw tables, whose headings would end the
        // [global] section.
        out += "keys = [\n";
        for (uint32_t r = 0; r < e.record_count; ++r) {
            const uint8_t* record = e.records + static_cast<std::size_t>(r) * spec.size;
            // The key is always printed, even when it is 0, and the tag only when it is not at its
            // default: { key = 7, tag = "1:5" }.
            out += "  { key = " + std::to_string(LoadU32(record + key.offset));
            if (!ctconfig::IsDefault(tag, record + tag.offset))
                out += ", tag = " + TagValue(record + tag.offset);
            out += " },\n";
        }
        out += "]\n";
    }
    for (std::size_t i = first_raw; i < entries.size(); ++i)
        PrintRaw(entries[i], "global.table", out);
}

}  // namespace

// Returns an empty string on success, else the reason, and out then stays empty because it is
// filled only after the last check. Whether the file is a task or a global one is the caller's
// word; nothing in the image is used to decide it.
std::string DumpCtImage(std::span<const uint8_t> image, const std::string& label, bool global,
                        std::string& out, const formats::ChartRecordTable& records) {
    out.clear();
    const uint64_t size = image.size();
    formats::CtImageIndex index;
    const formats::CtImageStatus status = formats::DecodeCtImage(image, index);
    const uint16_t version = index.version;
    const uint32_t count = index.table_count;
    switch (status) {
        case formats::CT_IMAGE_OK:
            break;
        case formats::CT_IMAGE_SHORT:
            return "cut short: no file header";
        case formats::CT_IMAGE_MAGIC:
            return "not a CT file (the first two bytes are not \"CT\")";
        case formats::CT_IMAGE_VERSION: {
            char text[64];
            std::snprintf(text, sizeof text, "unsupported version 0x%04X", version);
            return text;
        }
        case formats::CT_IMAGE_HEADER_SHORT:
            return "cut short: the file header is incomplete";
        case formats::CT_IMAGE_INDEX_PAST_END:
            return "cut short: the index of " + std::to_string(count) + " tables needs " +
                   std::to_string(index.index_end) + " bytes, the file has " +
                   std::to_string(size);
        case formats::CT_IMAGE_DATA_PAST_END:
            return "table " + std::to_string(index.bad_table) + ": data past the end of the file";
    }

    std::vector<Entry> entries(count);
    // In the wide layout an index of two tables ends at 8 + 2 x 28 = 64, so the first block is
    // expected there. With a 16-byte header and 3 records of 20 bytes the next one is expected at
    // 64 + 16 + 60 = 140.
    uint64_t position = index.index_end;  // where the writer would put the next block
    uint64_t printed = 0;
    bool canonical = true;
    for (uint32_t i = 0; i < count; ++i) {
        const formats::CtImageTable& table = index.tables[i];
        Entry& e = entries[i];
        e.type = table.entry.type;
        std::memcpy(e.name, table.entry.name, sizeof e.name);
        e.offset = table.entry.offset;
        e.header_length = table.entry.header_length;
        e.record_length = table.entry.record_length;
        e.record_count = table.entry.record_count;
        // Takes no room in the file, so the expected position stays as it is and the two pointers
        // stay null.
        if (e.offset == 0) continue;
        // Widened before multiplying, since two 32-bit values can exceed 32 bits. This byte count
        // hides the parameter of the same name inside the loop; after it, records is the layout
        // table again.
        const uint64_t records = static_cast<uint64_t>(e.record_length) * e.record_count;
        printed += e.header_length + records;
        if (printed > MAX_PRINTED_DATA) return "tables share more data than can be printed";
        if (e.offset != position) canonical = false;
        position = e.offset + static_cast<uint64_t>(e.header_length) + records;
        e.header = table.header;
        e.records = table.records;
    }
    // Bytes left over after the last block also count as a departure from the writer's order. This
    // only adds the note below; the tables are printed all the same.
    if (position != size) canonical = false;

    char version_text[16];
    std::snprintf(version_text, sizeof version_text, "0x%04X", version);
    out = "# " + label + ": CT file version " + version_text + ", " + std::to_string(count) +
          " tables\n";
    if (!canonical)
        out +=
            "# note: data blocks out of the writer's order or with gaps; ctbuild writes them in "
            "order\n";
    if (global)
        PrintGlobalTables(entries, records, out);
    else
        PrintTaskTables(entries, records, out);
    return {};
}

}  // namespace ctdump
