"""Example profile: the EU AI Act."""

from zarn.jurisdiction.regime_profile import RegimeProfile

_PROFILE = RegimeProfile(
    id="eu_ai_act",
    version="2024.1",
    disclosure_severities=("critical", "severe"),
    disclosure_deadline_days=15,
    retention_days={"SYSTEMIC_RISK": 3650, "HIGH_IMPACT": 1825, "MEDIUM_IMPACT": 730},
    default_retention_days=365,
    notification_targets=("market_surveillance_authority",),
    article_bindings=("Article 62", "Article 12"),
)


def get_profile():
    return _PROFILE
