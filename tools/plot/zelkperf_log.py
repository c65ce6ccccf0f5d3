"""Reads zelkperf_collect log files into ticks, series and events.

A log is a sequence of records. Each record starts with the file header
"[YYYY-MM-DD HH:MM:SS.mmm][ZELKPERF_COLLECT]" and the message prefix
"[pid][tid][HH:MM:SS.mmm]: ", and ends with CRLF (LF is accepted too). A
report is a record whose message body starts with a line feed: every line
after its first is a tick line, followed, when memory was scarce, by the
memory lists ("Top N Memory:", "Monitored Memory:" and its continuation
lines). Everything else is a one-line lifecycle or process message. What a
host prints from the callback has the same records without the file header.

The records fall into runs: a collection from its Start to its Stop, with the
messages that led up to it.

A tick line is
    HH:MM:SS.mmm[ CPU[..]][ TAG[3d,dec,freeM]...] PROCESSES[ MEM[..]][ DISK[..]]
where the processor segment is " CPU[v,v,... T:mm%]", " CPU[-] " (no figures
that tick) or " CPU[]", each GPU adapter is " NV|AMD|IA|GPU[nn,nn,nM]", and
the processes are " Proc[NoData]", nothing, or " name[ x.x%]" per main
process, with ",y.y%" for its GPU 3D share.

This module draws nothing: zelkperf_plot.py draws, zelkperf_export.py writes
tables, JSON Lines and metrics. Everything here works on text and can be
tested without pictures.

The API (every other name is internal):

    read_logs(paths, first_date=None) -> Log
        Reads a log, a rotated set in any order, or saved callback output.
        Raises OSError for a file that cannot be read; lines it cannot read
        are not errors, they are listed in Log.unreadable.
    select_runs(log, numbers) -> Log      the log reduced to runs by number
    series(log) -> {name: Series}         every figure as a named series
    summary_rows(series) -> rows          (name, unit, count, min, mean, p95, max)
    parse_tick_line(text) -> Tick|None    one tick line, its time a datetime.time
    format_tick_line(tick) -> str         the line as the collector prints it
    order_files(paths) -> [path]          a rotated set, oldest first
    read_record_header(line) -> RecordHeader|None
    message_kind(body) -> str|None        "report", an Event kind, or None
    tick_datetime(record_time, tick_time) -> datetime
    main_process_pids(run, names) -> [PID|None]   the PIDs of a line's main processes
    add_main_process(run, body) -> bool   notes an "Added main process" message
    RunTracker()                          .place(pid, kind, when) -> Run, for a
                                          reader that takes records one by one

Log: files (as read, oldest first), ticks (Tick, in time order), events
(Event, in time order), runs (Run, oldest first, numbered from 1), unreadable
(Unreadable: source (file name, line number), text, reason), records,
duplicates (records met in two files, read once), host_lines.

Tick: the figures of one tick line, as printed (no figure is derived):
    time        datetime.datetime, naive local time of the machine that wrote it
    cpu         None (no segment), [] (" CPU[-] " or " CPU[]"), else the
                load of each logical processor in percent, ints, in order
    cpu_mean    the printed mean of cpu, percent rounded to an int, or None
    gpus        [(tag, 3d load percent, video decode percent, free MiB)]
                per adapter in line order; tag is NV, AMD, IA or GPU
    procs       [(name, cpu percent of the whole machine, 3d percent or None)]
                per main process (with its direct children) in line order
    proc_nodata True for " Proc[NoData]"
    mem         None, or (used GiB, total GiB, used percent), GiB = 2^30 bytes
    disk        None, or (read, write) in MiB/s, the report's "MB/s" (2^20 bytes)
    source      (file name, line number); text: the line; run: its Run
Percentages and GiB and MiB/s have the report's one decimal; they may be
nan or inf where the collector printed those.

Event: time (datetime of its record), kind, text (the message), args, run.
    kind        args
    init        (print_interval_times, collection_interval_ms) as text
    configure   (print_interval_times, collection_interval_ms) as text
    start, stop ()
    main_ended, child_ended   (PID, name) as text
    cleanup     (main processes removed, child processes removed) as text
    memory_lists  {"top": [(name, private MiB)], "monitored": [text]}

Run: number (1 for the oldest), pid (of the process that wrote it), opened
(time of its first record), first and last (tick times, None without ticks),
ticks and events (counts), started, stopped, main_processes ({host's name:
[PID, ...]} from Start's "Added main process" messages, PIDs ascending).
"""

