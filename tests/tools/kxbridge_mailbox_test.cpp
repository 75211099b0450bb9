// kxbridge_mailbox_test.cpp - mailboxes across two kernels: two real
// kxkernel daemons (A and B), a real nats-server, a kxbridge process on
// each. The test is a task on A; its peer, a forked child of the test, is a
// task on B that reads mailbox 5:0 homed there. Checked: the peer's
// stand-in on A (rt_find_task), the count and "queue full" on A while the
// messages wait unread on B, a message cut at the home, the order and the
// sender's identity on B (the stamped sender is the one rt_find_task finds),
// the wait for empty on A ending once B read everything, the answer back
// with the reader's identity, and the reader's end emptying the stand-in;
// and, with the home's bridge or the NATS server killed and started again
// while messages wait, every message delivered once and in order (also
// with a sender that goes on sending across the home's restart); bad
// input on B's subjects refused and logged while the path goes on.
// test-link: PkgConfig::NATS PkgConfig::HTTPLIB kxbridge_core
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "../kx/daemon_process.h"
#include "kxkernel.h"
#include "kxkernel_inproc.h"
#include "kxkernel_private.h"
#include "kxplatform_fixture.h"
#include "mailbox_frame.h"
#include "nats_cluster.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr TagRef kToB = {KX_MAILBOX, 0};    // homed on B, read by READER
constexpr TagRef kToA = {KX_MAILBOX, 1};    // homed on A, read by SENDER
constexpr int kLimit = 8;                   // both kernels' mailbox limit

std::string PlatformText(const std::string& node, const std::string& servers, const std::string& exports,
                         const std::string& imports, int limit = kLimit) {
    return "[tags]\ndigital = 8\nanalog = 8\nfloat = 8\nmessage = 4\nlong = 8\nmailbox = 4\n"
           "[kernel]\nmailbox_limit = " + std::to_string(limit) + "\n"
           "[bridge]\nnode = \"" + node + "\"\nservers = " + servers + "\nexport = " + exports +
           "\nimport = " + imports + "\n";
}

using testsupport::WaitFor;

