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
