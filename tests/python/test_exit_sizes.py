"""What a fired exit sells: never more than the engine holds on its market
and side less what the exits already sent are selling (until the venue ended
them and their fills are booked),
however the exits fire; a bracket leg at most what its entry bought. A sell
fill beyond the position (here a resting sell of the user's own, which exits
do not count) leaves the long-only book at 0 and says so in a WARN."""

import gc
import re
import threading

import pytest

from _quorvel import Engine, Fill, OrderRequest, OrderSide, OrderType, Side
from helpers import SLOWDOWN, hold_first_post, rows
from loopback_venues import WIDE, Venue
from servers.kalshi import PREFIX as KALSHI
from servers.loopback import Reply

BUY, SELL = OrderSide.Buy, OrderSide.Sell

pytestmark = pytest.mark.usefixtures("release_engines")


def held(engine, market, side):
    return sum(p.size for p in engine.positions_for_market(market) if p.side == side)


def holding_ten(name, servers):
    """An engine holding 10 of one market and side (booked from a venue fill on
    the network venues); returns it with the market, side and price."""
    if name == "paper":
        engine = Engine()
        engine.process_fill(Fill("held", "outside", "m1", Side.Yes, BUY, 0.5, 10.0))
        return engine, "m1", Side.Yes, 0.5
    v = Venue(name, servers)
    engine = Engine(**v.kwargs, risk_config=WIDE)
    vid = engine.submit_order(v.order)
    v.fill(vid, 10.0)
    assert engine.poll_fills() == 1
    return engine, v.order.market_id, v.order.side, v.order.price


@pytest.mark.parametrize("name", ["paper", "kalshi", "hyperliquid", "robinhood"])
@pytest.mark.parametrize("fired", ["in one check", "in three checks", "from two threads"])
def test_exits_on_one_holding_sell_it_once(servers, scaled, name, fired):
    """Stops of 6, 10 and 10 on a holding of 10: the first sells 6, the next the 4 left while
    the first is still open at the venue (Robinhood's rests as a limit), the last nothing and
    stays pending (the 10 are still held); once those exits ended unfilled, it sells the 10."""
    engine, market, side, price = holding_ten(name, servers)
    stop = price * 0.9
    if fired == "in three checks":
        for size in (6.0, 10.0, 10.0):
            engine.add_stop_loss(market, side, SELL, size, stop)
            engine.check_contingent_triggers(market, price * 0.8)
    else:
        for size in (6.0, 10.0, 10.0):
            engine.add_stop_loss(market, side, SELL, size, stop)
        if fired == "in one check":
            assert engine.check_contingent_triggers(market, price * 0.8) == 2
        else:
            start = threading.Barrier(2)

            def check():
                start.wait()
                engine.check_contingent_triggers(market, price * 0.8)
            threads = [threading.Thread(target=check) for _ in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
    sells = sorted(o.size for o in engine.open_orders_for_market(market) if o.order_side == SELL)
    assert sum(sells) == 10.0 and len(sells) <= 2
    waiting = engine.pending_contingent_orders()
    if fired != "from two threads":
        assert sells == [4.0, 6.0]
        assert [o.size for o in waiting] == [10.0]
    assert 1 <= len(waiting) <= 2
    assert held(engine, market, side) == 10.0  # nothing filled yet
    # Exits that ended unfilled sell nothing more: a waiting stop sells the whole holding, at
    # a network venue once a poll after their cancel booked whatever they filled (it waits,
    # pending, until then).
    for o in engine.open_orders_for_market(market):
        engine.cancel_order(o.id)
    if name != "paper":
        assert engine.check_contingent_triggers(market, price * 0.8) == 0
        assert len(engine.pending_contingent_orders()) == len(waiting)
        engine.poll_fills()
    assert engine.check_contingent_triggers(market, price * 0.8) == 1
    assert [o.size for o in engine.open_orders_for_market(market)] == [10.0]


def test_a_stop_checked_while_another_exit_is_being_placed_stays_pending(servers, scaled):
    """Kalshi, held 10: stop 1's exit is being placed (the venue answers slowly, then 503) when
    stop 2 crosses: stop 2 sends nothing and stays pending, since the 10 are still held."""
    v = Venue("kalshi", servers)
    engine = Engine(**v.kwargs, risk_config=WIDE)
    v.fill(engine.submit_order(v.order), 10.0)
    assert engine.poll_fills() == 1
    market, side, price = v.order.market_id, v.order.side, v.order.price
    held_placement, arrived, release = hold_first_post(v.server._handle, Reply(503, "{}"))
    servers.script(KALSHI + "/portfolio/orders", held_placement)
    first = engine.add_stop_loss(market, side, SELL, 10.0, price * 0.9)
    placing = threading.Thread(target=engine.check_contingent_triggers, args=(market, price * 0.8))
    placing.start()
    try:
        assert arrived.wait(10 * SLOWDOWN)
        second = engine.add_stop_loss(market, side, SELL, 10.0, price * 0.9)
        assert engine.check_contingent_triggers(market, price * 0.8) == 0
    finally:
        release.set()
        placing.join()
    # The venue refused the first exit: both stops protect the 10, and the next crossing sells
    # them once.
    assert sorted(o.id for o in engine.pending_contingent_orders()) == [first, second]
    assert engine.check_contingent_triggers(market, price * 0.8) == 1
    assert [o.size for o in engine.open_orders_for_market(market) if o.order_side == SELL] == [10.0]
    assert len(engine.pending_contingent_orders()) == 1


def test_a_bracket_leg_sells_what_its_entry_bought_not_all_that_is_held():
    engine = Engine()
    engine.process_fill(Fill("held", "outside", "m1", Side.Yes, BUY, 0.5, 3.0))
    entry, _, _ = engine.submit_bracket(OrderRequest("m1", Side.Yes, BUY, 5.0, 0.5), 0.4, 0.6)
    engine.process_fill(Fill("entry-part", entry, "m1", Side.Yes, BUY, 0.5, 2.0))
    assert engine.check_contingent_triggers("m1", 0.35) == 1
    [exit_] = [o for o in engine.open_orders_for_market("m1") if o.order_side == SELL]
    assert exit_.size == 2.0


def test_a_sell_fill_beyond_the_position_is_logged(capfd):
    """The user's own resting sell of 10 does not count against the stop's exit of 10; both
    fill, the book stays at 0 and the second fill is named as taking the venue's account
    below what the engine held."""
    engine = Engine(paper_fee_rate=0.0)
    engine.process_fill(Fill("held", "outside", "m1", Side.Yes, BUY, 0.5, 10.0))
    own = engine.submit_order(OrderRequest("m1", Side.Yes, SELL, 10.0, 0.45))
    engine.add_stop_loss("m1", Side.Yes, SELL, 10.0, 0.45)
    assert engine.check_contingent_triggers("m1", 0.4) == 1
    [exit_] = [o for o in engine.open_orders_for_market("m1") if o.order_type == OrderType.Market]
    capfd.readouterr()
    assert engine.tick("m1", 0.5) == 2
    assert held(engine, "m1", Side.Yes) == 0.0
    log = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)
    [line] = [line for line in log.splitlines() if "sell fill beyond the position held" in line]
    assert "WARN _quorvel::positions:" in line and "beyond=10" in line and "exchange=paper" in line
    assert f"order_id={own} " in line or f"order_id={exit_.id} " in line


