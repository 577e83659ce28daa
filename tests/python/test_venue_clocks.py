"""Clocks: when an order of unknown outcome may be closed as never placed,
and what a venue's clock off ours may cost.

The bound after which a venue's "no such order" proves an order never
reached it counts from the placement's last attempt on the monotonic clock
(for an earlier run's order, from when this run first asked), so neither a
pause of the process before that attempt nor a step of the machine's clock
counts. The venue's clock is read from its replies' `Date` header: beyond
the allowance, one WARN names the venue and the offset, and no order is
closed as never placed while it lasts.

Within the allowance (a venue clock up to 300 s behind ours) the engine's
own fills are kept: an order matched at once, one that a look-up or the
check after a poll finds filled (never journalled closed before its fills
are booked; they are read back from its creation less the allowance), and
one filled while no engine ran.

A pause is played with the test seam's clocks (testkit.clock_shift: both
of ours moved on, and the venue's `Date` with them); a step of the
machine's clock moves our wall clock alone.
"""

import email.utils
import gc
import math
import re
import time

import pytest

from _quorvel import OrderRequest, OrderStatus, TimeInForce
from helpers import rows
from loopback_venues import Venue
from servers.loopback import Reply
from servers.robinhood import iso as robinhood_iso, parse_iso as robinhood_secs
from test_open_at_venue import cancels_refused, place
from test_sync_counts_once import venue_holds
from test_unknown_outcome_orders import Setup, left_unknown, place_unknown, venue_id
from test_unknown_outcome_settled import SETTLE, latest
from test_venue_ended_orders import held, last_row, placed

pytestmark = pytest.mark.usefixtures("release_engines")

NAMES = ["kalshi", "coinbase", "robinhood", "alpaca"]


def queued(setup):
    """The venue's records taken away (the venue is still working off its
    queue); answers a function that puts them back."""
    held = dict(setup.server.orders)
    setup.server.orders.clear()
    return lambda: setup.server.orders.update(held)


def poll_after_settle(e):
    time.sleep(SETTLE)
    e.poll_fills()


def clock_warnings(out, name):
    return [ln for ln in re.sub(r"\x1b\[[0-9;]*m", "", out).splitlines()
            if "venue's clock is off ours beyond the allowance" in ln and f"exchange={name}" in ln]


def assert_offset(line, low, high, since):
    """The WARN's offset lies in [low, high] whole seconds, or lower by as
    many seconds as have passed since `since` (time.monotonic()): a reply
    delivered late on a loaded machine reads its `Date` that much later."""
    offset = int(re.search(r"offset_secs=(-?\d+)\b", line)[1])
    assert low - math.ceil(time.monotonic() - since) <= offset <= high, line


@pytest.mark.parametrize("name", NAMES)
def test_a_pause_before_the_last_attempt_never_makes_a_live_order_absent(servers, scaled, db, clock_shift, name):
    """The placement's first attempt is answered 429 and the process is then
    paused ten minutes before its retry goes out; the retry's answer is lost
    and the venue lists the order only later. The look-ups meanwhile find
    nothing, which proves nothing: the order stays open, and once listed it
    is found and keyed to the venue's id."""
    setup = Setup(name, servers)
    e = setup.engine(db_path=db)
    pause = 600.0

    def paused_after(record):
        if record["method"] != "POST":
            return False
        clock_shift(wall=pause, mono=pause)
        servers.clock_offset = pause  # the venue's clock went on meanwhile
        return True
    servers.intercept(paused_after, Reply(429, '{"message":"slow down"}'), times=1)
    oid = place_unknown(setup, e)
    assert servers.clock_offset == pause  # the first attempt was refused
    put_back = queued(setup)
    poll_after_settle(e)
    [o] = e.open_orders()
    assert (o.id, o.status) == (oid, OrderStatus.New) and latest(db, oid)[0][0] == "new"
    put_back()
    [placed] = setup.server.orders.values()
    poll_after_settle(e)
    [o] = e.open_orders()
    assert (o.id, o.status) == (venue_id(setup, placed), OrderStatus.Submitted)
    assert latest(db, o.id) == [("submitted", f"found at the venue by its client order id {oid}")]