// A forked child of the test that runs BODY as a task of the kernel on
// SOCKET; it reads single-byte commands and writes lines through pipes.
class Peer {
  public:
    Peer(const std::string& socket, const std::function<void(Peer&)>& body) {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            in_ = down[0];
            out_ = up[1];
            setenv("KXKERNEL_SOCKET", socket.c_str(), 1);
            body(*this);
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        in_ = up[0];
        out_ = down[1];
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(in_);
        close(out_);
    }
    // The child's side.
    void Say(const std::string& line) { (void)!write(out_, (line + "\n").data(), line.size() + 1); }
    char Await() {
        pollfd p{in_, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, 20000) != 1 || read(in_, &c, 1) != 1) _exit(3);
        return c;
    }
    // The test's side.
    void Send(char c) { (void)!write(out_, &c, 1); }
    // The next line from the child, "" when none comes within 10 s.
    std::string Line() {
        const auto end = Clock::now() + 10s;
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            pollfd p{in_, POLLIN, 0};
            char chunk[512];
            if (left <= 0 || poll(&p, 1, left) != 1) return "";
            const ssize_t got = read(in_, chunk, sizeof chunk);
            if (got <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

// A mailbox frame of KIND from NODE with BODY.
std::string MailboxFrame(kxbridge::FrameKind kind, const std::string& node, const std::string& body) {
    kxbridge::Frame f;
    f.envelope.kind = kind;
    f.envelope.node = node;
    f.envelope.epoch = 1;
    f.opaque = body;
    std::string bytes;
    kxbridge::EncodeFrame(f, &bytes);
    return bytes;
}

// Publishes what another program on the cluster might send B: garbage, a
// message for a mailbox B does not export, a truncated body, a report on
// another node's subject, a report of a node B does not know (naming a
// task to stand in for). Each is refused; nothing of it is applied.
void PublishBadInput(const std::string& url) {
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
    kxbridge::MailboxMessage m;
    m.mailbox = 3;
    m.seq = 1;
    m.sender = "INTRUDER";
    m.data = "x";
    std::string messages;
    kxbridge::EncodeMailboxMessages({m}, &messages);
    kxbridge::MailboxReport ghost;
    ghost.live = {"GHOST"};
    std::string report;
    kxbridge::EncodeMailboxReport(ghost, &report);
    const std::pair<std::string, std::string> bad[] = {
        {"kx.B.mbx.msg", "not a frame"},
        {"kx.B.mbx.msg", MailboxFrame(kxbridge::kMailboxMessages, "X", messages)},
        {"kx.B.mbx.msg", MailboxFrame(kxbridge::kMailboxMessages, "X", messages.substr(0, 9))},
        {"kx.X.mbx.state", MailboxFrame(kxbridge::kMailboxState, "Y", report)},
        {"kx.X.mbx.state", MailboxFrame(kxbridge::kMailboxState, "X", report)},
    };
    for (const auto& [subject, bytes] : bad)
        EXPECT_EQ(natsConnection_Publish(nc, subject.c_str(), bytes.data(), static_cast<int>(bytes.size())), NATS_OK);
    EXPECT_EQ(natsConnection_FlushTimeout(nc, 2000), NATS_OK);
    natsConnection_Destroy(nc);
}

// The reader's lines for the eight messages "message 1" .. "message 8" of
// types 1 .. 8 from SENDER, the first cut to 4 bytes, and its answer.
void ExpectEightInOrder(Peer& peer) {
    EXPECT_EQ(peer.Line(), "rc=33 type=1 data=mess sender=SENDER reply=5:1") << "cut at the home";
    for (int i = 2; i <= kLimit; ++i)
        EXPECT_EQ(peer.Line(), "rc=0 type=" + std::to_string(i) + " data=message " + std::to_string(i) +
                                   " sender=SENDER reply=5:1");
    EXPECT_EQ(peer.Line(), "answered");
}

int Post(int16_t id, TagRef mailbox, uint16_t type, const std::string& data) {
    MailboxHeader h{};
    h.data = const_cast<char*>(data.data());
    h.data_length = static_cast<uint16_t>(data.size());
    h.type = type;
    h.reply = kToA;
    return rt_write_mailbox(id, 0, mailbox, &h);
}

int Count(int16_t id, TagRef mailbox) {
    int n = -1;
    return rt_mailbox_count(id, mailbox, &n) == 0 ? n : -1;
}

// The peer on B: reads kToB as READER; after 'g' takes eight messages (the
// first into a 4-byte buffer) and answers the last one's sender; after 'x'
// ends its task.
void Reader(Peer& p) {
    const int16_t id = rt_register("READER", "peer on B", "", "", "");
    char buffer[256];
    MailboxHeader h{};
    h.data = buffer;
    h.buffer_size = sizeof buffer;
    rt_read_mailbox(id, id, kToB, &h, 0);  // the first read makes it the reader
    p.Say(id > 0 ? "ready" : "no task");
    if (p.Await() != 'g') return;
    for (int i = 0; i < kLimit; ++i) {
        h = MailboxHeader{};
        h.data = buffer;
        h.buffer_size = i == 0 ? 4 : sizeof buffer;
        int rc = -1;
        const auto end = Clock::now() + 5s;
        while ((rc = rt_read_mailbox(id, id, kToB, &h, 0)) != 0 && rt_errno(id) == KX_ENOMSG && Clock::now() < end)
            std::this_thread::sleep_for(1ms);
        const int16_t sender = rt_find_task(id, "SENDER");
        p.Say("rc=" + std::to_string(rc == 0 ? 0 : rt_errno(id)) + " type=" + std::to_string(h.type) + " data=" +
              std::string(buffer, h.data_length) + " sender=" + (sender > 0 && h.sender == uint16_t(sender) ? "SENDER" : "?") +
              " reply=" + std::to_string(h.reply.type) + ":" + std::to_string(h.reply.index));
    }
    MailboxHeader answer{};
    answer.data = const_cast<char*>("pong");
    answer.data_length = 4;
    answer.type = 9;
    answer.reply = kToB;
    p.Say(rt_write_mailbox(id, int16_t(h.sender), h.reply, &answer) == 0 ? "answered" : "no answer");
    if (p.Await() != 'x') return;
    rt_exit(id);
    p.Say("ended");
    p.Await();
}

class MailboxAcrossKernels : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(nats_.Start()) << "nats-server did not come up";
        const std::string servers = nats_.toml_servers();
        ASSERT_TRUE(a_.Start(PlatformText("A", servers, "[\"5:1\"]",
                                          "[{ node = \"B\", tags = [\"5:0\"], tasks = " + a_tasks_ + " }]", limit_)));
        ASSERT_TRUE(b_.Start(PlatformText("B", servers, "[\"5:0\"]", b_imports_, limit_)));
        bridge_a_ = StartBridge(a_);
        bridge_b_ = StartBridge(b_);
        setenv("KXKERNEL_SOCKET", a_.socket_path().c_str(), 1);
        kx_client_reset();  // a connection of an earlier test goes
    }
    static std::unique_ptr<platform_test::Process> StartBridge(const kxtest::DaemonProcess& kernel) {
        return std::make_unique<platform_test::Process>(
            std::vector<std::string>{platform_test::BinaryPath("kxbridge"), "--platform",
                                     kernel.directory() + "/platform.toml"},
            std::vector<std::string>{"KXKERNEL_SOCKET=" + kernel.socket_path()});
    }
    void TearDown() override {
        for (auto* b : {bridge_a_.get(), bridge_b_.get()}) {
            if (b == nullptr) continue;
            b->Signal(SIGTERM);
            EXPECT_EQ(b->Wait(10s), std::optional<int>(0)) << "a bridge ends with 0 on SIGTERM";
            if (HasFailure()) std::fprintf(stderr, "bridge output:\n%s\n", b->output().c_str());
        }
    }

    std::string a_tasks_ = "[\"READER\"]";  // B's tasks that A's tasks look up
    std::string b_imports_ = "[{ node = \"A\", tags = [\"5:1\"] }]";
    int limit_ = kLimit;
    testsupport::TempDir dir_{"kxbridge-mbx-"};
    testsupport::NatsCluster nats_{dir_.path(), 1};
    kxtest::DaemonProcess a_, b_;
    std::unique_ptr<platform_test::Process> bridge_a_, bridge_b_;
};

