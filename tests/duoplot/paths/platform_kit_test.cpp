// The platform kit: bounded formatted print and directory path creation.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "paths/platform_kit.h"
#include "temp_dir.h"

namespace duoplot {
namespace {

// Checks that the bounded print stays within its room while reporting the full length, and that
// directory creation copes with existing levels, doubled separators and files in the way.
TEST(PlatformKit, BoundedPrintCutsAndTerminates) {
    struct Case {
        std::size_t room;
        const char* expected;
    };
    // The full text has 15 characters. Room 8 keeps seven of them and the terminator; room 1 keeps
    // only the terminator.
    constexpr Case cases[] = {{32, "ct/global-42.ct"}, {8, "ct/glob"}, {1, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        char out[40];
        std::memset(out, '#', sizeof out);
        int length = BoundedPrint(out, c.room, "%s/global-%d.ct", "ct", 42);
        // The length is that of the uncut text, so a result not below the room tells the caller
        // that text was lost.
        EXPECT_EQ(length, 15);
        EXPECT_STREQ(out, c.expected);
        EXPECT_EQ(out[c.room], '#');
    }
    // With no room a null buffer is allowed, which serves to measure.
    EXPECT_EQ(BoundedPrint(nullptr, 0, "%d", 12345), 5);
}

TEST(PlatformKit, MakeDirectoryPathCreatesEveryLevel) {
    testsupport::TempDir tmp("kit-");
    const std::filesystem::path root = std::filesystem::path(tmp.path()) / "root";
    const std::string deep = (root / "a" / "b" / "c").string();
    EXPECT_EQ(MakeDirectoryPath(deep.c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_EQ(MakeDirectoryPath((deep + "/").c_str()), 0);          // exists already
    EXPECT_EQ(MakeDirectoryPath((root.string() + "//a//d").c_str()), 0);  // doubled separators
    EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "d"));
    // A regular file blocks creation both below it and at its own path.
    std::ofstream(root / "file") << "x";
    EXPECT_EQ(MakeDirectoryPath((root / "file" / "sub").string().c_str()), -1);
    EXPECT_EQ(MakeDirectoryPath((root / "file").string().c_str()), -1);
    EXPECT_EQ(MakeDirectoryPath(""), -1);
}

}  // namespace
}  // namespace duoplot
