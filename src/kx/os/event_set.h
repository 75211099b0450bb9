// event_set.h - readiness of many descriptors (epoll) and the stop signals
// as a descriptor (signalfd), for the daemon's single-threaded loop.
#pragma once

#include <cstdint>

namespace kx {

// A set of descriptors watched for input (always, with the peer's hang-up)
// and for room to write (when asked). -1 when it cannot be made.
int EventSetCreate();
// Adds FD, or changes what it is watched for; false on failure.
bool EventSetAdd(int set, int fd, bool writable);
bool EventSetModify(int set, int fd, bool writable);
void EventSetRemove(int set, int fd);

struct Event {
    int fd;
    bool readable;  // input, the peer's hang-up or an error: read to learn which
    bool writable;
};

// Waits at most TIMEOUT_MS (negative: no limit) for events of SET, up to
// MAX of them into EVENTS: their number, 0 when the time ran out or a signal
// came, -1 on error.
int EventSetWait(int set, Event* events, int max, int timeout_ms);

// Blocks SIGTERM and SIGINT for the process and answers a descriptor that
// becomes readable when one of them is pending (-1 on failure). SIGPIPE is
// ignored from then on: a peer gone shows as a failed send.
int StopSignalsOpen();
// Takes the pending stop signals of FD; true when there was one.
bool StopSignalsTake(int fd);

// Closes an event set or a stop-signal descriptor.
void EventClose(int fd);

}  // namespace kx
