"""Every test runs in a temporary working directory with a temporary home, and
with the host stand-in on sys.path.

Everything a test session puts in temporary folders (pytest's `tmp_path`
folders, the session's home and working directory, Hypothesis' files, and
whatever the interpreters that tests start make with `tempfile`) goes into
one folder of the session's own, which is removed when the session's
interpreter ends: a run leaves nothing in the temporary folder, no key
material above all. `--basetemp DIR` keeps pytest's folders in DIR instead.
"""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

# The session's temporary folder, made first: TMPDIR names it for every
# interpreter the tests start, and this one uses it from now on.
_SESSION_TMP = tempfile.mkdtemp(prefix="zarn-tests-")
os.environ["TMPDIR"] = _SESSION_TMP
tempfile.tempdir = _SESSION_TMP
# Removed when the session's interpreter ends, after the package's own exit
# handlers (registered later) and pytest's.
atexit.register(shutil.rmtree, _SESSION_TMP, ignore_errors=True)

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


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # pytest's own folders (one per test) go into the session's folder too,
    # unless a folder was given on the command line.
    if config.option.basetemp is None:
        config.option.basetemp = os.path.join(_SESSION_TMP, "pytest")


def pytest_sessionstart(session):
    os.chdir(_SESSION_WORK)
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
