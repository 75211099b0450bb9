// platform_kit.h - small utilities of the platform kit used by name.
#pragma once

#include <cstddef>

namespace duoplot {

// Formatted print into BUFFER of ROOM bytes: never writes past it, always
// NUL-terminates (when room > 0). Returns the length the full text would have.
int BoundedPrint(char* buffer, std::size_t room, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Creates every missing directory of PATH ('/' separated; mode 0777 less the
// umask, through g_os.make_directory). 0 when the whole path exists
// afterwards, -1 otherwise.
int MakeDirectoryPath(const char* path);

}  // namespace duoplot
