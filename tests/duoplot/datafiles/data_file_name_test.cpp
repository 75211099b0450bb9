// Data file names: templates, conversions, platform names, the data directory.
#include <string>

#include "datafile_fixture.h"
#include "datafiles/data_file_name.h"
#include "frame/result_codes.h"

namespace duoplot::testing {
namespace {

// Checks how a template, a file tag and the platform settings become a full file name in two
// renderings, and which inputs are refused with which code. A typical test sets the platform in
// ctx, writes a tag value through the in-process kernel and then calls Build, so a value or
// platform from an earlier case stays in force until it is overwritten. One large table covers
// most combinations. Other tests call the expansion and the conversion parser on their own, or
// probe length limits, message texts and relative directories.
enum Platform { PLANT_C, PLANT_SRV };
// Tells Store which write to use and which member of TagValue holds the value: i for INT16 and
// INT32, d for REAL, s for TEXT.
enum ValueKind { NONE, INT16, INT32, REAL, TEXT };

// Members that kind does not select stay 0 or null. With TEXT, s must point to a string, since
// WriteText measures it with strlen.
struct TagValue {
    TagRef tag;
    ValueKind kind;
    int64_t i;
    double d;
    const char* s;
};

class DataFileNameTest : public DataFileFixture {
protected:
    void UsePlatform(Platform p) {
        // PLANT_C has a drive and an empty user, so its data directory is one level shorter than
        // that of PLANT_SRV, which has no drive and the user "op".
        if (p == PLANT_C)
            SetPlatform("C:/app", "LINE1", "D2", "");
        else
            SetPlatform("/srv/plant", "LINE1", "D2", "op");
    }
    void Store(const TagValue& v) {
        switch (v.kind) {
            case INT16: WriteInt16(v.tag, static_cast<int16_t>(v.i)); break;
            case INT32: WriteInt32(v.tag, static_cast<int32_t>(v.i)); break;
            case REAL: WriteFloat(v.tag, v.d); break;
            case TEXT: WriteText(v.tag, v.s); break;
            // Nothing is written, so a case can name an invalid tag without a failing kernel
            // write.
            case NONE: break;
        }
    }
    int Build(const char* tmpl, TagRef tag, PathStyle style, std::string* out) {
        char name[128];
        // The filler makes the check below meaningful: a NUL found in the buffer was put there by
        // BuildDataFileName. It must be there after a refusal as well, because name is copied to
        // out whatever the result code.
        std::memset(name, 'Z', sizeof name);
        const int rc = BuildDataFileName(ctx, name, tmpl, tag, style);
        EXPECT_NE(std::memchr(name, '\0', sizeof name), nullptr);
        *out = name;
        return rc;
    }
};

constexpr TagRef A = {KX_ANALOG, 1};
constexpr TagRef D = {KX_DIGITAL, 1};
constexpr TagRef F = {KX_FLOAT, 1};
constexpr TagRef M = {KX_MESSAGE, 1};
constexpr TagRef L = {KX_LONG, 1};
constexpr TagRef MB = {KX_MAILBOX, 1};
// The fixture starts the kernel with 16 analog tags, so index 999 is out of range.
constexpr TagRef BAD = {KX_ANALOG, 999};
constexpr TagRef NOTAG = {0xFFFF, 0xFFFF};

// When rc is not 0, neither rendering is compared, and such rows leave both empty.
struct NameCase {
    const char* tmpl;
    Platform platform;
    TagValue value;
    int rc;
    const char* backslash;  // rendering with '\' separators and drives
    const char* host;       // the host rendering
};

// The 16-bit conversions turn 70000 into 70000 - 65536 = 4464, and -1 under %x is widened to 32
// bits first, giving ffffffff. An expanded name that starts with a separator counts as absolute:
// {KXAPP}/top.dat lands in /srv/plant, while {SITE}/x.dat stays below the data directory. A device
// alone does not make a name absolute, so D:data keeps the application's directories. An unknown
// name such as {NOPE} expands to nothing. The width 2147483648 is one more than a 32-bit int can
// hold.
constexpr NameCase kNameCases[] = {
    // The plain example: an empty user adds an empty level that leaves no trace.
    {"plot%d.dat", PLANT_C, {A, INT16, 7, 0, nullptr}, 0,
     "C:\\app\\LINE1\\D2\\DUOPLOT\\plot7.dat", "/app/LINE1/D2/DUOPLOT/plot7.dat"},
    {"{kxuser}/x.dat", PLANT_SRV, {NOTAG, NONE, 0, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\op\\x.dat", "/srv/plant/LINE1/D2/op/DUOPLOT/op/x.dat"},
    {"{KXUSER}/x.dat", PLANT_SRV, {NOTAG, NONE, 0, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\op\\x.dat", "/srv/plant/LINE1/D2/op/DUOPLOT/op/x.dat"},
    // Integer conversions take the low 16 bits as a signed number; ld the whole long.
    {"v%d.dat", PLANT_SRV, {L, INT32, 70000, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\v4464.dat", "/srv/plant/LINE1/D2/op/DUOPLOT/v4464.dat"},
    {"v%ld.dat", PLANT_SRV, {L, INT32, 70000, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\v70000.dat", "/srv/plant/LINE1/D2/op/DUOPLOT/v70000.dat"},
    {"v%ld.dat", PLANT_SRV, {A, INT16, -12, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\v-12.dat", "/srv/plant/LINE1/D2/op/DUOPLOT/v-12.dat"},
    {"h%x.dat", PLANT_SRV, {A, INT16, -1, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\hffffffff.dat", "/srv/plant/LINE1/D2/op/DUOPLOT/hffffffff.dat"},
    {"u%u.dat", PLANT_SRV, {L, INT32, 70000, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\u4464.dat", "/srv/plant/LINE1/D2/op/DUOPLOT/u4464.dat"},
    {"d%03i", PLANT_SRV, {D, INT16, 1, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\d001", "/srv/plant/LINE1/D2/op/DUOPLOT/d001"},
    {"r%05.1f.dat", PLANT_SRV, {F, REAL, 0, 3.14159, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\r003.1.dat", "/srv/plant/LINE1/D2/op/DUOPLOT/r003.1.dat"},
    {"e%+.2E", PLANT_SRV, {F, REAL, 0, 1234.5, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\e+1.23E+03", "/srv/plant/LINE1/D2/op/DUOPLOT/e+1.23E+03"},
    {"%s.dat", PLANT_SRV, {M, TEXT, 0, 0, "batch7"}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\batch7.dat", "/srv/plant/LINE1/D2/op/DUOPLOT/batch7.dat"},
    // The file tag's type must suit the conversion.
    {"%f", PLANT_SRV, {A, INT16, 7, 0, nullptr}, RC_NAME_TAG_TYPE, "", ""},
    {"%s", PLANT_SRV, {F, REAL, 0, 1.5, nullptr}, RC_NAME_TAG_TYPE, "", ""},
    {"%d", PLANT_SRV, {F, REAL, 0, 1.5, nullptr}, RC_NAME_TAG_TYPE, "", ""},
    {"%ld", PLANT_SRV, {M, TEXT, 0, 0, "7"}, RC_NAME_TAG_TYPE, "", ""},
    {"%d", PLANT_SRV, {MB, NONE, 0, 0, nullptr}, RC_NAME_TAG_TYPE, "", ""},
    // Template errors.
    {"a%%b", PLANT_SRV, {A, INT16, 1, 0, nullptr}, RC_NAME_MANY_PERCENT, "", ""},
    {"a%5.1", PLANT_SRV, {A, INT16, 1, 0, nullptr}, RC_NAME_BAD_CONVERSION, "", ""},
    {"a%hd", PLANT_SRV, {A, INT16, 1, 0, nullptr}, RC_NAME_BAD_CONVERSION, "", ""},
    {"a%lx", PLANT_SRV, {A, INT16, 1, 0, nullptr}, RC_NAME_BAD_CONVERSION, "", ""},
    {"a%l", PLANT_SRV, {A, INT16, 1, 0, nullptr}, RC_NAME_BAD_CONVERSION, "", ""},
    {"a%c", PLANT_SRV, {A, INT16, 1, 0, nullptr}, RC_NAME_BAD_CONVERSION, "", ""},
    {"a%*d", PLANT_SRV, {A, INT16, 1, 0, nullptr}, RC_NAME_BAD_CONVERSION, "", ""},
    {"a%d", PLANT_SRV, {BAD, NONE, 0, 0, nullptr}, RC_NAME_NO_TAG, "", ""},
    {"a%d", PLANT_SRV, {NOTAG, NONE, 0, 0, nullptr}, RC_NAME_NO_TAG, "", ""},
    // Without a conversion the file tag is never examined.
    {"fixed.dat", PLANT_SRV, {BAD, NONE, 0, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\fixed.dat", "/srv/plant/LINE1/D2/op/DUOPLOT/fixed.dat"},
    // Placement: absolute names keep their directory, devices replace the drive,
    // '\' in the template is a separator, levels of a relative name are appended.
    {"/abs/dir/f.dat", PLANT_C, {NOTAG, NONE, 0, 0, nullptr}, 0,
     "C:\\abs\\dir\\f.dat", "/abs/dir/f.dat"},
    {"D:data\\f.dat", PLANT_C, {NOTAG, NONE, 0, 0, nullptr}, 0,
     "D:\\app\\LINE1\\D2\\DUOPLOT\\data\\f.dat", "/app/LINE1/D2/DUOPLOT/data/f.dat"},
    {"sub\\f%02d.dat", PLANT_C, {A, INT16, 3, 0, nullptr}, 0,
     "C:\\app\\LINE1\\D2\\DUOPLOT\\sub\\f03.dat", "/app/LINE1/D2/DUOPLOT/sub/f03.dat"},
    // Platform names and variables.
    {"{KXROOT}/r.dat", PLANT_SRV, {NOTAG, NONE, 0, 0, nullptr}, 0,
     "\\opt\\kx\\bin\\r.dat", "/opt/kx/bin/r.dat"},
    {"{KXNAME}_{KxDomain}.dat", PLANT_SRV, {NOTAG, NONE, 0, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\LINE1_D2.dat", "/srv/plant/LINE1/D2/op/DUOPLOT/LINE1_D2.dat"},
    {"{KXAPP}/top.dat", PLANT_SRV, {NOTAG, NONE, 0, 0, nullptr}, 0,
     "\\srv\\plant\\top.dat", "/srv/plant/top.dat"},
    {"{NOPE}x.dat", PLANT_SRV, {NOTAG, NONE, 0, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\x.dat", "/srv/plant/LINE1/D2/op/DUOPLOT/x.dat"},
    {"{SITE}/x.dat", PLANT_SRV, {NOTAG, NONE, 0, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\north\\x.dat", "/srv/plant/LINE1/D2/op/DUOPLOT/north/x.dat"},
    // A name inside a value is expanded in turn; a '%' from a value is copied literally.
    {"{NEST}.dat", PLANT_SRV, {NOTAG, NONE, 0, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\LINE1-n.dat", "/srv/plant/LINE1/D2/op/DUOPLOT/LINE1-n.dat"},
    {"{PCT}_%d.dat", PLANT_SRV, {A, INT16, 3, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\50%_3.dat", "/srv/plant/LINE1/D2/op/DUOPLOT/50%_3.dat"},
    // An unclosed brace ends the expansion; its rest stays in the name as it stands,
    // never read as a process environment variable by the path parse.
    {"a{DFT_ENV", PLANT_SRV, {NOTAG, NONE, 0, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\a{DFT_ENV", "/srv/plant/LINE1/D2/op/DUOPLOT/a{DFT_ENV"},
    {"{KXUSER}/s{DFT_ENV/f%d", PLANT_SRV, {A, INT16, 4, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\op\\s{DFT_ENV\\f4",
     "/srv/plant/LINE1/D2/op/DUOPLOT/op/s{DFT_ENV/f4"},
    {"{PART}x.dat", PLANT_SRV, {NOTAG, NONE, 0, 0, nullptr}, 0,
     "\\srv\\plant\\LINE1\\D2\\op\\DUOPLOT\\p{DFT_ENVx.dat",
     "/srv/plant/LINE1/D2/op/DUOPLOT/p{DFT_ENVx.dat"},
    // Values naming themselves would expand forever.
    {"{LOOP}.dat", PLANT_SRV, {NOTAG, NONE, 0, 0, nullptr}, RC_NAME_TOO_LONG, "", ""},
    {"{PING}.dat", PLANT_SRV, {NOTAG, NONE, 0, 0, nullptr}, RC_NAME_TOO_LONG, "", ""},
    // A formatted name that would not fit is refused, never cut.
    {"%0200d", PLANT_SRV, {A, INT16, 3, 0, nullptr}, RC_NAME_TOO_LONG, "", ""},
    {"%2147483648d", PLANT_SRV, {A, INT16, 3, 0, nullptr}, RC_NAME_TOO_LONG, "", ""},
    {"%.200f", PLANT_SRV, {F, REAL, 0, 1.0, nullptr}, RC_NAME_TOO_LONG, "", ""},
};

TEST_F(DataFileNameTest, TemplatesGiveTheirNamesInBothRenderings) {
    ASSERT_EQ(kx_inproc_set_variable("SITE", "north"), 0);
    // NEST needs a second expansion to reach LINE1-n. LOOP names itself, whereas PING and PONG
    // name each other, so a check for direct self-reference alone would not catch them. PART
    // brings in the unclosed brace from a value instead of from the template.
    ASSERT_EQ(kx_inproc_set_variable("NEST", "{KXNAME}-n"), 0);
    ASSERT_EQ(kx_inproc_set_variable("PCT", "50%"), 0);
    ASSERT_EQ(kx_inproc_set_variable("LOOP", "{LOOP}"), 0);
    ASSERT_EQ(kx_inproc_set_variable("PING", "{PONG}"), 0);
    ASSERT_EQ(kx_inproc_set_variable("PONG", "{PING}"), 0);
    ASSERT_EQ(kx_inproc_set_variable("PART", "p{DFT_ENV"), 0);
    setenv("DFT_ENV", "leak", 1);  // a process variable that no file name may take in
    for (const NameCase& c : kNameCases) {
        SCOPED_TRACE(c.tmpl);
        UsePlatform(c.platform);
        Store(c.value);
        std::string name;
        // Each row is built twice from the same stored value, and the path style must not change
        // the result code.
        EXPECT_EQ(Build(c.tmpl, c.value.tag, PATH_STYLE_BACKSLASH, &name), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(name, c.backslash);
        }
        EXPECT_EQ(Build(c.tmpl, c.value.tag, PATH_STYLE_HOST, &name), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(name, c.host);
        }
    }
    // The environment belongs to the whole process and would reach later tests. The loop uses
    // EXPECT, so this line is reached even after a mismatch.
    unsetenv("DFT_ENV");
}

TEST_F(DataFileNameTest, NameFollowsTheFileTag) {
    UsePlatform(PLANT_SRV);
    std::string name;
    WriteInt16(A, 1);
    ASSERT_EQ(Build("plot%d.dat", A, PATH_STYLE_HOST, &name), 0);
    EXPECT_EQ(name, "/srv/plant/LINE1/D2/op/DUOPLOT/plot1.dat");
    // Only the tag changes between the two builds; the second name shows that the value is read
    // anew each time.
    WriteInt16(A, 2);
    ASSERT_EQ(Build("plot%d.dat", A, PATH_STYLE_HOST, &name), 0);
    EXPECT_EQ(name, "/srv/plant/LINE1/D2/op/DUOPLOT/plot2.dat");
}

TEST_F(DataFileNameTest, ExpansionReaching128CharactersIsRefused) {
    // 17 characters of KXAPP turn a 120-character template into 130.
    SetPlatform("/srv/plant/appdir", "LINE1", "D2", "op");
    // {KXAPP} is 7 characters long, so the template has 7 + 113 = 120 and by itself fits the
    // field.
    std::string tmpl = "{KXAPP}" + std::string(113, 'a');
    ASSERT_EQ(tmpl.size(), 120u);
    char out[128];
    EXPECT_EQ(ExpandPlatformNames(ctx, out, tmpl.c_str()), RC_NAME_TOO_LONG);
    std::string name;
    // The same refusal has to come out of the full build, not just out of the expansion step.
    EXPECT_EQ(Build(tmpl.c_str(), NOTAG, PATH_STYLE_HOST, &name), RC_NAME_TOO_LONG);
    // 127 characters after the expansion still fit; 128 do not.
    tmpl = "{KXAPP}" + std::string(110, 'a');
    ASSERT_EQ(ExpandPlatformNames(ctx, out, tmpl.c_str()), 0);
    // 17 + 110 = 127 characters leave one byte of out for the NUL; one more 'a' leaves none.
    EXPECT_EQ(std::strlen(out), 127u);
    tmpl = "{KXAPP}" + std::string(111, 'a');
    EXPECT_EQ(ExpandPlatformNames(ctx, out, tmpl.c_str()), RC_NAME_TOO_LONG);
    // A template that fills its whole field without a NUL is refused too.
    char full[128];
    // With no NUL in the array, this case depends on the scan stopping after 128 characters.
    std::memset(full, 'b', sizeof full);
    EXPECT_EQ(ExpandPlatformNames(ctx, out, full), RC_NAME_TOO_LONG);
}

// Whatever stands before the unclosed brace is still expanded: "{KXUSER}{KX" gives "op{KX". A
// closing brace without an opening one is copied as it is, and an empty pair of braces yields
// nothing.
TEST_F(DataFileNameTest, UnclosedBraceEndsTheExpansion) {
    SetPlatform("/srv/plant", "LINE1", "D2", "op");
    struct Case {
        const char* tmpl;
        const char* out;
    };
    constexpr Case cases[] = {
        {"a{KXUSER", "a{KXUSER"},
        {"{KXUSER}{KX", "op{KX"},
        {"{KXUSER}-{", "op-{"},
        {"x}{KXNAME}}", "x}LINE1}"},
        {"{}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        char out[128];
        ASSERT_EQ(ExpandPlatformNames(ctx, out, c.tmpl), 0);
        EXPECT_STREQ(out, c.out);
    }
}

// The letter is 'l' for %ld and 0 when there is no conversion. Every row passes an analog tag, yet
// %s and %f are accepted here although Build refuses them for such a tag: the parser looks at the
// form of the conversion and the validity of the tag, not at whether the two suit each other.
// Flags are tied to the letter, so '#' goes with o, x and e but not with d, and '0' does not go
// with s. A precision may lack digits, as in %.f, but a flag may not follow the width.
TEST_F(DataFileNameTest, ConversionLetters) {
    struct Case {
        const char* tmpl;
        int rc;
        char letter;
    };
    constexpr Case cases[] = {
        {"none", 0, 0},      {"%d", 0, 'd'},     {"%-8.3e", 0, 'e'}, {"%ld", 0, 'l'},
        {"x%sy", 0, 's'},    {"%#o", 0, 'o'},    {"%", 157, 0},      {"%5", 157, 0},
        {"%ls", 157, 0},     {"%Lf", 157, 0},    {"%1$d", 157, 0},   {"%%", 156, 0},
        {"%d%d", 156, 0},    {"%5-d", 157, 0},   {"%.3.2f", 157, 0}, {"%-+ #012.4e", 0, 'e'},
        {"%.f", 0, 'f'},     {"%#x", 0, 'x'},    {"%#d", 157, 0},    {"%#ld", 157, 0},
        {"%05s", 157, 0},    {"%-5.2s", 0, 's'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        // The start value 'Q' is no expected letter, so a letter that was never written shows up
        // as a mismatch, also in the row that expects 0.
        char letter = 'Q';
        EXPECT_EQ(ParseConversion(&letter, c.tmpl, A), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(letter, c.letter);
        }
    }
    // Without '%' an invalid file tag is fine; with one it is 159.
    char letter = 'Q';
    EXPECT_EQ(ParseConversion(&letter, "plain", BAD), 0);
    EXPECT_EQ(letter, 0);
    EXPECT_EQ(ParseConversion(&letter, "p%d", BAD), RC_NAME_NO_TAG);
}

TEST_F(DataFileNameTest, MessageTextMayNotSteerTheName) {
    UsePlatform(PLANT_SRV);
    struct Case {
        const char* text;
        int rc;
    };
    constexpr Case cases[] = {
        {"../../etc/passwd", RC_NAME_UNSAFE_TEXT},
        {"..", RC_NAME_UNSAFE_TEXT},
        {"a/b", RC_NAME_UNSAFE_TEXT},
        {"a\\b", RC_NAME_UNSAFE_TEXT},
        {"{HOME}", RC_NAME_UNSAFE_TEXT},
        {"a\tb", RC_NAME_UNSAFE_TEXT},
        {"a\x7f", RC_NAME_UNSAFE_TEXT},
        {"[etc]passwd", RC_NAME_UNSAFE_TEXT},
        {"<srv.other>pwned", RC_NAME_UNSAFE_TEXT},
        {"a>b", RC_NAME_UNSAFE_TEXT},
        {"host!x", RC_NAME_UNSAFE_TEXT},
        {"x@node", RC_NAME_UNSAFE_TEXT},
        {"12:30", RC_NAME_UNSAFE_TEXT},
        {"batch.7.v2", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteText(M, c.text);
        std::string name;
        EXPECT_EQ(Build("run_%s.dat", M, PATH_STYLE_HOST, &name), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(name, std::string("/srv/plant/LINE1/D2/op/DUOPLOT/run_") + c.text + ".dat");
        }
    }
    // Nor may it complete a parent level with the template's own dots.
    struct Around {
        const char* tmpl;
        const char* text;
        int rc;
        const char* name;
    };
    constexpr Around around[] = {
        {".%s/x.dat", ".", RC_NAME_UNSAFE_TEXT, ""},
        {"a/%s./x.dat", ".", RC_NAME_UNSAFE_TEXT, ""},
        {".%s.dat", ".", 0, "/srv/plant/LINE1/D2/op/DUOPLOT/...dat"},
        {"v.%s/x.dat", ".", 0, "/srv/plant/LINE1/D2/op/DUOPLOT/v../x.dat"},
        {"%s.x/y", ".", 0, "/srv/plant/LINE1/D2/op/DUOPLOT/..x/y"},
    };
    for (const Around& c : around) {
        SCOPED_TRACE(c.tmpl);
        WriteText(M, c.text);
        std::string name;
        EXPECT_EQ(Build(c.tmpl, M, PATH_STYLE_HOST, &name), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(name, c.name);
        }
    }
    // Whatever notation the template uses, the text stays one part of the level
    // the template gives it: the path is the template's with the text put in.
    constexpr Around rendered[] = {
        {"[data.%s]x.dat", "a.b", RC_NAME_UNSAFE_TEXT, ""},     // '.' opens a level in brackets
        {"[data.%s]x.dat", "b]c", RC_NAME_UNSAFE_TEXT, ""},     // ']' ends the directory early
        {"[.%s]x.dat", "up.and", RC_NAME_UNSAFE_TEXT, ""},      // levels inside the data directory too
        {"[%s]x.dat", "srv.other", RC_NAME_UNSAFE_TEXT, ""},
        {"%s[].dat", "srv]other", 0, "/srv/plant/LINE1/D2/op/DUOPLOT/srv]other.dat"},
        {"[data.%s]x.dat", "a", 0, "/data/a/x.dat"},
        {"[.%s]x.dat", "sub", 0, "/srv/plant/LINE1/D2/op/DUOPLOT/sub/x.dat"},
        {"%s/x.dat", "sub", 0, "/srv/plant/LINE1/D2/op/DUOPLOT/sub/x.dat"},
        {"D:/abs/%s.dat", "v.2", 0, "/abs/v.2.dat"},
    };
    for (const Around& c : rendered) {
        SCOPED_TRACE(std::string(c.tmpl) + " with " + c.text);
        WriteText(M, c.text);
        std::string name = "unset";
        EXPECT_EQ(Build(c.tmpl, M, PATH_STYLE_HOST, &name), c.rc);
        EXPECT_EQ(name, c.name);
    }
    // Only the formatted part counts: a precision that cuts the text before "/" is fine.
    WriteText(M, "ab/../x");
    std::string name;
    EXPECT_EQ(Build("%.2s.dat", M, PATH_STYLE_HOST, &name), 0);
    EXPECT_EQ(name, "/srv/plant/LINE1/D2/op/DUOPLOT/ab.dat");
}

TEST_F(DataFileNameTest, LongTextsAndPathsAreRefusedNotCut) {
    UsePlatform(PLANT_SRV);
    std::string name;
    // A message tag holds up to 255 characters; 127 of them arrive, one too many here.
    WriteText(M, std::string(200, 'm').c_str());
    EXPECT_EQ(Build("x%s", M, PATH_STYLE_HOST, &name), RC_NAME_TOO_LONG);
    // The full path too must fit in 127 characters.
    const std::string base = "/srv/plant/LINE1/D2/op/DUOPLOT/";
    // The base has 31 characters, so 96 more reach the limit of 127.
    std::string fits(127 - base.size(), 'f');
    ASSERT_EQ(Build(fits.c_str(), NOTAG, PATH_STYLE_HOST, &name), 0);
    EXPECT_EQ(name, base + fits);
    // At 97 characters this template is well within its own field, so the refusal comes from the
    // length of the joined path.
    std::string too_long(128 - base.size(), 'f');
    EXPECT_EQ(Build(too_long.c_str(), NOTAG, PATH_STYLE_HOST, &name), RC_NAME_TOO_LONG);
}

}  // namespace
}  // namespace duoplot::testing

namespace duoplot::testing {
namespace {

// A relative application directory (a platform run from its own folder) is
// taken from the current directory: files land in the data directory that
// start-up creates there, never in the current directory itself.
TEST_F(DataFileNameTest, RelativeApplicationDirectoryStartsAtTheCurrentDirectory) {
    SetPlatform("app", "LINE1", "D2", "op");
    // The longest expected name adds 37 characters to the current directory, so the tests have to
    // run from a directory of at most 90 characters to stay within the limit of 127.
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        const char* file_template;
        std::string expected;
    };
    // The absolute template shows the exception: neither the current directory nor the application
    // directory is put in front of it.
    const Case cases[] = {
        {"plot.dat", cwd + "/app/LINE1/D2/op/DUOPLOT/plot.dat"},
        {"sub/plot.dat", cwd + "/app/LINE1/D2/op/DUOPLOT/sub/plot.dat"},
        {"/abs/plot.dat", "/abs/plot.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_template);
        std::string name;
        ASSERT_EQ(Build(c.file_template, NOTAG, PATH_STYLE_HOST, &name), 0);
        EXPECT_EQ(name, c.expected);
    }
}

}  // namespace
}  // namespace duoplot::testing
