// kxbridge_fault_test.cpp - two kernels bridged through a cluster of three
// real nats-server processes, each part killed (kill -9) and started again:
// a NATS follower, the NATS meta leader, the bridge on either side, a
// kernel. Each case bounds the recovery: the stale status within 3 s of the
// loss, live again only after the birth, and once healed no value left
// stale (every imported tag reads what its home holds).
//
// Station A (AREA1) homes floats 2:0-49, station B (AREA2) floats 2:100-149
// and mailbox 5:0 (read there by READER); each imports the other's, with
// its link status in 0:1, and A stands in for READER.
// test-link: PkgConfig::NATS PkgConfig::HTTPLIB
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge_stations.h"
#include "kxkernel.h"
#include "kxkernel_private.h"
#include "nats_cluster.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NatsCluster;
using testsupport::Station;
using testsupport::TagList;
using testsupport::TempDir;
using testsupport::WaitFor;
using Clock = std::chrono::steady_clock;

constexpr int kTags = 50;
constexpr int kHomeA = 0, kHomeB = 100;  // first float of each home
const std::string kLink = "0:1";
// The stale status shows within this of the loss (three heartbeats).
constexpr auto kStaleBound = 3s;
// A restarted part is linked again within this.
constexpr auto kHealBound = 10s;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A child process of the test, a task of the kernel at SOCKET, that runs
// BODY and hands back its result text. Killed and reaped at the latest when
// the object goes.
class KernelChild {
  public:
    KernelChild(const std::string& socket, const std::function<std::string()>& body) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(out[0]);
            setenv("KXKERNEL_SOCKET", socket.c_str(), 1);
            const std::string result = body();
            (void)!write(out[1], result.data(), result.size());
            _exit(0);
        }
        close(out[1]);
        fd_ = out[0];
    }
    ~KernelChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    KernelChild(const KernelChild&) = delete;
    KernelChild& operator=(const KernelChild&) = delete;

    // The result once the child ended within TIMEOUT, else "".
    std::string Result(std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        int status = 0;
        while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= end) return "";
            std::this_thread::sleep_for(5ms);
        }
        pid_ = -1;
        std::string text;
        char chunk[256];
        ssize_t got;
        while (fd_ >= 0 && (got = read(fd_, chunk, sizeof chunk)) > 0) text.append(chunk, got);
        return text;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// Writes floats 2:FIRST.. one tag a call, cycling over COUNT tags, WRITES
// times as fast as it can (faster than any bridge carries them), the last
// round ending on BASE + i. "done" when it ran to the end.
std::string BurstWrite(int first, int count, long writes, double base) {
    const int16_t id = rt_register("BURST", "burst writer", nullptr, nullptr, nullptr);
    if (id < 0) return "no task";
    for (long w = 0; w < writes; ++w) {
        const int i = static_cast<int>(w % count);
        const TagRef t{KX_FLOAT, static_cast<uint16_t>(first + i)};
        const double v = w + count >= writes ? base + i : static_cast<double>(w);
        if (rt_write(id, &t, 1, &v) != 0) return "write failed";
    }
    rt_exit(id);
    return "done";
}

constexpr TagRef kMailbox{KX_MAILBOX, 0};  // homed on B

// As SENDER on A: COUNT numbered messages to READER, one each ms; a full
// queue waits for room. "sent N".
std::string SendNumbered(long count) {
    const int16_t id = rt_register("SENDER", "numbered sender", nullptr, nullptr, nullptr);
    if (id < 0) return "no task";
    const auto found_by = Clock::now() + 10s;
    int16_t reader = -1;
    while ((reader = rt_find_task(id, "READER")) <= 0 && Clock::now() < found_by)
        std::this_thread::sleep_for(5ms);
    if (reader <= 0) return "no stand-in of READER";
    const auto start = Clock::now();
    long sent = 0;
    for (long n = 1; n <= count; ++n) {
        MailboxHeader h{};
        h.data = &n;
        h.data_length = sizeof n;
        h.type = 1;
        const auto give_up = Clock::now() + 10s;
        int rc;
        while ((rc = rt_write_mailbox(id, reader, kMailbox, &h)) != 0 && rt_errno(id) == KX_EFULL &&
               Clock::now() < give_up)
            kx_mailbox_wait_empty(id, kMailbox, 100);
        if (rc != 0) break;
        ++sent;
        std::this_thread::sleep_until(start + n * 1ms);
    }
    rt_exit(id);
    return "sent " + std::to_string(sent);
}

