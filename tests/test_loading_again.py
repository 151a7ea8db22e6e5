"""A module taken out of sys.modules imports again, and works.

What test isolation tools and reloaders do: `del sys.modules[name]`, then
import it anew. Every module of the package, enumerated from the package as
installed, has a call in tests/module_calls.py; each case runs in a fresh
interpreter of its own: every module loaded and called, then the module taken
out and imported again (twice), and every module called again, the modules
that bind its names included. The new module is a new module object; an
extension module's classes are the very classes of its first load (the
binder registers a class once), and `importlib.reload` of it changes nothing
(as before: its body does not run again). The interpreter ends cleanly, the
binder's leak report (on in the tests) having nothing to say."""

import importlib.machinery
import importlib.util
import json
import os
import pkgutil
import shutil
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import zarn_private
from module_calls import CALLS

TESTS = Path(__file__).resolve().parent
HOST = TESTS.parent / "host"


def package_modules():
    """Every module of the package."""
    return sorted(info.name for info in pkgutil.walk_packages(zarn_private.__path__, "zarn_private."))


def is_extension(name):
    spec = importlib.util.find_spec(name)
    return isinstance(spec.loader, importlib.machinery.ExtensionFileLoader)


MODULES = package_modules()


def test_every_module_has_a_call():
    assert MODULES == sorted(CALLS)


def run(code, folder):
    """`code` in a fresh interpreter, working in `folder` (its own working
    directory, with its home inside)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HOST), str(TESTS)])
    env["HOME"] = str(folder / "home")
    env.pop("PYTHONWARNINGS", None)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def cases(request, tmp_path_factory):
    """The cases this session runs, each in its own interpreter, a few at a
    time: {name: completed process}. Each home starts with a copy of one
    signing key (made once: a 4096-bit key takes a while)."""
    wanted = sorted({item.callspec.params["name"] for item in request.session.items
                     if item.module is request.module and hasattr(item, "callspec")
                     and "name" in item.callspec.params})
    root = tmp_path_factory.mktemp("loading-again")
    seed = root / "seed"
    (seed / "home").mkdir(parents=True)
    made = run("from zarn_private.evidence_seal import sign_integrity_hash; sign_integrity_hash('0' * 64)", seed)
    assert (made.returncode, made.stderr) == (0, "")

    def case(i, name):
        folder = root / str(i)
        shutil.copytree(seed / "home", folder / "home")
        return run(f"import module_calls; module_calls.load_again({name!r})", folder)

    with ThreadPoolExecutor(max_workers=4) as pool:
        return dict(zip(wanted, pool.map(case, range(len(wanted)), wanted)))


@pytest.mark.parametrize("name", MODULES)
def test_a_module_taken_out_of_sys_modules_imports_again(cases, name):
    proc = cases[name]
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    before = report["before"]
    # Every call worked before (the table's own check).
    assert not [k for k, v in before.items() if v.startswith("raised ")]
    for round_ in report["rounds"]:
        assert "error" not in round_, round_["error"]
        assert round_["new"]
        # Every module's call, the module's own and those of the modules that
        # bind its names, gives what it gave before.
        changed = {k: (before[k], v) for k, v in round_["calls"].items() if v != before[k]}
        assert changed == {}
        if is_extension(name):
            assert all(round_["same_classes"].values()), round_["same_classes"]
            assert round_["reload_keeps"]
    assert len(report["rounds"]) == 2
    # Nothing on stderr: no warning, no leak report at exit.
    assert proc.stderr == ""
