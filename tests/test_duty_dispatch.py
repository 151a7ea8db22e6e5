import json
import os

import pytest

from zarn_private.duty_core import DutyCore
from zarn_private.regimes import duty_dispatch, regime_locator
from zarn_private.regimes.duty_dispatch import DutyDispatch
from zarn_private.regimes.regime_base import BaseRegimeAdapter
from zarn_private.regimes.regime_locator import resolve_regime

NOT_CONFIGURED = "ZARN regulatory regime not configured. Run `zarn init`."
MISSING = "Regulatory regime missing in config. Run `zarn init`."


@pytest.fixture
def config(tmp_path, monkeypatch):
    """A fresh process state for the locator: nothing cached, the configuration
    file at a path of the test's own. Returns a writer of the file."""
    path = tmp_path / "work" / "zarn_config.json"
    monkeypatch.setattr(regime_locator, "CONFIG_PATH", str(path))
    monkeypatch.setattr(regime_locator, "_REGIME_CACHE", None)

    def write(content):
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
        return path

    write.path = path
    return write


def traced(risk_score=90, **incident):
    t = {"trace_id": "t-1", "incident": {"risk_score": risk_score, **incident}}
    t["core_obligation"] = DutyCore.build(t)
    return t


def test_config_path_is_the_working_directory_at_load(run_python, tmp_path):
    later = tmp_path / "later"
    later.mkdir()
    (later / "zarn_config.json").write_text('{"regulatory_regime": "britain_regime"}', encoding="utf-8")
    proc = run_python(f"""
        import os
        from zarn_private.regimes import regime_locator
        print(regime_locator.CONFIG_PATH == os.path.join(os.getcwd(), "zarn_config.json"))
        print(regime_locator._REGIME_CACHE)
        os.chdir({str(later)!r})
        try:
            regime_locator.resolve_regime({{}})
        except RuntimeError as e:
            print(e)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["True", "None", NOT_CONFIGURED]


def test_bundle_of_the_configured_regime(config):
    config({"regulatory_regime": "europe_regime", "other": [1, 2]})
    t = traced()
    bundle = DutyDispatch.evaluate(t)
    assert list(bundle) == ["regime", "core_obligation", "regime_obligation"]
    assert bundle["regime"] == "europe_regime"
    assert bundle["regime_obligation"] == {"regime": "europe_regime", "report_required": True,
                                           "reporting_window_hours": 72, "legal_reference": "EU AI Act Article 62"}
    # The very map stored in the trace.
    assert bundle["core_obligation"] is t["core_obligation"]
    t["core_obligation"]["governance_state"] = "acknowledged"
    assert bundle["core_obligation"]["governance_state"] == "acknowledged"
    assert DutyDispatch.evaluate(t) is not bundle


@pytest.mark.parametrize("t", [{}, {"core_obligation": None}, {"core_obligation": {}}, {"trace_id": "x"}])
def test_no_core_obligation_gives_a_fresh_empty_map_without_reading_the_file(config, monkeypatch, t):
    def no_resolution(trace):
        raise AssertionError("regime resolved")

    monkeypatch.setattr(duty_dispatch, "resolve_regime", no_resolution)
    first = DutyDispatch.evaluate(t)
    assert first == {}
    first["x"] = 1
    assert DutyDispatch.evaluate(t) == {}
    monkeypatch.undo()
    # Without a file and without a monkeypatch, nothing is read either.
    monkeypatch.setattr(regime_locator, "CONFIG_PATH", str(config.path))
    assert DutyDispatch.evaluate(t) == {}
    assert regime_locator._REGIME_CACHE is None


@pytest.mark.parametrize("content, kind, message", [
    (None, RuntimeError, NOT_CONFIGURED),
    ({}, RuntimeError, MISSING),
    ({"regulatory_regime": None}, RuntimeError, MISSING),
    ({"regulatory_regime": ""}, RuntimeError, MISSING),
    ({"regulatory_regime": 0}, RuntimeError, MISSING),
    ({"regulatory_regime": False}, RuntimeError, MISSING),
    ({"regime": "europe_regime"}, RuntimeError, MISSING),
    ("{not json", ValueError, None),
    ("", ValueError, None),
    (b"\xff\xfe{}", UnicodeDecodeError, None),
    ('["europe_regime"]', AttributeError, None),
    ('"europe_regime"', AttributeError, None),
])
def test_failed_reads(config, content, kind, message):
    if content is not None:
        config(content)
    with pytest.raises(kind) as info:
        DutyDispatch.evaluate(traced())
    if message is not None:
        assert str(info.value) == message
    assert regime_locator._REGIME_CACHE is None


def test_a_file_created_or_mended_after_a_failed_read_is_picked_up(config):
    t = traced()
    with pytest.raises(RuntimeError, match="not configured"):
        DutyDispatch.evaluate(t)
    config({"regulatory_regime": ""})
    with pytest.raises(RuntimeError, match="missing in config"):
        DutyDispatch.evaluate(t)
    config({"regulatory_regime": "california_regime"})
    assert DutyDispatch.evaluate(t)["regime"] == "california_regime"


def test_a_successful_read_is_kept_for_the_process(config):
    config({"regulatory_regime": "korea_regime"})
    t = traced()
    assert DutyDispatch.evaluate(t)["regime"] == "korea_regime"
    assert regime_locator._REGIME_CACHE == "korea_regime"
    config({"regulatory_regime": "europe_regime"})
    assert DutyDispatch.evaluate(t)["regime"] == "korea_regime"
    os.remove(config.path)
    assert DutyDispatch.evaluate(t)["regime_obligation"]["authority"] == "Korean AI Safety Authority"
    assert regime_locator._load_regime_from_config() == "korea_regime"


def test_the_file_is_read_as_utf8(config, run_python, tmp_path):
    # The regime id keeps its case and its letters beyond ASCII, even where the
    # platform's default encoding is not UTF-8.
    config('{"regulatory_regime": "Région_ÆØ", "note": "Überwachung ✓"}')
    assert resolve_regime({}) == "Région_ÆØ"
    proc = run_python(f"""
        import locale
        from zarn_private.regimes import regime_locator
        regime_locator.CONFIG_PATH = {str(config.path)!r}
        print(locale.getpreferredencoding(False))
        print(regime_locator.resolve_regime({{}}).encode("unicode_escape").decode())
    """, env={"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"})
    assert proc.returncode == 0, proc.stderr
    encoding, regime = proc.stdout.splitlines()
    assert encoding.lower() != "utf-8"
    assert regime == "R\\xe9gion_\\xc6\\xd8"


def test_a_regime_that_is_not_text_fails_for_the_rest_of_the_process(config):
    config({"regulatory_regime": 5})
    t = traced()
    for _ in range(2):
        with pytest.raises(TypeError):
            DutyDispatch.evaluate(t)
    assert regime_locator._REGIME_CACHE == 5
    config({"regulatory_regime": "europe_regime"})
    with pytest.raises(TypeError):
        resolve_regime({})


def test_a_directory_at_the_config_path_is_an_os_error(config):
    config.path.mkdir()
    with pytest.raises(IsADirectoryError):
        resolve_regime({})


@pytest.mark.parametrize("bad", [None, [], "trace", type("Sub", (dict,), {})()])
def test_trace_must_be_a_map(config, bad):
    config({"regulatory_regime": "europe_regime"})
    with pytest.raises(TypeError, match="trace"):
        DutyDispatch.evaluate(bad)
    with pytest.raises(TypeError, match="trace"):
        resolve_regime(bad)


def test_collaborators_are_looked_up_at_each_call(config, monkeypatch):
    seen = []

    class Recorder(BaseRegimeAdapter):
        regime_name = "recorder"

        def evaluate(self, trace, core_obligation):
            seen.append((trace, core_obligation))
            return {"regime": self.regime_name}

    def get_adapter(regime_id):
        seen.append(regime_id)
        return Recorder()

    monkeypatch.setattr(duty_dispatch, "resolve_regime", lambda trace: "custom_regime")
    monkeypatch.setattr(duty_dispatch, "get_adapter", get_adapter)
    t = traced()
    bundle = DutyDispatch.evaluate(t)
    assert bundle == {"regime": "custom_regime", "core_obligation": t["core_obligation"],
                      "regime_obligation": {"regime": "recorder"}}
    assert seen[0] == "custom_regime"
    assert seen[1][0] is t and seen[1][1] is t["core_obligation"]


def test_adapter_failures_reach_the_caller(config, monkeypatch):
    config({"regulatory_regime": "base"})
    with pytest.raises(ValueError, match="'base'"):
        DutyDispatch.evaluate(traced())
    monkeypatch.setattr(duty_dispatch, "get_adapter", lambda regime_id: BaseRegimeAdapter())
    with pytest.raises(NotImplementedError, match="^base adapter must implement evaluate"):
        DutyDispatch.evaluate(traced())


def test_load_order_and_missing_registry(run_python):
    proc = run_python("""
        import sys
        sys.modules["zarn_private.regimes.registry"] = None
        try:
            import zarn_private.regimes.duty_dispatch
        except ImportError as e:
            print("zarn_private.regimes.registry" in str(e.__cause__))
        print("zarn_private.regimes.regime_locator" in sys.modules)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["True", "False"]
