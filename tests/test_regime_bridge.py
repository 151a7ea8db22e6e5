import importlib
import json
import sys
import types

import pytest

from zarn.jurisdiction import profiles
from zarn.jurisdiction.jurisdiction_context import JurisdictionContext
from zarn.jurisdiction.obligation_resolver import ObligationResolver
from zarn.jurisdiction.profiles import eu_ai_act
from zarn.jurisdiction.regime_registry import RegimeRegistry
from zarn_private import regime_bridge
from zarn_private.duty_core import DutyCore
from zarn_private.regime_bridge import RegimeBridge

KEYS = ["regime_id", "regime_version", "regime_profile_hash", "disclosure_required", "disclosure_deadline_days",
        "retention_class", "minimum_retention_days", "evidence_integrity_required", "oversight_level",
        "notification_targets", "reporting_required", "article_bindings"]

PREFIX = "zarn.jurisdiction.profiles."


def not_found(regime_id):
    return f"No regulatory profile found for regime '{regime_id}'. Expected module: {PREFIX}{regime_id.lower()}"


@pytest.fixture
def active(monkeypatch):
    """Sets the host's active regime for the test."""
    def set_active(regime_id):
        monkeypatch.setattr(RegimeRegistry, "_active_regime", regime_id)
    set_active(None)
    return set_active


@pytest.fixture
def contexts(monkeypatch):
    """Records every context the resolver is given, and every resolver made."""
    seen = []

    class RecordingResolver(ObligationResolver):
        def __init__(self):
            seen.append(self)

        def resolve(self, context):
            seen.append(context)
            return super().resolve(context)

    monkeypatch.setattr(regime_bridge, "ObligationResolver", RecordingResolver)
    return seen


@pytest.fixture
def imports(monkeypatch):
    """Records the names the bridge imports (through the interpreter's own
    import machinery)."""
    names = []

    def import_module(name):
        names.append(name)
        return importlib.import_module(name)

    monkeypatch.setattr(regime_bridge, "importlib", types.SimpleNamespace(import_module=import_module))
    return names


def traced(**extra):
    t = {"trace_id": "trace-7", "metadata": {"trace_id": "meta-7"},
         "incident": {"incident_class": "systemic_risk", "source_severity": "critical", "risk_score": 91}}
    t["core_obligation"] = DutyCore.build(t)
    t.update(extra)
    return t


def test_obligation_under_the_active_profile(active, contexts):
    active("eu_ai_act")
    t = traced()
    result = RegimeBridge.process(t)
    profile = eu_ai_act.get_profile()
    assert list(result) == KEYS
    assert json.dumps(result) == json.dumps({
        "regime_id": "eu_ai_act",
        "regime_version": "2024.1",
        "regime_profile_hash": profile.content_hash(),
        "disclosure_required": True,
        "disclosure_deadline_days": 15,
        "retention_class": "SYSTEMIC_RISK",
        "minimum_retention_days": 3650,
        "evidence_integrity_required": True,
        "oversight_level": "external_authority",
        "notification_targets": ["market_surveillance_authority"],
        "reporting_required": True,
        "article_bindings": ["Article 62", "Article 12"],
    })

    resolver, context = contexts
    assert isinstance(resolver, ObligationResolver) and isinstance(context, JurisdictionContext)
    assert context.profile is profile
    assert context.incident_id == "trace-7"
    assert context.tier is None
    assert context.severity == "critical"
    assert list(context.classification) == ["incident", "core_obligation"]
    assert context.classification["incident"] is t["incident"]
    assert context.classification["core_obligation"] is t["core_obligation"]

    # A resolver per call, and a fresh record.
    again = RegimeBridge.process(t)
    assert again == result and again is not result
    assert len(contexts) == 4 and contexts[2] is not resolver


def test_values_are_copied_as_the_host_gives_them(active, monkeypatch):
    marker = object()

    class Profile:
        id = "Other_Case"
        version = 3
        def content_hash(self):
            return marker

    class Obligation:
        def __init__(self):
            for i, key in enumerate(KEYS[3:]):
                setattr(self, key, (key, i))

    module = types.ModuleType(PREFIX + "custom")
    module.get_profile = Profile
    monkeypatch.setitem(sys.modules, PREFIX + "custom", module)
    monkeypatch.setattr(ObligationResolver, "resolve", lambda self, context: Obligation())
    active("CUSTOM")
    result = RegimeBridge.process(traced())
    # The profile's own id, whatever text the registry returned.
    assert result["regime_id"] == "Other_Case"
    assert result["regime_version"] == 3
    assert result["regime_profile_hash"] is marker
    assert [result[k] for k in KEYS[3:]] == [(k, i) for i, k in enumerate(KEYS[3:])]


