// The OS layer's one directory creation, and what each of its callers makes of it.
#include "frame/os_layer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "paths/platform_kit.h"
#include "temp_dir.h"

namespace duoplot {
namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class OsLayerTest : public ::testing::Test {
protected:
    void SetUp() override { mask_ = ::umask(0); }  // the modes asked for show as they are
    void TearDown() override {
        ::umask(mask_);
        OsRestoreDefaults();
    }
    testsupport::TempDir tmp_{"os-"};
    mode_t mask_ = 0;
};

TEST_F(OsLayerTest, MakeDirectoryTellsCreatedExistingAndFailed) {
    const std::string root = tmp_.path();
    std::ofstream(root + "/file") << "x";
    struct Case {
        const char* what;
        std::string path;
        unsigned mode;
        int answer;
    };
    const Case cases[] = {
        {"created", root + "/a", 0750, 0},
        {"exists already as a directory", root + "/a", 0700, 1},
        {"a file in the way", root + "/file", 0755, -1},
        {"no parent", root + "/missing/b", 0755, -1},
        {"below a file", root + "/file/b", 0755, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(g_os.make_directory(c.path.c_str(), c.mode), c.answer);
    }
    EXPECT_EQ(ModeOf(root + "/a"), 0750u);  // kept from its creation
}

TEST_F(OsLayerTest, DirectoryPathsAreMadeWithTheModeOfTheirCaller) {
    const std::string root = tmp_.path();
    // The data directory's levels are made 0777 (less the umask); an existing
    // level is no failure.
    ASSERT_EQ(g_os.make_directory((root + "/x").c_str(), 0700), 0);
    EXPECT_EQ(MakeDirectoryPath((root + "/x/y/z").c_str()), 0);
    EXPECT_EQ(ModeOf(root + "/x"), 0700u);
    EXPECT_EQ(ModeOf(root + "/x/y"), 0777u);
    EXPECT_EQ(ModeOf(root + "/x/y/z"), 0777u);
    // A replaced entry is what MakeDirectoryPath goes through.
    g_os.make_directory = [](const char*, unsigned) { return -1; };
    EXPECT_EQ(MakeDirectoryPath((root + "/x/y/z").c_str()), -1);
}

}  // namespace
}  // namespace duoplot
