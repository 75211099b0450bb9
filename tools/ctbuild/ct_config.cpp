// ct_config.cpp - TOML chart configuration -> CT tables.
#include "ct_config.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "ct_schema.h"
#include "edit_distance.h"
#include "toml_include.h"

namespace ctconfig {

namespace {

using ctwriter::CtTable;

// Turns TOML text into CT tables, together with a model that remembers where in the text the
// records and fields were written. CompileConfig parses the text and hands the root table to
// Compiler::Run, which sorts the sections by source position and compiles them in that order, so a
// chart can refer back to graphs already compiled. Record lays a section's fields over the
// defaults of its spec, and SetField encodes a value into the bytes. Problems are thrown as
// Failure from any depth and caught in CompileConfig, which formats one message and empties the
// output.
struct Failure {
    Location at;
    std::string field;
    std::string reason;
    std::string fix;
};

Location At(const toml::source_region& region) {
    return {region.begin.line, region.begin.column};
}

// Being noreturn matters to the callers: they dereference a pointer right after the null check
// that calls this, with no return or else branch in between.
[[noreturn]] void Fail(const toml::node& node, const std::string& field, std::string reason,
                       std::string fix) {
    throw Failure{At(node.source()), field, std::move(reason), std::move(fix)};
}

// The fix for an unknown key: the nearest known key when one is close.
std::string UnknownKeyFix(std::string_view key, const std::vector<std::string>& known) {
    std::string best;
    // Because the comparison below is strict, starting at 3 accepts distances up to 2: "plt" is
    // one edit from "plot" and gets the suggestion. On a tie the earlier key in the list stays.
    std::size_t best_distance = 3;
    for (const std::string& k : known) {
        const std::size_t d = kx::EditDistance(key, k);
        if (d < best_distance) {
            best = k;
            best_distance = d;
        }
    }
    if (!best.empty()) return "did you mean " + best + "?";
    return "use one of the keys of this section in docs/configuration.md";
}

// Names keep the order of the spec, followed by the extra ones. The order shows through in
// UnknownKeyFix, where the first of several equally near keys wins.
std::vector<std::string> KeysOf(const RecordSpec& spec, std::initializer_list<const char*> more) {
    std::vector<std::string> keys;
    for (const FieldSpec& f : spec.fields) keys.emplace_back(f.name);
    for (const char* k : more) keys.emplace_back(k);
    return keys;
}

// Reports the position of the key itself, whereas Fail reports that of the value, since here the
// misspelt name is what has to be changed.
[[noreturn]] void FailUnknownKey(const toml::key& key, const std::string& field,
                                 const std::vector<std::string>& known) {
    throw Failure{At(key.source()), field, "unknown key", UnknownKeyFix(key.str(), known)};
}

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

constexpr const char* kHexFix = "write each byte as two hex digits, e.g. \"01ff\"";

// Hexadecimal digits, spaces and underscores allowed between bytes.
std::vector<uint8_t> ParseHex(const toml::node& node, const std::string& field,
                              std::string_view text) {
    std::vector<uint8_t> bytes;
    // Holds the first digit of a pair until the second arrives, and -1 between pairs. For "01 ff"
    // the pairs give 0*16+1 = 1 and 15*16+15 = 255, and the space is accepted because no digit is
    // pending there.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '_') {
            // A separator may not split a byte, so "0 1ff" is refused instead of being regrouped
            // into 01 and ff.
            if (high >= 0) Fail(node, field, "hex digits must come in pairs", kHexFix);
            continue;
        }
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) Fail(node, field, "not a hex digit: " + Quoted(std::string(1, c)), kHexFix);
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    // A digit still pending at the end has no partner, as the last f of "01f". Text without any
    // digits passes and yields no bytes, so length rules are up to the caller.
    if (high >= 0) Fail(node, field, "odd number of hex digits", kHexFix);
    return bytes;
}

std::vector<uint8_t> HexString(const toml::node& node, const std::string& field) {
    const toml::value<std::string>* text = node.as_string();
    if (text == nullptr) Fail(node, field, "expected a hex string", kHexFix);
    return ParseHex(node, field, text->get());
}

// { hex = "..." }: the field's bytes as written.
const toml::node* RawHexForm(const toml::node& node) {
    // A table counts as the raw form when "hex" is its one and only key. Anything else yields
    // null, and the caller goes on to treat the node as an ordinary value, which then reports its
    // own type error.
    const toml::table* table = node.as_table();
    if (table == nullptr || table->size() != 1) return nullptr;
    return table->get("hex");
}

// Both bounds are inclusive and are compared in 64 bits, before the callers narrow the result to
// 16 or 32 bits. That order is what keeps 65536 from wrapping to 0 in a 16-bit field. A TOML float
// such as 5.0 is not an integer node and is refused.
int64_t Integer(const toml::node& node, const std::string& field, int64_t min, int64_t max) {
    const toml::value<int64_t>* value = node.as_integer();
    const std::string range = std::to_string(min) + ".." + std::to_string(max);
    if (value == nullptr) Fail(node, field, "expected an integer", "write an integer " + range);
    if (value->get() < min || value->get() > max)
        Fail(node, field, std::to_string(value->get()) + " out of range " + range,
             "give a value in " + range);
    return value->get();
}

