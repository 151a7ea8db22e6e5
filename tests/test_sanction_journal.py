"""The enforcement journal.

Tests in this process make journals of their own (`SanctionJournal()`), whose
journal directory is "zarn_audit" in the test's working directory, and pin the
clock on the module. Loading, the process-wide instance and exit run in fresh
interpreters (`run_python`)."""

import calendar
import importlib
import inspect
import json
import os
import shutil
import textwrap
import threading
import time

import pytest

from journal_gate import Gate

# 2025-03-07 12:00:00 UTC
NOON = calendar.timegm((2025, 3, 7, 12, 0, 0))
DAY_FILE = "audit-2025-03-07.jsonl"


class Clock:
    def __init__(self, t):
        self.t = t

    def time(self):
        return self.t


GATE_LINE = b'{"gate": {"held": true}}\n'


@pytest.fixture
def sj(monkeypatch):
    # Loaded here, in the test's working directory, never in the repository.
    monkeypatch.delenv("ZARN_AUDIT_DIR", raising=False)
    module = importlib.import_module("zarn_private.sanction_journal")
    monkeypatch.setattr(module, "AUDIT_DIR", "zarn_audit")
    monkeypatch.setattr(module, "_time", Clock(NOON))
    return module


@pytest.fixture
def journal(sj):
    made = []

    def make():
        j = sj.SanctionJournal()
        made.append(j)
        return j

    yield make
    for j in made:
        j.shutdown()


@pytest.fixture
def held(journal):
    """A journal whose writer is held by a gate; `open()` lets it go on."""
    j = journal()
    gate = Gate()
    j.record({"gate": gate})
    assert gate.entered.wait(60)

    class Held:
        open = gate.opened.set

        def __getattr__(self, name):
            return getattr(j, name)

    yield Held()
    gate.opened.set()


def day_file(name=DAY_FILE, folder="zarn_audit"):
    return os.path.join(folder, name)


def read(name=DAY_FILE, folder="zarn_audit"):
    with open(day_file(name, folder), "rb") as f:
        return f.read()


def lines(name=DAY_FILE, folder="zarn_audit"):
    return [json.loads(line) for line in read(name, folder).splitlines()]


# ------------------------------------------------------------- the lines


def test_lines_in_the_default_json_form(journal):
    j = journal()
    j.record({"b": 1, "a": [1.5, None, True, False], "e": "\u00e9", "emoji": "\U0001F600", "n": 100.0,
              "big": 10**20, "f": 1.3, "nan": float("nan"), "inf": float("inf"), "ninf": float("-inf"),
              1: "one", None: "none", 2.5: "real", False: "false", "nested": {"x": [], "y": {}},
              "text": "quote \" backslash \\ tab \t nl \n ctl \x01"})
    j.record({"second": "line"})
    j.shutdown()
    data = read()
    assert data == (
        b'{"b": 1, "a": [1.5, null, true, false], "e": "\\u00e9", "emoji": "\\ud83d\\ude00", "n": 100.0, '
        b'"big": 100000000000000000000, "f": 1.3, "nan": NaN, "inf": Infinity, "ninf": -Infinity, '
        b'"1": "one", "null": "none", "2.5": "real", "false": "false", "nested": {"x": [], "y": {}}, '
        b'"text": "quote \\" backslash \\\\ tab \\t nl \\n ctl \\u0001"}\n'
        b'{"second": "line"}\n'
    )
    assert max(data) < 128
    assert os.listdir("zarn_audit") == [DAY_FILE]


def test_the_queued_map_itself_is_written(held):
    decision = {"decision": "block"}
    held.record(decision)
    decision["changed"] = "after record"
    held.open()
    held.shutdown()
    assert read() == GATE_LINE + b'{"decision": "block", "changed": "after record"}\n'


