// scratch_folder.h - the one private folder of a fuzz target's process for
// the files it must hand to a reader by path.
//
// ScratchFolder() makes $TMPDIR/<name>-XXXXXX on first use (mode 0700) and
// removes it with everything in it when the process exits normally, so
// neither a fuzzing run nor a corpus replay leaves files behind. A run that
// crashes keeps it for the post-mortem.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzsupport {

inline std::string& ScratchPath() {
    static std::string path;
    return path;
}

inline const std::string& ScratchFolder(const char* name) {
    std::string& path = ScratchPath();
    if (!path.empty()) return path;
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / name).string() + "-XXXXXX";
    if (ec || ::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "%s: no scratch folder under %s\n", name, pattern.c_str());
        std::abort();
    }
    path = pattern;
    static const pid_t owner = ::getpid();
    std::atexit([] {
        if (::getpid() != owner) return;
        std::error_code ignored;
        std::filesystem::remove_all(ScratchPath(), ignored);
    });
    return path;
}

}  // namespace fuzzsupport
