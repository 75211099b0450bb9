// The ctbuild and ctdump programs: files written, exit codes, messages, and
// the round trip through the real programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs the real ctbuild and ctdump programs through the shell and checks what a user would see:
// exit code, printed text and the files left on disk. Each test writes its TOML inputs into its
// own temporary folder, runs a program with Exec and then compares messages as substrings and CT
// files byte for byte. The inputs are mostly two shared texts, a chart configuration and a
// platform, which the tests extend by appending lines. The expected line and column numbers in the
// messages depend on the exact layout of those texts.
struct ToolRun {
    // The exit code, or -1 when the pipe could not be opened or the shell did not exit normally. A
    // check for "not 0" is therefore also met by a command that never ran.
    int status;
    std::string output;  // standard output and standard error
};

// The command goes through the shell, which splits it at spaces, so callers join programs, options
// and paths with single blanks. Standard error is folded into the same pipe, which lets one search
// cover both results and diagnostics.
ToolRun Exec(const std::string& command) {
    ToolRun run{-1, {}};
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    // The output has been read to its end before this wait, so a program that prints more than the
    // pipe holds cannot block forever.
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The full path keeps the shell from searching PATH, so an installed program of the same name is
// not tested by mistake.
std::string Bin(const char* program) { return std::string(DUOPLOT_BINARY_DIR) + "/bin/" + program; }

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so comparing two
// missing files would succeed; callers need other evidence that at least one of them exists.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// GoogleTest makes a new fixture object for each test, so no files pass from one test to another.
class CtToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path();
    }
    testsupport::TempDir tmp_{"ct_tools_test-"};
    // Writes or replaces a file in the test's folder and returns its path. The stream is a
    // temporary that closes at the end of its statement, so the text is on disk before a program
    // is started on it.
    fs::path Write(const char* name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }
    fs::path dir_;
};

constexpr const char* kConfig = R"(
[mailbox]
tag = "line.cmd"
[[graphs]]
[[graphs.graph]]
division_value = 10
mailbox_tag = "line.cmd"
division_type = 5
view_name = "V"
object_name = "O"
[[chart]]
chart_name = "C"
view_name = "V"
object_name = "O"
[[chart.plot]]
plot_name = "P"
x_max = 10.0
set_y_tag = "2:3"
set_count = 4
[[limits]]
plot_name = "P"
[[limits.band]]
color = 3
)";

// The counts limit the indexes: float = 8 allows 2:0 to 2:7, and mailbox = 2 allows 5:0 and 5:1.
// The [names] table comes last, so a test can append further names to it.
constexpr const char* kPlatform = R"(
[tags]
digital = 8
float = 8
mailbox = 2
[names]
"line.cmd" = "5:0"
)";

TEST_F(CtToolsTest, HelpAndUsage) {
    for (const char* program : {"ctbuild", "ctdump"}) {
        SCOPED_TRACE(program);
        ToolRun help = Exec(Bin(program) + " --help");
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.output.find("Usage"), std::string::npos) << help.output;
        EXPECT_NE(Exec(Bin(program)).status, 0);
    }
}

