"""zelkperf-plot: draws a zelkperf_collect run from its log.

    zelkperf-plot [-o PICTURE] [--size WxH] [--run N | --last] LOG [LOG...]

Reads one log file or a rotated set (in any order), or the callback's output
as zelkperf-host prints it, and writes one picture, time across: the events
on a strip of their own, the load of each processor as a heat map, the
machine's processor use with the busiest main processes, memory in use, the
disk rates and the GPU adapters when the log has them. Prints the runs of the
log and a short summary per series.
"""

import argparse
import datetime as _dt
import errno
import math
import os
import re
import sys

import zelkperf_log

# Event strip rows: (label, kinds), top to bottom; and per kind its marker and colour.
_EVENT_ROWS = [
    ("Start/Stop", ("start", "stop")),
    ("Configure", ("configure",)),
    ("ended", ("child_ended", "main_ended")),
    ("clean-up", ("cleanup",)),
    ("high memory", ("memory_lists",)),
]
_EVENT_STYLE = {
    "start": (">", "#2ca02c"),
    "stop": ("s", "#d62728"),
    "configure": ("D", "#1f77b4"),
    "child_ended": ("x", "#ff7f0e"),
    "main_ended": ("X", "#8c1515"),
    "cleanup": ("|", "#555555"),
    "memory_lists": ("v", "#9467bd"),
}
_MARKED = {k for _, kinds in _EVENT_ROWS for k in kinds}
_FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}
_SIZE_LIMITS = ((640, 8000), (480, 8000))
_DPI = 100
_FONT = 8            # points; 11 pixels at 100 dots per inch
_TITLE_FONT = 9
_COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#bcbd22", "#17becf"]
_OTHERS_COLOUR = "#7f7f7f"


class UsageError(Exception):
    """A bad argument or input: one line, status 2."""


class DrawError(Exception):
    """The picture cannot be made: one line, status 1."""


def default_output(paths, svg):
    """Next to the newest log, named after its base name: x.log and its
    rotated x.1.log ... give x.png."""
    newest = paths[-1]
    base = os.path.basename(newest)
    stem = re.sub(r"(\.\d+)?(\.[^.]*)?$", "", base) or base
    return os.path.join(os.path.dirname(newest), stem + (".svg" if svg else ".png"))


def picture_format(path):
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in _FORMATS:
        raise UsageError("%s: the picture's name must end in .png, .svg or .pdf" % path)
    return _FORMATS[suffix]


def _event_label(e):
    """The few words beside a mark when there is room for them."""
    if e.kind == "configure":
        return "%s x %s ms" % e.args
    if e.kind in ("child_ended", "main_ended"):
        return e.args[1]
    if e.kind == "cleanup":
        main, child = e.args
        return "%s child" % child if main == "0" else "%s main, %s child" % (main, child)
    if e.kind == "memory_lists":
        top = e.args["top"][:1]
        return "%s %dM" % top[0] if top else ""
    return ""


def _gap_limit(np, t):
    """Ticks further apart than this belong to different stretches (another
    run, a stopped collection): lines are broken there."""
    if len(t) < 2:
        return float("inf")
    step = float(np.median(np.diff(t)))
    return max(5 * step, 5.0 / 86400)


def _broken(np, t, v, limit, runs=None):
    """Times and values with a NaN wherever the gap to the next tick is wide
    or the next tick is another run's."""
    t = np.asarray(t, dtype=float)
    v = np.asarray(v, dtype=float)
    if len(t) < 2:
        return t, v
    wide = np.diff(t) > limit
    if runs is not None:
        wide |= np.diff(runs) != 0
    cut = np.nonzero(wide)[0] + 1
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


def _heat_matrix(np, t, rows, limit, columns):
    """Processors by time columns over [t0, t1]: the mean of the ticks in a
    column, or the nearest tick when none falls in it and one is near."""
    n = len(t)
    columns = columns if n > 1 else 1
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


