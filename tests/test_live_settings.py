import math
import threading
import time
import types
from decimal import Decimal

import pytest

from zarn_private import live_settings as live_settings_module
from zarn_private.live_settings import LiveSettings, LiveSettingsManager, live_settings

DEFAULTS = {"version": 1, "baseline_window": 200, "active_window": 50, "drift_threshold": 1.5}


def exact(value):
    """A value with its type, so that 1 and 1.0 and True stay apart."""
    return (type(value), value)


def assert_export(manager, expected):
    got = manager.export()
    assert list(got) == ["version", "baseline_window", "active_window", "drift_threshold"]
    assert {k: exact(v) for k, v in got.items()} == {k: exact(v) for k, v in expected.items()}


def test_module_holds_one_manager_with_defaults(run_python):
    assert isinstance(live_settings, LiveSettingsManager)
    assert live_settings_module.live_settings is live_settings
    proc = run_python(
        """
        from zarn_private.live_settings import live_settings
        print(live_settings.export())
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(DEFAULTS)
    assert proc.stderr == ""


def test_fresh_manager_and_settings_defaults():
    manager = LiveSettingsManager()
    assert_export(manager, DEFAULTS)
    s = LiveSettings()
    assert (s.version, s.baseline_window, s.active_window, s.drift_threshold) == (1, 200, 50, 1.5)
    assert type(s.drift_threshold) is float


@pytest.mark.parametrize(
    "data, changes",
    [
        ({}, {}),
        ({"version": 10}, {}),
        ({"active_window": 75}, {"active_window": 75}),
        ({"baseline_window": 300.9}, {"baseline_window": 300}),
        ({"baseline_window": -300.9}, {"baseline_window": -300}),
        ({"baseline_window": True}, {"baseline_window": 1}),
        ({"active_window": False}, {"active_window": 0}),
        ({"active_window": -5}, {"active_window": -5}),
        ({"baseline_window": 10**30}, {"baseline_window": 10**30}),
        ({"baseline_window": Decimal("12.7")}, {"baseline_window": 12}),
        ({"drift_threshold": 2}, {"drift_threshold": 2.0}),
        ({"drift_threshold": True}, {"drift_threshold": 1.0}),
        ({"drift_threshold": 0}, {"drift_threshold": 0.0}),
        ({"drift_threshold": 2.25, "unknown": "ignored"}, {"drift_threshold": 2.25}),
        (types.MappingProxyType({"active_window": 7}), {"active_window": 7}),
    ],
)
def test_update_raises_version_by_one_and_converts(data, changes):
    manager = LiveSettingsManager()
    manager.update(data)
    assert_export(manager, {**DEFAULTS, "version": 2, **changes})
    manager.update({})
    assert_export(manager, {**DEFAULTS, "version": 3, **changes})


@pytest.mark.parametrize(
    "data, error, message",
    [
        ({"baseline_window": "300"}, TypeError,
         "Argument 'baseline_window' has incorrect type (expected int, got str)"),
        ({"baseline_window": None}, TypeError,
         "Argument 'baseline_window' has incorrect type (expected int, got NoneType)"),
        ({"active_window": {}}, TypeError,
         "Argument 'active_window' has incorrect type (expected int, got dict)"),
        ({"active_window": [50]}, TypeError,
         "Argument 'active_window' has incorrect type (expected int, got list)"),
        ({"drift_threshold": "1.5"}, TypeError,
         "Argument 'drift_threshold' has incorrect type (expected float, got str)"),
        ({"drift_threshold": None}, TypeError,
         "Argument 'drift_threshold' has incorrect type (expected float, got NoneType)"),
        ({"baseline_window": math.nan}, ValueError, None),
        ({"baseline_window": math.inf}, OverflowError, None),
        # The windows are converted before the threshold: the first failure wins.
        ({"drift_threshold": "x", "active_window": "y"}, TypeError,
         "Argument 'active_window' has incorrect type (expected int, got str)"),
    ],
)
def test_failed_update_changes_nothing(data, error, message):
    manager = LiveSettingsManager()
    manager.update({"active_window": 60})
    before = manager.get()
    with pytest.raises(error) as info:
        manager.update(data)
    if message is not None:
        assert str(info.value) == message
    assert manager.get() is before
    assert_export(manager, {**DEFAULTS, "version": 2, "active_window": 60})
    manager.update({})  # the lock was released
    assert manager.export()["version"] == 3


@pytest.mark.parametrize("data, kind", [(None, "NoneType"), ([("version", 2)], "list"), ("{}", "str")])
@pytest.mark.parametrize("operation", ["update", "load"])
def test_data_that_is_not_a_map_is_a_type_error(operation, data, kind):
    manager = LiveSettingsManager()
    before = manager.get()
    with pytest.raises(TypeError) as info:
        getattr(manager, operation)(data)
    assert str(info.value) == f"Argument 'data' has incorrect type (expected dict, got {kind})"
    assert manager.get() is before


def test_load_takes_defaults_and_the_given_version():
    manager = LiveSettingsManager()
    for _ in range(3):
        manager.update({"baseline_window": 10, "drift_threshold": 3})
    manager.load({})
    assert_export(manager, DEFAULTS)

    manager.load({"version": 7, "active_window": 20, "other": 1})
    assert_export(manager, {**DEFAULTS, "version": 7, "active_window": 20})
    manager.update({})
    assert manager.export()["version"] == 8

    manager.load({"version": 3.9})  # the version may go down, and is converted like the windows
    assert_export(manager, {**DEFAULTS, "version": 3})


def test_failed_load_changes_nothing():
    manager = LiveSettingsManager()
    manager.update({"active_window": 75})
    before = manager.get()
    with pytest.raises(TypeError, match=r"^Argument 'version' has incorrect type \(expected int, got NoneType\)$"):
        manager.load({"version": None, "active_window": 1})
    assert manager.get() is before


def test_an_object_taken_before_an_update_keeps_its_values():
    manager = LiveSettingsManager()
    old = manager.get()
    assert manager.get() is old
    manager.update({"active_window": 75})
    new = manager.get()
    assert new is not old
    assert (old.version, old.active_window) == (1, 50)
    assert (new.version, new.active_window) == (2, 75)
    assert manager._live_settings is new


def test_settings_are_a_closed_record_that_never_changes():
    s = LiveSettings(3, 10.5, True, 2)
    assert (exact(s.version), exact(s.baseline_window), exact(s.active_window), exact(s.drift_threshold)) == (
        exact(3), exact(10), exact(1), exact(2.0))
    assert repr(s) == "LiveSettings(version=3, baseline_window=10, active_window=1, drift_threshold=2.0)"
    with pytest.raises(AttributeError):
        s.version = 4
    with pytest.raises(AttributeError):
        s.extra = 1
    assert s.version == 3


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"version": "1"}, "Argument 'version' has incorrect type (expected int, got str)"),
        ({"baseline_window": None, "version": "1"},
         "Argument 'version' has incorrect type (expected int, got str)"),
        ({"active_window": 1j}, "Argument 'active_window' has incorrect type (expected int, got complex)"),
        ({"drift_threshold": b"1"}, "Argument 'drift_threshold' has incorrect type (expected float, got bytes)"),
    ],
)
def test_settings_construction_type_errors(kwargs, message):
    with pytest.raises(TypeError) as info:
        LiveSettings(**kwargs)
    assert str(info.value) == message


class SlowInt:
    """An integer whose conversion lets other threads run in the middle of an update."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        time.sleep(0.0002)
        return self.value


def test_concurrent_updates_each_raise_the_version_by_one():
    manager = LiveSettingsManager()
    threads, per_thread = 8, 100
    seen = [[] for _ in range(threads)]

    def work(i):
        for n in range(per_thread):
            manager.update({"active_window": SlowInt(n)})
            seen[i].append(manager.export()["version"])

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert manager.export()["version"] == 1 + threads * per_thread
    for versions in seen:
        assert versions == sorted(versions)
