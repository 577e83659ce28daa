"""A fired stop-loss or take-profit whose exit sold less than it should goes
back to pending for the size not sold, with the OCO partner its firing
cancelled, journalled so: an exit proved never placed (closed rejected "never
reached the venue"), in the run and after a run killed during the exit's
placement, and an exit the shutdown's cancels ended with size left (Robinhood
exits rest as limit orders). The stop then fires again at the next check that
crosses it."""

import dataclasses
import email.utils
import gc
import json
import os
import subprocess
import sys
import threading
import time

import _quorvel_testkit as testkit
import pytest

from _quorvel import Engine, Fill, OrderSide, Side
from helpers import SLOWDOWN, hold_first_post, kill_once_held, req, rows
from loopback_venues import POLY_TOKEN, WIDE, Venue
from servers import loopback
from servers.ibkr import ACCOUNT, PREFIX as IBKR
from servers.loopback import Reply
from servers.robinhood import iso as robinhood_iso

BUY, SELL = OrderSide.Buy, OrderSide.Sell

pytestmark = pytest.mark.usefixtures("release_engines")


@pytest.fixture
def quick():
    """Venue waits and time-outs 3% as long (stretched for slow builds), so that
    an exit's placement can no longer be taken some seconds after it was sent."""
    testkit.time_scale(0.03 * SLOWDOWN)
    yield
    testkit.time_scale(1.0)


def pending(engine):
    return sorted((o.id, o.size) for o in engine.pending_contingent_orders())


def statuses(db):
    return dict(rows(db, "SELECT id, status FROM contingent_orders"))


def sells(engine):
    return [o for o in engine.open_orders() if o.order_side == SELL]


def armed_bracket(v, db):
    """An engine holding the 10 its bracket's entry bought at the venue; answers
    it with the legs' ids and the market."""
    engine = v.engine(db)
    o = v.order
    entry, sl, tp = engine.submit_bracket(o, o.price * 0.9, o.price * 1.2)
    v.fill(entry, 10.0)
    assert engine.poll_fills() == 1
    return engine, sl, tp, o.market_id


