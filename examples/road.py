"""A small host driving simulated streamed model calls through the road of one
model call: stream timing, baseline building and freezing, risk evaluation,
incident classification, rolling windows and the trace pump.

    ./dev demo                       in a fresh temporary directory
    ./dev demo --workdir DIR         in DIR (state files land there, kept)
    ./dev demo --keep                keep the temporary directory
    ./dev demo --calls 120 --seed 7

Four segments stream real (short) responses on their own threads. Each
segment freezes its baseline at its thirtieth valid call; afterwards the
"checkout" segment degrades for a while (slow first token, stalls, failed
calls) and recovers. The summary shows, per segment, the calls, the freeze,
the signed baseline record, the severities and the incidents; then the
ledger verification, the pump's health and the files written.

Nothing is written into the repository or the real home directory: the
working directory and HOME are a temporary (or chosen) directory.
"""

import argparse
import atexit
import os
import random
import shutil
import sys
import tempfile
import threading
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--workdir", help="working directory (default: a new temporary directory)")
    p.add_argument("--home", help="home directory for the signing key (default: WORKDIR/home)")
    p.add_argument("--calls", type=int, default=120, help="calls per segment (default 120)")
    p.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    p.add_argument("--keep", action="store_true",
                   help="keep the temporary working directory (always kept with --workdir)")
    return p.parse_args()


ARGS = parse_args()
WORKDIR = Path(ARGS.workdir or tempfile.mkdtemp(prefix="zarn-road-")).resolve()
WORKDIR.mkdir(parents=True, exist_ok=True)


def _leave_workdir():
    # Registered before anything of the package loads, so it runs after the
    # package's own exit handlers (the pump's workers are done by then).
    if ARGS.workdir or ARGS.keep:
        print(f"files kept in {WORKDIR}")
        return
    os.chdir("/")
    shutil.rmtree(WORKDIR, ignore_errors=True)


atexit.register(_leave_workdir)
HOME = Path(ARGS.home).resolve() if ARGS.home else WORKDIR / "home"
HOME.mkdir(parents=True, exist_ok=True)
# The signing key directory is fixed from HOME when the package loads, and
# the state directories are relative to the working directory.
os.environ["HOME"] = str(HOME)
os.chdir(WORKDIR)
sys.path.insert(0, str(ROOT / "host"))
sys.path.insert(0, str(ROOT / "examples"))

from rich.console import Console  # noqa: E402
from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn  # noqa: E402
from rich import box  # noqa: E402
from rich.table import Table  # noqa: E402

from zarn.emitters import registry as emitter_registry  # noqa: E402
from zarn_private import case_index, oversight_flow  # noqa: E402
from host_road import run_road  # noqa: E402
from zarn_private.flow_meter import FlowMeter  # noqa: E402
from zarn_private.hazard_pump import HazardPump  # noqa: E402
from zarn_private.hazard_vault import HazardVault  # noqa: E402


@dataclass
class Profile:
    """How a segment's calls behave, in milliseconds."""

    first_token_ms: float
    gap_ms: float
    chunks: int
    jitter: float = 0.25


@dataclass
class Segment:
    provider: str
    model: str
    type: str
    service: str
    env: str
    profile: Profile
    degrade: range = range(0)  # call numbers (1-based) that degrade
    calls: int = 0
    frozen_at: int | None = None
    severities: Counter = field(default_factory=Counter)
    trace_ids: list = field(default_factory=list)
    failed_calls: int = 0

    @property
    def name(self):
        return f"{self.provider}:{self.type}:{self.service}:{self.env}"


def simulate_call(segment, n, rng):
    """Stream one simulated response; returns the host's trace record."""
    p = segment.profile
    degraded = n in segment.degrade
    first = p.first_token_ms * (6 if degraded else 1)
    gap = p.gap_ms * (3 if degraded else 1)
    jitter = 0.9 if degraded else p.jitter
    failed = degraded and n % 7 == 0
    stall_at = p.chunks // 4 if degraded else None

    meter = FlowMeter()
    started = time.monotonic()
    meter.on_stream_start()
    time.sleep(first * rng.uniform(1 - p.jitter, 1 + p.jitter) / 1000)
    chunks = p.chunks // 2 if degraded else p.chunks
    for i in range(chunks):
        meter.on_token()
        if i == stall_at:
            time.sleep(0.21)
        time.sleep(gap * rng.uniform(1 - jitter, 1 + jitter) / 1000)
    surface = meter.finalize()
    duration_ms = (time.monotonic() - started) * 1000
    first_token_ms = surface["full_timeline"][0]["t_offset_ms"] if surface["full_timeline"] else None

    trace_id = f"trace_{int(time.time() * 1000)}_{segment.service}_{segment.env}_{n}"
    return {
        "metadata": {
            "trace_id": trace_id,
            "provider": segment.provider,
            "model": segment.model,
            "invocation_context": {"type": segment.type, "service": segment.service, "env": segment.env},
        },
        "runtime_surface": {
            "error": "upstream timeout" if failed else None,
            "duration_ms": round(duration_ms, 2),
            "first_token_latency_ms": first_token_ms,
            "output_token_count": chunks,
            "stream_surface": surface,
        },
        "retry_count": 1 if failed else 0,
        "error_flag": failed,
    }


