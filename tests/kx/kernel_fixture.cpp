// kernel_fixture.cpp - starting and stopping the kernel for a test.
#include "kernel_fixture.h"

#include <unistd.h>

#include <climits>

namespace kxtest {

bool StartKernel(BackendKind backend, const KernelSetup& setup) {
    if (backend != BackendKind::Inproc) {
        ADD_FAILURE() << "backend not available";
        return false;
    }
    if (kx_inproc_start(setup.counts, setup.mailbox_limit) != 0) {
        ADD_FAILURE() << "kx_inproc_start failed";
        return false;
    }
    for (const auto& [name, value] : setup.variables)
        EXPECT_EQ(kx_inproc_set_variable(name.c_str(), value.c_str()), 0);
    for (const TaskSetup& t : setup.tasks)
        EXPECT_EQ(kx_inproc_set_task(t.name.c_str(), t.options.c_str(), t.status_tag, t.message_tag), 0);
    return true;
}

void StopKernel(BackendKind backend) {
    if (backend == BackendKind::Inproc) kx_inproc_stop();
}

std::string TestProgramDirectory() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

std::string BackendName(const ::testing::TestParamInfo<BackendKind>& info) {
    return info.param == BackendKind::Inproc ? "Inproc" : "Daemon";
}

}  // namespace kxtest
