// Faults around the kernel daemon, with real processes: a task killed while
// it waits, a producer killed in the middle of a burst, the daemon killed
// under its tasks, clients that send garbage, and many clients coming and
// going. Task processes are this program started again with KX_E2E_ROLE set.
// Every wait is bounded.
// test-link: kxcore
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../src/kx/core/region.h"
#include "../../src/kx/os/unix_socket.h"
#include "../../src/kx/protocol/protocol.h"
#include "../kx/daemon_process.h"
#include "kxkernel.h"
#include "kxkernel_inproc.h"
#include "temp_dir.h"

// Runs real daemons and task processes against each other and checks what survives when one of
// them dies, stalls or breaks the protocol. Most tests start a daemon through the fixture, point
// KXKERNEL_SOCKET at it and spawn task roles, which answer through tags, a mailbox and exit codes.
// A spawned copy runs its role during static initialization and exits there, before any test
// starts. RawClient speaks frames by hand beside the library, and FakeDaemon takes the daemon's
// place to send bad answers. The library's connection is shared by the whole process, so a test
// that changes its environment variables calls kx_client_reset afterwards.
extern char** environ;

namespace {

using kxtest::DaemonProcess;

constexpr TagRef kWaitTag = {KX_LONG, 0};
constexpr TagRef kReadyTag = {KX_LONG, 1};
constexpr TagRef kFullTag = {KX_LONG, 2};
constexpr TagRef kTextTag = {KX_MESSAGE, 0};
// The lengths differ as well as the letters, so a half-made write shows up either way: A's mixed
// with B's, or one text's letters with the other's length, equal neither string.
const std::string kTexts[2] = {std::string(255, 'A'), std::string(100, 'B')};
constexpr TagRef kMailbox = {KX_MAILBOX, 0};
// Eight bytes of producer and sequence number, then 192 pattern bytes that follow from those two.
constexpr uint16_t kMessageBytes = 200;

// Exit codes of the task roles.
constexpr int kExitStopped = 0;     // stop request
// Kept apart from a stop by request, so a test can tell a task that lost the daemon from one that
// was told to end.
constexpr int kExitKernelGone = 3;  // KX_EUNREACHABLE
constexpr int kExitOther = 4;
constexpr int kExitNoRegister = 10;

// The content of producer P's message number SEQ.
void FillMessage(uint8_t* m, uint32_t producer, uint32_t seq) {
    std::memcpy(m, &producer, 4);
    std::memcpy(m + 4, &seq, 4);
    // A reader can rebuild the whole message from its first eight bytes, so a mix of two messages
    // is noticed. For producer 2, sequence 3, byte 8 is 2*7 + 3 + 8 = 25; larger sums wrap modulo
    // 256 in the cast.
    for (uint16_t i = 8; i < kMessageBytes; ++i)
        m[i] = static_cast<uint8_t>(producer * 7 + seq + i);
}

// Reads the task's last error, so it must come straight after the failing call. The roles also use
// it after rt_test_stop returns 1, and exit code 0 then depends on rt_errno giving KX_ESTOP.
int ExitFor(int16_t id) {
    int e = rt_errno(id);
    return e == KX_ESTOP ? kExitStopped : e == KX_EUNREACHABLE ? kExitKernelGone : kExitOther;
}

int RunRole(const std::string& role) {
    const char* name = std::getenv("KX_E2E_NAME");
    int16_t id = rt_register(name ? name : "ROLE", "fault test task", "", "", "");
    if (id < 0) return kExitNoRegister;
    if (role == "reader") {  // takes the mailbox as its reader, says so, then waits
        MailboxHeader h{};
        rt_read_mailbox(id, id, kMailbox, &h, 0);
        int32_t one = 1;
        if (rt_write(id, &kReadyTag, 1, &one) != 0) return ExitFor(id);
        for (;;) {
            uint32_t index = 0;
            int32_t value = 0;
            if (rt_change_wait(id, &kWaitTag, 1, &index, &value) != 0) return ExitFor(id);
        }
    }
    if (role == "texter") {  // writes the two texts of kTexts in turn, for ever
        for (uint32_t i = 0;; ++i) {
            const std::string& t = kTexts[i % 2];
            KxMessageValue m{const_cast<char*>(t.data()), 0, static_cast<uint16_t>(t.size())};
            if (rt_write(id, &kTextTag, 1, &m) != 0) return ExitFor(id);
        }
    }
    if (role == "waiter") {
        for (;;) {
            uint32_t index = 0;
            int32_t value = 0;
            if (rt_change_wait(id, &kWaitTag, 1, &index, &value) != 0) return ExitFor(id);
        }
    }
    if (role == "poller") {  // polls a mailbox's count like a sender waiting for a drain
        for (;;) {
            int count = 0;
            if (rt_mailbox_count(id, kMailbox, &count) != 0) return ExitFor(id);
            if (rt_test_stop(id) == 1) return ExitFor(id);
            std::this_thread::yield();
        }
    }
    // producer: sends numbered messages for ever, yielding while the queue
    // is full. sender: the same without yielding (a yielding one, on a
    // loaded machine, is stopped mostly where it yielded), writing 1 to
    // kFullTag once the queue is full.
    if (role == "producer" || role == "sender") {
        const bool yields = role == "producer";
        bool told = false;
        const char* arg = std::getenv("KX_E2E_ARG");
        uint32_t producer = arg ? static_cast<uint32_t>(std::atoi(arg)) : 0;
        uint8_t m[kMessageBytes];
        for (uint32_t seq = 0;;) {
            FillMessage(m, producer, seq);
            MailboxHeader h{};
            h.data = m;
            h.data_length = kMessageBytes;
            h.type = 1;
            if (rt_write_mailbox(id, 0, kMailbox, &h) == 0) {
                ++seq;
            } else if (rt_errno(id) == KX_EFULL) {
                if (yields) std::this_thread::yield();
                if (!yields && !told) {
                    int32_t one = 1;
                    if (rt_write(id, &kFullTag, 1, &one) != 0) return ExitFor(id);
                    told = true;
                }
            } else {
                return ExitFor(id);
            }
            if (rt_test_stop(id) == 1) return ExitFor(id);
        }
    }
    return kExitOther;
}

// Task processes: this program again, with the role in its environment.
const int kRoleDispatch = [] {
    // Initializers in one file run in order of declaration, so kTexts above is already built when
    // the texter role uses it; anything a role needs that is built at run time must stay above
    // this line. _exit ends the copy without running static destructors or the test runner.
    if (const char* role = std::getenv("KX_E2E_ROLE")) _exit(RunRole(role));
    return 0;
}();

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the clock, so a timeout of 0 still gives it one chance. The
    // deadline is looked at only between calls, so a condition that blocks can stretch the wait.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Child {
    pid_t pid = -1;
    int Wait(int timeout_ms) {  // exit code, 128 + signal, or -2 still running
        int code = -2;
        WaitUntil(
            [&] {
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) != pid) return false;
                // A task ended by SIGKILL, signal 9, gives 137, which cannot be confused with the
                // small exit codes of the roles.
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                // Once reaped, the number may be given to another process. Clearing it keeps Kill
                // and the destructor from signalling a stranger.
                pid = -1;
                return true;
            },
            timeout_ms);
        return code;
    }
    void Kill() {
        // The guard makes a second Kill harmless, and it matters: kill with -1 would signal every
        // process this user may signal.
        if (pid > 0) {
            kill(pid, SIGKILL);
            // Waits for the end, so the process is gone when Kill returns. SIGKILL also ends a
            // process that is stopped, which the lock tests rely on.
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // A failed ASSERT leaves the test early; the destructor then ends the child, so it does not
    // run on into the next test.
    ~Child() { Kill(); }
};

Child Spawn(const std::string& role, const std::string& name, const std::string& socket,
            const std::string& arg = "") {
    std::vector<std::string> env = {"KX_E2E_ROLE=" + role, "KX_E2E_NAME=" + name,
                                    "KXKERNEL_SOCKET=" + socket, "KX_E2E_ARG=" + arg};
    // Inherited copies of the variables set above are left out, so the child finds one value for
    // each and not one left from the parent.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KX_E2E_", 7) != 0 && std::strncmp(*e, "KXKERNEL_SOCKET=", 16) != 0)
            env.emplace_back(*e);
    std::vector<char*> envp;
    // The pointers are taken only once env is complete. Adding a string later could move the
    // others and leave these pointing at freed or moved storage.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    Child c;
    // posix_spawn returns an error number on failure and may leave the pid unset, so it is put
    // back to -1, the value Child treats as no process.
    if (posix_spawn(&c.pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) c.pid = -1;
    return c;
}

std::string Platform(uint32_t mailbox_limit = 4096) {
    // The counts bound the tag indexes the tests may use: longs 0 and 1 lie under 8, message 0
    // under 4 and mailbox 0 under 2. A test with a higher index needs a higher count here.
    return "[tags]\ndigital = 8\nanalog = 8\nfloat = 8\nmessage = 4\nlong = 8\nmailbox = 2\n"
           "[kernel]\nmailbox_limit = " +
           std::to_string(mailbox_limit) + "\n";
}

class KernelFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.Start(Platform())) << daemon_.log();
        // The order matters: the daemon must be up before its path is known to be usable, and the
        // reset comes last so that the next library call connects to this daemon and not to the
        // one of an earlier test.
        setenv("KXKERNEL_SOCKET", daemon_.socket_path().c_str(), 1);
        ASSERT_EQ(kx_client_reset(), 0);
    }
    void TearDown() override {
        kx_client_reset();
        // Some tests shorten the timeout to 300 ms; left in place, it would apply to the tests
        // that follow.
        unsetenv("KXKERNEL_TIMEOUT_MS");
    }

    // Asks with -1 in place of a task id, so the test need not be registered itself. Any error
    // counts as not registered.
    bool Registered(const char* name) { return rt_find_task(-1, name) >= 0; }

    DaemonProcess daemon_;
};

