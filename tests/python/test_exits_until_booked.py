"""An exit sells what is held less what the exits under way sell, and an exit
stays under way until the venue ended it and every fill of it is booked: a
cancel, an amendment, a keying to the venue's id or a recovery's take-back
before a poll booked its fills never lets a later stop sell the holding again.
A bracket's legs are armed by what the venue reports the entry filled and
withdrawn only once a poll after its end found nothing of it."""

import dataclasses
import gc
import re
import threading
import time

import pytest

from _quorvel import Engine, Fill, OrderSide, Side
from helpers import SLOWDOWN, req, rows
from loopback_venues import CONTRACT, SLUG, WIDE, Venue
from servers.kalshi import PREFIX as KALSHI
from servers.loopback import Reply

BUY, SELL = OrderSide.Buy, OrderSide.Sell
# The venues' settle time under the `scaled` fixture: an order of unknown
# outcome is asked about once it is that old.
SETTLE = 1.0 * SLOWDOWN

pytestmark = pytest.mark.usefixtures("release_engines")


def held(engine, market, side):
    return sum(p.size for p in engine.positions_for_market(market) if p.side == side)


def sells(engine, market):
    return [o for o in engine.open_orders_for_market(market) if o.order_side == SELL]


def holding_ten(v, db=None):
    """An engine on the venue holding 10, booked from a venue fill (with a journal at `db`)."""
    if db:
        engine = v.engine(db)
    else:
        engine = Engine(**v.kwargs, risk_config=WIDE)
        if v.name == "limitless":
            engine.register_limitless_exchange_address(SLUG, CONTRACT)
    vid = engine.submit_order(v.order)
    v.fill(vid, 10.0)
    assert engine.poll_fills() == 1
    return engine, v.order.market_id, getattr(Side, v.side), v.order.price


def fire_stop(engine, market, side, price, size=10.0):
    engine.add_stop_loss(market, side, SELL, size, price * 0.9)
    return engine.check_contingent_triggers(market, price * 0.8)


# The venues whose loopback servers fill a sell as it is placed at them.
SELLING = ["kalshi", "hyperliquid", "alpaca", "coinbase", "robinhood", "limitless"]
ENDS = [(name, how) for name in SELLING for how in ("cancel_order", "cancel_all", "kill_switch")
        if not (name == "robinhood" and how != "cancel_order")]
ENDS += [(name, "filled") for name in ("kalshi", "hyperliquid", "alpaca", "coinbase", "robinhood")]


@pytest.mark.parametrize("name, how", ENDS)
def test_an_exit_ended_before_its_fills_are_booked_still_counts_them(servers, scaled, db, name, how):
    """Held 10; a stop's exit of 10 fills 4 (or all 10) at the venue and is cancelled (or its
    cancel answered "filled") before a poll books that: a second stop sells nothing until the
    poll, then what is left; the holding is sold once."""
    v = Venue(name, servers)
    engine, market, side, price = holding_ten(v, db)
    assert fire_stop(engine, market, side, price) == 1
    [exit_] = sells(engine, market)
    filled = 10.0 if how == "filled" else 4.0
    v.fill(exit_.id, filled)
    if how in ("cancel_order", "filled"):
        try:
            engine.cancel_order(exit_.id)
        except Exception:
            pass  # a venue answering that the order is done: closed as it reports
    elif how == "cancel_all":
        engine.cancel_all()
    else:
        engine.activate_kill_switch("test")
        engine.deactivate_kill_switch()
    # Found filled, the exit stays open until its fills are booked; ended
    # otherwise.
    left_open = [exit_.id] if how == "filled" else []
    assert [o.id for o in sells(engine, market)] == left_open
    assert fire_stop(engine, market, side, price) == 0
    assert [o.id for o in sells(engine, market)] == left_open
    engine.poll_fills()
    assert held(engine, market, side) == 10.0 - filled
    engine.check_contingent_triggers(market, price * 0.8)
    assert [o.size for o in sells(engine, market)] == ([10.0 - filled] if filled < 10.0 else [])
    assert engine.pending_contingent_orders() == []


@pytest.mark.parametrize("how", ["cancelled, then polls that read the venue in part",
                                 "found closed by a look-up, then evicted"])
