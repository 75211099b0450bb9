// kernel_fixture.cpp - starting and stopping the kernel for a test: the
// in-process database, or a real kxkernel daemon on a socket in a temporary
// directory.
#include "kernel_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon_process.h"

namespace kxtest {

namespace {

// Brings a kernel up or down behind one BackendKind switch. For the daemon, PlatformText renders
// the setup as configuration text, the process starts on it, and its socket path goes into the
// environment before the client is reset; in-process, the same setup is applied by kx_inproc
// calls. g_daemon carries the daemon from StartKernel to StopKernel, so each daemon start needs a
// stop before the next. The remaining helpers watch threads and locate the test program.
DaemonProcess* g_daemon = nullptr;

std::string TagText(TagRef t) {
    return std::to_string(t.type) + ":" + std::to_string(t.index);
}

std::string PlatformText(const KernelSetup& setup) {
    // Runs parallel to setup.counts, so both must keep one order: index 3 pairs "message" with the
    // default count 8 and gives the line message = 8.
    static const char* kTypes[6] = {"digital", "analog", "float", "message", "long", "mailbox"};
    std::string s = "[variables]\n";
    for (const auto& [name, value] : setup.variables) s += name + " = \"" + value + "\"\n";
    s += "[tags]\n";
    for (int t = 0; t < 6; ++t)
        s += std::string(kTypes[t]) + " = " + std::to_string(setup.counts[t]) + "\n";
    s += "[kernel]\nmailbox_limit = " + std::to_string(setup.mailbox_limit) + "\n";
    for (const TaskSetup& t : setup.tasks) {
        s += "[tasks." + t.name + "]\n";
        s += "options = \"" + t.options + "\"\n";
        // KX_NO_TAG stands for no tag, so the key is left out instead of being written with a
        // meaningless number.
        if (t.status_tag.type != KX_NO_TAG) s += "status_tag = \"" + TagText(t.status_tag) + "\"\n";
        if (t.message_tag.type != KX_NO_TAG)
            s += "message_tag = \"" + TagText(t.message_tag) + "\"\n";
    }
    return s;
}

}  // namespace

bool StartKernel(BackendKind backend, const KernelSetup& setup) {
    if (backend == BackendKind::Daemon) {
        g_daemon = new DaemonProcess();
        // On failure g_daemon stays set: its log is read here, and StopKernel still frees it.
        if (!g_daemon->Start(PlatformText(setup))) {
            ADD_FAILURE() << "kxkernel did not come up: " << g_daemon->log();
            return false;
        }
        setenv("KXKERNEL_SOCKET", g_daemon->socket_path().c_str(), 1);
        EXPECT_EQ(kx_client_reset(), 0);
        return true;
    }
    if (kx_inproc_start(setup.counts, setup.mailbox_limit) != 0) {
        ADD_FAILURE() << "kx_inproc_start failed";
        return false;
    }
    for (const auto& [name, value] : setup.variables)
        EXPECT_EQ(kx_inproc_set_variable(name.c_str(), value.c_str()), 0);
    for (const TaskSetup& t : setup.tasks)
        EXPECT_EQ(
            kx_inproc_set_task(t.name.c_str(), t.options.c_str(), t.status_tag, t.message_tag), 0);
    return true;
}

void StopKernel(BackendKind backend) {
    if (backend == BackendKind::Inproc) {
        kx_inproc_stop();
        return;
    }
    kx_client_reset();
    if (g_daemon) {
        // Without a live pid there is no exit status to check, but the object is still deleted
        // below.
        if (g_daemon->pid() > 0) {
            EXPECT_EQ(g_daemon->Stop(), 0) << g_daemon->log();
        }
        delete g_daemon;
        g_daemon = nullptr;
    }
}

void LoseKernel(BackendKind backend) {
    if (backend == BackendKind::Inproc)
        kx_inproc_stop();
    else if (g_daemon)
        g_daemon->Kill();
}

bool ThreadAsleep(int tid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A thread name may itself hold a ')', so the search runs from the end: in "12 (a) b) S 1"
        // the last ')' is followed by a space and then S.
        const auto close = stat.rfind(')');  // the state follows the name
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

int CurrentThreadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

std::string TestProgramDirectory() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    // readlink writes no terminating zero, so the string is built from the returned length.
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

std::string BackendName(const ::testing::TestParamInfo<BackendKind>& info) {
    return info.param == BackendKind::Inproc ? "Inproc" : "Daemon";
}

}  // namespace kxtest
