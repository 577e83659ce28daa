"""`sync_positions()` on a venue whose positions listing shows a fill later
than its fill listing (a separate data service, a cache): a holding the
engine booked a fill of within the venue's window before the listing was
fetched keeps what was booked, and its stops, whatever the listing says;
the first sync after the window takes the venue's figures.
"""

import gc
import time

import pytest

from _quorvel import OrderRequest, TimeInForce
from helpers import BUY, SELL, positions_lag
from loopback_venues import NAMES, Venue
from test_sync_counts_once import ELSEWHERE as OTHER, bought_elsewhere, held, venue_lists as lists

pytestmark = pytest.mark.usefixtures("release_engines")

LAGS = "a venue may list its positions later than its fills"


def trade(e, v, order_side, size):
    """The engine's order of `size` of the venue's market, filled whole and polled."""
    o = v.order
    oid = e.submit_order(OrderRequest(o.market_id, o.side, order_side, size, o.price, token_id=o.token_id,
                                      time_in_force=TimeInForce.GTC, post_only=False))
    v.fill(oid, size)
    assert e.poll_fills() == 1


def bought_with_a_stop(setup, name, booked_by):
    """The venue's engine buys 10 and arms a stop-loss on them; with `booked_by` "an earlier run",
    that engine is then released and a new one recovers from the journal. Returns the venue, the
    engine and the stop's id."""
    v, e = setup(name)
    trade(e, v, BUY, 10.0)
    stop = e.add_stop_loss(v.order.market_id, v.order.side, SELL, 10.0, v.order.price * 0.8)
    if booked_by == "an earlier run":
        del e
        gc.collect()
        e = v.engine(v.db)
        e.recover_state()
    return v, e, stop


@pytest.fixture
def setup(servers, scaled, db):
    """For each venue: an engine on a journal that took the venue's listing of the other market."""
    def make(name):
        v = Venue(name, servers)
        v.db = db
        e = v.engine(db)
        lists(v, {OTHER[name]: 5.0})
        assert e.sync_positions() == 1
        return v, e
    return make


@pytest.mark.parametrize("booked_by", ["this run", "an earlier run"])
@pytest.mark.parametrize("name", NAMES)
def test_a_fresh_holding_and_its_stop_outlast_a_listing_that_lags(setup, clock_shift, capfd, name, booked_by):
    """The engine buys 10 and arms a stop-loss on them (or a run that stopped right after did, and
    this one recovered from the journal); the sync's listing shows the other market but not yet
    the new holding: the 10 and the stop stay, with a WARN saying why. A sync after the venue's
    window takes the venue's figure (6: 4 sold on the venue's site since)."""
    v, e, stop = bought_with_a_stop(setup, name, booked_by)
    market = v.order.market_id
    assert e.sync_positions() == 1
    assert held(e) == {OTHER[name]: 5.0, market: 10.0}
    assert [c.id for c in e.pending_contingent_orders()] == [stop]
    assert LAGS in capfd.readouterr().out
    clock_shift(wall=positions_lag(name) + 1.0, mono=positions_lag(name) + 1.0)
    lists(v, {OTHER[name]: 5.0, market: 6.0})
    assert e.sync_positions() == 2
    assert held(e) == {OTHER[name]: 5.0, market: 6.0}


@pytest.mark.parametrize("sold", [4.0, 10.0], ids=["reduced", "closed"])
@pytest.mark.parametrize("name", NAMES)
def test_a_sell_the_listing_does_not_show_yet_keeps_the_booked_size(setup, clock_shift, name, sold):
    """The venue's figure of 10 taken (the buy booked long before), the engine sells `sold`; the
    listing still shows the 10: the sync keeps what is left as booked. Once the window has
    passed, a listing that shows the sell is taken."""
    v, e = setup(name)
    market = v.order.market_id
    trade(e, v, BUY, 10.0)
    clock_shift(mono=positions_lag(name) + 1.0)
    lists(v, {OTHER[name]: 5.0, market: 10.0})
    assert e.sync_positions() == 2
    assert held(e) == {OTHER[name]: 5.0, market: 10.0}
    trade(e, v, SELL, sold)
    assert e.sync_positions() == 2
    assert held(e) == {OTHER[name]: 5.0, **({market: 10.0 - sold} if sold < 10.0 else {})}
    clock_shift(mono=2 * (positions_lag(name) + 1.0))
    lists(v, {OTHER[name]: 5.0, **({market: 10.0 - sold} if sold < 10.0 else {})})
    assert e.sync_positions() == (2 if sold < 10.0 else 1)
    assert held(e) == {OTHER[name]: 5.0, **({market: 10.0 - sold} if sold < 10.0 else {})}


@pytest.mark.parametrize("ago, kept", [(60.0, True), (200.0, False)], ids=["within", "past"])
@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
def test_a_fill_read_back_after_a_restart_is_as_fresh_as_when_it_was_made(servers, scaled, db, clock_shift, name,
                                                                        ago, kept):
    """An earlier run bought 10 and ended; while no engine ran, another program bought 10 on
    another market `ago` seconds before this run starts, and the venue's listing no longer shows
    that holding (settled since). The first sync reads the fill back: within the venue's window
    (120 s) of the fill it keeps the holding as booked, past it takes the listing's word, as a
    run that had booked the fill then would; the window counts from the fill, not from the
    restart that found it."""
    v = Venue(name, servers)
    market = v.order.market_id
    clock_shift(wall=-400.0)
    servers.clock_offset = -400.0
    a = v.engine(db)
    a.recover_state()
    mine = a.submit_order(v.order)
    v.fill(mine, 10.0, ts=time.time() - 400.0)
    assert a.poll_fills() == 1
    del a
    gc.collect()
    elsewhere = bought_elsewhere(v, 10.0, time.time() - ago)
    clock_shift(wall=0.0)
    servers.clock_offset = 0.0
    b = v.engine(db)
    b.recover_state()
    lists(v, {market: 10.0})
    assert b.sync_positions() == 1
    assert held(b) == {market: 10.0, **({elsewhere: 10.0} if kept else {})}
