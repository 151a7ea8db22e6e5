"""Hostile values for the tests that feed the entry points whatever a host
might hand them: nested maps and lists, texts, numbers at their edges (NaN,
infinities, huge integers, booleans), opaque objects, objects whose every
operation raises, and None in every position.

Trace-shaped values keep the keys the modules read, so that the deep paths
are reached, but any block or leaf may be replaced by anything else."""

import copy
import math
import types
from collections.abc import Mapping

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

# Errors of the interpreter's standard kinds. An entry point may raise these
# (and their subclasses) for hostile input; anything else fails the test.
STANDARD_ERRORS = (ArithmeticError, AttributeError, LookupError, OSError, RuntimeError, TypeError, ValueError)


def outcome(fn, *args, **kwargs):
    """(result, None) on success, (None, error) for an error of a standard
    kind. Any other exception (SystemError, BaseException) propagates."""
    try:
        return fn(*args, **kwargs), None
    except STANDARD_ERRORS as e:
        assert not isinstance(e, SystemError), e
        return None, e


def fingerprint(value):
    """A text that changes when the value or any part of it is changed in
    place (key order included)."""
    return repr(value)


def hostile_settings(examples):
    return settings(
        max_examples=examples,
        deadline=None,
        database=None,  # nothing written into the working tree
        suppress_health_check=[
            HealthCheck.too_slow,
            HealthCheck.data_too_large,
            HealthCheck.filter_too_much,
            # The fixtures these tests use hold nothing that one example could
            # leave behind for the next (paths, the process-wide store).
            HealthCheck.function_scoped_fixture,
        ],
    )


class HostileError(ValueError):
    """Raised by every operation of a Hostile object."""


def _raise(*_args, **_kwargs):
    raise HostileError("hostile operation")


class Hostile:
    """An object whose truth test, comparisons, conversions, hash, length,
    iteration, item access and rounding all raise. Its repr and copies work,
    so that a test can still describe it."""

    __bool__ = __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _raise
    __float__ = __int__ = __index__ = __len__ = __iter__ = __round__ = _raise
    __getitem__ = __contains__ = __add__ = __radd__ = __mul__ = __rmul__ = _raise
    __sub__ = __rsub__ = __truediv__ = __rtruediv__ = __abs__ = __neg__ = _raise
    __hash__ = _raise
    get = keys = lower = _raise

    def __repr__(self):
        return "Hostile()"

    def __deepcopy__(self, memo):
        return self


class HostileMap(Mapping):
    """A map by its kind (a collections.abc.Mapping) whose every lookup,
    iteration and length raise."""

    __getitem__ = __iter__ = __len__ = _raise

    def __repr__(self):
        return "HostileMap()"

    def __deepcopy__(self, memo):
        return self


class Opaque:
    """A plain object with no number, text or map behaviour."""

    def __repr__(self):
        return "Opaque()"


HUGE_INTEGERS = [10**400, -(10**400), 2**63, -(2**63) - 1, 2**64, 2**53 + 1, 10**20]
EDGE_FLOATS = [math.nan, math.inf, -math.inf, -0.0, 0.0, 1e308, -1e308, 5e-324, 0.5, 1.5, 2.675]
TEXTS = ["", "critical", "major", "minor", "none", "Critical", "severe", "\ud800", "é", "null", "0", "1e3", "NaN"]

numbers = st.one_of(
    st.integers(min_value=-5000, max_value=5000),
    st.floats(min_value=-5000, max_value=5000, allow_nan=False),
    st.integers(),
    st.floats(),
    st.sampled_from(HUGE_INTEGERS),
    st.sampled_from(EDGE_FLOATS),
    st.booleans(),
)
texts = st.one_of(st.sampled_from(TEXTS), st.text(max_size=6))
opaque = (
    st.sampled_from([b"bytes", bytearray(b"x"), frozenset({1}), 1j, (1, 2), ()]).map(copy.copy)
    | st.builds(Opaque)
    | st.builds(Hostile)
    | st.builds(HostileMap)
)
scalars = st.one_of(st.none(), numbers, texts, opaque)

