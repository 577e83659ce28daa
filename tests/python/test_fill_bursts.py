"""Fill polls under load and skew, on the loopback venues: a burst of fills
past a venue's page or answer cap is read whole by the polls that follow,
a venue clock behind ours loses no fill of the engine's own orders, and a
journal written before the read marks existed loses no fill made while no
engine ran. Also the read mark's and the open-order check's guards around
a poll that did not read the venue whole."""

import gc
import sqlite3
import time

import _quorvel_testkit as testkit
import pytest

from _quorvel import OrderStatus
from helpers import SLOWDOWN, req, rows
from loopback_venues import Venue
from servers.loopback import Reply
from servers.robinhood import iso as robinhood_iso
from test_open_at_venue import cancels_refused, place
from test_restart_carries_on import booked_once, fill_read_fails

pytestmark = pytest.mark.usefixtures("release_engines")

# Venue waits scaled: an order is due in the open-order check this long
# after its acknowledgement.
SCALE = 0.05 * SLOWDOWN
SETTLE = 10.0 * SCALE


@pytest.fixture
def quick():
    testkit.time_scale(SCALE)
    yield
    testkit.time_scale(1.0)


def open_ids(e):
    return [o.id for o in e.open_orders()]


def poll_until(e, booked, polls):
    """Polls at most `polls` times until the positions sum to `booked`;
    answers the polls it took."""
    for n in range(1, polls + 1):
        e.poll_fills()
        if sum(p.size for p in e.positions()) == pytest.approx(booked):
            return n
    raise AssertionError("booked %r of %r" % (sum(p.size for p in e.positions()), booked))


def burst(v, vid, fills, size):
    """`fills` fills of `size` each of the order `vid`, within a second."""
    now = time.time()
    for i in range(fills):
        v.fill(vid, size, ts=now + i / 10000.0)


# Per venue: the fills of one burst (past what a poll reads: three replies
# of 2,000 fills on Hyperliquid, 50 pages of 2 on Kalshi and Coinbase) and
# the size of each.
BURSTS = {"hyperliquid": (6100, 0.05), "kalshi": (110, 1.0), "coinbase": (110, 1.0)}


@pytest.mark.parametrize("name", sorted(BURSTS))
def test_a_burst_past_the_venues_cap_is_read_whole_by_the_next_polls(servers, quick, db, name):
    """An order of 306 (111) filled in 6,100 (110) pieces at once, and a
    second order the venue cancelled: the first poll is cut at the cap and
    decides nothing about the second order; the next poll goes on from
    where it stopped, every fill is booked once, and the poll is whole
    again (the open-order check closes the cancelled order). A later fill
    is booked by the next poll."""
    v = Venue(name, servers)
    if name == "hyperliquid":
        v.server.fills_per_reply = 2000
    fills, size = BURSTS[name]
    e = v.engine(db)
    o = v.order
    gone = place(v, e, 0.9)
    vid = e.submit_order(req(o.market_id, size=fills * size + 1.0, price=o.price, side=o.side))
    v.close(gone)
    began = time.time()
    burst(v, vid, fills, size)
    time.sleep(SETTLE * 1.2)
    e.poll_fills()
    assert sum(p.size for p in e.positions()) < fills * size
    assert gone in open_ids(e)  # not decided on a poll that was cut short
    asked = len(v.server.info("userFillsByTime")) if name == "hyperliquid" else 0
    assert poll_until(e, fills * size, 2) == 1
    if name == "hyperliquid":
        # The second poll goes on from where the first stopped: one request, within the burst.
        [start] = [q["startTime"] for q in v.server.info("userFillsByTime")[asked:]]
        assert start >= int(began * 1000)
    assert open_ids(e) == [vid]
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(fills,)]
    if name == "hyperliquid":
        # Read to the present, the next polls start at the newest fill less the overlap.
        later = int(time.time() * 1000)
        v.server.fill(int(vid), 0.5, ms=later)
        assert e.poll_fills() == 1
        asked = len(v.server.info("userFillsByTime"))
        e.poll_fills()
        assert v.server.info("userFillsByTime")[asked]["startTime"] == later - 60000
        v.fill(vid, 0.5)
    else:
        v.fill(vid, 1.0)
    assert e.poll_fills() == 1
    assert open_ids(e) == []


def test_robinhood_reads_a_burst_past_its_page_cap(servers, quick, db):
    """110 orders placed by other means filled at once, listed 2 a page:
    the first poll is cut at its 50 pages and the next goes on from there,
    so every fill is booked once."""
    v = Venue("robinhood", servers)
    v.server.page_size = 2
    e = v.engine(db)
    others = [v.server.add_order("BTC-USD", quantity="1", price="10")["id"] for _ in range(110)]
    for oid in others:
        v.server.fill(oid)
    e.poll_fills()
    assert sum(p.size for p in e.positions()) < 110
    poll_until(e, 110.0, 2)
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(110,)]


