"""zelkperf-export: its formats read back with Python's csv and json modules,
and its metrics in a real Prometheus, promtool and node_exporter, each started
here on 127.0.0.1 and stopped at the end of its test."""

import csv
import datetime as dt
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import logtext
import zelkperf_export as ze
import zelkperf_log as zl

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXPORT = os.path.join(ROOT, "tools", "plot", "zelkperf-export")
GIB, MIB = 2**30, 2**20
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
# Recent enough for Prometheus' retention, whole seconds for its steps.
NOW = dt.datetime.now().replace(microsecond=0) - dt.timedelta(minutes=30)


MAINS = ((7001, "game.exe"), (7003, "tool"), (7002, "tool"))


def start_records(start, pids=MAINS):
    """Init, Configure, the main processes that Start adds, Start."""
    out = [logtext.record(start, "perfCollect init with kPrintPerTimes=3, kPerCollectorMs=1000"),
           logtext.record(start, "PerfCollector configured: print_interval_times=3, collection_interval_ms=1000")]
    out += [logtext.record(start, "Added main process: PID=%d, Name=%s" % p) for p in sorted(pids)]
    out.append(logtext.record(start, "PerfCollector Start"))
    return "".join(out)


def run_log(start, reports, pids=MAINS):
    """Start's records, the reports given as lists of tick lines (one second
    apart from start), the clean-up after the first, Stop."""
    out = [start_records(start, pids)]
    second = 0
    for k, lines in enumerate(reports):
        second += len(lines)
        when = start + dt.timedelta(seconds=second, milliseconds=500)
        out.append(logtext.report(when, lines))
        if k == 0:
            out.append(logtext.record(when, "Child process PID=7100 (helper) no longer exists"))
            out.append(logtext.record(when, "Process cleanup completed: removed 0 main processes and 1 child processes"))
    out.append(logtext.record(start + dt.timedelta(seconds=second + 1), "PerfCollector Stop"))
    return "".join(out)


def clock(when):
    return when.strftime("%H:%M:%S.") + "%03d" % (when.microsecond // 1000)


def sample_lines(start):
    """Tick lines with every kind of segment, one second apart."""
    t = [start + dt.timedelta(seconds=s) for s in range(1, 7)]
    return [
        [clock(t[0]) + " CPU[05,12,00,100 T:29%] NV[37,00,5120M] game.exe[23.4%,31.0%] tool[ 0.5%] tool[ 1.5%]"
         " MEM[7.9/15.9G 49.7%] DISK[R:0.0MB/s W:1.2MB/s]",
         clock(t[1]) + " CPU[-]  Proc[NoData] MEM[8.0/15.9G 50.3%] DISK[R:10.5MB/s W:0.0MB/s]",
         clock(t[2]) + " CPU[50,50,50,50 T:50%] NV[01,02,4096M] game.exe[99.9%] MEM[8.1/15.9G 50.9%]"],
        [clock(t[3]) + " CPU[01,02,03,04 T: 2%] NV[00,00,5000M] game.exe[ 2.5%,nan%] tool[ 0.0%]"
         " MEM[9.0/15.9G 56.6%] DISK[R:123.4MB/s W:5.6MB/s]",
         clock(t[4]) + " CPU[10,20,30,40 T:25%] game.exe[12.0%] MEM[9.1/15.9G 57.2%] DISK[R:0.1MB/s W:0.2MB/s]",
         clock(t[5]) + " CPU[11,21,31,41 T:26%] NV[05,06,5001M] game.exe[13.0%,14.0%] tool[ 7.0%] tool[ 8.0%]"
         " MEM[9.2/15.9G 57.9%] DISK[R:0.3MB/s W:0.4MB/s]"],
    ]


def expected_figures(tick, pids):
    """The figures a tick line holds, as (metric, labels, value text), written
    from the line's own segments."""
    out = set()
    if tick.cpu:
        for i, v in enumerate(tick.cpu):
            out.add(("processor_load_percent", (("processor", str(i)),), str(v)))
        out.add(("processor_mean_load_percent", (), str(tick.cpu_mean)))
    for k, (tag, load, dec, free) in enumerate(tick.gpus):
        labels = (("adapter", str(k)), ("vendor", tag))
        out.add(("adapter_3d_load_percent", labels, str(load)))
        out.add(("adapter_video_decode_load_percent", labels, str(dec)))
        out.add(("adapter_free_memory_mib", labels, str(free)))
    for (name, cpu, gpu), pid in zip(tick.procs, pids):
        labels = (("process", name), ("pid", "" if pid is None else str(pid)))
        out.add(("process_cpu_percent", labels, repr(cpu)))
        if gpu is not None:
            out.add(("process_gpu_3d_percent", labels, repr(gpu)))
    if tick.mem:
        for metric, v in zip(("memory_used_gib", "memory_total_gib", "memory_used_percent"), tick.mem):
            out.add((metric, (), repr(v)))
    if tick.disk:
        for metric, v in zip(("disk_read_mib_per_second", "disk_write_mib_per_second"), tick.disk):
            out.add((metric, (), repr(v)))
    return out


class TempDir:
    def __enter__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="zelk-export-")
        self.path = self._dir.name
        return self

    def __exit__(self, *exc):
        self._dir.cleanup()

    def write(self, name, text):
        path = os.path.join(self.path, name)
        with open(path, "w", newline="", encoding="utf-8") as f:
            f.write(text)
        return path


