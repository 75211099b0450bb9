// The tools' text helpers: UTF-8 is taken only well-formed (no overlong
// form, surrogate, value past U+10FFFF or cut sequence); the edit distance
// counts the letters to change, insert or remove.
// test-link: kxtext
#include <gtest/gtest.h>

#include <string>

#include "edit_distance.h"
#include "utf8_text.h"

namespace {

TEST(Utf8Text, TakesWellFormedTextOnly) {
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII", "pump 1", true},
        {"two bytes", "V\xC3\xA9", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"four bytes", "\xF0\x9D\x84\x9E", true},
        {"the last code point", "\xF4\x8F\xBF\xBF", true},
        {"lone continuation", "a\x80", false},
        {"cut two-byte sequence", "a\xC3", false},
        {"cut three-byte sequence", "\xE2\x82", false},
        {"bad continuation", "\xC3\x41", false},
        {"overlong two bytes", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
    };
    for (const Case& c : cases) EXPECT_EQ(kx::ValidUtf8(c.text), c.valid) << c.what;
}

TEST(EditDistance, CountsChangesInsertionsAndRemovals) {
    EXPECT_EQ(kx::EditDistance("", "abc"), 3u);
    EXPECT_EQ(kx::EditDistance("abc", "abc"), 0u);
    EXPECT_EQ(kx::EditDistance("kitten", "sitting"), 3u);
    EXPECT_EQ(kx::EditDistance("length", "lenght"), 2u);
    EXPECT_EQ(kx::EditDistance("triger", "trigger"), 1u);
}

}  // namespace
