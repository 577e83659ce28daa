"""A sell larger than the position the engine has booked, on a long-only
account where the engine is the only trader, can only follow a buy the
engine has not booked yet: the live book and a recovery's replay book it by
one rule (a poll's fills in the venue's time order; a sell's excess waits
for a buy stamped no later than it), so an in-run recovery changes no
position it has no new fill for."""

import gc
import time

import pytest

from _quorvel import Engine, Fill, Side
from helpers import BUY, SELL, req, rows
from loopback_venues import Venue

pytestmark = pytest.mark.usefixtures("release_engines")


def fill(fill_id, market, size, timestamp, order_side=BUY):
    return Fill(fill_id, "o-" + fill_id, market, Side.Yes, order_side, 0.5, size, timestamp=timestamp)


def held(e, market):
    return sum(p.size for p in e.positions() if p.market_id == market)


# How the venue lists the buy of 5 made a second before the sell of 15:
# with it, newest first, or a poll after the sell.
# With a snapshot while the sell's excess waits, or the engine released
# before the late buy is polled and a new one reading it back.
ARRIVALS = {
    "one poll, newest first": (False, False, False),
    "the buy a poll late": (True, False, False),
    "the buy a poll late, a snapshot between": (True, True, False),
    "the buy read back after a restart": (True, True, True),
}


@pytest.mark.parametrize("late, snapshot, restart", ARRIVALS.values(), ids=ARRIVALS.keys())
@pytest.mark.parametrize("name", ["kalshi", "coinbase"])
def test_buy_then_sell_beyond_the_holding_is_booked_flat_live_and_by_a_recovery(servers, db, name, late, snapshot,
                                                                                restart):
    """A holding of 10; then a buy of 5 and a sell of 15 at the venue: the
    account is flat, live and after an in-run recover_state()."""
    v = Venue(name, servers)
    e = v.engine(db)
    o = v.order
    first = e.submit_order(req(o.market_id, size=10.0, price=o.price, side=o.side))
    t = time.time()
    v.fill(first, 10.0, ts=t - 5)
    e.poll_fills()
    assert held(e, o.market_id) == pytest.approx(10.0)
    buy = e.submit_order(req(o.market_id, size=5.0, price=o.price, side=o.side))
    sell = e.submit_order(req(o.market_id, SELL, size=15.0, price=o.price, side=o.side))
    if late:
        v.fill(sell, 15.0, ts=t - 1)
        e.poll_fills()
        if snapshot:
            e.snapshot_positions()
        v.fill(buy, 5.0, ts=t - 2)
        if restart:
            del e
            gc.collect()
            e = v.engine(db)
            e.recover_state()
    else:
        v.fill(buy, 5.0, ts=t - 2)
        v.fill(sell, 15.0, ts=t - 1)
    e.poll_fills()
    assert held(e, o.market_id) == pytest.approx(0.0, abs=1e-9)
    e.recover_state()
    assert held(e, o.market_id) == pytest.approx(0.0, abs=1e-9)


@pytest.mark.parametrize("later, bought", [(359.0, 5.0), (361.0, 10.0)],
                         ids=["within the re-read window", "past it"])
def test_a_sells_excess_waits_within_the_venues_re_read_window_only(db, capfd, later, bought):
    """A sell of 5 stamped 1000 while nothing is held, then a fill of the
    venue on another market stamped `later` seconds after it, then a buy of
    10 stamped before the sell: within the window the buy is what the sell
    sold from; past it the excess was dropped with a WARN and the buy is
    booked whole. A new engine's recovery books the journal the same way."""
    e = Engine(db_path=db)
    e.process_fill(fill("s", "m1", 5.0, 1000.0, SELL))
    e.process_fill(fill("x", "m2", 1.0, 1000.0 + later))
    e.process_fill(fill("b", "m1", 10.0, 990.0))
    assert held(e, "m1") == bought
    dropped = "sell beyond the position dropped" in capfd.readouterr().out
    assert dropped == (bought == 10.0)
    again = Engine(db_path=db)
    again.recover_state()
    assert held(again, "m1") == bought


def test_a_stop_sells_the_booked_position_while_a_sells_excess_waits():
    """Held 10; a sell of 15 is booked before the buy of 5 it followed, then a
    buy of 8 stamped after the sell: the venue holds 8 (the unbooked buy and
    the waiting excess cancel out), so a stop of 20 sells 8, and the late buy
    changes nothing."""
    e = Engine()
    e.process_fill(fill("h", "m1", 10.0, 1000.0))
    e.process_fill(fill("s", "m1", 15.0, 1010.0, SELL))
    e.process_fill(fill("b", "m1", 8.0, 1020.0))
    assert held(e, "m1") == 8.0
    e.add_stop_loss("m1", Side.Yes, SELL, 20.0, 0.45)
    assert e.check_contingent_triggers("m1", 0.4) == 1
    [exit_] = [o for o in e.open_orders_for_market("m1") if o.order_side == SELL]
    assert exit_.size == 8.0
    e.process_fill(fill("late", "m1", 5.0, 1005.0))
    assert held(e, "m1") == 8.0