TEST_F(KernelFaultTest, KilledWaitingTaskFreesItsName) {
    Child w = Spawn("waiter", "WAITER", daemon_.socket_path());
    ASSERT_TRUE(WaitUntil([&] { return Registered("WAITER"); }, 5000));
    // SIGKILL leaves the task no chance to deregister, so the name can come free only through the
    // daemon's own doing.
    w.Kill();
    ASSERT_TRUE(WaitUntil([&] { return !Registered("WAITER"); }, 5000)) << "the name stays taken";
    Child again = Spawn("waiter", "WAITER", daemon_.socket_path());
    ASSERT_TRUE(WaitUntil([&] { return Registered("WAITER"); }, 5000))
        << "a new instance registers";
    ASSERT_EQ(rt_request_stop(-1, "WAITER"), 0);
    EXPECT_EQ(again.Wait(5000), kExitStopped);
}

TEST_F(KernelFaultTest, ProducerKilledMidBurstLeavesTheQueueReadable) {
    int16_t me = rt_register("CONSUMER", "", "", "", "");
    ASSERT_GT(me, 0);
    Child steady = Spawn("producer", "STEADY", daemon_.socket_path(), "1");
    // Indexed by producer number: 0 is the probe below, 1 the steady producer and 2 to 13 the
    // twelve burst producers, well inside the 64 slots.
    std::vector<uint32_t> next(64, 0);  // expected sequence number per producer
    std::vector<uint8_t> buffer(kMessageBytes);
    auto drain = [&]() {
        for (;;) {
            MailboxHeader h{};
            h.data = buffer.data();
            h.buffer_size = kMessageBytes;
            if (rt_read_mailbox(me, me, kMailbox, &h, 0) != 0) {
                // An empty queue is the only accepted reason to stop. An ASSERT here leaves only
                // this lambda, which is why drain_until looks for a fatal failure after each call.
                ASSERT_EQ(rt_errno(me), KX_ENOMSG);
                return;
            }
            ASSERT_EQ(h.data_length, kMessageBytes);
            uint32_t producer = 0, seq = 0;
            std::memcpy(&producer, buffer.data(), 4);
            std::memcpy(&seq, buffer.data() + 4, 4);
            ASSERT_LT(producer, next.size());
            // Order is checked for each producer by itself; messages of different producers may
            // mix freely. A killed producer's messages must still run without a gap up to its last
            // one.
            ASSERT_EQ(seq, next[producer])
                << "producer " << producer << " lost or repeated a message";
            uint8_t expect[kMessageBytes];
            FillMessage(expect, producer, seq);
            ASSERT_EQ(std::memcmp(expect, buffer.data(), kMessageBytes), 0) << "torn message";
            ++next[producer];
        }
    };
    // Drains without pausing, as a consumer keeping up would.
    auto drain_until = [&](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            drain();
            if (::testing::Test::HasFatalFailure() || std::chrono::steady_clock::now() >= deadline)
                return false;
        }
        return true;
    };
    std::mt19937 random(42);
    for (uint32_t round = 0; round < 12; ++round) {
        uint32_t producer = 2 + round;
        std::string name = "BURST" + std::to_string(round);
        Child burst = Spawn("producer", name, daemon_.socket_path(), std::to_string(producer));
        // Above 100 means at least 101 messages have come through, so the kill strikes a producer
        // in full flow and not one still starting.
        ASSERT_TRUE(drain_until([&] { return next[producer] > 100; }))
            << "the burst producer never got going";
        // Waits between 0 and 2999 microseconds, so that the kills land at different points of a
        // write. The fixed seed repeats the same delays in every run.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        burst.Kill();
        // Every call still answers at once: no lock is left held.
        auto probe = std::async(std::launch::async, [&] {
            uint8_t m[kMessageBytes] = {};
            // The probe sends as producer 0 with the number drain expects next: 0 in the first
            // round, 1 in the second, once the earlier one has been read.
            FillMessage(m, 0, next[0]);
            MailboxHeader h{};
            h.data = m;
            h.data_length = kMessageBytes;
            int rc = -1;
            for (int tries = 0; tries < 100000 && rc != 0; ++tries) {
                rc = rt_write_mailbox(me, me, kMailbox, &h);
                // A full queue is no failure here: it is emptied and the write tried again. drain
                // shares next and buffer with the test thread, which only waits for the probe
                // meanwhile.
                if (rc != 0) drain();
            }
            return rc;
        });
        ASSERT_EQ(probe.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "a lock stays held";
        ASSERT_EQ(probe.get(), 0);
        ASSERT_TRUE(WaitUntil([&] { return !Registered(name.c_str()); }, 5000));
    }
    // The steady producer went on through all of it.
    const uint32_t steady_before = next[1];
    ASSERT_TRUE(drain_until([&] { return next[1] > steady_before + 1000; }));
    // Nobody drains from here on and the queue may fill, but the producer asks for a stop after
    // refused writes as well.
    ASSERT_EQ(rt_request_stop(-1, "STEADY"), 0);
    EXPECT_EQ(steady.Wait(5000), kExitStopped);
}

