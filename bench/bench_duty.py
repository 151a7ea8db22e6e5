import json
import os

import harness
from zarn_private.duty_core import DutyCore
from zarn_private.regimes import regime_locator
from zarn_private.regimes.duty_dispatch import DutyDispatch


def _trace():
    return {
        "trace_id": "bench-1",
        "incident": {
            "incident_class": "systemic_risk",
            "source_severity": "",
            "risk_score": 74.5,
            "signal_metrics": {"max_ratio": 6.2, "latency_regression_ratio": 1.4, "stream_gap_ratio": None},
        },
        "escalation": {"segment": "openai:gpt-4o:checkout:prod", "severity": "critical", "consecutive_count": 4,
                       "threshold": 3, "escalated": True, "enforcement": {}},
    }


# The same computation written as straightforward Python, for comparison.
_plain_build = harness.from_tests("plain_duty_core").build


def benchmarks():
    trace = _trace()
    build = DutyCore.build
    assert json.dumps(build(trace)) == json.dumps(_plain_build(trace))
    yield "DutyCore.build (classified incident, escalation)", lambda: build(trace)
    yield "DutyCore.build (empty trace)", lambda: build({})
    yield "  plain-Python build, same trace", lambda: _plain_build(trace), "for comparison"

    # The configured regime is read once; the file is gone before timing.
    path = os.path.join(os.getcwd(), "zarn_config.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"regulatory_regime": "europe_regime"}, f)
    regime_locator.CONFIG_PATH = path
    regime_locator._REGIME_CACHE = None
    trace["core_obligation"] = build(trace)
    evaluate = DutyDispatch.evaluate
    evaluate(trace)
    os.remove(path)
    yield "DutyDispatch.evaluate (europe_regime, cached)", lambda: evaluate(trace), "resolve, registry, adapter"
    no_core = {"incident": trace["incident"]}
    yield "DutyDispatch.evaluate (no core obligation)", lambda: evaluate(no_core)
