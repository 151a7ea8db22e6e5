"""Emitters of finished traces."""
