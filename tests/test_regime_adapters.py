import json

import pytest

from zarn_private.regimes import registry
from zarn_private.regimes.britain_regime import BritainRegimeAdapter
from zarn_private.regimes.california_regime import CaliforniaRegimeAdapter
from zarn_private.regimes.europe_regime import EuropeRegimeAdapter
from zarn_private.regimes.korea_regime import KoreaRegimeAdapter
from zarn_private.regimes.regime_base import BaseRegimeAdapter

ADAPTERS = [EuropeRegimeAdapter, KoreaRegimeAdapter, CaliforniaRegimeAdapter, BritainRegimeAdapter]


def exact(value):
    return json.dumps(value)


def europe(triggered):
    return {"regime": "europe_regime", "report_required": triggered,
            "reporting_window_hours": 72 if triggered else None,
            "legal_reference": "EU AI Act Article 62" if triggered else None}


def korea(triggered):
    return {"regime": "korea_regime", "report_required": triggered,
            "reporting_window_hours": 72 if triggered else None, "authority": "Korean AI Safety Authority"}


def california(triggered):
    return {"regime": "california_regime", "report_required": triggered,
            "reporting_window_hours": 72 if triggered else None, "authority": "California Attorney General"}


def britain(triggered):
    return {"regime": "britain_regime", "report_required": triggered, "authority": "UK AI Governance Office"}


EXPECTED = [europe, korea, california, britain]

# (core obligation, which of Europe, Korea, California, Britain trigger)
CASES = [
    ({}, (False, False, False, False)),
    ({"incident_class": "systemic_risk", "severity": "low"}, (True, True, False, False)),
    ({"incident_class": "systemic_risk"}, (True, True, False, False)),
    ({"incident_class": "reliability_risk", "severity": "severe"}, (False, False, True, True)),
    ({"severity": "severe"}, (False, False, True, True)),
    ({"incident_class": "no_incident", "severity": "critical"}, (True, True, True, True)),
    ({"incident_class": "systemic_risk", "severity": "critical"}, (True, True, True, True)),
    ({"severity": "moderate"}, (False, False, False, False)),
    ({"severity": "major"}, (False, False, False, False)),
    # Exact text only: letter case and blanks count, non-text never matches.
    ({"severity": "Critical"}, (False, False, False, False)),
    ({"severity": "critical "}, (False, False, False, False)),
    ({"incident_class": "Systemic_Risk", "severity": "SEVERE"}, (False, False, False, False)),
    ({"incident_class": None, "severity": None}, (False, False, False, False)),
    ({"incident_class": ["systemic_risk"], "severity": 1}, (False, False, False, False)),
    ({"severity": b"critical"}, (False, False, False, False)),
]


@pytest.mark.parametrize("core, triggered", CASES)
@pytest.mark.parametrize("index", range(4), ids=["europe", "korea", "california", "britain"])
def test_obligation_of_each_adapter(index, core, triggered):
    before = exact(core) if all(isinstance(v, (str, type(None), list, int)) for v in core.values()) else None
    result = ADAPTERS[index]().evaluate({}, core)
    assert exact(result) == exact(EXPECTED[index](triggered[index]))
    assert type(result["report_required"]) is bool
    if before is not None:
        assert exact(core) == before


def test_text_subclasses_match_by_their_text():
    class Label(str):
        pass

    assert EuropeRegimeAdapter().evaluate({}, {"severity": Label("critical")})["report_required"] is True


def test_results_are_fresh_and_the_trace_is_not_read():
    adapter = CaliforniaRegimeAdapter()
    trace = {"core_obligation": {"severity": "critical"}}
    first = adapter.evaluate(trace, {"severity": "low"})
    second = adapter.evaluate(trace, {"severity": "low"})
    assert first == second and first is not second
    assert first["report_required"] is False


@pytest.mark.parametrize("adapter", ADAPTERS)
def test_class_shape(adapter):
    assert adapter.__bases__ == (BaseRegimeAdapter,)
    assert BaseRegimeAdapter.__bases__ == (object,)
    assert adapter.regime_name == adapter.__module__.rsplit(".", 1)[1]
    assert adapter.__qualname__ == adapter.__name__
    assert "regime_name" in vars(adapter) and "evaluate" in vars(adapter)


class Spy(dict):
    """A map that records every read."""

    def __init__(self, *a, **k):
        super().__init__(*a, **k)
        self.reads = []

    def get(self, key, default=None):
        self.reads.append(key)
        return super().get(key, default)

    def __getitem__(self, key):
        self.reads.append(key)
        return super().__getitem__(key)


