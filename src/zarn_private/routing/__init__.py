"""Route hysteresis."""
