// kernel_fixture.h - a fresh kernel per test, in-process or through the daemon.
//
// KernelTest is parameterised by the backend, so one suite checks that both
// serve the same semantics. Helpers wrap the C API for brevity.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kxkernel.h"
#include "kxkernel_inproc.h"

namespace kxtest {

enum class BackendKind { Inproc, Daemon };

struct TaskSetup {
    std::string name;
    std::string options;
    TagRef status_tag;
    TagRef message_tag;
};

struct KernelSetup {
    uint32_t counts[6] = {16, 16, 16, 8, 16, 4};
    uint32_t mailbox_limit = 8;
    std::vector<std::pair<std::string, std::string>> variables;
    std::vector<TaskSetup> tasks;
};

// Starts the kernel of SETUP with BACKEND; false (and a test failure) when it
// does not come up.
bool StartKernel(BackendKind backend, const KernelSetup& setup);
void StopKernel(BackendKind backend);
// Takes the kernel away under the running test: the in-process database is
// stopped, the daemon killed. Calls that follow fail with KX_EUNREACHABLE.
void LoseKernel(BackendKind backend);

// True once thread TID of this process sleeps (blocked in the kernel)
// within 5 s: a test's waiter thread is then inside its wait.
bool ThreadAsleep(int tid);
// The calling thread's id, for ThreadAsleep.
int CurrentThreadId();

// The directory of the running test program.
std::string TestProgramDirectory();

class KernelTest : public ::testing::TestWithParam<BackendKind> {
  protected:
    void SetUp() override { ASSERT_TRUE(StartKernel(GetParam(), KernelSetup{})); }
    void TearDown() override { StopKernel(GetParam()); }
    void Restart(const KernelSetup& setup) {
        StopKernel(GetParam());
        ASSERT_TRUE(StartKernel(GetParam(), setup));
    }

    static int16_t Register(const char* name) { return rt_register(name, "test task", "", "", ""); }
};

std::string BackendName(const ::testing::TestParamInfo<BackendKind>& info);

inline TagRef Tag(uint16_t type, uint16_t index) {
    return TagRef{type, index};
}

inline int WriteLong(int16_t id, TagRef t, int32_t v) {
    return rt_write(id, &t, 1, &v);
}
inline int WriteShort(int16_t id, TagRef t, int16_t v) {
    return rt_write(id, &t, 1, &v);
}

// 0 and *index when a tag of TAGS changed for ID, else rt_change_read's result.
inline int ChangedAt(int16_t id, const std::vector<TagRef>& tags, uint32_t* index,
                     void* value = nullptr) {
    alignas(8) uint8_t scratch[24];
    *index = 0;
    return rt_change_read(id, tags.data(), static_cast<uint32_t>(tags.size()), index,
                          value ? value : scratch);
}

inline int Post(int16_t id, TagRef mailbox, uint16_t type, const std::string& data) {
    MailboxHeader h{};
    h.data = const_cast<char*>(data.data());
    h.data_length = static_cast<uint16_t>(data.size());
    h.type = type;
    h.reply = TagRef{KX_NO_TAG, KX_NO_TAG};
    return rt_write_mailbox(id, id, mailbox, &h);
}

}  // namespace kxtest