// Serves a single Run: graphs_ grows as sections are compiled and is never cleared. The platform
// tags and the output are held by pointer and reference, so both must outlive the object.
class Compiler {
  public:
    // A null platform is allowed. Tag names then cannot be resolved, and tag indexes are not
    // compared with the platform's counts.
    Compiler(const PlatformTags* platform, CompiledConfig& out) : platform_(platform), out_(out) {}

    void Run(const toml::table& root);

  private:
    // One section waiting to be compiled. The table pointer refers into the parsed TOML tree,
    // which therefore has to stay alive during Run. The index counts within the section's own
    // array, and gives paths such as "chart[1]" even when other kinds of section stand in between.
    struct Section {
        toml::source_position position;
        SectionKind kind;
        const toml::table* table;
        std::size_t index;
    };

    void CollectArray(const toml::node& node, const std::string& key, SectionKind kind,
                      std::vector<Section>& sections);
    TagValue Tag(const toml::node& node, const std::string& field);
    void SetField(const FieldSpec& f, const toml::node& node, const std::string& field,
                  std::vector<uint8_t>& record, std::size_t base);
    std::vector<uint8_t> Record(const toml::table& table, const RecordSpec& spec,
                                const std::string& path, const std::set<std::string>& others,
                                RecordSite* site = nullptr);
    ChartView View(const toml::node& node, const std::string& path,
                   const std::vector<RecordSite>& plots);
    void TableName(const toml::table& table, const std::string& path, CtTable& out,
                   const uint8_t* fallback, std::size_t fallback_size);
    std::vector<const toml::table*> Entries(const toml::table& table, const char* key,
                                            const std::string& path);
    CtTable Mailbox(const toml::table& t);
    CtTable Graphs(const toml::table& t, const std::string& path);
    CtTable Chart(const toml::table& t, const std::string& path);
    CtTable Limits(const toml::table& t, const std::string& path);
    CtTable Raw(const toml::table& t, const std::string& path);
    void Global(const toml::table& t);

    const PlatformTags* platform_;
    CompiledConfig& out_;
    std::vector<std::vector<uint8_t>> graphs_;  // records of the graphs written so far
};

// Tries the spellings in a fixed order: "none", the 0x form, a TYPE:INDEX reference, then a name
// from the platform file. The first match wins, so a platform name spelt "none" is never looked
// up.
TagValue Compiler::Tag(const toml::node& node, const std::string& field) {
    const toml::value<std::string>* value = node.as_string();
    if (value == nullptr)
        Fail(node, field, "expected a tag \"TYPE:INDEX\" or a tag name",
             "write the tag as a quoted text, e.g. \"2:15\"");
    const std::string& text = value->get();
    // Returned before the count check below, which would otherwise use 0xFFFF as an index into
    // counts.
    if (text == "none") return {0xFFFF, 0xFFFF};
    // Text starting with 0x is committed to this form: if it is malformed it fails here and is not
    // tried as a name. A well-formed pair also returns without the platform's count check, so
    // values outside the platform's range can be written on purpose.
    if (text.size() > 2 && text.compare(0, 2, "0x") == 0) {
        // 0xTTTT:0xIIII: stored as given.
        std::size_t colon = text.find(':');
        // Takes one to four digits after 0x, hence the sizes 3 to 6. "0xfff" gives
        // (15*16+15)*16+15 = 4095. Four digits reach 65535 at most, so the final cast loses
        // nothing.
        auto hex16 = [&](std::string_view part) -> std::optional<uint16_t> {
            if (part.size() < 3 || part.size() > 6 || part.substr(0, 2) != "0x")
                return std::nullopt;
            uint32_t v = 0;
            for (char c : part.substr(2)) {
                int d = (c >= '0' && c <= '9')   ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
                if (d < 0) return std::nullopt;
                v = v * 16 + static_cast<uint32_t>(d);
            }
            return static_cast<uint16_t>(v);
        };
        if (colon != std::string::npos) {
            auto type = hex16(std::string_view(text).substr(0, colon));
            // The split is at the first colon. A second one lands in this part, where it is not a
            // hex digit and makes the whole tag fail.
            auto index = hex16(std::string_view(text).substr(colon + 1));
            if (type && index) return {*type, *index};
        }
        Fail(node, field, Quoted(text) + " is not a tag \"0xTTTT:0xIIII\"",
             "write four hex digits on each side, e.g. \"0xffff:0x0fff\"");
    }
    std::optional<TagValue> tag = ParseTagReference(text);
    // Names are consulted only when the text did not parse as a reference, so a reference cannot
    // be redefined by an entry in the platform file.
    if (!tag && platform_ != nullptr) {
        auto found = platform_->names.find(text);
        if (found != platform_->names.end()) tag = found->second;
    }
    if (!tag) {
        // The rest of this block picks the most useful message: a colon means a reference was
        // intended, no platform means the name could not be looked up, and otherwise the name is
        // missing from the file.
        if (text.find(':') != std::string::npos)
            Fail(node, field,
                 Quoted(text) + " is not a tag: TYPE 0..5 or a type name, INDEX 0..65535",
                 "write e.g. \"2:15\" or \"float:15\"");
        if (platform_ == nullptr)
            Fail(node, field, "tag name " + Quoted(text) + " needs a platform file (--platform)",
                 "give the platform file with --platform, or write the tag as \"TYPE:INDEX\"");
        Fail(node, field, "tag name " + Quoted(text) + " is not in [names] of " + platform_->path,
             "add it to [names] of " + platform_->path + ", or write the tag as \"TYPE:INDEX\"");
    }
    // Applies to tags found by name as well as to written references, and is skipped for a type
    // whose count the platform leaves out. Indexes start at 0, so with a count of 16 the index 15
    // passes and 16 fails.
    if (platform_ != nullptr && platform_->counts[tag->type] &&
        tag->index >= *platform_->counts[tag->type]) {
        Fail(node, field,
             "tag " + std::to_string(tag->type) + ":" + std::to_string(tag->index) +
                 " out of range (the platform has " +
                 std::to_string(*platform_->counts[tag->type]) + " " + TAG_TYPE_NAMES[tag->type] +
                 " tags)",
             "use an index below " + std::to_string(*platform_->counts[tag->type]) +
                 ", or raise " + TAG_TYPE_NAMES[tag->type] + " in [tags] of " + platform_->path);
    }
    return *tag;
}

