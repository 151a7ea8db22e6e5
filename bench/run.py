"""Run every benchmark of bench/ and print one table.

    ./dev bench                 all benchmarks
    ./dev bench flow_meter      only bench_flow_meter.py (any substring)

Runs in a temporary working directory and home, removed at the end; nothing
is written into the repository or the real home.
"""

import atexit
import importlib.util
import os
import platform
import shutil
import sys
import tempfile
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "host"))
sys.path.insert(0, str(HERE))

_tmp = tempfile.mkdtemp(prefix="zarn-bench-")
os.makedirs(os.path.join(_tmp, "home"))
os.makedirs(os.path.join(_tmp, "work"))
os.environ["HOME"] = os.path.join(_tmp, "home")
os.chdir(os.path.join(_tmp, "work"))


def _remove_tmp():
    # Registered before the package loads: runs after its exit handlers.
    os.chdir("/")
    shutil.rmtree(_tmp, ignore_errors=True)


atexit.register(_remove_tmp)

import harness  # noqa: E402

NAME_WIDTH = 60
TIME_WIDTH = 11
# The floor ratio says something only for operations of the floor's scale.
RATIO_LIMIT = 100e-6


def load(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def build_type():
    try:
        import tomllib

        with open(ROOT / "pyproject.toml", "rb") as f:
            return tomllib.load(f)["tool"]["scikit-build"]["cmake"]["build-type"]
    except Exception:  # noqa: BLE001 - only a label
        return "unknown"


def header():
    machine = f"{platform.machine()}, {os.cpu_count()} cores"
    model = ""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    if model:
        machine += f", {model}"
    return (f"CPython {platform.python_version()} ({platform.python_implementation()}), "
            f"build {build_type()}, {platform.system()} {machine}")


def row(name, seconds, floor, note=""):
    lines = textwrap.wrap(name, NAME_WIDTH) or [""]
    ratio = f"{seconds / floor:9.1f}" if seconds < RATIO_LIMIT else " " * 9
    out = [f"{line:{NAME_WIDTH}}" for line in lines[:-1]]
    out.append(f"{lines[-1]:{NAME_WIDTH}} {harness.fmt(seconds):>{TIME_WIDTH}} {ratio}  {note}".rstrip())
    return "\n".join(out)


def main(argv):
    selected = [p for p in sorted(HERE.glob("bench_*.py")) if not argv or any(a in p.stem for a in argv)]
    print(header())
    trivial = harness.trivial_call()
    floor = harness.per_call(trivial)
    print(f"{'operation':{NAME_WIDTH}} {'per call':>{TIME_WIDTH}} {'x floor':>9}  note")
    print(row("trivial bound call (floor)", floor, floor))
    for path in selected:
        module = load(path)
        for entry in module.benchmarks():
            name, fn, note = (entry + ("",))[:3]
            # The ratio is to the floor timed in turn with this operation.
            seconds, floor_here = harness.per_call_beside(fn, trivial)
            print(row(name, seconds, floor_here, note), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
