"""Canonical JSON text of baseline records: sorted keys, no spaces."""

import json


def serialize_canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=True)