// Overwrites the bytes of one field and leaves the others as they are. The record must already
// have its full size, since the raw copies below write straight into its storage without growing
// it.
void Compiler::SetField(const FieldSpec& f, const toml::node& node, const std::string& field,
                        std::vector<uint8_t>& record, std::size_t base) {
    const std::size_t at = base + f.offset;
    // Tested before the field's kind, so a field of any kind can be given as raw bytes. Those
    // bytes bypass the kind's own range, tag and text checks, and only their number is limited.
    if (const toml::node* hex = RawHexForm(node)) {
        std::vector<uint8_t> bytes = HexString(*hex, field);
        if (bytes.size() > f.width)
            Fail(node, field,
                 "hex form longer than the field's " + std::to_string(f.width) + " bytes",
                 "give at most " + std::to_string(f.width) + " bytes");
        // Clearing first removes the default value, so that a short form is padded with zeros. In
        // a field of 4 bytes, { hex = "01ff" } is stored as 01 ff 00 00 whatever the default was.
        std::memset(record.data() + at, 0, f.width);
        std::memcpy(record.data() + at, bytes.data(), bytes.size());
        return;
    }
    switch (f.kind) {
        case FIELD_F64: {
            // Integers are accepted too, so 100 and 100.0 store the same value. The variable needs
            // no initial value, because the last branch does not return.
            double value;
            if (const toml::value<double>* d = node.as_floating_point())
                value = d->get();
            else if (const toml::value<int64_t>* i = node.as_integer())
                value = static_cast<double>(i->get());
            else
                Fail(node, field, "expected a number", "write the number without quotes, e.g. 100.0");
            ctwriter::StoreF64(record, at, value);
            return;
        }
        case FIELD_U16:
        case FIELD_U16_HEX:
            ctwriter::StoreU16(record, at, static_cast<uint16_t>(Integer(node, field, 0, 0xFFFF)));
            return;
        case FIELD_I16:
            // The cast through int16_t keeps the two's complement bits: -1 is stored as 0xFFFF and
            // -32768 as 0x8000.
            ctwriter::StoreU16(
                record, at,
                static_cast<uint16_t>(static_cast<int16_t>(Integer(node, field, -32768, 32767))));
            return;
        case FIELD_U32:
            ctwriter::StoreU32(record, at,
                               static_cast<uint32_t>(Integer(node, field, 0, 0xFFFFFFFFLL)));
            return;
        case FIELD_TAG: {
            TagValue tag = Tag(node, field);
            ctwriter::StoreTag(record, at, tag.type, tag.index);
            return;
        }
        case FIELD_TEXT: {
            const toml::value<std::string>* text = node.as_string();
            if (text == nullptr) Fail(node, field, "expected a text", "write it in quotes");
            // The limit counts bytes and not characters. TOML text is UTF-8, so a degree sign
            // followed by C takes 3 bytes.
            if (text->get().size() > f.max_text)
                Fail(node, field,
                     Quoted(text->get()) + " is longer than " + std::to_string(f.max_text) +
                         " bytes",
                     "shorten it to " + std::to_string(f.max_text) + " bytes");
            ctwriter::StoreText(record, at, text->get(), f.width);
            return;
        }
        // Reserved bytes are written as a plain hex string, without the { hex = ... } wrapper. As
        // in that form, missing bytes at the end become zero and surplus ones are an error.
        case FIELD_RESERVED: {
            std::vector<uint8_t> bytes = HexString(node, field);
            if (bytes.size() > f.width)
                Fail(node, field, "longer than the field's " + std::to_string(f.width) + " bytes",
                     "give at most " + std::to_string(f.width) + " bytes");
            std::memset(record.data() + at, 0, f.width);
            std::memcpy(record.data() + at, bytes.data(), bytes.size());
            return;
        }
    }
}

