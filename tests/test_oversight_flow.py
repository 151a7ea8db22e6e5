import hashlib
import json
import os
import time
from pathlib import Path

import pytest
from filelock import FileLock

from zarn_private import oversight_flow as of

DETECTED_AT = 1_700_000_000_000  # a whole second, so time.time() pins exactly
HOUR_MS = 3_600_000
CHAIN = ["acknowledged", "under_investigation", "mitigation_in_progress", "mitigated", "closed", "archived"]


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def ledger_bytes():
    return Path("zarn_state", "governance_ledger.jsonl").read_bytes()


def ledger_entries():
    return [json.loads(line) for line in ledger_bytes().decode("ascii").splitlines()]


@pytest.fixture(autouse=True)
def _no_hook(monkeypatch):
    monkeypatch.setattr(of, "OVERSIGHT_HOOK", None)


def test_module_tables():
    assert [of.STATE_DETECTED, of.STATE_ACKNOWLEDGED, of.STATE_UNDER_INVESTIGATION,
            of.STATE_MITIGATION_IN_PROGRESS, of.STATE_MITIGATED, of.STATE_CLOSED,
            of.STATE_ARCHIVED] == ["detected"] + CHAIN
    assert of.ALLOWED_TRANSITIONS == dict(zip(["detected"] + CHAIN[:-1], CHAIN))
    assert of.SLA_HOURS == {1: 72, 2: 48, 3: 24, 4: 12, 5: 4}
    assert of.LEDGER_DIR == "zarn_state"
    assert of.LEDGER_FILE == os.path.join("zarn_state", "governance_ledger.jsonl")
    assert of.OVERSIGHT_HOOK is None


def test_ledger_line_is_byte_exact():
    incident = 'INC_"q"/\\x'
    engine = of.OversightFlowEngine(incident, 5, DETECTED_AT)
    engine.transition(actor_id="Jos\u00e9 \U0001F600", reason_code="tab\there\nnl",
                      evidence_hash="ctl\x01\x7f~", timestamp_ms=1_700_000_000_123)

    first = sha(incident + "1700000000000")
    step = sha(first + "detected" + "acknowledged" + "1700000000123" + "tab\there\nnl" + "ctl\x01\x7f~")
    expected = (
        '{"actor_id": "Jos\\u00e9 \\ud83d\\ude00", "evidence_hash": "ctl\\u0001\\u007f~", '
        '"incident_id": "INC_\\"q\\"/\\\\x", "new_state": "acknowledged", '
        f'"previous_hash": "{first}", "previous_state": "detected", '
        '"reason_code": "tab\\there\\nnl", "timestamp_ms": 1700000000123, '
        f'"transition_hash": "{step}"}}\n'
    ).encode("ascii")
    assert ledger_bytes() == expected
    assert engine.current_hash == step


def test_an_incident_walks_its_chain_and_then_stops():
    engine = of.OversightFlowEngine("INC_walk", 3, DETECTED_AT)
    first = engine.current_hash
    assert first == sha("INC_walk1700000000000")

    records = [engine.transition("ops", f"reason-{i}", "ev", timestamp_ms=DETECTED_AT + i) for i in range(6)]

    previous_hash, previous_state = first, "detected"
    for i, (record, entry) in enumerate(zip(records, ledger_entries())):
        expected = sha(previous_hash + previous_state + CHAIN[i] + str(DETECTED_AT + i) + f"reason-{i}" + "ev")
        assert (record.previous_state, record.new_state, record.transition_hash) == (previous_state, CHAIN[i], expected)
        assert entry == {
            "incident_id": "INC_walk", "previous_hash": previous_hash, "previous_state": previous_state,
            "new_state": CHAIN[i], "timestamp_ms": DETECTED_AT + i, "actor_id": "ops",
            "reason_code": f"reason-{i}", "evidence_hash": "ev", "transition_hash": expected,
        }
        previous_hash, previous_state = expected, CHAIN[i]
    assert engine.transitions == records
    assert (engine.current_state, engine.current_hash) == ("archived", previous_hash)

    before = ledger_bytes()
    with pytest.raises(ValueError, match=r"^No further transitions allowed from this state\.$"):
        engine.transition("ops", "again", "ev")
    assert ledger_bytes() == before
    assert (engine.current_state, engine.current_hash, engine.transitions) == ("archived", previous_hash, records)
    assert of.verify_governance_ledger() is True


