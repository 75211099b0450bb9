// http_gate.h - the viewer's listening socket and its front checks.
//
// The gate owns the listening socket and every connection while it waits
// for a request: one thread polls them all, reads each request's head and
// body into a buffer of its own and checks them before any route sees them.
// A worker thread (at most `workers`) then serves the complete request
// through the routes of a GatedServer and hands the connection back for its
// next request. So a slow or idle connection costs a buffer, never a worker,
// and only complete, well-formed requests reach the routes. Refused at once,
// with the connection closed after the answer:
//   431  a head over `head_bytes` or with more than `header_lines` lines
//   413  a Content-Length over `body_bytes`
//   400  a Content-Length that is not a plain decimal number, or two that differ;
//        a request with Transfer-Encoding (request bodies come with a length)
//   408  a request not complete `head_seconds` after its first byte
//   503  `connections` open, or `queued` complete requests wait for a worker
// An idle connection is closed after `idle_seconds` without a byte.
//
// With UseTls every connection is a TLS session (tls.h): the gate runs its
// handshake without blocking (at most `head_seconds`), then reads requests
// through it as above; a plain HTTP request is answered 400 in plain text.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tls.h"

namespace kxgraph {

struct GateLimits {
    size_t head_bytes = 16384;     // request line and headers, with their line ends
    size_t header_lines = 100;     // header lines of one request
    size_t body_bytes = 4096;      // Content-Length taken
    int head_seconds = 10;         // from a request's first byte to its last
    int idle_seconds = 5;          // between requests on one connection
    int write_seconds = 5;         // an answer's write that makes no progress
    size_t connections = 512;      // open at a time
    size_t workers = 64;           // requests served at a time (event streams included)
    size_t queued = 256;           // complete requests waiting for a worker
    size_t requests_per_connection = 1000;
};

// The routes, served by the gate's workers one request at a time.
class GatedServer : public httplib::Server {
public:
    // Serves the request STREAM holds; false when the connection must close.
    bool ServeOne(httplib::Stream& stream);
    // The routes' answers run while a socket is set (a content provider,
    // such as an event stream, ends once it is cleared).
    void SetServing(int listen_fd) { svr_sock_ = listen_fd; }
};

struct GateConnection;

class HttpGate {
public:
    HttpGate(GatedServer& routes, GateLimits limits);
    ~HttpGate();
    HttpGate(const HttpGate&) = delete;
    HttpGate& operator=(const HttpGate&) = delete;

    // Binds HOST:PORT (0: any free port). The port, or -1 with ERROR.
    int Listen(const std::string& host, int port, std::string& error);
    // Serves HTTPS with SERVER (kept by the caller while the gate runs); before Run.
    void UseTls(TlsServer* server) { tls_ = server; }
    // Accepts and serves until Stop; starts the workers.
    void Run();
    // Ends Run (from any thread); requests being served end first.
    void Stop();
    bool running() const { return running_; }

private:
    void Work();
    void Finish(std::unique_ptr<GateConnection> c, bool keep);

    GatedServer& routes_;
    GateLimits limits_;
    TlsServer* tls_ = nullptr;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
    std::mutex lock_;
    std::condition_variable work_;
    std::deque<std::unique_ptr<GateConnection>> ready_;     // complete requests for the workers
    std::vector<std::unique_ptr<GateConnection>> returned_;  // back from the workers
    size_t busy_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace kxgraph
