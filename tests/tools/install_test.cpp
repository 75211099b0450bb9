// The installed programs on their own: `cmake --install` into a temporary
// prefix and the Debian package unpacked into a temporary root each run the
// demo platform from their own share/duoplot/examples (viewer on a free
// port, state in a temporary folder, PATH without the build), with the
// kernel library and the catalogues of the installation, and draw its
// charts; a task built outside this tree against the installed header and
// library (CMake package and pkg-config) works on that platform. An
// installation whose source and build trees were deleted before it runs
// shows that no program reaches back into either.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include "std_regex.h"  // before any other inclusion of <regex>
#include <thread>

#include "foreign_loaders.h"
#include "kxplatform_fixture.h"
#include "viewer_client.h"

namespace {

using namespace platform_test;
namespace fs = std::filesystem;

constexpr auto kLong = std::chrono::milliseconds(240000);

// A tiny task: registers, writes 42 into analog tag 1:200, deregisters.
constexpr const char* kTinyTask = R"(#include <stdio.h>
#include "kxkernel.h"
int main(void) {
    TagRef tag = {KX_ANALOG, 200};
    int16_t value = 42;
    int16_t id = rt_register("TINY", "out-of-tree task", NULL, NULL, NULL);
    if (id < 0) { fprintf(stderr, "register: %d\n", rt_errno(id)); return 1; }
    if (rt_write(id, &tag, 1, &value) != 0) { fprintf(stderr, "write: %d\n", rt_errno(id)); return 1; }
    rt_exit(id);
    return 0;
}
)";

// PROGRAM as found on PATH (the test's programs are started without a search).
std::string Which(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (access((d + "/" + program).c_str(), X_OK) == 0) return d + "/" + program;
    return program;
}

