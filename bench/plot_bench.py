#!/usr/bin/python3
"""How long zelkperf-plot takes over a full log file: 11 MiB of reports with
158 main processes per tick and about 2,650 events, drawn as a user runs the
program. Prints the size, the best and the median of a few runs, and where
the time of one run goes.

    bench/plot_bench.py [RUNS]
"""

import datetime as dt
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tools", "plot"), os.path.join(ROOT, "tests", "plot")]

import logtext  # noqa: E402
import zelkperf_log  # noqa: E402
import zelkperf_plot  # noqa: E402


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory(prefix="zelk-plot-bench-") as d:
        os.environ.setdefault("MPLCONFIGDIR", os.path.join(d, "matplotlib"))
        log = os.path.join(d, "busy.log")
        with open(log, "w", newline="") as f:
            f.write(logtext.busy_text(dt.datetime(2026, 1, 5, 9, 0, 0), ticks=4530))
        picture = os.path.join(d, "busy.png")
        command = [sys.executable, os.path.join(ROOT, "tools", "plot", "zelkperf-plot"), "-o", picture, log]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)  # fills the font cache
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
            times.append(time.perf_counter() - start)
        print("log %.1f MiB; zelkperf-plot over it: best %.2f s, median %.2f s of %d runs"
              % (os.path.getsize(log) / 2**20, min(times), statistics.median(times), runs))

        # One run in steps, in this process (matplotlib is already imported).
        phases = []
        t = time.perf_counter()
        zelkperf_plot._import_matplotlib()
        phases.append(("import matplotlib", time.perf_counter() - t))
        t = time.perf_counter()
        read = zelkperf_log.read_logs([log])
        phases.append(("read the log", time.perf_counter() - t))
        t = time.perf_counter()
        series = zelkperf_log.series(read)
        phases.append(("series", time.perf_counter() - t))
        t = time.perf_counter()
        zelkperf_plot.summary_text(read, read, series)
        phases.append(("summary", time.perf_counter() - t))
        t = time.perf_counter()
        zelkperf_plot.draw(read, series, picture, None, "png", "bench")
        phases.append(("draw and save", time.perf_counter() - t))
        print("  " + ", ".join("%s %.2f s" % p for p in phases))


if __name__ == "__main__":
    main()