// Builds one record from one TOML table. Keys named in others belong to the caller and are passed
// over. When site is given, it receives the path, the source positions and a copy of the finished
// bytes.
std::vector<uint8_t> Compiler::Record(const toml::table& table, const RecordSpec& spec,
                                      const std::string& path, const std::set<std::string>& others,
                                      RecordSite* site) {
    // Starting from the defaults means that a key left out is not an error here. A caller that
    // requires a key has to test for it itself, as Global does for "key".
    std::vector<uint8_t> record = DefaultRecord(spec);
    for (auto&& [key, node] : table) {
        const std::string name(key.str());
        if (others.count(name) != 0) continue;
        const std::string field = path + "." + name;
        const FieldSpec* f = FindField(spec, name.c_str());
        if (f == nullptr) {
            std::vector<std::string> known = KeysOf(spec, {});
            // The caller's keys join the list so that a misspelling of, say, "table_name" or
            // "plot" can also be suggested.
            known.insert(known.end(), others.begin(), others.end());
            FailUnknownKey(key, field, known);
        }
        SetField(*f, node, field, record, 0);
        // Only keys present in the TOML get a position. For a field left at its default,
        // RecordSite::Of falls back to the position of the record.
        if (site != nullptr) site->fields[name] = At(node.source());
    }
    if (site != nullptr) {
        site->path = path;
        site->at = At(table.source());
        // Copied after the last field is set, because View later reads the plot names from these
        // bytes.
        site->bytes = record;
    }
    return record;
}

// Puts the fallback in place first and replaces it if table_name is given. A fallback that is too
// long is cut silently, while a given name that is too long is an error. A name may fill the whole
// array, leaving no terminating zero.
void Compiler::TableName(const toml::table& table, const std::string& path, CtTable& out,
                         const uint8_t* fallback, std::size_t fallback_size) {
    std::memset(out.name, 0, sizeof out.name);
    std::memcpy(out.name, fallback, std::min(fallback_size, sizeof out.name));
    const toml::node* node = table.get("table_name");
    if (node == nullptr) return;
    const std::string field = path + ".table_name";
    std::vector<uint8_t> bytes;
    if (const toml::node* hex = RawHexForm(*node)) {
        bytes = HexString(*hex, field);
    } else if (const toml::value<std::string>* text = node->as_string()) {
        bytes.assign(text->get().begin(), text->get().end());
    } else {
        Fail(*node, field, "expected a text", "write it in quotes");
    }
    if (bytes.size() > sizeof out.name)
        Fail(*node, field, "longer than " + std::to_string(sizeof out.name) + " bytes",
             "shorten it to " + std::to_string(sizeof out.name) + " bytes");
    // Without this second clearing, the tail of the fallback would remain: "AB" written over
    // "GRAPHS" would read "ABAPHS".
    std::memset(out.name, 0, sizeof out.name);
    std::memcpy(out.name, bytes.data(), bytes.size());
}

// A missing key gives an empty list, so a chart without plots or a limits table without bands is
// accepted at this point. The pointers refer into the TOML tree and keep the order of the array.
std::vector<const toml::table*> Compiler::Entries(const toml::table& table, const char* key,
                                                  const std::string& path) {
    std::vector<const toml::table*> entries;
    const toml::node* node = table.get(key);
    if (node == nullptr) return entries;
    const toml::array* array = node->as_array();
    if (array == nullptr)
        Fail(*node, path + "." + key, std::string("expected entries [[") + path + "." + key + "]]",
             std::string("write each entry as a section [[") + key + "]]");
    for (const toml::node& element : *array) {
        const toml::table* entry = element.as_table();
        if (entry == nullptr)
            Fail(element, path + "." + key, "expected a table for each entry",
                 std::string("write each entry as a section [[") + key + "]]");
        entries.push_back(entry);
    }
    return entries;
}

// The section is itself the one record of this table, so unlike graphs and charts there are no
// entries to loop over, and the records hold exactly one record's bytes.
CtTable Compiler::Mailbox(const toml::table& t) {
    CtTable table;
    table.type = TYPE_MAILBOX;
    TableName(t, "mailbox", table, reinterpret_cast<const uint8_t*>("MAILBOX"), 7);
    table.record_length = static_cast<uint32_t>(MAILBOX_RECORD.size);
    RecordSite site;
    table.records = Record(t, MAILBOX_RECORD, "mailbox", {"table_name"}, &site);
    out_.model.mailboxes.push_back(std::move(site));
    return table;
}

CtTable Compiler::Graphs(const toml::table& t, const std::string& path) {
    CtTable table;
    table.type = TYPE_GRAPHS;
    TableName(t, path, table, reinterpret_cast<const uint8_t*>("GRAPHS"), 6);
    table.record_length = static_cast<uint32_t>(GRAPH_RECORD.size);
    // This table has no header, so no call to Record looks at the section's own keys. Without this
    // loop a misspelt "graph" would be ignored and give an empty table.
    for (auto&& [key, node] : t)
        if (key.str() != "graph" && key.str() != "table_name")
            FailUnknownKey(key, path + "." + std::string(key.str()), {"graph", "table_name"});
    std::vector<const toml::table*> graphs = Entries(t, "graph", path);
    // Added even when there are no graphs, to keep the model's list in step with the section
    // indexes noted in Run. The reference stays valid because nothing else is appended to
    // graph_tables during the loop.
    std::vector<RecordSite>& sites = out_.model.graph_tables.emplace_back();
    for (std::size_t g = 0; g < graphs.size(); ++g) {
        const std::string where = path + ".graph[" + std::to_string(g) + "]";
        RecordSite site;
        std::vector<uint8_t> record = Record(*graphs[g], GRAPH_RECORD, where, {}, &site);
        sites.push_back(std::move(site));
        table.records.insert(table.records.end(), record.begin(), record.end());
        // Kept for the charts that follow. This has to be the last use of the record, since the
        // move empties it.
        graphs_.push_back(std::move(record));
    }
    return table;
}

