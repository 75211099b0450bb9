// ctdump's text compiles back to the same bytes, for both layouts, odd
// values, unknown tables and the global table; broken images are refused.
// test-link: ctdumper
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "ct_config.h"
#include "ct_dump.h"
#include "ct_writer.h"

namespace {

using ctwriter::CtImage;
using ctwriter::CtTable;
using ctwriter::MakeTable;

// The dumper reports failure through its return value, where an empty string means success, and
// delivers the text through the last argument. The global flag must match the kind of image, and
// the same flag must go to Rebuild.
std::string Dump(const std::vector<uint8_t>& image, bool global = false) {
    std::string text;
    std::string error = ctdump::DumpCtImage(image, "t.ct", global, text);
    EXPECT_EQ(error, "");
    return text;
}

// dump -> compile -> lay out.
std::vector<uint8_t> Rebuild(const std::string& text, bool global = false) {
    ctconfig::CompiledConfig config;
    std::string error;
    EXPECT_TRUE(ctconfig::CompileConfig(text, "dump.toml", nullptr, config, error)) << error << "\n" << text;
    // The image is laid out without naming a layout, so a rebuilt file can be compared with one
    // made by CtImage(tables) in the same way, whatever layout the dump came from.
    return CtImage(global ? config.global_tables : config.task_tables);
}

// The first line holds what differs between dumps of the same tables in the two layouts. Text
// without a line break is returned whole, since npos + 1 wraps to 0.
std::string WithoutFirstLine(const std::string& text) { return text.substr(text.find('\n') + 1); }

// Builds one 84-byte graph record. Filling with 0xFF first marks the tags as absent, and the other
// fields are then written over it. Bytes 28 to 35 must be cleared before the value at 34 is
// stored, or the clearing would erase it. The two 16-byte names at 52 and 68 end exactly at 84.
std::vector<uint8_t> Graph(const char* view, const char* object) {
    std::vector<uint8_t> r(84, 0xFF);
    ctwriter::StoreF64(r, 0, 60.0);
    std::memset(r.data() + 28, 0, 8);
    ctwriter::StoreU16(r, 34, 5);
    ctwriter::StoreText(r, 52, view, 16);
    ctwriter::StoreText(r, 68, object, 16);
    return r;
}

// Builds the 104-byte header part of a chart. View and object must equal those of an earlier graph
// record, or the chart is dumped as raw bytes. The three names at 56, 72 and 88 take 16 bytes each
// and end at 104.
std::vector<uint8_t> ChartHeader(const char* name, const char* view, const char* object) {
    std::vector<uint8_t> h(104, 0xFF);
    std::memset(h.data(), 0, 12);
    std::memset(h.data() + 32, 0, 16);
    ctwriter::StoreText(h, 56, name, 16);
    ctwriter::StoreText(h, 72, view, 16);
    ctwriter::StoreText(h, 88, object, 16);
    return h;
}

// A file that exercises every printed form.
std::vector<CtTable> OddTables() {
    std::vector<CtTable> tables;
    tables.push_back(MakeTable(1, "MAILBOX", {}, 4, {5, 0, 2, 0}));
    tables.push_back(MakeTable(1, "MAILBOX", {}, 4, {5, 0, 3, 0}));  // a second one: raw
    std::vector<uint8_t> graphs = Graph("VIEW\"\\", "OBJ");
    graphs[28] = 0x7A;                                               // reserved byte
    ctwriter::StoreTag(graphs, 48, 0xFFFF, 0x0FFF);                  // absent X position
    std::vector<uint8_t> second = Graph("V\xC3\xA9", "O");           // UTF-8 name
    // The name's three bytes occupy 52 to 54, so this writes the fourth, at 55. The dump then
    // shows 56c3a901 in hex, as quoted text is not used for a control byte.
    second[53 + 2] = 0x01;                                           // control byte: hex form
    graphs.insert(graphs.end(), second.begin(), second.end());
    tables.push_back(MakeTable(2, "GRAPHTAB", {}, 84, graphs));
    tables.push_back(MakeTable(2, "GRAPHS", {}, 84, {}));            // empty graphs table
    // The name fills all 16 bytes and leaves no room for a closing zero. View and object repeat
    // the first graph's, quote and backslash included, so the chart can be printed as a chart.
    std::vector<uint8_t> header = ChartHeader("0123456789ABCDEF", "VIEW\"\\", "OBJ");
    header[10] = 0x11;
    // Negative zero compares equal to zero, so a plain comparison with a default of 0 would drop
    // it and lose the sign bit.
    ctwriter::StoreF64(header, 32, -0.0);
    ctwriter::StoreF64(header, 40, 1e300);
    std::vector<uint8_t> plots(284 * 2, 0xFF);
    for (int p = 0; p < 2; ++p) {
        uint8_t* plot = plots.data() + 284 * p;
        // The smallest positive double, a fraction with no exact decimal form, infinity and NaN go
        // to offsets 0, 8, 16 and 24. The first three are printed as numbers; the NaN needs the
        // hex form to keep its bits.
        const double values[] = {5e-324, -1.0 / 3.0, std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()};
        for (int v = 0; v < 4; ++v) std::memcpy(plot + 8 * v, &values[v], 8);
        std::memset(plot + 120, 0, 128);
        std::memset(plot + 268, 0, 16);
    }
    std::memset(plots.data() + 120, 'T', 128);  // a full template: hex form
    ctwriter::StoreU16(plots, 284 + 80, 0x8000);  // set_count -32768
    ctwriter::StoreText(plots, 284 + 268, "P2", 16);
    tables.push_back(MakeTable(3, "CHART1", header, 284, plots));
    tables.push_back(MakeTable(3, "BADCHART", std::vector<uint8_t>(100, 1), 284, {}));  // raw
    std::vector<uint8_t> bands(26 * 2, 0);
    bands[0] = 9;
    ctwriter::StoreTag(bands, 8, 2, 7);
    // The bands start from zero bytes, and 0:0 would be a real tag. Absent tags must therefore be
    // written as 0xFFFF explicitly, here and in the second band at offset 26.
    ctwriter::StoreTag(bands, 12, 0xFFFF, 0xFFFF);
    ctwriter::StoreTag(bands, 26 + 8, 0xFFFF, 0xFFFF);
    ctwriter::StoreTag(bands, 26 + 12, 0xFFFF, 0xFFFF);
    std::vector<uint8_t> limits_header(16, 0);
    std::memcpy(limits_header.data(), "P2", 2);
    tables.push_back(MakeTable(4, "NOT-P2", limits_header, 26, bands));
    // A table without data has no bytes from which lengths could be worked out, so its header
    // length and record count are set by hand and must appear in the dump.
    CtTable no_data = MakeTable(9, "", {}, 12, {});
    no_data.no_data = true;
    no_data.record_count = 4;
    no_data.header_length = 6;
    tables.push_back(no_data);
    // Records of length 0 take no bytes, so the count of 3 cannot be derived from the data. Keep
    // this table last: the layout comparison removes it with pop_back.
    CtTable empty_records = MakeTable(0xFFFF, "\xFF\x01", {7}, 0, {});
    empty_records.record_count = 3;
    tables.push_back(empty_records);
    return tables;
}

TEST(CtDump, RoundTripsByteForByte) {
    for (const std::vector<CtTable>& tables : {OddTables(), std::vector<CtTable>{}}) {
        const std::vector<uint8_t> image = CtImage(tables);
        const std::string text = Dump(image);
        // A note would mean that the dumper found something the text cannot reproduce, such as
        // blocks stored out of order.
        EXPECT_EQ(text.find("# note"), std::string::npos);
        EXPECT_EQ(Rebuild(text), image) << text;
    }
}

TEST(CtDump, PrintsOnlyWhatIsNotDefault) {
    const std::string text = Dump(CtImage(OddTables()));
    // Pieces that span several lines also prove what is left out: nothing may stand between the
    // lines. The first one shows the first mailbox without a table_name and the second one as a
    // raw table. The order of the pieces among themselves is not checked.
    const char* expected[] = {
        "\n[mailbox]\ntag = \"5:2\"\n\n[[table]]\ntype = 1\ntable_name = \"MAILBOX\"\nrecord_length = 4\n",
        "table_name = \"GRAPHTAB\"\n",
        "reserved28 = \"7a000000\"\n",
        "xpos_tag = \"0xFFFF:0x0FFF\"\n",
        "view_name = \"VIEW\\\"\\\\\"\n",
        "view_name = { hex = \"56c3a901\" }\n",
        "table_name = \"CHART1\"\n",
        "reserved10 = \"1100\"\n",
        "xaxis_min = -0.0\n",
        "xaxis_max = 1e+300\n",
        "x_min = 5e-324\n",
        "y_min = inf\n",
        "y_max = { hex = \"000000000000f87f\" }\n",
        "set_count = -32768\n",
        "\n[[limits]]\ntable_name = \"NOT-P2\"\nplot_name = \"P2\"\n\n[[limits.band]]\nreserved0 = \"0900000000000000\"\n"
        "limit_tag = \"2:7\"\n\n[[limits.band]]\n",
        "no_data = true\nheader_length = 6\nrecord_length = 12\nrecord_count = 4\n",
        "type = 65535\ntable_name = { hex = \"ff01\" }\nheader = \"07\"\nrecord_count = 3\n",
    };
    for (const char* piece : expected) {
        SCOPED_TRACE(piece);
        EXPECT_NE(text.find(piece), std::string::npos) << text;
    }
    std::string full_template;
    for (int i = 0; i < 128; ++i) full_template += "54";
    EXPECT_NE(text.find("file_template = { hex = \"" + full_template + "\" }\n"), std::string::npos);
}

TEST(CtDump, NarrowAndWideLayoutsPrintTheSameTables) {
    std::vector<CtTable> tables = OddTables();
    tables.pop_back();  // keep lengths that the narrow layout holds
    const std::string narrow = Dump(CtImage(tables, ctwriter::CT_LAYOUT_NARROW));
    const std::string wide = Dump(CtImage(tables, ctwriter::CT_LAYOUT_WIDE));
    EXPECT_NE(narrow.find("version 0x0200"), std::string::npos);
    EXPECT_EQ(WithoutFirstLine(narrow), WithoutFirstLine(wide));
    EXPECT_EQ(Rebuild(narrow), CtImage(tables));
}

TEST(CtDump, DoublesSurviveTheText) {
    // The fixed seed repeats the same 800 values on each run, so a failure can be reproduced.
    std::mt19937_64 random(12345);
    std::vector<uint8_t> plots;
    for (int p = 0; p < 200; ++p) {
        std::vector<uint8_t> plot(284, 0xFF);
        // The comma joins both stores into one loop body: the low half of the double at 8 * v, the
        // high half four bytes later. Random bits reach very large, tiny and negative values that
        // hand-picked numbers would miss.
        for (int v = 0; v < 4; ++v) ctwriter::StoreU32(plot, 8 * v, static_cast<uint32_t>(random())),
                                    ctwriter::StoreU32(plot, 8 * v + 4, static_cast<uint32_t>(random()));
        std::memset(plot.data() + 120, 0, 128);
        std::memset(plot.data() + 268, 0, 16);
        plots.insert(plots.end(), plot.begin(), plot.end());
    }
    std::vector<CtTable> tables = {MakeTable(2, "GRAPHS", {}, 84, Graph("V", "O")),
                                   MakeTable(3, "C", ChartHeader("C", "V", "O"), 284, plots)};
    const std::vector<uint8_t> image = CtImage(tables);
    // Comparing images rather than numbers means that each bit counts, including the sign of zero
    // and the payload of a NaN.
    EXPECT_EQ(Rebuild(Dump(image)), image);
}

TEST(CtDump, GlobalTables) {
    std::vector<uint8_t> keys;
    ctwriter::StoreU32(keys, 0, 42);
    ctwriter::StoreTag(keys, 4, 5, 1);
    ctwriter::StoreU32(keys, 8, 7);
    // The second key has no tag, so its entry is printed as { key = 7 } and must compile back to
    // the same 0xFFFF pair.
    ctwriter::StoreTag(keys, 12, 0xFFFF, 0xFFFF);
    struct Case {
        const char* what;
        std::vector<CtTable> tables;
        const char* piece;
    };
    // The third case has the usual type and name but records of 12 bytes instead of 8, so it
    // cannot be read as keys and goes to [[global.table]]. With no tables at all, the bare
    // [global] heading remains.
    const Case cases[] = {
        {"keys", {MakeTable(0, "GLOBAL", {}, 8, keys)},
         "[global]\nkeys = [\n  { key = 42, tag = \"5:1\" },\n  { key = 7 },\n]\n"},
        {"named keys and more", {MakeTable(6, "KEYS", {}, 8, keys), MakeTable(8, "X", {1}, 1, {2})},
         "[global]\ntable_type = 6\ntable_name = \"KEYS\"\n"},
        {"no key table", {MakeTable(0, "GLOBAL", {}, 12, std::vector<uint8_t>(12))},
         "[global]\n\n[[global.table]]\ntype = 0\ntable_name = \"GLOBAL\"\n"},
        {"no tables", {}, "[global]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> image = CtImage(c.tables);
        const std::string text = Dump(image, true);
        EXPECT_NE(text.find(c.piece), std::string::npos) << text;
        EXPECT_EQ(Rebuild(text, true), image) << text;
    }
}

// ctbuild refuses a chart without its graph, so such a chart is kept as bytes.
TEST(CtDump, ChartWithoutItsGraphStaysBytes) {
    // The same chart stands before and after its graph. Just the later one finds a match, so one
    // image shows both outcomes: the first becomes a raw table of type 3, the second a [[chart]].
    const std::vector<uint8_t> image =
        CtImage({MakeTable(3, "C", ChartHeader("C", "V", "O"), 284, {}),
                 MakeTable(2, "GRAPHS", {}, 84, Graph("V", "O")),
                 MakeTable(3, "C", ChartHeader("C", "V", "O"), 284, {})});
    const std::string text = Dump(image);
    EXPECT_NE(text.find("# a chart whose view and object name match no graph before it\n\n[[table]]\ntype = 3\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[[chart]]\nchart_name = \"C\""), std::string::npos) << text;
    EXPECT_EQ(Rebuild(text), image);
}

TEST(CtDump, BlocksOutOfOrderStillPrintCompletely) {
    std::vector<uint8_t> image = CtImage({MakeTable(9, "A", {1, 2}, 0, {}), MakeTable(9, "B", {3}, 0, {})});
    // Swap the two blocks: B's byte first, then A's two bytes.
    const std::size_t data = 8 + 2 * 28;
    image[data] = 3;
    image[data + 1] = 1;
    image[data + 2] = 2;
    // The file header takes 8 bytes and each index entry 28, so data starts at 64. The data offset
    // sits 12 bytes into an entry: A's now points to 65 and B's to 64, matching the swapped bytes.
    ctwriter::StoreU32(image, 8 + 12, data + 1);
    ctwriter::StoreU32(image, 8 + 28 + 12, data);
    const std::string text = Dump(image);
    EXPECT_NE(text.find("# note"), std::string::npos);
    EXPECT_NE(text.find("header = \"0102\""), std::string::npos);
    const std::vector<uint8_t> rebuilt = Rebuild(text);
    EXPECT_NE(rebuilt, image);
    // Rebuilding puts the blocks back in table order, so the bytes differ but the tables do not.
    // The first dump has the note as its second line, which is why one more line is cut from it
    // before comparing.
    EXPECT_EQ(WithoutFirstLine(Dump(rebuilt)), WithoutFirstLine(text).substr(WithoutFirstLine(text).find('\n') + 1));
}

TEST(CtDump, RefusesBrokenImages) {
    // The image is 42 bytes long: 8 for the file header, 28 for one index entry, 2 of header data
    // and 4 of records. The expected messages and the cut points below depend on these sizes.
    const std::vector<uint8_t> good = CtImage({MakeTable(9, "A", {1, 2}, 2, {1, 2, 3, 4})});
    struct Case {
        const char* what;
        // Besides an offset, this selects the kind of patch: 1 overwrites the first byte, 2 stores
        // 16 bits, and other nonzero values store 32 bits.
        std::size_t patch_at;  // 0: no patch
        uint32_t value;
        std::size_t keep;      // bytes kept
        std::string error;
    };
    // The absurd count needs 8 + 28 * 4294967295 bytes, which does not fit in 32 bits, so a sum
    // that wrapped would give another message. In the case with 3 at offset 32, the records grow
    // from 4 bytes to 6 and the data would end at 36 + 2 + 6 = 44, past the 42 bytes present.
    const Case cases[] = {
        {"empty", 0, 0, 0, "cut short: no file header"},
        {"magic", 1, 0x5443, good.size(), "not a CT file (the first two bytes are not \"CT\")"},
        {"version", 2, 0x0301, good.size(), "unsupported version 0x0301"},
        {"header cut", 0, 0, 6, "cut short: the file header is incomplete"},
        {"index cut", 0, 0, 20, "cut short: the index of 1 tables needs 36 bytes, the file has 20"},
        {"absurd count", 4, 0xFFFFFFFF, good.size(),
         "cut short: the index of 4294967295 tables needs 120259084268 bytes, the file has 42"},
        {"records past the end", 8 + 24, 3, good.size(), "table 0: data past the end of the file"},
        {"offset past the end", 8 + 12, 0xFFFFFFFF, good.size(), "table 0: data past the end of the file"},
        {"huge lengths", 8 + 20, 0xFFFFFFFF, good.size(), "table 0: data past the end of the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases that shorten the image carry no patch, so the stores below work on the full 42
        // bytes and stay within range.
        std::vector<uint8_t> image(good.begin(), good.begin() + static_cast<long>(c.keep));
        if (c.patch_at == 1)
            image[0] = 'X';
        else if (c.patch_at == 2)
            ctwriter::StoreU16(image, 2, static_cast<uint16_t>(c.value));
        else if (c.patch_at != 0)
            ctwriter::StoreU32(image, c.patch_at, c.value);
        std::string text;
        EXPECT_EQ(ctdump::DumpCtImage(image, "t.ct", false, text), c.error);
    }
}

}  // namespace
