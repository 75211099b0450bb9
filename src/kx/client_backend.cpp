// client_backend.cpp - the client of the kernel daemon.
#include "client_backend.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel_core.h"
#include "os/process.h"
#include "os/shared_memory.h"
#include "os/unix_socket.h"
#include "protocol/protocol.h"

namespace kx {

namespace {

class ClientBackend : public RegionBackend {
  public:
    ~ClientBackend() override;
    int Connect(const std::string& path);
    // Closes the connection and waits for the watcher to end.
    void Shutdown();
    // In a forked child: lets go of the parent's connection without touching it.
    void Abandon();

    int Register(const char* task, const char* description, const char* kxname,
                 const char* kxdomain, const char* kxuser, int32_t* id) override;
    int Exit(int32_t id) override;
    int FindTask(const char* name, int32_t* id) override;
    int RequestStop(const char* name) override;
    int GetTaskInfo(int32_t id, TaskInfo* info) override;
    int GetOptions(int32_t id, char* buffer128) override;
    int GetEnv(const char* name, char* buffer, int size) override;

  private:
    // Sends W and takes the answer's body after its status; 0, the answer's
    // status, or KX_EUNREACHABLE when the connection failed.
    int Request(FrameWriter& w, uint16_t opcode, std::vector<uint8_t>* body);
    void Lost();
    static void* Watch(void* self);

    int fd_ = -1;
    void* memory_ = nullptr;
    uint64_t size_ = 0;
    std::mutex io_;  // one request at a time
    pthread_t watcher_{};
    bool watching_ = false;
};

ClientBackend::~ClientBackend() {
    SharedUnmap(memory_, size_);
}

void ClientBackend::Lost() {
    if (lost_.exchange(1) == 0) WakeOwnTasks();
}

void* ClientBackend::Watch(void* self) {
    auto* c = static_cast<ClientBackend*>(self);
    // Only the end of the connection is of interest; answers are read by the
    // requesting thread.
    pollfd p{c->fd_, POLLRDHUP, 0};
    for (;;) {
        int n = poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) break;
    }
    c->Lost();
    return nullptr;
}

int ClientBackend::Connect(const std::string& path) {
    fd_ = SocketConnect(path);
    if (fd_ < 0) return KX_EUNREACHABLE;
    uid_t uid = 0;
    pid_t pid = 0;
    if (!SocketPeer(fd_, &uid, &pid) || uid != geteuid()) return KX_EUNREACHABLE;
    FrameWriter hello(OP_HELLO);
    const auto& bytes = hello.Finish();
    uint8_t head[8];
    int region_fd = -1;
    if (!SocketSendAll(fd_, bytes.data(), bytes.size()) || !SocketRecvAll(fd_, head, 8, &region_fd))
        return KX_EUNREACHABLE;
    uint32_t length = 0;
    uint16_t opcode = 0;
    int32_t status = -1;
    uint64_t size = 0;
    uint8_t body[12];
    bool ok = FrameHeader(head, &length, &opcode) && opcode == OP_HELLO && length == 4 + 12 &&
              SocketRecvAll(fd_, body, sizeof body, &region_fd);
    if (ok) {
        std::memcpy(&status, body, 4);
        std::memcpy(&size, body + 4, 8);
    }
    if (!ok || status != 0 || region_fd < 0) {
        if (region_fd >= 0) close(region_fd);
        return KX_EUNREACHABLE;
    }
    memory_ = SharedMap(region_fd, size);
    close(region_fd);
    if (memory_ == nullptr) return KX_EUNREACHABLE;
    size_ = size;
    if (RegionValidate(memory_, size_) != 0) return KX_EUNREACHABLE;
    region_ = RegionAt(memory_);
    // The watcher takes none of the process's signals: they stay with the
    // threads the program set up for them (a sigwait thread, a handler).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&watcher_, nullptr, &ClientBackend::Watch, this);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) return KX_ENOROOM;
    watching_ = true;
    return 0;
}

void ClientBackend::Shutdown() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (watching_) pthread_join(watcher_, nullptr);
    watching_ = false;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void ClientBackend::Abandon() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    SharedUnmap(memory_, size_);
    memory_ = nullptr;
}

int ClientBackend::Request(FrameWriter& w, uint16_t opcode, std::vector<uint8_t>* body) {
    if (int e = Unavailable()) return e;
    std::lock_guard<std::mutex> lock(io_);
    const auto& bytes = w.Finish();
    uint8_t head[8];
    uint32_t length = 0;
    uint16_t got = 0;
    if (!SocketSendAll(fd_, bytes.data(), bytes.size()) || !SocketRecvAll(fd_, head, 8) ||
        !FrameHeader(head, &length, &got) || got != opcode || length < 8) {
        Lost();
        return KX_EUNREACHABLE;
    }
    std::vector<uint8_t> all(length - 4);
    if (!SocketRecvAll(fd_, all.data(), all.size())) {
        Lost();
        return KX_EUNREACHABLE;
    }
    int32_t status = 0;
    std::memcpy(&status, all.data(), 4);
    body->assign(all.begin() + 4, all.end());
    return status;
}