def test_order_of_lines_is_the_order_of_records(journal):
    j = journal()
    for i in range(500):
        j.record({"i": i})
    j.shutdown()
    assert lines() == [{"i": i} for i in range(500)]


def test_a_map_without_json_form_is_skipped_silently(journal, capfd):
    j = journal()
    j.record({"ok": 1})
    j.record({"bad": object()})
    j.record({"bad": {1, 2}})
    j.record({("tuple", "key"): 1})
    j.record({"big": 10**5000})
    j.record({"ok": 2})
    j.shutdown()
    assert read() == b'{"ok": 1}\n{"ok": 2}\n'
    assert capfd.readouterr() == ("", "")


def test_a_map_without_json_form_still_creates_the_day_file(journal):
    j = journal()
    j.record({"bad": object()})
    j.shutdown()
    assert read() == b""


@pytest.mark.parametrize("value", [[], None, "decision", 7, (("a", 1),),
                                   type("Decision", (dict,), {})(a=1)])
def test_record_refuses_anything_but_a_plain_map(held, value):
    with pytest.raises(TypeError, match="decision must be dict, not"):
        held.record(value)
    held.open()
    held.shutdown()
    assert read() == GATE_LINE  # nothing was queued


def test_record_arguments(journal):
    j = journal()
    assert j.record(decision={"by": "name"}) is None
    with pytest.raises(TypeError):
        j.record()
    with pytest.raises(TypeError):
        j.record({}, {})
    with pytest.raises(TypeError):
        j.record(map={})
    with pytest.raises(TypeError):
        j.record({}, decision={})
    j.shutdown()
    assert read() == b'{"by": "name"}\n'


@pytest.mark.parametrize("capacity", [3, None])
def test_full_queue_drops_the_new_map(sj, monkeypatch, journal, capacity):
    if capacity is not None:
        monkeypatch.setattr(sj, "MAX_QUEUE", capacity)
    capacity = sj.MAX_QUEUE
    j = journal()
    gate = Gate()
    j.record({"gate": gate})
    assert gate.entered.wait(60)  # taken by the writer: no longer queued
    for i in range(capacity):
        j.record({"i": i})
    assert j.record({"i": "dropped"}) is None
    gate.opened.set()
    j.shutdown()
    assert lines() == [{"gate": {"held": True}}] + [{"i": i} for i in range(capacity)]


def test_max_queue_is_ten_thousand(sj):
    assert sj.MAX_QUEUE == 10000


# ------------------------------------------------------------- files


def test_day_is_the_one_when_the_line_is_written(sj, monkeypatch, journal):
    clock = Clock(calendar.timegm((2025, 3, 6, 23, 59, 59)) + 0.5)
    monkeypatch.setattr(sj, "_time", clock)
    j = journal()
    gate = Gate()
    j.record({"gate": gate})
    assert gate.entered.wait(60)
    j.record({"recorded": "before midnight"})
    clock.t = calendar.timegm((2025, 3, 7, 0, 0, 0)) + 0.25
    j.record({"recorded": "after midnight"})
    gate.opened.set()
    j.shutdown()
    assert read("audit-2025-03-06.jsonl") == GATE_LINE
    assert read("audit-2025-03-07.jsonl") == b'{"recorded": "before midnight"}\n{"recorded": "after midnight"}\n'


def test_file_path_for_the_current_utc_date(sj, monkeypatch, journal, tmp_path):
    j = journal()
    assert j._file_path() == os.path.join("zarn_audit", DAY_FILE)
    monkeypatch.setattr(sj, "AUDIT_DIR", str(tmp_path / "elsewhere"))
    monkeypatch.setattr(sj, "_time", Clock(calendar.timegm((1999, 12, 31, 23, 59, 59))))
    assert j._file_path() == str(tmp_path / "elsewhere" / "audit-1999-12-31.jsonl")


