// platform_kit.cpp - bounded formatted print and directory path creation.
#include "paths/platform_kit.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/os_layer.h"

namespace duoplot {

// With room for 4 bytes, the text "hello" is stored as "hel" plus the NUL and the result is 5, so
// a result of ROOM or more means truncation.
int BoundedPrint(char* buffer, std::size_t room, const char* format, ...) {
    if (format == nullptr) {
        if (buffer != nullptr && room > 0) buffer[0] = '\0';
        return 0;
    }
    std::va_list args;
    va_start(args, format);
    // A size of 0 makes vsnprintf only measure, which covers a null buffer.
    int length =
        std::vsnprintf(room > 0 ? buffer : nullptr, buffer == nullptr ? 0 : room, format, args);
    va_end(args);
    if (length < 0 && buffer != nullptr && room > 0) buffer[0] = '\0';
    return length;
}

int MakeDirectoryPath(const char* path) {
    if (path == nullptr || path[0] == '\0') return -1;
    std::string prefix;
    const std::size_t length = std::strlen(path);
    // Runs one step past the end with a pretended '/', so "a/b" creates "a", then "a/b". Leading,
    // doubled and trailing slashes create nothing extra.
    for (std::size_t i = 0; i <= length; ++i) {
        const char c = i < length ? path[i] : '/';
        if (c == '/' && !prefix.empty() && prefix.back() != '/') {
            if (g_os.make_directory(prefix.c_str(), 0777) < 0) return -1;  // 1: exists already
        }
        if (i < length) prefix.push_back(c);
    }
    return 0;
}

}  // namespace duoplot
