// process.h - facts about the running process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kx {

// Directory of the running program ("" when unknown), without a trailing '/'.
std::string ProgramDirectory();

// The calling process's id, cached; refreshed in a child after fork().
int32_t CurrentPid();

// The calling process's effective user id.
uid_t CurrentUid();

// Has CHILD called in the child process after every later fork(), on the
// forking thread (the only one the child has).
void AtForkChild(void (*child)());

}  // namespace kx
