"""Stand-in for the host's provider router.

`_execute_provider` performs one provider call and answers
`(response, clean_payload)`. Here it makes no call: it records the keywords of
every call in `calls` and, unless a handler is set, answers a small response
naming the route and a copy of the payload as the clean payload. A test sets
`set_handler(fn)`: `fn` receives the same keywords and its return value is
handed back as it is (raise in it to make the call fail, as a provider's
error before its stream would). `reset()` forgets the calls and the handler.

`last_call` holds, in the caller's context (its thread), the keywords of the
latest call made there: a host that set it to None before the executor ran
learns from it whether the provider was called, and with which provider and
payload, when the call raised.
"""

from contextvars import ContextVar
from typing import Any

calls: list[dict[str, Any]] = []
last_call: ContextVar[dict[str, Any] | None] = ContextVar("zarn_last_provider_call", default=None)
_handler = None


def set_handler(handler):
    global _handler
    _handler = handler


def reset():
    calls.clear()
    set_handler(None)


def _execute_provider(*, source_transport, transport, provider, payload, client):
    call = {
        "source_transport": source_transport,
        "transport": transport,
        "provider": provider,
        "payload": payload,
        "client": client,
    }
    calls.append(call)
    last_call.set(call)
    if _handler is not None:
        return _handler(**call)
    response = {"provider": provider, "model": payload.get("model"), "output": ""}
    return response, dict(payload)