def test_a_part_filled_exit_that_ended_counts_until_a_whole_poll(servers, scaled, how):
    """Kalshi, held 10: a stop's exit fills 4 and ends (the user cancels it, and the next tick and
    poll get a 500 from the fill listing; or the venue cancels it, the user's cancel is refused,
    its look-up finds the exit closed, and it is evicted). A second stop sends nothing until a
    whole poll booked the 4, then sells the 6 left."""
    v = Venue("kalshi", servers)
    engine, market, side, price = holding_ten(v)
    assert fire_stop(engine, market, side, price) == 1
    [exit_] = sells(engine, market)
    v.fill(exit_.id, 4.0)
    if how.startswith("cancelled"):
        engine.cancel_order(exit_.id)
        servers.intercept(lambda r: r["method"] == "GET" and r["path"] == KALSHI + "/portfolio/fills",
                          Reply(500, "{}"), times=2)
        engine.tick(market, price)
        engine.poll_fills()
    else:
        v.close(exit_.id)
        try:
            engine.cancel_order(exit_.id)
        except Exception:
            pass  # refused: closed as the look-up reports it
        assert engine.evict_stale_orders(0.0) >= 1
    assert sells(engine, market) == []
    assert fire_stop(engine, market, side, price) == 0
    assert sells(engine, market) == [] and held(engine, market, side) == 10.0
    engine.poll_fills()
    assert held(engine, market, side) == 6.0
    assert engine.check_contingent_triggers(market, price * 0.8) == 1
    assert [o.size for o in sells(engine, market)] == [6.0]


@pytest.mark.parametrize("keyed", [False, True])
def test_an_open_part_filled_exit_counts_what_it_has_left(servers, scaled, keyed):
    """Kalshi, held 15: a stop's exit of 10 fills 4 and stays open (keyed to the venue's id by a
    poll when its answer carried no id): a second stop sells the 5 neither it nor its fills took."""
    v = Venue("kalshi", servers)
    engine = Engine(**v.kwargs, risk_config=WIDE)
    v.fill(engine.submit_order(v.order), 10.0)
    engine.process_fill(Fill("apart", "outside", "MKT-1", Side.Yes, BUY, 0.5, 5.0))
    assert engine.poll_fills() == 1
    v.server.hide_ids = keyed
    assert fire_stop(engine, "MKT-1", Side.Yes, 0.5) == 1
    v.server.hide_ids = False
    [placed] = [k for k, o in v.server.orders.items() if o["action"] == "sell"]
    v.fill(placed, 4.0)
    if keyed:
        time.sleep(SETTLE)
    engine.poll_fills()
    assert [(o.id, o.filled_size) for o in sells(engine, "MKT-1")] == [(placed, 4.0)]
    assert held(engine, "MKT-1", Side.Yes) == 11.0
    assert fire_stop(engine, "MKT-1", Side.Yes, 0.5) == 1
    assert kalshi_sold(v) == [5, 10]


@pytest.mark.parametrize("name", ["alpaca", "kalshi", "coinbase"])
def test_an_amended_exit_goes_on_counting_as_its_replacement(servers, scaled, name):
    """Held 10; a stop's exit of 10 is amended: its replacement sells the 10, and a second stop
    of 10 finds nothing left to sell (it waits, pending, while the 10 are held)."""
    v = Venue(name, servers)
    engine, market, side, price = holding_ten(v)
    assert fire_stop(engine, market, side, price) == 1
    [exit_] = sells(engine, market)
    replacement = engine.amend_order(exit_.id, new_price=exit_.price * 0.99)
    assert [(o.id, o.size) for o in sells(engine, market)] == [(replacement, 10.0)]
    assert fire_stop(engine, market, side, price) == 0
    assert [o.id for o in sells(engine, market)] == [replacement]
    assert [o.size for o in engine.pending_contingent_orders()] == [10.0]