def test_relative_directory_is_resolved_at_each_write(journal, tmp_path, monkeypatch):
    j = journal()  # made "zarn_audit" in the first working directory
    first = os.getcwd()
    other = tmp_path / "other"
    (other / "zarn_audit").mkdir(parents=True)
    monkeypatch.chdir(other)
    j.record({"where": "other"})
    j.shutdown()
    assert read() == b'{"where": "other"}\n'
    assert os.listdir(os.path.join(first, "zarn_audit")) == []


def test_directory_removed_after_load_is_not_made_again(journal, capfd):
    j = journal()
    shutil.rmtree("zarn_audit")
    j.record({"lost": 1})
    j.shutdown()
    assert not os.path.exists("zarn_audit")
    assert capfd.readouterr() == ("", "")


def test_ensure_dir(sj, monkeypatch, journal, tmp_path):
    j = journal()
    target = tmp_path / "a" / "b" / "c"
    monkeypatch.setattr(sj, "AUDIT_DIR", str(target))
    j._ensure_dir()
    assert target.is_dir()
    j._ensure_dir()  # present: nothing to do
    blocker = tmp_path / "file"
    blocker.write_text("x")
    monkeypatch.setattr(sj, "AUDIT_DIR", str(blocker))
    j._ensure_dir()  # something exists there: left alone
    assert blocker.read_text() == "x"
    monkeypatch.setattr(sj, "AUDIT_DIR", str(blocker / "sub"))
    with pytest.raises(NotADirectoryError):
        j._ensure_dir()


# ------------------------------------------------------------- shutdown


def test_shutdown_writes_what_came_before_and_drops_what_comes_after(held):
    for i in range(100):
        held.record({"i": i})
    stopper = threading.Thread(target=held.shutdown)
    stopper.start()
    deadline = time.monotonic() + 60
    while held._running and time.monotonic() < deadline:
        time.sleep(0.001)
    assert held._running is False
    assert held.record({"i": "after shutdown"}) is None
    held.open()
    stopper.join(60)
    assert not stopper.is_alive()
    assert lines() == [{"gate": {"held": True}}] + [{"i": i} for i in range(100)]


def test_shutdown_with_an_empty_queue_ends_the_writer(journal):
    j = journal()
    assert j._running is True
    assert j.shutdown() is None
    assert j._running is False
    j.record({"after": "shutdown"})
    j.shutdown()
    assert os.listdir("zarn_audit") == []


def test_shutdown_from_the_writer_itself(journal):
    j = journal()

    class StopsTheJournal(dict):
        def items(self):
            j.shutdown()
            return super().items()

    j.record({"first": 1})
    j.record({"stops": StopsTheJournal(now=True)})
    j.record({"queued": "before the stop"})
    j.shutdown()
    data = read()
    assert data.startswith(b'{"first": 1}\n{"stops": {"now": true}}\n')
    assert j._running is False
    j.record({"after": 1})
    assert read() == data


def test_an_error_that_is_no_exception_ends_the_writer(journal, capfd):
    j = journal()

    class Exits(dict):
        def items(self):
            raise SystemExit(3)

    j.record({"ok": 1})
    j.record({"exits": Exits(a=1)})
    deadline = time.monotonic() + 60
    while j._running and time.monotonic() < deadline:
        time.sleep(0.001)
    assert j._running is False
    j.record({"after": "the writer ended"})
    j.shutdown()
    assert read() == b'{"ok": 1}\n'
    assert capfd.readouterr() == ("", "")


# ------------------------------------------------------------- loading and exit

RUN = """
import json, os, sys, threading, time
from zarn_private.sanction_journal import sanction_journal, SanctionJournal
import zarn_private.sanction_journal as sj
"""


def run_ok(run_python, code, **kwargs):
    proc = run_python(RUN + textwrap.dedent(code), **kwargs)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    return proc.stdout


def journal_lines(folder):
    out = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            for line in f.read().splitlines():
                out.append(json.loads(line))
    return out


