"""The plot tool's log reader, on crafted logs and on a real run of the host tool."""

import datetime as dt
import os
import re
import subprocess
import tempfile
import unittest

import logtext
import zelkperf_log as zl

DAY = dt.datetime(2026, 3, 14, 10, 0, 0)


class TempDir:
    def __enter__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="zelk-plot-")
        return self

    def __exit__(self, *exc):
        self._dir.cleanup()

    def write(self, name, text, newline=""):
        path = os.path.join(self._dir.name, name)
        with open(path, "w", newline=newline, encoding="utf-8") as f:
            f.write(text)
        return path

    @property
    def path(self):
        return self._dir.name


class TickLineTest(unittest.TestCase):
    # Lines as the collector prints them: every figure is read back exactly.
    GOOD = [
        # the four-processor example with an NVIDIA adapter and a 3D share
        ("14:03:07.512 CPU[05,12,00,100 T:29%] NV[37,00,5120M] game.exe[23.4%,31.0%] MEM[7.9/15.9G 49.7%]"
         " DISK[R:0.0MB/s W:1.2MB/s]",
         dict(cpu=[5, 12, 0, 100], cpu_mean=29, gpus=[("NV", 37, 0, 5120)], procs=[("game.exe", 23.4, 31.0)],
              mem=(7.9, 15.9, 49.7), disk=(0.0, 1.2))),
        # no processor figures that tick, no process figures
        ("00:00:00.000 CPU[-]  Proc[NoData] MEM[0.5/1.0G 50.0%] DISK[R:10.0MB/s W:0.0MB/s]",
         dict(cpu=[], cpu_mean=None, proc_nodata=True, procs=[], mem=(0.5, 1.0, 50.0))),
        # every adapter tag, two adapters with one tag, decode load, wide free memory
        ("23:59:59.999 CPU[02,03 T: 2%] IA[00,07,0M] AMD[99,100,16384M] GPU[01,02,3M] GPU[04,05,6M]"
         " a[ 2.5%] MEM[1.0/2.0G 50.0%] DISK[R:0.1MB/s W:0.2MB/s]",
         dict(cpu=[2, 3], cpu_mean=2,
              gpus=[("IA", 0, 7, 0), ("AMD", 99, 100, 16384), ("GPU", 1, 2, 3), ("GPU", 4, 5, 6)],
              procs=[("a", 2.5, None)])),
        # several main processes, names with spaces and brackets, sums above 100
        ("08:15:00.100 CPU[50 T:50%] my app[123.5%] x[y[ 0.0%, 9.9%] z[ 1.0%] MEM[3.0/4.0G 75.0%]"
         " DISK[R:0.0MB/s W:0.0MB/s]",
         dict(procs=[("my app", 123.5, None), ("x[y", 0.0, 9.9), ("z", 1.0, None)])),
        # GPU monitoring on but no adapter; no main process measured
        ("12:00:00.000 CPU[01 T: 1%] MEM[1.0/2.0G 50.0%] DISK[R:0.0MB/s W:0.0MB/s]",
         dict(gpus=[], procs=[], proc_nodata=False)),
        # a sampler that gave no memory or disk sample: the segment is absent
        ("12:00:00.000 CPU[01 T: 1%] Proc[NoData]", dict(mem=None, disk=None, proc_nodata=True)),
    ]
    # Lines that are not tick lines, or have a garbled segment.
    BAD = [
        "",
        "hello world",
        "12:00:00.000",
        "12:00:00.000 something else entirely",
        "12:00:00.000 CPU[0x,01 T: 1%] a[ 1.0%] MEM[1.0/2.0G 50.0%] DISK[R:0.0MB/s W:0.0MB/s]",
        "12:00:00.000 CPU[01,02 T: 1%] a[ 1.x%] b[ 2.0%] MEM[1.0/2.0G 50.0%] DISK[R:0.0MB/s W:0.0MB/s]",
        "12:00:00.000 CPU[01,02 T: 1%] a[ 1.0%] MEM[1.0/2.0G",  # torn in the memory segment
        "12:00:00.000 CPU[01,0",  # torn in the processor segment
        "25:00:00.000 CPU[01 T: 1%] Proc[NoData] MEM[1.0/2.0G 50.0%] DISK[R:0.0MB/s W:0.0MB/s]",
    ]

    def test_good_lines_read_back_every_figure(self):
        for line, expected in self.GOOD:
            with self.subTest(line=line):
                t = zl.parse_tick_line(line)
                self.assertIsNotNone(t)
                for field, value in expected.items():
                    self.assertEqual(getattr(t, field), value, field)
                self.assertEqual(zl.format_tick_line(t), line)

    def test_bad_lines_are_refused(self):
        for line in self.BAD:
            with self.subTest(line=line):
                self.assertIsNone(zl.parse_tick_line(line))

    def test_empty_processor_lists(self):
        t = zl.parse_tick_line("12:00:00.000 CPU[] Proc[NoData] MEM[1.0/2.0G 50.0%] DISK[R:0.0MB/s W:0.0MB/s]")
        self.assertEqual(t.cpu, [])
        self.assertIsNone(t.cpu_mean)