@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
def test_an_exit_proved_never_placed_brings_the_stop_and_its_partner_back(servers, quick, db, name):
    v = Venue(name, servers)
    engine, sl, tp, market = armed_bracket(v, db)
    before = set(v.server.orders)
    v.server.hide_ids = True  # the exit's answer carries no id
    assert engine.check_contingent_triggers(market, v.order.price * 0.8) == 1
    v.server.hide_ids = False
    [exit_] = sells(engine)
    for vid in set(v.server.orders) - before:  # ... and the venue never had it
        del v.server.orders[vid]
    assert pending(engine) == []
    deadline = time.monotonic() + 60 * SLOWDOWN
    while sells(engine) and time.monotonic() < deadline:
        engine.poll_fills()
        time.sleep(0.1)
    assert rows(db, "SELECT status FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                exit_.id) == [("rejected",)]
    assert pending(engine) == [(sl, 10.0), (tp, 10.0)]
    assert statuses(db) == {sl: "pending", tp: "pending"}
    # The next check that crosses the stop sends its exit again.
    assert engine.check_contingent_triggers(market, v.order.price * 0.8) == 1
    assert [o.size for o in sells(engine)] == [10.0] and pending(engine) == []


# A run that holds 4, adds a stop-loss and fires it; its exit's placement gets no answer until
# the run is killed, and the venue never takes it.
KILLED_WHILE_PLACING = r"""
import json, sys
import _quorvel_testkit as testkit
from _quorvel import Engine, Fill, OrderRequest, OrderSide, RiskConfig, Side

db, host, port, ca, kwargs, market, side, price = sys.argv[1:9]
testkit.route(host, int(port))
testkit.trust(ca)
e = Engine(**json.loads(kwargs), db_path=db, risk_config=RiskConfig(dedup_window_ms=0, price_min=1e-6, price_max=1e7))
if sys.argv[9:] == ["bracket"]:  # the venue fills the bracket's entry of 4
    e.submit_bracket(OrderRequest(market, getattr(Side, side), OrderSide.Buy, 4.0, float(price)), float(price) * 0.9,
                     float(price) * 1.2)
    while not e.positions():
        e.poll_fills()
else:
    e.process_fill(Fill("f1", "outside", market, getattr(Side, side), OrderSide.Buy, float(price), 4.0))
    e.add_stop_loss(market, getattr(Side, side), OrderSide.Sell, 4.0, float(price) * 0.9)
e.check_contingent_triggers(market, float(price) * 0.8)
import os
os._exit(0)  # killed: no shutdown
"""

PLACEMENTS = {"kalshi": "/trade-api/v2/portfolio/orders", "alpaca": "/v2/orders"}


@pytest.mark.parametrize("first", ["recover_state", "a poll and a check"])
@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
def test_a_stop_whose_exit_a_killed_run_never_placed_is_pending_after_the_restart(servers, scaled, db, clock_shift,
                                                                                 name, first):
    """The next run proves the exit never placed by its recovery's look-up, or by a poll's before
    any recovery (the stop then waits for the recovery, which restores the position it sells)."""
    v = Venue(name, servers)
    held, arrived, release = hold_first_post(v.server._handle, Reply(503, "{}"))
    servers.script(PLACEMENTS[name], held)
    o = v.order
    child = subprocess.Popen(
        [sys.executable, "-c", KILLED_WHILE_PLACING, db, loopback.TLS_HOST, str(servers.https_port),
         servers.ca_pem, json.dumps(v.kwargs), o.market_id, v.side, str(o.price)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=dict(os.environ, QUORVEL_LOG="error", NO_COLOR="1"))
    kill_once_held(child, arrived, release)
    [(stop, status)] = rows(db, "SELECT id, status FROM contingent_orders")
    [(exit_id,)] = rows(db, "SELECT DISTINCT order_id FROM order_events")
    assert status == "fired" and v.server.orders == {}
    # Old enough that the venue could no longer take the placement.
    rows(db, "UPDATE order_events SET created_at = created_at - 3600")
    engine = v.engine(db)
    # An earlier run's order is proved never placed only a bound after this
    # run first asked about it: the first look-up starts the bound, one an
    # hour later (on the monotonic clock) proves it.
    if first == "a poll and a check":
        engine.poll_fills()
        clock_shift(mono=3600.0)
        engine.poll_fills()
        assert statuses(db) == {stop: "pending"}
        assert engine.check_contingent_triggers(o.market_id, o.price * 0.8) == 0
        engine.recover_state()
    else:
        engine.recover_state()
        clock_shift(mono=3600.0)
        engine.poll_fills()
    assert rows(db, "SELECT status FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                exit_id) == [("rejected",)]
    assert pending(engine) == [(stop, 4.0)] and statuses(db) == {stop: "pending"}
    assert engine.check_contingent_triggers(o.market_id, o.price * 0.8) == 1
    [sent] = sells(engine)
    assert sent.size == 4.0 and len(v.server.orders) == 1


def test_a_bracket_whose_exit_a_killed_run_never_placed_has_both_legs_after_the_restart(servers, scaled, db,
                                                                                       clock_shift):
    """Kalshi: a run's bracket entry of 4 fills, its stop fires, and the run is killed while the
    exit is being placed (the venue never takes it). Once the next run proves the exit never
    placed, both legs are pending again and the next crossing sells the 4."""
    v = Venue("kalshi", servers)
    arrived, release = threading.Event(), threading.Event()

    def held(record):
        if record["method"] != "POST" or arrived.is_set():
            return v.server._handle(record)
        if not v.server.orders:  # the entry: placed, and filled at the venue
            reply = v.server._handle(record)
            v.fill(next(iter(v.server.orders)), 4.0)
            return reply
        arrived.set()
        return dataclasses.replace(Reply(503, "{}"), hold=release)
    servers.script(PLACEMENTS["kalshi"], held)
    o = v.order
    child = subprocess.Popen(
        [sys.executable, "-c", KILLED_WHILE_PLACING, db, loopback.TLS_HOST, str(servers.https_port),
         servers.ca_pem, json.dumps(v.kwargs), o.market_id, v.side, str(o.price), "bracket"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=dict(os.environ, QUORVEL_LOG="error", NO_COLOR="1"))
    kill_once_held(child, arrived, release)
    legs = dict(rows(db, "SELECT id, status FROM contingent_orders"))
    assert sorted(legs.values()) == ["fired", "pending"]  # killed before the partner was cancelled
    rows(db, "UPDATE order_events SET created_at = created_at - 3600")
    engine = v.engine(db)
    engine.recover_state()
    clock_shift(mono=3600.0)
    engine.poll_fills()
    assert pending(engine) == sorted((leg, 4.0) for leg in legs)
    assert statuses(db) == {leg: "pending" for leg in legs}
    assert engine.check_contingent_triggers(o.market_id, o.price * 0.8) == 1
    assert [x.size for x in sells(engine)] == [4.0]


def test_a_stop_whose_resting_exit_the_shutdown_cancelled_is_pending_after_the_restart(servers, scaled, db):
    """Robinhood's exit rests as a limit order; the run's shutdown cancels it unfilled: the stop and
    its partner are journalled pending and the next run protects the holding with them."""
    v = Venue("robinhood", servers)
    engine, sl, tp, market = armed_bracket(v, db)
    assert engine.check_contingent_triggers(market, v.order.price * 0.8) == 1
    [exit_] = sells(engine)
    del engine
    gc.collect()
    assert v.server.orders[exit_.id]["state"] == "canceled"
    assert statuses(db) == {sl: "pending", tp: "pending"}
    again = v.engine(db)
    again.recover_state()
    assert pending(again) == [(sl, 10.0), (tp, 10.0)]
    assert again.check_contingent_triggers(market, v.order.price * 0.8) == 1
    assert [o.size for o in sells(again)] == [10.0] and pending(again) == []


def cancel_done(v, oid):
    """Robinhood finishes the cancel the shutdown asked for, as the venue
    does: the order's update time moves with its state (the exit's part
    fill, and so the update time it gave, may be long before this run)."""
    v.server.orders[oid].update(state="canceled", updated_at=robinhood_iso(time.time()))


def poll_until(engine, done):
    """Polls until `done()` (a bound scaled for slow builds)."""
    deadline = time.monotonic() + 60 * SLOWDOWN
    while not done() and time.monotonic() < deadline:
        engine.poll_fills()
        time.sleep(0.05)


# Where each venue takes a placement, and an answer to it that carries no order id.
IDLESS = {"polymarket": ("/order", Reply(200, json.dumps({"success": True}))),
          "ibkr": (IBKR + f"/iserver/account/{ACCOUNT}/orders", Reply(200, "[]")),
          "hyperliquid": ("/exchange", Reply(200, json.dumps({"status": "ok", "response": {
              "type": "order", "data": {"statuses": [{}]}}})))}


def fire_idless(servers, v, engine, market):
    """The stop fires below the entry's price and its exit's placement gets an answer without an
    id; answers the exit."""
    path, idless = IDLESS[v.name]
    servers.intercept(lambda r: r["method"] == "POST" and r["path"] == path, idless, times=1)
    assert engine.check_contingent_triggers(market, v.order.price * 0.8) == 1
    [exit_] = sells(engine)
    return exit_


# The open-order listing each venue's rule asks for once the placement can no longer be taken.
OPEN_LISTING = {"polymarket": "/data/orders", "ibkr": IBKR + "/iserver/account/orders"}
# Of a fill by an order the engine does not hold (a sell unless it says "buy"): what ends the
# exit unfilled all the same (another market, more than the exit could sell, or a buy), and what
# keeps it open.
ENDS = {"a sell of its size on another market": [(10.0, "another")],
        "a sell of 12 on its market": [(12.0, None)],
        "a buy of its size on its market": [(10.0, None, "buy")]}
KEEPS = {"a sell fill of an order not held": [(3.0, None)],
         "a sell of 6 on its market and 4 on another by one order": [(6.0, None), (4.0, "another")],
         "a sell of 10 that a second exit of 10 may be too": [(10.0, None)]}


@pytest.mark.parametrize("name, at_venue", [("polymarket", "nothing"), ("ibkr", "nothing"),
                                            ("polymarket", "a sell fill of an order not held"),
                                            ("ibkr", "a sell of 6 on its market and 4 on another by one order"),
                                            ("polymarket", "a sell of 10 that a second exit of 10 may be too"),
                                            ("polymarket", "an open order not held"),
                                            ("polymarket", "a sell of its size on another market"),
                                            ("ibkr", "a sell of its size on another market"),
                                            ("polymarket", "a sell of 12 on its market"),
                                            ("ibkr", "a sell of 12 on its market"),
                                            ("polymarket", "a buy of its size on its market"),
                                            ("ibkr", "a buy of its size on its market")])
def test_an_immediate_exit_of_unknown_outcome_ends_unfilled_once_nothing_shows_it(servers, quick, db, clock_shift,
                                                                                   name, at_venue):
    """Polymarket and IBKR cannot look an order up by a client id. The stop's fill-or-kill (IBKR:
    immediate-or-cancel) exit of 10 gets an answer without an id; once the venue could no longer
    take it, a whole fill read and the venue's open orders that show neither it nor a fill that may
    be its end it unfilled and bring the stop and its partner back (a buy of its size on its market
    is no fill of the sell: it neither keys nor keeps it). A fill that may be its (a sell
    on its market by an order that sold there no more than 10) or an open order the engine cannot
    place keeps it open, unkeyed (a sell of 3, or 6 by an order that also sold on another market:
    neither is the exit's order for sure; a sell of 10 while a second stop's exit of 10 on its
    market may be that order too: both stay open); a sell on another market, or of 12 by one order, is no
    fill of it (the 12 sold all that was held: the stop that came back has nothing to sell)."""
    v = Venue(name, servers)
    engine, sl, tp, market = armed_bracket(v, db)
    path, idless = IDLESS[name]
    second = at_venue == "a sell of 10 that a second exit of 10 may be too"
    if second:
        engine.process_fill(Fill("more", "outside", market, v.order.side, BUY, v.order.price, 10.0))
        engine.add_stop_loss(market, v.order.side, SELL, 10.0, v.order.price * 0.9)
    servers.intercept(lambda r: r["method"] == "POST" and r["path"] == path, idless, times=1 + second)
    assert engine.check_contingent_triggers(market, v.order.price * 0.8) == 1 + second
    exit_, *also = sells(engine)
    assert " outcome unknown (" in exit_.status_reason and pending(engine) == []
    # The venue can no longer take the placement (a wait for that bound on the monotonic clock:
    # test_a_clock_step_does_not_end_an_immediate_exit_early).
    clock_shift(mono=3600.0)
    other = "another-token" if name == "polymarket" else str(int(market) + 1)
    foreign = "0xforeign" if name == "polymarket" else "555"
    for k, (size, where, *bought) in enumerate(ENDS.get(at_venue, []) + KEEPS.get(at_venue, [])):
        venue_sold(v, foreign, size, time.time(), other if where else market, k, buy=bool(bought))
    if at_venue == "an open order not held":
        v.server.orders["0xother"] = {"status": "live", "filled": 0.0, "size": 1.0}
    is_open = lambda: exit_.id in [o.id for o in engine.open_orders()]  # noqa: E731
    if at_venue in KEEPS or at_venue == "an open order not held":
        # Once the venue's open orders were listed (the placement could no longer be taken), it stays open.
        poll_until(engine, lambda: any(r["path"] == OPEN_LISTING[name] for r in servers.requests))
        engine.poll_fills()
        assert is_open() and pending(engine) == []
        assert [x.id for x in also] == [x.id for x in sells(engine)[1:]]
        if at_venue in KEEPS:
            assert latest_row(db, foreign) == []
            return
        del v.server.orders["0xother"]
    poll_until(engine, lambda: not is_open())
    [(status, reason)] = rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? "
                                  "ORDER BY id DESC LIMIT 1", exit_.id)
    assert status == "canceled" and reason.startswith("ended unfilled: ")
    assert latest_row(db, foreign) == []
    if at_venue == "a sell of 12 on its market":
        return  # the account sold what was held: the stop has nothing left to sell
    assert pending(engine) == [(sl, 10.0), (tp, 10.0)] and statuses(db) == {sl: "pending", tp: "pending"}
    assert engine.check_contingent_triggers(market, v.order.price * 0.8) == 1
    assert [o.size for o in sells(engine)] == [10.0]


def taken_by_hyperliquid(v, exit_, size):
    """The Hyperliquid venue took the exit whose answer was lost (under its cloid) and filled it."""
    oid = next(v.server._oids)
    v.server.orders[oid] = {"coin": exit_.market_id, "a": 0, "b": False, "px": 80.0, "sz": size,
                            "cloid": "0x" + exit_.id.replace("-", ""), "filled": 0.0, "status": "resting"}
    v.server.fill(oid, size)
    return str(oid)


@pytest.mark.parametrize("at_venue", ["nothing", "taken and filled", "a sell of its size on another coin"])
@pytest.mark.parametrize("restart", [False, True])
def test_a_hyperliquid_immediate_exit_of_unknown_outcome_ends_unfilled_or_is_found(servers, quick, db, clock_shift,
                                                                                   at_venue, restart):
    """Hyperliquid's status by cloid answers alike for an order never placed and one too old: a
    stop's immediate-or-cancel exit whose answer was lost and that never reached the venue ends
    unfilled once the venue could no longer take it, and the stop and its partner come back (a
    sell of 10 on another coin by an order not held is no fill of it); one the venue took and
    filled is found by its cloid, its fill booked once, and it closes filled. Also when a restart
    took the exit back from the journal first."""
    v = Venue("hyperliquid", servers)
    engine, sl, tp, market = armed_bracket(v, db)
    exit_ = fire_idless(servers, v, engine, market)
    assert " outcome unknown (" in exit_.status_reason and pending(engine) == []
    oid = taken_by_hyperliquid(v, exit_, 10.0) if at_venue == "taken and filled" else None
    if at_venue == "a sell of its size on another coin":
        v.server.fills.append({"coin": "OTHER", "px": "80", "sz": "10", "side": "A", "oid": 99999, "tid": 99999,
                               "time": int(time.time() * 1000), "crossed": True, "fee": "0.01"})
    if restart:
        del engine
        gc.collect()
        engine = v.engine(db)
        engine.recover_state()
    clock_shift(mono=3600.0)  # the venue can no longer take the placement
    if at_venue != "taken and filled":
        poll_until(engine, lambda: exit_.id not in [o.id for o in engine.open_orders()])
        [(status, reason)] = rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? "
                                      "ORDER BY id DESC LIMIT 1", exit_.id)
        assert status == "canceled" and reason.startswith("ended unfilled: ")
        assert pending(engine) == [(sl, 10.0), (tp, 10.0)]
        assert engine.check_contingent_triggers(market, v.order.price * 0.8) == 1
        assert [o.size for o in sells(engine)] == [10.0]
    else:
        poll_until(engine, lambda: engine.open_orders() == [] and not engine.positions())
        assert engine.open_orders() == [] and not engine.positions()
        assert rows(db, "SELECT status FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1", oid) == [
            ("filled",)]
        assert rows(db, "SELECT COUNT(*) FROM fills WHERE order_id = ?", oid) == [(1,)]
        assert pending(engine) == []


def test_a_clock_step_does_not_end_an_immediate_exit_early(servers, quick, db, clock_shift):
    """The machine's clock stepped forward an hour right after the exit's placement: its bound
    counts on the monotonic clock, so polls end nothing until the venue could no longer take it."""
    v = Venue("polymarket", servers)
    engine, sl, tp, market = armed_bracket(v, db)
    exit_ = fire_idless(servers, v, engine, market)
    clock_shift(wall=3600.0)
    # Polls for three of the check's throttle periods (10 s scaled), well
    # within the placement's bound (225 s scaled).
    deadline = time.monotonic() + 3 * 10.0 * 0.03 * SLOWDOWN
    while time.monotonic() < deadline:
        engine.poll_fills()
        time.sleep(0.05)
    assert exit_.id in [o.id for o in engine.open_orders()] and pending(engine) == []
    clock_shift(wall=3600.0, mono=3600.0)
    poll_until(engine, lambda: exit_.id not in [o.id for o in engine.open_orders()])
    assert pending(engine) == [(sl, 10.0), (tp, 10.0)]


def test_an_immediate_exit_placed_before_this_runs_whole_reads_began_ends_once_nothing_shows_it(servers, quick,
                                                                                                clock_shift):
    """Polymarket: the machine's clock stepped back an hour before a stop's fill-or-kill exit of
    unknown outcome was placed, so the exit reads as placed before this run's fill reads began.
    The reads reach back to its placement (less the clock allowance) whatever the engine's
    construction: polls within its bound leave it open, and once the venue could no longer take
    it, with nothing showing it, it ends unfilled."""
    v = Venue("polymarket", servers)
    engine = Engine(**v.kwargs, risk_config=WIDE)
    assert engine.poll_fills() == 0  # this run's first whole read
    clock_shift(wall=-3600.0)
    engine.process_fill(Fill("held", "outside", POLY_TOKEN, Side.Yes, BUY, 0.55, 4.0))
    engine.add_stop_loss(POLY_TOKEN, Side.Yes, SELL, 4.0, 0.5)
    path, idless = IDLESS["polymarket"]
    servers.intercept(lambda r: r["method"] == "POST" and r["path"] == path, idless, times=1)
    assert engine.check_contingent_triggers(POLY_TOKEN, 0.45) == 1
    [exit_] = sells(engine)
    # Polls for three of the check's throttle periods (10 s scaled), within its bound.
    deadline = time.monotonic() + 3 * 10.0 * 0.03 * SLOWDOWN
    while time.monotonic() < deadline:
        engine.poll_fills()
        time.sleep(0.05)
    assert exit_.id in [o.id for o in engine.open_orders()] and engine.pending_contingent_orders() == []
    clock_shift(wall=-3600.0, mono=3600.0)
    poll_until(engine, lambda: exit_.id not in [o.id for o in engine.open_orders()])
    assert [o.size for o in engine.pending_contingent_orders()] == [4.0]


def sell_trade(v, oid, size):
    """The Polymarket venue lists a taker sell of `size` by the order `oid`."""
    v.server.trades.append({"id": "t-sell-%s" % oid, "taker_order_id": oid, "asset_id": POLY_TOKEN, "price": "0.55",
                            "size": str(size), "side": "SELL", "trader_side": "TAKER",
                            "match_time": str(int(time.time()))})


@pytest.mark.parametrize("journal, more_than_kept", [(True, False), (False, False), (False, True)])
def test_evicted_sells_of_the_engine_do_not_keep_an_immediate_exit_open(servers, quick, db, clock_shift, journal,
                                                                        more_than_kept):
    """Polymarket: held 10, the user's own sell of 2 fills and is evicted with the finished orders.
    A stop's fill-or-kill exit of unknown outcome then ends unfilled once the venue could no longer
    take it: that sell is the engine's own, no fill that may be the exit's. Without a journal, once
    the engine holds more fills than it keeps, all stamped after the exit's placement, what came
    before is unknown: the exit stays open."""
    v = Venue("polymarket", servers)
    engine = v.engine(db) if journal else Engine(**v.kwargs, risk_config=WIDE)
    vid = engine.submit_order(v.order)
    v.fill(vid, 10.0)
    assert engine.poll_fills() == 1
    own = engine.submit_order(req(POLY_TOKEN, SELL, 2.0, 0.55))
    sell_trade(v, own, 2.0)
    assert engine.poll_fills() == 1
    for oid in (vid, own):
        v.server.orders[oid]["status"] = "matched"
    assert engine.evict_stale_orders(0.0) == 2
    stop = engine.add_stop_loss(POLY_TOKEN, Side.Yes, SELL, 8.0, 0.5)
    path, idless = IDLESS["polymarket"]
    servers.intercept(lambda r: r["method"] == "POST" and r["path"] == path, idless, times=1)
    assert engine.check_contingent_triggers(POLY_TOKEN, 0.45) == 1
    [exit_] = sells(engine)
    if more_than_kept:
        for k in range(1001):
            engine.process_fill(Fill("many-%d" % k, "elsewhere", "another-token", Side.Yes, BUY, 0.5, 1.0,
                                     timestamp=time.time() + 1.0, exchange="polymarket"))
    clock_shift(mono=3600.0)  # the venue can no longer take the placement
    if more_than_kept:
        poll_until(engine, lambda: any(r["path"] == "/data/orders" for r in servers.requests))
        engine.poll_fills()
        assert exit_.id in [o.id for o in engine.open_orders()] and pending(engine) == []
        return
    poll_until(engine, lambda: exit_.id not in [o.id for o in engine.open_orders()])
    assert pending(engine) == [(stop, 8.0)]


@pytest.mark.parametrize("name", ["polymarket", "ibkr", "hyperliquid"])
def test_an_earlier_runs_immediate_exit_of_unknown_outcome_ends_unfilled_after_a_restart(servers, quick, db,
                                                                                          clock_shift, name):
    """A killed run's stop sent an immediate exit whose answer carried no id. The next run takes it
    back; a bound after its first whole read, with nothing at the venue showing it, it ends
    unfilled and the stop fires again."""
    v = Venue(name, servers)
    path, idless = IDLESS[name]
    servers.intercept(lambda r: r["method"] == "POST" and r["path"] == path, idless, times=1)
    o = v.order
    child = subprocess.run(
        [sys.executable, "-c", KILLED_WHILE_PLACING, db, loopback.TLS_HOST, str(servers.https_port),
         servers.ca_pem, json.dumps(v.kwargs), o.market_id, v.side, str(o.price)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=dict(os.environ, QUORVEL_LOG="error", NO_COLOR="1"),
        timeout=60 * SLOWDOWN)
    assert child.returncode == 0, child.stderr.decode()
    [(stop, status)] = rows(db, "SELECT id, status FROM contingent_orders")
    assert status == "fired"
    engine = v.engine(db)
    engine.recover_state()
    [exit_] = sells(engine)
    engine.poll_fills()  # this run's first whole read
    assert exit_.id in [x.id for x in engine.open_orders()]
    clock_shift(mono=3600.0)
    poll_until(engine, lambda: exit_.id not in [x.id for x in engine.open_orders()])
    assert pending(engine) == [(stop, 4.0)] and statuses(db) == {stop: "pending"}
    assert engine.check_contingent_triggers(o.market_id, o.price * 0.8) == 1
    assert [x.size for x in sells(engine)] == [4.0]


@pytest.mark.parametrize("cancel", ["done", "only requested"])
def test_a_stop_whose_exit_the_shutdown_cancelled_after_a_part_fill_comes_back_for_the_rest(servers, scaled, db,
                                                                                           cancel):
    """Robinhood (an order's fills show once it is finished): held 15, 10 from a bracket's entry.
    The stop's resting exit of 10 sells 4 before the shutdown cancels it: the stop and its partner
    come back for the 6 the exit did not sell, and the next run's crossing sells 6. While the venue
    still works the exit after answering the cancel, what it sold is unknown: the stop stays fired,
    also in the next run, until the venue shows the exit finished and a poll reads its fills."""
    v = Venue("robinhood", servers)
    engine, sl, tp, market = armed_bracket(v, db)
    engine.process_fill(Fill("apart", "outside", market, Side.Long, BUY, v.order.price, 5.0))
    assert engine.check_contingent_triggers(market, v.order.price * 0.8) == 1
    [exit_] = sells(engine)
    assert exit_.size == 10.0
    v.fill(exit_.id, 4.0)
    if cancel == "only requested":
        servers.intercept(lambda r: r["method"] == "POST" and r["path"].endswith("/cancel/"), Reply(200, "{}"))
    del engine
    gc.collect()
    again = v.engine(db)
    if cancel == "only requested":
        assert v.server.orders[exit_.id]["state"] == "partially_filled"
        assert statuses(db) == {sl: "fired", tp: "partner_fired"}
        again.recover_state()
        again.poll_fills()
        again.poll_fills()
        assert pending(again) == [] and statuses(db) == {sl: "fired", tp: "partner_fired"}
        cancel_done(v, exit_.id)
        poll_until(again, lambda: pending(again))
    else:
        assert statuses(db) == {sl: "pending", tp: "pending"}
        again.recover_state()
    assert sum(p.size for p in again.positions_for_market(market)) == 11.0
    assert pending(again) == [(sl, 6.0), (tp, 6.0)]
    assert again.check_contingent_triggers(market, v.order.price * 0.8) == 1
    assert [x.size for x in sells(again)] == [6.0]


# Each venue's listing of the account's fills.
FILL_LISTINGS = {"polymarket": "/data/trades", "kalshi": "/trade-api/v2/portfolio/fills"}


@pytest.mark.parametrize("name, venue_id", [("polymarket", "known"), ("kalshi", "known"), ("kalshi", "unknown")])
def test_a_stop_the_shutdown_could_not_size_is_pending_for_the_rest_after_the_restart(servers, scaled, db, capfd,
                                                                                     name, venue_id):
    """Held 15, 10 from a bracket's entry. The stop's exit of 10 sells 4 and the shutdown cancels
    it (Polymarket's cancel-all answering a count, no ids) while the fill listing fails: the stop
    stays fired. The next run's recovery and one whole poll read the 4 back: the stop and its
    partner are pending for the 6 the exit did not sell, and the crossing sells 6; until then the
    exit counts as selling its 10. An exit whose venue id the journal does not hold has fills no
    poll can name: its stop stays fired, and the recovery says so naming it."""
    v = Venue(name, servers)
    engine, sl, tp, market = armed_bracket(v, db)
    engine.process_fill(Fill("apart", "outside", market, Side.Yes, BUY, v.order.price, 5.0))
    assert engine.check_contingent_triggers(market, v.order.price * 0.8) == 1
    [exit_] = sells(engine)
    if name == "polymarket":
        sell_trade(v, exit_.id, 4.0)
        v.server.orders[exit_.id]["filled"] = 4.0

        def cancel_all(r):
            gone = json.loads(v.server._cancel_all(r).body)["canceled"]
            return Reply(200, json.dumps({"canceled": len(gone), "not_canceled": {}}))
        servers.script("/cancel-all", cancel_all)
    else:
        v.fill(exit_.id, 4.0)
    failing = [True]
    servers.intercept(lambda r: failing[0] and r["path"] == FILL_LISTINGS[name], Reply(500, "{}"))
    del engine
    gc.collect()
    failing[0] = False
    assert statuses(db) == {sl: "fired", tp: "partner_fired"}
    if venue_id == "unknown":  # its placement was never answered
        rows(db, "UPDATE order_events SET status = 'new' WHERE order_id = ? AND status <> 'canceled'", exit_.id)
    again = v.engine(db)
    capfd.readouterr()
    again.recover_state()
    log = capfd.readouterr().out
    assert pending(again) == []
    if venue_id == "unknown":
        again.poll_fills()
        [line] = [x for x in log.splitlines() if "last shutdown cancelled stay fired" in x]
        assert sl in line and pending(again) == [] and statuses(db) == {sl: "fired", tp: "partner_fired"}
        return
    # Until the 4 are read back, the exit counts as selling its 10: another stop sells the other 5.
    again.add_stop_loss(market, Side.Yes, SELL, 15.0, v.order.price * 0.9)
    assert again.check_contingent_triggers(market, v.order.price * 0.8) == 1
    assert [x.size for x in sells(again)] == [5.0]
    again.poll_fills()
    assert sum(p.size for p in again.positions_for_market(market)) == 11.0
    assert pending(again) == [(sl, 6.0), (tp, 6.0)] and statuses(db)[sl] == "pending"
    assert again.check_contingent_triggers(market, v.order.price * 0.8) == 1
    assert sorted(x.size for x in sells(again)) == [5.0, 6.0]


def test_the_shutdown_asks_a_venue_that_does_not_answer_nothing_past_its_bound(servers, scaled, db):
    """Kalshi: two stops' exits rest when the shutdown cancels them, and the venue answers no
    look-up or fill listing. The first look-up outlasts the shutdown's bound for its cancels'
    retries: nothing more is asked (the next run reads what the exits sold)."""
    v = Venue("kalshi", servers)
    engine, sl, tp, market = armed_bracket(v, db)
    engine.process_fill(Fill("apart", "outside", market, Side.Yes, BUY, v.order.price, 5.0))
    engine.add_stop_loss(market, Side.Yes, SELL, 5.0, v.order.price * 0.9)
    assert engine.check_contingent_triggers(market, v.order.price * 0.8) == 2
    assert sorted(x.size for x in sells(engine)) == [5.0, 10.0]
    release = threading.Event()
    asked = []

    def unanswered(record):
        asked.append(record["path"])
        return dataclasses.replace(Reply(503, "{}"), hold=release)
    servers.intercept(lambda r: r["method"] == "GET", unanswered)
    try:
        del engine
        gc.collect()
    finally:
        release.set()
    # One look-up at most (none when the cancels themselves outlasted the bound).
    assert len(asked) <= 1 and sorted(statuses(db).values()) == ["fired", "fired", "partner_fired"]


def venue_sold(v, oid, size, ts, market=None, k=0, buy=False):
    """The venue lists a sell (with `buy`, a buy) of `size` by its order `oid` (not the engine's),
    stamped `ts` by its clock (its `k`-th fill)."""
    if v.name == "polymarket":
        v.server.trades.append({"id": "t-%s-%d" % (oid, k), "taker_order_id": oid, "asset_id": market or POLY_TOKEN,
                                "price": "0.5", "size": str(size), "side": "BUY" if buy else "SELL",
                                "trader_side": "TAKER", "match_time": str(int(ts))})
    else:
        v.server.executions.append({"execution_id": "x-%s-%d" % (oid, k), "side": "B" if buy else "S", "size": size,
                                    "price": "9", "trade_time_r": int(ts * 1000), "commission": "1.00",
                                    "account": ACCOUNT, "sec_type": "STK", "conid": int(market or v.order.market_id),
                                    "order_id": int(oid)})


def held(engine, market):
    return sum(p.size for p in engine.positions_for_market(market))


def latest_row(db, order_id):
    return rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                order_id)


def killed_while_placing(servers, v, db):
    """A run holding 4 whose stop's immediate exit got an answer without an id, killed right after;
    answers the stop's id and the exit's (its engine id) with its creation time."""
    path, idless = IDLESS[v.name]
    servers.intercept(lambda r: r["method"] == "POST" and r["path"] == path, idless, times=1)
    o = v.order
    child = subprocess.run(
        [sys.executable, "-c", KILLED_WHILE_PLACING, db, loopback.TLS_HOST, str(servers.https_port),
         servers.ca_pem, json.dumps(v.kwargs), o.market_id, v.side, str(o.price)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=dict(os.environ, QUORVEL_LOG="error", NO_COLOR="1"),
        timeout=60 * SLOWDOWN)
    assert child.returncode == 0, child.stderr.decode()
    [(stop, status)] = rows(db, "SELECT id, status FROM contingent_orders")
    [(exit_id, created)] = rows(db, "SELECT order_id, MIN(created_at) FROM order_events WHERE order_id != 'outside'")
    assert status == "fired"
    return stop, exit_id, created


VENUE_IDS = {"polymarket": "0xexit", "ibkr": "987654"}


@pytest.mark.parametrize("name", ["polymarket", "ibkr"])
@pytest.mark.parametrize("behind", [40.0, 250.0])
def test_an_exit_the_venue_filled_within_its_clocks_lag_of_the_construction_ends_filled(servers, quick, db,
                                                                                      clock_shift, name, behind):
    """The venue's clock is behind ours; the engine is built, a stop fires and its immediate exit's
    answer carries no id, and the venue fills it, stamped by its clock before the engine's
    construction. That fill is not account history: it is booked once, the exit ends filled under
    the venue's id of it, and its stop stays spent (no second sale)."""
    v = Venue(name, servers)
    servers.clock_offset = -behind
    engine, sl, tp, market = armed_bracket(v, db)
    exit_ = fire_idless(servers, v, engine, market)
    venue_sold(v, VENUE_IDS[name], 10.0, time.time() - behind)
    clock_shift(mono=3600.0)  # the venue can no longer take the placement
    poll_until(engine, lambda: exit_.id not in [o.id for o in engine.open_orders()])
    assert held(engine, market) == 0.0 and pending(engine) == [] and sells(engine) == []
    assert latest_row(db, VENUE_IDS[name])[0][0] == "filled" and latest_row(db, exit_.id) == []
    assert statuses(db) == {sl: "fired", tp: "partner_fired"}
    assert engine.check_contingent_triggers(market, v.order.price * 0.8) == 0


def test_a_fill_this_run_booked_with_a_refused_row_is_not_booked_again_when_its_exit_is_keyed(servers, quick, db,
                                                                                             clock_shift):
    """Polymarket: a stop's immediate exit of 10 gets an answer without an id and the venue fills
    it. This run's poll books the fill while the journal refuses fill rows; another engine on the
    journal then writes that fill's row first. Keying the exit to the venue's order books the fills
    another engine journalled under it, but not that one: this run holds it already (sold once)."""
    v = Venue("polymarket", servers)
    engine, sl, tp, market = armed_bracket(v, db)
    exit_ = fire_idless(servers, v, engine, market)
    venue_sold(v, VENUE_IDS["polymarket"], 10.0, time.time())
    rows(db, "CREATE TRIGGER refuse BEFORE INSERT ON fills BEGIN SELECT RAISE(ABORT, 'refused'); END")
    engine.poll_fills()
    rows(db, "DROP TRIGGER refuse")
    [sold] = [f for f in engine.recent_fills() if f.order_id == VENUE_IDS["polymarket"]]
    other = Engine(db_path=db)
    other.process_fill(sold)
    del other
    gc.collect()
    clock_shift(mono=3600.0)  # the venue can no longer take the placement
    poll_until(engine, lambda: exit_.id not in [o.id for o in engine.open_orders()])
    assert latest_row(db, VENUE_IDS["polymarket"])[0][0] == "filled"
    assert [f.fill_id for f in engine.recent_fills()].count(sold.fill_id) == 1
    assert held(engine, market) == 0.0 and pending(engine) == [] and sells(engine) == []


@pytest.mark.parametrize("name, behind, restart_after", [("polymarket", 120.0, 0.0), ("polymarket", 240.0, 0.0),
                                                         ("ibkr", 240.0, 0.0), ("polymarket", 0.0, 8.0)])
def test_an_earlier_runs_exit_the_venue_filled_ends_filled_in_every_later_run(servers, quick, db, clock_shift, name,
                                                                             behind, restart_after):
    """A killed run's stop sent an immediate exit whose answer carried no id, and the venue filled it,
    stamped by its clock (behind ours, or in step with the next run built 8 s later): before the next
    run's construction less 5 s. The next run books that fill once and the exit ends filled; a run
    after it holds the same (the fill is never taken for account history)."""
    v = Venue(name, servers)
    servers.clock_offset = -behind
    stop, exit_id, created = killed_while_placing(servers, v, db)
    venue_sold(v, VENUE_IDS[name], 4.0, created - behind)
    clock_shift(wall=restart_after)
    engine = v.engine(db)
    engine.recover_state()
    engine.poll_fills()
    clock_shift(wall=restart_after, mono=3600.0)
    poll_until(engine, lambda: exit_id not in [x.id for x in engine.open_orders()])
    market = v.order.market_id
    assert held(engine, market) == 0.0 and pending(engine) == [] and sells(engine) == []
    assert latest_row(db, VENUE_IDS[name])[0][0] == "filled" and statuses(db) == {stop: "fired"}
    del engine
    gc.collect()
    again = v.engine(db)
    again.recover_state()
    again.poll_fills()
    assert held(again, market) == 0.0 and pending(again) == [] and again.open_orders() == []


@pytest.mark.parametrize("name", ["polymarket", "ibkr"])
def test_an_earlier_runs_exit_ends_unfilled_after_a_shorter_run_polled_past_its_placement(servers, quick, db,
                                                                                        clock_shift, name):
    """A killed run's immediate exit of unknown outcome that nothing at the venue shows. The next
    run polls once, well within the exit's bound, and shuts down; the run after it, built later,
    counts the bound from its own first whole read and ends the exit unfilled: the stop fires again."""
    v = Venue(name, servers)
    stop, exit_id, _ = killed_while_placing(servers, v, db)
    short = v.engine(db)
    short.recover_state()
    short.poll_fills()
    assert exit_id in [x.id for x in short.open_orders()]
    del short
    gc.collect()
    clock_shift(wall=30.0)
    engine = v.engine(db)
    engine.recover_state()
    engine.poll_fills()
    assert exit_id in [x.id for x in engine.open_orders()]
    clock_shift(wall=30.0, mono=3600.0)
    poll_until(engine, lambda: exit_id not in [x.id for x in engine.open_orders()])
    assert latest_row(db, exit_id)[0][1].startswith("ended unfilled: ")
    assert pending(engine) == [(stop, 4.0)] and statuses(db) == {stop: "pending"}


def test_an_earlier_runs_exit_whose_possible_fill_only_the_journal_holds_stays_open(servers, quick, db, clock_shift):
    """Polymarket: a killed run's immediate exit of unknown outcome. The second run journals a
    foreign sell fill on its market stamped 30 s before the exit's placement (1 of the exit's 4:
    not all of it) and stops; the venue no longer lists it. The third run, long past the exit's bound,
    keeps the exit open: the fill may be its."""
    v = Venue("polymarket", servers)
    stop, exit_id, created = killed_while_placing(servers, v, db)
    second = v.engine(db)
    second.recover_state()
    second.process_fill(Fill("foreign", "0xforeign", POLY_TOKEN, Side.Yes, SELL, 0.5, 1.0,
                             timestamp=created - 30.0, exchange="polymarket"))
    del second
    gc.collect()
    third = v.engine(db)
    third.recover_state()
    third.poll_fills()
    clock_shift(mono=3600.0)
    deadline = time.monotonic() + 3 * 10.0 * 0.03 * SLOWDOWN
    while time.monotonic() < deadline:
        third.poll_fills()
        time.sleep(0.05)
    assert any(r["path"] == "/data/orders" for r in servers.requests)  # the check ran
    assert exit_id in [x.id for x in third.open_orders()]
    assert pending(third) == [] and statuses(db) == {stop: "fired"}


def test_a_clock_lag_first_seen_in_the_placements_reply_is_kept_for_its_exit(servers, quick, db, clock_shift):
    """Polymarket: only the reply to a stop's fill-or-kill exit (no id in it) shows the venue's
    clock 400 s behind ours; later replies show it set right, and the lag is long out of the
    recent replies' memory when the exit's bound has passed. The venue filled the exit stamped 380 s
    before its placement: that fill is still read as possibly the exit's, booked once, and the
    exit ends filled."""
    v = Venue("polymarket", servers)
    engine, sl, tp, market = armed_bracket(v, db)
    path, _ = IDLESS["polymarket"]
    behind = Reply(200, json.dumps({"success": True}),
                   headers={"Date": email.utils.formatdate(time.time() - 400.0, usegmt=True)})
    servers.intercept(lambda r: r["method"] == "POST" and r["path"] == path, behind, times=1)
    placed = time.time()
    assert engine.check_contingent_triggers(market, v.order.price * 0.8) == 1
    [exit_] = sells(engine)
    venue_sold(v, "0xexit", 10.0, placed - 380.0)
    clock_shift(mono=3600.0)  # 60 minutes on: past the exit's bound and the recent replies' memory
    poll_until(engine, lambda: exit_.id not in [o.id for o in engine.open_orders()])
    assert held(engine, market) == 0.0 and pending(engine) == []
    assert latest_row(db, "0xexit")[0][0] == "filled"


@pytest.mark.parametrize("before", [0.0, 3600.0], ids=["at its placement", "an hour before"])
@pytest.mark.parametrize("name", ["hyperliquid", "polymarket"])
def test_a_fill_an_order_of_unknown_outcome_may_own_is_never_account_history(servers, quick, db, name, before):
    """The venue's clock is 100 s behind ours. Held 10, a sell of 4 goes out and its answer is lost
    (the venue does not show it: a look-up by its client id finds nothing). The venue lists a sell
    of 4 by an order the engine does not know on that market, stamped by its clock before the
    engine's construction: it may be that sell's, so it is booked, not taken for account history.
    Stamped an hour before the sell's placement (before its room, in the walk's own unit:
    Hyperliquid's milliseconds), it is account history."""
    v = Venue(name, servers)
    servers.clock_offset = -100.0
    engine = v.engine(db)
    vid = engine.submit_order(v.order)
    v.fill(vid, 10.0, ts=time.time() - 100.0)
    assert engine.poll_fills() == 1
    o = v.order
    reply = Reply(504, "gateway time-out") if name == "hyperliquid" else IDLESS[name][1]
    path = v.server.prefix + "/exchange" if name == "hyperliquid" else IDLESS[name][0]
    servers.intercept(lambda r: r["method"] == "POST" and r["path"] == path, reply, times=1)
    with pytest.raises(RuntimeError, match="outcome unknown"):
        engine.submit_order(req(o.market_id, SELL, 4.0, o.price, side=o.side))
    if name == "hyperliquid":
        v.server.fills.append({"coin": o.market_id, "px": "100", "sz": "4", "side": "A", "oid": 99999, "tid": 99999,
                               "time": int((time.time() - 100.0 - before) * 1000), "crossed": True, "fee": "0.01"})
    else:
        venue_sold(v, "0xforeign", 4.0, time.time() - 100.0 - before)
    engine.poll_fills()
    assert held(engine, o.market_id) == (6.0 if before == 0.0 else 10.0)


@pytest.mark.parametrize("name", ["polymarket", "ibkr"])
def test_the_shutdown_never_sizes_a_stop_whose_exits_venue_id_is_unknown(servers, quick, db, capfd, name):
    """The stop's exit of 10 gets an answer without an id while the venue fills 4 of it (under an
    id the engine never learns). The shutdown cannot read what it sold: the stop and its partner
    stay fired, a WARN names the exit, and nothing is sized from fills no poll can name it by."""
    v = Venue(name, servers)
    engine, sl, tp, market = armed_bracket(v, db)
    exit_ = fire_idless(servers, v, engine, market)
    assert " outcome unknown (" in exit_.status_reason
    if name == "polymarket":
        sell_trade(v, "0xexit", 4.0)
    capfd.readouterr()
    del engine
    gc.collect()
    log = capfd.readouterr().out
    warned = [x for x in log.splitlines() if " WARN" in x and exit_.id in x]
    assert warned and not any("back to pending" in x for x in warned)
    assert statuses(db) == {sl: "fired", tp: "partner_fired"}


def shutdown_exit_left_fired(servers, db):
    """Kalshi, held 15, 10 from a bracket's entry: the stop's exit of 10 sells 4 and the shutdown
    cancels it while the fill listing fails, so the stop stays fired. Answers the venue, the legs,
    the market and the switch that makes the fill listing fail (on until cleared)."""
    v = Venue("kalshi", servers)
    engine, sl, tp, market = armed_bracket(v, db)
    engine.process_fill(Fill("apart", "outside", market, Side.Yes, BUY, v.order.price, 5.0))
    assert engine.check_contingent_triggers(market, v.order.price * 0.8) == 1
    [exit_] = sells(engine)
    v.fill(exit_.id, 4.0)
    failing = [True]
    servers.intercept(lambda r: failing[0] and r["path"] == FILL_LISTINGS["kalshi"], Reply(500, "{}"))
    del engine
    gc.collect()
    return v, sl, tp, market, failing


def test_the_next_run_sizes_no_stop_from_a_journal_that_refused_one_of_its_exits_fills(servers, scaled, db):
    """Kalshi, held 15, 10 from a bracket's entry: the stop's exit of 10 sells 4 and the shutdown
    cancels it while the fill listing fails, so the stop stays fired. The next run's poll reads
    the 4 back while the journal refuses fill rows: the stop is not sized from the journal, which
    lacks them (it would come back for all 10). Once a recovery has written the row, a poll sizes
    it: pending for 6."""
    v, sl, tp, market, failing = shutdown_exit_left_fired(servers, db)
    failing[0] = False
    assert statuses(db) == {sl: "fired", tp: "partner_fired"}
    again = v.engine(db)
    again.recover_state()
    rows(db, "CREATE TRIGGER refuse BEFORE INSERT ON fills BEGIN SELECT RAISE(ABORT, 'refused'); END")
    again.poll_fills()
    again.poll_fills()
    assert sum(p.size for p in again.positions_for_market(market)) == 11.0
    assert pending(again) == [] and statuses(db) == {sl: "fired", tp: "partner_fired"}
    rows(db, "DROP TRIGGER refuse")
    again.recover_state()
    again.poll_fills()
    assert pending(again) == [(sl, 6.0), (tp, 6.0)]


@pytest.mark.parametrize("how", ["poll_fills", "tick"])
def test_a_poll_that_did_not_read_the_venue_whole_sizes_no_shutdown_exit(servers, scaled, db, how):
    """Kalshi, held 15, 10 from a bracket's entry: the stop's exit of 10 sells 4 and the shutdown
    cancels it while the fill listing fails (the stop stays fired). In the next run, polls whose
    fill listing fails size nothing; the first whole one brings the legs back for 6."""
    v, sl, tp, market, failing = shutdown_exit_left_fired(servers, db)
    assert statuses(db) == {sl: "fired", tp: "partner_fired"}
    again = v.engine(db)
    again.recover_state()
    poll = (lambda: again.poll_fills()) if how == "poll_fills" else (lambda: again.tick(market, 0.5))
    for _ in range(2):
        poll()
    assert pending(again) == [] and statuses(db) == {sl: "fired", tp: "partner_fired"}
    failing[0] = False
    poll()
    assert pending(again) == [(sl, 6.0), (tp, 6.0)]


def test_a_poll_begun_before_the_exit_was_seen_finished_sizes_no_stop(servers, scaled, db):
    """Robinhood (an order's fills show once it is finished): the stop's resting exit of 10 sells
    4; the shutdown's cancel is only requested, and the venue still works the exit at the next
    run's recovery. The venue then finishes it. A second poll begins (its read held by the venue)
    while the look-up after a first poll is answered that the exit is finished: that second
    poll, begun before, sizes nothing; the poll after it brings the legs back for 6."""
    v = Venue("robinhood", servers)
    engine, sl, tp, market = armed_bracket(v, db)
    engine.process_fill(Fill("apart", "outside", market, Side.Long, BUY, v.order.price, 5.0))
    assert engine.check_contingent_triggers(market, v.order.price * 0.8) == 1
    [exit_] = sells(engine)
    v.fill(exit_.id, 4.0)
    servers.intercept(lambda r: r["method"] == "POST" and r["path"].endswith("/cancel/"), Reply(200, "{}"))
    del engine
    gc.collect()
    again = v.engine(db)
    again.recover_state()
    assert pending(again) == []
    cancel_done(v, exit_.id)
    looked_up, second_read, release = threading.Event(), threading.Event(), threading.Event()

    def held(r):
        reply = v.server._handle(r)
        if exit_.id in r["path"] and not looked_up.is_set():
            looked_up.set()  # answered once the second poll's read is under way
            return dataclasses.replace(reply, hold=second_read)
        if exit_.id not in r["path"] and looked_up.is_set() and not second_read.is_set():
            second_read.set()
            return dataclasses.replace(reply, hold=release)
        return reply
    servers.intercept(lambda r: r["method"] == "GET", held)

    def first_polls():  # until a poll is followed by a look-up (at most one per settle time)
        deadline = time.monotonic() + 30 * SLOWDOWN
        while not looked_up.is_set() and time.monotonic() < deadline:
            again.poll_fills()
            time.sleep(0.02)
    first = threading.Thread(target=first_polls)
    second = threading.Thread(target=again.poll_fills)
    first.start()
    try:
        assert looked_up.wait(30 * SLOWDOWN)
        second.start()
        first.join(10 * SLOWDOWN)
    finally:
        second_read.set()
        release.set()
        first.join(10 * SLOWDOWN)
        if second.ident:
            second.join(10 * SLOWDOWN)
    assert pending(again) == [] and statuses(db) == {sl: "fired", tp: "partner_fired"}
    again.poll_fills()
    assert pending(again) == [(sl, 6.0), (tp, 6.0)]
