"""
Materiality of one call: heuristic and probabilistic readings over the segment's window of anomaly flags.
"""

from collections import deque as deque

from zarn_private.hazard_vault import HazardVault as HazardVault
from zarn_private.shapes import MaterialityAssessment, TraceArg

WINDOW_SIZE: int
ANOMALY_THRESHOLD: int

def evaluate_materiality(trace: TraceArg, metric_score: float) -> MaterialityAssessment:
    """
    Heuristic and scientific materiality of one call; appends the call's anomaly flag to its segment's window.
    """

