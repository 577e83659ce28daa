"""Orders the engine could not see settled while the run lasts: after a fill
poll that read the venue whole, the venue is asked about each order of
unknown outcome (by its client id) and about each order whose recovery
look-up failed, so that neither waits for the next restart."""

import gc
import json
import os
import re
import subprocess
import sys
import threading
import time

import pytest

from _quorvel import OrderStatus
from helpers import SLOWDOWN, req, rows
from servers import loopback
from servers.loopback import Reply
from servers.robinhood import iso as robinhood_iso
from test_unknown_outcome_orders import Setup, left_unknown, place_unknown, venue_id

pytestmark = pytest.mark.usefixtures("release_engines")

# The venues' settle time under the `scaled` fixture: an order of unknown
# outcome is asked about once it is that old.
SETTLE = 1.0 * SLOWDOWN


def latest(db, oid):
    return rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1", oid)


def fill(setup, vid, size):
    s = setup.server
    if setup.name == "hyperliquid":
        s.fill(int(vid), size)
    else:
        s.fill(vid, size)


@pytest.mark.parametrize("poll", ["poll_fills", "tick"])
@pytest.mark.parametrize("at_venue", ["filled", "live"])
@pytest.mark.parametrize("name", ["kalshi", "hyperliquid", "coinbase"])
def test_an_order_of_unknown_outcome_that_reached_the_venue_is_keyed_by_a_later_poll(servers, scaled, db, name,
                                                                                       at_venue, poll):
    """The placement reached the venue, its answer lost. Filled there, its
    fill is booked under the venue's id and the order closes filled under
    it (the position counts the fill once); live there, it becomes the
    venue's order, which a cancel by that id reaches."""
    setup = Setup(name, servers)
    e = setup.engine(db_path=db)
    oid = place_unknown(setup, e)
    setup.server.hide_ids = False
    [placed] = setup.server.orders.values()
    vid = venue_id(setup, placed)
    size = setup.order.size
    if at_venue == "filled":
        fill(setup, vid, size)
    time.sleep(SETTLE)
    if poll == "tick":
        e.tick(setup.order.market_id, 0.5)
    else:
        e.poll_fills()
    assert [p.size for p in e.positions()] == ([size] if at_venue == "filled" else [])
    if at_venue == "filled":
        assert e.open_orders() == []
        assert latest(db, vid)[0][0] == "filled"
    else:
        [o] = e.open_orders()
        assert (o.id, o.status, o.size) == (vid, OrderStatus.Submitted, size)
        assert latest(db, vid) == [("submitted", f"found at the venue by its client order id {oid}")]
        e.cancel_order(vid)
        assert e.open_orders() == [] and latest(db, vid)[0][0] == "canceled"
    # Its rows under the client id gave way to the venue's id.
    assert rows(db, "SELECT COUNT(*) FROM order_events WHERE order_id = ?", oid) == [(0,)]
    e.poll_fills()
    assert [p.size for p in e.positions()] == ([size] if at_venue == "filled" else [])
    assert rows(db, "SELECT COALESCE(SUM(size), 0) FROM fills") == [(size if at_venue == "filled" else 0,)]


@pytest.mark.parametrize("name, closes", [("coinbase", True), ("kalshi", True), ("robinhood", True),
                                          ("alpaca", True), ("hyperliquid", False)])
