"""`./dev bench` prints its table within 80 columns unless COLUMNS asks for
another width: each operation's figures on one line, a note that does not
fit after them on lines of its own below, a name too long for its column on
a line of its own; nothing of a name or a note is lost."""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"


@pytest.fixture(scope="module")
def run_module():
    """bench/run.py loaded as a module (loading it runs nothing)."""
    spec = importlib.util.spec_from_file_location("bench_run", BENCH / "run.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


LONG_NOTE = "per run; 274,083 lines/s; record alone 28 ns/call (timed here, writer held) and then some more words"


@pytest.mark.parametrize("width", [80, 60, 120])
@pytest.mark.parametrize("name, seconds, note", [
    ("trivial bound call (floor)", 60e-9, ""),
    ("  5 HazardVault.update (frozen segment)", 359e-9, ""),
    ("whole road of one call, every subsystem (warm, healthy)", 52.4e-6, "goal 150 us; no-op router, 24 chunks"),
    ("OversightAuditor.evaluate_all (1,000 overdue, all rewritten)", 1.02, "includes restoring the files"),
    ("SanctionJournal: 10,000 decisions recorded and written", 35.6e-3, LONG_NOTE),
    ("an operation whose name is longer than any column it could ever be given in this table", 3e-6, LONG_NOTE),
    ("x" * 130, 3e-6, "y" * 130),
])
def test_rows_fit_and_keep_every_word(run_module, width, name, seconds, note):
    lines = run_module.row(name, seconds, 60e-9, note, width)
    assert all(len(line) <= width for line in lines), lines
    time = run_module.harness.fmt(seconds).strip()
    assert sum(time in line for line in lines) == 1, lines
    text = " ".join(lines)
    assert "".join(name.split()) in "".join(text.split())
    assert "".join(note.split()) in "".join(text.split())
    # The ratio to the floor only for operations of the floor's scale.
    assert (f"{seconds / 60e-9:.1f}" in text) is (seconds < run_module.RATIO_LIMIT)


@pytest.mark.parametrize("columns, width", [(None, 80), ("80", 80), ("132", 132), ("20", 60), ("wide", 80)])
def test_the_width_is_columns_else_80(run_module, monkeypatch, columns, width):
    if columns is None:
        monkeypatch.delenv("COLUMNS", raising=False)
    else:
        monkeypatch.setenv("COLUMNS", columns)
    assert run_module.table_width() == width


@pytest.mark.skipif(os.environ.get("ZARN_SANITIZE") == "ON", reason="the benchmarks run on the normal build")
@pytest.mark.parametrize("columns", [None, "80"])
def test_the_bench_table_fits_80_columns(tmp_path, columns):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, TMPDIR=str(tmp))
    env.pop("COLUMNS", None)
    if columns:
        env["COLUMNS"] = columns
    # A few files of every kind of row: sections, long notes, figures
    # without a ratio.
    proc = subprocess.run([sys.executable, str(BENCH / "run.py"), "--quick", "flow_meter", "rulebook",
                           "case_index", "verdict"], capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    lines = proc.stdout.splitlines()
    assert max(len(line) for line in lines) <= 80
    assert lines[-1].startswith("load average (1, 5, 15 min) at the end")
    assert any(line.startswith("    ") for line in lines)  # notes below their rows
    assert list(tmp.iterdir()) == []
