"""The pending-decision slot in the host's runtime cache."""

import threading

import pytest

from zarn.runtime import state_store as host_store
from zarn_private import pending_verdict_box as box

KEY = "pending_runtime_decision"


@pytest.fixture(autouse=True)
def fresh_store():
    host_store.reset()
    yield
    host_store.reset()


def cache():
    return host_store.state_store._runtime_cache


def test_binding_and_key():
    assert box.state_store is host_store.state_store
    assert box._KEY == KEY


def test_save_exists_peek_consume():
    assert box.exists() is False
    decision = {"decision": "reroute"}
    assert box.save(decision) is None
    assert box.exists() is True
    peeked = box.peek()
    assert peeked == {"decision": "reroute"}
    assert peeked is not decision and peeked is not cache()[KEY]
    stored = cache()[KEY]
    assert stored is not decision
    consumed = box.consume()
    assert consumed is stored  # the stored copy itself, now the caller's
    assert box.exists() is False
    assert KEY not in cache()
    assert box.consume() == {}


def test_empty_decision_is_pending():
    box.save({})
    assert box.exists() is True
    assert box.consume() == {}
    assert box.exists() is False


def test_later_save_replaces():
    a, b = {"decision": "observe"}, {"decision": "block", "reason": "r"}
    box.save(a)
    box.save(b)
    got = box.consume()
    assert got == b and got is not b
    assert list(got) == ["decision", "reason"]
    assert box.consume() == {}


def test_empty_slot_gives_new_maps_and_no_errors():
    first, second = box.peek(), box.peek()
    assert first == {} and first is not second
    first["x"] = 1
    assert box.peek() == {}
    assert box.consume() == {}
    box.clear()
    box.clear()
    assert box.exists() is False
    assert KEY not in cache()


def test_clear_removes():
    box.save({"decision": "reroute"})
    box.clear()
    assert box.exists() is False
    box.clear()


def test_top_level_copies_and_shared_nested_values():
    nested = {"provider": "openai"}
    route = ["a", "b"]
    decision = {"decision": "reroute", "target": nested, "route": route}
    box.save(decision)

    # Changing the caller's map at the top level: the slot keeps the saved value.
    decision["decision"] = "block"
    decision["added"] = True
    assert box.peek() == {"decision": "reroute", "target": {"provider": "openai"}, "route": ["a", "b"]}

    # Changing the peeked map at the top level: the slot is unchanged.
    peeked = box.peek()
    peeked["decision"] = "observe"
    del peeked["route"]
    assert box.peek()["decision"] == "reroute" and "route" in box.peek()

    # Nested values are shared on both sides.
    nested["provider"] = "anthropic"
    route.append("c")
    again = box.peek()
    assert again["target"] is nested and again["route"] is route
    assert again["target"] == {"provider": "anthropic"} and again["route"] == ["a", "b", "c"]
    again["target"]["model"] = "m"
    assert box.consume()["target"] == {"provider": "anthropic", "model": "m"}


def test_key_order_is_kept():
    box.save({"z": 1, "a": 2, "m": 3})
    assert list(box.peek()) == ["z", "a", "m"]
    assert list(box.consume()) == ["z", "a", "m"]


@pytest.mark.parametrize("value", [["decision"], None, "reroute", 3, type("Decision", (dict,), {})(decision="x")])
def test_save_refuses_anything_but_a_plain_map(value):
    box.save({"decision": "observe"})
    with pytest.raises(TypeError, match="decision must be dict"):
        box.save(value)
    assert box.consume() == {"decision": "observe"}


def test_save_by_name():
    box.save(decision={"decision": "observe"})
    assert box.peek() == {"decision": "observe"}


def test_other_keys_of_the_cache_are_untouched():
    cache()["routing_hysteresis"] = {"seg": 1}
    cache()["model_registry"] = {}
    box.save({"decision": "observe"})
    box.consume()
    box.clear()
    assert cache() == {"routing_hysteresis": {"seg": 1}, "model_registry": {}}


