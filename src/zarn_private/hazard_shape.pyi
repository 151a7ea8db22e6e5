"""
Surface geometry of one call: SLA band, infrastructure and workload surfaces, composite score and dominant surface.
"""

from collections.abc import Mapping
from typing import Any

def compute_sla_impact(current_duration_ms: float | None, baseline_snapshot: Mapping[str, Any]) -> tuple[float, str]:
    """(band score, severity label) of a call's duration against the baseline's latency_p95."""

def compute_infra_surface(deviations: Mapping[str, float]) -> float:
    """Weighted sum of the infrastructure deviation scores."""

def compute_workload_surface(deviations: Mapping[str, float]) -> float:
    """Weighted sum of the workload deviation scores."""

def compute_composite(infra_score: float, workload_score: float) -> float:
    """0.9 x infrastructure surface + 0.1 x workload surface."""

def detect_dominant_surface(infra_score: float, workload_score: float, sla_score: float) -> str:
    """Label of the largest surface; ties go to infra_health, then workload."""

