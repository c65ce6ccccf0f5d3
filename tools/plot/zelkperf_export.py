"""zelkperf-export: the figures of a zelkperf_collect log as a CSV table, as
JSON Lines, or in the OpenMetrics text format; and, following a log as it is
written, the latest tick as a Prometheus textfile for node_exporter's and
windows_exporter's textfile collectors.

It reads logs with zelkperf_log, as zelkperf-plot does. Every figure is the
log's own: nothing is derived, and a segment that a tick line lacks gives no
figure at all. CSV and JSON Lines keep the report's units (the metric names
say which); OpenMetrics and the textfile give bytes and bytes per second,
exactly (a GiB of the report is 2^30 bytes, its "MB/s" 2^20 bytes a second).
"""

import argparse
import csv
import datetime as _dt
import json
import math
import os
import re
import signal
import sys
import time
from typing import NamedTuple, Optional

import zelkperf_log

PROG = "zelkperf-export"
TEXTFILE = "zelkperf_collect.prom"
FORMATS = ("csv", "jsonl", "openmetrics")

CSV_COLUMNS = ("time", "run", "metric", "processor", "process", "pid", "adapter", "vendor", "value")


class Metric(NamedTuple):
    name: str        # the CSV metric, in the report's unit
    exposed: str     # the OpenMetrics and textfile name, in base units
    scale: int       # base units per report unit (1: the same)
    help: str


# In the order a tick line gives them.
METRICS = [
    Metric("processor_load_percent", "zelkperf_processor_load_percent", 1,
           "Load of one logical processor over the tick, in percent."),
    Metric("processor_mean_load_percent", "zelkperf_processor_mean_load_percent", 1,
           "Mean load of all logical processors as the report prints it (rounded), in percent."),
    Metric("adapter_3d_load_percent", "zelkperf_adapter_3d_load_percent", 1,
           "Load of a graphics adapter's 3D engines, in percent."),
    Metric("adapter_video_decode_load_percent", "zelkperf_adapter_video_decode_load_percent", 1,
           "Load of a graphics adapter's video decode engines, in percent."),
    Metric("adapter_free_memory_mib", "zelkperf_adapter_free_memory_bytes", 2**20,
           "Free dedicated memory of a graphics adapter."),
    Metric("process_cpu_percent", "zelkperf_process_cpu_percent", 1,
           "Processor share of a main process with its direct children, in percent of the whole machine."),
    Metric("process_gpu_3d_percent", "zelkperf_process_gpu_3d_percent", 1,
           "3D engine share of a main process with its direct children on the preferred adapter, in percent."),
    Metric("memory_used_gib", "zelkperf_memory_used_bytes", 2**30, "Physical memory in use."),
    Metric("memory_total_gib", "zelkperf_memory_total_bytes", 2**30, "Physical memory of the machine."),
    Metric("memory_used_percent", "zelkperf_memory_used_percent", 1, "Physical memory in use, in percent."),
    Metric("disk_read_mib_per_second", "zelkperf_disk_read_bytes_per_second", 2**20,
           "Rate at which the machine's disks were read."),
    Metric("disk_write_mib_per_second", "zelkperf_disk_write_bytes_per_second", 2**20,
           "Rate at which the machine's disks were written."),
]
_BY_NAME = {m.name: m for m in METRICS}
TICK_TIME = Metric("", "zelkperf_tick_timestamp_seconds", 1,
                   "Time of the tick that the other figures are from, in seconds since the epoch.")


class UsageError(Exception):
    """A bad argument or input: one line, status 2."""


class ExportError(Exception):
    """The export cannot be made: one line, status 1."""


# The figures of one tick ---------------------------------------------------

