"""A module lives in one interpreter.

A second interpreter in the same process (a legacy sub-interpreter, as an
embedding server makes; an isolated one refuses the binder's modules already)
cannot load a module of the package: the import fails with an ImportError
that says why, and nothing of the main interpreter's modules is touched. The
main interpreter's modules work before, while and after the second one lives
and once it is destroyed, whichever of the two tried to load them first.

Each case runs in a fresh interpreter of its own (it creates and destroys an
interpreter)."""

import json

import pytest

interpreters = pytest.importorskip("_xxsubinterpreters", reason="legacy sub-interpreters of CPython 3.12")

# Run in the second interpreter: every module of the package imported; a
# module that loads there is used as the first interpreter uses it (the
# edition set, a governance transition made).
SECOND = '''if 1:
    import importlib, importlib.machinery, json, pkgutil, zarn_private
    loaded, refused = [], {}
    for info in pkgutil.walk_packages(zarn_private.__path__, "zarn_private."):
        try:
            module = importlib.import_module(info.name)
        except ImportError as e:
            refused[info.name] = [str(e), e.name]
        else:
            if isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader):
                loaded.append(info.name)
    if "zarn_private.rules_edition" in loaded:
        from zarn_private import rules_edition
        rules_edition.RULES_EDITION = "second"
    if "zarn_private.oversight_flow" in loaded:
        from zarn_private.oversight_flow import OversightFlowEngine
        OversightFlowEngine("INC-second", 1, 5).transition("second", "second", "second", 7)
    print("second", json.dumps([loaded, refused]), flush=True)
'''

FIRST = '''
import json, sys
import _xxsubinterpreters as interpreters

SECOND = {second!r}


def state(stage):
    """The first interpreter's names and calls: a module reading its own
    names, and one with classes."""
    from zarn_private import rules_edition
    from zarn_private.oversight_flow import OversightFlowEngine
    engine = OversightFlowEngine("INC-first", 2, 1000)
    transition = engine.transition("actor", "reason", "hash", 2000)
    print(stage, json.dumps([rules_edition.get_rules_edition(), rules_edition.RULES_EDITION,
                             repr(transition), engine.export_state()]), flush=True)


second = interpreters.create(isolated=False)
if {second_first!r}:
    interpreters.run_string(second, SECOND)
state("before")
interpreters.run_string(second, SECOND)
state("while")
interpreters.destroy(second)
state("after")
'''


@pytest.mark.parametrize("second_first", [False, True], ids=["first-loads-first", "second-tries-first"])
def test_a_second_interpreter_never_takes_over_the_first_ones_modules(run_python, second_first):
    proc = run_python(FIRST.format(second=SECOND, second_first=second_first))
    assert (proc.returncode, proc.stderr) == (0, "")
    lines = [line.split(" ", 1) for line in proc.stdout.splitlines()]
    stages = [stage for stage, _ in lines]
    assert stages == ["second"] * second_first + ["before", "second", "while", "after"]

    # The second interpreter loads none of the extension modules, and says why.
    for stage, text in lines:
        if stage != "second":
            continue
        loaded, refused = json.loads(text)
        assert loaded == []
        for name in ["zarn_private.rules_edition", "zarn_private.oversight_flow"]:
            message, error_name = refused[name]
            assert error_name == name
            assert message == (f"{name} cannot be loaded in a sub-interpreter: its native state "
                               "(bound classes, tables, threads) belongs to the main interpreter")

    # The first interpreter's names and calls are the same at every stage.
    states = {stage: json.loads(text) for stage, text in lines if stage != "second"}
    edition, value, transition, export = states["before"]
    assert (edition, value) == ("1.0.0", "1.0.0")
    assert transition.startswith("GovernanceTransition(previous_state='detected', new_state='acknowledged'")
    assert export["current_state"] == "acknowledged"
    assert states["while"] == states["before"]
    assert states["after"] == states["before"]
