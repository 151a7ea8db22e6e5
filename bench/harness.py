"""Small timing harness shared by the benchmark scripts.

Each `bench_*.py` module defines `benchmarks()`, yielding `(name, fn)` pairs
(or `(name, fn, note)`), where `fn()` runs the measured operation once. A
benchmark that needs setup does it before yielding. Figures are the best of
several repeats, per call, next to the floor: a trivial bound call of the
package measured in the same run.
"""

import importlib.util
import sys
import time
from pathlib import Path

from zarn_private.flow_meter import FlowMeter

TESTS = Path(__file__).resolve().parent.parent / "tests"


def per_call(fn, *, min_time=0.2, repeat=5):
    """Seconds per call of `fn()`: the best of `repeat` timed loops, each
    calibrated to run for about `min_time` seconds."""
    number = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        elapsed = time.perf_counter() - t0
        if elapsed >= min_time / 10 or number >= 1 << 24:
            break
        number *= 4
    number = max(1, int(number * (min_time / 10) / max(elapsed, 1e-9)))
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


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


def trivial_call_floor():
    """Cost of a trivial bound call: a native attribute read."""
    meter = FlowMeter()
    return per_call(lambda: meter._chunk_count)


def fmt(seconds):
    if seconds < 1e-6:
        return f"{seconds * 1e9:8.1f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.2f} us"
    if seconds < 1:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds:8.2f} s "