class LogFileTest(unittest.TestCase):
    def test_crlf_and_lf_record_ends_read_alike(self):
        with TempDir() as d:
            crlf = zl.read_logs([d.write("crlf.log", logtext.run_text(DAY, end="\r\n"))])
            lf = zl.read_logs([d.write("lf.log", logtext.run_text(DAY, end="\n"))])
        self.assertEqual(len(crlf.ticks), 6)
        self.assertEqual([t.text for t in crlf.ticks], [t.text for t in lf.ticks])
        self.assertEqual([t.time for t in crlf.ticks], [t.time for t in lf.ticks])
        self.assertEqual([e.kind for e in crlf.events], ["init", "configure", "start", "stop"])
        self.assertEqual([e.kind for e in lf.events], ["init", "configure", "start", "stop"])
        self.assertEqual(crlf.unreadable, [])
        self.assertEqual(lf.unreadable, [])

    def test_ticks_take_the_date_of_their_record(self):
        with TempDir() as d:
            log = zl.read_logs([d.write("x.log", logtext.run_text(DAY))])
        self.assertEqual(log.ticks[0].time, DAY + dt.timedelta(milliseconds=200))
        self.assertEqual([t.time for t in log.ticks], sorted(t.time for t in log.ticks))

    def test_a_report_across_midnight_keeps_its_ticks_in_order(self):
        midnight = dt.datetime(2026, 12, 31, 23, 59, 59, 500000)
        text = logtext.run_text(midnight, ticks=5, per_report=5, step_ms=300)
        with TempDir() as d:
            log = zl.read_logs([d.write("x.log", text)])
        times = [t.time for t in log.ticks]
        self.assertEqual(times[0], dt.datetime(2026, 12, 31, 23, 59, 59, 800000))
        self.assertEqual(times[-1], dt.datetime(2027, 1, 1, 0, 0, 1, 0))
        self.assertEqual(times, sorted(times))
        self.assertEqual([t.time.date() for t in log.ticks].count(dt.date(2026, 12, 31)), 1)

    def test_a_rotated_set_in_any_order_is_read_oldest_first_and_once(self):
        # Three consecutive stretches, as the rotating sink leaves them: x.2.log is the oldest.
        parts = [logtext.run_text(DAY + dt.timedelta(minutes=m), ticks=4, per_report=2) for m in (0, 1, 2)]
        with TempDir() as d:
            names = [d.write("x.2.log", parts[0]), d.write("x.1.log", parts[1]), d.write("x.log", parts[2])]
            # a copy of the middle file taken before its last report was written
            cut = parts[1].rindex("[2026")
            copy = d.write("copy-of-x.1.log", parts[1][:cut])
            expected = zl.read_logs(names[:1]).ticks + zl.read_logs(names[1:2]).ticks + zl.read_logs(names[2:]).ticks
            for order in ([names[2], names[0], names[1]], list(reversed(names)), names + [copy, names[0]]):
                with self.subTest(order=[os.path.basename(p) for p in order]):
                    log = zl.read_logs(order)
                    self.assertEqual([os.path.basename(p) for p in log.files if p != copy],
                                     ["x.2.log", "x.1.log", "x.log"])
                    self.assertEqual([t.text for t in log.ticks], [t.text for t in expected])
                    self.assertEqual([t.time for t in log.ticks], sorted(t.time for t in log.ticks))
                    self.assertEqual([e.kind for e in log.events].count("start"), 3)
                    self.assertEqual(log.unreadable, [])

    def test_garbage_is_skipped_and_counted(self):
        lines = [logtext.tick(DAY + dt.timedelta(seconds=i), cpu=(i, i)) for i in range(3)]
        garbled = lines[1].replace("CPU[01,01", "CPU[0?,01")
        text = (logtext.record(DAY, "PerfCollector Start")
                + "some other program wrote this\r\n"                      # foreign line
                + logtext.report(DAY + dt.timedelta(seconds=3), [lines[0], garbled, lines[2]])
                + logtext.record(DAY + dt.timedelta(seconds=4), "a message of a later version: read, not marked")
                + logtext.report(DAY + dt.timedelta(seconds=5), [lines[2].replace("00:02", "00:04")])[:-30])  # torn
        with TempDir() as d:
            log = zl.read_logs([d.write("x.log", text)])
        self.assertEqual([t.text for t in log.ticks], [lines[0], lines[2]])
        reasons = sorted(u.reason for u in log.unreadable)
        self.assertEqual(reasons, ["foreign line", "not a tick line", "torn line"])
        self.assertEqual([e.kind for e in log.events], ["start"])

    def test_lines_before_any_record_are_unreadable(self):
        text = "torn tail of a record\n" + logtext.run_text(DAY, ticks=2)
        with TempDir() as d:
            log = zl.read_logs([d.write("x.log", text)])
        self.assertEqual(len(log.ticks), 2)
        self.assertEqual([u.reason for u in log.unreadable], ["outside any record"])

    def test_events_and_memory_lists(self):
        ticks = [logtext.tick(DAY + dt.timedelta(seconds=1), procs=" host[ 1.0%]", mem=" MEM[15.0/16.0G 93.8%]")]
        body_lists = ["Top 10 Memory: big(900M)| host(120M)", "Monitored Memory: host[120M|a:30M]", " c(5M)"]
        text = (logtext.record(DAY, "PerfCollector configured: print_interval_times=1, collection_interval_ms=100")
                + logtext.record(DAY, "Added main process: PID=1, Name=host")
                + logtext.record(DAY, "PerfCollector Start")
                + logtext.report(DAY + dt.timedelta(seconds=2), ticks + body_lists)
                + logtext.record(DAY + dt.timedelta(seconds=2), "Child process PID=7 (a b) no longer exists")
                + logtext.record(DAY + dt.timedelta(seconds=2), "Main process PID=1 (host) no longer exists")
                + logtext.record(DAY + dt.timedelta(seconds=2),
                                 "Process cleanup completed: removed 1 main processes and 1 child processes")
                + logtext.record(DAY + dt.timedelta(seconds=3), "PerfCollector Stop"))
        with TempDir() as d:
            log = zl.read_logs([d.write("x.log", text)])
        self.assertEqual(log.unreadable, [])
        self.assertEqual([e.kind for e in log.events],
                         ["configure", "start", "memory_lists", "child_ended", "main_ended", "cleanup", "stop"])
        by_kind = {e.kind: e for e in log.events}
        self.assertEqual(by_kind["configure"].args, ("1", "100"))
        self.assertEqual(by_kind["child_ended"].args, ("7", "a b"))
        self.assertEqual(by_kind["cleanup"].args, ("1", "1"))
        self.assertEqual(by_kind["memory_lists"].args["top"], [("big", 900), ("host", 120)])
        self.assertEqual(by_kind["memory_lists"].args["monitored"], ["host[120M|a:30M]", "c(5M)"])
        self.assertEqual(len(log.ticks), 1)

    def test_series_and_summary(self):
        gpu = " NV[37,00,5120M] IA[05,10,100M]"
        lines = [logtext.tick(DAY + dt.timedelta(seconds=i), cpu=(10 * i, 0), gpu=gpu,
                              procs=" a[%4.1f%%,%4.1f%%] a[ 1.0%%]" % (i, 2 * i)) for i in range(1, 5)]
        lines.append(logtext.tick(DAY + dt.timedelta(seconds=5), cpu=None, procs=" Proc[NoData]"))
        with TempDir() as d:
            log = zl.read_logs([d.write("x.log", logtext.report(DAY + dt.timedelta(seconds=6), lines))])
        s = zl.series(log)
        self.assertEqual(s["cpu0"].values, [10, 20, 30, 40])
        self.assertEqual(s["cpu mean"].values, [5.0, 10.0, 15.0, 20.0])
        self.assertEqual(s["proc a cpu"].values, [1.0, 2.0, 3.0, 4.0])
        self.assertEqual(s["proc a gpu3d"].values, [2.0, 4.0, 6.0, 8.0])
        self.assertEqual(s["proc a#2 cpu"].values, [1.0] * 4)
        self.assertEqual(s["gpu0 NV 3d"].values, [37] * 4)
        self.assertEqual(s["gpu1 IA decode"].values, [10] * 4)
        self.assertEqual(s["gpu1 IA free"].values, [100] * 4)
        self.assertEqual(len(s["memory load"].values), 5)
        self.assertEqual(list(s)[:3], ["cpu mean", "cpu0", "cpu1"])
        rows = {r[0]: r for r in zl.summary_rows(s)}
        name, unit, count, lo, mean, p95, hi = rows["cpu0"]
        self.assertEqual((unit, count, lo, mean, hi), ("%", 4, 10, 25.0, 40))
        self.assertAlmostEqual(p95, 38.5)


