"""zelkperf-plot: draws a zelkperf_collect run from its log.

    zelkperf-plot [-o PICTURE] [--svg] [--size WxH] LOG [LOG...]

Reads one log file or a rotated set (in any order) and writes one picture of
the whole run, time across: the per-processor load as a heat map with the mean
as a line, each main process's processor share (and GPU 3D share), memory in
use and the disk rates, the GPU adapters when the log has them, and the
lifecycle events as marks. Prints a short summary per series.
"""

import argparse
import os
import re
import sys

import zelkperf_log

_EVENT_STYLE = {
    # kind: (label, colour)
    "start": ("Start", "#2ca02c"),
    "stop": ("Stop", "#d62728"),
    "configure": ("Configure", "#1f77b4"),
    "child_ended": ("child ended", "#ff7f0e"),
    "main_ended": ("main process ended", "#8c1515"),
    "cleanup": ("clean-up", "#7f7f7f"),
    "memory_lists": ("high-memory lists", "#9467bd"),
}
_HEAT_COLUMNS = 1600  # the heat map's time resolution: a column per pixel at most


def default_output(paths, svg):
    """Next to the newest log, named after its base name: x.log and its
    rotated x.1.log ... give x.png."""
    newest = paths[-1]
    base = os.path.basename(newest)
    stem = re.sub(r"(\.\d+)?(\.[^.]*)?$", "", base) or base
    return os.path.join(os.path.dirname(newest), stem + (".svg" if svg else ".png"))


def _event_label(e):
    if e.kind == "configure":
        return "Configure %s/%sms" % e.args
    if e.kind in ("child_ended", "main_ended"):
        return "ended %s" % e.args[1]
    if e.kind == "cleanup":
        return "clean-up -%s/-%s" % e.args
    if e.kind == "memory_lists":
        top = e.args["top"][:1]
        return "high memory" + (": %s %dM" % top[0] if top else "")
    return _EVENT_STYLE[e.kind][0]


def _gap_limit(np, t):
    """Ticks further apart than this belong to different stretches (another
    run, a stopped collection): lines are broken there."""
    if len(t) < 2:
        return float("inf")
    step = float(np.median(np.diff(t)))
    return max(5 * step, 5.0 / 86400)


def _broken(np, t, v, limit):
    """Times and values with a NaN wherever the gap to the next tick is wide."""
    t = np.asarray(t, dtype=float)
    v = np.asarray(v, dtype=float)
    if len(t) < 2:
        return t, v
    cut = np.nonzero(np.diff(t) > limit)[0] + 1
    if len(cut) == 0:
        return t, v
    return np.insert(t, cut, t[cut - 1] + 1e-9), np.insert(v, cut, np.nan)


