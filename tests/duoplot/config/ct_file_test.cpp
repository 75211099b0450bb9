// The CT reader on real files of both layouts, including broken ones.
// test-link: ctwriter
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/ct_file.h"
#include "ct_writer.h"
#include "temp_dir.h"

namespace duoplot {
namespace {

using ctwriter::CtImage;
using ctwriter::CtTable;
using ctwriter::MakeTable;
using ctwriter::StoreU16;
using ctwriter::StoreU32;

// Exercises the CT reader on byte images that are built in memory, written to a temporary
// directory and read back through one shared handle. Data flows from Tables() or a literal byte
// list through Write() to disk, then through Open() into file_, where a test selects a table
// before it reads a header or records. That order matters: without an open file or a selected
// table with data, the reads give a status and no bytes. Damaged files come from patching or
// cutting an image before it is written, so each one differs from a good file in a known place.
class CtFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path();
    }
    // A non-null state means that the handle still holds something to release, even after a failed
    // close. CtClose on an unopened handle would return CT_NOT_OPEN, hence the test first. The
    // temporary directory outlives this call, because members are destroyed after TearDown.
    void TearDown() override {
        if (file_.state != nullptr) CtClose(&file_);
    }
    testsupport::TempDir tmp_{"ct_file_test-"};
    // The ASSERT ends this helper and not the calling test, so after a failed write the test runs
    // on, and its next Open() then reports the missing or stale file as well.
    void Write(const std::vector<uint8_t>& bytes, const char* name = "t.ct") {
        ASSERT_EQ(ctwriter::WriteBytesFile((dir_ / name).string(), bytes), "");
    }
    CtStatus Open(const char* name = "t.ct") { return CtOpen(&file_, dir_.c_str(), name); }

    // Table 0: 3 records of 4 bytes after a 5-byte header; table 1: no data;
    // table 2: header only.
    static std::vector<CtTable> Tables() {
        // With no_data set, the entry stays in the index but its offset is 0, which the reader
        // takes as "nothing to read". Table 2 differs: it has an offset and a header, but no
        // records.
        CtTable none = MakeTable(7, "EMPTY", {}, 0, {});
        none.no_data = true;
        // The record count follows from the bytes: 12 bytes in records of 4 give 3. The name is
        // longer than the 10 bytes of its field, so that its cut can be checked.
        return {MakeTable(3, "CHARTNAME10XX", {1, 2, 3, 4, 5}, 4,
                          {10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33}),
                none, MakeTable(4, "H", {9, 8}, 0, {})};
    }

    std::filesystem::path dir_;
    CtFile file_;
};

TEST_F(CtFileTest, OpensEveryVersionInItsLayout) {
    struct Case {
        uint16_t version;
        CtStatus status;
    };
    // The accepted range is tested at both edges: 0x0200 and 0x0300 open, while one below and one
    // above are refused. 0x0201 lies inside and already uses the wide layout.
    constexpr Case cases[] = {
        {0x01FF, CT_VERSION}, {0x0200, CT_OK}, {0x0201, CT_OK},
        {0x0300, CT_OK},      {0x0301, CT_VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // The image for a refused version is built as 0x0300, and its version field at byte 2 is
        // then overwritten. The rest of the file stays well formed, so the version alone can cause
        // the refusal.
        const bool writable = c.version >= 0x0200 && c.version <= 0x0300;
        std::vector<uint8_t> image = CtImage(Tables(), writable ? c.version : 0x0300);
        StoreU16(image, 2, c.version);
        Write(image);
        ASSERT_EQ(Open(), c.status);
        if (c.status != CT_OK) {
            EXPECT_EQ(file_.state, nullptr);
            continue;
        }
        EXPECT_EQ(file_.magic, 0x5443);
        EXPECT_EQ(file_.version, c.version);
        EXPECT_EQ(file_.table_count, 3u);
        // Opening selects no table: each byte of the current entry must be zero until
        // CtSelectTable fills it.
        for (uint8_t b : std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&file_.current),
                                              reinterpret_cast<uint8_t*>(&file_.current + 1)))
            ASSERT_EQ(b, 0);
        ASSERT_EQ(CtSelectTable(&file_, 0), CT_OK);
        EXPECT_EQ(file_.current.type, 3);
        // The name field has no room for a terminating NUL when 10 characters fill it, so the
        // length is given explicitly. "CHARTNAME10XX" arrives as "CHARTNAME1".
        EXPECT_EQ(std::string(file_.current.name, 10), "CHARTNAME1");
        // Table 0's data starts right behind the index. The narrow layout has a 6-byte file header
        // and 22-byte entries, 6 + 3 * 22 = 72; the wide one has 8 and 28, 8 + 3 * 28 = 92.
        EXPECT_EQ(file_.current.offset, c.version == 0x0200 ? 6u + 3 * 22 : 8u + 3 * 28);
        EXPECT_EQ(file_.current.header_length, 5u);
        EXPECT_EQ(file_.current.record_length, 4u);
        EXPECT_EQ(file_.current.record_count, 3u);
        uint8_t header[5];
        ASSERT_EQ(CtReadHeader(&file_, header, sizeof header), CT_OK);
        EXPECT_EQ(header[4], 5);
        uint8_t records[8];
        // Two records from record 1 on, with 4 bytes of room for each: 20 to 23 land in bytes 0 to
        // 3, and 30 to 33 in bytes 4 to 7.
        ASSERT_EQ(CtReadRecords(&file_, records, 1, 2, 4), CT_OK);
        EXPECT_EQ(records[0], 20);
        EXPECT_EQ(records[7], 33);
        ASSERT_EQ(CtSelectTable(&file_, 2), CT_OK);
        EXPECT_EQ(file_.current.header_length, 2u);
        ASSERT_EQ(CtClose(&file_), CT_OK);
        EXPECT_EQ(file_.state, nullptr);
    }
}