def three_reports(start=DAY, per_report=3):
    """Start, three reports of three ticks a second apart, Stop; and the
    texts of the three report records."""
    head = (logtext.record(start, "perfCollect init with kPrintPerTimes=3, kPerCollectorMs=1000")
            + logtext.record(start, "PerfCollector Start"))
    reports = []
    for k in range(3):
        ticks = [logtext.tick(start + dt.timedelta(seconds=per_report * k + i + 0.5), cpu=(k, i))
                 for i in range(per_report)]
        reports.append(logtext.report(start + dt.timedelta(seconds=per_report * k + per_report - 0.2), ticks))
    tail = logtext.record(start + dt.timedelta(seconds=3 * per_report + 2), "PerfCollector Stop")
    return head, reports, tail


class DamagedHeaderTest(unittest.TestCase):
    # Ways the middle report's header line gets damaged. Each costs that report
    # and nothing else: the other ticks keep their times, none moves a day back.
    DAMAGES = [
        ("a digit of the date", lambda h: h.replace("2026-03-14", "2026-03-1?", 1)),
        ("the first character", lambda h: h[1:]),
        ("cut after the date", lambda h: h[:12]),
        ("the thread number", lambda h: h.replace("][%d][" % (logtext.PID + 1), "][%d\x00[" % (logtext.PID + 1))),
        ("all of it zeroed", lambda h: "\x00" * len(h)),
        ("replaced by foreign text", lambda h: "some other program wrote this"),
        ("a month that does not exist", lambda h: h.replace("2026-03-14", "2026-13-14", 1)),
    ]

    def test_a_damaged_header_costs_its_own_report_only(self):
        head, reports, tail = three_reports()
        with TempDir() as d:
            whole = zl.read_logs([d.write("whole.log", head + "".join(reports) + tail)])
            expected = [t for t in whole.ticks if t.cpu[0] != 1]
            self.assertEqual(len(expected), 6)
            for what, damage in self.DAMAGES:
                with self.subTest(damage=what):
                    header, body = reports[1].split("\n", 1)
                    text = head + reports[0] + damage(header) + "\n" + body + reports[2] + tail
                    log = zl.read_logs([d.write("x.log", text)])
                    self.assertEqual([(t.time, t.text) for t in log.ticks], [(t.time, t.text) for t in expected])
                    self.assertLessEqual((log.ticks[-1].time - log.ticks[0].time).total_seconds(), 10)
                    self.assertEqual([e.kind for e in log.events], ["init", "start", "stop"])
                    self.assertEqual(len(log.runs), 1)
                    self.assertGreaterEqual(len(log.unreadable), 3)

    def test_a_tick_is_never_placed_before_the_record_preceding_it(self):
        # The second report's header is lost altogether: its ticks follow the
        # first report's lines, later in the day than that record.
        head, reports, tail = three_reports()
        header, body = reports[1].split("\n", 1)
        with TempDir() as d:
            log = zl.read_logs([d.write("x.log", head + reports[0] + body + reports[2] + tail)])
        self.assertEqual([t.cpu[0] for t in log.ticks], [0, 0, 0, 2, 2, 2])
        self.assertEqual([u.reason for u in log.unreadable], ["a tick before the record preceding it"] * 3)

    def test_ticks_may_precede_a_start_or_configure_logged_while_the_worker_ran(self):
        # The worker takes its first tick before Start is logged, a host may
        # Configure while a window is being collected, and another process
        # may write to the same file meanwhile.
        ticks = [logtext.tick(DAY + dt.timedelta(seconds=i), cpu=(i, i)) for i in range(3)]
        text = (logtext.record(DAY - dt.timedelta(seconds=1),
                               "perfCollect init with kPrintPerTimes=3, kPerCollectorMs=1000")
                + logtext.record(DAY + dt.timedelta(milliseconds=5), "PerfCollector Start")
                + logtext.record(DAY + dt.timedelta(seconds=1, milliseconds=500),
                                 "PerfCollector configured: print_interval_times=3, collection_interval_ms=1000")
                + logtext.record(DAY + dt.timedelta(seconds=1, milliseconds=700), "GPU monitoring disabled")
                .replace("[%d][%d]" % (logtext.PID, logtext.PID), "[77][77]")
                + logtext.report(DAY + dt.timedelta(seconds=3), ticks))
        with TempDir() as d:
            log = zl.read_logs([d.write("x.log", text)])
        self.assertEqual([t.text for t in log.ticks], ticks)
        self.assertEqual(log.unreadable, [])


