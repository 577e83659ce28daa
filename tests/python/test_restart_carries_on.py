"""A run killed while its orders rest at the venue, and the next run on the
same journal, on each of the eight network venues against its loopback
server (all eight side by side, one journal each).

The first run (a child process, SIGKILLed) places a resting order and, where
the venue reports part fills (all but Robinhood), books a first part fill.
The next run calls `recover_state`: it takes the order back as the journal
shows it (listed, cancellable, its fills updating its row), and its first
fill poll books what the venue filled while no engine ran, stamped well
before the new engine started (a real wait past the venues' clock
allowance), without booking the journalled part fill again, and without
booking an older fill of an order the journal does not know.

An amendment on five of them whose read of the fills made since the last
poll fails places no replacement.
"""

import gc
import json
import os
import sqlite3
import subprocess
import sys
import time

import _quorvel_testkit as testkit
import pytest

from _quorvel import OrderSide, OrderStatus
from helpers import SLOWDOWN, error_text, kill_child, req, rows
from loopback_venues import CONTRACT, NAMES, SLUG, Venue
from servers import loopback
from servers.coinbase import PREFIX as COINBASE
from servers.kalshi import PREFIX as KALSHI
from servers.limitless import HOST
from servers.loopback import Reply
from servers.robinhood import ORDERS as ROBINHOOD_ORDERS

pytestmark = pytest.mark.usefixtures("release_engines")

# The venues' allowance for their clock against ours: a fill stamped further
# before a client's construction is history to it.
SKEW = 5.0

# The first run: one engine per venue, each on its own journal, places the
# venue's order and prints the ids; once told, polls until each venue's
# part fill (if any) is booked, says so, and waits to be killed.
FIRST_RUN = r"""
import json, os, sys, time
import _quorvel_testkit as testkit
from _quorvel import Engine, OrderRequest, OrderSide, RiskConfig, Side

host, port, ca, limitless_host, setups = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], json.loads(sys.argv[5])
for h in (host, "data-api.polymarket.com", limitless_host):
    testkit.route(h, port)
testkit.trust(ca)
risk = RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6, price_max=1e7)
engines, ids = {}, {}
for name, s in setups.items():
    e = Engine(**s["kwargs"], db_path=s["db"], risk_config=risk)
    if name == "limitless":
        e.register_limitless_exchange_address(*s["limitless"])
    market, side, size, price, token = s["order"]
    ids[name] = e.submit_order(OrderRequest(market, getattr(Side, side), OrderSide.Buy, size, price, token_id=token))
    engines[name] = e
print(json.dumps(ids), flush=True)
sys.stdin.readline()
deadline = time.monotonic() + 20 * float(os.environ.get("QUORVEL_TEST_SLOWDOWN", "1"))
for name, e in engines.items():
    while setups[name]["part"] and not e.positions():
        assert time.monotonic() < deadline, name
        e.poll_fills()
        time.sleep(0.02)
print("booked", flush=True)
time.sleep(600)
"""


def first_run(servers, venues, dbs, before_part=lambda: None, log="error"):
    """Runs the first run up to its kill; answers the venue id of each
    venue's order. The venues' part fills are made while it runs, after
    `before_part()`."""
    setups = {v.name: {"kwargs": v.kwargs, "db": dbs[v.name], "part": v.part, "limitless": [SLUG, CONTRACT],
                       "order": [v.order.market_id, v.side, v.order.size, v.order.price, v.order.token_id]}
              for v in venues}
    child = subprocess.Popen([sys.executable, "-c", FIRST_RUN, loopback.TLS_HOST, str(servers.https_port),
                              servers.ca_pem, HOST, json.dumps(setups)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, QUORVEL_LOG=log, NO_COLOR="1"))
    try:
        line = child.stdout.readline()
        assert line, child.stderr.read()
        ids = json.loads(line)
        before_part()
        for v in venues:
            if v.part:
                v.fill(ids[v.name], v.part)
        child.stdin.write("go\n")
        child.stdin.flush()
        assert child.stdout.readline() == "booked\n", child.stderr.read()
    finally:
        kill_child(child)
    return ids


