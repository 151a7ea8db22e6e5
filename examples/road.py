"""A small host driving simulated streamed model calls through the whole road
of a model call (`examples/host_road.py`; each step is told in
docs/integrating.md), every subsystem of it, on four routes at once.

    ./dev demo                       in a fresh temporary directory
    ./dev demo --workdir DIR         in DIR (state files land there, kept)
    ./dev demo --keep                keep the temporary directory
    ./dev demo --calls 200 --seed 7  calls per route (at least 150)

After the welcome panel, four application clients (OpenAI, Anthropic, an
OpenAI-style client of Groq with its base URL, and Google) are inspected and
registered, and each serves one route on its own thread, through simulated
providers that serve the routes of the model registry. After the baselines
freeze, OpenAI slows down for the "checkout" route: its calls escalate, the
executor reroutes them to a better provider once route hysteresis finds the
improvement meaningful (and refuses while it is not), the decision service
is asked about escalated calls, early warnings and recommendations are
raised, enforcement decisions are journalled, and once the slow calls have
been anomalous long and often enough, each further one opens an incident
with its core, regime (`europe_regime`, from `zarn_config.json`) and
jurisdiction (`eu_ai_act`) obligations; then OpenAI recovers. All of it in the advisory stance; then, in
the enforcing stance with execution control on, one escalated call is
stopped with `ZarnEnforcementError` and one is overridden by its user, with
the override event in its trace. A summary per route follows (severities,
the decisions taken, escalation counts, what the decision service would have
done, reroutes allowed and refused with their reasons, incidents with their
obligations, early warnings by level, recommendations by priority, estimated
cost, recovery), then every frozen baseline, the ledger check, the pump's
health, the journal and the files written.

Nothing is written into the repository or the real home directory: the
working directory and HOME are a temporary (or chosen) directory. The
decision service is asked at an address where nothing listens (unless
ZARN_ENDPOINT is set), so its local fallback answers.
"""

import argparse
import atexit
import json
import os
import random
import shutil
import socket
import sys
import tempfile
import threading
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The OpenAI route's outage runs from its call OUTAGE_FROM for OUTAGE_CALLS
# calls; the calls after it show the recovery.
OUTAGE_FROM = 41
OUTAGE_CALLS = 90
MIN_CALLS = 150


def parse_args():
    p = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    p.add_argument("--workdir", help="working directory (default: a new temporary directory)")
    p.add_argument("--home", help="home directory for the signing key (default: WORKDIR/home)")
    p.add_argument("--calls", type=int, default=MIN_CALLS,
                   help=f"calls per route (default and least {MIN_CALLS})")
    p.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    p.add_argument("--keep", action="store_true",
                   help="keep the temporary working directory (always kept with --workdir)")
    args = p.parse_args()
    if args.calls < MIN_CALLS:
        p.error(f"--calls {args.calls}: at least {MIN_CALLS}, for the outage and the recovery after it")
    return args


ARGS = parse_args()
WORKDIR = Path(ARGS.workdir or tempfile.mkdtemp(prefix="zarn-road-")).resolve()
WORKDIR.mkdir(parents=True, exist_ok=True)


def _leave_workdir():
    # Registered before anything of the package loads, so it runs after the
    # package's own exit handlers (the pump's workers and the journal's writer
    # are done by then).
    if ARGS.workdir or ARGS.keep:
        print(f"files kept in {WORKDIR}")
        return
    os.chdir("/")
    shutil.rmtree(WORKDIR, ignore_errors=True)


atexit.register(_leave_workdir)
HOME = Path(ARGS.home).resolve() if ARGS.home else WORKDIR / "home"
HOME.mkdir(parents=True, exist_ok=True)
# Settings fixed when the package loads (docs/integrating.md) are set before
# it loads: the home, the journal's folder (inside the working directory), the
# decision service's address, and the working directory of zarn_config.json.
os.environ["HOME"] = str(HOME)
os.environ["ZARN_AUDIT_DIR"] = "zarn_audit"
os.environ["ZARN_SANCTION_STANCE"] = "advisory"
_NO_SERVICE = None
if "ZARN_ENDPOINT" not in os.environ:
    # A port held by a socket that never listens: connections are refused.
    _NO_SERVICE = socket.socket()
    _NO_SERVICE.bind(("127.0.0.1", 0))
    os.environ["ZARN_ENDPOINT"] = f"http://127.0.0.1:{_NO_SERVICE.getsockname()[1]}/analyze"