def zone_label(when):
    """The zone of this machine at that local time, as "UTC+01:00 (CET)"."""
    try:
        aware = when.astimezone()
    except (OverflowError, OSError, ValueError):
        return "local time"
    offset = aware.utcoffset() or _dt.timedelta(0)
    minutes = int(offset.total_seconds() // 60)
    sign = "-" if minutes < 0 else "+"
    text = "UTC%s%02d:%02d" % (sign, abs(minutes) // 60, abs(minutes) % 60)
    name = aware.tzname() or ""
    if name and not re.fullmatch(r"[+-]?\d+", name) and name != "UTC":
        text += " (%s)" % name
    return text


def _clock_formatter(mticker, mdates):
    class ClockFormatter(mticker.Formatter):
        """Times of day, to the precision the tick spacing needs; the day
        too when the axis spans more than one."""

        def __call__(self, x, pos=None):
            locs = [v for v in getattr(self, "locs", []) if v == v]
            step = min((b - a for a, b in zip(locs, locs[1:])), default=1.0) * 86400
            when = mdates.num2date(x).replace(tzinfo=None)
            if step < 0.999:
                text = when.strftime("%H:%M:%S.%f")[:-5 if step >= 0.099 else -3]
            elif step < 59.9 or when.second:
                text = when.strftime("%H:%M:%S")
            else:
                text = when.strftime("%H:%M")
            if locs and int(math.floor(locs[0])) != int(math.floor(locs[-1])):
                # The day where it changes, and on the first tick.
                before = [v for v in locs if v < x - 1e-9]
                if not before or int(math.floor(before[-1])) != int(math.floor(x)):
                    text = when.strftime("%d %b ") + text
            return text

    return ClockFormatter()


# Tick steps of the time axis, in seconds: round figures of a clock.
_STEPS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
          86400, 172800, 604800]


def time_ticks(lo, hi, most):
    """Positions (in days, as the axis counts) at round clock times between
    lo and hi: the smallest step that gives at most `most` of them."""
    span = (hi - lo) * 86400
    step = next((s for s in _STEPS if span / s <= most), None)
    if step is None:
        step = _STEPS[-1] * math.ceil(span / most / _STEPS[-1])
    first = math.ceil(lo * 86400 / step - 1e-9)
    last = math.floor(hi * 86400 / step + 1e-9)
    return [k * step / 86400 for k in range(first, last + 1)]


class _Layout:
    """Panel rectangles in pixels: titles in the gaps above the panels,
    legends and the colour bar in the column to the right of the data."""

    TOP = 40
    BOTTOM = 50
    LEFT = 80
    GAP = 22          # above each panel, for its title
    STRIP_ROW = 14    # pixels per event row
    UNIT = 190        # pixels of a panel of weight 1 at the default size
    SMALLEST = 32     # pixels of the lowest panel: two figures on its axis

    def __init__(self, panels, width, height):
        self.width = width
        self.right = int(max(150, min(260, 0.17 * width)))
        # A smaller picture keeps its titles and gives up room between panels.
        self.gap = self.GAP if height is None or height >= 800 else 18
        fixed = self.TOP + self.BOTTOM + self.gap * len(panels)
        weights = sum(w for _, w, px in panels if px is None)
        strip = sum(px for _, w, px in panels if px is not None)
        if height is None:
            height = fixed + strip + int(self.UNIT * weights)
        self.height = height
        unit = (height - fixed - strip) / weights if weights else 0
        if unit * min([w for _, w, px in panels if px is None] or [1]) < self.SMALLEST:
            need = fixed + strip + int(math.ceil(self.SMALLEST * weights / min(w for _, w, px in panels if px is None)))
            raise UsageError("--size %dx%d: too small for %d panels, at least %d pixels high"
                             % (width, height, len(panels), need))
        self.rects = {}
        y = height - self.TOP
        for name, w, px in panels:
            h = px if px is not None else unit * w
            y -= self.gap + h
            self.rects[name] = (self.LEFT, y, width - self.LEFT - self.right, h)

    def fraction(self, name):
        x, y, w, h = self.rects[name]
        return (x / self.width, y / self.height, w / self.width, h / self.height)

    def entries(self, name):
        """How many legend lines fit beside the panel."""
        return max(1, int(self.rects[name][3] // (_FONT * _DPI / 72.0 * 1.45)))

    def label_chars(self):
        """How many characters of a legend label fit in the right column."""
        return max(8, int((self.right - 36) / (_FONT * _DPI / 72.0 * 0.56)))


def _short(text, chars):
    return text if len(text) <= chars else text[:chars - 1] + "\u2026"


def _plain(text):
    """A name as it is: two dollar signs would make matplotlib set math."""
    return text.replace("$", "\\$")


def _ranked(np, series_list):
    """Busiest first: by the sum of the figures, which is the share of the
    processor time over the drawn span."""
    def total(s):
        v = np.asarray(s.values, dtype=float)
        return float(np.nansum(v))
    return sorted(series_list, key=lambda s: -total(s))


def _others(np, rest, count):
    """The per-tick sum of the series left out, at the ticks that have any."""
    total = np.zeros(count)
    has = np.zeros(count, dtype=bool)
    for s in rest:
        idx = np.asarray(s.index, dtype=int)
        v = np.nan_to_num(np.asarray(s.values, dtype=float))
        np.add.at(total, idx, v)
        has[idx] = True
    index = np.nonzero(has)[0]
    return index, total[index]


def _import_matplotlib():
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.dates as mdates
        import matplotlib.pyplot as plt
        import matplotlib.ticker as mticker
        import matplotlib.transforms as mtransforms
        import numpy as np
    except ImportError as e:
        raise DrawError("cannot draw without matplotlib (Debian package python3-matplotlib): %s" % e)
    return matplotlib, mdates, plt, mticker, mtransforms, np


def panels_for(log, all_series):
    """(name, weight, fixed pixels) of each panel to draw, top to bottom."""
    rows = _event_rows(log)
    out = []
    if rows:
        out.append(("events", 0, len(rows) * _Layout.STRIP_ROW + 8))
    if any(t.cpu for t in log.ticks):
        out.append(("heat", 1.0, None))
    if "cpu mean" in all_series or any(n.startswith("proc ") and n.endswith(" cpu") for n in all_series):
        out.append(("cpu", 1.0, None))
    if "memory in use" in all_series:
        out.append(("mem", 0.75, None))
    if "disk read" in all_series:
        out.append(("disk", 0.85, None))
    if any(n.startswith("gpu") for n in all_series):
        out.append(("gpu", 0.85, None))
        if any(_has_dedicated_memory(s) for n, s in all_series.items() if n.startswith("gpu") and n.endswith(" free")):
            out.append(("gpufree", 0.7, None))
    if any(n.startswith("proc ") and n.endswith(" gpu3d") for n in all_series):
        out.append(("procgpu", 0.85, None))
    if not [p for p in out if p[0] != "events"]:
        out.append(("cpu", 1.0, None))
    return out


def _has_dedicated_memory(free):
    """Whether an adapter's free dedicated memory series shows any. The log
    gives free memory only, and an integrated adapter (dedicated total 0)
    reads 0 MiB free on every tick: drawn, that line would read as a full
    GPU. An adapter at 0 throughout is taken for one without dedicated
    memory (a discrete one that stayed full all along looks the same)."""
    return any(v != 0 for v in free.values)


def _event_rows(log):
    present = {e.kind for e in log.events if e.kind in _MARKED}
    return [(label, kinds) for label, kinds in _EVENT_ROWS if present & set(kinds)]


def build_figure(log, all_series, size=None, title=None):
    """The figure of the ticks and events of `log`; the caller saves and closes it."""
    _, mdates, plt, mticker, mtransforms, np = _import_matplotlib()
    panels = panels_for(log, all_series)
    width, height = size if size else (1600, None)
    layout = _Layout(panels, width, height)
    fig = plt.figure(figsize=(layout.width / _DPI, layout.height / _DPI), dpi=_DPI)
    plot_px = layout.rects[panels[-1][0]][2]
    chars = layout.label_chars()
    axes = {}
    first = None
    for name, _, _ in panels:
        ax = fig.add_axes(layout.fraction(name), sharex=first)
        first = first or ax
        axes[name] = ax
        ax.tick_params(labelsize=_FONT)
    all_t = mdates.date2num([t.time for t in log.ticks])
    limit = _gap_limit(np, all_t)
    ordinal = {}
    all_runs = np.array([ordinal.setdefault(id(t.run), len(ordinal)) for t in log.ticks], dtype=int)
    colours = {}

    def line(ax, index, values, **kw):
        index = np.asarray(index, dtype=int)
        x, y = _decimated(np, *_broken(np, all_t[index], values, limit, all_runs[index]), points=plot_px)
        kw.setdefault("linewidth", 1.0)
        if len(x) <= plot_px / 25:
            # Few ticks: a dot on each, so that a lone one shows too.
            kw.setdefault("marker", "o")
            kw.setdefault("markersize", 2.5)
        return ax.plot(x, y, **kw)[0]

    def title_of(ax, text):
        ax.set_title(_short(text, int(plot_px / (_TITLE_FONT * _DPI / 72.0 * 0.56))), fontsize=_TITLE_FONT,
                     loc="left", pad=4)

    def legend(ax):
        handles, labels = ax.get_legend_handles_labels()
        if handles:
            ax.legend(handles, [_plain(_short(lb, chars)) for lb in labels], loc="upper left",
                      bbox_to_anchor=(1.0, 1.0), borderaxespad=0.0, borderpad=0.0, frameon=False, fontsize=_FONT,
                      handlelength=1.5, handletextpad=0.5)

    # The time axis covers the ticks and the events among them.
    event_t = mdates.date2num([e.time for e in log.events if e.kind in _MARKED]) if log.events else np.array([])
    x_lo = min([all_t[0]] + ([float(event_t.min())] if len(event_t) else []))
    x_hi = max([all_t[-1]] + ([float(event_t.max())] if len(event_t) else []))
    if x_hi <= x_lo:
        x_lo, x_hi = x_lo - 1.0 / 86400, x_hi + 1.0 / 86400
    pad = (x_hi - x_lo) * 0.005
    x_lo, x_hi = x_lo - pad, x_hi + pad

    if "events" in axes:
        _draw_events(np, mdates, mtransforms, axes["events"], log, x_lo, x_hi, plot_px)
    if "heat" in axes:
        ax = axes["heat"]
        ticks = [t for t in log.ticks if t.cpu]
        count = max(len(t.cpu) for t in ticks)
        rows = np.full((count, len(ticks)), np.nan)
        for j, t in enumerate(ticks):
            rows[:len(t.cpu), j] = t.cpu
        ct = all_t[[i for i, t in enumerate(log.ticks) if t.cpu]]
        matrix, (x0, x1) = _heat_matrix(np, ct, rows, limit, max(1, min(plot_px, 1600)))
        image = ax.imshow(np.ma.masked_invalid(matrix), aspect="auto", origin="lower", interpolation="nearest",
                          cmap="inferno", vmin=0, vmax=100, extent=(x0, x1, -0.5, count - 0.5))
        ax.set_facecolor("#e8e8e8")
        ax.set_ylabel("processor", fontsize=_FONT)
        labels = max(2, int(layout.rects["heat"][3] // 14))
        ax.yaxis.set_major_locator(mticker.MaxNLocator(nbins=min(labels, count), integer=True, min_n_ticks=1))
        ax.set_ylim(-0.5, count - 0.5)
        x, y, w, h = layout.rects["heat"]
        cax = fig.add_axes(((x + w + 10) / layout.width, y / layout.height, 10 / layout.width, h / layout.height))
        bar = fig.colorbar(image, cax=cax)
        bar.ax.tick_params(labelsize=_FONT)
        bar.set_label("load %", fontsize=_FONT)
        title_of(ax, "load of each processor, %")
    if "cpu" in axes:
        ax = axes["cpu"]
        mean = all_series.get("cpu mean")
        peak = 1.0
        if mean is not None:
            index = np.asarray(mean.index, dtype=int)
            x, y = _decimated(np, *_broken(np, all_t[index], mean.values, limit, all_runs[index]), points=plot_px)
            ax.fill_between(x, 0, y, color="#d9d9d9", linewidth=0, label="all processors")
            line(ax, mean.index, mean.values, color="#b0b0b0", linewidth=0.8)
            peak = max(peak, float(np.nanmax(mean.values)))
        procs = _ranked(np, [s for n, s in all_series.items() if n.startswith("proc ") and n.endswith(" cpu")])
        peak = _draw_processes(np, ax, line, procs, " cpu", layout.entries("cpu") - (1 if mean else 0),
                               len(log.ticks), peak, colours)
        ax.set_ylim(0, min(100.0, peak * 1.1) if peak <= 100 else peak * 1.05)
        ax.set_ylabel("%", fontsize=_FONT)
        legend(ax)
        title_of(ax, "processor use, % of the machine: all processors; main processes with children")
    if "mem" in axes:
        ax = axes["mem"]
        used = all_series["memory in use"]
        line(ax, used.index, used.values, color="#1f77b4", linewidth=1.5)
        total = [v for v in all_series["memory total"].values if v == v]
        high = max([v for v in used.values if v == v] + [0.1])
        ax.set_ylim(0, high * 1.2)
        ax.set_ylabel("GiB", fontsize=_FONT)
        of = ""
        if total:
            lo_total, hi_total = min(total), max(total)
            of = (" (of %.1f GiB)" % hi_total if lo_total == hi_total
                  else " (of %.1f to %.1f GiB)" % (lo_total, hi_total))
        title_of(ax, "memory in use, GiB" + of)
    if "disk" in axes:
        ax = axes["disk"]
        for key, colour, label in (("disk read", "#2ca02c", "read"), ("disk write", "#d62728", "write")):
            s = all_series[key]
            line(ax, s.index, s.values, color=colour, label=label)
        ax.set_ylim(bottom=0)
        ax.set_ylabel("MiB/s", fontsize=_FONT)
        legend(ax)
        title_of(ax, "disk throughput of all disks, MiB/s")
    if "gpu" in axes:
        adapters = sorted({n.rsplit(" ", 1)[0] for n in all_series if n.startswith("gpu")},
                          key=lambda a: int(a.split()[0][3:]))
        ax, free_ax = axes["gpu"], axes.get("gpufree")
        shared = []
        for k, a in enumerate(adapters):
            colour = _COLOURS[k % len(_COLOURS)]
            # One legend line per adapter: the title tells the two line styles apart.
            for key, style, label in ((" 3d", "-", a), (" decode", ":", None)):
                s = all_series.get(a + key)
                if s is not None:
                    line(ax, s.index, s.values, color=colour, linestyle=style, label=label)
            s = all_series.get(a + " free")
            if s is not None and free_ax is not None:
                if _has_dedicated_memory(s):
                    line(free_ax, s.index, s.values, color=colour, label=a)
                else:  # named in the title, no line at 0 MiB
                    shared.append(a)
        ax.set_ylim(0, 100)
        ax.set_ylabel("%", fontsize=_FONT)
        legend(ax)
        title_of(ax, "GPU engine load, %: 3D (solid), video decode (dotted)")
        if free_ax is not None:
            free_ax.set_ylim(bottom=0)
            free_ax.set_ylabel("MiB", fontsize=_FONT)
            legend(free_ax)
            title_of(free_ax, "GPU free dedicated memory, MiB" +
                     ("; shared memory only: " + ", ".join(shared) if shared else ""))
    if "procgpu" in axes:
        ax = axes["procgpu"]
        procs = _ranked(np, [s for n, s in all_series.items() if n.startswith("proc ") and n.endswith(" gpu3d")])
        peak = _draw_processes(np, ax, line, procs, " gpu3d", layout.entries("procgpu"), len(log.ticks), 1.0,
                               colours)
        ax.set_ylim(0, peak * 1.1)
        ax.set_ylabel("%", fontsize=_FONT)
        legend(ax)
        title_of(ax, "GPU 3D share of the main processes with their children, %")

    last = axes[panels[-1][0]]
    last.xaxis.set_major_locator(mticker.FixedLocator(time_ticks(x_lo, x_hi, max(6, plot_px // 100))))
    last.xaxis.set_major_formatter(_clock_formatter(mticker, mdates))
    for name, _, _ in panels[:-1]:
        # Marks inward: outward ones would cut into the title below.
        axes[name].tick_params(axis="x", labelbottom=False, direction="in")
    t0, t1 = log.ticks[0].time, log.ticks[-1].time
    days = t0.strftime("%Y-%m-%d") + ("" if t0.date() == t1.date() else " to " + t1.strftime("%Y-%m-%d"))
    zone = zone_label(t0) if zone_label(t0) == zone_label(t1) else "%s to %s" % (zone_label(t0), zone_label(t1))
    last.set_xlabel("local time, %s, %s" % (zone, days), fontsize=_FONT)
    first.set_xlim(x_lo, x_hi)
    fig.text(_Layout.LEFT / layout.width, 1 - 10.0 / layout.height,
             _short(title or "", int((layout.width - _Layout.LEFT - 10) / (10 * _DPI / 72.0 * 0.56))),
             ha="left", va="top", fontsize=10)
    return fig, plt


def _draw_processes(np, ax, line, procs, suffix, room, count, peak, colours):
    """The busiest by name, as many as the legend has room for, and the rest
    as one line; returns the highest figure drawn. A process keeps its colour
    from panel to panel (`colours`, name to colour, is filled in here)."""
    room = max(2, room)
    shown = procs if len(procs) <= room else procs[:room - 1]
    rest = procs[len(shown):]
    for s in shown:
        name = s.name[len("proc "):-len(suffix)]
        if name not in colours:
            colours[name] = _COLOURS[len(colours) % len(_COLOURS)]
        line(ax, s.index, s.values, color=colours[name], label=name)
        peak = max([peak] + [v for v in s.values if v == v])
    if rest:
        index, values = _others(np, rest, count)
        line(ax, index, values, color=_OTHERS_COLOUR, linestyle="--", label="others (%d)" % len(rest))
        if len(values):
            peak = max(peak, float(np.nanmax(values)))
    return peak


def _draw_events(np, mdates, mtransforms, ax, log, x_lo, x_hi, plot_px):
    """A row per kind of event. A row where events lie closer than a few
    pixels shows how many fall in each stretch as bars; a sparse one shows a
    mark per event with its words beside it where they fit. The number of
    events of a row is written to its right."""
    rows = _event_rows(log)
    ax.set_ylim(len(rows) - 0.5, -0.5)
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels([label for label, _ in rows], fontsize=_FONT - 1)
    bin_px = 6.0
    bins = max(1, int(plot_px / bin_px))
    per_px = (x_hi - x_lo) / plot_px
    edges = np.linspace(x_lo, x_hi, bins + 1)
    char_px = (_FONT - 1) * _DPI / 72.0 * 0.56
    right = mtransforms.blended_transform_factory(ax.transAxes, ax.transData)
    for r, (label, kinds) in enumerate(rows):
        events = sorted((e for e in log.events if e.kind in kinds), key=lambda e: e.time)
        ax.text(1.0, r, "  %s" % "{:,}".format(len(events)), transform=right, va="center", ha="left",
                fontsize=_FONT - 1, color="#444444")
        times = {k: mdates.date2num([e.time for e in events if e.kind == k]) for k in kinds}
        counts = {k: np.histogram(t, bins=edges)[0] for k, t in times.items() if len(t)}
        dense = any((c > 1).any() for c in counts.values())
        if dense:
            # Bar heights grow with the logarithm of the count: one event still shows.
            top = max(int(c.max()) for c in counts.values())
            scale = math.log(top) if top > 1 else 1.0
            centres = (edges[:-1] + edges[1:]) / 2
            for kind, c in counts.items():
                which = np.nonzero(c)[0]
                height = 0.3 + 0.55 * np.log(c[which]) / scale
                ax.bar(centres[which], height, width=(edges[1] - edges[0]) * 0.8, bottom=r + 0.4 - height,
                       color=_EVENT_STYLE[kind][1], linewidth=0, zorder=3)
            continue
        for kind, t in times.items():
            if len(t):
                marker, colour = _EVENT_STYLE[kind]
                ax.scatter(t, np.full(len(t), r), s=36, marker=marker, c=colour, linewidths=1.2, zorder=3,
                           clip_on=False)
        xs = mdates.date2num([e.time for e in events])
        for i, e in enumerate(events):
            text = _event_label(e)
            if not text:
                continue
            start = (xs[i] - x_lo) / per_px + 7
            end = start + len(text) * char_px
            following = (xs[i + 1] - x_lo) / per_px - 5 if i + 1 < len(events) else plot_px
            if end < min(following, plot_px):
                ax.annotate(_plain(text), xy=(xs[i], r), xytext=(7, 0), textcoords="offset points", va="center",
                            ha="left", fontsize=_FONT - 1, color=_EVENT_STYLE[e.kind][1], annotation_clip=True)
    ax.tick_params(axis="both", length=0)
    ax.grid(axis="y", color="#eeeeee", linewidth=0.8)
    ax.set_axisbelow(True)
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)


def draw(log, all_series, output, size, fmt, title=None):
    fig, plt = build_figure(log, all_series, size, title)
    existed = os.path.exists(output)
    try:
        fig.savefig(output, format=fmt, dpi=_DPI)
    except OSError as e:
        if not existed:
            try:
                os.remove(output)
            except OSError:
                pass
        raise DrawError("cannot write %s: %s" % (output, e.strerror or e))
    finally:
        plt.close(fig)


def _span(a, b):
    if a.date() == b.date():
        return "%s to %s" % (a.strftime("%Y-%m-%d %H:%M:%S"), b.strftime("%H:%M:%S"))
    return "%s to %s" % (a.strftime("%Y-%m-%d %H:%M:%S"), b.strftime("%Y-%m-%d %H:%M:%S"))


def describe_run(r):
    if not r.ticks:
        return "run %d: %s, no ticks, PID %d" % (r.number, r.opened.strftime("%Y-%m-%d %H:%M:%S"), r.pid)
    return "run %d: %s (%.1f s), %d tick%s, PID %d%s" % (
        r.number, _span(r.first, r.last), (r.last - r.first).total_seconds(), r.ticks, "" if r.ticks == 1 else "s",
        r.pid, "" if r.stopped else ", no Stop")


def summary_text(log, drawn, all_series, every_processor=False):
    out = []
    t0, t1 = drawn.ticks[0].time, drawn.ticks[-1].time
    out.append("%d ticks from %s to %s (%.1f s) in %d file%s, %d events\n" % (
        len(drawn.ticks), t0.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3], t1.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3],
        (t1 - t0).total_seconds(), len(log.files), "" if len(log.files) == 1 else "s",
        len([e for e in drawn.events if e.kind in _MARKED])))
    subset = len(drawn.runs) != len(log.runs)
    out.append("%d run%s in the log%s:\n" % (len(log.runs), "" if len(log.runs) == 1 else "s",
                                               ", * drawn" if subset else ""))
    for r in log.runs:
        out.append(" %s %s\n" % ("*" if subset and r in drawn.runs else " ", describe_run(r)))
    rows = zelkperf_log.summary_rows(all_series)
    processors = [r for r in rows if re.match(r"cpu\d+$", r[0])]
    if not every_processor and len(processors) > 16:
        rows = [r for r in rows if r not in processors]
        out.append("(%d per-processor series left out: --every-processor shows them)\n" % len(processors))
    width = max([len("%s %s" % (r[0], r[1])) for r in rows] + [6])
    out.append("%-*s %8s %8s %8s %8s\n" % (width, "series", "min", "mean", "p95", "max"))
    for name, unit, _, lo, mean, p95, hi in rows:
        out.append("%-*s %8.1f %8.1f %8.1f %8.1f\n" % (width, "%s %s" % (name, unit), lo, mean, p95, hi))
    return "".join(out)


def _size(text):
    m = re.fullmatch(r"([0-9]{1,6})x([0-9]{1,6})", text)
    (w_lo, w_hi), (h_lo, h_hi) = _SIZE_LIMITS
    if not m or not (w_lo <= int(m.group(1)) <= w_hi and h_lo <= int(m.group(2)) <= h_hi):
        raise argparse.ArgumentTypeError("expected WIDTHxHEIGHT in pixels, from %dx%d to %dx%d, not %r"
                                         % (w_lo, h_lo, w_hi, h_hi, text))
    return int(m.group(1)), int(m.group(2))


def _date(text):
    try:
        return _dt.datetime.strptime(text, "%Y-%m-%d").date()
    except ValueError:
        raise argparse.ArgumentTypeError("expected a date as YYYY-MM-DD, not %r" % text)


def _run_number(text):
    if not re.fullmatch(r"[0-9]{1,9}", text) or int(text) < 1:
        raise argparse.ArgumentTypeError("expected a run number from 1, not %r" % text)
    return int(text)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def _parser():
    parser = _Parser(
        prog="zelkperf-plot",
        description="Draws a zelkperf_collect run from its log file, from a rotated set of them "
                    "(x.log x.1.log x.2.log x.3.log, in any order) or from the callback's output as "
                    "zelkperf-host prints it, and prints the runs of the log and a summary per series.")
    parser.add_argument("logs", nargs="+", metavar="LOG", help="a log file, one of a rotated set, or the saved "
                                                              "output of zelkperf-host")
    parser.add_argument("-o", "--output", metavar="PICTURE",
                        help="picture to write, .png, .svg or .pdf by its name (default: next to the newest log, "
                             "named after it, .png)")
    parser.add_argument("--svg", action="store_true", help="SVG for the default picture name")
    parser.add_argument("--size", type=_size, metavar="WxH",
                        help="picture size in pixels, from 640x480 to 8000x8000 (default 1600 wide, high enough "
                             "for its panels)")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--run", type=_run_number, metavar="N", help="draw run N only (1 is the oldest; the "
                                                                   "summary lists them)")
    which.add_argument("--last", action="store_true", help="draw the newest run only")
    parser.add_argument("--date", type=_date, metavar="YYYY-MM-DD",
                        help="date of the first message of callback output, which has times of day only "
                             "(default: the one that fits the file's modification time)")
    parser.add_argument("--every-processor", action="store_true",
                        help="list every processor in the summary, however many")
    parser.add_argument("--no-summary", action="store_true", help="print no summary")
    return parser


class OutputError(Exception):
    """Standard output could not take the summary; the picture was written."""


def _print_result(text, picture):
    """The summary and the picture's name on standard output, or an
    OutputError that says why they could not be printed there."""
    stream = sys.stdout
    if stream is None:  # started with standard output closed (>&-)
        raise OutputError("standard output is closed, so nothing could be printed there; the picture is %s"
                          % picture)
    try:
        stream.write(text)
        stream.flush()
    except BrokenPipeError:
        raise
    except OSError as e:
        if e.errno == errno.ENOSPC:
            why = "standard output is full (where it goes has no space left)"
        else:
            why = "standard output cannot be written (%s)" % (e.strerror or e)
        raise OutputError("%s, so nothing could be printed there; the picture is %s" % (why, picture))


def _rotated_part(path):
    """(the set a file belongs to, its rotation number): spdlog names the
    rotated files of base.ext base.1.ext, base.2.ext, ... (higher is older)."""
    folder, name = os.path.split(os.path.realpath(path))
    m = re.search(r"\.(\d+)(\.[^./]*)?$", name)
    if not m:
        return (folder, name), 0
    return (folder, name[:m.start()] + (m.group(2) or "")), int(m.group(1))


def _warn_missing_parts(paths):
    """One warning per rotated set whose given files skip a number between
    the oldest and the newest given: that stretch is a gap in the picture."""
    sets = {}
    for p in paths:
        key, number = _rotated_part(p)
        sets.setdefault(key, {})[number] = p
    for (folder, name), parts in sorted(sets.items()):
        missing = [n for n in range(min(parts), max(parts) + 1) if n not in parts]
        if not missing:
            continue
        stem, ext = os.path.splitext(name)
        names = ["%s.%d%s" % (stem, n, ext) if n else name for n in missing]
        sys.stderr.write("zelkperf-plot: warning: part of the rotated log %s is missing: %s %s not given, so "
                         "the picture has a gap where %s\n" % (
                             name, ", ".join(names), "is" if len(names) == 1 else "are",
                             "it belongs" if len(names) == 1 else "they belong"))


def _main(argv):
    args = _parser().parse_args(argv)
    for path in args.logs:
        if os.path.isdir(path):
            raise UsageError("%s: is a directory, not a log" % path)
        if not os.path.isfile(path):
            raise UsageError("%s: no such file" % path)
    if args.output and args.svg and picture_format(args.output) != "svg":
        raise UsageError("--svg and -o %s ask for two formats" % args.output)
    # What can be told before the work is done is told first.
    _warn_missing_parts(args.logs)
    output = args.output or default_output(zelkperf_log.order_files(args.logs), args.svg)
    fmt = picture_format(output)
    if os.path.isdir(output):
        raise UsageError("%s: is a directory, not a picture" % output)
    folder = os.path.dirname(output) or "."
    if not os.path.isdir(folder):
        raise UsageError("cannot write %s: no such directory %s" % (output, folder))
    _import_matplotlib()

    try:
        log = zelkperf_log.read_logs(args.logs, args.date)
    except OSError as e:
        raise UsageError("%s: %s" % (e.filename or "", e.strerror or e))
    if log.unreadable:
        u = log.unreadable[0]
        sys.stderr.write("zelkperf-plot: warning: skipped %d unreadable line%s (the first: %s line %d, %s)\n" % (
            len(log.unreadable), "" if len(log.unreadable) == 1 else "s", u.source[0], u.source[1], u.reason))
    if not log.ticks:
        raise DrawError("no tick line in %s: nothing to draw" % ", ".join(args.logs))
    drawn = log
    title = "zelkperf_collect, %d run%s" % (len(log.runs), "" if len(log.runs) == 1 else "s")
    if args.run or args.last:
        number = len(log.runs) if args.last else args.run
        if number > len(log.runs):
            raise UsageError("--run %d: the log has %s" % (
                number, "one run" if len(log.runs) == 1 else "runs 1 to %d" % len(log.runs)))
        drawn = zelkperf_log.select_runs(log, {number})
        if not drawn.ticks:
            raise DrawError("run %d of %s has no tick line: nothing to draw" % (number, ", ".join(args.logs)))
        title = "zelkperf_collect, run %d of %d" % (number, len(log.runs))
    elif len(log.runs) == 1:
        title = "zelkperf_collect, run 1 of 1"
    all_series = zelkperf_log.series(drawn)
    t0, t1 = drawn.ticks[0].time, drawn.ticks[-1].time
    pids = sorted({r.pid for r in drawn.runs})
    title += ": %d ticks, %s%s" % (len(drawn.ticks), _span(t0, t1),
                                    ", PID %d" % pids[0] if len(pids) == 1 else "")
    summary = "" if args.no_summary else summary_text(log, drawn, all_series, args.every_processor)
    draw(drawn, all_series, output, args.size, fmt, title)
    _print_result(summary + "picture: %s\n" % output, output)
    return 0


def _quiet_stdout():
    """After the reader of standard output has gone, nothing more is written
    there (not even the interpreter's flush at exit)."""
    try:
        fd = sys.stdout.fileno()
    except (AttributeError, OSError, ValueError):
        return
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, fd)
        os.close(devnull)
    except OSError:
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
    except DrawError as e:
        message, status = str(e), 1
    except BrokenPipeError:
        _quiet_stdout()
        message, status = "standard output was closed", 1
    except OutputError as e:
        _quiet_stdout()  # nor the interpreter's flush at exit
        message, status = str(e), 1
    except KeyboardInterrupt:
        message, status = "interrupted", 130
    except MemoryError:
        message, status = "out of memory", 1
    except Exception as e:  # no traceback for a user, but what went wrong
        message, status = "failed: %s: %s" % (type(e).__name__, e), 1
    try:
        sys.stderr.write("zelkperf-plot: %s\n" % message.splitlines()[0] if message else "zelkperf-plot: failed\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    return status


if __name__ == "__main__":
    sys.exit(main())
