"""Regime profiles of the host, one module per regime id (lower case), each
exposing `get_profile()`."""
