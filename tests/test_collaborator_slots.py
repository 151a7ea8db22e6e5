"""A substituted collaborator is always the one called.

Every direct path of the package (a collaborator's work done natively in
place of the call) is listed in the `_slots` of the module that takes it.
For each slot: a stand-in of the defining module put in sys.modules before
the caller loads is called, with the arguments the operation gives it, and
its answer is what the caller gets; the same for a stand-in put in place
after load; once that is undone the results are the package's own again.
The cases are in tests/slot_cases.py."""

import importlib
import pkgutil
import sys
from pathlib import Path

import pytest

import zarn_private
from slot_cases import CASES

TESTS = Path(__file__).resolve().parent


def every_slot():
    """(module, slot) of every slot the package's modules list."""
    found = {}
    for info in pkgutil.walk_packages(zarn_private.__path__, "zarn_private."):
        module = importlib.import_module(info.name)
        for record in getattr(module, "_slots", ()):
            found[(info.name, record[0])] = record
    return found


def test_every_slot_has_a_case_and_is_own_as_loaded():
    slots = every_slot()
    assert sorted(slots) == sorted((c.caller, c.slot) for c in CASES)
    for (module, name), (_name, _definer, bound, own, _entry, members, member_own) in slots.items():
        # As loaded, each slot knows the package's own object and its members.
        assert own is not None, (module, name)
        assert all(m is not None for m, _ in member_own), (module, name, members)
        if bound:
            assert getattr(sys.modules[module], name) is own, (module, name)


@pytest.fixture
def isolated_case(monkeypatch):
    """Module attributes a case touches are put back after it."""
    import time

    from zarn_private import hazard_core, hazard_vault

    for module, name in ((hazard_core, "OversightFlowEngine"), (hazard_core, "register_incident"),
                         (hazard_vault, "register_baseline"), (time, "time")):
        monkeypatch.setattr(module, name, getattr(module, name))


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_a_stand_in_set_after_load_is_called_and_undone_restores_the_own(case, isolated_case):
    case.prepare()
    own_result = case.drive()
    assert case.drive() == own_result  # the call is repeatable
    calls = []
    with pytest.MonkeyPatch.context() as mp:
        case.substitute(mp, calls)
        result = case.drive()
        case.check(result, calls, own_result)
    calls.clear()
    assert case.drive() == own_result
    assert calls == []


@pytest.mark.parametrize("case", [c for c in CASES if c.definer != c.caller], ids=lambda c: c.id)
def test_a_stand_in_module_installed_before_load_is_called(case, run_python):
    proc = run_python(f"""
        import sys
        sys.path.insert(0, {str(TESTS)!r})
        import slot_cases
        slot_cases.run_before_load({case.id!r})
    """)
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "stand-in called", "")


def test_threads_still_running_after_the_slots_let_go_call_their_collaborators(run_python):
    # The slots let their identities go in an exit hook; exit hooks that run
    # after it (here one registered before the package loaded) give daemon
    # threads still inside the direct paths the interpreter lock again. They
    # then find nothing own and call every collaborator. (Those threads keep
    # the objects they hold for good: the binder's leak report is off here.)
    for _ in range(3):
        proc = run_python(f"""
            import atexit, sys, threading, time
            atexit.register(lambda: time.sleep(0.2))
            sys.path.insert(0, {str(TESTS)!r})
            import slot_cases
            from zarn_private import duty_core, hazard_core, salience_core
            from zarn_private.rulebook import Rulebook
            from zarn_private.run_tactic import RunTactic
            from zarn_private.stepup_coordinator import StepupCoordinator
            slot_cases.quiet_incidents()
            slot_cases.frozen_segment("exit")
            trace = slot_cases.risk_trace("exit", 1000.0)

            def hammer():
                coordinator, book, tactic = StepupCoordinator(), Rulebook(), RunTactic()
                while True:
                    hazard_core.evaluate_runtime_risk(trace)
                    salience_core.evaluate_materiality(trace, 45)
                    coordinator.process("minor", "p", "m", "s", "e", "t1", None)
                    duty_core.DutyCore.build({{}})
                    book.evaluate(50.0, "major", "balanced", 0)
                    tactic.select({{"decision": "retry"}})

            for _ in range(4):
                threading.Thread(target=hammer, daemon=True).start()
            time.sleep(0.3)
        """, env={"ZARN_LEAK_CHECK": "0"})
        assert (proc.returncode, proc.stderr) == (0, "")