def export(args, stdout=subprocess.PIPE):
    return subprocess.run([sys.executable, EXPORT] + args, stdout=stdout, stderr=subprocess.PIPE, text=True,
                          timeout=60)


def await_condition(what, check, timeout=30.0):
    """check() until it gives something other than None, or fail after timeout."""
    end = time.monotonic() + timeout
    delay = 0.01
    while True:
        result = check()
        if result is not None:
            return result
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(delay)
        delay = min(delay * 2, 0.2)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.read().decode()
    except OSError:
        return None


class Server:
    """A server program on 127.0.0.1, stopped (and waited for) at the end."""

    def __init__(self, command, ready_url, log_path):
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT)
        self.ready_url = ready_url

    def __enter__(self):
        def ready():
            if self.process.poll() is not None:
                raise AssertionError("%s ended with %d" % (self.process.args[0], self.process.returncode))
            return http_get(self.ready_url)
        await_condition(self.process.args[0] + " to listen", ready, timeout=60)
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def program(name):
    path = shutil.which(name) or shutil.which(name, path="/usr/bin:/usr/sbin")
    if path is None:
        raise AssertionError("%s is missing: scripts/setup installs it" % name)
    return path


class FormatsTest(unittest.TestCase):
    """CSV and JSON Lines read back with Python's csv and json modules equal
    the reader's records; OpenMetrics gives base units exactly."""

    @classmethod
    def setUpClass(cls):
        cls.dir = TempDir().__enter__()
        cls.path = cls.dir.write("run.log", run_log(NOW, sample_lines(NOW)))
        cls.log = zl.read_logs([cls.path])

    @classmethod
    def tearDownClass(cls):
        cls.dir.__exit__()

    @staticmethod
    def _pids(names):
        # Start added game.exe as 7001 and two "tool"s as 7002 and 7003: a line
        # that prints both tools names them in PID order; one alone is not told.
        out = []
        tools = [i for i, n in enumerate(names) if n == "tool"]
        for i, n in enumerate(names):
            if n == "game.exe":
                out.append(7001)
            elif len(tools) == 2:
                out.append(7002 if i == tools[0] else 7003)
            else:
                out.append(None)
        return out

    def test_csv_rows_are_the_tick_lines_figures(self):
        result = export(["--format", "csv", self.path])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        rows = list(csv.DictReader(io.StringIO(result.stdout)))
        self.assertEqual(list(rows[0]), list(ze.CSV_COLUMNS))
        self.assertEqual(len(self.log.ticks), 6)
        by_time = {}
        for r in rows:
            self.assertEqual(r["run"], "1")
            when = dt.datetime.fromisoformat(r["time"])
            self.assertIsNotNone(when.utcoffset(), r["time"])
            labels = tuple((k, r[k]) for k in ("processor", "adapter", "vendor", "process", "pid") if r[k] != "")
            if "process" in dict(labels) and "pid" not in dict(labels):
                labels += (("pid", ""),)
            by_time.setdefault(when, set()).add((r["metric"], labels, r["value"]))
        for t in self.log.ticks:
            with self.subTest(line=t.text):
                self.assertEqual(by_time.pop(t.time.astimezone()), expected_figures(t, self._pids([p[0] for p in t.procs])))
        self.assertEqual(by_time, {})
        # Nothing invented: the tick without processor figures has none, the
        # one without a disk segment no disk rate.
        second, third = (self.log.ticks[1].time.astimezone().isoformat(timespec="milliseconds"),
                         self.log.ticks[2].time.astimezone().isoformat(timespec="milliseconds"))
        self.assertFalse([r for r in rows if r["time"] == second and r["metric"].startswith(("processor", "process"))])
        self.assertFalse([r for r in rows if r["time"] == third and r["metric"].startswith("disk")])
        # The log's precision: "nan%" stays nan, 123.4 MiB/s stays 123.4.
        values = {(r["metric"], r["value"]) for r in rows}
        self.assertIn(("process_gpu_3d_percent", "nan"), values)
        self.assertIn(("disk_read_mib_per_second", "123.4"), values)

    def test_jsonl_has_a_line_per_tick_and_per_event(self):
        result = export(["--format", "jsonl", self.path])
        self.assertEqual(result.returncode, 0, result.stderr)
        objects = [json.loads(line) for line in result.stdout.splitlines()]
        ticks = [o for o in objects if o["type"] == "tick"]
        events = [o for o in objects if o["type"] == "event"]
        self.assertEqual(len(objects), len(ticks) + len(events))
        times = [dt.datetime.fromisoformat(o["time"]) for o in objects]
        self.assertEqual(times, sorted(times))
        self.assertEqual(len(ticks), len(self.log.ticks))
        for o, t in zip(ticks, self.log.ticks):
            with self.subTest(line=t.text):
                self.assertEqual(dt.datetime.fromisoformat(o["time"]), t.time.astimezone())
                self.assertEqual((o["run"], o["host_pid"]), (1, logtext.PID))
                if t.cpu is None:
                    self.assertNotIn("processors", o)
                else:
                    self.assertEqual(o["processors"]["load_percent"], t.cpu)
                    self.assertEqual(o["processors"].get("mean_load_percent"), t.cpu_mean)
                self.assertEqual([(a["vendor"], a["load_3d_percent"], a["video_decode_percent"], a["free_memory_mib"])
                                  for a in o.get("adapters", [])], t.gpus)
                if t.proc_nodata:
                    self.assertIsNone(o["processes"])
                else:
                    gpu = [p.get("gpu_3d_percent", "absent") for p in o["processes"]]
                    self.assertEqual([(p["name"], p["cpu_percent"]) for p in o["processes"]],
                                     [(n, c) for n, c, _ in t.procs])
                    self.assertEqual(gpu, ["absent" if g is None else (None if g != g else g) for _, _, g in t.procs])
                    self.assertEqual([p.get("pid") for p in o["processes"]], self._pids([p[0] for p in t.procs]))
                self.assertEqual(tuple(o["memory"].values()) if "memory" in o else None, t.mem)
                self.assertEqual(tuple(o["disk"].values()) if "disk" in o else None, t.disk)
        self.assertEqual([(e["kind"], dt.datetime.fromisoformat(e["time"])) for e in events],
                         [(e.kind, e.time.astimezone()) for e in self.log.events])
        kinds = {e["kind"]: e for e in events}
        self.assertEqual((kinds["configure"]["print_interval_times"], kinds["configure"]["collection_interval_ms"]),
                         (3, 1000))
        self.assertEqual((kinds["child_ended"]["pid"], kinds["child_ended"]["name"]), (7100, "helper"))
        self.assertEqual((kinds["cleanup"]["removed_main_processes"], kinds["cleanup"]["removed_child_processes"]),
                         (0, 1))

    def test_memory_lists_are_events_of_their_own(self):
        when = NOW + dt.timedelta(seconds=2)
        text = (logtext.record(NOW, "PerfCollector Start")
                + logtext.report(when, [sample_lines(NOW)[0][0], "Top 2 Memory: big(900M)| small(12M)",
                                        "Monitored Memory: game.exe[120M|a.exe:30M]", " c.exe(5M)"]))
        with TempDir() as d:
            result = export(["--format", "jsonl", d.write("lists.log", text)])
        self.assertEqual(result.returncode, 0, result.stderr)
        lists = [json.loads(line) for line in result.stdout.splitlines() if '"memory_lists"' in line]
        self.assertEqual(len(lists), 1)
        self.assertEqual(lists[0]["top"], [{"name": "big", "private_mib": 900}, {"name": "small", "private_mib": 12}])
        self.assertEqual(lists[0]["monitored"], ["game.exe[120M|a.exe:30M]", "c.exe(5M)"])

    def test_openmetrics_gives_base_units_exactly(self):
        cases = [  # (figure as the report prints it, its scale, the exact text in base units)
            (7.9, GIB, "8482560409.6"), (15.9, GIB, "17072495001.6"), (0.0, GIB, "0"), (1.2, MIB, "1258291.2"),
            (123.4, MIB, "129394278.4"), (10.0, MIB, "10485760"), (5120, MIB, "5368709120"), (23.4, 1, "23.4"),
            (float("nan"), 1, "NaN"), (float("inf"), GIB, "+Inf"), (29, 1, "29"),
        ]
        for v, scale, text in cases:
            with self.subTest(value=v, scale=scale):
                self.assertEqual(ze.sample_value(v, scale), text)
                if text not in ("NaN", "+Inf"):
                    self.assertAlmostEqual(float(text), v * scale, delta=1e-6 * v * scale)

    def test_a_damaged_log_exports_what_it_can_read(self):
        lines = sample_lines(NOW)
        text = run_log(NOW, lines).replace(lines[1][1], lines[1][1][:30] + "garbled")
        with TempDir() as d:
            path = d.write("damaged.log", text + "[2026-01-0")
            result = export(["--format", "csv", path])
            plotted = zl.read_logs([path])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "zelkperf-export: warning: skipped 2 unreadable lines (the first: damaged.log "
                                        "line %d, not a tick line)\n" % plotted.unreadable[0].source[1])
        times = {r["time"] for r in csv.DictReader(io.StringIO(result.stdout))}
        self.assertEqual(times, {t.time.astimezone().isoformat(timespec="milliseconds") for t in plotted.ticks})
        self.assertEqual(len(times), 5)

    def test_runs_and_failures(self):
        later = NOW + dt.timedelta(seconds=20)
        two = run_log(NOW, sample_lines(NOW)[:1]) + run_log(later, sample_lines(later)[:1])
        with TempDir() as d:
            path = d.write("two.log", two)
            last = export(["--format", "csv", "--last", path])
            self.assertEqual(last.returncode, 0, last.stderr)
            self.assertEqual({r["run"] for r in csv.DictReader(io.StringIO(last.stdout))}, {"2"})
            out = os.path.join(d.path, "out.csv")
            written = export(["--format", "csv", "--run", "1", "-o", out, path])
            self.assertEqual((written.returncode, written.stdout), (0, ""))
            with open(out, newline="") as f:
                self.assertEqual({r["run"] for r in csv.DictReader(f)}, {"1"})
            self.assertEqual(sorted(os.listdir(d.path)), ["out.csv", "two.log"])  # no temporary file left
            cases = [  # (arguments, status, the message's start)
                (["--format", "csv", "--run", "3", path], 2, "--run 3: the log has runs 1 to 2"),
                ([path], 2, "--format csv, jsonl or openmetrics is needed"),
                (["--format", "xml", path], 2, "argument -f/--format: invalid choice"),
                (["--format", "csv", d.path], 2, "%s: is a directory, not a log" % d.path),
                (["--format", "csv", os.path.join(d.path, "none.log")], 2, "%s: no such file"
                 % os.path.join(d.path, "none.log")),
                (["--follow", path], 2, "--follow LOG and --textfile DIR go together"),
                (["--follow", path, "--textfile", os.path.join(d.path, "no")], 2, "%s: no such directory"
                 % os.path.join(d.path, "no")),
                (["--format", "openmetrics", "--label", "pid=1", path], 2, "argument --label: expected NAME=VALUE"),
                (["--format", "csv", "-o", "/dev/full", path], 1, "cannot write /dev/full"),
            ]
            for args, status, message in cases:
                with self.subTest(args=args):
                    r = export(args)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertTrue(r.stderr.startswith("zelkperf-export: " + message), r.stderr)
                    self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
            with open("/dev/full", "w") as full:
                r = export(["--format", "jsonl", path], stdout=full)
            self.assertEqual((r.returncode, r.stderr), (1, "zelkperf-export: cannot write standard output: "
                                                           "No space left on device\n"))


