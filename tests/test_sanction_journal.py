"""The enforcement journal.

Tests in this process make journals of their own (`SanctionJournal()`), whose
journal directory is "zarn_audit" in the test's working directory, and pin the
clock on the module. Loading, the process-wide instance and exit run in fresh
interpreters (`run_python`)."""

import calendar
import fcntl
import gc
import importlib
import inspect
import json
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from journal_gate import Gate
from waiting import wait_until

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


@pytest.fixture
def pipe():
    """A named pipe where the day's file goes, as a host streaming its journal
    into a collector would put it."""
    os.makedirs("zarn_audit", exist_ok=True)
    os.mkfifo(day_file())
    return day_file()


class PipeReader:
    """A collector at the named pipe: it opens the read end once (without
    waiting for a writer) and reads until `want` lines have come, `chunk`
    bytes at a time with a `pause` after each read. The writer closes the
    pipe after every line, so a read between two lines finds no writer; the
    next line still comes through the same read end."""

    def __init__(self, path, want, chunk=1 << 16, pause=0.0):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.buffer = fcntl.fcntl(self.fd, fcntl.F_GETPIPE_SZ)
        self.want, self.chunk, self.pause = want, chunk, pause
        self.data = bytearray()
        self.newlines = 0
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read_once(self):
        try:
            return os.read(self.fd, self.chunk)
        except BlockingIOError:  # a writer, no data yet
            return b""

    def _read(self):
        give_up = time.monotonic() + 120  # a guard against a hang, not a measure
        while self.newlines < self.want and time.monotonic() < give_up:
            chunk = self._read_once()
            if not chunk:
                time.sleep(0.001)
                continue
            self.data += chunk
            self.newlines += chunk.count(b"\n")
            if self.pause:
                time.sleep(self.pause)

    def lines(self):
        """The raw lines read, each with its newline (a cut line shows as a
        line that does not parse, or as two lines glued together)."""
        self.thread.join()
        return bytes(self.data).splitlines(keepends=True)

    def rest(self):
        """Whatever the pipe still holds once the writer has closed it, and
        the read end closed."""
        self.thread.join()
        rest = bytearray()
        while chunk := self._read_once():
            rest += chunk
        os.close(self.fd)
        return bytes(rest)


def line_of(decision):
    return json.dumps(decision).encode() + b"\n"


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


# ------------------------------------------------------------- the fields


def test_the_three_fields(sj, journal):
    j = journal()
    queue, worker = j._queue, j._worker
    assert j._queue is queue and j._worker is worker and j._running is True
    assert (queue.qsize(), queue.empty(), queue.full(), queue.maxsize) == (0, True, False, sj.MAX_QUEUE)
    assert (worker.name, worker.daemon, worker.is_alive()) == ("zarn-journal", True, True)
    assert worker.join(0) is None and worker.join(timeout=0.01) is None
    assert worker.is_alive()  # a join that times out leaves the writer running
    j.shutdown()
    assert j._running is False and worker.is_alive() is False
    assert worker.join() is None and worker.join(1) is None
    # Exactly three fields: nothing else can be set on a journal, and the
    # queue and the thread are not made by hand.
    with pytest.raises(AttributeError):
        j.extra = 1
    for field in ("_queue", "_worker", "_running"):
        with pytest.raises(AttributeError):
            setattr(j, field, None)
    for kind in (type(queue), type(worker)):
        with pytest.raises(TypeError):
            kind()


def test_the_queue_counts_the_maps_the_writer_has_not_taken(sj, monkeypatch, journal):
    monkeypatch.setattr(sj, "MAX_QUEUE", 5)
    j = journal()
    queue = j._queue
    gate = Gate()
    j.record({"gate": gate})
    assert gate.entered.wait(60)
    assert (queue.qsize(), queue.empty(), queue.maxsize) == (0, True, 5)  # taken: no longer counted
    for i in range(5):
        j.record({"i": i})
        assert queue.qsize() == i + 1
    assert queue.full() and not queue.empty()
    j.record({"i": "dropped"})
    assert queue.qsize() == 5
    gate.opened.set()
    j.shutdown()
    assert (queue.qsize(), queue.empty(), queue.full()) == (0, True, False)
    assert lines() == [{"gate": {"held": True}}] + [{"i": i} for i in range(5)]


