// mqtt_bench - kxmqtt's ingest and latency against the broker's own, in one run.
//
//   build/bin/mqtt_bench [--quick]
//
// Starts mosquitto on a free port of 127.0.0.1, build/bin/kxkernel and
// build/bin/kxmqtt (a Sparkplug B host mapping 100 metrics to float tags),
// all in a temporary directory, and prints side by side:
//   NDATA ingest      messages/s of NDATA with 100 metrics each taken into
//                     tags (publish start -> the last message's values in
//                     the tags), against the floor: the same payloads
//                     delivered by the same broker to a bare libmosquitto
//                     subscriber (publish start -> the last one received)
//   publish-to-tag    median time from publishing one NDATA to its value in
//                     the tag, against the floor: the broker's own round
//                     trip, publish -> a subscriber's callback
// The figure to meet: ingest at least 80 % of the floor; latency within the
// round trip + 0.2 ms.
#include <mosquitto.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bench_options.h"
#include "kxkernel.h"
#include "sparkplug_codec.h"

// bench-link: kxmqtt_core

namespace {

using Clock = std::chrono::steady_clock;
using namespace kxmqtt;

// One number ties the parts together: Birth announces M0 to M99 under aliases 1 to 100, the
// platform file maps them to float tags 2:0 to 2:99, and the ingest test watches the last of
// these.
constexpr int kMetrics = 100;

// Binding with port 0 makes the system pick an unused port, which getsockname then reads back. The
// socket is closed before returning because the broker has to bind the port itself.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    close(fd);
    return ntohs(a.sin_port);
}

bool PortOpen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Starts a program without waiting for it to be ready; callers poll for that. execv does not
// search PATH, so argv[0] must be a full path. Both output streams go to the log file.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log,
            const std::vector<std::string>& env = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        FILE* f = std::fopen(log.c_str(), "w");
        if (f) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
        }
        // putenv keeps the pointer instead of copying; the strings live in the caller's vector,
        // which lasts until execv replaces the process.
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
        // from the parent by fork.
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid) {
    // Covers a bridge that was never started (-1) and a failed fork. Without it, kill(-1) would
    // signal every process this user may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // 500 polls of 10 ms give the process about 5 s to end by itself before SIGKILL. Either way
    // waitpid collects it, so no zombie remains.
    for (int i = 0; i < 500; ++i) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
}

