from zarn_private.flow_meter import FlowMeter


def benchmarks():
    meter = FlowMeter()
    meter.on_stream_start()
    on_token = meter.on_token
    yield "FlowMeter.on_token (per chunk)", on_token, "list grows; constant work"

    full = FlowMeter()
    full.on_stream_start()
    for _ in range(2000):
        full.on_token()
    yield "FlowMeter.finalize (2,000 chunks)", full.finalize

    yield "  floor for finalize: 2,000 timeline dicts built in Python", _python_dicts(2000), "constant values"
    yield ("  the same timeline built in Python from the stored offsets", _python_timeline(full),
           "round() per value")


def _python_dicts(n):
    def build():
        return [
            {"token_index": i, "t_offset_ms": 1.25, "gap_ms": 0.5, "is_max_gap": False}
            for i in range(n)
        ]

    return build


def _python_timeline(meter):
    offsets, gaps, largest = meter._token_offsets, meter._gaps, meter._max_gap_index

    def build():
        return [
            {"token_index": i, "t_offset_ms": round(offset, 2), "gap_ms": round(gap, 2),
             "is_max_gap": i == largest}
            for i, (offset, gap) in enumerate(zip(offsets, gaps), 1)
        ]

    assert build() == meter.get_full_timeline()
    return build