os.chdir(WORKDIR)
with open("zarn_config.json", "w", encoding="utf-8") as _f:
    json.dump({"regulatory_regime": "europe_regime"}, _f)
sys.path.insert(0, str(ROOT / "host"))
sys.path.insert(0, str(ROOT / "examples"))

from rich import box  # noqa: E402
from rich.console import Console  # noqa: E402
from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn  # noqa: E402
from rich.table import Table  # noqa: E402
from rich.text import Text  # noqa: E402

from host_road import (AnthropicStyleClient, GoogleStyleClient, Host, OpenAIStyleClient, Route,  # noqa: E402
                       RouteStatsBook)
from zarn.emitters import registry as emitter_registry  # noqa: E402
from zarn.jurisdiction.regime_registry import RegimeRegistry  # noqa: E402
from zarn.providers import router  # noqa: E402
from zarn_private import case_index, oversight_flow, run_switches  # noqa: E402
from zarn_private.bar_picker import BarPicker  # noqa: E402
from zarn_private.cli import welcome_screen  # noqa: E402
from zarn_private.hazard_pump import HazardPump  # noqa: E402
from zarn_private.hazard_vault import HazardVault  # noqa: E402
from zarn_private.sanction_error import ZarnEnforcementError  # noqa: E402
from zarn_private.sanction_journal import AUDIT_DIR, sanction_journal  # noqa: E402


# ----------------------------------------------------------- the providers

@dataclass
class Profile:
    """How a provider streams, in milliseconds."""

    first_token_ms: float
    gap_ms: float
    chunks: int
    jitter: float = 0.25


PROFILES = {
    "openai": Profile(9, 1.5, 24),
    "anthropic": Profile(12, 1.8, 20),
    "groq": Profile(6, 1.25, 28),
    "google": Profile(12, 1.5, 20),
}
# Provider name -> how degraded it is now (0 healthy, 1 slow, 2 very slow).
DEGRADATION: dict[str, int] = {}
_local = threading.local()


class SimulatedStream:
    """A streamed response: chunks with the provider's timing; a degraded
    provider is slow, stalls, and now and then fails mid-stream."""

    def __init__(self, provider, rng):
        self.profile = PROFILES[provider]
        self.level = DEGRADATION.get(provider, 0)
        self.rng = rng
        self.retry_count = 1 if self.level >= 2 else 0  # the SDK retried once
        self.input_tokens = rng.randint(300, 900)
        self.fail = self.level >= 2 and rng.random() < 0.08

    def __iter__(self):
        p, level, rng = self.profile, self.level, self.rng
        first, gap = ((1, 1), (1.8, 1.5), (6, 3))[level]
        jitter = 0.9 if level >= 2 else p.jitter
        time.sleep(p.first_token_ms * first * rng.uniform(1 - p.jitter, 1 + p.jitter) / 1000)
        chunks = p.chunks // 2 if level >= 2 else p.chunks
        for i in range(chunks):
            if self.fail and i == chunks // 2:
                raise TimeoutError("upstream timeout")
            yield f"tok{i} "
            if level >= 2 and i == chunks // 4:
                time.sleep(0.21)  # a stall: a gap over 200 ms
            time.sleep(p.gap_ms * gap * rng.uniform(1 - jitter, 1 + jitter) / 1000)


def simulated_router(*, source_transport, transport, provider, payload, client):
    """The host's provider router, here serving the routes of the model
    registry with simulated streams."""
    route = f"{provider}:{payload.get('model')}"
    if route not in RouteStatsBook.registry():
        raise RuntimeError(f"no such route: {route}")
    return SimulatedStream(provider, _local.rng), dict(payload)


# --------------------------------------------------------- the application