TEST_F(CtToolsTest, BuildDumpBuildGivesTheSameFiles) {
    // Key 42 in [global] satisfies the check that otherwise refuses the configuration, so this
    // build runs without --unchecked.
    const fs::path config = Write("plant.toml", std::string(kConfig) + "[global]\nkeys = [{ key = 42, tag = \"5:1\" }]\n");
    const fs::path platform = Write("platform.toml", kPlatform);
    ToolRun build = Exec(Bin("ctbuild") + " " + config.string() + " " + (dir_ / "out").string() +
                     " --platform " + platform.string());
    ASSERT_EQ(build.status, 0) << build.output;
    ASSERT_TRUE(fs::exists(dir_ / "out" / "duoplot.ct"));
    ASSERT_TRUE(fs::exists(dir_ / "out" / "global.ct"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / "duoplot.ct.tmp"));

    for (const char* file : {"duoplot.ct", "global.ct"}) {
        SCOPED_TRACE(file);
        ToolRun dump = Exec(Bin("ctdump") + " " + (dir_ / "out" / file).string());
        ASSERT_EQ(dump.status, 0) << dump.output;
        const fs::path text = Write("dump.toml", dump.output);
        // Without this, the second pass would still find the duoplot.ct of the first, and the
        // exact list of files below would fail.
        fs::remove_all(dir_ / "again");
        // The task file alone has no [global]: the check refuses it unless asked not to.
        ToolRun again = Exec(Bin("ctbuild") + " --unchecked " + text.string() + " " + (dir_ / "again").string());
        ASSERT_EQ(again.status, 0) << again.output;
        // The original was seen to exist above, and the listing below proves that the rebuilt file
        // does, so two empty strings cannot pass as equal.
        EXPECT_EQ(ReadFile(dir_ / "again" / file), ReadFile(dir_ / "out" / file));
        // A dump holds the tables of one file only.
        std::set<std::string> written;
        for (const auto& entry : fs::directory_iterator(dir_ / "again")) written.insert(entry.path().filename());
        // The view file is written on both passes, even when the dump holds nothing but the global
        // keys.
        EXPECT_EQ(written, (std::set<std::string>{file, "duoplot.view.json"}));
    }
    ToolRun as_task = Exec(Bin("ctdump") + " --task " + (dir_ / "out" / "global.ct").string());
    EXPECT_EQ(as_task.status, 0);
    EXPECT_NE(as_task.output.find("[[table]]\ntype = 0\ntable_name = \"GLOBAL\""), std::string::npos)
        << as_task.output;
}

// The files are written under new names of their own and renamed into
// place: a file or a link that happens to bear the name of a temporary
// ("duoplot.ct.tmp") is neither written nor followed, and the files come
// out with the mode a plain create gives them.
TEST_F(CtToolsTest, BuildTouchesNoOtherFile) {
    const fs::path config = Write("plant.toml", std::string(kConfig) + "[global]\nkeys = [{ key = 42, tag = \"5:1\" }]\n");
    const fs::path platform = Write("platform.toml", kPlatform);
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    // The victim lies outside the output folder and is reached through the link alone, so changed
    // contents would show that ctbuild wrote through it.
    const fs::path victim = Write("victim", "keep");
    fs::create_symlink(victim, out / "duoplot.ct.tmp");
    std::ofstream(out / "global.ct.tmp") << "another file";
    // The program inherits this mask: a plain create asks for 0666, and 0666 without 027 is 0640,
    // the mode expected below. A temporary created as 0600 and merely renamed would be caught. The
    // old mask is restored before the first assertion that could leave the test.
    const mode_t mask = ::umask(027);
    ToolRun build = Exec(Bin("ctbuild") + " " + config.string() + " " + out.string() + " --platform " + platform.string());
    ::umask(mask);
    ASSERT_EQ(build.status, 0) << build.output;
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(out / "duoplot.ct.tmp"));
    EXPECT_EQ(ReadFile(out / "global.ct.tmp"), "another file");
    std::set<std::string> written;
    for (const auto& entry : fs::directory_iterator(out)) written.insert(entry.path().filename());
    EXPECT_EQ(written, (std::set<std::string>{"duoplot.ct", "global.ct", "duoplot.view.json", "duoplot.ct.tmp",
                                              "global.ct.tmp"}));
    for (const char* file : {"duoplot.ct", "global.ct", "duoplot.view.json"}) {
        SCOPED_TRACE(file);
        EXPECT_GT(fs::file_size(out / file), 0u);
        EXPECT_EQ(fs::status(out / file).permissions(), fs::perms(0640));
    }
    EXPECT_EQ(Exec(Bin("ctdump") + " " + (out / "duoplot.ct").string()).status, 0);
}