// The steps depend on each other: the header comes first because it supplies the default table
// name and the names to match, and the plots come before the view because View checks against
// them.
CtTable Compiler::Chart(const toml::table& t, const std::string& path) {
    CtTable table;
    table.type = TYPE_CHART;
    ChartSite chart;
    table.header = Record(t, CHART_HEADER, path, {"plot", "table_name", "view"}, &chart.header);
    // Points into table.header, so that vector must not be resized or replaced for as long as this
    // pointer is in use.
    const uint8_t* header = table.header.data();
    TableName(t, path, table, FieldBytes(CHART_HEADER, header, "chart_name"),
              formats::CT_TABLE_NAME_SIZE);
    table.record_length = static_cast<uint32_t>(PLOT_RECORD.size);
    // view_name and object_name must name a graph written before.
    bool matched = false;
    // Searches the graphs of all graphs sections compiled so far, not just the latest one. As Run
    // works in source order, a graph written further down is not found yet.
    for (const std::vector<uint8_t>& graph : graphs_)
        if (SameView(header, graph.data())) matched = true;
    if (!matched) {
        // The names are taken from the encoded header and may be defaults. When view_name was not
        // written, the error points at the chart section instead.
        const toml::node* at = t.get("view_name");
        auto text = [&](const char* field) { return FieldText(CHART_HEADER, header, field); };
        throw Failure{At(at ? at->source() : t.source()), path + ".view_name",
                      "view " + Quoted(text("view_name")) + " and object " +
                          Quoted(text("object_name")) +
                          " match no graph before this chart",
                      "add a [[graphs.graph]] with these view_name and object_name before the "
                      "chart, or correct the names"};
    }
    std::vector<const toml::table*> plots = Entries(t, "plot", path);
    for (std::size_t p = 0; p < plots.size(); ++p) {
        RecordSite site;
        std::vector<uint8_t> record =
            Record(*plots[p], PLOT_RECORD, path + ".plot[" + std::to_string(p) + "]", {}, &site);
        table.records.insert(table.records.end(), record.begin(), record.end());
        chart.plots.push_back(std::move(site));
    }
    // Needs chart.plots complete, and must come before the chart is moved into the model below.
    if (const toml::node* view = t.get("view")) chart.view = View(*view, path + ".view", chart.plots);
    out_.model.charts.push_back(std::move(chart));
    return table;
}

// [chart.view]: x_title, x_unit and plots = { PLOT = { title, unit } }.
ChartView Compiler::View(const toml::node& node, const std::string& path,
                         const std::vector<RecordSite>& plots) {
    // The messages in the helper below spell out 64, so they have to change together with this
    // constant.
    constexpr std::size_t kMaxText = 64;
    auto text = [&](const toml::node& n, const std::string& field) {
        const toml::value<std::string>* v = n.as_string();
        if (v == nullptr) Fail(n, field, "expected a text", "write it in quotes");
        if (v->get().size() > kMaxText)
            Fail(n, field, Quoted(v->get()) + " is longer than 64 bytes", "shorten it to 64 bytes");
        return v->get();
    };
    const toml::table* table = node.as_table();
    if (table == nullptr)
        Fail(node, path, "expected a table [chart.view]", "write a section [chart.view]");
    ChartView view;
    // Distinguishes a view section that is present but empty from a chart that has none.
    view.given = true;
    view.at = At(table->source());
    // Only remembered in the loop and worked through afterwards, so that x_title, x_unit and
    // unknown keys are dealt with whether they come before or after it.
    const toml::table* plot_views = nullptr;
    for (auto&& [key, value] : *table) {
        const std::string name(key.str());
        if (name == "x_title") {
            view.x_title = text(value, path + ".x_title");
        } else if (name == "x_unit") {
            view.x_unit = text(value, path + ".x_unit");
        } else if (name == "plots") {
            plot_views = value.as_table();
            if (plot_views == nullptr)
                Fail(value, path + ".plots", "expected a table of plots",
                     "write plots = { PLOTNAME = { title = \"...\", unit = \"...\" } }");
        } else {
            FailUnknownKey(key, path + "." + name, {"x_title", "x_unit", "plots"});
        }
    }
    if (plot_views == nullptr) return view;
    // Taken from the encoded records and not from the TOML, so that names given in hex form or
    // left at their default are recognised as well.
    std::vector<std::string> names;
    for (const RecordSite& plot : plots)
        names.emplace_back(FieldText(PLOT_RECORD, plot.bytes.data(), "plot_name"));
    // Collects the entries by name so that they can be put into the chart's plot order below,
    // which the order of the TOML keys need not follow.
    std::map<std::string, PlotView> given;
    for (auto&& [key, value] : *plot_views) {
        const std::string name(key.str());
        const std::string where = path + ".plots." + name;
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            std::string list;
            for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
            throw Failure{At(key.source()), where, "names no plot of this chart",
                          "use a plot_name of the chart: " + list};
        }
        const toml::table* entry = value.as_table();
        if (entry == nullptr)
            Fail(value, where, "expected { title = \"...\", unit = \"...\" }",
                 "write " + name + " = { title = \"...\", unit = \"...\" }");
        PlotView plot;
        plot.plot = name;
        for (auto&& [k, v] : *entry) {
            if (k.str() == "title")
                plot.title = text(v, where + ".title");
            else if (k.str() == "unit")
                plot.unit = text(v, where + ".unit");
            else
                FailUnknownKey(k, where + "." + std::string(k.str()), {"title", "unit"});
        }
        given[name] = plot;
    }
    // With plots B and A in the chart, the views come out as B, A although the map holds A first.
    // Plots without an entry are skipped. Erasing a used entry means that two plots sharing a name
    // yield one view and not two.
    for (const std::string& name : names) {
        auto found = given.find(name);
        if (found != given.end()) {
            view.plots.push_back(found->second);
            given.erase(found);
        }
    }
    return view;
}