TRACE_KEYS = [
    "metadata", "runtime_surface", "runtime", "timing", "reliability", "stream_surface", "token_dynamics",
    "duration_ms", "first_token_latency_ms", "output_token_count", "mean_inter_token_gap_ms",
    "std_inter_token_gap_ms", "stall_detected", "avg_tokens_per_sec", "retry_count", "error_flag", "error",
    "risk", "effective_severity", "sla_severity", "severity", "composite_score", "dominant_surface",
    "drift_analysis", "signals", "z_score", "ratio", "details", "impact_metrics", "latency_degradation_percent",
    "baseline_snapshot", "latency_p95", "mean_gap_p95", "first_token_p95", "provider", "model",
    "invocation_context", "type", "service", "env", "trace_id", "incident", "source_severity", "risk_level",
    "policy_severity", "risk_score", "latency_per_output_token_ms", "baseline_p95", "baseline_mean_gap_p95",
]


def anything(keys=TRACE_KEYS, max_leaves=10):
    """Nested maps and lists of hostile scalars, keyed by the given keys or
    any text."""
    key = st.one_of(st.sampled_from(keys), st.text(max_size=4))
    return st.recursive(
        scalars,
        lambda inner: st.one_of(
            st.lists(inner, max_size=4),
            st.dictionaries(key, inner, max_size=5),
            # A read-only map that is no dict.
            st.dictionaries(key, inner, max_size=3).map(types.MappingProxyType),
        ),
        max_leaves=max_leaves,
    )


def block(**fields):
    """A map holding any of the given fields (each may be absent), or, now and
    then, anything at all in its place."""
    return st.one_of(st.fixed_dictionaries({}, optional=fields), anything(max_leaves=4))


# A leaf where a measurement is expected: mostly plausible numbers, but
# anything may stand there.
leaf = st.one_of(
    st.integers(min_value=0, max_value=5000),
    st.floats(min_value=0, max_value=5000),
    scalars,
    anything(max_leaves=3),
)
severity = st.one_of(st.sampled_from(["none", "minor", "major", "critical", "Minor", "severe", ""]), scalars)
SIGNAL_TYPES = [
    "first_token_latency_drift", "token_gap_instability", "retry_anomaly", "error_anomaly",
    "latency_ratio_drift", "stream_stall_relative", "statistical_stream_gap_deviation",
    "execution_phase_imbalance", "statistical_latency_deviation", "runtime_error",
]

token_dynamics = block(
    mean_inter_token_gap_ms=leaf, std_inter_token_gap_ms=leaf, stall_detected=leaf, avg_tokens_per_sec=leaf
)
stream_surface = block(token_dynamics=token_dynamics, stream_duration_ms=leaf, stream_chunk_count=leaf)
runtime_block = block(
    error=leaf,
    duration_ms=leaf,
    first_token_latency_ms=leaf,
    output_token_count=leaf,
    stream_surface=stream_surface,
    timing=block(duration_ms=leaf, latency_per_output_token_ms=leaf),
    reliability=block(retry_count=leaf),
    error_flag=leaf,
)
signal = st.one_of(
    st.sampled_from(SIGNAL_TYPES),
    block(
        type=st.one_of(st.sampled_from(SIGNAL_TYPES), scalars),
        z_score=leaf,
        ratio=leaf,
        details=block(ratio=leaf, baseline_p95=leaf, baseline_mean_gap_p95=leaf),
    ),
)
drift_analysis = block(
    signals=st.one_of(st.lists(signal, max_size=4), anything(max_leaves=3)),
    impact_metrics=block(latency_degradation_percent=leaf),
    risk_score=leaf,
    risk_level=severity,
    baseline_snapshot=block(latency_p95=leaf, mean_gap_p95=leaf),
)
risk_block = block(
    effective_severity=severity, sla_severity=severity, severity=severity, composite_score=leaf, dominant_surface=leaf
)


def metadata(provider=leaf, model=leaf, service=leaf):
    return block(
        trace_id=st.one_of(texts, leaf),
        provider=provider,
        model=model,
        invocation_context=block(type=leaf, service=service, env=leaf),
    )


def traces(meta=None):
    """Trace records with hostile contents. `meta`, when given, is the
    strategy of the "metadata" block, which is then always present."""
    optional = dict(
        runtime_surface=runtime_block,
        runtime=runtime_block,
        drift_analysis=drift_analysis,
        risk=risk_block,
        incident=block(source_severity=severity),
        policy_severity=severity,
        retry_count=leaf,
        error_flag=leaf,
        duration_ms=leaf,
        stream_surface=stream_surface,
    )
    required = {}
    if meta is None:
        optional["metadata"] = metadata()
    else:
        required["metadata"] = meta
    return st.fixed_dictionaries(required, optional=optional)
