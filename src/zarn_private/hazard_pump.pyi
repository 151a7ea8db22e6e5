"""
Hands finished trace records to the host's emitters on background threads.
"""

from typing import Any

from zarn_private.shapes import GetDefaultEmitters, PumpHealth

get_default_emitters: GetDefaultEmitters
MAX_QUEUE_SIZE: int
WORKER_THREADS: int
BATCH_SIZE: int
MAX_PENDING_BATCHES: int

class HazardPump:
    """
    The process-wide trace pump: a bounded intake queue, one dispatcher thread and a pool of worker threads that call the host's emitters.
    """

    @classmethod
    def get_instance(cls) -> HazardPump:
        """The process-wide pump, made on the first call."""

    def enqueue(self, trace: Any, /) -> None:
        """Queue a finished trace for the emitters; never waits. A full queue drops it.

        While traces keep coming, it also releases two traces already emitted,
        on the caller's thread (their finalizers run here)."""

    def health(self) -> PumpHealth:
        """The pump's state and traffic counters."""

    def flush(self, timeout: float = 10) -> bool:
        """Wait until the pump is idle; False when `timeout` seconds pass first."""

    def shutdown(self) -> None:
        """Stop intake, let the queue drain (at most five seconds), then wait for the pool."""