// Follows the pattern of Chart: the header must be encoded before TableName, because the plot_name
// in it is the default table name.
CtTable Compiler::Limits(const toml::table& t, const std::string& path) {
    CtTable table;
    table.type = TYPE_LIMITS;
    LimitsSite limits;
    table.header = Record(t, LIMITS_HEADER, path, {"band", "table_name"}, &limits.header);
    TableName(t, path, table, FieldBytes(LIMITS_HEADER, table.header.data(), "plot_name"),
              formats::CT_TABLE_NAME_SIZE);
    table.record_length = static_cast<uint32_t>(BAND_RECORD.size);
    std::vector<const toml::table*> bands = Entries(t, "band", path);
    for (std::size_t b = 0; b < bands.size(); ++b) {
        RecordSite site;
        std::vector<uint8_t> record =
            Record(*bands[b], BAND_RECORD, path + ".band[" + std::to_string(b) + "]", {}, &site);
        table.records.insert(table.records.end(), record.begin(), record.end());
        limits.bands.push_back(std::move(site));
    }
    out_.model.limits.push_back(std::move(limits));
    return table;
}

// Takes the bytes as written, with no record spec behind them. Values are fetched by name, so the
// order of the keys in the TOML does not matter, but the order of the steps here does: later
// checks rely on the length, records and no_data read earlier.
CtTable Compiler::Raw(const toml::table& t, const std::string& path) {
    static const std::set<std::string> keys = {"type",          "table_name",   "header",
                                               "record_length", "records",      "record_count",
                                               "no_data",       "header_length"};
    for (auto&& [key, node] : t)
        if (keys.count(std::string(key.str())) == 0)
            FailUnknownKey(key, path + "." + std::string(key.str()),
                           std::vector<std::string>(keys.begin(), keys.end()));
    CtTable table;
    if (const toml::node* n = t.get("type"))
        table.type = static_cast<uint16_t>(Integer(*n, path + ".type", 0, 0xFFFF));
    // With a fallback of length 0 nothing is copied from it, and a table without table_name gets a
    // name of zeros. The variable merely provides a valid pointer.
    const uint8_t none = 0;
    TableName(t, path, table, &none, 0);
    if (const toml::node* n = t.get("header")) table.header = HexString(*n, path + ".header");
    if (const toml::node* n = t.get("record_length"))
        table.record_length =
            static_cast<uint32_t>(Integer(*n, path + ".record_length", 0, 0xFFFFFFFFLL));
    if (const toml::node* n = t.get("records")) {
        const toml::array* array = n->as_array();
        if (array == nullptr)
            Fail(*n, path + ".records", "expected an array of hex strings",
                 "write records = [\"0102\", ...]");
        for (std::size_t r = 0; r < array->size(); ++r) {
            const toml::node& element = *array->get(r);
            const std::string field = path + ".records[" + std::to_string(r) + "]";
            std::vector<uint8_t> bytes = HexString(element, field);
            // Requiring the exact length keeps the joined records a whole multiple of
            // record_length, which the division for record_count below relies on.
            if (bytes.size() != table.record_length)
                Fail(element, field,
                     std::to_string(bytes.size()) + " bytes, record_length is " +
                         std::to_string(table.record_length),
                     "give every record exactly record_length bytes");
            table.records.insert(table.records.end(), bytes.begin(), bytes.end());
        }
        // Catches what the loop lets through: an empty string has 0 bytes and so matches a
        // record_length of 0. A record that does hold bytes has already failed in the loop.
        if (table.record_length == 0 && !array->empty())
            Fail(*n, path + ".records", "records need a record_length",
                 "give record_length, the bytes of each record");
    }
    if (const toml::node* n = t.get("no_data")) {
        const toml::value<bool>* flag = n->as_boolean();
        if (flag == nullptr)
            Fail(*n, path + ".no_data", "expected true or false", "write no_data = true");
        table.no_data = flag->get();
        // Has to follow the reading of header and records, as it looks at what they produced.
        // Empty ones do not conflict with no_data.
        if (table.no_data && (!table.header.empty() || !table.records.empty()))
            Fail(*n, path + ".no_data", "a table without data cannot have a header or records",
                 "leave out header and records, or no_data");
    }
    if (const toml::node* n = t.get("record_count")) {
        const uint32_t count =
            static_cast<uint32_t>(Integer(*n, path + ".record_count", 0, 0xFFFFFFFFLL));
        // The divisor is tested because record_length may be 0. Three records of 2 bytes give 6 /
        // 2 = 3, and a record_count other than 3 is then an error.
        const std::size_t given =
            table.record_length ? table.records.size() / table.record_length : 0;
        // For a table with data the count is a cross-check. With no_data or a zero record_length
        // there is nothing to compare with, and the number is stored as written.
        if (!table.no_data && table.record_length != 0 && count != given)
            Fail(*n, path + ".record_count", "differs from the number of records given",
                 "leave record_count out, or give that many records");
        table.record_count = count;
    }
    if (const toml::node* n = t.get("header_length")) {
        // Relies on no_data having been read above. A table with data gets its header from the
        // bytes given, so a separate length is refused.
        if (!table.no_data)
            Fail(*n, path + ".header_length", "only with no_data = true",
                 "give the header as header = \"...\" instead");
        table.header_length =
            static_cast<uint32_t>(Integer(*n, path + ".header_length", 0, 0xFFFFFFFFLL));
    }
    return table;
}

