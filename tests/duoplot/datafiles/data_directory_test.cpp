// The task's own directory, made when the graphics link opens, is the
// directory the data file names land in, in every notation of KXAPP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "datafiles/data_file_name.h"
#include "engine/graphics_link.h"
#include "frame/task.h"
#include "loader_fixture.h"

namespace duoplot::test {
namespace {

namespace fs = std::filesystem;

// Checks that opening a graphics link makes the same data directory that data file names are later
// built in, however the application directory is written. The fixture moves the process into the
// test's folder and puts the old working directory back afterwards. Each pass writes one notation
// into the shared g_task, reopens the link, builds a name and looks for that name's parent
// directory on disk.
class DataDirectoryTest : public LoaderFixture {
protected:
    void SetUp() override {
        LoaderFixture::SetUp();
        char here[4096];
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        before_ = here;
        // Whatever a relative path creates stays inside the test's folder.
        ASSERT_EQ(::chdir(AppDir().c_str()), 0);
    }
    void TearDown() override {
        CloseGraphicsLink(link);
        // The working directory belongs to the whole process, so leaving it changed would affect
        // later tests.
        EXPECT_EQ(::chdir(before_.c_str()), 0);
        LoaderFixture::TearDown();
    }
    GraphicsLink link{};
    std::string before_;
};

TEST_F(DataDirectoryTest, StartUpMakesTheDirectoryOfTheDataFilesInEveryNotation) {
    const std::string root = AppDir();  // absolute, '/' separated
    std::string backslashed = root;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    // Dropping the leading '/' avoids an empty first level: "/tmp/t" becomes "tmp.t", and the
    // bracket case then reads "[tmp.t.a4]".
    std::string dotted = root.substr(1);
    std::replace(dotted.begin(), dotted.end(), '/', '.');
    struct Case {
        const char* what;
        std::string app;
    };
    // The final folders differ, so a directory left by one notation cannot satisfy the check of
    // another.
    const Case cases[] = {
        {"plain", root + "/a1"},
        {"device", "C:" + root + "/a2"},
        {"device with backslashes", "C:" + backslashed + "\\a3"},
        {"bracket", "[" + dotted + ".a4]"},
        {"device and bracket", "D:[" + dotted + ".a5]"},
        {"relative", "a6"},
        {"relative with levels", "./a7/../a8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + (": " + c.app));
        if (c.what == std::string("bracket") && root.find('.') != std::string::npos) continue;
        // Strictly less leaves room for a terminating zero, which the memset supplies.
        ASSERT_LT(c.app.size(), sizeof g_task.info.app_directory);
        std::memset(g_task.info.app_directory, 0, sizeof g_task.info.app_directory);
        std::memcpy(g_task.info.app_directory, c.app.data(), c.app.size());
        CloseGraphicsLink(link);
        ASSERT_EQ(OpenGraphicsLink(link, g_task, TASK_MAILBOX, LINK_SLOTS), 0);

        char name[128];
        ASSERT_EQ(BuildDataFileName(g_task, name, "p.dat", TagRef{KX_NO_TAG, KX_NO_TAG}), 0);
        const fs::path data_dir = fs::path(name).parent_path();
        EXPECT_TRUE(fs::is_directory(data_dir)) << data_dir;
        // Searching from position 0 makes rfind a prefix test, and the added '/' rejects a sibling
        // such as root + "x".
        EXPECT_EQ(data_dir.string().rfind(root + "/", 0), 0u) << data_dir;
        EXPECT_EQ(data_dir.filename(), "DUOPLOT");
        // The third parent counts from DUOPLOT: in "plant/b/c/DUOPLOT" the steps give c, b, then
        // plant.
        EXPECT_EQ(data_dir.parent_path().parent_path().parent_path().filename(), "plant");
    }
    // Nothing was made under a device or bracket text taken as a folder name.
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_EQ(entry.path().filename().string().find_first_of(":[\\"), std::string::npos)
            << entry.path();
}

}  // namespace
}  // namespace duoplot::test
