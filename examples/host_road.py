"""What a host does with one finished model call, after timing its stream:
each step's result is stored in the trace under the key the next step reads.
Shared by the example host, the integration test and the benchmarks."""

from zarn_private.hazard_core import evaluate_runtime_risk
from zarn_private.hazard_pump import HazardPump
from zarn_private.hazard_vault import HazardVault
from zarn_private.triage_core import TriageCore


def run_road(trace):
    """Feed, score, classify, roll and queue one call; returns the risk
    evaluation."""
    vault = HazardVault.get_instance()
    vault.update(trace)
    result = evaluate_runtime_risk(trace)
    risk = result["risk"]
    trace["risk"] = risk
    trace["drift_analysis"] = {
        "signals": result["signals"],
        "risk_score": risk["composite_score"],
        "risk_level": risk["severity"],
        "dominant_cause": risk["dominant_surface"],
        "baseline_snapshot": result["baseline_snapshot"],
    }
    trace["decision_snapshot"] = result["decision_snapshot"]
    trace["incident"] = TriageCore.classify(trace)
    vault.update_history(trace)
    HazardPump.get_instance().enqueue(trace)
    return result
