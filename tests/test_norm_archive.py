import copy
import hashlib
import json
import os
import time
from pathlib import Path

import pytest

from seal_keys import private_pem, rsa4096, seal_home, stored_key, verify  # noqa: F401
from zarn.runtime.canonical_serializer import serialize_canonical
from zarn_private import evidence_seal, norm_archive

SEGMENT = "openai:chat:checkout:prod"
NOW = 1717171717.1239
NOW_MS = int(NOW * 1000)
RECORD_KEYS = [
    "baseline_version",
    "segment_id",
    "created_at_ms",
    "metrics",
    "baseline_hash",
    "signature",
    "signature_algorithm",
    "public_key_fingerprint",
]

SNAPSHOT = {
    "first_token_p95": 812.5,
    "mean_inter_token_gap_ms": 1.0,
    "sample_count": 30,
    "stall_detected": False,
    "error_rate": 0,
    "retry_rate": None,
    "models": ["gpt-4o", "gpt-4o-mini"],
    "tiny": 1e-07,
    "huge": 1e22,
    "nested": {"empty_list": [], "empty_map": {}, "label": "caf\u00e9 \u65e5\u672c \U0001f600"},
}

BASELINES = Path("zarn_state") / "baselines"


@pytest.fixture
def pinned_clock(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: NOW)


def records():
    return sorted(os.listdir(BASELINES)) if BASELINES.exists() else []


def check_record_file(path, public_key_pem):
    """The file is the interpreter's indented JSON of its record, its hash is
    the canonical form's, and its signature verifies; returns the record."""
    text = path.read_text(encoding="utf-8")
    record = json.loads(text)
    assert list(record) == RECORD_KEYS
    assert text == json.dumps(record, indent=2)
    assert path.name == record["baseline_version"] + ".json"
    assert record["baseline_version"] == f"BL-{record['created_at_ms']}"
    first_four = {key: record[key] for key in RECORD_KEYS[:4]}
    canonical = serialize_canonical(first_four).encode("utf-8")
    assert record["baseline_hash"] == hashlib.sha256(canonical).hexdigest()
    assert record["signature_algorithm"] == "RSA-PSS-SHA256"
    assert record["public_key_fingerprint"] == hashlib.sha256(public_key_pem).hexdigest()
    verify(public_key_pem, record["signature"], record["baseline_hash"])
    return record


@pytest.mark.parametrize("snapshot", [SNAPSHOT, {}], ids=["full", "empty"])
def test_a_registration_writes_one_signed_record(stored_key, seal_home, pinned_clock, snapshot):
    before = copy.deepcopy(snapshot)
    result = norm_archive.register_baseline(SEGMENT, snapshot)

    version = f"BL-{NOW_MS}"
    assert list(result.items()) == [("baseline_version", version), ("baseline_hash", result["baseline_hash"])]
    assert records() == [version + ".json"]
    path = BASELINES / (version + ".json")
    record = check_record_file(path, seal_home.public.read_bytes())
    assert record["baseline_hash"] == result["baseline_hash"]

    # Byte for byte the interpreter's text of the record as it was built,
    # the snapshot's keys in their own order.
    expected = {
        "baseline_version": version,
        "segment_id": SEGMENT,
        "created_at_ms": NOW_MS,
        "metrics": snapshot,
        "baseline_hash": result["baseline_hash"],
        **{key: record[key] for key in RECORD_KEYS[5:]},
    }
    assert path.read_bytes() == json.dumps(expected, indent=2).encode("ascii")
    assert snapshot == before and list(snapshot) == list(before)
    if not snapshot:
        assert '\n  "metrics": {},\n' in path.read_text()


def test_registrations_in_one_millisecond_all_stay_on_disk(stored_key, seal_home, pinned_clock):
    # A record of another process already holds a later millisecond.
    BASELINES.mkdir(parents=True)
    foreign = BASELINES / f"BL-{NOW_MS + 2}.json"
    foreign.write_text("{}")

    results = [norm_archive.register_baseline(SEGMENT, {"n": i}) for i in range(3)]

    versions = [r["baseline_version"] for r in results]
    assert versions == [f"BL-{NOW_MS}", f"BL-{NOW_MS + 1}", f"BL-{NOW_MS + 3}"]
    assert foreign.read_text() == "{}"
    assert records() == sorted(v + ".json" for v in versions + [f"BL-{NOW_MS + 2}"])
    for i, result in enumerate(results):
        record = check_record_file(BASELINES / (result["baseline_version"] + ".json"), seal_home.public.read_bytes())
        assert (record["metrics"], record["baseline_hash"]) == ({"n": i}, result["baseline_hash"])


