// data_file_ops.h - the file operations used by the data file save and restore.
//
// All file access of the chart data files goes through one table of plain
// function pointers, so tests can inject failures (a short write, a full
// disk, a failing close) and fuzzers can serve a file from memory. The
// default table uses buffered streams ("wb"/"rb"), fsync and rename.
// Every entry follows the C stream conventions of its standard counterpart.
#pragma once

#include <cstddef>
#include <cstdio>

namespace duoplot {

struct DataFileOps {
    std::FILE* (*open)(const char* path, const char* mode);          // null on failure
    std::size_t (*write)(const void* data, std::size_t size, std::FILE* file);  // bytes written
    std::size_t (*read)(void* data, std::size_t size, std::FILE* file);         // bytes read
    int (*flush)(std::FILE* file);                                    // 0 or EOF
    int (*sync)(std::FILE* file);                                     // 0: the data is on disk
    int (*close)(std::FILE* file);                                    // 0 or EOF; always releases
    int (*rename)(const char* from, const char* to);                  // 0: TO replaced atomically
    int (*remove)(const char* path);                                  // 0 or -1
};

// The operations on the host's file system.
const DataFileOps& HostDataFileOps();

// The table in use (the host's until replaced).
const DataFileOps& CurrentDataFileOps();

// Installs OPS (null: the host's again) and returns the table used before.
// OPS must stay alive while installed.
const DataFileOps* SetDataFileOps(const DataFileOps* ops);

}  // namespace duoplot
