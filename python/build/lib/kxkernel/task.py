"""A task of the kernel: registration, typed tag reads and writes, change
iteration, mailboxes and the chart server's set/retrieve round trip.

Values are converted by the tag's type as the kernel reports it, through the
C library's one conversion (kx_value_from_double / kx_value_to_double): a
float into an analog tag is rounded and clamped, never refused. Arrays are
read and written with one kernel call each.
"""
import array as _array
import ctypes
import time
from collections import namedtuple

from . import _lib
from ._lib import DIGITAL, ANALOG, FLOAT, MESSAGE, LONG, MAILBOX, MESSAGE_CAPACITY, VALUE_SIZE
from .errors import KernelError, StopRequested, raise_for, NO_MESSAGE, STOP, CUT, TIMEOUT
from .tags import Tag, Names, resolve

try:  # numpy arrays are taken and given when numpy is present
    import numpy as _np
except ImportError:  # pragma: no cover - exercised where numpy is absent
    _np = None

# Task status values shown by `kxctl tasks`.
STATUS_STOPPED, STATUS_RUNNING, STATUS_ERROR, STATUS_STARTING = 0, 1, 2, 3

Change = namedtuple("Change", "tag position value")
Message = namedtuple("Message", "data type sender reply cut")

_NATIVE = {DIGITAL: ctypes.c_int16, ANALOG: ctypes.c_int16, FLOAT: ctypes.c_double,
           LONG: ctypes.c_int32, MAILBOX: ctypes.c_int16, MESSAGE: _lib.MessageValue}
_TEXT_ROOM = MESSAGE_CAPACITY + 1


_TAG_ARRAYS = {}  # (type, index, count) -> TagRef array: feeders repeat the same arrays


def _tag_array(first, count):
    """The TagRef array of COUNT tags from FIRST (indexes wrap at 65536)."""
    key = (first.type, first.index, count)
    arr = _TAG_ARRAYS.get(key)
    if arr is None:
        words = _array.array("H", [first.type, 0]) * count
        end = first.index + count
        if end <= 0x10000:
            words[1::2] = _array.array("H", range(first.index, end))
        else:
            words[1::2] = _array.array("H", [(first.index + i) & 0xFFFF for i in range(count)])
        arr = (_lib.TagRef * count).from_buffer_copy(words)
        if len(_TAG_ARRAYS) > 256:
            _TAG_ARRAYS.clear()
        _TAG_ARRAYS[key] = arr
    return arr


def _tag_list(tags):
    arr = (_lib.TagRef * len(tags))()
    for i, t in enumerate(tags):
        arr[i].type, arr[i].index = t.type, t.index
    return arr


def _text_bytes(value):
    data = value.encode() if isinstance(value, str) else bytes(value)
    return data[:MESSAGE_CAPACITY]


