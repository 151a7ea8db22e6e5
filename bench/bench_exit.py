"""Exit of a host process whose eight daemon threads are on the road: the
time from the end of its script to the end of the process.

Each thread runs the whole road as the example host does
(examples/host_road.py, storing on, in the setting of bench_road.py) on
segments of its own, a new one every 40 calls, so that baselines freeze and
their records are signed now and then. The main thread lets them run for
RUN_SECONDS and ends its script while they are mid-call.

The harness times a whole run (start, warm-up, calls, exit); the exit alone
is timed here in each of RUNS runs, from the script's last line to the end of
the process on the monotonic clock (one clock for the parent and the child),
and the note gives its median and range. Every run works in a temporary
folder of its own, removed afterwards; all share the run's home, where the
signing key is made once, first.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from zarn_private import evidence_seal

SECTION = "road"

HERE = Path(__file__).resolve().parent
THREADS = 8
RUN_SECONDS = 0.3
RUNS = 7

CHILD = f"""
import itertools, json, os, socket, sys, threading, time
sys.path[:0] = [{str(HERE)!r}, {str(HERE.parent / "host")!r}]
import bench_road as road
from host_road import Host, OpenAIStyleClient, Route
from zarn.emitters import registry
from zarn.jurisdiction.regime_registry import RegimeRegistry
from zarn_private import flow_meter, steer_runner, verdict_link
from zarn_private.regimes import regime_locator

# The setting of bench_road.warm_host, kept to the end: a configured regime,
# the active host profile, no decision service listening, a no-op router and
# the synthetic clock.
with open("zarn_config.json", "w", encoding="utf-8") as f:
    json.dump({{"regulatory_regime": "europe_regime"}}, f)
regime_locator.CONFIG_PATH = os.path.abspath("zarn_config.json")
regime_locator._REGIME_CACHE = None
RegimeRegistry.set_active_regime("eu_ai_act")
refused = socket.socket()
refused.bind(("127.0.0.1", 0))
verdict_link.ZARN_ENDPOINT = f"http://127.0.0.1:{{refused.getsockname()[1]}}/analyze"
steer_runner._execute_provider = road._no_op_router
clock = road._clock()
flow_meter._use_clock(clock)
registry.set_default_emitters([road._Null()])
kwargs = {{"model": road.MODEL, "messages": [{{"role": "user", "content": "hi"}}]}}
running = threading.Barrier({THREADS} + 1)

def drive(k):
    host = Host(clock=clock, store_traces=True)
    running.wait()
    for n in itertools.count():
        route = Route(OpenAIStyleClient(), service=f"exit-{{k}}-{{n}}", env="prod")
        for _ in range(40):
            host.run_call(route, kwargs)

for k in range({THREADS}):
    threading.Thread(target=drive, args=(k,), daemon=True).start()
running.wait()
time.sleep({RUN_SECONDS})
print(time.monotonic(), flush=True)
"""


def _run_once():
    """Seconds from the end of the child's script to the end of the child."""
    folder = tempfile.mkdtemp(prefix="zarn-exit-", dir=os.getcwd())
    try:
        proc = subprocess.Popen([sys.executable, "-c", CHILD], cwd=folder, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        out, err = proc.communicate(timeout=300)
        ended = time.monotonic()
        if proc.returncode != 0 or err or not out.strip():
            raise RuntimeError(f"the exiting process failed ({proc.returncode}): {err[-2000:]}")
        return ended - float(out.split()[-1])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def benchmarks():
    evidence_seal.sign_integrity_hash("00" * 32)  # the key pair, made once
    exits = sorted(_run_once() for _ in range(RUNS))
    note = (f"exit alone {statistics.median(exits) * 1e3:.0f} ms median, "
            f"{exits[0] * 1e3:.0f}-{exits[-1] * 1e3:.0f} ms over {RUNS} runs (timed here)")
    yield f"process exit, {THREADS} daemon threads on the road (storing on)", _run_once, f"per run; {note}"
