// Path records: parsing every notation, joining, appending levels and
// rendering in both styles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <filesystem>
#include <string>

#include "paths/path_spec.h"
#include "temp_dir.h"

namespace duoplot {
namespace {

// Feeds path texts through the record functions and compares the record's fields and both
// renderings with expected values, mostly from tables. The usual flow starts with PathParse or
// PathSetDirectory on a null record, and PathPtr owns the record that comes back.
// PathAppendDirectory and PathJoin then change that record in place, so a check on the earlier
// state has to run before them. Render turns a record into a string through a 512-byte buffer, so
// a caller's room must not exceed 512. Names in braces are read from the environment, which the
// fixture therefore sets before each test.
std::string Render(const PathSpec* record, PathStyle style, std::size_t room = 512) {
    char out[512];
    PathToText(record, out, room, style);
    return out;
}

// Lets the smart pointer release a record through PathFree, even when a failed ASSERT leaves the
// test early.
struct PathDeleter {
    void operator()(PathSpec* p) const { PathFree(p); }
};
using PathPtr = std::unique_ptr<PathSpec, PathDeleter>;

class PathTest : public ::testing::Test {
protected:
    // Existing values are overwritten and PT_UNSET is removed, so variables inherited from the
    // shell cannot change the expected expansions.
    void SetUp() override {
        ::setenv("PT_APP", "C:/app", 1);
        ::setenv("PT_DIR", "data", 1);
        ::unsetenv("PT_UNSET");
    }
};

TEST_F(PathTest, ParsesEveryNotation) {
    struct Case {
        const char* text;
        const char* node;
        const char* device;
        const char* directory;
        const char* name;
        const char* pattern;
        const char* backslash;
        const char* host;
    };
    // A bracket directory is rooted unless it starts with a dot: "[dir.sub]file" gives "/dir/sub",
    // "[.sub]file" gives "sub". Doubled separators stay in the record and collapse only in the
    // rendering. The device shows only in backslash style, only by its first letter ("DKA0:[.a]b"
    // gives D:a\b), and not at all beside a node. Variables are expanded before the text is split,
    // so "{PT_APP}/{PT_DIR}/f" yields device "C" and directory "/app/data".
    constexpr Case cases[] = {
        {R"(\\srv\share\x.ct)", "srv", "", "/share", "x.ct", "", R"(\\srv\share\x.ct)", "//srv/share/x.ct"},
        {"//srv/share/x.ct", "srv", "", "/share", "x.ct", "", R"(\\srv\share\x.ct)", "//srv/share/x.ct"},
        {R"(\\srv)", "srv", "", "", "", "", R"(\\srv)", "//srv"},
        {R"(\\srv\C:x)", "srv", "", "", "C:x", "", R"(\\srv\C:x)", "//srv/C:x"},
        {"a!b!dir/x", "a.b", "", "dir", "x", "", R"(\\a.b\dir\x)", "//a.b/dir/x"},
        {R"(D:data\f.dat)", "", "D", "data", "f.dat", "", R"(D:data\f.dat)", "data/f.dat"},
        {"C:/plant/x", "", "C", "/plant", "x", "", R"(C:\plant\x)", "/plant/x"},
        {"f.dat@node7", "node7", "", "", "f.dat", "", R"(\\node7\f.dat)", "//node7/f.dat"},
        {"/x", "", "", "/", "x", "", R"(\x)", "/x"},
        {"x", "", "", "", "x", "", "x", "x"},
        {"dir/sub/", "", "", "dir/sub", "", "", R"(dir\sub)", "dir/sub"},
        {"/a//b/c.t", "", "", "/a//b", "c.t", "", R"(\a\b\c.t)", "/a/b/c.t"},
        {"logs/*.dat", "", "", "logs", "*.dat", "*.dat", R"(logs\*.dat)", "logs/*.dat"},
        {"f?.x", "", "", "", "f?.x", "f?.x", "f?.x", "f?.x"},
        {"[dir.sub]file", "", "", "/dir/sub", "file", "", R"(\dir\sub\file)", "/dir/sub/file"},
        {"[.sub]file", "", "", "sub", "file", "", R"(sub\file)", "sub/file"},
        {"[]file", "", "", "", "file", "", "file", "file"},
        {"<dir>f.x", "", "", "", "<dir>f.x", "", "<dir>f.x", "<dir>f.x"},
        {"[a]<b>f.x", "", "", "/a/b", "f.x", "", R"(\a\b\f.x)", "/a/b/f.x"},
        {"[dir]", "", "", "/dir", "", "", R"(\dir)", "/dir"},
        {"[dir.]a.b.c", "", "", "/dir", "a.b.c", "", R"(\dir\a.b.c)", "/dir/a.b.c"},
        {"nd::DKA0:[dir.sub]file.x", "nd", "DKA0", "/dir/sub", "file.x", "",
         R"(\\nd\dir\sub\file.x)", "//nd/dir/sub/file.x"},
        {"DKA0:[.a]b", "", "DKA0", "a", "b", "", R"(D:a\b)", "a/b"},
        {"[a/b\\c]d", "", "", "/a/b/c", "d", "", R"(\a\b\c\d)", "/a/b/c/d"},
        {"{PT_APP}/{PT_DIR}/f", "", "C", "/app/data", "f", "", R"(C:\app\data\f)", "/app/data/f"},
        {"{PT_UNSET}/x", "", "", "/", "x", "", R"(\x)", "/x"},
        {"", "", "", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PathPtr p(PathParse(nullptr, c.text));
        // Must stop the test here, because the checks below read through the pointer.
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->node, c.node);
        EXPECT_STREQ(p->device, c.device);
        EXPECT_STREQ(p->directory, c.directory);
        EXPECT_STREQ(p->name, c.name);
        EXPECT_STREQ(p->pattern, c.pattern);
        EXPECT_EQ(Render(p.get(), PATH_STYLE_BACKSLASH), c.backslash);
        EXPECT_EQ(Render(p.get(), PATH_STYLE_HOST), c.host);
    }
}

TEST_F(PathTest, SetDirectoryKeepsTheWholeTextAsDirectory) {
    // Unlike PathParse, PathSetDirectory leaves the name empty and keeps the last part as a level:
    // "/a/b/c.d" is all directory.
    struct Case {
        const char* text;
        const char* node;
        const char* device;
        const char* directory;
        const char* backslash;  // the directory alone
        const char* with_name;  // the directory with the name x.ct joined
    };
    // A trailing separator is kept, and a bracket directory gains one: "[dir.sub]" gives
    // "/dir/sub/". The join does not double it. A directory that is not rooted is lost in the
    // join, so "rel/dir" with x.ct renders as x.ct alone, while the node survives: "dir@host"
    // gives \\host\x.ct.
    constexpr Case cases[] = {
        {"C:/plant", "", "C", "/plant", R"(C:\plant)", R"(C:\plant\x.ct)"},
        {"C:/plant/", "", "C", "/plant/", R"(C:\plant\)", R"(C:\plant\x.ct)"},
        {"/a/b/c.d", "", "", "/a/b/c.d", R"(\a\b\c.d)", R"(\a\b\c.d\x.ct)"},
        {"rel/dir", "", "", "rel/dir", R"(rel\dir)", R"(x.ct)"},
        {"[dir.sub]", "", "", "/dir/sub/", R"(\dir\sub\)", R"(\dir\sub\x.ct)"},
        {"[.sub]", "", "", "sub/", R"(sub\)", R"(x.ct)"},
        {"dir@host", "host", "", "dir", R"(\\host\dir)", R"(\\host\x.ct)"},
        {R"(\\srv\share)", "srv", "", "/share", R"(\\srv\share)", R"(\\srv\share\x.ct)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PathPtr p(PathSetDirectory(nullptr, c.text));
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->node, c.node);
        EXPECT_STREQ(p->device, c.device);
        EXPECT_STREQ(p->directory, c.directory);
        EXPECT_STREQ(p->name, "");
        EXPECT_EQ(Render(p.get(), PATH_STYLE_BACKSLASH), c.backslash);
        // The file has a name but no node, device or directory, so the second rendering shows what
        // the join keeps of the target.
        PathPtr file(PathParse(nullptr, "x.ct"));
        PathJoin(p.get(), file.get());
        EXPECT_EQ(Render(p.get(), PATH_STYLE_BACKSLASH), c.with_name);
    }
    // ".." after a bracket directory removes the empty level behind it.
    PathPtr p(PathSetDirectory(nullptr, "[dir.sub]"));
    PathAppendDirectory(p.get(), "..");
    EXPECT_STREQ(p->directory, "/dir/sub");
}

TEST_F(PathTest, CurrentDirectoryForms) {
    const std::string cwd = std::filesystem::current_path().string();
    const std::string parent = std::filesystem::current_path().parent_path().string();
    // As a whole directory "[]" stands for the working directory, whereas "[]file" given to
    // PathParse leaves the directory empty.
    for (const char* text : {".", "[]"}) {
        SCOPED_TRACE(text);
        PathPtr p(PathSetDirectory(nullptr, text));
        EXPECT_EQ(std::string(p->directory), cwd);
    }
    for (const char* text : {"..", "[-]"}) {
        SCOPED_TRACE(text);
        PathPtr p(PathSetDirectory(nullptr, text));
        EXPECT_EQ(std::string(p->directory), parent);
    }
    PathPtr current(PathCurrentDirectory(nullptr));
    EXPECT_EQ(Render(current.get(), PATH_STYLE_HOST), cwd);
}

TEST_F(PathTest, AppendDirectoryLevels) {
    struct Case {
        const char* start;
        // Entries a row leaves out are null and get skipped. An empty string is different: it is
        // appended as a level.
        const char* levels[4];
        const char* directory;
        const char* backslash;
        const char* host;
    };
    // ".." removes the last level but stops at the root: "C:/a" goes to "/a/b", "/a" and then "/",
    // and the device stays. A relative directory may become empty, as "abc" does. An empty level
    // adds just a separator, so "/a" with "" and "b" becomes "/a//b", and an unset variable leaves
    // "/a/".
    constexpr Case cases[] = {
        {"/a/b", {"..", "."}, "/a", R"(\a)", "/a"},
        {"/a", {".."}, "/", R"(\)", "/"},
        {"/", {".."}, "/", R"(\)", "/"},
        {"/a/b", {"[-]", "[]"}, "/a", R"(\a)", "/a"},
        {"/a", {"", "b"}, "/a//b", R"(\a\b)", "/a/b"},
        {"/a", {"{PT_DIR}"}, "/a/data", R"(\a\data)", "/a/data"},
        {"/a", {"{PT_UNSET}"}, "/a/", R"(\a\)", "/a/"},
        {"C:/a", {"b", "..", ".."}, "/", R"(C:\)", "/"},
        {"abc", {".."}, "", "", ""},
        {"", {"x", "y"}, "x/y", R"(x\y)", "x/y"},
        {"C:", {"x"}, "x", R"(C:x)", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        PathPtr p(PathSetDirectory(nullptr, c.start));
        for (const char* level : c.levels)
            if (level != nullptr) PathAppendDirectory(p.get(), level);
        EXPECT_STREQ(p->directory, c.directory);
        EXPECT_EQ(Render(p.get(), PATH_STYLE_BACKSLASH), c.backslash);
        EXPECT_EQ(Render(p.get(), PATH_STYLE_HOST), c.host);
    }
}

TEST_F(PathTest, JoinResolvesSourceAgainstTarget) {
    struct Case {
        const char* base;  // directory text
        const char* file;  // file specification
        const char* backslash;
        const char* host;
    };
    // The file's own node or device wins, and a rooted file directory replaces the base directory
    // but keeps the base device: "/abs/f" on "C:/app" gives C:\abs\f. A relative file directory is
    // put below the base only if the base is rooted: "/app" and "data" give "/app/data", but "rel"
    // and "sub" give just "sub".
    constexpr Case cases[] = {
        {"C:/app", R"(D:data\f.dat)", R"(D:\app\data\f.dat)", "/app/data/f.dat"},
        {"C:/app", "/abs/f", R"(C:\abs\f)", "/abs/f"},
        {"C:/app", "f", R"(C:\app\f)", "/app/f"},
        {"C:/app", "a!b!sub/f", R"(\\a.b\app\sub\f)", "//a.b/app/sub/f"},
        {"rel", "sub/f", R"(sub\f)", "sub/f"},
        {"/srv", "*.log", R"(\srv\*.log)", "/srv/*.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.file);
        PathPtr base(PathSetDirectory(nullptr, c.base));
        PathPtr file(PathParse(nullptr, c.file));
        PathJoin(base.get(), file.get());
        EXPECT_EQ(Render(base.get(), PATH_STYLE_BACKSLASH), c.backslash);
        EXPECT_EQ(Render(base.get(), PATH_STYLE_HOST), c.host);
        // The wildcard pattern has to travel with the name, and a plain name must leave it empty.
        EXPECT_STREQ(base->pattern, file->pattern);
    }
}

// The data directory of a task: the application directory, then the
// platform, domain, user and task names as levels; an empty user leaves no
// trace in the rendering.
TEST_F(PathTest, DataDirectoryWithEmptyLevel) {
    PathPtr dir(PathSetDirectory(nullptr, "C:/app"));
    // The empty third level leaves a doubled separator in the record, which both renderings
    // collapse.
    for (const char* level : {"LINE1", "D2", "", "DUOPLOT"}) PathAppendDirectory(dir.get(), level);
    PathPtr file(PathParse(nullptr, "plot7.dat"));
    PathJoin(dir.get(), file.get());
    EXPECT_EQ(Render(dir.get(), PATH_STYLE_BACKSLASH), R"(C:\app\LINE1\D2\DUOPLOT\plot7.dat)");
    EXPECT_EQ(Render(dir.get(), PATH_STYLE_HOST), "/app/LINE1/D2/DUOPLOT/plot7.dat");
}

TEST_F(PathTest, ResolveFilePath) {
    ::setenv("KXAPP", "C:/plant", 1);
    ::setenv("KXDOMAIN", "D2", 1);
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        const char* directory;
        const char* file;
        PathStyle style;
        std::string expected;
    };
    // The result is rooted even where a plain join would not be: a null or empty directory falls
    // back to the working directory, and "rel" is placed below it. A file with its own device
    // ignores the given directory, so "E:y.ct" against "/srv" gives E:\y.ct.
    const Case cases[] = {
        {"{KXAPP}", "{KXDOMAIN}/ct/duoplot.ct", PATH_STYLE_BACKSLASH, R"(C:\plant\D2\ct\duoplot.ct)"},
        {"{KXAPP}", "{KXDOMAIN}/ct/duoplot.ct", PATH_STYLE_HOST, "/plant/D2/ct/duoplot.ct"},
        {"/srv", "/etc/x.ct", PATH_STYLE_HOST, "/etc/x.ct"},
        {"/srv", "E:y.ct", PATH_STYLE_BACKSLASH, R"(E:\y.ct)"},
        {nullptr, "x.ct", PATH_STYLE_HOST, cwd + "/x.ct"},
        {"rel", "x.ct", PATH_STYLE_HOST, cwd + "/rel/x.ct"},
        {"{PT_UNSET}", "x.ct", PATH_STYLE_HOST, cwd + "/x.ct"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        char out[128];
        ResolveFilePath(out, c.directory, c.file, c.style);
        // ResolveFilePath takes no size and writes at most 127 characters and a terminator, so the
        // expectation is cut alike in case the working directory is long.
        EXPECT_EQ(std::string(out), c.expected.substr(0, 127));
    }
}

TEST_F(PathTest, PartsAndOutputsAreCut) {
    const std::string long_name(300, 'n');
    // The star comes after 300 letters, beyond the 127 that are kept, yet the pattern is still
    // filled: a wildcard counts even when the cut removes it.
    PathPtr p(PathParse(nullptr, ("/d/" + long_name + "*").c_str()));
    EXPECT_EQ(std::string(p->name), long_name.substr(0, 127));
    EXPECT_EQ(std::string(p->pattern), long_name.substr(0, 127));
    const std::string long_dir = "/" + std::string(400, 'd');
    PathPtr d(PathSetDirectory(nullptr, long_dir.c_str()));
    EXPECT_EQ(std::strlen(d->directory), 255u);
    // The directory is already at its limit of 255 characters, so a further level must not
    // lengthen it.
    PathAppendDirectory(d.get(), "more");
    EXPECT_EQ(std::strlen(d->directory), 255u);
    PathPtr n(PathParse(nullptr, (std::string(100, 'a') + "!x").c_str()));
    EXPECT_EQ(std::strlen(n->node), 62u);
    PathPtr v(PathParse(nullptr, (std::string(100, 'v') + ":x").c_str()));
    EXPECT_EQ(std::strlen(v->device), 63u);

    PathPtr r(PathParse(nullptr, "/abc/def"));
    // The room includes the terminator: 5 leaves four characters, and 1 leaves an empty string.
    EXPECT_EQ(Render(r.get(), PATH_STYLE_HOST, 5), "/abc");
    EXPECT_EQ(Render(r.get(), PATH_STYLE_HOST, 1), "");
    char out[128];
    ResolveFilePath(out, "/base", long_name.c_str());
    EXPECT_EQ(std::strlen(out), 127u);
}

TEST_F(PathTest, RecordMarkAndReuse) {
    PathSpec stack;
    // A zeroed record lacks the valid mark, so PathParse refuses it until PathInit has run.
    // Without the clearing, the stack bytes would be undefined.
    std::memset(&stack, 0, sizeof stack);
    EXPECT_EQ(PathParse(&stack, "x"), nullptr);
    PathInit(&stack);
    ASSERT_EQ(PathParse(&stack, "a!b"), &stack);
    EXPECT_STREQ(stack.node, "a");
    // Parsing again into the same record must clear the earlier parts, here the node "a".
    ASSERT_EQ(PathParse(&stack, "/c/d"), &stack);
    EXPECT_STREQ(stack.node, "");
    EXPECT_STREQ(stack.directory, "/c");
    EXPECT_EQ(stack.mark, PATH_VALID_MARK);
}

TEST_F(PathTest, ExpandEnvironment) {
    ::setenv("PT_LONG", std::string(50, 'L').c_str(), 1);
    // Variable names are looked up by their first 128 characters, so the 130-letter name finds the
    // variable set under the shortened one.
    const std::string long_var(130, 'V');
    ::setenv(long_var.substr(0, 128).c_str(), "cut-name", 1);
    struct Case {
        std::string text;
        std::size_t room;
        std::string expected;
    };
    // An unclosed brace runs to the end of the text, so "a{PT_DIR" gives "adata". The cut may fall
    // inside a value: room 5 leaves "abc" and one letter of "data".
    const Case cases[] = {
        {"{PT_DIR}/x", 64, "data/x"},
        {"a{}b", 64, "ab"},
        {"a{PT_UNSET}b", 64, "ab"},
        {"a{PT_DIR", 64, "adata"},
        {"{PT_LONG}", 10, std::string(9, 'L')},
        {"abc{PT_DIR}", 5, "abcd"},
        {"abcdef", 4, "abc"},
        {"{" + long_var + "}!", 64, "cut-name!"},
        {"x", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char out[80];
        // The filler makes a write past the room visible. The largest room is 64, so the byte
        // checked at that index lies within the 80.
        std::memset(out, '#', sizeof out);
        ExpandEnvironment(c.text.c_str(), out, c.room);
        EXPECT_EQ(std::string(out), c.expected);
        EXPECT_EQ(out[c.room], '#');  // nothing past the room
    }
    ::unsetenv(long_var.substr(0, 128).c_str());
}

TEST_F(PathTest, OpenFileRendersForTheHost) {
    testsupport::TempDir tmp("pathtest-");
    const std::filesystem::path dir = tmp.path();
    const std::string text = "C:" + dir.string() + "/f.txt";  // the device has no meaning here
    PathPtr p(PathParse(nullptr, text.c_str()));
    // The host style leaves out the device, so the file lands in the temporary directory despite
    // the "C:" in front.
    std::FILE* w = PathOpenFile(p.get(), "wb");
    ASSERT_NE(w, nullptr);
    std::fputs("ok", w);
    std::fclose(w);
    EXPECT_TRUE(std::filesystem::exists(dir / "f.txt"));
    // Opening does not create missing directories; the caller gets null.
    PathPtr missing(PathParse(nullptr, (dir.string() + "/none/f").c_str()));
    EXPECT_EQ(PathOpenFile(missing.get(), "rb"), nullptr);
}

}  // namespace
}  // namespace duoplot