def test_a_state_outside_the_table_cannot_move():
    engine = of.OversightFlowEngine("INC_x", 3, DETECTED_AT)
    engine.current_state = "paused"
    with pytest.raises(ValueError, match="No further transitions allowed from this state."):
        engine.transition("ops", "r", "e")
    assert not Path("zarn_state").exists()


@pytest.mark.parametrize("change, same", [
    ({"actor_id": "someone-else"}, True),
    ({"incident_id": "INC_other"}, True),
    ({"reason_code": "other"}, False),
    ({"evidence_hash": "other"}, False),
    ({"timestamp_ms": DETECTED_AT + 2}, False),
    ({"current_hash": "0" * 64}, False),
    ({"current_state": "acknowledged"}, False),
])
def test_what_the_transition_hash_covers(change, same):
    def step(**kw):
        args = {"actor_id": "ops", "reason_code": "r", "evidence_hash": "e", "timestamp_ms": DETECTED_AT + 1}
        engine = of.OversightFlowEngine("INC_h", 3, DETECTED_AT)
        for field in ("incident_id", "current_hash", "current_state"):
            if field in kw:
                setattr(engine, field, kw.pop(field))
        args.update(kw)
        return engine.transition(**args).transition_hash

    assert (step() == step(**change)) is same


@pytest.mark.parametrize("tier, hours", [
    (1, 72), (2, 48), (3, 24), (4, 12), (5, 4), (0, 72), (6, 72), (-1, 72), (5.9, 4), (True, 72),
])
def test_deadline_by_tier(tier, hours):
    engine = of.OversightFlowEngine("INC_d", tier, DETECTED_AT)
    assert engine.deadline_ms == DETECTED_AT + hours * HOUR_MS
    assert type(engine.tier) is int and type(engine.deadline_ms) is int
    engine.tier = 5
    engine.detection_timestamp_ms = 0
    assert engine.deadline_ms == DETECTED_AT + hours * HOUR_MS


def test_a_fractional_detection_time_is_truncated():
    engine = of.OversightFlowEngine("INC_f", 5, DETECTED_AT + 0.75)
    assert engine.detection_timestamp_ms == DETECTED_AT
    assert engine.current_hash == sha("INC_f1700000000000")


@pytest.mark.parametrize("offset_ms, breached", [(-1, False), (0, False), (1, True)])
def test_breach_around_the_deadline(offset_ms, breached):
    engine = of.OversightFlowEngine("INC_s", 5, DETECTED_AT)
    assert engine.is_sla_breached(engine.deadline_ms + offset_ms) is breached
    assert engine.is_sla_breached(current_timestamp_ms=engine.deadline_ms + offset_ms) is breached


@pytest.mark.parametrize("offset_s, breached", [(-1, False), (0, False), (1, True)])
def test_breach_on_the_wall_clock(monkeypatch, offset_s, breached):
    engine = of.OversightFlowEngine("INC_w", 5, DETECTED_AT)
    monkeypatch.setattr(time, "time", lambda: engine.deadline_ms / 1000 + offset_s)
    assert engine.is_sla_breached() is breached
    assert engine.is_sla_breached(0) is breached
    assert engine.export_state()["sla_breached"] is breached


@pytest.mark.parametrize("timestamp", [None, 0, 0.4])
def test_an_unset_step_time_is_the_wall_clock(monkeypatch, timestamp):
    now = 1_700_000_123.456
    monkeypatch.setattr(time, "time", lambda: now)
    engine = of.OversightFlowEngine("INC_t", 3, DETECTED_AT)
    record = engine.transition("ops", "r", "e", timestamp)
    assert record.timestamp_ms == int(now * 1000)
    assert ledger_entries()[0]["timestamp_ms"] == int(now * 1000)


