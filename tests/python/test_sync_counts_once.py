"""`sync_positions()` beside a second engine on the journal: the venue's
figures it takes count every fill the venue made before it read them, so
no fill they count is booked again afterwards, whichever path brings it
later: the look-up that keys an order of unknown outcome to its venue id
(the fill another engine journalled first), or a read-back and a replay
after a snapshot and a recovery (a fill the venue stamped, by a clock
behind ours, before this engine's client started, which its polls pass
over as history).
"""

import dataclasses
import gc
import json
import threading
import time

import pytest

from _quorvel import Fill, Side
from helpers import BUY, error_text, hold_first_post, positions_lag, req, rows
from loopback_venues import NAMES, POLY_TOKEN, Venue
from servers.ibkr import ACCOUNT
from servers.kalshi import PREFIX as KALSHI
from servers.loopback import Reply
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
    elif name == "polymarket":
        server.positions = [{"asset": market, "size": str(size), "avgPrice": 0.55, "outcome": "Yes"}]
    elif name == "limitless":
        server.positions = [{"slug": market, "size": str(size), "avgPrice": 0.5, "outcome": "YES",
                             "tokenId": POLY_TOKEN}]
    elif name == "coinbase":
        server.accounts = []
        server.account(market.split("-")[0], str(size))
    elif name == "robinhood":
        server.holdings = [{"asset_code": market.split("-")[0], "total_quantity": str(size), "average_cost": 10}]
    else:
        raise AssertionError(name)


# When the fill another engine journalled first reaches A: A's poll passes
# it over before the sync, or the sync's own read does ("sync": the venue's
# figures already count it; "during": it is made and journalled after the
# venue answered the sync's first read of its positions, which do not count
# it, and the sync reads them again).
FOUND = [("kalshi", "sync"), ("alpaca", "sync"), ("hyperliquid", "sync"), ("kalshi", "poll"), ("alpaca", "poll"),
         ("kalshi", "during")]


def unknown_beside_another_engine(name, servers, db):
    """Engines A and B on one journal and account; A's buy is of unknown outcome (its answer
    lost), the venue then showing its ids. Returns the venue's setup, A, B and the order's venue id."""
    setup = Setup(name, servers)
    a = setup.engine(db_path=db)
    b = setup.engine(db_path=db)
    place_unknown(setup, a)
    setup.server.hide_ids = False
    return setup, a, b, venue_id(setup, venue_order(setup))


@pytest.mark.parametrize("name, when", FOUND)
def test_a_fill_a_sync_counted_is_not_booked_again_when_its_order_is_found(servers, scaled, db, clock_shift, name,
                                                                           when):
    """A's buy is of unknown outcome (its answer lost); the venue fills it; B (the same journal and
    account) journals the fill, which A's reads then pass over (not A's order as far as A knows);
    A's sync_positions() takes the venue's figure; A's check after a poll finds the order by its
    client id and keys it to the venue's id: the order is filled by B's journalled fill, and A
    holds what the venue holds, counted once."""
    setup, a, b, vid = unknown_beside_another_engine(name, servers, db)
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
                # Read again once B's fill is older than the venue's window.
                clock_shift(wall=positions_lag(name) + 1.0)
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
        clock_shift(wall=positions_lag(name) + 1.0)  # B's fill journalled longer ago than the venue's window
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
@pytest.mark.parametrize("name", NAMES)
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