def figures(tick, pids=None):
    """The tick's figures as (metric, processor, process, pid, adapter, vendor,
    value) tuples in line order, labels None where they do not apply; pids:
    the PID of each main process of the line, or None (main_process_pids)."""
    out = []
    add = out.append
    if tick.cpu:
        for i, v in enumerate(tick.cpu):
            add(("processor_load_percent", i, None, None, None, None, v))
        add(("processor_mean_load_percent", None, None, None, None, None, tick.cpu_mean))
    for k, (tag, load, dec, free) in enumerate(tick.gpus):
        add(("adapter_3d_load_percent", None, None, None, k, tag, load))
        add(("adapter_video_decode_load_percent", None, None, None, k, tag, dec))
        add(("adapter_free_memory_mib", None, None, None, k, tag, free))
    if tick.procs:
        if pids is None:
            pids = zelkperf_log.main_process_pids(tick.run, [p[0] for p in tick.procs])
        for (name, cpu, gpu), pid in zip(tick.procs, pids):
            add(("process_cpu_percent", None, name, pid, None, None, cpu))
            if gpu is not None:
                add(("process_gpu_3d_percent", None, name, pid, None, None, gpu))
    if tick.mem is not None:
        add(("memory_used_gib", None, None, None, None, None, tick.mem[0]))
        add(("memory_total_gib", None, None, None, None, None, tick.mem[1]))
        add(("memory_used_percent", None, None, None, None, None, tick.mem[2]))
    if tick.disk is not None:
        add(("disk_read_mib_per_second", None, None, None, None, None, tick.disk[0]))
        add(("disk_write_mib_per_second", None, None, None, None, None, tick.disk[1]))
    return out


def iso_time(when):
    """The tick's local time with its zone offset, as ISO 8601 to the millisecond."""
    try:
        return when.astimezone().isoformat(timespec="milliseconds")
    except (OverflowError, OSError, ValueError):
        return when.isoformat(timespec="milliseconds")


def epoch_millis(when):
    return int(round(when.astimezone().timestamp() * 1000))


def _seconds_text(millis):
    sign = "-" if millis < 0 else ""
    q, r = divmod(abs(millis), 1000)
    return "%s%d.%03d" % (sign, q, r)


# CSV ------------------------------------------------------------------------

def write_csv(log, out):
    """One tidy table: a row per figure, the unit in the metric's name."""
    w = csv.writer(out, lineterminator="\n")
    w.writerow(CSV_COLUMNS)
    for t in log.ticks:
        head = (iso_time(t.time), t.run.number if t.run else None)
        w.writerows([head + f for f in figures(t)])


# JSON Lines -----------------------------------------------------------------

def _json_number(v):
    # JSON has no NaN or infinity: where the report printed those, null.
    return v if isinstance(v, int) or math.isfinite(v) else None


def tick_object(t):
    o = {"type": "tick", "time": iso_time(t.time), "run": t.run.number if t.run else None,
         "host_pid": t.run.pid if t.run else None}
    if t.cpu is not None:
        o["processors"] = {"load_percent": t.cpu}
        if t.cpu_mean is not None:
            o["processors"]["mean_load_percent"] = t.cpu_mean
    if t.gpus:
        o["adapters"] = [{"index": k, "vendor": tag, "load_3d_percent": load, "video_decode_percent": dec,
                          "free_memory_mib": free} for k, (tag, load, dec, free) in enumerate(t.gpus)]
    if t.proc_nodata:
        o["processes"] = None
    elif t.procs:
        pids = zelkperf_log.main_process_pids(t.run, [p[0] for p in t.procs])
        procs = []
        for (name, cpu, gpu), pid in zip(t.procs, pids):
            p = {"name": name}
            if pid is not None:
                p["pid"] = pid
            p["cpu_percent"] = _json_number(cpu)
            if gpu is not None:
                p["gpu_3d_percent"] = _json_number(gpu)
            procs.append(p)
        o["processes"] = procs
    if t.mem is not None:
        o["memory"] = {"used_gib": _json_number(t.mem[0]), "total_gib": _json_number(t.mem[1]),
                       "used_percent": _json_number(t.mem[2])}
    if t.disk is not None:
        o["disk"] = {"read_mib_per_second": _json_number(t.disk[0]),
                     "write_mib_per_second": _json_number(t.disk[1])}
    o["source"] = list(t.source) if t.source else None
    return o


