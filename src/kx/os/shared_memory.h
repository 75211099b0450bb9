// shared_memory.h - the memory that holds the region: the anonymous shared
// file of the daemon, or private memory for the in-process kernel.
//
// The daemon creates the file (memfd, mode 0600) and hands its descriptor to
// each client over the socket; nothing appears in the file system, and the
// memory is released when the daemon and the last client have unmapped it.
#pragma once

#include <cstdint>

namespace kx {

// Creates a shared file of SIZE zero bytes and maps it. *fd and *memory on
// success; false otherwise.
bool SharedCreate(uint64_t size, int* fd, void** memory);

// Maps SIZE bytes of the shared file FD read-write; null on failure. The size
// of FD must match SIZE.
void* SharedMap(int fd, uint64_t size);

void SharedUnmap(void* memory, uint64_t size);

// Maps SIZE zero bytes of memory private to this process, for the region of
// the in-process kernel (pages never touched cost no memory); null on
// failure. Released by SharedUnmap.
void* PrivateMap(uint64_t size);

}  // namespace kx
