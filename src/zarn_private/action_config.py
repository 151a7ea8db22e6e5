"""Thresholds of the early warning and the recommendation (package
configuration: a deployment may replace this module).

HIGH_RISK_THRESHOLD     a drift risk score at or above it counts as high risk
PERSISTENCE_RISK_FLOOR  below the high threshold, a score at or above it counts
                        as elevated risk
CONFIDENCE_DIVISOR      a risk score divided by it (capped at 1.0) is the raw
                        confidence of an assessment or recommendation
"""

HIGH_RISK_THRESHOLD = 70
PERSISTENCE_RISK_FLOOR = 40
CONFIDENCE_DIVISOR = 100