def event_object(e):
    o = {"type": "event", "kind": e.kind, "time": iso_time(e.time), "run": e.run.number if e.run else None,
         "host_pid": e.run.pid if e.run else None}
    a = e.args
    if e.kind in ("init", "configure"):
        o["print_interval_times"] = int(a[0])
        o["collection_interval_ms"] = int(a[1])
    elif e.kind in ("main_ended", "child_ended"):
        o["pid"] = int(a[0])
        o["name"] = a[1]
    elif e.kind == "cleanup":
        o["removed_main_processes"] = int(a[0])
        o["removed_child_processes"] = int(a[1])
    elif e.kind == "memory_lists":
        o["top"] = [{"name": n, "private_mib": mib} for n, mib in a["top"]]
        o["monitored"] = list(a["monitored"])
    o["text"] = e.text
    return o


def write_jsonl(log, out):
    """A line per tick and per event, in time order (an event before the ticks
    of its moment: a report's record is written after its ticks)."""
    ticks, events = log.ticks, log.events
    i = j = 0
    dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
    while i < len(ticks) or j < len(events):
        if j < len(events) and (i == len(ticks) or events[j].time <= ticks[i].time):
            out.write(dumps(event_object(events[j])))
            j += 1
        else:
            out.write(dumps(tick_object(ticks[i])))
            i += 1
        out.write("\n")


# OpenMetrics and the Prometheus text format ---------------------------------

_LABEL_NAME = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*")
_OWN_LABELS = ("processor", "process", "pid", "adapter", "vendor")


def _escape(value):
    return str(value).replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n")


def sample_value(v, scale=1):
    """A figure in base units as exact text: a GiB figure of one decimal times
    2^30 has at most one decimal, so no digit is invented or lost."""
    if isinstance(v, int):
        return str(v * scale)
    if not math.isfinite(v):
        return "NaN" if v != v else ("+Inf" if v > 0 else "-Inf")
    if scale == 1:
        return repr(v)
    tenths = round(v * 10)
    if abs(tenths - v * 10) > 1e-6 * max(1.0, abs(v)):
        return repr(v * scale)  # not a report figure of one decimal
    q, r = divmod(abs(tenths) * scale, 10)
    return ("-" if tenths < 0 else "") + (str(q) if r == 0 else "%d.%d" % (q, r))


def _label_text(labels, extra):
    """{name="value",...} of one series, the user's labels first."""
    processor, process, pid, adapter, vendor = labels
    parts = list(extra)
    if processor is not None:
        parts.append('processor="%d"' % processor)
    if adapter is not None:
        parts.append('adapter="%d"' % adapter)
        parts.append('vendor="%s"' % _escape(vendor))
    if process is not None:
        parts.append('process="%s"' % _escape(process))
        parts.append('pid="%s"' % ("" if pid is None else pid))
    return "{" + ",".join(parts) + "}" if parts else ""


def _unique_processes(figs):
    """A main process named twice in one line with no PID to tell them apart
    is process="name#2", as zelkperf-plot names it: one label set per series."""
    seen = set()
    out = []
    for f in figs:
        if f[2] is not None:
            key = (f[0], f[2], f[3])
            if key in seen:
                k = 2
                while (f[0], "%s#%d" % (f[2], k), f[3]) in seen:
                    k += 1
                key = (f[0], "%s#%d" % (f[2], k), f[3])
                f = f[:2] + (key[1],) + f[3:]
            seen.add(key)
        out.append(f)
    return out


def write_openmetrics(log, out, extra_labels=()):
    """Every figure of the log as a gauge with its tick's timestamp, a family
    at a time and a series at a time in time order, then "# EOF"."""
    families = {m.name: {} for m in METRICS}
    last_ms = None
    for t in log.ticks:
        ms = epoch_millis(t.time)
        stamp = " " + _seconds_text(ms)
        repeated = ms == last_ms  # two ticks of one millisecond (two writers): the first sample stays
        last_ms = ms
        figs = figures(t)
        if any(f[2] is not None for f in figs):
            names = [f[2] for f in figs if f[0] == "process_cpu_percent"]
            if len(set(names)) != len(names):
                figs = _unique_processes(figs)
        for metric, processor, process, pid, adapter, vendor, value in figs:
            series = families[metric]
            key = (processor, process, pid, adapter, vendor)
            samples = series.get(key)
            if samples is None:
                samples = series[key] = []
            elif repeated and samples[-1][1] == stamp:
                continue
            samples.append((value, stamp))
    extra = ['%s="%s"' % (k, _escape(v)) for k, v in extra_labels]
    for m in METRICS:
        series = families[m.name]
        if not series:
            continue
        out.write("# TYPE %s gauge\n# HELP %s %s\n" % (m.exposed, m.exposed, m.help))
        for key, samples in series.items():
            prefix = m.exposed + _label_text(key, extra) + " "
            scale = m.scale
            out.write("".join(["%s%s%s\n" % (prefix, sample_value(v, scale), s) for v, s in samples]))
    out.write("# EOF\n")


