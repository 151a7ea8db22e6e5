"""Stand-in for the host's regime registry: which regulatory regime profile
is active. Nothing is active until `set_active_regime` names one; tests
steer it through that call (or `reset`)."""


class RegimeRegistry:
    _active_regime = None

    @classmethod
    def get_active_regime(cls):
        """The active regime id, or None when no regime is active."""
        return cls._active_regime

    @classmethod
    def set_active_regime(cls, regime_id):
        cls._active_regime = regime_id

    @classmethod
    def reset(cls):
        cls._active_regime = None
