"""The transport of each provider."""

TRANSPORT_MAP: dict[str, str]

def transport_for_provider(provider: str) -> str:
    """
    transport_for_provider(provider) -> str

    TRANSPORT_MAP's transport for the provider, or the provider itself when it has no row.
    """

