// unix_socket.h - Unix-domain stream sockets: listening, connecting, whole
// frames, passing a file descriptor, the peer's credentials.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kx {

// Connects to PATH; a descriptor (close-on-exec) or -1.
int SocketConnect(const std::string& path);

// Sends all of DATA (blocking; no SIGPIPE). Attaches FD_TO_PASS when >= 0.
bool SocketSendAll(int fd, const void* data, size_t size, int fd_to_pass = -1);

// Receives exactly SIZE bytes (blocking). *RECEIVED_FD gets a passed
// descriptor when one arrives (else stays -1). false on error or EOF.
bool SocketRecvAll(int fd, void* data, size_t size, int* received_fd = nullptr);

// The peer's uid and pid; false on failure.
bool SocketPeer(int fd, uid_t* uid, pid_t* pid);

// Whether a live listener answers at PATH.
bool SocketAlive(const std::string& path);

}  // namespace kx
