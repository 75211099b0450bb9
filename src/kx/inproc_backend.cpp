// inproc_backend.cpp - the kernel database in the calling process's memory.
#include "backend.h"
#include "core/kernel_core.h"
#include "os/process.h"
#include "os/shared_memory.h"

namespace kx {

// Runs the kernel database in this process's own memory: Start maps and formats a private region,
// and the other calls hand their arguments to the Core functions on it. SetVariable and SetTask go
// straight to the region, while the task and lookup calls first ask Unavailable, or Enter for
// Exit, and pass a nonzero code back unchanged. Start has to succeed before they are used. Close
// ends service but leaves the memory mapped until the destructor.
InprocBackend::~InprocBackend() {
    SharedUnmap(memory_, size_);
}

int InprocBackend::Start(const RegionConfig& config) {
    if (RegionConfigCheck(config) != 0) return -1;
    size_ = RegionSize(config);
    // Untouched pages of the mailbox rings cost no memory.
    void* m = PrivateMap(size_);
    if (m == nullptr) return -1;
    // Stored before formatting, so that when RegionFormat fails the destructor still unmaps the
    // memory.
    memory_ = m;
    if (RegionFormat(memory_, config) != 0) return -1;
    region_ = RegionAt(memory_);
    program_dir_ = ProgramDirectory();
    return 0;
}

void InprocBackend::Close() {
    lost_.store(1);
    // Without a region from Start there is nothing to close, and only the flag is set.
    if (region_.header) CoreClose(region_);
}

int InprocBackend::SetVariable(const char* name, const char* value) {
    return CoreSetVariable(region_, name, value);
}

int InprocBackend::SetTask(const char* task, const char* options, TagRef status_tag,
                           TagRef message_tag) {
    return CoreSetTaskEntry(region_, task, options ? options : "", status_tag, message_tag);
}

int InprocBackend::Register(const char* task, const char* description, const char* kxname,
                            const char* kxdomain, const char* kxuser, int32_t* id) {
    if (int e = Unavailable()) return e;
    // The process id is asked for on each call, so a registration made in a forked child carries
    // the child's id.
    return CoreRegister(region_, task, description, kxname, kxdomain, kxuser, CurrentPid(), 0, id);
}

int InprocBackend::Exit(int32_t id) {
    if (int e = Enter(id)) return e;
    return CoreDeregister(region_, id);
}

int InprocBackend::FindTask(const char* name, int32_t* id) {
    if (int e = Unavailable()) return e;
    return CoreFindTask(region_, name, id);
}

int InprocBackend::RequestStop(const char* name) {
    if (int e = Unavailable()) return e;
    return CoreRequestStop(region_, name);
}

int InprocBackend::GetTaskInfo(int32_t id, TaskInfo* info) {
    if (int e = Unavailable()) return e;
    return CoreTaskInfo(region_, id, program_dir_.c_str(), info);
}

int InprocBackend::GetOptions(int32_t id, char* buffer128) {
    if (int e = Unavailable()) return e;
    return CoreOptions(region_, id, buffer128);
}

int InprocBackend::GetEnv(const char* name, char* buffer, int size) {
    if (int e = Unavailable()) return e;
    return CoreGetVariable(region_, name, buffer, size);
}

}  // namespace kx