TEST_F(MailboxAcrossKernels, CountFullCutIdentityAndTheReadersEnd) {
    Peer peer(b_.socket_path(), Reader);
    ASSERT_EQ(peer.Line(), "ready");
    const int16_t sender = rt_register("SENDER", "test on A", "", "", "");
    ASSERT_GT(sender, 0);
    char buffer[256];
    MailboxHeader h{};
    h.data = buffer;
    h.buffer_size = sizeof buffer;
    rt_read_mailbox(sender, sender, kToA, &h, 0);  // SENDER reads the answers on A
    ASSERT_TRUE(WaitFor([&] { return rt_find_task(sender, "READER") > 0; }, 10s))
        << "no stand-in of READER on A";

    for (int i = 1; i <= 3; ++i) ASSERT_EQ(Post(sender, kToB, uint16_t(i), "message " + std::to_string(i)), 0);
    // Taken over to B and waiting unread there: still counted on A.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Count(sender, kToB), 3);
        std::this_thread::sleep_for(60ms);
    }
    EXPECT_EQ(kx_mailbox_wait_empty(sender, kToB, 200), -1);
    EXPECT_EQ(rt_errno(sender), KX_ETIMEOUT);
    for (int i = 4; i <= kLimit; ++i) ASSERT_EQ(Post(sender, kToB, uint16_t(i), "message " + std::to_string(i)), 0);
    EXPECT_EQ(Post(sender, kToB, 99, "one too many"), -1);
    EXPECT_EQ(rt_errno(sender), KX_EFULL) << "the limit holds across kernels";
    EXPECT_EQ(Count(sender, kToB), kLimit);

    peer.Send('g');
    ExpectEightInOrder(peer);
    EXPECT_EQ(kx_mailbox_wait_empty(sender, kToB, 5000), 0) << "B read everything";
    EXPECT_EQ(Count(sender, kToB), 0);

    // The answer, stamped with the reader's stand-in on A.
    int rc = -1;
    ASSERT_TRUE(WaitFor([&] {
        h = MailboxHeader{};
        h.data = buffer;
        h.buffer_size = sizeof buffer;
        rc = rt_read_mailbox(sender, sender, kToA, &h, 0);
        return rc == 0 || rt_errno(sender) != KX_ENOMSG;
    }, 5s));
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(buffer, h.data_length), "pong");
    EXPECT_EQ(h.type, 9);
    EXPECT_EQ(h.sender, uint16_t(rt_find_task(sender, "READER")));

    // The reader ends on B: its stand-in on A ends, and the stand-in mailbox
    // counts 0 as a mailbox whose reader ended does.
    ASSERT_EQ(Post(sender, kToB, 1, "unread"), 0);
    peer.Send('x');
    EXPECT_EQ(peer.Line(), "ended");
    EXPECT_TRUE(WaitFor([&] { return rt_find_task(sender, "READER") < 0; }, 5s));
    EXPECT_EQ(Count(sender, kToB), 0);
    EXPECT_EQ(kx_mailbox_wait_empty(sender, kToB, 0), 0);
    ASSERT_EQ(Post(sender, kToB, 1, "after the end"), 0);
    EXPECT_EQ(Count(sender, kToB), 0);
    peer.Send('q');
    rt_exit(sender);
}