@pytest.mark.parametrize("name", ["alpaca", "kalshi", "coinbase"])
def test_an_amended_exit_goes_on_counting_after_a_restart(servers, scaled, db, name):
    """Held 10; a stop's exit of 10 sells 4 and is amended (its replacement: 6, of which 2 fill,
    4 rest). The stop's row names the replacement. A run started while the first lives on (as
    after a kill) counts the replacement as the stop's exit: a stop of 10 sends nothing while it
    sells the 4 held; its shutdown cancels the replacement, and the first stop comes back for
    the 4 its exits left unsold."""
    v = Venue(name, servers)
    engine, market, side, price = holding_ten(v, db)
    assert fire_stop(engine, market, side, price) == 1
    [exit_] = sells(engine, market)
    v.fill(exit_.id, 4.0)
    replacement = engine.amend_order(exit_.id, new_price=exit_.price * 0.99)
    v.fill(replacement, 2.0)
    engine.poll_fills()
    assert held(engine, market, side) == 4.0
    assert rows(db, "SELECT child_order_id, size FROM contingent_orders WHERE status = 'fired'") == [
        (replacement, 6.0)]
    again = v.engine(db)
    again.recover_state()
    again.poll_fills()
    assert held(again, market, side) == 4.0
    assert fire_stop(again, market, side, price) == 0
    assert [(o.id, o.size - o.filled_size) for o in sells(again, market)] == [(replacement, 4.0)]
    del again
    gc.collect()
    third = v.engine(db)
    third.recover_state()
    third.poll_fills()
    assert sorted(o.size for o in third.pending_contingent_orders()) == [4.0, 10.0]


@pytest.mark.parametrize("journal", [False, True])
def test_an_amended_exits_replacement_never_placed_brings_the_stop_back(servers, scaled, db, clock_shift, journal):
    """Kalshi, held 10: a stop's exit of 10 is amended, and the replacement's answer is lost
    (the venue never took it). The look-up that proves it never placed finds the stop by its
    replacement and brings it back for the 10, with a journal or without one."""
    v = Venue("kalshi", servers)
    engine, market, side, price = holding_ten(v, db if journal else None)
    assert fire_stop(engine, market, side, price) == 1
    [exit_] = sells(engine, market)
    servers.intercept(lambda r: r["method"] == "POST" and r["path"] == KALSHI + "/portfolio/orders",
                      Reply(504, "gateway time-out"), times=1)
    with pytest.raises(RuntimeError, match=" outcome unknown \\("):
        engine.amend_order(exit_.id, new_price=exit_.price * 0.99)
    clock_shift(mono=3600.0)  # past the bound within which the venue could still take the replacement
    deadline = time.monotonic() + 30 * SLOWDOWN
    while sells(engine, market) and time.monotonic() < deadline:
        engine.poll_fills()
        time.sleep(0.05)
    assert sells(engine, market) == []
    assert [o.size for o in engine.pending_contingent_orders()] == [10.0]
    assert engine.check_contingent_triggers(market, price * 0.8) == 1
    assert [o.size for o in sells(engine, market)] == [10.0]


def test_an_amendment_the_venue_refuses_leaves_the_stop_naming_its_original_exit(servers, scaled, db):
    """Kalshi, held 10: a stop's exit of 10 is amended, the original is cancelled and the venue
    refuses the replacement: nothing replaced it, and the stop's row names the original exit
    again, its size whole."""
    v = Venue("kalshi", servers)
    engine, market, side, price = holding_ten(v, db)
    assert fire_stop(engine, market, side, price) == 1
    [exit_] = sells(engine, market)
    servers.intercept(lambda r: r["method"] == "POST" and r["path"] == KALSHI + "/portfolio/orders",
                      Reply(400, '{"error": {"code": "invalid_order"}}'), times=1)
    with pytest.raises(RuntimeError):
        engine.amend_order(exit_.id, new_price=exit_.price * 0.99)
    assert rows(db, "SELECT child_order_id, size FROM contingent_orders WHERE status = 'fired'") == [
        (exit_.id, 10.0)]


def kalshi_sold(v):
    return sorted(o["count"] for o in v.server.orders.values() if o["action"] == "sell")


def test_an_exit_a_recovery_looks_up_counts_while_the_recovery_runs(servers, scaled, db):
    """Held 10 (Kalshi); a stop's exit of 6 is of unknown outcome. recover_state looks it up by
    its client id, then (held) another order's: a stop of 10 checked meanwhile from another
    thread sells the 4 left, not 10."""
    v = Venue("kalshi", servers)
    engine, market, side, price = holding_ten(v, db)
    v.server.hide_ids = True
    assert fire_stop(engine, market, side, price, 6.0) == 1
    with pytest.raises(RuntimeError, match=" outcome unknown \\("):
        engine.submit_order(req("MKT-2", BUY, 5.0, 0.5))
    v.server.hide_ids = False
    listings, release = [], threading.Event()

    def second_held(record):
        reply = v.server._handle(record)
        if record["method"] != "GET":
            return reply
        listings.append(record)
        return dataclasses.replace(reply, hold=release) if len(listings) == 2 else reply
    servers.script(KALSHI + "/portfolio/orders", second_held)
    recovery = threading.Thread(target=engine.recover_state)
    recovery.start()
    try:
        deadline = time.monotonic() + 10 * SLOWDOWN
        while len(listings) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(listings) == 2
        fire_stop(engine, market, side, price)
    finally:
        release.set()
        recovery.join()
    assert kalshi_sold(v) == [4, 6]


