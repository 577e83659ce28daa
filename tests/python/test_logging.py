"""The log output as seen from Python.

Importing the module installs the log filter from QUORVEL_LOG and NO_COLOR.
The installation itself is silent whatever the environment holds. An engine
in a child process then emits known events: a warning of `_quorvel::engine`
when it shuts down, an info line for each submitted order, a debug line for
a risk rejection, and a warning of `_quorvel::risk` for a sell beyond the
tracked position; which of them each filter shows, and the line format, are
checked on the child's output.
"""

import json
import os
import select
import signal
import subprocess
import sys
import threading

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


# A child whose standard output is a pipe its parent does not read, filled
# before the engine logs: the retries of a rate-limited placement warn on a
# runtime worker while the call waits for it. SIGINT from outside ends the
# call as at any other time; once the parent reads the pipe again, the next
# line the child logs is preceded by the count of the lines dropped.
FULL_PIPE_CHILD = r"""
import fcntl, json, os, signal, sys
import _quorvel_testkit as testkit
from _quorvel import Engine, OrderRequest, OrderSide, Side

host, port, ca, kwargs, status = sys.argv[1], int(sys.argv[2]), sys.argv[3], json.loads(sys.argv[4]), int(sys.argv[5])
testkit.route(host, port)
testkit.trust(ca)
signal.signal(signal.SIGINT, signal.default_int_handler)
say = lambda text: os.write(status, text.encode() + b"\n")
flags = fcntl.fcntl(1, fcntl.F_GETFL)
fcntl.fcntl(1, fcntl.F_SETFL, flags | os.O_NONBLOCK)
filled = 0
for size in (65536, 4096, 256, 16, 1):
    try:
        while True:
            filled += os.write(1, b"x" * size)
    except BlockingIOError:
        pass
fcntl.fcntl(1, fcntl.F_SETFL, flags)
e = Engine(**kwargs)
say(str(filled))
sys.stdin.readline()
try:
    e.submit_order(OrderRequest("AAPL", Side.Yes, OrderSide.Buy, 1.0, 0.5))
    say("completed")
except KeyboardInterrupt:
    say("interrupted")
sys.stdin.readline()  # the parent reads the pipe again
e.tick("AAPL", 0.5, "nowhere")  # a warning of its own
say("done")
"""


