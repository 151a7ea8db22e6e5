"""Instructions per call of benchmark operations, counted by callgrind: the
figure to compare before and after a change, since it does not move with the
machine's load.

    .venv/bin/python bench/count.py road "whole road" "alone"
    .venv/bin/python bench/count.py --calls 500 rulebook

The first argument selects the files bench/bench_*.py whose name holds it
(as `./dev bench NAME` does), the others the operations of those files whose
name holds one of them (every operation of the files when none is given).
An operation is counted in two runs of a fresh interpreter under
`valgrind --tool=callgrind`, one calling it CALLS times and one 3 x CALLS
times after the same setup, with the cyclic collector off while it runs;
the difference of the two totals, divided by the difference of the calls, is
its count per call (the setup, the warm-up and the interpreter's start and
exit cancel out). Hash randomisation is off, so
two runs of the same build give the same count within a few instructions.

Runs in a temporary working directory and home, like bench/run.py.
"""

import gc
import os
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
WARM_UP = 20


def child(path, name, calls):
    import run  # bench/run.py: the temporary folder and the loader

    run.work_in_temporary_folder()
    module = run.load(Path(path))
    for entry in module.benchmarks():
        if entry[0] == name:
            fn = entry[1]
            gc.collect()
            gc.disable()
            for _ in range(WARM_UP + calls):
                fn()
            return
    raise SystemExit(f"count: no operation {name!r} in {path}")


def operations(file_pattern, patterns):
    """(file, operation name) of every operation selected, found by running
    the files' setups (nothing is timed)."""
    script = (
        "import sys, run\n"
        "run.work_in_temporary_folder()\n"
        "from pathlib import Path\n"
        "for p in sorted(Path(sys.argv[1]).glob('bench_*.py')):\n"
        "    if sys.argv[2] in p.stem:\n"
        "        for e in run.load(p).benchmarks():\n"
        "            print(p, e[0], sep='\\t')\n"
    )
    out = subprocess.run([sys.executable, "-c", script, str(HERE), file_pattern], cwd=HERE, env=_env(),
                         capture_output=True, text=True, check=True).stdout
    rows = [line.split("\t", 1) for line in out.splitlines() if "\t" in line]
    return [(p, n) for p, n in rows if not patterns or any(pat in n for pat in patterns)]


def _env():
    env = dict(os.environ, PYTHONHASHSEED="0")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH")]))
    return env


def collected(path, name, calls):
    """Instructions of every thread of the run (a trace the caller lets go of
    may be freed on a pump worker or on the caller's thread, as the threads
    happen to be scheduled: only the sum is stable)."""
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
           sys.executable, __file__, "--child", path, name, str(calls)]
    done = subprocess.run(cmd, cwd=HERE, env=_env(), capture_output=True, text=True)
    match = re.search(r"Collected : (\d+)", done.stderr)
    if done.returncode != 0 or not match:
        raise SystemExit(f"count: {name!r} failed under callgrind:\n{done.stderr[-2000:]}")
    return int(match.group(1))


def main(argv):
    calls = 200
    if argv[:1] == ["--calls"]:
        calls, argv = int(argv[1]), argv[2:]
    if not argv:
        raise SystemExit(__doc__)
    for path, name in operations(argv[0], argv[1:]):
        low, high = collected(path, name, calls), collected(path, name, 3 * calls)
        print(f"{(high - low) / (2 * calls):14,.0f}  {name}", flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main(sys.argv[1:])
