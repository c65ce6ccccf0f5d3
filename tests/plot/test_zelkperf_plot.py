"""zelkperf-plot as a program: the picture it writes, its messages and exit status."""

import contextlib
import datetime as dt
import io
import os
import struct
import tempfile
import unittest

import logtext
import zelkperf_plot

DAY = dt.datetime(2026, 3, 14, 10, 0, 0)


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


class PlotTest(unittest.TestCase):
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

    def test_png_of_the_requested_size(self):
        log = self.write("run.log", logtext.run_text(DAY, ticks=8))
        status, out, err = run(["-o", os.path.join(self.dir, "a.png"), "--size", "800x600", log])
        self.assertEqual(status, 0, err)
        self.assertEqual(png_size(os.path.join(self.dir, "a.png")), (800, 600))
        self.assertIn("picture: " + os.path.join(self.dir, "a.png"), out)
        self.assertEqual(err, "")

    def test_default_picture_beside_the_newest_log_with_a_panel_per_kind_of_figure(self):
        # Processors, processes, memory, disk: four panels of 230 pixels below a 150-pixel head.
        first = self.write("run.1.log", logtext.run_text(DAY, ticks=4))
        newest = self.write("run.log", logtext.run_text(DAY + dt.timedelta(minutes=1), ticks=4))
        status, out, err = run([newest, first])
        self.assertEqual(status, 0, err)
        self.assertEqual(png_size(os.path.join(self.dir, "run.png")), (1600, 150 + 230 * 4))
        # GPU segments add the fifth panel.
        gpu_lines = [logtext.tick(DAY + dt.timedelta(seconds=i), gpu=" NV[%02d,01,5000M]" % (10 * i),
                                  procs=" host[ 1.0%%,%4.1f%%]" % i) for i in range(1, 4)]
        gpu_log = self.write("gpu.log", logtext.report(DAY + dt.timedelta(seconds=4), gpu_lines))
        status, out, err = run([gpu_log])
        self.assertEqual(status, 0, err)
        self.assertEqual(png_size(os.path.join(self.dir, "gpu.png")), (1600, 150 + 230 * 5))
        self.assertIn("gpu0 NV 3d %", out)
        self.assertIn("proc host gpu3d %", out)

    def test_svg_on_request(self):
        log = self.write("run.log", logtext.run_text(DAY))
        status, out, err = run(["--svg", log])
        self.assertEqual(status, 0, err)
        with open(os.path.join(self.dir, "run.svg"), encoding="utf-8") as f:
            self.assertIn("<svg", f.read(4096))

    def test_summary_per_series(self):
        log = self.write("run.log", logtext.run_text(DAY, ticks=4))
        status, out, err = run(["-o", os.path.join(self.dir, "a.png"), log])
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("4 ticks from 2026-03-14 10:00:00.200 to 2026-03-14 10:00:00.800"))
        rows = {line.rsplit(None, 4)[0]: line.split()[-4:] for line in lines[2:] if not line.startswith("picture")}
        # cpu1 reads 0, 3, 6, 9: min 0, mean 4.5, p95 8.55 (a double just below, printed 8.5), max 9
        self.assertEqual(rows["cpu1 %"], ["0.0", "4.5", "8.5", "9.0"])
        self.assertEqual(rows["memory load %"], ["49.7", "49.7", "49.7", "49.7"])

    def test_unreadable_lines_make_one_warning(self):
        text = "junk\n" + logtext.run_text(DAY) + "more junk\n" + "12:00:00.000 CPU[0"
        log = self.write("run.log", text)
        status, out, err = run(["-o", os.path.join(self.dir, "a.png"), "--no-summary", log])
        self.assertEqual(status, 0, err)
        self.assertEqual(err.count("\n"), 1)
        self.assertIn("warning: skipped 3 unreadable lines", err)

    def test_a_log_without_tick_lines_fails_clearly(self):
        log = self.write("run.log", logtext.record(DAY, "PerfCollector Start") + logtext.record(DAY, "PerfCollector Stop"))
        status, out, err = run([log])
        self.assertEqual(status, 1)
        self.assertIn("no tick line in", err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "run.png")))
        status, out, err = run([os.path.join(self.dir, "missing.log")])
        self.assertEqual(status, 2)
        self.assertIn("no such file", err)


if __name__ == "__main__":
    unittest.main()
