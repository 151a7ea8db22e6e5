"""Exit of a host process whose daemon threads still hold or use the package's
objects: return code 0 and nothing on stderr.

For each entry point that reaches files, locks, the host, the standard library
or another of the package's modules (and for the generic paths that run a
caller's own Python code), four daemon threads call it in a loop and the main
thread exits while they are mid-call. The exiting interpreter ends such a
thread where it asks for the GIL again, which is inside the interpreter code
the entry point called: the process must still end cleanly, every time."""

import hashlib
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from seal_keys import rsa4096, seal_home, stored_key  # noqa: F401

DAEMONS_HOLDING_OBJECTS = """
import threading, time
from zarn_private.flow_meter import FlowMeter
from zarn_private.hazard_vault import HazardVault
from zarn_private import live_settings

def hold():
    meter = FlowMeter()
    meter.on_stream_start()
    vault = HazardVault.get_instance()
    settings = live_settings.live_settings.get()
    while True:
        meter.on_token()
        vault.get_segment({})
        time.sleep(0.001)

for _ in range(4):
    threading.Thread(target=hold, daemon=True).start()
time.sleep(0.2)
"""


@pytest.mark.parametrize("leak_check, reported", [("", False), ("1", True)])
def test_daemon_threads_holding_objects_at_exit(run_python, leak_check, reported):
    proc = run_python(DAEMONS_HOLDING_OBJECTS, env={"ZARN_LEAK_CHECK": leak_check})
    assert proc.returncode == 0, proc.stderr
    if reported:
        # The test suite asks for the binder's report: it names what the
        # abandoned threads still held.
        assert "leaked" in proc.stderr
    else:
        assert proc.stderr == ""


REPEATS = 5
THREADS = 4

# Shared by every scenario: trace builders and a counter for unique names.
PRELUDE = """
import itertools, os, random, sys, threading, time
_names = itertools.count()

def unique(prefix):
    return f"{prefix}-{os.getpid()}-{next(_names)}"

def trace(service, n=0, **extra):
    t = {
        "metadata": {"trace_id": unique("t"), "provider": "p", "model": "m1",
                     "invocation_context": {"type": "chat", "service": service, "env": "test"}},
        "runtime_surface": {"error": None, "duration_ms": 1000 + n % 7, "output_token_count": 50,
                            "first_token_latency_ms": 200 + n % 5,
                            "stream_surface": {"token_dynamics": {"mean_inter_token_gap_ms": 2.0 + n % 3,
                                                                  "std_inter_token_gap_ms": 0.5}}},
    }
    t.update(extra)
    return t

def frozen_segment(service):
    from zarn_private.hazard_vault import HazardVault
    vault = HazardVault.get_instance()
    for n in range(30):
        vault.update(trace(service, n))
    return vault
"""

LOOP = """
def _loop():
    while True:
        call()

call()  # the entry point works before the threads start
for _ in range({threads}):
    threading.Thread(target=_loop, daemon=True).start()
time.sleep(0.3 + random.random() * 0.3)
"""

