// Debug outputs: option levels, level selection, the console, log and
// debugger lines, the log directory chain and log failures; the task's
// option reading.
#include "frame/outputs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/catalogue.h"
#include "frame/messages.h"
#include "frame/os_layer.h"
#include "frame/task.h"
#include "temp_dir.h"

namespace duoplot {
namespace {

namespace fs = std::filesystem;

// The digit must directly follow the option: "-d 3" gives 1, not 3. An option without a usable
// digit counts as level 1, and 0 comes out just when the option is absent.
TEST(OutputLevels, OptionDigits) {
    struct Case {
        const char* options;
        const char* option;
        uint8_t level;
    };
    // The first occurrence wins ("-d2 -d5" gives 2), options need no blank between them
    // ("-l4-v2"), and a longer word such as "-debug" matches by its beginning.
    const Case cases[] = {
        {"-d3", "-d", 3},     {"-d", "-d", 1},      {"-d0", "-d", 1},     {"-dx", "-d", 1},
        {"", "-d", 0},        {"-p2 -d9", "-d", 9}, {"-d2 -d5", "-d", 2}, {"-l4-v2", "-v", 2},
        {"-x -d 3", "-d", 1}, {"-debug", "-d", 1},  {"-v", "-l", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(OutputOptionLevel(c.options, c.option), c.level);
    }
}

// Without the exact flag an output of level 3 takes levels 1 to 3; with it, level 3 alone. An
// output at 0 is off, so even the exact match of 0 with 0 takes nothing.
TEST(OutputLevels, Selection) {
    struct Case {
        uint8_t output;
        uint8_t exact;
        int level;
        bool takes;
    };
    const Case cases[] = {
        {3, 0, 1, true},  {3, 0, 3, true},  {3, 0, 4, false}, {3, 1, 3, true}, {3, 1, 2, false},
        {3, 1, 4, false}, {0, 0, 1, false}, {0, 1, 0, false}, {9, 0, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.output) << "/" << int(c.exact) << "/" << c.level);
        EXPECT_EQ(OutputTakes(c.output, c.exact, c.level), c.takes);
    }
}

TEST(OutputLevels, DateAndTime) {
    std::tm tm{};
    tm.tm_year = 126;  // 2026
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 23;
    tm.tm_min = 4;
    tm.tm_sec = 9;
    // Eight characters and the terminator fill each buffer exactly, so every part must stay at two
    // digits.
    char date[9];
    char time[9];
    FormatDateTime(tm, date, time);
    EXPECT_STREQ(date, "01/05/26");
    EXPECT_STREQ(time, "23:04:09");
    // tm_year counts from 1900, so 100 is the year 2000 and must print as "00"; three digits would
    // not fit the buffer.
    tm.tm_year = 100;
    FormatDateTime(tm, date, time);
    EXPECT_STREQ(date, "01/05/00");
}

// A task record with a fixed clock and a captured debugger output; no kernel
// is needed while nothing writes tags.
class Outputs : public ::testing::Test {
  protected:
    // Static, because the captureless lambdas that SetUp puts into g_os have no fixture object to
    // reach. The lines therefore outlive a test, and SetUp clears them.
    static inline std::vector<std::string> debugger;
    static inline std::string ident;

