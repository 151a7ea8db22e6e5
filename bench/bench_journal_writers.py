"""Enforcement journal: lines per second when 1, 8 and 12 processes journal
into one day file at once.

Each process is started once, loads the package and waits; a round tells
every process to go, and each then makes a journal of its own, records
10,000 decisions (the queue's capacity: none is dropped) and shuts the
journal down, which waits for its last line. The harness times whole rounds
(start to the last process's last line); the note gives the lines per second
of the best of three rounds, all processes together, and the same for one
process beside it. After the rounds every line of the day file is read back
and parsed: a cut or mixed line fails the benchmark.

The processes work in the benchmark's temporary working directory
("zarn_audit" there) and are ended when the file's rows are done; the day
file is removed before each round.
"""

import json
import os
import subprocess
import sys
import time

SECTION = "files"

LINES = 10_000
PROCESSES = (1, 8, 12)

# One journalling process: a round per line "go" on its standard input,
# answered by a line once its journal has written every decision.
WORKER = f"""
import os, sys
from zarn_private import sanction_journal as sj
from zarn_private.sanction_journal import SanctionJournal

sj._SHUTDOWN_WAIT = 600.0
me = os.getpid()
print("ready", flush=True)
for command in sys.stdin:
    journal = SanctionJournal()
    record = journal.record
    for i in range({LINES}):
        record({{"who": me, "i": i, "decision": "block", "trace_id": "t-1"}})
    journal.shutdown()
    print("done", flush=True)
"""


class Writers:
    """`count` journalling processes, started and waiting for a round."""

    def __init__(self, count):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        self.procs = [subprocess.Popen([sys.executable, "-c", WORKER], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True, env=env) for _ in range(count)]
        for p in self.procs:
            if p.stdout.readline() != "ready\n":
                raise RuntimeError("a journalling process did not start")

    def round(self):
        """One round: every process journals its decisions; seconds from the
        first go to the last line written."""
        day_files = _day_files()
        for path in day_files:
            os.remove(path)
        t0 = time.perf_counter()
        for p in self.procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        for p in self.procs:
            if p.stdout.readline() != "done\n":
                raise RuntimeError("a journalling process failed")
        return time.perf_counter() - t0

    def close(self):
        for p in self.procs:
            p.stdin.close()
        for p in self.procs:
            p.wait(60)
            p.stdout.close()


def _day_files():
    folder = "zarn_audit"
    if not os.path.isdir(folder):
        return []
    return [os.path.join(folder, n) for n in os.listdir(folder) if n.startswith("audit-")]


def _check_lines(count):
    """Every line of the day files parses, and each process wrote each of its
    decisions of the last round once, in order."""
    seen = {}
    for path in _day_files():
        with open(path, "rb") as f:
            for line in f:
                d = json.loads(line)
                seen.setdefault(d["who"], []).append(d["i"])
    if len(seen) != count or any(v != list(range(LINES)) for v in seen.values()):
        raise RuntimeError("the day file does not hold every decision once, whole and in order")


def _rate(writers, count, rounds=3):
    best = min(writers.round() for _ in range(rounds))
    _check_lines(count)
    return count * LINES / best


def benchmarks():
    single = None
    for count in PROCESSES:
        writers = Writers(count)
        try:
            rate = _rate(writers, count)
            if single is None:
                single = rate
            note = f"per round; {rate:,.0f} lines/s in all"
            if count > 1:
                note += f", {rate / single:.2f}x one process ({single:,.0f} lines/s)"
            yield (f"SanctionJournal: {count} process{'es' if count > 1 else ''} x {LINES:,} decisions, one day file",
                   writers.round, note)
            _check_lines(count)
        finally:
            writers.close()