import datetime as _dt
import os
import re
from typing import NamedTuple, Optional

_HEADER = re.compile(
    r"\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})\]\[([^\]]*)\]"
    r"\[(\d+)\]\[(\d+)\]\[(\d{2}):(\d{2}):(\d{2})\.(\d{3})\]: ")
# The message prefix alone: a record of the callback's output.
_PREFIX = re.compile(r"\[(\d+)\]\[(\d+)\]\[(\d{2}):(\d{2}):(\d{2})\.(\d{3})\]: ")
# What is left of a header that cannot be read: a tick line starts with a
# digit and a memory list line with a letter or a space, a header with "[".
_HEADERISH = re.compile(r"\[ZELKPERF_COLLECT\]|\]\[\d+\]\[\d+\]\[\d{2}:\d{2}:\d{2}\.\d{3}\]: ")
# zelkperf-host's own lines between the callback messages it prints.
_HOST_LINE = "zelkperf-host: "
_TIME = re.compile(r"(\d{2}):(\d{2}):(\d{2})\.(\d{3})")
_CPU = re.compile(r" CPU\[(?:(\d+(?:,\d+)*) T: *(\d+)%)?\]")
_GPU = re.compile(r" (NV|AMD|IA|GPU)\[(\d+),(\d+),(\d+)M\]")
_NUM = r"(-?\d+\.\d|-?nan|-?inf)"
_DISK = re.compile(r" DISK\[R:" + _NUM + r"MB/s W:" + _NUM + r"MB/s\]$")
_MEM = re.compile(r" MEM\[" + _NUM + "/" + _NUM + "G " + _NUM + r"%\]$")
# A main process's name may hold spaces and brackets, but not "%]", which ends
# its own segment: a garbled figure cannot be taken into the next name.
_FIG = r"(?:-?\d+\.\d|-?nan|-?inf)"
_PROCS = re.compile(r"(?: (?:(?!%\]).)+?\[ *" + _FIG + "%(?:, *" + _FIG + r"%)?\])+")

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
# Start names each main process with the PID the host gave: the tick lines
# name them only.
_ADDED_MAIN = re.compile(r"Added main process: PID=(\d+), Name=(.*)$")
_TOP = re.compile(r"Top (\d+) Memory:(.*)$")
_TOP_ENTRY = re.compile(r" (.*)\((\d+)M\)$")


class Tick:
    """One tick line. Absent segments are None; figures are as printed."""

    __slots__ = ("time", "cpu", "cpu_mean", "gpus", "procs", "proc_nodata", "mem", "disk",
                 "source", "text", "run")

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
        self.run = None         # the Run it belongs to


class Event:
    """A lifecycle or process message worth a mark on the time axis."""

    __slots__ = ("time", "kind", "text", "args", "run")

    def __init__(self, time, kind, text, args):
        self.time = time
        self.kind = kind
        self.text = text
        self.args = args
        self.run = None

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
        self.host_lines = 0   # zelkperf-host's own lines in its printed output
        self.runs = []        # oldest first, with ticks or without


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
        procs = _processes(middle)
        if procs is None:
            return None
        t.procs = procs
    if t.cpu is None and t.mem is None and t.disk is None and not t.procs and not t.proc_nodata:
        return None  # a time alone, or a time before foreign text
    return t


def _processes(middle):
    """The main processes of a tick line: " name[ x.x%]" or " name[ x.x%, y.y%]"
    each; None when one is garbled. The whole segment is checked in one
    match, then cut at the "%]" that ends each process."""
    if not _PROCS.fullmatch(middle):
        return None
    out = []
    for piece in middle.split("%]")[:-1]:
        name, _, figures = piece.rpartition("[")
        cpu, comma, gpu = figures.partition("%,")
        out.append((name[1:], float(cpu), float(gpu) if comma else None))
    return out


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


