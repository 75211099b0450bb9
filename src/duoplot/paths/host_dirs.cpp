// host_dirs.cpp - POSIX implementation of the path utilities' host services.
#include "paths/host_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace duoplot {

// Answers directory requests with getcwd, mkdir and stat, turning failures into an empty text or a
// result code.
bool HostCurrentDirectory(char* out, std::size_t room) {
    if (out == nullptr || room == 0) return false;
    if (::getcwd(out, room) == nullptr) {
        out[0] = '\0';
        return false;
    }
    return true;
}

int HostMakeDirectory(const char* path) {
    if (::mkdir(path, 0777) == 0) return 0;
    int error = errno;
    struct stat info;
    // stat follows symbolic links, so a link to a directory also counts as existing.
    if (error == EEXIST && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode)) return 1;
    return -1;
}

}  // namespace duoplot
