"""Tasks in Python for the KXKERNEL real-time database.

    from kxkernel import Task
    with Task("FEEDER", platform="examples/demo") as task:
        task.write("pump.flow", 12.5)
        for change in task.changes(["pump.set"], timeout=1.0):
            ...

The kernel's C library (libkxkernel.so) is found by KXKERNEL_LIB, beside the
installed prefix, beside the programs, or in the source tree's build folder.
"""
from ._lib import DIGITAL, ANALOG, FLOAT, MESSAGE, LONG, MAILBOX
from .chart import Chart, Plot, load_chart, load_charts
from .errors import KernelError, StopRequested, error_name
from .tags import Tag, Names, parse_ref, NO_TAG_REF
from .task import (Task, Change, Message, STATUS_STOPPED, STATUS_RUNNING, STATUS_ERROR,
                   STATUS_STARTING)

__version__ = "1.0.0"
__all__ = ["Task", "Change", "Message", "Tag", "Names", "parse_ref", "NO_TAG_REF", "Chart", "Plot",
           "load_chart", "load_charts", "KernelError", "StopRequested", "error_name",
           "DIGITAL", "ANALOG", "FLOAT", "MESSAGE", "LONG", "MAILBOX",
           "STATUS_STOPPED", "STATUS_RUNNING", "STATUS_ERROR", "STATUS_STARTING"]