def test_the_fields_outlive_the_journal(sj):
    j = sj.SanctionJournal()
    j.record({"i": 1})
    queue, worker = j._queue, j._worker
    j.shutdown()
    del j
    gc.collect()
    assert (queue.qsize(), queue.maxsize, worker.is_alive(), worker.join(0)) == (0, sj.MAX_QUEUE, False, None)
    assert lines() == [{"i": 1}]


def test_join_waits_until_the_writer_has_ended(held):
    worker = held._worker
    assert worker.join(0.05) is None and worker.join(-1) is None
    assert worker.is_alive()  # held by the gate: the joins gave up
    joined = threading.Event()

    def join():
        worker.join()
        joined.set()

    waiter = threading.Thread(target=join)
    waiter.start()
    held.record({"after": "the gate"})
    stopper = threading.Thread(target=held.shutdown)
    stopper.start()
    wait_until(lambda: held._running is False, "the shutdown")
    assert not joined.is_set()
    held.open()
    stopper.join(60)
    waiter.join(60)
    assert joined.is_set() and not worker.is_alive()
    assert read() == GATE_LINE + b'{"after": "the gate"}\n'


@pytest.mark.parametrize("timeout, error", [("1", TypeError), ([1], TypeError), (float("nan"), ValueError)])
def test_join_time_out_must_be_a_number(journal, timeout, error):
    with pytest.raises(error):
        journal()._worker.join(timeout)


def test_the_writer_cannot_join_itself(journal):
    j = journal()
    seen = []

    class JoinsItsWriter(dict):
        def items(self):
            try:
                j._worker.join()
            except RuntimeError as e:
                seen.append(str(e))
            return super().items()

    j.record({"joins": JoinsItsWriter(a=1)})
    j.shutdown()
    assert seen == ["cannot join current thread"]
    assert lines() == [{"joins": {"a": 1}}]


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


# ------------------------------------------------------------- a named pipe at the day's file


@pytest.mark.parametrize("capacity", [3, None])
def test_a_pipe_holds_the_writer_until_its_reader_comes(sj, monkeypatch, journal, pipe, capacity):
    # While nobody reads, the writer waits in the pipe's open with the first
    # map taken; record fills the queue up to its bound and drops beyond it.
    # Once the reader comes, every map accepted reaches it, whole and in order.
    if capacity is not None:
        monkeypatch.setattr(sj, "MAX_QUEUE", capacity)
    capacity = sj.MAX_QUEUE
    j = journal()
    j.record({"first": True})
    wait_until(lambda: j._queue.empty(), "the writer to take the first map")
    queued = [{"i": i} for i in range(capacity)]
    for d in queued:
        j.record(d)
    j.record({"i": "dropped"})
    assert j._queue.full() and j._worker.is_alive()
    queued[-1]["changed"] = "while queued"  # still the caller's live map
    reader = PipeReader(pipe, want=1 + capacity)
    assert reader.lines() == [line_of({"first": True})] + [line_of(d) for d in queued]
    j.shutdown()
    assert reader.rest() == b""


def test_lines_larger_than_the_pipe_buffer_reach_a_slow_reader_whole(journal, pipe):
    reader = PipeReader(pipe, want=6, chunk=4096, pause=0.0002)
    # Each line three to four times what the pipe holds: every write of one
    # is taken in parts while the reader drains the pipe.
    size = 3 * reader.buffer
    decisions = [{"i": i, "pad": chr(ord("a") + i) * (size + i * 9000), "e": "\u00e9"} for i in range(6)]
    j = journal()
    for d in decisions:
        j.record(d)
    assert reader.lines() == [line_of(d) for d in decisions]
    j.shutdown()
    assert reader.rest() == b""