@dataclass
class Tally:
    """What one route's calls gave, for the summary."""

    route: Route
    model: str
    degrade: range = range(0)  # call numbers (1-based) on a degraded provider
    calls: int = 0
    served_by: Counter = field(default_factory=Counter)
    severities: Counter = field(default_factory=Counter)
    failed: int = 0
    decisions: Counter = field(default_factory=Counter)
    pending: int = 0
    verdicts: Counter = field(default_factory=Counter)
    max_count: int = 0
    escalated: int = 0
    reroutes_allowed: int = 0
    refused: Counter = field(default_factory=Counter)
    warnings: Counter = field(default_factory=Counter)
    priorities: Counter = field(default_factory=Counter)
    cost_usd: dict = field(default_factory=dict)  # provider -> estimated cost of its priced calls
    unpriced: Counter = field(default_factory=Counter)  # provider -> calls of a model without a price
    recoveries: int = 0
    first_recovery: tuple | None = None  # (call number, latency saved)
    frozen_at: dict = field(default_factory=dict)  # baseline version -> call number
    trace_ids: list = field(default_factory=list)
    obligations: dict = field(default_factory=dict)  # trace id -> (regime, regulatory)

    @property
    def name(self):
        return f"{self.route.service}:{self.route.env}"

    def add(self, outcome):
        trace = outcome.trace
        risk = trace.get("risk", {})
        self.calls += 1
        self.trace_ids.append(trace["trace_id"])
        self.served_by[trace["provider"]] += 1
        self.severities[risk.get("effective_severity", risk.get("severity", "none"))] += 1
        self.failed += bool(trace["runtime_surface"]["error"])
        self.decisions[trace["executed_action"]] += 1
        self.pending += trace["decision_source"] == "pending"
        escalation = trace["escalation"]
        self.max_count = max(self.max_count, escalation["consecutive_count"])
        self.escalated += bool(escalation["escalated"])
        if "verdict" in trace:
            self.verdicts[trace["verdict"]["decision"]] += 1
        hysteresis = trace.get("routing_hysteresis")
        if hysteresis:
            if hysteresis["allow"]:
                self.reroutes_allowed += 1
            else:
                self.refused[hysteresis["reason"]] += 1
        if "pre_incident" in trace:
            self.warnings[trace["pre_incident"]["level"]] += 1
        self.priorities[trace["recommendation"]["priority"]] += 1
        cost = trace["impact"]["estimated_inference_cost_usd"]
        if cost is None:  # a model without a price
            self.unpriced[trace["provider"]] += 1
        else:
            self.cost_usd[trace["provider"]] = self.cost_usd.get(trace["provider"], 0.0) + cost
        recovery = trace.get("recovery") or {}
        if recovery.get("detected"):
            self.recoveries += 1
            if self.first_recovery is None:
                self.first_recovery = (self.calls, recovery["latency_saved_ms"])
        self.obligations[trace["trace_id"]] = trace


def drive(host, tally, calls, seed, progress, task):
    """The application's calls on one route."""
    _local.rng = random.Random(seed)
    vault = HazardVault.get_instance()
    provider = tally.route.provider
    for n in range(1, calls + 1):
        if provider == "openai":
            DEGRADATION[provider] = (2 if n - tally.degrade.start >= 12 else 1) if n in tally.degrade else 0
        outcome = host.run_call(tally.route, {"model": tally.model, "messages": [{"role": "user", "content": "hi"}]})
        tally.add(outcome)
        # The call that froze a baseline: of its own segment, or of the
        # segment of the provider a reroute ran it on.
        version = vault.get_baseline_snapshot(outcome.trace).get("baseline_version")
        if version:
            tally.frozen_at.setdefault(version, n)
        progress.advance(task)


def enforcing_stance(host, tally, console):
    """Execution control on, the enforcing stance: one escalated call is
    stopped, one is overridden by its user."""
    os.environ["ZARN_SANCTION_STANCE"] = "enforce"
    run_switches.set_execution_control(True)
    _local.rng = random.Random(ARGS.seed * 7)
    DEGRADATION["openai"] = 2
    kwargs = {"model": tally.model, "messages": [{"role": "user", "content": "hi"}]}
    stopped = overridden = None
    try:
        for _ in range(12):
            outcome = host.run_call(tally.route, kwargs)
            if isinstance(outcome.error, ZarnEnforcementError):
                stopped = outcome
                break
        override = {"override_requested": True, "override_user": "oncall@example.com",
                    "override_reason": "checkout must stay up during the sale"}
        for _ in range(12):
            outcome = host.run_call(tally.route, kwargs, governance=override)
            if (outcome.trace["escalation"].get("enforcement") or {}).get("decision") == "override_continue":
                overridden = outcome
                break
    finally:
        DEGRADATION["openai"] = 0
        run_switches.set_execution_control(False)
        os.environ["ZARN_SANCTION_STANCE"] = "advisory"

    console.rule("[bold]Enforcing stance, execution control on")
    if stopped:
        e = stopped.error
        console.print(f"escalated call stopped with [red]{type(e).__name__}[/]")
        console.print(f"  message   {e}")
        console.print(f"  why       escalation count {stopped.trace['escalation']['consecutive_count']} "
                      f"(threshold {BarPicker.ESCALATION_THRESHOLD}); "
                      f"policy decision {stopped.trace['policy']['enforcement_decision']}")
    else:
        console.print("[yellow]no escalated call in 12 tries: nothing was stopped[/]")
    if overridden:
        enforcement = overridden.trace["escalation"]["enforcement"]
        event = overridden.trace["governance"]["events"][-1]
        console.print(f"escalated call overridden by its user: it went on ({enforcement['decision']})")
        console.print("  override event in its trace (governance, events):")
        for key, value in event.items():
            console.print(f"    {key:16} {value}", highlight=False)
    else:
        console.print("[yellow]no escalated call in 12 tries: nothing was overridden[/]")
    return stopped, overridden