@pytest.fixture
def venues(servers):
    testkit.time_scale(0.1 * SLOWDOWN)
    yield [Venue(n, servers) for n in NAMES]
    testkit.time_scale(1.0)


def latest_row(db, oid):
    return rows(db, "SELECT status, filled_size FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                oid)[0]


def test_orders_the_venue_acknowledged_are_taken_back(servers, venues, tmp_path):
    """Listed as the journal shows them, their fills update their rows,
    cancel_order reaches them, and the next run's shutdown cancels them."""
    dbs = {v.name: str(tmp_path / (v.name + ".db")) for v in venues}
    ids = first_run(servers, venues, dbs)
    each_venue(venues, lambda v: carries_on(v, ids[v.name], dbs[v.name]))


def each_venue(venues, check):
    """Runs `check(venue)` for every venue; fails naming every venue that failed."""
    failed = {}
    for v in venues:
        try:
            check(v)
        except Exception as e:  # noqa: BLE001 (every venue is checked, each failure named)
            failed[v.name] = "%s: %s" % (type(e).__name__, (str(e).splitlines() or [""])[0])
    assert failed == {}


def carries_on(v, vid, db):
    e = v.engine(db)
    e.recover_state()
    status = OrderStatus.PartiallyFilled if v.part else OrderStatus.Submitted
    assert [(o.id, o.status, o.filled_size, o.exchange) for o in e.open_orders()] == [(vid, status, v.part, v.name)]
    # A fill made now updates the order and its row (the whole order on
    # Robinhood, which reports nothing before).
    more = 10.0 - v.part if v.name == "robinhood" else 3.0
    v.fill(vid, more)
    assert e.poll_fills() == 1
    if v.name == "robinhood":
        assert e.open_orders() == [] and latest_row(db, vid) == ("filled", 10.0)
        assert e.db_open_order_ids() == []
        return
    assert [(o.status, o.filled_size) for o in e.open_orders()] == [(OrderStatus.PartiallyFilled, v.part + 3.0)]
    assert latest_row(db, vid) == ("partially_filled", v.part + 3.0)
    assert e.db_open_order_ids() == [vid]
    if v.name in ("alpaca", "coinbase"):
        # Amended by this run (the replacement is this run's own order) ...
        new = e.amend_order(vid, new_price=v.order.price * 0.9)
        assert [(o.id, o.size) for o in e.open_orders()] == [(new, 10.0 - v.part - 3.0)]
        e.cancel_order(new)
        reason = "amended"
    elif v.name == "hyperliquid":
        # ... cancelled by this run ...
        e.cancel_order(vid)
        reason = "user requested"
    else:
        # ... or by its shutdown.
        del e
        gc.collect()
        reason = "engine_shutdown"
    assert not v.live(vid)
    assert rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                vid) == [("canceled", reason)]
    assert v.engine(db).db_open_order_ids() == []


def test_fills_made_while_no_engine_ran_are_booked_once(servers, venues, tmp_path):
    dbs = {v.name: str(tmp_path / (v.name + ".db")) for v in venues}
    ids = first_run(servers, venues, dbs)
    # While no engine runs the venue fills more of each order, and an order
    # the journal does not know (placed by other means) fills too.
    down = time.time()
    for v in venues:
        v.fill(ids[v.name], 5.0 if v.name != "robinhood" else 10.0, ts=down)
    alpaca = next(v for v in venues if v.name == "alpaca")
    foreign = alpaca.server.orders[ids["alpaca"]].copy()
    alpaca.server.orders["foreign"] = dict(foreign, id="foreign", filled=0.0, status="accepted")
    alpaca.fill("foreign", 1.0, ts=down)
    # Long enough that those fills are history to a client made now.
    time.sleep(SKEW + 1.0)
    each_venue(venues, lambda v: books_the_downtime(v, ids[v.name], dbs[v.name]))