def tick_datetime(record_time, tick_time):
    """A tick's date is its record's; a tick later in the day than its record
    was taken before midnight, on the day before."""
    stamp = _dt.datetime.combine(record_time.date(), tick_time)
    if stamp > record_time:
        stamp -= _dt.timedelta(days=1)
    return stamp


_tick_datetime = tick_datetime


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


class _Record:
    """One record of a file: a log record (file header and message prefix), a
    callback message (the prefix alone, as a host prints it), the lines before
    any record, or the lines of a record whose header cannot be read."""

    __slots__ = ("kind", "when", "pid", "body", "rest", "number", "first", "torn", "clock", "day")

    def __init__(self, kind, number, first, torn):
        self.kind = kind      # "log", "callback", "outside" or "damaged"
        self.when = None      # datetime of the record, None when its header date is not a date
        self.pid = None
        self.body = None      # the text after the prefix on the first line
        self.rest = []        # [(line number, text, torn)] of the lines after the first
        self.number = number
        self.first = first
        self.torn = torn
        self.clock = None     # a callback message's time of day
        self.day = 0          # days after the first callback message of the file


def _record_time(h):
    y, mo, d, hh, mi, ss, ms = (int(h.group(i)) for i in range(1, 8))
    return _dt.datetime(y, mo, d, hh, mi, min(ss, 59), ms * 1000)


def _message_time(h):
    """The time of the message prefix on the header's date: the collector's
    own clock read, as the callback sees it (the header's is spdlog's, a
    moment later, perhaps after midnight)."""
    header = _record_time(h)
    hh, mi, ss, ms = (int(h.group(i)) for i in range(11, 15))
    stamp = _dt.datetime.combine(header.date(), _dt.time(hh, mi, min(ss, 59), ms * 1000))
    if stamp - header > _dt.timedelta(hours=12):
        stamp -= _dt.timedelta(days=1)
    elif header - stamp > _dt.timedelta(hours=12):
        stamp += _dt.timedelta(days=1)
    return stamp


class RecordHeader(NamedTuple):
    """The start of a record: a log record's file header and message prefix,
    or a callback message's prefix alone (when then has no date: None)."""
    kind: str                       # "log" or "callback"
    when: Optional[_dt.datetime]    # the message prefix's time on the header's date
    clock: _dt.time                 # the message prefix's time of day
    pid: int
    tid: int
    body: str                       # the message after the prefix, on this line


def read_record_header(line):
    """The header of the record that this line starts, or None when it starts
    none (a tick line, a memory list line, foreign text, a damaged header)."""
    h = _HEADER.match(line)
    if h:
        try:
            when = _message_time(h)
        except ValueError:
            return None
        return RecordHeader("log", when, when.time(), int(h.group(9)), int(h.group(10)), line[h.end():])
    c = _PREFIX.match(line)
    if c:
        hh, mi, ss, ms = (int(g) for g in c.groups()[2:])
        if hh < 24 and mi < 60 and ss <= 60:
            return RecordHeader("callback", None, _dt.time(hh, mi, min(ss, 59), ms * 1000),
                                int(c.group(1)), int(c.group(2)), line[c.end():])
    return None


def _looks_like_a_header(line):
    return line.startswith("[") or _HEADERISH.search(line) is not None


