"""Reads zelkperf_collect log files into ticks, series and events.

A log is a sequence of records. Each record starts with the file header
"[YYYY-MM-DD HH:MM:SS.mmm][ZELKPERF_COLLECT]" and the message prefix
"[pid][tid][HH:MM:SS.mmm]: ", and ends with CRLF (LF is accepted too). A
report is a record whose message body starts with a line feed: every line
after its first is a tick line, followed, when memory was scarce, by the
memory lists ("Top N Memory:", "Monitored Memory:" and its continuation
lines). Everything else is a one-line lifecycle or process message.

A tick line is
    HH:MM:SS.mmm[ CPU[..]][ TAG[3d,dec,freeM]...] PROCESSES[ MEM[..]][ DISK[..]]
where the processor segment is " CPU[v,v,... T:mm%]", " CPU[-] " (no figures
that tick) or " CPU[]", each GPU adapter is " NV|AMD|IA|GPU[nn,nn,nM]", and
the processes are " Proc[NoData]", nothing, or " name[ x.x%]" per main
process, with ",y.y%" for its GPU 3D share.

This module draws nothing: zelkperf_plot.py does. Everything here works on
text and can be tested without pictures.
"""

import datetime as _dt
import os
import re

_HEADER = re.compile(
    r"\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})\]\[([^\]]*)\]"
    r"\[(\d+)\]\[(\d+)\]\[(\d{2}):(\d{2}):(\d{2})\.(\d{3})\]: ")
_TIME = re.compile(r"(\d{2}):(\d{2}):(\d{2})\.(\d{3})")
_CPU = re.compile(r" CPU\[(?:(\d+(?:,\d+)*) T: *(\d+)%)?\]")
_GPU = re.compile(r" (NV|AMD|IA|GPU)\[(\d+),(\d+),(\d+)M\]")
_NUM = r"(-?\d+\.\d|-?nan|-?inf)"
_DISK = re.compile(r" DISK\[R:" + _NUM + r"MB/s W:" + _NUM + r"MB/s\]$")
_MEM = re.compile(r" MEM\[" + _NUM + "/" + _NUM + "G " + _NUM + r"%\]$")
# A main process's name may hold spaces and brackets, but not "%]", which ends
# its own segment: a garbled figure cannot be taken into the next name.
_PROC = re.compile(r" ((?:(?!%\]).)+?)\[ *" + _NUM + "%(?:, *" + _NUM + r"%)?\]")

_EVENTS = [
    ("start", re.compile(r"PerfCollector Start$")),
    ("stop", re.compile(r"PerfCollector Stop$")),
    ("configure", re.compile(
        r"PerfCollector configured: print_interval_times=(-?\d+), collection_interval_ms=(-?\d+)$")),
    ("init", re.compile(r"perfCollect init with kPrintPerTimes=(-?\d+), kPerCollectorMs=(-?\d+)$")),
    ("child_ended", re.compile(r"Child process PID=(-?\d+) \((.*)\) no longer exists$")),
    ("main_ended", re.compile(r"Main process PID=(-?\d+) \((.*)\) no longer exists$")),
    ("cleanup", re.compile(
        r"Process cleanup completed: removed (-?\d+) main processes and (-?\d+) child processes$")),
]
_TOP = re.compile(r"Top (\d+) Memory:(.*)$")
_TOP_ENTRY = re.compile(r" (.*)\((\d+)M\)$")


class Tick:
    """One tick line. Absent segments are None; figures are as printed."""

    __slots__ = ("time", "cpu", "cpu_mean", "gpus", "procs", "proc_nodata", "mem", "disk",
                 "source", "text")

    def __init__(self):
        self.time = None        # datetime.datetime, local time of the tick
        self.cpu = None         # None: no segment; []: " CPU[-] " or " CPU[]"; else ints
        self.cpu_mean = None    # the printed T: value (rounded), or None
        self.gpus = []          # [(tag, load_3d, video_decode, free_mib)] in line order
        self.procs = []         # [(name, cpu_percent, gpu_3d_percent or None)] in line order
        self.proc_nodata = False  # " Proc[NoData]"
        self.mem = None         # (used_gib, total_gib, used_percent)
        self.disk = None        # (read_mib_s, write_mib_s)
        self.source = None      # (file name, line number)
        self.text = None        # the line as read, without its line end