def baseline_records():
    """Every signed baseline record written, oldest first."""
    records = []
    for path in sorted(Path("zarn_state", "baselines").glob("BL-*.json")):
        with open(path, encoding="utf-8") as f:
            records.append(json.load(f))
    return records


def counts(counter, keys):
    return "/".join(str(counter.get(k, 0)) for k in keys)


def table(title, *columns, legend=None):
    """A table that fits 80 columns: short headers, every cell on its own
    lines (never wrapped into fragments), abbreviations explained once below
    it."""
    t = Table(title=title, caption=legend, box=box.SIMPLE_HEAD, pad_edge=False, padding=(0, 0, 0, 1),
              title_justify="left", caption_justify="left", caption_style="dim", title_style="bold")
    for col in columns:
        left = col in ("route", "provider", "served by", "first recovery")
        # A cell that does not fit is cut short with an ellipsis, never
        # wrapped into pieces (the test of this demo looks for one).
        t.add_column(Text(col), justify="left" if left else "right", no_wrap=True, overflow="ellipsis")
    return t


def cost_text(tally, provider):
    """The estimated cost of the calls a provider served: "no price" for a
    model without a price entry (the impact record's cost is None)."""
    if provider not in tally.cost_usd:
        return "no price"
    return f"${tally.cost_usd[provider]:.4f}" + ("*" if tally.unpriced[provider] else "")