def test_shutdown_while_a_pipe_holds_the_writer(sj, monkeypatch, journal, pipe):
    # shutdown returns after its bound though the writer is still held; once
    # the reader comes, every map recorded before shutdown is written, then
    # the writer ends, and nothing recorded after shutdown is.
    monkeypatch.setattr(sj, "_SHUTDOWN_WAIT", 0.2)
    j = journal()
    before = [{"before": i} for i in range(50)]
    for d in before:
        j.record(d)
    wait_until(lambda: j._queue.qsize() < len(before), "the writer to take a batch")
    for _ in range(2):  # a second shutdown is as harmless
        stopper = threading.Thread(target=j.shutdown)
        stopper.start()
        stopper.join(60)
        assert not stopper.is_alive()
        assert j._running is False and j._worker.is_alive()
    j.record({"after": "shutdown"})
    assert j._queue.qsize() < len(before)
    reader = PipeReader(pipe, want=len(before))
    assert reader.lines() == [line_of(d) for d in before]
    j._worker.join(60)
    assert not j._worker.is_alive()
    assert reader.rest() == b""
    j.shutdown()


def pipe_open_here(path):
    """This process has the named pipe at `path` open."""
    target = os.path.realpath(path)
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                return True
        except OSError:  # closed meanwhile
            pass
    return False


def test_a_reader_that_leaves_mid_line_keeps_what_it_took(journal, pipe):
    # The reader leaves in the middle of a line four times what the pipe
    # holds: the writer gives that line up (what was read stays read, the
    # rest goes nowhere), and the next reader gets the next lines, the first
    # from its first byte.
    leaver = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    cut = {"cut": "c" * (4 * fcntl.fcntl(leaver, fcntl.F_GETPIPE_SZ))}
    after = [{"i": i} for i in range(3)]
    j = journal()
    for d in [cut] + after:
        j.record(d)
    taken = bytearray()

    def read_some():
        try:
            taken.extend(os.read(leaver, 4096))
        except BlockingIOError:
            pass
        return len(taken) >= 4096

    wait_until(read_some, "the first part of the line")
    os.close(leaver)
    wait_until(lambda: not pipe_open_here(pipe), "the writer to give the cut line up")
    reader = PipeReader(pipe, want=len(after))
    assert reader.lines() == [line_of(d) for d in after]
    j.shutdown()
    assert reader.rest() == b""
    assert line_of(cut).startswith(bytes(taken))


# ------------------------------------------------------------- a file that takes only part of a line
#
# A line reaches a regular file whole or leaves no byte of itself there: when
# the file takes only part of it (full file system, file-size limit) the part
# is cut off again and the line is lost, as on any failed write. The journals
# of several processes take the file's advisory lock around the lines of each
# batch, so none appends behind a part that is about to be cut off.


def decision(who, i):
    return {"who": who, "i": i, "pad": "x" * 1400, "e": "\u00e9"}


# Marks by which the processes of a test wait for each other: empty files in
# the folder that the environment variable MARKS names.
MARKING = """
import os, time
MARKS = os.environ.get("MARKS", "")

def mark(name):
    open(os.path.join(MARKS, name), "w").close()

def wait_for(name):
    give_up = time.monotonic() + 60  # a guard against a hang, not a measure
    while not os.path.exists(os.path.join(MARKS, name)):
        assert time.monotonic() < give_up, "gave up waiting for " + name
        time.sleep(0.001)
"""

# What the interpreters that journal here share: the clock pinned at NOON (the
# day's file is the same whatever the hour) and the decisions.
JOURNALLING = MARKING + f"""
import resource, signal, subprocess, sys
import zarn_private.sanction_journal as sj
from zarn_private.sanction_journal import SanctionJournal, sanction_journal

class Clock:
    def time(self):
        return {NOON}

sj._time = Clock()
DAY_FILE = sanction_journal._file_path()

{inspect.getsource(decision)}

def journal(who, first, count, into=None):
    j = into or SanctionJournal()
    for i in range(first, first + count):
        j.record(decision(who, i))
    j.shutdown()
"""

LIMIT = 30000
PAGE = os.sysconf("SC_PAGE_SIZE")

# How the day's file runs out of room, and how room comes back: the room it
# has (bytes), code run before the first decisions, and code run after them.
FULL = {
    "file-size limit": (LIMIT, f"""
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        room = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({LIMIT}, room[1]))
    """, """
        resource.setrlimit(resource.RLIMIT_FSIZE, room)
    """),
    # 16 pages, 4 of them taken by another file that is removed afterwards.
    "small memory file system": (12 * PAGE, f"""
        filler = os.path.join(sj.AUDIT_DIR, "filler")
        with open(filler, "wb") as f:
            f.write(bytes({4 * PAGE}))
    """, """
        os.remove(filler)
    """),
}