class RunTest(unittest.TestCase):
    def test_runs_are_told_apart(self):
        run = logtext.run_text
        cases = [
            # (what, text, ticks per run)
            ("one run", run(DAY, ticks=4), [4]),
            ("three runs appended", run(DAY, ticks=2) + run(DAY + dt.timedelta(minutes=1), ticks=3)
             + run(DAY + dt.timedelta(minutes=2), ticks=1), [2, 3, 1]),
            # a host that ended without Stop, then another process
            ("no Stop, another PID", run(DAY, ticks=2).rsplit("[2026", 1)[0]
             + run(DAY + dt.timedelta(minutes=1), ticks=3).replace("][%d][" % logtext.PID, "][77]["), [2, 3]),
            # one process that starts and stops twice
            ("Start twice in a process", run(DAY, ticks=2) + run(DAY + dt.timedelta(minutes=1), ticks=2)
             .split("\r\n", 2)[2], [2, 2]),
        ]
        with TempDir() as d:
            for what, text, counts in cases:
                with self.subTest(what):
                    log = zl.read_logs([d.write("x.log", text)])
                    self.assertEqual([r.ticks for r in log.runs], counts)
                    self.assertEqual([r.number for r in log.runs], list(range(1, len(counts) + 1)))
                    for r in log.runs:
                        one = zl.select_runs(log, {r.number})
                        self.assertEqual(len(one.ticks), r.ticks)
                        self.assertEqual((one.ticks[0].time, one.ticks[-1].time), (r.first, r.last))
                        self.assertEqual([e.kind for e in one.events if e.kind in ("start", "stop")][:1], ["start"])

    def test_two_processes_writing_one_file_at_once(self):
        a = logtext.run_text(DAY, ticks=4, per_report=2).split("\r\n")[:-1]
        b = logtext.run_text(DAY + dt.timedelta(milliseconds=50), ticks=4, per_report=2).replace(
            "][%d][" % logtext.PID, "][77][").split("\r\n")[:-1]
        mixed = [r for pair in zip(a, b) for r in pair]
        with TempDir() as d:
            log = zl.read_logs([d.write("x.log", "\r\n".join(mixed) + "\r\n")])
        self.assertEqual([(r.pid, r.ticks, r.started, r.stopped) for r in log.runs],
                         [(logtext.PID, 4, True, True), (77, 4, True, True)])
        self.assertEqual(log.unreadable, [])

    def test_a_run_split_by_rotation_is_one_run(self):
        text = logtext.run_text(DAY, ticks=9, per_report=3)
        cut = text.index("[2026", text.index("\n1") + 1)  # after the first report
        with TempDir() as d:
            log = zl.read_logs([d.write("x.log", text[cut:]), d.write("x.1.log", text[:cut])])
        self.assertEqual([r.ticks for r in log.runs], [9])
        self.assertEqual(log.unreadable, [])

    def test_a_run_keeps_the_messages_that_led_up_to_it(self):
        text = logtext.run_text(DAY, ticks=2) + logtext.run_text(DAY + dt.timedelta(minutes=1), ticks=2)
        with TempDir() as d:
            log = zl.read_logs([d.write("x.log", text)])
        second = zl.select_runs(log, {2})
        self.assertEqual([e.kind for e in second.events], ["init", "configure", "start", "stop"])
        self.assertTrue(all(e.time >= DAY + dt.timedelta(minutes=1) for e in second.events))