class Event:
    """A lifecycle or process message worth a mark on the time axis."""

    __slots__ = ("time", "kind", "text", "args")

    def __init__(self, time, kind, text, args):
        self.time = time
        self.kind = kind
        self.text = text
        self.args = args

    def __repr__(self):
        return "Event(%s, %s, %r)" % (self.time, self.kind, self.text)


class Unreadable:
    __slots__ = ("source", "text", "reason")

    def __init__(self, source, text, reason):
        self.source = source
        self.text = text
        self.reason = reason


class Log:
    """What the files held: ticks and events in time order, unreadable lines."""

    def __init__(self):
        self.files = []       # in the order read (oldest first)
        self.ticks = []
        self.events = []
        self.unreadable = []
        self.records = 0
        self.duplicates = 0   # records met in more than one file, read once


def parse_tick_line(text):
    """Parses one tick line; returns a Tick, or None when the line is not one."""
    m = _TIME.match(text)
    if not m:
        return None
    hour, minute, second, milli = (int(g) for g in m.groups())
    if hour > 23 or minute > 59 or second > 60:
        return None
    t = Tick()
    t.time = _dt.time(hour, minute, min(second, 59), milli * 1000)
    pos = m.end()
    if text.startswith(" CPU[-] ", pos):
        t.cpu = []
        pos += 8
    else:
        c = _CPU.match(text, pos)
        if c:
            if c.group(1) is None:
                t.cpu = []
            else:
                t.cpu = [int(v) for v in c.group(1).split(",")]
                t.cpu_mean = int(c.group(2))
            pos = c.end()
    while True:
        g = _GPU.match(text, pos)
        if not g:
            break
        t.gpus.append((g.group(1), int(g.group(2)), int(g.group(3)), int(g.group(4))))
        pos = g.end()
    end = len(text)
    d = _DISK.search(text, pos)
    if d:
        t.disk = (float(d.group(1)), float(d.group(2)))
        end = d.start()
    mm = _MEM.search(text, pos, end)
    if mm and mm.end() == end:
        t.mem = (float(mm.group(1)), float(mm.group(2)), float(mm.group(3)))
        end = mm.start()
    middle = text[pos:end]
    if middle == " Proc[NoData]":
        t.proc_nodata = True
    elif middle:
        p = 0
        while p < len(middle):
            s = _PROC.match(middle, p)
            if not s:
                return None
            t.procs.append((s.group(1), float(s.group(2)),
                            None if s.group(3) is None else float(s.group(3))))
            p = s.end()
    if t.cpu is None and t.mem is None and t.disk is None and not t.procs and not t.proc_nodata:
        return None  # a time alone, or a time before foreign text
    return t