@pytest.mark.parametrize("what", ["exit", "bracket entry"])
def test_an_order_of_unknown_outcome_keyed_without_a_journal_is_followed(servers, scaled, what):
    """No journal (Kalshi). An exit of 10 of unknown outcome that a poll keys to the venue's id
    goes on selling the holding: a second stop sells nothing. A bracket entry of unknown outcome
    keyed so arms its legs with the fills booked under the venue's id."""
    v = Venue("kalshi", servers)
    if what == "exit":
        engine, market, side, price = holding_ten(v)
        v.server.hide_ids = True
        assert fire_stop(engine, market, side, price) == 1
    else:
        engine, market, side, price = Engine(**v.kwargs, risk_config=WIDE), "MKT-1", Side.Yes, 0.5
        v.server.hide_ids = True
        with pytest.raises(RuntimeError, match=" outcome unknown \\("):
            engine.submit_bracket(v.order, price * 0.9, price * 1.1)
    v.server.hide_ids = False
    [placed] = [k for k, o in v.server.orders.items() if o["client_order_id"]][-1:]
    if what == "bracket entry":
        v.fill(placed, 3)
    time.sleep(SETTLE)
    engine.poll_fills()  # keys it to the venue's id
    assert [o.id for o in engine.open_orders()] == [placed]
    if what == "exit":
        assert fire_stop(engine, market, side, price) == 0
        assert kalshi_sold(v) == [10]
    else:
        assert engine.check_contingent_triggers(market, price * 0.8) == 1
        assert kalshi_sold(v) == [3]


@pytest.mark.parametrize("name", ["kalshi", "alpaca", "coinbase", "hyperliquid", "robinhood"])
@pytest.mark.parametrize("when", ["in the run", "after a restart"])
def test_legs_of_an_entry_that_filled_before_it_ended_are_armed(servers, scaled, db, name, when):
    """A bracket's entry fills 2 at the venue and is cancelled before a poll books that (by the
    user, or by the run's shutdown): a check before the poll keeps the legs, and after the
    poll the stop sells the 2."""
    v = Venue(name, servers)
    engine = v.engine(db)
    market, price = v.order.market_id, v.order.price
    entry, sl, tp = engine.submit_bracket(v.order, price * 0.9, price * 1.1)
    v.fill(entry, 2.0)
    if when == "in the run":
        engine.cancel_order(entry)
    else:
        del engine  # its shutdown cancels the entry
        gc.collect()
        engine = v.engine(db)
        engine.recover_state()
    assert engine.check_contingent_triggers(market, price * 0.8) == 0
    assert sorted(o.id for o in engine.pending_contingent_orders()) == sorted([sl, tp])
    engine.poll_fills()
    assert engine.check_contingent_triggers(market, price * 0.8) == 1
    assert [o.size for o in sells(engine, market)] == [2.0]
    assert engine.pending_contingent_orders() == []


@pytest.mark.parametrize("first_check", ["before the poll", "after it"])
@pytest.mark.parametrize("name", ["kalshi", "alpaca", "coinbase", "hyperliquid", "robinhood", "polymarket"])
def test_legs_of_an_earlier_runs_entry_that_ended_unfilled_go_after_the_first_poll(servers, scaled, db, name,
                                                                                    first_check):
    """A bracket's entry is cancelled unfilled, then the run ends. The next run's recovery counts
    the entry ended from then on: the first check after a whole poll withdraws both legs (a check
    before any poll keeps them)."""
    v = Venue(name, servers)
    engine = v.engine(db)
    price = v.order.price
    entry, sl, tp = engine.submit_bracket(v.order, price * 0.9, price * 1.1)
    engine.cancel_order(entry)
    del engine
    gc.collect()
    again = v.engine(db)
    again.recover_state()
    if first_check == "before the poll":
        assert again.check_contingent_triggers(v.order.market_id, price) == 0
        assert sorted(o.id for o in again.pending_contingent_orders()) == sorted([sl, tp])
    again.poll_fills()
    assert again.check_contingent_triggers(v.order.market_id, price) == 0
    assert again.pending_contingent_orders() == []


