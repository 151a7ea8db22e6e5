"""The examples and the README's Python snippets type-check against the
installed stubs, with mypy (`--check-untyped-defs`) and with pyright, and
the package's public types are complete (`pyright --verifytypes`, 95 % or
more; the figure is printed)."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

# The sanitizer build is for tests only and ships no stubs.
pytestmark = pytest.mark.skipif(os.environ.get("ZARN_SANITIZE") == "ON",
                                reason="the sanitizer build makes no stubs")

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
HOST = ROOT / "host"
BIN = Path(sys.executable).parent
MIN_COMPLETENESS = 0.95


def readme_snippets():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)


@pytest.fixture
def sources(tmp_path):
    """The examples, and each README snippet as a module of its own."""
    files = sorted(str(p) for p in EXAMPLES.glob("*.py"))
    for i, code in enumerate(readme_snippets(), 1):
        path = tmp_path / f"readme_snippet_{i}.py"
        path.write_text(code, encoding="utf-8")
        files.append(str(path))
    return files


def checker_env():
    env = dict(os.environ)
    # The checkers of this virtual environment, its interpreter first.
    env["PATH"] = os.pathsep.join([str(BIN), env.get("PATH", "")])
    env["MYPYPATH"] = os.pathsep.join([str(HOST), str(EXAMPLES)])
    env["PYRIGHT_PYTHON_IGNORE_WARNINGS"] = "1"
    return env


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, env=checker_env(), timeout=600, **kwargs)


def test_the_readme_has_python_snippets():
    snippets = readme_snippets()
    assert len(snippets) >= 2
    assert any("evaluate_runtime_risk" in s for s in snippets)


def test_examples_and_readme_snippets_pass_mypy(sources, tmp_path):
    proc = run([sys.executable, "-m", "mypy", "--check-untyped-defs", "--cache-dir", str(tmp_path / "mypy"),
                "--python-version", "3.12", *sources])
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_examples_and_readme_snippets_pass_pyright(sources, tmp_path):
    config = tmp_path / "pyrightconfig.json"
    config.write_text(json.dumps({"extraPaths": [str(HOST), str(EXAMPLES)], "pythonVersion": "3.12"}),
                      encoding="utf-8")
    proc = run([str(BIN / "pyright"), "-p", str(config), "--pythonpath", sys.executable, *sources])
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_public_types_are_complete():
    proc = run([str(BIN / "pyright"), "--verifytypes", "zarn_private", "--outputjson"])
    report = json.loads(proc.stdout)
    completeness = report["typeCompleteness"]
    score = completeness["completenessScore"]
    print(f"pyright --verifytypes zarn_private: {score:.1%} "
          f"({completeness['exportedSymbolCounts']['withKnownType']} of "
          f"{sum(completeness['exportedSymbolCounts'].values())} exported symbols with known type)")
    unknown = [d["message"] for d in report.get("generalDiagnostics", [])
               if d.get("severity") == "error" and "zarn_private" in d.get("message", "")][:20]
    assert completeness["packageRootDirectory"], "pyright did not find the installed package"
    assert score >= MIN_COMPLETENESS, "\n".join(unknown)