# Who journals once room is back.
AFTER = {
    "the same process": 'journal("after", 0, 3)',
    "another process": 'subprocess.run([sys.executable, "-c", JOURNALLING + \'journal("after", 0, 3)\'], check=True)',
}

# Mounts a memory file system of 16 pages at "$0" and runs the rest of the
# command line there, in a mount namespace of its own (gone with it).
MOUNT = f'mount -t tmpfs -o size={16 * PAGE} zarn-test "$0" && exec "$@"'


@pytest.fixture
def small_fs(tmp_path):
    """The folder where the interpreters of `in_small_fs(code)` find a
    memory file system of 16 pages; the test is skipped where this machine
    lets no test mount one."""
    folder = tmp_path / "small"
    folder.mkdir()
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not available")
    probe = subprocess.run(["unshare", "-rm", "sh", "-c", MOUNT, str(folder), "true"],
                           capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip(f"no memory file system can be mounted here: {probe.stderr.strip()}")
    return folder


def in_small_fs(folder, code):
    """A snippet for `run_python` that runs `code` in an interpreter of a
    mount namespace of its own, where `folder` is a memory file system."""
    return f"""
        import os, sys
        os.execvp("unshare", ["unshare", "-rm", "sh", "-c", {MOUNT!r}, {str(folder)!r},
                              sys.executable, "-c", {code!r}])
    """


@pytest.mark.parametrize("after", list(AFTER))
@pytest.mark.parametrize("full", list(FULL))
def test_a_line_the_file_takes_only_in_part_leaves_nothing(request, run_python, tmp_path, full, after):
    # Decisions run the file out of room, one line is taken only in part;
    # then room comes back and three more decisions come. Every line is whole:
    # the first decisions up to the one that did not fit, then the three.
    room, fill, free = FULL[full]
    count = room // len(line_of(decision("before", 0))) + 10
    code = (JOURNALLING + f"JOURNALLING = {JOURNALLING!r}\n" + textwrap.dedent(fill)
            + f'journal("before", 0, {count}, into=sanction_journal)\n' + textwrap.dedent(free)
            + AFTER[after] + "\nsys.stdout.write(open(DAY_FILE).read())\n")
    if full == "small memory file system":
        folder = request.getfixturevalue("small_fs")
        code = in_small_fs(folder, code)
    else:
        folder = tmp_path / "journal"
    proc = run_python(code, env={"ZARN_AUDIT_DIR": str(folder)})
    assert (proc.returncode, proc.stderr) == (0, "")
    written = [json.loads(line) for line in proc.stdout.splitlines()]
    fitted = len(written) - 3
    assert 0 < fitted < count
    assert written == [decision("before", i) for i in range(fitted)] + [decision("after", i) for i in range(3)]
    # Only the line that did not fit is missing: every later one was as long.
    size = sum(len(line_of(d)) for d in written[:fitted])
    assert size <= room < size + len(line_of(decision("before", fitted)))


def test_a_process_appending_while_another_hits_the_limit_loses_nothing(run_python, tmp_path):
    # The day's file stops 100 bytes short of process a's file-size limit,
    # and a's first line crosses the limit (the file takes a part of it).
    # Then b (no limit) appends 500 lines while a journals on with its limit
    # kept 100 bytes above the file's size, so that each of its lines crosses
    # the limit too. b's lines are all there, whole and in order; a left no
    # byte.
    folder, marks = tmp_path / "journal", tmp_path / "marks"
    folder.mkdir()
    marks.mkdir()
    filler = {"filler": "f" * (LIMIT - 100 - len(line_of({"filler": ""})))}
    (folder / DAY_FILE).write_bytes(line_of(filler))
    a = JOURNALLING + textwrap.dedent(f"""
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
        resource.setrlimit(resource.RLIMIT_FSIZE, ({LIMIT}, hard))
        journal("a", 0, 1)
        mark("cut")
        wait_for("go")
        j, i, give_up = SanctionJournal(), 1, time.monotonic() + 60
        while not os.path.exists(os.path.join(MARKS, "done")) and time.monotonic() < give_up:
            resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(DAY_FILE) + 100, hard))
            j.record(decision("a", i))
            i += 1
        j.shutdown()
    """)
    b = JOURNALLING + textwrap.dedent("""
        wait_for("cut")
        mark("go")
        journal("b", 0, 500)
        mark("done")
    """)
    env = {"ZARN_AUDIT_DIR": str(folder), "MARKS": str(marks)}
    with ThreadPoolExecutor(2) as pool:
        procs = list(pool.map(lambda code: run_python(code, env=env), [a, b]))
    assert [(p.returncode, p.stderr) for p in procs] == [(0, "")] * 2
    assert lines(folder=folder) == [filler] + [decision("b", i) for i in range(500)]


def test_a_line_cut_inside_a_batch_is_the_only_one_lost(run_python, tmp_path):
    # One batch of five lines, the file 100 bytes short of its size limit: the
    # first two fit, the long third crosses the limit (the file takes a part
    # of it, cut off again), the short fourth and fifth fit after the second.
    folder = tmp_path / "journal"
    short = [{"s": i} for i in range(4)]
    long = {"long": "x" * 1000}
    code = JOURNALLING + "import threading\n" + GATE + textwrap.dedent(f"""
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        j = SanctionJournal()
        gate = Gate()
        j.record({{"gate": gate}})
        gate.entered.wait()
        for d in {short[:2] + [long] + short[2:]!r}:
            j.record(d)  # taken together once the gate opens
        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
        resource.setrlimit(resource.RLIMIT_FSIZE, ({len(GATE_LINE) + 100}, hard))
        gate.opened.set()
        j.shutdown()
    """)
    proc = run_python(code, env={"ZARN_AUDIT_DIR": str(folder)})
    assert (proc.returncode, proc.stderr) == (0, "")
    assert read(folder=folder) == GATE_LINE + b"".join(line_of(d) for d in short)


def test_eight_processes_journalling_into_one_day_file_keep_every_line_whole(run_python, tmp_path):
    # Eight processes, two journals each, start together; lines of many
    # lengths (up to 200 kB), and maps without a JSON form among them.
    folder, marks = tmp_path / "journal", tmp_path / "marks"
    marks.mkdir()
    count = 1500
    code = JOURNALLING + textwrap.dedent(f"""
        who = os.environ["WHO"]
        journals = [sanction_journal, SanctionJournal()]
        mark("ready" + who)
        wait_for("go")
        for i in range({count}):
            j = journals[i % 2]
            if i % 97 == 5:
                j.record({{"who": who, "no json form": object()}})
            j.record({{"who": who, "i": i, "pad": "p" * (i * 7919 % 4000 if i % 300 else 200_000)}})
        for j in journals:
            j.shutdown()
    """)
    env = {"ZARN_AUDIT_DIR": str(folder), "MARKS": str(marks)}
    with ThreadPoolExecutor(8) as pool:
        runs = [pool.submit(run_python, code, env=dict(env, WHO=str(w))) for w in range(8)]
        wait_until(lambda: all((marks / f"ready{w}").exists() for w in range(8)), "the journals to load")
        (marks / "go").touch()
        procs = [r.result() for r in runs]
    assert [(p.returncode, p.stderr) for p in procs] == [(0, "")] * 8
    raw = read(folder=folder)
    assert raw.endswith(b"\n")
    written = [json.loads(line) for line in raw.split(b"\n")[:-1]]  # every line parses: none cut or mixed
    for w in range(8):
        mine = [d for d in written if d["who"] == str(w)]
        for parity in (0, 1):  # each journal's lines in its own order
            assert [d["i"] for d in mine if d["i"] % 2 == parity] == list(range(parity, count, 2))
        assert all(d["pad"] == "p" * (d["i"] * 7919 % 4000 if d["i"] % 300 else 200_000) for d in mine)


# Another program appending to the file that the environment variable
# APPEND_TO names: it takes the file's lock, appends a line, marks "locked"
# and lets go of the lock once "release" is marked.
LOCK_HOLDER = MARKING + """
import fcntl
fd = os.open(os.environ["APPEND_TO"], os.O_WRONLY | os.O_APPEND)
fcntl.lockf(fd, fcntl.LOCK_EX)
os.write(fd, b'{"tool": "line"}\\n')
mark("locked")
wait_for("release")
os.close(fd)
"""


def lock_waiters(path):
    """The requests waiting for a lock on the file at `path`, as (kind, pid):
    ("POSIX", pid) for a process's classic lock, ("OFDLCK", -1) for a lock of
    an open file (the journal's, where the system has them)."""
    st = os.stat(path)
    file_id = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    waiting = []
    with open("/proc/locks") as f:
        for entry in f:
            fields = entry.split()  # n: [->] KIND ADVISORY WRITE pid dev:inode start end
            if fields[1] == "->" and fields[6] == file_id:
                waiting.append((fields[2], int(fields[5])))
    return waiting


def writer_waits_for_the_lock(path):
    """The journal's writer (the only one that may wait here) waits for the
    lock on the file at `path`."""
    return lock_waiters(path) in ([("OFDLCK", -1)], [("POSIX", os.getpid())])


def test_a_tool_holding_the_day_files_lock_holds_the_writer(journal, run_python, tmp_path):
    # Another program appends in step with the journal by taking the same
    # lock: the system's advisory write lock on the file (fcntl, lockf).
    j = journal()
    path = day_file()
    open(path, "wb").close()
    marks = tmp_path / "marks"
    marks.mkdir()
    env = {"APPEND_TO": os.path.abspath(path), "MARKS": str(marks)}
    with ThreadPoolExecutor(1) as pool:
        holder = pool.submit(run_python, LOCK_HOLDER, env=env)
        try:
            wait_until(lambda: (marks / "locked").exists(), "the tool to take the lock")
            j.record({"journal": "line"})
            wait_until(lambda: writer_waits_for_the_lock(path), "the writer to wait for the lock")
            assert read() == b'{"tool": "line"}\n'
        finally:
            (marks / "release").touch()
        assert holder.result().returncode == 0
    j.shutdown()
    assert read() == b'{"tool": "line"}\n{"journal": "line"}\n'


# What another process finds when it tries to take the lock on the file at
# argv[1] at once.
TRY_LOCK = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_WRONLY)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("taken")
except OSError:
    print("held")