// As READER on B: reads messages until COUNT came or none came for 10 s.
// "got G duplicates D out-of-order O".
std::string ReadNumbered(long count, int ready_fd) {
    const int16_t id = rt_register("READER", "numbered reader", nullptr, nullptr, nullptr);
    long got = 0, duplicates = 0, disorder = 0, last = 0;
    char buffer[64];
    MailboxHeader h{};
    h.data = buffer;
    h.buffer_size = sizeof buffer;
    rt_read_mailbox(id, id, kMailbox, &h, 0);  // the first read makes it the reader
    (void)!write(ready_fd, "r", 1);
    auto quiet_since = Clock::now();
    while (got < count && Clock::now() - quiet_since < 10s) {
        h = MailboxHeader{};
        h.data = buffer;
        h.buffer_size = sizeof buffer;
        if (rt_read_mailbox(id, id, kMailbox, &h, 0) != 0) {
            uint32_t index = 0;
            unsigned char value[24];
            rt_change_wait_timeout(id, &kMailbox, 1, &index, value, 50);
            continue;
        }
        quiet_since = Clock::now();
        long n = 0;
        std::memcpy(&n, buffer, sizeof n);
        if (n <= last) ++(n == last ? duplicates : disorder);
        if (n == last + 1) ++got;
        else if (n > last + 1) ++disorder;
        if (n > last) last = n;
    }
    rt_exit(id);
    return "got " + std::to_string(got) + " duplicates " + std::to_string(duplicates) +
           " out-of-order " + std::to_string(disorder);
}

// A case killing a part on one side: A's, else B's.
struct SideCase {
    const char* name;
    bool kill_a;
};

class BridgeFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "nats");
        std::filesystem::create_directories(dir_ / "a");
        std::filesystem::create_directories(dir_ / "b");
        cluster_ = std::make_unique<NatsCluster>(dir_ / "nats", 3);
        ASSERT_TRUE(cluster_->Start()) << cluster_->log(0);
        a_ = MakeStation("a", "AREA1", kHomeA, "AREA2", kHomeB);
        b_ = MakeStation("b", "AREA2", kHomeB, "AREA1", kHomeA);
        ASSERT_TRUE(a_->StartKernel()) << a_->kernel_log();
        ASSERT_TRUE(b_->StartKernel()) << b_->kernel_log();
        ASSERT_TRUE(a_->StartBridge());
        ASSERT_TRUE(b_->StartBridge());
        ASSERT_TRUE(a_->WaitValue(kLink, 1, kHealBound)) << a_->bridge_log();
        ASSERT_TRUE(b_->WaitValue(kLink, 1, kHealBound)) << b_->bridge_log();
    }
    void TearDown() override {
        // A sanitizer's report in a bridge or kernel (the sanitizer build) fails the case.
        for (Station* s : {a_.get(), b_.get()}) {
            if (s == nullptr) continue;
            for (const std::string& log : {s->bridge_log(), s->kernel_log()})
                EXPECT_TRUE(log.find("ERROR: AddressSanitizer") == std::string::npos &&
                            log.find("runtime error:") == std::string::npos)
                    << s->node() << ":\n" << log;
        }
        if (HasFailure()) {
            std::fprintf(stderr, "--- A bridge\n%s--- B bridge\n%s", a_ ? a_->bridge_log().c_str() : "",
                         b_ ? b_->bridge_log().c_str() : "");
        }
        a_.reset();
        b_.reset();
        cluster_.reset();
    }

    // B also homes mailbox 5:0; A imports it and stands in for READER.
    std::unique_ptr<Station> MakeStation(const std::string& sub, const std::string& node, int home,
                                         const std::string& peer, int peer_home) {
        const bool b = home == kHomeB;
        const std::string exports = "[\"2:" + std::to_string(home) + "-" +
                                    std::to_string(home + kTags - 1) + "\"" +
                                    (b ? ", \"5:0\"" : "") + "]";
        const std::string imports = "[{ node = \"" + peer + "\", tags = [\"2:" +
                                    std::to_string(peer_home) + "-" +
                                    std::to_string(peer_home + kTags - 1) + "\"" +
                                    (b ? "" : ", \"5:0\"") + "], link_status_tag = \"" + kLink +
                                    "\"" + (b ? "" : ", tasks = [\"READER\"]") + " }]";
        const std::string text =
            std::string(testsupport::kStationTags) +
            testsupport::BridgeSection(node, cluster_->toml_servers(), exports, imports,
                                       "store_replicas = 3\n");
        return std::make_unique<Station>(dir_ / sub, node, text);
    }

    // Writes a fresh value (BASE + i) to every tag of HOME's station.
    void WriteAll(Station& home, int first, double base) {
        std::vector<double> values;
        for (int i = 0; i < kTags; ++i) values.push_back(base + i);
        ASSERT_TRUE(home.Write("2:" + std::to_string(first), values));
    }

    // Every imported tag on COPY reads what HOME holds, within TIMEOUT.
    bool Converged(Station& home, Station& copy, int first,
                   std::chrono::milliseconds timeout = kHealBound) {
        const std::vector<std::string> tags = TagList(2, first, kTags);
        return WaitFor(
            [&] {
                const auto want = home.Read(tags);
                const auto got = copy.Read(tags);
                return want && got && *want == *got;
            },
            timeout, 20ms);
    }

    // Time from now until STATION's link status reads WANT (or TIMEOUT).
    Clock::duration TimeUntilLink(Station& station, double want, std::chrono::milliseconds timeout) {
        const auto start = Clock::now();
        WaitFor([&] { return station.Read(kLink) == want; }, timeout, 10ms);
        return Clock::now() - start;
    }

    // Kills the NATS server I and measures how long until a value written
    // on A afterwards reads on B.
    Clock::duration KillServerAndTimeRecovery(int i, double value) {
        cluster_->Kill(i);
        const auto start = Clock::now();
        EXPECT_TRUE(a_->Write("2:" + std::to_string(kHomeA), {value}));
        EXPECT_TRUE(b_->WaitValue("2:" + std::to_string(kHomeA), value, 20s));
        return Clock::now() - start;
    }

    // The station a case kills (A's side or B's), the other, their homes.
    struct Sides {
        Station& killed;
        Station& other;
        int killed_home, other_home;
    };
    Sides SidesOf(bool kill_a) {
        return kill_a ? Sides{*a_, *b_, kHomeA, kHomeB} : Sides{*b_, *a_, kHomeB, kHomeA};
    }

    TempDir dir_{"kxbridge-fault-"};
    std::unique_ptr<NatsCluster> cluster_;
    std::unique_ptr<Station> a_, b_;
};

TEST_F(BridgeFaultTest, FollowerKillAndRestartKeepTheLink) {
    WriteAll(*a_, kHomeA, 10);
    ASSERT_TRUE(Converged(*a_, *b_, kHomeA));
    // A follower that serves one of the bridges, when one does: its clients
    // must move to another server (core NATS delivers at most once, so what
    // was in flight to the importer is found missing and a birth fills in).
    const int leader = cluster_->MetaLeader();
    ASSERT_GE(leader, 0);
    int follower = cluster_->Follower(leader);
    for (const char* node : {"kxbridge AREA1", "kxbridge AREA2"}) {
        const int serving = cluster_->Serving(node);
        if (serving >= 0 && serving != leader) follower = serving;
    }
    std::printf("killing follower n%d (A's bridge on n%d, B's on n%d, leader n%d)\n", follower + 1,
                cluster_->Serving("kxbridge AREA1") + 1, cluster_->Serving("kxbridge AREA2") + 1,
                leader + 1);
    const auto recovery = KillServerAndTimeRecovery(follower, 1234.5);
    std::printf("follower kill: a write on A read on B after %.0f ms\n", Ms(recovery));
    EXPECT_LT(recovery, kStaleBound);
    EXPECT_EQ(b_->Read(kLink), 1.0);

    ASSERT_TRUE(cluster_->Restart(follower)) << cluster_->log(follower);
    WriteAll(*a_, kHomeA, 20);
    WriteAll(*b_, kHomeB, 30);
    EXPECT_TRUE(Converged(*a_, *b_, kHomeA));
    EXPECT_TRUE(Converged(*b_, *a_, kHomeB));
    EXPECT_EQ(a_->Read(kLink), 1.0);
    EXPECT_EQ(b_->Read(kLink), 1.0);
}

