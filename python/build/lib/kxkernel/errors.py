"""Kernel errors as exceptions: the kernel's error number and its short name,
as the C library names it (kx_error_name)."""
from . import _lib

NOT_REGISTERED = 1
NO_ROOM = 2
BAD_TAG = 9
STOP = 27
NO_MESSAGE = 28
NO_TASK = 29
QUEUE_FULL = 30
UNREACHABLE = 31
BAD_ARGUMENT = 32
CUT = 33
TIMEOUT = 34


def error_name(number):
    """The kernel's name of an error number ("queue full" for 30)."""
    return _lib.lib().kx_error_name(int(number)).decode()


class KernelError(Exception):
    """A kernel call failed: `errno` is the kernel's error number, `name` its
    short name, `call` the operation that failed."""

    def __init__(self, errno, name=None, call=None):
        self.errno = int(errno)
        self.name = name if name is not None else error_name(errno)
        self.call = call
        super().__init__(self.errno, self.name)

    def __str__(self):
        where = f"{self.call}: " if self.call else ""
        return f"{where}kernel error {self.errno} ({self.name})"

    def __repr__(self):
        return f"KernelError({self.errno}, {self.name!r})"


class StopRequested(KernelError):
    """The kernel asked the task to stop (error 27)."""


def raise_for(task_id, call):
    """Raises the KernelError of task_id's latest failed call."""
    number = _lib.lib().rt_errno(task_id)
    cls = StopRequested if number == STOP else KernelError
    raise cls(number, call=call)