"""

# How the host locks the day file in the journal's own process, with the
# classic lock (fcntl, lockf) of the process: (kind, length, start) over the
# whole file, a range past its end, or shared.
HOST_LOCKS = {
    "whole file": (fcntl.LOCK_EX, 0, 0),
    "a range past the end": (fcntl.LOCK_EX, 10, 1 << 20),
    "shared": (fcntl.LOCK_SH, 0, 0),
}


@pytest.mark.parametrize("how", list(HOST_LOCKS))
def test_the_hosts_own_lock_holds_the_writer_and_stays_the_hosts(journal, how):
    kind, length, start = HOST_LOCKS[how]
    j = journal()
    path = day_file()
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_APPEND)

    def other():
        proc = subprocess.run([sys.executable, "-c", TRY_LOCK, path], capture_output=True, text=True, timeout=60)
        assert proc.stderr == ""
        return proc.stdout.strip()

    def content():
        # Read through the host's own descriptor: closing any other one in
        # this process would let go of the host's lock.
        return os.pread(fd, 1 << 16, 0)

    def host_lock():
        fcntl.lockf(fd, kind, length, start)

    def host_unlock():
        fcntl.lockf(fd, fcntl.LOCK_UN, length, start)

    try:
        host_lock()
        j.record({"journal": "line"})
        wait_until(lambda: writer_waits_for_the_lock(path) or content() != b"", "the writer to wait or write")
        assert content() == b""  # held off
        assert other() == "held"
        # The host lets go and takes its lock again at once: whether it comes
        # before the writer or just after its line, the lock is the host's.
        host_unlock()
        host_lock()
        assert other() == "held"
        host_unlock()
        wait_until(lambda: content() != b"", "the line")
        assert content() == b'{"journal": "line"}\n'
        host_lock()  # after our line
        assert other() == "held"
    finally:
        os.close(fd)
    assert other() == "taken"


# Another program that takes the lock on the file at argv[1], says so, and
# lets go of it when a line comes on its standard input.
LOCK_UNTIL_TOLD = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.readline()
"""


