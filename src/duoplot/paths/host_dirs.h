// host_dirs.h - the host directory service the path records use: the
// current directory. The only place in paths/ that includes system headers;
// directories are created through the task's OS layer (frame/os_layer.h).
#pragma once

#include <cstddef>

namespace duoplot {

// Copies the process's current directory ('/' separated) into OUT of ROOM
// bytes. false when the host cannot tell it or it does not fit.
bool HostCurrentDirectory(char* out, std::size_t room);

}  // namespace duoplot
