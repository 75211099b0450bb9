#!/usr/bin/env python3
"""Feeds the load chart of platform.toml: 20 times a second it writes 21 X
values and 4 x 21 Y values and forces the set trigger, through the kernel's
C API (libkxkernel.so, found through KXBIN, the programs' folder, or
KXKERNEL_LIBRARY). Stops on a stop request or when the kernel goes away."""
import ctypes
import math
import os
import shutil
import sys
import time


class TagRef(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("type", ctypes.c_uint16), ("index", ctypes.c_uint16)]


def library():
    path = os.environ.get("KXKERNEL_LIBRARY")
    if not path:
        kxgraph = shutil.which("kxgraph") or ""
        path = os.path.join(os.path.dirname(os.path.dirname(kxgraph)), "lib", "libkxkernel.so")
    lib = ctypes.CDLL(path)
    lib.rt_register.restype = ctypes.c_int16
    return lib


def tags(kind, first, count):
    return (TagRef * count)(*[TagRef(kind, first + i) for i in range(count)])


def main():
    rate = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    kx = library()
    me = kx.rt_register(b"PERFFEED", b"load feeder", b"", b"", b"")
    if me < 0:
        print("perf_feeder: cannot register with the kernel", file=sys.stderr)
        return 1
    n = 21
    x_tags, y_tags = tags(2, 10, n), tags(2, 40, 4 * n)
    count_tag, set_tag = tags(1, 0, 1), tags(0, 10, 1)
    kx.rt_write(me, count_tag, 1, (ctypes.c_int16 * 1)(n))
    kx.rt_write(me, x_tags, n, (ctypes.c_double * n)(*[100.0 * i / (n - 1) for i in range(n)]))
    one = (ctypes.c_int16 * 1)(1)
    period = 1.0 / rate
    start = time.monotonic()
    k = 0
    print(f"perf_feeder: {rate:g} sets a second", flush=True)
    while kx.rt_test_stop(me) == 0:
        phase = k * 0.15
        ys = []
        for p in range(4):
            for i in range(n):
                t = i / (n - 1)
                if p == 0:
                    ys.append(math.sin(2 * math.pi * t + phase))
                elif p == 1:
                    ys.append(math.cos(2 * math.pi * t + phase) * 0.8)
                elif p == 2:
                    ys.append(((t + phase / 6) % 1.0) * 2 - 1)
                else:
                    ys.append(round(math.sin(3 * math.pi * t - phase) * 2) / 2)
        if kx.rt_write(me, y_tags, 4 * n, (ctypes.c_double * (4 * n))(*ys)) != 0:
            break
        if kx.rt_forced_write(me, set_tag, 1, one) != 0:
            break
        k += 1
        time.sleep(max(0.0, start + k * period - time.monotonic()))
    kx.rt_exit(me)
    return 0


if __name__ == "__main__":
    sys.exit(main())
