// access.cpp - the operator token and its file (see access.h).
#include "access.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kxgraph {

namespace {


// An unset variable and an empty one both give an empty text, so callers test only for empty.
std::string Variable(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : "";
}

}  // namespace

// The port is part of the name, so viewers of one user on different ports keep separate files.
// With XDG_RUNTIME_DIR=/run/user/1000 and port 8080 the result is
// /run/user/1000/kxgraph/operator-8080.token.
std::string DefaultTokenFile(int port) {
    std::string folder = Variable("XDG_RUNTIME_DIR");
    if (folder.empty()) folder = Variable("XDG_STATE_HOME");
    if (folder.empty() && !Variable("HOME").empty()) folder = Variable("HOME") + "/.local/state";
    folder = folder.empty() ? "/tmp/kxgraph-" + std::to_string(getuid()) : folder + "/kxgraph";
    return folder + "/operator-" + std::to_string(port) + ".token";
}

bool CreateTokenFile(Access& a, const std::string& path, std::string& error) {
    const std::filesystem::path file(path);
    std::error_code ec;
    if (file.has_parent_path() && !std::filesystem::exists(file.parent_path(), ec)) {
        std::filesystem::create_directories(file.parent_path(), ec);
        // If creating the folder succeeded, ec is clear and the cause of a chmod failure is in
        // errno, hence the choice in the message.
        if (ec || chmod(file.parent_path().c_str(), 0700) != 0) {
            error = file.parent_path().string() + ": cannot create the folder of the operator token (" +
                    (ec ? ec.message() : std::string(std::strerror(errno))) + "; give --token-file)";
            return false;
        }
    }
    const std::string token = NewSecret();
    // A new file of its own, so no other user's file or link is written through.
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": cannot create the operator token file (" + std::strerror(errno) + "; give --token-file)";
        return false;
    }
    const std::string line = token + "\n";
    // The mode given to open is reduced by the umask; fchmod sets exactly 0600. A short write
    // counts as a failure, so no partial token stays behind.
    const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        error = path + ": cannot write the operator token";
        return false;
    }
    // Set only after the file is complete, so a failed call leaves the access data unchanged.
    a.token = token;
    a.token_file = path;
    return true;
}

void RemoveTokenFile(const Access& a) {
    // An empty path means no file was made, so there is nothing to remove.
    if (!a.token_file.empty()) ::unlink(a.token_file.c_str());
}

bool TokenMatches(const Access& a, const std::string& text) {
    // An empty token matches nothing, not even an empty text.
    if (a.token.empty() || text.size() != a.token.size()) return false;
    unsigned char differ = 0;
    // Differences are collected with no early exit, so the time does not show where the first
    // wrong character stands.
    for (size_t i = 0; i < text.size(); ++i) differ |= static_cast<unsigned char>(text[i] ^ a.token[i]);
    return differ == 0;
}

bool IsLoopbackName(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

std::string NewSecret() {
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += size_t(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string text;
    // High half first: the byte 0xa7 becomes "a7", and 16 bytes give 32 digits.
    for (uint8_t b : bytes) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

}  // namespace kxgraph