class Task:
    """A registered task, as a context manager:

        with Task("FEEDER", platform="examples/demo") as task:
            task.write("pump.flow", 12.5)

    On entry the task registers and, when its TaskInfo names a status tag,
    writes STATUS_RUNNING there; on exit it writes STATUS_STOPPED and
    deregisters. `platform` (a platform folder or file) gives tag names.
    """

    def __init__(self, name, description="", platform=None, names=None, kxname=None,
                 kxdomain=None, kxuser=None, report_status=True):
        self.name = name
        self.description = description
        self.names = names if names is not None else (Names.load(platform) if platform else None)
        self._register_args = (kxname, kxdomain, kxuser)
        self.report_status = report_status
        self.id = -1
        self._types = {}
        self._info = None

    # -- registration ----------------------------------------------------
    def __enter__(self):
        self.register()
        return self

    def __exit__(self, exc_type, exc, tb):
        self.exit(STATUS_STOPPED if exc_type is None or exc_type is StopRequested else STATUS_ERROR)
        return False

    def register(self):
        kx = _lib.lib()
        enc = [a.encode() if isinstance(a, str) else a for a in self._register_args]
        self.id = kx.rt_register(self.name.encode(), self.description.encode(), *enc)
        if self.id < 0:
            number = kx.rt_errno(self.id)
            raise KernelError(number, call=f"register {self.name}")
        if self.report_status:
            self.set_status(STATUS_RUNNING)
        return self

    def exit(self, status=STATUS_STOPPED):
        """Writes the final status (when reporting) and deregisters."""
        if self.id < 0:
            return
        if self.report_status:
            try:
                self.set_status(status)
            except KernelError:
                pass  # the kernel may be gone; deregistering still matters
        _lib.lib().rt_exit(self.id)
        self.id = -1

    def _check(self, result, call):
        if result != 0:
            raise_for(self.id, call)

    def should_stop(self):
        """True when the kernel asks the task to stop (or is gone)."""
        return _lib.lib().rt_test_stop(self.id) != 0

    @property
    def info(self):
        """The task's TaskInfo: status_tag, message_tag, app_directory,
        program_directory, options."""
        if self._info is None:
            rec = _lib.TaskInfo()
            if _lib.lib().rt_get_task_info(self.id, ctypes.byref(rec)) < 0:
                raise_for(self.id, "task info")
            self._info = {
                "status_tag": Tag(rec.status_tag.type, rec.status_tag.index),
                "message_tag": Tag(rec.message_tag.type, rec.message_tag.index),
                "app_directory": rec.app_directory.decode(errors="replace"),
                "program_directory": rec.program_directory.decode(errors="replace"),
                "options": rec.options.decode(errors="replace"),
            }
        return self._info

    def set_status(self, status):
        """Writes STATUS to the task's status tag (no-op without one)."""
        tag = self.info["status_tag"]
        if tag.configured:
            self.write(tag, status)

    def set_message(self, text):
        """Writes TEXT to the task's message tag (no-op without one)."""
        tag = self.info["message_tag"]
        if tag.configured:
            self.write(tag, str(text))

    def env(self, name):
        """A platform variable, or None when it is not defined."""
        buf = ctypes.create_string_buffer(256)
        got = _lib.lib().rt_get_env(name.encode(), buf, len(buf))
        return None if got is None else buf.value.decode(errors="replace")

    def find_task(self, name):
        """The id of the task NAME, or None."""
        found = _lib.lib().rt_find_task(self.id, name.encode())
        return None if found < 0 else found

    def request_stop(self, name):
        self._check(_lib.lib().rt_request_stop(self.id, name.encode()), f"stop {name}")

    # -- tag types and conversions ----------------------------------------
    def tag(self, tag):
        """A Tag from a reference, a `TYPE:INDEX` text or a name."""
        return resolve(tag, self.names)

    def tag_type(self, tag):
        """The type of TAG as the kernel reports it (KernelError 9 when the
        platform has no such tag)."""
        tag = self.tag(tag)
        known = self._types.get(tag)
        if known is None:
            refs = _tag_list([tag])
            types = (ctypes.c_uint16 * 1)()
            if _lib.lib().rt_get_tag_types(refs, 1, types, None) != 0:
                raise KernelError(9, call=f"tag {tag}")
            known = self._types[tag] = types[0]
        return known

    def _array_type(self, first, count):
        first = self.tag(first)
        last = first + (count - 1) if count > 0 else first
        kind = self.tag_type(first)
        if count > 1:
            self.tag_type(last)  # the whole array must lie inside the platform
        return first, kind

    @staticmethod
    def _from_native(kind, values, count):
        if kind == MESSAGE:
            out = []
            for i in range(count):
                rec = values[i]
                out.append(ctypes.string_at(rec.text, rec.length).decode(errors="replace") if rec.text else "")
            return out
        return list(values)

    def _to_native(self, kind, values, what):
        count = len(values)
        if kind == MAILBOX:
            raise KernelError(9, call=f"write {what}: a mailbox tag takes no values")
        native = (_NATIVE[kind] * count)()
        if kind == FLOAT and _np is not None and isinstance(values, _np.ndarray):
            ctypes.memmove(native, _np.ascontiguousarray(values, dtype=_np.float64).ctypes.data, 8 * count)
            return native, None
        if kind == FLOAT:
            try:  # a float tag takes the double unchanged: copy at C speed
                doubles = values if isinstance(values, _array.array) and values.typecode == "d" \
                    else _array.array("d", values)
            except TypeError:
                doubles = None  # a text among the values: refused below, naming it
            if doubles is not None:
                ctypes.memmove(native, doubles.buffer_info()[0], 8 * count)
                return native, None
        texts = None
        convert = _lib.lib().kx_value_from_double
        if kind == MESSAGE:
            texts = (ctypes.c_char * (_TEXT_ROOM * count))()
        for i, v in enumerate(values):
            if kind == MESSAGE and isinstance(v, (str, bytes, bytearray)):
                data = _text_bytes(v)
                base = ctypes.addressof(texts) + i * _TEXT_ROOM
                ctypes.memmove(base, data, len(data))
                native[i].text, native[i].size, native[i].length = base, _TEXT_ROOM, len(data)
                continue
            if isinstance(v, (str, bytes, bytearray)):
                raise TypeError(f"write {what}: {v!r} is text, the tag is {kind_name(kind)}")
            if kind == FLOAT:
                native[i] = float(v)  # a float tag takes the double unchanged
                continue
            text = ctypes.addressof(texts) + i * _TEXT_ROOM if texts is not None else None
            if convert(kind, float(v), ctypes.byref(native, i * ctypes.sizeof(_NATIVE[kind])),
                       text, _TEXT_ROOM if text else 0) != 0:
                raise KernelError(9, call=f"write {what}")
        return native, texts

    # -- reads and writes -------------------------------------------------
    def read(self, tag):
        """The value of TAG in its own form: int (digital, analog, long,
        mailbox count), float, or str (message)."""
        return self.read_array(tag, 1)[0]

    def read_array(self, first, count, numpy=False):
        """COUNT consecutive tags from FIRST with one kernel call, as a list
        (or a numpy array with numpy=True)."""
        first, kind = self._array_type(first, count)
        values = (_NATIVE[kind] * count)()
        texts = None
        if kind == MESSAGE:
            texts = (ctypes.c_char * (_TEXT_ROOM * count))()
            for i in range(count):
                values[i].text = ctypes.addressof(texts) + i * _TEXT_ROOM
                values[i].size = _TEXT_ROOM
        self._check(_lib.lib().rt_read(self.id, _tag_array(first, count), count, values), f"read {first}")
        if numpy and _np is not None and kind != MESSAGE:
            return _np.ctypeslib.as_array(values).copy()
        return self._from_native(kind, values, count)

    def read_double(self, tag):
        """TAG read as a double (a message tag's text read as a number)."""
        return self.read_doubles(tag, 1)[0]

    def read_doubles(self, first, count):
        first, kind = self._array_type(first, count)
        raw = self.read_array(first, count)
        if kind == FLOAT:
            return raw
        out = []
        convert = _lib.lib().kx_value_to_double
        result = ctypes.c_double()
        for v in raw:
            if kind == MESSAGE:
                data = _text_bytes(v)
                rec = _lib.MessageValue(ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p), 0, len(data))
                native = rec
            else:
                native = _NATIVE[kind](v)
            if convert(kind, ctypes.byref(native), ctypes.byref(result)) != 0:
                raise KernelError(9, call=f"read {first} as a number")
            out.append(result.value)
        return out

    def write(self, tag, value, forced=False):
        """Writes VALUE to TAG, converted by the tag's type."""
        self.write_array(tag, [value], forced)

    def force(self, tag, value):
        """A forced write: marks TAG changed even when the value is the same."""
        self.write_array(tag, [value], True)

    def write_array(self, first, values, forced=False):
        """Writes VALUES to consecutive tags from FIRST with one kernel call."""
        count = len(values)
        if count == 0:
            return
        first, kind = self._array_type(first, count)
        native, _keep = self._to_native(kind, values, str(first))
        call = _lib.lib().rt_forced_write if forced else _lib.lib().rt_write
        self._check(call(self.id, _tag_array(first, count), count, native),
                    f"{'force' if forced else 'write'} {first}")

    def set_change(self, tags):
        """Marks TAGS changed for this task only."""
        tags = [self.tag(t) for t in tags]
        self._check(_lib.lib().rt_set_change(self.id, _tag_list(tags), len(tags)), "set change")

    # -- changes ------------------------------------------------------------
    def _change(self, tags, refs, index, area):
        tag = tags[index.value]
        kind = self.tag_type(tag)
        if kind == MESSAGE:
            rec = _lib.MessageValue.from_buffer(area)
            value = ctypes.string_at(rec.text, rec.length).decode(errors="replace") if rec.text else ""
        else:
            value = _NATIVE[kind].from_buffer(area).value
        return Change(tag, index.value, value)

    def wait_change(self, tags, timeout=None):
        """The next changed tag of TAGS (lowest position first) as a Change,
        or None when TIMEOUT seconds passed without one. Raises
        StopRequested on a stop request."""
        tags = [self.tag(t) for t in tags]
        refs = _tag_list(tags)
        index = ctypes.c_uint32(0)
        area = (ctypes.c_char * VALUE_SIZE)()
        kx = _lib.lib()
        if timeout is None:
            result = kx.rt_change_wait(self.id, refs, len(tags), ctypes.byref(index), area)
        else:
            ms = max(0, int(round(timeout * 1000)))
            result = kx.rt_change_wait_timeout(self.id, refs, len(tags), ctypes.byref(index), area, ms)
        if result != 0:
            if kx.rt_errno(self.id) == TIMEOUT:
                return None
            raise_for(self.id, "change wait")
        return self._change(tags, refs, index, area)

    def changes(self, tags, timeout=None):
        """Iterates over the changes of TAGS as they come (blocking in the
        kernel). Ends on a stop request, or when TIMEOUT seconds pass
        without a change."""
        tags = [self.tag(t) for t in tags]
        while True:
            try:
                change = self.wait_change(tags, timeout)
            except StopRequested:
                return
            if change is None:
                return
            yield change

    def pending_changes(self, tags):
        """The changes of TAGS that are waiting now, without blocking."""
        tags = [self.tag(t) for t in tags]
        refs = _tag_list(tags)
        area = (ctypes.c_char * VALUE_SIZE)()
        out = []
        start = 0
        kx = _lib.lib()
        while start < len(tags):
            index = ctypes.c_uint32(start)
            if kx.rt_change_read(self.id, refs, len(tags), ctypes.byref(index), area) != 0:
                if kx.rt_errno(self.id) == NO_MESSAGE:
                    break
                raise_for(self.id, "change read")
            out.append(self._change(tags, refs, index, area))
            start = index.value + 1
        return out

    # -- mailboxes ------------------------------------------------------------
    def send(self, mailbox, data, type=0, reply=None, receiver=0):
        """Posts DATA (bytes) into MAILBOX; KernelError 30 when it is full."""
        mailbox = self.tag(mailbox)
        payload = bytes(data)
        buf = ctypes.create_string_buffer(payload, len(payload)) if payload else None
        header = _lib.MailboxHeader()
        header.data = ctypes.cast(buf, ctypes.c_void_p) if buf is not None else None
        header.buffer_size = len(payload)
        header.data_length = len(payload)
        rep = self.tag(reply) if reply is not None else Tag(0xFFFF, 0xFFFF)
        header.reply.type, header.reply.index = rep.type, rep.index
        header.type = type
        ref = _lib.TagRef(mailbox.type, mailbox.index)
        self._check(_lib.lib().rt_write_mailbox(self.id, receiver, ref, ctypes.byref(header)),
                    f"send to {mailbox}")

    def receive(self, mailbox, size=_lib.MAILBOX_MESSAGE_MAX):
        """The head message of MAILBOX as a Message(data, type, sender, reply,
        cut), or None when the mailbox is empty. A message longer than SIZE
        is cut to it (cut=True) and still removed."""
        mailbox = self.tag(mailbox)
        buf = ctypes.create_string_buffer(max(1, size))
        header = _lib.MailboxHeader()
        header.data = ctypes.cast(buf, ctypes.c_void_p)
        header.buffer_size = size
        ref = _lib.TagRef(mailbox.type, mailbox.index)
        kx = _lib.lib()
        cut = False
        if kx.rt_read_mailbox(self.id, self.id, ref, ctypes.byref(header), 0) != 0:
            number = kx.rt_errno(self.id)
            if number == NO_MESSAGE:
                return None
            if number != CUT:
                raise_for(self.id, f"receive from {mailbox}")
            cut = True
        return Message(buf.raw[: header.data_length], header.type, header.sender,
                       Tag(header.reply.type, header.reply.index), cut)

    def mailbox_count(self, mailbox):
        """The number of messages waiting in MAILBOX."""
        mailbox = self.tag(mailbox)
        count = ctypes.c_int(0)
        ref = _lib.TagRef(mailbox.type, mailbox.index)
        self._check(_lib.lib().rt_mailbox_count(self.id, ref, ctypes.byref(count)), f"count {mailbox}")
        return count.value

    # -- the chart server's round trip ------------------------------------------
    def _drain_flags(self, tag):
        self.pending_changes([tag])

    def _await_done(self, done, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{what}: no done signal on {done} within {timeout:g} s")
            change = self.wait_change([done], left)
            if change is not None and change.value != 0:
                return

    def set_plot(self, x, y, plot=None, *, x_tag=None, y_tag=None, count=None, trigger=None,
                 done=None, status=None, timeout=5.0):
        """Sets a plot from the pairs (X[i], Y[i]): writes the Y and X arrays
        and the count, forces the set trigger, waits for the done tag and
        answers the chart's status (0 when the set was taken; the chart
        server's code otherwise, e.g. 104 for an X beyond the range). The
        tags come from PLOT (a chart.Plot) or are given by keyword."""
        if plot is not None:
            x_tag = x_tag or plot.set_x_tag
            y_tag = y_tag or plot.set_y_tag
            count = count or plot.set_count_tag
            trigger = trigger or plot.set_trigger_tag
            done = done or plot.set_done_tag
            status = status or plot.status_tag
        if None in (x_tag, y_tag, trigger, done):
            raise ValueError("set_plot needs the X, Y, trigger and done tags (or a plot)")
        if len(x) != len(y):
            raise ValueError(f"set_plot: {len(x)} X values but {len(y)} Y values")
        done = self.tag(done)
        self.write_array(x_tag, x)
        self.write_array(y_tag, y)
        if count is not None:
            self.write(count, len(x))
        self._drain_flags(done)
        self.force(trigger, 1)
        self._await_done(done, timeout, "set_plot")
        return int(self.read_double(status)) if status is not None else 0

    def retrieve(self, x, plot=None, *, x_tag=None, y_tag=None, count=None, trigger=None,
                 done=None, timeout=5.0):
        """The curve's values at the positions X: writes the X array and the
        count, forces the retrieve trigger, waits for the done tag and reads
        the output array."""
        if plot is not None:
            x_tag = x_tag or plot.retrieve_x_tag
            y_tag = y_tag or plot.retrieve_y_tag
            count = count or plot.retrieve_count_tag
            trigger = trigger or plot.retrieve_trigger_tag
            done = done or plot.retrieve_done_tag
        if None in (x_tag, y_tag, trigger, done):
            raise ValueError("retrieve needs the X, output, trigger and done tags (or a plot)")
        done = self.tag(done)
        self.write_array(x_tag, x)
        if count is not None:
            self.write(count, len(x))
        self._drain_flags(done)
        self.force(trigger, 1)
        self._await_done(done, timeout, "retrieve")
        return self.read_doubles(y_tag, len(x))


def kind_name(kind):
    from .tags import TYPE_NAMES
    return TYPE_NAMES.get(kind, f"type {kind}")