@pytest.mark.parametrize("name", NAMES)
def test_a_step_of_the_machines_clock_never_makes_a_live_order_absent(servers, scaled, db, clock_shift, capfd, name):
    """The machine's clock steps an hour forward while an order of unknown
    outcome waits for its venue to list it: the order stays open, and the
    venue's clock, now an hour behind ours, is named in one WARN however
    many replies say so."""
    setup = Setup(name, servers)
    e = setup.engine(db_path=db)
    oid = place_unknown(setup, e)
    queued(setup)
    clock_shift(wall=3600.0)
    capfd.readouterr()
    since = time.monotonic()
    for _ in range(2):
        poll_after_settle(e)
    assert [(o.id, o.status) for o in e.open_orders()] == [(oid, OrderStatus.New)]
    assert latest(db, oid)[0][0] == "new"
    [line] = clock_warnings(capfd.readouterr().out, name)
    assert_offset(line, -3601, -3600, since)


@pytest.mark.parametrize("name", ["kalshi", "coinbase", "robinhood"])
def test_no_order_is_closed_as_never_placed_while_the_venue_clock_is_beyond_the_allowance(servers, scaled, db,
                                                                                        clock_shift, capfd, name):
    """The venue's clock is 400 s behind ours: its listing cannot be read
    against our times, so an earlier run's order of unknown outcome it does
    not list stays open however long ago it was first asked about. Once the
    venue's clock is back within the allowance, the next check closes it as
    never placed."""
    setup = Setup(name, servers)
    oid = left_unknown(setup, db)
    setup.server.orders.clear()
    servers.clock_offset = -400.0
    e = setup.engine(db_path=db)
    capfd.readouterr()
    since = time.monotonic()
    poll_after_settle(e)
    clock_shift(mono=3600.0)  # its placement can no longer be taken
    poll_after_settle(e)
    assert [o.id for o in e.open_orders()] == [oid] and latest(db, oid)[0][0] == "new"
    out = capfd.readouterr().out
    [line] = clock_warnings(out, name)
    assert_offset(line, -400, -399, since)
    assert "the venue's clock is -" in out and "beyond the 300 s allowed" in out
    servers.clock_offset = 0.0
    e.poll_fills()  # its replies read the venue's clock again
    poll_after_settle(e)
    assert e.open_orders() == []
    [(status, reason)] = latest(db, oid)
    assert status == "rejected" and reason.startswith(f"never reached the venue: {name}")


@pytest.mark.parametrize("name", ["kalshi", "coinbase", "robinhood"])
def test_an_order_sent_while_the_venue_clock_was_far_behind_is_found_once_it_is_set_right(servers, scaled, db,
                                                                                          clock_shift, name):
    """The venue's clock is 400 s behind ours when an order is sent (the
    WARN is given), and the answer is lost; the venue stamps the order by
    its clock. Once its clock is set right, the look-up by client id still
    reaches back that far: the order is found and keyed, never closed as
    never placed."""
    setup = Setup(name, servers)
    e = setup.engine(db_path=db)
    servers.clock_offset = -400.0
    e.poll_fills()
    oid = place_unknown(setup, e)
    [placed] = setup.server.orders.values()
    if name == "robinhood":
        placed["created_at"] = robinhood_iso(robinhood_secs(placed["created_at"]) - 400.0)
    else:
        placed["created"] -= 400.0
    servers.clock_offset = 0.0
    e.poll_fills()
    clock_shift(mono=3600.0)  # its placement can no longer be taken
    poll_after_settle(e)
    [o] = e.open_orders()
    assert (o.id, o.status) == (venue_id(setup, placed), OrderStatus.Submitted)
    assert latest(db, o.id) == [("submitted", f"found at the venue by its client order id {oid}")]


def test_the_never_placed_bound_counts_the_last_attempts_time_out(servers, db, clock_shift):
    """Unscaled, a placement's last attempt may run to its time-out (30 s)
    and then wait in the venue's queue (60 s): a look-up that finds nothing
    75 s after it proves nothing, one 95 s after it closes the order as
    never placed."""
    setup = Setup("kalshi", servers)
    e = setup.engine(db_path=db)
    oid = place_unknown(setup, e)
    queued(setup)
    for after, still_open in [(75.0, True), (95.0, False)]:
        clock_shift(wall=after, mono=after)
        servers.clock_offset = after  # a pause: the venue's clock went on too
        e.poll_fills()
        assert [o.id for o in e.open_orders()] == ([oid] if still_open else [])
    [(status, reason)] = latest(db, oid)
    assert status == "rejected" and reason.startswith("never reached the venue: kalshi")


WEEKDAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def rfc850(secs):
    t = time.gmtime(secs)
    return (f"{WEEKDAYS[t.tm_wday]}, {t.tm_mday:02d}-{MONTHS[t.tm_mon - 1]}-{t.tm_year % 100:02d} "
            f"{t.tm_hour:02d}:{t.tm_min:02d}:{t.tm_sec:02d} GMT")


@pytest.mark.parametrize("form, age, warned", [
    (rfc850, None, True),
    (lambda secs: time.asctime(time.gmtime(secs)), None, True),
    (lambda secs: email.utils.formatdate(secs, usegmt=True), "400", False),  # a cache's reply, made 400 s ago
])
def test_the_venue_clock_is_read_from_every_date_form(servers, scaled, capfd, form, age, warned):
    """Every reply's `Date` is 400 s behind ours, in the form given: the
    venue's clock is beyond the allowance (one WARN), unless the reply says
    it is that old (`Age`)."""
    setup = Setup("kalshi", servers)
    e = setup.engine()
    servers.date_text, servers.clock_offset = form, -400.0
    if age:
        servers.reply_headers = {"Age": age}
    capfd.readouterr()
    since = time.monotonic()
    e.poll_fills()
    lines = clock_warnings(capfd.readouterr().out, "kalshi")
    assert len(lines) == warned
    for line in lines:
        assert_offset(line, -400, -399, since)


# venue, time in force, what the placement of 10 executes at once (the
# rest canceled): fill-or-kill orders matched whole, fill-and-kill orders in
# part
MATCHED_AT_ONCE = [
    ("polymarket", TimeInForce.FOK, 10),
    ("polymarket", TimeInForce.FAK, 4),
    ("kalshi", TimeInForce.FAK, 4),
    ("hyperliquid", TimeInForce.FAK, 4),
    ("alpaca", TimeInForce.FAK, 4),
    ("ibkr", TimeInForce.FAK, 4),
]


@pytest.mark.parametrize("name, tif, match", MATCHED_AT_ONCE)
def test_an_immediate_order_matched_at_placement_keeps_its_fill_with_the_venue_clock_behind(servers, scaled, db,
                                                                                             monkeypatch, name, tif,
                                                                                             match):
    """The venue's clock is 120 s behind ours: an immediate order matched at
    its placement in the run's first minute is stamped before the engine
    was made. The venue ended the order with its answer, yet its fill is
    the engine's own: booked, and the order closes with it."""
    v = Venue(name, servers)
    v.server.match = match
    attr = "execute" if name == "ibkr" else "fill"
    made = getattr(v.server, attr)

    def stamped_behind(*args, **kw):
        t = time.time() - 120.0
        return made(*args, **kw, **({"ms": int(t * 1000)} if name == "hyperliquid" else {"ts": t}))
    monkeypatch.setattr(v.server, attr, stamped_behind)
    e, vid = placed(v, db, tif)
    for _ in range(2):
        e.poll_fills()
    assert held(e) == match and e.open_orders() == []
    assert last_row(db, vid)[1] == match