TEST_F(BridgeFaultTest, LeaderKillHealsAndLeavesNoValueStale) {
    WriteAll(*a_, kHomeA, 10);
    ASSERT_TRUE(Converged(*a_, *b_, kHomeA));
    const int leader = cluster_->MetaLeader();
    ASSERT_GE(leader, 0);
    std::printf("killing leader n%d (A's bridge on n%d, B's on n%d)\n", leader + 1,
                cluster_->Serving("kxbridge AREA1") + 1, cluster_->Serving("kxbridge AREA2") + 1);
    const auto recovery = KillServerAndTimeRecovery(leader, 4321.5);
    std::printf("leader kill: a write on A read on B after %.0f ms\n", Ms(recovery));
    // Core NATS needs no leader: the data path only waits for a reconnect.
    EXPECT_LT(recovery, kStaleBound);
    EXPECT_GE(cluster_->MetaLeader(), 0);  // the other two elected a new one

    // Writes on both homes while the cluster runs on two servers, and after
    // the old leader is back.
    WriteAll(*a_, kHomeA, 40);
    WriteAll(*b_, kHomeB, 50);
    EXPECT_TRUE(Converged(*a_, *b_, kHomeA));
    EXPECT_TRUE(Converged(*b_, *a_, kHomeB));
    ASSERT_TRUE(cluster_->Restart(leader)) << cluster_->log(leader);
    WriteAll(*a_, kHomeA, 60);
    EXPECT_TRUE(Converged(*a_, *b_, kHomeA));
    EXPECT_EQ(a_->Read(kLink), 1.0);
    EXPECT_EQ(b_->Read(kLink), 1.0);
}

TEST_F(BridgeFaultTest, BridgeKillOnEitherSideMarksStaleThenHealsAfterBirth) {
    const SideCase cases[] = {{"A's bridge", true}, {"B's bridge", false}};
    double base = 100;
    for (const SideCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto [killed, other, killed_home, other_home] = SidesOf(c.kill_a);

        killed.KillBridge();
        // The other side hears no heartbeat from the killed side's node.
        const auto stale = TimeUntilLink(other, 0, 6s);
        std::printf("%s killed: %s's link status 0 after %.0f ms\n", c.name, other.node().c_str(),
                    Ms(stale));
        EXPECT_EQ(other.Read(kLink), 0.0);
        EXPECT_LE(stale, kStaleBound + 200ms);  // + one poll of kxctl

        // Both homes change while the bridge is down.
        base += 100;
        WriteAll(killed, killed_home, base);
        WriteAll(other, other_home, base + 50);

        ASSERT_TRUE(killed.StartBridge());
        const auto live = TimeUntilLink(other, 1, kHealBound);
        std::printf("%s restarted: %s's link status 1 after %.0f ms\n", c.name,
                    other.node().c_str(), Ms(live));
        EXPECT_EQ(other.Read(kLink), 1.0);
        EXPECT_TRUE(killed.WaitValue(kLink, 1, kHealBound));
        // No value left stale either way.
        EXPECT_TRUE(Converged(killed, other, killed_home));
        EXPECT_TRUE(Converged(other, killed, other_home));
    }
}

