"""Every extension module of the installed package ships a type stub beside
it, and the package is marked as typed."""

import ast
import importlib.machinery
import os
from pathlib import Path

import pytest

import zarn_private

# The sanitizer build is for tests only and ships no stubs.
pytestmark = pytest.mark.skipif(os.environ.get("ZARN_SANITIZE") == "ON",
                                reason="the sanitizer build makes no stubs")

PACKAGE = Path(zarn_private.__file__).resolve().parent


def extension_modules():
    found = []
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        for path in PACKAGE.rglob("*" + suffix):
            # The shared binder library is not a module.
            if not path.name.startswith("libnanobind"):
                found.append(path)
    return sorted(set(found))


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


def test_stub_carries_signatures_and_docstrings():
    tree = ast.parse((PACKAGE / "triage_core.pyi").read_text(encoding="utf-8"))
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "TriageCore")
    classify = next(n for n in cls.body if isinstance(n, ast.FunctionDef) and n.name == "classify")
    assert [a.arg for a in classify.args.args] == ["trace"]
    assert ast.get_docstring(classify) == "Incident classification of one trace record."


def test_package_is_marked_typed():
    assert (PACKAGE / "py.typed").is_file()