def walk_broken_at_third_page(servers, db, name, fourth=None):
    """An engine with an order filled in 8 pieces (2 a page), whose fill
    listing answers 503 at its third request and `fourth` (where given) at
    its fourth. Answers the engine and the listing's requests."""
    v = Venue(name, servers)
    e = v.engine(db)
    vid = place(v, e)
    burst(v, vid, 8, 1.0)
    path, down, back = fill_read_fails(v)
    calls = []

    def script(r):
        calls.append(r)
        return {3: down, 4: fourth}.get(len(calls)) or v.server._handle(r)

    servers.script(path, script)
    return e, calls


@pytest.mark.parametrize("name", ["kalshi", "coinbase"])
def test_a_walk_that_breaks_off_goes_on_from_its_page(servers, quick, db, name):
    """The fill listing answers 503 at its third page: the poll is not
    whole, and the next one goes on from that page (it does not walk the
    first pages again), booking every fill once."""
    e, calls = walk_broken_at_third_page(servers, db, name)
    assert e.poll_fills() == 4
    assert e.poll_fills() == 4
    # The failed page again and the last one, then the newest page (met before).
    assert len(calls) == 3 + 3
    assert rows(db, "SELECT COUNT(*), SUM(size) FROM fills") == [(8, 8.0)]
    # The walk finished is no longer carried: the next poll reads the newest page alone.
    assert e.poll_fills() == 0
    assert len(calls) == 3 + 3 + 1


@pytest.mark.parametrize("name", ["kalshi", "coinbase"])
def test_a_carried_page_token_refused_at_once_walks_its_window_again(servers, quick, db, name):
    """The fill listing answers 503 at its third page, then answers the
    carried page token with a reply that holds no list: that poll fails,
    and the next walks the carried window again from its first page (with
    the listing's start as first sent), booking every fill once."""
    e, calls = walk_broken_at_third_page(servers, db, name, Reply(200, '{"error":"unknown cursor"}'))
    assert e.poll_fills() == 4
    assert e.poll_fills() == 0
    assert e.poll_fills() == 4
    cursors = [dict(r["query"]).get("cursor") for r in calls]
    assert cursors == [None, "2", "4", "4", None, "2", "4", "6", None]
    if name == "kalshi":
        assert len({dict(r["query"])["min_ts"] for r in calls[:8]}) == 1
    assert rows(db, "SELECT COUNT(*), SUM(size) FROM fills") == [(8, 8.0)]


VENUES = ["polymarket", "kalshi", "hyperliquid", "ibkr", "alpaca", "coinbase", "robinhood", "limitless"]


@pytest.mark.parametrize("then", ["working", "cancelled"])
@pytest.mark.parametrize("name", VENUES)
def test_a_venue_clock_behind_ours_loses_no_fill_of_our_orders(servers, quick, db, name, then):
    """The venue's clock is 10 s behind ours: the fill of an order this
    engine placed is stamped before the engine was made (past the usual
    5 s allowance), and is booked all the same, also when the engine
    cancelled the order before the poll."""
    v = Venue(name, servers)
    built = time.time()
    e = v.engine(db)
    vid = place(v, e)
    size = 10.0 if name == "robinhood" else 5.0
    v.fill(vid, size, ts=built - 10.0)
    if then == "cancelled":
        e.cancel_order(vid)
    e.poll_fills()
    assert [p.size for p in e.positions()] == [pytest.approx(size)]
    assert rows(db, "SELECT order_id, size FROM fills") == [(vid, size)]


def test_robinhood_lists_a_cancel_stamped_by_a_clock_behind_ours(servers, quick, db):
    """An order this engine placed, cancelled by the venue before any fill
    with the venue's clock 10 s behind ours: the listing of cancelled
    orders holds it, and the engine closes it."""
    v = Venue("robinhood", servers)
    built = time.time()
    e = v.engine(db)
    vid = place(v, e)
    o = v.server.orders[vid]
    o["state"], o["updated_at"] = "canceled", robinhood_iso(built - 10.0)
    e.poll_fills()
    assert open_ids(e) == []