class PrometheusTest(unittest.TestCase):
    """promtool checks the text format and loads an exported run into a TSDB;
    a Prometheus server over that TSDB answers with the log's figures at the
    log's times."""

    def test_promtool_checks_the_textfile(self):
        with TempDir() as d:
            log = zl.read_logs([d.write("run.log", run_log(NOW, sample_lines(NOW)))])
        for t in log.ticks:
            text = ze.textfile_text(t, zl.main_process_pids(t.run, [p[0] for p in t.procs]), [("machine", "a")])
            r = subprocess.run([program("promtool"), "check", "metrics"], input=text, capture_output=True,
                               text=True, timeout=30)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""), text)

    def test_a_run_backfilled_into_prometheus(self):
        lines = sample_lines(NOW)
        with TempDir() as d:
            path = d.write("run.log", run_log(NOW, lines))
            om = os.path.join(d.path, "run.om")
            r = export(["--format", "openmetrics", "--label", "machine=test box", "-o", om, path])
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(om) as f:
                self.assertTrue(f.read().endswith("\n# EOF\n"))
            tsdb = os.path.join(d.path, "tsdb")
            r = subprocess.run([program("promtool"), "tsdb", "create-blocks-from", "openmetrics", om, tsdb],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            config = d.write("prometheus.yml", "global:\n  scrape_interval: 1h\n")
            port = free_port()
            command = [program("prometheus"), "--config.file=" + config, "--storage.tsdb.path=" + tsdb,
                       "--web.listen-address=127.0.0.1:%d" % port, "--storage.tsdb.retention.time=10y"]
            with Server(command, "http://127.0.0.1:%d/-/ready" % port, os.path.join(d.path, "prometheus.out")):
                log = zl.read_logs([path])
                t0, t1 = log.ticks[0].time.timestamp(), log.ticks[-1].time.timestamp()

                def query(expr):
                    q = urllib.parse.urlencode({"query": expr, "start": t0, "end": t1, "step": 1})
                    body = json.loads(http_get("http://127.0.0.1:%d/api/v1/query_range?%s" % (port, q)))
                    self.assertEqual(body["status"], "success", body)
                    self.assertEqual(len(body["data"]["result"]), 1, (expr, body))
                    self.assertEqual(body["data"]["result"][0]["metric"]["machine"], "test box")
                    return {float(ts): v for ts, v in body["data"]["result"][0]["values"]}

                cases = [  # (query, figure of a tick, or None where it has none)
                    ('zelkperf_processor_load_percent{processor="3"}', lambda t: t.cpu[3] if t.cpu else None),
                    ('zelkperf_process_cpu_percent{process="game.exe",pid="7001"}',
                     lambda t: t.procs[0][1] if t.procs else None),
                    ("zelkperf_memory_used_bytes", lambda t: t.mem[0] * GIB),
                    ("zelkperf_disk_read_bytes_per_second", lambda t: t.disk[0] * MIB if t.disk else None),
                ]
                for expr, figure in cases:
                    with self.subTest(query=expr):
                        got = query(expr)
                        for t in log.ticks:
                            want = figure(t)
                            if want is None:
                                # No sample at this tick: Prometheus' answer there is the
                                # previous tick's, never a 0 of its own.
                                self.assertNotEqual(got.get(t.time.timestamp()), "0")
                                continue
                            self.assertAlmostEqual(float(got[t.time.timestamp()]), want,
                                                   delta=abs(want) * 1e-12, msg=t.text)


class FollowTest(unittest.TestCase):
    """--follow --textfile under a node_exporter that has only its textfile
    collector: /metrics serves the last report's line, then the next one's,
    through a rotation and a host's restart."""

    def test_node_exporter_serves_the_latest_tick(self):
        with TempDir() as d:
            log_path = os.path.join(d.path, "host.log")
            textdir = os.path.join(d.path, "textfile")
            os.mkdir(textdir)
            port = free_port()
            command = [program("prometheus-node-exporter"), "--web.listen-address=127.0.0.1:%d" % port,
                       "--collector.disable-defaults", "--collector.textfile",
                       "--collector.textfile.directory=" + textdir]
            url = "http://127.0.0.1:%d/metrics" % port
            # The log does not exist yet: the follower waits for it.
            follower = subprocess.Popen([sys.executable, EXPORT, "--follow", log_path, "--textfile", textdir,
                                         "--poll", "0.02", "--label", "machine=a"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                with Server(command, url, os.path.join(d.path, "node_exporter.out")):
                    self.follow_through(log_path, url)
                follower.send_signal(signal.SIGINT)
                out, err = follower.communicate(timeout=20)
            finally:
                if follower.poll() is None:
                    follower.kill()
                    follower.wait()
            self.assertEqual((follower.returncode, out, err), (0, "", ""))
            self.assertEqual(os.listdir(textdir), [])  # the figures went with the program

    def follow_through(self, log_path, url):
        def append(text, path=log_path):
            with open(path, "a", newline="", encoding="utf-8") as f:
                f.write(text)

        def number(text):
            # node_exporter prints numbers its own way (8.4825604096e+09): compare them as numbers.
            return "NaN" if text == "NaN" else float(text)

        def served():
            body = http_get(url)
            if body is None:
                return None
            # and sorts the labels of a series: compare them as sets.
            series = [line.rsplit(" ", 1) for line in body.splitlines() if line.startswith("zelkperf_")]
            return {(name.split("{")[0], frozenset(LABEL.findall(name))): number(value) for name, value in series}

        def await_line(line, pids, pid=logtext.PID):
            """Waits until /metrics holds exactly this tick line's figures."""
            tick = zl.parse_tick_line(line)
            want = {}
            for metric, labels, value in expected_figures(tick, pids):
                m = ze._BY_NAME[metric]
                if m.scale != 1:
                    value = ze.sample_value(float(value) if "." in value else int(value), m.scale)
                elif value == "nan":
                    value = "NaN"
                want[(m.exposed, frozenset((("machine", "a"),) + labels))] = number(value)
            clock_series = ("zelkperf_tick_timestamp_seconds", frozenset([("machine", "a")]))

            def check():
                got = served()
                if got is None or clock_series not in got:
                    return None
                stamp = got.pop(clock_series)
                return stamp if got == want else None
            return await_condition("the figures of " + line, check)

        lines = sample_lines(NOW)
        # Init, Start and the first report: its last line is served, with the
        # time of that tick.
        append(start_records(NOW) + logtext.report(NOW + dt.timedelta(seconds=3, milliseconds=500), lines[0]))
        stamp = await_line(lines[0][-1], [7001])
        self.assertEqual(stamp, (NOW + dt.timedelta(seconds=3)).timestamp())
        # A report later, the next one's last line (both tools: PIDs in order).
        append(logtext.report(NOW + dt.timedelta(seconds=6, milliseconds=500), lines[1]))
        await_line(lines[1][-1], [7001, 7002, 7003])
        # The log rotates: renamed to .1, a new file begun.
        os.rename(log_path, log_path.replace(".log", ".1.log"))
        later = NOW + dt.timedelta(seconds=7)
        line = clock(later) + " CPU[07,08,09,10 T: 8%] game.exe[ 3.0%] MEM[9.3/15.9G 58.5%] DISK[R:1.0MB/s W:2.0MB/s]"
        append(logtext.report(later + dt.timedelta(milliseconds=500), [line]))
        await_line(line, [7001])
        # The host stops: its figures go. It starts again as another process.
        append(logtext.record(later + dt.timedelta(seconds=1), "PerfCollector Stop"))
        await_condition("no figures after Stop", lambda: True if served() == {} else None)
        again = later + dt.timedelta(seconds=5)
        restart = (logtext.record(again, "perfCollect init with kPrintPerTimes=1, kPerCollectorMs=1000")
                   + logtext.record(again, "Added main process: PID=8001, Name=game.exe")
                   + logtext.record(again, "PerfCollector Start")).replace("[%d][%d]" % (logtext.PID, logtext.PID),
                                                                            "[9000][9000]")
        line = clock(again + dt.timedelta(seconds=1)) + " CPU[01,01,01,01 T: 1%] game.exe[ 1.0%] MEM[2.0/15.9G 12.6%]"
        report = logtext.report(again + dt.timedelta(seconds=1, milliseconds=200), [line])
        append(restart + report.replace("[%d][%d]" % (logtext.PID, logtext.PID + 1), "[9000][9001]"))
        await_line(line, [8001])


class RotationTest(unittest.TestCase):
    """What the log got just before it was renamed is read from its new name."""

    def test_a_report_written_just_before_rotation_is_read_from_the_rotated_file(self):
        lines = sample_lines(NOW)
        with TempDir() as d:
            path = os.path.join(d.path, "host.log")
            follower = ze.Follower(path, d.path)
            self.assertFalse(follower.poll())  # no log yet
            with open(path, "w", newline="") as f:
                f.write(start_records(NOW) + logtext.report(NOW + dt.timedelta(seconds=3, milliseconds=500), lines[0]))
            self.assertTrue(follower.poll())
            # The next report, seen up to the middle of its last line; then its
            # end and the rotation, before the follower looks again.
            report = logtext.report(NOW + dt.timedelta(seconds=6, milliseconds=500), lines[1])
            with open(path, "a", newline="") as f:
                f.write(report[:-30])
            follower.poll()
            with open(path, "a", newline="") as f:
                f.write(report[-30:])
            os.rename(path, ze.rotated_name(path))
            self.assertEqual(ze.rotated_name(path), os.path.join(d.path, "host.1.log"))
            with open(path, "w", newline="") as f:
                f.write(logtext.record(NOW + dt.timedelta(seconds=7), "Drives: C:"))
            self.assertTrue(follower.poll())
            with open(os.path.join(d.path, ze.TEXTFILE)) as f:
                served = f.read()
            self.assertIn("zelkperf_tick_timestamp_seconds %s.000\n" % int((NOW + dt.timedelta(seconds=6)).timestamp()),
                          served)
            self.assertIn('zelkperf_process_cpu_percent{process="tool",pid="7003"} 8.0\n', served)
            self.assertFalse(follower.poll())  # nothing new: the file stays
            follower.close()
            self.assertEqual(sorted(os.listdir(d.path)), ["host.1.log", "host.log"])


@unittest.skipUnless(os.environ.get("ZELK_HOST_TOOL"), "ZELK_HOST_TOOL names the built host tool")
class RealRunTest(unittest.TestCase):
    """The host tool's own log exports, its main process named with its PID."""

    def test_a_host_run_exports_and_backfills(self):
        with TempDir() as d:
            subprocess.run([os.environ["ZELK_HOST_TOOL"], "--duration", "0.8", "--interval", "100", "--print", "3",
                            "--workload", "burn", "--log", "run.log"],
                           cwd=d.path, check=True, stdout=subprocess.DEVNULL, timeout=120)
            path = os.path.join(d.path, "run.log")
            log = zl.read_logs([path])
            self.assertEqual(log.unreadable, [])
            self.assertGreaterEqual(len(log.ticks), 3)
            r = export(["--format", "csv", path])
            self.assertEqual(r.returncode, 0, r.stderr)
            rows = list(csv.DictReader(io.StringIO(r.stdout)))
            host = {(row["process"], row["pid"]) for row in rows if row["metric"] == "process_cpu_percent"}
            self.assertEqual(host, {("zelkperf-host", str(log.runs[0].main_processes["zelkperf-host"][0]))})
            self.assertEqual(len({row["time"] for row in rows}), len(log.ticks))
            om = os.path.join(d.path, "run.om")
            self.assertEqual(export(["--format", "openmetrics", "-o", om, path]).returncode, 0)
            r = subprocess.run([program("promtool"), "tsdb", "create-blocks-from", "openmetrics", om,
                                os.path.join(d.path, "tsdb")], capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
