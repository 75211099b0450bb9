"""The chart server's set/retrieve round trip from Python, end to end: the
real kernel daemon, graphics task and chart server; the plot's tags taken
from the compiled configuration through ctdump."""
import time

import pytest

from kxkernel import Task, load_chart, load_charts
from kxkernel.testing import wait_for


@pytest.fixture
def plot(platform):
    return load_chart(platform.ct, "TEMPS").plot("TEMP")


def test_configuration_gives_the_plot_tags(platform, plot):
    assert str(plot.set_x_tag) == "2:100" and str(plot.set_done_tag) == "0:6"
    assert str(plot.status_tag) == "4:10" and plot.retrieve_trigger_tag is not None
    with pytest.raises(KeyError, match="no chart 'NOPE'"):
        load_chart(platform.ct, "NOPE")
    assert list(load_charts(platform.ct)) == ["TEMPS"]


def test_set_plot_draws_and_retrieve_reads_the_curve_back(platform, chart_server, plot):
    charts = chart_server.get("/api/charts")
    display = chart_server.post("/api/displays", {"chart": charts[0]["id"]})["display"]

    def drawn_once():  # the activation's full redraw reached the display
        shown = [d for d in chart_server.get("/api/status")["displays"] if d["display"] == display]
        return bool(shown) and shown[0]["setups"] > 0
    wait_for(drawn_once, 10, "first picture of the display")
    with Task("PYFEED") as feed:
        feed.write("0:3", 0)
        x = [0.0, 50.0, 100.0]
        y = [10.0, 30.0, 20.0]
        assert feed.set_plot(x, y, plot) == 0
        end = time.monotonic() + 10
        while feed.read("0:3") != 1 and time.monotonic() < end:
            time.sleep(0.02)
        assert feed.read("0:3") == 1, "the chart was not drawn"
        # Linear interpolation between the samples; an analog count tag
        # takes the length.
        assert feed.retrieve([0.0, 25.0, 50.0, 75.0], plot) == pytest.approx([10.0, 20.0, 30.0, 25.0])


def test_a_refused_set_answers_the_chart_servers_code(platform, chart_server, plot):
    with Task("PYFEED") as feed:
        # X 150 lies beyond the last point: the entry is refused with 104.
        assert feed.set_plot([0.0, 150.0], [1.0, 2.0], plot) == 104


def test_ten_thousand_pairs(platform, chart_server, plot):
    n = 10000
    x = [100.0 * i / (n - 1) for i in range(n)]
    y = [50.0 + 10.0 * ((i % 100) / 100.0) for i in range(n)]
    with Task("PYFEED") as feed:
        assert feed.set_plot(x, y, plot, timeout=10) == 0
        assert feed.retrieve([100.0], plot) == pytest.approx([y[-1]])
