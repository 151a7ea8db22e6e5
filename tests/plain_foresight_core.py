"""Parts of the pre-incident assessment of `zarn_private.foresight_core`
written plainly in Python: the window of stored traces as the interpreter's
own listing and stable sort give it, and the trend score of a series of
durations. The tests check the native module against them, and the benchmark
builds its plain version of the whole assessment on them."""

import glob
import os

from zarn_private import foresight_core

AUDIT = "zarn_audit"


def window_paths(current_trace):
    """The paths of the stored traces in the window, oldest first."""
    if not os.path.exists(AUDIT):
        return []
    files = sorted(glob.glob(os.path.join(AUDIT, "trace_*.json")), key=os.path.getmtime)
    if not files:
        return []
    size = foresight_core.TRACE_WINDOW
    window = files[-size:]
    trace_id = current_trace.get("metadata", {}).get("trace_id")
    if trace_id:
        own = os.path.join(AUDIT, f"trace_{trace_id}.json")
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