def textfile_text(tick, pids, extra_labels=()):
    """The Prometheus text format (0.0.4) of one tick, without timestamps, which
    the textfile collectors refuse; the tick's time is a gauge of its own."""
    extra = ['%s="%s"' % (k, _escape(v)) for k, v in extra_labels]
    out = ["# HELP %s %s\n# TYPE %s gauge\n%s%s %s\n" % (
        TICK_TIME.exposed, TICK_TIME.help, TICK_TIME.exposed, TICK_TIME.exposed,
        "{" + ",".join(extra) + "}" if extra else "", _seconds_text(epoch_millis(tick.time)))]
    figs = figures(tick, pids)
    names = [f[2] for f in figs if f[0] == "process_cpu_percent"]
    if len(set(names)) != len(names):
        figs = _unique_processes(figs)
    by_metric = {}
    for f in figs:
        by_metric.setdefault(f[0], []).append(f)
    for m in METRICS:
        rows = by_metric.get(m.name)
        if not rows:
            continue
        out.append("# HELP %s %s\n# TYPE %s gauge\n" % (m.exposed, m.help, m.exposed))
        for f in rows:
            out.append("%s%s %s\n" % (m.exposed, _label_text(f[1:6], extra), sample_value(f[6], m.scale)))
    return "".join(out)


# Following a log --------------------------------------------------------------

class _Stopped(Exception):
    pass


