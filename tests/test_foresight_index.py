"""The early warning's window over a folder that changes between calls: the
folder index kept from change notifications, and the reading of each stored
trace's duration straight from its bytes. After any change, by this process
or another, the assessment must equal a fresh plain reading of the folder
(plain_foresight_core.read_window and window_trend)."""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

import plain_foresight_core as plain
from zarn_private import foresight_core
from zarn_private.foresight_core import _compute_trend_score, _load_recent_traces, evaluate_pre_incident

AUDIT = "zarn_audit"
BASE_NS = 1_700_000_000_000_000_000
MS = 1_000_000


def text(values):
    """Values compared as text: NaN equals NaN, key order counts."""
    return json.dumps(values)


def signalled(record):
    return dict(record, drift_analysis={"signals": [{"type": "latency_x"}], "risk_score": 50})


def assert_as_plain(record, folder=AUDIT):
    """The module's window, trend and assessment equal the plain reading."""
    assert text(_load_recent_traces(record)) == text(plain.read_window(record, folder))
    expected = plain.window_trend(record, folder)
    assert _compute_trend_score(record) == expected
    assert evaluate_pre_incident(signalled(record))["trend_score"] == expected


def trace_bytes(duration):
    return json.dumps({"runtime": {"timing": {"duration_ms": duration}}}).encode()


def put(name, data, at, folder=AUDIT):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, ns=(at, at))
    return path


# --- the changes made to a folder, by this process or a second one ------------------------------

# Both processes apply changes with this code: the second one runs it from its
# standard input, one change per line, and answers each when it is done.
OPERATIONS = r'''
import json, os, shutil, sys


def apply(op, a):
    try:
        if op == "write":  # in place (same file) or through a renamed temporary file
            data = a["data"].encode("latin-1")
            if a["how"] == "inplace":
                # (a pipe named like a trace refuses a writer without a reader)
                fd = os.open(a["path"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NONBLOCK, 0o666)
                with open(fd, "wb") as f:
                    f.write(data)
            else:
                tmp = os.path.join(os.path.dirname(a["path"]), ".tmp-" + os.path.basename(a["path"]))
                with open(tmp, "wb") as f:
                    f.write(data)
                os.replace(tmp, a["path"])
            os.utime(a["path"], ns=(a["ns"], a["ns"]))
        elif op == "touch":
            os.utime(a["path"], ns=(a["ns"], a["ns"]), follow_symlinks=False)
        elif op == "rename":
            os.replace(a["src"], a["dst"])
        elif op == "link":  # a second name of the same file
            os.link(a["src"], a["dst"])
        elif op == "delete":
            if os.path.isdir(a["path"]) and not os.path.islink(a["path"]):
                shutil.rmtree(a["path"])
            else:
                os.unlink(a["path"])
        elif op in ("mkdir", "mkfifo", "symlink"):
            if os.path.isdir(a["path"]) and not os.path.islink(a["path"]):
                shutil.rmtree(a["path"])
            elif os.path.lexists(a["path"]):
                os.unlink(a["path"])
            if op == "mkdir":
                os.mkdir(a["path"])
            elif op == "mkfifo":
                os.mkfifo(a["path"])
            else:
                os.symlink(a["target"], a["path"])
            if op != "symlink":
                os.utime(a["path"], ns=(a["ns"], a["ns"]))
        elif op == "fill":  # an entry made inside a folder named like a trace
            with open(os.path.join(a["path"], "inner-%d" % a["ns"]), "w") as f:
                f.write("x")
        elif op == "rmtree":
            shutil.rmtree(a["path"])
        elif op == "makedirs":
            os.makedirs(a["path"], exist_ok=True)
        elif op == "replace_folder":  # a new folder, filled, renamed in place of the old one
            new = a["path"] + ".new"
            os.makedirs(new)
            for name, data, ns in a["files"]:
                p = os.path.join(new, name)
                with open(p, "wb") as f:
                    f.write(data.encode("latin-1"))
                os.utime(p, ns=(ns, ns))
            shutil.rmtree(a["path"], ignore_errors=True)
            os.rename(new, a["path"])
    except OSError:
        pass


def serve():
    for line in sys.stdin:
        op, a = json.loads(line)
        apply(op, a)
        sys.stdout.write("ok\n")
        sys.stdout.flush()
'''

_ops = types.ModuleType("foresight_index_ops")
exec(OPERATIONS, _ops.__dict__)


