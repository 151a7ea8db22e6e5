"""Canonical JSON text of audit artifacts and events: sorted keys, no spaces."""

import json


def canonical_json(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=True)