def summary(console, tallies, registry):
    t = table("Calls per route (one client each)", "route", "calls", "failed", "severity\ncr/ma/mi/no",
              "served by", "estimated\ncost",
              legend="failed: the provider failed, before or during the stream;\n"
                     "severity: calls by effective severity, critical/major/minor/none;\n"
                     "estimated cost: of the calls each provider served (in US dollars);\n"
                     "no price: a model without a price entry (no estimated cost)")
    for s in tallies:
        served = s.served_by.most_common()
        t.add_row(s.name, str(s.calls), str(s.failed), counts(s.severities, ("critical", "major", "minor", "none")),
                  "\n".join(f"{p} {n}" for p, n in served), "\n".join(cost_text(s, p) for p, _ in served))
    console.print(t)
    if any(s.unpriced[p] and p in s.cost_usd for s in tallies for p in s.unpriced):
        console.print("*: some of these calls ran on a model without a price")
    console.print()

    t = table("Decisions: executor, escalation, decision service, route hysteresis", "route",
              "run as\nob/re/rr", "slot", "max\ncount", "escal.", "service\nbl/rr", "reroute\nallowed",
              "reroute\nrefused",
              legend="run as: calls the executor ran as observe/retry/reroute;\n"
                     "slot: calls run under a decision taken from the pending slot;\n"
                     "max count: highest escalation count (a critical call counts 3 or more);\n"
                     "escal.: escalated calls (the advisory stance's decision: reroute);\n"
                     "service: what the decision service would have done about the\n"
                     "escalated calls, block/reroute; the host blocks no call on its\n"
                     "verdict, and takes a reroute as the route's next decision;\n"
                     "reroute allowed/refused: reroute plans, by route hysteresis")
    reasons = []
    for s in tallies:
        refused = sum(s.refused.values())
        t.add_row(s.name, counts(s.decisions, ("observe", "retry", "reroute")), str(s.pending), str(s.max_count),
                  str(s.escalated), counts(s.verdicts, ("block", "reroute")), str(s.reroutes_allowed), str(refused))
        reasons += [f"  {s.name}: {n} {r}" for r, n in s.refused.most_common()]
    console.print(t)
    console.print()
    if reasons:
        console.print("reroutes refused by route hysteresis, by reason:")
        for line in reasons:
            console.print(line)
        console.print()

    t = table("Incidents, early warnings, recommendations, recovery", "route", "incidents",
              "warnings\nhi/me/lo", "advice\ncr/ma/mi/lo", "first recovery",
              legend="incidents: incidents opened for the route's calls;\n"
                     "warnings: calls with an early warning, by level high/medium/low;\n"
                     "advice: recommendations by priority Critical/Major/Minor/Low")
    incidents = []
    for s in tallies:
        mine = [(s.name, n, s.obligations[tid]) for n, tid in enumerate(s.trace_ids, 1) if tid in registry]
        incidents += mine
        recovery = "-"
        if s.first_recovery:
            recovery = f"call {s.first_recovery[0]}: {s.first_recovery[1]} ms saved"
        t.add_row(s.name, str(len(mine)), counts(s.warnings, ("high", "medium", "low")),
                  counts(s.priorities, ("Critical", "Major", "Minor", "Low")), recovery)
    console.print(t)
    console.print()

    console.print("[bold]Incidents opened, with their obligations[/]")
    for name, n, trace in incidents[:3]:
        core = trace["core_obligation"]
        regime = trace.get("regime_obligation") or {}
        bound = trace.get("regulatory_obligation") or {}
        report = (f"report in {regime.get('reporting_window_hours')} h ({regime.get('legal_reference')})"
                  if regime.get("report_required") else "no report")
        console.print(f"{name}, call {n}: {trace['incident']['incident_class']}", highlight=False)
        console.print(f"  {'core':14} {core['severity']}, {core['disclosure_class']}, {core['retention_class']}",
                      highlight=False)
        console.print(f"  {regime.get('regime', '-'):14} {report}", highlight=False)
        if bound:
            disclose = (f"disclose in {bound.get('disclosure_deadline_days')} d"
                        if bound.get("disclosure_required") else "no disclosure")
            console.print(f"  {bound.get('regime_id', '-'):14} {disclose}, "
                          f"keep {bound.get('minimum_retention_days')} d", highlight=False)
    if len(incidents) > 3:
        console.print(f"and {len(incidents) - 3} more")
    if not incidents:
        console.print("none")
    console.print()

    t = table("Frozen baselines: every signed record in zarn_state/baselines", "route", "provider",
              "frozen at\ncall", "version", "key fingerprint",
              legend="one record per segment (provider, type, service, env), frozen at\n"
                     "its thirtieth valid call; calls rerouted to another provider feed\n"
                     "that provider's segment")
    for record in baseline_records():
        provider, _, service, env = record["segment_id"].split(":")
        tally = next((s for s in tallies if s.name == f"{service}:{env}"), None)
        frozen_at = tally.frozen_at.get(record["baseline_version"]) if tally else None
        t.add_row(tally.name if tally else f"{service}:{env}", provider, str(frozen_at or "-"),
                  record["baseline_version"], record["public_key_fingerprint"][:12] + "...")
    console.print(t)
    console.print()


def incident_registry():
    """The incident registry (trace id -> incident id), as stored."""
    if not os.path.exists(case_index.REGISTRY_FILE):
        return {}
    with open(case_index.REGISTRY_FILE, encoding="utf-8") as f:
        return json.load(f)