TEST_F(CtToolsTest, GlobalFileOnlyWithGlobalKeys) {
    const fs::path config = Write("plant.toml", kConfig);
    const fs::path platform = Write("platform.toml", kPlatform);
    // The configuration has no [global], so the check has to be switched off to reach the question
    // of which files are written.
    ToolRun build = Exec(Bin("ctbuild") + " --unchecked " + config.string() + " " + dir_.string() +
                     " --platform " + platform.string());
    ASSERT_EQ(build.status, 0) << build.output;
    EXPECT_TRUE(fs::exists(dir_ / "duoplot.ct"));
    EXPECT_FALSE(fs::exists(dir_ / "global.ct"));
}

TEST_F(CtToolsTest, ErrorsNameTheFileAndWriteNothing) {
    const fs::path platform = Write("platform.toml", kPlatform);
    struct Case {
        std::string config;
        bool with_platform;
        std::string message;
    };
    const Case cases[] = {
        {std::string(kConfig) + "colour = 3\n", true,
         "plant.toml:24:1: error: limits[0].band[0].colour: unknown key (fix: did you mean color?)"},
        {kConfig, false,
         "plant.toml:3:7: error: mailbox.tag: tag name \"line.cmd\" needs a platform file (--platform) (fix: "
         "give the platform file with --platform, or write the tag as \"TYPE:INDEX\")"},
        {std::string(kConfig) + "[[chart.plot]]\nset_x_tag = \"2:8\"\n", true,
         "plant.toml:25:13: error: chart[0].plot[1].set_x_tag: tag 2:8 out of range (the platform has 8 float "
         "tags) (fix: use an index below 8, or raise float in [tags] of "},
        // Checks: reported all together, with their places; nothing written.
        {kConfig, true,
         "plant.toml:1:1: error: no [global]: the chart server finds the graphics task's mailbox as key 42 of "
         "global.ct and stops with DPINIT 505 without it"},
        {"", false, "plant.toml: no tables to write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const fs::path config = Write("plant.toml", c.config);
        ToolRun build = Exec(Bin("ctbuild") + " " + config.string() + " " + (dir_ / "out").string() +
                         (c.with_platform ? " --platform " + platform.string() : ""));
        EXPECT_EQ(build.status, 1);
        EXPECT_NE(build.output.find(c.message), std::string::npos) << build.output;
        // All cases share one output folder, so a file wrongly written by one case makes the later
        // ones fail too.
        EXPECT_FALSE(fs::exists(dir_ / "out" / "duoplot.ct"));
    }
    ToolRun missing = Exec(Bin("ctbuild") + " " + (dir_ / "none.toml").string() + " " + dir_.string());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("none.toml: cannot read"), std::string::npos);
    ToolRun bad_platform = Exec(Bin("ctbuild") + " " + Write("plant.toml", kConfig).string() + " " +
                            dir_.string() + " --platform " + Write("p.toml", "[tags]\nfloat = \"x\"\n").string());
    EXPECT_EQ(bad_platform.status, 1);
    EXPECT_NE(bad_platform.output.find("p.toml:2: tags.float must be an integer"), std::string::npos)
        << bad_platform.output;
}