def test_a_child_forked_while_the_writer_has_the_day_file_open_does_not_keep_its_lock(run_python, tmp_path):
    # Another program holds the writer off with the day file open; a child
    # forked then lives on while the parent's writer takes the lock and
    # writes. The child's copy of the open file must not keep the lock: the
    # next line is written, and another process can take the lock.
    folder = tmp_path / "journal"
    out = run_ok(run_python, f"TRY_LOCK = {TRY_LOCK!r}\nLOCK_UNTIL_TOLD = {LOCK_UNTIL_TOLD!r}\n" + textwrap.dedent("""
        import subprocess, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with the writer running
        path = sanction_journal._file_path()

        def wait_for(condition):
            give_up = time.monotonic() + 60  # a guard against a hang, not a measure
            while not condition() and time.monotonic() < give_up:
                time.sleep(0.001)

        def writer_waits():
            st = os.stat(path)
            file_id = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
            with open("/proc/locks") as f:
                return any(e.split()[1] == "->" and e.split()[6] == file_id for e in f)

        def lines():
            with open(path, "rb") as f:
                return f.read().count(b"\\n")

        with subprocess.Popen([sys.executable, "-c", LOCK_UNTIL_TOLD, path], text=True,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE) as keeper:
            keeper.stdout.readline()
            sanction_journal.record({"n": 1})
            wait_for(writer_waits)
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(w)
                os.read(r, 1)  # lives until the parent is done
                os._exit(0)
            os.close(r)
            keeper.stdin.write("go\\n")
            keeper.stdin.flush()
        sanction_journal.record({"n": 2})
        wait_for(lambda: lines() == 2)
        print(lines())
        print(subprocess.run([sys.executable, "-c", TRY_LOCK, path], capture_output=True, text=True).stdout.strip())
        os.write(w, b"x")
        os.waitpid(pid, 0)
        sanction_journal.shutdown()
    """), env={"ZARN_AUDIT_DIR": str(folder)})
    assert out.split() == ["2", "taken"]
    assert journal_lines(folder) == [{"n": 1}, {"n": 2}]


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


