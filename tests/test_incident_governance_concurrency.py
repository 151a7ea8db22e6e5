"""Many writers at once: every incident is opened (first governance step, then
its registry entry) and walked to the end of its chain by eight workers at the
same time, as processes and as threads. And a ledger or registry file that
holds its caller (a named pipe, a lock held elsewhere) holds only that
thread."""

import hashlib
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from zarn_private import case_index as ci
from zarn_private import oversight_flow as of

WORKERS = 8
INCIDENTS = 50
DETECTED_AT = 1_700_000_000_000
CHAIN = ["detected", "acknowledged", "under_investigation", "mitigation_in_progress", "mitigated", "closed",
         "archived"]

WORKER = """
import os, time
from zarn_private.case_index import register_incident
from zarn_private.oversight_flow import OversightFlowEngine

def work(worker, go, incidents, detected_at):
    while not os.path.exists(go):
        time.sleep(0.001)
    for i in range(incidents):
        trace = f"trace_{worker}_{i}"
        engine = OversightFlowEngine(incident_id="INC_" + trace, tier=3, detection_timestamp_ms=detected_at + i)
        engine.transition(actor_id="zarn-runtime", reason_code="runtime_material_risk", evidence_hash=trace)
        register_incident(trace, "INC_" + trace)
        for step in range(5):
            engine.transition(f"worker-{worker}", f"step-{step}", trace)
"""


def _run_processes(go):
    env = dict(os.environ)
    host = str(Path(__file__).resolve().parent.parent / "host")
    env["PYTHONPATH"] = os.pathsep.join([host] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", WORKER + f"\nwork({w}, {go!r}, {INCIDENTS}, {DETECTED_AT})\n"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for w in range(WORKERS)
    ]
    time.sleep(0.2)
    Path(go).touch()
    for p in procs:
        out, err = p.communicate(timeout=300)
        assert (p.returncode, out, err) == (0, "", "")


def _run_threads(go):
    namespace = {}
    exec(WORKER, namespace)
    errors = []

    def run(w):
        try:
            namespace["work"](w, go, INCIDENTS, DETECTED_AT)
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(w,)) for w in range(WORKERS)]
    for t in threads:
        t.start()
    Path(go).touch()
    for t in threads:
        t.join(timeout=300)
    assert errors == []


@pytest.mark.parametrize("run", [_run_processes, _run_threads], ids=["processes", "threads"])
def test_concurrent_incidents_keep_whole_lines_intact_chains_and_every_registration(tmp_path, run):
    run(str(tmp_path / "go"))

    assert of.verify_governance_ledger() is True
    raw = Path(of.LEDGER_FILE).read_bytes()
    assert raw.endswith(b"\n")
    entries = [json.loads(line) for line in raw.decode("ascii").split("\n")[:-1]]
    assert len(entries) == WORKERS * INCIDENTS * 6

    chains = {}
    for entry in entries:
        chains.setdefault(entry["incident_id"], []).append(entry)
    assert len(chains) == WORKERS * INCIDENTS
    for incident, chain in chains.items():
        i = int(incident.rsplit("_", 1)[1])
        previous = hashlib.sha256(f"{incident}{DETECTED_AT + i}".encode()).hexdigest()
        assert [(e["previous_state"], e["new_state"]) for e in chain] == list(zip(CHAIN, CHAIN[1:]))
        for e in chain:
            assert e["previous_hash"] == previous
            previous = e["transition_hash"]

    registry = ci._load_registry()
    assert registry == {f"trace_{w}_{i}": f"INC_trace_{w}_{i}" for w in range(WORKERS) for i in range(INCIDENTS)}
    assert sorted(os.listdir("zarn_state")) == ["case_index.json", "case_index.json.lock",
                                                "governance_ledger.jsonl", "governance_ledger.jsonl.lock"]


# ------------------------------------------------------------- a file that holds its caller
#
# A call waits on a daemon thread: in the open of a named pipe at the ledger or
# the registry (nothing reads or writes the other end yet), or for the ledger's
# lock file, held by the main thread. The main thread keeps running meanwhile;
# then it serves the pipe (or lets go of the lock) and the call finishes, or the
# process exits with the call still waiting.

HELD_PRELUDE = """
import json, os, threading, time
from filelock import FileLock
from zarn_private.case_index import REGISTRY_FILE, incident_exists, register_incident
from zarn_private.oversight_flow import LEDGER_FILE, OversightFlowEngine, verify_governance_ledger

os.makedirs("zarn_state", exist_ok=True)
"""

# What the main thread does to let the call finish, and what it prints then.
READ_THE_LINE = """
fd = os.open(LEDGER_FILE, os.O_RDONLY)  # the call's open completes with it
data = b""
while chunk := os.read(fd, 1 << 16):
    data += chunk
os.close(fd)
print(json.loads(data)["new_state"])
"""


def _write_into_pipe(path, data):
    return f"""
fd = os.open({path}, os.O_WRONLY)  # the call's open completes with it
os.write(fd, {data!r})
os.close(fd)
"""


