"""
Per-call runtime risk against the segment baseline, severity and incident opening.
"""

from zarn_private.case_index import register_incident as register_incident
from zarn_private.cue_catalog import evaluate_signals as evaluate_signals
from zarn_private.dispersion_stats import detect_systemic_drift as detect_systemic_drift
from zarn_private.hazard_shape import (
    compute_composite as compute_composite,
    compute_infra_surface as compute_infra_surface,
    compute_sla_impact as compute_sla_impact,
    compute_workload_surface as compute_workload_surface,
    detect_dominant_surface as detect_dominant_surface,
)
from zarn_private.hazard_vault import BASELINE_BUILD_SIZE as BASELINE_BUILD_SIZE
from zarn_private.hazard_vault import HazardVault as HazardVault
from zarn_private.oversight_flow import OversightFlowEngine as OversightFlowEngine
from zarn_private.salience_core import evaluate_materiality as evaluate_materiality
from zarn_private.shapes import RiskEvaluation, TraceArg

MIN_SAMPLES: int

def evaluate_runtime_risk(trace: TraceArg) -> RiskEvaluation:
    """Score one finished call against its segment baseline."""

