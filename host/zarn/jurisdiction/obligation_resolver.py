"""Stand-in for the host's obligation resolver: reads a jurisdiction context
(the profile, and the incident's core obligation in its classification) and
returns the resolved obligation."""

from dataclasses import dataclass


@dataclass
class ResolvedObligation:
    disclosure_required: bool
    disclosure_deadline_days: object
    retention_class: object
    minimum_retention_days: int
    evidence_integrity_required: bool
    oversight_level: object
    notification_targets: list
    reporting_required: bool
    article_bindings: list


class ObligationResolver:
    def resolve(self, context):
        profile = context.profile
        core = context.classification.get("core_obligation") or {}
        serious = core.get("serious_incident") or {}
        disclosure = context.severity in profile.disclosure_severities
        retention_class = core.get("retention_class")
        return ResolvedObligation(
            disclosure_required=disclosure,
            disclosure_deadline_days=profile.disclosure_deadline_days if disclosure else None,
            retention_class=retention_class,
            minimum_retention_days=profile.retention_days.get(retention_class, profile.default_retention_days),
            evidence_integrity_required=core.get("evidence_class") == "INCIDENT_LEVEL",
            oversight_level=core.get("oversight_level"),
            notification_targets=list(profile.notification_targets) if disclosure else [],
            reporting_required=bool(serious.get("reporting_required")),
            article_bindings=list(profile.article_bindings),
        )
