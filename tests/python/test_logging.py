"""The log output as seen from Python.

Importing the module installs the log filter from QUORVEL_LOG and NO_COLOR.
The installation itself is silent whatever the environment holds. An engine
in a child process then emits known events: a warning of `_quorvel::engine`
when it shuts down, an info line for each submitted order, a debug line for
a risk rejection, and a warning of `_quorvel::risk` for a sell beyond the
tracked position; which of them each filter shows, and the line format, are
checked on the child's output.
"""

import os
import subprocess
import sys

import pytest

CHILD = "import _quorvel; print('ok')"


def import_with_env(**overrides):
    env = {k.encode(): v.encode() for k, v in os.environ.items()}
    for name in (b"QUORVEL_LOG", b"NO_COLOR"):
        env.pop(name, None)
    for name, value in overrides.items():
        if value is not None:
            env[name.encode()] = value if isinstance(value, bytes) else value.encode()
    return subprocess.run([sys.executable, "-c", CHILD], capture_output=True, env=env, timeout=60)


@pytest.mark.parametrize(
    "quorvel_log, no_color",
    [
        (None, None),
        ("trace", None),
        ("trace", "1"),
        ("_quorvel=trace,5", ""),
        ("info,_quorvel::engine=loud", None),
        ("", None),
        (b"\xff\xfe", b"\xff"),
    ],
    ids=["unset", "trace", "trace-no-color", "target-trace", "invalid", "empty", "not-utf8"],
)
def test_import_is_silent(quorvel_log, no_color):
    proc = import_with_env(QUORVEL_LOG=quorvel_log, NO_COLOR=no_color)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == b"ok\n"
    assert proc.stderr == b""


ENGINE_CHILD = """
import _quorvel as q
e = q.Engine()
e.submit_order(q.OrderRequest("m1", q.Side.Yes, q.OrderSide.Buy, 1.0, 0.5))
try:
    e.submit_order(q.OrderRequest("m1", q.Side.Yes, q.OrderSide.Buy, 100.0, 0.5))
except ValueError:
    pass
e.submit_order(q.OrderRequest("m2", q.Side.Yes, q.OrderSide.Sell, 2.0, 0.5))
del e
"""

EVENTS = {
    "shutdown": b" WARN _quorvel::engine: engine shutting down, attempting to cancel all orders",
    "submitted": b" INFO _quorvel::engine: order submitted",
    "rejection": b"DEBUG _quorvel::engine: risk rejection",
    "naked": b" WARN _quorvel::risk: sell exceeds tracked position",
}


def engine_events(**env):
    full = {k.encode(): v.encode() for k, v in os.environ.items()}
    for name in (b"QUORVEL_LOG", b"NO_COLOR"):
        full.pop(name, None)
    full.setdefault(b"NO_COLOR", b"1")
    for name, value in env.items():
        if value is None:
            full.pop(name.encode(), None)
        else:
            full[name.encode()] = value.encode()
    proc = subprocess.run([sys.executable, "-c", ENGINE_CHILD], capture_output=True, env=full, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize(
    "quorvel_log, shown",
    [
        (None, {"shutdown", "naked"}),
        ("warn", {"shutdown", "naked"}),
        ("info,_quorvel::engine=verbose", {"shutdown", "naked"}),  # one bad piece: the default
        ("3", {"shutdown", "naked", "submitted"}),
        ("info", {"shutdown", "naked", "submitted"}),
        ("_quorvel::engine=debug", {"shutdown", "submitted", "rejection"}),  # nothing from other targets
        ("_quorvel::risk", {"naked"}),
        ("", set()),
        ("off", set()),
    ],
    ids=["unset", "warn", "invalid-piece", "three", "info", "engine-debug", "risk-only", "empty", "off"],
)
def test_filters_on_engine_events(quorvel_log, shown):
    out = engine_events(QUORVEL_LOG=quorvel_log)
    got = {name for name, text in EVENTS.items() if text in out}
    assert got == shown, out.decode()


def test_line_format_and_colours():
    plain = engine_events(QUORVEL_LOG="warn", NO_COLOR="1").decode().splitlines()
    (line,) = [ln for ln in plain if "engine shutting down" in ln]
    import re

    assert re.fullmatch(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  WARN _quorvel::engine: "
                        r"engine shutting down, attempting to cancel all orders", line), line
    assert "\x1b[" not in "\n".join(plain)
    coloured = engine_events(QUORVEL_LOG="warn", NO_COLOR="").decode()
    assert "\x1b[33m WARN\x1b[0m" in coloured


@pytest.mark.parametrize("venues", [("alpaca", "coinbase", "hyperliquid", "ibkr"),
                                    ("kalshi", "limitless", "polymarket", "robinhood")], ids=["first", "second"])
def test_venue_credential_echoes_at_the_finest_log_level(venues):
    """The venues' table of replies quoting the request's credentials back
    (reply kinds and quote forms) once more in a child process that logs
    every level: no line of that output shows a credential either. Two
    children of four venues each, so two workers share the table."""
    here = os.path.dirname(__file__)
    files = [os.path.join(here, f"test_{v}.py") for v in venues]
    env = dict(os.environ, QUORVEL_LOG="trace", NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:xdist", "-p", "no:cacheprovider",
                           "-k", "credentials_echoed", *files], capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == 0 and " passed" in proc.stdout, proc.stdout[-4000:]