def test_a_fill_of_an_order_answered_during_a_sync_is_counted_once(servers, db):
    """One engine; the venue's clock is 60 s behind ours. A's buy reaches the venue, which fills it
    (stamped before A's client started) and holds its answer back. A's sync_positions() reads the
    venue's positions (counting the fill), then its fills: the first page lists it, history to the
    poll (no order of A's yet); the answer comes while the last page is read. The sync keeps that
    holding as booked (journalling no record of it); the poll after it books the fill, once, and a
    recovery agrees."""
    # The venue's waits are not scaled: the listing's last page is answered once the placement is.
    v = Venue("kalshi", servers)
    servers.clock_offset = -BEHIND
    market = v.order.market_id
    a = v.engine(db)
    a.recover_state()
    script, arrived, release = hold_first_post(v.server._handle)
    servers.script(KALSHI + "/portfolio/orders", script)
    answered = threading.Event()
    placed = []

    def submit():
        try:
            placed.append(a.submit_order(v.order))
        finally:
            answered.set()

    submitter = threading.Thread(target=submit)
    submitter.start()
    try:
        assert arrived.wait(30)
        [vid] = v.server.orders
        v.fill(vid, 10.0, ts=time.time() - BEHIND)
        venue_holds("kalshi", v.server, market, 10.0)
        pages = []
        LAST = "1000"  # a page past the listing's fills: empty, the last

        def fills(record):
            # The listing the sync reads goes on to a last page, answered
            # once the placement's answer is in.
            reply = v.server._handle(record)
            if dict(record["query"]).get("cursor") == LAST:
                release.set()
                return dataclasses.replace(reply, hold=answered)
            pages.append(record)
            if len(pages) > 1:
                return reply
            body = json.loads(reply.body)
            body["cursor"] = LAST
            return dataclasses.replace(reply, body=json.dumps(body))

        servers.script(KALSHI + "/portfolio/fills", fills)
        assert a.sync_positions() == 1
    finally:
        release.set()
        submitter.join()
    assert placed == [vid]
    assert held(a) in ({}, {market: 0.0})
    assert rows(db, "SELECT size FROM position_syncs") == []  # nothing taken to record
    a.poll_fills()
    held_once_through_a_sync_and_a_restart(a, market, 10.0)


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


def test_a_polymarket_order_of_unknown_outcome_keeps_its_tokens_holding_as_booked(servers, scaled, db, capfd):
    """A Polymarket buy names a market id other than its token id; its placement's answer is lost.
    The venue's positions, listed by token, hold 10 of that token that no fill read shows: the
    sync keeps the token's holding as booked (nothing), with the WARN naming it."""
    v = Venue("polymarket", servers)
    a = v.engine(db)
    a.recover_state()
    servers.script("/order", Reply(200, json.dumps({"success": True})))
    order = req("0xcondition", size=10.0, price=0.55, token_id=POLY_TOKEN)
    assert " outcome unknown (" in error_text(RuntimeError, lambda: a.submit_order(order))
    venue_holds("polymarket", v.server, POLY_TOKEN, 10.0)
    capfd.readouterr()
    assert a.sync_positions() == 1
    assert held(a) == {}
    warned = [line for line in capfd.readouterr().out.splitlines() if "positions kept as booked" in line]
    assert len(warned) == 1 and "an order of unknown outcome" in warned[0] and POLY_TOKEN in warned[0]


# After A's snapshot and B's poll, what holds the journal's positions:
# "recovery": A's own recover_state() and poll; "restart": a new engine's
# recover_state() on the journal.
@pytest.mark.parametrize("path", ["recovery", "restart"])
@pytest.mark.parametrize("name", NAMES)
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
    other = v.engine(None)  # no journal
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


# Another market than the orders', by venue, and where the venue's record of
# an order names its market (Polymarket's trades name the token).
ELSEWHERE = {"polymarket": "1234567", "kalshi": "OTHER", "hyperliquid": "ETH", "ibkr": "8314", "alpaca": "MSFT",
             "coinbase": "BTC-USD", "robinhood": "ETH-USD", "limitless": "other-slug"}
MARKET_KEY = {"kalshi": "ticker", "hyperliquid": "coin", "ibkr": "conid", "alpaca": "symbol",
              "coinbase": "product_id", "robinhood": "symbol", "limitless": "slug"}


def bought_elsewhere(v, size, ts):
    """Another program on the account (no journal) buys `size` on the venue's other market, the
    fill stamped `ts`. Returns that market."""
    market = ELSEWHERE[v.name]
    o = v.order
    theirs = v.engine(None).submit_order(req(o.market_id, BUY, size, o.price, o.side, token_id=o.token_id))
    if v.name == "polymarket":
        v.fill(theirs, size, ts=ts)
        v.server.trades[-1]["asset_id"] = market
    else:
        orders = v.server.orders
        orders[int(theirs) if v.name == "hyperliquid" else theirs][MARKET_KEY[v.name]] = (
            int(market) if v.name == "ibkr" else market)
        v.fill(theirs, size, ts=ts)
    return market


def venue_lists(v, holdings):
    """The venue's positions listing: each market of `holdings` at its size."""
    attr = {"coinbase": "accounts", "robinhood": "holdings"}.get(v.name, "positions")
    entries = []
    for market, size in holdings.items():
        venue_holds(v.name, v.server, market, size)
        entries += getattr(v.server, attr)
    setattr(v.server, attr, entries)


