"""Signed, versioned records of frozen segment baselines."""

from pathlib import Path

from zarn_private.evidence_seal import sign_integrity_hash as sign_integrity_hash
from zarn_private.shapes import BaselineRegistration, BaselineSnapshot, CanonicalSerializer

BASELINE_DIR: Path
serialize_canonical: CanonicalSerializer

def register_baseline(segment_id: str, snapshot: BaselineSnapshot | dict[str, object]) -> BaselineRegistration: ...