@pytest.mark.parametrize("name", ["kalshi", "coinbase"])
def test_a_restart_reads_back_a_burst_past_the_page_cap(servers, quick, db, name):
    """A run books 110 fills of one order in its last seconds and shuts
    down cleanly; the next run's read-back window holds them all (more
    pages than a poll reads): its polls go on from where the read-back
    stopped, book nothing twice, and are whole again (the open-order check
    closes an order the venue cancelled)."""
    v = Venue(name, servers)
    v.server.page_size = 200  # the first run reads them in one page
    e = v.engine(db)
    o = v.order
    vid = e.submit_order(req(o.market_id, size=110.0, price=o.price, side=o.side))
    burst(v, vid, 110, 1.0)
    poll_until(e, 110.0, 1)
    del e
    gc.collect()
    v.server.page_size = 2
    again = v.engine(db)
    again.recover_state()
    gone = place(v, again)
    v.close(gone)
    time.sleep(SETTLE * 1.2)
    for _ in range(3):
        again.poll_fills()
    assert open_ids(again) == []
    assert [p.size for p in again.positions()] == [pytest.approx(110.0)]
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(110,)]


def read_mark(db, name):
    return rows(db, "SELECT read_until FROM fill_read_marks WHERE exchange = ?", name)


@pytest.mark.parametrize("name, close", [("kalshi", "cancel"), ("hyperliquid", "cancel"), ("alpaca", "cancel"),
                                         ("coinbase", "cancel"), ("alpaca", "cancel_all"), ("coinbase", "cancel_all")])
def test_a_journal_of_an_earlier_version_loses_no_fill_made_while_no_engine_ran(servers, quick, db, name, close):
    """An earlier version left an order open (placed ten minutes ago) and
    kept no read mark; the venue part-filled it two minutes before this
    version first opens the journal. This version's first run closes the
    order before reading it back (cancel_order before recover_state, or,
    in a run that never calls recover_state, the account-wide cancel of
    cancel_all and the shutdown): a later run reads the fill back and books
    it once, and a run after that books nothing more."""
    v = Venue(name, servers)
    e = v.engine(db)
    vid = place(v, e)
    with cancels_refused(servers):
        del e
        gc.collect()
    with sqlite3.connect(db) as c:
        c.execute("UPDATE order_events SET created_at = created_at - 600")
        c.execute("DELETE FROM fill_read_marks")
    v.fill(vid, 2.0, ts=time.time() - 120.0)
    first = v.engine(db)
    if close == "cancel":
        first.cancel_order(vid)
    else:
        first.cancel_all()
    first.poll_fills()
    del first
    gc.collect()
    booked_once(v, vid, db)


