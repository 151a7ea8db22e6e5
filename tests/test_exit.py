"""Exit of a host process whose daemon threads still hold or use the package's
objects: return code 0 and nothing on stderr."""

import pytest

DAEMONS_HOLDING_OBJECTS = """
import threading, time
from zarn_private.flow_meter import FlowMeter
from zarn_private.hazard_vault import HazardVault
from zarn_private import live_settings

def hold():
    meter = FlowMeter()
    meter.on_stream_start()
    vault = HazardVault.get_instance()
    settings = live_settings.live_settings.get()
    while True:
        meter.on_token()
        vault.get_segment({})
        time.sleep(0.001)

for _ in range(4):
    threading.Thread(target=hold, daemon=True).start()
time.sleep(0.2)
"""


@pytest.mark.parametrize("leak_check, reported", [("", False), ("1", True)])
def test_daemon_threads_holding_objects_at_exit(run_python, leak_check, reported):
    proc = run_python(DAEMONS_HOLDING_OBJECTS, env={"ZARN_LEAK_CHECK": leak_check})
    assert proc.returncode == 0, proc.stderr
    if reported:
        # The test suite asks for the binder's report: it names what the
        # abandoned threads still held.
        assert "leaked" in proc.stderr
    else:
        assert proc.stderr == ""