@pytest.mark.parametrize("blocks", [
    {},
    {"incident": None, "core_obligation": None},
    {"incident": {}, "core_obligation": {}},
    {"incident": 0, "core_obligation": ""},
])
def test_falsy_blocks_become_fresh_empty_maps(active, contexts, blocks):
    active("eu_ai_act")
    t = {"metadata": {"trace_id": "only-in-metadata"}, **blocks}
    result = RegimeBridge.process(t)
    context = contexts[1]
    assert context.classification == {"incident": {}, "core_obligation": {}}
    for key in ("incident", "core_obligation"):
        assert context.classification[key] is not t.get(key)
    assert context.classification["incident"] is not context.classification["core_obligation"]
    assert context.severity is None
    assert context.incident_id is None
    assert result["disclosure_required"] is False and result["retention_class"] is None


class SpyKey:
    """A trace key that collides with "incident", "core_obligation" and
    "trace_id": any lookup of them compares against it and is recorded."""

    def __init__(self, reads):
        self.reads = reads

    def __hash__(self):
        return hash("incident")

    def __eq__(self, other):
        self.reads.append(other)
        return False


@pytest.mark.parametrize("regime_id", [None, ""])
def test_no_active_regime_gives_none_and_reads_nothing(active, imports, regime_id):
    active(regime_id)
    reads = []
    t = {SpyKey(reads): 1}
    assert RegimeBridge.process(t) is None
    assert reads == [] and imports == []
    # The spy does see a real read.
    active("eu_ai_act")
    RegimeBridge.process(t)
    assert "incident" in reads


def test_registry_is_asked_on_the_class_at_each_call(active, monkeypatch):
    calls = []

    class Registry:
        @staticmethod
        def get_active_regime(*args):
            calls.append(args)
            return None

    monkeypatch.setattr(regime_bridge, "RegimeRegistry", Registry)
    assert RegimeBridge.process({}) is None
    assert calls == [()]


def test_id_with_capitals_loads_the_lower_case_module(active, imports):
    active("EU_AI_Act")
    assert RegimeBridge.process(traced())["regime_id"] == "eu_ai_act"
    assert imports == [PREFIX + "eu_ai_act"]


@pytest.mark.parametrize("regime_id", ["No_Such_Regime", "nope", "9"])
def test_missing_profile_module(active, imports, regime_id):
    active(regime_id)
    with pytest.raises(ValueError) as info:
        RegimeBridge.process(traced())
    assert str(info.value) == not_found(regime_id)
    assert isinstance(info.value.__cause__, ModuleNotFoundError)
    assert imports == [PREFIX + regime_id.lower()]


@pytest.mark.parametrize("regime_id", [
    "eu_ai_act.os", "..eu_ai_act", "eu-ai-act", "eu ai act", "eu_ai_act\n", "../../x", "zarn/x", "é",
    "eu_ai_act\x00", "١", "__main__.x", ".", "x.__init__",
])
def test_ids_outside_the_allowed_characters_import_nothing(active, imports, regime_id):
    active(regime_id)
    with pytest.raises(ValueError) as info:
        RegimeBridge.process(traced())
    assert str(info.value) == not_found(regime_id)
    assert imports == []
    with pytest.raises(ValueError, match="^No regulatory profile found"):
        RegimeBridge._load_profile(regime_id)
    assert imports == []


def test_an_empty_id_given_directly_imports_nothing(imports):
    with pytest.raises(ValueError) as info:
        RegimeBridge._load_profile("")
    assert str(info.value) == not_found("")
    assert imports == []


def test_a_plain_id_that_names_no_profile_does_not_reach_another_module(imports):
    # "os" would be a module of its own; under the profiles package it is not found.
    with pytest.raises(ValueError):
        RegimeBridge._load_profile("json")
    assert imports == [PREFIX + "json"]
    assert PREFIX + "json" not in sys.modules


def test_profile_module_without_get_profile(active, monkeypatch):
    monkeypatch.setitem(sys.modules, PREFIX + "bare", types.ModuleType(PREFIX + "bare"))
    active("BARE")
    with pytest.raises(ValueError) as info:
        RegimeBridge.process(traced())
    assert str(info.value) == "Profile module 'zarn.jurisdiction.profiles.bare' must expose get_profile()"


def test_modules_placed_in_sys_modules_are_honoured(monkeypatch):
    module = types.ModuleType(PREFIX + "placed")
    module.get_profile = lambda: "the profile"
    monkeypatch.setitem(sys.modules, PREFIX + "placed", module)
    assert RegimeBridge._load_profile("Placed") == "the profile"


@pytest.fixture
def profile_dir(tmp_path, monkeypatch):
    """A folder of extra profile modules for the profiles package."""
    folder = tmp_path / "profiles"
    folder.mkdir()
    monkeypatch.setattr(profiles, "__path__", [*profiles.__path__, str(folder)])
    yield folder
    for name in list(sys.modules):
        if name.startswith(PREFIX + "tmp_"):
            del sys.modules[name]
    importlib.invalidate_caches()


def write_profile(folder, name, source):
    (folder / f"{name}.py").write_text(source, encoding="utf-8")
    importlib.invalidate_caches()


