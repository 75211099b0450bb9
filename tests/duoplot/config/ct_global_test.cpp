// Looking keys up in the domain's global table, with the platform variables
// of the in-process kernel.
// test-link: ctwriter
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/ct_file.h"
#include "ct_writer.h"
#include "kxkernel_inproc.h"
#include "temp_dir.h"

namespace duoplot {
namespace {

struct Key {
    uint32_t key;
    uint16_t type;
    uint16_t index;
};

// Packs each key as one 8-byte record: the key at offset 0, the tag's type and index from offset
// 4. The vector starts empty and is never resized here, so the offset is taken before the first
// store and the store helpers do the growing.
std::vector<uint8_t> KeyRecords(const std::vector<Key>& keys) {
    std::vector<uint8_t> bytes;
    for (const Key& k : keys) {
        const std::size_t at = bytes.size();
        ctwriter::StoreU32(bytes, at, k.key);
        ctwriter::StoreTag(bytes, at + 4, k.type, k.index);
    }
    return bytes;
}

class GlobalTagsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const uint32_t counts[6] = {16, 16, 16, 16, 16, 16};
        ASSERT_EQ(kx_inproc_start(counts, 0), 0);
        app_ = tmp_.path();
        ASSERT_EQ(kx_inproc_set_variable("KXAPP", app_.c_str()), 0);
        ASSERT_EQ(kx_inproc_set_variable("KXDOMAIN", "D2"), 0);
    }
    void TearDown() override {
        kx_inproc_stop();
    }
    testsupport::TempDir tmp_{"ct_global_test-"};
    // Writes global.ct below the given domain directory, replacing one written earlier. The second
    // table, of type 9, repeats the same records with a length of 8, so a fitting record length
    // alone must not make a table the global one. A failed ASSERT returns from this helper only;
    // the test itself runs on.
    void WriteGlobal(const std::string& domain_dir, uint32_t record_length,
                     const std::vector<uint8_t>& records) {
        std::filesystem::create_directories(app_ / domain_dir / "ct");
        ASSERT_EQ(ctwriter::WriteCtFile((app_ / domain_dir / "ct" / "global.ct").string(),
                                        {ctwriter::MakeTable(0, "GLOBAL", {}, record_length,
                                                             records),
                                         ctwriter::MakeTable(9, "OTHER", {}, 8, records)}),
                  "");
    }
    std::filesystem::path app_;
};

TEST_F(GlobalTagsTest, FindsKeysInRecordOrder) {
    WriteGlobal("d2", 8, KeyRecords({{7, 1, 3}, {42, 5, 1}, {42, 5, 9}, {99, 2, 4}}));
    struct Case {
        const char* what;
        std::vector<uint32_t> keys;
        int found;
        std::vector<TagRef> tags;
    };
    // Results follow the order of the asked keys, not of the records. Each record fills one slot:
    // for {42, 42, 42} the record {5, 1} goes to the first, {5, 9} to the second, and the third
    // gets 0xFFFF twice, with 2 as the count.
    const Case cases[] = {
        {"two of three", {42, 1000, 7}, 2, {{5, 1}, {0xFFFF, 0xFFFF}, {1, 3}}},
        {"asked twice: two records", {42, 42}, 2, {{5, 1}, {5, 9}}},
        {"asked three times", {42, 42, 42}, 2, {{5, 1}, {5, 9}, {0xFFFF, 0xFFFF}}},
        {"last record", {99}, 1, {{2, 4}}},
        {"none asked", {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from {1, 1}, which no case expects, so a slot left unwritten shows up as a
        // mismatch.
        std::vector<TagRef> tags(c.keys.size(), TagRef{1, 1});
        EXPECT_EQ(LookupGlobalTags(tags.data(), static_cast<uint32_t>(c.keys.size()), c.keys.data()),
                  c.found);
        for (std::size_t j = 0; j < tags.size(); ++j) {
            EXPECT_EQ(tags[j].type, c.tags[j].type) << j;
            EXPECT_EQ(tags[j].index, c.tags[j].index) << j;
        }
    }
}

TEST_F(GlobalTagsTest, FailuresGiveMinusOne) {
    const uint32_t keys[1] = {42};
    TagRef tag{1, 1};
    EXPECT_EQ(LookupGlobalTags(&tag, 1, keys), -1);  // no global table
    EXPECT_EQ(tag.type, 0xFFFF);

    WriteGlobal("d2", 12, std::vector<uint8_t>(24, 0));
    EXPECT_EQ(LookupGlobalTags(&tag, 1, keys), -1);  // records of 12 bytes

    // The same path again, now with 8-byte records: the two failures before must not stick.
    WriteGlobal("d2", 8, KeyRecords({{42, 5, 1}}));
    EXPECT_EQ(LookupGlobalTags(&tag, 1, keys), 1);
    EXPECT_EQ(LookupGlobalTags(nullptr, 1, keys), -1);
    ASSERT_EQ(kx_inproc_stop(), 0);  // no platform variables any more
    EXPECT_EQ(LookupGlobalTags(&tag, 1, keys), -1);
    // The restarted kernel has lost the variables set in SetUp; TearDown stops this second run.
    const uint32_t counts[6] = {16, 16, 16, 16, 16, 16};
    ASSERT_EQ(kx_inproc_start(counts, 0), 0);
    ASSERT_EQ(kx_inproc_set_variable("KXDOMAIN", "D2"), 0);
    EXPECT_EQ(LookupGlobalTags(&tag, 1, keys), -1);  // KXAPP missing
}

TEST_F(GlobalTagsTest, DomainDirectoryAsGivenWhenNoLowerCaseOne) {
    WriteGlobal("D2", 8, KeyRecords({{42, 5, 2}}));
    const uint32_t keys[1] = {42};
    TagRef tag{};
    EXPECT_EQ(LookupGlobalTags(&tag, 1, keys), 1);
    EXPECT_EQ(tag.index, 2);
    WriteGlobal("d2", 8, KeyRecords({{42, 5, 3}}));  // the lower-cased one wins
    EXPECT_EQ(LookupGlobalTags(&tag, 1, keys), 1);
    EXPECT_EQ(tag.index, 3);
}

TEST_F(GlobalTagsTest, ADirectoryInTheLowerCasedPlaceFallsBackToTheDomainAsGiven) {
    WriteGlobal("D2", 8, KeyRecords({{42, 5, 2}}));
    // The path exists but is no readable table, so index 2 can only come from the D2 file.
    std::filesystem::create_directories(app_ / "d2" / "ct" / "global.ct");
    const uint32_t keys[1] = {42};
    TagRef tag{};
    EXPECT_EQ(LookupGlobalTags(&tag, 1, keys), 1);
    EXPECT_EQ(tag.index, 2);
}

}  // namespace
}  // namespace duoplot
