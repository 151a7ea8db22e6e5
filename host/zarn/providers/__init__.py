"""Provider facilities of the host."""
