"""Run every benchmark of bench/ and print one table, in sections: the whole
road first, then stream and risk, decisions, and files and stores.

    ./dev bench                 all benchmarks
    ./dev bench flow_meter      only bench_flow_meter.py (any substring)

    ./dev bench --quick ...     every operation timed once, briefly: the
                                figures mean nothing; for the table's layout

A benchmark file belongs to the section that its module constant `SECTION`
names, else the one FILE_SECTIONS gives for its name, else the first of
NAME_SECTIONS whose word its name holds, else "other" (printed last). One
benchmark may name a section of its own as a fourth item, after its note.
The machine and its load average at the start and at the end are printed
with the table.

The table is as wide as COLUMNS says (at least MIN_WIDTH), 80 columns when
it is not set. Each operation's name, time per call and ratio to the floor
share a line; a note that does not fit after them goes on lines of its own
below, indented, and a name too long for its column gets a line of its own.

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
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "host"))
sys.path.insert(0, str(HERE))

import harness  # noqa: E402  (loads only flow_meter, which has no exit handler)


def work_in_temporary_folder():
    """A temporary working directory and home for the run, removed at exit
    (registered before the benchmarks load the package: runs after its exit
    handlers)."""
    tmp = tempfile.mkdtemp(prefix="zarn-bench-")
    os.makedirs(os.path.join(tmp, "home"))
    os.makedirs(os.path.join(tmp, "work"))
    os.environ["HOME"] = os.path.join(tmp, "home")
    os.chdir(os.path.join(tmp, "work"))

    def remove_tmp():
        os.chdir("/")
        shutil.rmtree(tmp, ignore_errors=True)

    atexit.register(remove_tmp)


DEFAULT_WIDTH = 80
MIN_WIDTH = 60
TIME_WIDTH = 11
RATIO_WIDTH = 7
NOTE_INDENT = "    "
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


def table_width():
    """COLUMNS when it is set to a number (at least MIN_WIDTH), else 80."""
    try:
        return max(int(os.environ["COLUMNS"]), MIN_WIDTH)
    except (KeyError, ValueError):
        return DEFAULT_WIDTH


def name_width(width):
    return width - TIME_WIDTH - RATIO_WIDTH - 2


def wrap(text, width, indent=""):
    return textwrap.wrap(text, width, initial_indent=indent, subsequent_indent=indent,
                         break_long_words=True, break_on_hyphens=False) or [indent.rstrip()]


def column_titles(width):
    return f"{'operation':{name_width(width)}} {'per call':>{TIME_WIDTH}} {'x floor':>{RATIO_WIDTH}}"


def row(name, seconds, floor, note="", width=DEFAULT_WIDTH):
    """The lines of one operation, none wider than `width`: the name, the
    time per call and the ratio to the floor (for operations of the floor's
    scale) on one line, the note after them when it fits there, else below
    them, indented. A name too long for its column has lines of its own
    above its figures."""
    column = name_width(width)
    ratio = f"{seconds / floor:{RATIO_WIDTH}.1f}" if seconds < RATIO_LIMIT else ""
    lines = []
    if len(name) > column:
        lines += wrap(name, width)
        name = ""
    figures = f"{name:{column}} {harness.fmt(seconds):>{TIME_WIDTH}} {ratio:>{RATIO_WIDTH}}".rstrip()
    if note and len(figures) + 2 + len(note) <= width:
        return lines + [f"{figures}  {note}"]
    lines.append(figures)
    if note:
        lines += wrap(note, width, NOTE_INDENT)
    return lines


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


def show(lines):
    print("\n".join(lines), flush=True)


def main(argv):
    quick = "--quick" in argv
    argv = [a for a in argv if a != "--quick"]
    # Quick: one short loop each, for the table's layout only.
    timing = {"min_time": 0.002, "repeat": 1} if quick else {}
    width = table_width()
    selected = [p for p in sorted(HERE.glob("bench_*.py")) if not argv or any(a in p.stem for a in argv)]
    order = list(SECTIONS)
    # Files run section by section, so that every section's rows come
    # together; each is loaded when its turn comes.
    selected.sort(key=lambda path: order.index(file_section(path)))
    show(wrap(header(), width))
    show(wrap(f"load average (1, 5, 15 min) at the start: {load_average()}", width))
    if quick:
        show(wrap("quick run: every operation timed once, briefly; the figures mean nothing", width))
    trivial = harness.trivial_call()
    floor = harness.per_call(trivial, **timing)
    show([column_titles(width)])
    show(row("trivial bound call (floor)", floor, floor, width=width))
    shown = None
    for path in selected:
        section = file_section(path)
        if section != shown:
            show([""] + wrap(f"[{SECTIONS[section]}]", width))
            shown = section
        module = load(path)
        for entry in module.benchmarks():
            name, fn, note = (tuple(entry) + ("",))[:3]
            # The ratio is to the floor timed in turn with this operation.
            if isinstance(fn, harness.Measured):
                seconds, floor_here = fn.seconds, fn.floor
            else:
                seconds, floor_here = harness.per_call_beside(fn, trivial, **timing)
            show(row(name, seconds, floor_here, note, width))
    show([""] + wrap(f"load average (1, 5, 15 min) at the end: {load_average()}", width))


if __name__ == "__main__":
    work_in_temporary_folder()
    main(sys.argv[1:])
