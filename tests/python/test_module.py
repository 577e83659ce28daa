"""Import behaviour of the _quorvel extension module.

The module uses single-phase initialisation and binds itself to the first
interpreter that imports it: a re-import in that interpreter hands back the
module built the first time, and any other interpreter gets ImportError.
The interpreter cases run in a child process, so that a crash in the
module's entry shows up as a failed test instead of taking pytest down.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import _quorvel

TRADING_ENUMS = ["Side", "OrderSide", "OrderType", "TimeInForce", "OrderStatus", "AlertLevel"]


def run_child(code, timeout=60):
    """Runs `code` in a fresh interpreter with the same module path."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ),
    )


def test_reimport_returns_the_same_module_object():
    first = _quorvel
    names = list(first.__all__)
    enum_type = first.Side
    try:
        del sys.modules["_quorvel"]
        import _quorvel as second
    finally:
        sys.modules["_quorvel"] = first
    assert second is first
    assert second.__all__ == names
    assert len(second.__all__) == len(names)
    assert second.Side is enum_type


def test_namespace_lists_every_name_once_in_registration_order():
    names = _quorvel.__all__
    assert isinstance(names, list)
    assert names[: len(TRADING_ENUMS)] == TRADING_ENUMS
    assert len(set(names)) == len(names)
    for name in names:
        assert hasattr(_quorvel, name), name


def test_module_identity():
    assert _quorvel.__name__ == "_quorvel"
    doc = _quorvel.__doc__
    assert doc.startswith("Quorvel \u2014 Prediction Market Trading SDK")
    assert doc.rstrip().endswith(")")


SUBINTERPRETER_AFTER_MAIN = """
    import sys
    import _xxsubinterpreters as si
    import _quorvel
    names = list(_quorvel.__all__)
    interp = si.create()
    try:
        si.run_string(interp, "import _quorvel")
    except Exception as exc:
        print("ERROR", exc)
    else:
        print("IMPORTED")
    finally:
        si.destroy(interp)
    # The main interpreter's module is untouched.
    first = _quorvel
    del sys.modules["_quorvel"]
    import _quorvel
    print("SAME", _quorvel is first and _quorvel.__all__ == names)
"""

SUBINTERPRETER_FIRST = """
    import _xxsubinterpreters as si
    interp = si.create()
    si.run_string(interp, "import _quorvel")
    si.destroy(interp)
    try:
        import _quorvel
    except ImportError as exc:
        print("ERROR ImportError", exc)
    else:
        print("IMPORTED")
"""


@pytest.mark.parametrize(
    "code",
    [SUBINTERPRETER_AFTER_MAIN, SUBINTERPRETER_FIRST],
    ids=["subinterpreter-after-main", "main-after-subinterpreter"],
)
def test_only_the_first_interpreter_can_import(code):
    pytest.importorskip("_xxsubinterpreters")
    proc = run_child(code)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("ERROR "), proc.stdout
    assert "ImportError" in lines[0]
    assert "subinterpreter" in lines[0]
    if code is SUBINTERPRETER_AFTER_MAIN:
        assert lines[1] == "SAME True"
