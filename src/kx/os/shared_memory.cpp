// shared_memory.cpp - memfd and mmap behind shared_memory.h.
#include "os/shared_memory.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kx {

// Maps zeroed memory for a region, either from a memfd that other processes can map through its
// descriptor or as private pages. SharedCreate fills its results only on success, and the caller
// then owns both descriptor and mapping.
bool SharedCreate(uint64_t size, int* fd, void** memory) {
    int f = memfd_create("kxkernel-region", MFD_CLOEXEC);
    if (f < 0) return false;
    if (fchmod(f, 0600) != 0 || ftruncate(f, static_cast<off_t>(size)) != 0) {
        close(f);
        return false;
    }
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, f, 0);
    if (m == MAP_FAILED) {
        close(f);
        return false;
    }
    *fd = f;
    *memory = m;
    return true;
}

void* SharedMap(int fd, uint64_t size) {
    struct stat st {};
    // Touching a page beyond the end of a file raises SIGBUS, so a different size is refused
    // before mapping.
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != size) return nullptr;
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    return m == MAP_FAILED ? nullptr : m;
}

void SharedUnmap(void* memory, uint64_t size) {
    if (memory) munmap(memory, size);
}

void* PrivateMap(uint64_t size) {
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    return m == MAP_FAILED ? nullptr : m;
}

}  // namespace kx