// The condition is checked before the clock, so one that already holds succeeds even with no time
// left. It is called again about every 200 us, so it must bear repetition, and a time taken after
// the wait can be late by about that much.
template <class F>
bool WaitFor(F done, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Sparkplug timestamps are milliseconds since the Unix epoch, hence the system clock here; the
// measurements use the steady one.
uint64_t WallMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// An encoded NDATA whose metrics carry only an alias and a value, so the receiver needs the
// aliases from Birth to know them. All metrics get the same value, which lets a single tag stand
// for the message.
std::string Data(uint64_t seq, double value, int metrics) {
    SpPayload p;
    p.has_seq = p.has_timestamp = true;
    // The Sparkplug sequence number runs from 0 to 255 and wraps: message 300 is sent with 44.
    p.seq = seq % 256;
    p.timestamp = WallMs();
    for (int i = 0; i < metrics; ++i) {
        SpMetric m;
        m.has_alias = true;
        m.alias = static_cast<uint64_t>(i + 1);
        m.field = SpField::kDouble;
        m.real = value;
        p.metrics.push_back(m);
    }
    return EncodePayload(p);
}

std::string Birth() {
    SpPayload p;
    p.has_seq = p.has_timestamp = true;
    p.timestamp = WallMs();
    SpMetric b;
    b.has_name = b.has_datatype = true;
    b.name = "bdSeq";
    b.datatype = SP_INT64;
    b.field = SpField::kLong;
    p.metrics.push_back(b);
    for (int i = 0; i < kMetrics; ++i) {
        SpMetric m;
        m.has_name = m.has_alias = m.has_datatype = true;
        m.name = std::string("M").append(std::to_string(i));
        // Must equal the alias Data uses for the same index: M0 is 1 and M99 is 100.
        m.alias = static_cast<uint64_t>(i + 1);
        m.datatype = SP_DOUBLE;
        m.field = SpField::kDouble;
        // No measured message carries -1, so a tag holding the birth value can't be mistaken for
        // one that has received data.
        m.real = -1;
        p.metrics.push_back(m);
    }
    return EncodePayload(p);
}

// Used both as publisher and as subscriber. The callbacks run on the thread that
// mosquitto_loop_start creates while main polls the fields, hence the atomics. The library holds a
// pointer to the object, so it must stay in place until destroyed.
struct Client {
    mosquitto* m = nullptr;
    std::atomic<long> received{0};
    std::atomic<int64_t> last_ns{0};
    std::atomic<bool> connected{false};
    explicit Client(const std::string& id) {
        m = mosquitto_new(id.c_str(), true, this);
        mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int rc) {
            if (rc == 0) static_cast<Client*>(self)->connected = true;
        });
        mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message*) {
            auto* c = static_cast<Client*>(self);
            // The stamp is stored before the count goes up: a thread that sees the new count then
            // reads this message's arrival time or a later one, never an older one.
            c->last_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             Clock::now().time_since_epoch())
                             .count();
            ++c->received;
        });
    }
    bool Connect(int port) {
        if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
        mosquitto_loop_start(m);
        // mosquitto_connect returns before the broker has accepted the session. The acceptance
        // arrives on the network thread, which must therefore be running before this wait.
        return WaitFor([&] { return connected.load(); }, 5);
    }
    ~Client() {
        // Disconnecting comes first because mosquitto_loop_stop without force waits for the
        // network thread, which ends only after a disconnect. The handle is destroyed once no
        // thread uses it.
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, false);
        mosquitto_destroy(m);
    }
};

