import collections
import threading
import uuid

from zarn_private import hazard_vault
from zarn_private.hazard_vault import HazardVault

THREADS = 8
CALLS_PER_THREAD = 250


def _meta():
    service = f"bench-{uuid.uuid4().hex[:8]}"
    return {"provider": "openai", "model": "gpt-bench",
            "invocation_context": {"type": "chat", "service": service, "env": "prod"}}


def _trace(meta, *, tokens=42, severity="none"):
    surface = {
        "duration_ms": 1234,
        "first_token_latency_ms": 210,
        "stream_surface": {"token_dynamics": {"mean_inter_token_gap_ms": 12.5, "std_inter_token_gap_ms": 3.25}},
    }
    if tokens is not None:
        surface["output_token_count"] = tokens
    return {"metadata": meta, "runtime_surface": surface, "risk": {"effective_severity": severity},
            "retry_count": 1, "error_flag": False}


def benchmarks():
    vault = HazardVault.get_instance()

    # A building segment that never freezes: calls without a token count are
    # no sample, yet feed the first-token and gap windows (kept full).
    building = _trace(_meta(), tokens=None)
    for _ in range(250):
        vault.update(building)
    yield "HazardVault.update (building segment, full windows)", lambda: vault.update(building)

    # A frozen segment with every window full. The registration is stood in
    # for: its cost belongs to the baseline records.
    original = hazard_vault.register_baseline
    hazard_vault.register_baseline = lambda s, snap: {"baseline_version": "BL-0", "baseline_hash": "0" * 64}
    try:
        meta = _meta()
        for _ in range(30):
            vault.update(_trace(meta))
    finally:
        hazard_vault.register_baseline = original
    steady = _trace(meta)
    for _ in range(250):
        vault.update_history(steady)
    update_history = vault.update_history
    yield "HazardVault.update_history (steady, 200-entry windows)", lambda: update_history(steady)

    unhealthy = _trace(meta, severity="critical")
    yield "HazardVault.update_history (unhealthy call)", lambda: update_history(unhealthy)

    yield "  floor: the same reads and appends in Python", _python_history(steady)

    run, stop = _threaded(vault, meta)
    try:
        yield (f"update_history, {THREADS} threads x {CALLS_PER_THREAD} (per batch)", run,
               f"{THREADS * CALLS_PER_THREAD} calls on one segment per batch")
    finally:
        stop()

    by_segment = [_meta() for _ in range(THREADS)]
    hazard_vault.register_baseline = lambda s, snap: {"baseline_version": "BL-0", "baseline_hash": "0" * 64}
    try:
        for m in by_segment:
            for _ in range(30):
                vault.update(_trace(m))
    finally:
        hazard_vault.register_baseline = original
    run, stop = _threaded(vault, None, by_segment)
    try:
        yield (f"update_history, {THREADS} threads x {CALLS_PER_THREAD}, own segments (per batch)", run,
               f"{THREADS * CALLS_PER_THREAD} calls per batch")
    finally:
        stop()

    probe = {"metadata": meta}
    yield "HazardVault.get_baseline_snapshot (frozen)", lambda: vault.get_baseline_snapshot(probe)
    yield "HazardVault.get_baseline_snapshot (building)", lambda: vault.get_baseline_snapshot(building)
    yield "HazardVault.get_segment", lambda: vault.get_segment(probe)


def _threaded(vault, meta, metas=None):
    """Persistent workers that each run a batch of update_history calls per
    round; `run()` is one round."""
    start = threading.Barrier(THREADS + 1)
    done = threading.Barrier(THREADS + 1)
    stopping = []

    def work(i):
        trace = _trace(metas[i] if metas else meta)
        call = vault.update_history
        while True:
            start.wait()
            if stopping:
                return
            for _ in range(CALLS_PER_THREAD):
                call(trace)
            done.wait()

    threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(THREADS)]
    for t in threads:
        t.start()

    def run():
        start.wait()
        done.wait()

    def stop():
        stopping.append(True)
        start.wait()
        for t in threads:
            t.join()

    return run, stop


def _python_history(trace):
    windows = [collections.deque(maxlen=200) for _ in range(8)]
    lock = threading.Lock()

    def history():
        with lock:
            surface = trace.get("runtime_surface", {})
            duration = surface.get("duration_ms")
            first = surface.get("first_token_latency_ms")
            dynamics = surface.get("stream_surface", {}).get("token_dynamics", {})
            mean_gap = dynamics.get("mean_inter_token_gap_ms")
            std_gap = dynamics.get("std_inter_token_gap_ms")
            tokens = surface.get("output_token_count")
            retries = trace.get("retry_count") or 0
            error = trace.get("error_flag")
            severity = trace.get("risk", {}).get("effective_severity", "none").lower()
            if isinstance(duration, (int, float)):
                windows[1].append(duration)
            if severity not in ("none", "minor"):
                return
            for w, v in ((0, duration), (3, first), (5, mean_gap), (4, std_gap), (2, tokens)):
                if isinstance(v, (int, float)):
                    windows[w].append(v)
            windows[6].append(retries)
            windows[7].append(1 if error else 0)

    return history
