"""The smallest host: one streamed model call through the road, against the
host stand-in. Run from the repository: `.venv/bin/python examples/integrate.py`
(it works in a temporary directory and home, removed at the end).

The part between the markers is the README's integration example.
"""

import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "host"))
WORK = tempfile.mkdtemp(prefix="zarn-integrate-")
os.environ["HOME"] = WORK
os.chdir(WORK)


def provider_stream():
    """Stands in for the provider's streamed response."""
    for word in "a short streamed answer from the model".split():
        time.sleep(0.001)
        yield word


# --- integration example ---
import time
import uuid
from collections.abc import Iterable

from zarn_private.flow_meter import FlowMeter
from zarn_private.hazard_core import evaluate_runtime_risk
from zarn_private.hazard_pump import HazardPump
from zarn_private.hazard_vault import HazardVault
from zarn_private.shapes import TraceRecord
from zarn_private.triage_core import TriageCore


def one_call(stream: Iterable[object]) -> TraceRecord:
    trace_id = uuid.uuid4().hex
    started = time.perf_counter()
    meter = FlowMeter()
    meter.on_stream_start()
    for chunk in stream:            # the provider's stream
        meter.on_token()
    surface = meter.finalize()
    duration_ms = (time.perf_counter() - started) * 1000.0
    timeline = surface["full_timeline"]

    trace: TraceRecord = {
        "metadata": {"trace_id": trace_id, "provider": "openai", "model": "gpt-4o",
                     "invocation_context": {"type": "chat", "service": "checkout", "env": "prod"}},
        "runtime_surface": {"error": None, "duration_ms": duration_ms,
                            "first_token_latency_ms": timeline[0]["t_offset_ms"] if timeline else None,
                            "output_token_count": surface["stream_chunk_count"],
                            "stream_surface": surface},
    }
    vault = HazardVault.get_instance()
    vault.update(trace)
    result = evaluate_runtime_risk(trace)
    risk = result.get("risk")       # absent while the segment is unknown
    if risk is not None:
        trace["risk"] = risk
        trace["drift_analysis"] = {"signals": result["signals"],
                                   "risk_score": risk["composite_score"],
                                   "risk_level": risk["severity"],
                                   "dominant_cause": risk["dominant_surface"],
                                   "baseline_snapshot": result["baseline_snapshot"]}
    trace["decision_snapshot"] = result["decision_snapshot"]
    trace["incident"] = TriageCore.classify(trace)
    vault.update_history(trace)
    HazardPump.get_instance().enqueue(trace)
    return trace
# --- end of integration example ---


def main():
    try:
        trace = one_call(provider_stream())
        # A TraceRecord's blocks are all optional keys: read them with get.
        metadata = trace.get("metadata", {})
        surface = trace.get("runtime_surface", {})
        risk = trace.get("risk")
        incident = trace.get("incident")
        print(f"{metadata.get('trace_id')}: {surface.get('output_token_count')} chunks, "
              f"severity {risk['severity'] if risk else None}, "
              f"incident class {incident['incident_class'] if incident else None}")
        HazardPump.get_instance().flush(5)
    finally:
        os.chdir("/")
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