# Short bounds for the waits on a writer that something outside holds.
BOUNDS = """
sj._SHUTDOWN_WAIT = 0.2
sj._EXIT_WAIT = 0.3
"""

# A named pipe at the day's file that nobody reads.
PIPE = BOUNDS + """
os.mkfifo(sanction_journal._file_path())
"""

# A collector that opens the pipe after `delay` seconds (while the exit hook
# waits, after it has given up on the writer, or while the interpreter ends)
# and reads for a second.
LATE_READER = """
import os, sys, time
path, delay = sys.argv[1], float(sys.argv[2])
time.sleep(delay)
fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
end = time.monotonic() + 1
while time.monotonic() < end:
    try:
        if not os.read(fd, 1 << 16):
            time.sleep(0.001)
    except BlockingIOError:
        time.sleep(0.001)
"""

# Another program that takes the day file's lock, says so, and lets go of it
# after `delay` seconds (while the exit hook waits, after it has given up on
# the writer, or while the interpreter ends).
LOCK_KEEPER = """
import fcntl, os, sys, time
path, delay = sys.argv[1], float(sys.argv[2])
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(delay)
"""

EXIT_CASES = {
    "writer busy": ("", """
        for i in range(5000):
            sanction_journal.record({"i": i, "pad": "x" * 100})
    """),
    "writer idle": ("", """
        sanction_journal.record({"i": 0})
        while not sanction_journal._queue.empty():
            time.sleep(0.001)
    """),
    "after shutdown": ("", """
        for i in range(1000):
            sanction_journal.record({"i": i})
        sanction_journal.shutdown()
        sanction_journal.record({"after": "shutdown"})
    """),
    "writer held by a pipe": (PIPE, """
        for i in range(100):
            sanction_journal.record({"i": i})
        while sanction_journal._queue.qsize() == 100:
            time.sleep(0.001)
    """),
    "writer held by a pipe after shutdown": (PIPE, """
        for i in range(100):
            sanction_journal.record({"i": i})
        sanction_journal.shutdown()
        assert sanction_journal._worker.is_alive()
    """),
    "three writers held by a pipe": (PIPE, """
        journals = [sanction_journal, SanctionJournal(), SanctionJournal()]
        for j in journals:
            for i in range(100):
                j.record({"i": i})
        for j in journals:
            while j._queue.qsize() == 100:
                time.sleep(0.001)
    """),
    "a reader comes while the interpreter ends": (PIPE, """
        import random, subprocess
        reader = subprocess.Popen([sys.executable, "-c", LATE_READER, sanction_journal._file_path(),
                                   str(random.uniform(0.05, 0.6))],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print(reader.pid)
        for i in range(100):
            sanction_journal.record({"i": i, "pad": "x" * 5000})
    """),
    "writer held by another process's lock": (BOUNDS, """
        import random, subprocess
        keeper = subprocess.Popen([sys.executable, "-c", LOCK_KEEPER, sanction_journal._file_path(),
                                   str(random.uniform(0.05, 0.6))],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        keeper.stdout.readline()
        print(keeper.pid)
        for i in range(100):
            sanction_journal.record({"i": i})
        while sanction_journal._queue.qsize() == 100:
            time.sleep(0.001)
    """),
}


