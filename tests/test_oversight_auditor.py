import copy
import hashlib
import json
import os
import stat
import time
from pathlib import Path

import pytest

from zarn.core.canonical import canonical_json
from zarn_private import oversight_auditor
from zarn_private.oversight_auditor import OversightAuditor
from zarn_private.oversight_flow import OversightFlowEngine

DETECTED_MS = 1_700_000_000_000
AUDIT = Path("zarn_audit")

EVENT_KEYS = ["timestamp_ms", "actor_id", "reason_code", "previous_state", "deadline_ms", "breach_hash"]


def sha256(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


@pytest.fixture
def clock(monkeypatch):
    """Pin the wall clock to a given epoch millisecond."""

    def pin(ms):
        monkeypatch.setattr(time, "time", lambda: (ms + 0.5) / 1000)

    pin(DETECTED_MS)
    return pin


def governance(clock, *, steps=1, tier=5):
    """A governance block as the engine exports it, taken before its deadline."""
    clock(DETECTED_MS + 1)
    engine = OversightFlowEngine("INC_trace-1", tier, DETECTED_MS)
    for i in range(steps):
        engine.transition("zarn-runtime", "runtime_material_risk", "trace-1", DETECTED_MS + 10 + i)
    block = engine.export_state(True)
    assert block["sla_breached"] is False
    return block


def artifact(gov, **extra):
    art = {
        "trace_id": "trace-1",
        "governance": gov,
        "obligation": {"obligation_class": "INCIDENT_LEVEL", "note": "r\u00e9sum\u00e9 \u2603"},
        "integrity": {"artifact_hash": "0" * 64, "signature": "c2lnbmF0dXJl"},
    }
    art.update(extra)
    return art


def store(name, value, *, raw=None):
    """Write an artifact in a form the auditor would never produce (compact,
    trailing newline), so that any rewrite shows in the bytes."""
    AUDIT.mkdir(exist_ok=True)
    path = AUDIT / name
    path.write_bytes(raw if raw is not None else (json.dumps(value) + "\n").encode("utf-8"))
    return path


def deadline_of(gov):
    return gov["deadline_ms"]


def test_overdue_open_incident_gets_one_event_and_a_new_hash(clock):
    gov = governance(clock)
    original = artifact(gov)
    path = store("a.json", original)
    audit_ms = deadline_of(gov) + 1
    clock(audit_ms)

    assert OversightAuditor().evaluate_all() is None

    text = path.read_text(encoding="utf-8")
    marked = json.loads(text)
    # Indented by 2, ASCII escapes, no newline at the end.
    assert text == json.dumps(marked, indent=2)
    assert not text.endswith("\n") and text.isascii()
    assert sorted(os.listdir(AUDIT)) == ["a.json"]

    block = marked["governance"]
    assert list(block) == list(gov) + ["breach_events"]
    assert block["sla_breached"] is True
    [event] = block["breach_events"]
    assert list(event) == EVENT_KEYS
    payload = {k: event[k] for k in EVENT_KEYS[:5]}
    assert payload == {
        "timestamp_ms": audit_ms,
        "actor_id": "system_sla_monitor",
        "reason_code": "sla_deadline_breached",
        "previous_state": "acknowledged",
        "deadline_ms": deadline_of(gov),
    }
    assert type(event["timestamp_ms"]) is int
    assert event["breach_hash"] == sha256(canonical_json(payload))

    # The new artifact hash covers the artifact with the previous hash in place.
    new_hash = marked["integrity"]["artifact_hash"]
    before = copy.deepcopy(marked)
    before["integrity"]["artifact_hash"] = original["integrity"]["artifact_hash"]
    assert new_hash == sha256(canonical_json(before))
    assert list(marked["integrity"]) == ["artifact_hash", "signature"]

    # Nothing else changed.
    expected = copy.deepcopy(original)
    expected["governance"]["sla_breached"] = True
    expected["governance"]["breach_events"] = [event]
    expected["integrity"]["artifact_hash"] = new_hash
    assert marked == expected

    # A second scan, even much later, leaves it byte for byte.
    clock(audit_ms + 10**9)
    OversightAuditor().evaluate_all()
    assert path.read_text(encoding="utf-8") == text


def test_new_hash_depends_on_the_previous_one(clock):
    gov = governance(clock)
    store("a.json", artifact(gov, integrity={"artifact_hash": "a" * 64}))
    store("b.json", artifact(gov, integrity={"artifact_hash": "b" * 64}))
    store("c.json", artifact(gov, integrity={}))
    clock(deadline_of(gov) + 1)
    OversightAuditor().evaluate_all()
    hashes = [json.loads((AUDIT / n).read_text())["integrity"]["artifact_hash"] for n in ("a.json", "b.json", "c.json")]
    assert len(set(hashes)) == 3
    assert all(len(h) == 64 and h == h.lower() for h in hashes)


def apply(gov, change):
    """Set each key of `change` in the governance block; `...` removes it."""
    for key, value in change.items():
        if value is ...:
            del gov[key]
        else:
            gov[key] = value


@pytest.mark.parametrize(
    "change, previous_state",
    [
        ({"current_state": "detected"}, "detected"),
        ({"current_state": "mitigation_in_progress"}, "mitigation_in_progress"),
        ({"current_state": "Closed"}, "Closed"),
        ({"current_state": None}, None),
        ({"current_state": ...}, None),  # absent
        ({"breach_events": []}, "acknowledged"),
        ({"breach_events": [{"reason_code": "manual_review"}]}, "acknowledged"),
        ({"sla_breached": 0}, "acknowledged"),
        ({"transitions": ...}, "acknowledged"),  # absent
    ],
)
def test_open_states_are_marked(clock, change, previous_state):
    gov = governance(clock)
    apply(gov, change)
    path = store("a.json", artifact(gov))
    clock(deadline_of(gov) + 1)
    OversightAuditor().evaluate_all()
    block = json.loads(path.read_text())["governance"]
    assert block["sla_breached"] is True
    assert block["breach_events"][-1]["previous_state"] == previous_state
    assert [e["reason_code"] for e in block["breach_events"]].count("sla_deadline_breached") == 1


@pytest.mark.parametrize(
    "change, at",
    [
        ({"current_state": "mitigated"}, 1),
        ({"current_state": "closed"}, 1),
        ({"current_state": "archived"}, 1),
        ({}, 0),  # equal to the deadline
        ({}, -1),
        ({"sla_breached": True}, 1),
        ({"breach_events": [{"reason_code": "sla_deadline_breached"}]}, 1),
        ({"deadline_ms": 0}, 1),
        ({"deadline_ms": None}, 1),
        ({"deadline_ms": ...}, 1),
    ],
)
def test_left_byte_for_byte(clock, change, at):
    gov = governance(clock)
    deadline = deadline_of(gov)
    apply(gov, change)
    path = store("a.json", artifact(gov))
    before = path.read_bytes()
    clock(deadline + at)
    OversightAuditor().evaluate_all()
    assert path.read_bytes() == before


@pytest.mark.parametrize(
    "shape",
    [
        {"obligation": {}},
        {"obligation": None},
        {"obligation": ...},
        {"governance": {}},
        {"governance": ...},
        # Nothing past the first skip is read, so a broken block is harmless here.
        {"obligation": "", "integrity": ...},
    ],
)
def test_without_governance_or_obligation_nothing_happens(clock, shape):
    gov = governance(clock)
    art = artifact(gov)
    for key, value in shape.items():
        if value is ...:
            del art[key]
        else:
            art[key] = value
    path = store("a.json", art)
    before = path.read_bytes()
    clock(deadline_of(gov) + 10**9)
    OversightAuditor().evaluate_all()
    assert path.read_bytes() == before


def _without(key):
    def change(art):
        del art[key]
    return change


def _gov_without(key):
    def change(art):
        del art["governance"][key]
    return change


def _set(*keys, value):
    def change(art):
        target = art
        for k in keys[:-1]:
            target = target[k]
        target[keys[-1]] = value
    return change


BAD_FILES = [
    ("no integrity", _without("integrity"), None, KeyError),
    ("integrity not a map", _set("integrity", value=["x"]), None, TypeError),
    ("integrity text", _set("integrity", value="abc"), None, TypeError),
    ("text deadline", _set("governance", "deadline_ms", value="soon"), None, TypeError),
    ("no incident id", _gov_without("incident_id"), None, KeyError),
    ("no tier", _gov_without("tier"), None, KeyError),
    ("no current hash", _gov_without("current_hash"), None, KeyError),
    ("tier text", _set("governance", "tier", value="five"), None, TypeError),
    ("incident id number", _set("governance", "incident_id", value=7), None, TypeError),
    ("transition without a field", lambda art: art["governance"]["transitions"][0].pop("evidence_hash"),
     None, KeyError),
    ("transition not a map", _set("governance", "transitions", value=["detected"]), None, TypeError),
    ("events not a list", _set("governance", "breach_events", value=7), None, TypeError),
    ("event not a map", _set("governance", "breach_events", value=["x"]), None, AttributeError),
    ("invalid json", None, b'{"governance": ', ValueError),
    ("not utf-8", None, b'{"note": "\xff"}', UnicodeDecodeError),
    ("json array", None, b"[1, 2]", AttributeError),
]


@pytest.mark.parametrize("label, change, raw, error", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_bad_file_stops_the_scan(clock, label, change, raw, error):
    gov = governance(clock)
    first = store("a.json", artifact(gov))
    bad_art = artifact(copy.deepcopy(gov))
    if change is not None:
        change(bad_art)
    bad = store("b.json", bad_art, raw=raw)
    last = store("c.json", artifact(gov))
    bad_before, last_before = bad.read_bytes(), last.read_bytes()
    clock(deadline_of(gov) + 1)

    with pytest.raises(error) as stopped:
        OversightAuditor().evaluate_all()
    # The error names the artifact it came from.
    assert stopped.value.__notes__ == [f"while evaluating the audit artifact {str(bad)!r}"]

    assert json.loads(first.read_text())["governance"]["sla_breached"] is True
    assert bad.read_bytes() == bad_before
    assert last.read_bytes() == last_before
    assert sorted(os.listdir(AUDIT)) == ["a.json", "b.json", "c.json"]

    # The next scan meets the bad file again, and stops there again.
    with pytest.raises(error):
        OversightAuditor().evaluate_all()
    assert last.read_bytes() == last_before


def test_no_audit_directory(clock):
    assert OversightAuditor().evaluate_all() is None
    assert os.listdir(".") == []


def test_scans_only_json_files_of_the_directory_itself(clock):
    gov = governance(clock)
    text = json.dumps(artifact(gov))
    store("z.json", artifact(gov))
    (AUDIT / "notes.txt").write_text(text)
    (AUDIT / "copy.json.bak").write_text(text)
    (AUDIT / "nested").mkdir()
    (AUDIT / "nested" / "inner.json").write_text(text)
    clock(deadline_of(gov) + 1)
    OversightAuditor().evaluate_all()
    assert json.loads((AUDIT / "z.json").read_text())["governance"]["sla_breached"] is True
    for other in ("notes.txt", "copy.json.bak", "nested/inner.json"):
        assert (AUDIT / other).read_text() == text


def test_files_are_visited_in_path_order(clock, monkeypatch):
    AUDIT.mkdir()
    for name in ("b.json", "a b.json", "B.json", "a.json", "a.txt"):
        (AUDIT / name).write_text("{}")
    seen = []
    monkeypatch.setattr(OversightAuditor, "_evaluate_single", lambda self, path: seen.append(str(path)))
    OversightAuditor().evaluate_all()
    assert seen == [os.path.join("zarn_audit", n) for n in ("B.json", "a b.json", "a.json", "b.json")]


def test_evaluate_single_takes_a_path_or_text(clock):
    gov = governance(clock)
    p1 = store("one.json", artifact(gov))
    p2 = store("two.json", artifact(gov))
    clock(deadline_of(gov) + 1)
    auditor = OversightAuditor()
    assert auditor._evaluate_single(p1) is None
    assert auditor._evaluate_single(path=str(p2)) is None
    for p in (p1, p2):
        assert json.loads(p.read_text())["governance"]["sla_breached"] is True
    with pytest.raises(FileNotFoundError):
        auditor._evaluate_single(AUDIT / "missing.json")
    with pytest.raises(IsADirectoryError):
        auditor._evaluate_single(AUDIT)


def test_canonical_form_is_the_modules_own(clock, monkeypatch):
    gov = governance(clock)
    path = store("a.json", artifact(gov))
    calls = []

    def canonical(value):
        calls.append(copy.deepcopy(value))
        return json.dumps(value, sort_keys=True)

    monkeypatch.setattr(oversight_auditor, "canonical_json", canonical)
    clock(deadline_of(gov) + 1)
    OversightAuditor().evaluate_all()

    payload, whole = calls
    assert list(payload) == EVENT_KEYS[:5]
    marked = json.loads(path.read_text())
    assert marked["governance"]["breach_events"][0]["breach_hash"] == sha256(json.dumps(payload, sort_keys=True))
    assert marked["integrity"]["artifact_hash"] == sha256(json.dumps(whole, sort_keys=True))


def test_failing_canonical_form_leaves_the_file(clock, monkeypatch):
    gov = governance(clock)
    path = store("a.json", artifact(gov))
    before = path.read_bytes()

    def broken(value):
        if "integrity" in value:
            raise RuntimeError("canonical form unavailable")
        return "{}"

    monkeypatch.setattr(oversight_auditor, "canonical_json", broken)
    clock(deadline_of(gov) + 1)
    with pytest.raises(RuntimeError, match="canonical form unavailable"):
        OversightAuditor().evaluate_all()
    assert path.read_bytes() == before


def test_canonical_form_that_is_no_text_is_refused(clock, monkeypatch):
    gov = governance(clock)
    path = store("a.json", artifact(gov))
    before = path.read_bytes()
    Refused = type("Q" * 250, (), {})
    monkeypatch.setattr(oversight_auditor, "canonical_json", lambda value: Refused())
    clock(deadline_of(gov) + 1)
    with pytest.raises(TypeError) as raised:
        OversightAuditor().evaluate_all()
    assert str(raised.value) == "canonical_json must return str, not " + "Q" * 250
    assert path.read_bytes() == before


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind the superuser")
def test_unwritable_directory_keeps_the_artifact(clock):
    gov = governance(clock)
    path = store("a.json", artifact(gov))
    before = path.read_bytes()
    clock(deadline_of(gov) + 1)
    AUDIT.chmod(0o555)
    try:
        with pytest.raises(PermissionError):
            OversightAuditor().evaluate_all()
    finally:
        AUDIT.chmod(0o755)
    assert path.read_bytes() == before
    assert os.listdir(AUDIT) == ["a.json"]


def test_rewrite_keeps_mode_and_follows_links(clock, tmp_path):
    gov = governance(clock)
    elsewhere = tmp_path / "store"
    elsewhere.mkdir()
    target = elsewhere / "real.json"
    target.write_text(json.dumps(artifact(gov)))
    target.chmod(0o640)
    AUDIT.mkdir()
    (AUDIT / "linked.json").symlink_to(target)
    clock(deadline_of(gov) + 1)
    OversightAuditor().evaluate_all()
    assert (AUDIT / "linked.json").is_symlink()
    assert json.loads(target.read_text())["governance"]["sla_breached"] is True
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert os.listdir(elsewhere) == ["real.json"]


def test_audit_directory_is_fixed_and_relative(clock, monkeypatch, tmp_path):
    gov = governance(clock)
    monkeypatch.setenv("ZARN_AUDIT_DIR", str(tmp_path / "journal"))
    path = store("a.json", artifact(gov))
    clock(deadline_of(gov) + 1)
    assert oversight_auditor.AUDIT_DIR == "zarn_audit"
    OversightAuditor().evaluate_all()
    assert json.loads(path.read_text())["governance"]["sla_breached"] is True
    assert not (tmp_path / "journal").exists()


def test_terminal_states():
    assert OversightAuditor.TERMINAL_STATES == {"mitigated", "closed", "archived"}


def test_failed_rewrite_leaves_no_half_written_artifact(clock, run_python):
    # A file-size limit makes the rewrite fail part-way through writing.
    gov = governance(clock)
    path = store("a.json", artifact(gov, padding="x" * 5000))
    before = path.read_bytes()
    proc = run_python(f"""
        import errno, resource, signal, time
        from zarn_private.oversight_auditor import OversightAuditor
        time.time = lambda: {(gov["deadline_ms"] + 1.5) / 1000!r}
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
        try:
            OversightAuditor().evaluate_all()
        except OSError as exc:
            print(exc.errno == errno.EFBIG, exc.filename)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", os.path.join("zarn_audit", "a.json")]
    assert path.read_bytes() == before
    assert os.listdir(AUDIT) == ["a.json"]


def test_marking_makes_no_governance_step(clock):
    from zarn_private import oversight_flow

    gov = governance(clock, steps=2)
    ledger = Path(oversight_flow.LEDGER_FILE)
    lines = ledger.read_bytes()
    hooked = []
    oversight_flow.register_oversight_hook(hooked.append)
    try:
        path = store("a.json", artifact(gov))
        clock(deadline_of(gov) + 1)
        OversightAuditor().evaluate_all()
    finally:
        oversight_flow.register_oversight_hook(None)
    block = json.loads(path.read_text())["governance"]
    assert block["sla_breached"] is True
    assert block["current_state"] == "under_investigation"
    assert block["transitions"] == gov["transitions"]
    assert ledger.read_bytes() == lines
    assert hooked == []