@pytest.mark.parametrize("cls", ADAPTERS + [BaseRegimeAdapter])
@pytest.mark.parametrize("bad_trace, bad_core, name", [
    (None, {"severity": "critical"}, "trace"),
    ([], {"severity": "critical"}, "trace"),
    (Spy(), {"severity": "critical"}, "trace"),
    ({}, None, "obligation"),
    ({}, "critical", "obligation"),
    ({}, Spy(severity="critical"), "obligation"),
    (None, None, "trace"),
])
def test_both_maps_are_checked_before_anything_is_read(cls, bad_trace, bad_core, name):
    if cls is BaseRegimeAdapter and name == "obligation":
        name = "core_obligation"

    class Watched(cls):
        @property
        def regime_name(self):
            raise AssertionError("regime_name read")

    with pytest.raises(TypeError, match=name):
        Watched().evaluate(bad_trace, bad_core)
    for arg in (bad_trace, bad_core):
        if isinstance(arg, Spy):
            assert arg.reads == []


@pytest.mark.parametrize("cls", ADAPTERS + [BaseRegimeAdapter])
def test_exactly_two_arguments(cls):
    adapter = cls()
    with pytest.raises(TypeError):
        adapter.evaluate({})
    with pytest.raises(TypeError):
        adapter.evaluate({}, {}, {})
    with pytest.raises(TypeError):
        cls.evaluate({}, {})


def test_parameter_names():
    with pytest.raises(NotImplementedError):
        BaseRegimeAdapter().evaluate(trace={}, core_obligation={})
    assert EuropeRegimeAdapter().evaluate(trace={}, obligation={"severity": "critical"})["report_required"]
    with pytest.raises(TypeError):
        EuropeRegimeAdapter().evaluate(trace={}, core_obligation={})


def test_base_adapter_is_abstract():
    assert BaseRegimeAdapter.regime_name == "base"
    with pytest.raises(NotImplementedError) as info:
        BaseRegimeAdapter().evaluate({}, {})
    assert str(info.value) == "base adapter must implement evaluate()"
    with pytest.raises(TypeError):
        BaseRegimeAdapter("europe_regime")


def test_python_subclasses_of_the_base():
    class Lazy(BaseRegimeAdapter):
        regime_name = "lazy_regime"

    with pytest.raises(NotImplementedError, match=r"^lazy_regime adapter must implement evaluate\(\)$"):
        Lazy().evaluate({}, {})

    class Numbered(BaseRegimeAdapter):
        regime_name = 7

    with pytest.raises(NotImplementedError, match=r"^7 adapter"):
        Numbered().evaluate({}, {})

    class Swiss(BaseRegimeAdapter):
        regime_name = "swiss_regime"

        def __init__(self, window):  # no call to the base's __init__
            self.window = window

        def evaluate(self, trace, core_obligation):
            triggered = core_obligation.get("severity") == "critical"
            return {"regime": self.regime_name, "report_required": triggered,
                    "reporting_window_hours": self.window if triggered else None}

    swiss = Swiss(48)
    assert isinstance(swiss, BaseRegimeAdapter)
    assert swiss.evaluate({}, {"severity": "critical"}) == {
        "regime": "swiss_regime", "report_required": True, "reporting_window_hours": 48}

    # A subclass of an adapter reuses its rule through super(), under its own id.
    class EuropeStrict(EuropeRegimeAdapter):
        regime_name = "europe_strict"

        def evaluate(self, trace, obligation):
            result = super().evaluate(trace, obligation)
            result["reviewed"] = True
            return result

    assert exact(EuropeStrict().evaluate({}, {"severity": "critical"})) == exact(
        {**europe(True), "regime": "europe_strict", "reviewed": True})


def test_regime_is_read_from_the_instance_at_the_call():
    adapter = KoreaRegimeAdapter()
    adapter.regime_name = "korea_regime_v2"
    assert adapter.evaluate({}, {})["regime"] == "korea_regime_v2"
    assert KoreaRegimeAdapter().evaluate({}, {})["regime"] == "korea_regime"


@pytest.mark.parametrize("regime_id, cls", [
    ("europe_regime", EuropeRegimeAdapter),
    ("korea_regime", KoreaRegimeAdapter),
    ("california_regime", CaliforniaRegimeAdapter),
    ("britain_regime", BritainRegimeAdapter),
])
def test_registry_maps_the_four_ids(regime_id, cls):
    adapter = registry.get_adapter(regime_id)
    assert type(adapter) is cls
    assert adapter.regime_name == regime_id


@pytest.mark.parametrize("regime_id", ["EUROPE_REGIME", "eu", "", "europe_regime ", "base"])
def test_registry_refuses_unknown_ids(regime_id):
    with pytest.raises(ValueError, match="known regimes: britain_regime, california_regime"):
        registry.get_adapter(regime_id)


def test_registry_refuses_ids_that_are_no_text():
    with pytest.raises(TypeError):
        registry.get_adapter(["europe_regime"])


def test_modules_load_and_exit_cleanly(run_python):
    proc = run_python("""
        from zarn_private.regimes import registry, duty_dispatch, regime_locator
        from zarn_private import duty_core, regime_bridge
        t = {"incident": {"risk_score": 90}}
        t["core_obligation"] = duty_core.DutyCore.build(t)
        for regime_id in registry.ADAPTERS:
            registry.get_adapter(regime_id).evaluate(t, t["core_obligation"])
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"
    assert proc.stderr == ""
