#!/usr/bin/env python3
"""Saves the demo pump's head curve to its data file, reads the head at a few
flows, and restores the curve from the file: the chart server's file and
retrieve round trips from Python, with the plot's tags taken from the
compiled chart configuration (through ctdump).

    . build-demo/demo-state/run/env              # the demo's socket
    PATH=$PWD/build-demo/bin:$PATH PYTHONPATH=python \\
        python3 examples/python/save_restore.py --platform examples/demo \\
        --ct build-demo/demo-state/app/demo/ct/duoplot.ct
"""
import argparse
import sys

from kxkernel import KernelError, Task, load_chart


def file_round_trip(task, plot, trigger_key, what, timeout):
    """Forces the plot's read or write trigger and waits for its file done tag."""
    done = plot.keys.get("file_done_tag")
    trigger = plot.keys.get(trigger_key)
    if not done or not trigger:
        raise SystemExit(f"plot {plot.name} has no {trigger_key} or file_done_tag")
    task.pending_changes([done])
    task.force(trigger, 1)
    change = task.wait_change([done], timeout)
    if change is None:
        raise SystemExit(f"{what}: no answer on {done} within {timeout:g} s")
    return int(task.read_double(plot.status_tag))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--platform", default="examples/demo")
    parser.add_argument("--ct", default="examples/demo/app/demo/ct/duoplot.ct")
    parser.add_argument("--timeout", type=float, default=5.0)
    args = parser.parse_args()
    head = load_chart(args.ct, "PUMP").plot("HEAD")
    with Task("PYSAVE", "saves and restores the pump head", platform=args.platform) as task:
        print("save:", file_round_trip(task, head, "write_tag", "save", args.timeout))
        flows = [60.0, 75.0, 90.0]
        heads = task.retrieve(flows, head, timeout=args.timeout)
        for q, h in zip(flows, heads):
            print(f"head at {q:g} m3/h: {h:.2f} m")
        print("restore:", file_round_trip(task, head, "read_tag", "restore", args.timeout))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KernelError as e:
        sys.exit(f"save_restore.py: {e}")