TEST_F(KernelFaultTest, KilledDaemonEndsEveryTaskWithinOneSecond) {
    Child waiter = Spawn("waiter", "WAITER", daemon_.socket_path());
    Child poller = Spawn("poller", "POLLER", daemon_.socket_path());
    Child producer = Spawn("producer", "PRODUCER", daemon_.socket_path(), "1");
    ASSERT_TRUE(WaitUntil(
        [&] { return Registered("WAITER") && Registered("POLLER") && Registered("PRODUCER"); },
        5000));
    // Drops this process's own connection first, so that only the three children face the loss of
    // the daemon.
    kx_client_reset();
    daemon_.Kill();
    auto killed = std::chrono::steady_clock::now();
    for (Child* c : {&waiter, &poller, &producer}) {
        // The three share one budget of 1000 ms. If the first takes 300 ms, the second has 700
        // left; with nothing left, Wait still looks once, so a task that has already ended is
        // counted.
        int left = 1000 - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - killed)
                                               .count());
        EXPECT_EQ(c->Wait(left > 0 ? left : 0), kExitKernelGone);
    }
}

// A raw connection to the daemon, speaking the protocol or not.
struct RawClient {
    int fd = -1;
    explicit RawClient(const std::string& path) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawClient() {
        if (fd >= 0) close(fd);
        if (region_fd >= 0) close(region_fd);
        if (region != nullptr) munmap(region, region_size);
    }
    bool Send(const void* p, size_t n) {
        return send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    }
    bool Send(kx::FrameWriter& w) {
        const auto& b = w.Finish();
        return Send(b.data(), b.size());
    }
    // Reads one answer (closing any descriptor passed with it); its status, or
    // -1 when the connection ended.
    int Answer(std::vector<uint8_t>* body = nullptr) {
        uint8_t head[8];
        if (!Recv(head, 8)) return -1;
        uint32_t length = 0;
        std::memcpy(&length, head, 4);
        std::vector<uint8_t> rest(length - 4);
        if (!Recv(rest.data(), rest.size())) return -1;
        int32_t status = 0;
        std::memcpy(&status, rest.data(), 4);
        if (body) body->assign(rest.begin() + 4, rest.end());
        return status;
    }
    bool Recv(uint8_t* p, size_t n) {
        while (n > 0) {
            char control[CMSG_SPACE(sizeof(int))];
            iovec iov{p, n};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
            if (got <= 0) return false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
                if (region_fd < 0) {
                    region_fd = passed;
                } else {
                    close(passed);
                }
            }
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    // True when the daemon closed the connection (within the receive timeout).
    bool Closed() {
        uint8_t b;
        return recv(fd, &b, 1, 0) == 0;
    }
    // True when the daemon has closed the connection by now.
    bool ClosedNow() {
        uint8_t b;
        return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
    }
    int Register(const std::string& name) {
        kx::FrameWriter w(kx::OP_REGISTER);
        w.Str(name);
        for (int i = 0; i < 4; ++i) w.Str("");
        if (!Send(w)) return -1;
        return Answer();
    }
    bool Hello() {
        kx::FrameWriter w(kx::OP_HELLO);
        std::vector<uint8_t> body;
        if (!Send(w) || Answer(&body) != 0 || body.size() != 8) return false;
        std::memcpy(&region_size, body.data(), 8);
        return true;
    }
    // The daemon's region, mapped as a task maps it (after Hello); null on failure.
    kx::Region* MapRegion() {
        if (region_fd < 0) return nullptr;
        void* m = mmap(nullptr, region_size, PROT_READ | PROT_WRITE, MAP_SHARED, region_fd, 0);
        if (m == MAP_FAILED) return nullptr;
        region = m;
        view = kx::RegionAt(m);
        return &view;
    }
    int FindTask(const std::string& name) {
        kx::FrameWriter w(kx::OP_FIND_TASK);
        w.Str(name);
        if (!Send(w)) return -1;
        return Answer();
    }

    int region_fd = -1;
    uint64_t region_size = 0;
    void* region = nullptr;
    kx::Region view;
};

TEST_F(KernelFaultTest, GarbageClientsAreDisconnectedWhileOthersGoOn) {
    int16_t me = rt_register("WRITER", "", "", "", "");
    ASSERT_GT(me, 0);
    Child waiter = Spawn("waiter", "WAITER", daemon_.socket_path());
    ASSERT_TRUE(WaitUntil([&] { return Registered("WAITER"); }, 5000));

    std::mt19937 random(7);
    std::vector<std::function<void(RawClient&)>> garbage = {
        [&](RawClient& c) {  // random bytes
            std::vector<uint8_t> b(4096);
            for (auto& x : b) x = static_cast<uint8_t>(random());
            c.Send(b.data(), b.size());
        },
        [&](RawClient& c) {  // a length far beyond any frame
            // The first four bytes, lowest first, make a length of 2147483647.
            uint8_t b[8] = {0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 1, 0};
            c.Send(b, sizeof b);
        },
        [&](RawClient& c) {  // another protocol version
            kx::FrameWriter w(kx::OP_HELLO);
            auto b = w.Finish();
            // Byte 4 is the first after the length and belongs to the version. The frame was
            // copied into b so that it can be changed.
            b[4] = 9;
            c.Send(b.data(), b.size());
        },
        [&](RawClient& c) {  // an unknown opcode after a proper greeting
            ASSERT_TRUE(c.Hello());
            kx::FrameWriter w(static_cast<uint16_t>(200));
            c.Send(w);
        },
        [&](RawClient& c) {  // a string that claims more bytes than the frame holds
            ASSERT_TRUE(c.Hello());
            kx::FrameWriter w(kx::OP_FIND_TASK);
            // A string is sent as a 16-bit length and its bytes; this one promises 900 and brings
            // 3.
            w.U16(900);
            w.Raw("abc", 3);
            c.Send(w);
        },
        [&](RawClient& c) {  // a request before the greeting
            kx::FrameWriter w(kx::OP_FIND_TASK);
            w.Str("WAITER");
            c.Send(w);
        },
        [&](RawClient& c) {  // a frame shorter than its header
            // The length says 2, but it has to cover at least the four header bytes that follow
            // it.
            uint8_t b[8] = {2, 0, 0, 0, 1, 0, 1, 0};
            c.Send(b, sizeof b);
        },
    };
    for (size_t i = 0; i < garbage.size(); ++i) {
        SCOPED_TRACE(i);
        RawClient c(daemon_.socket_path());
        ASSERT_GE(c.fd, 0);
        garbage[i](c);
        EXPECT_TRUE(c.Closed()) << "the daemon keeps a garbage client";
        // Others' calls keep flowing: control through the socket, data in the region.
        int32_t v = static_cast<int32_t>(i + 1);
        // The value runs from 1 to 7 and so changes every time, which wakes WAITER while the bad
        // client is being dealt with.
        ASSERT_EQ(rt_write(me, &kWaitTag, 1, &v), 0);
        EXPECT_EQ(rt_find_task(me, "WAITER") >= 0, true);
        char buffer[8];
        rt_get_env("KXAPP", buffer, sizeof buffer);
        // The value of KXAPP does not matter, since it may well be unset. What counts is that the
        // daemon could be asked at all.
        EXPECT_NE(rt_errno(me), KX_EUNREACHABLE);
    }
    ASSERT_EQ(rt_request_stop(me, "WAITER"), 0);
    EXPECT_EQ(waiter.Wait(5000), kExitStopped);
}

long ResidentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // Skips the six characters of the label; atol passes over the blanks and stops before the
    // unit. Without such a line the result is -1.
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int OpenFds(pid_t pid) {
    int n = 0;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives the end iterator and so a count
    // of 0, not an exception.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

TEST_F(KernelFaultTest, ManyClientsComingAndGoingKeepTheDaemonFlat) {
    constexpr int kClients = 200, kRounds = 6;
    long after_first = 0;
    ASSERT_FALSE(Registered("C0"));  // the test's own connection is open from here on
    int fds_before = OpenFds(daemon_.pid());
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            auto c = std::make_unique<RawClient>(daemon_.socket_path());
            ASSERT_GE(c->fd, 0);
            ASSERT_TRUE(c->Hello());
            // The even half registers, C0 to C198, and the odd half leaves after the greeting
            // alone, so both ways of going are exercised.
            if (i % 2 == 0) {
                ASSERT_EQ(c->Register("C" + std::to_string(i)), 0) << i;
            }
            clients.push_back(std::move(c));
        }
        clients.clear();
        // Closing is noticed by the daemon in its own time, so the first and last registered names
        // are polled; C100 below stands for those between.
        ASSERT_TRUE(WaitUntil([&] { return !Registered("C0") && !Registered("C198"); }, 5000));
        // Every name is free again.
        RawClient probe(daemon_.socket_path());
        ASSERT_TRUE(probe.Hello());
        ASSERT_EQ(probe.Register("C100"), 0);
        // Measured after a first full round, so memory the daemon allocates once and keeps for
        // reuse is not taken for growth. The limit of 1024 kB then spans five rounds of 200
        // clients, about 1 kB for each client.
        if (round == 0) after_first = ResidentKb(daemon_.pid());
    }
    ASSERT_TRUE(WaitUntil([&] { return OpenFds(daemon_.pid()) <= fds_before; }, 5000))
        << "descriptors left open: " << OpenFds(daemon_.pid()) << " vs " << fds_before;
    long after_last = ResidentKb(daemon_.pid());
    EXPECT_LT(after_last - after_first, 1024) << after_first << " kB -> " << after_last << " kB";
}

