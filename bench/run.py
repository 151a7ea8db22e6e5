"""Run every benchmark of bench/ and print one table.

    ./dev bench                 all benchmarks
    ./dev bench flow_meter      only bench_flow_meter.py (any substring)

Runs in a temporary working directory and home; nothing is written into the
repository or the real home.
"""

import importlib.util
import os
import sys
import tempfile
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

import harness  # noqa: E402


def load(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(argv):
    selected = [p for p in sorted(HERE.glob("bench_*.py")) if not argv or any(a in p.stem for a in argv)]
    floor = harness.trivial_call_floor()
    rows = [("trivial bound call (floor)", floor, "")]
    print(f"{'operation':58} {'per call':>12} {'x floor':>9}  note")
    print(f"{rows[0][0]:58} {harness.fmt(floor):>12} {1.0:9.1f}")
    for path in selected:
        module = load(path)
        for entry in module.benchmarks():
            name, fn, note = (entry + ("",))[:3]
            t = harness.per_call(fn)
            print(f"{name:58} {harness.fmt(t):>12} {t / floor:9.1f}  {note}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
