"""Every extension module of the installed package ships a type stub beside
it, kept by hand beside the module's source and checked here against the
built module: the same public names, the same parameters (names, kinds,
defaults) and the same docstrings. The package is marked as typed and ships
its record shapes."""

import ast
import importlib
import importlib.machinery
import os
import sys
from pathlib import Path

import pytest

import zarn_private

sys.path.insert(0, str(Path(__file__).resolve().parent))
from stub_check import compare_module  # noqa: E402

# The sanitizer build is for tests only and ships no stubs.
pytestmark = pytest.mark.skipif(os.environ.get("ZARN_SANITIZE") == "ON",
                                reason="the sanitizer build makes no stubs")

PACKAGE = Path(zarn_private.__file__).resolve().parent
ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "src" / "zarn_private"


def extension_modules():
    found = []
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        for path in PACKAGE.rglob("*" + suffix):
            # The shared binder library (in .libs) is not a module.
            if ".libs" not in path.relative_to(PACKAGE).parts:
                found.append(path)
    return sorted(set(found))


def module_name(path):
    rel = path.relative_to(PACKAGE.parent)
    return ".".join(rel.parent.parts + (path.name.split(".")[0],))


MODULES = [module_name(p) for p in extension_modules()]


def test_every_extension_module_has_a_stub_that_parses():
    modules = extension_modules()
    assert modules, "no extension module found in the installed package"
    for path in modules:
        name = path.name.split(".")[0]
        stub = path.with_name(name + ".pyi")
        assert stub.is_file(), f"{path.relative_to(PACKAGE)} has no stub"
        tree = ast.parse(stub.read_text(encoding="utf-8"), filename=str(stub))
        # The module's docstring is carried over.
        assert ast.get_docstring(tree), f"{stub.name} has no docstring"


def test_every_stub_is_kept_beside_the_source():
    # The installed stub is the one kept in the sources: nothing makes stubs.
    for name in MODULES:
        rel = Path(*name.split(".")[1:]).with_suffix(".pyi")
        kept = SOURCE / rel
        assert kept.is_file(), f"{name} has no hand-kept stub {kept.relative_to(ROOT)}"
        assert (PACKAGE / rel).read_text(encoding="utf-8") == kept.read_text(encoding="utf-8"), \
            f"{name}: the installed stub is not the one in the sources (rebuild)"


@pytest.mark.parametrize("name", MODULES)
def test_stub_matches_the_module(name):
    module = importlib.import_module(name)
    stub = PACKAGE / Path(*name.split(".")[1:]).with_suffix(".pyi")
    problems = compare_module(module, stub.read_text(encoding="utf-8"))
    assert not problems, "\n".join(problems)


def test_the_check_finds_what_differs():
    # A stub with a renamed parameter, a keyword-only parameter taken by
    # position, a missing default, a missing and an extra name, and a
    # docstring of its own.
    from zarn_private import hazard_vault, routing  # noqa: F401
    from zarn_private.routing import hysteresis

    stub = '''"""Route memory per routing segment and the rule for a meaningful reroute."""
def evaluate_reroute(*, segment, current_provider, current_model, candidate_provider,
                     candidate_model, current_score=None, candidate_score=None, minimum_improvement): ...
def get_active_route(segment): ...
def clear(segment_id=None): ...
def observe_execution(*, segment, provider, model):
    """Something else."""
def forgotten(): ...
'''
    problems = "\n".join(compare_module(hysteresis, stub))
    assert "evaluate_reroute: the stub declares" in problems
    assert "get_active_route: the stub declares (segment (positional-or-keyword))" in problems
    assert "clear: the stub declares (segment_id=" in problems
    assert "observe_execution: docstring 'Something else.'" in problems
    assert "zarn_private.routing.hysteresis.forgotten: in the stub, not in the module" in problems
    assert "zarn_private.routing.hysteresis.HysteresisDecision: in the module, not in the stub" in problems


def test_singletons_and_class_methods_are_typed_as_what_they_give():
    tree = ast.parse((PACKAGE / "hazard_pump.pyi").read_text(encoding="utf-8"))
    pump = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "HazardPump")
    get_instance = next(n for n in pump.body if isinstance(n, ast.FunctionDef) and n.name == "get_instance")
    assert [d.id for d in get_instance.decorator_list] == ["classmethod"]
    assert ast.unparse(get_instance.returns) == "HazardPump"


def test_stub_carries_signatures_and_docstrings():
    tree = ast.parse((PACKAGE / "triage_core.pyi").read_text(encoding="utf-8"))
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "TriageCore")
    classify = next(n for n in cls.body if isinstance(n, ast.FunctionDef) and n.name == "classify")
    assert [a.arg for a in classify.args.args] == ["trace"]
    assert ast.unparse(classify.returns) == "IncidentClassification"
    assert ast.get_docstring(classify) == "Incident classification of one trace record."


def test_package_is_marked_typed_and_ships_its_shapes():
    assert (PACKAGE / "py.typed").is_file()
    from zarn_private import shapes

    # Records are plain dicts: the shapes are TypedDicts, keys in the
    # order the entry points write them.
    assert list(shapes.RiskSummary.__annotations__) == [
        "surfaces", "dominant_surface", "composite_score", "runtime_severity", "effective_severity",
        "severity", "sla_severity", "advisory"]
    assert shapes.RiskEvaluation.__optional_keys__ >= {"risk", "signal_metrics", "control_outcome"}