// Whether process PID is stopped (it must be this process's child).
bool WaitStopped(pid_t pid) {
    int status = 0;
    // kill only sends the signal, and the process may run on for a moment. The lock words are read
    // only after this returns, when the holder can no longer move. WUNTRACED makes waitpid report
    // a stop as well as an end.
    return waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

TEST_F(KernelFaultTest, SenderPausedInTheSendLockDoesNotHoldUpTheDaemonWhenTheReaderEnds) {
    int16_t me = rt_register("TEST", "", "", "", "");
    ASSERT_GT(me, 0);
    Child reader = Spawn("reader", "READER", daemon_.socket_path());
    ASSERT_TRUE(WaitUntil(
        [&] {
            int32_t ready = 0;
            return rt_read(me, &kReadyTag, 1, &ready) == 0 && ready == 1;
        },
        20000));
    // The sender fills the queue and goes on trying: it keeps taking the send lock.
    Child sender = Spawn("sender", "SENDER", daemon_.socket_path(), "1");
    RawClient watch(daemon_.socket_path());
    ASSERT_TRUE(watch.Hello());
    kx::Region* region = watch.MapRegion();
    ASSERT_NE(region, nullptr);
    const auto& lock = region->Mailbox(kMailbox.index)->send_lock.word;
    ASSERT_TRUE(WaitUntil(
        [&] {
            int32_t full = 0;
            return rt_read(me, &kFullTag, 1, &full) == 0 && full == 1;
        },
        20000))
        << "the sender never filled the queue";
    // Stopped until it is caught holding the lock. It is stopped as soon as
    // it is seen holding it (on a loaded machine it is often preempted
    // there), else after 100 ms: continued, it must run and take the lock
    // again before the next stop, or it would stay where it was stopped.
    bool caught = false;
    auto holds = [&] { return static_cast<pid_t>(lock.load() & FUTEX_TID_MASK) == sender.pid; };
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!caught && std::chrono::steady_clock::now() < give_up) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (!holds() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ASSERT_EQ(kill(sender.pid, SIGSTOP), 0);
        ASSERT_TRUE(WaitStopped(sender.pid));
        caught = holds();
        if (!caught) kill(sender.pid, SIGCONT);
    }
    ASSERT_TRUE(caught) << "the sender was never stopped inside the send lock";

    reader.Kill();  // the daemon now deregisters the reader of the sender's mailbox
    // The daemon goes on answering: the reader's name comes free, others register.
    ASSERT_TRUE(WaitUntil([&] { return watch.FindTask("READER") == KX_ENOTASK; }, 20000))
        << "the daemon no longer answers";
    {
        RawClient other(daemon_.socket_path());
        ASSERT_TRUE(other.Hello());
        EXPECT_EQ(other.Register("OTHER"), 0);
    }
    // Continued, the sender finds the queue emptied and sends again; the next
    // reader gets the first message sent after the reader ended, none before.
    const uint32_t sent_before = kx::ProgressCount(region->Mailbox(kMailbox.index)->sent.load());
    ASSERT_GT(sent_before, 0u);
    kill(sender.pid, SIGCONT);
    int16_t next = rt_register("NEXT", "", "", "", "");
    ASSERT_GT(next, 0);
    std::vector<uint8_t> buffer(kMessageBytes);
    ASSERT_TRUE(WaitUntil(
        [&] {
            MailboxHeader h{};
            h.data = buffer.data();
            h.buffer_size = kMessageBytes;
            return rt_read_mailbox(next, next, kMailbox, &h, 0) == 0;
        },
        20000))
        << "no message reaches the next reader";
    uint32_t seq = 0;
    std::memcpy(&seq, buffer.data() + 4, 4);
    EXPECT_EQ(seq, sent_before);
    ASSERT_EQ(rt_request_stop(me, "SENDER"), 0);
    EXPECT_EQ(sender.Wait(20000), kExitStopped);
    kx_client_reset();
    EXPECT_EQ(daemon_.Stop(), 0) << "the daemon stops";
}

