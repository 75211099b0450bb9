// data_file_ops.cpp - the host's file operations for the data files.
#include "datafiles/data_file_ops.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace duoplot {

namespace {

// A directory opens for reading on this host; it is no data file, so that
// open fails as it does for writing.
std::FILE* HostOpen(const char* path, const char* mode) {
    std::FILE* file = std::fopen(path, mode);
    struct stat st;
    if (file != nullptr && ::fstat(::fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

std::size_t HostWrite(const void* data, std::size_t size, std::FILE* file) {
    return std::fwrite(data, 1, size, file);
}

std::size_t HostRead(void* data, std::size_t size, std::FILE* file) {
    return std::fread(data, 1, size, file);
}

int HostFlush(std::FILE* file) { return std::fflush(file); }

int HostSync(std::FILE* file) {
    if (std::fflush(file) != 0) return -1;
    return ::fsync(::fileno(file)) == 0 ? 0 : -1;
}

int HostClose(std::FILE* file) { return std::fclose(file); }

int HostRename(const char* from, const char* to) { return std::rename(from, to); }

int HostRemove(const char* path) { return std::remove(path); }

// Copies PATH into OUT (SAVE_PATH_ROOM bytes) with every symbolic link of
// its last level followed. 1: OUT exists (its lstat in *st, no link);
// 0: OUT is missing; -1: undecidable here (a loop, a name too long, a
// directory that cannot be searched): "wb" on PATH has to decide.
int FollowLinks(const char* path, char* out, struct stat* st, bool* followed) {
    *followed = false;
    if (std::snprintf(out, SAVE_PATH_ROOM, "%s", path) >= static_cast<int>(SAVE_PATH_ROOM)) return -1;
    for (int hop = 0; hop <= SAVE_LINK_HOPS; ++hop) {
        if (::lstat(out, st) != 0) return errno == ENOENT ? 0 : -1;
        if (!S_ISLNK(st->st_mode)) return 1;
        char link[SAVE_PATH_ROOM];
        const ssize_t n = ::readlink(out, link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return -1;
        link[n] = '\0';
        *followed = true;
        if (link[0] == '/') {
            std::memcpy(out, link, static_cast<std::size_t>(n) + 1);
            continue;
        }
        // A relative link names a file beside the link itself.
        const char* slash = std::strrchr(out, '/');
        const std::size_t keep = slash == nullptr ? 0 : static_cast<std::size_t>(slash - out) + 1;
        if (keep + static_cast<std::size_t>(n) >= SAVE_PATH_ROOM) return -1;
        std::memmove(out + keep, link, static_cast<std::size_t>(n) + 1);
    }
    return -1;
}

// Six characters of [A-Za-z0-9] for a new file name, from the system's
// random source (or, without it, the clock and a counter).
void RandomName(char* out) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned counter = 0;
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                            (static_cast<unsigned long>(::getpid()) << 16) ^ (++counter * 2654435761u);
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005ul + 1442695040888963407ul;
            b ^= static_cast<unsigned char>(mix >> 33);
        }
    }
    for (std::size_t i = 0; i < sizeof bytes; ++i) out[i] = kLetters[bytes[i] % (sizeof kLetters - 1)];
    out[sizeof bytes] = '\0';
}

// Creates TARGET->temp beside TARGET->file, exclusively, with MODE.
// The descriptor, or -1 with errno set.
int CreateBeside(SaveTarget* target, mode_t mode) {
    const std::size_t length = std::strlen(target->file);
    const std::size_t mark = std::strlen(SAVE_TEMP_MARK);
    if (length + mark + 7 > SAVE_PATH_ROOM) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int attempt = 0; attempt < 32; ++attempt) {
        std::memcpy(target->temp, target->file, length);
        std::memcpy(target->temp + length, SAVE_TEMP_MARK, mark);
        RandomName(target->temp + length + mark);
        const int fd = ::open(target->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Gives the new file FD the owner and mode of the replaced file (OLD).
// false when that is not possible: the new file would not keep them.
bool KeepOwnerAndMode(int fd, const struct stat& old) {
    struct stat now;
    if (::fstat(fd, &now) != 0) return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    if (::fchmod(fd, old.st_mode & 07777) != 0) return false;
    // fchmod drops a set-group-id bit it may not give: compare.
    return ::fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
           (now.st_mode & 07777) == (old.st_mode & 07777);
}

SaveWay HostOpenReplacement(const char* path, SaveTarget* target, std::FILE** file) {
    *file = nullptr;
    target->temp[0] = '\0';
    struct stat st;
    bool followed = false;
    const int found = FollowLinks(path, target->file, &st, &followed);
    if (found < 0) return SAVE_IN_PLACE;
    // A link that points at no file yet: "wb" creates the file under the
    // kernel's rules for links; it decides.
    if (found == 0 && followed) return SAVE_IN_PLACE;
    int probe = -1;
    if (found == 1) {
        if (S_ISDIR(st.st_mode)) return SAVE_REFUSED;
        if (!S_ISREG(st.st_mode)) return SAVE_IN_PLACE;
        // Opening PATH itself as "wb" does, without truncating, applies every
        // check "wb" meets: permissions, read-only file systems, attributes,
        // the kernel's rules for links and for files in sticky directories.
        probe = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
        if (probe < 0) return SAVE_REFUSED;
        struct stat opened;
        const bool same = ::fstat(probe, &opened) == 0 && opened.st_dev == st.st_dev &&
                          opened.st_ino == st.st_ino;
        // More than one name, or extended attributes (an access list that
        // mode bits cannot carry, labels, a user's own): only writing the
        // file itself keeps them.
        const ssize_t attributes = ::flistxattr(probe, nullptr, 0);
        const bool plain = same && opened.st_nlink == 1 &&
                           (attributes == 0 || (attributes < 0 && errno == ENOTSUP));
        if (!plain) {
            ::close(probe);
            return SAVE_IN_PLACE;
        }
    }
    // A missing file is created as "wb" creates it: mode 0666 less the umask.
    const int fd = CreateBeside(target, found == 1 ? 0600 : 0666);
    if (fd < 0) {
        const int error = errno;
        if (probe >= 0) ::close(probe);
        target->temp[0] = '\0';
        return (error == ENOSPC || error == EDQUOT) ? SAVE_NO_SPACE : SAVE_IN_PLACE;
    }
    if (probe >= 0) ::close(probe);
    if (found == 1 && !KeepOwnerAndMode(fd, st)) {
        ::close(fd);
        ::unlink(target->temp);
        target->temp[0] = '\0';
        return SAVE_IN_PLACE;
    }
    *file = ::fdopen(fd, "wb");
    if (*file == nullptr) {
        ::close(fd);
        ::unlink(target->temp);
        target->temp[0] = '\0';
        return SAVE_IN_PLACE;
    }
    return SAVE_REPLACE;
}

const DataFileOps kHostOps = {HostOpen,  HostWrite,  HostRead,   HostFlush,          HostSync,
                              HostClose, HostRename, HostRemove, HostOpenReplacement};

const DataFileOps* g_ops = &kHostOps;

}  // namespace

const DataFileOps& HostDataFileOps() { return kHostOps; }

const DataFileOps& CurrentDataFileOps() { return *g_ops; }

const DataFileOps* SetDataFileOps(const DataFileOps* ops) {
    const DataFileOps* before = g_ops;
    g_ops = ops ? ops : &kHostOps;
    return before;
}

}  // namespace duoplot
