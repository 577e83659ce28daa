"""`sync_positions()` beside a second engine on the journal: the venue's
figures it takes count every fill the venue made before it read them, so
no fill they count is booked again afterwards, whichever path brings it
later: the look-up that keys an order of unknown outcome to its venue id
(the fill another engine journalled first), or a read-back and a replay
after a snapshot and a recovery (a fill the venue stamped, by a clock
behind ours, before this engine's client started, which its polls pass
over as history).
"""

import time

import pytest

from _quorvel import Engine, Fill, Side
from helpers import BUY
from loopback_venues import WIDE, Venue
from servers.ibkr import ACCOUNT
from servers.kalshi import PREFIX as KALSHI
from test_unknown_outcome_orders import Setup, place_unknown, venue_id, venue_order
from test_unknown_outcome_settled import SETTLE

pytestmark = pytest.mark.usefixtures("release_engines")


def held(engine):
    """What the engine holds, by market (every side)."""
    out = {}
    for p in engine.positions():
        out[p.market_id] = out.get(p.market_id, 0.0) + p.size
    return out


def venue_holds(name, server, market, size):
    """The venue's positions listing: `size` of `market`, bought at the orders' price."""
    if name == "kalshi":
        server.positions = [{"ticker": market, "position": int(size), "total_traded_dollars": "%.4f" % (size * 0.5)}]
    elif name == "alpaca":
        server.positions = [{"symbol": market, "qty": str(size), "avg_entry_price": "10", "side": "long"}]
    elif name == "hyperliquid":
        server.positions = [{"type": "oneWay", "position": {"coin": market, "szi": str(size), "entryPx": "100.0"}}]
    elif name == "ibkr":
        server.positions = [{"acctId": ACCOUNT, "conid": int(market), "position": size, "avgPrice": 10.0,
                             "assetClass": "STK"}]
    else:
        raise AssertionError(name)


# When the fill another engine journalled first reaches A: A's poll passes
# it over before the sync, or the sync's own read does ("sync": the venue's
# figures already count it; "during": it is made and journalled after the
# venue answered the sync's first read of its positions, which do not count
# it, and the sync reads them again).
FOUND = [("kalshi", "sync"), ("alpaca", "sync"), ("hyperliquid", "sync"), ("kalshi", "poll"), ("alpaca", "poll"),
         ("kalshi", "during")]


@pytest.mark.parametrize("name, when", FOUND)
def test_a_fill_a_sync_counted_is_not_booked_again_when_its_order_is_found(servers, scaled, db, name, when):
    """A's buy is of unknown outcome (its answer lost); the venue fills it; B (the same journal and
    account) journals the fill, which A's reads then pass over (not A's order as far as A knows);
    A's sync_positions() takes the venue's figure; A's check after a poll finds the order by its
    client id and keys it to the venue's id: the order is filled by B's journalled fill, and A
    holds what the venue holds, counted once."""
    setup = Setup(name, servers)
    a = setup.engine(db_path=db)
    b = setup.engine(db_path=db)
    place_unknown(setup, a)
    setup.server.hide_ids = False
    vid = venue_id(setup, venue_order(setup))
    size, market = setup.order.size, setup.order.market_id
    if when == "during":
        setup.server.positions = [{"ticker": "OTHER", "position": 1, "total_traded_dollars": "0.5"}]
        reads = []

        def positions_read(record):
            reads.append(record)
            reply = setup.server._handle(record)
            if len(reads) == 1:
                f = setup.server.fill(vid, size)
                b.process_fill(Fill(f["fill_id"], vid, market, Side.Yes, BUY, 0.5, size, exchange="kalshi"))
                setup.server.positions.append({"ticker": market, "position": int(size), "total_traded_dollars": "1.0"})
            return reply

        servers.script(KALSHI + "/portfolio/positions", positions_read)
        assert a.sync_positions() == 2 and len(reads) == 2
        held_there = {"OTHER": 1.0, market: size}
    else:
        setup.server.fill(int(vid) if name == "hyperliquid" else vid, size)
        assert b.poll_fills() == 1
        if when == "poll":
            a.poll_fills()
            assert held(a) == {}
        venue_holds(name, setup.server, market, size)
        assert a.sync_positions() == 1
        held_there = {market: size}
    assert held(a) == held_there
    time.sleep(SETTLE)
    a.poll_fills()
    assert a.open_orders() == []
    assert held(a) == held_there
    a.poll_fills()
    assert held(a) == held_there


@pytest.mark.parametrize("behind", [60.0, 267.0])
@pytest.mark.parametrize("name", ["kalshi", "alpaca", "hyperliquid", "ibkr"])
def test_a_fill_a_sync_counted_before_it_was_journalled_is_booked_once(servers, scaled, db, name, behind):
    """The venue's clock is behind ours (within the allowance). A holds 10 of its own; B, on the
    same journal and account, buys 10, which the venue fills and stamps before A's client
    started: history to A's polls. A's sync_positions() takes the venue's 20; A's snapshot, its
    recovery and poll, then B's poll and A's next recovery and poll: A holds 20 throughout."""
    v = Venue(name, servers)
    servers.clock_offset = -behind
    market = v.order.market_id
    a = v.engine(db)
    a.recover_state()
    mine = a.submit_order(v.order)
    v.fill(mine, 10.0, ts=time.time() - behind)
    assert a.poll_fills() == 1
    b = v.engine(db)
    theirs = b.submit_order(v.order)
    v.fill(theirs, 10.0, ts=time.time() - behind)
    venue_holds(name, v.server, market, 20.0)
    assert a.sync_positions() == 1
    assert held(a) == {market: 20.0}
    a.snapshot_positions()
    a.recover_state()
    a.poll_fills()
    assert held(a) == {market: 20.0}
    b.poll_fills()
    a.recover_state()
    a.poll_fills()
    assert held(a) == {market: 20.0}