def _records(path, lines, complete, first_date=None):
    """The file's records in file order. Inside a record, a line that looks
    like a header but cannot be read starts a damaged record: its lines are
    its own, never the previous record's ticks."""
    current = None
    out = []
    for number, line in enumerate(lines, 1):
        torn = not complete and number == len(lines)
        h = _HEADER.match(line)
        if h:
            current = _Record("log", number, line, torn)
            current.pid = int(h.group(9))
            current.body = line[h.end():]
            try:
                current.when = _message_time(h)
            except ValueError:
                pass
            out.append(current)
            continue
        c = _PREFIX.match(line)
        if c:
            hh, mi, ss, ms = (int(g) for g in c.groups()[2:])
            if hh < 24 and mi < 60 and ss <= 60:
                current = _Record("callback", number, line, torn)
                current.pid = int(c.group(1))
                current.body = line[c.end():]
                current.clock = _dt.time(hh, mi, min(ss, 59), ms * 1000)
                out.append(current)
                continue
        if current is None:
            current = _Record("outside", number, line, torn)
            out.append(current)
        elif current.kind in ("log", "callback") and _looks_like_a_header(line) and parse_tick_line(line) is None:
            current = _Record("damaged", number, line, torn)
            out.append(current)
            continue
        current.rest.append((number, line, torn))
    _date_callback_messages(path, [r for r in out if r.kind == "callback"], first_date)
    return out


def _date_callback_messages(path, messages, first_date):
    """A callback message has a time of day only. Its day counts the times the
    clock went back by more than half a day since the first message; the
    first message's date is first_date, or else the one that puts the last
    message at or before the file's modification time."""
    if not messages:
        return
    day = 0
    previous = None
    for m in messages:
        seconds = m.clock.hour * 3600 + m.clock.minute * 60 + m.clock.second
        if previous is not None and seconds < previous - 12 * 3600:
            day += 1
        previous = seconds
        m.day = day
    if first_date is None:
        modified = _dt.datetime.fromtimestamp(os.stat(path).st_mtime)
        first_date = modified.date() - _dt.timedelta(days=day)
        last = _dt.datetime.combine(modified.date(), messages[-1].clock)
        if last > modified + _dt.timedelta(seconds=1):
            first_date -= _dt.timedelta(days=1)
    for m in messages:
        m.when = _dt.datetime.combine(first_date + _dt.timedelta(days=m.day), m.clock)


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


class Run:
    """One collection: Start to Stop, with the messages that led up to it."""

    __slots__ = ("number", "pid", "first", "last", "opened", "ticks", "events", "started", "stopped",
                 "main_processes")

    def __init__(self, pid, opened):
        self.number = None    # 1 for the oldest run of the log
        self.pid = pid
        self.opened = opened  # the time of its first record
        self.first = None     # the first and last tick, None without ticks
        self.last = None
        self.ticks = 0
        self.events = 0
        self.started = False  # its "PerfCollector Start" was read
        self.stopped = False  # its "PerfCollector Stop" was read
        self.main_processes = {}  # host's name: [PID, ...] ascending, from Start's messages


class _Runs:
    """Assigns records to runs as they are read, oldest first. A run is one
    process's: it ends with its Stop, and a Start after a Start or an Init
    after a Start or a tick begins the next one."""

    def __init__(self):
        self.all = []
        self.current = {}  # PID: its run

    def place(self, pid, kind, when):
        r = self.current.get(pid)
        if (r is None or r.stopped or (kind == "start" and r.started)
                or (kind == "init" and (r.started or r.ticks))):
            r = self.current[pid] = Run(pid, when)
            self.all.append(r)
        if kind == "start":
            r.started = True
        elif kind == "stop":
            r.stopped = True
        return r


# For a reader that takes records one at a time (zelkperf-export --follow).
RunTracker = _Runs


# Messages that the host's thread can log while the worker collects a window:
# Configure at any time, Start just after the worker began. Ticks may precede
# them, so they bound no tick.
_CONCURRENT = ("configure", "start")


