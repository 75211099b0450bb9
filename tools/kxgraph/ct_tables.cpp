// ct_tables.cpp - bounds-checked reading of configuration-table files (see ct_tables.h).
#include "ct_tables.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <stdexcept>
#include <string_view>

#include "formats/ct_layout.h"

namespace kxgraph {

namespace {

using formats::FieldBytes;
using formats::FieldF64;
using formats::FieldTag;
using formats::FieldU16;
using formats::RecordSpec;

// Checked before the image is allocated, so an oversized file costs no memory. A file of exactly
// 67108864 bytes still passes.
constexpr uint64_t MAX_CT_FILE = 64u << 20;

// Copies all 16 bytes, including whatever follows a shorter name, so comparing two Name16 values
// compares the padding too. The caller must have made sure that 16 bytes are there.
Name16 LoadName(const uint8_t* p) {
    Name16 n;
    std::memcpy(n.data(), p, 16);
    return n;
}

// A 16-byte name field of a record.
Name16 FieldName(const RecordSpec& spec, const uint8_t* record, std::string_view name) {
    // A wrong width is a mistake in the record description, not in the file being read, so it is
    // thrown instead of being returned through an error text.
    if (formats::Field(spec, name).width != 16)
        throw std::logic_error(std::string("field ") + std::string(name) + " of the " + spec.what +
                               " record is not a 16-byte name");
    return LoadName(FieldBytes(spec, record, name));
}

// Prefix of the messages about one table, counted from 0: "a.ct: table 2: ".
std::string Where(const std::string& path, size_t table) {
    return path + ": table " + std::to_string(table) + ": ";
}

}  // namespace

bool ReadCtFile(const std::string& path, CtContents& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open";
        return false;
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // tellg gives -1 when the position cannot be found. The sign is tested first because the cast
    // to unsigned would turn -1 into a huge number.
    if (size < 0 || uint64_t(size) > MAX_CT_FILE) {
        error = path + ": cannot read (or larger than 64 MiB)";
        return false;
    }
    in.seekg(0);
    std::vector<uint8_t> image(static_cast<size_t>(size));
    // An empty file skips the read and goes on to ParseCtImage, so the decoder judges it like any
    // other image.
    if (!image.empty() && !in.read(reinterpret_cast<char*>(image.data()), size)) {
        error = path + ": read failed";
        return false;
    }
    return ParseCtImage(image, path, out, error);
}

bool ParseCtImage(const std::vector<uint8_t>& image, const std::string& path, CtContents& out,
                  std::string& error) {
    // Cleared first, so after a failure the caller finds no tables left from an earlier file.
    out = CtContents{};
    formats::CtImageIndex index;
    // The decoder checks the index and the data ranges against the image. The copying below relies
    // on that and must not run for any other result.
    switch (formats::DecodeCtImage(image, index)) {
        case formats::CT_IMAGE_OK:
            break;
        case formats::CT_IMAGE_SHORT:
            error = path + ": too short for a configuration-table header";
            return false;
        case formats::CT_IMAGE_MAGIC:
            error = path + ": not a configuration-table file (no \"CT\" magic)";
            return false;
        case formats::CT_IMAGE_VERSION: {
            char text[64];
            std::snprintf(text, sizeof text, ": unsupported version 0x%04X", index.version);
            error = path + text;
            return false;
        }
        case formats::CT_IMAGE_HEADER_SHORT:
            error = path + ": file header cut short";
            return false;
        case formats::CT_IMAGE_INDEX_PAST_END:
            error = path + ": index of " + std::to_string(index.table_count) +
                    " tables runs past the end of the file";
            return false;
        case formats::CT_IMAGE_DATA_PAST_END:
            error = Where(path, index.bad_table) + "data runs past the end of the file";
            return false;
    }
    out.version = index.version;
    out.tables.reserve(index.tables.size());
    for (const formats::CtImageTable& table : index.tables) {
        const formats::CtEntry& e = table.entry;
        CtTable t;
        t.type = e.type;
        // A name that fills its whole field has no ending zero, so the scan is bounded by the
        // field size and the length is passed on explicitly.
        size_t n = 0;
        while (n < formats::CT_TABLE_NAME_SIZE && e.name[n] != 0) ++n;
        t.name.assign(e.name, n);
        t.header_length = e.header_length;
        t.record_length = e.record_length;
        t.record_count = e.record_count;
        // A table without a header pointer has no data to copy. Its header length and record count
        // are set to 0 so that loops over the records do not run into the empty vector;
        // record_length keeps the value from the file.
        if (table.header != nullptr) {
            // Widened before multiplying: 100000 records of 50000 bytes are 5000000000 bytes,
            // which 32 bits would wrap to 705032704.
            const uint64_t data = uint64_t(t.record_length) * t.record_count;
            t.header.assign(table.header, table.header + t.header_length);
            t.records.assign(table.records, table.records + data);
        } else {
            t.header_length = 0;
            t.record_count = 0;
        }
        out.tables.push_back(std::move(t));
    }
    return true;
}

// Searches table 0 from the front, so the first record with the key wins if it occurs twice. On
// failure the tag is left as the caller passed it.
bool FindGlobalTag(const CtContents& global, uint32_t key, TagRef& tag, std::string& error,
                   const formats::ChartRecordTable& records) {
    const RecordSpec& spec = records.global;
    if (global.tables.empty()) {
        error = "the global table has no table 0";
        return false;
    }
    const CtTable& t = global.tables[0];
    // The length must match exactly here, unlike in RecordsFit, which also accepts longer records.
    if (t.record_length != spec.size) {
        error = "table 0 of the global table has records of " + std::to_string(t.record_length) +
                " bytes, not " + std::to_string(spec.size);
        return false;
    }
    for (uint32_t k = 0; k < t.record_count; ++k) {
        if (formats::FieldU32(spec, t.record(k), "key") == key) {
            tag = FieldTag(spec, t.record(k), "tag");
            return true;
        }
    }
    error = "the global table has no key " + std::to_string(key);
    return false;
}

namespace {

// What the type-3 and type-4 tables give before they are joined to the graphs.
struct ChartTable {
    // View and object together are the key by which JoinTables finds the chart of a graph.
    Name16 view{}, object{};
    ChartInfo info;
    // The names as raw bytes, since limits tables are matched on all 16 bytes and not on the text
    // kept in PlotInfo. Entry p belongs to info.plots[p].
    std::vector<Name16> plot_names;  // beside info.plots, in order
};

// The header's plot name is the only link to a plot, so plots of the same name in different charts
// get the same bands.
struct LimitsTable {
    Name16 plot{};
    std::vector<ColorBand> bands;
};

// True when the table's records (if any) have at least SPEC.size bytes;
// otherwise ERROR names the table and how short they are.
bool RecordsFit(const CtTable& t, const std::string& where, const RecordSpec& spec,
                const char* what, std::string& error) {
    // An empty table passes whatever its record length, as no record will be read. Longer records
    // pass too, and the bytes beyond the described fields are ignored.
    if (t.record_count == 0 || t.record_length >= spec.size) return true;
    error = where + what + " of " + std::to_string(t.record_length) + " bytes, need " +
            std::to_string(spec.size);
    return false;
}

// Type 1: the chart server's command mailbox, the tag of its first record.
bool ReadMailboxTable(const CtTable& t, const std::string& where, const RecordSpec& spec,
                      TagRef& mailbox, std::string& error) {
    // Unlike the other tables, this one may not be empty. Records after the first are ignored, and
    // a later mailbox table replaces the tag of an earlier one.
    if (t.record_count < 1 || t.record_length < spec.size) {
        error = where + "mailbox table without a " + std::to_string(spec.size) + "-byte record";
        return false;
    }
    mailbox = FieldTag(spec, t.record(0), "tag");
    return true;
}

// Type 2: one graph object per record, the X window's default tags applied
// when neither window tag is given.
bool ReadGraphTable(const CtTable& t, const std::string& where, const RecordSpec& spec,
                    std::vector<GraphObject>& graphs, std::string& error) {
    if (!RecordsFit(t, where, spec, "graph records", error)) return false;
    for (uint32_t k = 0; k < t.record_count; ++k) {
        const uint8_t* r = t.record(k);
        GraphObject g;
        g.division_value = FieldF64(spec, r, "division_value");
        g.mailbox = FieldTag(spec, r, "mailbox_tag");
        g.xwin_max = FieldTag(spec, r, "xwin_max_tag");
        g.xwin_min = FieldTag(spec, r, "xwin_min_tag");
        // The defaults are taken as a pair. If only one window tag is given, it is kept and the
        // other stays without a tag.
        if (IsNoTag(g.xwin_max) && IsNoTag(g.xwin_min)) {
            g.xwin_max = FieldTag(spec, r, "xwin_max_default_tag");
            g.xwin_min = FieldTag(spec, r, "xwin_min_default_tag");
        }
        g.graph_kind = FieldU16(spec, r, "graph_kind");
        g.mode_tag = FieldTag(spec, r, "mode_tag");
        g.view = FieldName(spec, r, "view_name");
        g.object = FieldName(spec, r, "object_name");
        graphs.push_back(g);
    }
    return true;
}

// Type 3: a chart header and its plots.
bool ReadChartTable(const CtTable& t, const std::string& where, const RecordSpec& head,
                    const RecordSpec& spec, std::vector<ChartTable>& charts, std::string& error) {
    // Checked even when the table has no records, because the header fields below are read in any
    // case.
    if (t.header_length < head.size) {
        error = where + "chart header of " + std::to_string(t.header_length) + " bytes, need " +
                std::to_string(head.size);
        return false;
    }
    if (!RecordsFit(t, where, spec, "plot records", error)) return false;
    ChartTable c;
    const uint8_t* h = t.header.data();
    c.info.name = NameText(FieldName(head, h, "chart_name"));
    c.info.draw_once = FieldU16(head, h, "draw_once");
    c.info.xaxis_min = FieldF64(head, h, "xaxis_min");
    c.info.xaxis_max = FieldF64(head, h, "xaxis_max");
    c.view = FieldName(head, h, "view_name");
    c.object = FieldName(head, h, "object_name");
    for (uint32_t k = 0; k < t.record_count; ++k) {
        const uint8_t* r = t.record(k);
        PlotInfo p;
        p.x_min = FieldF64(spec, r, "x_min");
        p.x_max = FieldF64(spec, r, "x_max");
        p.y_min = FieldF64(spec, r, "y_min");
        p.y_max = FieldF64(spec, r, "y_max");
        p.pen = FieldU16(spec, r, "pen");
        p.marker = FieldU16(spec, r, "marker");
        p.intpol = FieldU16(spec, r, "intpol");
        const Name16 name = FieldName(spec, r, "plot_name");
        p.name = NameText(name);
        // Added in the same pass as the plot, which keeps both lists at the same index; JoinTables
        // depends on it.
        c.plot_names.push_back(name);
        c.info.plots.push_back(std::move(p));
    }
    charts.push_back(std::move(c));
    return true;
}

// Type 4: the colour limits of the plot its header names.
bool ReadLimitsTable(const CtTable& t, const std::string& where, const RecordSpec& head,
                     const RecordSpec& spec, std::vector<LimitsTable>& limits, std::string& error) {
    // The plot name is read from the header, so a short header is refused before any record is
    // looked at.
    if (t.header_length < head.size) {
        error = where + "colour-limit table without a " + std::to_string(head.size) +
                "-byte plot name";
        return false;
    }
    if (!RecordsFit(t, where, spec, "colour-limit records", error)) return false;
    LimitsTable l;
    l.plot = FieldName(head, t.header.data(), "plot_name");
    for (uint32_t k = 0; k < t.record_count; ++k) {
        const uint8_t* r = t.record(k);
        ColorBand b;
        b.limit_tag = FieldTag(spec, r, "limit_tag");
        b.color_tag = FieldTag(spec, r, "color_tag");
        b.limit = FieldF64(spec, r, "limit");
        b.color = FieldU16(spec, r, "color");
        // Bands keep the order of the records in the file.
        l.bands.push_back(b);
    }
    limits.push_back(std::move(l));
    return true;
}

// Every plot takes the bands of the last limits table naming it; every
// graph the first chart of its view and object.
void JoinTables(std::vector<ChartTable>& charts, const std::vector<LimitsTable>& limits,
                std::vector<GraphObject>& graphs) {
    // Bands go into the charts before the graphs are joined, because each graph receives a copy of
    // the chart and would miss bands added later. The assignment replaces: a table of three bands
    // followed by one of two for the same plot leaves two.
    for (ChartTable& c : charts)
        for (size_t p = 0; p < c.info.plots.size(); ++p)
            for (const LimitsTable& l : limits)
                if (l.plot == c.plot_names[p]) c.info.plots[p].bands = l.bands;
    for (GraphObject& g : graphs) {
        for (const ChartTable& c : charts) {
            if (c.view == g.view && c.object == g.object) {
                g.has_chart = true;
                // A copy, so the graph does not depend on the local chart list, which ends with
                // ExtractChartServerConfig. Two graphs with the same view and object each get
                // their own.
                g.chart = c.info;
                break;
            }
        }
    }
}

}  // namespace

bool ExtractChartServerConfig(const CtContents& ct, const std::string& path,
                              ChartServerConfig& out, std::string& error,
                              const formats::ChartRecordTable& records) {
    // Cleared at the start, but the tables are read straight into it. After a failure it may hold
    // the mailbox and graphs read so far, so use it only when the result is true.
    out = ChartServerConfig{};
    std::vector<ChartTable> charts;
    std::vector<LimitsTable> limits;
    for (size_t i = 0; i < ct.tables.size(); ++i) {
        const CtTable& t = ct.tables[i];
        const std::string where = Where(path, i);
        bool read = true;
        switch (t.type) {
            case formats::TABLE_MAILBOX:
                read = ReadMailboxTable(t, where, records.mailbox, out.command_mailbox, error);
                break;
            case formats::TABLE_GRAPHS:
                read = ReadGraphTable(t, where, records.graph, out.graphs, error);
                break;
            case formats::TABLE_CHART:
                read = ReadChartTable(t, where, records.chart, records.plot, charts, error);
                break;
            case formats::TABLE_LIMITS:
                read = ReadLimitsTable(t, where, records.limits, records.band, limits, error);
                break;
            // Tables of other types are skipped without an error.
            default:
                break;
        }
        // The first bad table ends the reading; error already names it through the where prefix.
        if (!read) return false;
    }
    // Done after the loop because the tables may stand in any order: a graph table can come before
    // its chart, and a limits table before the plot it names.
    JoinTables(charts, limits, out.graphs);
    return true;
}

}  // namespace kxgraph
