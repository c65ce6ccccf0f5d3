"""zelkperf-plot: draws a zelkperf_collect run from its log.

    zelkperf-plot [-o PICTURE] [--size WxH] [--run N | --last] LOG [LOG...]

Reads one log file or a rotated set (in any order), or the callback's output
as zelkperf-host prints it, and writes one picture, time across: the events
on a strip of their own, the load of each processor as a heat map, the
machine's processor use with the busiest main processes, memory in use, the
disk rates and the GPU adapters when the log has them. Prints the runs of the
log and a short summary per series.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import errno
import math
import os
import re
import sys
from dataclasses import dataclass, field
from typing import Callable, Iterable, NamedTuple

import zelkperf_log


class EventStyle(NamedTuple):
    marker: str
    colour: str


class Panel(NamedTuple):
    """A panel of the picture: its name, its share of the free height (weight)
    or its own height in pixels."""

    name: str
    weight: float
    pixels: int | None = None


# Event strip rows: (label, kinds), top to bottom; and per kind its mark.
_EVENT_ROWS = [
    ("Start/Stop", ("start", "stop")),
    ("Configure", ("configure",)),
    ("ended", ("child_ended", "main_ended")),
    ("clean-up", ("cleanup",)),
    ("high memory", ("memory_lists",)),
]
_EVENT_STYLE = {
    "start": EventStyle(">", "#2ca02c"),
    "stop": EventStyle("s", "#d62728"),
    "configure": EventStyle("D", "#1f77b4"),
    "child_ended": EventStyle("x", "#ff7f0e"),
    "main_ended": EventStyle("X", "#8c1515"),
    "cleanup": EventStyle("|", "#555555"),
    "memory_lists": EventStyle("v", "#9467bd"),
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


def default_output(paths: list[str], svg: bool) -> str:
    """Next to the newest log, named after its base name: x.log and its
    rotated x.1.log ... give x.png."""
    newest = paths[-1]
    base = os.path.basename(newest)
    stem = re.sub(r"(\.\d+)?(\.[^.]*)?$", "", base) or base
    return os.path.join(os.path.dirname(newest), stem + (".svg" if svg else ".png"))


def picture_format(path: str) -> str:
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in _FORMATS:
        raise UsageError(f"{path}: the picture's name must end in .png, .svg or .pdf")
    return _FORMATS[suffix]


def _is_figure(value: float) -> bool:
    return not math.isnan(value)


def _event_label(e) -> str:
    """The few words beside a mark when there is room for them."""
    if e.kind == "configure":
        times, interval = e.args
        return f"{times} x {interval} ms"
    if e.kind in ("child_ended", "main_ended"):
        return e.args[1]
    if e.kind == "cleanup":
        main, child = e.args
        return f"{child} child" if main == "0" else f"{main} main, {child} child"
    if e.kind == "memory_lists":
        top = e.args["top"][:1]
        if not top:
            return ""
        name, mib = top[0]
        return f"{name} {mib:d}M"
    return ""


def _gap_limit(t) -> float:
    """Ticks further apart than this belong to different stretches (another
    run, a stopped collection): lines are broken there."""
    import numpy as np

    if len(t) < 2:
        return float("inf")
    step = float(np.median(np.diff(t)))
    return max(5 * step, 5.0 / 86400)


def _broken(t, v, limit: float, runs=None):
    """Times and values with a NaN wherever the gap to the next tick is wide
    or the next tick is another run's."""
    import numpy as np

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


def _decimated(x, y, points: int = 2400):
    """At most about `points` points: the lowest and the highest value of each
    run of neighbours, so that a one-tick spike still shows. A run holding a
    gap (NaN) keeps it."""
    import numpy as np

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


def _heat_matrix(t, rows, limit: float, columns: int):
    """Processors by time columns over [t0, t1]: the mean of the ticks in a
    column, or the nearest tick when none falls in it and one is near."""
    import numpy as np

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