def callback_output(text):
    """What zelkperf-host prints: each message without the file header, and
    its own lines between them."""
    out = []
    for line in text.split("\r\n"):
        if line.startswith("[") and "][ZELKPERF_COLLECT]" in line:
            line = line.split("][ZELKPERF_COLLECT]", 1)[1]
        out.append(line)
    return "zelkperf-host: started zelk-burn child PID=12\n" + "\n".join(out)


class CallbackOutputTest(unittest.TestCase):
    def test_the_callback_output_reads_as_the_log(self):
        text = logtext.run_text(DAY, ticks=7) + logtext.run_text(DAY + dt.timedelta(minutes=1), ticks=2)
        with TempDir() as d:
            log = zl.read_logs([d.write("x.log", text)])
            printed = d.write("x.out", callback_output(text))
            os.utime(printed, (DAY.timestamp() + 3600, DAY.timestamp() + 3600))
            cb = zl.read_logs([printed])
        self.assertEqual([(t.time, t.text) for t in cb.ticks], [(t.time, t.text) for t in log.ticks])
        self.assertEqual([(e.time, e.kind) for e in cb.events], [(e.time, e.kind) for e in log.events])
        self.assertEqual([r.ticks for r in cb.runs], [7, 2])
        self.assertEqual(cb.unreadable, [])
        self.assertEqual(cb.host_lines, 1)

    def test_a_host_line_after_a_report_with_memory_lists(self):
        # Under memory pressure a report ends with the memory lists, and the
        # host may print a line of its own right after that message.
        lists = ["Top 10 Memory: big(900M)| host(120M)", "Monitored Memory: host[120M|a:30M]", " c(5M)"]
        text = (logtext.record(DAY, "PerfCollector Start")
                + logtext.report(DAY + dt.timedelta(seconds=2), [logtext.tick(DAY + dt.timedelta(seconds=1))] + lists)
                + logtext.record(DAY + dt.timedelta(seconds=3), "PerfCollector Stop"))
        printed = callback_output(text)
        stop = "[%d][%d][10:00:03.000]: PerfCollector Stop" % (logtext.PID, logtext.PID)
        at = printed.index(stop)
        printed = printed[:at] + "zelkperf-host: ended the tree child PID=7\n" + printed[at:]
        with TempDir() as d:
            cb = zl.read_logs([d.write("x.out", printed)], dt.date(2026, 3, 14))
        self.assertEqual([(u.text, u.reason) for u in cb.unreadable], [])
        self.assertEqual(cb.host_lines, 2)
        self.assertEqual([e.kind for e in cb.events], ["start", "memory_lists", "stop"])
        self.assertEqual(cb.events[1].args["monitored"], ["host[120M|a:30M]", "c(5M)"])
        self.assertEqual(len(cb.ticks), 1)

    def test_dates_of_callback_output(self):
        # Times of day only: the date comes from the file's time or is given,
        # and a clock that goes back past midnight moves to the next day.
        late = dt.datetime(2026, 12, 31, 23, 59, 58)
        text = callback_output(logtext.run_text(late, ticks=10, per_report=5, step_ms=400))
        with TempDir() as d:
            path = d.write("x.out", text)
            for what, mtime, first_date in [
                    ("modified just after", dt.datetime(2027, 1, 1, 0, 0, 5), None),
                    ("modified days later", dt.datetime(2027, 1, 5, 0, 0, 2), None),
                    ("the date given", dt.datetime(2030, 6, 1), dt.date(2026, 12, 31))]:
                with self.subTest(what):
                    os.utime(path, (mtime.timestamp(), mtime.timestamp()))
                    log = zl.read_logs([path], first_date)
                    times = [t.time for t in log.ticks]
                    self.assertEqual(len(times), 10)
                    shift = {"modified days later": dt.timedelta(days=4)}.get(what, dt.timedelta(0))
                    self.assertEqual(times[0], dt.datetime(2026, 12, 31, 23, 59, 58, 400000) + shift)
                    self.assertEqual(times[-1], dt.datetime(2027, 1, 1, 0, 0, 2) + shift)
                    self.assertEqual(times, sorted(times))