def _decimated(np, x, y, points=2400):
    """At most about `points` points: the lowest and the highest value of each
    run of neighbours, so that a one-tick spike still shows. A run holding a
    gap (NaN) keeps it."""
    n = len(x)
    if n <= 2 * points:
        return x, y
    k = -(-n // points)
    m = -(-n // k)
    pad = m * k - n
    xs = np.concatenate([x, np.full(pad, x[-1])]).reshape(m, k)
    ys = np.concatenate([y, np.full(pad, y[-1])]).reshape(m, k)
    gap = np.isnan(ys).any(axis=1)
    filled = np.where(np.isnan(ys), 0.0, ys)
    lo_i = np.argmin(np.where(np.isnan(ys), np.inf, ys), axis=1)
    hi_i = np.argmax(np.where(np.isnan(ys), -np.inf, ys), axis=1)
    rows = np.arange(m)
    first = np.minimum(lo_i, hi_i)
    second = np.maximum(lo_i, hi_i)
    out_x = np.column_stack([xs[rows, first], xs[rows, second]]).ravel()
    out_y = np.column_stack([filled[rows, first], filled[rows, second]])
    out_y[gap, 1] = np.nan
    out_y[np.isnan(ys).all(axis=1), 0] = np.nan
    return out_x, out_y.ravel()


def _heat_matrix(np, t, rows, limit):
    """Processors by time columns over [t0, t1]: the mean of the ticks in a
    column, or the nearest tick when none falls in it and one is near."""
    n = len(t)
    columns = _HEAT_COLUMNS if n > 1 else 1
    t0, t1 = t[0], t[-1]
    width = (t1 - t0) / columns if t1 > t0 else 1.0
    idx = np.clip(((t - t0) / width).astype(int), 0, columns - 1)
    matrix = np.full((rows.shape[0], columns), np.nan)
    present = ~np.isnan(rows)
    for r in range(rows.shape[0]):
        weight = np.bincount(idx, weights=present[r].astype(float), minlength=columns)
        total = np.bincount(idx, weights=np.where(present[r], rows[r], 0.0), minlength=columns)
        with np.errstate(invalid="ignore", divide="ignore"):
            matrix[r] = np.where(weight > 0, total / np.maximum(weight, 1e-300), np.nan)
    centres = t0 + (np.arange(columns) + 0.5) * width
    nearest = np.clip(np.searchsorted(t, centres), 1, n - 1) if n > 1 else np.zeros(columns, int)
    if n > 1:
        left = nearest - 1
        take_left = np.abs(t[left] - centres) <= np.abs(t[nearest] - centres)
        nearest = np.where(take_left, left, nearest)
    step = float(np.median(np.diff(t))) if n > 1 else width
    near = np.abs(t[nearest] - centres) <= max(min(step, limit), width)
    for r in range(rows.shape[0]):
        empty = np.isnan(matrix[r]) & near
        matrix[r, empty] = rows[r, nearest[empty]]
    return matrix, (t0 - width / 2 if t1 == t0 else t0, t1 + width / 2 if t1 == t0 else t1)


def draw(log, all_series, output, size, fmt):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt
    import numpy as np
    from matplotlib.lines import Line2D

    has_cpu = any(t.cpu for t in log.ticks)
    has_proc = any(n.startswith("proc ") for n in all_series)
    has_mem = "memory load" in all_series
    has_disk = "disk read" in all_series
    gpu_names = [n for n in all_series if n.startswith("gpu")]
    panels = [p for p, on in (("cpu", has_cpu), ("proc", has_proc), ("mem", has_mem),
                              ("disk", has_disk), ("gpu", bool(gpu_names))) if on]
    if not panels:
        panels = ["proc"]
    width, height = size if size else (1600, 150 + 230 * len(panels))
    dpi = 100
    fig = plt.figure(figsize=(width / dpi, height / dpi), dpi=dpi)
    # Room on the right for a second axis and, beside the heat map, its colour bar.
    grid = fig.add_gridspec(len(panels), 1, hspace=0.35, left=75.0 / width, right=1 - 140.0 / width,
                            top=1 - 95.0 / height, bottom=60.0 / height)
    axes = {}
    first = None
    for i, p in enumerate(panels):
        ax = fig.add_subplot(grid[i], sharex=first)
        first = first or ax
        axes[p] = ax
    all_t = mdates.date2num([t.time for t in log.ticks])
    limit = _gap_limit(np, all_t)

    def line(ax, s, **kw):
        x, y = _decimated(np, *_broken(np, all_t[s.index], s.values, limit))
        kw.setdefault("linewidth", 1.0)
        return ax.plot(x, y, **kw)[0]

    if "cpu" in axes:
        ax = axes["cpu"]
        ticks = [t for t in log.ticks if t.cpu]
        count = max(len(t.cpu) for t in ticks)
        rows = np.full((count, len(ticks)), np.nan)
        for j, t in enumerate(ticks):
            rows[:len(t.cpu), j] = t.cpu
        ct = all_t[[i for i, t in enumerate(log.ticks) if t.cpu]]
        matrix, (x0, x1) = _heat_matrix(np, ct, rows, limit)
        image = ax.imshow(np.ma.masked_invalid(matrix), aspect="auto", origin="lower",
                          interpolation="nearest", cmap="inferno", vmin=0, vmax=100,
                          extent=(x0, x1, -0.5, count - 0.5))
        ax.set_facecolor("#e8e8e8")
        ax.set_ylabel("processor")
        if count <= 16:
            ax.set_yticks(range(count))
        box = ax.get_position()
        cbar = fig.colorbar(image, cax=fig.add_axes((box.x1 + 70.0 / width, box.y0, 12.0 / width, box.height)))
        cbar.set_label("load %")
        mean_ax = ax.twinx()
        line(mean_ax, all_series["cpu mean"], color="#00e5ff", label="mean of all processors")
        mean_ax.set_ylim(0, 100)
        mean_ax.set_ylabel("mean %")
        mean_ax.legend(loc="upper left", fontsize=8, framealpha=0.7)
        ax.set_title("processor load, per processor (heat map) and mean", fontsize=10, loc="left")
    if "proc" in axes:
        ax = axes["proc"]
        procs = [s for n, s in all_series.items() if n.startswith("proc ")]
        cpu_lines = [s for s in procs if s.name.endswith(" cpu")]
        cpu_lines.sort(key=lambda s: -sum(s.values) / max(1, len(s.values)))
        colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
        for k, s in enumerate(cpu_lines):
            key = s.name[len("proc "):-len(" cpu")]
            colour = colours[k % len(colours)]
            line(ax, s, color=colour, label="%s processor" % key if k < 12 else None)
            gpu = all_series.get("proc %s gpu3d" % key)
            if gpu is not None:
                line(ax, gpu, color=colour, linestyle="--", label="%s GPU 3D" % key if k < 12 else None)
        ax.set_ylabel("% of the machine")
        peak = max([v for s in procs for v in s.values if v == v] + [1.0])
        ax.set_ylim(0, peak * 1.15)
        if cpu_lines:
            ax.legend(loc="upper left", fontsize=8, ncol=3, framealpha=0.7)
        ax.set_title("main processes with their direct children", fontsize=10, loc="left")
    if "mem" in axes:
        # Percent on the left, GiB on the right, on one scale: the lines meet
        # where the machine's total is the same all along.
        ax = axes["mem"]
        load = all_series["memory load"]
        line(ax, load, color="#1f77b4", linewidth=2.0, label="in use %")
        top = min(100.0, max(5.0, 1.25 * max(v for v in load.values if v == v) if load.values else 5.0))
        ax.set_ylim(0, top)
        ax.set_ylabel("in use %")
        gib = ax.twinx()
        line(gib, all_series["memory in use"], color="#ff7f0e", linestyle="--", label="in use GiB")
        total = [v for v in all_series["memory total"].values if v == v]
        if total and max(total) > 0:
            gib.set_ylim(0, top * max(total) / 100.0)
        else:
            gib.set_ylim(bottom=0)
        gib.set_ylabel("GiB (of %.1f)" % max(total) if total else "GiB")
        handles = ax.get_lines() + gib.get_lines()
        ax.legend(handles, [h.get_label() for h in handles], loc="upper left", fontsize=8, framealpha=0.7)
        ax.set_title("memory", fontsize=10, loc="left")
    if "disk" in axes:
        ax = axes["disk"]
        line(ax, all_series["disk read"], color="#2ca02c", label="read")
        line(ax, all_series["disk write"], color="#d62728", label="write")
        ax.set_ylabel("MB/s")
        ax.set_ylim(bottom=0)
        ax.legend(loc="upper left", fontsize=8, framealpha=0.7)
        ax.set_title("disks, all together", fontsize=10, loc="left")
    if "gpu" in axes:
        ax = axes["gpu"]
        free_ax = ax.twinx()
        colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
        adapters = sorted({n.rsplit(" ", 1)[0] for n in gpu_names})
        for k, a in enumerate(adapters):
            colour = colours[k % len(colours)]
            line(ax, all_series[a + " 3d"], color=colour, label=a + " 3D")
            line(ax, all_series[a + " decode"], color=colour, linestyle=":", label=a + " video decode")
            line(free_ax, all_series[a + " free"], color=colour, linestyle="--", label=a + " free MiB")
        ax.set_ylim(0, 100)
        ax.set_ylabel("load %")
        free_ax.set_ylabel("free dedicated MiB")
        free_ax.set_ylim(bottom=0)
        handles = ax.get_lines() + free_ax.get_lines()
        ax.legend(handles, [h.get_label() for h in handles], loc="upper left", fontsize=8, ncol=3,
                  framealpha=0.7)
        ax.set_title("GPU adapters", fontsize=10, loc="left")

    # Events: a line across every panel, labelled along the top when few.
    events = [e for e in log.events if e.kind in _EVENT_STYLE]
    kinds = []
    for e in events:
        x = mdates.date2num(e.time)
        colour = _EVENT_STYLE[e.kind][1]
        for ax in axes.values():
            ax.axvline(x, color=colour, linewidth=0.8, alpha=0.6, zorder=3)
        if e.kind not in kinds:
            kinds.append(e.kind)
    top_ax = axes[panels[0]]
    # The time axis covers the ticks and the events around them.
    x_lo = min([all_t[0]] + [mdates.date2num(e.time) for e in events])
    x_hi = max([all_t[-1]] + [mdates.date2num(e.time) for e in events])
    if x_hi <= x_lo:
        x_lo, x_hi = x_lo - 1.0 / 86400, x_hi + 1.0 / 86400
    pad = (x_hi - x_lo) * 0.005
    x_lo, x_hi = x_lo - pad, x_hi + pad
    if events:
        # Labels where there is room: one per 1.5 % of the width at most.
        room = (x_hi - x_lo) * 0.015
        last_x = None
        for e in events:
            x = mdates.date2num(e.time)
            if last_x is not None and x - last_x < room:
                continue
            last_x = x
            top_ax.annotate(_event_label(e), xy=(mdates.date2num(e.time), 1.0), xycoords=("data", "axes fraction"),
                            xytext=(2, 2), textcoords="offset points", rotation=60, fontsize=7,
                            color=_EVENT_STYLE[e.kind][1], ha="left", va="bottom", annotation_clip=False)
    if kinds:
        fig.legend([Line2D([0], [0], color=_EVENT_STYLE[k][1]) for k in kinds],
                   [_EVENT_STYLE[k][0] for k in kinds], loc="lower center", ncol=len(kinds), fontsize=8,
                   frameon=False, bbox_to_anchor=(0.5, 0.0))
    t0, t1 = log.ticks[0].time, log.ticks[-1].time
    fig.suptitle("zelkperf_collect: %d ticks, %s to %s" % (len(log.ticks), t0.strftime("%Y-%m-%d %H:%M:%S"),
                                                          t1.strftime("%Y-%m-%d %H:%M:%S")),
                 x=75.0 / width, ha="left", fontsize=11, y=1 - 8.0 / height)
    locator = mdates.AutoDateLocator()
    last = axes[panels[-1]]
    last.xaxis.set_major_locator(locator)
    last.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    for p in panels[:-1]:
        axes[p].tick_params(labelbottom=False)
        axes[p].xaxis.offsetText.set_visible(False)
    first.set_xlim(x_lo, x_hi)
    fig.savefig(output, format=fmt, dpi=dpi)
    plt.close(fig)


def print_summary(log, all_series, out, every_processor=False):
    t0, t1 = log.ticks[0].time, log.ticks[-1].time
    out.write("%d ticks from %s to %s (%.1f s) in %d file%s, %d events\n" % (
        len(log.ticks), t0.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3], t1.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3],
        (t1 - t0).total_seconds(), len(log.files), "" if len(log.files) == 1 else "s",
        len([e for e in log.events if e.kind in _EVENT_STYLE])))
    rows = zelkperf_log.summary_rows(all_series)
    processors = [r for r in rows if re.match(r"cpu\d+$", r[0])]
    if not every_processor and len(processors) > 16:
        rows = [r for r in rows if r not in processors]
        out.write("(%d per-processor series left out: --every-processor shows them)\n" % len(processors))
    width = max([len("%s %s" % (r[0], r[1])) for r in rows] + [6])
    out.write("%-*s %8s %8s %8s %8s\n" % (width, "series", "min", "mean", "p95", "max"))
    for name, unit, _, lo, mean, p95, hi in rows:
        out.write("%-*s %8.1f %8.1f %8.1f %8.1f\n" % (width, "%s %s" % (name, unit), lo, mean, p95, hi))


