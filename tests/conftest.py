"""Every test runs in a temporary working directory with a temporary home, and
with the host stand-in on sys.path."""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

# Hypothesis keeps no example database and writes its caches outside the
# repository.
_HYPOTHESIS_DIR = tempfile.mkdtemp(prefix="zarn-hypothesis-")
os.environ["HYPOTHESIS_STORAGE_DIRECTORY"] = _HYPOTHESIS_DIR

from hypothesis import settings  # noqa: E402

settings.register_profile("zarn", database=None)
settings.load_profile("zarn")

ROOT = Path(__file__).resolve().parent.parent
HOST = ROOT / "host"

if str(HOST) not in sys.path:
    sys.path.insert(0, str(HOST))

# Paths that modules fix when they are loaded (the key directory under the home
# directory) must never point at the real home: give the whole session a
# temporary one before any module of the package is imported.
_SESSION_HOME = tempfile.mkdtemp(prefix="zarn-home-")
os.environ["HOME"] = _SESSION_HOME
# Test modules load the package while they are collected, before any test
# runs in its own folder, and loading makes folders in the working directory
# (the journal's): the session works in a temporary one from its start (once
# pytest has found its test paths, which it reads relative to the working
# directory).
_SESSION_WORK = tempfile.mkdtemp(prefix="zarn-work-")


def pytest_sessionstart(session):
    os.chdir(_SESSION_WORK)
# The folders go when the session's interpreter ends (after the package's own
# exit handlers, which were registered later).
atexit.register(shutil.rmtree, _SESSION_HOME, ignore_errors=True)
atexit.register(shutil.rmtree, _SESSION_WORK, ignore_errors=True)
atexit.register(shutil.rmtree, _HYPOTHESIS_DIR, ignore_errors=True)
# Report binder objects still alive at interpreter exit (in this process and
# in every interpreter the tests start).
os.environ["ZARN_LEAK_CHECK"] = "1"


@pytest.fixture(autouse=True)
def _isolated(tmp_path, monkeypatch):
    work = tmp_path / "work"
    home = tmp_path / "home"
    work.mkdir()
    home.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setenv("HOME", str(home))
    yield


@pytest.fixture
def run_python(tmp_path):
    """Run a snippet in a fresh interpreter, in the test's working directory
    and home, with the host stand-in importable. Returns the completed
    process (text output)."""

    def run(code, *, env=None, timeout=120, cwd=None):
        full_env = dict(os.environ)
        full_env["PYTHONPATH"] = os.pathsep.join(
            [str(HOST)] + [p for p in full_env.get("PYTHONPATH", "").split(os.pathsep) if p]
        )
        full_env["HOME"] = os.environ["HOME"]
        full_env.pop("PYTHONWARNINGS", None)
        if env:
            full_env.update(env)
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            cwd=cwd or os.getcwd(),
            env=full_env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run


@pytest.fixture
def emitted():
    """A recording emitter set as the host's only emitter for the test."""
    from zarn.emitters import registry

    recorder = registry.RecordingEmitter()
    registry.set_default_emitters([recorder])
    yield recorder
    registry.set_default_emitters([])