def test_robinhood_books_an_order_of_unknown_outcome_the_check_finds_filled_with_its_clock_behind(servers, scaled,
                                                                                                  db):
    """Robinhood's clock is 120 s behind ours: the check after a poll finds
    an order of unknown outcome filled, its fill stamped before the order
    was made on our clock. The order is keyed to the venue's id and stays
    open until the next poll reads its fill back and books it; it closes
    filled, and a later run books nothing more."""
    setup = Setup("robinhood", servers)
    e = setup.engine(db_path=db)
    oid = place_unknown(setup, e)
    setup.server.hide_ids = False
    [o] = setup.server.orders.values()
    vid = o["id"]
    setup.server.fill(vid, ts=time.time() - 120.0)
    poll_after_settle(e)
    assert latest(db, vid) == [("submitted", f"found at the venue by its client order id {oid}")]
    e.poll_fills()
    assert [p.size for p in e.positions()] == [1.0] and e.open_orders() == []
    assert rows(db, "SELECT status, filled_size FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                vid) == [("filled", 1.0)]
    del e
    gc.collect()
    again = setup.engine(db_path=db)
    again.recover_state()
    again.poll_fills()
    assert [p.size for p in again.positions()] == [1.0]
    assert rows(db, "SELECT order_id, size FROM fills") == [(vid, 1.0)]


def test_alpaca_keeps_a_fill_made_while_no_engine_ran_through_a_run_killed_before_its_poll(servers, scaled, db):
    """Alpaca's clock is 190 s behind ours. A run places a buy that rests and
    is killed; the venue fills all of it while no engine runs. The next
    run's recovery looks the buy up and finds it filled: it keeps the order
    open (its fill not booked yet) and is killed before it polls. The run
    after that reads the fill back and books it once; the order closes
    filled."""
    v = Venue("alpaca", servers)
    first = v.engine(db)
    first.recover_state()
    vid = place(v, first)
    with cancels_refused(servers):
        del first
        gc.collect()
    v.fill(vid, v.order.size, ts=time.time() - 190.0)
    for run in range(2):
        e = v.engine(db)
        e.recover_state()
        if run == 0:
            # Found filled: open until its fill is booked; killed before a poll.
            assert [o.id for o in e.open_orders()] == [vid]
            assert last_row(db, vid)[0] == "submitted"
            with cancels_refused(servers):
                del e
                gc.collect()
    e.poll_fills()
    assert held(e) == v.order.size and e.open_orders() == []
    assert last_row(db, vid)[:2] == ("filled", v.order.size)
    assert rows(db, "SELECT order_id, size FROM fills") == [(vid, v.order.size)]


@pytest.mark.parametrize("name", ["kalshi", "coinbase", "alpaca", "hyperliquid", "robinhood"])
def test_a_refused_cancel_of_an_order_found_filled_leaves_it_to_its_fills(servers, scaled, db, name):
    """The venue filled the order (its clock 120 s behind ours) before the
    engine polled; its cancel is refused and the venue's look-up says
    filled. The cancel is settled so (it raises nothing), but the order
    stays open, in the engine and the journal, until the next poll books its
    fill and closes it filled."""
    v = Venue(name, servers)
    e = v.engine(db)
    vid = place(v, e)
    size = v.order.size
    v.fill(vid, size, ts=time.time() - 120.0)
    assert e.cancel_order(vid) is None
    assert [o.id for o in e.open_orders()] == [vid] and last_row(db, vid)[0] == "submitted"
    e.poll_fills()
    assert held(e) == size and e.open_orders() == []
    assert last_row(db, vid)[:2] == ("filled", size)


# Not IBKR, which reads a week of executions, nor Robinhood, which reports
# an order's fill only once the order is finished (no part read first).
@pytest.mark.parametrize("name", ["polymarket", "kalshi", "hyperliquid", "alpaca", "coinbase", "limitless"])
@pytest.mark.parametrize("step", [100.0, 250.0])
def test_a_venue_clock_that_falls_behind_during_the_run_loses_no_fill(servers, scaled, db, name, step):
    """An order part-fills and is polled with the clocks agreeing; the
    venue's clock then steps back (within the allowance) and the rest fills,
    stamped before the part read: the next polls book it, and the order
    closes filled."""
    v = Venue(name, servers)
    e, vid = placed(v, db)
    if v.part:
        v.fill(vid, v.part)
        e.poll_fills()
        assert held(e) == v.part
    servers.clock_offset = -step
    v.fill(vid, v.order.size - v.part, ts=time.time() - step)
    for _ in range(3):
        e.poll_fills()
    assert held(e) == v.order.size and e.open_orders() == []
    assert last_row(db, vid)[:2] == ("filled", v.order.size)


# Venues whose fill listings start from the newest stamp read (Alpaca's and
# Robinhood's follow the same watermark; IBKR reads a week of executions).
AHEAD_VENUES = ["kalshi", "hyperliquid", "coinbase", "polymarket", "limitless"]


@pytest.mark.parametrize("name", AHEAD_VENUES)
@pytest.mark.parametrize("ahead", [120.0, 284.0])
@pytest.mark.parametrize("after", [0.0, -100.0], ids=["in-step", "behind"])
def test_a_venue_clock_ahead_that_comes_back_loses_no_fill(servers, scaled, db, name, ahead, after):
    """The venue's clock is ahead of ours: an order fills, stamped by it, and
    is polled. A second order rests; the venue's clock comes back in step (or
    goes behind ours) and fills it, stamped before the first fill read: the
    next polls book it, and the order closes filled."""
    v = Venue(name, servers)
    servers.clock_offset = ahead
    e, first = placed(v, db)
    size = v.order.size
    v.fill(first, size, ts=time.time() + ahead)
    e.poll_fills()
    assert held(e) == size
    o = v.order
    vid = e.submit_order(OrderRequest(o.market_id, o.side, o.order_side, o.size, o.price, token_id=o.token_id))
    servers.clock_offset = after
    e.poll_fills()  # its replies show the venue's clock come back
    v.fill(vid, size, ts=time.time() + after)
    for _ in range(2):
        e.poll_fills()
    assert held(e) == 2 * size and e.open_orders() == []
    assert last_row(db, vid)[:2] == ("filled", size)


@pytest.mark.parametrize("name", ["kalshi", "hyperliquid", "polymarket"])
def test_a_read_mark_taken_with_the_venue_clock_ahead_misses_no_fill_made_once_it_came_back(servers, scaled, db,
                                                                                          clock_shift, name):
    """The venue's clock is 284 s ahead of ours when a fill is read (the
    read mark is journalled then). Its clock comes back in step, and an
    immediate order is matched at its placement; the engine ends before it
    polls. Five minutes later a new engine on the journal reads back from
    the read mark: the fill is booked once."""
    v = Venue(name, servers)
    servers.clock_offset = 284.0
    e, first = placed(v, db)
    v.fill(first, v.order.size, ts=time.time() + 284.0)
    e.poll_fills()
    servers.clock_offset = 0.0
    e.poll_fills()
    v.server.match = 4
    o = v.order
    e.submit_order(OrderRequest(o.market_id, o.side, o.order_side, o.size, o.price, token_id=o.token_id,
                                time_in_force=TimeInForce.FAK))
    del e
    gc.collect()
    clock_shift(wall=300.0, mono=300.0)
    servers.clock_offset = 300.0  # a pause: the venue's clock went on too
    again = v.engine(db)
    again.recover_state()
    for _ in range(2):
        again.poll_fills()
    assert held(again) == v.order.size + 4
    assert sorted(size for (size,) in rows(db, "SELECT size FROM fills")) == [4.0, v.order.size]


@pytest.mark.parametrize("name, stamp", [
    ("polymarket", "1969"),
    ("ibkr", "1969"),
    ("limitless", "1969"),
    ("coinbase", "1969"),
    ("polymarket", "late"),  # listed late, stamped 120 s before the newest fill read
])
def test_a_fill_of_the_engines_own_order_is_booked_whatever_its_stamp(servers, scaled, db, name, stamp):
    """A fill of the engine's own order stamped before the listing starts is
    never taken for the account's history: one stamped 5 s before 1970 is
    booked with its time unknown (0), as a time that cannot be read, and one
    the venue lists late with its own stamp; the order closes filled."""
    v = Venue(name, servers)
    e, vid = placed(v, db)
    size = v.order.size
    ts = -5.0
    if stamp == "late":
        o = v.order
        first = e.submit_order(OrderRequest(o.market_id, o.side, o.order_side, o.size, o.price, token_id=o.token_id))
        v.fill(first, size)
        e.poll_fills()
        ts = time.time() - 120.0
    v.fill(vid, size, ts=ts)
    for _ in range(2):
        e.poll_fills()
    assert e.open_orders() == [] and last_row(db, vid)[:2] == ("filled", size)
    [(booked,)] = rows(db, "SELECT timestamp FROM fills WHERE order_id = ?", vid)
    assert booked == (0.0 if stamp == "1969" else int(ts))


@pytest.mark.parametrize("path", ["poll", "restart"])
@pytest.mark.parametrize("behind", [30.0, 250.0])
def test_limitless_books_the_fill_of_an_order_of_unknown_outcome_with_its_clock_behind(servers, scaled, db, path,
                                                                                       behind):
    """Limitless's clock is behind ours; a buy's placement answer is lost
    early in the run, and the venue fills it, stamped before the engine was
    made. The venue's id of the order is never learnt, yet the fill is
    booked once: by the run's polls, or (the run ended before it polled) by
    a new engine on the journal."""
    setup = Setup("limitless", servers)
    servers.clock_offset = -behind
    size = setup.order.size
    if path == "poll":
        e = setup.engine(db_path=db)
        e.recover_state()
        place_unknown(setup, e)
    else:
        left_unknown(setup, db)
        servers.clock_offset = -behind  # the servers were cleared
    [o] = setup.server.orders.values()
    setup.server.fill(o["id"], size, ts=time.time() - behind)
    if path == "poll":
        for _ in range(2):
            e.poll_fills()
        assert held(e) == size
        del e
        gc.collect()
    again = setup.engine(db_path=db)
    again.recover_state()
    for _ in range(2):
        again.poll_fills()
    assert held(again) == size
    assert rows(db, "SELECT order_id, size FROM fills") == [(o["id"], size)]


# A stamp past the year 9999 as each venue writes it (not Robinhood, which
# reports an order's fill only once the order is finished).
PAST_9999 = {
    "kalshi": lambda v, vid, n: v.server.fill(vid, n, created_time=253402300801),
    "polymarket": lambda v, vid, n: v.fill(vid, n, ts=1e12),
    "hyperliquid": lambda v, vid, n: v.server.fill(int(vid), n, ms=253402300800001),
    "ibkr": lambda v, vid, n: v.server.execute(vid, n, ts=253402300801),
    "alpaca": lambda v, vid, n: v.server.fill(vid, n, transaction_time="10000-01-01T00:00:00Z"),
    "coinbase": lambda v, vid, n: v.server.fill(vid, n, trade_time="10000-01-01T00:00:00Z"),
    "limitless": lambda v, vid, n: v.server.fill(vid, n, matchTime="10000-01-01T00:00:00Z"),
}


@pytest.mark.parametrize("name", sorted(PAST_9999))
def test_a_fill_stamped_past_the_year_9999_stops_no_later_fill(servers, scaled, db, name):
    """A part of the engine's order fills stamped past the year 9999 (a
    broken stamp), then the rest fills as usual: both are booked (the first
    with its time unknown, 0, as a time that cannot be read), the order
    closes filled, sync_positions() reads the venue whole, and a new engine
    on the journal books nothing more."""
    v = Venue(name, servers)
    e, vid = placed(v, db)
    size = v.order.size
    PAST_9999[name](v, vid, v.part)
    e.poll_fills()
    v.fill(vid, size - v.part)
    e.poll_fills()
    assert held(e) == size and e.open_orders() == []
    assert last_row(db, vid)[:2] == ("filled", size)
    assert [t for (t,) in rows(db, "SELECT timestamp FROM fills ORDER BY timestamp")][0] == 0.0
    venue_holds(name, v.server, v.order.market_id, size)
    assert e.sync_positions() == 1 and held(e) == size
    del e
    gc.collect()
    again = v.engine(db)
    again.recover_state()
    again.poll_fills()
    assert held(again) == size
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(2,)]


# Venues that list fills newest first and stop at a page holding a fill
# reported before, with a stamp past the year 9999 as each writes it.
@pytest.mark.parametrize("name, stamp", [("kalshi", {"created_time": 253402300801}),
                                         ("coinbase", {"trade_time": "10000-01-01T00:00:00Z"})])
def test_a_fill_without_a_time_listed_first_hides_no_later_page(servers, scaled, db, name, stamp):
    """A fill stamped past the year 9999 is booked with its time unknown; the
    venue lists it first ever after (the newest stamp). It tells nothing of
    where earlier polls read to: three later fills, over two pages, are all
    booked."""
    v = Venue(name, servers)
    e, vid = placed(v, db)
    bad = v.server.fill(vid, 1.0, **stamp)
    e.poll_fills()
    for _ in range(3):
        v.fill(vid, 1.0)
    v.server.fills.remove(bad)
    v.server.fills.insert(0, bad)
    e.poll_fills()
    assert held(e) == 4.0
    assert [t for (t,) in rows(db, "SELECT timestamp FROM fills ORDER BY timestamp")][0] == 0.0
