"""Runtime facilities of the host."""