TEST_F(CtFileTest, BadHeadersFailBeforeAnythingElse) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        CtStatus status;
    };
    // The rows fix the order of the checks: the first four bytes must be there, then the magic is
    // tested, then the version, and then the rest of the header. So {'X', 'T', 0, 3} is CT_MAGIC
    // although the count is missing, and three bytes are CT_READ although the magic is right. The
    // rest is 4 more bytes in the wide layout and 2 in the narrow one.
    const Case cases[] = {
        {"not CT", {'X', 'T', 0, 3, 0, 0, 0, 0}, CT_MAGIC},
        {"bytes swapped", {'T', 'C', 0, 3, 0, 0, 0, 0}, CT_MAGIC},
        {"magic before version", {'X', 'T', 0xFF, 0x01, 0, 0, 0, 0}, CT_MAGIC},
        {"magic before length", {'X', 'T', 0, 3}, CT_MAGIC},
        {"version before length", {'C', 'T', 0x01, 0x03}, CT_VERSION},
        {"empty file", {}, CT_READ},
        {"three bytes", {'C', 'T', 0}, CT_READ},
        {"wide header cut", {'C', 'T', 0, 3, 1, 0}, CT_READ},
        {"narrow header cut", {'C', 'T', 0, 2, 1}, CT_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(c.bytes);
        EXPECT_EQ(Open(), c.status);
        EXPECT_EQ(file_.state, nullptr);
    }
    EXPECT_EQ(Open("missing.ct"), CT_OPEN);
    EXPECT_EQ(file_.state, nullptr);
    // What opens for reading but is not a regular file is refused alike.
    std::filesystem::create_directory(dir_ / "dir.ct");
    for (const char* path : {"dir.ct", "/dev/null"}) {
        SCOPED_TRACE(path);
        // The absolute path goes in without a directory, since Open() would put the temporary
        // directory in front of it.
        EXPECT_EQ(path[0] == '/' ? CtOpen(&file_, nullptr, path) : Open(path), CT_OPEN);
        EXPECT_EQ(file_.state, nullptr);
    }
}

TEST_F(CtFileTest, NarrowCountIsUnsigned) {
    // The file is a narrow header and nothing else. Its count bytes FF FF must read as 65535, not
    // as -1.
    Write({'C', 'T', 0x00, 0x02, 0xFF, 0xFF});
    ASSERT_EQ(Open(), CT_OK);
    EXPECT_EQ(file_.table_count, 65535u);
    // The index is compared with the count before the file is touched: 65535 is one too many and
    // gives CT_NO_TABLE, while 65534 passes that test and fails when its entry is read.
    EXPECT_EQ(CtSelectTable(&file_, 65535), CT_NO_TABLE);
    EXPECT_EQ(CtSelectTable(&file_, 0), CT_READ);  // the index is not there
    EXPECT_EQ(CtSelectTable(&file_, 65534), CT_READ);
}