def books_the_downtime(v, vid, db):
    e = v.engine(db)
    e.recover_state()
    assert e.poll_fills() == 1
    e.poll_fills()
    size = 10.0 if v.name == "robinhood" else v.part + 5.0
    assert [p.size for p in e.positions()] == [pytest.approx(size)]
    assert rows(db, "SELECT COUNT(*), SUM(size) FROM fills")[0] == ((2, size) if v.part else (1, size))
    status = "filled" if v.name == "robinhood" else "partially_filled"
    assert latest_row(db, vid) == (status, size)
    # A later run finds nothing more to book.
    del e
    gc.collect()
    again = v.engine(db)
    again.recover_state()
    again.poll_fills()
    assert [p.size for p in again.positions()] == [pytest.approx(size)]


# A cancel answered with the order's state, where the venue names it: the
# path answered and the reply, and the state the order takes. Every other
# venue's answer for an order it closed (not found, "doesn't exist or
# cannot be cancelled", "never placed, already canceled, or filled", "not
# cancelable") does not say how it ended: the order stays open.
# Venues whose refusal names no state, asked about the order after it.
ASKED = {"alpaca", "coinbase", "hyperliquid"}
STATE_ANSWERS = {
    "kalshi": (KALSHI + "/portfolio/orders/{vid}", '{"order": {"order_id": "{vid}", "status": "executed"}}', "filled"),
    "robinhood": (ROBINHOOD_ORDERS + "{vid}/cancel/", '{"id": "{vid}", "state": "failed"}', "canceled"),
    "polymarket": ("/order", '{"canceled": [], "not_canceled": {"{vid}": "matched"}}', "filled"),
}


def test_a_taken_back_order_the_venue_closed(servers, venues, tmp_path):
    """The venue closed the order after it was taken back: a cancel (or an
    amendment's cancel) whose answer names the order's state closes it so,
    journalled with the answer as its reason; a refusal that does not say
    how it ended has the venue asked where it can be (Alpaca, Coinbase,
    Hyperliquid: closed as it reports), and leaves the order open
    elsewhere."""
    dbs = {v.name: str(tmp_path / (v.name + ".db")) for v in venues}
    ids = first_run(servers, venues, dbs)
    each_venue(venues, lambda v: cancel_closed(servers, v, ids[v.name], dbs[v.name]))


def cancel_closed(servers, v, vid, db):
    e = v.engine(db)
    e.recover_state()
    v.close(vid)
    if v.name not in STATE_ANSWERS and v.name not in ASKED:
        with pytest.raises(RuntimeError):
            e.cancel_order(vid)
        assert [o.id for o in e.open_orders()] == [vid] and e.db_open_order_ids() == [vid]
        return
    status = "canceled"  # as the venue's look-up reports it
    if v.name in STATE_ANSWERS:
        path, body, status = STATE_ANSWERS[v.name]
        servers.script(path.replace("{vid}", vid), Reply(200, body.replace("{vid}", vid)))
    if v.name == "kalshi":
        # An amendment's cancel answered so: nothing replaces the order.
        with pytest.raises(RuntimeError, match="cancel not confirmed"):
            e.amend_order(vid, new_price=0.4)
    else:
        assert e.cancel_order(vid) is None
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    [(last, reason)] = rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id DESC "
                                "LIMIT 1", vid)
    word = "filled" if status == "filled" else "closed"
    assert (last, reason.split(": ")[0]) == (status, word + " at the venue") and vid in reason
    del e
    gc.collect()
    again = v.engine(db)
    again.recover_state()
    assert again.open_orders() == []


def test_a_fill_the_killed_run_booked_but_did_not_journal(servers, venues, tmp_path):
    """The first run books the part fill but the journal refuses its row
    (the same as a kill between the poll and the write): the next run's
    read-back books it once, and the order's row counts it once."""
    venues = [v for v in venues if v.part]
    dbs = {v.name: str(tmp_path / (v.name + ".db")) for v in venues}

    def refuse_fills():
        for db in dbs.values():
            with sqlite3.connect(db) as c:
                c.execute("CREATE TRIGGER refuse BEFORE INSERT ON fills BEGIN SELECT RAISE(ABORT, 'refused'); END")

    ids = first_run(servers, venues, dbs, refuse_fills, log="off")  # each poll logs the refused row
    for db in dbs.values():
        with sqlite3.connect(db) as c:
            c.execute("DROP TRIGGER refuse")
    each_venue(venues, lambda v: books_the_unjournalled(v, ids[v.name], dbs[v.name]))


