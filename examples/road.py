"""Time a simulated streamed response and evaluate its runtime signals.

    ./dev demo
"""

import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

from rich.console import Console  # noqa: E402
from rich.table import Table  # noqa: E402

from zarn_private.cue_catalog import evaluate_signals  # noqa: E402
from zarn_private.flow_meter import FlowMeter  # noqa: E402


def stream(meter, chunks, gap_s, stall_at=None):
    meter.on_stream_start()
    time.sleep(gap_s * 3)  # time to first token
    for i in range(chunks):
        if i == stall_at:
            time.sleep(0.25)
        meter.on_token()
        time.sleep(gap_s * random.uniform(0.5, 1.5))


def main():
    console = Console()
    baseline = {"first_token_p95": 10.0}
    table = Table(title="Simulated streams")
    for col in ("stream", "chunks", "duration ms", "tokens/s", "max gap ms", "stall", "signals"):
        table.add_column(col)
    for name, stall in (("steady", None), ("stalled", 20)):
        meter = FlowMeter()
        stream(meter, 40, 0.002, stall)
        surface = meter.finalize()
        td = surface["token_dynamics"]
        runtime = {
            "first_token_latency_ms": surface["full_timeline"][0]["t_offset_ms"],
            "stream_surface": surface,
            "reliability": {"retry_count": 0},
        }
        result = evaluate_signals(runtime, baseline)
        signals = [s if isinstance(s, str) else s["type"] for s in result["signals"]]
        table.add_row(
            name,
            str(surface["stream_chunk_count"]),
            str(surface["stream_duration_ms"]),
            f"{td['avg_tokens_per_sec']:.1f}",
            f"{td['max_inter_token_gap_ms']:.2f}",
            str(td["stall_detected"]),
            ", ".join(signals) or "-",
        )
    console.print(table)


if __name__ == "__main__":
    main()