TEST_F(KernelFaultTest, WriterKilledInsideAMessageWriteLeavesTheOldOrTheNewText) {
    int16_t me = rt_register("TEST", "", "", "", "");
    ASSERT_GT(me, 0);
    RawClient watch(daemon_.socket_path());
    ASSERT_TRUE(watch.Hello());
    kx::Region* region = watch.MapRegion();
    ASSERT_NE(region, nullptr);
    // Looks inside glibc's mutex. For a robust or priority-inheriting one, this word carries the
    // owner's thread id in its low bits; a plain one holds only small state values, and the
    // comparison below would not match.
    const int& lock_word = region->header->message_lock.__data.__lock;
    auto read_text = [&] {
        char text[KX_MESSAGE_CAPACITY + 1];
        KxMessageValue m{text, sizeof text, 0};
        // A failed read gives a text equal to neither of the two, so the check after the kill also
        // fails when the lock left behind keeps readers out.
        return rt_read(me, &kTextTag, 1, &m) == 0 ? std::string(text, m.length) : "(failed)";
    };
    std::mt19937 random(11);
    int kills = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; kills < 20 && std::chrono::steady_clock::now() < give_up; ++round) {
        Child writer = Spawn("texter", "TEXTER" + std::to_string(round), daemon_.socket_path());
        // Only the first round really waits here, for the first text ever written. Later rounds
        // find the text of an earlier writer still in the tag.
        ASSERT_TRUE(WaitUntil([&] { return read_text() != ""; }, 5000));
        // Stopped until it is caught holding the lock of the message tags, then killed.
        for (int tries = 0; tries < 2000; ++tries) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
            ASSERT_EQ(kill(writer.pid, SIGSTOP), 0);
            ASSERT_TRUE(WaitStopped(writer.pid));
            // Other processes change this word, and the atomic load makes the compiler fetch it
            // anew on each try.
            const int word = __atomic_load_n(&lock_word, __ATOMIC_SEQ_CST);
            if (static_cast<pid_t>(word & FUTEX_TID_MASK) == writer.pid) {
                // Killed while still stopped, so the writer dies at the very point where it was
                // seen holding the lock.
                writer.Kill();
                ++kills;
                break;
            }
            kill(writer.pid, SIGCONT);
        }
        // For a round in which the writer was not caught; after a catch the pid is already -1 and
        // this does nothing.
        writer.Kill();
        const std::string text = read_text();
        ASSERT_TRUE(text == kTexts[0] || text == kTexts[1])
            << "torn text after " << kills << " kills: " << text;
    }
    EXPECT_GE(kills, 20) << "the writer was seldom caught inside the lock";
}

