"""The whole road of one call on a warm segment, as the host drives it,
without the provider call: stream timing of 24 chunks, update, risk
evaluation, classification, rolling windows and the trace pump."""

import uuid

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from host_road import run_road  # noqa: E402
from zarn.emitters import registry as emitter_registry
from zarn_private import hazard_vault as hv
from zarn_private.flow_meter import FlowMeter

CHUNKS = 24


def _trace(provider, surface, n):
    return {
        "metadata": {
            "trace_id": f"bench-{n}",
            "provider": provider,
            "model": "m1",
            "invocation_context": {"type": "chat", "service": "bench", "env": "bench"},
        },
        "runtime_surface": {
            "error": None,
            "duration_ms": 900.0 + (n % 11) * 7.5,
            "first_token_latency_ms": 180.0 + (n % 5) * 6.0,
            "output_token_count": 48 + n % 4,
            "stream_surface": surface,
        },
        "retry_count": 0,
        "error_flag": False,
    }


def _road(provider, n):
    meter = FlowMeter()
    meter.on_stream_start()
    for _ in range(CHUNKS):
        meter.on_token()
    run_road(_trace(provider, meter.finalize(), n))


class _Null:
    def emit(self, trace):
        pass


def benchmarks():
    # A warm segment: frozen, with full windows. The record is not the point
    # here (it is signed once per segment), so registration is a stand-in.
    hv.register_baseline = lambda segment_id, snapshot: {"baseline_version": "BL-0", "baseline_hash": "0" * 64}
    emitter_registry.set_default_emitters([_Null()])
    provider = f"road-{uuid.uuid4().hex[:8]}"
    for n in range(230):
        _road(provider, n)
    counter = iter(range(10**9))
    yield "whole road of one call (warm segment, no provider call)", lambda: _road(provider, next(counter) % 1000), f"{CHUNKS} chunks"
