"""How long and for what `sync_positions()` keeps as booked a holding the
engine booked a fill of within the venue's window (120 s; 300 s on
Polymarket and IBKR, whose positions come from a separate data host or a
portfolio cache): late in the window as at its start, on every venue of
an engine over several, still after many holdings were booked within it,
and without counting twice, or losing, a fill the engine's reads passed
over before the sync. And the fill of a Limitless order of unknown
outcome stamped by a venue clock further behind ours than the usual
allowance, booked by the first poll that lists it.
"""

import time

import pytest

from _quorvel import Fill, OrderRequest, Side, TimeInForce
from helpers import BUY, SELL, positions_lag, rows
from loopback_venues import NAMES, Venue
from test_sync_counts_once import held, unknown_beside_another_engine, venue_holds
from test_sync_listing_lags import LAGS, OTHER, bought_with_a_stop, lists, setup, trade  # noqa: F401 (setup is a fixture)
from test_unknown_outcome_orders import Setup, place_unknown
from test_unknown_outcome_settled import SETTLE

pytestmark = pytest.mark.usefixtures("release_engines")


def pause(clock_shift, servers, secs):
    """`secs` pass for the engine (both its clocks) and for the venue's clock alike."""
    clock_shift(wall=secs, mono=secs)
    servers.clock_offset = secs


@pytest.mark.parametrize("booked_by", ["this run", "an earlier run"])
@pytest.mark.parametrize("name", NAMES)
def test_a_fresh_holding_is_kept_late_in_the_venues_window(setup, servers, clock_shift, capfd, name, booked_by):
    """The engine buys 10 and arms a stop on them (or a run that stopped right after did, and
    this one recovered from the journal); the venue's listing keeps not showing them. A sync
    60 s later keeps the 10 and the stop (on Polymarket and IBKR, whose window is 300 s, so
    does one 210 s later); the first sync past the window takes the venue's figures."""
    v, e, stop = bought_with_a_stop(setup, name, booked_by)
    market = v.order.market_id
    lag = positions_lag(name)
    for after in [60.0] + ([210.0] if lag == 300.0 else []):
        pause(clock_shift, servers, after)
        capfd.readouterr()
        assert e.sync_positions() == 1
        assert held(e) == {OTHER[name]: 5.0, market: 10.0}, f"{after} s after the fill"
        assert [c.id for c in e.pending_contingent_orders()] == [stop]
        assert LAGS in capfd.readouterr().out
    pause(clock_shift, servers, lag + 1.0)
    assert e.sync_positions() == 1
    assert held(e) == {OTHER[name]: 5.0}
    assert e.pending_contingent_orders() == []


def submit_filled(e, v, size, exchange):
    """The engine's buy of `size` of the venue's market on `exchange`, filled whole at the venue."""
    o = v.order
    oid = e.submit_order(OrderRequest(o.market_id, o.side, BUY, size, o.price, token_id=o.token_id,
                                      time_in_force=TimeInForce.GTC, post_only=False), exchange=exchange)
    v.fill(oid, size)


# (primary venue, the venue added): the venue whose name sorts second is
# the one added, or the primary.
@pytest.mark.parametrize("first, added", [("kalshi", "polymarket"), ("ibkr", "alpaca"), ("polymarket", "kalshi")])
def test_an_engine_over_two_venues_keeps_the_fresh_holdings_of_each(servers, scaled, db, clock_shift, first, added):
    """One engine on two venues buys 10 on each; neither venue's listing shows its fill yet. A
    sync of each venue 60 s later keeps both holdings as booked, whichever venue's name sorts
    first."""
    a, b = Venue(first, servers), Venue(added, servers)
    e = a.engine(db)
    kwargs = dict(b.kwargs)
    assert e.add_exchange(kwargs.pop("exchange_type"), **kwargs) == added
    for v in (a, b):
        submit_filled(e, v, 10.0, v.name)
        lists(v, {OTHER[v.name]: 5.0})
    assert e.poll_fills() == 2
    booked = {OTHER[first]: 5.0, OTHER[added]: 5.0, a.order.market_id: 10.0, b.order.market_id: 10.0}
    pause(clock_shift, servers, 60.0)
    for name in sorted((first, added)):
        assert e.sync_positions(exchange=name) == 1
    assert held(e) == booked


BOOKED_MANY = 4097  # holdings booked within the window: more than the engine keeps unpruned (4,096)