def test_export_state(monkeypatch):
    engine = of.OversightFlowEngine("INC_e", 2, DETECTED_AT)
    monkeypatch.setattr(time, "time", lambda: engine.deadline_ms / 1000 + 1)
    fresh = engine.export_state()
    assert list(fresh) == ["incident_id", "tier", "current_state", "deadline_ms", "sla_breached",
                           "current_hash", "transitions", "regulatory_relevant"]
    assert fresh == {
        "incident_id": "INC_e", "tier": 2, "current_state": "detected", "deadline_ms": DETECTED_AT + 48 * HOUR_MS,
        "sla_breached": True, "current_hash": sha("INC_e1700000000000"), "transitions": [],
        "regulatory_relevant": False,
    }

    record = engine.transition("ops", "r", "e", timestamp_ms=5)
    exported = engine.export_state(regulatory_relevant="yes")
    assert exported["regulatory_relevant"] is True
    assert exported["transitions"] == [{
        "previous_state": "detected", "new_state": "acknowledged", "timestamp_ms": 5, "actor_id": "ops",
        "reason_code": "r", "evidence_hash": "e", "transition_hash": record.transition_hash,
    }]
    assert list(exported["transitions"][0]) == ["previous_state", "new_state", "timestamp_ms", "actor_id",
                                                "reason_code", "evidence_hash", "transition_hash"]
    exported["transitions"][0]["new_state"] = "changed"
    assert engine.transitions[0].new_state == "acknowledged"
    assert engine.export_state(0)["regulatory_relevant"] is False


def test_an_engine_rebuilt_from_its_export_continues_the_chain():
    original = of.OversightFlowEngine("INC_r", 3, DETECTED_AT)
    original.transition("ops", "r1", "e", timestamp_ms=DETECTED_AT + 1)
    original.transition("ops", "r2", "e", timestamp_ms=DETECTED_AT + 2)
    block = original.export_state()

    rebuilt = of.OversightFlowEngine(block["incident_id"], block["tier"], block["deadline_ms"])
    rebuilt.current_state = block["current_state"]
    rebuilt.current_hash = block["current_hash"]
    for item in block["transitions"]:
        rebuilt.transitions.append(of.GovernanceTransition(**item))
    assert rebuilt.transitions == original.transitions

    rebuilt.transition("ops", "r3", "e", timestamp_ms=DETECTED_AT + 3)
    last = ledger_entries()[-1]
    assert (last["previous_hash"], last["previous_state"], last["new_state"]) == (
        block["current_hash"], "under_investigation", "mitigation_in_progress")
    assert of.verify_governance_ledger() is True


def test_transition_record():
    fields = dict(previous_state="detected", new_state="acknowledged", timestamp_ms=1, actor_id="a",
                  reason_code="r", evidence_hash="e", transition_hash="h")
    record = of.GovernanceTransition(*fields.values())
    assert record == of.GovernanceTransition(**fields)
    assert record != of.GovernanceTransition(**{**fields, "evidence_hash": "x"})
    assert record != fields
    record.actor_id = "b"
    assert record.actor_id == "b"
    assert repr(of.GovernanceTransition(**fields)).startswith("GovernanceTransition(previous_state='detected', ")
    with pytest.raises(TypeError):
        hash(record)
    with pytest.raises(TypeError):
        of.GovernanceTransition("detected", "acknowledged")


@pytest.mark.parametrize("args", [
    (None, 3, DETECTED_AT), (7, 3, DETECTED_AT), ("INC", None, DETECTED_AT), ("INC", "3", DETECTED_AT),
    ("INC", 3, None), ("INC", 3, "1700000000000"),
])
def test_constructor_argument_kinds(args):
    with pytest.raises(TypeError):
        of.OversightFlowEngine(*args)


@pytest.mark.parametrize("kwargs", [
    {"actor_id": None}, {"reason_code": 5}, {"evidence_hash": b"e"}, {"timestamp_ms": "5"},
])
def test_transition_argument_kinds_change_nothing(kwargs):
    engine = of.OversightFlowEngine("INC_k", 3, DETECTED_AT)
    with pytest.raises(TypeError):
        engine.transition(**{"actor_id": "a", "reason_code": "r", "evidence_hash": "e", **kwargs})
    assert (engine.current_state, engine.transitions) == ("detected", [])
    assert not Path("zarn_state").exists()