@pytest.mark.parametrize("exchange, bought", [("paper", 2.0), ("book_sim", 2.0), ("kalshi", 0.5)])
def test_a_simulated_venues_fills_are_booked_in_the_order_they_were_made(exchange, bought):
    """Nothing held, a sell of 1.5 then a buy of 2 with the same stamp (one
    tick): a simulated venue made them in that order, so the sell sold what
    was not held and the buy is held whole; a network venue's buy listed
    after the sell may have come before it, so the sell sells from it."""
    e = Engine()
    e.process_fill(Fill("s", "o-s", "m1", Side.Yes, SELL, 0.5, 1.5, timestamp=1000.0, exchange=exchange))
    e.process_fill(Fill("b", "o-b", "m1", Side.Yes, BUY, 0.5, 2.0, timestamp=1000.0, exchange=exchange))
    assert held(e, "m1") == bought


@pytest.mark.parametrize("name, back", [("kalshi", 30.0), ("coinbase", 30.0), ("alpaca", 30.0), ("ibkr", 30.0),
                                        ("kalshi", 400.0)])
def test_a_venue_clock_stepping_back_between_a_buy_and_the_sell_after_it_leaves_what_the_venue_holds(servers, db,
                                                                                                      name, back):
    """Held 20 (the venue's clock 10 s ahead of ours); then the venue fills a buy of 10, its clock
    steps 30 s back, and it fills a sell of 30 (the account is flat), both read by one poll: the
    sell is stamped 25 s before the buy, and its excess sells the buy, as the measured step allows.
    Flat live, after an in-run recover_state() and when a new engine replays the journal. A step
    of 400 s is measured (and journalled with the fills) as 300 s, the most a step counts."""
    v = Venue(name, servers)
    o = v.order
    servers.clock_offset = 10.0
    e = v.engine(db)
    first = e.submit_order(req(o.market_id, size=20.0, price=o.price, side=o.side))
    t = time.time()
    v.fill(first, 20.0, ts=t + 5)
    e.poll_fills()
    assert held(e, o.market_id) == pytest.approx(20.0)
    buy = e.submit_order(req(o.market_id, size=10.0, price=o.price, side=o.side))
    sell = e.submit_order(req(o.market_id, SELL, size=30.0, price=o.price, side=o.side))
    v.fill(buy, 10.0, ts=t + 10)
    servers.clock_offset = 10.0 - back
    v.fill(sell, 30.0, ts=t + 15 - back)
    e.poll_fills()
    if back > 300.0:
        assert rows(db, "SELECT MAX(clock_step) FROM fills") == [(300.0,)]
        return
    assert held(e, o.market_id) == pytest.approx(0.0, abs=1e-9)
    e.recover_state()
    assert held(e, o.market_id) == pytest.approx(0.0, abs=1e-9)
    del e
    gc.collect()
    rows(db, "DELETE FROM position_snapshots")
    again = v.engine(db)
    again.recover_state()
    assert held(again, o.market_id) == pytest.approx(0.0, abs=1e-9)


def test_a_fill_of_another_venue_drops_no_waiting_excess(db, capfd):
    """A sell of 5 on Kalshi stamped 1000 while nothing is held waits; a fill of Coinbase stamped
    360 s and more after it drops nothing (its stamps are another clock's), so Kalshi's buy of 10
    stamped before the sell is what the sell sold from: 5 held, live and replayed."""
    e = Engine(db_path=db)
    e.process_fill(Fill("s", "o-s", "m1", Side.Yes, SELL, 0.5, 5.0, timestamp=1000.0, exchange="kalshi"))
    e.process_fill(Fill("x", "o-x", "m2", Side.Yes, BUY, 0.5, 1.0, timestamp=1361.0, exchange="coinbase"))
    e.process_fill(Fill("b", "o-b", "m1", Side.Yes, BUY, 0.5, 10.0, timestamp=990.0, exchange="kalshi"))
    assert held(e, "m1") == 5.0
    assert "sell beyond the position dropped" not in capfd.readouterr().out
    again = Engine(db_path=db)
    again.recover_state()
    assert held(again, "m1") == 5.0


def test_an_in_run_recovery_drops_the_waits_its_replay_makes_again(db):
    """A sell of 5 stamped 1000 while nothing is held waits; another engine on the journal books a
    buy of 1 stamped 1100 (after the sell: not what it sold). The first engine's recovery rebuilds
    the position, its replay of the sell waiting again in place of the wait it had: a buy of 10
    stamped before the sell then leaves 6 held (1 + 10 - 5), not 1."""
    e = Engine(db_path=db)
    e.process_fill(fill("s", "m1", 5.0, 1000.0, SELL))
    other = Engine(db_path=db)
    other.process_fill(fill("late", "m1", 1.0, 1100.0))
    e.recover_state()
    assert held(e, "m1") == 1.0
    e.process_fill(fill("b", "m1", 10.0, 990.0))
    assert held(e, "m1") == 6.0
