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
// and the platform's own calls beside the figure each builds on:
//   batched mailbox sends the sender's cost of 1,000 messages, one by one and
//                         in one kx_write_mailbox_batch, against copying them
//   empty-mailbox wait    post -> reader wakes and takes it -> the sender's
//                         kx_mailbox_wait_empty returns, against two wake-ups;
//                         and the CPU a 200 ms wait costs, against the
//                         polling loop it replaces
//   timed change-wait     what a 1 ms rt_change_wait_timeout takes, against
//                         a 1 ms clock_nanosleep
//   change marks          tag writes with a change reader open, against the
//                         tag writes above
//   tag conversions       kx_value_from_double into an analog value, against
//                         an inline cast
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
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
#include "kxkernel_private.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// On Linux the steady clock is the same for all processes, so WakeLatency can subtract a stamp
// taken in one process from the time read in another.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Tries about once per millisecond and gives up after ms tries. It only sees that the path exists,
// not that anybody answers there.
bool WaitFor(const std::string& path, int ms) {
    for (int i = 0; i < ms; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Returns the child's pid, or -1 when fork fails. A program that cannot be executed shows up only
// as exit code 127 of the child, because execvp returns only on failure.
pid_t StartProgram(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        // The pointers borrow the strings in args, which live until the exec replaces the process.
        // execvp needs the closing null pointer to find the end.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The child's output is dropped so that it cannot mix with the table on stdout or the
        // progress lines on stderr.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void StopProgram(pid_t pid) {
    // A failed fork gives -1, and kill with -1 would signal every process this user may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Allows about five seconds for an orderly end, then kills. Either way the child is reaped, so
    // it does not stay behind as a zombie.
    for (int i = 0; i < 5000; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Blocks until the child ends. A child ended by a signal has no exit code and yields 128.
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
// Filled by Report in the order of measuring and printed by main at the end.
std::vector<Row> g_rows;

// The figure goes to stderr at once as progress and is kept for the final table on stdout, so
// stdout can be redirected without the progress lines.
void Report(const std::string& what, const std::string& figure, const std::string& note = "") {
    g_rows.push_back({what, figure, note});
    std::fprintf(stderr, "  %-34s %s\n", what.c_str(), figure.c_str());
}

// 2,500,000 gives "2.50 million/s", while 999,999 is still below the limit and gives "999999 /s".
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
// WakeLatency uses this for its handshake. TimedWait waits on the same tag in its own kernel,
// where nothing writes it.
const TagRef kAckTag = {KX_LONG, 1};
const TagRef kMailbox = {KX_MAILBOX, 0};

// Returns 0 when a task cannot be registered. The other task does nothing; it is there so that the
// kernel has a second registered task during the writes. Registration and exit stay outside the
// measured time.
double TagWrites(long n) {
    int16_t writer = rt_register("BENCH_WRITER", "", "", "", "");
    int16_t other = rt_register("BENCH_OTHER", "", "", "", "");
    if (writer < 0 || other < 0) return 0;
    auto t0 = Clock::now();
    // The loop counter is the value written, so each write differs from the one before it and is a
    // real change. The largest count main passes, 20,000,000, fits an int32_t.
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
    // The samples are taken in the child, so they come back through this pipe.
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
            // The stamp is in nanoseconds and the sample is kept in microseconds.
            lat.push_back((static_cast<double>(NowNs()) - stamp) / 1000.0);
            ack = i + 1;
            rt_write(id, &kAckTag, 1, &ack);
        }
        // The number of samples goes first so that the parent knows how many bytes follow. Sending
        // everything after the last sample keeps the pipe out of the measured times.
        size_t n = lat.size();
        if (write(pipe_fd[1], &n, sizeof n) != sizeof n) _exit(1);
        if (n && write(pipe_fd[1], lat.data(), n * sizeof(double)) < 0) _exit(1);
        rt_exit(id);
        _exit(0);
    }
    // With its own write end closed, the parent sees end of file if the child dies early;
    // otherwise the read below would block forever.
    close(pipe_fd[1]);
    int16_t id = rt_register("BENCH_STAMPER", "", "", "", "");
    // No stamp may be written before the waiter exists, or the first sample would also measure the
    // start of the process.
    while (rt_find_task(id, "BENCH_WAITER") < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < samples; ++i) {
        // Give the waiter time to go to sleep in the kernel.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // A double holds whole nanoseconds exactly up to 2^53, which is about 104 days on this
        // clock; beyond that the stamp is rounded by a nanosecond or so.
        double stamp = static_cast<double>(NowNs());
        rt_write(id, &kStampTag, 1, &stamp);
        int32_t ack = 0;
        // Only the number of this sample ends the loop. An older change, such as the 0 the waiter
        // writes at its start, just leads to another wait.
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
        // A pipe read may return less than asked for: 20,000 samples are 160,000 bytes, more than
        // a pipe usually holds. The loop goes on until all have arrived or the pipe ends.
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
    // Without samples the results stay as the caller set them; main starts them at 0.
    if (lat.empty()) return;
    // With 20,000 sorted samples the median is entry 10,000 and the 99th percentile entry 19,800.
    // The std::min keeps the index inside the vector.
    std::sort(lat.begin(), lat.end());
    *median_us = lat[lat.size() / 2];
    *p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
}

double MailboxRate(long n) {
    // Registered before the fork, so the producer inherits the id it has to address.
    int16_t consumer = rt_register("BENCH_CONSUMER", "", "", "", "");
    pid_t child = fork();
    if (child == 0) {
        int16_t id = rt_register("BENCH_PRODUCER", "", "", "", "");
        uint8_t m[200] = {};
        MailboxHeader h{};
        h.data = m;
        h.data_length = sizeof m;
        // The count moves on only after a successful write. A full mailbox makes the producer try
        // the same message again at once, so none is lost; any other error ends the child.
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
        // One wake-up can stand for many messages, so the inner loop reads until the mailbox gives
        // nothing more before waiting again.
        if (rt_change_wait(consumer, &kMailbox, 1, &index, &count) != 0) break;
        for (;;) {
            MailboxHeader h{};
            h.data = buffer;
            h.buffer_size = sizeof buffer;
            if (rt_read_mailbox(consumer, consumer, kMailbox, &h, 0) != 0) break;
            // The clock starts when the first message has arrived, which keeps the producer's fork
            // and registration out of the rate. Hence the result counts received - 1 messages.
            if (received == 0) t0 = Clock::now();
            ++received;
        }
    }
    auto t1 = Clock::now();
    // The producer is reaped before the consumer exits, so the mailbox's owner is still registered
    // while the producer finishes.
    ExitCode(child);
    rt_exit(consumer);
    return static_cast<double>(received - 1) / Seconds(t0, t1);
}

// ---- the platform's own calls ----

// Sender's cost of COUNT messages of 212 bytes (a plot list of 3 plots) into
// an empty mailbox, median of ROUNDS: nanoseconds per message one by one
// (*EACH_NS), in one kx_write_mailbox_batch (*BATCH_NS), and (*COPY_NS) the
// floor, copying the same bytes into a buffer. The queue is emptied between
// rounds, outside the time.
void SendCost(int rounds, int count, double* each_ns, double* batch_ns, double* copy_ns) {
    int16_t id = rt_register("BENCH_SENDER", "", "", "", "");
    std::vector<uint8_t> data(static_cast<size_t>(count) * 212, 7);
    std::vector<uint8_t> copy(data.size());
    // Each header points at its own 212-byte piece of data, so data must stay unchanged in size
    // while the headers are in use.
    std::vector<MailboxHeader> hs(static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) {
        hs[k] = MailboxHeader{};
        hs[k].data = &data[static_cast<size_t>(k) * 212];
        hs[k].data_length = 212;
        hs[k].type = 0x0C0E;
    }
    // The sender reads its own mailbox until a read fails. Both ways of sending therefore start
    // from an empty queue, and no reader process competes for the CPU.
    auto drain = [&] {
        uint8_t buffer[256];
        MailboxHeader h{};
        h.data = buffer;
        h.buffer_size = sizeof buffer;
        while (rt_read_mailbox(id, id, kMailbox, &h, 0) == 0) {
        }
    };
    std::vector<double> each, batch, floor;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        for (int k = 0; k < count; ++k) rt_write_mailbox(id, id, kMailbox, &hs[k]);
        auto t1 = Clock::now();
        drain();
        int written = 0;
        auto t2 = Clock::now();
        kx_write_mailbox_batch(id, id, kMailbox, hs.data(), count, &written);
        auto t3 = Clock::now();
        drain();
        auto t4 = Clock::now();
        for (int k = 0; k < count; ++k)
            std::memcpy(&copy[static_cast<size_t>(k) * 212], hs[k].data, hs[k].data_length);
        auto t5 = Clock::now();
        // A batch that was not written in full would make the time per message wrong, so the round
        // is dropped and the measurement ends with the rounds so far. main sends 1,000 at a time,
        // well below the configured mailbox_limit of 4096.
        if (written != count) break;
        // Seconds for the whole round become nanoseconds per message: 0.0002 s for 1,000 messages
        // is 200 ns.
        each.push_back(Seconds(t0, t1) * 1e9 / count);
        batch.push_back(Seconds(t2, t3) * 1e9 / count);
        floor.push_back(Seconds(t4, t5) * 1e9 / count);
    }
    rt_exit(id);
    // If not a single round was complete, the caller's values are left alone.
    if (each.empty()) return;
    for (auto* v : {&each, &batch, &floor}) std::sort(v->begin(), v->end());
    *each_ns = each[each.size() / 2];
    *batch_ns = batch[batch.size() / 2];
    *copy_ns = floor[floor.size() / 2];
}

// Counts only the time the calling thread really runs. A thread asleep in the kernel adds next to
// nothing, while a polling loop adds nearly all the time it is given.
double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A reader process takes each message as it comes (asleep in rt_change_wait
// between them); the sender posts one and waits for the mailbox to empty.
// *MEDIAN_US: that round trip. Then the reader lets a message wait 200 ms:
// *BLOCK_MS and *POLL_MS are the sender's CPU time over that wait, blocked in
// kx_mailbox_wait_empty and in a loop of rt_mailbox_count and sched_yield.
void DrainWait(int samples, double* median_us, double* block_ms, double* poll_ms) {
    const TagRef hold_tag = {KX_LONG, 2};  // 1: the reader waits 200 ms before it reads
    int16_t sender = rt_register("BENCH_SENDER", "", "", "", "");
    int32_t hold = 0;
    // Cleared before the fork, so the reader cannot find a hold value from elsewhere during the
    // round trips.
    rt_write(sender, &hold_tag, 1, &hold);
    pid_t child = fork();
    if (child == 0) {
        int16_t id = rt_register("BENCH_READER", "", "", "", "");
        uint8_t buffer[64];
        for (;;) {
            uint32_t index = 0;
            int16_t count = 0;
            // A failing wait is the reader's only way out of its loop; the stop request further
            // down brings it about.
            if (rt_change_wait(id, &kMailbox, 1, &index, &count) != 0) break;
            int32_t h = 0;
            // The tag is read after the wake-up, so a change of hold applies from the next message
            // on.
            rt_read(id, &hold_tag, 1, &h);
            if (h) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            MailboxHeader m{};
            m.data = buffer;
            m.buffer_size = sizeof buffer;
            while (rt_read_mailbox(id, id, kMailbox, &m, 0) == 0) {
            }
        }
        rt_exit(id);
        _exit(0);
    }
    // Posting starts only when the reader is registered, so its start does not count in the first
    // round trip.
    while (rt_find_task(sender, "BENCH_READER") < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint8_t m[16] = {};
    MailboxHeader h{};
    h.data = m;
    h.data_length = sizeof m;
    std::vector<double> rt;
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // the reader falls asleep
        // The time covers the post, the reader's wake-up and read, and the sender's own wake-up.
        // main therefore sets the median against two plain wake-ups.
        auto a = Clock::now();
        if (rt_write_mailbox(sender, 0, kMailbox, &h) != 0) break;
        if (kx_mailbox_wait_empty(sender, kMailbox, 5000) != 0) break;
        rt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    // Set after the last round trip and before the next post, so both messages below are held for
    // 200 ms.
    hold = 1;
    rt_write(sender, &hold_tag, 1, &hold);
    for (int mode = 0; mode < 2; ++mode) {
        // Lets the reader finish the previous message and fall asleep again, so that both modes
        // start alike.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        rt_write_mailbox(sender, 0, kMailbox, &h);
        // Read after the post, so that only the waiting is charged and not the sending.
        const double c0 = ThreadCpuMs();
        if (mode == 0) {
            kx_mailbox_wait_empty(sender, kMailbox, 5000);
        } else {
            // Starts at 1, though the first call replaces it before it is tested. The loop also
            // ends when the call fails.
            int count = 1;
            while (rt_mailbox_count(sender, kMailbox, &count) == 0 && count != 0) sched_yield();
        }
        (mode == 0 ? *block_ms : *poll_ms) = ThreadCpuMs() - c0;
    }
    // The stop must be requested before ExitCode, which blocks until the reader has ended.
    rt_request_stop(sender, "BENCH_READER");
    ExitCode(child);
    rt_exit(sender);
    std::sort(rt.begin(), rt.end());
    if (!rt.empty()) *median_us = rt[rt.size() / 2];
}

// Median microseconds of SAMPLES 1 ms timed change-waits (nothing changes),
// and of as many 1 ms clock_nanosleep calls.
void TimedWait(int samples, double* wait_us, double* sleep_us) {
    // SAMPLES must be at least 1, because both medians are indexed directly; main passes 2,000, or
    // 200 in a quick run.
    int16_t id = rt_register("BENCH_TIMED", "", "", "", "");
    std::vector<double> w, z;
    for (int i = 0; i < samples; ++i) {
        uint32_t index = 0;
        int32_t v = 0;
        // The two waits alternate within each pass, so a change in the machine's load affects both
        // medians alike. The reading b ends one interval and starts the next.
        auto a = Clock::now();
        rt_change_wait_timeout(id, &kAckTag, 1, &index, &v, 1);
        auto b = Clock::now();
        const timespec ms{0, 1000000};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ms, nullptr);
        auto c = Clock::now();
        w.push_back(std::chrono::duration<double, std::micro>(b - a).count());
        z.push_back(std::chrono::duration<double, std::micro>(c - b).count());
    }
    rt_exit(id);
    std::sort(w.begin(), w.end());
    std::sort(z.begin(), z.end());
    *wait_us = w[w.size() / 2];
    *sleep_us = z[z.size() / 2];
}

// TagWrites with a change reader that has the tag in its set.
double FollowedTagWrites(long n) {
    // The change reader is opened before the writes and stays registered until they are done. It
    // never collects anything, so the figure shows the cost of marking changes and not of reading
    // them. A failed open returns 0.
    int16_t bridge = rt_register("BENCH_BRIDGE", "", "", "", "");
    const KxTagRange range = {kTag, 1};
    if (kx_changes_open(bridge, 0, &range, 1) != 0) return 0;
    const double rate = TagWrites(n);
    rt_exit(bridge);
    return rate;
}

// Nanoseconds per conversion of a double into an analog value: through
// kx_value_from_double, and (*FLOOR_NS) an inline cast.
double ConversionNs(long n, double* floor_ns) {
    // Writing to a volatile variable forces each result to be stored, so the compiler cannot
    // remove either loop.
    volatile int16_t sink = 0;
    int16_t v = 0;
    auto t0 = Clock::now();
    for (long i = 0; i < n; ++i) {
        // The mask limits the input to 65535 * 0.37 = 24247.95, which fits an int16_t. The floor
        // loop uses the same inputs, and without such a limit its cast would be undefined.
        kx_value_from_double(KX_ANALOG, static_cast<double>(i & 0xFFFF) * 0.37, &v, nullptr, 0);
        sink = v;
    }
    auto t1 = Clock::now();
    for (long i = 0; i < n; ++i)
        sink = static_cast<int16_t>(static_cast<double>(i & 0xFFFF) * 0.37);
    auto t2 = Clock::now();
    (void)sink;
    *floor_ns = Seconds(t1, t2) * 1e9 / static_cast<double>(n);
    return Seconds(t0, t1) * 1e9 / static_cast<double>(n);
}

// ---- floors ----

struct alignas(64) BareRing {
    // head and tail only count up, and a count modulo kSlots gives the slot. Their difference is
    // the number of filled slots: with tail 5000 and head 904 the ring is full, and the next write
    // would go to slot 904.
    static constexpr uint32_t kSlots = 4096;
    // The consumer alone writes head and the producer alone writes tail. Each has its own cache
    // line, so that one side's store does not take away the line the other side is writing.
    alignas(64) std::atomic<uint64_t> head;
    alignas(64) std::atomic<uint64_t> tail;
    alignas(64) uint8_t slots[kSlots][200];
};

double BareRingRate(long n) {
    // A shared anonymous mapping survives the fork as the same memory in both processes; ordinary
    // memory would be copied and the child's messages never seen.
    void* m =
        mmap(nullptr, sizeof(BareRing), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return 0;
    // Constructed before the fork, so both processes start from head and tail at 0.
    auto* ring = new (m) BareRing();
    pid_t child = fork();
    if (child == 0) {
        uint8_t msg[200] = {};
        for (long i = 0; i < n; ++i) {
            // Relaxed is enough here, as this process is the only writer of tail. The acquire on
            // head pairs with the consumer's release: a slot is overwritten only after its old
            // contents were copied out.
            uint64_t t = ring->tail.load(std::memory_order_relaxed);
            while (t - ring->head.load(std::memory_order_acquire) >= BareRing::kSlots) {
            }
            std::memcpy(msg, &i, sizeof i);
            std::memcpy(ring->slots[t % BareRing::kSlots], msg, sizeof msg);
            // The release comes after the copy, so a consumer that sees the new tail also sees the
            // whole message.
            ring->tail.store(t + 1, std::memory_order_release);
        }
        _exit(0);
    }
    uint8_t out[200];
    Clock::time_point t0{};
    for (long i = 0; i < n; ++i) {
        uint64_t h = ring->head.load(std::memory_order_relaxed);
        // Spins while the ring is empty. Neither side sleeps, which is what makes this the floor
        // without any wake-up cost.
        while (ring->tail.load(std::memory_order_acquire) == h) {
        }
        std::memcpy(out, ring->slots[h % BareRing::kSlots], sizeof out);
        // Stored only after the copy, because this hands the slot back to the producer.
        ring->head.store(h + 1, std::memory_order_release);
        // Timing begins with the first message taken, so the child's start is left out and n - 1
        // messages are counted.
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
        // Each side closes the end it does not use, so that when one process stops the other reads
        // end of file and does not block.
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
    // Reserved up front so that growing the vector does not fall into the measured loop.
    rt.reserve(static_cast<size_t>(n));
    auto t0 = Clock::now();
    for (long i = 0; i < n; ++i) {
        auto a = Clock::now();
        if (write(sv[0], b, 16) != 16 || read(sv[0], b, 16) != 16) break;
        rt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    auto t1 = Clock::now();
    // Closed before waiting for the child: if the loop stopped early, this end of file is what
    // lets the child leave its read.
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
    // The struct is zeroed and one byte is held back, so the path stays terminated even when it
    // has to be cut.
    std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return 0;
    }
    std::string value(200, 'v');
    auto t0 = Clock::now();
    char reply[256];
    for (long i = 0; i < n; ++i) {
        // The command is an array of three length-prefixed strings. For SET it begins "*3", "$3",
        // "SET", "$3", "key", "$200", each closed by CR LF, followed by the 200 bytes of the
        // value.
        std::string cmd = std::string("*3\r\n$") + std::to_string(std::strlen(command)) + "\r\n" +
                          command + "\r\n$3\r\nkey\r\n$" + std::to_string(value.size()) + "\r\n" +
                          value + "\r\n";
        if (write(fd, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) break;
        // Each answer is one line (+OK or :count).
        ssize_t got = 0;
        // The answer may arrive in pieces, so reading goes on until the last byte received is a
        // newline. Only then is the next command sent, which makes each one a full round trip.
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

// Tries the entries of PATH in order and returns the first executable match, or an empty string,
// which main takes as not installed. Without a PATH a short default list is used.
std::string FindProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin:/usr/sbin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        // The last entry has no colon after it, so it ends with the string; start then moves past
        // the end and the loop stops.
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
    // A quick run divides the repetitions by ten; the conditions stay the same, only the figures
    // become less steady.
    const long scale = quick ? 10 : 1;
    std::string dir = (std::filesystem::temp_directory_path() / "kernel_bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir holds the real name from here on and the
    // paths below must be built after this call.
    if (mkdtemp(dir.data()) == nullptr) return 1;
    const std::string socket_path = dir + "/kernel.sock";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon is started with it.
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
    // Set before the first kernel call of this process, and inherited by the children that the
    // measurements fork.
    setenv("KXKERNEL_SOCKET", socket_path.c_str(), 1);
    std::fprintf(stderr, "kernel_bench: measuring (%s)\n", quick ? "quick" : "full");

    double writes = TagWrites(20000000 / scale);
    Report("tag writes", Rate(writes), "rt_write of one long tag, 2 tasks registered");
    // Start at 0 because the measuring functions leave their results untouched when they have no
    // samples.
    double median = 0, p99 = 0;
    WakeLatency(static_cast<int>(20000 / scale), &median, &p99);
    // One buffer serves several rows, as Report copies the text into its row.
    char b[96];
    std::snprintf(b, sizeof b, "median %.1f us, p99 %.1f us", median, p99);
    Report("write -> change-wait wake-up", b, "waiter asleep in another process");
    double mailbox = MailboxRate(20000000 / scale);
    Report("mailbox messages (200 B)", Rate(mailbox), "one producer process, one consumer process");
    double each_ns = 0, batch_ns = 0, copy_ns = 0;
    SendCost(static_cast<int>(2000 / scale), 1000, &each_ns, &batch_ns, &copy_ns);
    std::snprintf(b, sizeof b, "%.0f ns one by one, %.0f ns batched (floor: copy, %.0f ns)",
                  each_ns, batch_ns, copy_ns);
    Report("sending 1,000 messages, per message", b,
           "212 bytes each into an empty mailbox; median of rounds");
    double drain_us = 0, block_ms = 0, poll_ms = 0;
    DrainWait(static_cast<int>(20000 / scale), &drain_us, &block_ms, &poll_ms);
    // The floor reuses the median from WakeLatency, which therefore has to run before this.
    std::snprintf(b, sizeof b, "median %.1f us (floor: 2 wake-ups, %.1f us)", drain_us, 2 * median);
    Report("post -> taken -> empty-mailbox wait ends", b, "reader asleep in another process");
    std::snprintf(b, sizeof b, "%.2f ms blocked, %.1f ms polling", block_ms, poll_ms);
    Report("CPU of a 200 ms empty-mailbox wait", b,
           "kx_mailbox_wait_empty against rt_mailbox_count + sched_yield");
    // Uses the same number of writes as the plain run, so that the ratio printed at the end
    // compares like with like.
    double followed = FollowedTagWrites(20000000 / scale);
    Report("tag writes, followed", Rate(followed), "as tag writes, a change reader open");
    StopProgram(kernel);

    double timed_us = 0, sleep_us = 0;
    // The daemon is stopped by now, so the client side is reset before this process starts a
    // kernel of its own.
    kx_client_reset();
    const uint32_t counts[6] = {4, 4, 4, 4, 4, 4};
    // If this kernel does not start, both times stay 0 and the row is still reported.
    if (kx_inproc_start(counts, 0) == 0) {
        TimedWait(static_cast<int>(2000 / scale), &timed_us, &sleep_us);
        kx_inproc_stop();
    }
    std::snprintf(b, sizeof b, "median %.0f us (floor: 1 ms sleep, %.0f us)", timed_us, sleep_us);
    Report("1 ms timed change-wait", b, "nothing changes; in-process kernel");
    double conv_floor = 0;
    const double conv = ConversionNs(100000000 / scale, &conv_floor);
    std::snprintf(b, sizeof b, "%.2f ns (floor: inline cast, %.2f ns)", conv, conv_floor);
    Report("double -> analog conversion", b, "kx_value_from_double");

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
        // Port 0 turns TCP off, so the server is reached through its Unix socket only, and the
        // append-only log is kept off so that it adds no disk writes to the rate.
        pid_t r = StartProgram(
            {redis, "--port", "0", "--unixsocket", rsock, "--save", "", "--appendonly", "no"});
        if (WaitFor(rsock, 5000)) {
            // The socket file can appear before the server accepts connections, and RedisRate does
            // not retry a refused connection.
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
    // The guards print 0 when the figure divided by is missing. A mailbox rate of 5 million/s
    // against a ring of 20 million/s gives 0.25, just within the factor of four.
    std::printf("\nmailbox / bare ring: %.2f (within 4x when >= 0.25)\n",
                ring > 0 ? mailbox / ring : 0.0);
    std::printf("batched / one-by-one send cost: %.2f; batched / copy: %.1f\n",
                each_ns > 0 ? batch_ns / each_ns : 0.0, copy_ns > 0 ? batch_ns / copy_ns : 0.0);
    std::printf("followed / plain tag writes: %.2f\n", writes > 0 ? followed / writes : 0.0);
    // redis_set stays 0 when the server is not installed, does not start or refuses the
    // connection, and the line is then left out.
    if (redis_set > 0) std::printf("tag writes / Redis SET: %.0fx\n", writes / redis_set);
    // With an error code the removal does not throw, so a leftover directory cannot spoil a
    // finished run.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