def main():
    console = Console()
    welcome_screen.render_welcome_screen()
    calls = ARGS.calls
    tallies = [
        Tally(Route(OpenAIStyleClient(), service="checkout", env="prod"), "gpt-4o",
              degrade=range(OUTAGE_FROM, OUTAGE_FROM + OUTAGE_CALLS)),
        Tally(Route(AnthropicStyleClient(), service="search", env="prod"), "claude-3-5-haiku-20241022"),
        Tally(Route(OpenAIStyleClient(base_url="https://api.groq.com/openai/v1"), service="checkout",
                    env="staging"), "llama-3.1-8b-instant"),
        Tally(Route(GoogleStyleClient(), service="batch", env="prod", type="completion"), "gemini-1.5-flash"),
    ]
    # The routes on offer, seeded with published figures; the host replaces
    # them with what it observes.
    book = RouteStatsBook()
    for s in tallies:
        p = PROFILES[s.route.provider]
        latency = p.first_token_ms + p.gap_ms * p.chunks
        book.seed(f"{s.route.provider}:{s.model}", latency * 1.3, p.first_token_ms * 1.3, p.gap_ms * 1.3)
    router.set_handler(simulated_router)
    RegimeRegistry.set_active_regime("eu_ai_act")
    emitted = emitter_registry.RecordingEmitter()
    emitter_registry.set_default_emitters([emitted])
    host = Host(route_stats=book)

    console.rule("[bold]zarn_private: the whole road of a model call")
    console.print(f"working directory [cyan]{WORKDIR}[/]")
    console.print(f"home              [cyan]{HOME}[/]")
    console.print("clients, inspected and registered:")
    for s in tallies:
        console.print(f"  {type(s.route.client).__name__:22} transport [cyan]{s.route.transport:10}[/] "
                      f"provider [cyan]{s.route.provider}[/]")
    console.print(f"decision service  {os.environ['ZARN_ENDPOINT']}")
    if _NO_SERVICE:
        console.print("                  (nothing listens there: its local fallback answers)")
    console.print("stance            advisory")
    console.print("signing key       RSA-4096, one per home, made when the first baseline freezes")
    started = time.monotonic()
    with Progress(TextColumn("{task.description:36}"), BarColumn(), MofNCompleteColumn(), TimeElapsedColumn(),
                  console=console) as progress:
        threads = []
        for i, s in enumerate(tallies):
            task = progress.add_task(s.name, total=calls)
            t = threading.Thread(target=drive, args=(host, s, calls, ARGS.seed * 100 + i, progress, task))
            threads.append(t)
            t.start()
        for t in threads:
            t.join()
    stopped, overridden = enforcing_stance(host, tallies[0], console)
    pump = HazardPump.get_instance()
    drained = pump.flush(10)
    sanction_journal.shutdown()  # writes what was recorded, then the writer ends
    elapsed = time.monotonic() - started

    console.rule("[bold]Summary of the advisory stance")
    summary(console, tallies, incident_registry())
    console.rule("[bold]Ledger, pump, journal and files (both stances)")
    if os.path.exists(oversight_flow.LEDGER_FILE):
        oversight_flow.verify_governance_ledger()  # raises on a line that does not verify
        with open(oversight_flow.LEDGER_FILE, encoding="utf-8") as ledger:
            lines = sum(1 for _ in ledger)
        console.print(f"governance ledger: [green]every line verified[/] ({lines} lines)")
    else:
        console.print("governance ledger: none yet (no incident was opened)")
    health = pump.health()
    console.print(f"trace pump: {'[green]drained[/]' if drained else '[yellow]still busy[/]'} "
                  f"({health['total_enqueued']} enqueued, {health['total_processed']} processed, "
                  f"{health['total_dropped']} dropped)")
    console.print(f"host emitter: received {len(emitted.traces)} traces")
    journal = sorted(Path(AUDIT_DIR).glob("audit-*.jsonl"))
    for path in journal:
        records = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]
        console.print(f"enforcement journal {path}:")
        console.print("  one line per escalated call, by stance and enforcement decision:")
        for mode in ("advisory", "enforce"):
            decisions = Counter(r["decision"] for r in records if r["mode"] == mode)
            if decisions:
                console.print(f"  {mode + ':':10} " + ", ".join(f"{n} {d}" for d, n in decisions.most_common()))
    files = sorted(str(p.relative_to(WORKDIR)) for p in WORKDIR.rglob("*") if p.is_file())
    stored = [f for f in files if f.startswith("zarn_audit/trace_")]
    console.print("files written:")
    console.print(f"  zarn_audit/trace_*.json ({len(stored)} stored traces, read by the early warning)")
    for f in files:
        if f not in stored:
            console.print(f"  {f}")
            if f.endswith("/private_key.dpapi"):
                console.print("      the signing key, sealed with AES-256-GCM under master.key: the key")
                console.print("      store's format fixes the name, no Windows DPAPI is used here")
    console.print(f"done in {elapsed:.1f} s")


if __name__ == "__main__":
    main()
