// bridge_bench - kxbridge's figures against NATS's own, in one run.
//
//   build/bin/bridge_bench [--quick]
//
// Starts a cluster of three nats-server processes, two kernel daemons A
// (node AREA1, homes floats 2:0-3999) and B (AREA2, imports them, link
// status 0:1), and a kxbridge on each, all on 127.0.0.1 in a temporary
// folder. Measuring agents are child processes, each registered on one
// kernel (the kernel library serves one kernel per process); one steady
// clock times what they do. Printed, each beside its floor:
//   NATS floors           libnats's own rate (200 B, 32 KiB) and one-way
//                         time through one server (bench/nats_measure.h)
//   kernel on A           one task's tag writes/s and a write -> wake-up of
//                         another task of A, with A's bridge stopped and
//                         then bridged (the tag exported, NATS carrying it)
//   tag updates A -> B    writes of 1,000 floats per call on A at a rising
//                         offered rate; per step the rate carried to B
//                         (first write -> last value read on B) and
//                         whether it was clean (no gap on B); against
//                         1 M/s and half of NATS's
//                         200 B message rate
//   write on A -> wake-up on B   median and p99, against NATS's one-way
//                         time on the bridges' own path (the servers they
//                         use, across a route when those differ) + 0.1 ms,
//                         and 2 ms
//   recovery              a stream of writes on A (one each ms) read on
//                         B while the NATS server that serves a bridge is
//                         killed (a follower, then the meta leader): the
//                         longest silence on B, against the same stream
//                         between two bare libnats clients on that server
// --quick: a tenth of the counts. Not a pass/fail test: it prints figures.
// bench-link: PkgConfig::NATS PkgConfig::HTTPLIB
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/bridge_stations.h"
#include "../tests/support/nats_cluster.h"
#include "formats/draw_protocol.h"
#include "kxkernel.h"
#include "kxkernel_private.h"
#include "bench_options.h"
#include "nats_measure.h"