// Compiles the key table first, if there is one, and then the raw [[global.table]] entries, in the
// order in which they go into global_tables.
void Compiler::Global(const toml::table& t) {
    static const std::set<std::string> allowed = {"keys", "table_type", "table_name", "table"};
    for (auto&& [key, node] : t)
        if (allowed.count(std::string(key.str())) == 0)
            FailUnknownKey(key, "global." + std::string(key.str()),
                           std::vector<std::string>(allowed.begin(), allowed.end()));
    // Set as soon as the section exists, even if it turns out to contain no tables.
    out_.has_global = true;
    out_.model.has_global = true;
    out_.model.global_at = At(t.source());
    if (const toml::node* keys = t.get("keys")) {
        CtTable table;
        table.type = TYPE_GLOBAL_KEYS;
        if (const toml::node* n = t.get("table_type"))
            table.type = static_cast<uint16_t>(Integer(*n, "global.table_type", 0, 0xFFFF));
        TableName(t, "global", table, reinterpret_cast<const uint8_t*>("GLOBAL"), 6);
        table.record_length = static_cast<uint32_t>(GLOBAL_RECORD.size);
        const toml::array* array = keys->as_array();
        if (array == nullptr)
            Fail(*keys, "global.keys", "expected an array of { key = K, tag = T }",
                 "write keys = [{ key = 42, tag = \"5:1\" }]");
        // Recorded apart from the list itself, so that keys = [] can be told from no keys at all.
        // An empty array still produces a table, just without records.
        out_.model.global_keys_given = true;
        for (std::size_t k = 0; k < array->size(); ++k) {
            const toml::node& element = *array->get(k);
            const std::string where = "global.keys[" + std::to_string(k) + "]";
            const toml::table* entry = element.as_table();
            if (entry == nullptr)
                Fail(element, where, "expected { key = K, tag = T }",
                     "write { key = 42, tag = \"5:1\" }");
            // Record would silently use the default for a missing key, so it is demanded here. A
            // missing tag is not, and keeps its default.
            if (entry->get("key") == nullptr)
                Fail(element, where + ".key", "missing", "write { key = 42, tag = \"5:1\" }");
            RecordSite site;
            std::vector<uint8_t> record = Record(*entry, GLOBAL_RECORD, where, {}, &site);
            site.at = At(element.source());
            out_.model.global_keys.push_back(std::move(site));
            table.records.insert(table.records.end(), record.begin(), record.end());
        }
        out_.global_tables.push_back(std::move(table));
    } else {
        // These two describe the key table alone. Without keys they would have no effect, so they
        // are refused instead of being ignored.
        for (const char* key : {"table_type", "table_name"})
            if (const toml::node* n = t.get(key))
                Fail(*n, std::string("global.") + key, "only with keys",
                     "give keys = [...] or leave it out");
    }
    std::vector<const toml::table*> raw = Entries(t, "table", "global");
    for (std::size_t r = 0; r < raw.size(); ++r)
        out_.global_tables.push_back(Raw(*raw[r], "global.table[" + std::to_string(r) + "]"));
}

// Adds one section per array entry. A single [chart] is a table and not an array, so it is refused
// with a hint to write [[chart]].
void Compiler::CollectArray(const toml::node& node, const std::string& key, SectionKind kind,
                            std::vector<Section>& sections) {
    const toml::array* array = node.as_array();
    if (array == nullptr)
        Fail(node, key, "expected entries [[" + key + "]]",
             "write each entry as a section [[" + key + "]]");
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& element = *array->get(i);
        const toml::table* table = element.as_table();
        if (table == nullptr)
            Fail(element, key, "expected a table for each entry",
                 "write each entry as a section [[" + key + "]]");
        sections.push_back({table->source().begin, kind, table, i});
    }
}