BEHIND = 60.0  # how far the venue's clock is behind ours


def lagging_unknown_fill_synced(name, servers, setup, a, placer, capfd):
    """`placer`'s buy is of unknown outcome (its answer lost); the venue, its clock BEHIND ours,
    fills it and stamps the fill before A's client started (history to A's polls); A polls and
    syncs: A keeps the holding as booked (nothing) with the WARN. Returns (size, market)."""
    place_unknown(setup, placer)
    setup.server.hide_ids = False
    vid = venue_id(setup, venue_order(setup))
    size, market = setup.order.size, setup.order.market_id
    setup.server.fill(vid, size, ts=time.time() - BEHIND)
    a.poll_fills()
    assert held(a) == {}
    venue_holds(name, setup.server, market, size)
    assert a.sync_positions() == 1
    assert held(a) == {}
    assert "positions kept as booked: an order of unknown outcome" in capfd.readouterr().out
    return size, market



def held_once_through_a_sync_and_a_restart(a, market, size):
    """A holds `size` of `market` once the order was found, and still after a sync (the venue's
    figure), a snapshot, a recovery and a poll."""
    assert held(a) == {market: size}
    assert a.sync_positions() == 1
    assert held(a) == {market: size}
    a.snapshot_positions()
    a.recover_state()
    a.poll_fills()
    assert held(a) == {market: size}


# After A's snapshot, the paths that bring the fill to A: "replay": B's
# poll journals it and A's recovery replays B's row; "lookup": A's recovery
# takes B's order back, A's look-up keys it to the venue's id and its poll
# books the fill, then B's poll and A's next recovery.
@pytest.mark.parametrize("path", ["replay", "lookup"])
@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
def test_a_fill_of_another_engines_order_of_unknown_outcome_is_counted_once(servers, scaled, db, capfd, name, path):
    """The venue's clock is 60 s behind ours. B's buy is of unknown outcome (its answer lost); the
    venue fills it and stamps the fill before A's client started: history to A's polls, and no
    journal row names its venue id. A's sync_positions() keeps that holding as booked (WARN)
    rather than take a figure counting a fill no path has booked; A snapshots; whichever path
    brings the fill later, A counts it once, and the sync after the order was found takes the
    venue's figure."""
    setup = Setup(name, servers)
    servers.clock_offset = -BEHIND
    a = setup.engine(db_path=db)
    a.recover_state()
    b = setup.engine(db_path=db)
    size, market = lagging_unknown_fill_synced(name, servers, setup, a, b, capfd)
    a.snapshot_positions()
    time.sleep(SETTLE)
    if path == "lookup":
        a.recover_state()
        a.poll_fills()
        assert held(a) in ({}, {market: size})
    b.poll_fills()  # its look-up keys the order, then its fill is read
    b.poll_fills()
    assert held(b) == {market: size}
    a.recover_state()
    a.poll_fills()
    held_once_through_a_sync_and_a_restart(a, market, size)


@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
def test_a_fill_of_this_runs_own_order_of_unknown_outcome_is_counted_once(servers, scaled, db, capfd, name):
    """One engine. The venue's clock is 60 s behind ours. A's own buy is of unknown outcome (its
    answer lost), placed just after its client started; the venue fills it and stamps the fill
    before then: history to A's polls, and no journal row names its venue id. A's sync_positions()
    keeps that holding as booked until the order is found; the look-up then books the fill once,
    and the sync after it takes the venue's figure."""
    setup = Setup(name, servers)
    servers.clock_offset = -BEHIND
    a = setup.engine(db_path=db)
    a.recover_state()
    size, market = lagging_unknown_fill_synced(name, servers, setup, a, a, capfd)
    time.sleep(SETTLE)
    a.poll_fills()  # its look-up keys the order to the venue's id
    a.poll_fills()
    held_once_through_a_sync_and_a_restart(a, market, size)


# After A's snapshot and B's poll, what holds the journal's positions:
# "recovery": A's own recover_state() and poll; "restart": a new engine's
# recover_state() on the journal.
@pytest.mark.parametrize("path", ["recovery", "restart"])
@pytest.mark.parametrize("name", ["kalshi", "alpaca", "hyperliquid", "ibkr"])
def test_a_fill_history_to_the_polls_that_a_sync_counted_is_counted_once(servers, scaled, db, name, path):
    """Another program on the account (no journal) buys 10; the venue, its clock behind ours,
    stamps the fill after B's client started but before A's: history to A's polls, not to B's,
    and of an order no journal row knows. A's sync_positions() takes the venue's 10 and A
    snapshots; B's poll then lists the fill; A's recovery and poll, or a new engine's recovery
    on the journal, hold 10: the fill is counted once."""
    v = Venue(name, servers)
    market = v.order.market_id
    b = v.engine(db)
    b.recover_state()
    b_started = time.time()
    time.sleep(2.0)
    a_started = time.time()
    a = v.engine(db)
    a.recover_state()
    stamp = b_started - 5.0 + (a_started - b_started) / 2
    servers.clock_offset = stamp - time.time()
    other = Engine(**v.kwargs, risk_config=WIDE)
    theirs = other.submit_order(v.order)
    v.fill(theirs, 10.0, ts=stamp)
    a.poll_fills()
    assert held(a) == {}
    venue_holds(name, v.server, market, 10.0)
    assert a.sync_positions() == 1
    assert held(a) == {market: 10.0}
    a.snapshot_positions()
    b.poll_fills()
    if path == "recovery":
        a.recover_state()
        a.poll_fills()
        assert held(a) == {market: 10.0}
    else:
        c = v.engine(db)
        c.recover_state()
        assert held(c) == {market: 10.0}
