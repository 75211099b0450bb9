// process.h - facts about the running process.
#pragma once

#include <cstdint>
#include <string>

namespace kx {

// Directory of the running program ("" when unknown), without a trailing '/'.
std::string ProgramDirectory();

// The calling process's id, cached; refreshed in a child after fork().
int32_t CurrentPid();

}  // namespace kx