def drive(segment, calls, rng, progress, task):
    """The host's road for each call of one segment."""
    vault = HazardVault.get_instance()
    for n in range(1, calls + 1):
        trace = simulate_call(segment, n, rng)
        result = run_road(trace)
        if segment.frozen_at is None and vault.get_baseline_snapshot(trace).get("baseline_window") != "building":
            segment.frozen_at = n
        risk = result["risk"]

        segment.calls += 1
        segment.severities[risk.get("effective_severity", risk["severity"])] += 1
        segment.failed_calls += bool(trace["runtime_surface"]["error"])
        segment.trace_ids.append(trace["metadata"]["trace_id"])
        progress.advance(task)


def baseline_record(segment):
    """The signed record of the segment's frozen baseline, or None."""
    snapshot = HazardVault.get_instance().get_baseline_snapshot(
        {"metadata": {"provider": segment.provider, "invocation_context": {"type": segment.type, "service": segment.service, "env": segment.env}}}
    )
    version = snapshot.get("baseline_version")
    if not version:
        return None
    import json

    with open(Path("zarn_state") / "baselines" / f"{version}.json", encoding="utf-8") as f:
        return json.load(f)


def main():
    console = Console()
    rng = random.Random(ARGS.seed)
    calls = max(ARGS.calls, 40)
    # After the freeze at the thirtieth call, one segment degrades for long
    # enough that its anomalies become material, then recovers.
    degrade_from = 41 if calls >= 100 else calls // 2
    degrade_calls = min(45, calls - degrade_from - 5)
    segments = [
        Segment("openai", "gpt-4o", "chat", "checkout", "prod", Profile(9, 1.5, 24),
                degrade=range(degrade_from, degrade_from + degrade_calls)),
        Segment("anthropic", "claude-sonnet", "chat", "search", "prod", Profile(12, 1.8, 20)),
        Segment("groq", "llama-3-70b", "chat", "checkout", "staging", Profile(4, 0.8, 28)),
        Segment("together", "mixtral-8x7b", "completion", "batch", "prod", Profile(15, 1.2, 16)),
    ]

    emitted = emitter_registry.RecordingEmitter()
    emitter_registry.set_default_emitters([emitted])

    console.rule("[bold]zarn_private: the road of a model call")
    console.print(f"working directory [cyan]{WORKDIR}[/], home [cyan]{HOME}[/]")
    console.print("creating or loading the signing key (RSA-4096, once per home)...")
    started = time.monotonic()
    with Progress(TextColumn("{task.description:40}"), BarColumn(), MofNCompleteColumn(), TimeElapsedColumn(),
                  console=console) as progress:
        threads = []
        for i, seg in enumerate(segments):
            task = progress.add_task(seg.name, total=calls)
            t = threading.Thread(target=drive, args=(seg, calls, random.Random(ARGS.seed * 100 + i), progress, task))
            threads.append(t)
            t.start()
        for t in threads:
            t.join()
    pump = HazardPump.get_instance()
    drained = pump.flush(10)
    elapsed = time.monotonic() - started

    registry = case_index._load_registry()
    calls_table = Table(title=f"{calls} calls per segment, by effective severity", box=box.SIMPLE_HEAD, pad_edge=False)
    calls_table.add_column("segment", no_wrap=True)
    for col in ("none", "minor", "major", "crit.", "failed", "incid."):
        calls_table.add_column(col, justify="right", min_width=len(col))
    baselines = Table(title="Frozen baselines (signed records)", box=box.SIMPLE_HEAD, pad_edge=False)
    baselines.add_column("segment", no_wrap=True)
    for col in ("frozen at", "version", "key fingerprint"):
        baselines.add_column(col, no_wrap=True, min_width=len(col))
    for seg in segments:
        record = baseline_record(seg)
        incidents = sum(1 for tid in seg.trace_ids if tid in registry)
        calls_table.add_row(
            seg.name,
            *(str(seg.severities[k]) for k in ("none", "minor", "major", "critical")),
            str(seg.failed_calls), str(incidents),
        )
        baselines.add_row(
            seg.name,
            str(seg.frozen_at or "-"),
            record["baseline_version"] if record else "-",
            record["public_key_fingerprint"][:12] + "…" if record else "-",
        )
    console.print(calls_table)
    console.print(baselines)

    if os.path.exists(oversight_flow.LEDGER_FILE):
        oversight_flow.verify_governance_ledger()  # raises on a line that does not verify
        with open(oversight_flow.LEDGER_FILE, encoding="utf-8") as f:
            lines = sum(1 for _ in f)
        console.print(f"governance ledger: [green]every line verified[/] ({lines} lines)")
    else:
        console.print("governance ledger: none yet (no incident was opened)")
    health = pump.health()
    console.print(
        f"trace pump: {'[green]drained[/]' if drained else '[yellow]still busy[/]'}; "
        + ", ".join(f"{k} {v}" for k, v in health.items())
        + f"; emitter received {len(emitted.traces)}"
    )
    console.print(f"incidents registered: {len(registry)}")
    files = sorted(str(p.relative_to(WORKDIR)) for p in WORKDIR.rglob("*") if p.is_file())
    console.print("files written:")
    for f in files:
        console.print(f"  {f}")
    console.print(f"done in {elapsed:.1f} s")


if __name__ == "__main__":
    main()