def _size(text):
    m = re.fullmatch(r"(\d+)x(\d+)", text)
    if not m or int(m.group(1)) < 200 or int(m.group(2)) < 200:
        raise argparse.ArgumentTypeError("expected WIDTHxHEIGHT in pixels, at least 200x200")
    return int(m.group(1)), int(m.group(2))


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="zelkperf-plot",
        description="Draws a zelkperf_collect run from its log file, or from a rotated set of them "
                    "(x.log x.1.log x.2.log x.3.log, in any order), and prints a summary per series.")
    parser.add_argument("logs", nargs="+", metavar="LOG")
    parser.add_argument("-o", "--output", help="picture to write (default: next to the newest log, "
                                               "named after it, .png or .svg)")
    parser.add_argument("--svg", action="store_true", help="write SVG instead of PNG")
    parser.add_argument("--size", type=_size, help="picture size in pixels, WIDTHxHEIGHT "
                                                   "(default 1600 wide, 230 high per panel)")
    parser.add_argument("--every-processor", action="store_true",
                        help="list every processor in the summary, however many")
    parser.add_argument("--no-summary", action="store_true", help="print no summary")
    args = parser.parse_args(argv)

    for path in args.logs:
        if not os.path.isfile(path):
            sys.stderr.write("zelkperf-plot: %s: no such file\n" % path)
            return 2
    try:
        log = zelkperf_log.read_logs(args.logs)
    except OSError as e:
        sys.stderr.write("zelkperf-plot: %s\n" % e)
        return 2
    if log.unreadable:
        u = log.unreadable[0]
        sys.stderr.write("zelkperf-plot: warning: skipped %d unreadable line%s (the first: %s line %d, %s)\n" % (
            len(log.unreadable), "" if len(log.unreadable) == 1 else "s", u.source[0], u.source[1], u.reason))
    if not log.ticks:
        sys.stderr.write("zelkperf-plot: no tick line in %s: nothing to draw\n" % ", ".join(args.logs))
        return 1
    all_series = zelkperf_log.series(log)
    output = args.output or default_output(log.files, args.svg)
    fmt = "svg" if args.svg or output.lower().endswith(".svg") else "png"
    if not args.no_summary:
        print_summary(log, all_series, sys.stdout, args.every_processor)
    draw(log, all_series, output, args.size, fmt)
    sys.stdout.write("picture: %s\n" % output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
