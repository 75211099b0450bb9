"""A throwaway platform for tests and benchmarks of Python tasks: a real kernel
daemon on a socket in a temporary folder, the chart configuration compiled by
ctbuild, and on demand the real chart server and graphics task.

    with TemporaryPlatform(PLATFORM_TOML, CHARTS_TOML) as p:
        p.start_chart_server()
        with Task("FEED") as t: ...

PLATFORM_TOML may use {app} for the application folder. Programs come from
KXBIN (default: the source tree's build/bin). Every wait is bounded; every
process is stopped by its pid; the folder is removed on a clean exit and kept
(its path printed) when the block raised.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

_HERE = os.path.dirname(os.path.abspath(__file__))


# A sample platform for tests and benchmarks: tags of every type (24,000
# floats for arrays of 10,000), the chart server's task entry, a test task
# entry and a few names.
ONE_CHART_PLATFORM = """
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
mailbox_limit = 4096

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
ONE_CHART_CHARTS = """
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





def programs_dir():
    return os.environ.get("KXBIN") or os.path.join(os.path.dirname(os.path.dirname(_HERE)), "build", "bin")


def wait_for(predicate, seconds, what):
    """Calls PREDICATE until it is true; TimeoutError after SECONDS."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.02)
    raise TimeoutError(f"no {what} within {seconds:g} s")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """A child process in a session of its own, its output in LOG."""

    def __init__(self, args, log, env=None, cwd=None):
        self.log_path = log
        self._log = open(log, "wb")
        self.proc = subprocess.Popen(args, stdout=self._log, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                     stdin=subprocess.DEVNULL, start_new_session=True)

    def running(self):
        return self.proc.poll() is None

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, seconds=10):
        """SIGTERM, then SIGKILL after SECONDS; answers the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(seconds)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self._log.close()
        return self.proc.returncode


class TemporaryPlatform:
    def __init__(self, platform_toml, charts_toml=None, domain="d2"):
        self.platform_toml = platform_toml
        self.charts_toml = charts_toml
        self.domain = domain
        self.dir = None
        self.processes = []
        self.viewer = None

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="kxkernel-python-")
        try:
            self._start()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def _start(self):
        bin_dir = programs_dir()
        self.app = os.path.join(self.dir, "app")
        self.ct_dir = os.path.join(self.app, self.domain, "ct")
        os.makedirs(self.ct_dir)
        self.platform = os.path.join(self.dir, "platform.toml")
        with open(self.platform, "w") as f:
            f.write(self.platform_toml.replace("{app}", self.app))
        self.ct = os.path.join(self.ct_dir, "duoplot.ct")
        if self.charts_toml is not None:
            charts = os.path.join(self.dir, "charts.toml")
            with open(charts, "w") as f:
                f.write(self.charts_toml)
            built = subprocess.run([os.path.join(bin_dir, "ctbuild"), charts, self.ct_dir], capture_output=True,
                                   text=True, timeout=60)
            if built.returncode != 0:
                raise RuntimeError(f"ctbuild failed: {built.stdout}{built.stderr}")
        self.socket = os.path.join(self.dir, "kernel.sock")
        daemon = self._spawn("kxkernel", [os.path.join(bin_dir, "kxkernel"), "--config", self.platform,
                                          "--socket", self.socket])
        wait_for(lambda: os.path.exists(self.socket) or not daemon.running(), 10, "kernel socket")
        if not daemon.running():
            raise RuntimeError("kxkernel ended: " + daemon.output())
        os.environ["KXKERNEL_SOCKET"] = self.socket

    def _spawn(self, name, args, env=None):
        p = Process(args, os.path.join(self.dir, name + ".log"), env=env, cwd=self.dir)
        self.processes.append(p)
        return p

    def task_env(self):
        return dict(os.environ, KXKERNEL_SOCKET=self.socket, KXAPP=self.app, KXDOMAIN=self.domain)

    def start_chart_server(self, status_tag="4:50", message_tag=None, graph=True):
        """Starts kxgraph (on a free port; its base URL in self.viewer) when
        GRAPH is true, then duoplot, and waits for duoplot's running status
        on STATUS_TAG (its [tasks.DUOPLOT] status tag)."""
        from .task import Task
        bin_dir = programs_dir()
        if graph:
            port = free_port()
            kxgraph = self._spawn("kxgraph", [os.path.join(bin_dir, "kxgraph"), "--port", str(port)],
                                  env=self.task_env())
            self.viewer = f"http://127.0.0.1:{port}"

            def graph_up():
                if not kxgraph.running():
                    raise RuntimeError("kxgraph ended: " + kxgraph.output())
                try:
                    urllib.request.urlopen(self.viewer + "/api/charts", timeout=1).read()
                    return True
                except OSError:
                    return False
            wait_for(graph_up, 15, "kxgraph viewer")
        server = self._spawn("duoplot", [os.path.join(bin_dir, "duoplot")], env=self.task_env())
        with Task("PYPROBE", report_status=False) as probe:
            wait_for(lambda: not server.running() or probe.read(status_tag) == 1, 15, "chart server running")
            if not server.running():
                text = probe.read(message_tag) if message_tag else ""
                raise RuntimeError(f"duoplot ended: {server.output()} {text}")
        self.chart_server = server
        return server

    def post(self, path, body):
        """POSTs BODY (JSON) to the viewer; answers the decoded reply."""
        req = urllib.request.Request(self.viewer + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read() or b"null")

    def get(self, path):
        with urllib.request.urlopen(self.viewer + path, timeout=5) as r:
            return json.loads(r.read())

    def __exit__(self, exc_type, exc, tb):
        from .task import Task
        server = getattr(self, "chart_server", None)
        if server is not None and server.running():
            try:  # the chart server stops on a stop request, as under kxplatform
                with Task("PYSTOPPER", report_status=False) as admin:
                    admin.request_stop("DUOPLOT")
                server.proc.wait(10)
            except Exception:
                pass
        for p in reversed(self.processes):
            p.stop()
        if exc_type is None:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print(f"kept the platform folder {self.dir}", file=sys.stderr)
        return False