def books_the_unjournalled(v, vid, db):
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(0,)]
    e = v.engine(db)
    e.recover_state()
    e.poll_fills()
    e.poll_fills()
    assert [p.size for p in e.positions()] == [pytest.approx(v.part)]
    assert rows(db, "SELECT COUNT(*), SUM(size) FROM fills") == [(1, v.part)]
    assert [(o.status, o.filled_size) for o in e.open_orders()] == [(OrderStatus.PartiallyFilled, v.part)]
    assert latest_row(db, vid) == ("partially_filled", v.part)


def test_an_order_its_journalled_fills_cover_is_taken_back_filled(servers, venues, tmp_path):
    """A run that never takes the journal back books the rest of an earlier
    run's order (the order's rows stay as that run left them): the next
    recovery finds the order filled by its journalled fills, journals it so,
    and neither lists, cancels nor takes it back again."""
    dbs = {v.name: str(tmp_path / (v.name + ".db")) for v in venues}
    ids = first_run(servers, venues, dbs)
    each_venue(venues, lambda v: filled_by_another_run(v, ids[v.name], dbs[v.name]))


def filled_by_another_run(v, vid, db):
    other = v.engine(db)
    v.fill(vid, 10.0 - v.part)
    deadline = time.monotonic() + 10 * SLOWDOWN
    while sum(p.size for p in other.positions()) < 10.0 - v.part:
        assert time.monotonic() < deadline
        other.poll_fills()
    del other
    gc.collect()
    assert rows(db, "SELECT SUM(size) FROM fills") == [(10.0,)]
    assert latest_row(db, vid)[0] in ("submitted", "partially_filled")
    e = v.engine(db)
    e.recover_state()
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    assert latest_row(db, vid) == ("filled", 10.0)
    assert [p.size for p in e.positions()] == [10.0]
    del e  # its shutdown cancels nothing of it
    gc.collect()
    again = v.engine(db)
    again.recover_state()
    assert again.open_orders() == []
    assert rows(db, "SELECT status FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1", vid) == [("filled",)]


# A run that places each venue's order and prints the ids; once told, closes
# every order (cancel or amendment) before any fill poll, then ends as told:
# released (its shutdown runs) or killed.
CLOSING_RUN = r"""
import gc, json, sys, time
import _quorvel_testkit as testkit
from _quorvel import Engine, OrderRequest, OrderSide, RiskConfig, Side

host, port, ca, limitless_host, setups = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], json.loads(sys.argv[5])
close, end = sys.argv[6], sys.argv[7]
for h in (host, "data-api.polymarket.com", limitless_host):
    testkit.route(h, port)
testkit.trust(ca)
risk = RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6, price_max=1e7)
engines, ids = {}, {}
for name, s in setups.items():
    e = Engine(**s["kwargs"], db_path=s["db"], risk_config=risk)
    market, side, size, price, token = s["order"]
    ids[name] = e.submit_order(OrderRequest(market, getattr(Side, side), OrderSide.Buy, size, price, token_id=token))
    engines[name] = e
print(json.dumps(ids), flush=True)
sys.stdin.readline()
for name, e in engines.items():
    if close == "cancel":
        e.cancel_order(ids[name])
    else:
        e.amend_order(ids[name], new_price=setups[name]["order"][3] * 0.9)
if end == "release":
    engines.clear()
    gc.collect()
print("closed", flush=True)
if end == "kill":
    time.sleep(600)
"""