def read_logs(paths, first_date=None):
    """Reads one log file or a rotated set, given in any order. Callback output
    (messages with the prefix alone) is read too; first_date (a datetime.date)
    is the date of its first message, by default from the file's time."""
    log = Log()
    seen = set()
    runs = _Runs()
    for path in order_files(paths):
        log.files.append(path)
        name = os.path.basename(path)
        lines, complete = _read_lines(path)
        # Per process, the time before which no tick of this file is placed:
        # that of its previous record that the worker cannot have overtaken.
        # (Another process writing the same file orders none of its ticks.)
        bounds = {}
        for rec in _records(path, lines, complete, first_date):
            if rec.kind == "outside":
                for n, text, _ in rec.rest:
                    if text.startswith(_HOST_LINE):
                        log.host_lines += 1
                    else:
                        log.unreadable.append(Unreadable((name, n), text, "outside any record"))
                continue
            if rec.kind == "damaged":
                for n, text, _ in [(rec.number, rec.first, rec.torn)] + rec.rest:
                    log.unreadable.append(Unreadable((name, n), text, "in a record whose header cannot be read"))
                continue
            signature = (rec.first,) + tuple(text for _, text, _ in rec.rest)
            duplicate = signature in seen
            seen.add(signature)
            if rec.when is None:
                if not duplicate:
                    log.records += 1
                    for n, text, _ in [(rec.number, rec.first, rec.torn)] + rec.rest:
                        log.unreadable.append(Unreadable((name, n), text, "bad header date"))
                continue
            kind = _message_kind(rec.body)
            record_bound = bounds.get(rec.pid)
            if kind not in _CONCURRENT:
                bounds[rec.pid] = rec.when
            if duplicate:
                log.duplicates += 1
                continue
            log.records += 1
            if rec.torn:
                log.unreadable.append(Unreadable((name, rec.number), rec.first, "torn line"))
                continue
            run = runs.place(rec.pid, kind, rec.when)
            _read_record(log, name, rec, kind, record_bound, run)
    log.ticks.sort(key=lambda t: t.time)
    log.events.sort(key=lambda e: e.time)
    for number, r in enumerate(runs.all, 1):
        r.number = number
    log.runs = runs.all
    return log


def message_kind(body):
    """What a record's message is: "report", one of the Event kinds, or None
    for every other message (the process list at Start, the drives, failures)."""
    if body == "":
        return "report"
    for kind, pattern in _EVENTS:
        if pattern.match(body):
            return kind
    return None


_message_kind = message_kind


def add_main_process(run, body):
    """Notes a main process of Start's "Added main process" message in its run;
    False for any other message."""
    m = _ADDED_MAIN.match(body)
    if not m:
        return False
    pids = run.main_processes.setdefault(m.group(2), [])
    pid = int(m.group(1))
    if pid not in pids:
        pids.append(pid)
        pids.sort()
    return True


def main_process_pids(run, names):
    """The PID of each main process of a tick line, named as printed, or None
    where the name does not tell: a tick line prints the main processes in
    ascending PID order, leaving out those with no figure, so a name printed
    as often as Start added it takes those PIDs in order."""
    if run is None or not run.main_processes:
        return [None] * len(names)
    counts = {}
    for n in names:
        counts[n] = counts.get(n, 0) + 1
    seen = {}
    out = []
    for n in names:
        pids = run.main_processes.get(n)
        k = seen.get(n, 0)
        seen[n] = k + 1
        out.append(pids[k] if pids and len(pids) == counts[n] else None)
    return out


def _read_record(log, name, rec, kind, bound, run):
    if kind == "report":
        _read_report(log, name, rec, bound, run)
        return
    if rec.rest:
        # A one-line message followed by lines that are no part of any record.
        for n, text, _ in rec.rest:
            if text.startswith(_HOST_LINE):
                log.host_lines += 1
            else:
                log.unreadable.append(Unreadable((name, n), text, "foreign line"))
    # Other messages (the process list at Start, the drives, failures) are
    # whole records too, but no marks of their own.
    if kind is None:
        add_main_process(run, rec.body)
    else:
        m = dict(_EVENTS)[kind].match(rec.body)
        _add_event(log, Event(rec.when, kind, rec.body, m.groups()), run)


def _add_event(log, event, run):
    event.run = run
    run.events += 1
    log.events.append(event)


