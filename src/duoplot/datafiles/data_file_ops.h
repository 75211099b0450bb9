// data_file_ops.h - the file operations used by the data file save and restore.
//
// All file access of the chart data files goes through one table of plain
// function pointers, so tests can inject failures (a short write, a full
// disk, a failing close) and fuzzers can serve a file from memory. The
// default table uses buffered streams ("wb"/"rb"), fsync and rename.
// Every entry follows the C stream conventions of its standard counterpart.
//
// open_replacement decides how a save writes PATH, so that it succeeds
// exactly where "wb" on PATH would and never harms another file:
// - PATH's symbolic links are followed (at most SAVE_LINK_HOPS), so the file
//   they point at is replaced and every link stays a link;
// - when "wb" would fail on that file (no write permission on it, a read-only
//   file system, a directory in its place) the answer is SAVE_REFUSED;
// - when it is a regular file with one link, or is missing, a new file is
//   created exclusively beside it (a name that cannot exist already: the
//   name, ".tmp" and six random characters) with the mode and owner of the
//   file it replaces (a new file: the mode and owner "wb" would give):
//   SAVE_REPLACE, and the caller renames TEMP over FILE when it is written;
// - where that cannot keep what "wb" keeps (the directory is not writable,
//   the file has more than one hard link or is no regular file, its owner or
//   mode cannot be given to the new file, the names would not fit):
//   SAVE_IN_PLACE, the caller opens PATH with "wb" as before;
// - no room for a new file on the disk: SAVE_NO_SPACE (the old file stays).
// A new file that is not handed back is removed before the answer.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdio>

namespace duoplot {

constexpr int SAVE_LINK_HOPS = 40;                // links followed before "wb" would fail too
constexpr std::size_t SAVE_PATH_ROOM = PATH_MAX;  // a resolved path and its temporary's
constexpr const char* SAVE_TEMP_MARK = ".tmp";    // between the name and the random characters

enum SaveWay { SAVE_REPLACE, SAVE_IN_PLACE, SAVE_REFUSED, SAVE_NO_SPACE };

// Where a save writes: the file that the save replaces (PATH with its links
// followed) and the new file written before it is renamed over that one.
struct SaveTarget {
    char file[SAVE_PATH_ROOM];
    char temp[SAVE_PATH_ROOM];
};

struct DataFileOps {
    std::FILE* (*open)(const char* path, const char* mode);          // null on failure
    std::size_t (*write)(const void* data, std::size_t size, std::FILE* file);  // bytes written
    std::size_t (*read)(void* data, std::size_t size, std::FILE* file);         // bytes read
    int (*flush)(std::FILE* file);                                    // 0 or EOF
    int (*sync)(std::FILE* file);                                     // 0: the data is on disk
    int (*close)(std::FILE* file);                                    // 0 or EOF; always releases
    int (*rename)(const char* from, const char* to);                  // 0: TO replaced atomically
    int (*remove)(const char* path);                                  // 0 or -1
    // *file open for writing (binary) on TARGET->temp when SAVE_REPLACE.
    SaveWay (*open_replacement)(const char* path, SaveTarget* target, std::FILE** file);
};

// The operations on the host's file system.
const DataFileOps& HostDataFileOps();

// The table in use (the host's until replaced).
const DataFileOps& CurrentDataFileOps();

// Installs OPS (null: the host's again) and returns the table used before.
// OPS must stay alive while installed.
const DataFileOps* SetDataFileOps(const DataFileOps* ops);

}  // namespace duoplot
