// Layout of the CT files that ctwriter builds: header, index entries in
// table order, data blocks in the same order.
// test-link: ctwriter
#include <gtest/gtest.h>

#include "ct_writer.h"

using namespace ctwriter;

namespace {

// Builds two small tables in memory, turns them into a file image and checks the bytes at
// worked-out offsets. The wide and narrow tests share these two tables, so their expected numbers
// differ only through the layout. The other tests make their own tables for absent data, a set
// record count and input that must be refused.
std::vector<CtTable> TwoTables() {
    return {MakeTable(1, "MBX", {}, 4, {5, 0, 7, 0}),
            MakeTable(4, "LIMITSNAME12", {1, 2, 3}, 2, {9, 9, 8, 8, 7, 7})};
}

}  // namespace

TEST(CtWriter, WideLayoutPutsDataAfterIndexInTableOrder) {
    std::vector<uint8_t> image = CtImage(TwoTables());
    // 8 header bytes, two 28-byte entries, 4 data bytes for MBX, then 3 header and 6 data bytes
    // for the second table. Asserted first, because the fixed indexes below need an image this
    // long.
    ASSERT_EQ(image.size(), 8u + 2 * 28 + 4 + 3 + 6);
    EXPECT_EQ(LoadU16(&image[0]), 0x5443);
    EXPECT_EQ(LoadU16(&image[2]), 0x0300);
    EXPECT_EQ(LoadU32(&image[4]), 2u);
    const uint8_t* e0 = &image[8];
    EXPECT_EQ(LoadU16(e0), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e0 + 2), 3), "MBX");
    EXPECT_EQ(e0[5], 0);
    EXPECT_EQ(LoadU32(e0 + 12), 64u);
    EXPECT_EQ(LoadU32(e0 + 16), 0u);
    EXPECT_EQ(LoadU32(e0 + 20), 4u);
    EXPECT_EQ(LoadU32(e0 + 24), 1u);
    const uint8_t* e1 = &image[36];
    // The name has bytes 2 to 11 and the offset starts at 12, so LIMITSNAME12 loses its last two
    // characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e1 + 2), 10), "LIMITSNAME");
    EXPECT_EQ(LoadU32(e1 + 12), 68u);
    EXPECT_EQ(LoadU32(e1 + 16), 3u);
    EXPECT_EQ(LoadU32(e1 + 24), 3u);
    EXPECT_EQ(image[68], 1);
    EXPECT_EQ(image[71], 9);
}

TEST(CtWriter, NarrowLayoutUsesShortFields) {
    std::vector<uint8_t> image = CtImage(TwoTables(), CT_LAYOUT_NARROW);
    ASSERT_EQ(image.size(), 6u + 2 * 22 + 4 + 3 + 6);
    EXPECT_EQ(LoadU16(&image[2]), 0x0200);
    EXPECT_EQ(LoadU16(&image[4]), 2);
    const uint8_t* e1 = &image[6 + 22];
    EXPECT_EQ(LoadU32(e1 + 12), 54u);
    EXPECT_EQ(LoadU16(e1 + 16), 3);
    // The record size 2, not the 6 data bytes; 6 / 2 gives the 3 records checked next.
    EXPECT_EQ(LoadU16(e1 + 18), 2);
    EXPECT_EQ(LoadU16(e1 + 20), 3);
}

TEST(CtWriter, NoDataTableAndExplicitCounts) {
    CtTable empty = MakeTable(9, "E", {}, 0, {});
    empty.no_data = true;
    CtTable counted = MakeTable(9, "C", {}, 0, {});
    counted.record_count = 5;
    std::vector<uint8_t> image = CtImage({empty, counted});
    // A table without data gets offset 0 and takes no room, so the next one starts at 8 + 2 * 28 =
    // 64.
    EXPECT_EQ(LoadU32(&image[8 + 12]), 0u);
    EXPECT_EQ(LoadU32(&image[36 + 12]), 64u);
    EXPECT_EQ(LoadU32(&image[36 + 24]), 5u);
}

TEST(CtWriter, RefusesWhatTheLayoutCannotHold) {
    struct Case {
        const char* what;
        CtTable table;
        uint16_t version;
    };
    CtTable mismatch = MakeTable(1, "X", {}, 4, {1, 2, 3});
    CtTable wide_header = MakeTable(1, "X", std::vector<uint8_t>(70000), 0, {});
    CtTable full_no_data = MakeTable(1, "X", {1}, 0, {});
    full_no_data.no_data = true;
    const Case cases[] = {
        {"records not a multiple", mismatch, CT_LAYOUT_WIDE},
        {"header beyond u16", wide_header, CT_LAYOUT_NARROW},
        {"no data but a header", full_no_data, CT_LAYOUT_WIDE},
        {"version 0x0301", MakeTable(1, "X", {}, 0, {}), 0x0301},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> image;
        EXPECT_NE(BuildCtImage({c.table}, c.version, image), "");
    }
    std::vector<uint8_t> image;
    // The 70000-byte header refused above fits the wide layout's 32-bit length field.
    EXPECT_EQ(BuildCtImage({wide_header}, CT_LAYOUT_WIDE, image), "");
}