// The daemon stopped with SIGSTOP for a scope (it is this process's child).
class PausedDaemon {
  public:
    explicit PausedDaemon(pid_t pid) : pid_(pid) {
        // True only once the stop is confirmed. If either step fails, Continue and the destructor
        // leave the process alone.
        stopped_ = kill(pid_, SIGSTOP) == 0 && WaitStopped(pid_);
    }
    // Runs when the test's scope ends, also after a failed ASSERT, so the daemon is running again
    // before TearDown and the fixture's own cleanup.
    ~PausedDaemon() { Continue(); }
    bool stopped() const { return stopped_; }
    void Continue() {
        if (stopped_) kill(pid_, SIGCONT);
        stopped_ = false;
    }

  private:
    pid_t pid_;
    bool stopped_ = false;
};

long MsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// Calls on a connection whose bound is 300 ms, made where the daemon runs:
// on a loaded machine even a running daemon may answer later than that. A
// try that gave up at the bound (KX_EUNREACHABLE after 250 ms or more; a
// lost connection fails at once) is made again, for at most 30 s; its late
// answer is dropped when it comes. CALL returns -1 on failure, as the calls
// it makes do; the result and rt_errno are the last try's.
constexpr int kGaveUpMs = 250;
constexpr auto kRetryFor = std::chrono::seconds(30);

template <class Call>
auto Unhurried(int16_t id, Call call) {
    const auto give_up = std::chrono::steady_clock::now() + kRetryFor;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        auto result = call();
        if (result != -1 || rt_errno(id) != KX_EUNREACHABLE || MsSince(start) < kGaveUpMs ||
            std::chrono::steady_clock::now() >= give_up)
            return result;
    }
}

// rt_register as Unhurried makes it; a try after one that gave up may also
// find the name taken by that one (registered late, then undone) and goes on.
int16_t RegisterUnhurried(const char* name) {
    const auto give_up = std::chrono::steady_clock::now() + kRetryFor;
    bool gave_up = false;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        const int16_t id = rt_register(name, "", "", "", "");
        const int e = rt_errno(0);
        const bool late = e == KX_EUNREACHABLE && MsSince(start) >= kGaveUpMs;
        if (id > 0 || !(late || (gave_up && e == KX_ENOTASK)) ||
            std::chrono::steady_clock::now() >= give_up)
            return id;
        gave_up = gave_up || late;
    }
}

