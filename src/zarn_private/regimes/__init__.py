"""Regulatory regimes."""
