"""Small timing harness shared by the benchmark scripts.

Each `bench_*.py` module defines `benchmarks()`, yielding `(name, fn)` pairs
(or `(name, fn, note)`), where `fn()` runs the measured operation once, or
`fn` is a `Measured` figure for an operation that needs untimed work before
each call. A benchmark that needs setup does it before yielding. Figures are the best of
several repeats, per call, next to the floor: a trivial bound call of the
package, timed in turn with the operation (a loop of one, a loop of the
other), so that a machine whose speed drifts during a run moves both alike.
"""

import importlib.util
import sys
import time
from pathlib import Path

from zarn_private.flow_meter import FlowMeter

TESTS = Path(__file__).resolve().parent.parent / "tests"


def _loop_size(fn, min_time):
    """Calls of `fn()` that take about `min_time` / 10 seconds."""
    number = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        elapsed = time.perf_counter() - t0
        if elapsed >= min_time / 10 or number >= 1 << 24:
            break
        number *= 4
    return max(1, int(number * (min_time / 10) / max(elapsed, 1e-9)))


def _timed(fn, number):
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - t0) / number


def per_call(fn, *, min_time=0.2, repeat=5):
    """Seconds per call of `fn()`: the best of `repeat` timed loops, each
    calibrated to run for about `min_time` / 10 seconds."""
    number = _loop_size(fn, min_time)
    return min(_timed(fn, number) for _ in range(repeat))


def per_call_beside(fn, reference, *, min_time=0.2, repeat=5):
    """Seconds per call of `fn()` and of `reference()`, their loops timed in
    turn: (best of fn, best of reference)."""
    number, ref_number = _loop_size(fn, min_time), _loop_size(reference, min_time)
    best, ref_best = float("inf"), float("inf")
    for _ in range(repeat):
        ref_best = min(ref_best, _timed(reference, ref_number))
        best = min(best, _timed(fn, number))
    ref_best = min(ref_best, _timed(reference, ref_number))
    return best, ref_best


class Measured:
    """A figure that a benchmark measured itself, for an operation timed
    after work of its own that must not count (a change made to a folder
    before each call): seconds per call, and the floor timed in turn with
    it. Yielded in place of the function."""

    def __init__(self, seconds, floor):
        self.seconds = seconds
        self.floor = floor


def per_call_after(prepare, fn, reference, *, calls, repeat=5):
    """Seconds per call of `fn()`, each call after an untimed `prepare()`,
    and of `reference()`, timed in turn: (best mean of `calls` calls of fn,
    best of reference)."""
    ref_number = _loop_size(reference, 0.05)
    best, ref_best = float("inf"), float("inf")
    for _ in range(repeat):
        ref_best = min(ref_best, _timed(reference, ref_number))
        total = 0.0
        for _ in range(calls):
            prepare()
            t0 = time.perf_counter()
            fn()
            total += time.perf_counter() - t0
        best = min(best, total / calls)
    return best, min(ref_best, _timed(reference, ref_number))


def from_tests(name):
    """The module tests/<name>.py, loaded by path: the plain-Python versions of
    the rules that the tests check the native modules against are kept there,
    and the benchmarks time the same code for comparison."""
    module = sys.modules.get(name)
    if module is not None and getattr(module, "__file__", None) == str(TESTS / f"{name}.py"):
        return module
    spec = importlib.util.spec_from_file_location(name, TESTS / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def trivial_call():
    """A trivial bound call: a native attribute read."""
    meter = FlowMeter()
    return lambda: meter._chunk_count


def fmt(seconds):
    if seconds < 1e-6:
        return f"{seconds * 1e9:8.1f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.2f} us"
    if seconds < 1:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds:8.2f} s "