# case -> (setup on the main thread, the call, how the main thread serves it,
# what the call returns then)
HELD_CALLS = {
    "transition, named pipe at the ledger": (
        "os.mkfifo(LEDGER_FILE)",
        "OversightFlowEngine('INC_p', 3, 1).transition('a', 'r', 'e', timestamp_ms=2).new_state",
        READ_THE_LINE, "acknowledged"),
    "verify_governance_ledger, named pipe at the ledger": (
        "os.mkfifo(LEDGER_FILE)", "verify_governance_ledger()", _write_into_pipe("LEDGER_FILE", b""), True),
    "incident_exists, named pipe at the registry": (
        "os.mkfifo(REGISTRY_FILE)", "incident_exists('t')",
        _write_into_pipe("REGISTRY_FILE", b'{"t": "INC_t"}'), True),
    "register_incident, named pipe at the registry": (
        "os.mkfifo(REGISTRY_FILE)", "register_incident('t', 'INC_t')",
        _write_into_pipe("REGISTRY_FILE", b"{}"), None),
    "transition, ledger lock held by another": (
        "held = FileLock(LEDGER_FILE + '.lock')\nheld.acquire()",
        "OversightFlowEngine('INC_l', 3, 1).transition('a', 'r', 'e', timestamp_ms=2).new_state",
        "held.release()", "acknowledged"),
}


# Serves a named pipe from another process once a byte comes on its standard
# input, then says so on the descriptor argv[1] (it gives up after a minute).
PIPE_SERVER = """
import json, os, signal, sys
from zarn_private.case_index import REGISTRY_FILE
from zarn_private.oversight_flow import LEDGER_FILE
signal.alarm(60)
os.read(0, 1)
"""
PIPE_SERVED = """
os.write(int(sys.argv[1]), b"d")
"""

# The main thread's last act: an object that, while the interpreter ends (as
# the modules are taken apart: a module of its own holds it), has the pipe
# served from another process, waits until it is, and a moment more: the call
# finishes and asks for the GIL back meanwhile.
SERVED_AT_THE_END = """
import subprocess, sys, types
done, done_w = os.pipe()
server = subprocess.Popen([sys.executable, "-c", PIPE_SERVER, str(done_w)], stdin=subprocess.PIPE,
                          pass_fds=[done_w])
os.close(done_w)

class ServedAtTheEnd:
    def __del__(self, write=os.write, read=os.read, go=os.dup(server.stdin.fileno()), done=done,
                sleep=time.sleep):
        write(go, b"g")
        read(done, 1)
        sleep(0.2)

sys.modules["served_at_the_end"] = types.ModuleType("served_at_the_end")
sys.modules["served_at_the_end"].it = ServedAtTheEnd()
"""

# When the call can go on: the main thread serves it (or lets go of the lock)
# and waits for it; never (the process exits with the call still waiting);
# another process serves the pipe while the interpreter ends.
WHEN = ("served", "exit while waiting", "served while the interpreter ends")


@pytest.mark.parametrize("case, when", [
    (case, when) for case in HELD_CALLS for when in WHEN
    if "named pipe" in case or when != "served while the interpreter ends"  # a lock is held here
])
def test_a_file_that_holds_the_call_holds_only_its_thread(run_python, case, when):
    setup, call, serve, result = HELD_CALLS[case]
    code = HELD_PRELUDE + setup + f"""
returned = []
threading.Thread(target=lambda: returned.append({call}), daemon=True).start()
ticks = 0
for _ in range(100):  # this thread runs on while the call waits
    time.sleep(0.005)
    ticks += 1
print(ticks, returned, flush=True)
"""
    if when == "served":
        code += serve + """
give_up = time.monotonic() + 60  # a guard against a hang, not a measure
while not returned and time.monotonic() < give_up:
    time.sleep(0.001)
print(returned)
"""
    elif when == "served while the interpreter ends":
        code = f"PIPE_SERVER = {PIPE_SERVER + serve + PIPE_SERVED!r}\n" + code + SERVED_AT_THE_END
    proc = run_python(code, env={"ZARN_LEAK_CHECK": ""}, timeout=60)
    assert (proc.returncode, proc.stderr) == (0, "")
    out = proc.stdout.splitlines()
    assert out[0] == "100 []"
    if when == "served":
        assert out[1:] == ([result] if case.startswith("transition, named") else []) + [repr([result])]
        if case.startswith("register"):
            assert ci._load_registry() == {"t": "INC_t"}
    elif when == "served while the interpreter ends":
        # The call went on once served: the server's own output, if any.
        assert out[1:] == ([result] if case.startswith("transition") else [])


# Sends SIGINT to the process argv[1] once its main thread waits in the open
# of a named pipe (the kernel names that wait "wait_for_partner"; where it
# shows no name, after two seconds).
INTERRUPTER = """
import os, signal, sys, time
pid = int(sys.argv[1])
give_up = time.monotonic() + 2
while time.monotonic() < give_up:
    with open(f"/proc/{pid}/wchan") as f:
        if f.read() == "wait_for_partner":
            break
    time.sleep(0.001)
os.kill(pid, signal.SIGINT)
"""


@pytest.mark.parametrize("case", [case for case in HELD_CALLS if "named pipe" in case])
def test_ctrl_c_ends_a_main_thread_that_a_named_pipe_holds(run_python, case):
    # As with the interpreter's own open(): the signal's handler runs, and its
    # KeyboardInterrupt ends the call.
    setup, call, _, _ = HELD_CALLS[case]
    code = HELD_PRELUDE + setup + f"""
import subprocess, sys
interrupter = subprocess.Popen([sys.executable, "-c", {INTERRUPTER!r}, str(os.getpid())])
try:
    {call}
except KeyboardInterrupt:
    print("interrupted")
interrupter.wait()
"""
    proc = run_python(code, timeout=60)
    assert (proc.returncode, proc.stderr, proc.stdout) == (0, "", "interrupted\n")
