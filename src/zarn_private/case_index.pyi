"""Incident registry: the incident opened for each trace."""

from filelock import FileLock as FileLock

REGISTRY_DIR: str
REGISTRY_FILE: str

def incident_exists(trace_id: str) -> bool: ...
def register_incident(trace_id: str, incident_id: str) -> None: ...
