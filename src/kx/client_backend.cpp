// client_backend.cpp - the client of the kernel daemon.
#include "client_backend.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel_core.h"
#include "os/futex.h"
#include "os/process.h"
#include "os/shared_memory.h"
#include "os/thread.h"
#include "os/unix_socket.h"
#include "protocol/protocol.h"

namespace kx {

namespace {

constexpr int kDefaultAnswerTimeoutMs = 5000;
constexpr int kMaxAnswerTimeoutMs = 3600000;

// The bound on each wait for the daemon: KXKERNEL_TIMEOUT_MS when it is a
// whole number of milliseconds from 1 to 3,600,000, else 5,000.
int AnswerTimeoutMs() {
    const char* text = std::getenv("KXKERNEL_TIMEOUT_MS");
    if (text == nullptr || text[0] == '\0' || std::strlen(text) > 7) return kDefaultAnswerTimeoutMs;
    long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return kDefaultAnswerTimeoutMs;
        v = v * 10 + (*p - '0');
    }
    return v >= 1 && v <= kMaxAnswerTimeoutMs ? static_cast<int>(v) : kDefaultAnswerTimeoutMs;
}

// How an exchange with the daemon ended.
enum class Io { kOk, kTimedOut, kBroken };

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
    // One request whose answer is still to come, in the order sent. An
    // answer whose call gave up (serial no longer awaited) is read and
    // dropped when the later answers are wanted.
    struct Pending {
        uint64_t serial;
        uint16_t opcode;
    };

    // Sends W and takes the answer's body after its status, waiting at most
    // the answer timeout in all. 0 or the answer's status; KX_EUNREACHABLE
    // when the time ran out (the connection stays) or the connection failed
    // or answered out of protocol (it is lost then).
    int Request(FrameWriter& w, uint16_t opcode, std::vector<uint8_t>* body);
    // Request whose answer is one string, copied into BUFFER (SIZE bytes,
    // cut, NUL-terminated). An answer that is not exactly one string is out
    // of protocol: the connection is lost, KX_EUNREACHABLE.
    int RequestText(FrameWriter& w, uint16_t opcode, char* buffer, size_t size);
    // Request whose answer is empty, or one 32-bit integer into *VALUE; any
    // other answer is out of protocol, as for RequestText.
    int RequestEmpty(FrameWriter& w, uint16_t opcode);
    int RequestI32(FrameWriter& w, uint16_t opcode, int32_t* value);
    // Sends what out_ holds by DEADLINE.
    Io FlushOut(int64_t deadline);
    // The next whole answer by DEADLINE, sending out_ meanwhile: its opcode
    // and its body (status first). kBroken also for a frame out of protocol.
    Io NextAnswer(int64_t deadline, uint16_t* opcode, std::vector<uint8_t>* body);
    // Deals with the answer of a call that gave up: a registration that
    // happened anyway is undone.
    void Settle(uint16_t opcode, const std::vector<uint8_t>& body);
    int Broken();
    void Lost();
    static void* Watch(void* self);

    int fd_ = -1;
    void* memory_ = nullptr;
    uint64_t size_ = 0;
    int timeout_ms_ = kDefaultAnswerTimeoutMs;
    std::mutex io_;  // one request at a time; guards what follows
    std::vector<uint8_t> out_;  // request bytes not yet sent
    std::vector<uint8_t> in_;   // answer bytes received, not yet taken
    std::deque<Pending> pending_;
    uint64_t next_serial_ = 1;
    int passed_fd_ = -1;  // a descriptor that came with an answer (HELLO's region)
    pthread_t watcher_{};
    bool watching_ = false;
};

ClientBackend::~ClientBackend() {
    SharedUnmap(memory_, size_);
    if (passed_fd_ >= 0) SocketClose(passed_fd_);
}

void ClientBackend::Lost() {
    if (lost_.exchange(1) == 0) WakeOwnTasks();
}

int ClientBackend::Broken() {
    Lost();
    return KX_EUNREACHABLE;
}

void* ClientBackend::Watch(void* self) {
    auto* c = static_cast<ClientBackend*>(self);
    // Only the end of the connection is of interest; answers are read by the
    // requesting thread.
    SocketWaitHangUp(c->fd_);
    c->Lost();
    return nullptr;
}