TEST_F(BridgeFaultTest, KernelKillOnEitherSideEndsItsBridgeAndTheRestartedStationIsBornAgain) {
    const SideCase cases[] = {{"A's kernel", true}, {"B's kernel", false}};
    double base = 10;
    for (const SideCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto [killed, other, killed_home, other_home] = SidesOf(c.kill_a);
        WriteAll(killed, killed_home, base);
        WriteAll(other, other_home, base + 10);
        base += 100;
        ASSERT_TRUE(Converged(killed, other, killed_home));
        ASSERT_TRUE(Converged(other, killed, other_home));

        killed.KillKernel();
        // Its bridge lost its kernel: it ends instead of heartbeating for a
        // database that is gone.
        const auto code = killed.bridge().Wait(5s);
        EXPECT_TRUE(code.has_value()) << killed.bridge_log();
        if (!code) killed.KillBridge();
        const auto stale = TimeUntilLink(other, 0, 6s);
        std::printf("%s killed: %s's link status 0 after %.0f ms\n", c.name, other.node().c_str(),
                    Ms(stale));
        EXPECT_LE(stale, kStaleBound + 200ms);

        // The station comes back with a fresh database (every tag 0): the
        // other side must not keep the values of the kernel that died, and
        // the new one gets the other side's values from its birth.
        ASSERT_TRUE(killed.StartKernel()) << killed.kernel_log();
        ASSERT_TRUE(killed.StartBridge());
        EXPECT_TRUE(other.WaitValue(kLink, 1, kHealBound)) << killed.bridge_log();
        EXPECT_TRUE(killed.WaitValue(kLink, 1, kHealBound)) << killed.bridge_log();
        EXPECT_TRUE(Converged(killed, other, killed_home));
        EXPECT_EQ(other.Read("2:" + std::to_string(killed_home + 1)), 0.0);
        EXPECT_TRUE(Converged(other, killed, other_home));
        WriteAll(killed, killed_home, 70);
        EXPECT_TRUE(Converged(killed, other, killed_home));
    }
}

// Writes on A far faster than the bridge carries them: frames may be lost on
// the way to B (core NATS drops for a slow consumer); a birth must then
// cover what was lost, and B holds A's values.
TEST_F(BridgeFaultTest, BurstBeyondTheLinkLeavesNoValueStale) {
    // 20 million writes: a few seconds alone, far longer on a loaded machine.
    KernelChild burst(a_->socket(), [] { return BurstWrite(kHomeA, kTags, 20'000'000, 5000); });
    ASSERT_EQ(burst.Result(120s), "done");
    EXPECT_TRUE(Converged(*a_, *b_, kHomeA));
    std::printf("burst: %s on B\n",
                b_->bridge_log().find("asking for a birth") != std::string::npos ? "a gap" : "no gap");
    EXPECT_EQ(b_->Read(kLink), 1.0);
    // And the link carries on afterwards.
    WriteAll(*a_, kHomeA, 90);
    EXPECT_TRUE(Converged(*a_, *b_, kHomeA, 5s));
}

// Numbered mailbox messages from A to B's READER while the NATS server
// serving A's bridge, then the one serving B's, is killed: every message
// the sender's kernel took arrives once and in order.
TEST_F(BridgeFaultTest, MailboxMessagesSurviveKillsOfTheServersServingEitherBridge) {
    constexpr long kMessages = 4000;  // one each ms
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    KernelChild reader(b_->socket(), [&] { return ReadNumbered(kMessages, ready[1]); });
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    close(ready[1]);
    KernelChild sender(a_->socket(), [&] { return SendNumbered(kMessages); });
    for (const char* node : {"kxbridge AREA1", "kxbridge AREA2"}) {
        std::this_thread::sleep_for(1200ms);
        const int serving = cluster_->Serving(node);
        ASSERT_GE(serving, 0);
        std::printf("killing n%d, serving %s\n", serving + 1, node);
        cluster_->Kill(serving);
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(cluster_->Restart(serving)) << cluster_->log(serving);
    }
    EXPECT_EQ(sender.Result(30s), "sent " + std::to_string(kMessages));
    EXPECT_EQ(reader.Result(30s),
              "got " + std::to_string(kMessages) + " duplicates 0 out-of-order 0");
}

}  // namespace