@unittest.skipUnless(os.environ.get("ZELK_HOST_TOOL"), "ZELK_HOST_TOOL names the built host tool")
class RealRunTest(unittest.TestCase):
    """The host tool's own log: every series holds exactly the tick lines' figures."""

    def test_every_series_holds_the_tick_lines_figures(self):
        with TempDir() as d:
            with open(os.path.join(d.path, "run.out"), "wb") as out:
                subprocess.run([os.environ["ZELK_HOST_TOOL"], "--duration", "2.5", "--interval", "100", "--print", "4",
                                "--workload", "burn,tree", "--end-tree-after", "1", "--log", "run.log"],
                               cwd=d.path, check=True, stdout=out, timeout=120)
            path = os.path.join(d.path, "run.log")
            log = zl.read_logs([path])
            printed = zl.read_logs([os.path.join(d.path, "run.out")])
            with open(path, "rb") as f:
                raw = f.read().decode()
        self.assertEqual(log.unreadable, [])
        # What the host printed from its callback holds the same ticks and events.
        self.assertEqual(printed.unreadable, [])
        self.assertEqual([(t.time, t.text) for t in printed.ticks], [(t.time, t.text) for t in log.ticks])
        self.assertEqual([(e.time, e.kind) for e in printed.events], [(e.time, e.kind) for e in log.events])
        self.assertEqual(len(log.runs), 1)
        # The tick lines, found without the reader: a time at the start of a line.
        lines = [line.rstrip("\r") for line in raw.split("\n") if re.match(r"\d\d:\d\d:\d\d\.\d{3} ", line)]
        self.assertGreaterEqual(len(lines), 4)
        self.assertEqual([t.text for t in log.ticks], lines)
        for t in log.ticks:
            self.assertEqual(zl.format_tick_line(t), t.text)
        s = zl.series(log)
        cpus = [[int(v) for v in re.search(r" CPU\[([\d,]+) T:", line).group(1).split(",")] for line in lines]
        for i in range(len(cpus[0])):
            self.assertEqual(s["cpu%d" % i].values, [c[i] for c in cpus])
        self.assertEqual(s["proc zelkperf-host cpu"].values,
                         [float(re.search(r" zelkperf-host\[ *([\d.]+)%\]", line).group(1)) for line in lines])
        mem = [re.search(r" MEM\[([\d.]+)/([\d.]+)G ([\d.]+)%\]", line).groups() for line in lines]
        self.assertEqual(s["memory load"].values, [float(m[2]) for m in mem])
        self.assertEqual(s["memory in use"].values, [float(m[0]) for m in mem])
        disk = [re.search(r" DISK\[R:([\d.]+)MB/s W:([\d.]+)MB/s\]", line).groups() for line in lines]
        self.assertEqual(s["disk read"].values, [float(r) for r, _ in disk])
        self.assertEqual(s["disk write"].values, [float(w) for _, w in disk])
        kinds = [e.kind for e in log.events]
        for kind in ("configure", "start", "child_ended", "cleanup", "stop"):
            self.assertIn(kind, kinds)
        times = [t.time for t in log.ticks]
        self.assertEqual(times, sorted(times))
        start = next(e.time for e in log.events if e.kind == "start")
        stop = next(e.time for e in log.events if e.kind == "stop")
        self.assertTrue(start - dt.timedelta(seconds=1) <= times[0] and times[-1] <= stop)


if __name__ == "__main__":
    unittest.main()