def _read_report(log, name, rec, bound, run):
    when = rec.when
    lists = None  # the memory lists once "Top N Memory:" was met
    for n, text, torn in rec.rest:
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
                _add_event(log, Event(when, "memory_lists", text, lists), run)
                continue
            t = parse_tick_line(text)
            if t is None:
                if text.startswith(_HOST_LINE):
                    log.host_lines += 1
                else:
                    log.unreadable.append(Unreadable((name, n), text, "not a tick line"))
                continue
            t.time = _tick_datetime(when, t.time)
            # The ticks of a report come after the records before it and in
            # line order. One that would not was read under the wrong header
            # (the right one was damaged beyond recognition).
            if bound is not None and t.time < bound:
                log.unreadable.append(Unreadable((name, n), text, "a tick before the record preceding it"))
                continue
            bound = t.time
            t.source = (name, n)
            t.text = text
            t.run = run
            run.ticks += 1
            run.first = t.time if run.first is None else min(run.first, t.time)
            run.last = t.time if run.last is None else max(run.last, t.time)
            log.ticks.append(t)
        elif text.startswith("Monitored Memory:"):
            if text[len("Monitored Memory:"):]:
                lists["monitored"].append(text[len("Monitored Memory:"):].strip())
        elif text.startswith(" "):
            lists["monitored"].append(text.strip())
        elif text.startswith(_HOST_LINE):
            # Callback output: the host's own line after the message.
            log.host_lines += 1
        else:
            log.unreadable.append(Unreadable((name, n), text, "not a memory list line"))


def select_runs(log, numbers):
    """The log reduced to the runs with these numbers (as in Log.runs)."""
    wanted = {r for r in log.runs if r.number in numbers}
    out = Log()
    out.files = log.files
    out.unreadable = log.unreadable
    out.records = log.records
    out.duplicates = log.duplicates
    out.host_lines = log.host_lines
    out.runs = [r for r in log.runs if r in wanted]
    out.ticks = [t for t in log.ticks if t.run in wanted]
    out.events = [e for e in log.events if e.run in wanted]
    return out


class Series:
    """One named figure over the ticks that have it: their positions in
    Log.ticks, and the figures."""

    __slots__ = ("name", "unit", "index", "values")

    def __init__(self, name, unit):
        self.name = name
        self.unit = unit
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

    def add(name, unit, i, value):
        s = out.get(name) or get(name, unit)
        s.index.append(i)
        s.values.append(value)

    cpu_series = []
    # A log may hold a hundred processes per line: their series are found by
    # the printed name, without composing a series name per figure.
    proc_cpu = {}
    proc_gpu = {}
    for i, t in enumerate(log.ticks):
        if t.cpu:
            add("cpu mean", "%", i, sum(t.cpu) / len(t.cpu))
            while len(cpu_series) < len(t.cpu):
                cpu_series.append(get("cpu%d" % len(cpu_series), "%"))
            for s, v in zip(cpu_series, t.cpu):
                s.index.append(i)
                s.values.append(v)
        if t.procs:
            keys = [p[0] for p in t.procs]
            if len(set(keys)) != len(keys):
                keys = _proc_keys(t)
            for key, (_, cpu, gpu) in zip(keys, t.procs):
                s = proc_cpu.get(key)
                if s is None:
                    s = proc_cpu[key] = get("proc %s cpu" % key, "%")
                s.index.append(i)
                s.values.append(cpu)
                if gpu is not None:
                    s = proc_gpu.get(key)
                    if s is None:
                        s = proc_gpu[key] = get("proc %s gpu3d" % key, "%")
                    s.index.append(i)
                    s.values.append(gpu)
        if t.mem is not None:
            add("memory load", "%", i, t.mem[2])
            add("memory in use", "GiB", i, t.mem[0])
            add("memory total", "GiB", i, t.mem[1])
        if t.disk is not None:
            add("disk read", "MB/s", i, t.disk[0])
            add("disk write", "MB/s", i, t.disk[1])
        for k, (tag, load, dec, free) in enumerate(t.gpus):
            add("gpu%d %s 3d" % (k, tag), "%", i, load)
            add("gpu%d %s decode" % (k, tag), "%", i, dec)
            add("gpu%d %s free" % (k, tag), "MiB", i, free)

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
