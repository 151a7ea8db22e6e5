"""The process-wide registry of provider clients."""

from typing import Any

class SdkDirectory:
    """
    SdkDirectory()

    Provider name -> the application's client object.
    """

    def __init__(self) -> None: ...
    def register(self, provider: str, client: Any) -> None:
        """
        register(provider, client) -> None

        Stores the client under the provider, replacing any client stored there.
        """

    def get(self, provider: str) -> Any:
        """
        get(provider) -> object

        The provider's client; RuntimeError when none is registered (or None is).
        """

    def has(self, provider: str) -> bool:
        """
        has(provider) -> bool

        Whether the provider has an entry (even a None client).
        """

    def clear(self) -> None:
        """
        clear() -> None

        Removes every entry.
        """


sdk_directory: SdkDirectory