@pytest.mark.parametrize("name", ["polymarket", "kalshi"])
def test_holdings_booked_within_the_window_outlast_the_pruning_of_many_bookings(servers, scaled, clock_shift, name):
    """One holding is booked; 30 s short of the venue's window (at 270 s on Polymarket, past any
    120 s window), 4,096 more are, so the engine prunes the booking times it keeps. A sync then,
    whose listing shows another market only, keeps every one as booked, the first included."""
    v = Venue(name, servers)
    e = v.engine(None)
    lists(v, {OTHER[name]: 5.0})
    lag = positions_lag(name)

    def book(n):
        e.process_fill(Fill(f"f-{n}", f"o-{n}", f"m-{n:05d}", Side.Yes, BUY, 0.5, 1.0, exchange=name))

    book(0)
    pause(clock_shift, servers, lag - 30.0)
    for n in range(1, BOOKED_MANY):
        book(n)
    assert e.sync_positions() == 1
    assert held(e) == {OTHER[name]: 5.0, **{f"m-{n:05d}": 1.0 for n in range(BOOKED_MANY)}}


# When the fill B journalled first reaches A's reads: A's poll passes it
# over before the sync, or the sync's own read does.
@pytest.mark.parametrize("name, when", [("kalshi", "sync"), ("alpaca", "sync"), ("hyperliquid", "sync"),
                                        ("kalshi", "poll"), ("alpaca", "poll")])
def test_a_fill_passed_over_before_a_sync_within_the_window_is_booked_once_its_order_is_found(
        servers, scaled, db, clock_shift, name, when):
    """A's buy is of unknown outcome (its answer lost); the venue fills it, and B (the same journal
    and account) journals the fill first: not A's order as far as A knows, so A's reads pass it
    over. A's sync_positions() within the window of B's booking keeps the holding as booked
    (nothing). A's check after a poll then finds the order by its client id: the fill is booked
    to it, once, and the first sync past the window takes the venue's same figure."""
    setup, a, b, vid = unknown_beside_another_engine(name, servers, db)
    size, market = setup.order.size, setup.order.market_id
    setup.server.fill(int(vid) if name == "hyperliquid" else vid, size)
    assert b.poll_fills() == 1
    if when == "poll":
        a.poll_fills()
        assert held(a) == {}
    venue_holds(name, setup.server, market, size)
    assert a.sync_positions() == 1
    assert held(a) == {}
    time.sleep(SETTLE)
    a.poll_fills()
    assert a.open_orders() == []
    assert held(a) == {market: size}
    a.poll_fills()
    assert held(a) == {market: size}
    pause(clock_shift, servers, positions_lag(name) + 1.0)
    assert a.sync_positions() == 1
    assert held(a) == {market: size}


BEHIND = 400.0  # how far the venue's clock is behind ours: past the usual allowance (300 s)
LATER = 60.0  # how long after the placement the venue fills the order


@pytest.mark.parametrize("measured", ["before the placement", "after the placement"])
def test_limitless_books_by_its_first_poll_a_fill_stamped_further_back_than_the_allowance(servers, scaled, db,
                                                                                         clock_shift, measured):
    """Limitless's clock is 400 s behind ours, as its replies show before the buy is placed (or
    only after it, the next poll's reply, when the order's room is widened): the placement's
    answer is lost, and the order's venue id is never learnt. A minute later the venue fills the
    order, stamped 340 s before the placement on our clock: the room read for the order's fills
    reaches back as far as the venue's clock was measured behind, and the first poll after the
    fill books it, once."""
    setup = Setup("limitless", servers)
    size = setup.order.size
    servers.clock_offset = -BEHIND if measured == "before the placement" else 0.0
    e = setup.engine(db_path=db)
    e.recover_state()
    e.poll_fills()
    place_unknown(setup, e)
    if measured == "after the placement":
        servers.clock_offset = -BEHIND
        time.sleep(SETTLE)  # the check after this poll keeps the order's room, widened
        e.poll_fills()
        assert held(e) == {}
    clock_shift(wall=LATER, mono=LATER)
    servers.clock_offset = LATER - BEHIND
    [o] = setup.server.orders.values()
    setup.server.fill(o["id"], size, ts=time.time() + LATER - BEHIND)
    e.poll_fills()
    assert held(e) == {setup.order.market_id: size}
    e.poll_fills()
    assert held(e) == {setup.order.market_id: size}
    assert rows(db, "SELECT order_id, size FROM fills") == [(o["id"], size)]
