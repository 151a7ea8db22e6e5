"""The README's integration example is examples/integrate.py, and it runs."""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def marked_part(text, start, end):
    a = text.index(start) + len(start)
    return text[a:text.index(end, a)]


def test_readme_snippet_is_the_example():
    example = (ROOT / "examples" / "integrate.py").read_text(encoding="utf-8")
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    code = marked_part(example, "# --- integration example ---\n", "# --- end of integration example ---")
    assert "```python\n" + code + "```" in readme


def test_example_runs_and_leaves_nothing(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, TMPDIR=str(tmp))
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "integrate.py")],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert "chunks" in proc.stdout
    assert list(tmp.iterdir()) == []
