// event_set.cpp - epoll(7) and signalfd(2) behind event_set.h.
#include "os/event_set.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace kx {

namespace {

// Wraps an epoll set and a signalfd, so that one loop can wait for sockets and stop signals alike.
// Adding and modifying both build the whole event mask afresh, so a modify without writable drops
// an earlier wish for room to write. The watch is level-triggered: a descriptor with unread input
// is reported again by the next wait.
bool Control(int set, int op, int fd, bool writable) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (writable ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.fd = fd;
    return epoll_ctl(set, op, fd, &ev) == 0;
}

}  // namespace

int EventSetCreate() {
    return epoll_create1(EPOLL_CLOEXEC);
}

bool EventSetAdd(int set, int fd, bool writable) {
    return Control(set, EPOLL_CTL_ADD, fd, writable);
}

bool EventSetModify(int set, int fd, bool writable) {
    return Control(set, EPOLL_CTL_MOD, fd, writable);
}

void EventSetRemove(int set, int fd) {
    epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
}

int EventSetWait(int set, Event* events, int max, int timeout_ms) {
    constexpr int kBatch = 64;
    epoll_event got[kBatch];
    // One call brings at most 64 events even when max is larger; the others stay ready for the
    // next call.
    int n = epoll_wait(set, got, max < kBatch ? max : kBatch, timeout_ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        const uint32_t e = got[i].events;
        events[i].fd = got[i].data.fd;
        events[i].readable = (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        events[i].writable = (e & EPOLLOUT) != 0;
    }
    return n;
}

int StopSignalsOpen() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // A signalfd receives only blocked signals; left unblocked, SIGTERM would take its default
    // action and end the process.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

bool StopSignalsTake(int fd) {
    bool any = false;
    signalfd_siginfo info;
    while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
    return any;
}

void EventClose(int fd) {
    close(fd);
}

}  // namespace kx
