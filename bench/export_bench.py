#!/usr/bin/python3
"""How long zelkperf-export takes over the same 11 MiB log as plot_bench.py
(158 main processes on every tick line, about 2,650 events), per format, run
as a user runs it; and what --follow costs while a host writes a report every
second (158 main processes, a 1 s interval, one tick per report), in percent
of one processor over the following.

    bench/export_bench.py [RUNS] [FOLLOW_SECONDS]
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

EXPORT = os.path.join(ROOT, "tools", "plot", "zelkperf-export")
GOAL_SECONDS = 2.0
GOAL_FOLLOW_PERCENT = 1.0


def cpu_seconds(pid):
    """User and system time of a process so far, from /proc/<pid>/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def export_times(log, d, runs):
    rows = []
    for fmt in ("csv", "jsonl", "openmetrics"):
        out = os.path.join(d, "busy." + fmt)
        command = [sys.executable, EXPORT, "--format", fmt, "-o", out, log]
        subprocess.run(command, check=True)  # warms the page cache
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            subprocess.run(command, check=True)
            times.append(time.perf_counter() - start)
        rows.append((fmt, min(times), statistics.median(times), os.path.getsize(out) / 2**20))
    return rows


def follow_cost(d, seconds):
    """A follower over a log that gets one report a second, each a tick of 158
    processes; its CPU time from its first report to the end."""
    log = os.path.join(d, "live.log")
    textdir = os.path.join(d, "textfile")
    os.mkdir(textdir)
    start = dt.datetime.now()
    whole = logtext.busy_text(start, ticks=seconds + 2, per_report=1, events_per_report=1)
    records = whole.split("\r\n[")
    records = [records[0] + "\r\n"] + ["[" + r + "\r\n" for r in records[1:-1]] + ["[" + records[-1]]
    follower = subprocess.Popen([sys.executable, EXPORT, "--follow", log, "--textfile", textdir])
    try:
        with open(log, "a", newline="") as f:
            f.write("".join(records[:2]))  # Init and Start
        target = os.path.join(textdir, "zelkperf_collect.prom")
        reports = [r for r in records[2:] if "\n" in r.rstrip("\r\n")]
        others = iter(r for r in records[2:] if r not in reports)
        with open(log, "a", newline="") as f:
            f.write(reports[0])
        deadline = time.monotonic() + 30
        while not os.path.exists(target) and time.monotonic() < deadline:
            time.sleep(0.01)
        cpu0, t0 = cpu_seconds(follower.pid), time.monotonic()
        for k, r in enumerate(reports[1:seconds + 1], 1):
            time.sleep(max(0.0, t0 + k - time.monotonic()))
            with open(log, "a", newline="") as f:
                f.write(r + next(others, ""))
        time.sleep(max(0.0, t0 + seconds + 0.5 - time.monotonic()))
        cpu1, t1 = cpu_seconds(follower.pid), time.monotonic()
    finally:
        follower.terminate()
        follower.wait(timeout=20)
    return 100.0 * (cpu1 - cpu0) / (t1 - t0), t1 - t0


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    with tempfile.TemporaryDirectory(prefix="zelk-export-bench-") as d:
        log = os.path.join(d, "busy.log")
        with open(log, "w", newline="") as f:
            f.write(logtext.busy_text(dt.datetime(2026, 1, 5, 9, 0, 0), ticks=4530))
        print("log %.1f MiB" % (os.path.getsize(log) / 2**20))
        print("%-12s %8s %8s %10s  %s" % ("format", "best", "median", "output", "goal"))
        for fmt, best, median, size in export_times(log, d, runs):
            print("%-12s %7.2fs %7.2fs %7.1f MiB  under %.0f s: %s"
                  % (fmt, best, median, size, GOAL_SECONDS, "met" if best < GOAL_SECONDS else "MISSED"))
        percent, span = follow_cost(d, seconds)
        print("--follow, a report a second of 158 processes, over %.0f s: %.3f %% of one processor"
              "  under %.0f %%: %s" % (span, percent, GOAL_FOLLOW_PERCENT,
                                      "met" if percent < GOAL_FOLLOW_PERCENT else "MISSED"))


if __name__ == "__main__":
    main()
