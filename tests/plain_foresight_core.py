"""Parts of the pre-incident assessment of `zarn_private.foresight_core`
written plainly in Python: the window of stored traces as the interpreter's
own listing and stable sort give it, and the trend score of a series of
durations. The tests check the native module against them, and the benchmark
builds its plain version of the whole assessment on them."""

import glob
import json
import os
import stat

from zarn_private import foresight_core

AUDIT = "zarn_audit"


def window_paths(current_trace):
    """The paths of the stored traces in the window, oldest first."""
    if not os.path.exists(AUDIT):
        return []
    files = sorted(glob.glob(os.path.join(AUDIT, "trace_*.json")), key=os.path.getmtime)
    return _window_of(files, current_trace, AUDIT)


def _window_of(files, current_trace, folder):
    """Of `files`, sorted by time, the last TRACE_WINDOW, or up to the
    call's own stored trace when it is among them."""
    if not files:
        return []
    size = foresight_core.TRACE_WINDOW
    window = files[-size:] if size > 0 else []
    trace_id = current_trace.get("metadata", {}).get("trace_id")
    if trace_id:
        own = os.path.join(folder, f"trace_{trace_id}.json")
        if own in files:
            i = files.index(own)
            window = files[max(0, i - size + 1): i + 1]
    return window


def trend_score(durations):
    if len(durations) < 3:
        return 0
    score = 0
    split = max(1, len(durations) // 2)
    past, recent = durations[:split], durations[split:]
    past_avg, recent_avg = sum(past) / len(past), sum(recent) / len(recent)
    if recent_avg > past_avg * 1.2:
        score += 2
    elif recent_avg > past_avg * 1.1:
        score += 1
    if durations[-1] > durations[-2] * 1.1:
        score += 1
    d1, d2 = durations[-1] - durations[-2], durations[-2] - durations[-3]
    if d1 > d2 and d1 > 0:
        score += 1
    return min(score, 4)


# The largest stored trace that is read; larger ones are skipped.
READ_LIMIT = 32 << 20


def listed_window(current_trace, folder=AUDIT):
    """The window's paths as a fresh reading of the folder gives them: the
    entries matching trace_*.json in listing order, each with its
    modification time (an entry gone by then, a dangling link among them, is
    left out), sorted by time (stable), the last TRACE_WINDOW, or up to the
    call's own stored trace when it is listed."""
    if not os.path.exists(folder):
        return []
    entries = []
    for name in os.listdir(folder):
        if not (name.startswith("trace_") and name.endswith(".json") and len(name) >= 11):
            continue
        path = os.path.join(folder, name)
        try:
            entries.append((os.stat(path).st_mtime, path))
        except FileNotFoundError:
            continue
    files = [path for _, path in sorted(entries, key=lambda e: e[0])]
    return _window_of(files, current_trace, folder)


def read_window(current_trace, folder=AUDIT):
    """The parsed stored traces of the window, oldest first: each a regular
    file of at most READ_LIMIT bytes, UTF-8 text that json.loads accepts;
    any other is skipped."""
    values = []
    for path in listed_window(current_trace, folder):
        try:
            st = os.stat(path)
            if not stat.S_ISREG(st.st_mode) or st.st_size > READ_LIMIT:
                continue
            with open(path, "rb") as f:
                values.append(json.loads(f.read().decode("utf-8")))
        except Exception:
            continue
    return values


def duration_of(value):
    """A stored trace's "runtime" -> "timing" -> "duration_ms" when that is a
    number above 0, else None."""
    if not isinstance(value, dict):
        return None
    runtime = value.get("runtime", {})
    if not isinstance(runtime, dict):
        return None
    timing = runtime.get("timing", {})
    if not isinstance(timing, dict):
        return None
    d = timing.get("duration_ms")
    return d if isinstance(d, (int, float)) and d > 0 else None


def window_trend(current_trace, folder=AUDIT):
    """The latency trend score of the window as the plain reading gives it."""
    values = read_window(current_trace, folder)
    if len(values) < 3:
        return 0
    return trend_score([d for d in map(duration_of, values) if d is not None])
