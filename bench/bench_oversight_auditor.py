import json
import os
import time

from zarn_private.oversight_auditor import OversightAuditor
from zarn_private.oversight_flow import OversightFlowEngine

COUNT = 1000
AUDIT_DIR = "zarn_audit"


def _artifact(i, overdue):
    now_ms = int(time.time() * 1000)
    # Detected long ago (overdue) or just now (deadline hours ahead).
    detected = now_ms - 10 * 24 * 3600 * 1000 if overdue else now_ms
    engine = OversightFlowEngine(f"INC_trace_{i}", 3, detected)
    engine.transition("zarn-runtime", "runtime_material_risk", f"trace_{i}", detected + 5)
    governance = engine.export_state(True)
    governance["sla_breached"] = False  # exported before the deadline
    return {
        "trace_id": f"trace_{i}",
        "metadata": {"provider": "openai", "model": "gpt-4o", "invocation_context": {"service": "api", "env": "prod"}},
        "risk": {"composite_score": 81.5, "severity": "critical", "dominant_surface": "infra_health"},
        "incident": {"incident_class": "systemic_risk", "source_severity": "critical", "risk_score": 81.5},
        "governance": governance,
        "obligation": {"obligation_class": "INCIDENT_LEVEL", "review_within_hours": 24},
        "integrity": {"artifact_hash": "0" * 64, "signature": "c2lnbmF0dXJl"},
    }


def _write_all(texts):
    os.makedirs(AUDIT_DIR, exist_ok=True)
    for name, text in texts:
        with open(os.path.join(AUDIT_DIR, name), "w", encoding="utf-8") as f:
            f.write(text)


def benchmarks():
    auditor = OversightAuditor()

    due = [(f"{i:05d}.json", json.dumps(_artifact(i, True), indent=2)) for i in range(COUNT)]
    not_due = [(f"{i:05d}.json", json.dumps(_artifact(i, False), indent=2)) for i in range(COUNT)]

    def mark_all():
        _write_all(due)
        auditor.evaluate_all()

    yield f"OversightAuditor.evaluate_all ({COUNT:,} overdue, all rewritten)", mark_all, \
        "includes restoring the files; see next row"
    yield f"  restoring {COUNT:,} artifact files in Python", lambda: _write_all(due)

    _write_all(not_due)
    yield f"OversightAuditor.evaluate_all ({COUNT:,} not yet due)", auditor.evaluate_all, \
        "read, parse, skip"

    _write_all(due)
    auditor.evaluate_all()
    yield f"OversightAuditor.evaluate_all ({COUNT:,} already marked)", auditor.evaluate_all, \
        "read, parse, skip"

    def python_read_parse():
        # The artifacts the auditor reads: the folder's "*.json" files (the
        # enforcement journal's lines, of earlier benchmarks, are no artifact).
        for name in sorted(n for n in os.listdir(AUDIT_DIR) if n.endswith(".json")):
            with open(os.path.join(AUDIT_DIR, name), encoding="utf-8") as f:
                json.load(f)

    yield f"  floor: reading and parsing {COUNT:,} files in Python", python_read_parse