@pytest.mark.parametrize("end", ["kill", "release"])
@pytest.mark.parametrize("close", ["cancel", "amend"])
def test_a_fill_of_an_order_closed_at_the_end_of_a_run_is_booked_once(servers, venues, tmp_path, close, end):
    """The venue part-fills each order; before any poll the run cancels (or
    amends) it and ends. The fill is stamped ten seconds before the next
    run, beyond its clock allowance, and the journal holds no fill and no
    open order of the venue: the next run's recovery reads back as far as
    the journal's read mark and books the fill once, and a later run books
    nothing more."""
    venues = [v for v in venues if v.name in ("kalshi", "alpaca", "coinbase", "hyperliquid", "polymarket")]
    dbs = {v.name: str(tmp_path / (v.name + ".db")) for v in venues}
    setups = {v.name: {"kwargs": v.kwargs, "db": dbs[v.name],
                       "order": [v.order.market_id, v.side, v.order.size, v.order.price, v.order.token_id]}
              for v in venues}
    child = subprocess.Popen([sys.executable, "-c", CLOSING_RUN, loopback.TLS_HOST, str(servers.https_port),
                              servers.ca_pem, HOST, json.dumps(setups), close, end],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, QUORVEL_LOG="error", NO_COLOR="1"))
    try:
        line = child.stdout.readline()
        assert line, child.stderr.read()
        ids = json.loads(line)
        for v in venues:
            v.fill(ids[v.name], 2.0, ts=time.time() - 10)
        child.stdin.write("go\n")
        child.stdin.flush()
        assert child.stdout.readline() == "closed\n", child.stderr.read()
        if end == "release":
            assert child.wait(30 * SLOWDOWN) == 0, child.stderr.read()
    finally:
        kill_child(child)
    each_venue(venues, lambda v: booked_once(v, ids[v.name], dbs[v.name]))


def booked_once(v, vid, db):
    for _ in range(2):
        e = v.engine(db)
        e.recover_state()
        e.poll_fills()
        e.poll_fills()
        assert [p.size for p in e.positions()] == [pytest.approx(2.0)]
        assert rows(db, "SELECT order_id, size FROM fills") == [(vid, 2.0)]
        del e
        gc.collect()


@pytest.fixture
def placed(servers, tmp_path, name):
    """The venue `name`'s order of 10 placed by an engine on a journal of its
    own: (venue, journal, engine, the venue's id of the order)."""
    testkit.time_scale(0.1 * SLOWDOWN)
    v = Venue(name, servers)
    db = str(tmp_path / "j.db")
    e = v.engine(db)
    yield v, db, e, e.submit_order(v.order)
    testkit.time_scale(1.0)


@pytest.mark.parametrize("booked_by", ["itself", "another engine"])
@pytest.mark.parametrize("name", ["alpaca", "kalshi", "hyperliquid"])
def test_an_order_filled_in_many_fractional_pieces_ends_filled(placed, booked_by):
    """A hundred fills of 0.1 on an order of 10 sum to 9.99999999999998: the
    order is filled, in the engine, its journal row and a recovery; also
    when another engine on the journal, which never took it back, booked
    them (the recovery then fills it from its journalled fills)."""
    v, db, e, vid = placed
    poller = e if booked_by == "itself" else v.engine(db)
    for _ in range(100):
        v.fill(vid, 0.1)
    deadline = time.monotonic() + 10 * SLOWDOWN
    while len(rows(db, "SELECT fill_id FROM fills")) < 100:
        assert time.monotonic() < deadline
        poller.poll_fills()
    if booked_by == "itself":
        assert e.open_orders() == [] and e.db_open_order_ids() == []
    else:
        assert e.db_open_order_ids() == [vid]  # its rows stay as the placing run left them
    again = v.engine(db)
    again.recover_state()
    assert again.open_orders() == [] and again.db_open_order_ids() == []
    assert rows(db, "SELECT status FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                vid) == [("filled",)]


@pytest.mark.parametrize("refused", ["second", "first"])
@pytest.mark.parametrize("name", ["alpaca", "kalshi", "coinbase"])
def test_a_fill_whose_row_was_refused_is_counted_once_after_a_release(servers, scaled, tmp_path, name, refused):
    """The journal refuses one of two fills' rows (that fill is booked in
    memory all the same) and the engine is released: its shutdown's
    snapshot does not count as the journal's state, so the next run
    replays the journalled fill and reads the refused one back, once; and
    so does a run after it. Refused first, the fill is stamped at the edge
    of the run's clock allowance and the journalled one two minutes later
    (a venue clock ahead): the read mark stays before the refused fill,
    which is history to the next run's client."""
    v = Venue(name, servers)
    db = str(tmp_path / "j.db")
    e = v.engine(db)
    started = time.time()  # the client's clock allowance reaches 5 s before its construction
    vid = e.submit_order(v.order)
    stamps = [None, None] if refused == "second" else [started - 3, time.time() + 120]
    for n, ts in enumerate(stamps, 1):
        turn = (n == 2) == (refused == "second")
        if turn:
            with sqlite3.connect(db) as c:
                c.execute("CREATE TRIGGER refuse BEFORE INSERT ON fills BEGIN SELECT RAISE(ABORT, 'refused'); END")
        v.fill(vid, 1.0, ts=ts)
        deadline = time.monotonic() + 10 * SLOWDOWN
        while sum(p.size for p in e.positions()) < n:
            assert time.monotonic() < deadline
            e.poll_fills()
        if turn:
            with sqlite3.connect(db) as c:
                c.execute("DROP TRIGGER refuse")
    e.poll_fills()
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(1,)]
    del e
    gc.collect()
    time.sleep(max(0.0, started + 2.5 - time.time()))  # the first stamp is history to a client made now
    for _ in range(2):
        again = v.engine(db)
        again.recover_state()
        again.poll_fills()
        again.poll_fills()
        assert [p.size for p in again.positions()] == [pytest.approx(2.0)]
        assert rows(db, "SELECT COUNT(*), SUM(size) FROM fills") == [(2, 2.0)]
        del again
        gc.collect()