TEST_F(CtFileTest, SelectionBounds) {
    Write(CtImage({}));
    ASSERT_EQ(Open(), CT_OK);
    EXPECT_EQ(file_.table_count, 0u);
    EXPECT_EQ(CtSelectTable(&file_, 0), CT_NO_TABLE);
    Write(CtImage(Tables()));
    ASSERT_EQ(Open(), CT_OK);  // reopening an open handle closes it first
    EXPECT_EQ(CtSelectTable(&file_, 3), CT_NO_TABLE);
    EXPECT_EQ(CtSelectTable(&file_, 0xFFFFFFFF), CT_NO_TABLE);
    ASSERT_EQ(CtSelectTable(&file_, 0), CT_OK);
    // This copy is compared at the end of the test, to show that work on a second handle leaves
    // this handle's selection alone.
    const CtIndexEntry before = file_.current;
    // An absurd count: the entry lies past the end; the current table stays.
    std::vector<uint8_t> image = CtImage(Tables());
    StoreU32(image, 4, 0xFFFFFFFF);
    Write(image, "big.ct");
    CtFile other;
    ASSERT_EQ(CtOpen(&other, dir_.c_str(), "big.ct"), CT_OK);
    // The index is below the patched count, so the entry is looked for at 8 + 28 * 0xFFFFFFFE,
    // about 120 GB into the file. The failed read must not leave a half-filled entry behind: the
    // offset stays 0 and a later good selection still works.
    EXPECT_EQ(CtSelectTable(&other, 0xFFFFFFFE), CT_READ);
    EXPECT_EQ(other.current.offset, 0u);
    EXPECT_EQ(CtReadHeader(&other, nullptr, 0), CT_NO_TABLE);
    ASSERT_EQ(CtSelectTable(&other, 1), CT_OK);
    EXPECT_EQ(CtClose(&other), CT_OK);
    EXPECT_EQ(std::memcmp(&before, &file_.current, sizeof before), 0);
}

TEST_F(CtFileTest, ReadsNeedATableWithData) {
    Write(CtImage(Tables()));
    ASSERT_EQ(Open(), CT_OK);
    uint8_t buffer[16];
    // Nothing is selected yet. Table 1 below gives the same status after a successful selection,
    // so a caller cannot tell the two cases apart by the status of the read.
    EXPECT_EQ(CtReadHeader(&file_, buffer, sizeof buffer), CT_NO_TABLE);
    EXPECT_EQ(CtReadRecords(&file_, buffer, 0, 1, 4), CT_NO_TABLE);
    ASSERT_EQ(CtSelectTable(&file_, 1), CT_OK);  // offset 0
    EXPECT_EQ(CtReadHeader(&file_, buffer, sizeof buffer), CT_NO_TABLE);
    EXPECT_EQ(CtReadRecords(&file_, buffer, 0, 1, 4), CT_NO_TABLE);
}

