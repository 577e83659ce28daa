"""Ctrl-C from outside ends a wait for a venue's answer with KeyboardInterrupt.

The rows of the Ctrl-C table (test_ctrl_c.py) for the engine's calls that
wait on a network venue. Each case runs in its own interpreter whose engine
talks to a loopback venue: it places a working order, then starts the call
while the venue takes the request but holds its reply back; once the
request has arrived the test sends SIGINT from outside. The call must end
with KeyboardInterrupt soon after (not at the request's 30 s time-out),
leaving what a time-out at that instant leaves: a placement that reached
the venue is an order of unknown outcome, listed, journalled and
cancellable; a lost poll or cancel changes nothing the next call cannot
find again. The engine goes on working, and the interrupted request's
connection is closed (the child counts its descriptors and threads).
"""

import contextlib
import json
import os
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

import _quorvel
from helpers import KEPT, SLOWDOWN, rows
from servers import loopback
from servers.alpaca import ORDERS as ALPACA_ORDERS, AlpacaVenue
from servers.coinbase import CoinbaseVenue
from servers.hyperliquid import HyperliquidVenue
from servers.kalshi import KalshiVenue
from servers.loopback import Reply

# Seconds from SIGINT to KeyboardInterrupt: a wait asks every 50 ms.
ANSWER_WITHIN = 2.0 * SLOWDOWN
# Seconds from a child's last report to its exit.
EXIT_WITHIN = 30.0 * SLOWDOWN
HL_KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"

CHILD = r"""
import json, os, signal, sys
import _quorvel_testkit as testkit
from _quorvel import Engine, OrderRequest, OrderSide, OrderStatus, RiskConfig, Side

host, port, ca, db = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
kwargs, (market, size, price), call, after = json.loads(sys.argv[5])
testkit.route(host, port)
testkit.trust(ca)
signal.signal(signal.SIGINT, signal.default_int_handler)
risk = RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6, dedup_window_ms=0,
                  price_min=1e-6, price_max=1e7)
e = Engine(**kwargs, db_path=db, risk_config=risk)

def order(p=price):
    return OrderRequest(market, Side.Yes, OrderSide.Buy, size, p)

def counts():
    return [len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))]

oid = e.submit_order(order())  # a working order; its connection stays open for the next request
before = counts()
print(json.dumps(oid), flush=True)
sys.stdin.readline()  # the venue holds its next reply back
try:
    exec(call)
    print("completed", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
out = {}
exec(after)
out["counts"] = [before, counts()]
print(json.dumps(out), flush=True)
"""

ORDERS = "out['orders'] = [(o.id, str(o.status), o.status_reason) for o in e.open_orders()]\n"
# After an interrupted placement: the order of unknown outcome is listed,
# then canceled at the venue by its client id; a new order goes through.
PLACED = ORDERS + """
[u] = [o for o in e.open_orders() if o.id != oid]
out["journalled_open"] = e.db_open_order_ids()
e.cancel_order(u.id)
out["after_cancel"] = [o.id for o in e.open_orders()]
out["next"] = e.submit_order(order(price * 0.9))
"""
# After an interrupted poll: the next poll books the fill the lost one had.
POLLED = "out['polled'] = e.poll_fills()\nout['positions'] = [p.size for p in e.positions()]\n"
# After any other interrupted call: what is left open, and the next calls work.
NEXT = ORDERS + "out['polled'] = e.poll_fills()\nout['synced'] = e.sync_positions()\n"


class Venue:
    def __init__(self, name, servers):
        self.name = name
        if name == "alpaca":
            self.server = AlpacaVenue(servers)
            self.kwargs, self.order = self.server.engine_kwargs(), ("AAPL", 1.0, 5.0)
        elif name == "kalshi":
            self.server = KalshiVenue(servers)
            self.kwargs, self.order = self.server.engine_kwargs(), ("MKT-1", 2.0, 0.5)
        elif name == "coinbase":
            self.server = CoinbaseVenue(servers)
            self.kwargs, self.order = self.server.engine_kwargs(), ("ETH-USD", 1.0, 10.0)
        else:
            self.server = HyperliquidVenue(servers, HL_KEY)
            self.kwargs = dict(exchange_type="hyperliquid", private_key=HL_KEY, api_url=self.server.url)
            self.order = ("BTC", 1.0, 100.0)

    def fill(self, order_id):
        """The venue executes the whole working order."""
        size = self.order[1]
        self.server.fill(int(order_id) if self.name == "hyperliquid" else order_id,
                         int(size) if self.name == "kalshi" else size)


