"""The kernel's C library loaded through ctypes: its packed records and the
prototypes of every call this package makes.

The library is found, in this order, by the environment variable
KXKERNEL_LIB (a file path), beside the prefix this package is installed in
(PREFIX/lib), beside the programs named by KXBIN or found on PATH
(BIN/../lib), in the source tree's build folder, and last by the system's
loader. Records follow the kernel header exactly (packed, native pointers).
"""
import ctypes
import os
import shutil

NO_TAG = 0xFFFF
MESSAGE_CAPACITY = 255
MAILBOX_MESSAGE_MAX = 65535

DIGITAL, ANALOG, FLOAT, MESSAGE, LONG, MAILBOX = range(6)


class TagRef(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("type", ctypes.c_uint16), ("index", ctypes.c_uint16)]


class MessageValue(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("text", ctypes.c_void_p), ("size", ctypes.c_uint16), ("length", ctypes.c_uint16)]


class TaskInfo(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("unused_tag", TagRef),
        ("status_tag", TagRef),
        ("message_tag", TagRef),
        ("app_directory", ctypes.c_char * 64),
        ("program_directory", ctypes.c_char * 64),
        ("options", ctypes.c_char * 128),
    ]


class MailboxHeader(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("buffer_size", ctypes.c_uint16),
        ("data_length", ctypes.c_uint16),
        ("reply", TagRef),
        ("type", ctypes.c_uint16),
        ("zero16", ctypes.c_uint16),
        ("zero32", ctypes.c_uint32),
        ("sender", ctypes.c_uint16),
    ]


assert ctypes.sizeof(TagRef) == 4
assert ctypes.sizeof(MessageValue) == 12
assert ctypes.sizeof(TaskInfo) == 268
assert ctypes.sizeof(MailboxHeader) == 26

# The largest value of any tag type in its own form (a message record).
VALUE_SIZE = 24

_I16, _U16, _U32, _INT = ctypes.c_int16, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_int
_P = ctypes.c_void_p
_TAGS = ctypes.POINTER(TagRef)

# name: (result, argument types)
_PROTOTYPES = {
    "rt_get_env": (ctypes.c_char_p, [ctypes.c_char_p, ctypes.c_char_p, _INT]),
    "rt_register": (_I16, [ctypes.c_char_p] * 5),
    "rt_get_task_info": (_INT, [_I16, ctypes.POINTER(TaskInfo)]),
    "rt_exit": (_INT, [_I16]),
    "rt_test_stop": (_INT, [_I16]),
    "rt_errno": (_INT, [_I16]),
    "rt_get_options": (_INT, [_I16, ctypes.c_char_p]),
    "rt_find_task": (_I16, [_I16, ctypes.c_char_p]),
    "rt_get_tag_types": (_INT, [_TAGS, _INT, ctypes.POINTER(_U16), _P]),
    "rt_read": (_INT, [_I16, _TAGS, _INT, _P]),
    "rt_write": (_INT, [_I16, _TAGS, _INT, _P]),
    "rt_forced_write": (_INT, [_I16, _TAGS, _INT, _P]),
    "rt_set_change": (_INT, [_I16, _TAGS, _INT]),
    "rt_change_wait": (_INT, [_I16, _TAGS, _U32, ctypes.POINTER(_U32), _P]),
    "rt_change_read": (_INT, [_I16, _TAGS, _U32, ctypes.POINTER(_U32), _P]),
    "rt_read_mailbox": (_INT, [_I16, _I16, TagRef, ctypes.POINTER(MailboxHeader), _INT]),
    "rt_write_mailbox": (_INT, [_I16, _I16, TagRef, ctypes.POINTER(MailboxHeader)]),
    "rt_mailbox_count": (_INT, [_I16, TagRef, ctypes.POINTER(_INT)]),
    "rt_request_stop": (_INT, [_I16, ctypes.c_char_p]),
    "kx_value_to_double": (_INT, [_U16, _P, ctypes.POINTER(ctypes.c_double)]),
    "kx_value_from_double": (_INT, [_U16, ctypes.c_double, _P, _P, _INT]),
    "kx_error_name": (ctypes.c_char_p, [_INT]),
}

# Calls of newer libraries, declared when the library has them.
_OPTIONAL = {
    "rt_change_wait_timeout": (_INT, [_I16, _TAGS, _U32, ctypes.POINTER(_U32), _P, _INT]),
}


def _candidates():
    explicit = os.environ.get("KXKERNEL_LIB")
    if explicit:
        yield explicit
        return
    here = os.path.dirname(os.path.abspath(__file__))
    # PREFIX/lib/python3*/{site,dist}-packages/kxkernel -> PREFIX/lib
    parts = here.split(os.sep)
    for i in range(len(parts) - 1, 0, -1):
        if parts[i] == "lib" and i + 1 < len(parts) and parts[i + 1].startswith("python"):
            yield os.sep.join(parts[: i + 1] + ["libkxkernel.so"])
            break
    bins = [os.environ.get("KXBIN", "")]
    for program in ("kxkernel", "kxctl"):
        found = shutil.which(program)
        if found:
            bins.append(os.path.dirname(os.path.realpath(found)))
    for b in bins:
        if b:
            yield os.path.join(os.path.dirname(os.path.abspath(b)), "lib", "libkxkernel.so")
    # The source tree: python/kxkernel -> build/lib
    yield os.path.join(os.path.dirname(os.path.dirname(here)), "build", "lib", "libkxkernel.so")
    yield "libkxkernel.so"


def _load():
    tried = []
    for path in _candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append(path)
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            tried.append(f"{path} ({e})")
            continue
        for name, (res, args) in _PROTOTYPES.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = res, args
        for name, (res, args) in _OPTIONAL.items():
            fn = getattr(lib, name, None)
            if fn is not None:
                fn.restype, fn.argtypes = res, args
        lib.kxkernel_path = path
        return lib
    raise OSError("libkxkernel.so not found (set KXKERNEL_LIB to its path); tried: " + "; ".join(tried))


_lib = None


def lib():
    """The loaded library (loaded on first use)."""
    global _lib
    if _lib is None:
        _lib = _load()
    return _lib


def has(name):
    return getattr(lib(), name, None) is not None
