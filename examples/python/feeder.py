#!/usr/bin/env python3
"""A feeder for the demo platform in Python: the furnace's temperature
profile along its 24 m, set ten times a second through the chart server's
set/done round trip, with tag names from the demo's platform file.

    . build-demo/demo-state/run/env                            # the demo's socket
    build-demo/bin/kxctl --platform examples/demo stop FEEDER  # the C++ feeder
    PATH=$PWD/build-demo/bin:$PATH PYTHONPATH=python \\
        python3 examples/python/feeder.py --platform examples/demo

Ends on a stop request (`kxctl stop PYFEEDER`) or Ctrl-C."""
import argparse
import math
import sys
import time

from kxkernel import KernelError, Task

POINTS = 25  # thermocouples, one every metre from 0 to 24 m


def profile(t):
    """Temperatures (°C) along the furnace at time T (s): heating zone,
    soaking zone, and a cold slab travelling through every 20 s."""
    slab = (t % 20.0) / 20.0 * 24.0
    out = []
    for i in range(POINTS):
        x = 24.0 * i / (POINTS - 1)
        base = 700.0 + 550.0 * (1 - math.exp(-x / 6.0))
        base += 60.0 * math.sin(t / 7.0 + x / 4.0)
        base -= 180.0 * math.exp(-((x - slab) ** 2) / 2.0)
        out.append(base)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--platform", default="examples/demo", help="platform folder or file (tag names)")
    parser.add_argument("--period", type=float, default=0.1, help="seconds between sets")
    parser.add_argument("--seconds", type=float, default=0, help="end after this long (0: until stopped)")
    args = parser.parse_args()
    positions = [24.0 * i / (POINTS - 1) for i in range(POINTS)]
    with Task("PYFEEDER", "furnace feeder in Python", platform=args.platform) as task:
        task.set_message("feeding the furnace profile")
        start = time.monotonic()
        k = 0
        while not task.should_stop():
            now = time.monotonic() - start
            if args.seconds and now >= args.seconds:
                break
            status = task.set_plot(positions, profile(now), x_tag="furnace.position", y_tag="furnace.temperature",
                                   count="furnace.count", trigger="furnace.set", done="furnace.done",
                                   status="furnace.status")
            if status != 0:
                task.set_message(f"the chart server answered {status}")
            k += 1
            time.sleep(max(0.0, start + k * args.period - time.monotonic()))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KernelError as e:
        sys.exit(f"feeder.py: {e}")
    except KeyboardInterrupt:
        sys.exit(0)
