// The viewer's front checks against raw sockets: malformed and oversized
// requests are refused at once, slow and idle connections cost no worker and
// time out, and complete requests (kept alive, pipelined) reach the routes.
// test-link: kxgraphtask
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kxgraph_gate_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Puts tight limits on the gate so that refusals and timeouts show within a second or so. The
// tests share one pattern: Connect, Send raw bytes, ReadAll until the gate closes, then StatusOf
// on the text.
class GateTest : public gate_fixture::GateFixture {
protected:
    // The routes and limits have to be complete before StartGate, because it starts the thread
    // that serves them.
    void SetUp() override {
        routes.set_payload_max_length(4096);
        routes.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
        routes.Post("/echo", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
        kxgraph::GateLimits limits;
        limits.head_bytes = 4096;
        limits.header_lines = 20;
        limits.body_bytes = 4096;
        // Both time limits stay below the 3 s socket wait of Connect, so ReadAll sees the gate's
        // own close and not its own timeout.
        limits.head_seconds = 1;
        limits.idle_seconds = 1;
        limits.workers = 4;
        limits.connections = 300;
        StartGate(limits);
    }

    static void Send(int fd, const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
            // SIGPIPE would end the whole test program.
            const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;  // the gate may close a refused connection early
            done += size_t(n);
        }
    }
    // Everything until the peer closes (or 3 s without a byte).
    static std::string ReadAll(int fd) {
        std::string text;
        char buffer[4096];
        // Ends on 0 (closed) and on -1 (timeout or error) alike, so a caller that must tell them
        // apart measures the time.
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, size_t(n));
        return text;
    }
    static int StatusOf(const std::string& answer) {
        // The prefix is 9 characters long, so atoi starts at the status: "HTTP/1.1 431 ..." gives
        // 431. An empty answer gives -1.
        return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : -1;
    }
};

TEST_F(GateTest, APortInUseIsRefusedNamingTheFix) {
    kxgraph::HttpGate second(routes, kxgraph::GateLimits{});
    std::string error;
    EXPECT_EQ(second.Listen("127.0.0.1", port, error), -1);
    EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(port) +
                         ": Address already in use (fix: stop the program that holds the port, or give "
                         "kxgraph another --port; 0 takes a free one)");
}

TEST_F(GateTest, MalformedAndOversizedRequestsAreRefusedAtOnce) {
    std::string many_lines = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // With the Host line this makes 31 header lines against a limit of 20, yet only some 500
    // bytes, so the line count is what refuses it and not head_bytes.
    for (int i = 0; i < 30; ++i) many_lines += "X-Filler-" + std::to_string(i) + ": 1\r\n";
    struct Case {
        const char* what;
        std::string request;  // sent without its body: a refusal must not wait for it
        int status;
    };
    // The sizes sit just past the limits where that matters: 4097 is body_bytes + 1, and 5000
    // exceeds head_bytes in a single line. The flood has no blank line, so it must be refused by
    // size before the head is complete.
    const Case cases[] = {
        {"header lines", many_lines + "\r\n", 431},
        {"one long header", "GET /ping HTTP/1.1\r\nX-Long: " + std::string(5000, 'a') + "\r\n\r\n", 431},
        {"header flood without an end", "GET /ping HTTP/1.1\r\n" + std::string(1 << 20, 'b'), 431},
        {"negative length", "POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"length not a number", "POST /echo HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400},
        {"two lengths", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"huge length", "POST /echo HTTP/1.1\r\nContent-Length: 99999999999999\r\n\r\n", 413},
        {"length over the body bound", "POST /echo HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", 413},
        {"chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = Connect();
        const auto start = Clock::now();
        Send(fd, c.request);
        const std::string answer = ReadAll(fd);
        EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 200);
        EXPECT_NE(answer.find("\"error\":"), std::string::npos) << answer;
        EXPECT_LT(Clock::now() - start, 1500ms) << "answered at once and closed";
        close(fd);
    }
}

TEST_F(GateTest, SlowConnectionsHoldNoWorkerAndTimeOut) {
    // Ten times as many stalled requests as there are workers, and idle connections.
    std::vector<int> slow, idle;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(Connect());
        // The last header line has no line end, so the head stays incomplete and the request
        // cannot go to a route.
        Send(slow.back(), "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        idle.push_back(Connect());
    }
    for (int i = 0; i < 5; ++i) {
        const int fd = Connect();
        const auto start = Clock::now();
        // Connection: close makes the gate end the connection after the answer; otherwise ReadAll
        // would run into the 1 s idle limit and break the 500 ms bound.
        Send(fd, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::string answer = ReadAll(fd);
        EXPECT_EQ(StatusOf(answer), 200) << answer;
        EXPECT_LT(Clock::now() - start, 500ms);
        close(fd);
    }
    // A 408 sent while the loop above ran waits in the socket's receive buffer, so reading late
    // loses nothing.
    for (int fd : slow) {
        const std::string answer = ReadAll(fd);
        EXPECT_EQ(StatusOf(answer), 408) << answer;
        close(fd);
    }
    for (int fd : idle) {
        EXPECT_EQ(ReadAll(fd), "") << "an idle connection is closed without an answer";
        close(fd);
    }
}

TEST_F(GateTest, KeptAliveAndPipelinedRequestsReachTheRoutes) {
    const int fd = Connect();
    const std::string body(3000, 'z');
    // Two requests go out in one write, the second with a 3000-byte body under the 4096 limit. The
    // third follows after 100 ms, well within the idle limit, on the same connection.
    Send(fd, "GET /ping HTTP/1.1\r\nHost: a\r\n\r\nPOST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
    std::this_thread::sleep_for(100ms);
    Send(fd, "GET /ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::string answers = ReadAll(fd);
    close(fd);
    size_t at = 0, count = 0;
    while ((at = answers.find("HTTP/1.1 200 OK", at)) != std::string::npos) {
        ++count;
        // Steps past the match, or find would return the same position for ever.
        ++at;
    }
    EXPECT_EQ(count, 3u) << answers.substr(0, 300);
    EXPECT_NE(answers.find(body), std::string::npos);
    // The last answer must be the third request's, which shows that the answers end in the order
    // asked.
    EXPECT_EQ(answers.rfind("pong"), answers.size() - 4);
}

}  // namespace