def refusing_fill_rows(db):
    """A journal that refuses every fill row while the block runs."""
    class Refusing:
        def __enter__(self):
            rows(db, "CREATE TRIGGER refuse BEFORE INSERT ON fills BEGIN SELECT RAISE(ABORT, 'refused'); END")

        def __exit__(self, *exc):
            rows(db, "DROP TRIGGER refuse")
    return Refusing()


def poll_until(e, size):
    deadline = time.monotonic() + 10 * SLOWDOWN
    while sum(p.size for p in e.positions()) != pytest.approx(size):
        assert time.monotonic() < deadline
        e.poll_fills()


def held_after_recovery(v, db, polls=2):
    """What a new engine on the journal holds once it recovered and polled."""
    again = v.engine(db)
    again.recover_state()
    for _ in range(polls):
        again.poll_fills()
    held = [p.size for p in again.positions()]
    del again
    gc.collect()
    return held


@pytest.mark.parametrize("name", ["kalshi", "coinbase", "alpaca", "hyperliquid"])
def test_a_recovery_within_the_run_keeps_a_fill_whose_row_was_refused(placed, name):
    """After a complete snapshot, a journalled fill of 2 and a fill of 3 whose row the journal
    refused: the run's own recovery rebuilds the position from the snapshot and the journal, books
    the refused fill again (its read-back skips it as seen) and writes its row; the polls after it
    and a new engine on the journal hold as much as the venue."""
    v, db, e, vid = placed
    v.fill(vid, 2.0)
    poll_until(e, 2.0)
    e.snapshot_positions()
    with refusing_fill_rows(db):
        v.fill(vid, 3.0)
        poll_until(e, 5.0)
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(1,)]
    e.recover_state()
    assert [p.size for p in e.positions()] == [pytest.approx(5.0)]
    for _ in range(3):
        e.poll_fills()
    assert [p.size for p in e.positions()] == [pytest.approx(5.0)]
    assert rows(db, "SELECT COUNT(*), SUM(size) FROM fills") == [(2, 5.0)]
    assert held_after_recovery(v, db) == [pytest.approx(5.0)]


