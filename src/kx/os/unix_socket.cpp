// unix_socket.cpp - the socket calls behind unix_socket.h.
#include "os/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kx {

namespace {

// Sets up and uses Unix stream sockets for both ends of a connection. A server calls
// SocketListenHidden, then SocketListenReveal, then SocketAccept for each client; a client calls
// SocketConnect. SocketSendAll loops until everything is sent, while SocketRecvSome and
// SocketSendSome move what they can without waiting, and SocketWait tells when to try again. A
// path must be shorter than sun_path, so that the zeroed address keeps its terminating zero.
bool MakeAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

}  // namespace

int SocketListenHidden(const std::string& path, std::string* hidden, std::string* error) {
    sockaddr_un addr;
    *hidden = path + ".new" + std::to_string(getpid());
    // The hidden name is the longer of the two, so when it fits, the final path fits as well.
    if (!MakeAddress(*hidden, &addr)) {
        *error = "socket path too long: " + path;
        return -1;
    }
    // A socket file left behind with no listener refuses the connection, so it does not count as
    // alive and the later rename replaces it.
    if (SocketAlive(path)) {
        *error = "a kernel already serves " + path;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A file left under the same hidden name would make bind fail.
    unlink(hidden->c_str());
    // bind creates the file under the umask, so it is owner-only from its first moment, before
    // chmod runs.
    mode_t old = umask(0077);
    int rc = fd < 0 ? -1 : bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || chmod(hidden->c_str(), 0600) != 0 || listen(fd, 256) != 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        unlink(hidden->c_str());
        return -1;
    }
    return fd;
}

bool SocketListenReveal(const std::string& hidden, const std::string& path, std::string* error) {
    if (rename(hidden.c_str(), path.c_str()) == 0) return true;
    *error = "cannot create " + path + ": " + std::strerror(errno);
    unlink(hidden.c_str());
    return false;
}

int SocketAccept(int listener, uid_t* uid, pid_t* pid, bool* exhausted) {
    *exhausted = false;
    int fd;
    do {
        fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *exhausted = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        return -1;
    }
    // A connection whose peer cannot be identified is dropped, with *exhausted still false.
    if (!SocketPeer(fd, uid, pid)) {
        close(fd);
        return -1;
    }
    return fd;
}

int SocketConnect(const std::string& path) {
    sockaddr_un addr;
    if (!MakeAddress(path, &addr)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SocketSendAll(int fd, const void* data, size_t size, int fd_to_pass) {
    const auto* p = static_cast<const uint8_t*>(data);
    bool first = true;
    while (size > 0) {
        msghdr msg{};
        iovec iov{const_cast<uint8_t*>(p), size};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        // The descriptor travels with the first piece only; if the data needs several sends, the
        // peer still gets it once.
        if (first && fd_to_pass >= 0) {
            std::memset(control, 0, sizeof control);
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts when sizing the
            // buffer.
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd_to_pass, sizeof(int));
        }
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        first = false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

long SocketRecvSome(int fd, void* data, size_t size, int* received_fd) {
    for (;;) {
        msghdr msg{};
        iovec iov{data, size};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // The close-on-exec flag is set as the descriptor arrives, so a program started by another
        // thread cannot inherit it.
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                int got = -1;
                std::memcpy(&got, CMSG_DATA(c), sizeof got);
                // The caller must start *received_fd at -1. Once it holds a descriptor, one
                // arriving in a later call is closed, so none leaks.
                if (received_fd && *received_fd < 0) {
                    *received_fd = got;
                } else {
                    close(got);
                }
            }
        }
        // End of stream reads as 0 bytes, but 0 already means nothing to read now, so it is
        // answered as -1. A size of zero would look the same.
        return n == 0 ? -1 : static_cast<long>(n);
    }
}

long SocketSendSome(int fd, const void* data, size_t size) {
    for (;;) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

int SocketWait(int fd, bool write, int timeout_ms) {
    pollfd p{fd, static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
    int n = poll(&p, 1, timeout_ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (n == 0) return 0;
    int mask = 0;
    if (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) mask |= SOCKET_READABLE;
    if (p.revents & POLLOUT) mask |= SOCKET_WRITABLE;
    return mask;
}

bool SocketPeer(int fd, uid_t* uid, pid_t* pid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials when the connection was made, so they do not follow
    // later changes in the peer.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *uid = cred.uid;
    *pid = cred.pid;
    return true;
}

bool SocketAlive(const std::string& path) {
    // The probe is a real connection: a live listener will accept it and then see it hang up.
    int fd = SocketConnect(path);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void SocketWaitHangUp(int fd) {
    // Input is not asked for, so arriving data does not end the wait; hang-up and errors are
    // reported unasked.
    pollfd p{fd, POLLRDHUP, 0};
    for (;;) {
        int n = poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return;
    }
}

void SocketShutdown(int fd) {
    shutdown(fd, SHUT_RDWR);
}

void SocketClose(int fd) {
    close(fd);
}

void SocketRemove(const std::string& path) {
    unlink(path.c_str());
}

}  // namespace kx