def test_an_order_that_never_reached_the_venue_is_closed_by_a_later_poll(servers, scaled, db, capfd, clock_shift,
                                                                          name, closes):
    """An earlier run's order of unknown outcome, placed an hour ago, that
    the venue does not hold. Where the venue's look-up by client id lists
    every order since the placement whatever its state, finding none proves
    it never reached the venue once the venue's queue has run out since this
    run first asked (its placement's time is an earlier run's clock): a later
    whole poll closes it as rejected, journalled, and no later run takes it
    back. Hyperliquid answers alike for an order it never had and one too old
    for its records: it stays open."""
    setup = Setup(name, servers)
    oid = left_unknown(setup, db)
    setup.server.orders.clear()
    rows(db, "UPDATE order_events SET created_at = created_at - 3600 WHERE order_id = ?", oid)
    e = setup.engine(db_path=db)
    assert [o.id for o in e.open_orders()] == [oid]
    capfd.readouterr()
    e.poll_fills()
    out = capfd.readouterr().out
    if closes:
        assert "its placement may still be taken by the venue for another" in out
        assert [o.id for o in e.open_orders()] == [oid]
        clock_shift(mono=3600.0)
        time.sleep(SETTLE)
        e.poll_fills()
        out = capfd.readouterr().out
    if closes:
        assert e.open_orders() == []
        [(status, reason)] = latest(db, oid)
        assert status == "rejected" and reason.startswith(f"never reached the venue: {name}")
        assert "order of unknown outcome closed as rejected" in out
    else:
        assert [o.id for o in e.open_orders()] == [oid] and latest(db, oid)[0][0] == "new"
        assert "not found at the venue by its client id; it stays open" in out
    del e
    gc.collect()
    again = setup.engine(db_path=db)
    assert [o.id for o in again.open_orders()] == ([] if closes else [oid])


@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
def test_runs_each_shorter_than_the_bound_close_an_order_that_never_reached_the_venue(servers, scaled, db, capfd,
                                                                                     clock_shift, name):
    """An earlier run's order of unknown outcome that the venue does not
    hold, and runs restarted one after another, each waiting less than half
    the never-placed bound on its monotonic clock. What each waited is
    carried in the journal: the third run, once the runs together have
    waited the bound, closes the order as never placed; no run before it
    does."""
    setup = Setup(name, servers)
    oid = left_unknown(setup, db)
    setup.server.orders.clear()
    rows(db, "UPDATE order_events SET created_at = created_at - 3600 WHERE order_id = ?", oid)
    shift, bound, said = 0.0, None, ""
    for run in range(3):
        e = setup.engine(db_path=db)
        for poll in range(2):
            capfd.readouterr()
            e.poll_fills()
            out = capfd.readouterr().out
            said += out
            if run < 2:
                assert [o.id for o in e.open_orders()] == [oid] and latest(db, oid)[0][0] == "new"
                if poll == 0:  # a run's first look-up says it (the later ones at DEBUG)
                    left = re.search(r"its placement may still be taken by the venue for another (\d+) s", out)
                    assert left, out
                    if bound is None:
                        bound = int(left.group(1))  # the whole bound: nothing waited yet
            if poll == 0:
                shift += (0.3 if run < 2 else 0.45) * bound
                clock_shift(mono=shift)
        if run < 2:
            del e
            gc.collect()
    assert e.open_orders() == []
    [(status, reason)] = latest(db, oid)
    assert status == "rejected" and reason.startswith(f"never reached the venue: {name}")
    assert "order of unknown outcome closed as rejected" in said


# A run on the journal that recovers its state (when told to) and polls its
# venue `polls` times, a settle time apart, logging the engine's DEBUG lines.
POLLING_CHILD = r"""
import json, sys, time
import _quorvel_testkit as testkit
from _quorvel import Engine

path, host, port, ca, scale, settle, polls, recover = sys.argv[1:9]
testkit.route(host, int(port))
testkit.trust(ca)
testkit.time_scale(float(scale))
engine = Engine(**json.loads(sys.argv[9]), db_path=path)
if recover == "recover":
    engine.recover_state()
for _ in range(int(polls)):
    time.sleep(float(settle))
    engine.poll_fills()
print("open after the polls", json.dumps([o.id for o in engine.open_orders()]), flush=True)
"""


