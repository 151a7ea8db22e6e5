"""
The enforcement journal: decision maps appended as JSON lines to daily files by a background writer.
"""

from typing import Any

AUDIT_DIR: str
MAX_QUEUE: int

class SanctionJournal:
    """
    The enforcement journal: a bounded queue of decision maps and one writer thread that appends each as a JSON line to the day's file in AUDIT_DIR.
    """

    def __init__(self) -> None: ...
    def record(self, decision: dict[str, Any]) -> None:
        """
        Queue `decision` (a dict) for the journal without waiting; a full queue, or a journal that was shut down, drops it.
        """

    def shutdown(self) -> None:
        """
        Stop taking decisions and let the writer write every decision recorded before, then end; wait for that at most _SHUTDOWN_WAIT seconds.
        """


sanction_journal: SanctionJournal