namespace {

using natsbench::NowNs;
using natsbench::Quantile;
using testsupport::NatsCluster;
using testsupport::Station;

constexpr int kFloats = 4000;           // floats 2:0..3999 homed on A
constexpr int kBatch = 1000;            // floats per rt_write of the rate steps
constexpr uint16_t kLatencyTag = 0;     // 2:0
constexpr uint16_t kStreamTag = 1;      // 2:1
constexpr uint16_t kLocalTag = 3999;    // 2:3999, for the kernel figures
constexpr uint16_t kMailbox = 0;        // 5:0, homed on B, read there by kMailReader
constexpr const char* kMailReader = "MBXREADER";

// ---------------------------------------------------------------------------
// Agents: a child process on one kernel that runs one command at a time.

enum Op : int32_t {
    kWriteBurst,   // COUNT floats from 2:0 on, BATCH per call, RATE updates/s (0: unpaced)
    kWriteOne,     // 2:TAG = VALUE; t0 just before the call
    kArmWait,      // reads 2:TAG, answers "armed", then waits until it reads VALUE; t1 at wake
    kWriteRate,    // COUNT writes of 2:TAG, one tag per call
    kStream,       // 2:TAG = 1, 2, ... one each PERIOD_US for COUNT writes
    kWatchGaps,    // follows 2:TAG for COUNT ms: t0 = the longest silence (ns), t1 = changes
    kClaim,        // reads mailbox 5:TAG once (its first read makes this task its reader)
    kMailSend,     // COUNT messages of BATCH bytes into 5:TAG (queue full: wait for empty)
    kMailRedraw,   // the messages of one full redraw of 1,000 divisions x 4 plots into 5:TAG
    kMailTake,     // reads COUNT messages of 5:TAG; t1 at the last (10 s without one: stop)
    kFindTask,     // waits (10 s at most) until rt_find_task(kMailReader) finds it
    kQuit,
};

struct Command {
    int32_t op = kQuit;
    int32_t tag = 0;
    int64_t count = 0;
    int32_t batch = 1;
    int32_t period_us = 0;
    double rate = 0;
    double value = 0;
};

struct Reply {
    int64_t t0 = 0;
    int64_t t1 = 0;
    int32_t status = 0;  // 0, or the kernel error
};

bool ReadAll(int fd, void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
bool WriteAll(int fd, const void* p, size_t n) {
    const auto* b = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t r = write(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

double ReadFloat(int16_t id, uint16_t index) {
    TagRef t{KX_FLOAT, index};
    double v = 0;
    rt_read(id, &t, 1, &v);
    return v;
}

void RunAgent(const std::string& name, int in, int out) {
    const int16_t id = rt_register(name.c_str(), "bridge bench agent", nullptr, nullptr, nullptr);
    Command c;
    while (ReadAll(in, &c, sizeof c) && c.op != kQuit) {
        Reply r;
        if (id < 0) r.status = rt_errno(id);
        std::vector<TagRef> tags;
        std::vector<double> values;
        switch (id < 0 ? kQuit : c.op) {
            case kWriteBurst: {
                for (int i = 0; i < c.batch; ++i) tags.push_back({KX_FLOAT, static_cast<uint16_t>(i)});
                values.resize(c.batch);
                r.t0 = NowNs();
                for (int64_t done = 0; done < c.count; done += c.batch) {
                    for (int i = 0; i < c.batch; ++i) values[i] = c.value + static_cast<double>(done + i);
                    if (rt_write(id, tags.data(), c.batch, values.data()) != 0) {
                        r.status = rt_errno(id);
                        break;
                    }
                    if (c.rate > 0) {  // paced: never ahead of the offered rate
                        const int64_t due = r.t0 + static_cast<int64_t>((done + c.batch) * 1e9 / c.rate);
                        while (NowNs() < due) {
                        }
                    }
                }
                r.t1 = NowNs();
                break;
            }
            case kWriteOne: {
                TagRef t{KX_FLOAT, static_cast<uint16_t>(c.tag)};
                r.t0 = NowNs();
                if (rt_write(id, &t, 1, &c.value) != 0) r.status = rt_errno(id);
                r.t1 = NowNs();
                break;
            }
            case kArmWait: {
                TagRef t{KX_FLOAT, static_cast<uint16_t>(c.tag)};
                unsigned char value[24];
                uint32_t index = 0;
                // Take a pending change first, so the wait below is asleep
                // until the write being timed.
                rt_change_wait_timeout(id, &t, 1, &index, value, 0);
                Reply armed;
                WriteAll(out, &armed, sizeof armed);
                const int64_t end = NowNs() + 5'000'000'000LL;
                r.status = KX_ETIMEOUT;
                if (ReadFloat(id, t.index) == c.value) {  // came before the wait
                    r.t1 = NowNs();
                    r.status = 0;
                }
                while (r.status != 0 && NowNs() < end) {
                    if (rt_change_wait_timeout(id, &t, 1, &index, value, 1000) != 0) continue;
                    double v;
                    std::memcpy(&v, value, sizeof v);
                    if (v == c.value) {
                        r.t1 = NowNs();
                        r.status = 0;
                        break;
                    }
                }
                break;
            }
            case kWriteRate: {
                TagRef t{KX_FLOAT, static_cast<uint16_t>(c.tag)};
                r.t0 = NowNs();
                for (int64_t i = 0; i < c.count; ++i) {
                    const double v = c.value + static_cast<double>(i);
                    if (rt_write(id, &t, 1, &v) != 0) {
                        r.status = rt_errno(id);
                        break;
                    }
                }
                r.t1 = NowNs();
                break;
            }
            case kStream: {
                TagRef t{KX_FLOAT, static_cast<uint16_t>(c.tag)};
                r.t0 = NowNs();
                for (int64_t i = 1; i <= c.count; ++i) {
                    const double v = c.value + static_cast<double>(i);
                    rt_write(id, &t, 1, &v);
                    const int64_t due = r.t0 + i * c.period_us * 1000LL;
                    const int64_t left = due - NowNs();
                    if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
                }
                r.t1 = NowNs();
                break;
            }
            case kWatchGaps: {
                TagRef t{KX_FLOAT, static_cast<uint16_t>(c.tag)};
                unsigned char value[24];
                uint32_t index = 0;
                rt_change_wait_timeout(id, &t, 1, &index, value, 0);
                const int64_t start = NowNs(), end = start + c.count * 1'000'000LL;
                int64_t last = start, longest = 0, changes = 0;
                while (NowNs() < end) {
                    if (rt_change_wait_timeout(id, &t, 1, &index, value, 10) != 0) continue;
                    const int64_t now = NowNs();
                    if (changes > 0) longest = std::max(longest, now - last);
                    last = now;
                    ++changes;
                }
                r.t0 = longest;
                r.t1 = changes;
                break;
            }
            case kClaim: {
                char buffer[64];
                MailboxHeader h{};
                h.data = buffer;
                h.buffer_size = sizeof buffer;
                rt_read_mailbox(id, id, TagRef{KX_MAILBOX, static_cast<uint16_t>(c.tag)}, &h, 0);
                break;
            }
            case kMailSend:
            case kMailRedraw: {
                const TagRef mbx{KX_MAILBOX, static_cast<uint16_t>(c.tag)};
                // One redraw: X range, chart begin, plot attributes, 1,001
                // point messages of 4 plots, end of points.
                std::vector<uint16_t> sizes;
                if (c.op == kMailRedraw) {
                    const uint16_t chart = sizeof(formats::ChartMessage);
                    const uint16_t points = static_cast<uint16_t>(formats::PlotListSize(4));
                    sizes = {chart, chart, points};
                    for (int i = 0; i < 1001; ++i) sizes.push_back(points);
                    sizes.push_back(chart);
                } else {
                    sizes.assign(static_cast<size_t>(c.count), static_cast<uint16_t>(c.batch));
                }
                std::vector<char> data(8192, 'm');
                const int16_t receiver = rt_find_task(id, kMailReader);
                r.t0 = NowNs();
                for (uint16_t size : sizes) {
                    MailboxHeader h{};
                    h.data = data.data();
                    h.data_length = size;
                    h.type = formats::MSG_DRAW;
                    int rc;
                    const int64_t give_up = NowNs() + 10'000'000'000LL;
                    while ((rc = rt_write_mailbox(id, receiver, mbx, &h)) != 0 &&
                           rt_errno(id) == KX_EFULL && NowNs() < give_up)
                        kx_mailbox_wait_empty(id, mbx, 100);
                    if (rc != 0) {
                        r.status = rt_errno(id);
                        break;
                    }
                }
                r.t1 = NowNs();
                break;
            }
            case kFindTask: {
                const int64_t end = NowNs() + 10'000'000'000LL;
                while (rt_find_task(id, kMailReader) <= 0 && NowNs() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                r.status = rt_find_task(id, kMailReader) > 0 ? 0 : KX_ENOTASK;
                break;
            }
            case kMailTake: {
                const TagRef mbx{KX_MAILBOX, static_cast<uint16_t>(c.tag)};
                std::vector<char> buffer(8192);
                int64_t taken = 0, last = NowNs();
                while (taken < c.count && NowNs() - last < 10'000'000'000LL) {
                    MailboxHeader h{};
                    h.data = buffer.data();
                    h.buffer_size = static_cast<uint16_t>(buffer.size());
                    if (rt_read_mailbox(id, id, mbx, &h, 0) == 0) {
                        ++taken;
                        last = NowNs();
                        continue;
                    }
                    uint32_t index = 0;
                    unsigned char value[24];
                    rt_change_wait_timeout(id, &mbx, 1, &index, value, 100);
                }
                r.t1 = last;
                r.t0 = taken;
                r.status = taken == c.count ? 0 : KX_ETIMEOUT;
                break;
            }
            default:
                break;
        }
        if (!WriteAll(out, &r, sizeof r)) break;
    }
    if (id >= 0) rt_exit(id);
}

class Agent {
  public:
    Agent(const std::string& socket, const std::string& name) {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(to[1]);
            close(from[0]);
            setenv("KXKERNEL_SOCKET", socket.c_str(), 1);
            RunAgent(name, to[0], from[1]);
            _exit(0);
        }
        close(to[0]);
        close(from[1]);
        in_ = from[0];
        out_ = to[1];
    }
    ~Agent() {
        Command quit;
        if (out_ >= 0) WriteAll(out_, &quit, sizeof quit);
        if (out_ >= 0) close(out_);
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    void Send(const Command& c) { WriteAll(out_, &c, sizeof c); }
    Reply Receive() {
        Reply r;
        r.status = -1;
        if (!ReadAll(in_, &r, sizeof r)) r.status = -1;
        return r;
    }
    Reply Run(const Command& c) {
        Send(c);
        return Receive();
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

// ---------------------------------------------------------------------------

Command Cmd(Op op) {
    Command c;
    c.op = op;
    return c;
}

// WRITER writes one value, WAITER (asleep in a change-wait) wakes: us each.
std::vector<double> WakeUps(Agent& writer, Agent& waiter, int samples, double base) {
    std::vector<double> out;
    for (int i = 0; i < samples; ++i) {
        Command wait = Cmd(kArmWait);
        wait.tag = kLatencyTag;
        wait.value = base + i;
        waiter.Send(wait);
        if (waiter.Receive().status != 0) break;                  // armed
        std::this_thread::sleep_for(std::chrono::microseconds(300));  // asleep by now
        Command write = Cmd(kWriteOne);
        write.tag = kLatencyTag;
        write.value = base + i;
        const Reply w = writer.Run(write);
        const Reply r = waiter.Receive();
        if (w.status == 0 && r.status == 0) out.push_back((r.t1 - w.t0) / 1e3);
    }
    return out;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A homes the floats and imports B's mailbox 5:0 (with a stand-in of its
// reader); B homes the mailbox and imports the floats.
std::string StationText(const std::string& node, const std::string& servers, bool a) {
    const std::string floats = "[\"2:0-" + std::to_string(kFloats - 1) + "\"]";
    const std::string mailbox = "[\"5:" + std::to_string(kMailbox) + "\"]";
    return std::string(testsupport::kStationTags) +
           (a ? testsupport::BridgeSection(node, servers, floats,
                                           "[{ node = \"AREA2\", tags = " + mailbox +
                                               ", link_status_tag = \"0:1\", tasks = [\"" +
                                               kMailReader + "\"] }]",
                                           "store_replicas = 3\n")
              : testsupport::BridgeSection(
                    node, servers, mailbox,
                    "[{ node = \"AREA1\", tags = " + floats + ", link_status_tag = \"0:1\" }]",
                    "store_replicas = 3\n"));
}

// Kills server VICTIM while a stream of writes on A runs, and prints the
// longest silence seen on B beside a bare libnats stream through VICTIM.
void Recovery(const char* what, NatsCluster& cluster, int victim, Agent& writer_a, Agent& watcher_b,
              int seconds, double base) {
    // Floor: the same stream between two bare clients of VICTIM, at the same time.
    std::vector<std::string> urls{cluster.url(victim)};
    for (int i = 0; i < cluster.size(); ++i)
        if (i != victim) urls.push_back(cluster.url(i));
    int64_t floor_silence = -1;
    long floor_received = 0;
    std::thread floor([&] {
        floor_silence = natsbench::StreamSilence(urls, seconds, 1000, &floor_received);
    });
    Command watch = Cmd(kWatchGaps);
    watch.tag = kStreamTag;
    watch.count = seconds * 1000;
    Command stream = Cmd(kStream);
    stream.tag = kStreamTag;
    stream.count = seconds * 1000;
    stream.period_us = 1000;
    stream.value = base;
    watcher_b.Send(watch);
    writer_a.Send(stream);
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 / 3));
    const int64_t killed = NowNs();
    cluster.Kill(victim);
    const Reply w = writer_a.Receive();
    const Reply g = watcher_b.Receive();
    floor.join();
    std::printf("%-34s %9.1f ms silence on B  floor %9.1f ms bare NATS client of n%d  "
                "(goal: floor + 1000 ms; %lld of %lld changes seen, floor %ld; killed %.0f ms in)\n",
                what, g.t0 / 1e6, floor_silence / 1e6, victim + 1, static_cast<long long>(g.t1),
                static_cast<long long>(stream.count), floor_received, (killed - w.t0) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    const int done = benchopt::ReadQuickOption(
        argc, argv, "bridge_bench",
        "kxbridge's rate, latency, kernel cost and recovery beside NATS's own,\n"
        "in one run on 127.0.0.1; --quick runs a tenth of the counts.\n",
        &quick);
    if (done >= 0) return done;
    const int scale = quick ? 10 : 1;
    char pattern[] = "/tmp/bridge-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("bridge_bench: mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    for (const char* sub : {"nats", "a", "b"}) std::filesystem::create_directories(dir + "/" + sub);
    int rc = 0;
    {
        NatsCluster cluster(dir + "/nats", 3);
        if (!cluster.Start()) {
            std::fprintf(stderr, "bridge_bench: the NATS cluster did not form (%s)\n", dir.c_str());
            return 1;
        }
        Station a(dir + "/a", "AREA1", StationText("AREA1", cluster.toml_servers(), true));
        Station b(dir + "/b", "AREA2", StationText("AREA2", cluster.toml_servers(), false));
        if (!a.StartKernel() || !b.StartKernel()) {
            std::fprintf(stderr, "bridge_bench: a kernel did not start (%s)\n", dir.c_str());
            return 1;
        }

        // NATS's own figures, through one server (n1).
        const auto rate200 = natsbench::MeasureRate(cluster.url(0), cluster.url(0), 200, 500'000 / scale);
        const auto rate32k = natsbench::MeasureRate(cluster.url(0), cluster.url(0), 32 * 1024, 30'000 / scale);
        auto one_way = natsbench::MeasureOneWay(cluster.url(0), cluster.url(0), 200, 3000 / scale);
        const double nats_median = Quantile(one_way, 0.5), nats_p99 = Quantile(one_way, 0.99);
        std::printf("%-34s %12.0f msg/s  (200 B, %ld of %ld)\n", "NATS rate", rate200.msgs_per_s(),
                    rate200.received, rate200.sent);
        std::printf("%-34s %12.0f msg/s  %.0f MB/s (32 KiB, %ld of %ld)\n", "NATS rate",
                    rate32k.msgs_per_s(), rate32k.bytes_per_s(32 * 1024) / 1e6, rate32k.received,
                    rate32k.sent);
        std::printf("%-34s %9.1f us median %9.1f us p99  (200 B, %zu samples)\n", "NATS one-way",
                    nats_median, nats_p99, one_way.size());

        // The kernel on A, first without a bridge, then bridged.
        Agent writer_a(a.socket(), "WRITER_A"), local_a(a.socket(), "LOCAL_A");
        auto kernel_figures = [&](double* writes_per_s, double* median, double* p99) {
            Command c = Cmd(kWriteRate);
            c.tag = kLocalTag;
            c.count = 2'000'000 / scale;
            const Reply r = writer_a.Run(c);
            *writes_per_s = r.status == 0 ? c.count / ((r.t1 - r.t0) / 1e9) : 0;
            auto wake = WakeUps(writer_a, local_a, 2000 / scale, 1e6);
            *median = Quantile(wake, 0.5);
            *p99 = Quantile(wake, 0.99);
        };
        double plain_rate = 0, plain_median = 0, plain_p99 = 0;
        kernel_figures(&plain_rate, &plain_median, &plain_p99);

        // The mailbox's reader on B, its reader before the bridges start.
        Agent mail_reader(b.socket(), kMailReader);
        Command claim = Cmd(kClaim);
        claim.tag = kMailbox;
        mail_reader.Run(claim);

        if (!a.StartBridge() || !b.StartBridge() ||
            !testsupport::WaitFor([&] { return b.Read("0:1") == 1.0; }, std::chrono::seconds(15))) {
            std::fprintf(stderr, "bridge_bench: the bridges did not link (%s)\n%s%s", dir.c_str(),
                         a.bridge_log().c_str(), b.bridge_log().c_str());
            return 1;
        }
        // The floor of the crossing: NATS's one-way time on the bridges' own
        // path (across a route when they use different servers).
        const int serving_a = std::max(0, cluster.Serving("kxbridge AREA1"));
        const int serving_b = std::max(0, cluster.Serving("kxbridge AREA2"));
        auto path_one_way = natsbench::MeasureOneWay(cluster.url(serving_a), cluster.url(serving_b), 200,
                                                     3000 / scale);
        const double path_median = Quantile(path_one_way, 0.5);
        std::printf("bridges linked: AREA1 on n%d, AREA2 on n%d; NATS one-way on that path %.1f us "
                    "median, %.1f us p99\n",
                    serving_a + 1, serving_b + 1, path_median, Quantile(path_one_way, 0.99));
        double bridged_rate = 0, bridged_median = 0, bridged_p99 = 0;
        kernel_figures(&bridged_rate, &bridged_median, &bridged_p99);
        std::printf("%-34s %12.0f /s  unbridged %12.0f /s  %+6.1f%%  (goal: within 10%%)\n",
                    "kernel A tag writes", bridged_rate, plain_rate,
                    100 * (bridged_rate - plain_rate) / plain_rate);
        std::printf("%-34s %9.1f us median (p99 %.1f)  unbridged %.1f us (p99 %.1f)  %+6.1f%%\n",
                    "kernel A write -> local wake-up", bridged_median, bridged_p99, plain_median,
                    plain_p99, 100 * (bridged_median - plain_median) / plain_median);

        // Tag updates A -> B at rising offered rates.
        Agent reader_b(b.socket(), "READER_B"), watcher_b(b.socket(), "WATCH_B");
        double best_clean = 0;
        {  // warm-up, not shown: the first frames after the birth
            Command warm = Cmd(kWriteBurst);
            warm.count = 100 * kBatch;
            warm.batch = kBatch;
            warm.value = 1;
            writer_a.Run(warm);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const double offered[] = {250e3, 500e3, 1e6, 2e6, 4e6, 0};
        double base = 1e7;
        for (double rate : offered) {
            const size_t b_gaps = Count(b.bridge_log(), "asking for a birth");
            Command burst = Cmd(kWriteBurst);
            burst.count = (rate > 0 ? static_cast<int64_t>(rate) : 4'000'000) / scale;
            burst.count -= burst.count % kBatch;
            burst.batch = kBatch;
            burst.rate = rate;
            burst.value = base;
            const double last = base + static_cast<double>(burst.count - 1);
            base += 1e7;
            const Reply w = writer_a.Run(burst);
            int64_t arrived = 0;
            const int64_t deadline = NowNs() + 30'000'000'000LL;
            // The last float written reads on B (polled through an agent).
            while (NowNs() < deadline) {
                Command wait = Cmd(kArmWait);
                wait.tag = kBatch - 1;
                wait.value = last;
                reader_b.Send(wait);
                reader_b.Receive();  // armed
                const Reply r = reader_b.Receive();
                if (r.status == 0) {
                    arrived = r.t1;
                    break;
                }
            }
            if (arrived == 0) {  // a value left stale: keep the folder for its logs
                rc = 1;
                const std::string tag = "2:" + std::to_string(kBatch - 1);
                std::printf("  %s after 30 s: A holds %.0f, B holds %.0f, wanted %.0f\n", tag.c_str(),
                            a.Read(tag).value_or(-1), b.Read(tag).value_or(-1), last);
            }
            const bool clean = Count(b.bridge_log(), "asking for a birth") == b_gaps;
            const double carried = arrived ? burst.count / ((arrived - w.t0) / 1e9) : 0;
            if (clean && carried > best_clean) best_clean = carried;
            char label[64];
            std::snprintf(label, sizeof label, "tag updates A->B, offered %s",
                          rate > 0 ? (std::to_string(static_cast<int>(rate / 1000)) + "k/s").c_str()
                                   : "max");
            std::printf("%-34s %12.0f /s  (%lld updates, writer %.0f /s)%s\n", label, carried,
                        static_cast<long long>(burst.count), burst.count / ((w.t1 - w.t0) / 1e9),
                        arrived == 0 ? "  NOT ARRIVED" : clean ? "" : "  resynced (a gap)");
        }
        std::printf("%-34s %12.0f /s  floors: 1,000,000 /s; half NATS 200 B rate %.0f /s\n",
                    "tag updates A->B, best clean", best_clean, rate200.msgs_per_s() / 2);

        // Write on A -> wake-up on B.
        auto cross = WakeUps(writer_a, reader_b, 2000 / scale, 5e7);
        const double cross_median = Quantile(cross, 0.5), cross_p99 = Quantile(cross, 0.99);
        std::printf("%-34s %9.1f us median %9.1f us p99  floors: NATS one-way on the bridges' path "
                    "+ 100 us = %.1f us; p99 2000 us  (%zu samples)\n",
                    "write on A -> wake-up on B", cross_median, cross_p99, path_median + 100,
                    cross.size());

        // Mailboxes: 200-byte messages A -> B, beside the same on B alone; a
        // full redraw's messages A -> B.
        Command find = Cmd(kFindTask);
        if (writer_a.Run(find).status != 0) {
            std::printf("%-34s not measured: no stand-in of %s on A\n", "mailbox messages A->B",
                        kMailReader);
        } else {
            auto mail_rate = [&](Agent& sender, int64_t count) {
                Command take = Cmd(kMailTake);
                take.tag = kMailbox;
                take.count = count;
                mail_reader.Send(take);
                Command send = Cmd(kMailSend);
                send.tag = kMailbox;
                send.count = count;
                send.batch = 200;
                const Reply s = sender.Run(send);
                const Reply t = mail_reader.Receive();
                return s.status == 0 && t.status == 0 ? count / ((t.t1 - s.t0) / 1e9) : 0.0;
            };
            const int64_t messages = 50'000 / scale;
            const double local = mail_rate(watcher_b, messages);
            const double crossing = mail_rate(writer_a, messages);
            std::printf("%-34s %12.0f /s  on B alone %12.0f /s  (goal: 50,000 /s; %lld messages "
                        "of 200 B)\n",
                        "mailbox messages A->B", crossing, local, static_cast<long long>(messages));
            std::vector<double> redraws;
            for (int i = 0; i < (quick ? 3 : 10); ++i) {
                Command take = Cmd(kMailTake);
                take.tag = kMailbox;
                take.count = 1005;
                mail_reader.Send(take);
                Command redraw = Cmd(kMailRedraw);
                redraw.tag = kMailbox;
                const Reply s = writer_a.Run(redraw);
                const Reply t = mail_reader.Receive();
                if (s.status == 0 && t.status == 0) redraws.push_back((t.t1 - s.t0) / 1e6);
            }
            const size_t got = redraws.size();
            const double worst = got ? *std::max_element(redraws.begin(), redraws.end()) : 0;
            std::printf("%-34s %9.1f ms median %9.1f ms worst  (goal: under 50 ms; 1,005 "
                        "messages, %zu redraws)\n",
                        "full redraw 1,000 div x 4 plots", Quantile(redraws, 0.5), worst, got);
        }

        // Recovery: a follower serving a bridge when one does, then the leader.
        const int seconds = quick ? 3 : 6;
        const int leader = cluster.MetaLeader();
        int follower = cluster.Follower(leader);
        for (const char* node : {"kxbridge AREA1", "kxbridge AREA2"}) {
            const int s = cluster.Serving(node);
            if (s >= 0 && s != leader) follower = s;
        }
        Recovery("recovery, follower kill", cluster, follower, writer_a, watcher_b, seconds, 9e7);
        cluster.Restart(follower);
        const int new_leader = cluster.MetaLeader();
        Recovery("recovery, leader kill", cluster, new_leader, writer_a, watcher_b, seconds, 9.5e7);
        cluster.Restart(new_leader);
    }
    if (rc == 0)
        std::filesystem::remove_all(dir);
    else
        std::fprintf(stderr, "bridge_bench: a value did not arrive; logs kept in %s\n", dir.c_str());
    return rc;
}