def test_replaced_cache_is_used_from_the_next_operation():
    box.save({"decision": "observe"})
    old = cache()
    host_store.state_store._runtime_cache = {}
    assert box.exists() is False
    assert box.peek() == {}
    box.save({"decision": "block"})
    assert cache() == {KEY: {"decision": "block"}}
    assert old == {KEY: {"decision": "observe"}}
    host_store.state_store._runtime_cache = old
    assert box.consume() == {"decision": "observe"}


def test_replaced_store_binding(monkeypatch):
    class Store:
        _runtime_cache = {KEY: {"decision": "elsewhere"}}

    monkeypatch.setattr(box, "state_store", Store())
    assert box.peek() == {"decision": "elsewhere"}
    assert KEY not in cache()


@pytest.mark.parametrize("stored, result", [
    (None, None),
    (type("Decision", (dict,), {})(decision="x"), {"decision": "x"}),
    (["reroute"], TypeError),
    ("reroute", TypeError),
])
def test_consume_of_something_another_writer_stored(stored, result):
    cache()[KEY] = stored
    if result is TypeError:
        with pytest.raises(TypeError, match="pending decision must be dict or None"):
            box.consume()
    else:
        got = box.consume()
        assert got == result and got is stored
    assert KEY not in cache()  # removed either way


def test_peek_of_something_another_writer_stored():
    cache()[KEY] = [("decision", "observe")]
    assert box.peek() == {"decision": "observe"}
    cache()[KEY] = None
    with pytest.raises(TypeError):
        box.peek()
    assert box.exists() is True


class RecordingCache(dict):
    """A host cache that is a mapping of its own kind: the slot must use its
    methods, not the plain dict underneath."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def __setitem__(self, key, value):
        self.calls.append(("set", key))
        super().__setitem__(key, value)

    def get(self, key, default=None):
        self.calls.append(("get", key, default))
        return super().get(key, default)

    def pop(self, key, default):
        self.calls.append(("pop", key, default))
        return super().pop(key, default)

    def __contains__(self, key):
        self.calls.append(("in", key))
        return super().__contains__(key)


def test_a_cache_of_another_kind_is_used_through_its_methods():
    store = RecordingCache()
    host_store.state_store._runtime_cache = store
    box.save({"decision": "observe"})
    assert box.exists() is True
    assert box.peek() == {"decision": "observe"}
    assert box.consume() == {"decision": "observe"}
    box.clear()
    assert store.calls == [("set", KEY), ("in", KEY), ("get", KEY, {}), ("pop", KEY, {}), ("pop", KEY, None)]


def test_errors_of_the_cache_reach_the_caller():
    class Broken(dict):
        def get(self, key, default=None):
            raise LookupError("cache down")

    host_store.state_store._runtime_cache = Broken()
    with pytest.raises(LookupError, match="cache down"):
        box.peek()


def test_two_threads_consume_one_decision():
    for _ in range(200):
        box.save({"decision": "reroute"})
        got = []
        start = threading.Barrier(2)

        def take():
            start.wait()
            got.append(box.consume())

        threads = [threading.Thread(target=take) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(got, key=len) == [{}, {"decision": "reroute"}]


def test_loading_needs_the_host_store(run_python, tmp_path):
    host = tmp_path / "fakehost"
    (host / "zarn" / "runtime").mkdir(parents=True)
    (host / "zarn" / "__init__.py").write_text("")
    (host / "zarn" / "runtime" / "__init__.py").write_text("")
    (host / "zarn" / "runtime" / "state_store.py").write_text("GLOBAL_RUNTIME_CACHE = {}\n")
    proc = run_python("import zarn_private.pending_verdict_box", env={"PYTHONPATH": str(host)})
    assert proc.returncode != 0
    assert "ImportError" in proc.stderr and "state_store" in proc.stderr