def zone_label(when: _dt.datetime) -> str:
    """The zone of this machine at that local time, as "UTC+01:00 (CET)"."""
    try:
        aware = when.astimezone()
    except (OverflowError, OSError, ValueError):
        return "local time"
    offset = aware.utcoffset() or _dt.timedelta(0)
    minutes = int(offset.total_seconds() // 60)
    sign = "-" if minutes < 0 else "+"
    text = f"UTC{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"
    name = aware.tzname() or ""
    if name and not re.fullmatch(r"[+-]?\d+", name) and name != "UTC":
        text += f" ({name})"
    return text


def _clock_formatter():
    import matplotlib.dates as mdates
    import matplotlib.ticker as mticker

    class ClockFormatter(mticker.Formatter):
        """Times of day, to the precision the tick spacing needs; the day
        too when the axis spans more than one."""

        def __call__(self, x, pos=None):
            locs = [v for v in getattr(self, "locs", []) if _is_figure(v)]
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


def time_ticks(lo: float, hi: float, most: int) -> list[float]:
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

    def __init__(self, panels: list[Panel], width: int, height: int | None):
        self.width = width
        self.right = int(max(150, min(260, 0.17 * width)))
        # A smaller picture keeps its titles and gives up room between panels.
        self.gap = self.GAP if height is None or height >= 800 else 18
        fixed = self.TOP + self.BOTTOM + self.gap * len(panels)
        weighted = [p.weight for p in panels if p.pixels is None]
        weights = sum(weighted)
        strip = sum(p.pixels for p in panels if p.pixels is not None)
        if height is None:
            height = fixed + strip + int(self.UNIT * weights)
        self.height = height
        unit = (height - fixed - strip) / weights if weights else 0
        if unit * min(weighted or [1]) < self.SMALLEST:
            need = fixed + strip + int(math.ceil(self.SMALLEST * weights / min(weighted)))
            raise UsageError(f"--size {width}x{height}: too small for {len(panels)} panels, "
                             f"at least {need} pixels high")
        self.rects: dict[str, tuple[float, float, float, float]] = {}
        y = height - self.TOP
        for p in panels:
            h = p.pixels if p.pixels is not None else unit * p.weight
            y -= self.gap + h
            self.rects[p.name] = (self.LEFT, y, width - self.LEFT - self.right, h)

    def fraction(self, name: str) -> tuple[float, float, float, float]:
        x, y, w, h = self.rects[name]
        return (x / self.width, y / self.height, w / self.width, h / self.height)

    def entries(self, name: str) -> int:
        """How many legend lines fit beside the panel."""
        return max(1, int(self.rects[name][3] // (_FONT * _DPI / 72.0 * 1.45)))

    def label_chars(self) -> int:
        """How many characters of a legend label fit in the right column."""
        return max(8, int((self.right - 36) / (_FONT * _DPI / 72.0 * 0.56)))


def _short(text: str, chars: int) -> str:
    return text if len(text) <= chars else text[:chars - 1] + "\u2026"


def _plain(text: str) -> str:
    """A name as it is: two dollar signs would make matplotlib set math."""
    return text.replace("$", "\\$")


def _ranked(series_list: Iterable) -> list:
    """Busiest first: by the sum of the figures, which is the share of the
    processor time over the drawn span."""
    import numpy as np

    return sorted(series_list, key=lambda s: -float(np.nansum(np.asarray(s.values, dtype=float))))


def _others(rest: list, count: int):
    """The per-tick sum of the series left out, at the ticks that have any."""
    import numpy as np

    total = np.zeros(count)
    has = np.zeros(count, dtype=bool)
    for s in rest:
        idx = np.asarray(s.index, dtype=int)
        v = np.nan_to_num(np.asarray(s.values, dtype=float))
        np.add.at(total, idx, v)
        has[idx] = True
    index = np.nonzero(has)[0]
    return index, total[index]


def _import_matplotlib() -> None:
    """Makes sure the drawing can be done, before the work starts: matplotlib
    (without a display) and numpy."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.dates  # noqa: F401
        import matplotlib.pyplot  # noqa: F401
        import matplotlib.ticker  # noqa: F401
        import matplotlib.transforms  # noqa: F401
        import numpy  # noqa: F401
    except ImportError as e:
        raise DrawError(f"cannot draw without matplotlib (Debian package python3-matplotlib): {e}")


def _keyed(all_series: dict) -> dict:
    """The series by their keys: (part, whose, figure), as the reader gives them."""
    return {s.key: s for s in all_series.values()}


def _process_series(by_key: dict, figure: str) -> list:
    return [s for (part, _, f), s in by_key.items() if part == "proc" and f == figure]


def _gpu_adapters(by_key: dict) -> list[tuple[int, str]]:
    """The adapters that have series, (position, tag), in their order in the tick lines."""
    return sorted({whose for part, whose, _ in by_key if part == "gpu"})


def _adapter_label(adapter: tuple[int, str]) -> str:
    position, tag = adapter
    return f"gpu{position} {tag}"


def panels_for(log, all_series: dict) -> list[Panel]:
    """The panels to draw, top to bottom."""
    by_key = _keyed(all_series)
    rows = _event_rows(log)
    out = []
    if rows:
        out.append(Panel("events", 0, len(rows) * _Layout.STRIP_ROW + 8))
    if any(t.cpu for t in log.ticks):
        out.append(Panel("heat", 1.0))
    if ("cpu", None, "mean") in by_key or _process_series(by_key, "cpu"):
        out.append(Panel("cpu", 1.0))
    if ("memory", None, "in use") in by_key:
        out.append(Panel("mem", 0.75))
    if ("disk", None, "read") in by_key:
        out.append(Panel("disk", 0.85))
    if _gpu_adapters(by_key):
        out.append(Panel("gpu", 0.85))
        if any(_has_dedicated_memory(s) for (part, _, f), s in by_key.items() if part == "gpu" and f == "free"):
            out.append(Panel("gpufree", 0.7))
    if _process_series(by_key, "gpu3d"):
        out.append(Panel("procgpu", 0.85))
    if not [p for p in out if p.name != "events"]:
        out.append(Panel("cpu", 1.0))
    return out


def _has_dedicated_memory(free) -> bool:
    """Whether an adapter's free dedicated memory series shows any. The log
    gives free memory only, and an integrated adapter (dedicated total 0)
    reads 0 MiB free on every tick: drawn, that line would read as a full
    GPU. An adapter at 0 throughout is taken for one without dedicated
    memory (a discrete one that stayed full all along looks the same)."""
    return any(v != 0 for v in free.values)


def _event_rows(log) -> list[tuple[str, tuple[str, ...]]]:
    present = {e.kind for e in log.events if e.kind in _MARKED}
    return [(label, kinds) for label, kinds in _EVENT_ROWS if present & set(kinds)]


@dataclass
class _Canvas:
    """What every panel draws with: the figure and its layout, the ticks'
    times as the time axis counts them (days), which run each tick is of,
    and the colour each process keeps from panel to panel."""

    fig: object
    layout: _Layout
    log: object
    by_key: dict
    times: object
    runs: object
    gap: float
    plot_px: int
    chars: int
    axes: dict = field(default_factory=dict)
    colours: dict[str, str] = field(default_factory=dict)

    def line(self, ax, index, values, **kw):
        """The figures of the ticks at `index`, broken across gaps and runs."""
        import numpy as np

        index = np.asarray(index, dtype=int)
        x, y = _decimated(*_broken(self.times[index], values, self.gap, self.runs[index]), points=self.plot_px)
        kw.setdefault("linewidth", 1.0)
        if len(x) <= self.plot_px / 25:
            # Few ticks: a dot on each, so that a lone one shows too.
            kw.setdefault("marker", "o")
            kw.setdefault("markersize", 2.5)
        return ax.plot(x, y, **kw)[0]

    def title(self, ax, text: str) -> None:
        ax.set_title(_short(text, int(self.plot_px / (_TITLE_FONT * _DPI / 72.0 * 0.56))), fontsize=_TITLE_FONT,
                     loc="left", pad=4)

    def legend(self, ax) -> None:
        handles, labels = ax.get_legend_handles_labels()
        if handles:
            ax.legend(handles, [_plain(_short(lb, self.chars)) for lb in labels], loc="upper left",
                      bbox_to_anchor=(1.0, 1.0), borderaxespad=0.0, borderpad=0.0, frameon=False, fontsize=_FONT,
                      handlelength=1.5, handletextpad=0.5)

    def processes(self, ax, procs: list, room: int, peak: float) -> float:
        """The busiest by name, as many as the legend has room for, and the
        rest as one line; returns the highest figure drawn."""
        import numpy as np

        room = max(2, room)
        shown = procs if len(procs) <= room else procs[:room - 1]
        rest = procs[len(shown):]
        for s in shown:
            name = s.key[1]
            colour = self.colours.setdefault(name, _COLOURS[len(self.colours) % len(_COLOURS)])
            self.line(ax, s.index, s.values, color=colour, label=name)
            peak = max([peak] + [v for v in s.values if _is_figure(v)])
        if rest:
            index, values = _others(rest, len(self.log.ticks))
            self.line(ax, index, values, color=_OTHERS_COLOUR, linestyle="--", label=f"others ({len(rest)})")
            if len(values):
                peak = max(peak, float(np.nanmax(values)))
        return peak


def _draw_heat(c: _Canvas) -> None:
    import matplotlib.ticker as mticker
    import numpy as np

    ax = c.axes["heat"]
    ticks = [t for t in c.log.ticks if t.cpu]
    count = max(len(t.cpu) for t in ticks)
    rows = np.full((count, len(ticks)), np.nan)
    for j, t in enumerate(ticks):
        rows[:len(t.cpu), j] = t.cpu
    ct = c.times[[i for i, t in enumerate(c.log.ticks) if t.cpu]]
    matrix, (x0, x1) = _heat_matrix(ct, rows, c.gap, max(1, min(c.plot_px, 1600)))
    image = ax.imshow(np.ma.masked_invalid(matrix), aspect="auto", origin="lower", interpolation="nearest",
                      cmap="inferno", vmin=0, vmax=100, extent=(x0, x1, -0.5, count - 0.5))
    ax.set_facecolor("#e8e8e8")
    ax.set_ylabel("processor", fontsize=_FONT)
    labels = max(2, int(c.layout.rects["heat"][3] // 14))
    ax.yaxis.set_major_locator(mticker.MaxNLocator(nbins=min(labels, count), integer=True, min_n_ticks=1))
    ax.set_ylim(-0.5, count - 0.5)
    x, y, w, h = c.layout.rects["heat"]
    width, height = c.layout.width, c.layout.height
    cax = c.fig.add_axes(((x + w + 10) / width, y / height, 10 / width, h / height))
    bar = c.fig.colorbar(image, cax=cax)
    bar.ax.tick_params(labelsize=_FONT)
    bar.set_label("load %", fontsize=_FONT)
    c.title(ax, "load of each processor, %")


def _draw_cpu(c: _Canvas) -> None:
    import numpy as np

    ax = c.axes["cpu"]
    mean = c.by_key.get(("cpu", None, "mean"))
    peak = 1.0
    if mean is not None:
        index = np.asarray(mean.index, dtype=int)
        x, y = _decimated(*_broken(c.times[index], mean.values, c.gap, c.runs[index]), points=c.plot_px)
        ax.fill_between(x, 0, y, color="#d9d9d9", linewidth=0, label="all processors")
        c.line(ax, mean.index, mean.values, color="#b0b0b0", linewidth=0.8)
        peak = max(peak, float(np.nanmax(mean.values)))
    procs = _ranked(_process_series(c.by_key, "cpu"))
    peak = c.processes(ax, procs, c.layout.entries("cpu") - (1 if mean else 0), peak)
    ax.set_ylim(0, min(100.0, peak * 1.1) if peak <= 100 else peak * 1.05)
    ax.set_ylabel("%", fontsize=_FONT)
    c.legend(ax)
    c.title(ax, "processor use, % of the machine: all processors; main processes with children")


def _draw_memory(c: _Canvas) -> None:
    ax = c.axes["mem"]
    used = c.by_key[("memory", None, "in use")]
    c.line(ax, used.index, used.values, color="#1f77b4", linewidth=1.5)
    total = [v for v in c.by_key[("memory", None, "total")].values if _is_figure(v)]
    high = max([v for v in used.values if _is_figure(v)] + [0.1])
    ax.set_ylim(0, high * 1.2)
    ax.set_ylabel("GiB", fontsize=_FONT)
    of = ""
    if total:
        lo_total, hi_total = min(total), max(total)
        of = f" (of {hi_total:.1f} GiB)" if lo_total == hi_total else f" (of {lo_total:.1f} to {hi_total:.1f} GiB)"
    c.title(ax, "memory in use, GiB" + of)


def _draw_disk(c: _Canvas) -> None:
    ax = c.axes["disk"]
    for figure, colour in (("read", "#2ca02c"), ("write", "#d62728")):
        s = c.by_key[("disk", None, figure)]
        c.line(ax, s.index, s.values, color=colour, label=figure)
    ax.set_ylim(bottom=0)
    ax.set_ylabel("MiB/s", fontsize=_FONT)
    c.legend(ax)
    c.title(ax, "disk throughput of all disks, MiB/s")


def _draw_gpu(c: _Canvas) -> None:
    """The adapters' engine loads, and (a panel of its own, when an adapter
    has dedicated memory) their free memory."""
    ax, free_ax = c.axes["gpu"], c.axes.get("gpufree")
    shared = []
    for k, adapter in enumerate(_gpu_adapters(c.by_key)):
        colour = _COLOURS[k % len(_COLOURS)]
        a = _adapter_label(adapter)
        # One legend line per adapter: the title tells the two line styles apart.
        for figure, style, label in (("3d", "-", a), ("decode", ":", None)):
            s = c.by_key.get(("gpu", adapter, figure))
            if s is not None:
                c.line(ax, s.index, s.values, color=colour, linestyle=style, label=label)
        s = c.by_key.get(("gpu", adapter, "free"))
        if s is not None and free_ax is not None:
            if _has_dedicated_memory(s):
                c.line(free_ax, s.index, s.values, color=colour, label=a)
            else:  # named in the title, no line at 0 MiB
                shared.append(a)
    ax.set_ylim(0, 100)
    ax.set_ylabel("%", fontsize=_FONT)
    c.legend(ax)
    c.title(ax, "GPU engine load, %: 3D (solid), video decode (dotted)")
    if free_ax is not None:
        free_ax.set_ylim(bottom=0)
        free_ax.set_ylabel("MiB", fontsize=_FONT)
        c.legend(free_ax)
        c.title(free_ax, "GPU free dedicated memory, MiB" + (f"; shared memory only: {', '.join(shared)}" if shared else ""))


def _draw_process_gpu(c: _Canvas) -> None:
    ax = c.axes["procgpu"]
    procs = _ranked(_process_series(c.by_key, "gpu3d"))
    peak = c.processes(ax, procs, c.layout.entries("procgpu"), 1.0)
    ax.set_ylim(0, peak * 1.1)
    ax.set_ylabel("%", fontsize=_FONT)
    c.legend(ax)
    c.title(ax, "GPU 3D share of the main processes with their children, %")


def _draw_events(c: _Canvas, x_lo: float, x_hi: float) -> None:
    """A row per kind of event. A row where events lie closer than a few
    pixels shows how many fall in each stretch as bars; a sparse one shows a
    mark per event with its words beside it where they fit. The number of
    events of a row is written to its right."""
    import matplotlib.dates as mdates
    import matplotlib.transforms as mtransforms
    import numpy as np

    ax = c.axes["events"]
    rows = _event_rows(c.log)
    ax.set_ylim(len(rows) - 0.5, -0.5)
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels([label for label, _ in rows], fontsize=_FONT - 1)
    bin_px = 6.0
    bins = max(1, int(c.plot_px / bin_px))
    per_px = (x_hi - x_lo) / c.plot_px
    edges = np.linspace(x_lo, x_hi, bins + 1)
    char_px = (_FONT - 1) * _DPI / 72.0 * 0.56
    right = mtransforms.blended_transform_factory(ax.transAxes, ax.transData)
    for r, (label, kinds) in enumerate(rows):
        events = sorted((e for e in c.log.events if e.kind in kinds), key=lambda e: e.time)
        ax.text(1.0, r, f"  {len(events):,}", transform=right, va="center", ha="left", fontsize=_FONT - 1,
                color="#444444")
        times = {k: mdates.date2num([e.time for e in events if e.kind == k]) for k in kinds}
        counts = {k: np.histogram(t, bins=edges)[0] for k, t in times.items() if len(t)}
        if any((n > 1).any() for n in counts.values()):
            # Bar heights grow with the logarithm of the count: one event still shows.
            top = max(int(n.max()) for n in counts.values())
            scale = math.log(top) if top > 1 else 1.0
            centres = (edges[:-1] + edges[1:]) / 2
            for kind, n in counts.items():
                which = np.nonzero(n)[0]
                height = 0.3 + 0.55 * np.log(n[which]) / scale
                ax.bar(centres[which], height, width=(edges[1] - edges[0]) * 0.8, bottom=r + 0.4 - height,
                       color=_EVENT_STYLE[kind].colour, linewidth=0, zorder=3)
            continue
        for kind, t in times.items():
            if len(t):
                style = _EVENT_STYLE[kind]
                ax.scatter(t, np.full(len(t), r), s=36, marker=style.marker, c=style.colour, linewidths=1.2,
                           zorder=3, clip_on=False)
        xs = mdates.date2num([e.time for e in events])
        for i, e in enumerate(events):
            text = _event_label(e)
            if not text:
                continue
            start = (xs[i] - x_lo) / per_px + 7
            end = start + len(text) * char_px
            following = (xs[i + 1] - x_lo) / per_px - 5 if i + 1 < len(events) else c.plot_px
            if end < min(following, c.plot_px):
                ax.annotate(_plain(text), xy=(xs[i], r), xytext=(7, 0), textcoords="offset points", va="center",
                            ha="left", fontsize=_FONT - 1, color=_EVENT_STYLE[e.kind].colour, annotation_clip=True)
    ax.tick_params(axis="both", length=0)
    ax.grid(axis="y", color="#eeeeee", linewidth=0.8)
    ax.set_axisbelow(True)
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)


# The panels drawn from the ticks' series, by name; "gpufree" is drawn with "gpu".
_PANEL_DRAWERS: dict[str, Callable[[_Canvas], None]] = {
    "heat": _draw_heat,
    "cpu": _draw_cpu,
    "mem": _draw_memory,
    "disk": _draw_disk,
    "gpu": _draw_gpu,
    "procgpu": _draw_process_gpu,
}


def _time_span(log, times) -> tuple[float, float]:
    """The time axis: the ticks and the events among them, with a margin."""
    import matplotlib.dates as mdates

    event_t = [float(v) for v in mdates.date2num([e.time for e in log.events if e.kind in _MARKED])]
    lo = min([times[0]] + event_t)
    hi = max([times[-1]] + event_t)
    if hi <= lo:
        lo, hi = lo - 1.0 / 86400, hi + 1.0 / 86400
    pad = (hi - lo) * 0.005
    return lo - pad, hi + pad


def _time_axis(c: _Canvas, panels: list[Panel], x_lo: float, x_hi: float) -> None:
    """Clock times under the lowest panel, the zone and the days in its label."""
    import matplotlib.ticker as mticker

    last = c.axes[panels[-1].name]
    last.xaxis.set_major_locator(mticker.FixedLocator(time_ticks(x_lo, x_hi, max(6, c.plot_px // 100))))
    last.xaxis.set_major_formatter(_clock_formatter())
    for p in panels[:-1]:
        # Marks inward: outward ones would cut into the title below.
        c.axes[p.name].tick_params(axis="x", labelbottom=False, direction="in")
    t0, t1 = c.log.ticks[0].time, c.log.ticks[-1].time
    days = t0.strftime("%Y-%m-%d") + ("" if t0.date() == t1.date() else " to " + t1.strftime("%Y-%m-%d"))
    zone = zone_label(t0) if zone_label(t0) == zone_label(t1) else f"{zone_label(t0)} to {zone_label(t1)}"
    last.set_xlabel(f"local time, {zone}, {days}", fontsize=_FONT)
    c.axes[panels[0].name].set_xlim(x_lo, x_hi)


def build_figure(log, all_series: dict, size: tuple[int, int] | None = None, title: str | None = None):
    """The figure of the ticks and events of `log`, and pyplot; the caller
    saves and closes it."""
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt
    import numpy as np

    _import_matplotlib()
    panels = panels_for(log, all_series)
    width, height = size if size else (1600, None)
    layout = _Layout(panels, width, height)
    fig = plt.figure(figsize=(layout.width / _DPI, layout.height / _DPI), dpi=_DPI)
    times = mdates.date2num([t.time for t in log.ticks])
    ordinal: dict[int, int] = {}
    runs = np.array([ordinal.setdefault(id(t.run), len(ordinal)) for t in log.ticks], dtype=int)
    c = _Canvas(fig=fig, layout=layout, log=log, by_key=_keyed(all_series), times=times, runs=runs,
                gap=_gap_limit(times), plot_px=layout.rects[panels[-1].name][2], chars=layout.label_chars())
    first = None
    for p in panels:
        ax = fig.add_axes(layout.fraction(p.name), sharex=first)
        first = first or ax
        c.axes[p.name] = ax
        ax.tick_params(labelsize=_FONT)
    x_lo, x_hi = _time_span(log, times)
    if "events" in c.axes:
        _draw_events(c, x_lo, x_hi)
    for p in panels:
        if p.name in _PANEL_DRAWERS:
            _PANEL_DRAWERS[p.name](c)
    _time_axis(c, panels, x_lo, x_hi)
    fig.text(_Layout.LEFT / layout.width, 1 - 10.0 / layout.height,
             _short(title or "", int((layout.width - _Layout.LEFT - 10) / (10 * _DPI / 72.0 * 0.56))),
             ha="left", va="top", fontsize=10)
    return fig, plt


def draw(log, all_series: dict, output: str, size: tuple[int, int] | None, fmt: str, title: str | None = None) -> None:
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
        raise DrawError(f"cannot write {output}: {e.strerror or e}")
    finally:
        plt.close(fig)


def _span(a: _dt.datetime, b: _dt.datetime) -> str:
    end = b.strftime("%H:%M:%S") if a.date() == b.date() else b.strftime("%Y-%m-%d %H:%M:%S")
    return f"{a.strftime('%Y-%m-%d %H:%M:%S')} to {end}"


def _plural(count: int, word: str) -> str:
    return f"{count} {word}" + ("" if count == 1 else "s")


def describe_run(r) -> str:
    if not r.ticks:
        return f"run {r.number}: {r.opened.strftime('%Y-%m-%d %H:%M:%S')}, no ticks, PID {r.pid}"
    seconds = (r.last - r.first).total_seconds()
    return (f"run {r.number}: {_span(r.first, r.last)} ({seconds:.1f} s), {_plural(r.ticks, 'tick')}, PID {r.pid}"
            + ("" if r.stopped else ", no Stop"))


def summary_text(log, drawn, all_series: dict, every_processor: bool = False) -> str:
    out = []
    t0, t1 = drawn.ticks[0].time, drawn.ticks[-1].time
    events = len([e for e in drawn.events if e.kind in _MARKED])
    out.append(f"{len(drawn.ticks)} ticks from {t0.strftime('%Y-%m-%d %H:%M:%S.%f')[:-3]} to "
               f"{t1.strftime('%Y-%m-%d %H:%M:%S.%f')[:-3]} ({(t1 - t0).total_seconds():.1f} s) in "
               f"{_plural(len(log.files), 'file')}, {events} events\n")
    subset = len(drawn.runs) != len(log.runs)
    out.append(f"{_plural(len(log.runs), 'run')} in the log{', * drawn' if subset else ''}:\n")
    for r in log.runs:
        out.append(f" {'*' if subset and r in drawn.runs else ' '} {describe_run(r)}\n")
    rows = zelkperf_log.summary_rows(all_series)
    processors = [r for r in rows if re.match(r"cpu\d+$", r[0])]
    if not every_processor and len(processors) > 16:
        rows = [r for r in rows if r not in processors]
        out.append(f"({len(processors)} per-processor series left out: --every-processor shows them)\n")
    width = max([len(f"{r[0]} {r[1]}") for r in rows] + [6])
    out.append(f"{'series':<{width}} {'min':>8} {'mean':>8} {'p95':>8} {'max':>8}\n")
    for name, unit, _, lo, mean, p95, hi in rows:
        out.append(f"{name + ' ' + unit:<{width}} {lo:8.1f} {mean:8.1f} {p95:8.1f} {hi:8.1f}\n")
    return "".join(out)


def _size(text: str) -> tuple[int, int]:
    m = re.fullmatch(r"([0-9]{1,6})x([0-9]{1,6})", text)
    (w_lo, w_hi), (h_lo, h_hi) = _SIZE_LIMITS
    if not m or not (w_lo <= int(m.group(1)) <= w_hi and h_lo <= int(m.group(2)) <= h_hi):
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT in pixels, from {w_lo}x{h_lo} to {w_hi}x{h_hi}, "
                                         f"not {text!r}")
    return int(m.group(1)), int(m.group(2))


def _date(text: str) -> _dt.date:
    try:
        return _dt.datetime.strptime(text, "%Y-%m-%d").date()
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a date as YYYY-MM-DD, not {text!r}")


def _run_number(text: str) -> int:
    if not re.fullmatch(r"[0-9]{1,9}", text) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"expected a run number from 1, not {text!r}")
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


def _print_result(text: str, picture: str) -> None:
    """The summary and the picture's name on standard output, or an
    OutputError that says why they could not be printed there."""
    stream = sys.stdout
    if stream is None:  # started with standard output closed (>&-)
        raise OutputError(f"standard output is closed, so nothing could be printed there; the picture is {picture}")
    try:
        stream.write(text)
        stream.flush()
    except BrokenPipeError:
        raise
    except OSError as e:
        if e.errno == errno.ENOSPC:
            why = "standard output is full (where it goes has no space left)"
        else:
            why = f"standard output cannot be written ({e.strerror or e})"
        raise OutputError(f"{why}, so nothing could be printed there; the picture is {picture}")


def _rotated_part(path: str) -> tuple[tuple[str, str], int]:
    """(the set a file belongs to, its rotation number): spdlog names the
    rotated files of base.ext base.1.ext, base.2.ext, ... (higher is older)."""
    folder, name = os.path.split(os.path.realpath(path))
    m = re.search(r"\.(\d+)(\.[^./]*)?$", name)
    if not m:
        return (folder, name), 0
    return (folder, name[:m.start()] + (m.group(2) or "")), int(m.group(1))


def _warn_missing_parts(paths: list[str]) -> None:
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
        names = [f"{stem}.{n}{ext}" if n else name for n in missing]
        one = len(names) == 1
        sys.stderr.write(f"zelkperf-plot: warning: part of the rotated log {name} is missing: {', '.join(names)} "
                         f"{'is' if one else 'are'} not given, so the picture has a gap where "
                         f"{'it belongs' if one else 'they belong'}\n")


def _main(argv: list[str] | None) -> int:
    args = _parser().parse_args(argv)
    for path in args.logs:
        if os.path.isdir(path):
            raise UsageError(f"{path}: is a directory, not a log")
        if not os.path.isfile(path):
            raise UsageError(f"{path}: no such file")
    if args.output and args.svg and picture_format(args.output) != "svg":
        raise UsageError(f"--svg and -o {args.output} ask for two formats")
    # What can be told before the work is done is told first.
    _warn_missing_parts(args.logs)
    output = args.output or default_output(zelkperf_log.order_files(args.logs), args.svg)
    fmt = picture_format(output)
    if os.path.isdir(output):
        raise UsageError(f"{output}: is a directory, not a picture")
    folder = os.path.dirname(output) or "."
    if not os.path.isdir(folder):
        raise UsageError(f"cannot write {output}: no such directory {folder}")
    _import_matplotlib()

    try:
        log = zelkperf_log.read_logs(args.logs, args.date)
    except OSError as e:
        raise UsageError(f"{e.filename or ''}: {e.strerror or e}")
    if log.unreadable:
        u = log.unreadable[0]
        sys.stderr.write(f"zelkperf-plot: warning: skipped {_plural(len(log.unreadable), 'unreadable line')} "
                         f"(the first: {u.source[0]} line {u.source[1]}, {u.reason})\n")
    if not log.ticks:
        raise DrawError(f"no tick line in {', '.join(args.logs)}: nothing to draw")
    drawn = log
    title = f"zelkperf_collect, {_plural(len(log.runs), 'run')}"
    if args.run or args.last:
        number = len(log.runs) if args.last else args.run
        if number > len(log.runs):
            has = "one run" if len(log.runs) == 1 else f"runs 1 to {len(log.runs)}"
            raise UsageError(f"--run {number}: the log has {has}")
        drawn = zelkperf_log.select_runs(log, {number})
        if not drawn.ticks:
            raise DrawError(f"run {number} of {', '.join(args.logs)} has no tick line: nothing to draw")
        title = f"zelkperf_collect, run {number} of {len(log.runs)}"
    elif len(log.runs) == 1:
        title = "zelkperf_collect, run 1 of 1"
    all_series = zelkperf_log.series(drawn)
    t0, t1 = drawn.ticks[0].time, drawn.ticks[-1].time
    pids = sorted({r.pid for r in drawn.runs})
    title += f": {len(drawn.ticks)} ticks, {_span(t0, t1)}" + (f", PID {pids[0]}" if len(pids) == 1 else "")
    summary = "" if args.no_summary else summary_text(log, drawn, all_series, args.every_processor)
    draw(drawn, all_series, output, args.size, fmt, title)
    _print_result(f"{summary}picture: {output}\n", output)
    return 0


def _quiet_stdout() -> None:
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


def main(argv: list[str] | None = None) -> int:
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
        message, status = f"failed: {type(e).__name__}: {e}", 1
    try:
        sys.stderr.write(f"zelkperf-plot: {message.splitlines()[0]}\n" if message else "zelkperf-plot: failed\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    return status


if __name__ == "__main__":
    sys.exit(main())
