"""Waiting in a test for what a background thread does."""

import time


def wait_until(condition, what):
    """Returns once `condition()` holds; fails after a minute (a guard
    against a hang, not a measure)."""
    give_up = time.monotonic() + 60
    while not condition():
        assert time.monotonic() < give_up, "gave up waiting for " + what
        time.sleep(0.001)
