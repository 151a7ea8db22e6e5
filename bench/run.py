"""Run every benchmark of bench/ and print one table, in sections: the whole
road first, then stream and risk, decisions, and files and stores.

    ./dev bench                 all benchmarks
    ./dev bench flow_meter      only bench_flow_meter.py (any substring)

A benchmark file belongs to the section that its module constant `SECTION`
names, else the one FILE_SECTIONS gives for its name, else the first of
NAME_SECTIONS whose word its name holds, else "other" (printed last). One
benchmark may name a section of its own as a fourth item, after its note.
Every row is one line: the machine and its load average at the start and at
the end are printed with the table.

Runs in a temporary working directory and home, removed at the end; nothing
is written into the repository or the real home.
"""

import ast
import atexit
import importlib.util
import os
import platform
import shutil
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "host"))
sys.path.insert(0, str(HERE))

_tmp = tempfile.mkdtemp(prefix="zarn-bench-")
os.makedirs(os.path.join(_tmp, "home"))
os.makedirs(os.path.join(_tmp, "work"))
os.environ["HOME"] = os.path.join(_tmp, "home")
os.chdir(os.path.join(_tmp, "work"))


def _remove_tmp():
    # Registered before the package loads: runs after its exit handlers.
    os.chdir("/")
    shutil.rmtree(_tmp, ignore_errors=True)


atexit.register(_remove_tmp)

import harness  # noqa: E402

NAME_WIDTH = 62
TIME_WIDTH = 11
# The floor ratio says something only for operations of the floor's scale.
RATIO_LIMIT = 100e-6

# Sections in the order they are printed, with their titles.
SECTIONS = {
    "road": "whole road of one call",
    "stream": "stream and risk (subsystems 1 and 2, per call)",
    "decisions": "decisions (policy, routing, obligations, advice, cost)",
    "files": "files and stores",
    "other": "other",
}
FILE_SECTIONS = {
    "bench_road": "road",
    "bench_flow_meter": "stream", "bench_cue_catalog": "stream", "bench_hazard_core": "stream",
    "bench_hazard_shape": "stream", "bench_hazard_vault": "stream", "bench_salience_core": "stream",
    "bench_triage_core": "stream", "bench_hazard_pump": "stream", "bench_live_settings": "stream",
    "bench_advice": "decisions", "bench_cost": "decisions", "bench_duty": "decisions",
    "bench_rulebook": "decisions", "bench_stepup": "decisions", "bench_routing": "decisions",
    "bench_verdict": "decisions",
    "bench_case_index": "files", "bench_evidence_seal": "files", "bench_oversight_auditor": "files",
    "bench_oversight_flow": "files", "bench_foresight": "files",
}
# A file that no table names: by a word in its name.
NAME_SECTIONS = (("road", "road"), ("foresight", "files"), ("warning", "decisions"))


def load(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def build_type():
    try:
        import tomllib

        with open(ROOT / "pyproject.toml", "rb") as f:
            return tomllib.load(f)["tool"]["scikit-build"]["cmake"]["build-type"]
    except Exception:  # noqa: BLE001 - only a label
        return "unknown"


def header():
    machine = f"{platform.machine()}, {os.cpu_count()} cores"
    model = ""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    if model:
        machine += f", {model}"
    return (f"CPython {platform.python_version()} ({platform.python_implementation()}), "
            f"build {build_type()}, {platform.system()} {machine}")


def row(name, seconds, floor, note=""):
    """One line, whatever the length of the name (a longer name pushes the
    figures of its own line to the right)."""
    ratio = f"{seconds / floor:9.1f}" if seconds < RATIO_LIMIT else " " * 9
    return f"{name:{NAME_WIDTH}} {harness.fmt(seconds):>{TIME_WIDTH}} {ratio}  {note}".rstrip()


def declared_section(path):
    """The file's `SECTION = "..."`, read without running the file."""
    for node in ast.parse(path.read_text(encoding="utf-8")).body:
        if (isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "SECTION" for t in node.targets)
                and isinstance(node.value, ast.Constant)):
            return node.value.value
    return None


def file_section(path):
    section = declared_section(path) or FILE_SECTIONS.get(path.stem)
    if section is None:
        section = next((s for word, s in NAME_SECTIONS if word in path.stem), "other")
    return section if section in SECTIONS else "other"


def load_average():
    try:
        return " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        return "unknown"


def main(argv):
    selected = [p for p in sorted(HERE.glob("bench_*.py")) if not argv or any(a in p.stem for a in argv)]
    order = list(SECTIONS)
    # Files run section by section, so that every section's rows come
    # together; each is loaded when its turn comes.
    selected.sort(key=lambda path: order.index(file_section(path)))
    print(header())
    print(f"load average (1, 5, 15 min) at the start: {load_average()}")
    trivial = harness.trivial_call()
    floor = harness.per_call(trivial)
    print(f"{'operation':{NAME_WIDTH}} {'per call':>{TIME_WIDTH}} {'x floor':>9}  note")
    print(row("trivial bound call (floor)", floor, floor))
    shown = None
    for path in selected:
        section = file_section(path)
        if section != shown:
            print(f"\n[{SECTIONS[section]}]")
            shown = section
        module = load(path)
        for entry in module.benchmarks():
            name, fn, note = (tuple(entry) + ("",))[:3]
            # The ratio is to the floor timed in turn with this operation.
            seconds, floor_here = harness.per_call_beside(fn, trivial)
            print(row(name, seconds, floor_here, note), flush=True)
    print(f"\nload average (1, 5, 15 min) at the end: {load_average()}")


if __name__ == "__main__":
    main(sys.argv[1:])