# name -> (setup, body of call()). The setup runs on the main thread first.
SCENARIOS = {
    "incident_exists (20,000-entry registry)": (
        """
from zarn_private import case_index
os.makedirs("zarn_state", exist_ok=True)
with open("zarn_state/case_index.json", "w", encoding="utf-8") as f:
    json_text = "{" + ",".join(f'"t-{i}": "INC_t-{i}"' for i in range(20000)) + "}"
    f.write(json_text)
""",
        "case_index.incident_exists('t-19999')",
    ),
    "register_incident": (
        "from zarn_private import case_index",
        "case_index.register_incident(unique('t'), 'INC_x')",
    ),
    "OversightFlowEngine.transition": (
        "from zarn_private.oversight_flow import OversightFlowEngine",
        "OversightFlowEngine(unique('INC'), 3, 1000).transition('a', 'r', 'h')",
    ),
    "verify_governance_ledger (200 lines)": (
        """
from zarn_private import oversight_flow
for i in range(40):
    engine = oversight_flow.OversightFlowEngine(f"INC_{i}", 3, 1000)
    for _ in range(5):
        engine.transition("a", "r", "h")
""",
        "assert oversight_flow.verify_governance_ledger()",
    ),
    "OversightAuditor.evaluate_all (50 artifacts)": (
        """
import json
from zarn_private.oversight_auditor import OversightAuditor
from zarn_private.oversight_flow import OversightFlowEngine
os.makedirs("zarn_audit", exist_ok=True)
for i in range(50):
    engine = OversightFlowEngine(f"INC_{i}", 5, 1000)
    artifact = {"governance": engine.export_state(True), "obligation": {"class": "INCIDENT_LEVEL"},
                "integrity": {"artifact_hash": "0" * 64}}
    with open(f"zarn_audit/a{i:02d}.json", "w", encoding="utf-8") as f:
        json.dump(artifact, f)
auditor = OversightAuditor()
""",
        "auditor.evaluate_all()",
    ),
    "sign_integrity_hash": (
        "from zarn_private import evidence_seal",
        "evidence_seal.sign_integrity_hash('ab' * 32)",
    ),
    "artifact_public_key_path (public key written anew)": (
        "from zarn_private import evidence_seal",
        """
try:
    os.remove(evidence_seal._PUBLIC_KEY_FILE)
except FileNotFoundError:
    pass
evidence_seal.artifact_public_key_path()""",
    ),
    "register_baseline": (
        "from zarn_private.norm_archive import register_baseline",
        "register_baseline(unique('seg'), {'latency_p95': 1.5})",
    ),
    "HazardVault.update (freezes and registers)": (
        "",
        "frozen_segment(unique('svc'))",
    ),
    "evaluate_runtime_risk (opens an incident)": (
        """
from zarn_private.hazard_core import evaluate_runtime_risk
frozen_segment("road")
""",
        "evaluate_runtime_risk(trace('road', 3, risk={'sla_severity': 'critical'}))",
    ),
    "evaluate_materiality": (
        """
from zarn_private.salience_core import evaluate_materiality
frozen_segment("material")
""",
        "evaluate_materiality(trace('material', risk={'sla_severity': 'major'}), 55)",
    ),
    "live settings update and load": (
        """
from collections.abc import Mapping
from zarn_private.live_settings import live_settings

class Settings(Mapping):
    def __init__(self, **values): self._values = values
    def __getitem__(self, key): return self._values[key]
    def __iter__(self): return iter(self._values)
    def __len__(self): return len(self._values)
""",
        """
live_settings.update(Settings(baseline_window=150, drift_threshold=2))
live_settings.load({"version": 3, "active_window": 40.5})""",
    ),
    "HazardPump.enqueue (Python emitters)": (
        """
from zarn.emitters import registry
from zarn_private.hazard_pump import HazardPump

class Emitter:
    def emit(self, trace):
        json.dumps(trace)

import json
registry.set_default_emitters([Emitter(), Emitter()])
pump = HazardPump.get_instance()
""",
        "pump.enqueue(trace('pump'))",
    ),
    "TriageCore.classify (a dict of the caller's own kind)": (
        """
from zarn_private.triage_core import TriageCore

class Trace(dict):
    def get(self, key, default=None):
        seen = [k for k in self if k == key]
        return super().get(key, default) if seen else default

source = Trace(trace("triage"), drift_analysis={"signals": [{"type": "latency_ratio_drift", "ratio": 2.5}] * 5},
               policy_severity="critical")
""",
        "TriageCore.classify(source)",
    ),
    "FlowMeter timed by a Python clock": (
        """
from zarn_private import flow_meter
flow_meter._use_clock(lambda: sum(range(200)) / 1e6 + time.monotonic())
""",
        """
meter = flow_meter.FlowMeter()
meter.on_stream_start()
for _ in range(20):
    meter.on_token()
meter.finalize()""",
    ),
    "dispersion statistics of samples walked by a generator": (
        """
from zarn_private import dispersion_stats

class Samples:
    def __len__(self): return 200
    def __iter__(self): return (float(x % 17) for x in range(200))
""",
        "dispersion_stats.compute_dispersion_stats(Samples())",
    ),
    "hazard_shape surfaces of a mapping": (
        """
from collections.abc import Mapping
from zarn_private import hazard_shape

class Scores(Mapping):
    def __init__(self, **values): self._values = values
    def __getitem__(self, key): return self._values[key]
    def __iter__(self): return iter(self._values)
    def __len__(self): return len(self._values)

scores = Scores(token_latency_score=50.0, first_token_score=20.0, retry_score=5.0)
""",
        "hazard_shape.compute_infra_surface(scores)",
    ),
}


def script(setup, call):
    body = "\n".join("    " + line for line in call.strip("\n").splitlines())
    return PRELUDE + setup + "\ndef call():\n" + body + "\n" + LOOP.format(threads=THREADS)


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_exit_while_daemon_threads_are_mid_call(run_python, stored_key, tmp_path, name):  # noqa: F811
    setup, call = SCENARIOS[name]
    code = script(setup, call)
    # Each run has a working directory of its own; all share the home, which
    # holds the signing key.
    folders = []
    for i in range(REPEATS):
        folder = tmp_path / f"run{i}"
        folder.mkdir()
        folders.append(folder)
    with ThreadPoolExecutor(REPEATS) as pool:
        procs = list(pool.map(lambda f: run_python(code, env={"ZARN_LEAK_CHECK": ""}, cwd=str(f)), folders))
    assert [(p.returncode, p.stderr) for p in procs] == [(0, "")] * REPEATS