class Follower:
    """Follows one log file as the collector writes it: through rotations (the
    file renamed to .1 and a new one begun), truncation, and hosts that stop
    and start again. After each batch of new lines whose newest report has a
    newer tick, the textfile is replaced (written beside it, then renamed), so
    a textfile collector never reads half a file. A host's Stop removes its
    figures: no figure is served for a collection that has ended."""

    def __init__(self, path, directory, extra_labels=(), date=None):
        self.path = path
        self.target = os.path.join(directory, TEXTFILE)
        self.temporary = os.path.join(directory, "." + TEXTFILE + ".tmp")
        self.extra = tuple(extra_labels)
        self.date = date          # for callback output, which has times of day only
        self.identity = None      # (device, inode) of the file last read
        self.offset = 0           # how far it was read
        self.partial = b""        # a line not yet ended
        self.runs = zelkperf_log.RunTracker()
        self.report = None        # (record time, run, [lines]) of the newest report
        self.report_changed = False
        self.shown = None         # (host PID, tick time, line) in the textfile, None for no figures
        self.written = 0          # textfile replacements
        self.last_error = None

    # Reading. The log is opened for each look and closed again: on Windows a
    # file held open cannot be renamed, and the collector's rotation renames it.
    def poll(self):
        """Reads what was written since the last call; True when the textfile
        was replaced."""
        data = b""
        try:
            f = open(self.path, "rb")
        except FileNotFoundError:
            f = None  # not made yet, or renamed and the new one not yet begun
        if f is not None:
            with f:
                st = os.fstat(f.fileno())
                identity = (st.st_dev, st.st_ino)
                if identity != self.identity:
                    if self.identity is not None:
                        self._feed(self._rest_of_rotated())
                    self.identity, self.offset, self.partial = identity, 0, b""
                elif st.st_size < self.offset:
                    self.offset, self.partial = 0, b""  # truncated: read from its start
                if st.st_size > self.offset:
                    f.seek(self.offset)
                    more = f.read()
                    self.offset += len(more)
                    data += more
        if data:
            self._feed(data)
        return self._publish()

    def _rest_of_rotated(self):
        """What the old file got after the last look, now under the rotated
        name (base.1.ext); nothing when that is another file by now."""
        try:
            with open(rotated_name(self.path), "rb") as f:
                st = os.fstat(f.fileno())
                if (st.st_dev, st.st_ino) != self.identity or st.st_size < self.offset:
                    return b""
                f.seek(self.offset)
                rest = f.read()
        except OSError:
            return b""
        # A line the old file left unended is torn: it is dropped with the file.
        return rest[:rest.rfind(b"\n") + 1]

    def _feed(self, data):
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        for raw in lines:
            line = raw.decode("utf-8", errors="replace")
            if line.endswith("\r"):
                line = line[:-1]
            self._line(line)

    def _line(self, line):
        header = zelkperf_log.read_record_header(line)
        if header is None:
            if self.report is not None and self.report_open:
                self.report[2].append(line)
                self.report_changed = True
            return
        self.report_open = False
        when = header.when
        if when is None:
            when = self._callback_time(header.clock)
        kind = zelkperf_log.message_kind(header.body)
        run = self.runs.place(header.pid, kind, when)
        self.runs.all.clear()  # only each process's current run is kept
        if kind is None:
            zelkperf_log.add_main_process(run, header.body)
        elif kind == "report":
            run.ticks += 1  # a report: ticks, so that an Init begins the next run
            self.report = (when, run, [])
            self.report_open = True
            self.report_changed = True
        elif kind == "stop" and self.shown is not None and self.shown[0] == header.pid:
            self.report = None
            self.report_changed = True

    report_open = False

    def _callback_time(self, clock):
        day = self.date or _dt.date.today()
        when = _dt.datetime.combine(day, clock)
        if self.date is None and when > _dt.datetime.now() + _dt.timedelta(minutes=1):
            when -= _dt.timedelta(days=1)  # written before midnight
        return when

    # Writing.
    def _publish(self):
        if not self.report_changed:
            return False
        self.report_changed = False
        if self.report is None:
            if self.shown is None:
                return False
            self.shown = None
            return self._write("# zelkperf_collect: collection stopped, no figures\n")
        when, run, lines = self.report
        for line in reversed(lines):
            t = zelkperf_log.parse_tick_line(line)
            if t is not None:
                break
        else:
            return False
        t.time = zelkperf_log.tick_datetime(when, t.time)
        t.run = run
        shown = (run.pid, t.time, line)
        if shown == self.shown:
            return False
        self.shown = shown
        pids = zelkperf_log.main_process_pids(run, [p[0] for p in t.procs])
        return self._write(textfile_text(t, pids, self.extra))

    def _write(self, text):
        try:
            with open(self.temporary, "w", encoding="utf-8", newline="\n") as f:
                f.write(text)
            for attempt in range(5):
                try:
                    os.replace(self.temporary, self.target)
                    break
                except PermissionError:
                    # On Windows the exporter reading the file holds it for a moment.
                    if attempt == 4:
                        raise
                    time.sleep(0.02)
        except OSError as e:
            message = "cannot write %s: %s" % (self.target, e.strerror or e)
            if message != self.last_error:
                _warn(message)  # once, until it changes: the next report tries again
                self.last_error = message
            try:
                os.unlink(self.temporary)
            except OSError:
                pass
            return False
        self.last_error = None
        self.written += 1
        return True

    def close(self):
        """Ends the follow: the figures go, so none outlives the program."""
        for p in (self.temporary, self.target):
            try:
                os.unlink(p)
            except OSError:
                pass


def rotated_name(path):
    """The name the collector's log rotation gives the current file: x.log
    becomes x.1.log (x becomes x.1)."""
    folder, name = os.path.split(path)
    stem, ext = os.path.splitext(name)
    return os.path.join(folder, stem + ".1" + ext)


