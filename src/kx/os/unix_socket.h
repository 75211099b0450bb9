// unix_socket.h - Unix-domain stream sockets: listening under a hidden name,
// accepting, connecting, blocking and non-blocking transfers, passing a file
// descriptor, the peer's credentials.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kx {

// Listens on PATH, owner-only (mode 0600), non-blocking: the socket is bound
// under a hidden name beside PATH and appears at PATH only by
// SocketListenReveal, once the caller is ready to serve. The descriptor, or
// -1 with *ERROR (a live listener at PATH already, a path too long, a
// failed call). *HIDDEN receives the hidden name.
int SocketListenHidden(const std::string& path, std::string* hidden, std::string* error);
// Renames HIDDEN to PATH; false with *ERROR (HIDDEN is removed then).
bool SocketListenReveal(const std::string& hidden, const std::string& path, std::string* error);

// Takes one waiting connection of LISTENER (non-blocking, close-on-exec)
// with its peer's uid and pid. -1 when none waits or it failed; *EXHAUSTED
// says whether it failed for want of descriptors or memory (the listener
// stays readable then: stop watching it for a while).
int SocketAccept(int listener, uid_t* uid, pid_t* pid, bool* exhausted);

// Connects to PATH; a descriptor (close-on-exec) or -1.
int SocketConnect(const std::string& path);

// Sends all of DATA (blocking; no SIGPIPE). Attaches FD_TO_PASS when >= 0.
bool SocketSendAll(int fd, const void* data, size_t size, int fd_to_pass = -1);


// Non-blocking transfers for event loops and bounded waits. Both answer the
// bytes moved (> 0), 0 when nothing could move now (would block), or -1
// when the connection failed or (receiving) ended.
// SocketRecvSome hands a passed descriptor to *RECEIVED_FD when that is -1
// (closing any other); with RECEIVED_FD null every passed one is closed.
long SocketRecvSome(int fd, void* data, size_t size, int* received_fd = nullptr);
long SocketSendSome(int fd, const void* data, size_t size);

// Waits at most TIMEOUT_MS (>= 0) until FD can be read, or also written
// when WRITE: a mask of SOCKET_READABLE / SOCKET_WRITABLE (a closed or failed
// connection counts as readable), 0 when the time ran out or a signal came
// (callers loop to their own deadline), -1 on error.
constexpr int SOCKET_READABLE = 1;
constexpr int SOCKET_WRITABLE = 2;
int SocketWait(int fd, bool write, int timeout_ms);

// The peer's uid and pid; false on failure.
bool SocketPeer(int fd, uid_t* uid, pid_t* pid);

// Whether a live listener answers at PATH.
bool SocketAlive(const std::string& path);

// Blocks until the peer of FD hangs up, the connection fails or FD is shut
// down (SocketShutdown from another thread); a signal does not end it.
void SocketWaitHangUp(int fd);
// Ends both directions of FD now, waking a thread blocked on it; FD stays open.
void SocketShutdown(int fd);
// Closes a descriptor this layer handed out (a socket, or one passed over it).
void SocketClose(int fd);
// Removes the name PATH of a listener; no answer, as nothing is left to do
// when it fails.
void SocketRemove(const std::string& path);

}  // namespace kx