# A stand-in for `cryptography`'s key generation that lets go of the GIL for
# a while, as its Rust code does; daemon threads call it in a loop, and some
# are inside it when the main thread exits.
INSIDE_CRYPTOGRAPHY_AT_EXIT = """
import random, threading, time
from zarn_private import evidence_seal

inside = threading.Event()

class Rsa:
    RSAPrivateKey = object

    @staticmethod
    def generate_private_key(public_exponent, key_size):
        with open("entered", "a") as f:
            f.write(".")
        inside.set()
        time.sleep(random.random() * 0.3)
        with open("returned", "a") as f:
            f.write(".")
        raise RuntimeError("stand-in")

evidence_seal.rsa = Rsa

def generate():
    while True:
        try:
            evidence_seal._candidate_private_key()
        except RuntimeError:
            pass

for _ in range(4):
    threading.Thread(target=generate, daemon=True).start()
inside.wait()
time.sleep(random.random() * 0.3)
"""

# Runs of the script above, started at once.
INSIDE_CRYPTOGRAPHY_RUNS = 20


def test_exit_waits_for_calls_inside_cryptography(run_python, tmp_path):
    # Ended where it takes the GIL again inside such a call, a thread would
    # unwind through the extension's own frames, which abort the process on
    # any unwind they did not start: exit waits for the calls inside to
    # return, and lets no thread in after them.
    folders = []
    for i in range(INSIDE_CRYPTOGRAPHY_RUNS):
        folder = tmp_path / f"run{i}"
        folder.mkdir()
        folders.append(folder)
    with ThreadPoolExecutor(INSIDE_CRYPTOGRAPHY_RUNS) as pool:
        procs = list(pool.map(
            lambda f: run_python(INSIDE_CRYPTOGRAPHY_AT_EXIT, env={"ZARN_LEAK_CHECK": ""}, cwd=str(f)), folders))
    assert [(p.returncode, p.stderr) for p in procs] == [(0, "")] * INSIDE_CRYPTOGRAPHY_RUNS
    for folder in folders:
        entered = (folder / "entered").read_text()
        assert entered and (folder / "returned").read_text() == entered


# Exit as plain Python's, with a daemon thread in or entering a signing call:
# daemon threads keep running until the last exit hook has returned, so a
# host's exit hook registered before the package was imported (it runs after
# the package's own) gets the lock such a thread holds around its signing, or
# the key it is making; a substituted call that never returns holds exit up
# for a bounded time only. Each script leaves the file named beside it.
HELD_UP_AT_EXIT = {
    "a host lock held around signing": ("""
import atexit, threading, time

lock = threading.Lock()

def flush():
    with lock:
        open("flushed", "w").close()

atexit.register(flush)

from zarn_private import evidence_seal

def sign():
    while True:
        with lock:
            evidence_seal.sign_integrity_hash("ab" * 32)
        time.sleep(0.001)

threading.Thread(target=sign, daemon=True).start()
time.sleep(0.2)
""", "flushed"),
    "the first key, made on a daemon thread": ("""
import atexit, threading, time

def sign_last_record():
    record = evidence_seal.sign_integrity_hash("cd" * 32)
    with open("last_record", "w") as f:
        f.write(record["public_key_fingerprint"])

atexit.register(sign_last_record)

from zarn_private import evidence_seal

threading.Thread(target=evidence_seal.sign_integrity_hash, args=("ab" * 32,), daemon=True).start()
while not evidence_seal._KEY_CREATION_LOCK.locked():
    time.sleep(0.001)
""", "last_record"),
    "a substituted call that never returns": ("""
import threading
from zarn_private import evidence_seal

inside = threading.Event()

class NeverReturns:
    def __init__(self, key):
        pass

    def decrypt(self, nonce, data, associated_data):
        inside.set()
        threading.Event().wait()

evidence_seal.AESGCM = NeverReturns
threading.Thread(target=evidence_seal.sign_integrity_hash, args=("ab" * 32,), daemon=True).start()
inside.wait()
open("exiting", "w").close()
""", "exiting"),
}

# Runs of each script, started at once.
HELD_UP_RUNS = 3


@pytest.mark.parametrize("name", list(HELD_UP_AT_EXIT))
def test_exit_is_not_held_up_by_a_thread_in_a_signing_call(run_python, stored_key, tmp_path, name):  # noqa: F811
    code, left = HELD_UP_AT_EXIT[name]
    runs = []
    for i in range(HELD_UP_RUNS):
        folder = tmp_path / f"run{i}"
        folder.mkdir()
        env = {"ZARN_LEAK_CHECK": ""}
        if name == "the first key, made on a daemon thread":
            (folder / "home").mkdir()
            env["HOME"] = str(folder / "home")
        runs.append((folder, env))

    def run(folder, env):
        try:
            proc = run_python(code, env=env, cwd=str(folder), timeout=90)
        except subprocess.TimeoutExpired:
            return "still running after 90 s"
        return proc.returncode, proc.stderr

    with ThreadPoolExecutor(HELD_UP_RUNS) as pool:
        results = list(pool.map(lambda r: run(*r), runs))
    assert results == [(0, "")] * HELD_UP_RUNS
    for folder, env in runs:
        assert (folder / left).exists()
        if left == "last_record":
            public_pem = Path(env["HOME"], ".zarn", "evidence_seal", "public.pem").read_bytes()
            assert (folder / left).read_text() == hashlib.sha256(public_pem).hexdigest()