def test_a_name_taken_while_signing_moves_the_record_on(stored_key, seal_home, pinned_clock, monkeypatch):
    BASELINES.mkdir(parents=True)
    taken = BASELINES / f"BL-{NOW_MS}.json"
    signed = []

    def sign_while_another_process_writes(integrity_hash):
        if not taken.exists():
            taken.write_text('{"written": "elsewhere"}')
        signed.append(integrity_hash)
        return evidence_seal.sign_integrity_hash(integrity_hash)

    monkeypatch.setattr(norm_archive, "sign_integrity_hash", sign_while_another_process_writes)
    result = norm_archive.register_baseline(SEGMENT, SNAPSHOT)

    assert result["baseline_version"] == f"BL-{NOW_MS + 1}"
    assert taken.read_text() == '{"written": "elsewhere"}'
    assert records() == [f"BL-{NOW_MS}.json", f"BL-{NOW_MS + 1}.json"]
    record = check_record_file(BASELINES / f"BL-{NOW_MS + 1}.json", seal_home.public.read_bytes())
    assert record["created_at_ms"] == NOW_MS + 1
    assert signed[-1] == result["baseline_hash"] == record["baseline_hash"] != signed[0]


@pytest.mark.parametrize(
    "segment_id, snapshot",
    [(None, {}), (SEGMENT, []), (SEGMENT, None), (b"seg", {}), (7, {}), (SEGMENT, [("k", 1)])],
)
def test_wrong_kinds_are_refused_before_anything_happens(monkeypatch, segment_id, snapshot):
    def must_not_sign(integrity_hash):
        raise AssertionError("signed")

    monkeypatch.setattr(norm_archive, "sign_integrity_hash", must_not_sign)
    with pytest.raises(TypeError):
        norm_archive.register_baseline(segment_id, snapshot)
    assert not Path("zarn_state").exists()


def fail_serializer(monkeypatch, seal_home):
    def refuse(value):
        raise RuntimeError("serializer down")

    monkeypatch.setattr(norm_archive, "serialize_canonical", refuse)
    return RuntimeError, "^serializer down$"


def serializer_returns_bytes(monkeypatch, seal_home):
    monkeypatch.setattr(norm_archive, "serialize_canonical", lambda value: b"{}")
    return TypeError, "serialize_canonical must return a str"


def empty_private_key(monkeypatch, seal_home):
    seal_home.dir.mkdir(parents=True)
    seal_home.private.write_bytes(b"")
    return ValueError, "^Evidence seal private key is empty$"


def signer_breaks(monkeypatch, seal_home):
    monkeypatch.setattr(norm_archive, "sign_integrity_hash", lambda integrity_hash: {"signature": "x"})
    return KeyError, "signature_algorithm"


@pytest.mark.parametrize("breakage", [fail_serializer, serializer_returns_bytes, empty_private_key, signer_breaks])
def test_a_failed_step_leaves_no_record_file(monkeypatch, seal_home, breakage):
    error, message = breakage(monkeypatch, seal_home)
    with pytest.raises(error, match=message):
        norm_archive.register_baseline(segment_id=SEGMENT, snapshot=SNAPSHOT)
    assert BASELINES.is_dir() and records() == []


def test_the_record_folder_is_resolved_at_each_call(stored_key, seal_home, tmp_path, monkeypatch):
    assert norm_archive.BASELINE_DIR == Path("zarn_state") / "baselines"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    result = norm_archive.register_baseline(SEGMENT, {})
    assert (elsewhere / BASELINES / (result["baseline_version"] + ".json")).is_file()

    monkeypatch.setattr(norm_archive, "BASELINE_DIR", Path("state") / "records")
    result = norm_archive.register_baseline(SEGMENT, {})
    assert (elsewhere / "state" / "records" / (result["baseline_version"] + ".json")).is_file()


def test_loading_without_the_host_serializer_fails(run_python, tmp_path):
    empty = tmp_path / "no-host"
    empty.mkdir()
    proc = run_python(
        """
        try:
            from zarn_private import norm_archive
        except ImportError as exc:
            print("ImportError", exc.name)
        """,
        env={"PYTHONPATH": str(empty)},
    )
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.split()[0] == "ImportError"