// The pid of PROGRAM among the children of PARENT, or -1.
pid_t ChildRunning(pid_t parent, const std::string& program) {
    std::istringstream children(ReadFile("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                                         "/children"));
    for (pid_t pid; children >> pid;) {
        const std::string command = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string argv0 = command.substr(0, command.find('\0'));
        if (fs::path(argv0).filename() == program) return pid;
    }
    return -1;
}

const std::vector<std::string> kBareEnv = {"PATH=/usr/bin:/bin", "KXKERNEL_SOCKET=", "KXPLATFORM=", "KXPATH="};

// The installation's demo platform copied to DEMO (viewer on a free port),
// its charts compiled into STATE/app/demo/ct by the installed ctbuild.
void PrepareDemo(const std::string& bin, const std::string& share, const std::string& demo, const std::string& state) {
    fs::create_directories(fs::path(demo).parent_path());
    fs::copy(share + "/examples/demo", demo, fs::copy_options::recursive);
    std::string platform = ReadFile(demo + "/platform.toml");
    const std::string port = "\"--port\", \"8180\"";
    ASSERT_NE(platform.find(port), std::string::npos);
    platform.replace(platform.find(port), port.size(), "\"--port\", \"0\"");
    WriteFile(demo + "/platform.toml", platform);
    fs::create_directories(state + "/app/demo/ct");
    const Result charts = RunProgram({bin + "/ctbuild", demo + "/charts.toml", state + "/app/demo/ct", "--platform",
                                      demo + "/platform.toml"},
                                     kBareEnv);
    ASSERT_EQ(charts.code, 0) << charts.output << charts.errors;
}

// The furnace chart of the running demo drawn to a display opened through
// the viewer (its first complete frame), and its drawn tag, which the chart
// server writes once the frame went out, read with the installed kxctl.
void ExpectTheFurnaceDrawn(const std::string& bin, const std::string& demo, const std::string& state,
                           const std::string& socket) {
    const std::string url = ReadFile(state + "/run/viewer.url");
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
    const std::string display = viewer_client::OpenDisplay(port, 1);
    ASSERT_FALSE(display.empty());
    const nlohmann::json frame = viewer_client::WaitForFrame(port, display, 20s);
    ASSERT_TRUE(frame.is_object());
    EXPECT_EQ(frame["view"], "FURNACE");
    std::string last;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        const Result read = RunProgram({bin + "/kxctl", "--platform", demo, "--json", "read", "furnace.drawn"}, {socket});
        last = read.output + read.errors;
        const nlohmann::json values = nlohmann::json::parse(read.output, nullptr, false);
        if (read.code == 0 && values.is_array() && values.size() == 1 && values[0]["value"] == 1) return;
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "furnace.drawn did not become 1: " << last;
}

// Runs the demo of the installation whose programs are in BIN and whose
// shared files are in SHARE, in DIR; checks what it loads, that it draws,
// and (with BUILD_TASKS) that tasks built against the installed header and
// library work on it.
void RunInstalledDemo(const TempDir& dir, const std::string& bin, const std::string& share,
                      const std::string& prefix, bool build_tasks = true) {
    const std::string demo = dir / "demo", state = dir / "state";
    PrepareDemo(bin, share, demo, state);
    if (testing::Test::HasFatalFailure()) return;
    Process platform_process({bin + "/kxplatform", demo, "--state-dir", state}, kBareEnv);
    ASSERT_TRUE(platform_process.WaitForOutput("kxplatform: platform running", 30s)) << platform_process.output();
    ASSERT_TRUE(platform_process.WaitForOutput("chart server announced itself", 30s)) << platform_process.output();
    // The chart server's texts come from the installed catalogues, its
    // kernel library from the installation.
    EXPECT_TRUE(platform_process.WaitForOutput("Task running", 10s)) << platform_process.output();
    const pid_t server = ChildRunning(platform_process.pid(), "duoplot");
    ASSERT_GT(server, 0);
    const std::string maps = ReadFile("/proc/" + std::to_string(server) + "/maps");
    EXPECT_NE(maps.find(prefix + "/lib/libkxkernel.so.1"), std::string::npos) << maps;
    EXPECT_EQ(maps.find(DUOPLOT_BINARY_DIR), std::string::npos) << maps;
    const std::string environ_text = ReadFile("/proc/" + std::to_string(server) + "/environ");
    EXPECT_NE(environ_text.find("KXPATH=" + demo + "," + share), std::string::npos);
    EXPECT_TRUE(fs::exists(state + "/run/kxkernel.sock"));
    EXPECT_FALSE(fs::exists(demo + "/run"));
    const std::string socket = "KXKERNEL_SOCKET=" + state + "/run/kxkernel.sock";
    ExpectTheFurnaceDrawn(bin, demo, state, socket);
    if (!build_tasks) {
        platform_process.Signal(SIGINT);
        EXPECT_EQ(platform_process.Wait(20s), 0) << platform_process.output();
        return;
    }

    // Out-of-tree tasks against the installed header and library.
    const std::string task = dir / "task";
    fs::create_directories(task);
    WriteFile(task + "/tiny.c", kTinyTask);
    WriteFile(task + "/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.25)\nproject(tiny C)\nfind_package(kxkernel 1 REQUIRED)\n"
              "add_executable(tiny tiny.c)\ntarget_link_libraries(tiny kxkernel::kxkernel)\n");
    const Result configure = RunProgram({Which("cmake"), "-S", task, "-B", task + "/build", "-DCMAKE_PREFIX_PATH=" + prefix},
                                        {}, kLong);
    ASSERT_EQ(configure.code, 0) << configure.output << configure.errors;
    const Result build = RunProgram({Which("cmake"), "--build", task + "/build"}, {}, kLong);
    ASSERT_EQ(build.code, 0) << build.output << build.errors;
    const Result flags = RunProgram({Which("pkg-config"), "--cflags", "--libs", "kxkernel"},
                                    {"PKG_CONFIG_PATH=" + prefix + "/lib/pkgconfig"});
    ASSERT_EQ(flags.code, 0) << flags.errors;
    std::vector<std::string> cc = {Which("cc"), task + "/tiny.c", "-o", task + "/tiny-pc"};
    std::istringstream words(flags.output);
    for (std::string w; words >> w;) cc.push_back(w);
    const Result compiled = RunProgram(cc, {}, kLong);
    ASSERT_EQ(compiled.code, 0) << compiled.errors;
    for (const std::string& tiny : {task + "/build/tiny", task + "/tiny-pc"}) {
        SCOPED_TRACE(tiny);
        const Result ran = RunProgram({tiny}, {socket});
        EXPECT_EQ(ran.code, 0) << ran.errors;
        const Result read = RunProgram({bin + "/kxctl", "--platform", demo, "read", "1:200"}, {socket});
        EXPECT_EQ(read.code, 0) << read.errors;
        EXPECT_NE(read.output.find("42"), std::string::npos) << read.output;
        const std::string ldd = RunProgram({Which("ldd"), tiny}).output;
        std::smatch found;
        ASSERT_TRUE(std::regex_search(ldd, found, std::regex("libkxkernel\\.so\\.1 => (\\S+)"))) << ldd;
        EXPECT_EQ(fs::canonical(found[1].str()).parent_path(), fs::canonical(prefix + "/lib")) << ldd;
    }

    platform_process.Signal(SIGINT);
    EXPECT_EQ(platform_process.Wait(20s), 0) << platform_process.output();
}

TEST(Install, TheInstalledTreeRunsTheDemo) {
    SKIP_UNLESS_FOREIGN_PROGRAMS_LOAD_THE_LIBRARY();
    TempDir dir("install-");
    const std::string prefix = dir / "prefix";
    const Result install = RunProgram({Which("cmake"), "--install", DUOPLOT_BINARY_DIR, "--prefix", prefix}, {}, kLong);
    ASSERT_EQ(install.code, 0) << install.output << install.errors;
    for (const char* file : {"bin/duoplot", "bin/kxkernel", "bin/kxplatform", "bin/kxctl", "bin/kxgraph", "bin/ctbuild",
                             "bin/ctdump", "include/kxkernel.h", "lib/libkxkernel.so.1", "lib/pkgconfig/kxkernel.pc",
                             "lib/cmake/kxkernel/kxkernelConfig.cmake", "share/duoplot/msg/en",
                             "share/doc/duoplot/operations.md", "lib/systemd/system/kxplatform@.service"}) {
        EXPECT_TRUE(fs::exists(prefix + "/" + file)) << file;
    }
    RunInstalledDemo(dir, prefix + "/bin", prefix + "/share/duoplot", prefix);
}

// The parts of this checkout that build and install the demo's programs
// (the MQTT bridge, ctdump, the tests and benchmarks are left out).
const char* const kDemoSources[] = {"CMakeLists.txt", "README.md",       "cmake",           "include",
                                    "src",            "msg",             "examples",        "docs",
                                    "scripts/systemd", "tools/common",   "tools/kxplatform", "tools/kxgraph",
                                    "tools/demofeeder", "tools/ctbuild", "tools/kxctl"};

// Regular files and folders of FROM under TO (no sockets or other special
// files a running demo may have left, no npm folders).
void CopyTree(const fs::path& from, const fs::path& to) {
    if (fs::is_regular_file(from)) {
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to);
        return;
    }
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path target = to / fs::relative(it->path(), from);
        if (it->is_directory() && it->path().filename() == "node_modules") {
            it.disable_recursion_pending();
        } else if (it->is_directory()) {
            fs::create_directories(target);
        } else if (it->is_regular_file()) {
            fs::copy_file(it->path(), target);
        }
    }
}

