"""Stand-in for the host's regime profile: one regulatory regime's rules,
identified by id and version, with a hash of its content."""

import hashlib
import json
from dataclasses import asdict, dataclass, field


@dataclass(frozen=True)
class RegimeProfile:
    id: str
    version: str
    # Severities whose incidents must be disclosed, and within how many days.
    disclosure_severities: tuple = ()
    disclosure_deadline_days: int = 0
    # Minimum retention in days by retention class of the core obligation.
    retention_days: dict = field(default_factory=dict)
    default_retention_days: int = 0
    notification_targets: tuple = ()
    article_bindings: tuple = ()

    def content_hash(self):
        """SHA-256 (hex) of the profile's content as canonical JSON."""
        text = json.dumps(asdict(self), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        return hashlib.sha256(text.encode("utf-8")).hexdigest()