TEST_F(KernelFaultTest, CallsGiveUpOnAStoppedDaemonAndTheConnectionCarriesOn) {
    setenv("KXKERNEL_TIMEOUT_MS", "300", 1);
    ASSERT_EQ(kx_client_reset(), 0);
    int16_t me = RegisterUnhurried("ME");
    ASSERT_GT(me, 0) << rt_errno(0);
    Child waiter = Spawn("waiter", "WAITER", daemon_.socket_path());
    ASSERT_TRUE(WaitUntil([&] { return Registered("WAITER"); }, 20000));
    const int16_t waiter_id = Unhurried(me, [&] { return rt_find_task(me, "WAITER"); });
    ASSERT_GT(waiter_id, 0) << rt_errno(me);

    PausedDaemon paused(daemon_.pid());
    ASSERT_TRUE(paused.stopped());
    char text[KX_OPTION_CAPACITY + 1];
    TaskInfo info;
    struct Case {
        const char* call;
        std::function<bool()> fails;
    };
    const Case cases[] = {
        {"rt_find_task", [&] { return rt_find_task(me, "WAITER") == -1; }},
        {"rt_register", [&] { return rt_register("LATE", "", "", "", "") == -1; }},
        {"rt_get_env", [&] { return rt_get_env("KXAPP", text, sizeof text) == nullptr; }},
        {"rt_get_options", [&] { return rt_get_options(me, text) != 0; }},
        {"rt_get_task_info", [&] { return rt_get_task_info(me, &info) != 0; }},
        {"rt_request_stop", [&] { return rt_request_stop(me, "NOBODY") != 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(rt_errno(me), KX_EUNREACHABLE);
        const long took = MsSince(start);
        EXPECT_GE(took, kGaveUpMs);
        EXPECT_LT(took, 3000);
        EXPECT_EQ(rt_test_stop(me), 0) << "a slow daemon cost the connection";
    }
    // The data path does not go through the daemon.
    int32_t v = 7, back = 0;
    EXPECT_EQ(rt_write(me, &kWaitTag, 1, &v), 0);
    EXPECT_EQ(rt_read(me, &kWaitTag, 1, &back), 0);
    EXPECT_EQ(back, 7);

    paused.Continue();
    // The late answers are dropped: each call gets its own.
    EXPECT_EQ(Unhurried(me, [&] { return rt_find_task(me, "NOBODY"); }), -1);
    EXPECT_EQ(rt_errno(me), KX_ENOTASK);
    EXPECT_EQ(Unhurried(me, [&] { return rt_find_task(me, "WAITER"); }), waiter_id);
    EXPECT_EQ(Unhurried(me, [&] { return rt_get_options(me, text); }), 0) << rt_errno(me);
    // The registration that happened after its call gave up was undone.
    EXPECT_EQ(Unhurried(me, [&] { return rt_find_task(me, "LATE"); }), -1);
    EXPECT_EQ(rt_errno(me), KX_ENOTASK);
    EXPECT_GT(RegisterUnhurried("LATE"), 0) << rt_errno(0);
    ASSERT_EQ(Unhurried(me, [&] { return rt_request_stop(me, "WAITER"); }), 0) << rt_errno(me);
    EXPECT_EQ(waiter.Wait(20000), kExitStopped);
}

TEST_F(KernelFaultTest, GreetingGivesUpOnAStoppedDaemon) {
    setenv("KXKERNEL_TIMEOUT_MS", "300", 1);
    ASSERT_EQ(kx_client_reset(), 0);
    PausedDaemon paused(daemon_.pid());
    ASSERT_TRUE(paused.stopped());
    const auto start = std::chrono::steady_clock::now();
    // The kernel completes connect for a listening socket even while its owner is stopped, so it
    // is the wait for the greeting's answer that has to give up.
    EXPECT_EQ(rt_register("ME", "", "", "", ""), -1);
    EXPECT_EQ(rt_errno(0), KX_EUNREACHABLE);
    EXPECT_LT(MsSince(start), 3000);
    paused.Continue();
    EXPECT_GT(rt_register("ME", "", "", "", ""), 0) << "the next call connects afresh";
}

// A stand-in for the daemon on a socket of its own: it greets properly (a
// real region), then answers the first request with ANSWER and counts the
// requests that reach it after that.
class FakeDaemon {
  public:
    explicit FakeDaemon(std::vector<uint8_t> answer) : answer_(std::move(answer)) {
        path_ = dir_.path() + "/fake.sock";
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        // Listening is set up in the constructor, so a client can connect as soon as the object
        // exists, even if the thread has not reached accept yet.
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0)
            return;
        kx::RegionConfig config{};
        config.counts[KX_LONG] = 4;
        size_ = kx::RegionSize(config);
        region_fd_ = memfd_create("fake-region", MFD_CLOEXEC);
        if (region_fd_ < 0 || ftruncate(region_fd_, static_cast<off_t>(size_)) != 0) return;
        void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, region_fd_, 0);
        if (m == MAP_FAILED) return;
        // The mapping is needed only for formatting. The contents stay in the memory file, whose
        // descriptor Serve passes to the client.
        kx::RegionFormat(m, config);
        munmap(m, size_);
        // Started last, when everything Serve reads has been set. After an earlier failure there
        // is no thread, and the destructor checks for that.
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeDaemon() {
        // Wakes a thread still blocked in accept. The descriptors are closed only after the join,
        // since Serve uses them. A thread waiting in recv ends when the client closes or after
        // five seconds, so tests reset the client first.
        shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listen_);
        if (region_fd_ >= 0) close(region_fd_);
    }
    const std::string& path() const { return path_; }
    int later_requests() const { return later_.load(); }

  private:
    void Serve() {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int requests = 0;
        uint8_t head[8];
        while (recv(fd, head, 8, MSG_WAITALL) == 8) {
            uint32_t length = 0;
            std::memcpy(&length, head, 4);
            std::vector<uint8_t> rest(length - 4);
            if (!rest.empty() && recv(fd, rest.data(), rest.size(), MSG_WAITALL) <= 0) break;
            // The greeting is request 1 and gets a proper answer. For the next one the increment
            // makes the count 2, which selects the prepared answer; from the third on they are
            // only counted.
            if (requests++ == 0) {
                kx::FrameWriter w(kx::OP_HELLO);
                w.I32(0);
                w.U64(size_);
                const auto& b = w.Finish();
                kx::SocketSendAll(fd, b.data(), b.size(), region_fd_);
            } else if (requests == 2) {
                send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            } else {
                ++later_;
            }
        }
        close(fd);
    }

    testsupport::TempDir dir_{"kxkernel-fake-"};
    std::string path_;
    std::vector<uint8_t> answer_;
    int listen_ = -1, region_fd_ = -1;
    uint64_t size_ = 0;
    std::atomic<int> later_{0};
    std::thread thread_;
};

TEST_F(KernelFaultTest, AnswerOutOfProtocolLosesTheConnection) {
    auto frame = [](uint16_t opcode, const std::function<void(kx::FrameWriter&)>& body) {
        kx::FrameWriter w(opcode);
        body(w);
        // The lambda returns the bytes by value, so they outlive the writer.
        return w.Finish();
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> answer;
    };
    const Case cases[] = {
        {"another opcode", frame(kx::OP_FIND_TASK, [](kx::FrameWriter& w) { w.I32(0); })},
        {"a string longer than the frame", frame(kx::OP_GET_ENV, [](kx::FrameWriter& w) {
             w.I32(0);
             // The status says success and the string claims 300 bytes with 3 present, so only a
             // check against the frame's end can reject it.
             w.U16(300);
             w.Raw("abc", 3);
         })},
        {"bytes after the string", frame(kx::OP_GET_ENV, [](kx::FrameWriter& w) {
             w.I32(0);
             // This part is a complete, valid answer; only the four bytes after it are wrong.
             w.Str("value");
             w.U32(1);
         })},
        {"no status", frame(kx::OP_GET_ENV, [](kx::FrameWriter&) {})},
    };
    char value[64];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDaemon fake(c.answer);
        setenv("KXKERNEL_SOCKET", fake.path().c_str(), 1);
        ASSERT_EQ(kx_client_reset(), 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rt_get_env("KXAPP", value, sizeof value), nullptr);
        EXPECT_EQ(rt_errno(0), KX_EUNREACHABLE);
        EXPECT_LT(MsSince(start), 2000) << "taken for a slow answer";
        // Lost: the next call fails at once, without a request.
        EXPECT_EQ(rt_get_env("KXAPP", value, sizeof value), nullptr);
        EXPECT_EQ(rt_errno(0), KX_EUNREACHABLE);
        kx_client_reset();
        // The greeting and the first rt_get_env are not counted, so 0 means that the second call
        // sent nothing.
        EXPECT_EQ(fake.later_requests(), 0);
    }
    // Put back before TearDown, because the fake socket is gone by now.
    setenv("KXKERNEL_SOCKET", daemon_.socket_path().c_str(), 1);
}

