"""Charts of the chart server's configuration, as ctdump prints them: each
plot's set and retrieve tags for Task.set_plot and Task.retrieve. The CT
file is decoded by ctdump alone (its TOML output is read here)."""
import os
import shutil
import subprocess
import tomllib

from . import _lib
from .tags import parse_ref, NO_TAG_REF

_PLOT_TAGS = ("set_x_tag", "set_y_tag", "set_count_tag", "set_trigger_tag", "set_done_tag",
              "retrieve_x_tag", "retrieve_y_tag", "retrieve_count_tag", "retrieve_trigger_tag",
              "retrieve_done_tag")


class Plot:
    """One plot of a chart: its name, its configuration keys as ctdump gives
    them, its tags as Tag records (None when not configured), and the
    chart's status tag."""

    def __init__(self, chart, keys):
        self.chart = chart
        self.name = keys.get("plot_name", "")
        self.keys = keys
        for key in _PLOT_TAGS:
            ref = parse_ref(keys[key]) if key in keys else None
            setattr(self, key, ref if ref is not None and ref != NO_TAG_REF else None)

    @property
    def status_tag(self):
        return self.chart.status_tag

    def __repr__(self):
        return f"Plot({self.chart.name}/{self.name})"


class Chart:
    def __init__(self, keys):
        self.name = keys.get("chart_name", "")
        self.keys = keys
        ref = parse_ref(keys.get("status_tag", "")) if "status_tag" in keys else None
        self.status_tag = ref
        self.plots = {}
        for p in keys.get("plot", []):
            plot = Plot(self, p)
            self.plots[plot.name] = plot

    def plot(self, name):
        try:
            return self.plots[name]
        except KeyError:
            raise KeyError(f"chart {self.name} has no plot {name!r} (plots: {', '.join(self.plots)})") from None

    def __repr__(self):
        return f"Chart({self.name}, plots={list(self.plots)})"


def _ctdump():
    explicit = os.environ.get("KXCTDUMP")
    if explicit:
        return explicit
    lib_path = getattr(_lib.lib(), "kxkernel_path", "")
    if os.sep in lib_path:
        beside = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(lib_path))), "bin", "ctdump")
        if os.access(beside, os.X_OK):
            return beside
    for b in (os.environ.get("KXBIN"),):
        if b and os.access(os.path.join(b, "ctdump"), os.X_OK):
            return os.path.join(b, "ctdump")
    found = shutil.which("ctdump")
    if found:
        return found
    raise FileNotFoundError("ctdump not found (install the platform's tools, or set KXCTDUMP to its path)")


def load_charts(ct_file):
    """The charts of a CT file (duoplot.ct) by name, decoded by ctdump."""
    run = subprocess.run([_ctdump(), ct_file], capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        raise ValueError(f"{ct_file}: ctdump failed: {run.stderr.strip() or run.stdout.strip()}")
    try:
        doc = tomllib.loads(run.stdout)
    except tomllib.TOMLDecodeError as e:
        raise ValueError(f"{ct_file}: ctdump's output does not parse: {e}") from None
    charts = {}
    for c in doc.get("chart", []):
        chart = Chart(c)
        charts[chart.name] = chart
    return charts


def load_chart(ct_file, name):
    charts = load_charts(ct_file)
    try:
        return charts[name]
    except KeyError:
        raise KeyError(f"{ct_file} has no chart {name!r} (charts: {', '.join(charts)})") from None
