// server.cpp - accept, frame parsing, request handling, shutdown.
#include "daemon/server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/kernel_core.h"
#include "os/event_set.h"
#include "os/futex.h"
#include "os/process.h"
#include "os/unix_socket.h"
#include "protocol/protocol.h"

namespace kx {

namespace {

constexpr size_t kMaxPendingOutput = 64 * 1024;  // a client that stops reading is dropped

// Requests can arrive, and answers leave, in pieces, so both directions are buffered here between
// events.
struct Client {
    int fd = -1;
    uint64_t serial = 0;
    pid_t pid = 0;
    bool greeted = false;      // HELLO answered
    int64_t deadline = 0;      // greeting or frame due by then (ms); 0 = none
    std::vector<uint8_t> in;   // bytes of the frame being received
    std::vector<uint8_t> out;  // answer bytes not yet sent
};

bool AnyTaskRegistered(Region r) {
    for (int w = 0; w < KX_MASK_WORDS; ++w)
        if (r.header->registered[w].load() != 0) return true;
    return false;
}

// A single-threaded event loop around the region. Run waits on one watched set holding the
// listener, the stop signals and the clients. Readable cuts the received bytes into frames,
// HandleFrame turns each into a core call and queues its answer in Client::out, and Flush sends
// what the socket takes. Every way a single client is lost goes through Drop, which also ends the
// tasks registered over that connection. Setup must succeed before Run.
class Server {
  public:
    Server(Region r, const ServerConfig& c) : r_(r), config_(c) {}
    ~Server();
    bool Setup(std::string* error);
    void Run();

  private:
    void Accept();
    void Drop(int fd);
    // Starts C's frame timer when it waits for a greeting or the rest of a
    // frame (kept from the first byte on: trickling does not extend it);
    // stops it otherwise.
    void Time(Client& c);
    // Drops the connections whose timer ran out; the next timer's end.
    void DropLate();
    void Readable(Client& c);
    bool HandleFrame(Client& c, uint16_t opcode, const uint8_t* body, size_t size);
    bool Flush(Client& c);
    void Answer(Client& c, FrameWriter& w) {
        const auto& bytes = w.Finish();
        Append(c.out, bytes.data(), bytes.size());
    }

