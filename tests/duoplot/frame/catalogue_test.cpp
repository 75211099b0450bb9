// Message catalogue: line format, the case-insensitive tree, the file search
// and the console code page decision.
#include "frame/catalogue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "frame/messages.h"
#include "frame/os_layer.h"
#include "temp_dir.h"

namespace duoplot {
namespace {

namespace fs = std::filesystem;

struct Parsed {
    bool entry;
    std::string key;
    std::string text;
};

Parsed Parse(const std::string& line) {
    // Both buffers can take a whole line and its NUL, so neither part can overflow however the
    // line is divided.
    char key[CATALOGUE_LINE_MAX + 1];
    char text[CATALOGUE_LINE_MAX + 1];
    const bool entry = ParseCatalogueLine(line.c_str(), key, text);
    // Without an entry the buffers may never have been written, so they are not read and empty
    // strings stand in.
    return entry ? Parsed{true, key, text} : Parsed{false, "", ""};
}

// A * or # in the first column makes the line a comment; with a blank before it, it belongs to the
// key. Blanks and bars between key and text are separators, but a bar inside the text stays.
// Quotes keep the outer blanks, and what follows the closing quote is dropped; without one,
// trailing blanks are trimmed. A key without text is no entry, whereas a pair of quotes gives an
// entry with empty text.
TEST(CatalogueLine, FollowsTheFileRules) {
    struct Case {
        const char* line;
        bool entry;
        const char* key;
        const char* text;
    };
    // Known escapes are replaced and unknown ones keep their backslash, as does a backslash at the
    // end. The closing quote is looked for before escapes are handled, so an escaped quote still
    // ends the text and leaves its backslash behind.
    const Case cases[] = {
        {"START Task started", true, "START", "Task started"},
        {"START|Task started", true, "START", "Task started"},
        {"   KEY | |  inner  blanks | bar   ", true, "KEY", "inner  blanks | bar"},
        {"KEY \"  quoted  \" and the rest is ignored", true, "KEY", "  quoted  "},
        {"KEY \"no closing quote   ", true, "KEY", "no closing quote"},
        {"KEY \"\"", true, "KEY", ""},
        {"*KEY a comment", false, "", ""},
        {"#KEY a comment", false, "", ""},
        {" *KEY text", true, "*KEY", "text"},
        {" #KEY text", true, "#KEY", "text"},
        {"", false, "", ""},
        {"      ", false, "", ""},
        {"KEY", false, "", ""},
        {"KEY   ", false, "", ""},
        {"KEY | |", false, "", ""},
        {"KEY line\\none", true, "KEY", "line\none"},
        {"KEY back\\\\none", true, "KEY", "back\\none"},
        {"KEY \\a\\b\\t\\r", true, "KEY", "\a\b\t\r"},
        {"KEY keep\\q and \\%", true, "KEY", "keep\\q and \\%"},
        {"KEY \"say \\\"hi\\\"\"", true, "KEY", "say \\"},
        {"KEY ends with\\", true, "KEY", "ends with\\"},
        {"KEY \"trail\\n\"", true, "KEY", "trail\n"},
        {"KEY code %d of %s", true, "KEY", "code %d of %s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Parsed p = Parse(c.line);
        EXPECT_EQ(p.entry, c.entry);
        EXPECT_EQ(p.key, c.key);
        EXPECT_EQ(p.text, c.text);
    }
}

// The catalogue is shared by the whole process. It is emptied on both sides of a test so that keys
// neither arrive from an earlier test nor reach a later one.
class CatalogueTree : public ::testing::Test {
  protected:
    void SetUp() override { CatalogueClear(); }
    void TearDown() override { CatalogueClear(); }
};

TEST_F(CatalogueTree, KeysCompareWithoutCase) {
    // An insert returns 1 for a new key and 0 when it replaces the text of a known one; the size
    // grows only in the first case.
    EXPECT_EQ(CatalogueInsert("Start", "first"), 1);
    EXPECT_EQ(CatalogueInsert("START", "second"), 0);
    EXPECT_EQ(CatalogueInsert("stop", "halted"), 1);
    EXPECT_EQ(CatalogueSize(), 2u);
    EXPECT_STREQ(LookupMessage("start"), "second");
    EXPECT_STREQ(LookupMessage("sTaRt"), "second");
    EXPECT_STREQ(LookupMessage("STOP"), "halted");
    EXPECT_STREQ(LookupMessage("MISSING"), "MISSING");  // an unknown key is its own text
    EXPECT_LT(CompareKeys("a_b", "A_C"), 0);
    EXPECT_LT(CompareKeys("[", "a"), 0);  // '[' (0x5B) below 'a' (0x61); upper case would not be
    // A key that begins with the whole of another one sorts behind it.
    EXPECT_GT(CompareKeys("ab", "A"), 0);
}

TEST_F(CatalogueTree, SortedCatalogueOfManyKeys) {
    // A catalogue in key order makes a degenerate tree: every walk must cope.
    char key[16];
    for (int i = 0; i < 2000; ++i) {
        // The zeros in front make text order equal to number order, so each key sorts behind all
        // earlier ones. The buffer is reused, so the insert has to copy the key; otherwise each
        // new key would equal the stored ones and return 0.
        std::snprintf(key, sizeof key, "K%06d", i);
        ASSERT_EQ(CatalogueInsert(key, key), 1);
    }
    EXPECT_STREQ(LookupMessage("k001999"), "K001999");
    CatalogueClear();
    EXPECT_EQ(CatalogueSize(), 0u);
    EXPECT_STREQ(LookupMessage("K000001"), "K000001");
}

// A temporary platform root and a clean environment for the catalogue search.
class CatalogueFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"KXPATH", "KXROOT", "KXCODEPAGE"}) {
            const char* v = std::getenv(name);
            // An unset variable is kept apart from an empty one, so that TearDown can remove it
            // again instead of setting it to "".
            saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
            unsetenv(name);
        }
        old_cwd_ = fs::current_path();
        root_ = tmp_.path();
        fs::create_directories(root_ / "bin");
        CatalogueClear();
        OsResetConsoleCodePage();
    }
    void TearDown() override {
        // The working directory is moved back first, because the temporary directory is removed
        // with tmp_ after this and should not be the current one then.
        fs::current_path(old_cwd_);
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        CatalogueClear();
    }
    void Write(const fs::path& rel, const std::string& content) {
        fs::create_directories((root_ / rel).parent_path());
        // Binary mode keeps CR, LF and NUL as given. The stream is a temporary, so the file is
        // closed and complete when the statement ends.
        std::ofstream(root_ / rel, std::ios::binary) << content;
    }
    std::string Root() const { return root_.string(); }

    testsupport::TempDir tmp_{"catalogue_test-"};
    fs::path root_;
    fs::path old_cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CatalogueFiles, ReadsRawLinesByTheRules) {
    std::string content = "TAB\tone\ttwo\t\r\n";  // tabs become blanks, CR LF line end
    // The key and its blank are 5 characters, and with 506 more the line reaches its limit. The
    // rest is read as a line of its own and so becomes the entry NEXT.
    content += "LONG " + std::string(506, 'x') + "NEXT rest\n";  // 511 characters, then the rest
    // 510 characters and the CR fill the limit of 511, which leaves the LF for the next read. It
    // must pass as an empty line, and the CR must not end up in the text.
    content += "CRLF " + std::string(505, 'y') + "\r\n";  // CR LF right behind 510 characters
    // The length is given because a plain literal would end at the NUL byte.
    content += std::string("NUL a\0b", 7) + "\n";         // the line ends at a NUL byte
    content += "BIN \x01\xff\xfe\n";
    content += "\n\n   \nLAST \"final\"";  // no line end at the end
    Write("cat.txt", content);
    std::FILE* f = std::fopen((root_ / "cat.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // TAB, LONG, NEXT, CRLF, NUL, BIN and LAST; the blank lines add nothing.
    EXPECT_EQ(ReadCatalogueFile(f), 7);
    std::fclose(f);
    EXPECT_STREQ(LookupMessage("TAB"), "one two");
    EXPECT_EQ(std::string(LookupMessage("LONG")), std::string(506, 'x'));
    EXPECT_STREQ(LookupMessage("NEXT"), "rest");
    EXPECT_EQ(std::string(LookupMessage("CRLF")), std::string(505, 'y'));
    EXPECT_STREQ(LookupMessage("NUL"), "a");
    EXPECT_STREQ(LookupMessage("BIN"), "\x01\xff\xfe");
    EXPECT_STREQ(LookupMessage("LAST"), "final");
}

TEST(CatalogueRoots, SplitByCommaThenSemicolon) {
    struct Case {
        const char* list;
        std::vector<std::string> dirs;
    };
    // An entry ends at the next comma, and a semicolon counts only when no comma is left. In
    // "/a,/b;/c" the comma takes off /a, and the remaining "/b;/c" then splits at the semicolon.
    // Empty entries are kept, since the search gives them a meaning.
    const Case cases[] = {
        {"/a,/b", {"/a", "/b"}},
        {"/a;/b", {"/a", "/b"}},
        {"/a,/b;/c", {"/a", "/b", "/c"}},
        {"/a;/b,/c", {"/a;/b", "/c"}},  // a comma further on ends the entry, not the semicolon
        {"/a,,/b", {"/a", "", "/b"}},
        {"/a  ", {"/a"}},
        {"", {""}},
        {"..", {".."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(SplitRootList(c.list), c.dirs);
    }
}

TEST_F(CatalogueFiles, SearchOrderOfRootsAndLanguage) {
    Write("msg/en/duoplot.txt", "K en\n");
    Write("other/msg/en/duoplot.txt", "K other\n");
    const std::string en = Root() + "/msg/en/duoplot.txt";

    setenv("KXROOT", (Root() + "/other").c_str(), 1);
    EXPECT_EQ(FindCatalogueFile("DUOPLOT"), Root() + "/other/msg/en/duoplot.txt");

    // Roots are tried in list order, and one without the file is passed over.
    setenv("KXPATH", ("/nonexistent," + Root()).c_str(), 1);  // KXPATH wins over KXROOT
    EXPECT_EQ(FindCatalogueFile("DUOPLOT"), en);
    setenv("KXPATH", ("/nonexistent;" + Root() + "/").c_str(), 1);  // a doubled '/' counts as one
    EXPECT_EQ(FindCatalogueFile("DUOPLOT"), en);

    unsetenv("KXPATH");
    unsetenv("KXROOT");
    fs::current_path(root_ / "bin");  // neither set: ".." from the current directory
    EXPECT_EQ(FindCatalogueFile("DUOPLOT"), "../msg/en/duoplot.txt");
    EXPECT_EQ(FindCatalogueFile("master"), "master.txt");  // nowhere: its own name in place
    // The fallback keeps the letter case and replaces the extension. A name below msg is put in
    // lower case and keeps its extension instead, as Name.Ext shows in the language test.
    EXPECT_EQ(FindCatalogueFile("Task.CAT"), "Task.txt");

    fs::current_path(root_);
    setenv("KXPATH", ",/nonexistent", 1);  // an empty entry is the current directory
    EXPECT_EQ(FindCatalogueFile("DUOPLOT"), "msg/en/duoplot.txt");
}

TEST_F(CatalogueFiles, LanguageListPicksTheFolder) {
    Write("msg/de/duoplot.txt", "K de\n");
    Write("msg/duoplot.txt", "K none\n");
    setenv("KXPATH", Root().c_str(), 1);
    EXPECT_EQ(CatalogueLanguage(), "EN");  // no list file
    // Only the start of the first line counts: DEUTSCH is cut to DE, and the second line is not
    // used.
    Write("install/kxlang.lst", "DEUTSCH\nEN\n");
    EXPECT_EQ(CatalogueLanguage(), "DE");
    EXPECT_EQ(CatalogueRelativeName("DE", "DUOPLOT"), "msg/de/duoplot.txt");
    EXPECT_EQ(FindCatalogueFile("DUOPLOT"), Root() + "/msg/de/duoplot.txt");
    // An empty list file differs from a missing one: the language becomes empty rather than EN,
    // and the folder level drops out of the path.
    Write("install/kxlang.lst", "");
    EXPECT_EQ(CatalogueLanguage(), "");
    EXPECT_EQ(FindCatalogueFile("DUOPLOT"), Root() + "/msg/duoplot.txt");

    // A name that is too long is cut to the limit.
    EXPECT_EQ(CatalogueRelativeName("EN", std::string(200, 'N').c_str()).size(),
              CATALOGUE_NAME_MAX);
    EXPECT_EQ(CatalogueRelativeName("EN", "Name.Ext"), "msg/en/name.ext");
}

TEST_F(CatalogueFiles, TaskCatalogueOverridesMaster) {
    Write("msg/en/master.txt", "START Started\nRUN Running\n");
    Write("msg/en/duoplot.txt", "run Task running\nDPDRAW Draw failed %d\n");
    setenv("KXPATH", Root().c_str(), 1);
    EXPECT_EQ(LoadMessageCatalogues("DUOPLOT"), 3);  // RUN counts once
    EXPECT_STREQ(LookupMessage("RUN"), "Task running");
    EXPECT_STREQ(LookupMessage("START"), "Started");

    fs::remove(root_ / "msg/en/master.txt");
    // START is no longer found below, so a new load starts from an empty catalogue instead of
    // adding to the previous one.
    EXPECT_EQ(LoadMessageCatalogues("DUOPLOT"), 2);  // a missing master counts 0
    EXPECT_STREQ(LookupMessage("START"), "START");
    // Unlike the master, the task's own catalogue is required, and its absence makes the whole
    // load return -1.
    EXPECT_EQ(LoadMessageCatalogues("NOSUCHTASK"), -1);
    EXPECT_EQ(LoadCatalogue("NOSUCHTASK"), -1);
}

TEST_F(CatalogueFiles, ConsoleCodePage) {
    struct Case {
        const char* value;
        unsigned page;
    };
    // The four East Asian pages give 0, which leaves the console as it is. Anything else,
    // including an unset variable and text that is no number, gives 1252.
    const Case cases[] = {{nullptr, 1252}, {"932", 0},     {"936", 0},    {"949", 0},
                          {"950", 0},      {"1252", 1252}, {"437", 1252}, {"abc", 1252}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(ConsoleCodePageFor(c.value), c.page);
    }
    setenv("KXCODEPAGE", "949", 1);
    // This test writes no catalogue and ignores the result: the code page has to be settled even
    // when the load finds no file.
    LoadMessageCatalogues("DUOPLOT");
    EXPECT_EQ(OsConsoleCodePage(), 0u);  // left alone
    unsetenv("KXCODEPAGE");
    LoadMessageCatalogues("DUOPLOT");
    EXPECT_EQ(OsConsoleCodePage(), 1252u);
}

}  // namespace
}  // namespace duoplot