@pytest.mark.parametrize("recover", [False, True], ids=["polls", "recovery then polls"])
def test_an_order_no_look_up_settles_logs_its_warn_once(servers, scaled, db, recover):
    """Hyperliquid: an earlier run's order of unknown outcome that its look-up by client id
    never finds (Hyperliquid answers alike for an order it never had and one too old for its
    records) stays open through every look-up. Each look-up's line is a WARN only when what it
    says is new for the order (not found; the look-up failed; not found again), else a DEBUG:
    the log does not grow with the time the order stays open. recover_state's look-up is the
    run's first: the first poll's check, answered alike, says it at DEBUG."""
    setup = Setup("hyperliquid", servers)
    oid = left_unknown(setup, db)
    setup.server.orders.clear()
    rows(db, "UPDATE order_events SET created_at = created_at - 3600 WHERE order_id = ?", oid)
    # What the look-ups by client id meet, in turn: not found twice, a failed request twice,
    # then not found three times.
    answers = [None, None, Reply(503, "busy"), Reply(503, "busy"), None, None, None]
    servers.intercept(lambda r: r["path"] == "/info" and json.loads(r["body"]).get("type") == "orderStatus",
                      lambda r: answers.pop(0) if answers else None)
    out = subprocess.run(
        [sys.executable, "-c", POLLING_CHILD, db, loopback.TLS_HOST, str(servers.https_port), servers.ca_pem,
         str(0.1 * SLOWDOWN), str(SETTLE), str(7 - recover), "recover" if recover else "polls",
         json.dumps(setup.kwargs)],
        capture_output=True, text=True, timeout=120 * SLOWDOWN,
        env=dict(os.environ, QUORVEL_LOG="warn,_quorvel::engine=debug", NO_COLOR="1"))
    assert out.returncode == 0, out.stdout + out.stderr
    assert answers == [], "not every poll looked the order up"
    said = [(ln.split()[1], "not found" if "not found at the venue" in ln else "failed")
            for ln in out.stdout.splitlines() if "stays open" in ln and oid in ln]
    assert said == [("WARN", "not found"), ("DEBUG", "not found"), ("WARN", "failed"), ("DEBUG", "failed"),
                    ("WARN", "not found"), ("DEBUG", "not found"), ("DEBUG", "not found")], out.stdout
    assert f'open after the polls ["{oid}"]' in out.stdout


@pytest.mark.parametrize("name", ["robinhood", "kalshi", "coinbase"])
def test_a_venue_clock_behind_ours_never_makes_a_placed_order_absent(servers, scaled, db, name):
    """The venue's clock is 200 s behind ours, so it stamps an earlier run's
    order of unknown outcome before the time the engine placed it. The
    look-up by client id lists the market's orders from far enough back to
    hold it (the venue lists orders from the start time asked): the order
    is found and keyed, never closed as never placed."""
    setup = Setup(name, servers)
    oid = left_unknown(setup, db)
    rows(db, "UPDATE order_events SET created_at = created_at - 3600 WHERE order_id = ?", oid)
    [(created,)] = rows(db, "SELECT created_at FROM order_events WHERE order_id = ? LIMIT 1", oid)
    [placed] = setup.server.orders.values()
    if name == "robinhood":
        placed["created_at"] = robinhood_iso(created - 200.0)
    else:
        placed["created"] = created - 200.0
    e = setup.engine(db_path=db)
    e.poll_fills()
    vid = venue_id(setup, placed)
    [o] = e.open_orders()
    assert (o.id, o.status) == (vid, OrderStatus.Submitted)
    assert latest(db, vid) == [("submitted", f"found at the venue by its client order id {oid}")]


def test_an_order_not_found_soon_after_its_placement_stays_open(servers, scaled, db, capfd):
    """The venue may still take a placement whose answer was lost: finding
    nothing before its time-outs and the venue's queue have run out proves
    nothing, and the order stays open and of unknown outcome."""
    setup = Setup("coinbase", servers)
    e = setup.engine(db_path=db)
    oid = place_unknown(setup, e)
    setup.server.orders.clear()
    time.sleep(SETTLE)
    capfd.readouterr()
    e.poll_fills()
    assert "its placement may still be taken by the venue for another" in capfd.readouterr().out
    [o] = e.open_orders()
    assert (o.id, o.status) == (oid, OrderStatus.New) and latest(db, oid)[0][0] == "new"