@pytest.mark.parametrize("name", ["kalshi", "coinbase", "hyperliquid", "alpaca"])
def test_no_open_order_check_after_a_failed_poll(servers, quick, db, name):
    """The venue part-fills the order and cancels it; the fill listing
    answers 503: the order stays open (its fill unread), and once the
    listing answers again the fill is booked before the order closes."""
    v = Venue(name, servers)
    e = v.engine(db)
    vid = place(v, e)
    v.fill(vid, 2.0)
    v.close(vid)
    path, down, back = fill_read_fails(v)
    servers.script(path, down)
    time.sleep(SETTLE * 1.2)
    e.poll_fills()
    assert [(o.id, o.status) for o in e.open_orders()] == [(vid, OrderStatus.Submitted)]
    servers.script(path, *back)
    e.poll_fills()
    e.poll_fills()
    assert open_ids(e) == []
    assert rows(db, "SELECT status, filled_size FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                vid) == [("canceled", 2.0)]


@pytest.mark.parametrize("name", ["kalshi", "coinbase", "hyperliquid"])
def test_an_order_found_filled_is_closed_only_by_its_fills(servers, quick, db, name):
    """The venue says the order is filled before its fill is listed: the
    open-order check closes nothing, and the next poll books the fill and
    closes the order filled."""
    v = Venue(name, servers)
    e = v.engine(db)
    vid = place(v, e)
    listed = v.server.fills
    v.fill(vid, v.order.size)
    held = list(listed)
    listed.clear()
    time.sleep(SETTLE * 1.2)
    e.poll_fills()
    assert [(o.id, o.status) for o in e.open_orders()] == [(vid, OrderStatus.Submitted)]
    listed.extend(held)
    assert e.poll_fills() == 1
    assert open_ids(e) == []
    assert rows(db, "SELECT status, filled_size FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                vid) == [("filled", v.order.size)]


def test_the_read_mark(servers, quick, db):
    """After a whole poll that read a fill stamped T and a release, the
    mark is before T less the clock allowance; a later run that never calls
    recover_state leaves it where it is, whatever it polls."""
    v = Venue("kalshi", servers)
    e = v.engine(db)
    vid = place(v, e)
    stamp = time.time()
    v.fill(vid, 1.0, ts=stamp)
    assert e.poll_fills() == 1
    del e
    gc.collect()
    [(mark,)] = read_mark(db, "kalshi")
    assert mark <= stamp - 5.0
    later = v.engine(db)
    other = place(v, later, 0.9)
    v.fill(other, 1.0)
    later.poll_fills()
    later.poll_fills()
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(2,)]
    del later
    gc.collect()
    assert read_mark(db, "kalshi") == [(mark,)]


@pytest.mark.parametrize("crowd", [2000, 2150])
@pytest.mark.parametrize("restart", [False, True], ids=["in the run", "after a restart"])
def test_hyperliquid_goes_on_past_an_instant_of_more_fills_than_a_reply_lists(servers, quick, db, capfd, crowd,
                                                                             restart):
    """`crowd` fills of one order stamped in one millisecond (2,000 the
    venue lists at once), then a fill of a second order: within a few polls
    the later fill is booked, a poll is whole (the open-order check closes
    an order the venue cancelled) and the read mark moves; also when the
    fills came while no engine ran. The fills of that instant the venue
    does not list stay unbooked, named in one WARN."""
    v = Venue("hyperliquid", servers)
    v.server.fills_per_reply = 2000
    started = time.time()
    e = v.engine(db)
    o = v.order
    crowded = e.submit_order(req(o.market_id, size=crowd * 0.01 + 1.0, price=o.price, side=o.side))
    later = place(v, e, 0.9)
    gone = place(v, e, 0.8)
    if restart:
        e.poll_fills()
        with cancels_refused(servers):  # left as a killed run leaves it
            del e
            gc.collect()
        started = time.time()
        e = v.engine(db)
        e.recover_state()
    before = read_mark(db, "hyperliquid")
    made = time.time()
    v.close(gone)
    at = time.time()
    for _ in range(crowd):
        v.fill(crowded, 0.01, ts=at)
    v.fill(later, 1.0, ts=at + 0.01)
    time.sleep(SETTLE * 1.2)
    capfd.readouterr()
    for _ in range(3):
        e.poll_fills()
    assert capfd.readouterr().out.count("more fills at one instant than the venue answers at once") == 1
    assert rows(db, "SELECT COUNT(*) FROM fills WHERE order_id = ?", later) == [(1,)]
    assert rows(db, "SELECT COUNT(*) FROM fills WHERE order_id = ?", crowded) == [(2000,)]
    assert gone not in open_ids(e)
    del e
    gc.collect()
    [(mark,)] = read_mark(db, "hyperliquid")
    assert before == [] or mark > before[0][0]
    # The mark lies the venue clock's allowance (5 s) and the deepest lag read
    # from the engine's replies' Date (whole seconds; on a loaded machine also
    # the time a reply took to be read) before the last whole read's start.
    assert mark >= made - 6.0 - (time.time() - started)


@pytest.mark.parametrize("restart", [False, True], ids=["in the run", "after a restart"])
def test_hyperliquid_fills_listed_again_never_finish_an_order_twice(servers, quick, db, restart):
    """A buy of 200 rests; the venue fills 150 of it in 12,000 fills within
    a second (more than the adapter's 10,000 remembered fill ids, and every
    poll re-reads the last minute). After six polls the order is still
    working in the adapter at what it has open: cancel_order reaches it in
    the run, the shutdown's cancel after a restart."""
    v = Venue("hyperliquid", servers)
    v.server.fills_per_reply = 2000
    e = v.engine(db)
    o = v.order
    vid = e.submit_order(req(o.market_id, size=200.0, price=o.price, side=o.side))
    if restart:
        with cancels_refused(servers):  # left as a killed run leaves it
            del e
            gc.collect()
        e = v.engine(db)
        e.recover_state()
    burst(v, vid, 12000, 0.0125)
    for _ in range(6):
        e.poll_fills()
    assert [p.size for p in e.positions()] == [pytest.approx(150.0)]
    if restart:
        del e
        gc.collect()
    else:
        e.cancel_order(vid)
        assert open_ids(e) == []
    assert v.server.orders[int(vid)]["status"] == "canceled"
    assert rows(db, "SELECT status FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                vid) == [("canceled",)]


def test_a_taken_back_order_is_tracked_at_what_the_journal_shows_open(servers, quick, db):
    """Hyperliquid: a run books 4 of an order of 10 and is killed; the venue
    no longer lists those fills when the next run reads back. The taken-back
    order is tracked at its 6 open: once the venue fills them, the venue's
    client forgets it with the engine, and a cancel-all sends nothing for it."""
    v = Venue("hyperliquid", servers)
    e = v.engine(db)
    vid = place(v, e)
    v.fill(vid, 4.0)
    assert e.poll_fills() == 1
    with cancels_refused(servers):
        del e
        gc.collect()
    v.server.fills.clear()
    e = v.engine(db)
    e.recover_state()
    v.fill(vid, 6.0)
    assert e.poll_fills() == 1
    assert open_ids(e) == []
    sent = len(v.server.actions("cancel"))
    e.cancel_all()
    assert len(v.server.actions("cancel")) == sent