TEST(Install, TheDemoRunsWithTheSourceAndBuildTreesGone) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "builds and installs a tree of its own without the sanitizers; runs in the normal build";
#endif
    TempDir dir("moved-");
    const std::string source = dir / "source", build = dir / "build", prefix = dir / "prefix";
    for (const char* part : kDemoSources) CopyTree(fs::path(DUOPLOT_SOURCE_DIR) / part, fs::path(source) / part);
    // Unoptimised, so the build takes seconds.
    const Result configure =
        RunProgram({Which("cmake"), "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                    "-DCMAKE_C_FLAGS_DEBUG=-O0", "-DCMAKE_CXX_FLAGS_DEBUG=-O0", "-DDUOPLOT_TESTS=OFF",
                    "-DDUOPLOT_BENCH=OFF", "-DDUOPLOT_FUZZ=OFF", "-DDUOPLOT_SANITIZE=OFF"},
                   {}, kLong);
    ASSERT_EQ(configure.code, 0) << configure.output << configure.errors;
    const Result built = RunProgram({Which("cmake"), "--build", build, "-j", "3"}, {}, kLong);
    ASSERT_EQ(built.code, 0) << built.output << built.errors;
    const Result install = RunProgram({Which("cmake"), "--install", build, "--prefix", prefix}, {}, kLong);
    ASSERT_EQ(install.code, 0) << install.output << install.errors;
    fs::remove_all(source);
    fs::remove_all(build);
    ASSERT_FALSE(fs::exists(source) || fs::exists(build));
    RunInstalledDemo(dir, prefix + "/bin", prefix + "/share/duoplot", prefix, false);
}

