"""Stand-in for the host's process-wide runtime state store.

`state_store._runtime_cache` holds route memory ("routing_hysteresis"), the
model registry ("model_registry") and the pending decision
("pending_runtime_decision"); `GLOBAL_RUNTIME_CACHE` holds the escalation
counts under "esc:" keys. Both are plain dicts: the cache may be replaced by a
test (readers fetch it afresh), `GLOBAL_RUNTIME_CACHE` is changed in place
only. `persist_runtime_state()` writes nothing here; it counts its calls so a
test can see when it was asked.
"""


class _StateStore:
    def __init__(self):
        self._runtime_cache = {}


state_store = _StateStore()

GLOBAL_RUNTIME_CACHE: dict[str, int] = {}

persist_calls = 0


def persist_runtime_state():
    global persist_calls
    persist_calls += 1


def reset():
    """Empty every store in place (tests and examples)."""
    global persist_calls
    state_store._runtime_cache = {}
    GLOBAL_RUNTIME_CACHE.clear()
    persist_calls = 0
