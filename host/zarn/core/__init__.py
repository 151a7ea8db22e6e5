"""Core facilities of the host."""