@pytest.mark.parametrize("case", list(EXIT_CASES))
def test_exit_is_clean_whatever_the_writer_does(run_python, tmp_path, case):
    # Several runs each, side by side: return code 0 and nothing on stderr,
    # and every line that reached a file whole.
    setup, body = EXIT_CASES[case]
    code = RUN + f"LATE_READER = {LATE_READER!r}\nLOCK_KEEPER = {LOCK_KEEPER!r}\n" + setup + textwrap.dedent(body)
    folders = [tmp_path / f"run{i}" for i in range(4)]

    def run(folder):
        return run_python(code, env={"ZARN_AUDIT_DIR": str(folder)})

    with ThreadPoolExecutor(len(folders)) as pool:
        procs = list(pool.map(run, folders))
    assert [(p.returncode, p.stderr) for p in procs] == [(0, "")] * len(folders)
    if not setup:
        for folder in folders:
            journal_lines(folder)
    # The late readers and lock keepers end on their own soon after; nothing
    # is left running.
    for pid in [int(p.stdout) for p in procs if p.stdout.strip()]:
        wait_until(lambda: process_ended(pid), "the reader or keeper to end")


def process_ended(pid):
    """Gone, or ended and not yet reaped by its new parent."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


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


def test_a_child_forked_while_the_writer_waits_for_a_lock_journals_at_once(run_python, tmp_path):
    # At the fork the parent's writer waits for the lock on its day file,
    # which another program holds; the child's writer, journalling into a
    # folder of its own, is not held by it.
    folder, child = tmp_path / "journal", tmp_path / "child"
    child.mkdir()
    run_ok(run_python, f"LOCK_KEEPER = {LOCK_KEEPER!r}\n" + textwrap.dedent(f"""
        import subprocess, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with the writer running

        def waiting_for_a_lock():
            st = os.stat(sanction_journal._file_path())
            file_id = f"{{os.major(st.st_dev):02x}}:{{os.minor(st.st_dev):02x}}:{{st.st_ino}}"
            with open("/proc/locks") as f:
                return any(e.split()[1] == "->" and e.split()[6] == file_id for e in f)

        with subprocess.Popen([sys.executable, "-c", LOCK_KEEPER, sanction_journal._file_path(), "60"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE) as keeper:
            try:
                keeper.stdout.readline()
                sanction_journal.record({{"who": "parent"}})
                while not waiting_for_a_lock():
                    time.sleep(0.001)
                pid = os.fork()
                if pid == 0:
                    sj.AUDIT_DIR = {str(child)!r}
                    sanction_journal.record({{"who": "child"}})
                    sanction_journal.shutdown()
                    os._exit(0)
                os.waitpid(pid, 0)
            finally:
                keeper.kill()
        sanction_journal.shutdown()
    """), env={"ZARN_AUDIT_DIR": str(folder)})
    assert journal_lines(child) == [{"who": "child"}]
    assert journal_lines(folder) == [{"who": "parent"}]


def test_the_writer_is_a_named_native_thread(run_python, tmp_path):
    out = run_ok(run_python, """
        names = []
        for tid in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        print(names.count(sanction_journal._worker.name), threading.active_count())
        sanction_journal.shutdown()
        print(sanction_journal._worker.is_alive())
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
    assert out.split() == ["1", "1", "False", "0"]