def test_an_exit_an_earlier_run_left_resting_counts_after_a_restart(servers, scaled, db):
    """The run's shutdown could not cancel its resting exit of 10 (Robinhood): the next run
    takes it back, and a stop fired there finds nothing left to sell."""
    v = Venue("robinhood", servers)
    first = v.engine(db)
    vid = first.submit_order(v.order)
    v.fill(vid, 10.0)
    assert first.poll_fills() == 1
    market, side, price = v.order.market_id, v.order.side, v.order.price
    first.add_stop_loss(market, side, SELL, 10.0, price * 0.9)
    assert first.check_contingent_triggers(market, price * 0.8) == 1
    servers.intercept(lambda r: r["method"] in ("DELETE", "POST") and "cancel" in r["path"], Reply(400, "{}"))
    del first
    gc.collect()
    again = v.engine(db)
    again.recover_state()
    [resting] = [o for o in again.open_orders() if o.order_side == SELL]
    assert resting.size == 10.0 and held(again, market, side) == 10.0
    again.add_stop_loss(market, side, SELL, 10.0, price * 0.9)
    assert again.check_contingent_triggers(market, price * 0.8) == 0
    assert [o.id for o in again.open_orders() if o.order_side == SELL] == [resting.id]


@pytest.mark.parametrize("exit_status, read", [("submitted", True), ("filled", False)])
def test_an_unreadable_fired_row_is_skipped_with_an_error(db, capfd, exit_status, read):
    """A fired exit's row whose side cannot be read is skipped at the restart with an ERROR
    naming it when its exit is open in the journal (a stop that may still act); a stop whose
    exit filled is done and not read at all, however many there are. The other rows are
    restored. (The exit is a venue's: an ended run's paper order is closed at the start.)"""
    first = Engine(db_path=db)
    first.add_stop_loss("m1", Side.Yes, SELL, 5.0, 0.4)
    del first
    gc.collect()
    rows(db, "INSERT INTO order_events (order_id, market_id, side, order_side, price, size, remaining_size,"
             " order_type, time_in_force, status, exchange, created_at, recorded_at) VALUES ('p9', 'm1', 'yes',"
             " 'sell', 0.4, 5.0, 5.0, 'market', 'fok', ?, 'kalshi', 0, 0)", exit_status)
    rows(db, "INSERT INTO contingent_orders (id, trigger_type, market_id, side, order_side, size, trigger_price, "
             "exchange, status, child_order_id, updated_at) VALUES ('contingent_99', 'stop_loss', 'm1', 'sideways', "
             "'sell', 5.0, 0.4, 'paper', 'fired', 'p9', 0)")
    again = Engine(db_path=db)
    capfd.readouterr()
    again.recover_state()
    out = capfd.readouterr().out
    lines = [ln for ln in out.splitlines() if "skipping journal row that cannot be read" in ln]
    assert len(lines) == int(read) and all("contingent_99" in ln for ln in lines)
    assert len(again.pending_contingent_orders()) == 1
