"""Stand-in for the host's call context.

`_current_trace` holds the trace record of the provider call in progress (a
mutable dict the executor writes into), or None when no call is traced. It is
a context variable: set it around a call and reset it afterwards.

    token = context._current_trace.set(trace)
    try:
        ...
    finally:
        context._current_trace.reset(token)
"""

from contextvars import ContextVar
from typing import Any

_current_trace: ContextVar[dict[str, Any] | None] = ContextVar("zarn_current_trace", default=None)
