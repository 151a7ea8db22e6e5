import hashlib
import json
import os

from filelock import FileLock

from zarn_private import oversight_flow as of

DETECTED_AT = 1_700_000_000_000
VERIFY_LINES = 100_000


def benchmarks():
    engine = of.OversightFlowEngine("INC_bench", 3, DETECTED_AT)

    def step():
        # Rewind to the first state so every call makes the same step.
        engine.current_state = "detected"
        engine.transitions.clear()
        engine.transition("zarn-runtime", "runtime_material_risk", "trace_bench", DETECTED_AT + 1)

    yield "OversightFlowEngine.transition (with its ledger append)", step, "lock file, append, close"

    os.makedirs(of.LEDGER_DIR, exist_ok=True)

    def lock_only():
        lock = FileLock(of.LEDGER_FILE + ".lock")
        lock.acquire()
        lock.release()

    yield "  floor for transition: FileLock acquire + release alone", lock_only

    yield "OversightFlowEngine() (initial hash, deadline)", lambda: of.OversightFlowEngine("INC_bench", 3, DETECTED_AT)

    path = os.path.abspath("verify_ledger.jsonl")
    _write_ledger(path, VERIFY_LINES)

    def verify():
        of.LEDGER_FILE = path
        of.verify_governance_ledger()

    yield f"verify_governance_ledger ({VERIFY_LINES:,} lines)", verify
    yield f"  floor for verify: json.loads + hashlib per line in Python", lambda: _python_verify(path)


def _write_ledger(path, n):
    previous = hashlib.sha256(f"INC_bench{DETECTED_AT}".encode()).hexdigest()
    states = list(of.ALLOWED_TRANSITIONS.items())
    with open(path, "w", encoding="utf-8") as f:
        for i in range(n):
            old, new = states[i % len(states)]
            ts = DETECTED_AT + i
            digest = hashlib.sha256(f"{previous}{old}{new}{ts}runtime_material_risktrace_{i}".encode()).hexdigest()
            entry = {"incident_id": f"INC_trace_{i // 6}", "previous_hash": previous, "previous_state": old,
                     "new_state": new, "timestamp_ms": ts, "actor_id": "zarn-runtime",
                     "reason_code": "runtime_material_risk", "evidence_hash": f"trace_{i}",
                     "transition_hash": digest}
            f.write(json.dumps(entry, sort_keys=True) + "\n")
            previous = digest


def _python_verify(path):
    sha256 = hashlib.sha256
    with open(path, encoding="utf-8") as f:
        for line in f:
            e = json.loads(line)
            payload = (e["previous_hash"] + e["previous_state"] + e["new_state"] + str(e["timestamp_ms"])
                       + e["reason_code"] + e["evidence_hash"])
            if sha256(payload.encode()).hexdigest() != e["transition_hash"]:
                raise RuntimeError("mismatch")
    return True
