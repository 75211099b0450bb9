// data_file_ops.cpp - the host's file operations for the data files.
#include "datafiles/data_file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace duoplot {

namespace {

// A directory opens for reading on this host; it is no data file, so that
// open fails as it does for writing.
std::FILE* HostOpen(const char* path, const char* mode) {
    std::FILE* file = std::fopen(path, mode);
    struct stat st;
    if (file != nullptr && ::fstat(::fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

std::size_t HostWrite(const void* data, std::size_t size, std::FILE* file) {
    return std::fwrite(data, 1, size, file);
}

std::size_t HostRead(void* data, std::size_t size, std::FILE* file) {
    return std::fread(data, 1, size, file);
}

int HostFlush(std::FILE* file) { return std::fflush(file); }

int HostSync(std::FILE* file) {
    if (std::fflush(file) != 0) return -1;
    return ::fsync(::fileno(file)) == 0 ? 0 : -1;
}

int HostClose(std::FILE* file) { return std::fclose(file); }

int HostRename(const char* from, const char* to) { return std::rename(from, to); }

int HostRemove(const char* path) { return std::remove(path); }

const DataFileOps kHostOps = {HostOpen, HostWrite, HostRead, HostFlush,
                              HostSync, HostClose, HostRename, HostRemove};

const DataFileOps* g_ops = &kHostOps;

}  // namespace

const DataFileOps& HostDataFileOps() { return kHostOps; }

const DataFileOps& CurrentDataFileOps() { return *g_ops; }

const DataFileOps* SetDataFileOps(const DataFileOps* ops) {
    const DataFileOps* before = g_ops;
    g_ops = ops ? ops : &kHostOps;
    return before;
}

}  // namespace duoplot