int ClientBackend::Register(const char* task, const char* description, const char* kxname,
                            const char* kxdomain, const char* kxuser, int32_t* id) {
    // The name is judged here as the kernel judges it; the other texts are
    // cut to their fields. Either way the request stays within one frame, so
    // an overlong argument can never cost the process its connection.
    if (task == nullptr || task[0] == '\0' || strnlen(task, KX_NAME_BYTES) >= KX_NAME_BYTES)
        return KX_EBADARG;
    auto cut = [](const char* s, size_t field) {
        return s ? std::string_view(s, strnlen(s, field - 1)) : std::string_view();
    };
    FrameWriter w(OP_REGISTER);
    w.Str(task);
    w.Str(cut(description, KX_DESCRIPTION_BYTES));
    for (const char* s : {kxname, kxdomain, kxuser}) w.Str(cut(s, KX_NAME_BYTES));
    std::vector<uint8_t> body;
    int rc = Request(w, OP_REGISTER, &body);
    FrameReader r(body.data(), body.size());
    if (rc == 0 && !r.I32(id)) rc = KX_EUNREACHABLE;
    return rc;
}

int ClientBackend::Exit(int32_t id) {
    if (int e = Unavailable()) return e;
    if (OwnSlot(id) < 0) return KX_EUNREGISTERED;
    FrameWriter w(OP_EXIT);
    w.I32(id);
    std::vector<uint8_t> body;
    return Request(w, OP_EXIT, &body);
}

int ClientBackend::FindTask(const char* name, int32_t* id) {
    FrameWriter w(OP_FIND_TASK);
    w.Str(name);
    std::vector<uint8_t> body;
    int rc = Request(w, OP_FIND_TASK, &body);
    FrameReader r(body.data(), body.size());
    if (rc == 0 && !r.I32(id)) rc = KX_EUNREACHABLE;
    return rc;
}

int ClientBackend::RequestStop(const char* name) {
    FrameWriter w(OP_REQUEST_STOP);
    w.Str(name);
    std::vector<uint8_t> body;
    return Request(w, OP_REQUEST_STOP, &body);
}

int ClientBackend::GetTaskInfo(int32_t id, TaskInfo* info) {
    FrameWriter w(OP_TASK_INFO);
    w.I32(id);
    std::vector<uint8_t> body;
    int rc = Request(w, OP_TASK_INFO, &body);
    if (rc == 0) {
        if (body.size() != sizeof(TaskInfo)) return KX_EUNREACHABLE;
        std::memcpy(info, body.data(), sizeof(TaskInfo));
    }
    return rc;
}

int ClientBackend::GetOptions(int32_t id, char* buffer128) {
    FrameWriter w(OP_OPTIONS);
    w.I32(id);
    std::vector<uint8_t> body;
    int rc = Request(w, OP_OPTIONS, &body);
    std::string s;
    FrameReader r(body.data(), body.size());
    if (rc == 0 && !r.Str(&s)) rc = KX_EUNREACHABLE;
    if (rc == 0) {
        size_t n = std::min<size_t>(s.size(), KX_OPTION_BYTES - 1);
        std::memcpy(buffer128, s.data(), n);
        buffer128[n] = '\0';
    }
    return rc;
}

int ClientBackend::GetEnv(const char* name, char* buffer, int size) {
    FrameWriter w(OP_GET_ENV);
    w.Str(name);
    std::vector<uint8_t> body;
    int rc = Request(w, OP_GET_ENV, &body);
    std::string s;
    FrameReader r(body.data(), body.size());
    if (rc == 0 && !r.Str(&s)) rc = KX_EUNREACHABLE;
    if (rc == 0) {
        size_t n = std::min<size_t>(s.size(), static_cast<size_t>(size - 1));
        std::memcpy(buffer, s.data(), n);
        buffer[n] = '\0';
    }
    return rc;
}

// The process's connection. Replaced in a forked child; never freed while
// calls may hold it, except by ClientBackendReset (tests, one thread).
std::atomic<ClientBackend*> g_client{nullptr};
alignas(std::mutex) unsigned char g_connect_storage[sizeof(std::mutex)];
std::mutex* g_connect = nullptr;

void AfterForkInChild() {
    // The parent's threads are gone here: take fresh state and let go of the
    // parent's connection so that it ends when the parent does.
    g_connect = new (g_connect_storage) std::mutex();
    ClientBackend* old = g_client.exchange(nullptr);
    if (old) old->Abandon();  // kept: its memory may be shared with nothing
}

std::mutex& ConnectMutex() {
    static const bool once = [] {
        g_connect = new (g_connect_storage) std::mutex();
        pthread_atfork(nullptr, nullptr, AfterForkInChild);
        return true;
    }();
    (void)once;
    return *g_connect;
}

}  // namespace

Backend* ClientBackendAcquire(int* error) {
    if (ClientBackend* c = g_client.load(std::memory_order_acquire)) return c;
    std::lock_guard<std::mutex> lock(ConnectMutex());
    if (ClientBackend* c = g_client.load()) return c;
    const char* path = std::getenv("KXKERNEL_SOCKET");
    if (path == nullptr || path[0] == '\0') {
        *error = KX_EUNREACHABLE;
        return nullptr;
    }
    auto* c = new (std::nothrow) ClientBackend();
    if (c == nullptr) {
        *error = KX_ENOROOM;
        return nullptr;
    }
    int rc = c->Connect(path);
    if (rc != 0) {
        c->Shutdown();
        delete c;
        *error = rc;
        return nullptr;
    }
    g_client.store(c, std::memory_order_release);
    return c;
}

void ClientBackendReset() {
    std::lock_guard<std::mutex> lock(ConnectMutex());
    ClientBackend* c = g_client.exchange(nullptr);
    if (c) {
        c->Shutdown();
        delete c;
    }
}

}  // namespace kx
