"""Stand-in for the host package `zarn`.

Only the facilities that zarn_private calls are here, with switches that let
tests and examples steer them. It lives outside the wheel so that it can never
shadow a real host installation.
"""