Io ClientBackend::FlushOut(int64_t deadline) {
    size_t at = 0;
    Io result = Io::kOk;
    while (at < out_.size()) {
        long n = SocketSendSome(fd_, out_.data() + at, out_.size() - at);
        if (n < 0) {
            result = Io::kBroken;
            break;
        }
        if (n > 0) {
            at += static_cast<size_t>(n);
            continue;
        }
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0) {
            result = Io::kTimedOut;
            break;
        }
        if (SocketWait(fd_, true, static_cast<int>(left)) < 0) {
            result = Io::kBroken;
            break;
        }
    }
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(at));
    return result;
}

Io ClientBackend::NextAnswer(int64_t deadline, uint16_t* opcode, std::vector<uint8_t>* body) {
    for (;;) {
        if (in_.size() >= 8) {
            uint32_t length = 0;
            if (!FrameHeader(in_.data(), &length, opcode) || length < 8) return Io::kBroken;
            if (in_.size() >= 4 + static_cast<size_t>(length)) {
                body->assign(in_.begin() + 8, in_.begin() + 4 + length);
                in_.erase(in_.begin(), in_.begin() + 4 + length);
                return Io::kOk;
            }
        }
        if (!out_.empty()) {
            Io sent = FlushOut(MonotonicMs());  // what goes at once; the rest while waiting
            if (sent == Io::kBroken) return sent;
        }
        uint8_t chunk[4096];
        // Only the greeting passes a descriptor; any other is closed.
        long n = SocketRecvSome(fd_, chunk, sizeof chunk, region_.header ? nullptr : &passed_fd_);
        if (n < 0) return Io::kBroken;
        if (n > 0) {
            Append(in_, chunk, static_cast<size_t>(n));
            continue;
        }
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0) return Io::kTimedOut;
        if (SocketWait(fd_, !out_.empty(), static_cast<int>(left)) < 0) return Io::kBroken;
    }
}

void ClientBackend::Settle(uint16_t opcode, const std::vector<uint8_t>& body) {
    int32_t status = -1, id = 0;
    FrameReader r(body.data(), body.size());
    if (opcode != OP_REGISTER || !r.I32(&status) || status != 0 || !r.I32(&id)) return;
    FrameWriter w(OP_EXIT);
    w.I32(id);
    const auto& bytes = w.Finish();
    Append(out_, bytes.data(), bytes.size());
    pending_.push_back(Pending{0, OP_EXIT});  // no call waits for it
}

int ClientBackend::Connect(const std::string& path) {
    timeout_ms_ = AnswerTimeoutMs();
    fd_ = SocketConnect(path);
    if (fd_ < 0) return KX_EUNREACHABLE;
    uid_t uid = 0;
    pid_t pid = 0;
    if (!SocketPeer(fd_, &uid, &pid) || uid != geteuid()) return KX_EUNREACHABLE;
    // The greeting: the same bounded exchange as every request; any failure
    // (the time ran out included) leaves no connection.
    FrameWriter hello(OP_HELLO);
    std::vector<uint8_t> body;
    int rc = Request(hello, OP_HELLO, &body);
    uint64_t size = 0;
    FrameReader r(body.data(), body.size());
    if (rc != 0 || !r.U64(&size) || !r.AtEnd() || passed_fd_ < 0) return KX_EUNREACHABLE;
    memory_ = SharedMap(passed_fd_, size);
    SocketClose(passed_fd_);
    passed_fd_ = -1;
    if (memory_ == nullptr) return KX_EUNREACHABLE;
    size_ = size;
    if (RegionValidate(memory_, size_) != 0) return KX_EUNREACHABLE;
    region_ = RegionAt(memory_);
    if (!ThreadStartWithoutSignals(&watcher_, &ClientBackend::Watch, this)) return KX_ENOROOM;
    watching_ = true;
    return 0;
}

void ClientBackend::Shutdown() {
    if (fd_ >= 0) SocketShutdown(fd_);
    if (watching_) ThreadJoin(watcher_);
    watching_ = false;
    if (fd_ >= 0) SocketClose(fd_);
    fd_ = -1;
}

void ClientBackend::Abandon() {
    if (fd_ >= 0) SocketClose(fd_);
    fd_ = -1;
    SharedUnmap(memory_, size_);
    memory_ = nullptr;
}