def test_loading_with_the_default_directory(run_python):
    proc = run_python("""
        import os
        os.environ.pop("ZARN_AUDIT_DIR", None)
        import zarn_private.sanction_journal as sj
        from zarn_private.sanction_journal import sanction_journal
        print(sj.AUDIT_DIR, sj.MAX_QUEUE, type(sanction_journal).__name__, sanction_journal._running)
        print(os.path.isdir("zarn_audit"))
        sanction_journal.record({"default": "dir"})
        sanction_journal.shutdown()
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout.splitlines() == ["zarn_audit 10000 SanctionJournal True", "True"]
    assert journal_lines("zarn_audit") == [{"default": "dir"}]


def test_directory_from_the_environment_is_made_at_load(run_python, tmp_path):
    target = tmp_path / "deep" / "journal"
    out = run_ok(run_python, """
        print(os.path.isdir(sj.AUDIT_DIR))
        os.environ["ZARN_AUDIT_DIR"] = "changed-after-load"
        print(sj.AUDIT_DIR == os.environ["ZARN_AUDIT_DIR"])
        sanction_journal.record({"to": "env dir"})
        sanction_journal.shutdown()
    """, env={"ZARN_AUDIT_DIR": str(target)})
    assert out.splitlines() == ["True", "False"]
    assert journal_lines(target) == [{"to": "env dir"}]
    assert not os.path.exists("changed-after-load") and not os.path.exists("zarn_audit")


def test_directory_that_is_a_file_fails_every_write_silently(run_python, tmp_path):
    target = tmp_path / "a-file"
    target.write_bytes(b"not a folder")
    run_ok(run_python, """
        for i in range(100):
            sanction_journal.record({"i": i})
        sanction_journal.shutdown()
    """, env={"ZARN_AUDIT_DIR": str(target)})
    assert target.read_bytes() == b"not a folder"


def test_directory_that_cannot_be_made_fails_the_import(run_python, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_bytes(b"")
    proc = run_python("import zarn_private.sanction_journal",
                      env={"ZARN_AUDIT_DIR": str(blocker / "journal")})
    assert proc.returncode != 0
    assert "NotADirectoryError" in proc.stderr


# The same gate in a fresh interpreter (its snippet imports threading).
GATE = "\n" + inspect.getsource(Gate) + "\n"


@pytest.mark.parametrize("hold", [False, True])
def test_exit_with_thousands_queued(run_python, tmp_path, hold):
    # Four threads record 10,000 decisions and the interpreter exits at once,
    # with the writer at work and thousands still queued. With `hold` the
    # writer is held until the last exit hook before the journal's own, so
    # that every one of them is still queued when that hook runs.
    folder = tmp_path / "journal"
    out = run_ok(run_python, GATE + textwrap.dedent(f"""
        import atexit
        hold = {hold}
        if hold:
            gate = Gate()
            sanction_journal.record({{"gate": gate}})
            gate.entered.wait()
        def produce(k):
            for i in range(2500):
                sanction_journal.record({{"thread": k, "i": i, "pad": "x" * 200}})
        threads = [threading.Thread(target=produce, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if hold:
            atexit.register(gate.opened.set)
        print("recorded")
    """), env={"ZARN_AUDIT_DIR": str(folder)})
    assert out == "recorded\n"
    written = journal_lines(folder)  # every line whole
    for k in range(4):
        mine = [d["i"] for d in written if d.get("thread") == k]
        assert mine == list(range(len(mine)))


def test_exit_while_the_writer_is_stuck_in_a_maps_own_code(run_python, tmp_path):
    # The writer never comes back from a map's JSON form: the exit hook gives
    # up on it after _EXIT_WAIT seconds and the interpreter ends around it.
    folder = tmp_path / "journal"
    out = run_ok(run_python, GATE + textwrap.dedent("""
        sj._EXIT_WAIT = 0.2
        gate = Gate()
        sanction_journal.record({"gate": gate})
        gate.entered.wait()
        for i in range(5000):
            sanction_journal.record({"i": i})
        print("recorded")
    """), env={"ZARN_AUDIT_DIR": str(folder)})
    assert out == "recorded\n"
    assert journal_lines(folder) == []


def test_exit_while_daemon_threads_record(run_python, tmp_path):
    folder = tmp_path / "journal"
    run_ok(run_python, """
        def produce(k):
            i = 0
            while True:
                sanction_journal.record({"thread": k, "i": i})
                i += 1
        for k in range(4):
            threading.Thread(target=produce, args=(k,), daemon=True).start()
        time.sleep(0.3)
    """, env={"ZARN_AUDIT_DIR": str(folder)})
    journal_lines(folder)


def test_shutdown_before_exit_writes_every_record(run_python, tmp_path):
    folder = tmp_path / "journal"
    out = run_ok(run_python, """
        def produce(k):
            for i in range(2500):
                sanction_journal.record({"thread": k, "i": i})
        threads = [threading.Thread(target=produce, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        sanction_journal.shutdown()
        sanction_journal.record({"after": "shutdown"})
    """, env={"ZARN_AUDIT_DIR": str(folder)})
    written = journal_lines(folder)
    assert len(written) == 10000
    for k in range(4):
        assert [d["i"] for d in written if d.get("thread") == k] == list(range(2500))


def test_exit_hook_of_the_host_may_still_record_and_shut_down(run_python, tmp_path):
    # Exit hooks registered after the journal loaded run before its own.
    folder = tmp_path / "journal"
    run_ok(run_python, """
        import atexit
        def last_words():
            sanction_journal.record({"at": "exit"})
            sanction_journal.shutdown()
        atexit.register(last_words)
        sanction_journal.record({"at": "run"})
    """, env={"ZARN_AUDIT_DIR": str(folder)})
    assert journal_lines(folder) == [{"at": "run"}, {"at": "exit"}]


def test_forked_child_journals_with_a_writer_of_its_own(run_python, tmp_path):
    # At the fork the parent's writer is held with 100 decisions queued: the
    # child leaves them to the parent and writes only its own.
    folder = tmp_path / "journal"
    out = run_ok(run_python, GATE + textwrap.dedent("""
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with the writer running
        gate = Gate()
        sanction_journal.record({"who": "parent", "gate": gate})
        gate.entered.wait()
        for i in range(100):
            sanction_journal.record({"who": "parent", "i": i})
        pid = os.fork()
        if pid == 0:
            sanction_journal.record({"who": "child"})
            sanction_journal.shutdown()
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        gate.opened.set()
        sanction_journal.record({"who": "parent", "when": "after fork"})
        sanction_journal.shutdown()
    """), env={"ZARN_AUDIT_DIR": str(folder)})
    assert out == "0\n"
    assert journal_lines(folder) == (
        [{"who": "child"}, {"who": "parent", "gate": {"held": True}}]
        + [{"who": "parent", "i": i} for i in range(100)]
        + [{"who": "parent", "when": "after fork"}])


def test_the_writer_is_a_named_native_thread(run_python, tmp_path):
    out = run_ok(run_python, """
        names = []
        for tid in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        print(names.count("zarn-journal"), threading.active_count())
        sanction_journal.shutdown()
        # The writer has ended when shutdown returns; the system lists an
        # ended thread a little longer (a joined thread is reaped after its
        # joiner wakes), so the listing is read until it is gone.
        import time
        for _ in range(500):
            names = []
            for tid in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{tid}/comm") as f:
                        names.append(f.read().strip())
                except FileNotFoundError:
                    pass
            if "zarn-journal" not in names:
                break
            time.sleep(0.01)
        print(names.count("zarn-journal"))
    """, env={"ZARN_AUDIT_DIR": str(tmp_path / "journal")})
    assert out.split() == ["1", "1", "0"]
