"""Fixtures of the Python package's tests: one real kernel daemon for the
session (kxkernel.testing.TemporaryPlatform: platform file and CT files in a
temporary folder, removed afterwards, kept when a test failed), and on demand
the real chart server and graphics task on it. Programs come from KXBIN
(default: build/bin of the source tree)."""
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))
BIN = os.environ.setdefault("KXBIN", os.path.join(ROOT, "build", "bin"))
os.environ.setdefault("KXKERNEL_LIB", os.path.join(os.path.dirname(BIN), "lib", "libkxkernel.so"))
from kxkernel.testing import TemporaryPlatform  # noqa: E402

PLATFORM = """
[variables]
KXAPP = "{app}"
KXDOMAIN = "d2"
KXNAME = "LINE1"
KXUSER = "op"

[tags]
digital = 64
analog = 64
float = 24000
message = 16
long = 64
mailbox = 8

[kernel]
mailbox_limit = 16

[tasks.DUOPLOT]
options = "-p1 -d1"
status_tag = "4:50"
message_tag = "3:5"

[tasks.PYTEST]
status_tag = "4:40"
message_tag = "3:4"

[names]
"test.digital" = "0:1"
"test.analog" = "1:1"
"test.float" = "2:1"
"test.message" = "3:1"
"test.long" = "4:1"
"test.mailbox" = "5:3"
"temp.x" = "2:100"
"""

# Chart TEMPS (view PLANT, object TREND1, 1,000 divisions over X 0..100)
# with plot TEMP: set from 2:100.. / 2:12000.., retrieve through 2:50.. and
# 2:70... Global key 42 names the graphics mailbox 5:1.
CHARTS = """
[mailbox]
tag = "5:0"

[[graphs]]
[[graphs.graph]]
division_value = 1000.0
mailbox_tag = "5:0"
graph_kind = 2
division_type = 5
view_name = "PLANT"
object_name = "TREND1"

[[chart]]
chart_name = "TEMPS"
view_name = "PLANT"
object_name = "TREND1"
status_tag = "4:10"
drawn_tag = "0:3"

[[chart.plot]]
plot_name = "TEMP"
x_min = 0.0
x_max = 100.0
y_min = 0.0
y_max = 100.0
pen = 1
intpol = 0x0101
visible = 1
set_x_tag = "2:100"
set_y_tag = "2:12000"
set_count_tag = "1:0"
set_trigger_tag = "0:5"
set_done_tag = "0:6"
retrieve_x_tag = "2:50"
retrieve_y_tag = "2:70"
retrieve_count_tag = "1:2"
retrieve_trigger_tag = "0:8"
retrieve_done_tag = "0:9"

[[limits]]
plot_name = "TEMP"
[[limits.band]]
limit = 0.0
color = 2

[global]
keys = [{ key = 42, tag = "5:1" }]
"""




@pytest.fixture(scope="session")
def platform(request):
    """The session's platform: a TemporaryPlatform with its kernel running."""
    p = TemporaryPlatform(PLATFORM, CHARTS)
    p.__enter__()
    yield p
    failed = request.session.testsfailed > 0
    p.__exit__(RuntimeError if failed else None, None, None)


@pytest.fixture(scope="session")
def chart_server(platform):
    """The real graphics task and chart server on the session's kernel."""
    if getattr(platform, "chart_server", None) is None:
        platform.start_chart_server(status_tag="4:50", message_tag="3:5")
    return platform