@pytest.mark.parametrize("behind", [70.0, 280.0])
@pytest.mark.parametrize("name", NAMES)
def test_a_holding_a_sync_took_is_counted_once_by_the_next_runs_sync(servers, scaled, db, clock_shift, name, behind):
    """A, whose client started long before, buys 10 (polled). The venue's clock then falls
    `behind` ours, and another program buys 10 on another market: a fill stamped before A's
    client started, history to A's polls. A's sync_positions() takes that holding from the
    listing; the other program then buys 5 more there. A ends; B starts on the journal. B's first
    sync reads both fills back: the record of A's sync counts the first already, not the second,
    so B holds 15 there, at once and after the venue's window, and so does a recovery on the
    journal."""
    v = Venue(name, servers)
    market = v.order.market_id

    def at(wall, venue_behind, mono=0.0):
        """Our clock `wall` seconds on, the venue's `venue_behind` behind it."""
        clock_shift(wall=wall, mono=mono)
        servers.clock_offset = wall - venue_behind
        return time.time() + wall - venue_behind  # a fill's stamp now

    at(-70.0, 0.0)
    a = v.engine(db)
    a.recover_state()
    mine = a.submit_order(v.order)
    v.fill(mine, 10.0, ts=at(-10.0, 0.0))
    assert a.poll_fills() == 1
    elsewhere = bought_elsewhere(v, 10.0, at(-10.0, behind))
    at(0.0, behind)
    venue_lists(v, {market: 10.0, elsewhere: 10.0})
    assert a.sync_positions() == 2
    assert held(a) == {market: 10.0, elsewhere: 10.0}
    bought_elsewhere(v, 5.0, at(5.0, behind))
    del a
    gc.collect()
    b = v.engine(db)
    b.recover_state()
    assert held(b) == {market: 10.0, elsewhere: 10.0}
    venue_lists(v, {market: 10.0, elsewhere: 15.0})
    assert b.sync_positions() == 2
    assert held(b) == {market: 10.0, elsewhere: 15.0}
    at(5.0 + positions_lag(name) + 1.0, behind, mono=positions_lag(name) + 1.0)
    assert b.sync_positions() == 2
    assert held(b) == {market: 10.0, elsewhere: 15.0}
    c = v.engine(db)
    c.recover_state()
    assert held(c) == {market: 10.0, elsewhere: 15.0}


@pytest.mark.parametrize("refused", ["position_snapshots", "position_syncs"])
def test_a_counted_fill_whose_snapshot_fails_leaves_nothing_a_recovery_counts_twice(servers, scaled, db, clock_shift,
                                                                                   refused):
    """As above on Kalshi, but the journal refuses B's snapshot (or its record) when B's first sync
    reads the other program's fill back: nothing of that write stays, so a recovery on the journal
    (B's own, or a new run's) gives 10 there, not 10 on top of the snapshot that counts it. The
    next run reads the fill back and books it once, and a recovery after it agrees."""
    v = Venue("kalshi", servers)
    market = v.order.market_id
    clock_shift(wall=-70.0)
    a = v.engine(db)
    a.recover_state()
    clock_shift(wall=-10.0)
    mine = a.submit_order(v.order)
    v.fill(mine, 10.0, ts=time.time() - 10.0)
    assert a.poll_fills() == 1
    servers.clock_offset = -70.0
    elsewhere = bought_elsewhere(v, 10.0, time.time() - 80.0)
    clock_shift(wall=0.0)
    venue_lists(v, {market: 10.0, elsewhere: 10.0})
    assert a.sync_positions() == 2
    del a
    gc.collect()
    both = {market: 10.0, elsewhere: 10.0}
    b = v.engine(db)
    b.recover_state()
    rows(db, "CREATE TRIGGER refuse BEFORE INSERT ON %s BEGIN SELECT RAISE(ABORT, 'refused'); END" % refused)
    fills_before = rows(db, "SELECT COUNT(*) FROM fills")
    assert b.sync_positions() == 2
    assert held(b) == both
    rows(db, "DROP TRIGGER refuse")
    b.recover_state()
    assert held(b) == both
    c = v.engine(db)
    c.recover_state()
    assert held(c) == both
    assert rows(db, "SELECT COUNT(*) FROM fills") == fills_before
    assert c.sync_positions() == 2
    assert held(c) == both
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(fills_before[0][0] + 1,)]
    d = v.engine(db)
    d.recover_state()
    assert held(d) == both