def test_an_order_whose_recovery_look_up_failed_is_settled_by_a_later_poll(servers, scaled, db, capfd):
    """Alpaca: recovery's look-up of an order taken back answers 503, so the
    order stays open in the engine and the journal, and the recovery says
    so (one WARN for the order: the first poll's look-up, failing alike,
    says it at DEBUG); the venue cancels it, and the next whole poll asks
    again and closes it so."""
    setup = Setup("alpaca", servers)
    first = setup.engine(db_path=db)
    vid = first.submit_order(setup.order)
    # The run ends as if killed: its shutdown's cancels are refused.
    down = [True]
    servers.intercept(lambda r: down[0] and r["method"] == "DELETE", Reply(400, '{"message":"refused"}'))
    del first
    gc.collect()
    down[0] = False
    e = setup.engine(db_path=db)
    looked_up = lambda r: r["method"] == "GET" and r["path"] == f"/v2/orders/{vid}"  # noqa: E731
    servers.intercept(looked_up, Reply(503, "busy"), times=2)
    capfd.readouterr()
    e.recover_state()
    out = capfd.readouterr().out
    [line] = [ln for ln in out.splitlines() if "recover_state left orders unsettled" in ln]
    assert vid in line
    assert [o.id for o in e.open_orders()] == [vid]
    assert latest(db, vid)[0][0] == "submitted"
    e.poll_fills()
    out += capfd.readouterr().out
    assert len([r for r in servers.requests if looked_up(r)]) == 2
    assert len([ln for ln in out.splitlines()
                if "WARN" in ln and "look-up of an order taken back failed" in ln and vid in ln]) == 1, out
    assert [o.id for o in e.open_orders()] == [vid]
    setup.server.orders[vid]["status"] = "canceled"
    time.sleep(SETTLE)
    before = len(servers.requests)
    e.poll_fills()
    assert any(looked_up(r) for r in servers.requests[before:])
    assert e.open_orders() == []
    assert latest(db, vid)[0][0] == "canceled"


def test_the_look_ups_are_throttled_per_venue(servers, scaled, db):
    """At most one check per settle time per venue: the polls between ask
    nothing more about an order the venue cannot say anything about."""
    setup = Setup("kalshi", servers)
    e = setup.engine(db_path=db)
    oid = place_unknown(setup, e)
    setup.server.orders.clear()
    time.sleep(SETTLE)
    asks = lambda: [r for r in servers.requests if r["path"].endswith("/portfolio/orders") and  # noqa: E731
                    any(k == "min_ts" for k, _ in r["query"])]
    for _ in range(3):
        e.poll_fills()
    assert len(asks()) == 1
    assert [o.id for o in e.open_orders()] == [oid]


@pytest.mark.parametrize("poll", ["poll_fills", "tick"])
def test_no_look_up_after_a_fill_read_that_failed(servers, scaled, db, poll):
    """Kalshi: an order of unknown outcome old enough to ask about, and the
    fill listing answers 503: nothing is looked up (a fill may be unread);
    once the listing answers again, the order is asked about."""
    setup = Setup("kalshi", servers)
    e = setup.engine(db_path=db)
    place_unknown(setup, e)
    time.sleep(SETTLE)
    asks = lambda: [r for r in servers.requests if r["path"].endswith("/portfolio/orders") and  # noqa: E731
                    any(k == "min_ts" for k, _ in r["query"])]
    down = [True]
    servers.intercept(lambda r: down[0] and r["path"].endswith("/portfolio/fills"), Reply(503, "busy"))
    read = (lambda: e.tick(setup.order.market_id, 0.5)) if poll == "tick" else e.poll_fills
    read()
    assert asks() == []
    down[0] = False
    read()
    assert len(asks()) == 1


