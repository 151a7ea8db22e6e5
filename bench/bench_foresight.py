"""Pre-incident assessment against the size of the stored-trace folder.

The first assessment with drift signals reads the folder once; later ones
take the window from its index, kept current by change notifications, and
read each window file once. The folders are built in a temporary directory
and removed afterwards. The plain version is the same assessment written in
Python (glob, a sort by os.path.getmtime, json.load), timed in the same run.

Then the drift call at 1,000, 20,000 and 50,000 stored traces, timed alone
after each kind of change made to the folder before it: none; one trace
stored (a temporary file renamed into place, as the example host stores
one); a trace stored and removed again; one stored twice under its id; a
new trace given a second name outside the folder at once; and every stored
trace hard-linked into a second folder (a snapshot as `cp -al` makes one),
with the folder read whole while the snapshot is there (as a process
started after it reads it).
The notes give each figure as a ratio to the call after one arrival, or to
the call without the snapshot, all timed in the same run.
"""

import json
import os
import shutil
import tempfile
import time

import harness

from zarn_private import foresight_core
from zarn_private.foresight_core import evaluate_pre_incident

SIZES = (0, 100, 1_000, 10_000)
BASE_NS = 1_700_000_000_000_000_000
AUDIT = "zarn_audit"


def _trace(trace_id):
    return {
        "metadata": {"trace_id": trace_id},
        "drift_analysis": {
            "signals": [
                {"type": "statistical_latency_deviation", "z_score": 2.4},
                {"type": "retry_anomaly"},
                {"type": "token_gap_instability"},
            ],
            "risk_score": 57.5,
        },
        "core_obligation": {"persistence_count": 2},
    }