def test_a_module_missing_inside_a_profile_propagates_unchanged(profile_dir):
    write_profile(profile_dir, "tmp_broken", "import zarn_no_such_dependency\n")
    with pytest.raises(ModuleNotFoundError) as info:
        RegimeBridge._load_profile("tmp_broken")
    assert info.value.name == "zarn_no_such_dependency"
    write_profile(profile_dir, "tmp_sibling", "import zarn.jurisdiction.profiles.tmp_absent\n")
    with pytest.raises(ModuleNotFoundError) as info:
        RegimeBridge._load_profile("tmp_sibling")
    assert info.value.name == PREFIX + "tmp_absent"


@pytest.mark.parametrize("source, kind", [
    ("raise RuntimeError('profile broken')\n", RuntimeError),
    ("from zarn.jurisdiction import no_such_name\n", ImportError),
    ("def get_profile():\n    raise KeyError('x')\n", KeyError),
])
def test_other_failures_of_a_profile_module_propagate(profile_dir, source, kind):
    write_profile(profile_dir, "tmp_failing", source)
    with pytest.raises(kind) as info:
        RegimeBridge._load_profile("tmp_failing")
    assert type(info.value) is kind


def test_a_missing_profiles_package_is_no_profile(monkeypatch):
    import zarn.jurisdiction

    for name in list(sys.modules):
        if name.startswith("zarn.jurisdiction.profiles"):
            monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(zarn.jurisdiction, "__path__", [])
    with pytest.raises(ValueError) as info:
        RegimeBridge._load_profile("Not_Loaded_Yet")
    assert str(info.value) == not_found("Not_Loaded_Yet")
    assert info.value.__cause__.name == "zarn.jurisdiction.profiles"


def test_profile_files_are_loaded_from_disk(profile_dir, active):
    write_profile(profile_dir, "tmp_uk", (
        "from zarn.jurisdiction.regime_profile import RegimeProfile\n"
        "def get_profile():\n"
        "    return RegimeProfile(id='tmp_uk', version='1', disclosure_severities=('critical',),\n"
        "                         disclosure_deadline_days=3)\n"))
    active("TMP_UK")
    result = RegimeBridge.process(traced())
    assert result["regime_id"] == "tmp_uk" and result["disclosure_deadline_days"] == 3


@pytest.mark.parametrize("regime_id", [5, ["eu_ai_act"], b"eu_ai_act", True])
def test_an_active_id_that_is_not_text(active, regime_id):
    active(regime_id)
    with pytest.raises(TypeError, match="regime_id"):
        RegimeBridge.process(traced())
    with pytest.raises(TypeError, match="regime_id"):
        RegimeBridge._load_profile(regime_id)


@pytest.mark.parametrize("bad", [None, [], "trace", type("Sub", (dict,), {})()])
def test_trace_must_be_a_map(active, bad):
    active("eu_ai_act")
    with pytest.raises(TypeError, match="trace"):
        RegimeBridge.process(bad)


@pytest.mark.parametrize("where", ["get_profile", "context", "resolver", "content_hash"])
def test_host_failures_reach_the_caller(active, monkeypatch, where):
    class Boom(Exception):
        pass

    def boom(*args, **kwargs):
        raise Boom(where)

    if where == "get_profile":
        monkeypatch.setattr(eu_ai_act, "get_profile", boom)
    elif where == "context":
        monkeypatch.setattr(regime_bridge, "JurisdictionContext", boom)
    elif where == "resolver":
        monkeypatch.setattr(ObligationResolver, "resolve", boom)
    else:
        profile = types.SimpleNamespace(id="x", version="1", content_hash=boom,
                                        disclosure_severities=(), retention_days={}, default_retention_days=0,
                                        disclosure_deadline_days=0, notification_targets=(), article_bindings=())
        monkeypatch.setattr(eu_ai_act, "get_profile", lambda: profile)
    active("eu_ai_act")
    with pytest.raises(Boom, match=where):
        RegimeBridge.process(traced())


def test_a_missing_attribute_is_an_attribute_error(active, monkeypatch):
    monkeypatch.setattr(ObligationResolver, "resolve", lambda self, context: types.SimpleNamespace())
    active("eu_ai_act")
    with pytest.raises(AttributeError, match="disclosure_required"):
        RegimeBridge.process(traced())


def test_a_core_obligation_that_is_no_map(active):
    active("eu_ai_act")
    with pytest.raises(AttributeError):
        RegimeBridge.process({"core_obligation": ["severity"]})


def test_missing_host_service_fails_the_load(run_python):
    proc = run_python("""
        import sys
        sys.modules["zarn.jurisdiction.obligation_resolver"] = None
        try:
            import zarn_private.regime_bridge
        except ImportError as e:
            print("obligation_resolver" in str(e.__cause__))
        print("zarn.jurisdiction.jurisdiction_context" in sys.modules,
              "zarn.jurisdiction.regime_registry" in sys.modules)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["True", "True False"]