int ClientBackend::Request(FrameWriter& w, uint16_t opcode, std::vector<uint8_t>* body) {
    if (opcode != OP_HELLO)
        if (int e = Unavailable()) return e;
    std::lock_guard<std::mutex> lock(io_);
    const int64_t deadline = MonotonicMs() + timeout_ms_;
    // The rest of a request whose call gave up goes first; while it cannot
    // go, nothing new is queued, so at most one request is ever partly sent.
    Io io = FlushOut(deadline);
    if (io == Io::kBroken) return Broken();
    if (io == Io::kTimedOut) return KX_EUNREACHABLE;
    const uint64_t serial = next_serial_++;
    const auto& bytes = w.Finish();
    Append(out_, bytes.data(), bytes.size());
    pending_.push_back(Pending{serial, opcode});
    for (;;) {
        uint16_t got = 0;
        std::vector<uint8_t> answer;
        io = NextAnswer(deadline, &got, &answer);
        if (io == Io::kBroken) return Broken();
        if (io == Io::kTimedOut) return KX_EUNREACHABLE;  // its answer is dropped when it comes
        if (pending_.empty() || got != pending_.front().opcode) return Broken();
        const Pending front = pending_.front();
        pending_.pop_front();
        if (front.serial != serial) {
            Settle(got, answer);
            continue;
        }
        int32_t status = 0;
        std::memcpy(&status, answer.data(), 4);
        body->assign(answer.begin() + 4, answer.end());
        return status;
    }
}

int ClientBackend::RequestText(FrameWriter& w, uint16_t opcode, char* buffer, size_t size) {
    std::vector<uint8_t> body;
    int rc = Request(w, opcode, &body);
    if (rc != 0) return rc;
    std::string s;
    FrameReader r(body.data(), body.size());
    if (!r.Str(&s) || !r.AtEnd()) return Broken();
    const size_t n = std::min(s.size(), size - 1);
    std::memcpy(buffer, s.data(), n);
    buffer[n] = '\0';
    return 0;
}

int ClientBackend::RequestEmpty(FrameWriter& w, uint16_t opcode) {
    std::vector<uint8_t> body;
    int rc = Request(w, opcode, &body);
    if (rc == 0 && !body.empty()) rc = Broken();
    return rc;
}

int ClientBackend::RequestI32(FrameWriter& w, uint16_t opcode, int32_t* value) {
    std::vector<uint8_t> body;
    int rc = Request(w, opcode, &body);
    FrameReader r(body.data(), body.size());
    if (rc == 0 && (!r.I32(value) || !r.AtEnd())) rc = Broken();
    return rc;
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
    return RequestI32(w, OP_REGISTER, id);
}

int ClientBackend::Exit(int32_t id) {
    if (int e = Enter(id)) return e;
    FrameWriter w(OP_EXIT);
    w.I32(id);
    return RequestEmpty(w, OP_EXIT);
}

int ClientBackend::FindTask(const char* name, int32_t* id) {
    FrameWriter w(OP_FIND_TASK);
    w.Str(name);
    return RequestI32(w, OP_FIND_TASK, id);
}

int ClientBackend::RequestStop(const char* name) {
    FrameWriter w(OP_REQUEST_STOP);
    w.Str(name);
    return RequestEmpty(w, OP_REQUEST_STOP);
}

int ClientBackend::GetTaskInfo(int32_t id, TaskInfo* info) {
    FrameWriter w(OP_TASK_INFO);
    w.I32(id);
    std::vector<uint8_t> body;
    int rc = Request(w, OP_TASK_INFO, &body);
    if (rc == 0) {
        if (body.size() != sizeof(TaskInfo)) return Broken();
        std::memcpy(info, body.data(), sizeof(TaskInfo));
    }
    return rc;
}

int ClientBackend::GetOptions(int32_t id, char* buffer128) {
    FrameWriter w(OP_OPTIONS);
    w.I32(id);
    return RequestText(w, OP_OPTIONS, buffer128, KX_OPTION_BYTES);
}

int ClientBackend::GetEnv(const char* name, char* buffer, int size) {
    FrameWriter w(OP_GET_ENV);
    w.Str(name);
    return RequestText(w, OP_GET_ENV, buffer, static_cast<size_t>(size));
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
        AtForkChild(AfterForkInChild);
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