TEST_F(CtFileTest, RecordRanges) {
    Write(CtImage(Tables()));
    ASSERT_EQ(Open(), CT_OK);
    ASSERT_EQ(CtSelectTable(&file_, 0), CT_OK);
    struct Case {
        uint32_t first;
        uint32_t count;
        CtStatus status;
    };
    // The table has records 0 to 2. The two huge starts would wrap in 32 bits, 0xFFFFFFFF + 2 to 1
    // and 0xFFFFFFFE + 4 to 2, and so look like small valid ranges; they must still be refused. A
    // count of 0 passes when the record before the start exists: starts 1 and 3 pass, 0 and 4 do
    // not.
    constexpr Case cases[] = {
        {2, 1, CT_OK},           {3, 1, CT_BEYOND},      {0, 3, CT_OK},
        {1, 3, CT_BEYOND},       {0xFFFFFFFF, 2, CT_BEYOND}, {0xFFFFFFFE, 4, CT_BEYOND},
        {0, 0, CT_BEYOND},       {1, 0, CT_OK},          {3, 0, CT_OK},
        {4, 0, CT_BEYOND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
        uint8_t buffer[16];
        EXPECT_EQ(CtReadRecords(&file_, buffer, c.first, c.count, 4), c.status);
    }
    uint8_t last[4];
    ASSERT_EQ(CtReadRecords(&file_, last, 2, 1, 4), CT_OK);
    EXPECT_EQ(last[0], 30);
    ASSERT_EQ(CtSelectTable(&file_, 2), CT_OK);  // no records at all
    EXPECT_EQ(CtReadRecords(&file_, last, 0, 1, 4), CT_BEYOND);
}

TEST_F(CtFileTest, CallerRoomBoundsEveryCopy) {
    // Header bytes count up from 100 and record bytes from 1, so a value tells where it came from.
    // The 20-byte header and 6-byte records are both larger than the room offered below.
    std::vector<uint8_t> header(20);
    for (int i = 0; i < 20; ++i) header[i] = static_cast<uint8_t>(100 + i);
    std::vector<uint8_t> records = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Write(CtImage({MakeTable(1, "A", header, 6, records), MakeTable(1, "B", {}, 0, {}),
                   MakeTable(1, "C", {}, 2, {0xAA, 0xBB})}));
    ASSERT_EQ(Open(), CT_OK);
    ASSERT_EQ(CtSelectTable(&file_, 0), CT_OK);
    uint8_t buffer[16];
    // The 0xEE filling marks bytes the reader must leave alone; a write past the given room would
    // replace it.
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(CtReadHeader(&file_, buffer, 8), CT_OK);
    EXPECT_EQ(buffer[7], 107);
    EXPECT_EQ(buffer[8], 0xEE);
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(CtReadRecords(&file_, buffer, 0, 2, 4), CT_OK);
    // Each 6-byte record is cut to 4 bytes, and the copies lie 4 apart: 5 and 6 are dropped, and
    // record 1 starts at byte 4 with 7. Byte 8 keeps its filling.
    const uint8_t expected[] = {1, 2, 3, 4, 7, 8, 9, 10, 0xEE};
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof expected), 0);
    // A header of length 0 leaves the buffer untouched.
    ASSERT_EQ(CtSelectTable(&file_, 1), CT_OK);
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(CtReadHeader(&file_, buffer, sizeof buffer), CT_OK);
    EXPECT_EQ(CtReadHeader(&file_, nullptr, 0), CT_OK);
    EXPECT_EQ(buffer[0], 0xEE);
    // A record shorter than the room fills its own bytes only.
    ASSERT_EQ(CtSelectTable(&file_, 2), CT_OK);
    ASSERT_EQ(CtReadRecords(&file_, buffer, 0, 1, 4), CT_OK);
    EXPECT_EQ(buffer[1], 0xBB);
    EXPECT_EQ(buffer[2], 0xEE);
    EXPECT_EQ(CtReadRecords(&file_, nullptr, 0, 1, 4), CT_NULL_ARG);
}

