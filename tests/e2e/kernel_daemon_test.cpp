// The daemon's socket: created owner-only, refused to peers of another user,
// never taken over from a live daemon, and a stale one replaced.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../../src/kx/protocol/protocol.h"
#include "../kx/daemon_process.h"

// Starts real daemons and examines their socket from outside, through its file mode, through
// connections from this and another user, and through a second daemon on the same path. Connect is
// the shared probe: a descriptor means that something is listening, and -1 that nothing accepted.
// The takeover test depends on its order, since the socket must first be served, then left behind
// by a kill, before a new daemon may claim it.
extern char** environ;

namespace {

using kxtest::DaemonProcess;

const char* kPlatform = "[tags]\nlong = 4\nmailbox = 1\n";

// The caller closes the returned descriptor. The five-second receive limit keeps a silent daemon
// from hanging the test.
int Connect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

TEST(KernelDaemon, SocketIsOwnerOnly) {
    DaemonProcess d;
    ASSERT_TRUE(d.Start(kPlatform)) << d.log();
    struct stat st {};
    ASSERT_EQ(stat(d.socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST(KernelDaemon, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    DaemonProcess d;
    ASSERT_TRUE(d.Start(kPlatform)) << d.log();
    // Open the way through the file system so that only the peer check is left.
    ASSERT_EQ(chmod(d.directory().c_str(), 0755), 0);
    ASSERT_EQ(chmod(d.socket_path().c_str(), 0777), 0);
    pid_t child = fork();
    if (child == 0) {
        // The group has to change first, because a process that has given up root may no longer
        // change it. The child leaves through _exit so that it does not run the test program's
        // cleanup, and its code tells the parent which step failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = Connect(d.socket_path());
        if (fd < 0) _exit(3);
        kx::FrameWriter hello(kx::OP_HELLO);
        const auto& b = hello.Finish();
        send(fd, b.data(), b.size(), MSG_NOSIGNAL);
        uint8_t answer[8];
        ssize_t n = recv(fd, answer, sizeof answer, 0);
        _exit(n == 0 || n < 0 ? 0 : 1);  // closed without an answer
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's process got an answer";
}

TEST(KernelDaemon, LiveDaemonIsNotTakenOverAndAStaleSocketIsReplaced) {
    DaemonProcess first;
    ASSERT_TRUE(first.Start(kPlatform)) << first.log();
    // A second daemon on the same socket refuses to start.
    std::string config = first.directory() + "/platform.toml";
    std::string cmd = DaemonProcess::Program() + " --config " + config + " --socket " +
                      first.socket_path() + " 2>/dev/null";
    // The shell returns the daemon's exit code, so anything but zero means that it did not start.
    EXPECT_NE(system(cmd.c_str()), 0);
    int fd = Connect(first.socket_path());
    EXPECT_GE(fd, 0) << "the first daemon still serves";
    if (fd >= 0) close(fd);

    // A socket file left by a daemon killed outright is replaced.
    first.Kill();
    struct stat st {};
    ASSERT_EQ(stat(first.socket_path().c_str(), &st), 0) << "a killed daemon leaves its socket";
    const std::string program = DaemonProcess::Program();
    const char* argv[] = {
        program.c_str(), "--config", config.c_str(), "--socket", first.socket_path().c_str(),
        nullptr};
    pid_t second = 0;
    ASSERT_EQ(
        posix_spawn(&second, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ),
        0);
    int served = -1;
    // Connections to the stale file fail until the new daemon listens, so this retries up to 5000
    // times with a millisecond between attempts.
    for (int i = 0; i < 5000 && served < 0; ++i) {
        served = Connect(first.socket_path());
        if (served < 0) usleep(1000);
    }
    EXPECT_GE(served, 0) << "the new daemon took the stale socket's place";
    if (served >= 0) close(served);
    // This daemon was spawned directly, so the test itself must stop and reap it; SIGTERM has to
    // end it with code 0.
    kill(second, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