def test_no_look_up_while_a_recovery_holds_its_lock(servers, scaled, db):
    """Kalshi: an earlier run's order of unknown outcome, old enough to ask
    about. While recover_state waits for the venue's answer to its own
    look-up of it, a whole poll from another thread asks nothing (the
    recovery settles the order itself)."""
    setup = Setup("kalshi", servers)
    oid = left_unknown(setup, db)
    rows(db, "UPDATE order_events SET created_at = created_at - 3600 WHERE order_id = ?", oid)
    e = setup.engine(db_path=db)
    asks = lambda: [r for r in servers.requests if r["path"].endswith("/portfolio/orders") and  # noqa: E731
                    any(k == "min_ts" for k, _ in r["query"])]
    arrived, release = servers.hold_next()
    recovery = threading.Thread(target=e.recover_state)
    recovery.start()
    try:
        assert arrived.wait(30 * SLOWDOWN)
        assert len(asks()) == 1
        polled = []
        poller = threading.Thread(target=lambda: polled.append(e.poll_fills()))
        poller.start()
        poller.join(30 * SLOWDOWN)
        assert polled == [0]
        assert len(asks()) == 1
    finally:
        release.set()
        recovery.join()


@pytest.mark.parametrize("taken_back", [False, True])
def test_a_clock_stepped_back_does_not_delay_the_first_look_up(servers, scaled, db, clock_shift, taken_back):
    """Kalshi: an order of unknown outcome (this run's, or an earlier run's
    taken back while the venue could not be asked) that reached the venue;
    the machine's clock then steps back an hour. Its first look-up still
    comes a settle time after its placement (or take-back) by the monotonic
    clock: the next whole poll keys it to the venue's id."""
    setup = Setup("kalshi", servers)
    down = [False]
    if taken_back:
        oid = left_unknown(setup, db)
        servers.intercept(lambda r: down[0] and r["method"] == "GET" and r["path"].endswith("/portfolio/orders"),
                          Reply(503, "busy"))
        clock_shift(wall=-3600.0)
        down[0] = True
        e = setup.engine(db_path=db)
        e.recover_state()
        down[0] = False
    else:
        e = setup.engine(db_path=db)
        oid = place_unknown(setup, e)
        clock_shift(wall=-3600.0)
    assert [o.id for o in e.open_orders()] == [oid]
    [placed] = setup.server.orders.values()
    time.sleep(SETTLE)
    e.poll_fills()
    [o] = e.open_orders()
    assert (o.id, o.status) == (placed["order_id"], OrderStatus.Submitted)


@pytest.mark.parametrize("name", ["alpaca", "kalshi", "coinbase", "robinhood"])
def test_a_fill_another_engine_journalled_first_is_booked_when_the_order_is_found(servers, scaled, db, name):
    """Two engines on one journal. A's placement reached the venue, its answer lost; the venue
    fills it and B's poll journals that fill first (the account's, to B). A's look-up then finds
    the order filled: A books that fill once, holds what it bought, and the order closes filled."""
    setup = Setup(name, servers)
    a = setup.engine(db_path=db)
    place_unknown(setup, a)
    setup.server.hide_ids = False
    [placed] = setup.server.orders.values()
    vid = venue_id(setup, placed)
    size = setup.order.size
    fill(setup, vid, size)
    b = setup.engine(db_path=db)
    b.poll_fills()
    assert rows(db, "SELECT COUNT(*) FROM fills WHERE order_id = ?", vid) == [(1,)]
    time.sleep(SETTLE)
    for _ in range(3):
        a.poll_fills()
        assert [p.size for p in a.positions()] == ([size] if a.open_orders() == [] else [])
    assert a.open_orders() == [] and latest(db, vid)[0][0] == "filled"
    assert [p.size for p in a.positions()] == [size]
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(1,)]
