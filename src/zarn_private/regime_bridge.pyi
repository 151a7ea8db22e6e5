"""Binding of a trace's obligations to the host's active regime profile."""

import importlib as importlib

from zarn_private.shapes import (
    JurisdictionContextType,
    ObligationResolverType,
    RegimeRegistryType,
    RegulatoryObligation,
    TraceArg,
)

JurisdictionContext: JurisdictionContextType
ObligationResolver: ObligationResolverType
RegimeRegistry: RegimeRegistryType

class RegimeBridge:
    """Binding to the host's active regulatory regime profile."""

    def __init__(self) -> None: ...
    @staticmethod
    def process(trace: TraceArg) -> RegulatoryObligation | None:
        """Regulatory obligation of one trace under the active regime profile, or None."""