def test_ctrl_c_is_answered_while_standard_output_is_a_full_pipe(servers, tmp_path):
    from helpers import SLOWDOWN
    from servers import loopback
    from servers.alpaca import ORDERS, AlpacaVenue
    from servers.loopback import Reply
    import _quorvel

    venue = AlpacaVenue(servers)
    arrived = threading.Event()

    def rate_limited(record):
        threading.Timer(0.3, arrived.set).start()  # the warning is being written
        return Reply(429, '{"message": "too many requests"}')
    servers.intercept(lambda r: r["path"] == ORDERS and r["method"] == "POST", rate_limited)
    path = [os.path.dirname(os.path.abspath(_quorvel.__file__))] + os.environ.get("PYTHONPATH", "").split(os.pathsep)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in path if p), QUORVEL_LOG="warn", NO_COLOR="1")
    status_r, status_w = os.pipe()
    err_path = tmp_path / "stderr"
    with open(err_path, "w") as err:
        child = subprocess.Popen([sys.executable, "-c", FULL_PIPE_CHILD, loopback.TLS_HOST, str(servers.https_port),
                                  servers.ca_pem, json.dumps(venue.engine_kwargs()), str(status_w)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=err, pass_fds=[status_w], env=env, bufsize=0)
    os.close(status_w)
    status = os.fdopen(status_r, "rb", buffering=0)
    out, reader = [], None

    def said(timeout):
        if not select.select([status], [], [], timeout)[0]:
            return None
        return status.readline().decode().strip()
    try:
        filled = said(20 * SLOWDOWN)
        assert filled is not None and filled.isdigit(), err_path.read_text()
        child.stdin.write(b"go\n")
        assert arrived.wait(10 * SLOWDOWN), err_path.read_text()
        child.send_signal(signal.SIGINT)
        # Generous: only a hung child takes this long.
        answer = said(10 * SLOWDOWN)
        if answer is None:
            pytest.fail("no answer to Ctrl-C while standard output was full")
        assert answer == "interrupted", err_path.read_text()
        # The pipe is read empty, then to its end.
        left = int(filled)
        while left > 0:
            chunk = child.stdout.read(left)
            assert chunk.strip(b"x") == b""
            left -= len(chunk)
        reader = threading.Thread(target=lambda: out.append(child.stdout.read()))
        reader.start()
        child.stdin.write(b"on\n")
        assert said(20 * SLOWDOWN) == "done", err_path.read_text()
        assert child.wait(20 * SLOWDOWN) == 0, err_path.read_text()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        if reader is not None:
            reader.join(10)
        child.stdin.close()
        child.stdout.close()
        status.close()
    lines = out[0].decode().splitlines()
    # The retries' warnings the pipe had no room for are counted, then the
    # next line follows in its usual form.
    dropped = [i for i, l in enumerate(lines) if " WARN _quorvel::log: log lines dropped: " in l]
    assert dropped == [0], lines
    assert int(lines[0].rsplit(" dropped=", 1)[1]) >= 1
    assert lines[1].endswith(" WARN _quorvel::engine: tick on unknown exchange ignored exchange=nowhere")


# Standard output is a pipe the child filled (whole pages of 4096 bytes)
# and the parent then read part of. The engine logs a warning naming a
# long market (about 6 kB), then a short one, then its shutdown's.
LONG_LINE_CHILD = r"""
import fcntl, os, sys
import _quorvel as q

status = int(sys.argv[1])
flags = fcntl.fcntl(1, fcntl.F_GETFL)
fcntl.fcntl(1, fcntl.F_SETFL, flags | os.O_NONBLOCK)
filled = 0
try:
    while True:
        filled += os.write(1, b"x" * 4095 + b"\n")
except BlockingIOError:
    pass
fcntl.fcntl(1, fcntl.F_SETFL, flags)
os.write(status, b"%d\n" % filled)
sys.stdin.readline()
e = q.Engine()
e.submit_order(q.OrderRequest(sys.argv[2], q.Side.Yes, q.OrderSide.Sell, 2.0, 0.5))  # beyond the position
e.tick("m", 0.5, "nowhere")
os.write(status, b"logged\n")
"""


@pytest.mark.parametrize("left, long_shown", [
    (4096 + 100, False),  # room for a page, not for the long line
    (None, True),  # all but a page read: room for it
], ids=["no-room", "room"])
def test_a_line_longer_than_a_pipe_takes_at_once_is_written_whole_or_dropped_whole(left, long_shown):
    from helpers import SLOWDOWN
    import _quorvel

    market = "m" + "abcdefghij" * 600
    path = [os.path.dirname(os.path.abspath(_quorvel.__file__))] + os.environ.get("PYTHONPATH", "").split(os.pathsep)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in path if p), QUORVEL_LOG="warn", NO_COLOR="1")
    status_r, status_w = os.pipe()
    child = subprocess.Popen([sys.executable, "-c", LONG_LINE_CHILD, str(status_w), market], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=[status_w], env=env, bufsize=0)
    os.close(status_w)
    status = os.fdopen(status_r, "rb", buffering=0)

    def said():
        assert select.select([status], [], [], 20 * SLOWDOWN)[0], child.stderr.read1(65536).decode()
        return status.readline().strip()
    try:
        filled = int(said())
        left = filled - 4096 if left is None else left
        read = b""
        while len(read) < left:
            read += child.stdout.read(left - len(read))
        child.stdin.write(b"go\n")
        assert said() == b"logged"
        out, err = child.communicate(timeout=20 * SLOWDOWN)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
        status.close()
    assert child.returncode == 0, err.decode()
    out = (read + out)[filled:].decode()
    lines = out.splitlines()
    # No line cut: the long one is there whole or not at all, and every line
    # logged is either shown or counted as dropped.
    assert all(market in line for line in lines if market[:50] in line), lines
    dropped = sum(int(line.rsplit(" dropped=", 1)[1]) for line in lines if " log lines dropped: " in line)
    shown = [line for line in lines if " log lines dropped: " not in line]
    assert len(shown) + dropped == 3, lines
    assert any(market in line for line in shown) == long_shown, lines
    assert any(line.endswith("tick on unknown exchange ignored exchange=nowhere") for line in shown), lines