def follow(path, directory, poll_seconds, extra_labels=(), date=None):
    """Follows until SIGINT or SIGTERM (status 0)."""
    follower = Follower(path, directory, extra_labels, date)
    state = {"waiting": False, "stop": False}

    def on_signal(signum, frame):
        state["stop"] = True
        if state["waiting"]:
            raise _Stopped()

    previous = {s: signal.signal(s, on_signal) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        while not state["stop"]:
            follower.poll()
            state["waiting"] = True
            try:
                if not state["stop"]:
                    time.sleep(poll_seconds)
            except _Stopped:
                pass
            state["waiting"] = False
    finally:
        for s, h in previous.items():
            signal.signal(s, h)
        follower.close()
    return 0


# The program --------------------------------------------------------------------

def _warn(message):
    try:
        sys.stderr.write("%s: warning: %s\n" % (PROG, message))
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def skipped_warning(log):
    u = log.unreadable[0]
    return "skipped %d unreadable line%s (the first: %s line %d, %s)" % (
        len(log.unreadable), "" if len(log.unreadable) == 1 else "s", u.source[0], u.source[1], u.reason)


def _date(text):
    try:
        return _dt.datetime.strptime(text, "%Y-%m-%d").date()
    except ValueError:
        raise argparse.ArgumentTypeError("expected a date as YYYY-MM-DD, not %r" % text)


def _run_number(text):
    if not re.fullmatch(r"[0-9]{1,9}", text) or int(text) < 1:
        raise argparse.ArgumentTypeError("expected a run number from 1, not %r" % text)
    return int(text)


def _poll(text):
    try:
        v = float(text)
    except ValueError:
        v = float("nan")
    if not 0.01 <= v <= 60:
        raise argparse.ArgumentTypeError("expected seconds from 0.01 to 60, not %r" % text)
    return v


def _label(text):
    name, eq, value = text.partition("=")
    if not eq or not _LABEL_NAME.fullmatch(name) or name.startswith("__") or name in _OWN_LABELS:
        raise argparse.ArgumentTypeError(
            "expected NAME=VALUE with a label name of letters, digits and _ other than %s, not %r"
            % (", ".join(_OWN_LABELS), text))
    return name, value


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def _parser():
    parser = _Parser(
        prog=PROG,
        description="Writes the figures of a zelkperf_collect log (a file, a rotated set in any order, or the "
                    "callback's output as zelkperf-host prints it) as CSV, JSON Lines or OpenMetrics; or follows "
                    "a log and keeps the latest tick in DIR/" + TEXTFILE + " for a textfile collector.")
    parser.add_argument("logs", nargs="*", metavar="LOG", help="a log file, one of a rotated set, or the saved "
                                                              "output of zelkperf-host")
    parser.add_argument("-f", "--format", choices=FORMATS, help="csv: a row per figure; jsonl: an object per "
                        "tick and per event; openmetrics: gauges with timestamps, for promtool tsdb "
                        "create-blocks-from openmetrics")
    parser.add_argument("-o", "--output", metavar="FILE", help="file to write (default: standard output)")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--run", type=_run_number, metavar="N", help="export run N only (1 is the oldest)")
    which.add_argument("--last", action="store_true", help="export the newest run only")
    parser.add_argument("--date", type=_date, metavar="YYYY-MM-DD",
                        help="date of the first message of callback output, which has times of day only "
                             "(default: the one that fits the file's modification time; with --follow, today)")
    parser.add_argument("--label", type=_label, action="append", default=[], metavar="NAME=VALUE",
                        help="a label for every series of openmetrics and the textfile (say, a machine's name "
                             "when several are loaded into one Prometheus); may be repeated")
    parser.add_argument("--follow", metavar="LOG", help="follow this log as it is written (waiting for it if it "
                                                        "does not exist yet); needs --textfile")
    parser.add_argument("--textfile", metavar="DIR", help="with --follow: the directory of the textfile "
                                                          "collector, where " + TEXTFILE + " is kept")
    parser.add_argument("--poll", type=_poll, default=0.5, metavar="SECONDS",
                        help="with --follow: how often the log is looked at (default 0.5)")
    return parser


def _open_output(path):
    if path is None:
        return sys.stdout, None
    if os.path.isdir(path):
        raise UsageError("%s: is a directory" % path)
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        raise UsageError("cannot write %s: no such directory %s" % (path, folder))
    # A regular file is written beside it and renamed, so that a failure
    # leaves no half file; anything else (a device, a FIFO) is written as it is.
    replace = not os.path.exists(path) or os.path.isfile(path)
    temporary = os.path.join(folder, ".%s.%d.tmp" % (os.path.basename(path), os.getpid())) if replace else None
    try:
        return open(temporary or path, "w", encoding="utf-8", newline=""), temporary
    except OSError as e:
        raise UsageError("cannot write %s: %s" % (path, e.strerror or e))


def _main(argv):
    args = _parser().parse_args(argv)
    if args.follow is not None or args.textfile is not None:
        if args.follow is None or args.textfile is None:
            raise UsageError("--follow LOG and --textfile DIR go together")
        if args.logs or args.format or args.output or args.run or args.last:
            raise UsageError("--follow takes no other log, --format, --output, --run or --last")
        if not os.path.isdir(args.textfile):
            raise UsageError("%s: no such directory" % args.textfile)
        if os.path.isdir(args.follow):
            raise UsageError("%s: is a directory, not a log" % args.follow)
        return follow(args.follow, args.textfile, args.poll, args.label, args.date)
    if not args.logs:
        raise UsageError("give a LOG to export, or --follow LOG --textfile DIR")
    if args.format is None:
        raise UsageError("--format csv, jsonl or openmetrics is needed")
    for path in args.logs:
        if os.path.isdir(path):
            raise UsageError("%s: is a directory, not a log" % path)
        if not os.path.isfile(path):
            raise UsageError("%s: no such file" % path)
    out, temporary = _open_output(args.output)
    try:
        try:
            log = zelkperf_log.read_logs(args.logs, args.date)
        except OSError as e:
            raise UsageError("%s: %s" % (e.filename or "", e.strerror or e))
        if log.unreadable:
            _warn(skipped_warning(log))
        if args.run or args.last:
            number = len(log.runs) if args.last else args.run
            if number > len(log.runs) or number < 1:
                raise UsageError("--run %d: the log has %s" % (
                    number, "no run" if not log.runs else "one run" if len(log.runs) == 1
                    else "runs 1 to %d" % len(log.runs)))
            log = zelkperf_log.select_runs(log, {number})
        if args.format == "csv":
            write_csv(log, out)
        elif args.format == "jsonl":
            write_jsonl(log, out)
        else:
            write_openmetrics(log, out, args.label)
        out.flush()
        if args.output is not None:
            out.close()
        if temporary is not None:
            os.replace(temporary, args.output)
            temporary = None
    except OSError as e:
        if isinstance(e, BrokenPipeError):
            raise
        raise ExportError("cannot write %s: %s" % (args.output or "standard output", e.strerror or e))
    finally:
        if args.output is not None and not out.closed:
            try:
                out.close()
            except OSError:
                pass
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass
    return 0


def _quiet_stdout():
    """After the reader of standard output has gone, nothing more is written
    there (not even the interpreter's flush at exit)."""
    try:
        fd = sys.stdout.fileno()
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, fd)
        os.close(devnull)
    except (AttributeError, OSError, ValueError):
        pass


def main(argv=None):
    """The program: a status, and at most one line on standard error for
    whatever stopped it."""
    try:
        return _main(argv)
    except SystemExit as e:  # --help
        return e.code if isinstance(e.code, int) else 0
    except UsageError as e:
        message, status = str(e), 2
    except ExportError as e:
        message, status = str(e), 1
    except BrokenPipeError:
        _quiet_stdout()
        message, status = "standard output was closed", 1
    except KeyboardInterrupt:
        message, status = "interrupted", 130
    except MemoryError:
        message, status = "out of memory", 1
    except Exception as e:  # no traceback for a user, but what went wrong
        message, status = "failed: %s: %s" % (type(e).__name__, e), 1
    try:
        sys.stderr.write("%s: %s\n" % (PROG, message.splitlines()[0] if message else "failed"))
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    return status


if __name__ == "__main__":
    sys.exit(main())
