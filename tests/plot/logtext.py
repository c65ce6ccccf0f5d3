"""Crafted log text for the plot tool's tests."""

import datetime as dt

PID = 4242


def record(when, body, tid=PID, end="\r\n"):
    """One record as the collector writes it: file header, prefix, body."""
    stamp = when.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (when.microsecond // 1000)
    clock = when.strftime("%H:%M:%S.") + "%03d" % (when.microsecond // 1000)
    return "[%s][ZELKPERF_COLLECT][%d][%d][%s]: %s%s" % (stamp, PID, tid, clock, body, end)


def report(when, lines, end="\r\n"):
    """A report record: its body starts with a line feed, one tick per line."""
    return record(when, "".join("\n" + line for line in lines), tid=PID + 1, end=end)


def tick(when, cpu=(5, 12), procs=" host[ 2.5%]", mem=" MEM[7.9/15.9G 49.7%]",
         disk=" DISK[R:0.0MB/s W:1.2MB/s]", gpu=""):
    clock = when.strftime("%H:%M:%S.") + "%03d" % (when.microsecond // 1000)
    if cpu is None:
        segment = " CPU[-] "
    else:
        mean = sum(cpu) / len(cpu)
        segment = " CPU[%s T:%2.0f%%]" % (",".join("%02d" % v for v in cpu), mean)
    return clock + segment + gpu + procs + mem + disk


def run_text(start, ticks=6, per_report=3, step_ms=200, end="\r\n"):
    """Init, Start, reports of ticks every step_ms, Stop: a short whole run."""
    t = start
    out = [record(t, "perfCollect init with kPrintPerTimes=30, kPerCollectorMs=1000", end=end),
           record(t, "PerfCollector configured: print_interval_times=%d, collection_interval_ms=%d"
                  % (per_report, step_ms), end=end),
           record(t, "PerfCollector Start", end=end)]
    pending = []
    for i in range(ticks):
        when = start + dt.timedelta(milliseconds=step_ms * (i + 1))
        pending.append(tick(when, cpu=(i % 100, (3 * i) % 100)))
        if len(pending) == per_report or i == ticks - 1:
            out.append(report(when + dt.timedelta(milliseconds=step_ms), pending, end=end))
            pending = []
    out.append(record(start + dt.timedelta(milliseconds=step_ms * (ticks + 2)), "PerfCollector Stop", end=end))
    return "".join(out)


def busy_text(start, ticks=4400, processes=158, cpus=16, per_report=30, step_ms=1000, events_per_report=18,
              gpu=False, pid=PID, end="\r\n"):
    """A long, crowded run: many main processes of which a few are busy, and
    many ended children and clean-ups. Deterministic for a given argument set."""
    import random

    rng = random.Random(ticks * 7919 + processes)
    names = ["svc-%02d" % k if k % 5 else "worker.%d" % k for k in range(processes)]
    names[:4] = ["render", "compile job", "indexer", "db"]
    busy = [30.0, 12.0, 6.0, 3.0] + [0.05] * (processes - 4)
    t = start
    out = [record(t, "perfCollect init with kPrintPerTimes=%d, kPerCollectorMs=%d" % (per_report, step_ms), end=end),
           record(t, "PerfCollector Start", end=end)]
    pending = []
    child = 1000
    for i in range(ticks):
        when = start + dt.timedelta(milliseconds=step_ms * (i + 1))
        load = [min(100, max(0, int(rng.gauss(85 if c < cpus // 2 else 35, 10)))) for c in range(cpus)]
        procs = "".join(" %s[%4.1f%%%s]" % (n, max(0.0, rng.gauss(b, b / 3)),
                                            ",%4.1f%%" % rng.uniform(0, 40 / (k + 1)) if gpu and k < 3 else "")
                        for k, (n, b) in enumerate(zip(names, busy)))
        segment = (" NV[%02d,%02d,%dM] IA[%02d,00,%dM]"
                   % (rng.randrange(100), rng.randrange(20), 4000 + rng.randrange(500), rng.randrange(10),
                      900 + rng.randrange(50)) if gpu else "")
        pending.append(tick(when, cpu=load, procs=procs, gpu=segment,
                            mem=" MEM[%.1f/31.2G %.1f%%]" % (12 + i % 50 / 10.0, (12 + i % 50 / 10.0) / 31.2 * 100),
                            disk=" DISK[R:%.1fMB/s W:%.1fMB/s]" % (abs(rng.gauss(20, 15)), abs(rng.gauss(40, 30)))))
        if len(pending) == per_report or i == ticks - 1:
            stamp = when + dt.timedelta(milliseconds=step_ms)
            out.append(report(stamp, pending, end=end))
            pending = []
            for _ in range(events_per_report - 1):
                child += 1
                out.append(record(stamp, "Child process PID=%d (job-%d) no longer exists" % (child, child % 97),
                                  end=end))
            out.append(record(stamp, "Process cleanup completed: removed 0 main processes and %d child processes"
                              % (events_per_report - 1), end=end))
    out.append(record(start + dt.timedelta(milliseconds=step_ms * (ticks + 2)), "PerfCollector Stop", end=end))
    return "".join(out)