TEST(KernelFrameTimeout, UnfinishedFramesAndGreetingsAreClosedIdleConnectionsStay) {
    // Each connection is closed 300 ms after its timer started and must be
    // seen closed within 3 s (time enough on a loaded machine, short of the
    // 5 s default); the trickle goes on that long, a byte each 50 ms, and
    // its frame is too long to end meanwhile.
    constexpr int kTimeoutMs = 300, kWithinMs = 3000, kTrickleGapMs = 50;
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start(Platform(), "--frame-timeout=" + std::to_string(kTimeoutMs)))
        << daemon.log();
    kx::FrameWriter find(kx::OP_FIND_TASK);
    find.Str(std::string(kWithinMs / kTrickleGapMs + 20, 'N'));
    const std::vector<uint8_t> request = find.Finish();
    struct Case {
        const char* what;
        bool greet;
        size_t bytes;  // of REQUEST sent at once
    };
    const Case cases[] = {
        {"no greeting", false, 0},
        {"half a header", true, 4},
        {"a header without its body", true, 8},
        {"a frame sent a byte at a time, never ending", true, 0},
    };
    constexpr size_t kTrickler = 3;  // the last case
    // Each start is taken before what starts the daemon's timer (the connect,
    // or the first byte of the frame), so a close is never seen too early.
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::chrono::steady_clock::time_point> started;
    for (const Case& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto client = std::make_unique<RawClient>(daemon.socket_path());
        ASSERT_GE(client->fd, 0);
        if (c.greet) {
            ASSERT_TRUE(client->Hello());
            start = std::chrono::steady_clock::now();
        }
        started.push_back(start);
        if (c.bytes > 0) client->Send(request.data(), c.bytes);
        clients.push_back(std::move(client));
    }
    RawClient idle(daemon.socket_path());
    ASSERT_TRUE(idle.Hello());
    const auto idle_since = std::chrono::steady_clock::now();
    // Trickling until every connection is seen closed, or for kWithinMs.
    std::vector<long> closed_after(clients.size(), -1);
    size_t sent = 0;
    for (bool all = false; !all && MsSince(started[kTrickler]) < kWithinMs;) {
        if (closed_after[kTrickler] < 0) {
            if (clients[kTrickler]->Send(request.data() + sent, 1)) {
                ++sent;
            } else {
                closed_after[kTrickler] = MsSince(started[kTrickler]);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kTrickleGapMs));
        all = true;
        for (size_t i = 0; i < clients.size(); ++i) {
            if (closed_after[i] < 0 && clients[i]->ClosedNow())
                closed_after[i] = MsSince(started[i]);
            all = all && closed_after[i] >= 0;
        }
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_NE(closed_after[i], -1) << "kept (for the trickle: its timer was extended)";
        EXPECT_GE(closed_after[i], kTimeoutMs - 50) << "closed before its time";
    }
    // Idle far beyond the timeout, a greeted connection stays and answers.
    std::this_thread::sleep_until(idle_since + std::chrono::milliseconds(4 * kTimeoutMs));
    kx::FrameWriter nobody(kx::OP_FIND_TASK);
    nobody.Str("NOBODY");
    EXPECT_TRUE(idle.Send(nobody));
    EXPECT_EQ(idle.Answer(), KX_ENOTASK);
    EXPECT_EQ(daemon.Stop(), 0);
}

TEST_F(KernelFaultTest, TermStopsTasksAndRemovesTheSocket) {
    Child waiter = Spawn("waiter", "WAITER", daemon_.socket_path());
    ASSERT_TRUE(WaitUntil([&] { return Registered("WAITER"); }, 5000));
    kx_client_reset();
    EXPECT_EQ(daemon_.Stop(), 0);
    // The exit code must be that of a stop and not of a lost daemon, so the request has to reach
    // the task before the connection goes.
    EXPECT_EQ(waiter.Wait(5000), kExitStopped) << "the stop request reached the task";
    struct stat st {};
    EXPECT_NE(stat(daemon_.socket_path().c_str(), &st), 0);
}

TEST_F(KernelFaultTest, ForkedChildHasItsOwnConnection) {
    int16_t parent = rt_register("PARENT", "", "", "", "");
    ASSERT_GT(parent, 0);
    pid_t pid = fork();
    if (pid == 0) {
        int32_t v = 1;
        // The parent's task id must be refused in the child, although the child inherited a copy
        // of the library's state.
        if (rt_write(parent, &kWaitTag, 1, &v) != -1 || rt_errno(parent) != KX_EUNREGISTERED)
            _exit(5);
        int16_t child = rt_register("CHILD", "", "", "", "");
        if (child < 0) _exit(6);
        if (rt_write(child, &kWaitTag, 1, &v) != 0) _exit(7);
        _exit(0);  // the child's connection ends with it: CHILD is deregistered
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(WaitUntil([&] { return !Registered("CHILD"); }, 5000));
    EXPECT_TRUE(Registered("PARENT")) << "the parent's task outlives the child";
    int32_t value = 0;
    ASSERT_EQ(rt_read(parent, &kWaitTag, 1, &value), 0);
    // The value written by the child lies in the shared region and stays there after the child has
    // ended.
    EXPECT_EQ(value, 1);
}

TEST_F(KernelFaultTest, LibraryThreadTakesNoneOfTheProcessesSignals) {
    // A child connects, then blocks SIGUSR2 to take it with sigtimedwait, as
    // a program with a signal thread does. Were the library's connection
    // watcher open to it, the signal's default action would end the child.
    pid_t pid = fork();
    if (pid == 0) {
        // Must come before the mask is changed. A thread started later would inherit the blocked
        // signal, and the test would pass whatever the library did.
        if (rt_register("SIGNALS", "", "", "", "") < 0) _exit(6);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // Sent to the process as a whole, so the system may give it to any thread that does not
        // block it. It stays pending for sigtimedwait only if every thread does.
        kill(getpid(), SIGUSR2);
        timespec limit{5, 0};
        _exit(sigtimedwait(&set, nullptr, &limit) == SIGUSR2 ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
