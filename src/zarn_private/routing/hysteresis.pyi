"""
Route memory per routing segment and the rule for a meaningful reroute.
"""

from zarn_private.shapes import StateStore

state_store: StateStore
DEFAULT_MINIMUM_IMPROVEMENT: float

class RouteMemoryLock:
    """
    RouteMemoryLock()

    A re-entrant lock (acquire, release, with), as threading.RLock; the
    route-memory operations hold `_LOCK` for each single operation.
    """

    def __init__(self) -> None: ...
    def acquire(self, blocking: bool = True, timeout: float = -1.0) -> bool:
        """
        acquire(blocking=True, timeout=-1) -> bool

        Takes the lock (again, when this thread holds it already); waits with the GIL released.
        """

    def release(self) -> None:
        """
        release() -> None

        Gives up one level of this thread's hold.
        """

    def __enter__(self) -> bool: ...
    def __exit__(self, *args: object) -> None: ...

class HysteresisDecision:
    """
    HysteresisDecision(allow, reason, current_route, candidate_route, previous_route,
                       observations_since_switch, seconds_since_switch, improvement_ratio)

    The immutable verdict on one proposed reroute; equal by value and hashable.
    """

    def __init__(self, allow: bool, reason: str, current_route: str, candidate_route: str, previous_route: str | None,
                 observations_since_switch: int, seconds_since_switch: float, improvement_ratio: float) -> None: ...
    @property
    def allow(self) -> bool: ...
    @property
    def reason(self) -> str: ...
    @property
    def current_route(self) -> str: ...
    @property
    def candidate_route(self) -> str: ...
    @property
    def previous_route(self) -> str | None: ...
    @property
    def observations_since_switch(self) -> int: ...
    @property
    def seconds_since_switch(self) -> float: ...
    @property
    def improvement_ratio(self) -> float: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

def observe_execution(*, segment: str, provider: str, model: str | None) -> None:
    """
    observe_execution(*, segment, provider, model) -> None

    Records that a call of the segment ran on provider and model: the first call creates
    the segment's state, another route is a switch, the same route one more observation.
    """

def evaluate_reroute(*, segment: str, current_provider: str, current_model: str | None, candidate_provider: str,
                     candidate_model: str | None, current_score: float | None = None,
                     candidate_score: float | None = None,
                     minimum_improvement: float = 0.25) -> HysteresisDecision:
    """
    evaluate_reroute(*, segment, current_provider, current_model, candidate_provider,
                     candidate_model, current_score=None, candidate_score=None,
                     minimum_improvement=0.25) -> HysteresisDecision

    Whether the candidate route improves on the current one by at least the minimum
    relative score improvement (scores are lower-is-better). Changes nothing.
    """

def get_active_route(*, segment: str) -> tuple[str, str] | None:
    """
    get_active_route(*, segment) -> (provider, model) | None

    The segment's current route, or None.
    """

def clear(segment: str | None = None) -> None:
    """
    clear(segment=None) -> None

    Forgets one segment, or every segment when segment is None.
    """

