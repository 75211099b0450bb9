"""The package installs into a virtual environment with pip, offline, and
the installed copy finds the kernel library."""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_pip_installs_the_package_into_a_virtual_environment():
    with tempfile.TemporaryDirectory(prefix="kxkernel-venv-") as folder:
        check_install(folder)


def check_install(folder):
    # pip builds in the folder it installs from: a copy keeps the checkout clean.
    source = os.path.join(folder, "python")
    shutil.copytree(os.path.join(ROOT, "python"), source,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    venv = os.path.join(folder, "venv")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True, timeout=120)
    pip = subprocess.run([os.path.join(venv, "bin", "pip"), "install", "-q", "--no-index", "--no-build-isolation",
                          source], capture_output=True, text=True, timeout=180)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    run = subprocess.run([os.path.join(venv, "bin", "python"), "-c",
                          "import kxkernel; print(kxkernel.__file__); print(kxkernel.error_name(30))"],
                         capture_output=True, text=True, timeout=60, cwd=folder)
    assert run.returncode == 0, run.stderr
    where, name = run.stdout.split("\n")[:2]
    assert where.startswith(venv) and name == "queue full"