// Sorts its own copy. With an even count it takes the upper of the two middle values: element 500
// of 1000. No samples give 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    const int done = benchopt::ReadQuickOption(
        argc, argv, "mqtt_bench",
        "kxmqtt's NDATA ingest and publish-to-tag time against the broker's own,\n"
        "in one run on 127.0.0.1; --quick runs a tenth of the counts.\n",
        &quick);
    // A result of 0 or more is the exit code to end with; a negative one means go on with the
    // benchmark.
    if (done >= 0) return done;
    const int messages = quick ? 2000 : 20000;
    const int samples = quick ? 100 : 1000;
    const std::string bin = std::string(DUOPLOT_BINARY_DIR) + "/bin/";
    char pattern[] = "/tmp/mqtt-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const int port = FreePort();
    {
        std::ofstream conf(dir + "/mosquitto.conf");
        // A limit of 0 lifts the cap on queued messages, so a subscriber slower than the burst
        // doesn't lose any to a full queue. Started as root, mosquitto would otherwise switch to
        // another user.
        conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
             << "max_queued_messages 0\n" << (geteuid() == 0 ? "user root\n" : "");
    }
    // Builds an inline TOML table such as { "M0" = "2:0", "M1" = "2:1" }, where 2 is the float
    // type that the read function below treats as a double.
    std::string metrics = "metrics = { ";
    for (int i = 0; i < kMetrics; ++i)
        metrics += (i ? ", " : "") + std::string("\"M") + std::to_string(i) + "\" = \"2:" +
                   std::to_string(i) + "\"";
    metrics += " }\n";
    {
        std::ofstream platform(dir + "/platform.toml");
        platform << "[tags]\ndigital = 16\nanalog = 16\nfloat = 1024\nmessage = 16\nlong = 16\n"
                    "mailbox = 4\n[mqtt]\nbroker = \"mqtt://127.0.0.1:"
                 << port << "\"\nhost_id = \"bench\"\nlink_status_tag = \"0:1\"\n"
                 << "[[mqtt.sparkplug]]\ngroup = \"B\"\nnode = \"N\"\n" << metrics;
    }
    const std::string socket_path = dir + "/kxkernel.sock";
    pid_t broker = Spawn({"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/broker.log");
    pid_t daemon = Spawn({bin + "kxkernel", "--config", dir + "/platform.toml", "--socket", socket_path},
                         dir + "/kernel.log");
    int rc = 1;
    pid_t bridge = -1;
    // The bridge is started only once the broker accepts connections and the kernel's socket file
    // exists, so it finds both. If either is missing after 10 s, rc keeps its initial 1.
    if (!WaitFor([&] { return PortOpen(port) && std::filesystem::exists(socket_path); }, 10)) {
        std::fprintf(stderr, "mqtt_bench: broker or kernel did not start (%s)\n", dir.c_str());
    } else {
        setenv("KXKERNEL_SOCKET", socket_path.c_str(), 1);
        bridge = Spawn({bin + "kxmqtt", "--platform", dir + "/platform.toml"}, dir + "/kxmqtt.log",
                       {"KXKERNEL_SOCKET=" + socket_path});
        const int16_t id = rt_register("BENCH", "bench", nullptr, nullptr, nullptr);
        mosquitto_lib_init();
        Client edge("bench-edge");
        // The first is the link_status_tag "0:1" of the platform file; the second, 2:99, belongs
        // to the last metric of a message.
        const TagRef link{0, 1}, last{2, kMetrics - 1};
        // Brings both kinds of tag to a double for comparison: float tags hold 8 bytes, while the
        // link status is read as a 16-bit integer.
        auto read = [&](TagRef t) {
            alignas(8) unsigned char v[24] = {};
            rt_read(id, &t, 1, v);
            double d = 0;
            if (t.type == KX_FLOAT) std::memcpy(&d, v, 8);
            else d = *reinterpret_cast<int16_t*>(v);
            return d;
        };
        const std::string data_topic = "spBv1.0/B/NDATA/N";
        uint64_t seq = 0;
        bool ok = id >= 0 && edge.Connect(port);
        if (ok) {
            edge.received = 0;
            mosquitto_publish(edge.m, nullptr, "spBv1.0/B/NBIRTH/N", 0, nullptr, 0, false);
            const std::string birth = Birth();
            // The birth is sent anew about every 50 ms until the link status turns 1. It isn't
            // retained, so one published before the bridge has subscribed would never reach it.
            ok = WaitFor([&] {
                mosquitto_publish(edge.m, nullptr, "spBv1.0/B/NBIRTH/N", static_cast<int>(birth.size()),
                                  birth.data(), 1, false);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return read(link) == 1;
            }, 10);
            if (!ok) std::fprintf(stderr, "mqtt_bench: the bridge did not come up (%s)\n", dir.c_str());
        }
        if (ok) {
            std::vector<std::string> payloads;
            // Encoded ahead so that neither timed run includes the encoding. The number i is both
            // sequence and value, so the final message, and no other, brings the count of messages
            // into the tags.
            for (int i = 1; i <= messages; ++i) payloads.push_back(Data(i, i, kMetrics));
            const size_t bytes = payloads[0].size();

            // Floor: a bare subscriber, same payloads, same broker.
            Client bare("bench-bare");
            bare.Connect(port);
            mosquitto_subscribe(bare.m, nullptr, "bench/floor", 1);
            // mosquitto_subscribe returns before the broker has acted on it; the pause lets the
            // subscription take effect before the clock starts.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto t0 = Clock::now();
            for (const std::string& p : payloads)
                mosquitto_publish(edge.m, nullptr, "bench/floor", static_cast<int>(p.size()), p.data(), 1, false);
            WaitFor([&] { return bare.received.load() >= messages; }, 60);
            // Ends at the callback's stamp of the last arrival, not at the end of the wait, so
            // neither the polling interval nor a timeout lengthens the floor time.
            const double floor_s =
                (bare.last_ns.load() - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           t0.time_since_epoch()).count()) / 1e9;
            const long floor_got = bare.received.load();

            // kxmqtt: the same payloads as NDATA of the born node.
            t0 = Clock::now();
            for (const std::string& p : payloads) {
                (void)p;
            }
            for (int i = 0; i < messages; ++i) {
                const std::string& p = payloads[i];
                mosquitto_publish(edge.m, nullptr, data_topic.c_str(), static_cast<int>(p.size()), p.data(), 1, false);
            }
            // The latency part goes on counting from here: after 20000 messages its first is
            // 20001, sent as 20001 % 256 = 33.
            seq = static_cast<uint64_t>(messages);
            // Whole numbers of this size are exact in a double, so equality is a sound test. After
            // 60 s without the final value the row is still printed, marked INCOMPLETE, with a
            // rate worked out from the full count.
            const bool all = WaitFor([&] { return read(last) == messages; }, 60);
            const double bridge_s = std::chrono::duration<double>(Clock::now() - t0).count();
            // The floor divides what the subscriber really received, which can be fewer than were
            // sent if the wait ran out.
            const double floor_rate = floor_got / floor_s, bridge_rate = messages / bridge_s;
            std::printf("%-34s %14s %14s %8s\n", "measurement", "kxmqtt", "floor", "ratio");
            std::printf("%-34s %12.0f/s %12.0f/s %7.0f%%   (%d messages of %zu bytes, %d metrics; floor got %ld)%s\n",
                        "NDATA ingest into tags", bridge_rate, floor_rate, 100 * bridge_rate / floor_rate,
                        messages, bytes, kMetrics, floor_got, all ? "" : "  INCOMPLETE");

            // Latency: one NDATA of one metric at a time.
            std::vector<double> to_tag, round_trip;
            // The tag of M0, whose alias 1 is the only one in a message built with a single
            // metric.
            const TagRef first{2, 0};
            mosquitto_subscribe(bare.m, nullptr, "bench/rtt", 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (int i = 0; i < samples; ++i) {
                // Values from 1000000 up differ from each other and from the ingest values, which
                // end at 20000, so reading one back proves that this very message arrived.
                const double value = 1e6 + i;
                const std::string p = Data(++seq, value, 1);
                // Read before publishing; taken afterwards, it could already include the reply and
                // the wait would run its full 5 s.
                long before = bare.received.load();
                auto s = Clock::now();
                mosquitto_publish(edge.m, nullptr, "bench/rtt", static_cast<int>(p.size()), p.data(), 0, false);
                WaitFor([&] { return bare.received.load() > before; }, 5);
                round_trip.push_back((bare.last_ns.load() - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                s.time_since_epoch()).count()) / 1e3);
                s = Clock::now();
                mosquitto_publish(edge.m, nullptr, data_topic.c_str(), static_cast<int>(p.size()), p.data(), 0, false);
                // Spins without sleeping, because the 200 us pause of WaitFor is as large as the
                // allowance being tested. A value that never shows up ends the loop after 5 s and
                // enters the median as that time.
                while (read(first) != value && Clock::now() - s < std::chrono::seconds(5)) {
                }
                to_tag.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
            }
            const double lat = Median(to_tag), rtt = Median(round_trip);
            std::printf("%-34s %12.0f us %12.0f us %+7.0f us  (median of %d; goal: within the round trip + 200 us)\n",
                        "publish-to-tag latency", lat, rtt, lat - rtt, samples);
            // Both goals must hold for 0; a miss gives 2, apart from the 1 of a failed setup. With
            // a floor of 10000/s and a round trip of 90 us, the bridge needs at least 8000/s and
            // at most 290 us.
            rc = bridge_rate >= 0.8 * floor_rate && lat <= rtt + 200 ? 0 : 2;
            if (rc) std::printf("mqtt_bench: below the goal\n");
        }
        if (id >= 0) rt_exit(id);
    }
    // Stopped in the reverse order of starting, so the bridge ends while the kernel and broker it
    // uses are still running.
    Stop(bridge);
    Stop(daemon);
    Stop(broker);
    std::filesystem::remove_all(dir);
    return rc;
}
