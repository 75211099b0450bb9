"""Typed reads and writes of every tag type, the conversions of a double into
each type, arrays, names and errors, against the real kernel daemon."""
import array

import pytest

import kxkernel
from kxkernel import KernelError, Tag, Task


@pytest.fixture
def task(platform):
    with Task("PYTEST", platform=platform.platform) as t:
        yield t


# (tag, written, read back): the conversions of the one conversion module.
CONVERSIONS = [
    ("0:1", 0.5, 1), ("0:1", 0.4999, 0), ("0:1", -3, 0), ("0:1", True, 1),
    ("1:1", 40000, 32767), ("1:1", -40000, -32768), ("1:1", 2.5, 2), ("1:1", -2.5, -3),
    ("1:1", 32766.5, 32766), ("1:1", 7, 7),
    ("4:1", 1e10, 2147483647), ("4:1", -1e10, -2147483648), ("4:1", 0.5, 0), ("4:1", -0.5, -1),
    ("2:1", 1.0 / 3.0, 1.0 / 3.0), ("2:1", -7, -7.0),
    ("3:1", 100, "100."), ("3:1", 12.5, "12.5"), ("3:1", "12.5 bar", "12.5 bar"),
]


def test_every_type_converts_as_the_chart_server_does(task):
    for tag, written, expected in CONVERSIONS:
        task.write(tag, written)
        got = task.read(tag)
        assert got == expected and type(got) is type(expected), (tag, written, got)


def test_message_tags_read_as_numbers_and_texts_are_cut(task):
    task.write("test.message", "12.5 m3/h")
    assert task.read_double("test.message") == 12.5
    task.write("test.message", "no number")
    assert task.read_double("test.message") == 0.0
    task.write("test.message", "x" * 400)
    assert task.read("test.message") == "x" * 255


def test_arrays_of_each_type_in_one_call(task):
    cases = [
        (Tag(1, 10), [1, -2, 3.6, 40000], [1, -2, 4, 32767]),
        (Tag(4, 10), [5, 6.5, -7.5], [5, 6, -8]),
        (Tag(2, 10), array.array("d", [0.25, 1e300, -3.0]), [0.25, 1e300, -3.0]),
        (Tag(3, 10), ["a", 2, "c"], ["a", "2.", "c"]),
        (Tag(0, 10), [1, 0, 0.7], [1, 0, 1]),
    ]
    for first, values, expected in cases:
        task.write_array(first, values)
        assert task.read_array(first, len(values)) == expected, first


def test_numpy_arrays_when_numpy_is_present(task):
    np = pytest.importorskip("numpy")
    values = np.linspace(0.0, 1.0, 1000)
    task.write_array("2:200", values)
    back = task.read_array("2:200", 1000, numpy=True)
    assert isinstance(back, np.ndarray) and (back == values).all()
    task.write_array("1:20", np.array([1.5, 2.5, -0.5]))
    assert task.read_array("1:20", 3) == [1, 2, -1]  # halves go down


def test_names_references_and_errors(task):
    task.write("test.float", 4.25)
    assert task.read("2:1") == task.read((2, 1)) == task.read(Tag(2, 1)) == 4.25
    with pytest.raises(KeyError, match="no tag named 'no.such'"):
        task.read("no.such")
    cases = [
        (lambda: task.read("2:999999"), ValueError, None),
        (lambda: task.read("2:30000"), KernelError, 9),
        (lambda: task.write_array("2:23999", [1.0, 2.0]), KernelError, 9),
        (lambda: task.write("test.mailbox", 1), KernelError, 9),
        (lambda: task.write("test.float", "text"), TypeError, None),
    ]
    for call, kind, number in cases:
        with pytest.raises(kind) as caught:
            call()
        if number is not None:
            assert caught.value.errno == number and caught.value.name == kxkernel.error_name(number)


def test_task_reports_running_and_stopped_through_its_task_info(platform):
    with Task("PYTEST", platform=platform.platform) as t:
        assert t.info["status_tag"] == Tag(4, 40)
        with Task("PYWATCH") as watcher:
            assert watcher.read("4:40") == kxkernel.STATUS_RUNNING
            t.set_message("feeding")
            assert watcher.read("3:4") == "feeding"
            assert t.should_stop() is False
    with Task("PYWATCH") as watcher:
        assert watcher.read("4:40") == kxkernel.STATUS_STOPPED
    with pytest.raises(KernelError) as caught:
        with Task("PYTEST"), Task("PYTEST"):
            pass
    assert (caught.value.errno, caught.value.name) == (29, "no such task")
