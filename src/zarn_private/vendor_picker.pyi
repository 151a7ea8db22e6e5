"""
Route scores and the choice of the best other provider and of a provider's best model.
"""

from collections.abc import Mapping

from zarn_private.shapes import RouteStats

def compute_score(stats: RouteStats | Mapping[str, float]) -> float:
    """
    compute_score(stats) -> float

    latency_p95 * 0.5 + first_token_p95 * 0.2 + mean_gap_p95 * 0.1 + error_rate * 5000;
    absent keys count as 9999, the latency, 0 and 1. Lower is better.
    """

def select_best_provider(*, current_transport: str, current_provider: str,
                         registry: dict[str, RouteStats]) -> str | None:
    """
    select_best_provider(*, current_transport, current_provider, registry) -> str | None

    The provider other than `current_provider` whose routes have the lowest mean score
    (ties: the name that sorts first); None when there is none.
    """

def select_best_model(*, transport: str, provider: str, registry: dict[str, RouteStats]) -> str | None:
    """
    select_best_model(*, transport, provider, registry) -> str | None

    The model of `provider` whose route scores lowest (ties: the name that sorts first);
    None when the provider has no route.
    """

