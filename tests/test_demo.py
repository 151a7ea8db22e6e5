"""The example host (`./dev demo`, examples/road.py) reads well at 80
columns: its tables fit (no cell cut short or wrapped into pieces), every
line fits, the enforcing stance's stop and override are each told once, its
counts agree with one another, its words say each thing once and in one
way, and it leaves nothing behind; a number of calls below its minimum is
refused before anything starts."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
ROUTES = ("checkout:prod", "search:prod", "checkout:staging", "batch:prod")

# Some twenty seconds of simulated traffic; under the sanitizers, much more.
pytestmark = pytest.mark.skipif(os.environ.get("ZARN_SANITIZE") == "ON",
                                reason="the demo's traffic is timed; the sanitizer run has the road's tests")


def test_the_demo_reads_well_at_80_columns(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, COLUMNS="80", TMPDIR=str(tmp))
    for name in ("ZARN_ENDPOINT", "ZARN_API_KEY", "ZARN_SANCTION_STANCE", "ZARN_AUDIT_DIR"):
        env.pop(name, None)
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "road.py")], capture_output=True,
                          text=True, env=env, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    out = proc.stdout
    lines = out.splitlines()
    assert max(len(line) for line in lines) <= 80
    assert "…" not in out, "a table cell was cut short"
    # Every table row of a route is whole, on one line: the route name starts
    # a row of each of the first three tables, and a row of the baseline
    # table for each segment its calls froze.
    baselines = out.split("Frozen baselines")[1].split("one record per segment")[0].splitlines()
    for route in ROUTES:
        frozen = sum(line.startswith(f" {route} ") for line in baselines)
        assert frozen >= 1, route
        assert sum(line.startswith(f" {route} ") for line in lines) == 3 + frozen, route
    # The baseline table lists every baseline record the files name.
    versions = sorted(line.split()[-2] for line in baselines if "BL-" in line)
    files = sorted(line.strip().split("/")[-1].removesuffix(".json") for line in lines
                   if line.strip().startswith("zarn_state/baselines/BL-"))
    assert versions == files and len(files) >= len(ROUTES)
    # A model without a price shows none (Groq's model has no price entry).
    assert "$0.0000" not in out
    staging = next(line for line in lines if line.startswith(" checkout:staging "))
    assert staging.rstrip().endswith("no price")
    # The decision service's verdicts are what it would have done; the
    # journal's counts say which stance and which decision they count.
    assert "would have done" in out
    journal = out.split("enforcement journal")[1].split("files written")[0]
    assert "  advisory:  " in journal and "reroute" in journal
    assert "  enforce:   " in journal and "1 block" in journal and "1 override_continue" in journal
    # The stopped call: its error once, its trace id once (in the message).
    assert out.count("ZarnEnforcementError") == 1
    message = next(line for line in lines if "ZARN enforcement triggered" in line)
    trace_id = message.split("trace_id=")[1].rstrip(")")
    assert out.count(trace_id) == 1
    # The overridden call went on: no flag in the output that says otherwise.
    assert "execution_continue" not in out
    assert "it went on (override_continue)" in out
    # Readiness is said only by the welcome panel (its status row and its last
    # line, both the panel's own words), and no sentence trails off.
    panel_end = next(i for i, line in enumerate(lines) if "RUNTIME PROTECTION READY." in line)
    assert sum(line.count("READY") for line in lines[panel_end + 1:]) == 0
    assert not [line for line in lines if line.endswith("...") and not line.startswith(" ")]
    # Graded columns read alike: abbreviations in lower case, highest first,
    # each spelt out in its legend in the same order.
    for abbreviation, legend in (("cr/ma/mi/no", "critical/major/minor/none"), ("hi/me/lo", "high/medium/low"),
                                 ("cr/ma/mi/lo", "Critical/Major/Minor/Low")):
        assert abbreviation in out and legend in out, abbreviation
    # The sealed key's file name is explained where it is listed.
    listed = next(i for i, line in enumerate(lines) if line.endswith("/private_key.dpapi"))
    explained = " ".join(lines[listed + 1:listed + 3])
    assert "sealed with AES-256-GCM" in explained and "no Windows DPAPI" in explained
    assert list(tmp.iterdir()) == []


def test_too_few_calls_are_refused_before_anything_starts(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, TMPDIR=str(tmp))
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "road.py"), "--calls", "120"],
                          capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert "--calls 120: at least 150" in proc.stderr
    assert list(tmp.iterdir()) == []
