"""Change iteration and mailboxes against the real kernel daemon: forced
writes wake a waiter, timeouts end the wait without polling, stop requests
end the iteration, and messages carry their sender."""
import threading
import time

import pytest

from kxkernel import KernelError, Tag, Task


def test_changes_wake_on_writes_and_forced_writes_and_time_out(platform):
    with Task("PYWAIT") as waiter, Task("PYWRITE") as writer:
        tags = ["0:20", "2:20"]
        waiter.pending_changes(tags)  # clears what earlier tests left
        writer.write("2:20", 1.5)
        writer.write("2:20", 1.5)  # unchanged: no second change
        change = waiter.wait_change(tags, timeout=2)
        assert (change.tag, change.position, change.value) == (Tag(2, 20), 1, 1.5)
        assert waiter.wait_change(tags, timeout=0.05) is None
        writer.force("0:20", 0)  # forced: a change although the value stays 0
        assert waiter.wait_change(tags, timeout=2).value == 0
        started = time.monotonic()
        assert list(waiter.changes(tags, timeout=0.2)) == []
        assert 0.15 <= time.monotonic() - started < 2


def test_a_blocked_iteration_ends_on_a_stop_request(platform):
    with Task("PYSTOPPED") as stopped, Task("PYADMIN") as admin:
        seen = []
        worker = threading.Thread(target=lambda: seen.extend(stopped.changes(["0:21"])))
        worker.start()
        time.sleep(0.1)
        admin.request_stop("PYSTOPPED")
        worker.join(5)
        assert not worker.is_alive() and seen == []
        assert stopped.should_stop()


def test_mailbox_send_receive_count_and_queue_full(platform):
    with Task("PYREADER") as reader, Task("PYSENDER") as sender:
        box = "5:3"
        assert reader.receive(box) is None
        sender.send(box, b"hello", type=7, reply="5:4")
        sender.send(box, b"x" * 100)
        assert reader.mailbox_count(box) == 2
        first = reader.receive(box)
        assert (first.data, first.type, first.sender, first.reply, first.cut) == \
            (b"hello", 7, sender.id, Tag(5, 4), False)
        cut = reader.receive(box, size=10)
        assert cut.data == b"x" * 10 and cut.cut
        for _ in range(4096):  # the platform's mailbox_limit
            sender.send(box, b"m")
        with pytest.raises(KernelError) as caught:
            sender.send(box, b"m")
        assert repr(caught.value) == "KernelError(30, 'queue full')"
        while reader.receive(box) is not None:
            pass
        assert reader.mailbox_count(box) == 0