def format_tick_line(t):
    """The tick line as the collector prints it, from a Tick's figures."""
    out = ["%02d:%02d:%02d.%03d" % (t.time.hour, t.time.minute, t.time.second,
                                    t.time.microsecond // 1000)]
    if t.cpu is not None:
        if t.cpu:
            out.append(" CPU[%s T:%2d%%]" % (",".join("%02d" % v for v in t.cpu), t.cpu_mean))
        else:
            out.append(" CPU[-] ")
    for tag, load, dec, free in t.gpus:
        out.append(" %s[%02d,%02d,%dM]" % (tag, load, dec, free))
    if t.proc_nodata:
        out.append(" Proc[NoData]")
    for name, cpu, gpu in t.procs:
        out.append(" %s[%4.1f%%" % (name, cpu))
        if gpu is not None:
            out.append(",%4.1f%%" % gpu)
        out.append("]")
    if t.mem is not None:
        out.append(" MEM[%.1f/%.1fG %.1f%%]" % t.mem)
    if t.disk is not None:
        out.append(" DISK[R:%.1fMB/s W:%.1fMB/s]" % t.disk)
    return "".join(out)


def _tick_datetime(record_time, tick_time):
    """A tick's date is its record's; a tick later in the day than its record
    was taken before midnight, on the day before."""
    stamp = _dt.datetime.combine(record_time.date(), tick_time)
    if stamp > record_time:
        stamp -= _dt.timedelta(days=1)
    return stamp


def _read_lines(path):
    """The file's lines without their ends, and whether the last one is whole."""
    with open(path, "rb") as f:
        data = f.read()
    text = data.decode("utf-8", errors="replace")
    lines = text.split("\n")
    complete = True
    if lines and lines[-1] == "":
        lines.pop()
    elif lines:
        complete = False  # no line end: torn while being written or copied
    return [line[:-1] if line.endswith("\r") else line for line in lines], complete


def _records(path):
    """Yields (header match or None, first line body, [(line number, text)], torn)."""
    lines, complete = _read_lines(path)
    current = None
    for number, line in enumerate(lines, 1):
        torn = not complete and number == len(lines)
        h = _HEADER.match(line)
        if h:
            if current:
                yield current
            current = [h, line[h.end():], [], number, line, torn]
            continue
        if current is None:
            current = [None, None, [], number, line, torn]
        current[2].append((number, line, torn))
    if current:
        yield current


def _record_time(h):
    y, mo, d, hh, mi, ss, ms = (int(h.group(i)) for i in range(1, 8))
    return _dt.datetime(y, mo, d, hh, mi, min(ss, 59), ms * 1000)


def _first_record_time(path):
    try:
        with open(path, "rb") as f:
            for raw in f:
                h = _HEADER.match(raw.decode("utf-8", errors="replace"))
                if h:
                    try:
                        return _record_time(h)
                    except ValueError:
                        continue
    except OSError:
        pass
    return None


def _rotation_index(path):
    """spdlog names rotated files base.N.ext; a higher N is older."""
    m = re.search(r"\.(\d+)(\.[^./]*)?$", os.path.basename(path))
    return int(m.group(1)) if m else 0


def order_files(paths):
    """Oldest first: by the time of each file's first record, then by rotation
    number (base.3.log before base.1.log before base.log)."""
    unique = []
    seen = set()
    for p in paths:
        key = os.path.realpath(p)
        if key not in seen:
            seen.add(key)
            unique.append(p)
    far = _dt.datetime.max

    def key(p):
        first = _first_record_time(p)
        return (first or far, -_rotation_index(p), p)

    return sorted(unique, key=key)


def read_logs(paths):
    """Reads one log file or a rotated set, given in any order."""
    log = Log()
    seen = set()
    for path in order_files(paths):
        log.files.append(path)
        name = os.path.basename(path)
        for h, body, rest, number, first, torn in _records(path):
            if h is None:
                for n, text, _ in rest:
                    log.unreadable.append(Unreadable((name, n), text, "outside any record"))
                continue
            signature = (first,) + tuple(text for _, text, _ in rest)
            if signature in seen:
                log.duplicates += 1
                continue
            seen.add(signature)
            log.records += 1
            try:
                when = _record_time(h)
            except ValueError:
                log.unreadable.append(Unreadable((name, number), first, "bad header date"))
                continue
            if torn:
                log.unreadable.append(Unreadable((name, number), first, "torn line"))
                continue
            _read_record(log, name, when, body, rest, number, first)
    log.ticks.sort(key=lambda t: t.time)
    log.events.sort(key=lambda e: e.time)
    return log


def _read_record(log, name, when, body, rest, number, first):
    if body == "":
        _read_report(log, name, when, rest)
        return
    if rest:
        # A one-line message followed by lines that are no part of any record.
        for n, text, _ in rest:
            log.unreadable.append(Unreadable((name, n), text, "foreign line"))
    # Other messages (the process list at Start, the drives, failures) are
    # whole records too, but no marks of their own.
    for kind, pattern in _EVENTS:
        m = pattern.match(body)
        if m:
            log.events.append(Event(when, kind, body, m.groups()))
            return


def _read_report(log, name, when, rest):
    lists = None  # the memory lists once "Top N Memory:" was met
    for n, text, torn in rest:
        if torn:
            log.unreadable.append(Unreadable((name, n), text, "torn line"))
            continue
        if lists is None:
            top = _TOP.match(text)
            if top:
                entries = []
                for item in top.group(2).split("|"):
                    e = _TOP_ENTRY.match(item)
                    if e:
                        entries.append((e.group(1), int(e.group(2))))
                lists = {"top": entries, "monitored": []}
                log.events.append(Event(when, "memory_lists", text, lists))
                continue
            t = parse_tick_line(text)
            if t is None:
                log.unreadable.append(Unreadable((name, n), text, "not a tick line"))
                continue
            t.time = _tick_datetime(when, t.time)
            t.source = (name, n)
            t.text = text
            log.ticks.append(t)
        elif text.startswith("Monitored Memory:"):
            if text[len("Monitored Memory:"):]:
                lists["monitored"].append(text[len("Monitored Memory:"):].strip())
        elif text.startswith(" "):
            lists["monitored"].append(text.strip())
        else:
            log.unreadable.append(Unreadable((name, n), text, "not a memory list line"))


class Series:
    """One named figure over the ticks that have it: the ticks' times, their
    positions in Log.ticks, and the figures."""

    __slots__ = ("name", "unit", "times", "index", "values")

    def __init__(self, name, unit):
        self.name = name
        self.unit = unit
        self.times = []
        self.index = []
        self.values = []


def _proc_keys(tick):
    """Series names for the main processes of one line; a name printed twice
    in one line (two main processes given the same name) gets #2, #3."""
    counts = {}
    keys = []
    for name, _, _ in tick.procs:
        counts[name] = counts.get(name, 0) + 1
        keys.append(name if counts[name] == 1 else "%s#%d" % (name, counts[name]))
    return keys


def series(log):
    """Every figure of the tick lines as a series, keyed by name, in a stable
    order: processors, processes, memory, disk, GPUs. The processor mean is the
    mean of the printed per-processor figures of the tick."""
    out = {}

    def get(name, unit):
        s = out.get(name)
        if s is None:
            s = out[name] = Series(name, unit)
        return s

    def add(name, unit, i, t, value):
        s = out.get(name) or get(name, unit)
        s.times.append(t)
        s.index.append(i)
        s.values.append(value)

    cpu_names = []
    for i, t in enumerate(log.ticks):
        when = t.time
        if t.cpu:
            add("cpu mean", "%", i, when, sum(t.cpu) / len(t.cpu))
            while len(cpu_names) < len(t.cpu):
                cpu_names.append("cpu%d" % len(cpu_names))
            for name, v in zip(cpu_names, t.cpu):
                add(name, "%", i, when, v)
        if t.procs:
            for key, (_, cpu, gpu) in zip(_proc_keys(t), t.procs):
                add("proc %s cpu" % key, "%", i, when, cpu)
                if gpu is not None:
                    add("proc %s gpu3d" % key, "%", i, when, gpu)
        if t.mem is not None:
            add("memory load", "%", i, when, t.mem[2])
            add("memory in use", "GiB", i, when, t.mem[0])
            add("memory total", "GiB", i, when, t.mem[1])
        if t.disk is not None:
            add("disk read", "MB/s", i, when, t.disk[0])
            add("disk write", "MB/s", i, when, t.disk[1])
        for k, (tag, load, dec, free) in enumerate(t.gpus):
            add("gpu%d %s 3d" % (k, tag), "%", i, when, load)
            add("gpu%d %s decode" % (k, tag), "%", i, when, dec)
            add("gpu%d %s free" % (k, tag), "MiB", i, when, free)

    def rank(name):
        for order, prefix in enumerate(("cpu mean", "cpu", "proc ", "memory ", "disk ", "gpu")):
            if name.startswith(prefix):
                return order
        return 9

    def cpu_index(name):
        m = re.match(r"cpu(\d+)$", name)
        return int(m.group(1)) if m else -1

    names = sorted(out, key=lambda n: (rank(n), cpu_index(n)))
    return {n: out[n] for n in names}


def percentile(values, fraction):
    """Linear interpolation between closest ranks, as numpy's default."""
    v = sorted(values)
    if not v:
        return float("nan")
    pos = (len(v) - 1) * fraction
    low = int(pos)
    high = min(low + 1, len(v) - 1)
    return v[low] + (v[high] - v[low]) * (pos - low)


def summary_rows(all_series):
    """(name, unit, count, min, mean, p95, max) per series."""
    rows = []
    for s in all_series.values():
        vals = [v for v in s.values if v == v]  # NaN is left out
        if not vals:
            continue
        rows.append((s.name, s.unit, len(vals), min(vals), sum(vals) / len(vals),
                     percentile(vals, 0.95), max(vals)))
    return rows