// Works in two passes: first check the top-level names and collect the sections, then compile them
// in source order. A wrong top-level key is thus reported before any section's contents are looked
// at.
void Compiler::Run(const toml::table& root) {
    std::vector<Section> sections;
    for (auto&& [key, node] : root) {
        const std::string name(key.str());
        if (name == "mailbox") {
            const toml::table* table = node.as_table();
            if (table == nullptr)
                Fail(node, name, "expected a table [mailbox]", "write [mailbox] and tag = \"5:0\"");
            sections.push_back({table->source().begin, SEC_MAILBOX, table, 0});
        } else if (name == "graphs") {
            CollectArray(node, name, SEC_GRAPHS, sections);
        } else if (name == "chart") {
            CollectArray(node, name, SEC_CHART, sections);
        } else if (name == "limits") {
            CollectArray(node, name, SEC_LIMITS, sections);
        } else if (name == "table") {
            CollectArray(node, name, SEC_RAW, sections);
        } else if (name == "global") {
            // Only the type is checked here, which is what allows the dereference of as_table() at
            // the end of Run. The section is compiled after the others, wherever it stands in the
            // text.
            if (node.as_table() == nullptr)
                Fail(node, name, "expected a table [global]", "write a section [global]");
        } else {
            FailUnknownKey(key, name, {"mailbox", "graphs", "chart", "limits", "table", "global"});
        }
    }
    std::stable_sort(sections.begin(), sections.end(), [](const Section& a, const Section& b) {
        if (a.position.line != b.position.line) return a.position.line < b.position.line;
        return a.position.column < b.position.column;
    });
    ConfigModel& model = out_.model;
    for (const Section& s : sections) {
        const std::string index = "[" + std::to_string(s.index) + "]";
        // Indexed by SectionKind, so the entries must stay in the order of its enumerators. The
        // sizes are taken before the section is compiled, which makes them the index its model
        // entry is about to get: with two charts done, the next is 2. Raw tables have no list in
        // the model and use their array index.
        const std::size_t counts[] = {model.mailboxes.size(), model.graph_tables.size(),
                                      model.charts.size(), model.limits.size(),
                                      static_cast<std::size_t>(s.index)};
        // Must precede the switch, since a failure-free compile there adds to the very lists that
        // were just counted.
        model.sections.push_back({s.kind, counts[s.kind], {s.position.line, s.position.column}});
        switch (s.kind) {
            case SEC_MAILBOX:
                out_.task_tables.push_back(Mailbox(*s.table));
                break;
            case SEC_GRAPHS:
                out_.task_tables.push_back(Graphs(*s.table, "graphs" + index));
                break;
            case SEC_CHART:
                out_.task_tables.push_back(Chart(*s.table, "chart" + index));
                break;
            case SEC_LIMITS:
                out_.task_tables.push_back(Limits(*s.table, "limits" + index));
                break;
            case SEC_RAW:
                out_.task_tables.push_back(Raw(*s.table, "table" + index));
                break;
        }
    }
    // False for a text that has nothing but [global], and for an empty one.
    out_.has_task = !sections.empty();
    if (const toml::node* global = root.get("global")) Global(*global->as_table());
}

}  // namespace

// On failure returns false with one message in error and an empty out. On success error is left
// untouched, so the caller should go by the return value.
bool CompileConfig(std::string_view text, const std::string& source, const PlatformTags* platform,
                   CompiledConfig& out, std::string& error) {
    // Clears what an earlier call may have left, because the compiler appends to the lists in out.
    out = CompiledConfig{};
    toml::table root;
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        Diagnostic d;
        d.at = {e.source().begin.line, e.source().begin.column};
        d.text = "TOML syntax: " + std::string(e.description());
        d.fix = "correct the TOML at this place (a text needs its closing quote on the same line)";
        error = FormatDiagnostic(source, d);
        return false;
    }
    try {
        // The compiler is a temporary that ends with this statement, while root lives on to the
        // end of the function, so the table pointers held during Run stay valid.
        Compiler(platform, out).Run(root);
    } catch (const Failure& f) {
        // The first Failure ends the run, so one error is reported at a time. Exceptions of other
        // types are not caught here and reach the caller.
        error = FormatDiagnostic(source, Diagnostic{true, f.at, f.field, f.reason, f.fix});
        // Drops the tables and model entries finished before the failure, so that no half-built
        // configuration is left.
        out = CompiledConfig{};
        return false;
    }
    return true;
}

std::string FormatDiagnostic(const std::string& source, const Diagnostic& d) {
    std::string line = source + ":" + std::to_string(d.at.line) + ":" +
                       std::to_string(d.at.column) + (d.error ? ": error: " : ": warning: ");
    if (!d.field.empty()) line += d.field + ": ";
    line += d.text;
    if (!d.fix.empty()) line += " (fix: " + d.fix + ")";
    return line;
}

// Lets a message about a defaulted field still point somewhere useful: a field that was not
// written, or a name that is unknown, gives the position of the record.
Location RecordSite::Of(const std::string& field) const {
    auto found = fields.find(field);
    return found != fields.end() ? found->second : at;
}

}  // namespace ctconfig