    void SetUp() override {
        debugger.clear();
        // Stands still at 12/18/26 14:05:07 (tm_mon 11 is December), so the tests can compare
        // whole lines, stamp included.
        g_os.local_time = [](std::tm* out) {
            *out = std::tm{};
            out->tm_year = 126;
            out->tm_mon = 11;
            out->tm_mday = 18;
            out->tm_hour = 14;
            out->tm_min = 5;
            out->tm_sec = 7;
            return true;
        };
        g_os.debugger_output = [](const char* id, const char* text) {
            ident = id;
            debugger.push_back(text);
        };
        std::strcpy(ctx.task_name, "DUOPLOT");
        // 0 counts as registered; with -1 DebugPrint writes nothing and returns -1.
        ctx.task_id = 0;
        dir_ = tmp_.path();
        CatalogueClear();
        CatalogueInsert("DBG_DRAW", "Drawing chart %s");
        CatalogueInsert("DBG_OPTION", "Option %s");
        CatalogueInsert("DBG_OPTIONX", "Option %s = %d");
    }
    void TearDown() override {
        // OpenTaskLog leaves the file open in ctx, so the fixture closes it. The check is needed
        // because a log switched off by a failed write has already left a null pointer here.
        if (ctx.log_file != nullptr) std::fclose(ctx.log_file);
        ctx.log_file = nullptr;
        CatalogueClear();
        OsRestoreDefaults();
    }
    testsupport::TempDir tmp_{"outputs_test-"};
    // Clears the whole field first, so nothing of a longer earlier text remains, and keeps the
    // last byte as terminator. The tests call OpenTaskLog afterwards, which takes the levels from
    // this text.
    void Options(const char* text) {
        std::memset(ctx.info.options, 0, sizeof ctx.info.options);
        std::strncpy(ctx.info.options, text, sizeof ctx.info.options - 1);
    }
    // DebugPrint at each level 1..4 with the console captured; returns the console.
    std::string PrintLevels(std::vector<int>* results) {
        // Each line ends in its own level ("L1" to "L4"), so the captured text shows which calls
        // got through. The results are appended in level order: 0 for a line written, -1 for one
        // that no output took.
        testing::internal::CaptureStdout();
        for (int level = 1; level <= 4; ++level)
            results->push_back(DebugPrint(ctx, "DBG_DRAW", level, std::string("L").append(std::to_string(level))));
        return testing::internal::GetCapturedStdout();
    }
    static std::string Slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    TaskContext ctx;
    fs::path dir_;
};

TEST_F(Outputs, ConsoleLevelsAndExactMatch) {
    struct Case {
        const char* options;
        const char* console;
        std::vector<int> results;
    };
    const Case cases[] = {
        {"-d3",
         "12/18/26 14:05:07 Drawing chart L1\n12/18/26 14:05:07 Drawing chart L2\n"
         "12/18/26 14:05:07 Drawing chart L3\n",
         {0, 0, 0, -1}},
        {"-d3 -x", "12/18/26 14:05:07 Drawing chart L3\n", {-1, -1, 0, -1}},
        {"-d0", "12/18/26 14:05:07 Drawing chart L1\n", {0, -1, -1, -1}},
        {"-d", "12/18/26 14:05:07 Drawing chart L1\n", {0, -1, -1, -1}},
        {"-p5 -n2", "", {-1, -1, -1, -1}},
    };
    // All cases share one ctx, so each OpenTaskLog must set the levels anew: after the two "-d3"
    // cases, "-d0" has to bring the console back to level 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Options(c.options);
        ASSERT_EQ(OpenTaskLog(ctx), 0);
        std::vector<int> results;
        EXPECT_EQ(PrintLevels(&results), c.console);
        EXPECT_EQ(results, c.results);
        EXPECT_TRUE(debugger.empty());
    }
}

TEST_F(Outputs, DebuggerGetsTheBareText) {
    Options("-v2");
    ASSERT_EQ(OpenTaskLog(ctx), 0);
    std::vector<int> results;
    EXPECT_EQ(PrintLevels(&results), "");
    EXPECT_EQ(results, (std::vector<int>{0, 0, -1, -1}));
    // The debugger lines carry neither time stamp nor line end; the task name goes along
    // separately as the identifier.
    EXPECT_EQ(debugger, (std::vector<std::string>{"Drawing chart L1", "Drawing chart L2"}));
    EXPECT_EQ(ident, "DUOPLOT");
}

TEST_F(Outputs, UnknownKeysAndCutTexts) {
    Options("-d1");
    ASSERT_EQ(OpenTaskLog(ctx), 0);
    testing::internal::CaptureStdout();
    // A key that is not in the catalogue is printed itself, and its arguments are dropped.
    DebugPrint(ctx, "NOSUCHKEY", 1, 42, "ignored");
    DebugPrint(ctx, "DBG_DRAW", 1);  // a text whose argument is missing
    DebugPrint(ctx, "DBG_DRAW", 1, std::string(2000, 'z'));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string stamp = "12/18/26 14:05:07 ";
    // The text is cut at 799 characters: "Drawing chart " takes 14 of them and leaves 785 for the
    // argument. The 18 characters of the stamp and the line feed are not counted in this limit.
    EXPECT_EQ(out, stamp + "NOSUCHKEY\n" + stamp + "Drawing chart <?%s>\n" + stamp +
                       "Drawing chart " + std::string(799 - 14, 'z') + "\n");

    ctx.task_id = -1;  // not registered: nothing anywhere
    testing::internal::CaptureStdout();
    EXPECT_EQ(DebugPrint(ctx, "DBG_DRAW", 1, "x"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Outputs, LogFileInItsDirectoryChain) {
    const std::string app = dir_.string();
    std::strcpy(ctx.info.app_directory, app.c_str());
    std::strcpy(ctx.platform_name, "plant");
    std::strcpy(ctx.domain, "d1");
    std::strcpy(ctx.user, "op");
    fs::create_directories(dir_ / "plant");  // an existing level does not stop the chain
    Options("-l2 -x");
    ASSERT_EQ(OpenTaskLog(ctx), 0);
    // The chain is app directory, platform name, domain, user, then "log"; the file is named after
    // the task. Just the first two levels exist before the call.
    EXPECT_EQ(std::string(ctx.log_path), app + "/plant/d1/op/log/DUOPLOT.log");
    EXPECT_EQ(ctx.log_level, 2);
    EXPECT_EQ(ctx.exact_levels, 1);
    std::vector<int> results;
    EXPECT_EQ(PrintLevels(&results), "");
    EXPECT_EQ(results, (std::vector<int>{-1, 0, -1, -1}));
    // Slurp reads through a stream of its own and would miss what still sits in the buffer of
    // log_file.
    std::fflush(ctx.log_file);
    // Log lines end in CR LF, console lines in LF alone.
    EXPECT_EQ(Slurp(ctx.log_path), "12/18/26 14:05:07 Drawing chart L2\r\n");

    // Opening again empties the file.
    ASSERT_EQ(OpenTaskLog(ctx), 0);
    std::fflush(ctx.log_file);
    EXPECT_EQ(Slurp(ctx.log_path), "");
}

TEST_F(Outputs, LogThatCannotBeUsed) {
    // The app directory does not exist and cannot be made: logging stays off.
    std::strcpy(ctx.info.app_directory, "/proc/no-such-dir");
    std::strcpy(ctx.platform_name, "plant");
    Options("-l -d1");
    EXPECT_EQ(OpenTaskLog(ctx), -1);
    EXPECT_EQ(ctx.log_level, 0);
    EXPECT_EQ(ctx.log_file, nullptr);
    // A log that fails to open does not cost the console its level, although OpenTaskLog returns
    // -1.
    EXPECT_EQ(ctx.console_level, 1);

    // A path beyond its 128 bytes is refused, never cut into another name.
    const std::string app = dir_.string() + "/" + std::string(60 - dir_.string().size() - 1, 'a');
    // With the app directory padded to 60 characters the path is 60 + 32 + 8 + 16 for the
    // directories and 16 for "/log/DUOPLOT.log", 132 in all and so over the limit. The padding
    // needs a temporary directory of at most 59 characters.
    ASSERT_EQ(app.size(), 60u);
    fs::create_directories(app);
    std::strcpy(ctx.info.app_directory, app.c_str());
    std::strcpy(ctx.platform_name, std::string(31, 'p').c_str());
    std::strcpy(ctx.domain, "d123456");
    std::strcpy(ctx.user, std::string(15, 'u').c_str());
    EXPECT_EQ(OpenTaskLog(ctx), -1);
    EXPECT_EQ(ctx.log_level, 0);
    // The length is checked before any directory is made, so a refused path leaves no part of its
    // chain behind.
    EXPECT_FALSE(fs::exists(app + "/" + std::string(31, 'p')));

    // A log write that fails switches the log off; the console goes on.
    Options("-d1");
    ASSERT_EQ(OpenTaskLog(ctx), 0);
    // Every write to /dev/full fails for lack of space. The file and level are set by hand, since
    // the options ask for no log.
    ctx.log_file = std::fopen("/dev/full", "w");
    ASSERT_NE(ctx.log_file, nullptr);
    // Without a buffer the write fails inside DebugPrint; with one the error would show only at a
    // later flush.
    std::setvbuf(ctx.log_file, nullptr, _IONBF, 0);
    ctx.log_level = 1;
    testing::internal::CaptureStdout();
    // -1 reports the failed log even though the console got its line. The next call no longer has
    // a log to try and returns 0.
    EXPECT_EQ(DebugPrint(ctx, "DBG_DRAW", 1, "a"), -1);
    EXPECT_EQ(ctx.log_level, 0);
    EXPECT_EQ(ctx.log_file, nullptr);
    EXPECT_EQ(DebugPrint(ctx, "DBG_DRAW", 1, "b"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "12/18/26 14:05:07 Drawing chart a\n12/18/26 14:05:07 Drawing chart b\n");
}

TEST_F(Outputs, OptionTextIsReadWithinItsField) {
    // 128 bytes without a terminator, "-d" in the last two; the field behind
    // starts with a digit that must not be taken.
    std::memset(ctx.info.options, ' ', sizeof ctx.info.options);
    ctx.info.options[126] = '-';
    ctx.info.options[127] = 'd';
    // Reading past the options field would find "-d7" and give level 7 instead of 1.
    std::strcpy(ctx.platform_name, "7plant");
    ASSERT_EQ(OpenTaskLog(ctx), 0);
    EXPECT_EQ(ctx.console_level, 1);
    int value = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(TaskOption(ctx, "-d", &value), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "12/18/26 14:05:07 Option -d\n");
    EXPECT_EQ(value, 0);
}

TEST_F(Outputs, PanZoomOption) {
    struct Case {
        const char* options;
        int found;
        int value;
        int32_t divisor;
        const char* console;  // the option trace, without its time stamp
    };
    // The divisor takes the value from 1 to 10000 and is 1 otherwise. Unlike the level digits, the
    // number may follow a blank, have a sign and several digits, and is limited to INT_MAX. A
    // value of 0 is traced like an option without a number.
    const Case cases[] = {
        {"-d1 -p", 1, 0, 1, "Option -p"},
        {"-d1 -p0", 1, 0, 1, "Option -p"},
        {"-d1 -px", 1, 0, 1, "Option -p"},
        {"-d1 -p-5", 1, -5, 1, "Option -p = -5"},
        {"-d1 -p10000", 1, 10000, 10000, "Option -p = 10000"},
        {"-d1 -p10001", 1, 10001, 1, "Option -p = 10001"},
        {"-d1 -p 25", 1, 25, 25, "Option -p = 25"},
        {"-d1 -pen", 1, 0, 1, "Option -p"},
        {"-p20-d1", 1, 20, 20, "Option -p = 20"},
        {"-d1 -p99999999999", 1, INT_MAX, 1, "Option -p = 2147483647"},
        {"-d1", 0, 0, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Options(c.options);
        ASSERT_EQ(OpenTaskLog(ctx), 0);
        int value = -1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(TaskOption(ctx, "-p", &value), c.found);
        // Neither 77 here nor -1 in value is an expected result, so a call that left its output
        // alone would show, also when the option is missing.
        pan_zoom_divisor = 77;
        ReadPanZoomOption(ctx);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(pan_zoom_divisor, c.divisor);
        const std::string line =
            c.console ? "12/18/26 14:05:07 " + std::string(c.console) + "\n" : "";
        // The trace appears twice, once from TaskOption and once from ReadPanZoomOption.
        EXPECT_EQ(out, line + line);
    }
    // The divisor is shared beyond this test, so it goes back to 1.
    pan_zoom_divisor = 1;
}

}  // namespace
}  // namespace duoplot