TEST_F(CtFileTest, EntriesPointingPastTheEnd) {
    std::vector<uint8_t> image = CtImage(Tables());
    struct Case {
        const char* what;
        std::size_t field;  // position in entry 0
        uint32_t value;
        CtStatus header;
        CtStatus record;
    };
    // The last two rows need offsets wider than 32 bits. With table 0 at 92, record 2 would wrap
    // to 92 + 0xFFFFFFFF + 2 * 4 = 99 or to 92 + 5 + 2 * 0xFFFFFFFF = 95, both inside the file,
    // and wrong bytes would be returned as good ones.
    constexpr Case cases[] = {
        {"offset past the end", 12, 0x00FFFFFF, CT_READ, CT_READ},
        {"offset at 4 GiB", 12, 0xFFFFFFF0, CT_READ, CT_READ},
        {"header longer than file", 16, 0xFFFFFFFF, CT_OK, CT_READ},  // cut to the room
        {"record length huge", 20, 0xFFFFFFFF, CT_OK, CT_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> broken = image;
        StoreU32(broken, 8 + c.field, c.value);
        Write(broken);
        ASSERT_EQ(Open(), CT_OK);
        ASSERT_EQ(CtSelectTable(&file_, 0), CT_OK);
        uint8_t buffer[8];
        EXPECT_EQ(CtReadHeader(&file_, buffer, sizeof buffer), c.header);
        EXPECT_EQ(CtReadRecords(&file_, buffer, 2, 1, 4), c.record);
        ASSERT_EQ(CtClose(&file_), CT_OK);
    }
    // The file ends inside the last record (table 2's header behind it gone).
    image.erase(image.end() - 3, image.end());
    // Record 2 takes bytes 105 to 108, and the file now ends after byte 107, so one byte is
    // missing. Record 1 is whole and must still be readable.
    Write(image);
    ASSERT_EQ(Open(), CT_OK);
    ASSERT_EQ(CtSelectTable(&file_, 0), CT_OK);
    uint8_t buffer[4];
    EXPECT_EQ(CtReadRecords(&file_, buffer, 1, 1, 4), CT_OK);
    EXPECT_EQ(CtReadRecords(&file_, buffer, 2, 1, 4), CT_READ);
    // The file ends inside the index.
    image.resize(8 + 28 + 10);
    // The cut at byte 46 falls into entry 1, which takes bytes 36 to 63. Entry 0 is complete, so
    // it can still be selected although its data is gone.
    Write(image);
    ASSERT_EQ(Open(), CT_OK);
    EXPECT_EQ(CtSelectTable(&file_, 0), CT_OK);
    EXPECT_EQ(CtSelectTable(&file_, 1), CT_READ);
}

TEST_F(CtFileTest, HandleStates) {
    uint8_t buffer[4];
    // Null arguments are reported as such in whatever state the handle is; with a valid pointer,
    // the missing open file decides.
    EXPECT_EQ(CtOpen(nullptr, dir_.c_str(), "t.ct"), CT_NULL_ARG);
    EXPECT_EQ(CtOpen(&file_, dir_.c_str(), nullptr), CT_NULL_ARG);
    EXPECT_EQ(CtSelectTable(nullptr, 0), CT_NULL_ARG);
    EXPECT_EQ(CtReadHeader(nullptr, buffer, 4), CT_NULL_ARG);
    EXPECT_EQ(CtReadRecords(nullptr, buffer, 0, 1, 4), CT_NULL_ARG);
    EXPECT_EQ(CtClose(nullptr), CT_NULL_ARG);
    EXPECT_EQ(CtSelectTable(&file_, 0), CT_NOT_OPEN);
    EXPECT_EQ(CtReadHeader(&file_, buffer, 4), CT_NOT_OPEN);
    EXPECT_EQ(CtReadRecords(&file_, buffer, 0, 1, 4), CT_NOT_OPEN);
    EXPECT_EQ(CtClose(&file_), CT_NOT_OPEN);
    Write(CtImage(Tables()));
    ASSERT_EQ(Open(), CT_OK);
    ASSERT_EQ(CtClose(&file_), CT_OK);
    EXPECT_EQ(CtClose(&file_), CT_NOT_OPEN);
    EXPECT_EQ(CtSelectTable(&file_, 0), CT_NOT_OPEN);
}

// A close that fails reports CT_CLOSE and keeps the state attached; the
// stream is not closed a second time, the next CtClose only frees the state.
TEST_F(CtFileTest, FailedCloseKeepsTheState) {
    Write(CtImage(Tables()));
    ASSERT_EQ(Open(), CT_OK);
    // Take the descriptor away under the stream, so that its close fails.
    const std::string target = std::filesystem::canonical(dir_ / "t.ct").string();
    int descriptor = -1;
    // Each entry of /proc/self/fd is a link from a descriptor number to the file it has open. The
    // links hold resolved paths, so the target was made canonical before the comparison.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(fd.path(), error).string() == target)
            descriptor = std::stoi(fd.path().filename().string());
    }
    if (descriptor < 0) GTEST_SKIP() << "no /proc/self/fd";
    ASSERT_EQ(::close(descriptor), 0);
    EXPECT_EQ(CtClose(&file_), CT_CLOSE);
    EXPECT_NE(file_.state, nullptr);
    uint8_t buffer[4];
    // The state is still attached but its stream is gone, so the handle counts as not open for
    // selecting and reading.
    EXPECT_EQ(CtSelectTable(&file_, 0), CT_NOT_OPEN);
    EXPECT_EQ(CtReadRecords(&file_, buffer, 0, 1, 4), CT_NOT_OPEN);
    EXPECT_EQ(CtClose(&file_), CT_OK);
    EXPECT_EQ(file_.state, nullptr);
}

TEST_F(CtFileTest, PathsAreResolved) {
    Write(CtImage(Tables()));
    // No directory: the file text alone, here absolute.
    EXPECT_EQ(CtOpen(&file_, nullptr, (dir_ / "t.ct").c_str()), CT_OK);
    ::setenv("CT_TEST_DIR", dir_.c_str(), 1);
    std::filesystem::create_directories(dir_ / "D2" / "ct");
    Write(CtImage(Tables()), "D2/ct/duoplot.ct");
    ::setenv("CT_TEST_DOMAIN", "D2", 1);
    // Names in braces are replaced from the environment, in the directory as well as in the file
    // text. The handle is still open from the call above, so this also reopens it.
    EXPECT_EQ(CtOpen(&file_, "{CT_TEST_DIR}", "{CT_TEST_DOMAIN}/ct/duoplot.ct"), CT_OK);
    EXPECT_EQ(file_.table_count, 3u);
    ::unsetenv("CT_TEST_DIR");
    ::unsetenv("CT_TEST_DOMAIN");
}

}  // namespace
}  // namespace duoplot