TEST(Install, TheDebianPackageRunsTheDemo) {
    SKIP_UNLESS_FOREIGN_PROGRAMS_LOAD_THE_LIBRARY();
    TempDir dir("deb-");
    const Result pack = RunProgram({Which("cpack"), "-G", "DEB", "-B", dir / "pkg", "--config",
                                    std::string(DUOPLOT_BINARY_DIR) + "/CPackConfig.cmake"},
                                   {}, kLong);
    ASSERT_EQ(pack.code, 0) << pack.output << pack.errors;
    std::string deb;
    for (const auto& entry : fs::directory_iterator(dir / "pkg"))
        if (entry.path().extension() == ".deb") deb = entry.path();
    ASSERT_FALSE(deb.empty()) << pack.output;
    const Result info = RunProgram({Which("dpkg-deb"), "--field", deb, "Package", "Depends"});
    EXPECT_NE(info.output.find("Package: duoplot"), std::string::npos) << info.output;
    for (const char* dependency : {"libc6", "libstdc++6"})
        EXPECT_NE(info.output.find(dependency), std::string::npos) << info.output;
    const std::string root = dir / "root";
    ASSERT_EQ(RunProgram({Which("dpkg"), "-x", deb, root}, {}, kLong).code, 0);
    RunInstalledDemo(dir, root + "/usr/bin", root + "/usr/share/duoplot", root + "/usr");
}

TEST(Install, TheServiceUnitVerifiesAndItsCommandRunsThePlatform) {
    TempDir dir("unit-");
    const std::string prefix = dir / "prefix";
    ASSERT_EQ(RunProgram({Which("cmake"), "--install", DUOPLOT_BINARY_DIR, "--prefix", prefix}, {}, kLong).code, 0);
    const std::string text = ReadFile(prefix + "/lib/systemd/system/kxplatform@.service");
    fs::create_directories(dir / "units");
    WriteFile(dir / "units/kxplatform@demo.service", text);
    const Result verify = RunProgram({Which("systemd-analyze"), "verify", dir / "units/kxplatform@demo.service"}, {}, kLong);
    EXPECT_EQ(verify.code, 0) << verify.output << verify.errors;
    EXPECT_EQ(verify.errors, "") << "the unit verifies without a warning";
    for (const char* line : {"DynamicUser=yes", "User=kxplatform", "StateDirectory=kxplatform/%i", "KillMode=mixed",
                             "StandardOutput=journal"}) {
        EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    }

    // Its command line, with /etc and /var/lib inside the test's folder, as
    // systemd runs it: the platform comes up, and SIGTERM to kxplatform
    // alone (KillMode=mixed) stops it cleanly.
    std::smatch exec;
    ASSERT_TRUE(std::regex_search(text, exec, std::regex("\nExecStart=([^\n]*)\n")));
    std::string command = exec[1].str();
    command = std::regex_replace(command, std::regex("%i"), "demo");
    command = std::regex_replace(command, std::regex("/etc/kxplatform/"), dir / "etc/kxplatform/");
    command = std::regex_replace(command, std::regex("/var/lib/kxplatform/"), dir / "var/lib/kxplatform/");
    std::vector<std::string> argv;
    std::istringstream words(command);
    for (std::string w; words >> w;) argv.push_back(w);
    ASSERT_EQ(argv[0], prefix + "/bin/kxplatform");
    PrepareDemo(prefix + "/bin", prefix + "/share/duoplot", dir / "etc/kxplatform/demo", dir / "var/lib/kxplatform/demo");
    if (HasFatalFailure()) return;
    Process service(argv, kBareEnv);
    ASSERT_TRUE(service.WaitForOutput("kxplatform: platform running", 30s)) << service.output();
    ASSERT_TRUE(service.WaitForOutput("Task running", 30s)) << service.output();
    EXPECT_TRUE(fs::exists(dir / "var/lib/kxplatform/demo/run/kxkernel.sock"));
    kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.Wait(30s), 0) << service.output();
    EXPECT_NE(service.output().find("duoplot  | "), std::string::npos);
    EXPECT_EQ(service.output().find("unexpectedly"), std::string::npos) << service.output();
}

}  // namespace
