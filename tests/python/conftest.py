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
from kxkernel.testing import TemporaryPlatform, ONE_CHART_PLATFORM, ONE_CHART_CHARTS  # noqa: E402


@pytest.fixture(scope="session")
def platform(request):
    """The session's platform: a TemporaryPlatform with its kernel running."""
    p = TemporaryPlatform(ONE_CHART_PLATFORM, ONE_CHART_CHARTS)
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
