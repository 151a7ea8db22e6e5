"""Stand-in for the host's jurisdiction context: what the obligation resolver
is asked about, stored as given."""


class JurisdictionContext:
    def __init__(self, *, profile, incident_id, classification, severity, tier):
        self.profile = profile
        self.incident_id = incident_id
        self.classification = classification
        self.severity = severity
        self.tier = tier