def test_a_current_hash_that_is_not_text_is_refused_before_anything_changes():
    engine = of.OversightFlowEngine("INC_c", 3, DETECTED_AT)
    engine.current_hash = 12
    with pytest.raises(TypeError):
        engine.transition("a", "r", "e")
    assert (engine.current_state, engine.current_hash, engine.transitions) == ("detected", 12, [])
    assert not Path("zarn_state").exists()


@pytest.mark.parametrize("transitions", [bytearray(b"x"), (), "steps", None])
def test_a_transition_list_that_is_no_list_is_refused_before_the_ledger(transitions):
    engine = of.OversightFlowEngine("INC_t", 3, DETECTED_AT)
    engine.transition("a", "r", "e", 1)
    before = ledger_bytes()
    engine.transitions = transitions
    with pytest.raises(TypeError, match="transitions must be a list"):
        engine.transition("a", "r", "e", 2)
    assert ledger_bytes() == before
    assert engine.current_state == "acknowledged"


class _RefusingLock:
    def __init__(self, path):
        pass

    def acquire(self):
        raise TimeoutError("lock refused")


def _block_directory():
    Path("zarn_state").write_text("not a folder")


def _ledger_is_a_directory():
    Path("zarn_state", "governance_ledger.jsonl").mkdir(parents=True)


@pytest.mark.parametrize("fault", ["lock", "directory", "ledger"])
def test_a_failed_append_leaves_the_engine_where_it_was(monkeypatch, fault):
    engine = of.OversightFlowEngine("INC_fail", 3, DETECTED_AT)
    transitions = engine.transitions
    calls = []
    of.register_oversight_hook(calls.append)

    if fault == "lock":
        monkeypatch.setattr(of, "FileLock", _RefusingLock)
        expected = TimeoutError
    elif fault == "directory":
        _block_directory()
        expected = FileExistsError
    else:
        _ledger_is_a_directory()
        expected = IsADirectoryError
    with pytest.raises(expected):
        engine.transition("ops", "r", "e", timestamp_ms=DETECTED_AT + 1)

    assert engine.current_state == "detected"
    assert engine.current_hash == sha("INC_fail1700000000000")
    assert engine.transitions is transitions and transitions == []
    assert calls == []

    # Once the ledger can be written again, the chain starts from the initial hash.
    monkeypatch.setattr(of, "FileLock", FileLock)
    if fault == "directory":
        os.remove("zarn_state")
    elif fault == "ledger":
        os.rmdir(os.path.join("zarn_state", "governance_ledger.jsonl"))
    lock = FileLock(of.LEDGER_FILE + ".lock", timeout=0)
    lock.acquire()  # released after the failure
    lock.release()
    engine.transition("ops", "r", "e", timestamp_ms=DETECTED_AT + 1)
    assert ledger_entries()[0]["previous_hash"] == sha("INC_fail1700000000000")
    assert len(engine.transitions) == 1
    assert of.verify_governance_ledger() is True


