// host_dirs.cpp - POSIX implementation of the path utilities' host services.
#include "paths/host_dirs.h"

#include <unistd.h>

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

}  // namespace duoplot
