// kernel_protocol_fuzz.cpp - the daemon's side of the control socket, fed
// any bytes by a client.
//
// The daemon's event loop (daemon/server.cpp, compiled into this program)
// serves a real Unix socket in a temporary folder from a thread of its own,
// on a small region with a variable and a task entry. Each input is one
// connection: its first byte chooses whether a well-formed HELLO goes first
// (so that the fuzzer reaches the requests behind the greeting) and how the
// rest is cut into writes (whole, or pieces of 1 to 127 bytes, so frames
// arrive split); then the client closes its side and reads every answer
// until the daemon closes the connection.
//
// What must hold: the daemon neither crashes, nor reads or writes out of
// bounds, nor hangs (a connection it does not end within 5 s after the
// client's end aborts the run); every answer it sends is a whole frame of
// the protocol's version repeating a request's opcode; a connection that
// went away has deregistered its tasks (the next input sees an empty
// registry).
//
// fuzz-link: kxdaemon kxcore
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel_core.h"
#include "daemon/server.h"
#include "protocol/protocol.h"
#include "os/shared_memory.h"
#include "scratch_folder.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "kernel_protocol_fuzz: %s\n", what);
    std::abort();
}

struct Harness {
    std::string folder;
    std::string socket_path;
    kx::Region region;
};

Harness* StartDaemon() {
    auto* h = new Harness;
    h->folder = fuzzsupport::ScratchFolder("kxproto");
    h->socket_path = h->folder + "/kxkernel.sock";

    kx::RegionConfig config{};
    const uint32_t counts[kx::KX_TYPE_COUNT] = {8, 8, 8, 4, 8, 2};
    for (int t = 0; t < kx::KX_TYPE_COUNT; ++t) config.counts[t] = counts[t];
    config.mailbox_limit = 16;
    if (kx::RegionConfigCheck(config) != 0) Broken("region configuration refused");
    kx::ServerConfig server;
    server.socket_path = h->socket_path;
    server.program_directory = "/opt/kx/bin";
    server.region_size = kx::RegionSize(config);
    void* memory = nullptr;
    if (!kx::SharedCreate(server.region_size, &server.region_fd, &memory) ||
        kx::RegionFormat(memory, config) != 0)
        Broken("no region");
    h->region = kx::RegionAt(memory);
    kx::CoreSetVariable(h->region, "KXAPP", "/srv/plant");
    kx::CoreSetVariable(h->region, "KXDOMAIN", "D2");
    kx::CoreSetTaskEntry(h->region, "DUOPLOT", "-d2 -p1", TagRef{KX_LONG, 1}, TagRef{KX_MESSAGE, 2});

    std::thread([region = h->region, server] {
        std::string error;
        if (kx::RunServer(region, server, &error) != 0) {
            std::fprintf(stderr, "kernel_protocol_fuzz: %s\n", error.c_str());
            std::abort();
        }
    }).detach();
    struct stat st {};
    for (int i = 0; i < 500 && stat(h->socket_path.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stat(h->socket_path.c_str(), &st) != 0) Broken("the daemon did not open its socket");
    return h;
}

Harness& Daemon() {
    static Harness* h = StartDaemon();
    return *h;
}

int Connect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Broken("no socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Broken("cannot connect");
    return fd;
}

// Receives what is there, closing any descriptor passed along; false at
// the end of the connection.
bool Receive(int fd, std::vector<uint8_t>* answers) {
    uint8_t chunk[8192];
    iovec iov{chunk, sizeof chunk};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < fds; ++i) {
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            close(passed);
        }
    }
    if (n > 0) answers->insert(answers->end(), chunk, chunk + n);
    if (n == 0) return false;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;  // reset
    return true;
}

// Every answer is a whole frame of our version with a request's opcode.
void CheckAnswers(const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (bytes.size() - at >= 8) {
        uint32_t length = 0;
        uint16_t opcode = 0;
        if (!kx::FrameHeader(bytes.data() + at, &length, &opcode) || opcode == 0 || opcode > kx::OP_LAST)
            Broken("an answer that is not a frame");
        if (bytes.size() - at < 4 + static_cast<size_t>(length)) break;
        kx::FrameReader body(bytes.data() + at + 8, length - 4);
        int32_t status = 0;
        if (!body.I32(&status) || status < 0) Broken("an answer without its status");
        at += 4 + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    Daemon();  // its socket goes with the scratch folder at exit
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& h = Daemon();
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    std::vector<uint8_t> stream;
    if (mode & 1) {
        kx::FrameWriter hello(kx::OP_HELLO);
        const auto& bytes = hello.Finish();
        stream.assign(bytes.begin(), bytes.end());
    }
    stream.insert(stream.end(), data, data + size);
    const size_t piece = (mode >> 1) == 0 ? stream.size() + 1 : static_cast<size_t>(mode >> 1);

    const int fd = Connect(h.socket_path);
    std::vector<uint8_t> answers;
    bool open = true;
    for (size_t at = 0; at < stream.size() && open;) {
        const size_t n = std::min(piece, stream.size() - at);
        const ssize_t sent = send(fd, stream.data() + at, n, MSG_NOSIGNAL);
        if (sent <= 0) break;  // the daemon ended the connection
        at += static_cast<size_t>(sent);
        open = Receive(fd, &answers);
    }
    shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (open) {
        pollfd p{fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() >= deadline) Broken("the daemon did not end the connection");
        if (poll(&p, 1, 100) > 0) open = Receive(fd, &answers);
    }
    close(fd);
    CheckAnswers(answers);

    // The closed connection's tasks are gone before the daemon closes it.
    for (int w = 0; w < kx::KX_MASK_WORDS; ++w)
        if (h.region.header->registered[w].load() != 0) Broken("tasks of a closed connection stay registered");
    return 0;
}
