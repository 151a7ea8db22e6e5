import os

from zarn.runtime import state_store
from zarn_private.stepup_coordinator import StepupCoordinator


def benchmarks():
    saved = os.environ.get("ZARN_SANCTION_STANCE")
    coordinator = StepupCoordinator()
    process = coordinator.process
    try:
        # Advisory stance: the segment escalates from the third "major" on and
        # every later call is marked for a reroute.
        os.environ["ZARN_SANCTION_STANCE"] = "advisory"
        trace = {"governance": {}}
        yield ("StepupCoordinator.process (advisory, escalated)",
               lambda: process("major", "openai", "gpt-4o", "checkout", "prod", "trace-1", trace))

        # Enforcing stance with an override request: each call records an
        # override event in the trace; the list is emptied after each call so
        # that it does not grow.
        os.environ["ZARN_SANCTION_STANCE"] = "enforce"
        governance = {"override_requested": True, "override_user": "ops", "override_reason": "incident drill"}
        trace = {"governance": governance}
        # A critical result escalates the segment at once (and creates the list).
        process("critical", "openai", "gpt-4o", "checkout", "prod", "trace-2", trace)
        events = governance["events"]

        def override():
            process("major", "openai", "gpt-4o", "checkout", "prod", "trace-2", trace)
            events.clear()

        yield "StepupCoordinator.process (enforce, override)", override, "includes emptying the events list"
    finally:
        if saved is None:
            os.environ.pop("ZARN_SANCTION_STANCE", None)
        else:
            os.environ["ZARN_SANCTION_STANCE"] = saved
        state_store.reset()
