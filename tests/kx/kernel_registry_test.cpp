// The task registry, options, task information and platform variables,
// against every backend.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon_process.h"
#include "kernel_fixture.h"

namespace kxtest {
namespace {

using RegistryTest = KernelTest;

// Follows one name through register, exit and register again. While the first holder lives, a
// second registration under the name gets -1; after rt_exit the name can be taken again, but under
// a different id, so calls with the old id keep failing.
TEST_P(RegistryTest, NamesAreUniqueAndFreedOnExit) {
    int16_t a = Register("DUOPLOT");
    ASSERT_GT(a, 0);
    EXPECT_EQ(Register("DUOPLOT"), -1);
    // A refused registration yields no id, so its error is read under -1.
    EXPECT_EQ(rt_errno(-1), KX_ENOTASK);
    EXPECT_EQ(rt_find_task(a, "DUOPLOT"), a);
    EXPECT_EQ(rt_find_task(a, "GRAPH"), -1);
    EXPECT_EQ(rt_errno(a), KX_ENOTASK);

    ASSERT_EQ(rt_exit(a), 0);
    // The only task has just ended, so the lookup is made with -1 as the caller.
    EXPECT_EQ(rt_find_task(-1, "DUOPLOT"), -1);
    EXPECT_EQ(rt_exit(a), -1);
    EXPECT_EQ(rt_errno(a), KX_EUNREGISTERED);
    int16_t b = Register("DUOPLOT");
    ASSERT_GT(b, 0);
    EXPECT_NE(b, a) << "a stale id never names the new task";
    int32_t v = 1;
    TagRef t = Tag(KX_LONG, 0);
    EXPECT_EQ(rt_write(a, &t, 1, &v), -1);
    EXPECT_EQ(rt_errno(a), KX_EUNREGISTERED);
    EXPECT_EQ(rt_test_stop(a), 1) << "a task that is not registered must stop";
    EXPECT_EQ(rt_test_stop(b), 0);
}

TEST_P(RegistryTest, BadNamesAreRefusedWith32) {
    // The last entry has 32 characters, one more than the longest name accepted; the 31-character
    // name after the loop checks the other side of that limit.
    const char* bad[] = {nullptr, "", "A_NAME_OF_THIRTY_TWO_CHARACTERS_"};
    for (const char* name : bad) {
        SCOPED_TRACE(name ? name : "(null)");
        EXPECT_EQ(rt_register(name, "d", nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(rt_errno(-1), KX_EBADARG);
    }
    EXPECT_GT(rt_register("A_NAME_OF_THIRTY_ONE_CHARACTERS", nullptr, nullptr, nullptr, nullptr),
              0);
}

// BYSTANDER shows that an oversized text harms at most its own call. rt_test_stop gives 1 for a
// task that is not registered and also when the kernel is gone, so each 0 for BYSTANDER proves
// that it is still registered and its kernel still answers.
TEST_P(RegistryTest, OverlongTextsAreCutOrRefusedAndTheOtherTasksGoOn) {
    int16_t bystander = Register("BYSTANDER");
    ASSERT_GT(bystander, 0);
    const std::string huge(5000, 'x');
    const char* h = huge.c_str();
    struct Case {
        const char* what;
        const char* name;
        const char* description;
        const char* text;  // KXNAME, KXDOMAIN and KXUSER
        // Only the sign counts: 1 stands for whatever positive id the registration returns.
        int16_t result;    // > 0: registered
    };
    const Case cases[] = {
        {"overlong description and platform texts", "LONGTEXTS", h, h, 1},
        {"overlong name", h, "d", "n", -1},
        {"overlong everything", h, h, h, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int16_t id = rt_register(c.name, c.description, c.text, c.text, c.text);
        if (c.result > 0) {
            EXPECT_GT(id, 0);
            EXPECT_EQ(rt_exit(id), 0);
        } else {
            EXPECT_EQ(id, -1);
            EXPECT_EQ(rt_errno(-1), KX_EBADARG);
        }
        EXPECT_EQ(rt_test_stop(bystander), 0) << "the process keeps its kernel";
        // A lookup treats the 5000-character name as one that no task has (KX_ENOTASK), whereas
        // registering it is refused as a bad argument.
        EXPECT_EQ(rt_find_task(-1, h), -1);
        EXPECT_EQ(rt_errno(-1), KX_ENOTASK);
        char buffer[8];
        EXPECT_EQ(rt_get_env(h, buffer, sizeof buffer), nullptr);
        EXPECT_EQ(rt_request_stop(-1, h), -1);
        EXPECT_EQ(rt_test_stop(bystander), 0);
    }
}

TEST_P(RegistryTest, FullRegistryRefusesWith2) {
    std::vector<int16_t> ids;
    // Registers T0, T1 and so on until the kernel refuses, so the test needs no exact capacity,
    // only at least 64 places. The bound of 10000 ends the loop should no refusal come.
    for (int i = 0;; ++i) {
        const std::string name = std::string("T").append(std::to_string(i));
        int16_t id = Register(name.c_str());
        if (id < 0) {
            EXPECT_EQ(rt_errno(-1), KX_ENOROOM);
            break;
        }
        ids.push_back(id);
        ASSERT_LT(i, 10000);
    }
    EXPECT_GE(ids.size(), 64u);
    // One exit must free a place that a task of another name can use.
    ASSERT_EQ(rt_exit(ids.back()), 0);
    EXPECT_GT(Register("AGAIN"), 0);
}

TEST_P(RegistryTest, TaskInfoAndOptionsFromTheTaskEntry) {
    KernelSetup setup;
    setup.variables = {{"KXAPP", "/srv/plant"}, {"KXDOMAIN", "D2"}};
    setup.tasks = {{"DUOPLOT", "-d2 -p1", Tag(KX_LONG, 10), Tag(KX_MESSAGE, 5)}};
    Restart(setup);
    int16_t duoplot = Register("DUOPLOT");
    // BARE has no entry in setup.tasks, so it shows the values of a task without one: KX_NO_TAG in
    // both tags and empty options.
    int16_t bare = Register("BARE");
    ASSERT_GT(duoplot, 0);

    TaskInfo info;
    // The fill makes a field that the call leaves unwritten show up as wrong instead of passing as
    // a zero.
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(rt_get_task_info(duoplot, &info), 0);
    EXPECT_EQ(info.status_tag.type, KX_LONG);
    EXPECT_EQ(info.status_tag.index, 10);
    EXPECT_EQ(info.message_tag.type, KX_MESSAGE);
    EXPECT_EQ(info.message_tag.index, 5);
    EXPECT_STREQ(info.options, "-d2 -p1");
    EXPECT_STREQ(info.app_directory, "/srv/plant");
    char options[128];
    // No byte is zero beforehand, so the end of the 7-character text must be written by the call
    // itself.
    std::memset(options, 'x', sizeof options);
    ASSERT_EQ(rt_get_options(duoplot, options), 0);
    EXPECT_STREQ(options, "-d2 -p1");

    // Another task's record, filled for a tool.
    ASSERT_EQ(rt_get_task_info(bare, &info), 0);
    // info still holds DUOPLOT's record here, so these checks also prove that the earlier values
    // are overwritten.
    EXPECT_EQ(info.status_tag.type, KX_NO_TAG);
    EXPECT_EQ(info.status_tag.index, KX_NO_TAG);
    EXPECT_EQ(info.message_tag.type, KX_NO_TAG);
    EXPECT_EQ(info.message_tag.index, KX_NO_TAG);
    EXPECT_STREQ(info.options, "");
    ASSERT_EQ(rt_get_options(bare, options), 0);
    EXPECT_STREQ(options, "");
    EXPECT_FALSE(std::string(info.program_directory).empty());

    EXPECT_EQ(rt_get_task_info(0x7F00, &info), -1);
    EXPECT_EQ(rt_errno(-1), KX_EUNREGISTERED);
}

TEST_P(RegistryTest, ProgramDirectoryIsTheKernelsProgramDirectory) {
    int16_t id = Register("T");
    TaskInfo info{};
    ASSERT_EQ(rt_get_task_info(id, &info), 0);
    // In-process the running program's directory, else the daemon's.
    std::string dir = TestProgramDirectory();
    if (GetParam() == BackendKind::Daemon) {
        dir = DaemonProcess::Program();
        // Drops the program name: "<build>/bin/kxkernel" becomes "<build>/bin".
        dir = dir.substr(0, dir.rfind('/'));
    }
    // The record keeps at most 63 characters of the path, so the expected path is cut alike; of an
    // 80-character path the first 63 are compared.
    EXPECT_EQ(std::string(info.program_directory), dir.substr(0, 63));
}

TEST_P(RegistryTest, OptionTextIsCutTo127Characters) {
    KernelSetup setup;
    setup.tasks = {
        {"LONG", std::string(200, 'o'), Tag(KX_NO_TAG, KX_NO_TAG), Tag(KX_NO_TAG, KX_NO_TAG)}};
    // Must come before Restart, which would fail the test when the daemon does not come up with
    // this setup.
    if (GetParam() == BackendKind::Daemon) GTEST_SKIP() << "the platform file refuses it";
    Restart(setup);
    int16_t id = Register("LONG");
    // Room for the 127 characters kept of the 200, and the terminator.
    char options[128];
    ASSERT_EQ(rt_get_options(id, options), 0);
    EXPECT_EQ(std::string(options), std::string(127, 'o'));
}

TEST_P(RegistryTest, PlatformVariables) {
    KernelSetup setup;
    setup.variables = {{"KXNAME", "LINE1"}, {"KXUSER", "op"}};
    Restart(setup);
    char buffer[16];
    EXPECT_EQ(rt_get_env("KXNAME", buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, "LINE1");
    EXPECT_EQ(rt_get_env("KXNONE", buffer, sizeof buffer), nullptr);
    // Three bytes hold "LI" and the terminator. A cut value still counts as found: the call
    // returns the buffer, not nullptr.
    char small[3];
    EXPECT_EQ(rt_get_env("KXNAME", small, sizeof small), small);
    EXPECT_STREQ(small, "LI");
    // KXUSER is set, but a size of 0 leaves no room even for the terminator, so this is a bad
    // argument and not a missing variable.
    EXPECT_EQ(rt_get_env("KXUSER", buffer, 0), nullptr);
    EXPECT_EQ(rt_errno(-1), KX_EBADARG);
}

TEST_P(RegistryTest, OneProcessMayRegisterSeveralTasks) {
    int16_t a = Register("A");
    int16_t b = Register("B");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_NE(a, b);
    // The request is addressed by task name, so A, in the same process, must not see it.
    ASSERT_EQ(rt_request_stop(a, "B"), 0);
    EXPECT_EQ(rt_test_stop(a), 0);
    EXPECT_EQ(rt_test_stop(b), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, RegistryTest,
                         ::testing::Values(BackendKind::Inproc, BackendKind::Daemon), BackendName);

// Uses no fixture: the test starts and stops its own in-process database, and stops it while T is
// still registered.
TEST(KernelLifecycle, CallsWithoutAKernelFailWith31) {
    uint32_t counts[6] = {1, 1, 1, 1, 1, 1};
    ASSERT_EQ(kx_inproc_start(counts, 0), 0);
    EXPECT_EQ(kx_inproc_start(counts, 0), -1) << "one database at a time";
    int16_t id = rt_register("T", "", "", "", "");
    ASSERT_GT(id, 0);
    ASSERT_EQ(kx_inproc_stop(), 0);
    EXPECT_EQ(rt_register("T", "", "", "", ""), -1);
    EXPECT_EQ(rt_errno(-1), KX_EUNREACHABLE);
    // Without a kernel the answer is 1, so a task that polls for its stop ends instead of running
    // on.
    EXPECT_EQ(rt_test_stop(id), 1);
    // Tag indexes are 16 bits wide and reach 65535, so 70000 tags of one type could not all be
    // addressed.
    uint32_t too_many[6] = {70000, 1, 1, 1, 1, 1};
    EXPECT_EQ(kx_inproc_start(too_many, 0), -1);
    // The refused start left no database behind, so there is nothing to stop.
    EXPECT_EQ(kx_inproc_stop(), -1);
}

TEST(KernelLifecycle, NoDaemonMeansRegisterFailsWith31) {
    ASSERT_EQ(kx_client_reset(), 0);
    testsupport::TempDir tmp("kxkernel-none-");
    const std::string dir = tmp.path();
    // The directory is fresh and nothing creates this socket, so a connection cannot succeed.
    setenv("KXKERNEL_SOCKET", (dir + "/absent.sock").c_str(), 1);
    EXPECT_EQ(rt_register("T", "", "", "", ""), -1);
    EXPECT_EQ(rt_errno(-1), KX_EUNREACHABLE);
    char buffer[8];
    EXPECT_EQ(rt_get_env("KXAPP", buffer, sizeof buffer), nullptr);
    EXPECT_EQ(rt_test_stop(1), 1);
    // The environment belongs to the whole process; left set, the path would carry over into tests
    // that run later.
    unsetenv("KXKERNEL_SOCKET");
    EXPECT_EQ(rt_register("T", "", "", "", ""), -1);
    EXPECT_EQ(rt_errno(-1), KX_EUNREACHABLE);
}

}  // namespace
}  // namespace kxtest
