// The wait for an empty mailbox, against every backend: it ends exactly
// when the count was 0 (also for a drain refilled at once, and when the
// reader ends), on a stop request, a timeout or a lost kernel, and never
// while messages wait. Waiters are threads of this program; a test first
// sees them asleep in the kernel, so every case is decided, not raced.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kernel_fixture.h"
#include "kxkernel_private.h"

namespace kxtest {
namespace {

using DrainTest = KernelTest;
using Clock = std::chrono::steady_clock;

const TagRef kMailbox = {KX_MAILBOX, 2};
constexpr int kPending = -1000;

// One kx_mailbox_wait_empty in its own thread: result() is kPending until
// it returns, then 0 or the error number.
class Waiter {
  public:
    Waiter(int16_t id, TagRef mailbox, int timeout_ms = 10000)
        : thread_([=, this] {
              tid_ = CurrentThreadId();
              const int rc = kx_mailbox_wait_empty(id, mailbox, timeout_ms);
              result_ = rc == 0 ? 0 : rt_errno(id);
          }) {}
    ~Waiter() {
        if (thread_.joinable()) thread_.join();
    }
    // True once the waiter sleeps in the kernel.
    bool Sleeping() {
        while (tid_.load() == 0) std::this_thread::yield();
        return ThreadAsleep(tid_.load()) && result_.load() == kPending;
    }
    // The result once the wait returned within 5 s, else kPending.
    int Result() {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (result_.load() == kPending && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return result_.load();
    }
    int Peek() const { return result_.load(); }

  private:
    std::atomic<int> tid_{0};
    std::atomic<int> result_{kPending};
    std::thread thread_;
};

int Take(int16_t id) {
    char buffer[64];
    MailboxHeader h{};
    h.data = buffer;
    h.buffer_size = sizeof buffer;
    return rt_read_mailbox(id, id, kMailbox, &h, 0);
}

int Count(int16_t id) {
    int count = -1;
    EXPECT_EQ(rt_mailbox_count(id, kMailbox, &count), 0);
    return count;
}

TEST_P(DrainTest, AnswersAtOnceOrRefuses) {
    const int16_t task = Register("WAITER");
    const int16_t other = Register("OTHER");
    EXPECT_EQ(kx_mailbox_wait_empty(task, kMailbox, -1), 0) << "empty at the call";
    ASSERT_EQ(Post(other, kMailbox, 1, "x"), 0);
    struct Case {
        const char* what;
        int16_t id;
        TagRef mailbox;
        int timeout_ms;
        int error;
    };
    const Case cases[] = {
        {"messages wait, timeout 0", task, kMailbox, 0, KX_ETIMEOUT},
        {"not a mailbox", task, Tag(KX_LONG, 0), -1, KX_EBADTAG},
        {"no such mailbox", task, Tag(KX_MAILBOX, 4), -1, KX_EBADTAG},
        {"not a live task", 0x7F00, kMailbox, -1, KX_EUNREGISTERED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kx_mailbox_wait_empty(c.id, c.mailbox, c.timeout_ms), -1);
        EXPECT_EQ(rt_errno(c.id), c.error);
    }
    const auto start = Clock::now();
    EXPECT_EQ(kx_mailbox_wait_empty(task, kMailbox, 40), -1);
    EXPECT_EQ(rt_errno(task), KX_ETIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
    // A stop request ends only a wait that would block.
    ASSERT_EQ(rt_request_stop(other, "WAITER"), 0);
    EXPECT_EQ(kx_mailbox_wait_empty(task, kMailbox, -1), -1);
    EXPECT_EQ(rt_errno(task), KX_ESTOP);
    ASSERT_EQ(Take(other), 0);
    EXPECT_EQ(kx_mailbox_wait_empty(task, kMailbox, -1), 0);
}

TEST_P(DrainTest, SleepsUntilTheLastMessageIsTaken) {
    const int16_t sender = Register("SENDER");
    const int16_t reader = Register("READER");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Post(sender, kMailbox, 1, "m"), 0);
    Waiter waiter(sender, kMailbox);
    ASSERT_TRUE(waiter.Sleeping());
    ASSERT_EQ(Take(reader), 0);
    ASSERT_EQ(Take(reader), 0);
    EXPECT_TRUE(waiter.Sleeping()) << "one message still waits";
    ASSERT_EQ(Take(reader), 0);
    EXPECT_EQ(waiter.Result(), 0);
    EXPECT_EQ(Count(sender), 0);
}

TEST_P(DrainTest, ADrainRefilledAtOnceStillEndsTheWait) {
    const int16_t sender = Register("SENDER");
    const int16_t reader = Register("READER");
    ASSERT_EQ(Post(sender, kMailbox, 1, "first"), 0);
    Waiter waiter(sender, kMailbox);
    ASSERT_TRUE(waiter.Sleeping());
    ASSERT_EQ(Take(reader), 0);
    ASSERT_EQ(Post(reader, kMailbox, 1, "second"), 0);  // before the waiter runs again
    EXPECT_EQ(waiter.Result(), 0);
    EXPECT_EQ(Count(sender), 1);
}

TEST_P(DrainTest, WakesWhenTheReaderEnds) {
    const int16_t sender = Register("SENDER");
    const int16_t reader = Register("READER");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Post(sender, kMailbox, 1, "m"), 0);
    ASSERT_EQ(Take(reader), 0);  // READER owns the mailbox now
    Waiter waiter(sender, kMailbox);
    ASSERT_TRUE(waiter.Sleeping());
    ASSERT_EQ(rt_exit(reader), 0);
    EXPECT_EQ(waiter.Result(), 0);
    EXPECT_EQ(Count(sender), 0);
}

TEST_P(DrainTest, WakesWhenTheReaderProcessDies) {
    if (GetParam() != BackendKind::Daemon) GTEST_SKIP() << "one process in-process";
    const int16_t sender = Register("SENDER");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Post(sender, kMailbox, 1, "m"), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Its own connection (the library renews it after a fork).
        const int16_t reader = rt_register("READER", "dies reading", "", "", "");
        const char ok = reader > 0 && Take(reader) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    const bool read_one = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
    if (!read_one) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        FAIL() << "the reader process did not take its message";
    }
    Waiter waiter(sender, kMailbox);
    const bool sleeping = waiter.Sleeping();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(sleeping);
    EXPECT_EQ(waiter.Result(), 0);
    EXPECT_EQ(Count(sender), 0);
}

TEST_P(DrainTest, AStopRequestEndsTheWait) {
    const int16_t waiting = Register("WAITER");
    const int16_t other = Register("OTHER");
    ASSERT_EQ(Post(other, kMailbox, 1, "m"), 0);
    Waiter waiter(waiting, kMailbox);
    ASSERT_TRUE(waiter.Sleeping());
    ASSERT_EQ(rt_request_stop(other, "WAITER"), 0);
    EXPECT_EQ(waiter.Result(), KX_ESTOP);
}

TEST_P(DrainTest, ALostKernelEndsTheWait) {
    const int16_t waiting = Register("WAITER");
    ASSERT_EQ(Post(waiting, kMailbox, 1, "m"), 0);
    Waiter waiter(waiting, kMailbox);
    ASSERT_TRUE(waiter.Sleeping());
    LoseKernel(GetParam());
    EXPECT_EQ(waiter.Result(), KX_EUNREACHABLE);
}

TEST_P(DrainTest, ATimedWaitEndsAtItsDrain) {
    const int16_t sender = Register("SENDER");
    const int16_t reader = Register("READER");
    ASSERT_EQ(Post(sender, kMailbox, 1, "m"), 0);
    Waiter waiter(sender, kMailbox, 30000);  // ends by the drain, long before
    ASSERT_TRUE(waiter.Sleeping());
    ASSERT_EQ(Take(reader), 0);
    EXPECT_EQ(waiter.Result(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, DrainTest,
                         ::testing::Values(BackendKind::Inproc, BackendKind::Daemon), BackendName);

}  // namespace
}  // namespace kxtest
