// Checked formatting: standard conversions keep their meaning, and a format
// that does not fit its arguments shows a marker instead of reading past them.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "frame/messages.h"

namespace duoplot {
namespace {

template <class... A>
std::string Format(const char* format, const A&... a) {
    const FormatArg args[] = {FormatArg(a)..., FormatArg()};
    char out[256];
    FormatChecked(out, sizeof out, format, args, sizeof...(A));
    return out;
}

TEST(FormatChecked, StandardConversionsMatchPrintf) {
    struct Case {
        const char* expected;
        std::string got;
    };
    const Case cases[] = {
        {"plain text", Format("plain text")},
        {"100%", Format("100%%")},
        {"[   42]", Format("[%5d]", 42)},
        {"[42   ]", Format("[%-5d]", 42)},
        {"[00042]", Format("[%05d]", 42)},
        {"[+42]", Format("[%+d]", 42)},
        {"[ 42]", Format("[% d]", 42)},
        {"-7", Format("%i", -7)},
        {"ff FF 0xff 377", Format("%x %X %#x %o", 255, 255u, 255, 255)},
        {"4294967295", Format("%u", -1)},              // as an int argument shows
        {"18446744073709551615", Format("%lu", -1L)},  // as a long argument shows
        {"65535 -1 255", Format("%hu %hd %hhu", 65535u, 65535, 511)},
        {"A", Format("%c", 65)},
        {"3.14", Format("%.2f", 3.14159)},
        {"1.500000e+02", Format("%e", 150.0)},
        {"0.0001 1e-05", Format("%g %g", 0.0001, 0.00001)},
        {"[  abc] [ab]", Format("[%5s] [%.2s]", "abc", "abc")},
        {"[abc  ]", Format("[%-5s]", std::string_view("abc"))},
        {"[   7] [3.1]", Format("[%*d] [%.*f]", 4, 7, 1, 3.14)},
        {"[7   ]", Format("[%*d]", -4, 7)},
        {"18446744073709551615", Format("%d", ULLONG_MAX)},  // the true value, not a wrapped one
        {"5000000000", Format("%d", 5000000000LL)},
        {"2.5 ok", Format("%Lg %s", 2.5, "ok")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(FormatChecked, MismatchesShowMarkers) {
    struct Case {
        const char* expected;
        std::string got;
    };
    const Case cases[] = {
        {"code <?%d>", Format("code %d")},             // no argument at all
        {"1 <?%s>", Format("%d %s", 1)},               // one argument short
        {"<!%s> next 2", Format("%s next %d", 1, 2)},  // integer for a text
        {"<!%d>", Format("%d", "text")},               // text for an integer
        {"<!%f>", Format("%f", 3)},                    // integer for a float
        {"<!%c>", Format("%c", 1.5)},
        {"<!%n>", Format("%n", 1)},  // never stores anything
        {"<!%p>", Format("%p", 1)},
        {"<!%y> 1", Format("%y %d", 1, 5)},  // unknown conversion uses nothing
        {"end <!%>", Format("end %")},
        {"<!%-5>", Format("%-5")},
        {"<?%*d>", Format("%*d")},
        {"<!%*d> x", Format("%*d %s", "w", 3, "x")},  // bad '*' still uses up its value
        {"only", Format("only", 1, "extra", 2.0)},    // extra arguments are ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(FormatChecked, CutsToTheBufferAndTerminates) {
    const FormatArg args[] = {FormatArg("abcdefghij"), FormatArg(123456)};
    char out[8];
    EXPECT_EQ(FormatChecked(out, sizeof out, "%s %d", args, 2), 7u);
    EXPECT_STREQ(out, "abcdefg");

    char big[64];
    EXPECT_EQ(FormatChecked(big, sizeof big, "%99999999d|", args + 1, 1),
              63u);  // huge width: clamped, cut
    EXPECT_EQ(std::string(big).size(), 63u);

    char one[1] = {'x'};
    EXPECT_EQ(FormatChecked(one, sizeof one, "%s", args, 1), 0u);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(FormatChecked(big, sizeof big, nullptr, args, 1), 0u);
    EXPECT_STREQ(big, "");
}

TEST(FormatChecked, NameFieldsAreReadWithinTheirWidth) {
    const char full[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                           'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
    EXPECT_EQ(Format("<%s>", NameText(full)), "<ABCDEFGHIJKLMNOP>");
    const char shortname[16] = "CHART1";
    EXPECT_EQ(Format("<%s>", NameText(shortname)), "<CHART1>");

    const unsigned char id[16] = {'d', 'i', 's', 'p', 0x01, 0xFF, '7', 0, 'x', 'x'};
    EXPECT_EQ(Format("<%s>", ClientIdText(id)), "<disp??7>");
    const unsigned char full_id[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                       '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    EXPECT_EQ(Format("<%s>", ClientIdText(full_id)), "<0123456789abcdef>");
}

TEST(FormatChecked, CharArraysAreReadWithinTheirSize) {
    // What PrintMessage and DebugPrint do with each argument.
    const char full[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                           'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
    const char after[4] = {'X', 'Y', 'Z', '\0'};  // a neighbour the full field must not run into
    (void)after;
    const FormatArg args[] = {ToFormatArg(full), ToFormatArg("OFF"), ToFormatArg(7)};
    char out[64];
    FormatChecked(out, sizeof out, "%s %s %d", args, 3);
    EXPECT_STREQ(out, "ABCDEFGHIJKLMNOP OFF 7");
}

}  // namespace
}  // namespace duoplot