@pytest.mark.parametrize("name", ["coinbase", "kalshi", "alpaca"])
def test_a_sell_is_not_replayed_before_the_refused_buy_it_sold_from(placed, name):
    """The buy's fill of 10 is refused by the journal, the sell's fill of 5 journalled: the venue and
    the run hold 5. The next run replays the sell while nothing is held and its read-back books the
    buy: the sell then sells from it, 5 held, not 10; and a run that replays both rows from the
    journal (no snapshot left), the sell's row first, holds 5 too."""
    v, db, e, vid = placed
    with refusing_fill_rows(db):
        v.fill(vid, 10.0)
        poll_until(e, 10.0)
    o = v.order
    sold = e.submit_order(req(o.market_id, order_side=OrderSide.Sell, size=5.0, price=o.price, side=o.side,
                              token_id=o.token_id))
    v.fill(sold, 5.0)
    poll_until(e, 5.0)
    assert rows(db, "SELECT order_id, size FROM fills") == [(sold, 5.0)]
    del e
    gc.collect()
    assert held_after_recovery(v, db) == [pytest.approx(5.0)]
    assert rows(db, "SELECT order_id, size FROM fills ORDER BY rowid") == [(sold, 5.0), (vid, 10.0)]
    rows(db, "DELETE FROM position_snapshots")
    assert held_after_recovery(v, db, polls=0) == [pytest.approx(5.0)]


def fill_read_fails(v):
    """The route of the venue's fill listing, a reply to it that answers 503
    (on Hyperliquid's shared info route, to the fill listing only), and the
    replies that answer it again (none: the venue's handler)."""
    down = Reply(503, "service unavailable")
    if v.name == "hyperliquid":
        return "/info", lambda r: down if json.loads(r["body"]).get("type") == "userFillsByTime" \
            else v.server._info(r), ()
    if v.name == "polymarket":
        return "/data/trades", down, (lambda r: Reply(200, json.dumps({"data": v.server.trades,
                                                                      "next_cursor": "LTE="})),)
    return {"alpaca": "/v2/account/activities/FILL", "kalshi": KALSHI + "/portfolio/fills",
            "coinbase": COINBASE + "/orders/historical/fills"}[v.name], down, ()


@pytest.mark.parametrize("name", ["polymarket", "alpaca", "kalshi", "coinbase", "hyperliquid"])
def test_an_amendment_whose_fill_read_fails_places_no_replacement(servers, placed, name):
    """The venue filled 4 of the order's 10, not polled yet; the amendment to
    6 cancels the order (confirmed) and its read of the fills made since
    the last poll answers 503: what is left is unknown, so nothing is
    placed (a replacement of 6 would let the account buy 10) and
    amend_order fails saying so. The order stays closed, and the next poll
    books its fill."""
    v, db, e, vid = placed
    v.fill(vid, 4.0)
    path, reply, back = fill_read_fails(v)
    servers.script(path, reply)
    orders = len(v.server.orders)
    text = error_text(RuntimeError, lambda: e.amend_order(vid, new_size=6.0))
    assert text == (f"exchange error: {name}: amend_order: order {vid} was canceled but not replaced: the fills made "
                    "since the last poll could not be read, so what is left of it is unknown (its fills are booked "
                    "by the next poll)")
    assert len(v.server.orders) == orders and not v.live(vid)
    assert e.open_orders() == [] and latest_row(db, vid)[0] == "canceled"
    servers.script(path, *back)
    assert e.poll_fills() == 1
    assert [p.size for p in e.positions()] == [pytest.approx(4.0)]
    assert latest_row(db, vid) == ("canceled", pytest.approx(4.0))
    assert v.engine(db).db_open_order_ids() == []


@pytest.mark.parametrize("name", ["polymarket", "alpaca", "kalshi", "coinbase", "hyperliquid"])
def test_an_amendment_is_reduced_only_by_its_own_orders_fills(placed, name):
    """A second resting order of the same market, filled whole at the venue
    and not polled: the amendment of the first (its price) reads that fill
    too, books it, and still replaces the first's full 10."""
    v, db, e, vid = placed
    o = v.order
    other = e.submit_order(req(o.market_id, size=5.0, price=o.price * 0.8, side=o.side, token_id=o.token_id))
    v.fill(other, 5.0)
    new = e.amend_order(vid, new_price=o.price * 0.9)
    assert [(x.id, x.size, x.filled_size) for x in e.open_orders()] == [(new, 10.0, 0.0)]
    assert [p.size for p in e.positions()] == [pytest.approx(5.0)]
    assert latest_row(db, other) == ("filled", pytest.approx(5.0))
