"""Live settings: reading and replacing the current settings."""

from zarn_private.live_settings import LiveSettingsManager


def benchmarks():
    manager = LiveSettingsManager()  # not the process-wide instance
    yield "LiveSettingsManager.get", manager.get
    yield "LiveSettingsManager.export", manager.export
    change = {"active_window": 75, "drift_threshold": 2.0}
    yield "LiveSettingsManager.update (two keys)", lambda: manager.update(change)
    saved = manager.export()
    yield "LiveSettingsManager.load (four keys)", lambda: manager.load(saved)
