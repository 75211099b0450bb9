#!/usr/bin/env python3
"""set_plot of N pairs from Python against the C API doing the same, in one
run on one platform (a real kernel daemon and chart server in a temporary
folder): prints each median beside the other and their ratio.

    cmake --build build --target set_plot_bench
    PYTHONPATH=python python3 bench/python_set_plot_bench.py [--pairs 10000] [--rounds 50]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
from kxkernel import Task, load_chart  # noqa: E402
from kxkernel.testing import TemporaryPlatform, ONE_CHART_PLATFORM, ONE_CHART_CHARTS, programs_dir  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=50)
    args = parser.parse_args()
    with TemporaryPlatform(ONE_CHART_PLATFORM, ONE_CHART_CHARTS) as p:
        p.start_chart_server()
        plot = load_chart(p.ct, "TEMPS").plot("TEMP")
        n = args.pairs
        x = [100.0 * i / (n - 1) for i in range(n)]
        y = [50.0 + 10.0 * ((i % 100) / 100.0) for i in range(n)]
        c = subprocess.run([os.path.join(programs_dir(), "set_plot_bench"), str(n), str(args.rounds),
                            str(plot.set_x_tag), str(plot.set_y_tag), str(plot.set_count_tag),
                            str(plot.set_trigger_tag), str(plot.set_done_tag)],
                           capture_output=True, text=True, timeout=300, env=p.task_env())
        if c.returncode != 0:
            sys.exit(f"set_plot_bench failed: {c.stderr}")
        c_median = float(c.stdout.split()[1])
        times = []
        with Task("PYSETBENCH") as task:
            for _ in range(args.rounds):
                start = time.perf_counter()
                status = task.set_plot(x, y, plot, timeout=30)
                times.append((time.perf_counter() - start) * 1e6)
                if status != 0:
                    sys.exit(f"set_plot answered {status}")
        py_median = statistics.median(times)
        print(f"set round trip of {n} pairs, median of {args.rounds}:")
        print(f"  C API        {c_median:10.1f} us   (floor)")
        print(f"  Python       {py_median:10.1f} us   ratio {py_median / c_median:.2f} (goal <= 2.00)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
