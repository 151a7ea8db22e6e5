import json
import os
from pathlib import Path

import pytest

from zarn_private import case_index as ci

REGISTRY = Path("zarn_state", "case_index.json")


def test_locations():
    assert ci.REGISTRY_DIR == "zarn_state"
    assert ci.REGISTRY_FILE == os.path.join("zarn_state", "case_index.json")


def test_no_registry_yet():
    assert ci.incident_exists("trace_1") is False
    assert ci._load_registry() == {}
    assert not Path("zarn_state").exists()


def test_registrations_keep_their_first_place():
    ci.register_incident("trace_a", "INC_trace_a")
    assert REGISTRY.read_bytes() == b'{\n  "trace_a": "INC_trace_a"\n}'

    ci.register_incident("trace_b", "INC_trace_b")
    ci.register_incident("trace_a", "INC_again")
    assert REGISTRY.read_bytes() == b'{\n  "trace_a": "INC_again",\n  "trace_b": "INC_trace_b"\n}'
    assert ci._load_registry() == {"trace_a": "INC_again", "trace_b": "INC_trace_b"}
    assert [ci.incident_exists(t) for t in ("trace_a", "trace_b", "trace_c", "")] == [True, True, False, False]


@pytest.mark.parametrize("trace_id, incident_id, written", [
    ("tr\u00e9", "INC_tr\u00e9", '"tr\\u00e9": "INC_tr\\u00e9"'),
    ("t\U0001F600", "INC", '"t\\ud83d\\ude00": "INC"'),
    ('q"b\\s/', "INC\t\n\x01", '"q\\"b\\\\s/": "INC\\t\\n\\u0001"'),
])
def test_texts_are_written_ascii_only(trace_id, incident_id, written):
    ci.register_incident(trace_id, incident_id)
    assert REGISTRY.read_bytes() == ("{\n  " + written + "\n}").encode("ascii")
    assert ci.incident_exists(trace_id) is True


def test_a_registry_holding_other_values_keeps_them():
    REGISTRY.parent.mkdir()
    REGISTRY.write_text('{"old": {"nested": [1, 2.5, null, true]},\r\n "n": 3}', encoding="utf-8")
    ci.register_incident("trace_x", "INC_trace_x")
    expected = {"old": {"nested": [1, 2.5, None, True]}, "n": 3, "trace_x": "INC_trace_x"}
    assert REGISTRY.read_text(encoding="utf-8") == json.dumps(expected, indent=2)


def test_an_empty_registry_is_written_as_braces():
    ci._save_registry({})
    assert REGISTRY.read_bytes() == b"{}"
    assert ci.incident_exists("x") is False


@pytest.mark.parametrize("content, error", [
    ("{not json", json.JSONDecodeError),
    ("", json.JSONDecodeError),
    ('["trace_a"]', TypeError),
    ('"trace_a"', TypeError),
])
def test_a_registry_that_is_not_a_json_object(content, error):
    REGISTRY.parent.mkdir()
    REGISTRY.write_text(content, encoding="utf-8")
    with pytest.raises(error):
        ci.register_incident("trace_a", "INC_trace_a")
    with pytest.raises(error):
        ci.incident_exists("trace_a")
    assert REGISTRY.read_text(encoding="utf-8") == content


def test_a_registration_that_cannot_be_written_keeps_the_previous_registry():
    ci.register_incident("trace_a", "INC_trace_a")
    before = REGISTRY.read_bytes()
    with pytest.raises(TypeError):
        ci.register_incident("trace_b", object())
    assert REGISTRY.read_bytes() == before
    assert ci.incident_exists("trace_a") and not ci.incident_exists("trace_b")
    ci.register_incident("trace_b", "INC_trace_b")
    assert ci._load_registry() == {"trace_a": "INC_trace_a", "trace_b": "INC_trace_b"}


def test_a_write_cut_short_keeps_the_previous_registry(run_python):
    result = run_python("""
        import errno, os, resource, signal
        from zarn_private import case_index as ci

        for i in range(200):
            ci.register_incident(f"trace_{i}", f"INC_trace_{i}")
        before = open(ci.REGISTRY_FILE, "rb").read()
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) // 2, resource.RLIM_INFINITY))
        try:
            ci.register_incident("trace_new", "INC_trace_new")
        except OSError as exc:
            print("error", exc.errno == errno.EFBIG)
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(open(ci.REGISTRY_FILE, "rb").read() == before, len(ci._load_registry()),
              ci.incident_exists("trace_new"), sorted(os.listdir(ci.REGISTRY_DIR)))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["error", "True", "True", "200", "False",
                                     "['case_index.json',", "'case_index.json.lock']"]
    assert result.stderr == ""


def test_a_blocked_state_directory_reaches_the_caller():
    Path("zarn_state").write_text("not a folder")
    with pytest.raises(FileExistsError):
        ci.register_incident("trace_a", "INC_trace_a")
    assert ci.incident_exists("trace_a") is False