// A fault while A holds messages for B: the home's bridge, the sender's
// bridge or the NATS server killed with -9 and started again, or bad input
// published on B's subjects. What A took
// from its stand-in meanwhile is sent again, what waited in it is taken by
// the new bridge; each is delivered once, in order.
class MailboxFaults : public MailboxAcrossKernels, public ::testing::WithParamInterface<const char*> {};

TEST_P(MailboxFaults, NothingIsLostOrDoubled) {
    const std::string fault = GetParam();
    Peer peer(b_.socket_path(), Reader);
    ASSERT_EQ(peer.Line(), "ready");
    const int16_t sender = rt_register("SENDER", "test on A", "", "", "");
    ASSERT_GT(sender, 0);
    ASSERT_TRUE(WaitFor([&] { return rt_find_task(sender, "READER") > 0; }, 10s));
    if (fault == "bridge") {
        bridge_b_->Signal(SIGKILL);
        ASSERT_TRUE(bridge_b_->Wait(5s).has_value());
    } else if (fault == "sender") {
        // Its stand-ins end with it: READER, which reads the stand-in here,
        // is not found on A meanwhile, and the stand-in counts 0 as after a
        // local reader's end; what is sent then waits for the next reader.
        ASSERT_TRUE(WaitFor([&] {
            int16_t reader = 0;
            return kx_mailbox_reader(sender, kToB, &reader) == 0 && reader == rt_find_task(sender, "READER");
        }, 5s));
        bridge_a_->Signal(SIGKILL);
        ASSERT_TRUE(bridge_a_->Wait(5s).has_value());
        EXPECT_TRUE(WaitFor([&] { return rt_find_task(sender, "READER") < 0; }, 5s));
    } else if (fault == "garbage") {
        PublishBadInput(nats_.url(0));
    } else {
        nats_.Kill(0);
    }
    for (int i = 1; i <= kLimit; ++i) ASSERT_EQ(Post(sender, kToB, uint16_t(i), "message " + std::to_string(i)), 0);
    EXPECT_EQ(Count(sender, kToB), fault == "sender" ? 0 : kLimit);
    std::this_thread::sleep_for(300ms);  // sent into the void, and again
    if (fault == "bridge") {
        bridge_b_ = StartBridge(b_);
    } else if (fault == "sender") {
        bridge_a_ = StartBridge(a_);
        EXPECT_TRUE(WaitFor([&] { return rt_find_task(sender, "READER") > 0; }, 10s));
    } else if (fault == "nats") {
        ASSERT_TRUE(nats_.Restart(0));
    }
    peer.Send('g');
    ExpectEightInOrder(peer);
    EXPECT_EQ(kx_mailbox_wait_empty(sender, kToB, 10000), 0);
    EXPECT_EQ(Count(sender, kToB), 0);
    peer.Send('x');
    EXPECT_EQ(peer.Line(), "ended");
    peer.Send('q');
    rt_exit(sender);
    if (fault == "garbage") {
        const std::string out = bridge_b_->output();
        for (const char* refused : {"frame on kx.B.mbx.msg refused: ",
                                    "a message from X for mailbox 5:3 refused: this node does not export it",
                                    "mailbox messages from X refused: truncated",
                                    "mailbox report of Y on kx.X.mbx.state refused: not its subject",
                                    "mailbox report of X: its tasks get no stand-ins here: X is neither an imported node"})
            EXPECT_NE(out.find(refused), std::string::npos) << refused << "\n" << out;
        EXPECT_EQ(out.find("GHOST"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, MailboxFaults, ::testing::Values("bridge", "sender", "nats", "garbage"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             const std::string p = info.param;
                             return p == "bridge"    ? "HomesBridge"
                                    : p == "sender" ? "SendersBridge"
                                    : p == "nats"   ? "NatsServer"
                                                    : "BadInputOnB";
                         });

// A steady sender on A (a message every 20 ms) while the home's bridge is
// killed and started again: the new bridge's first message from A is one
// sent after its start, and those taken across before it (sent into the
// void, not acknowledged) are still delivered, before it, once each.
class SteadySender : public MailboxAcrossKernels {
  protected:
    SteadySender() { limit_ = 1000; }
};

TEST_F(SteadySender, TheHomesRestartLosesNothing) {
    Peer peer(b_.socket_path(), [](Peer& p) {
        const int16_t id = rt_register("READER", "peer on B", "", "", "");
        char buffer[64];
        MailboxHeader h{};
        h.data = buffer;
        h.buffer_size = sizeof buffer;
        rt_read_mailbox(id, id, kToB, &h, 0);
        p.Say(id > 0 ? "ready" : "no task");
        char command = 0;
        while ((command = p.Await()) == 'c') {
            int count = -1;
            p.Say(std::to_string(rt_mailbox_count(id, kToB, &count) == 0 ? count : -1));
        }
        if (command != 'g') return;
        std::string got;
        for (auto idle = Clock::now() + 2s; Clock::now() < idle;) {
            h = MailboxHeader{};
            h.data = buffer;
            h.buffer_size = sizeof buffer;
            if (rt_read_mailbox(id, id, kToB, &h, 0) != 0) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            got += (got.empty() ? "" : ",") + std::string(buffer, h.data_length);
            idle = Clock::now() + 2s;
        }
        p.Say(got);
        p.Await();
    });
    ASSERT_EQ(peer.Line(), "ready");
    const int16_t sender = rt_register("SENDER", "test on A", "", "", "");
    ASSERT_GT(sender, 0);
    ASSERT_TRUE(WaitFor([&] { return rt_find_task(sender, "READER") > 0; }, 10s));
    std::string want;
    const auto start = Clock::now();
    bool killed = false, restarted = false, checked = false;
    for (int i = 1; Clock::now() < start + 3s; ++i) {
        const auto now = Clock::now();
        if (!killed && now >= start + 500ms) {
            bridge_b_->Signal(SIGKILL);
            ASSERT_TRUE(bridge_b_->Wait(5s).has_value());
            killed = true;
        } else if (!restarted && now >= start + 1300ms) {
            bridge_b_ = StartBridge(b_);
            restarted = true;
        }
        ASSERT_EQ(Post(sender, kToB, 1, std::to_string(i)), 0) << "message " << i << ": " << rt_errno(sender);
        want += (want.empty() ? "" : ",") + std::to_string(i);
        std::this_thread::sleep_for(20ms);
        if (restarted && !checked && Clock::now() >= start + 2800ms) {
            // While the sender goes on, the new bridge took the messages of
            // the outage too: those sent in the last half second at most wait.
            peer.Send('c');
            const std::string home = peer.Line();
            EXPECT_GE(std::atoi(home.c_str()), i - 25) << "of " << i << " sent, " << home << " at the home";
            checked = true;
        }
    }
    peer.Send('g');
    EXPECT_EQ(peer.Line(), want);
    EXPECT_EQ(kx_mailbox_wait_empty(sender, kToB, 5000), 0);
    peer.Send('q');
    rt_exit(sender);
}

// B imports nothing from A: A's wish for WATCHER, a task of B that reads
// nothing, still reaches B before any message went across, so its
// stand-in comes on A; the messages go across.
class OneWayImport : public MailboxAcrossKernels {
  protected:
    OneWayImport() {
        a_tasks_ = "[\"READER\", \"WATCHER\"]";
        b_imports_ = "[]";
    }
};

TEST_F(OneWayImport, TheStandInComesAndTheMessagesCross) {
    Peer watcher(b_.socket_path(), [](Peer& p) {
        p.Say(rt_register("WATCHER", "peer on B", "", "", "") > 0 ? "ready" : "no task");
        p.Await();
    });
    ASSERT_EQ(watcher.Line(), "ready");
    Peer peer(b_.socket_path(), Reader);
    ASSERT_EQ(peer.Line(), "ready");
    const int16_t sender = rt_register("SENDER", "test on A", "", "", "");
    ASSERT_GT(sender, 0);
    ASSERT_TRUE(WaitFor([&] { return rt_find_task(sender, "WATCHER") > 0; }, 10s)) << "no stand-in of WATCHER on A";
    ASSERT_TRUE(WaitFor([&] { return rt_find_task(sender, "READER") > 0; }, 10s)) << "no stand-in of READER on A";
    for (int i = 1; i <= kLimit; ++i) ASSERT_EQ(Post(sender, kToB, uint16_t(i), "message " + std::to_string(i)), 0);
    peer.Send('g');
    ExpectEightInOrder(peer);
    EXPECT_EQ(kx_mailbox_wait_empty(sender, kToB, 5000), 0);
    peer.Send('x');
    EXPECT_EQ(peer.Line(), "ended");
    peer.Send('q');
    watcher.Send('q');
    rt_exit(sender);
}

}  // namespace
