"""The package as pip installs it: every name `pkgutil.walk_packages` lists in
it is a module that imports (the shared binder library is none), and
`pip install` of a checkout builds without writing into the checkout, so a
read-only one installs."""

import hashlib
import os
import shutil
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
HOST = ROOT / "host"

# What a clone holds besides the sources (made by ./dev, the tests, the demo).
NOT_SOURCES = {".git", ".venv", ".venv-asan", "build", "dist", "__pycache__", "zarn_state", "zarn_audit",
               "zarn_config.json"}

IMPORT_EVERY_LISTED_MODULE = textwrap.dedent("""
    import importlib, pkgutil, sys
    import zarn_private
    errors = []
    names = [m.name for m in pkgutil.walk_packages(zarn_private.__path__, "zarn_private.",
                                                   onerror=errors.append)]
    failed = []
    for name in names:
        try:
            importlib.import_module(name)
        except Exception as e:
            failed.append(f"{name}: {type(e).__name__}: {e}")
    print(zarn_private.__file__)
    print(len(names))
    print("\\n".join(errors + failed))
""")


def import_every_listed_module(python_path, cwd):
    """(package file, number of names listed, failures) of walk_packages over
    the package found first on `python_path`, in a fresh interpreter."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(str(p) for p in python_path))
    proc = subprocess.run([sys.executable, "-c", IMPORT_EVERY_LISTED_MODULE], capture_output=True, text=True,
                          cwd=cwd, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    package_file, count, *failures = proc.stdout.splitlines()
    return package_file, int(count), [f for f in failures if f]


def test_every_module_walk_packages_lists_imports(tmp_path):
    package_file, count, failures = import_every_listed_module([HOST], tmp_path)
    assert not failures, "\n".join(failures)
    assert count >= 50  # the extension modules, the package modules and the subpackages


def snapshot(tree):
    """Every entry under `tree`: its kind, mode, size, modification time and
    content hash (or link target)."""
    entries = {}
    for folder, dirs, files in os.walk(tree):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = hashlib.sha256(f.read()).hexdigest()
            elif stat.S_ISLNK(st.st_mode):
                content = os.readlink(path)
            else:
                content = None
            entries[os.path.relpath(path, tree)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode),
                                                    st.st_size if content is not None else None,
                                                    st.st_mtime_ns, content)
    return entries


def set_writable(tree, writable):
    for folder, dirs, files in os.walk(tree):
        for name in files:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                os.chmod(path, 0o644 if writable else 0o444)
        os.chmod(folder, 0o755 if writable else 0o555)


@pytest.mark.skipif(os.environ.get("ZARN_SANITIZE") == "ON",
                    reason="a build of its own under the sanitizers: the sanitizer run has the other tests")
def test_pip_install_of_a_read_only_checkout_writes_nothing_into_it(tmp_path):
    # A copy of the checkout's sources, read-only. The build is the one pip
    # runs for a user, without isolation and dependencies only so that it
    # needs no index (the environment holds the pinned build requirements):
    # a full build of every module, about a minute on eight cores. Root
    # ignores the read-only modes, so the snapshot is what shows that
    # nothing was written.
    checkout = tmp_path / "checkout"
    shutil.copytree(ROOT, checkout, symlinks=True, ignore=lambda folder, names: [
        n for n in names if n in NOT_SOURCES or n.endswith(".egg-info")])
    target = tmp_path / "target"
    set_writable(checkout, False)
    try:
        before = snapshot(checkout)
        proc = subprocess.run(
            [sys.executable, "-m", "pip", "--disable-pip-version-check", "-q", "install", "--no-build-isolation",
             "--no-deps", "--no-cache-dir", "--target", str(target), str(checkout)],
            capture_output=True, text=True, cwd=tmp_path, timeout=1800)
        after = snapshot(checkout)
    finally:
        set_writable(checkout, True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    changed = sorted(set(before) ^ set(after) | {p for p in before.keys() & after.keys() if before[p] != after[p]})
    assert not changed, changed[:20]

    # The installed copy: the shared binder library apart from the modules,
    # every listed module importable.
    package = target / "zarn_private"
    assert (package / ".libs").is_dir()
    assert not list(package.glob("lib*.so")), "the binder library lies among the modules"
    package_file, count, failures = import_every_listed_module([target, HOST], tmp_path)
    assert Path(package_file).parent == package
    assert not failures, "\n".join(failures)
    assert count >= 50
