// host_dirs.h - the few host directory services the path utilities use:
// the current directory, directory creation and a directory test. The only
// place in paths/ that includes system headers.
#pragma once

#include <cstddef>

namespace duoplot {

// Copies the process's current directory ('/' separated) into OUT of ROOM
// bytes. false when the host cannot tell it or it does not fit.
bool HostCurrentDirectory(char* out, std::size_t room);

// Creates one directory. 0 created, 1 it exists already as a directory,
// -1 failed (or something else is in the way).
int HostMakeDirectory(const char* path);

}  // namespace duoplot
