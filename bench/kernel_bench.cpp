// kernel_bench - the kernel daemon's data path against its floors, in one run.
//
//   build/bin/kernel_bench [--quick]
//
// Starts build/bin/kxkernel on a socket in a temporary directory and prints,
// side by side:
//   tag writes/s          one task writing a long tag (another task registered)
//   wake-up latency       write in one process -> rt_change_wait returns in
//                         another that was asleep; median and 99th percentile
//   mailbox messages/s    200-byte messages, one producer process, one
//                         consumer process
//   shared-memory ring    the floor: a bare single-producer ring of 200-byte
//                         slots between two processes
//   Unix-socket ping-pong the floor of any socket protocol: round trips/s
//   Redis SET / LPUSH     through its Unix socket, one client, when
//                         redis-server is installed
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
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

#include "kxkernel.h"
#include "kxkernel_inproc.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

bool WaitFor(const std::string& path, int ms) {
    for (int i = 0; i < ms; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

pid_t StartProgram(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void StopProgram(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 5000; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int ExitCode(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

struct Row {
    std::string what;
    std::string figure;
    std::string note;
};
std::vector<Row> g_rows;

void Report(const std::string& what, const std::string& figure, const std::string& note = "") {
    g_rows.push_back({what, figure, note});
    std::fprintf(stderr, "  %-34s %s\n", what.c_str(), figure.c_str());
}

std::string Rate(double per_second) {
    char b[64];
    if (per_second >= 1e6)
        std::snprintf(b, sizeof b, "%.2f million/s", per_second / 1e6);
    else
        std::snprintf(b, sizeof b, "%.0f /s", per_second);
    return b;
}

// ---- the kernel ----

const TagRef kTag = {KX_LONG, 0};
const TagRef kStampTag = {KX_FLOAT, 0};
const TagRef kAckTag = {KX_LONG, 1};
const TagRef kMailbox = {KX_MAILBOX, 0};

double TagWrites(long n) {
    int16_t writer = rt_register("BENCH_WRITER", "", "", "", "");
    int16_t other = rt_register("BENCH_OTHER", "", "", "", "");
    if (writer < 0 || other < 0) return 0;
    auto t0 = Clock::now();
    for (int32_t i = 1; i <= n; ++i) rt_write(writer, &kTag, 1, &i);
    auto t1 = Clock::now();
    rt_exit(other);
    rt_exit(writer);
    return static_cast<double>(n) / Seconds(t0, t1);
}

// The waiter (a child process) sleeps in rt_change_wait on the stamp tag;
// the writer stores the time of writing and waits for the acknowledgement,
// then lets the waiter fall asleep again before the next sample.
void WakeLatency(int samples, double* median_us, double* p99_us) {
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) return;
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fd[0]);
        int16_t id = rt_register("BENCH_WAITER", "", "", "", "");
        std::vector<double> lat;
        int32_t ack = 0;
        rt_write(id, &kAckTag, 1, &ack);  // ready
        for (int i = 0; i < samples; ++i) {
            uint32_t index = 0;
            double stamp = 0;
            if (rt_change_wait(id, &kStampTag, 1, &index, &stamp) != 0) break;
            lat.push_back((static_cast<double>(NowNs()) - stamp) / 1000.0);
            ack = i + 1;
            rt_write(id, &kAckTag, 1, &ack);
        }
        size_t n = lat.size();
        if (write(pipe_fd[1], &n, sizeof n) != sizeof n) _exit(1);
        if (n && write(pipe_fd[1], lat.data(), n * sizeof(double)) < 0) _exit(1);
        rt_exit(id);
        _exit(0);
    }
    close(pipe_fd[1]);
    int16_t id = rt_register("BENCH_STAMPER", "", "", "", "");
    while (rt_find_task(id, "BENCH_WAITER") < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < samples; ++i) {
        // Give the waiter time to go to sleep in the kernel.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        double stamp = static_cast<double>(NowNs());
        rt_write(id, &kStampTag, 1, &stamp);
        int32_t ack = 0;
        while (ack != i + 1) {
            uint32_t index = 0;
            if (rt_change_wait(id, &kAckTag, 1, &index, &ack) != 0) break;
        }
    }
    size_t n = 0;
    std::vector<double> lat;
    if (read(pipe_fd[0], &n, sizeof n) == sizeof n) {
        lat.resize(n);
        size_t got = 0;
        while (got < n * sizeof(double)) {
            ssize_t r = read(pipe_fd[0], reinterpret_cast<char*>(lat.data()) + got,
                             n * sizeof(double) - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
    }
    close(pipe_fd[0]);
    ExitCode(child);
    rt_exit(id);
    if (lat.empty()) return;
    std::sort(lat.begin(), lat.end());
    *median_us = lat[lat.size() / 2];
    *p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
}

double MailboxRate(long n) {
    int16_t consumer = rt_register("BENCH_CONSUMER", "", "", "", "");
    pid_t child = fork();
    if (child == 0) {
        int16_t id = rt_register("BENCH_PRODUCER", "", "", "", "");
        uint8_t m[200] = {};
        MailboxHeader h{};
        h.data = m;
        h.data_length = sizeof m;
        for (long i = 0; i < n;) {
            std::memcpy(m, &i, sizeof i);
            if (rt_write_mailbox(id, consumer, kMailbox, &h) == 0)
                ++i;
            else if (rt_errno(id) != KX_EFULL)
                _exit(1);
        }
        rt_exit(id);
        _exit(0);
    }
    uint8_t buffer[200];
    long received = 0;
    Clock::time_point t0{};
    while (received < n) {
        uint32_t index = 0;
        int16_t count = 0;
        if (rt_change_wait(consumer, &kMailbox, 1, &index, &count) != 0) break;
        for (;;) {
            MailboxHeader h{};
            h.data = buffer;
            h.buffer_size = sizeof buffer;
            if (rt_read_mailbox(consumer, consumer, kMailbox, &h, 0) != 0) break;
            if (received == 0) t0 = Clock::now();
            ++received;
        }
    }
    auto t1 = Clock::now();
    ExitCode(child);
    rt_exit(consumer);
    return static_cast<double>(received - 1) / Seconds(t0, t1);
}

// ---- floors ----

struct alignas(64) BareRing {
    static constexpr uint32_t kSlots = 4096;
    alignas(64) std::atomic<uint64_t> head;
    alignas(64) std::atomic<uint64_t> tail;
    alignas(64) uint8_t slots[kSlots][200];
};

double BareRingRate(long n) {
    void* m =
        mmap(nullptr, sizeof(BareRing), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return 0;
    auto* ring = new (m) BareRing();
    pid_t child = fork();
    if (child == 0) {
        uint8_t msg[200] = {};
        for (long i = 0; i < n; ++i) {
            uint64_t t = ring->tail.load(std::memory_order_relaxed);
            while (t - ring->head.load(std::memory_order_acquire) >= BareRing::kSlots) {
            }
            std::memcpy(msg, &i, sizeof i);
            std::memcpy(ring->slots[t % BareRing::kSlots], msg, sizeof msg);
            ring->tail.store(t + 1, std::memory_order_release);
        }
        _exit(0);
    }
    uint8_t out[200];
    Clock::time_point t0{};
    for (long i = 0; i < n; ++i) {
        uint64_t h = ring->head.load(std::memory_order_relaxed);
        while (ring->tail.load(std::memory_order_acquire) == h) {
        }
        std::memcpy(out, ring->slots[h % BareRing::kSlots], sizeof out);
        ring->head.store(h + 1, std::memory_order_release);
        if (i == 0) t0 = Clock::now();
    }
    auto t1 = Clock::now();
    ExitCode(child);
    munmap(m, sizeof(BareRing));
    return static_cast<double>(n - 1) / Seconds(t0, t1);
}

void SocketPingPong(long n, double* rate, double* median_us) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        char b[16];
        for (long i = 0; i < n; ++i) {
            if (read(sv[1], b, 16) != 16 || write(sv[1], b, 16) != 16) _exit(1);
        }
        _exit(0);
    }
    close(sv[1]);
    char b[16] = {};
    std::vector<double> rt;
    rt.reserve(static_cast<size_t>(n));
    auto t0 = Clock::now();
    for (long i = 0; i < n; ++i) {
        auto a = Clock::now();
        if (write(sv[0], b, 16) != 16 || read(sv[0], b, 16) != 16) break;
        rt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    auto t1 = Clock::now();
    close(sv[0]);
    ExitCode(child);
    *rate = static_cast<double>(rt.size()) / Seconds(t0, t1);
    std::sort(rt.begin(), rt.end());
    if (!rt.empty()) *median_us = rt[rt.size() / 2];
}

// One Redis client over its Unix socket: commands sent one at a time.
double RedisRate(const std::string& socket_path, const char* command, long n) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return 0;
    }
    std::string value(200, 'v');
    auto t0 = Clock::now();
    char reply[256];
    for (long i = 0; i < n; ++i) {
        std::string cmd = std::string("*3\r\n$") + std::to_string(std::strlen(command)) + "\r\n" +
                          command + "\r\n$3\r\nkey\r\n$" + std::to_string(value.size()) + "\r\n" +
                          value + "\r\n";
        if (write(fd, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) break;
        // Each answer is one line (+OK or :count).
        ssize_t got = 0;
        while (got == 0 || reply[got - 1] != '\n') {
            ssize_t r = read(fd, reply + got, sizeof reply - static_cast<size_t>(got));
            if (r <= 0) break;
            got += r;
        }
    }
    auto t1 = Clock::now();
    close(fd);
    return static_cast<double>(n) / Seconds(t0, t1);
}

std::string FindProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin:/usr/sbin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string candidate = p.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const long scale = quick ? 10 : 1;
    std::string dir = (std::filesystem::temp_directory_path() / "kernel_bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 1;
    const std::string socket_path = dir + "/kernel.sock";
    std::ofstream(dir + "/platform.toml")
        << "[tags]\ndigital = 16\nanalog = 16\nfloat = 16\nmessage = 4\nlong = 16\nmailbox = 4\n"
           "[kernel]\nmailbox_limit = 4096\n";
    const std::string daemon = std::string(DUOPLOT_BINARY_DIR) + "/bin/kxkernel";
    pid_t kernel =
        StartProgram({daemon, "--config", dir + "/platform.toml", "--socket", socket_path});
    if (!WaitFor(socket_path, 5000)) {
        std::fprintf(stderr, "kernel_bench: %s did not start\n", daemon.c_str());
        return 1;
    }
    setenv("KXKERNEL_SOCKET", socket_path.c_str(), 1);
    std::fprintf(stderr, "kernel_bench: measuring (%s)\n", quick ? "quick" : "full");

    double writes = TagWrites(20000000 / scale);
    Report("tag writes", Rate(writes), "rt_write of one long tag, 2 tasks registered");
    double median = 0, p99 = 0;
    WakeLatency(static_cast<int>(20000 / scale), &median, &p99);
    char b[96];
    std::snprintf(b, sizeof b, "median %.1f us, p99 %.1f us", median, p99);
    Report("write -> change-wait wake-up", b, "waiter asleep in another process");
    double mailbox = MailboxRate(20000000 / scale);
    Report("mailbox messages (200 B)", Rate(mailbox), "one producer process, one consumer process");
    StopProgram(kernel);

    double ring = BareRingRate(50000000 / scale);
    Report("floor: bare shared-memory ring", Rate(ring), "200-byte slots, two processes, spinning");
    double pingpong = 0, pp_median = 0;
    SocketPingPong(500000 / scale, &pingpong, &pp_median);
    std::snprintf(b, sizeof b, "%s round trips, median %.1f us", Rate(pingpong).c_str(), pp_median);
    Report("floor: Unix-socket ping-pong", b, "16 bytes each way, two processes");

    std::string redis = FindProgram("redis-server");
    double redis_set = 0;
    if (!redis.empty()) {
        const std::string rsock = dir + "/redis.sock";
        pid_t r = StartProgram(
            {redis, "--port", "0", "--unixsocket", rsock, "--save", "", "--appendonly", "no"});
        if (WaitFor(rsock, 5000)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            redis_set = RedisRate(rsock, "SET", 200000 / scale);
            Report("Redis SET (one client)", Rate(redis_set), "200-byte value, Unix socket");
            Report("Redis LPUSH (one client)", Rate(RedisRate(rsock, "LPUSH", 200000 / scale)),
                   "200-byte value, Unix socket");
        }
        StopProgram(r);
    } else {
        Report("Redis SET / LPUSH", "not measured", "redis-server is not installed");
    }

    std::printf("| Measurement | Figure | Conditions |\n|---|---|---|\n");
    for (const Row& row : g_rows)
        std::printf("| %s | %s | %s |\n", row.what.c_str(), row.figure.c_str(), row.note.c_str());
    std::printf("\nmailbox / bare ring: %.2f (within 4x when >= 0.25)\n",
                ring > 0 ? mailbox / ring : 0.0);
    if (redis_set > 0) std::printf("tag writes / Redis SET: %.0fx\n", writes / redis_set);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
