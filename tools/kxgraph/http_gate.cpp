// http_gate.cpp - the viewer's listening socket and front checks (see http_gate.h).
#include "http_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "log.h"

namespace kxgraph {

using GateClock = std::chrono::steady_clock;

// A connection has one owner at a time: the gate thread's waiting list, the ready_ queue, one
// worker, or returned_. It moves between them as a unique_ptr under lock_, so its own fields need
// no lock. Whoever moves it on must not touch it afterwards.
struct GateConnection {
    // -1 marks a closed connection; Run drops such entries from its list before the next poll.
    int fd = -1;
    std::string peer_ip;
    int peer_port = 0;
    std::string local_ip;
    int local_port = 0;
    std::string buffer;        // bytes read and not yet served
    // Set by Check when it reports READY and put back to 0 by Work once the request is served.
    // Bytes beyond it belong to the next pipelined request.
    size_t request_end = 0;    // bytes of the complete request at the buffer's start
    size_t requests = 0;       // served on this connection
    bool closing = false;      // answered and refused: the rest is read and dropped
    bool continued = false;    // "100 Continue" sent for the request waiting
    GateClock::time_point first_byte{};  // of the request waiting; {} before it
    // Restarted when the handshake completes, after each served request, and by Refuse, where it
    // times the wait before the socket is closed.
    GateClock::time_point idle_since{};  // for a TLS connection in its handshake: when it was accepted
    std::unique_ptr<TlsChannel> tls;     // null: plain HTTP
    short wants = POLLIN;                // what the TLS session waits for
};

namespace {

// REFUSED means the answer has been sent and the connection is marked closing, so the caller has
// nothing left to send.
enum CheckResult { NEED_MORE, READY, REFUSED };

// Takes the descriptor by reference and sets it to -1, so a second call does nothing and a reused
// descriptor number is not closed by mistake.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Writes what fits of TEXT without waiting (a refusal's answer is small).
void WriteNow(GateConnection& c, const std::string& text) {
    // Before the handshake is complete there is no session to carry the text, so a connection
    // refused this early is closed without an answer.
    if (c.tls && !c.tls->established()) return;
    size_t done = 0;
    while (done < text.size()) {
        size_t n = 0;
        if (c.tls) {
            if (c.tls->Write(text.data() + done, text.size() - done, n) != TlsIo::DONE) return;
        } else {
            // MSG_NOSIGNAL turns a write to a peer that has gone into an error instead of a
            // SIGPIPE that would end the process. MSG_DONTWAIT keeps the gate thread, which serves
            // all waiting connections, from blocking on one of them.
            const ssize_t sent = ::send(c.fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent <= 0) return;
            n = size_t(sent);
        }
        done += n;
    }
}

// Answers STATUS and closes the connection once the peer has read it.
void Refuse(GateConnection& c, int status, const char* reason, const std::string& message) {
    std::string body = "{\"error\":\"";
    // The messages passed in are fixed text with numbers, so quotes and backslashes are the
    // characters to escape for JSON.
    for (char ch : message) {
        if (ch == '"' || ch == '\\') body += '\\';
        body += ch;
    }
    body += "\"}";
    WriteNow(c, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
    if (c.tls) c.tls->Close();
    ::shutdown(c.fd, SHUT_WR);
    // Only the sending side is shut so far. Closing a TCP socket that still has unread input can
    // reset the connection and lose the answer on its way, so Run keeps reading and dropping input
    // until the peer closes or about a second has passed.
    c.closing = true;
    c.buffer.clear();
    c.idle_since = GateClock::now();
}

std::string Lower(std::string s) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 127 can be.
    for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Checks the request at the start of C's buffer.
CheckResult Check(GateConnection& c, const GateLimits& l) {
    // The scan starts over on each call, as nothing is remembered between calls but the continued
    // flag. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the blank line is found at end = 23, which
    // makes head 27.
    const size_t end = c.buffer.find("\r\n\r\n");
    const size_t head = end == std::string::npos ? c.buffer.size() : end + 4;
    const size_t lines = size_t(std::count(c.buffer.begin(), c.buffer.begin() + ptrdiff_t(head), '\n'));
    // Both limits are tested before the head is known to be complete, so a peer that never sends
    // the blank line is refused as soon as it passes one of them.
    if (head > l.head_bytes || (end == std::string::npos && c.buffer.size() > l.head_bytes)) {
        Refuse(c, 431, "Request Header Fields Too Large",
               "the request head exceeds " + std::to_string(l.head_bytes) + " bytes");
        return REFUSED;
    }
    // The 2 stands for the request line and the closing blank line. With a limit of 100, a
    // complete head may hold 102 line ends, and the 103rd is refused.
    if (lines > l.header_lines + 2) {
        Refuse(c, 431, "Request Header Fields Too Large",
               "the request has more than " + std::to_string(l.header_lines) + " header lines");
        return REFUSED;
    }
    if (end == std::string::npos) return NEED_MORE;
    std::string length_text;
    bool has_length = false, expects_continue = false;
    size_t at = c.buffer.find("\r\n") + 2;
    // The last header's own line end starts at end, so the walk is over when at reaches end + 2.
    // In the 27-byte example the Host line starts at 16, its line end is at 23, and at becomes 25.
    while (at < end + 2) {
        const size_t eol = c.buffer.find("\r\n", at);
        const std::string line = c.buffer.substr(at, eol - at);
        at = eol + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = Lower(Trim(line.substr(0, colon)));
        const std::string value = Trim(line.substr(colon + 1));
        // request_end is worked out from Content-Length alone, so a body framed in another way
        // would leave the start of the next request unknown.
        if (name == "transfer-encoding") {
            Refuse(c, 400, "Bad Request", "request bodies must come with a Content-Length, not a Transfer-Encoding");
            return REFUSED;
        }
        if (name == "expect" && Lower(value) == "100-continue") expects_continue = true;
        if (name != "content-length") continue;
        // At most 18 digits always fit an unsigned long long, so std::stoull below cannot throw
        // for range. A repeated header is compared as text: "5" twice passes, "5" and "05" are
        // refused.
        if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos ||
            (has_length && value != length_text)) {
            Refuse(c, 400, "Bad Request", "Content-Length must be one decimal number of bytes");
            return REFUSED;
        }
        has_length = true;
        length_text = value;
    }
    const unsigned long long length = has_length ? std::stoull(length_text) : 0;
    // Tested before the body is waited for, so an oversized body is refused on its announced
    // length, and a client that expects 100 Continue gets the 413 instead. It also keeps head +
    // length small enough not to overflow.
    if (length > l.body_bytes) {
        Refuse(c, 413, "Payload Too Large",
               "a request body may hold at most " + std::to_string(l.body_bytes) + " bytes");
        return REFUSED;
    }
    if (c.buffer.size() < head + length) {
        // Check runs again on each round while the body arrives, so the flag keeps the interim
        // answer to one per request. Work clears it for the next request.
        if (expects_continue && !c.continued) {
            WriteNow(c, "HTTP/1.1 100 Continue\r\n\r\n");
            c.continued = true;
        }
        return NEED_MORE;
    }
    // A 60-byte head with a Content-Length of 10 gives 70. Anything after byte 70 stays in the
    // buffer for a later Check.
    c.request_end = head + size_t(length);
    return READY;
}

// On failure ip and port keep the values they had. The numeric flags avoid a name lookup, which
// could block the gate thread.
void Describe(const sockaddr_storage& a, std::string& ip, int& port) {
    char host[NI_MAXHOST] = {}, service[NI_MAXSERV] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

// Advances C's TLS handshake. A failed one is logged and closes the
// connection; a plain HTTP request gets a plain answer saying what to use.
void Handshake(GateConnection& c) {
    const TlsIo r = c.tls->Handshake();
    if (r == TlsIo::DONE || r == TlsIo::WANT_READ || r == TlsIo::WANT_WRITE) {
        // Run polls for the direction the session asked for. Polling for the other one could
        // return at once on every round or miss the event the handshake needs.
        c.wants = r == TlsIo::WANT_WRITE ? POLLOUT : POLLIN;
        // The idle time counts from here, so a slow handshake does not shorten the wait for the
        // first request.
        if (r == TlsIo::DONE) c.idle_since = GateClock::now();
        return;
    }
    if (c.tls->plain_http()) {
        // Dropping the session first makes WriteNow and Refuse take the plain socket path, which a
        // client speaking plain HTTP can read.
        c.tls.reset();
        Refuse(c, 400, "Bad Request", "this viewer speaks HTTPS: open it as https://");
        return;
    }
    if (r == TlsIo::FAILED && LogAllowed()) {
        Log("TLS handshake with %s failed: %s", c.peer_ip.c_str(), c.tls->reason().c_str());
    }
    CloseFd(c.fd);
}

// One complete request of a connection, as the routes read it; the answer
// goes straight to the socket, each write waiting at most the write time.
class GateStream : public httplib::Stream {
public:
    // The write time is kept in milliseconds for poll, so 5 seconds become 5000. It limits each
    // wait, not the whole answer: a slow peer that keeps taking bytes is not cut off.
    GateStream(GateConnection& c, int write_seconds) : c_(c), write_ms_(write_seconds * 1000) {}
    size_t consumed() const { return at_; }

    bool is_readable() const override { return at_ < c_.request_end; }
    bool is_writable() const override {
        pollfd p{c_.fd, POLLOUT, 0};
        return ::poll(&p, 1, write_ms_) == 1 && (p.revents & POLLOUT);
    }
    ssize_t read(char* ptr, size_t size) override {
        // Reading stops at request_end and then returns 0, the end of the stream, so a route
        // cannot run into the next pipelined request. It never waits, as the whole request is
        // already in the buffer.
        const size_t n = std::min(size, c_.request_end - at_);
        std::memcpy(ptr, c_.buffer.data() + at_, n);
        at_ += n;
        return ssize_t(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        // Entered only for TLS, and left with done equal to size, so the plain loop below then has
        // nothing to send.
        while (done < size && c_.tls) {
            size_t n = 0;
            const TlsIo r = c_.tls->Write(ptr + done, size - done, n);
            if (r == TlsIo::DONE) {
                done += n;
                continue;
            }
            if (r != TlsIo::WANT_READ && r != TlsIo::WANT_WRITE) return -1;
            // A TLS write may first need input from the peer, so the wait follows the direction
            // the session names.
            pollfd p{c_.fd, short(r == TlsIo::WANT_READ ? POLLIN : POLLOUT), 0};
            if (::poll(&p, 1, write_ms_) != 1) return -1;  // no progress within the write time
        }
        while (done < size) {
            // The send is tried first and poll is used only when the socket takes nothing, so an
            // answer that fits the socket buffer costs no wait.
            const ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
            pollfd p{c_.fd, POLLOUT, 0};
            if (::poll(&p, 1, write_ms_) != 1) return -1;  // no progress within the write time
        }
        return ssize_t(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.peer_ip;
        port = c_.peer_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.local_ip;
        port = c_.local_port;
    }
    socket_t socket() const override { return c_.fd; }

private:
    GateConnection& c_;
    int write_ms_;
    size_t at_ = 0;
};

}  // namespace

bool GatedServer::ServeOne(httplib::Stream& stream) {
    bool closed = false;
    // httplib reads the request from the stream, runs the matching route and writes the answer. It
    // sets closed when the exchange ends the connection, for example after "Connection: close".
    const bool ok = process_request(stream, false, closed, {});
    return ok && !closed;
}

HttpGate::HttpGate(GatedServer& routes, GateLimits limits) : routes_(routes), limits_(limits) {}

// Run must have returned before the gate is destroyed, since it polls both descriptors and joins
// the worker threads. Stop comes first because it writes to wake_fd_.
HttpGate::~HttpGate() {
    Stop();
    CloseFd(listen_fd_);
    CloseFd(wake_fd_);
}

int HttpGate::Listen(const std::string& host, int port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        error = "cannot listen on " + host + ":" + service + ": not an address of this host";
        return -1;
    }
    // The listening socket must not block: Run accepts in a loop until accept4 fails, which would
    // otherwise hang once the queue of new connections is empty.
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
    const int yes = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
        // Saved at once, because building the message or closing the socket may change errno.
        const int why = errno;
        error = "cannot listen on " + host + ":" + service + ": " + std::strerror(why);
        if (why == EADDRINUSE)
            error += " (fix: stop the program that holds the port, or give kxgraph another --port; 0 takes a free one)";
        CloseFd(fd);
        freeaddrinfo(found);
        return -1;
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    // With port 0 the kernel picks the port, so the real one is read back from the socket for the
    // caller.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    std::string ip;
    int bound_port = -1;
    Describe(bound, ip, bound_port);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listen_fd_ = fd;
    return bound_port;
}

void HttpGate::Stop() {
    stopping_ = true;
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
    work_.notify_all();
}

// Called by a worker as its last use of the connection: once it is in returned_, the gate thread
// may take it as soon as the lock is free.
void HttpGate::Finish(std::unique_ptr<GateConnection> c, bool keep) {
    std::lock_guard<std::mutex> g(lock_);
    busy_--;
    if (!keep) {
        if (c->tls) c->tls->Close();
        CloseFd(c->fd);
        return;
    }
    returned_.push_back(std::move(c));
    // Wakes the gate's poll, so that a pipelined request or new input on this connection does not
    // wait for the 200 ms timeout.
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void HttpGate::Work() {
    for (;;) {
        std::unique_ptr<GateConnection> c;
        {
            std::unique_lock<std::mutex> g(lock_);
            work_.wait(g, [this] { return stopping_ || !ready_.empty(); });
            // Empty after the wait can only mean a stop. Requests already queued are still served
            // first, because a worker leaves only when the queue has run dry.
            if (ready_.empty()) return;
            c = std::move(ready_.front());
            ready_.pop_front();
            // Raised under the same lock as the pop, so the gate's count of connections held by
            // workers never misses one between the queue and a worker.
            busy_++;
        }
        GateStream stream(*c, limits_.write_seconds);
        // The request is counted only when it was served with the connection left open. With a
        // limit of 1000, the 1000th makes the comparison false and the connection closes after its
        // answer.
        const bool keep = routes_.ServeOne(stream) && ++c->requests < limits_.requests_per_connection;
        // The whole request is cut off even if the route left part of its body unread; otherwise
        // those bytes would be taken for the start of the next request.
        c->buffer.erase(0, c->request_end);
        c->request_end = 0;
        c->continued = false;
        // Pipelined bytes may already follow. Run then starts their clock when it sees the buffer,
        // so the time spent serving this request is not charged to the next one.
        c->first_byte = {};
        c->idle_since = GateClock::now();
        Finish(std::move(c), keep && !stopping_);
    }
}

// Good for one run: stopping_ is never set back to false. The calling thread becomes the gate
// thread, and each round collects returned connections, checks buffers and time limits, polls,
// reads, then accepts.
void HttpGate::Run() {
    if (listen_fd_ < 0) return;
    // Set before the workers start, since content providers run only while the routes hold a
    // socket.
    routes_.SetServing(listen_fd_);
    for (size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { Work(); });
    running_ = true;
    std::vector<std::unique_ptr<GateConnection>> waiting;  // connections the gate reads
    std::vector<pollfd> polled;
    // Check refuses or completes anything longer than head_bytes + body_bytes, so a connection
    // still waiting for input always has space left below this bound.
    const size_t room = limits_.head_bytes + limits_.body_bytes + 4;
    while (!stopping_) {
        size_t in_workers = 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (auto& c : returned_) waiting.push_back(std::move(c));
            returned_.clear();
            in_workers = busy_ + ready_.size();
        }
        const auto now = GateClock::now();
        // Requests complete in a buffer (pipelined), refusals, time-outs.
        for (auto& c : waiting) {
            if (c->closing) {
                if (now - c->idle_since > std::chrono::seconds(1)) CloseFd(c->fd);
                continue;
            }
            if (c->tls && !c->tls->established()) {
                // Here idle_since is still the time of accept, so the limit covers the whole
                // handshake, however often the peer sends a little.
                if (now - c->idle_since > std::chrono::seconds(limits_.head_seconds)) CloseFd(c->fd);
                continue;
            }
            if (!c->buffer.empty() && c->first_byte == GateClock::time_point{}) c->first_byte = now;
            const CheckResult r = c->buffer.empty() ? NEED_MORE : Check(*c, limits_);
            if (r == READY) {
                std::lock_guard<std::mutex> g(lock_);
                // The connection stays in waiting when the queue is full, now marked closing, and
                // is drained like any other refusal. When it is queued, the moved-from pointer
                // left behind is null and is removed after the loop.
                if (ready_.size() >= limits_.queued) {
                    Refuse(*c, 503, "Service Unavailable", "the viewer is busy; try again");
                    continue;
                }
                ready_.push_back(std::move(c));
                work_.notify_one();
                continue;
            }
            if (r == REFUSED) continue;
            // The two limits exclude each other: an empty buffer is measured from idle_since, a
            // started request from its first byte. With the defaults, a request begun at 0 s and
            // still incomplete just after 10 s gets the 408, even if bytes keep arriving.
            if (c->buffer.empty() && now - c->idle_since > std::chrono::seconds(limits_.idle_seconds)) {
                CloseFd(c->fd);
            } else if (!c->buffer.empty() && now - c->first_byte > std::chrono::seconds(limits_.head_seconds)) {
                Refuse(*c, 408, "Request Timeout",
                       "the request was not complete within " + std::to_string(limits_.head_seconds) + " s");
            }
        }
        // Must come before polled is filled: from there on waiting[i] belongs to polled[i + 2],
        // and new connections are appended only after the read loop.
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [](const auto& c) { return !c || c->fd < 0; }),
                      waiting.end());

        polled.assign({{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}});
        bool pending = false;  // a TLS session holds bytes the socket will not signal
        for (auto& c : waiting) {
            polled.push_back({c->fd, c->closing ? short(POLLIN) : c->wants, 0});
            pending = pending || (c->tls && !c->closing && c->tls->Pending());
        }
        // The 200 ms limit lets the time checks above run when no socket is active. With decrypted
        // bytes pending the poll must not wait, because the socket may stay silent while a request
        // already sits in the session.
        if (::poll(polled.data(), polled.size(), pending ? 0 : 200) < 0 && errno != EINTR) break;
        if (polled[1].revents & POLLIN) {
            // Reading sets the eventfd back to 0, so many wakes become one. Left unread, it would
            // make every later poll return at once.
            uint64_t count;
            (void)!::read(wake_fd_, &count, sizeof count);
        }
        for (size_t i = 0; i < waiting.size(); ++i) {
            GateConnection& c = *waiting[i];
            // A refused TLS connection is read as a plain socket, since its session is closed and
            // the bytes are dropped anyway.
            const bool tls = c.tls && !c.closing;
            if (!(polled[i + 2].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) && !(tls && c.tls->Pending())) continue;
            if (tls && !c.tls->established()) {
                Handshake(c);
                // The handshake may have closed the socket or dropped the session, so the
                // connection is looked at again in the next round.
                continue;
            }
            char chunk[4096];
            // At most one chunk is read per connection and round, so a fast sender cannot hold up
            // the others.
            const size_t want = c.closing ? sizeof chunk : std::min(sizeof chunk, room + 1 - std::min(room + 1, c.buffer.size()));
            if (tls && want > 0) {
                size_t got = 0;
                const TlsIo r = c.tls->Read(chunk, want, got);
                c.wants = r == TlsIo::WANT_WRITE ? POLLOUT : POLLIN;
                if (r == TlsIo::DONE) {
                    // Starts the request's clock when its first bytes arrive; later chunks leave
                    // it alone, which is what makes head_seconds a limit on the whole request.
                    if (c.buffer.empty()) c.first_byte = GateClock::now();
                    c.buffer.append(chunk, got);
                } else if (r != TlsIo::WANT_READ && r != TlsIo::WANT_WRITE) {
                    CloseFd(c.fd);
                }
                continue;
            }
            const ssize_t n = want == 0 ? 0 : ::recv(c.fd, chunk, want, MSG_DONTWAIT);
            // Zero is the peer's orderly end. The three excluded errors only mean that nothing
            // could be read this time.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                CloseFd(c.fd);
            } else if (n > 0 && !c.closing) {
                if (c.buffer.empty()) c.first_byte = GateClock::now();
                c.buffer.append(chunk, size_t(n));
            }
        }
        if (polled[0].revents & POLLIN) {
            // At most 64 are accepted per round, so a burst of new connections cannot keep the
            // waiting ones from being read; the rest stay in the kernel's queue for the next
            // round.
            for (int k = 0; k < 64; ++k) {
                sockaddr_storage peer{};
                socklen_t size = sizeof peer;
                const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &size,
                                         SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                auto c = std::make_unique<GateConnection>();
                c->fd = fd;
                c->idle_since = GateClock::now();
                if (tls_ != nullptr && !(c->tls = TlsChannel::Open(*tls_, fd))) {
                    CloseFd(c->fd);
                    continue;
                }
                Describe(peer, c->peer_ip, c->peer_port);
                sockaddr_storage local{};
                // accept4 has overwritten size with the length of the peer's address, so it is set
                // again before getsockname uses it as the room available.
                size = sizeof local;
                getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
                Describe(local, c->local_ip, c->local_port);
                if (waiting.size() + in_workers >= limits_.connections) {
                    if (LogAllowed()) Log("connection from %s refused: %zu connections open", c->peer_ip.c_str(),
                                          limits_.connections);
                    // The refused connection still joins waiting, so that its answer can be read
                    // before the socket closes. Over TLS the handshake has not run yet, so it
                    // closes without an answer.
                    Refuse(*c, 503, "Service Unavailable", "too many connections; try again");
                }
                waiting.push_back(std::move(c));
            }
        }
    }
    running_ = false;
    // Cleared before the join: a worker inside an event stream leaves it only once the routes have
    // no socket, and the join would wait for that worker.
    routes_.SetServing(INVALID_SOCKET);
    for (auto& c : waiting) CloseFd(c->fd);
    Stop();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    // The workers are gone by now. What is left are mainly connections they handed back after the
    // gate's last round.
    std::lock_guard<std::mutex> g(lock_);
    for (auto& c : ready_) CloseFd(c->fd);
    for (auto& c : returned_) CloseFd(c->fd);
    ready_.clear();
    returned_.clear();
}

}  // namespace kxgraph