class Lines:
    """The child's standard output, line by line, each read with a time limit."""

    def __init__(self, stream):
        self.fd, self.buf = stream.fileno(), b""

    def next(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 1 << 16)
            if not chunk:
                return None
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line.decode()


@contextlib.contextmanager
def venue_child(servers, tmp_path, script, *args):
    """Runs `script` in a child that reaches the loopback venue (its
    arguments: the venue's host, port and authority, then `args`); yields
    the child, its standard output line by line, and a reader of its
    standard error; kills it on the way out when it still runs."""
    path = [os.path.dirname(os.path.abspath(_quorvel.__file__))] + os.environ.get("PYTHONPATH", "").split(os.pathsep)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in path if p), QUORVEL_LOG="off")
    err_path = tmp_path / "stderr"
    with open(err_path, "w") as err:
        child = subprocess.Popen([sys.executable, "-c", script, loopback.TLS_HOST, str(servers.https_port),
                                  servers.ca_pem, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=err, bufsize=0, env=env)
    try:
        yield child, Lines(child.stdout), err_path.read_text
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdin.close()
        child.stdout.close()


def first_order(lines, err):
    """The working order's id, the child's first line."""
    first = lines.next(20 * SLOWDOWN)
    assert first is not None, f"the child did not start: {err()}"
    return json.loads(first)


def last_report(child, lines, err):
    """The child's report, its last line, once it ended well."""
    report = lines.next(20 * SLOWDOWN)
    assert report is not None, err()
    # Its exit releases the engine (a cancel at the venue, the journal's
    # last writes and syncs): seconds on a loaded machine whose disk the
    # other tests share.
    try:
        code = child.wait(EXIT_WITHIN)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not exit within {EXIT_WITHIN} s of its report: {err()}")
    assert code == 0, err()
    return json.loads(report)


def interrupt_call(servers, db, tmp_path, venue, call, after, before_hold=None, answer="interrupted", arm=None):
    """Runs `call` in a child against `venue` while the venue holds its reply
    (or as `arm` has the venue answer: it returns the event of the moment
    to interrupt), sends SIGINT once the request arrived; answers the
    working order's id, the child's report and its standard error."""
    spec = json.dumps([venue.kwargs, venue.order, call, after])
    release = None
    with venue_child(servers, tmp_path, CHILD, db, spec) as (child, lines, err):
        try:
            oid = first_order(lines, err)
            if before_hold:
                before_hold(oid)
            if arm is None:
                arrived, release = servers.hold_next()
            else:
                arrived = arm()
            child.stdin.write(b"go\n")
            assert arrived.wait(10 * SLOWDOWN), f"no request reached the venue: {err()}"
            child.send_signal(signal.SIGINT)
            line = lines.next(ANSWER_WITHIN)
            if line is None:
                pytest.fail(f"no answer to Ctrl-C within {ANSWER_WITHIN} s")
            assert line == answer, err()
            out = last_report(child, lines, err)
        finally:
            if release is not None:
                release.set()
        stderr = err()
    if answer == "interrupted":
        # Nothing of the interrupted request outlives it: no descriptor (its
        # connection), no thread. Fewer is fine: a descriptor open for a
        # moment when the first count was taken (a log line's, a pooled
        # connection the venue then closed) may be gone by the second.
        before, now = out.pop("counts")
        assert all(n <= b for n, b in zip(now, before)), (now, before)
    return oid, out, stderr


def journal(db, oid):
    return rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id", oid)


VENUES = ["alpaca", "kalshi", "coinbase", "hyperliquid"]


@pytest.mark.parametrize("name", VENUES)
def test_an_interrupted_placement_leaves_an_order_of_unknown_outcome(servers, db, tmp_path, name):
    venue = Venue(name, servers)
    oid, out, _ = interrupt_call(servers, db, tmp_path, venue, "e.submit_order(order(price * 1.1))", PLACED)
    [(uid, status, reason)] = [o for o in out["orders"] if o[0] != oid]
    assert status == "OrderStatus.New"
    assert " outcome unknown (" in reason and reason.endswith(": request interrupted" + KEPT + uid)
    assert out["after_cancel"] == [oid]
    assert out["next"] not in (oid, uid)
    # Journalled as of unknown outcome before its cancel, which named the
    # venue's id of it: its rows are then that id's.
    assert sorted(out["journalled_open"]) == sorted([oid, uid])
    assert journal(db, uid) == []
    [(vid,)] = rows(db, "SELECT DISTINCT order_id FROM order_events WHERE order_id NOT IN (?, ?)", oid, out["next"])
    assert journal(db, vid) == [("canceled", "user requested")]


@pytest.mark.parametrize("name", VENUES)
def test_an_interrupted_poll_loses_no_fill(servers, db, tmp_path, name):
    venue = Venue(name, servers)
    oid, out, _ = interrupt_call(servers, db, tmp_path, venue, "e.poll_fills()", POLLED, before_hold=venue.fill)
    assert out == {"polled": 1, "positions": [venue.order[1]]}


def test_a_placement_waiting_to_retry_ends_on_ctrl_c(servers, db, tmp_path):
    """Rate limited (429), a placement waits 1 s, 2 s, 4 s, 8 s before its
    retries: Ctrl-C ends the wait, and the placement ends on the last reply,
    a rejection (nothing more is sent)."""
    venue = Venue("alpaca", servers)

    def arm():
        pausing = threading.Event()

        def rate_limited(record):
            # The signal comes in the first wait, well before its second's end.
            threading.Timer(0.3, pausing.set).start()
            return Reply(429, json.dumps({"message": "too many requests"}))
        servers.script(ALPACA_ORDERS, rate_limited)
        return pausing
    oid, out, _ = interrupt_call(servers, db, tmp_path, venue, "e.submit_order(order(price * 1.1))", ORDERS, arm=arm)
    assert [o[0] for o in out["orders"]] == [oid]
    # The working order, and the refused one once.
    assert [r["method"] for r in servers.requests_to(ALPACA_ORDERS) if r["method"] == "POST"] == ["POST"] * 2
    [(status, reason)] = rows(db, "SELECT status, status_reason FROM order_events WHERE order_id != ?", oid)
    assert status == "rejected" and "(429 Too Many Requests)" in reason


# call, the orders left open after it (besides the working order)
CALLS = {
    "cancel_order": ("e.cancel_order(oid)", 0),
    "cancel_all": ("e.cancel_all()", 0),
    "cancel_market": ("e.cancel_market(market)", 0),
    "activate_kill_switch": ("e.activate_kill_switch('stop')", 0),
    "amend_order": ("e.amend_order(oid, new_price=price * 1.1)", 0),
    "sync_positions": ("e.sync_positions()", 0),
    "tick": ("e.tick(market, price)", 0),
    "submit_quotes": ("e.submit_quotes(market, [q.Quote(price * 0.8, price * 1.2, size)], Side.Yes)", 1),
    "execute_arbitrage": ("e.execute_arbitrage(market, 'alpaca', 'alpaca', price * 0.9, price * 1.1, size)", 1),
}


@pytest.mark.parametrize("call", CALLS)
def test_every_wait_for_a_venue_ends_on_ctrl_c(servers, db, tmp_path, call):
    text, unknown = CALLS[call]
    venue = Venue("alpaca", servers)
    oid, out, _ = interrupt_call(servers, db, tmp_path, venue, "import _quorvel as q\n" + text, NEXT)
    others = [o for o in out["orders"] if o[0] != oid]
    assert [o[0] for o in out["orders"]].count(oid) == 1  # the lost cancel left it open
    assert len(others) == unknown and all(" outcome unknown (" in o[2] for o in others)
    assert (out["polled"], out["synced"]) == (0, 0)


def test_the_release_of_an_engine_ends_its_cancels_on_ctrl_c(servers, db, tmp_path):
    """The shutdown's cancel-all answers Ctrl-C too; a release cannot raise,
    so the KeyboardInterrupt is reported as one in a finalizer is. The order
    whose cancel was lost stays open in the journal, and the engine's
    connection, journal and threads are gone."""
    venue = Venue("alpaca", servers)
    oid, out, err = interrupt_call(servers, db, tmp_path, venue, "del e", "", answer="completed")
    assert "KeyboardInterrupt" in err, err
    assert journal(db, oid)[-1][0] == "submitted"
    before, now = out["counts"]
    assert now[0] < before[0] and now[1] == before[1] - 2  # the runtime's two workers


# A handler that calls the engine again while the call it interrupted waits
# for the venue on the same thread: the nested call needs a lock the outer
# call holds (a venue's fill lock, the recovery lock) and must refuse at
# once rather than wait for its own thread.
HANDLER = """
import signal
nested = []
def handler(signum, frame):
    try:
        {nested}
        nested.append("answered")
    except RuntimeError as x:
        nested.append(str(x))
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, handler)
{outer}
"""
NESTED_CALLS = {
    "poll_fills": "e.poll_fills()",
    "amend_order": "e.amend_order(oid, new_price=price * 1.1)",
    "cancel_all": "e.cancel_all()",
    "recover_state": "e.recover_state()",
}


@pytest.mark.parametrize("outer, nested", [
    ("poll_fills", "poll_fills"),
    ("amend_order", "amend_order"),
    ("poll_fills", "amend_order"),
    ("amend_order", "poll_fills"),
    ("cancel_all", "recover_state"),
])
def test_a_signal_handler_calling_the_engine_inside_its_own_threads_call_is_refused(
        servers, db, tmp_path, outer, nested):
    """The handler's call fails at once with RuntimeError naming the busy
    engine; the handler's KeyboardInterrupt then ends the outer call as any
    Ctrl-C does, and the engine goes on working."""
    venue = Venue("alpaca", servers)
    call = HANDLER.format(nested=NESTED_CALLS[nested], outer=NESTED_CALLS[outer])
    oid, out, _ = interrupt_call(servers, db, tmp_path, venue, call, "out['nested'] = nested\n" + NEXT)
    [text] = out["nested"]
    assert text.startswith(nested + ": the engine is busy with a call on this thread: ") and "nothing was done" in text
    assert [o[0] for o in out["orders"]] == [oid]
    assert (out["polled"], out["synced"]) == (0, 0)


# A poll on another thread holds the venue's fill lock while the venue holds
# its answer back; the main thread's poll waits for that lock, and a
# SIGALRM handler run in that wait calls the engine again.
FILL_LOCK_WAIT_CHILD = r"""
import json, signal, sys, threading
import _quorvel_testkit as testkit
from _quorvel import Engine, OrderRequest, OrderSide, Side

host, port, ca, delay = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
kwargs, (market, size, price), nested = json.loads(sys.argv[5])
testkit.route(host, port)
testkit.trust(ca)
e = Engine(**kwargs)
oid = e.submit_order(OrderRequest(market, Side.Yes, OrderSide.Buy, size, price))
say = lambda text: print(text, flush=True)
say(json.dumps(oid))
sys.stdin.readline()  # the venue holds its next answer back
poller = threading.Thread(target=e.poll_fills)
poller.start()
sys.stdin.readline()  # the poller's request reached the venue: it holds the fill lock
answers, calling = [], False
def handler(signum, frame):
    if not calling:  # not inside the poll yet
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        return
    try:
        exec(nested)
        answers.append("answered")
    except RuntimeError as x:
        answers.append(str(x))
    say("handled")
signal.signal(signal.SIGALRM, handler)
calling = True
signal.setitimer(signal.ITIMER_REAL, delay)
polled = e.poll_fills()  # waits for the poller's fill lock
poller.join()
say(json.dumps({"answers": answers, "polled": polled, "again": e.poll_fills(),
                "orders": [o.id for o in e.open_orders()]}))
"""


@pytest.mark.parametrize("nested", ["poll_fills", "tick", "amend_order"])
def test_a_handlers_call_while_its_thread_waits_for_a_fill_lock_is_refused(servers, tmp_path, nested):
    """The handler's call needs the fill lock its own thread waits for: it is
    refused at once with the busy error, having done nothing; the waiting
    poll then gets the lock once the other thread's poll ends, and every
    later call on the venue works."""
    venue = Venue("kalshi", servers)
    calls = {"poll_fills": "e.poll_fills()", "tick": "e.tick(market, price)",
             "amend_order": "e.amend_order(oid, new_price=price * 1.1)"}
    spec = json.dumps([venue.kwargs, venue.order, calls[nested]])
    release = None
    with venue_child(servers, tmp_path, FILL_LOCK_WAIT_CHILD, str(0.3 * SLOWDOWN), spec) as (child, lines, err):
        try:
            oid = first_order(lines, err)
            arrived, release = servers.hold_next()
            child.stdin.write(b"go\n")
            assert arrived.wait(10 * SLOWDOWN), f"no request reached the venue: {err()}"
            child.stdin.write(b"held\n")
            assert lines.next(10 * SLOWDOWN) == "handled", f"the handler's call did not return: {err()}"
            release.set()
            out = last_report(child, lines, err)
        finally:
            if release is not None:
                release.set()
    [text] = out["answers"]
    assert text.startswith(nested + ": the engine is busy with a call on this thread: "), text
    assert "nothing was done" in text
    assert (out["polled"], out["again"], out["orders"]) == (0, 0, [oid])