def _store(i):
    path = os.path.join(AUDIT, f"trace_{i:06d}.json")
    record = {
        "metadata": {"trace_id": f"{i:06d}", "provider": "openai", "model": "gpt-4o"},
        # Files that share a time share a duration: the two readings may
        # order them differently (the index by the order they came in).
        "runtime": {"timing": {"duration_ms": 800.0 + ((i - i % 10 // 9) % 7) * 35.5, "input_token_count": 512}},
        "drift_analysis": {"signals": [], "risk_score": 12.0},
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(record, f, indent=2)
    at = BASE_NS + (i - i % 10 // 9) * 1_000_000  # every tenth file shares its time
    os.utime(path, ns=(at, at))


# --- the same assessment written plainly in Python ----------------------------------------


plain = harness.from_tests("plain_foresight_core")


def _plain_window(trace):
    traces = []
    for path in plain.window_paths(trace):
        try:
            with open(path, encoding="utf-8") as f:
                traces.append(json.load(f))
        except Exception:
            continue
    return traces


def _plain_trend(trace):
    traces = _plain_window(trace)
    if len(traces) < 3:
        return 0
    durations = []
    for t in traces:
        runtime = t.get("runtime", {}) if isinstance(t, dict) else None
        timing = runtime.get("timing", {}) if isinstance(runtime, dict) else None
        d = timing.get("duration_ms") if isinstance(timing, dict) else None
        if isinstance(d, (int, float)) and d > 0:
            durations.append(d)
    return plain.trend_score(durations)


def _strength(t):
    if "error" in t:
        return 3
    if "latency" in t or "retry" in t:
        return 2
    return 1


def plain_evaluate(trace):
    drift = trace.get("drift_analysis", {})
    signals = drift.get("signals", [])
    risk = drift.get("risk_score", 0)
    count = trace.get("core_obligation", {}).get("persistence_count", 0)
    if not signals:
        return None
    p = count if count > 1 else 1
    types = list({s.get("type") for s in signals if s.get("type")})
    score = sum(_strength(t) for t in types)
    trend = _plain_trend(trace)
    if risk >= foresight_core.HIGH_RISK_THRESHOLD:
        score += 3
    elif risk >= foresight_core.PERSISTENCE_RISK_FLOOR:
        score += 2
    score += (2 if p >= 2 else 0) + (3 if p >= 3 else 0)
    score += 2 if trend >= 3 else 1 if trend >= 1 else 0
    level = "high" if score >= 7 else "medium" if score >= 4 else "low"
    profile = {k: any(k in t for t in types) for k in ("latency", "throughput", "retry", "error")}
    divisor = foresight_core.CONFIDENCE_DIVISOR
    confidence = round(min(risk / divisor if divisor else 0, 1.0), 2)
    confidence = max(confidence, foresight_core.CONFIDENCE_MIN)
    for step in (p >= 2, p >= 3, trend >= 2):
        if step:
            confidence = min(confidence + 0.1, 1.0)
    actions = {"increase_sampling"}
    if level in ("medium", "high"):
        actions.add("trace_preservation")
    if level == "high":
        actions.add("early_alert")
    for key, action in (("latency", "latency_trend_tracking"), ("throughput", "throughput_monitoring"),
                        ("retry", "retry_pattern_tracking"), ("error", "error_pattern_tracking")):
        if profile[key]:
            actions.add(action)
    return {"triggered": True, "level": level, "confidence": confidence, "signals": types,
            "signal_profile": profile, "risk_score": risk, "persistence": p, "trend_score": trend,
            "score": score, "recommended_actions": list(actions)}


def _same(a, b):
    unordered = ("signals", "recommended_actions")
    assert {k: v for k, v in a.items() if k not in unordered} == \
        {k: v for k, v in b.items() if k not in unordered}, (a, b)
    assert all(sorted(a[k]) == sorted(b[k]) for k in unordered), (a, b)


# --- the drift call after changes to a large folder ----------------------------------------

CHANGE_SIZES = (1_000, 20_000, 50_000)


def _store_whole(name, record):
    """A trace stored as the example host stores one: written to a temporary
    file in the folder and renamed into place (the newest time)."""
    tmp = os.path.join(AUDIT, f".{name}.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(record, f, indent=2)
    os.replace(tmp, os.path.join(AUDIT, name))


def _changes(size, trace):
    """The drift call at `size` stored traces, timed alone after each kind
    of change made before it: rows of (name, seconds, floor, note). The
    ratios are to the call after one arrival and to the call on the folder
    without a snapshot, all timed in this run."""
    counter = iter(range(10**9))

    def record():
        return {"metadata": {"trace_id": f"new-{next(counter)}"},
                "runtime": {"timing": {"duration_ms": 800.0 + next(counter) % 7 * 35.5}}}

    def arrival():
        _store_whole(f"trace_new-{next(counter):07d}.json", record())

    def stored_and_removed():
        name = f"trace_new-{next(counter):07d}.json"
        _store_whole(name, record())
        os.remove(os.path.join(AUDIT, name))

    def stored_twice():
        name = f"trace_new-{next(counter):07d}.json"
        _store_whole(name, record())
        _store_whole(name, record())

    def second_name():
        name = f"trace_new-{next(counter):07d}.json"
        _store_whole(name, record())
        os.link(os.path.join(AUDIT, name), os.path.join("linked", name))

    def nothing():
        pass

    call = lambda: evaluate_pre_incident(trace)  # noqa: E731
    trivial = harness.trivial_call()

    def timed(prepare):
        prepare()
        call()  # the first call after the change may read more
        started = time.perf_counter()
        prepare()
        call()
        once = time.perf_counter() - started
        calls = max(3, min(300, int(0.05 / max(once, 1e-9))))
        return harness.per_call_after(prepare, call, trivial, calls=calls, repeat=3)

    label = f"drift call, {size:,} stored:"
    os.makedirs("linked", exist_ok=True)
    steady = timed(nothing)
    one = timed(arrival)
    rows = [(f"{label} steady", *steady, "no change since the last call"),
            (f"{label} one arrival", *one, "a trace stored (temporary file renamed)")]
    for name, prepare in (("stored and removed", stored_and_removed), ("stored twice", stored_twice),
                          ("second name at once", second_name)):
        seconds, floor = timed(prepare)
        rows.append((f"{label} {name}", seconds, floor, f"{seconds / one[0]:.1f}x one arrival"))
    # Back to `size` stored traces, each with one name; then every one
    # hard-linked into a second folder (cp -al), and the folder read whole
    # with the snapshot in place, as a process started after it reads it.
    shutil.rmtree("linked")
    _remove_new()
    call()
    unlinked = timed(nothing)
    os.makedirs("snapshot")
    for entry in os.scandir(AUDIT):
        os.link(entry.path, os.path.join("snapshot", entry.name))
    _read_whole_again()
    call()
    seconds, floor = timed(nothing)
    rows.append((f"{label} hard-link snapshot", seconds, floor, f"{seconds / unlinked[0]:.1f}x without it"))
    shutil.rmtree("snapshot")
    return rows


def _remove_new():
    for entry in os.scandir(AUDIT):
        if entry.name.startswith("trace_new-"):
            os.remove(entry.path)


def _read_whole_again():
    """Makes the next call read the folder whole: more changes than the
    kernel queues between two calls (two scratch files touched in turn),
    which is what a call after a lost notification does."""
    try:
        with open("/proc/sys/fs/inotify/max_queued_events", encoding="ascii") as f:
            queued = int(f.read())
    except (OSError, ValueError):
        queued = 16384
    paths = [os.path.join(AUDIT, f".scratch-{i}") for i in range(2)]
    for path in paths:
        open(path, "w").close()
    for i in range(queued // 2 + 100):
        for k, path in enumerate(paths):
            os.utime(path, ns=(BASE_NS + 2 * i + k,) * 2)
    for path in paths:
        os.remove(path)


def benchmarks():
    yield from _indexed_folder()
    yield from _changed_folder()


def _changed_folder():
    home = os.getcwd()
    folder = tempfile.mkdtemp(prefix="zarn-foresight-")
    os.chdir(folder)
    try:
        os.makedirs(AUDIT)
        trace = _trace("not-stored")
        stored = 0
        for size in CHANGE_SIZES:
            while stored < size:
                _store(stored)
                stored += 1
            evaluate_pre_incident(trace)  # the folder read once
            for name, seconds, floor, note in _changes(size, trace):
                yield name, harness.Measured(seconds, floor), note
    finally:
        os.chdir(home)
        shutil.rmtree(folder, ignore_errors=True)


def _indexed_folder():
    home = os.getcwd()
    folder = tempfile.mkdtemp(prefix="zarn-foresight-")
    os.chdir(folder)
    try:
        os.makedirs(AUDIT)
        newest = _trace("not-stored")
        stored = 0
        for size in SIZES:
            while stored < size:
                _store(stored)
                stored += 1
            _same(evaluate_pre_incident(newest), plain_evaluate(newest))
            note = "window from the folder's index" if size else "no folder entries"
            if size == SIZES[-1]:
                native = harness.per_call(lambda: evaluate_pre_incident(newest), min_time=0.1, repeat=3)
                plain = harness.per_call(lambda: plain_evaluate(newest), min_time=0.1, repeat=3)
                note = f"{plain / native:.1f}x faster than the plain version (timed apart, same run)"
            yield f"evaluate_pre_incident ({size:,} stored traces)", \
                lambda: evaluate_pre_incident(newest), note
            if size >= 1_000:
                yield f"  plain Python version ({size:,} stored traces)", lambda: plain_evaluate(newest)

        middle = _trace(f"{stored // 2:06d}")
        _same(evaluate_pre_incident(middle), plain_evaluate(middle))
        yield f"evaluate_pre_incident ({stored:,}, own trace mid-folder)", \
            lambda: evaluate_pre_incident(middle), "window ends at the call's own stored trace"
        quiet = {"drift_analysis": {"signals": [], "risk_score": 57.5}}
        yield f"evaluate_pre_incident (no signals, {stored:,} stored)", \
            lambda: evaluate_pre_incident(quiet), "touches no file"
    finally:
        os.chdir(home)
        shutil.rmtree(folder, ignore_errors=True)
