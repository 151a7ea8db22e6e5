"""Regime adapters by regime id (package configuration: a deployment may
replace this module).

`zarn_private.regimes.duty_dispatch` binds `get_adapter` when it is loaded and
calls it with the regime id configured in "zarn_config.json". The shipped
defaults map the ids of the four adapters, exactly as written (letter case
counts), to one shared instance each (adapters keep no state):

    "europe_regime"      EuropeRegimeAdapter      (EU AI Act)
    "korea_regime"       KoreaRegimeAdapter       (Korea)
    "california_regime"  CaliforniaRegimeAdapter  (California)
    "britain_regime"     BritainRegimeAdapter     (United Kingdom)

A replacement must offer `get_adapter(regime_id)` returning an object whose
`evaluate(trace, core_obligation)` (both passed by position) returns the
regime obligation map.
"""

from collections.abc import Mapping
from types import MappingProxyType

from zarn_private.regimes.britain_regime import BritainRegimeAdapter
from zarn_private.regimes.california_regime import CaliforniaRegimeAdapter
from zarn_private.regimes.europe_regime import EuropeRegimeAdapter
from zarn_private.regimes.korea_regime import KoreaRegimeAdapter
from zarn_private.regimes.regime_base import BaseRegimeAdapter

ADAPTERS: Mapping[str, BaseRegimeAdapter] = MappingProxyType({
    "europe_regime": EuropeRegimeAdapter(),
    "korea_regime": KoreaRegimeAdapter(),
    "california_regime": CaliforniaRegimeAdapter(),
    "britain_regime": BritainRegimeAdapter(),
})


def get_adapter(regime_id: str) -> BaseRegimeAdapter:
    """The adapter of the regime `regime_id` (text). An id without an adapter
    is a ValueError naming the known ids."""
    if not isinstance(regime_id, str):
        raise TypeError(f"regime id must be str, not {type(regime_id).__name__}")
    try:
        return ADAPTERS[regime_id]
    except KeyError:
        known = ", ".join(sorted(ADAPTERS))
        raise ValueError(f"No regime adapter for regulatory regime {regime_id!r}; known regimes: {known}") from None


__all__ = ["ADAPTERS", "get_adapter"]