class SecondProcess:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", OPERATIONS + "\nserve()\n"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def apply(self, op, args):
        self.proc.stdin.write(json.dumps([op, args]) + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline() == "ok\n"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


NAMES = [f"trace_{i}.json" for i in range(6)] + ["other.json", ".trace_7.json.tmp"]

# What a stored file may hold: traces with a duration, and the odd ones.
payloads = st.one_of(
    st.builds(trace_bytes, st.one_of(st.integers(1, 2000), st.floats(0.5, 2000.0), st.sampled_from([0, -4, True]))),
    st.sampled_from([
        b"{not json",
        b"[1, 2]",
        b'"text"',
        b"null",
        b'{"runtime": {"timing": null}}',
        b'{"runtime": null}',
        b'{"runtime": {"timing": {"duration_ms": NaN}}}',
        b'{"runtime": {"timing": {"duration_ms": Infinity}}, "x": -Infinity}',
        b'{"runtime": {"timing": {"duration_ms": 5}}, "runtime": {"timing": {"duration_ms": 900}}}',
        b'{"runtime": {"timing": {"duration_ms": 130}}}\n',
        b'\xef\xbb\xbf{"runtime": {"timing": {"duration_ms": 130}}}',
        b'{"runtime": {"timing": {"duration_ms": 130}}, "bad": "\xff"}',
        b'{"runtime": {"timing": {"duration_ms": 130}}',
        b"",
    ]),
)


class FolderChanges(RuleBasedStateMachine):
    """Random changes to the stored-trace folder, in two working
    directories, by this process and a second one; after each change the
    assessment equals the plain reading. Every change that sets a time sets
    a time of its own, so that no two files share one (the order of equal
    times is a listing's, which the plain reading takes from this file
    system and the index from the order entries came in); only the names of
    one file, made by hard links, share a time."""

    def __init__(self):
        super().__init__()
        self.home = os.getcwd()
        self.base = tempfile.mkdtemp(dir=self.home)
        self.cwds = [os.path.join(self.base, "a"), os.path.join(self.base, "b")]
        for d in self.cwds:
            os.makedirs(os.path.join(d, AUDIT))
        os.chdir(self.cwds[0])
        self.ns = BASE_NS
        self.links = 0
        self.hard = 0
        self.second = SecondProcess()

    def teardown(self):
        os.chdir(self.home)
        self.second.close()
        shutil.rmtree(self.base, ignore_errors=True)

    def tick(self):
        self.ns += MS
        return self.ns

    def path(self, name):
        return os.path.join(os.getcwd(), AUDIT, name)

    def do(self, other, op, **args):
        if other:
            self.second.apply(op, args)
        else:
            _ops.apply(op, args)

    @rule(name=st.sampled_from(NAMES), data=payloads, how=st.sampled_from(["inplace", "atomic"]), other=st.booleans())
    def write(self, name, data, how, other):
        self.do(other, "write", path=self.path(name), data=data.decode("latin-1"), how=how, ns=self.tick())

    @rule(name=st.sampled_from(NAMES), other=st.booleans())
    def touch(self, name, other):
        self.do(other, "touch", path=self.path(name), ns=self.tick())

    @rule(src=st.sampled_from(NAMES), dst=st.sampled_from(NAMES), other=st.booleans())
    def rename(self, src, dst, other):
        self.do(other, "rename", src=self.path(src), dst=self.path(dst))

    @rule(name=st.sampled_from(NAMES), other=st.booleans())
    def delete(self, name, other):
        self.do(other, "delete", path=self.path(name))

    @rule(name=st.sampled_from(NAMES), kind=st.sampled_from(["mkdir", "mkfifo"]), other=st.booleans())
    def odd_entry(self, name, kind, other):
        self.do(other, kind, path=self.path(name), ns=self.tick())

    @rule(name=st.sampled_from(NAMES), other=st.booleans())
    def fill_folder_entry(self, name, other):
        # Changes the time of a folder named like a trace, which no
        # notification of the stored-trace folder reports.
        self.do(other, "fill", path=self.path(name), ns=self.tick())

    @rule(name=st.sampled_from(NAMES), data=payloads, other=st.booleans())
    def link_outside(self, name, data, other):
        # Each link gets a target of its own (two links to one target would
        # share its time).
        self.links += 1
        target = os.path.join(self.base, f"outside-{self.links}")
        self.do(other, "write", path=target, data=data.decode("latin-1"), how="inplace", ns=self.tick())
        self.do(other, "symlink", path=self.path(name), target=target)

    def link_target(self, name):
        path = self.path(name)
        return os.readlink(path) if os.path.islink(path) else None

    @rule(name=st.sampled_from(NAMES), data=payloads, other=st.booleans())
    def change_link_target(self, name, data, other):
        # Reported to the folder the target is in, not to the one the link is in.
        target = self.link_target(name)
        if target:
            self.do(other, "write", path=target, data=data.decode("latin-1"), how="inplace", ns=self.tick())

    @rule(name=st.sampled_from(NAMES), other=st.booleans())
    def remove_link_target(self, name, other):
        target = self.link_target(name)
        if target:
            self.do(other, "delete", path=target)

    @rule(src=st.sampled_from(NAMES), dst=st.sampled_from(NAMES), other=st.booleans())
    def hard_link(self, src, dst, other):
        self.do(other, "link", src=self.path(src), dst=self.path(dst))

    @rule(name=st.sampled_from(NAMES), other=st.booleans())
    def hard_link_outside(self, name, other):
        # A name outside the folder (a snapshot's), made at any time.
        self.hard += 1
        self.do(other, "link", src=self.path(name), dst=os.path.join(self.base, f"hard-{self.hard}"))

    @rule(k=st.integers(1, 6), data=payloads, other=st.booleans())
    def change_through_an_outside_name(self, k, data, other):
        # Reported to no folder of stored traces.
        path = os.path.join(self.base, f"hard-{k}")
        if os.path.exists(path):
            self.do(other, "write", path=path, data=data.decode("latin-1"), how="inplace", ns=self.tick())

    @rule(src=st.sampled_from(NAMES), dst=st.sampled_from(NAMES), data=payloads,
          then=st.sampled_from(["keep", "remove", "rename"]), other=st.booleans())
    def change_through_a_new_link(self, src, dst, data, then, other):
        # A second name made, the file changed through it, and that name
        # kept, removed or renamed, all before the next call.
        self.do(other, "link", src=self.path(src), dst=self.path(dst))
        self.do(other, "write", path=self.path(dst), data=data.decode("latin-1"), how="inplace", ns=self.tick())
        if then == "remove":
            self.do(other, "delete", path=self.path(dst))
        elif then == "rename":
            self.do(other, "rename", src=self.path(dst), dst=self.path(NAMES[-1]))

    @rule(other=st.booleans())
    def remove_folder(self, other):
        self.do(other, "rmtree", path=os.path.join(os.getcwd(), AUDIT))

    @rule(other=st.booleans())
    def create_folder(self, other):
        self.do(other, "makedirs", path=os.path.join(os.getcwd(), AUDIT))

    @rule(other=st.booleans(), durations=st.lists(st.integers(1, 2000), max_size=4))
    def replace_folder(self, other, durations):
        files = [(f"trace_{i}.json", trace_bytes(d).decode("latin-1"), self.tick()) for i, d in enumerate(durations)]
        self.do(other, "replace_folder", path=os.path.join(os.getcwd(), AUDIT), files=files)

    @rule()
    def change_working_directory(self):
        os.chdir(self.cwds[1] if os.getcwd() == self.cwds[0] else self.cwds[0])

    def shares_its_time(self, name):
        """Whether the stored trace `name` has the time of another stored
        trace: a second name of the same file."""
        try:
            own = os.stat(self.path(name)).st_mtime_ns
        except OSError:
            return False
        for other in os.listdir(os.path.join(os.getcwd(), AUDIT)):
            if other != name and other.startswith("trace_") and other.endswith(".json"):
                try:
                    if os.stat(self.path(other)).st_mtime_ns == own:
                        return True
                except OSError:
                    continue
        return False

    @invariant()
    def as_plain(self):
        # Two names of one file hold the same bytes, wherever their equal
        # times put them; but a window that ends at one of them may hold the
        # other or not.
        assert_as_plain({})
        for trace_id in ("2", "0"):
            if not self.shares_its_time(f"trace_{trace_id}.json"):
                assert_as_plain({"metadata": {"trace_id": trace_id}})


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_folder_changes_by_two_processes_read_as_a_fresh_listing():
    FolderChanges.TestCase.settings = settings(max_examples=60, stateful_step_count=40, deadline=None,
                                               suppress_health_check=[HealthCheck.too_slow])
    FolderChanges.TestCase().runTest()


# --- the index against a folder that changes ------------------------------------------------------


def test_equal_times_take_the_order_the_entries_came_in():
    put("trace_old.json", trace_bytes(100), BASE_NS)
    assert len(_load_recent_traces({})) == 1  # the folder is read once here
    at = BASE_NS + 10 * MS
    for name, d in (("trace_z.json", 100), ("trace_a.json", 100), ("trace_m.json", 130)):
        put(name, trace_bytes(d), at)
    assert [t["runtime"]["timing"]["duration_ms"] for t in _load_recent_traces({})] == [100, 100, 100, 130]
    assert _compute_trend_score({}) == 3
    # A name replaced by another file takes the newest place among equals.
    tmp = put(".next", trace_bytes(150), at)
    os.replace(tmp, os.path.join(AUDIT, "trace_z.json"))
    assert [t["runtime"]["timing"]["duration_ms"] for t in _load_recent_traces({})] == [100, 100, 130, 150]


@pytest.mark.parametrize("how", ["in place", "replaced"])
def test_rewrite_within_one_timestamp_is_seen(how):
    # Same size, same modification time: only the content differs.
    put("trace_a.json", trace_bytes(100), BASE_NS)
    put("trace_b.json", trace_bytes(100), BASE_NS + MS)
    path = put("trace_c.json", trace_bytes(130), BASE_NS + 2 * MS)
    assert _compute_trend_score({}) == 3
    if how == "in place":
        put("trace_c.json", trace_bytes(190), BASE_NS + 2 * MS)
    else:
        tmp = put(".c.tmp", trace_bytes(190), BASE_NS + 2 * MS)
        os.replace(tmp, path)
    assert_as_plain({})
    assert _compute_trend_score({}) == 4


def test_stored_traces_of_any_size_leave_every_call_working():
    for i, d in enumerate((100, 100, 130)):
        put(f"trace_{i}.json", trace_bytes(d), BASE_NS + i * MS)
    huge = os.path.join(AUDIT, "trace_huge.json")
    with open(huge, "wb") as f:
        f.write(b'{"runtime": {"timing": {"duration_ms": 999}}, "pad": "')
    try:
        os.truncate(huge, 1 << 40)  # a sparse terabyte, newest of all
    except OSError:
        pytest.skip("the file system holds no sparse terabyte file")
    os.utime(huge, ns=(BASE_NS + 10 * MS,) * 2)
    for _ in range(2):
        assert len(_load_recent_traces({})) == 3
        assert _compute_trend_score({}) == 3
        assert evaluate_pre_incident(signalled({}))["trend_score"] == 3
    # A well-formed trace past the size read is skipped like one that cannot
    # be read; one below it is read.
    os.remove(huge)
    pad = plain.READ_LIMIT - 60
    for name, size in (("trace_big.json", pad), ("trace_bigger.json", pad + 100)):
        with open(os.path.join(AUDIT, name), "w", encoding="utf-8") as f:
            f.write('{"runtime": {"timing": {"duration_ms": 250}}, "pad": "' + "x" * size + '"}')
    os.utime(os.path.join(AUDIT, "trace_big.json"), ns=(BASE_NS + 11 * MS,) * 2)
    os.utime(os.path.join(AUDIT, "trace_bigger.json"), ns=(BASE_NS + 12 * MS,) * 2)
    assert os.path.getsize(os.path.join(AUDIT, "trace_big.json")) <= plain.READ_LIMIT
    assert os.path.getsize(os.path.join(AUDIT, "trace_bigger.json")) > plain.READ_LIMIT
    assert [t["runtime"]["timing"]["duration_ms"] for t in _load_recent_traces({})] == [100, 100, 130, 250]
    assert _compute_trend_score({}) == plain.trend_score([100, 100, 130, 250])


def test_lost_notifications_read_the_folder_again():
    for i in range(8):
        put(f"trace_{i}.json", trace_bytes(100 + i), BASE_NS + i * MS)
    assert_as_plain({})
    # Far more changes than the kernel queues between two calls, then some
    # that matter.
    a, b = os.path.join(AUDIT, "trace_0.json"), os.path.join(AUDIT, "trace_1.json")
    for i in range(12_000):
        os.utime(a, ns=(BASE_NS + i,) * 2)
        os.utime(b, ns=(BASE_NS + MS // 2 + i,) * 2)
    put("trace_3.json", trace_bytes(900), BASE_NS + 50 * MS)
    os.remove(os.path.join(AUDIT, "trace_7.json"))
    assert_as_plain({})
    assert_as_plain({"metadata": {"trace_id": "4"}})


def test_folder_moved_away_and_another_put_in_its_place():
    put("trace_a.json", trace_bytes(100), BASE_NS)
    put("trace_b.json", trace_bytes(100), BASE_NS + MS)
    put("trace_c.json", trace_bytes(130), BASE_NS + 2 * MS)
    assert _compute_trend_score({}) == 3
    os.rename(AUDIT, "moved")
    put("trace_a.json", trace_bytes(100), BASE_NS)
    assert_as_plain({})
    # The moved folder changes; back in place it is read as it now stands.
    put("trace_d.json", trace_bytes(50), BASE_NS + 3 * MS, folder="moved")
    shutil.rmtree(AUDIT)
    os.rename("moved", AUDIT)
    assert_as_plain({})
    assert _compute_trend_score({}) == 0


def test_a_trace_reachable_through_a_link_is_read_as_it_changes():
    for i, d in enumerate((100, 100)):
        put(f"trace_{i}.json", trace_bytes(d), BASE_NS + i * MS)
    target = put("target.json", trace_bytes(130), BASE_NS + 5 * MS, folder="elsewhere")
    os.symlink(os.path.abspath(target), os.path.join(AUDIT, "trace_link.json"))
    hard = os.path.join(AUDIT, "trace_hard.json")
    os.link(put("hard.json", trace_bytes(100), BASE_NS + 2 * MS, folder="elsewhere"), hard)
    assert_as_plain({})
    put("target.json", trace_bytes(900), BASE_NS + 6 * MS, folder="elsewhere")
    assert_as_plain({})
    put("hard.json", trace_bytes(700), BASE_NS + 7 * MS, folder="elsewhere")  # through its other name
    assert_as_plain({})
    os.remove(target)  # a dangling link is left out
    assert_as_plain({})


# A second name of a stored trace, inside the folder or outside it: a change
# made through it names only it, in the folder's notifications. And names
# that come and go between two calls. Each scenario starts from three stored
# traces of 100 ms, read once; a write keeps the size and the time of
# trace_a (only the bytes and the link count tell the change), a store is a
# temporary file renamed into place with a newer time of its own, and every
# check compares with a fresh reading and gives the trend score that reading
# gives.
LINK_SCENARIOS = {
    "kept": [("link", "trace_a.json", "trace_z.json"), ("write", "trace_z.json", 900), ("check", 2)],
    "removed": [("link", "trace_a.json", "trace_z.json"), ("write", "trace_z.json", 900),
                ("remove", "trace_z.json"), ("check", 4)],
    "removed after a call": [("link", "trace_a.json", "trace_z.json"), ("check", 0),
                             ("write", "trace_z.json", 900), ("check", 2), ("remove", "trace_z.json"), ("check", 4),
                             ("write", "trace_a.json", 100), ("check", 0)],
    "kept under a name that is no trace's": [("link", "trace_a.json", ".trace_a.json.bak"),
                                             ("write", ".trace_a.json.bak", 900), ("check", 4),
                                             ("write", ".trace_a.json.bak", 100), ("check", 0)],
    "removed under a name that is no trace's": [("link", "trace_a.json", "other"), ("write", "other", 900),
                                                ("remove", "other"), ("check", 4)],
    "renamed within the folder": [("link", "trace_a.json", "trace_z.json"), ("rename", "trace_z.json", ".z"),
                                  ("write", ".z", 900), ("check", 4), ("rename", ".z", "trace_w.json"),
                                  ("write", "trace_w.json", 700), ("check", 2)],
    "renamed and removed": [("link", "trace_a.json", "trace_z.json"), ("write", "trace_z.json", 900),
                            ("rename", "trace_z.json", ".z"), ("remove", ".z"), ("check", 4)],
    "moved out of the folder": [("link", "trace_a.json", "trace_z.json"), ("write", "trace_z.json", 900),
                                ("rename", "trace_z.json", "../outside"), ("check", 4),
                                ("write", "../outside", 100), ("check", 0)],
    "rename over a linked name": [("link", "trace_a.json", "trace_z.json"), ("link", "trace_a.json", "trace_y.json"),
                                  ("check", 0), ("replace", "trace_z.json", 100), ("check", 0),
                                  ("write", "trace_y.json", 900), ("check", 2), ("remove", "trace_y.json"),
                                  ("check", 2), ("write", "trace_a.json", 100), ("check", 0)],
    "made and removed unchanged": [("link", "trace_a.json", "trace_z.json"), ("remove", "trace_z.json"),
                                   ("check", 0), ("write", "trace_a.json", 900), ("check", 4)],
    "linked outside after a call": [("link", "trace_a.json", "../outside"), ("check", 0),
                                    ("write", "../outside", 900), ("check", 4), ("write", "../outside", 100),
                                    ("check", 0), ("remove", "../outside"), ("write", "trace_a.json", 900),
                                    ("check", 4)],
    "linked outside, written and removed": [("link", "trace_a.json", "../outside"), ("write", "../outside", 900),
                                            ("remove", "../outside"), ("check", 4)],
    "an outside name made newest": [("check", 0), ("link", "trace_1.json", "../outside"),
                                    ("touch", "../outside", 9), ("check", 0), ("write", "../outside", 900),
                                    ("check", 4)],
    "linked into a snapshot after a call": [("link", "trace_1.json", "../snap-1"),
                                            ("link", "trace_2.json", "../snap-2"),
                                            ("link", "trace_a.json", "../snap-a"), ("check", 0),
                                            ("write", "../snap-a", 900), ("check", 4), ("touch", "../snap-1", 9),
                                            ("check", 2)],
    "stored and removed": [("store", "trace_n.json", 900), ("remove", "trace_n.json"), ("check", 0)],
    "stored twice": [("store", "trace_n.json", 100), ("store", "trace_n.json", 900), ("check", 4)],
    "an old trace stored again, twice": [("store", "trace_1.json", 900), ("store", "trace_1.json", 100),
                                         ("check", 0)],
    "a scratch file written and removed": [("write", ".scratch", 900), ("remove", ".scratch"), ("check", 0)],
    "stored, given a second name outside, and removed": [("store", "trace_n.json", 100),
                                                         ("link", "trace_n.json", "../outside"),
                                                         ("remove", "trace_n.json"), ("write", "../outside", 900),
                                                         ("check", 0)],
}


@pytest.mark.parametrize("steps", LINK_SCENARIOS.values(), ids=LINK_SCENARIOS.keys())
def test_a_change_through_a_second_name_is_seen(steps, run_python):
    a_time = BASE_NS + 2 * MS
    for i, name in enumerate(("trace_1.json", "trace_2.json", "trace_a.json")):
        put(name, trace_bytes(100), BASE_NS + i * MS)
    assert _compute_trend_score({}) == 0
    stores = 0
    for op, *args in steps:
        if op == "check":
            assert_as_plain({})
            assert _compute_trend_score({}) == args[0]
            continue
        path = os.path.join(AUDIT, args[0])
        if op == "link":
            os.link(path, os.path.join(AUDIT, args[1]))
        elif op == "write":  # in place, through this name
            put(args[0], trace_bytes(args[1]), a_time)
        elif op == "touch":  # a time of its own, through this name
            os.utime(path, ns=(BASE_NS + args[1] * MS,) * 2)
        elif op == "store":  # a new file, newer than any before, renamed into place
            stores += 1
            os.replace(put(".store.tmp", trace_bytes(args[1]), BASE_NS + (10 + stores) * MS), path)
        elif op == "replace":  # a new file, of a time of its own, renamed over this name
            os.replace(put(".new", trace_bytes(args[1]), BASE_NS + 5 * MS), path)
        elif op == "rename":
            os.rename(path, os.path.join(AUDIT, args[1]))
        elif op == "remove":
            os.remove(path)
    # And as a new process, which reads the folder whole, finds it.
    proc = run_python("""
        import json
        from zarn_private.foresight_core import _compute_trend_score, _load_recent_traces
        print(json.dumps([_compute_trend_score({}), _load_recent_traces({})]))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == text([_compute_trend_score({}), _load_recent_traces({})])


def test_a_change_through_a_name_gone_since_reorders_a_large_folder():
    # An old trace, far from the window, made the newest through a second
    # name that is removed before the call: every entry is looked at again
    # (in a folder large enough for several threads).
    for i in range(4200):
        put(f"trace_{i:05d}.json", trace_bytes(100), BASE_NS + i * MS)
    assert_as_plain({})
    second = os.path.join(AUDIT, "second")
    os.link(os.path.join(AUDIT, "trace_00007.json"), second)
    put("second", trace_bytes(900), BASE_NS + 10_000 * MS)
    os.remove(second)
    assert_as_plain({})
    assert _compute_trend_score({}) == 4


def test_the_working_directory_decides_the_folder(tmp_path):
    put("trace_a.json", trace_bytes(100), BASE_NS)
    put("trace_b.json", trace_bytes(100), BASE_NS + MS)
    put("trace_c.json", trace_bytes(130), BASE_NS + 2 * MS)
    first = os.getcwd()
    assert _compute_trend_score({}) == 3
    os.chdir(tmp_path)
    try:
        assert _compute_trend_score({}) == 0
        put("trace_a.json", trace_bytes(100), BASE_NS)
        assert_as_plain({})
    finally:
        os.chdir(first)
    os.remove(os.path.join(AUDIT, "trace_c.json"))
    assert_as_plain({})


# --- the duration read from the bytes, against json.loads ---------------------------------------


def scanned_trend(data):
    """The trend of stored durations 100, 100 and then a file of `data`:
    3 when that file is a trace with a duration of 130, as json.loads would
    read it."""
    put("trace_a.json", trace_bytes(100), BASE_NS)
    put("trace_b.json", trace_bytes(100), BASE_NS + MS)
    put("trace_c.json", data, BASE_NS + 2 * MS)
    return _compute_trend_score({})


def expected_trend(data):
    try:
        value = json.loads(data.decode("utf-8"))
    except Exception:
        return 0
    d = plain.duration_of(value)
    return 0 if d is None else plain.trend_score([100, 100, d])


def outcome(fn, data):
    """fn(data), or the kind of error it raises (a mean of huge integers
    fails the same way in both readings)."""
    try:
        return fn(data)
    except ArithmeticError as exc:
        return type(exc)


DOC = b'{"runtime": {"timing": {"duration_ms": 130}}%s}'


@pytest.mark.parametrize(
    "data, accepted",
    [
        (b'{"runtime": {"timing": {"duration_ms": 130}}}\n \t\r', True),
        (b'\xef\xbb\xbf{"runtime": {"timing": {"duration_ms": 130}}}', False),  # a byte order mark
        (DOC % b', "x": NaN, "y": Infinity, "z": -Infinity', True),
        (DOC % b', "x": -NaN', False),
        (DOC % b', "x": "\\ud800", "\\udc00": "\\ud83d\\ude00"', True),  # lone and paired surrogates
        (DOC % b', "x": "\xed\xa0\x80"', False),  # a surrogate spelt in UTF-8
        (DOC % b', "x": "\xc0\xaf"', False),  # an overlong form
        (DOC % b', "x": "\xf4\x90\x80\x80"', False),  # beyond U+10FFFF
        (DOC % b', "x": "\xf0\x9f\x98\x80\xe2\x80\xa8"', True),
        (DOC % b', "x": "\t"', False),  # a raw control character
        (DOC % b', "x": "\x7f"', True),
        (DOC % b', "x": "\\x"', False),
        (DOC % b', "x": "\\u12G4"', False),
        (DOC % b', "x": [1,]', False),
        (b'{"runtime": {"timing": {"duration_ms": 130,}}}', False),
        (DOC % b', "x": 01', False),
        (DOC % b', "x": 1.', False),
        (DOC % b', "x": .5', False),
        (DOC % b', "x": 1e', False),
        (DOC % b', "x": 1E+5, "y": -0.0e-0', True),
        (DOC % (b', "x": ' + b"[" * 150 + b"]" * 150), True),  # deep, within the recursion limit
        (DOC % (b', "x": ' + b"[" * 5000 + b"]" * 5000), False),  # beyond it
        (DOC % (b', "x": ' + b"7" * 700), True),
        (DOC % (b', "x": ' + b"7" * 5000), False),  # more digits than int() converts
        (DOC % (b', "x": 0.' + b"7" * 5000), True),  # a real has no such limit
        (DOC % b'} x', False),
        (b'{"runtime": {"timing": {"duration_ms": 130}}} {}', False),
        (b"   ", False),
    ],
)
def test_accepted_and_refused_as_json_loads(data, accepted):
    assert scanned_trend(data) == expected_trend(data) == (3 if accepted else 0)


@pytest.mark.parametrize(
    "duration",
    [b"130", b"130.0", b"1.3e2", b"13E1", b"130.00000000000001", b"1e400", b"Infinity", b"true", b"NaN",
     b"-Infinity", b"0", b"-0", b"-130", b"1e-400", b"null", b'"130"', b"[130]", b"{}",
     b"1" + b"0" * 40, b"9" * 640],
)
@pytest.mark.parametrize(
    "template",
    [
        b'{"runtime": {"timing": {"duration_ms": %s}}}',
        b'{"r\\u0075ntime": {"timing": {"duration_m\\u0073": %s}}}',
        b'{"runtime": {"timing": {"duration_ms": 5, "duration_ms": %s}}}',
        b'{"runtime": {"timing": {"duration_ms": %s}}, "runtime": {"timing": {}}}',
        b'{"runtime": {"timing": {"duration_ms": %s}, "timing": []}}',
        b'{"runtime": {"timing": {"duration_ms": %s}}, "runtime": null}',
        b'{"runtime": {"timing": {"duration_ms\\u0000": %s}}}',
        b'[{"runtime": {"timing": {"duration_ms": %s}}}]',
    ],
)
def test_the_duration_read_as_json_loads_reads_it(template, duration):
    data = template % duration
    assert outcome(scanned_trend, data) == outcome(expected_trend, data)


def test_integer_digits_follow_the_interpreters_limit_of_the_moment():
    data = DOC % (b', "x": ' + b"7" * 700)
    before = sys.get_int_max_str_digits()
    try:
        sys.set_int_max_str_digits(640)
        assert scanned_trend(data) == expected_trend(data) == 0
        sys.set_int_max_str_digits(0)
        data = DOC % (b', "x": ' + b"7" * 5000)
        assert scanned_trend(data) == expected_trend(data) == 3
    finally:
        sys.set_int_max_str_digits(before)


# Every byte after a run of whitespace, wherever JSON text allows whitespace:
# `@` marks the place of the run and the byte after it.
WHITESPACE = b" \t\n\r"
WHITESPACE_PLACES = [
    b'@{"runtime": {"timing": {"duration_ms": 130}}, "x": [1, {}, []]}',  # before the value
    b'{@"runtime": {"timing": {"duration_ms": 130}}, "x": [1, {}, []]}',  # before a key
    b'{"runtime"@: {"timing": {"duration_ms": 130}}, "x": [1, {}, []]}',  # before a colon
    b'{"runtime": {"timing": {"duration_ms":@130}}, "x": [1, {}, []]}',  # after a colon
    b'{"runtime": {"timing": {"duration_ms": 130@}}, "x": [1, {}, []]}',  # before a closing brace
    b'{"runtime": {"timing": {"duration_ms": 130}},@"x": [1, {}, []]}',  # after a comma
    b'{"runtime": {"timing": {"duration_ms": 130}}, "x": [@1, {}, []]}',  # before an element
    b'{"runtime": {"timing": {"duration_ms": 130}}, "x": [1@, {}, []]}',  # before a comma in a list
    b'{"runtime": {"timing": {"duration_ms": 130}}, "x": [1, {@}, []]}',  # inside an empty map
    b'{"runtime": {"timing": {"duration_ms": 130}}, "x": [1, {}, [@]]}',  # inside an empty list
    b'{"runtime": {"timing": {"duration_ms": 130}}, "x": [1, {}, []@]}',  # before a closing bracket
    b'{"runtime": {"timing": {"duration_ms": 130}}, "x": [1, {}, []]}@',  # after the value, at the end
    b'{"runtime": {"timing": {"duration_ms": 130}}, "x": [1, {}, []]}@ \t \n      ',  # and more after it
]


def whitespace_runs(length):
    """Runs of `length` whitespace bytes: spaces only, and the four
    whitespace bytes mixed (spaces more often, so that they also come in
    twos and threes)."""
    if length == 0:
        return [b""]
    rng = random.Random(length)
    return [b" " * length, bytes(rng.choice(WHITESPACE + b"  ") for _ in range(length))]


def test_every_byte_after_whitespace_runs_as_json_loads_reads_it():
    put("trace_a.json", trace_bytes(100), BASE_NS)
    put("trace_b.json", trace_bytes(100), BASE_NS + MS)
    # The newest file, rewritten in place for each case (no time set: the
    # clock's time is the newest).
    fd = os.open(os.path.join(AUDIT, "trace_c.json"), os.O_WRONLY | os.O_CREAT, 0o666)
    wrong = []
    try:
        for place in WHITESPACE_PLACES:
            head, tail = place.split(b"@")
            for length in range(17):
                for run in whitespace_runs(length):
                    for byte in range(256):
                        data = head + run + bytes([byte]) + tail
                        os.pwrite(fd, data, 0)
                        os.ftruncate(fd, len(data))
                        if _compute_trend_score({}) != expected_trend(data):
                            wrong.append(data)
    finally:
        os.close(fd)
    assert wrong == []


# JSON-like texts: what the encoder writes, then bytes inserted, removed or
# changed here and there.
json_values = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(-10**30, 10**30), st.floats(allow_nan=True),
              st.text(max_size=8)),
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(st.text(max_size=6), inner, max_size=4)),
    max_leaves=12,
)
pieces = st.sampled_from([b"{", b"}", b"[", b"]", b",", b":", b'"', b"\\", b" ", b"\n", b"-", b".", b"e", b"0",
                          b"NaN", b"Infinity", b"true", b"nul", b"\\u00", b"\\ud800", b"\xc3", b"\xff", b"\x00",
                          b'"runtime"', b'"timing"', b'"duration_ms"', b"130", b"1e400"])
# A run of whitespace and the byte after it: any byte, often one whose value
# lies next to a whitespace byte's.
whitespace_probes = st.builds(
    lambda run, byte: run + bytes([byte]),
    st.one_of(st.binary(max_size=16).map(lambda b: bytes(b" \t\n\r"[x % 4] for x in b)),
              st.integers(2, 16).map(lambda n: b" " * n)),
    st.one_of(st.sampled_from(b"!\x1f\"\x08\x0b\x0c\x0e\x00"), st.integers(0, 255)),
)


@settings(max_examples=400, deadline=None)
@given(extra=json_values,
       duration=st.one_of(st.just(130), st.integers(-5, 3000), st.floats(), st.booleans(), st.none()),
       edits=st.lists(st.tuples(st.floats(0, 1), st.integers(0, 2), st.one_of(pieces, whitespace_probes)),
                      max_size=3),
       probes=st.lists(st.tuples(st.floats(0, 1), whitespace_probes), max_size=2))
def test_scanned_durations_against_json_loads(extra, duration, edits, probes):
    doc = {"x": extra, "runtime": {"timing": {"duration_ms": duration}, "y": extra}}
    data = bytearray(json.dumps(doc, indent=2 if len(edits) % 2 else None).encode())
    for where, kind, piece in edits:
        at = int(where * len(data))
        if kind == 0:
            data[at:at] = piece
        elif kind == 1:
            del data[at:at + len(piece)]
        else:
            data[at:at + 1] = piece
    # Whitespace runs lengthened, and a byte put after them.
    for where, probe in probes:
        at = int(where * len(data))
        while at < len(data) and data[at] not in b" \t\n\r":
            at += 1
        while at < len(data) and data[at] in b" \t\n\r":
            at += 1
        data[at:at] = probe
    data = bytes(data)
    if os.path.exists(AUDIT):
        shutil.rmtree(AUDIT)
    assert outcome(scanned_trend, data) == outcome(expected_trend, data)


# --- the standard library's json, or what stands in its place -------------------------------------


def test_a_json_module_put_in_place_is_called_for_every_file(monkeypatch):
    for i, d in enumerate((100, 100, 130)):
        put(f"trace_{i}.json", trace_bytes(d), BASE_NS + i * MS)
    assert _compute_trend_score({}) == 3  # read once, natively
    calls = []
    real = json.loads

    def loads(s):
        calls.append(s)
        return real(s.replace("130", "100"))

    stand_in = types.ModuleType("json")
    stand_in.loads = loads
    with monkeypatch.context() as patch:
        patch.setattr(foresight_core, "_json", stand_in)
        assert _compute_trend_score({}) == 0 and len(calls) == 3
    # The standard module with its loads replaced is called as well.
    with monkeypatch.context() as patch:
        patch.setattr(json, "loads", loads)
        assert _compute_trend_score({}) == 0 and len(calls) == 6
    assert _compute_trend_score({}) == 3


# --- processes -------------------------------------------------------------------------------------

# The head of a script run in another interpreter: the module's readings,
# the plain ones, and `put(name, duration, ns)` storing a trace with that
# modification time.
CHILD_HELPERS = textwrap.dedent(f"""
    import json, os, sys
    sys.path.insert(0, {os.path.dirname(__file__)!r})
    import plain_foresight_core as plain
    from zarn_private.foresight_core import _compute_trend_score, _load_recent_traces

    def put(name, d, ns):
        os.makedirs("zarn_audit", exist_ok=True)
        p = os.path.join("zarn_audit", name)
        with open(p, "w") as f:
            json.dump({{"runtime": {{"timing": {{"duration_ms": d}}}}}}, f)
        os.utime(p, ns=(ns, ns))
""")


def test_a_forked_child_reads_the_folder_for_itself(run_python):
    proc = run_python(CHILD_HELPERS + textwrap.dedent(f"""
        def check(tag):
            got = (_compute_trend_score({{}}), _load_recent_traces({{}}))
            want = (plain.window_trend({{}}), plain.read_window({{}}))
            print(tag, got == want, got[0], flush=True)

        for i, d in enumerate((100, 100, 130)):
            put(f"trace_{{i}}.json", d, {BASE_NS} + i * 10**6)
        check("before")
        # A change not yet read by the parent when it forks: the child must
        # not take the parent's notice of it.
        put("trace_5.json", 40, {BASE_NS} + 5 * 10**6)
        pid = os.fork()
        if pid == 0:
            check("child")
            put("trace_9.json", 900, {BASE_NS} + 9 * 10**6)
            check("child")
            os.remove("zarn_audit/trace_9.json")
            os._exit(0)
        os.waitpid(pid, 0)
        check("parent")
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["before", "True", "3", "child", "True", "0", "child", "True", "4",
                                   "parent", "True", "0"]


# The count of watches this process holds, as the kernel lists them, and the
# module's readings against the plain ones.
WATCH_HELPERS = textwrap.dedent("""
    def watches():
        held = 0
        for fd in os.listdir("/proc/self/fd"):
            try:
                if os.readlink(f"/proc/self/fd/{fd}") != "anon_inode:inotify":
                    continue
                with open(f"/proc/self/fdinfo/{fd}") as f:
                    held += sum(line.startswith("inotify wd:") for line in f)
            except OSError:
                continue
        return held

    def same():
        return ((_compute_trend_score({}), _load_recent_traces({}))
                == (plain.window_trend({}), plain.read_window({})))

    def write(path, d, ns):
        with open(path, "w") as f:
            json.dump({"runtime": {"timing": {"duration_ms": d}}}, f)
        os.utime(path, ns=(ns, ns))
""")


def test_a_forked_child_leaves_the_parents_watches(run_python):
    proc = run_python(CHILD_HELPERS + WATCH_HELPERS + textwrap.dedent(f"""
        for i in range(3):
            put(f"trace_{{i}}.json", 100, {BASE_NS} + i * 10**6)
        print(same(), _compute_trend_score({{}}))
        held = watches()
        os.link("zarn_audit/trace_2.json", "outside")
        pid = os.fork()
        if pid == 0:
            # Its own reading, with watches of its own, and a trace it stores.
            ok = [same()]
            put("trace_9.json", 900, {BASE_NS} + 9 * 10**6)
            ok.append(same())
            os._exit(0 if all(ok) else 1)
        _, status = os.waitpid(pid, 0)
        print(status == 0, watches() == held)
        # A change through the outside name still reaches the parent.
        write("outside", 900, {BASE_NS} + 2 * 10**6)
        print(same(), _compute_trend_score({{}}))
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "0", "True", "True", "True", "2"]


def test_each_watch_lasts_while_a_stored_trace_names_its_file(run_python):
    proc = run_python(CHILD_HELPERS + WATCH_HELPERS + textwrap.dedent(f"""
        import shutil

        def files_named():
            return len({{os.stat(os.path.join("zarn_audit", n)).st_ino for n in os.listdir("zarn_audit")
                        if n.startswith("trace_") and n.endswith(".json")}})

        for i in range(50):
            put(f"trace_{{i:02d}}.json", 100 + i, {BASE_NS} + i * 10**6)
        ok = [same()]
        counts = [watches() == 1 + files_named()]
        # Traces stored again, removed, renamed, given other names, one
        # change or several before each call.
        os.makedirs("outside")
        for step in range(400):
            ns = {BASE_NS} + (100 + step) * 10**6
            name = f"trace_n{{step % 7}}.json"
            put(name, 100 + step % 13, ns)
            if step % 3 == 0:
                os.link(os.path.join("zarn_audit", name), os.path.join("outside", f"x{{step}}"))
            if step % 4 == 0:
                os.link(os.path.join("zarn_audit", name), os.path.join("zarn_audit", f"trace_l{{step % 5}}.json.tmp"))
                os.replace(os.path.join("zarn_audit", f"trace_l{{step % 5}}.json.tmp"),
                           os.path.join("zarn_audit", f"trace_l{{step % 5}}.json"))
            if step % 5 == 0:
                os.remove(os.path.join("zarn_audit", name))
            if step % 11 == 0:
                os.replace(os.path.join("zarn_audit", f"trace_{{step % 50:02d}}.json"),
                           os.path.join("zarn_audit", f"trace_r{{step % 3}}.json"))
            if step % 2:
                ok.append(same())
        ok.append(same())
        counts.append(watches() == 1 + files_named())
        # The folder removed: its watches go with it, those of files named
        # outside it too.
        shutil.rmtree("zarn_audit")
        ok.append(same())
        counts.append(watches() == 0)
        # Twenty working directories in turn: the indexes of sixteen folders
        # are kept, with their files' watches.
        home = os.getcwd()
        for k in range(20):
            os.makedirs(f"cwd-{{k}}")
            os.chdir(f"cwd-{{k}}")
            for i in range(3):
                put(f"trace_{{i}}.json", 100, {BASE_NS} + i * 10**6)
            ok.append(same())
            os.chdir(home)
        counts.append(watches() == 16 * 4)
        print(all(ok), all(counts), counts)
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split()[:2] == ["True", "True"], proc.stdout


def test_beyond_the_watch_limit_every_change_is_still_seen(tmp_path):
    # A user namespace whose limit lets the process watch the folder and 19
    # of its 40 files: the others are exposed, and looked at as arrivals and
    # their links call for.
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not available")
    script = tmp_path / "limit.py"
    script.write_text(CHILD_HELPERS + WATCH_HELPERS + textwrap.dedent(f"""
        import shutil
        MS = 10**6
        names = [f"trace_{{i:02d}}.json" for i in range(40)]
        for i, name in enumerate(names):
            put(name, 100, {BASE_NS} + i * MS)
        # A snapshot there when the folder is first read.
        os.makedirs("snap")
        for name in names:
            os.link(os.path.join("zarn_audit", name), os.path.join("snap", name))
        ok = [same()]
        held = watches()
        for i in range(0, 40, 3):  # through the snapshot's names
            write(os.path.join("snap", names[i]), 900 + i, {BASE_NS} + (100 + i) * MS)
            ok.append(same())
        shutil.rmtree("snap")
        ok.append(same())
        for i in range(0, 40, 4):  # a second name in the folder, written through and gone before the call
            second = os.path.join("zarn_audit", ".second")
            os.link(os.path.join("zarn_audit", names[i]), second)
            write(second, 50 + i, {BASE_NS} + (200 + i) * MS)
            os.remove(second)
            ok.append(same())
        for k in range(4):  # stored twice, stored and removed
            put("trace_new.json", 100 + k, {BASE_NS} + (300 + 2 * k) * MS)
            put("trace_new.json", 700 + k, {BASE_NS} + (301 + 2 * k) * MS)
            ok.append(same())
            put("trace_gone.json", 5, {BASE_NS} + (400 + k) * MS)
            os.remove("zarn_audit/trace_gone.json")
            ok.append(same())
        # A new trace given a second name at once, written through it.
        put("trace_linked.json", 100, {BASE_NS} + 500 * MS)
        os.link("zarn_audit/trace_linked.json", "zarn_audit/.alias")
        write("zarn_audit/.alias", 700, {BASE_NS} + 501 * MS)
        ok.append(same())
        print(all(ok), held)
    """))
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(os.path.dirname(__file__)), "host"))
    proc = subprocess.run(["unshare", "--user", "--map-root-user", "--", "sh", "-c",
                           f"echo 20 > /proc/sys/user/max_inotify_watches && exec {sys.executable} {script}"],
                          capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path)
    if proc.returncode != 0 and ("unshare" in proc.stderr or "max_inotify_watches" in proc.stderr):
        pytest.skip(f"no user namespace of lowered limits here: {proc.stderr.strip()}")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "20"]


def test_exit_while_threads_assess_and_write(run_python):
    proc = run_python("""
        import json, os, threading
        from zarn_private.foresight_core import evaluate_pre_incident

        os.makedirs("zarn_audit", exist_ok=True)
        trace = {"drift_analysis": {"signals": [{"type": "latency_x"}], "risk_score": 50}}

        def assess():
            while True:
                evaluate_pre_incident(trace)

        def write():
            i = 0
            while True:
                p = os.path.join("zarn_audit", f"trace_{i % 300}.json")
                with open(p, "w") as f:
                    json.dump({"runtime": {"timing": {"duration_ms": 100 + i % 7}}}, f)
                i += 1

        for target in (assess, assess, assess, write):
            threading.Thread(target=target, daemon=True).start()
        threading.Event().wait(0.5)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""


def test_without_notifications_the_folder_is_read_whole(run_python, tmp_path):
    # /proc hidden in a mount namespace of its own: no watch can be put on the
    # folder, so every call reads it whole.
    script = tmp_path / "check.py"
    script.write_text(CHILD_HELPERS + textwrap.dedent(f"""
        assert not os.path.exists("/proc/self/fd")

        ok = []
        for step, (name, d) in enumerate([("trace_a.json", 100), ("trace_b.json", 100), ("trace_c.json", 130),
                                          ("trace_a.json", 400), ("trace_d.json", 10)]):
            put(name, d, {BASE_NS} + step * 10**6)
            ok.append((_compute_trend_score({{}}), _load_recent_traces({{}}))
                      == (plain.window_trend({{}}), plain.read_window({{}})))
        print(all(ok), _compute_trend_score({{}}))  # durations 100, 130, 400, 10
    """))
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not available")
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizers' runtime needs /proc")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(os.path.dirname(os.path.dirname(__file__)) + "/host")]))
    proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                           f"mount -t tmpfs none /proc && exec {sys.executable} {script}"],
                          capture_output=True, text=True, timeout=120, env=env)
    if proc.returncode != 0 and ("unshare" in proc.stderr or "mount" in proc.stderr):
        pytest.skip(f"no mount namespace here: {proc.stderr.strip()}")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "2"]
