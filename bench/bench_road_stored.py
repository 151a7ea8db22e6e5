"""The whole road of one call as the example host runs it, storing each
trace as zarn_audit/trace_<id>.json (examples/host_road.py, `store_traces`
on), and the early warning's call with a drift signal, both at several
sizes of the stored-trace folder.

The setup is the one of bench_road.py: a warm, healthy segment, a no-op
router, 24 streamed chunks, about one call in thirteen with a statistical
drift signal (those calls take the early warning's window). The folder is
brought to each size with small stored traces (the early warning's cost
depends on how many there are, not on their size); the timed road calls add
their own traces (about 1,500 per size). The drift call is timed on the
folder as it stands, with its five newest traces as the window. After each
road row, the cost of creating one file in that folder just then, which
bounds the stored road from below on a disk where creating a file is slow.
"""

import json
import os
import time

import bench_road as road
from zarn.emitters import registry as emitter_registry
from zarn_private import hazard_vault as hv
from zarn_private.foresight_core import evaluate_pre_incident

AUDIT = "zarn_audit"
ROAD_SIZES = (0, 1_000, 10_000, 50_000)
DRIFT_SIZES = (0, 100, 1_000, 10_000, 50_000)


def _stored_names():
    return sorted(n for n in os.listdir(AUDIT) if n.startswith("trace_") and n.endswith(".json"))


def _set_size(size, counter):
    """Brings the folder to `size` stored traces: small ones added (older
    than the road's), or the surplus removed."""
    names = _stored_names()
    for name in names[size:]:
        os.remove(os.path.join(AUDIT, name))
    for _ in range(size - len(names)):
        n = next(counter)
        with open(os.path.join(AUDIT, f"trace_fill-{n:06d}.json"), "w", encoding="utf-8") as f:
            json.dump({"metadata": {"trace_id": f"fill-{n:06d}"},
                       "runtime": {"timing": {"duration_ms": 900.0 + n % 13 * 7.5}}}, f)


def benchmarks():
    hv.register_baseline = lambda segment_id, snapshot: {"baseline_version": "BL-0", "baseline_hash": "0" * 64}
    emitter_registry.set_default_emitters([road._Null()])

    with road.warm_host("road-stored-") as (host, route, kwargs, warm):
        host.store_traces = True
        os.makedirs(AUDIT, exist_ok=True)
        signalled = dict(warm, drift_analysis=dict(warm["drift_analysis"],
                                                   signals=[{"type": "statistical_latency_deviation"}]))
        signalled["metadata"] = dict(warm["metadata"], trace_id="not-stored")

        counter = iter(range(10**9))
        probes = iter(range(10**9))

        def create_one():
            name = os.path.join(AUDIT, f".probe-{next(probes)}.tmp")
            os.close(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600))

        for size in sorted(set(ROAD_SIZES) | set(DRIFT_SIZES)):
            _set_size(size, counter)
            os.sync()  # the filling's writes reach the disk before anything is timed
            # The first call after the folder was filled may read it whole
            # (a burst of changes overflows the kernel's notification queue).
            started = time.perf_counter()
            evaluate_pre_incident(signalled)
            first = time.perf_counter() - started
            if size in DRIFT_SIZES:
                yield (f"evaluate_pre_incident, drift call ({size:,} stored traces)",
                       lambda: evaluate_pre_incident(signalled),
                       f"first call after filling {first * 1e3:.2f} ms" if size else "empty folder")
            if size in ROAD_SIZES:
                yield (f"whole road, storing on ({size:,} stored traces)", lambda: host.run_call(route, kwargs),
                       "goal 150 us at 1,000; the folder grows by the timed calls")
                # The file system's own part, right after: a new file in the
                # folder, as each stored trace needs.
                yield ("  creating an empty file in the folder (file system)", create_one,
                       "what the disk took per stored trace just then")