    Region r_;
    ServerConfig config_;
    int watch_ = -1, listen_ = -1, signals_ = -1;
    // Starts at 1 because a slot's connection value of 0 means an in-process task.
    uint64_t next_serial_ = 1;
    bool stopping_ = false;
    int64_t deadline_ = 0;
    int64_t accept_paused_until_ = 0;  // 0 = the listener is in the watched set
    int64_t next_deadline_ = 0;        // no timer ends before; 0 = none runs
    std::unordered_map<int, std::unique_ptr<Client>> clients_;
};

// This closes descriptors only and deregisters nothing; Run has already called CoreClose by then.
// The tests for negative values cover a Setup that stopped halfway.
Server::~Server() {
    for (auto& [fd, c] : clients_) SocketClose(fd);
    if (listen_ >= 0) SocketClose(listen_);
    if (signals_ >= 0) EventClose(signals_);
    if (watch_ >= 0) EventClose(watch_);
}

bool Server::Setup(std::string* error) {
    signals_ = StopSignalsOpen();
    watch_ = EventSetCreate();
    if (signals_ < 0 || watch_ < 0) {
        *error = std::string("cannot set up the event loop: ") + std::strerror(errno);
        return false;
    }
    std::string hidden;
    listen_ = SocketListenHidden(config_.socket_path, &hidden, error);
    if (listen_ < 0) return false;
    EventSetAdd(watch_, listen_, false);
    EventSetAdd(watch_, signals_, false);
    // Revealing the socket path is the last step, after the listener and the signals are in the
    // watched set, so a client that finds the path meets a server ready to notice it.
    return SocketListenReveal(hidden, config_.socket_path, error);
}

void Server::Accept() {
    // Takes all waiting connections in one go, until SocketAccept has no more to give.
    for (;;) {
        uid_t uid = 0;
        pid_t pid = 0;
        bool exhausted = false;
        int fd = SocketAccept(listen_, &uid, &pid, &exhausted);
        if (fd < 0) {
            if (exhausted) {
                // Out of descriptors: stop accepting for a while instead of
                // spinning on a listener that stays readable.
                EventSetRemove(watch_, listen_);
                accept_paused_until_ = MonotonicMs() + 100;
            }
            return;
        }
        if (uid != CurrentUid()) {
            SocketClose(fd);  // another user's process: refused
            continue;
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        // Descriptor numbers are reused after a close, but serials are not, so the registry ties
        // tasks to the serial and a new client cannot inherit the tasks of an old one.
        c->serial = next_serial_++;
        c->pid = pid;
        if (!EventSetAdd(watch_, fd, false)) {
            SocketClose(fd);
            continue;
        }
        // A new client has not greeted yet, so its timer starts here, before it has sent a byte.
        Time(*c);
        clients_[fd] = std::move(c);
    }
}

void Server::Time(Client& c) {
    if (c.greeted && c.in.empty()) {
        c.deadline = 0;
        return;
    }
    // A running timer is left alone. With a timeout of 5000, a frame begun at 1000 is due at 6000,
    // even if more of its bytes arrive at 5900.
    if (c.deadline != 0) return;
    c.deadline = MonotonicMs() + config_.frame_timeout_ms;
    // next_deadline_ is only lowered here. It may outlive the timer it came from, which costs one
    // early DropLate call that computes it afresh.
    if (next_deadline_ == 0 || c.deadline < next_deadline_) next_deadline_ = c.deadline;
}

void Server::DropLate() {
    const int64_t now = MonotonicMs();
    // Late clients are collected first, because Drop erases from clients_ and would invalidate the
    // iterator of the loop.
    std::vector<int> late;
    next_deadline_ = 0;
    for (const auto& [fd, c] : clients_) {
        if (c->deadline == 0) continue;
        if (c->deadline <= now) {
            late.push_back(fd);
        } else if (next_deadline_ == 0 || c->deadline < next_deadline_) {
            next_deadline_ = c->deadline;
        }
    }
    for (int fd : late) Drop(fd);
}

// Destroys the Client, so a caller must not touch its reference afterwards; Readable therefore
// returns at once after each call. An unknown descriptor is ignored.
void Server::Drop(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    CoreDeregisterConnection(r_, it->second->serial);
    EventSetRemove(watch_, fd);
    SocketClose(fd);
    clients_.erase(it);
}

// Returns false when the connection must be dropped, which is left to the caller. A full socket is
// no failure: the rest stays in c.out for the next writable event.
bool Server::Flush(Client& c) {
    size_t sent = 0;
    while (sent < c.out.size()) {
        long n = SocketSendSome(c.fd, c.out.data() + sent, c.out.size() - sent);
        if (n < 0) return false;
        if (n == 0) break;
        sent += static_cast<size_t>(n);
    }
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(sent));
    if (c.out.size() > kMaxPendingOutput) return false;
    // Writable events are asked for only while output is left; otherwise an idle socket would keep
    // waking the loop.
    EventSetModify(watch_, c.fd, !c.out.empty());
    return true;
}

void Server::Readable(Client& c) {
    uint8_t chunk[4096];
    for (;;) {
        long n = SocketRecvSome(c.fd, chunk, sizeof chunk);
        if (n < 0) return Drop(c.fd);
        if (n == 0) break;
        Append(c.in, chunk, static_cast<size_t>(n));
        // Take every complete frame; a bad header ends the connection at once.
        size_t at = 0;
        while (c.in.size() - at >= 8) {
            uint32_t length = 0;
            uint16_t opcode = 0;
            if (!FrameHeader(c.in.data() + at, &length, &opcode) || opcode == 0 || opcode > OP_LAST)
                return Drop(c.fd);
            // length does not count its own 4 bytes: a length of 12 means a frame of 16 bytes, of
            // which 8 are body. An incomplete frame stays in c.in for the next read.
            if (c.in.size() - at < 4 + static_cast<size_t>(length)) break;
            if (!HandleFrame(c, opcode, c.in.data() + at + 8, length - 4)) return Drop(c.fd);
            at += 4 + length;
        }
        if (at > 0) c.deadline = 0;  // a frame came whole: the timer starts again
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
        // What remains is at most one unfinished frame, so anything above the largest frame size
        // ends the connection and bounds the buffer.
        if (c.in.size() > 4 + KX_MAX_FRAME) return Drop(c.fd);
    }
    Time(c);
    if (!Flush(c)) Drop(c.fd);
}

// False means a protocol violation or a failed greeting, and Readable then drops the client. An
// error from the core is no such case: it travels back as the result code.
bool Server::HandleFrame(Client& c, uint16_t opcode, const uint8_t* body, size_t size) {
    FrameReader in(body, size);
    FrameWriter out(opcode);
    if (!c.greeted) {
        if (opcode != OP_HELLO || !in.AtEnd()) return false;
        out.I32(0);
        out.U64(config_.region_size);
        const auto& bytes = out.Finish();
        // The greeting carries the region's descriptor, so it is sent directly instead of through
        // c.out. Nothing can be queued ahead of it, since no other request is answered before it.
        if (!SocketSendAll(c.fd, bytes.data(), bytes.size(), config_.region_fd)) return false;
        c.greeted = true;
        return true;
    }
    switch (opcode) {
        case OP_REGISTER: {
            std::string s[5];
            for (auto& v : s)
                if (!in.Str(&v)) return false;
            if (!in.AtEnd()) return false;
            int32_t id = -1;
            // New tasks are refused while stopping, as they would hold up the wait for an empty
            // registry.
            int rc = stopping_ ? KX_EUNREACHABLE
                               : CoreRegister(r_, s[0].c_str(), s[1].c_str(), s[2].c_str(),
                                              s[3].c_str(), s[4].c_str(), c.pid, c.serial, &id);
            out.I32(rc);
            out.I32(id);
            break;
        }
        case OP_EXIT: {
            int32_t id = 0;
            if (!in.I32(&id) || !in.AtEnd()) return false;
            int s = CoreLiveSlot(r_, id);
            // Only the connection that registered a task may end it. The test for s < 0 must come
            // first, as s indexes the slots.
            int rc = (s < 0 || r_.header->slots[s].connection != c.serial) ? KX_EUNREGISTERED
                                                                           : CoreDeregister(r_, id);
            out.I32(rc);
            break;
        }
        case OP_FIND_TASK: {
            std::string name;
            if (!in.Str(&name) || !in.AtEnd()) return false;
            int32_t id = -1;
            out.I32(CoreFindTask(r_, name.c_str(), &id));
            out.I32(id);
            break;
        }
        case OP_REQUEST_STOP: {
            std::string name;
            if (!in.Str(&name) || !in.AtEnd()) return false;
            out.I32(CoreRequestStop(r_, name.c_str()));
            break;
        }
        case OP_TASK_INFO: {
            int32_t id = 0;
            if (!in.I32(&id) || !in.AtEnd()) return false;
            TaskInfo info{};
            out.I32(CoreTaskInfo(r_, id, config_.program_directory.c_str(), &info));
            // The struct goes out as raw bytes, so both ends need the same TaskInfo layout.
            out.Raw(&info, sizeof info);
            break;
        }
        case OP_OPTIONS: {
            int32_t id = 0;
            if (!in.I32(&id) || !in.AtEnd()) return false;
            char options[KX_OPTION_BYTES] = {};
            out.I32(CoreOptions(r_, id, options));
            out.Str(options);
            break;
        }
        case OP_GET_ENV: {
            std::string name;
            if (!in.Str(&name) || !in.AtEnd()) return false;
            char value[KX_VARIABLE_VALUE_BYTES] = {};
            out.I32(CoreGetVariable(r_, name.c_str(), value, sizeof value));
            out.Str(value);
            break;
        }
        default:
            return false;  // HELLO twice
    }
    Answer(c, out);
    return true;
}

void Server::Run() {
    Event events[64];
    for (;;) {
        // Stopping ends when the last task has left or the grace period is over, whichever comes
        // first.
        if (stopping_ && (!AnyTaskRegistered(r_) || MonotonicMs() >= deadline_)) break;
        if (accept_paused_until_ != 0 && MonotonicMs() >= accept_paused_until_) {
            EventSetAdd(watch_, listen_, false);
            accept_paused_until_ = 0;
        }
        if (next_deadline_ != 0 && MonotonicMs() >= next_deadline_) DropLate();
        int timeout = -1;
        // The registry is polled every 20 ms while stopping, so the exit condition is seen without
        // waiting for an event.
        if (stopping_) timeout = 20;
        if (accept_paused_until_ != 0) timeout = 20;
        if (next_deadline_ != 0) {
            // At least 1 ms, since a negative value would mean no timeout. With 10 ms left and a
            // timeout of 20, the wait becomes 10.
            const int64_t left = std::max<int64_t>(next_deadline_ - MonotonicMs(), 1);
            if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
        }
        int n = EventSetWait(watch_, events, 64, timeout);
        if (n < 0) break;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].fd;
            if (fd == listen_) {
                Accept();
            } else if (fd == signals_) {
                // A repeated stop signal changes nothing, so it cannot extend the deadline.
                if (StopSignalsTake(signals_) && !stopping_) {
                    stopping_ = true;
                    deadline_ = MonotonicMs() + config_.shutdown_wait_ms;
                    CoreRequestStopAll(r_);
                }
            } else {
                auto it = clients_.find(fd);
                if (it == clients_.end()) continue;
                Client& c = *it->second;
                // Readable ends with a Flush, so an event that is both readable and writable needs
                // no second branch.
                if (events[i].readable) {
                    Readable(c);
                } else if (events[i].writable) {
                    if (!Flush(c)) Drop(fd);
                }
            }
        }
    }
    // Whoever still waits learns that the kernel is gone.
    CoreClose(r_);
    SocketRemove(config_.socket_path);
}

}  // namespace

int RunServer(Region region, const ServerConfig& config, std::string* error) {
    Server server(region, config);
    if (!server.Setup(error)) return 1;
    server.Run();
    return 0;
}

}  // namespace kx
