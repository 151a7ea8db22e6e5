"""The host's emitter registry.

`get_default_emitters()` returns the emitters set with `set_default_emitters`
(none by default). `set_failure(exc)` makes every later call raise `exc` until
it is cleared with `set_failure(None)`.
"""

import threading
from typing import Any

_lock = threading.Lock()
_emitters: list[Any] = []
_failure = None


def get_default_emitters():
    with _lock:
        if _failure is not None:
            raise _failure
        return list(_emitters)


def set_default_emitters(emitters):
    global _emitters
    with _lock:
        _emitters = list(emitters)


def set_failure(exc):
    global _failure
    with _lock:
        _failure = exc


class RecordingEmitter:
    """Keeps every trace it is given, in arrival order."""

    def __init__(self):
        self._lock = threading.Lock()
        self.traces = []

    def emit(self, trace):
        with self._lock:
            self.traces.append(trace)
