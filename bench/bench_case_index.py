import json
import os

from zarn_private import case_index as ci

ENTRIES = 10_000


def benchmarks():
    ci._save_registry({f"trace_{i}": f"INC_trace_{i}" for i in range(ENTRIES)})

    def register():
        ci.register_incident("trace_bench", "INC_trace_bench")

    yield f"register_incident ({ENTRIES:,}-entry registry)", register, "lock, read, rewrite, fsync, rename"
    yield f"incident_exists ({ENTRIES:,}-entry registry)", lambda: ci.incident_exists("trace_bench")

    def python_rewrite():
        with open(ci.REGISTRY_FILE, encoding="utf-8") as f:
            data = json.load(f)
        data["trace_bench"] = "INC_trace_bench"
        with open(ci.REGISTRY_FILE + ".plain", "w", encoding="utf-8") as f:
            json.dump(data, f, indent=2)

    yield "  floor for register: json.load + json.dump(indent=2) alone", python_rewrite, "no lock, no fsync"