def test_an_exit_that_ends_for_a_size_the_venue_never_takes_releases_its_sale(servers, scaled):
    """Held 2.5 Kalshi contracts: the stop ends (no fraction of a contract is sent). With 0.5
    more bought, a stop of 3 sells 3: the ended one left nothing counted."""
    v = Venue("kalshi", servers)
    engine = Engine(**v.kwargs, risk_config=WIDE)
    engine.process_fill(Fill("f1", "outside", "MKT-1", Side.Yes, BUY, 0.5, 2.5))
    assert fire_stop(engine, "MKT-1", Side.Yes, 0.5) == 0
    assert engine.pending_contingent_orders() == []
    engine.process_fill(Fill("f2", "outside", "MKT-1", Side.Yes, BUY, 0.5, 0.5))
    assert fire_stop(engine, "MKT-1", Side.Yes, 0.5, 3.0) == 1
    assert kalshi_sold(v) == [3]


def test_a_filled_exit_evicted_before_it_was_counted_again_sells_nothing_more():
    """A stop's exit fills and is evicted with the finished orders before any check counted it
    filled: with 10 bought again, a new stop sells the 10."""
    engine = Engine(paper_fee_rate=0.0)
    engine.process_fill(Fill("f1", "outside", "m1", Side.Yes, BUY, 0.5, 10.0))
    assert fire_stop(engine, "m1", Side.Yes, 0.5) == 1
    assert engine.tick("m1", 0.4) == 1 and held(engine, "m1", Side.Yes) == 0.0
    assert engine.evict_stale_orders(0.0) >= 1
    engine.process_fill(Fill("f2", "outside", "m1", Side.Yes, BUY, 0.5, 10.0))
    assert fire_stop(engine, "m1", Side.Yes, 0.5) == 1
    assert [o.size for o in sells(engine, "m1")] == [10.0]

def test_legs_whose_entry_the_journal_holds_no_row_of_are_withdrawn_at_the_first_check(servers, scaled, db,
                                                                                         capfd):
    """Kalshi: the journal lost every row of the entry; after a restart the first check
    withdraws both legs at once (no poll awaited) and says why."""
    v = Venue("kalshi", servers)
    first = v.engine(db)
    entry, sl, tp = first.submit_bracket(v.order, 0.45, 0.55)
    del first
    gc.collect()
    rows(db, "DELETE FROM order_events WHERE order_id = ?", entry)
    again = v.engine(db)
    again.recover_state()
    assert sorted(o.id for o in again.pending_contingent_orders()) == sorted([sl, tp])
    capfd.readouterr()
    assert again.check_contingent_triggers("MKT-1", 0.4) == 0
    assert again.pending_contingent_orders() == []
    log = capfd.readouterr().out
    assert log.count("bracket exit withdrawn: the journal holds no order of its entry") == 2


def test_legs_of_an_entry_the_venue_refused_are_journalled_withdrawn_in_the_run(servers, scaled, db):
    """Kalshi refuses the entry: the next check withdraws its legs (no poll awaited) and the
    journal says so."""
    v = Venue("kalshi", servers)
    engine = v.engine(db)
    servers.intercept(lambda r: r["method"] == "POST" and r["path"].endswith("/portfolio/orders"),
                      Reply(400, '{"error": {"code": "invalid_order"}}'))
    with pytest.raises(Exception):
        engine.submit_bracket(v.order, 0.45, 0.55)
    engine.check_contingent_triggers("MKT-1", 0.4)
    assert engine.pending_contingent_orders() == []
    assert rows(db, "SELECT status FROM contingent_orders") == [("withdrawn",), ("withdrawn",)]


def test_a_sell_fill_with_nothing_held_is_logged_beyond_the_position(capfd):
    """A sell of 5 with nothing held leaves the book empty and names the 5 beyond it."""
    engine = Engine()
    capfd.readouterr()
    engine.process_fill(Fill("f1", "outside", "m1", Side.Yes, SELL, 0.5, 5.0))
    assert engine.positions() == []
    log = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)
    [line] = [line for line in log.splitlines() if "sell fill beyond the position held" in line]
    assert "WARN _quorvel::positions:" in line and "beyond=5" in line
