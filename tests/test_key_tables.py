"""The key texts of every result map belong to the module's C++ side: the
module attribute that shows them (`_keys`) may be deleted or replaced, and
later calls still build correct results."""

import pytest

SNIPPET = """
import gc, sys
from zarn_private import cue_catalog, dispersion_stats, flow_meter, hazard_shape, triage_core

trace = {"policy_severity": "critical", "metadata": {"provider": "p", "model": "m"},
         "drift_analysis": {"signals": [{"type": "latency_ratio_drift", "ratio": 2.5}]}}

def meter():
    m = flow_meter.FlowMeter()
    m.on_stream_start()
    m.on_token()
    m.on_token()
    return m.finalize()

calls = {
    "classify": lambda: triage_core.TriageCore.classify(trace),
    "signals": lambda: cue_catalog.evaluate_signals({"first_token_latency_ms": 300, "retry_count": 1},
                                                    {"first_token_p95": 100}),
    "sla": lambda: hazard_shape.compute_sla_impact(500, {"latency_p95": 100}),
    "dispersion": lambda: dispersion_stats.compute_dispersion_stats([1.0, 2.0, 4.0, 8.0]),
    "meter": lambda: sorted(meter()),
}
shape = lambda value: repr(value) if not isinstance(value, dict) else repr(
    {k: (shape(v) if isinstance(v, dict) else type(v).__name__) for k, v in value.items()})
before = {name: shape(f()) for name, f in calls.items()}

for module in (cue_catalog, dispersion_stats, flow_meter, hazard_shape, triage_core):
    {action}
gc.collect()
# Take the freed memory back with other objects.
junk = [tuple(range(i % 70)) for i in range(200000)] + [str(i) * 3 for i in range(100000)]

after = {name: shape(f()) for name, f in calls.items()}
for name in calls:
    if after[name] != before[name]:
        print(name, before[name], after[name], file=sys.stderr)
"""


@pytest.mark.parametrize("action", ["del module._keys", "module._keys = tuple(range(100))"])
def test_key_texts_outlive_the_module_attribute(run_python, action):
    proc = run_python(SNIPPET.replace("{action}", action))
    assert (proc.returncode, proc.stderr) == (0, "")