TEST_F(CtToolsTest, WarningsDoNotStopTheBuildErrorsDo) {
    const std::string global = "[global]\nkeys = [{ key = 42, tag = \"5:1\" }]\n";
    const fs::path platform = Write("platform.toml", kPlatform);
    // A visibility tag without a start value: a warning, the files are written.
    const fs::path warned = Write("warned.toml", std::string(kConfig) + "[[chart.plot]]\nvisible = 1\nx_max = 1.0\nvisible_tag = \"0:4\"\nset_count = 1\n" + global);
    ToolRun build = Exec(Bin("ctbuild") + " " + warned.string() + " " + dir_.string());
    EXPECT_EQ(build.status, 1) << "line.cmd needs the platform file";
    // The same command with the platform file added: the name now resolves, and the remaining
    // warning leaves the exit code at 0.
    build = Exec(Bin("ctbuild") + " " + warned.string() + " " + dir_.string() + " --platform " + platform.string());
    EXPECT_EQ(build.status, 0) << build.output;
    EXPECT_NE(build.output.find("warned.toml:27:15: warning: chart[0].plot[1].visible_tag: tag 0:4 starts at 0"),
              std::string::npos)
        << build.output;
    EXPECT_TRUE(fs::exists(dir_ / "duoplot.ct"));
    // Every error is listed, then nothing is written.
    fs::remove(dir_ / "duoplot.ct");
    // Three faults in two lines: a float tag as mailbox, a single table, and no [global]. They
    // must add up to the "3 errors" of the summary. The tag is given as numbers, so no platform
    // file is needed.
    const fs::path small = Write("small.toml", "[mailbox]\ntag = \"2:0\"\n");
    build = Exec(Bin("ctbuild") + " " + small.string() + " " + dir_.string());
    EXPECT_EQ(build.status, 1);
    for (const char* expected :
         {"small.toml:2:7: error: mailbox.tag: tag 2:0 is not a mailbox: the chart server stops with MBX_ERROR",
          "small.toml:1:1: error: 1 tables: the chart server needs at least four",
          "small.toml:1:1: error: no [global]", "ctbuild: " /* the summary */, "3 errors, nothing written"})
        EXPECT_NE(build.output.find(expected), std::string::npos) << expected << "\n" << build.output;
    EXPECT_FALSE(fs::exists(dir_ / "duoplot.ct"));
}

TEST_F(CtToolsTest, DumpShowsTagNamesAndStillBuildsTheSameBytes) {
    // Two names for one tag, given in the opposite order to the one expected in the dump, which
    // shows that the dump sorts them.
    const fs::path platform = Write("platform.toml", std::string(kPlatform) + "\"pump.head\" = \"2:3\"\n\"head.alias\" = \"2:3\"\n");
    const fs::path config = Write("plant.toml", kConfig);
    ASSERT_EQ(Exec(Bin("ctbuild") + " --unchecked " + config.string() + " " + (dir_ / "out").string() +
                   " --platform " + platform.string())
                  .status,
              0);
    // A platform folder works as well as its file.
    ToolRun dump = Exec(Bin("ctdump") + " " + (dir_ / "out" / "duoplot.ct").string() + " --platform " + dir_.string());
    ASSERT_EQ(dump.status, 0) << dump.output;
    EXPECT_NE(dump.output.find("\ntag = \"5:0\"  # line.cmd\n"), std::string::npos) << dump.output;
    EXPECT_NE(dump.output.find("\nset_y_tag = \"2:3\"  # head.alias, pump.head\n"), std::string::npos) << dump.output;
    // The line breaks on both sides make this a match of the whole line, so a trailing comment
    // would fail it.
    EXPECT_NE(dump.output.find("\ncolor = 3\n"), std::string::npos) << "lines without tags stay as they are";
    const fs::path text = Write("dump.toml", dump.output);
    // No platform is given here: the names stand in TOML comments and the tags themselves are
    // numeric.
    ToolRun again = Exec(Bin("ctbuild") + " --unchecked " + text.string() + " " + (dir_ / "again").string());
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(ReadFile(dir_ / "again" / "duoplot.ct"), ReadFile(dir_ / "out" / "duoplot.ct"));
    ToolRun bad = Exec(Bin("ctdump") + " " + (dir_ / "out" / "duoplot.ct").string() + " --platform " +
                       Write("p.toml", "[tags]\nbogus = 1\n").string());
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("p.toml:2: unknown key 'bogus' in [tags]"), std::string::npos) << bad.output;
}

TEST_F(CtToolsTest, DumpRefusesWhatIsNotACtFile) {
    ToolRun missing = Exec(Bin("ctdump") + " " + (dir_ / "none.ct").string());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("none.ct: cannot read"), std::string::npos);
    // The file has the right extension but holds plain text, so the refusal must come from its
    // contents.
    ToolRun text = Exec(Bin("ctdump") + " " + Write("x.ct", "hello world").string());
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.output.find("x.ct: not a CT file"), std::string::npos) << text.output;
}

}  // namespace
