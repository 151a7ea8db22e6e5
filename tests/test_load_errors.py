"""A module that cannot bind a name when it loads fails with an ImportError
that names the module and what it needed, the original error chained as its
cause."""

import pytest

# The table's snippets run without the host stand-in on the path.
NO_HOST = "pass"

CASES = [
    # The host package missing: every module that binds one of its names.
    (
        "zarn_private.hazard_pump",
        NO_HOST,
        "zarn_private.hazard_pump needs zarn.emitters.registry.get_default_emitters: "
        "No module named 'zarn'",
        "ModuleNotFoundError",
    ),
    (
        "zarn_private.norm_archive",
        NO_HOST,
        "zarn_private.norm_archive needs zarn.runtime.canonical_serializer.serialize_canonical: "
        "No module named 'zarn'",
        "ModuleNotFoundError",
    ),
    (
        "zarn_private.oversight_auditor",
        NO_HOST,
        "zarn_private.oversight_auditor needs zarn.core.canonical.canonical_json: "
        "No module named 'zarn'",
        "ModuleNotFoundError",
    ),
    # (module, code run before the import, expected message, kind of the cause)
    (
        "zarn_private.triage_core",
        "import sys, types; sys.modules['zarn_private.risk_surface_map'] = types.ModuleType('x')",
        "zarn_private.triage_core needs zarn_private.risk_surface_map.SIGNAL_SURFACE_MAP: "
        "cannot import name 'SIGNAL_SURFACE_MAP' from 'zarn_private.risk_surface_map'",
        "ImportError",
    ),
    (
        "zarn_private.cost_gauge",
        "import sys, types; sys.modules['zarn_private.provider_pricing'] = types.ModuleType('x')",
        "zarn_private.cost_gauge needs zarn_private.provider_pricing.PRICING: "
        "cannot import name 'PRICING' from 'zarn_private.provider_pricing'",
        "ImportError",
    ),
    (
        "zarn_private.cli.welcome_screen",
        "import sys; sys.modules['rich.panel'] = None",
        "zarn_private.cli.welcome_screen needs rich.panel.Panel: import of rich.panel halted; None in sys.modules",
        "ModuleNotFoundError",
    ),
]


@pytest.mark.parametrize("module, setup, message, cause", CASES, ids=[c[0] for c in CASES])
def test_load_error_names_what_was_needed(run_python, module, setup, message, cause):
    proc = run_python(f"""
        {setup}
        try:
            import {module}
        except ImportError as e:
            print(str(e))
            print(type(e.__cause__).__name__)
            print(e.name)
        else:
            print("loaded")
    """, env={"PYTHONPATH": ""})
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines == [message, cause, module]


def test_modules_load_again_after_a_failed_load(run_python):
    proc = run_python("""
        import sys, types
        real = __import__("zarn_private.risk_surface_map", fromlist=["x"])
        sys.modules["zarn_private.risk_surface_map"] = types.ModuleType("x")
        try:
            import zarn_private.triage_core
        except ImportError:
            pass
        sys.modules["zarn_private.risk_surface_map"] = real
        from zarn_private.triage_core import TriageCore
        print(TriageCore.classify({})["classification_version"])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "v4"