def test_a_write_cut_short_leaves_neither_half_a_line_nor_a_moved_engine(run_python):
    result = run_python("""
        import os, resource, signal
        from zarn_private import oversight_flow as of

        of.OversightFlowEngine("INC_a", 3, 1).transition("a", "r", "e", timestamp_ms=5)
        before = open(of.LEDGER_FILE, "rb").read()
        engine = of.OversightFlowEngine("INC_b", 3, 1)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + 40, resource.RLIM_INFINITY))
        try:
            engine.transition("a", "r", "e", timestamp_ms=6)
        except OSError as exc:
            print("error", exc.errno == __import__("errno").EFBIG)
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(open(of.LEDGER_FILE, "rb").read() == before, engine.current_state, len(engine.transitions))
        engine.transition("a", "r", "e", timestamp_ms=6)
        print(of.verify_governance_ledger())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["error", "True", "True", "detected", "0", "True"]
    assert result.stderr == ""


def test_the_hook_sees_each_entry_after_its_line_is_written_and_the_lock_is_free():
    engine = of.OversightFlowEngine("INC_hook", 3, DETECTED_AT)
    seen = []

    def hook(entry):
        lines = ledger_bytes().splitlines()
        probe = FileLock(of.LEDGER_FILE + ".lock", timeout=0)
        probe.acquire()
        probe.release()
        seen.append((entry, json.loads(lines[-1]), len(lines), engine.current_state))

    of.register_oversight_hook(hook)
    assert of.OVERSIGHT_HOOK is hook
    engine.transition("ops", "r", "e", timestamp_ms=1)
    engine.transition("ops", "r", "e", timestamp_ms=2)

    assert [len(s[0]) for s in seen] == [9, 9]
    assert list(seen[0][0]) == ["incident_id", "previous_hash", "previous_state", "new_state", "timestamp_ms",
                                "actor_id", "reason_code", "evidence_hash", "transition_hash"]
    assert [(entry == written, count, state) for entry, written, count, state in seen] == [
        (True, 1, "acknowledged"), (True, 2, "under_investigation")]

    of.register_oversight_hook(None)
    engine.transition("ops", "r", "e", timestamp_ms=3)
    assert len(seen) == 2


def test_a_hook_may_itself_make_a_transition():
    other = of.OversightFlowEngine("INC_inner", 3, DETECTED_AT)

    def hook(entry):
        if entry["incident_id"] == "INC_outer":
            other.transition("hook", "r", "e", timestamp_ms=1)

    of.register_oversight_hook(hook)
    of.OversightFlowEngine("INC_outer", 3, DETECTED_AT).transition("ops", "r", "e", timestamp_ms=1)
    assert [e["incident_id"] for e in ledger_entries()] == ["INC_outer", "INC_inner"]


class _Custom(Exception):
    pass


@pytest.mark.parametrize("error", [ValueError, RuntimeError, OSError, _Custom])
def test_hook_errors_are_swallowed(error):
    def hook(entry):
        raise error("hook failed")

    of.register_oversight_hook(hook)
    engine = of.OversightFlowEngine("INC_err", 3, DETECTED_AT)
    record = engine.transition("ops", "r", "e", timestamp_ms=1)
    assert record.new_state == engine.current_state == "acknowledged"
    assert len(ledger_entries()) == 1


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_hook_interrupts_are_not_swallowed(error):
    def hook(entry):
        raise error()

    of.register_oversight_hook(hook)
    engine = of.OversightFlowEngine("INC_int", 3, DETECTED_AT)
    with pytest.raises(error):
        engine.transition("ops", "r", "e", timestamp_ms=1)
    assert engine.current_state == "acknowledged"
    assert len(ledger_entries()) == 1


# Ledger verification ---------------------------------------------------------

def _four_line_ledger():
    a = of.OversightFlowEngine("INC_a", 3, DETECTED_AT)
    b = of.OversightFlowEngine("INC_b", 1, DETECTED_AT)
    a.transition("ops", "r1", "trace_a", timestamp_ms=DETECTED_AT + 1)
    b.transition("ops", "r1", "trace_b", timestamp_ms=DETECTED_AT + 2)
    a.transition("ops", "r2", "trace_a", timestamp_ms=DETECTED_AT + 3)
    b.transition("ops", "r2", "trace_b", timestamp_ms=DETECTED_AT + 4)
    return ledger_bytes().decode("ascii").splitlines()


def _edit(line, **changes):
    entry = json.loads(line)
    entry.update(changes)
    return json.dumps(entry, sort_keys=True)


def _replace(index, make):
    def apply(lines):
        lines[index] = make(lines[index])
        return "\n".join(lines) + "\n"
    return apply


@pytest.mark.parametrize("tamper", [
    lambda lines: "\n".join(lines) + "\n",
    lambda lines: "\r\n".join(lines) + "\r\n",
    lambda lines: "\r".join(lines) + "\r",
    lambda lines: "\n".join(lines),
    lambda lines: "\n".join(lines[:1] + lines[2:]) + "\n",
    lambda lines: "\n".join(lines[::-1] + lines) + "\n",
    lambda lines: "  " + "\n".join(lines) + "\t\n",
    _replace(0, lambda line: _edit(line, actor_id="intruder")),
    _replace(1, lambda line: _edit(line, incident_id="INC_zzz")),
    _replace(2, lambda line: _edit(line, timestamp_ms=str(json.loads(line)["timestamp_ms"]))),
    lambda lines: "",
], ids=["lf", "crlf", "cr", "no-final-break", "line-removed", "reordered-and-duplicated", "white-space",
        "actor", "incident", "timestamp-as-text", "empty"])
def test_ledgers_that_verify(tamper):
    text = tamper(_four_line_ledger())
    Path(of.LEDGER_FILE).write_bytes(text.encode("utf-8"))
    assert of.verify_governance_ledger() is True


@pytest.mark.parametrize("tamper, line", [
    (_replace(2, lambda l: _edit(l, reason_code=json.loads(l)["reason_code"] + "x")), 3),
    (_replace(1, lambda l: _edit(l, transition_hash=json.loads(l)["transition_hash"].upper())), 2),
    (_replace(3, lambda l: _edit(l, previous_hash="0" * 64)), 4),
    (_replace(0, lambda l: _edit(l, new_state="closed")), 1),
    (_replace(0, lambda l: _edit(l, timestamp_ms=json.loads(l)["timestamp_ms"] + 1)), 1),
    (_replace(1, lambda l: _edit(l, evidence_hash="trace_c")), 2),
    (_replace(2, lambda l: _edit(l, transition_hash=None)), 3),
    (lambda lines: "\n".join(lines[:2] + [_edit(lines[2], reason_code="x"), _edit(lines[3], reason_code="y")]), 3),
])
def test_the_first_line_that_fails_its_own_hash_is_reported(tamper, line):
    Path(of.LEDGER_FILE).write_bytes(tamper(_four_line_ledger()).encode("utf-8"))
    with pytest.raises(RuntimeError) as info:
        of.verify_governance_ledger()
    assert str(info.value) == f"Ledger integrity violation at line {line}"


@pytest.mark.parametrize("tamper, error", [
    (lambda lines: "\n".join(lines[:2] + [""] + lines[2:]) + "\n", json.JSONDecodeError),
    (lambda lines: "\n".join(lines) + "\n\n", json.JSONDecodeError),
    (lambda lines: "\n".join(lines[:1] + ["{not json"]) + "\n", json.JSONDecodeError),
    (_replace(1, lambda l: json.dumps({k: v for k, v in json.loads(l).items() if k != "reason_code"})), KeyError),
    (_replace(1, lambda l: json.dumps({k: v for k, v in json.loads(l).items() if k != "transition_hash"})), KeyError),
    (_replace(1, lambda l: "[1, 2]"), TypeError),
    (_replace(1, lambda l: _edit(l, previous_state=3)), TypeError),
    (lambda lines: "\n".join(lines).replace("INC_b", "INC_\udcff", 1), UnicodeDecodeError),
])
def test_unreadable_lines_raise_the_reader_error(tamper, error):
    text = tamper(_four_line_ledger())
    Path(of.LEDGER_FILE).write_bytes(text.encode("utf-8", "surrogateescape"))
    with pytest.raises(error):
        of.verify_governance_ledger()


def test_a_line_break_split_between_reads():
    # A first line long enough that its CR LF straddles a 64 KiB boundary.
    lines = _four_line_ledger()
    lines[0] = " " * (65535 - len(lines[0])) + lines[0]
    data = "\r\n".join(lines) + "\r\n"
    assert data[65535:65537] == "\r\n"
    Path(of.LEDGER_FILE).write_bytes(data.encode("ascii"))
    assert of.verify_governance_ledger() is True


def test_a_missing_ledger():
    with pytest.raises(RuntimeError) as info:
        of.verify_governance_ledger()
    assert str(info.value) == "Ledger file not found."
