"""The transport and provider a provider client object stands for."""

from typing import Any
from urllib.parse import urlsplit as urlsplit

def inspect_client(client: Any, *, transport: str | None = None) -> tuple[str, str]:
    """
    inspect_client(client, *, transport=None) -> (transport, provider)

    An explicit transport t gives (t, t). Otherwise a client with "responses" is
    OpenAI-style (provider from its base URL), one with "messages" is Anthropic's,
    one with "models" Google's; anything else is a RuntimeError.
    """

