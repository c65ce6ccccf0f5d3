"""zelkperf-plot as a program: the picture it writes, its messages and exit status."""

import contextlib
import datetime as dt
import io
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

import logtext
import zelkperf_log
import zelkperf_plot

DAY = dt.datetime(2026, 3, 14, 10, 0, 0)
LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "plot", "zelkperf-plot")


def png_size(path):
    """Width and height from the PNG signature and its IHDR chunk."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError("%s is not a PNG file" % path)
    return struct.unpack(">II", head[16:24])


def run(args):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = zelkperf_plot.main(args)
    return status, out.getvalue(), err.getvalue()


class PlotTestCase(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="zelk-plot-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", newline="", encoding="utf-8") as f:
            f.write(text)
        return path

    def path(self, name):
        return os.path.join(self.dir, name)

    def assertOneLineError(self, status, err, expected=None):
        self.assertNotEqual(status, 0)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.startswith("zelkperf-plot: "), err)
        self.assertNotIn("Traceback", err)
        if expected:
            self.assertIn(expected, err)


class PictureTest(PlotTestCase):
    def test_the_format_follows_the_name(self):
        log = self.write("run.log", logtext.run_text(DAY, ticks=8))
        for name, magic in (("a.png", b"\x89PNG"), ("b.svg", b"<?xml"), ("c.pdf", b"%PDF"), ("D.PNG", b"\x89PNG")):
            with self.subTest(name):
                status, out, err = run(["-o", self.path(name), "--no-summary", log])
                self.assertEqual(status, 0, err)
                with open(self.path(name), "rb") as f:
                    self.assertEqual(f.read(len(magic)), magic)
        for name in ("a.jpg", "picture", "a.png.txt"):
            with self.subTest(name):
                status, out, err = run(["-o", self.path(name), log])
                self.assertOneLineError(status, err, "must end in .png, .svg or .pdf")
                self.assertFalse(os.path.exists(self.path(name)))
        # --svg names the default picture; it cannot contradict -o.
        status, out, err = run(["--svg", "--no-summary", log])
        self.assertEqual(status, 0, err)
        self.assertTrue(os.path.isfile(self.path("run.svg")))
        status, out, err = run(["--svg", "-o", self.path("x.png"), log])
        self.assertOneLineError(status, err, "two formats")

    def test_sizes(self):
        log = self.write("run.log", logtext.run_text(DAY, ticks=8))
        for size in ("800x600", "1200x900", "640x480"):
            with self.subTest(size):
                status, out, err = run(["-o", self.path("a.png"), "--size", size, "--no-summary", log])
                self.assertEqual(status, 0, err)
                self.assertEqual(png_size(self.path("a.png")), tuple(int(v) for v in size.split("x")))
        # Absurd sizes are refused before any work.
        for size in ("0x0", "100x100", "99999x600", "800x", "x600", "abc", "-800x600", "800x600x2", "8000x100000",
                     "8001x600", "639x480", "800.5x600", "\u0668\u0660\u0660x600"):
            with self.subTest(size):
                status, out, err = run(["-o", self.path("b.png"), "--size", size, log])
                self.assertOneLineError(status, err, "--size")
                self.assertFalse(os.path.exists(self.path("b.png")))

    def test_a_picture_too_small_for_its_panels_is_refused(self):
        gpu = self.write("gpu.log", logtext.busy_text(DAY, ticks=20, processes=5, per_report=5, gpu=True))
        status, out, err = run(["-o", self.path("a.png"), "--size", "640x480", gpu])
        self.assertOneLineError(status, err, "too small for 8 panels")
        status, out, err = run(["-o", self.path("a.png"), "--size", "800x600", "--no-summary", gpu])
        self.assertEqual(status, 0, err)

    def test_default_picture_beside_the_newest_log(self):
        first = self.write("run.1.log", logtext.run_text(DAY, ticks=4))
        newest = self.write("run.log", logtext.run_text(DAY + dt.timedelta(minutes=1), ticks=4))
        status, out, err = run([newest, first])
        self.assertEqual(status, 0, err)
        self.assertEqual(png_size(self.path("run.png"))[0], 1600)
        self.assertIn("picture: " + self.path("run.png"), out)

    def test_summary_per_series(self):
        log = self.write("run.log", logtext.run_text(DAY, ticks=4))
        status, out, err = run(["-o", self.path("a.png"), log])
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("4 ticks from 2026-03-14 10:00:00.200 to 2026-03-14 10:00:00.800"))
        self.assertEqual(lines[1:3], ["1 run in the log:", "   run 1: 2026-03-14 10:00:00 to 10:00:00 (0.6 s), "
                                      "4 ticks, PID %d" % logtext.PID])
        rows = {line.rsplit(None, 4)[0]: line.split()[-4:] for line in lines[4:] if not line.startswith("picture")}
        # cpu1 reads 0, 3, 6, 9: min 0, mean 4.5, p95 8.55 (a double just below, printed 8.5), max 9
        self.assertEqual(rows["cpu1 %"], ["0.0", "4.5", "8.5", "9.0"])
        self.assertEqual(rows["memory load %"], ["49.7", "49.7", "49.7", "49.7"])
        self.assertEqual(rows["disk write MB/s"], ["1.2", "1.2", "1.2", "1.2"])

    def test_names_are_drawn_as_they_are(self):
        # Dollar signs would start matplotlib's math, and "\\frac" alone fails to draw.
        lines = [logtext.tick(DAY + dt.timedelta(seconds=i), procs=" $\\frac$[ 1.0%] a$b$c[ 2.0%]") for i in range(3)]
        text = (logtext.report(DAY + dt.timedelta(seconds=3), lines)
                + logtext.record(DAY + dt.timedelta(seconds=3), "Child process PID=7 ($\\frac$) no longer exists"))
        log = self.write("run.log", text)
        status, out, err = run(["-o", self.path("a.png"), "--no-summary", log])
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "")

    def test_unreadable_lines_make_one_warning(self):
        text = "junk\n" + logtext.run_text(DAY) + "more junk\n" + "12:00:00.000 CPU[0"
        log = self.write("run.log", text)
        status, out, err = run(["-o", self.path("a.png"), "--no-summary", log])
        self.assertEqual(status, 0, err)
        self.assertEqual(err.count("\n"), 1)
        self.assertIn("warning: skipped 3 unreadable lines", err)


class RunChoiceTest(PlotTestCase):
    def setUp(self):
        super().setUp()
        self.log = self.write("x.log", "".join(logtext.run_text(DAY + dt.timedelta(minutes=k), ticks=2 + k)
                                               for k in range(3)))

    def test_every_run_is_listed_and_one_can_be_drawn(self):
        for args, ticks, marked in (([], 2 + 3 + 4, None), (["--run", "2"], 3, 2), (["--last"], 4, 3),
                                    (["--run", "1"], 2, 1)):
            with self.subTest(args=args):
                status, out, err = run(["-o", self.path("a.png")] + args + [self.log])
                self.assertEqual(status, 0, err)
                lines = out.splitlines()
                self.assertTrue(lines[0].startswith("%d ticks from" % ticks), lines[0])
                self.assertTrue(lines[1].startswith("3 runs in the log"))
                runs = lines[2:5]
                self.assertEqual([re.match(r" (.) run (\d):", r).groups() for r in runs],
                                 [("*" if marked == k else " ", str(k)) for k in (1, 2, 3)])
                self.assertIn(", %d ticks, PID" % (2 + 1), runs[1])

    def test_a_run_that_is_not_there(self):
        for args in (["--run", "4"], ["--run", "0"], ["--run", "-1"], ["--run", "x"], ["--run", "1", "--last"]):
            with self.subTest(args=args):
                status, out, err = run(["-o", self.path("a.png")] + args + [self.log])
                self.assertOneLineError(status, err)
                self.assertFalse(os.path.exists(self.path("a.png")))
        status, out, err = run(["--run", "4", self.log])
        self.assertIn("runs 1 to 3", err)

    def test_the_newest_run_without_ticks_is_not_an_older_one(self):
        # A host that failed before its first tick: --last has nothing to draw.
        with open(self.log, "a", newline="") as f:
            f.write(logtext.record(DAY + dt.timedelta(hours=1), "GPU monitoring disabled").replace(
                "[%d]" % logtext.PID, "[99]", 1))
        status, out, err = run(["-o", self.path("a.png"), "--last", self.log])
        self.assertOneLineError(status, err, "run 4 of")
        self.assertEqual(status, 1)
        status, out, err = run(["-o", self.path("a.png"), self.log])
        self.assertEqual(status, 0, err)
        self.assertIn("   run 4: 2026-03-14 11:00:00, no ticks, PID 99\n", out)


class FailureTest(PlotTestCase):
    def test_each_failure_is_one_line_and_a_status(self):
        log = self.write("run.log", logtext.run_text(DAY))
        empty = self.write("empty.log", logtext.record(DAY, "PerfCollector Start")
                           + logtext.record(DAY, "PerfCollector Stop"))
        os.mkdir(self.path("dir.png"))
        os.symlink("/dev/full", self.path("full.png"))  # a device that is always full: writing fails
        cases = [
            # (what, arguments, status, words)
            ("a directory as the log", [self.dir], 2, "is a directory"),
            ("a missing log", [self.path("missing.log")], 2, "no such file"),
            ("a log without ticks", ["-o", self.path("a.png"), empty], 1, "no tick line"),
            ("a directory as the picture", ["-o", self.path("dir.png"), log], 2, "is a directory"),
            ("a picture in a missing directory", ["-o", self.path("no/a.png"), log], 2, "no such directory"),
            ("a picture that cannot be written", ["-o", self.path("full.png"), log], 1, "cannot write"),
            ("an unknown option", ["--colour", log], 2, "--colour"),
            ("no log at all", [], 2, None),
            ("a bad date", ["--date", "2026-02-30", log], 2, "--date"),
        ]
        for what, args, status, words in cases:
            with self.subTest(what):
                got, out, err = run(args)
                self.assertEqual(got, status, err)
                self.assertOneLineError(got, err, words)

    def test_without_matplotlib(self):
        log = self.write("run.log", logtext.run_text(DAY))
        hidden = {name: None for name in ("matplotlib", "matplotlib.pyplot", "numpy")}
        with mock.patch.dict(sys.modules, hidden):
            status, out, err = run(["-o", self.path("a.png"), log])
        self.assertOneLineError(status, err, "python3-matplotlib")
        self.assertEqual(out, "")
        self.assertFalse(os.path.exists(self.path("a.png")))

    def test_a_closed_standard_output(self):
        # The reader has gone before the first line is written.
        log = self.write("run.log", logtext.run_text(DAY))
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            p = subprocess.run([sys.executable, LAUNCHER, "-o", self.path("a.png"), log], stdout=write_end,
                               stderr=subprocess.PIPE, timeout=120)
        finally:
            os.close(write_end)
        err = p.stderr.decode()
        self.assertOneLineError(p.returncode, err, "standard output was closed")
        self.assertTrue(os.path.isfile(self.path("a.png")))

    def test_a_standard_output_that_takes_nothing(self):
        # Started with standard output closed (>&-), or on a device that is
        # always full: a sentence about that, and the picture is there.
        log = self.write("run.log", logtext.run_text(DAY))
        cases = [
            ("closed", dict(preexec_fn=lambda: os.close(1)), "standard output is closed"),
            ("full", dict(stdout=open("/dev/full", "wb")), "standard output is full"),
        ]
        for what, redirect, words in cases:
            with self.subTest(what):
                picture = self.path("%s.png" % what)
                try:
                    p = subprocess.run([sys.executable, LAUNCHER, "-o", picture, log], stderr=subprocess.PIPE,
                                       timeout=120, **redirect)
                finally:
                    if "stdout" in redirect:
                        redirect["stdout"].close()
                err = p.stderr.decode()
                self.assertOneLineError(p.returncode, err, words)
                self.assertIn("the picture is %s" % picture, err)
                self.assertNotIn("Error", err)
                self.assertTrue(os.path.isfile(picture))

    def test_help_goes_to_standard_output(self):
        p = subprocess.run([sys.executable, LAUNCHER, "--help"], capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"--last", p.stdout)
        self.assertEqual(p.stderr, b"")


class RotatedSetTest(PlotTestCase):
    def test_a_missing_part_in_the_middle_is_named(self):
        # Each file one whole run, a day apart; x.3.log is the oldest.
        for n in (4, 3, 2, 1, 0):
            self.write("x.%d.log" % n if n else "x.log", logtext.run_text(DAY + dt.timedelta(days=4 - n)))
        cases = [
            # (given, the missing files the warning names, or None for no warning)
            (["x.log", "x.1.log", "x.3.log"], "x.2.log is not given"),
            (["x.4.log", "x.log"], "x.1.log, x.2.log, x.3.log are not given"),
            (["x.log", "x.1.log", "x.2.log"], None),
            (["x.2.log", "x.1.log"], None),  # the newest left out: no gap inside what is drawn
            (["x.3.log"], None),
        ]
        for given, words in cases:
            with self.subTest(given):
                status, out, err = run(["--no-summary", "-o", self.path("a.png")] + [self.path(g) for g in given])
                self.assertEqual(status, 0, err)
                warnings = [line for line in err.splitlines() if "is missing" in line]
                if words is None:
                    self.assertEqual(warnings, [], err)
                else:
                    self.assertEqual(len(warnings), 1, err)
                    self.assertIn("zelkperf-plot: warning: part of the rotated log x.log is missing: " + words,
                                  warnings[0])


class LegibilityTest(PlotTestCase):
    """What a reader relies on, checked in the figure before it is saved."""

    def figure(self, text, size=None, name="x.log"):
        log = zelkperf_log.read_logs([self.write(name, text)])
        fig, plt = zelkperf_plot.build_figure(log, zelkperf_log.series(log), size, "title")
        self.addCleanup(plt.close, fig)
        fig.canvas.draw()
        return fig

    def texts(self, fig):
        """The texts drawn: titles, axis and tick labels in view, legends, notes."""
        renderer = fig.canvas.get_renderer()
        found = list(fig.texts)
        for ax in fig.axes:
            found += [ax.title, ax._left_title, ax._right_title, ax.xaxis.label, ax.yaxis.label] + list(ax.texts)
            for axis in (ax.xaxis, ax.yaxis):
                lo, hi = sorted(axis.get_view_interval())
                for tick, loc in zip(axis.get_major_ticks(), axis.get_majorticklocs()):
                    if lo - 1e-9 <= loc <= hi + 1e-9:
                        found += [tick.label1, tick.label2]
            if ax.get_legend() is not None:
                found += ax.get_legend().get_texts()
        return [(t.get_text(), t.get_window_extent(renderer)) for t in found
                if t.get_visible() and t.get_text().strip()]

    LOGS = {
        "a host run": lambda: logtext.run_text(DAY, ticks=10),
        "one tick": lambda: logtext.report(DAY, [logtext.tick(DAY - dt.timedelta(seconds=1))]),
        "158 processes and 2,500 events": lambda: logtext.busy_text(DAY, ticks=600, per_report=10,
                                                                    events_per_report=40),
        "GPU adapters": lambda: logtext.busy_text(DAY, ticks=100, processes=12, per_report=10, gpu=True),
    }

    def test_no_text_runs_into_another_or_off_the_picture(self):
        for what, text in self.LOGS.items():
            for size in (None, (800, 600), (640, 480)):
                if size == (640, 480) and what == "GPU adapters":
                    continue  # too small for eight panels
                with self.subTest(log=what, size=size):
                    fig = self.figure(text(), size)
                    width, height = fig.canvas.get_width_height()
                    boxes = [(s, b) for s, b in self.texts(fig)]
                    self.assertGreater(len(boxes), 10)
                    for s, b in boxes:
                        self.assertTrue(b.x0 >= -0.5 and b.y0 >= -0.5 and b.x1 <= width + 0.5
                                        and b.y1 <= height + 0.5, "%r at %s is off the picture" % (s, b))
                    for i, (s, a) in enumerate(boxes):
                        for r, b in boxes[i + 1:]:
                            overlap = min(a.x1, b.x1) - max(a.x0, b.x0), min(a.y1, b.y1) - max(a.y0, b.y0)
                            self.assertFalse(overlap[0] > 1 and overlap[1] > 1, "%r runs into %r" % (s, r))

    def data_axes(self, fig):
        return {ax.get_title(loc="left"): ax for ax in fig.axes if ax.get_title(loc="left")}

    def test_legends_beside_the_data_and_one_quantity_per_axis(self):
        for what, text in self.LOGS.items():
            with self.subTest(log=what):
                fig = self.figure(text(), (800, 600))
                renderer = fig.canvas.get_renderer()
                panels = self.data_axes(fig)
                for title, ax in panels.items():
                    legend = ax.get_legend()
                    if legend is not None:
                        self.assertGreaterEqual(legend.get_window_extent(renderer).x0,
                                                ax.get_window_extent(renderer).x1, title)
                # No second y axis over a panel: no two axes share a rectangle.
                boxes = [tuple(round(v, 4) for v in ax.get_position().bounds) for ax in fig.axes]
                self.assertEqual(len(boxes), len(set(boxes)))
                units = {t.split(",")[0]: ax.get_ylabel() for t, ax in panels.items()}
                self.assertEqual(units["disk throughput of all disks"], "MiB/s")
                self.assertEqual(units["memory in use"], "GiB")
                bottom = min(panels.values(), key=lambda ax: ax.get_position().y0)
                self.assertRegex(bottom.get_xlabel(), r"^local time, UTC[+-]\d\d:\d\d")

    def test_an_adapter_without_dedicated_memory_has_no_free_memory_line(self):
        # An integrated adapter's free dedicated memory is 0 MiB on every tick
        # (the collector's figures on the i915_igpu fixture machine, whose README
        # derives them): a line at 0 would read as a full GPU. The panel's title
        # names it instead.
        def run(segment):
            ticks = [logtext.tick(DAY + dt.timedelta(seconds=i), gpu=segment(i)) for i in range(6)]
            return logtext.report(DAY + dt.timedelta(seconds=6), ticks)

        fig = self.figure(run(lambda i: " NV[40,05,%dM] IA[10,00,0M]" % (4000 - 10 * i)))
        free = self.data_axes(fig)["GPU free dedicated memory, MiB; shared memory only: gpu1 IA"]
        self.assertEqual([ln.get_label() for ln in free.get_lines()], ["gpu0 NV"])
        self.assertNotIn(0.0, [float(y) for y in free.get_lines()[0].get_ydata()])
        self.assertEqual([t.get_text() for t in free.get_legend().get_texts()], ["gpu0 NV"])
        # Only the integrated adapter: no free-memory panel at all, the load panel stays.
        titles = self.data_axes(self.figure(run(lambda i: " IA[10,00,0M]"))).keys()
        self.assertIn("GPU engine load, %: 3D (solid), video decode (dotted)", titles)
        self.assertNotIn("GPU free dedicated memory, MiB", titles)

    def test_the_busiest_processes_by_name_and_the_rest_as_others(self):
        fig = self.figure(logtext.busy_text(DAY, ticks=200, per_report=10))
        ax = next(a for t, a in self.data_axes(fig).items() if t.startswith("processor use"))
        labels = [t.get_text() for t in ax.get_legend().get_texts()]
        self.assertEqual(labels[:5], ["all processors", "render", "compile job", "indexer", "db"])
        others = re.fullmatch(r"others \((\d+)\)", labels[-1])
        self.assertIsNotNone(others, labels)
        self.assertEqual(len(labels) - 2 + int(others.group(1)), 158)
        self.assertEqual(len(set(line.get_color() for line in ax.get_lines())), len(ax.get_lines()))

    def test_lines_break_between_runs(self):
        # Two runs a tick apart: no line joins the last tick of one to the first of the next.
        text = logtext.run_text(DAY, ticks=4, step_ms=200) + logtext.run_text(DAY + dt.timedelta(seconds=2), ticks=4,
                                                                            step_ms=200)
        fig = self.figure(text)
        memory = next(a for t, a in self.data_axes(fig).items() if t.startswith("memory"))
        (line,) = memory.get_lines()
        y = line.get_ydata()
        self.assertEqual(len(y), 9)
        self.assertTrue(y[4] != y[4], y)  # NaN between the runs

    def test_dense_events_are_grouped_on_their_strip(self):
        counts = {}
        for per_report in (2, 200):
            fig = self.figure(logtext.busy_text(DAY, ticks=400, processes=3, per_report=10,
                                                events_per_report=per_report))
            strip = max(fig.axes, key=lambda ax: ax.get_position().y1)
            self.assertEqual([t.get_text() for t in strip.get_yticklabels()], ["Start/Stop", "ended", "clean-up"])
            counts[per_report] = len(strip.patches) + len(strip.collections) + len(strip.texts)
            # The other panels hold their figures only: no event lines across them.
            for ax in fig.axes:
                if ax is not strip and ax.get_title(loc="left").startswith("disk"):
                    self.assertEqual(len(ax.get_lines()), 2)
        # 7,960 ended processes instead of 40: the marks grow with the room, not with the events.
        self.assertLess(counts[200], 7960 / 5)
        self.assertLess(counts[2], 3 * 40)

    def test_the_time_axis_reads_clock_times(self):
        for what, text, pattern in (
                ("seconds", logtext.run_text(DAY, ticks=4, per_report=2, step_ms=1000), r"\d\d:\d\d:\d\d"),
                ("tenths", logtext.run_text(DAY, ticks=8, per_report=4, step_ms=100), r"\d\d:\d\d:\d\d\.\d"),
                ("hours", logtext.busy_text(DAY, ticks=400, processes=2, step_ms=30000), r"\d\d:\d\d"),
                ("past midnight", logtext.busy_text(DAY.replace(hour=23), ticks=300, processes=2, step_ms=30000),
                 r"(\d\d \w{3} )?\d\d:\d\d")):
            with self.subTest(what):
                fig = self.figure(text)
                bottom = min((ax for ax in fig.axes if ax.get_title(loc="left")), key=lambda ax: ax.get_position().y0)
                labels = [t.get_text() for t in bottom.get_xticklabels() if t.get_text()]
                self.assertGreaterEqual(len(labels), 3, labels)
                for label in labels:
                    self.assertRegex(label, "^%s$" % pattern)
                if what == "past midnight":
                    self.assertEqual(len([lb for lb in labels if " " in lb]), 2, labels)



@unittest.skipUnless(os.path.isdir("/usr/share/zoneinfo/Europe"), "needs the zone database (tzdata)")
class ZoneTest(unittest.TestCase):
    def test_the_zone_of_a_local_time(self):
        cases = [
            ("UTC", dt.datetime(2026, 1, 15, 12), "UTC+00:00"),
            ("Europe/Berlin", dt.datetime(2026, 1, 15, 12), "UTC+01:00 (CET)"),
            ("Europe/Berlin", dt.datetime(2026, 7, 15, 12), "UTC+02:00 (CEST)"),
            ("Asia/Kolkata", dt.datetime(2026, 7, 15, 12), "UTC+05:30 (IST)"),
            ("America/St_Johns", dt.datetime(2026, 1, 15, 12), "UTC-03:30 (NST)"),
            ("America/Sao_Paulo", dt.datetime(2026, 1, 15, 12), "UTC-03:00"),  # its name is "-03"
        ]
        try:
            for zone, when, expected in cases:
                with self.subTest(zone=zone, when=when):
                    with mock.patch.dict(os.environ, {"TZ": zone}):
                        time.tzset()
                        self.assertEqual(zelkperf_plot.zone_label(when), expected)
        finally:
            time.tzset()


if __name__ == "__main__":
    unittest.main()
