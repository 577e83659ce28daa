"""An order the engine lists open is open at the venue, where the venue can
be asked (Kalshi, Alpaca, Coinbase, Robinhood, Hyperliquid), on the
loopback servers.

- recover_state asks about every order it takes back: one the venue closed
  while no engine ran is closed, journalled so, and its fills made before
  are booked once;
- a cancel or an amendment the venue refuses because the order is no
  longer working asks the venue and takes the state it reports (a live
  order stays open);
- a cancel of an order the journal shows open that was not taken back yet,
  and an account-wide cancel before the recovery, journal their result.

The races of cancels with the recovery and the orders of unknown outcome
are in test_unknown_outcome_orders.py.
"""

import contextlib
import gc
import json
import re
import time

import pytest

from helpers import req, rows
from loopback_venues import Venue
from servers.loopback import Reply

pytestmark = pytest.mark.usefixtures("release_engines")

ASKABLE = ["kalshi", "alpaca", "coinbase", "robinhood", "hyperliquid"]
# The venues' allowance for their clock against ours: a fill stamped further
# before a client's construction is history to it.
SKEW = 5.0


def cancels(r):
    """Every request that cancels an order at one of the venues."""
    p = r["path"]
    if p == "/exchange":
        return json.loads(r["body"])["action"]["type"] in ("cancel", "cancelByCloid")
    return r["method"] == "DELETE" or p.endswith("/cancel/") or p.endswith("/batch_cancel") or p == "/cancel-all"


def last_row(db, oid):
    return rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                oid)[0]


@contextlib.contextmanager
def cancels_refused(servers):
    """Every cancel is refused (400) inside the block: an engine released
    there leaves its orders as a killed run does."""
    down = [True]
    servers.intercept(lambda r: down[0] and cancels(r), Reply(400, '{"error":"refused for the test"}'))
    try:
        yield
    finally:
        down[0] = False


def place(v, e, price_factor=1.0):
    o = v.order
    return e.submit_order(req(o.market_id, size=o.size, price=o.price * price_factor, side=o.side,
                              token_id=o.token_id))


def test_recovery_takes_back_closed_the_orders_the_venue_closed(servers, scaled, tmp_path):
    """Each venue: a run ends with orders A and B live; while no engine runs
    the venue part-fills A (all but Robinhood) and cancels it, stamped before
    the next engine's clock allowance. The next recover_state lists only B;
    A's last row is closed with the venue's answer, its part fill is booked
    once, and a later run takes nothing more back."""
    vs = {n: Venue(n, servers) for n in ASKABLE}
    dbs = {n: str(tmp_path / (n + ".db")) for n in ASKABLE}
    ids = {}
    for n, v in vs.items():
        e = v.engine(dbs[n])
        ids[n] = [place(v, e), place(v, e, 0.9)]
        with cancels_refused(servers):
            del e
            gc.collect()
    down = time.time()
    for n, v in vs.items():
        a = ids[n][0]
        if v.part:
            v.fill(a, v.part, ts=down)
        v.close(a)
    time.sleep(SKEW + 1.0)  # those fills are history to a client made now
    failed = {}
    for n, v in vs.items():
        try:
            a, b = ids[n]
            e = v.engine(dbs[n])
            e.recover_state()
            assert [o.id for o in e.open_orders()] == [b]
            status, reason = last_row(dbs[n], a)
            assert status == "canceled" and reason.startswith("closed at the venue: ") and a in reason
            e.poll_fills()
            e.poll_fills()
            assert sum(p.size for p in e.positions()) == pytest.approx(v.part)
            del e
            gc.collect()
            again = v.engine(dbs[n])
            again.recover_state()
            again.poll_fills()
            assert a not in [o.id for o in again.open_orders()]
            assert sum(p.size for p in again.positions()) == pytest.approx(v.part)
            assert rows(dbs[n], "SELECT COUNT(*) FROM fills") == [(1 if v.part else 0,)]
            del again
            gc.collect()
        except Exception as ex:  # noqa: BLE001 (every venue is checked, each failure named)
            failed[n] = "%s: %s" % (type(ex).__name__, (str(ex).splitlines() or [""])[0])
    assert failed == {}


@pytest.mark.parametrize("action", ["cancel", "amend"])
@pytest.mark.parametrize("name", ASKABLE)
def test_a_refused_cancel_takes_the_state_the_venue_reports(servers, scaled, db, name, action):
    """The venue canceled the order on its own; the engine still lists it.
    Its cancel (Kalshi 404, Alpaca 422, Hyperliquid's "never placed, already
    canceled, or filled", ...) or amendment is refused: the venue is asked,
    and the order is closed as it reports, in the engine and the journal."""
    v = Venue(name, servers)
    e = v.engine(db)
    a = place(v, e)
    v.close(a)
    if action == "cancel":
        assert e.cancel_order(a) is None
    else:
        with pytest.raises(Exception):
            e.amend_order(a, new_price=v.order.price * 0.9)
    assert e.open_orders() == []
    status, reason = last_row(db, a)
    assert status == "canceled" and reason.startswith("closed at the venue: ")


@pytest.mark.parametrize("name", ASKABLE)
def test_a_refused_cancel_of_a_live_order_leaves_it_open(servers, scaled, db, name):
    """The venue refuses the cancel but the look-up finds the order live:
    the refusal is raised and the order stays open."""
    v = Venue(name, servers)
    e = v.engine(db)
    a = place(v, e)
    with cancels_refused(servers), pytest.raises(Exception):
        e.cancel_order(a)
    assert [o.id for o in e.open_orders()] == [a] and v.live(a)
    assert last_row(db, a)[0] == "submitted"


def left_open_by_a_run(v, servers, db):
    """A run places an order and ends with its shutdown's cancels refused,
    so the journal keeps the order open; answers the next run's engine on
    the journal (not recovered) and the order's id."""
    e = v.engine(db)
    a = place(v, e)
    with cancels_refused(servers):
        del e
        gc.collect()
    return v.engine(db), a


@pytest.mark.parametrize("name", ["kalshi", "alpaca", "coinbase", "robinhood", "polymarket"])
def test_a_cancel_before_recovery_journals_its_result(servers, scaled, db, name):
    """A run's order is left open in the journal; the next run cancels it by
    id before recover_state: the venue cancels it, the journal says so, and
    the recovery does not take it back."""
    v = Venue(name, servers)
    e, a = left_open_by_a_run(v, servers, db)
    assert e.db_open_order_ids() == [a]
    assert e.cancel_order(a) is None
    assert not v.live(a)
    assert last_row(db, a) == ("canceled", "user requested")
    e.recover_state()
    assert e.open_orders() == [] and e.db_open_order_ids() == []


@pytest.mark.parametrize("how", ["cancel_all", "shutdown"])
@pytest.mark.parametrize("name", ["alpaca", "coinbase", "robinhood", "polymarket"])
def test_an_account_wide_cancel_before_recovery_journals_what_it_canceled(servers, scaled, db, name, how):
    """An engine that never ran recover_state cancels account-wide (its
    cancel_all, or its shutdown): the journal-open orders the venue reports
    canceled are closed in the journal, and a later recovery lists none."""
    v = Venue(name, servers)
    e, a = left_open_by_a_run(v, servers, db)
    if how == "cancel_all":
        e.cancel_all()
    del e
    gc.collect()
    assert not v.live(a)
    assert last_row(db, a)[0] == "canceled"
    again = v.engine(db)
    again.recover_state()
    assert again.open_orders() == [] and again.db_open_order_ids() == []


@pytest.mark.parametrize("name, how", [("kalshi", "cancel_all"), ("kalshi", "cancel_market"),
                                       ("hyperliquid", "cancel_all"), ("hyperliquid", "cancel_market"),
                                       ("alpaca", "cancel_market")])
def test_an_account_wide_cancel_before_recovery_names_the_orders_it_left(servers, scaled, db, capfd, name, how):
    """Kalshi's and Hyperliquid's cancel-all, and a cancel of a market, cover the orders their
    client tracks: before recover_state an earlier run's order the journal shows open is not
    reached. It stays open there and in the journal, and a WARN names it; the recovery then takes
    it back."""
    v = Venue(name, servers)
    e, a = left_open_by_a_run(v, servers, db)
    capfd.readouterr()
    assert (e.cancel_all() if how == "cancel_all" else e.cancel_market(v.order.market_id)) == 0
    log = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)
    [warned] = [line for line in log.splitlines() if f"WARN _quorvel::engine: {how} left orders open on exchange" in line]
    assert f"exchange={name} " in warned and a in warned and "count=1 " in warned
    assert v.live(a) and last_row(db, a)[0] == "submitted"
    e.recover_state()
    assert [o.id for o in e.open_orders()] == [a]


@pytest.mark.parametrize("how", ["cancel_market", "cancel_all", "shutdown"])
def test_limitless_cancels_before_recovery_close_the_orders_they_swept(servers, scaled, db, capfd, how):
    """Limitless cancels every order of the account in a market at once (its
    cancel-all and the shutdown's, each market of an order it holds):
    before recover_state an earlier run's order there is cancelled at the
    venue, journalled canceled and named in no WARN; a recovery does not
    take it back."""
    v = Venue("limitless", servers)
    e, a = left_open_by_a_run(v, servers, db)
    b = place(v, e, 0.9)
    capfd.readouterr()
    if how == "cancel_market":
        assert e.cancel_market(v.order.market_id) == 2
    elif how == "cancel_all":
        assert e.cancel_all() == 2
    else:
        del e
        gc.collect()
        e = v.engine(db)
    assert "left orders open" not in capfd.readouterr().out
    assert not v.live(a) and not v.live(b)
    assert last_row(db, a)[0] == "canceled" and last_row(db, b)[0] == "canceled"
    e.recover_state()
    assert e.open_orders() == [] and e.db_open_order_ids() == []


@pytest.mark.parametrize("name", ["kalshi", "coinbase", "robinhood"])
def test_recovery_asks_about_each_order_in_one_request(servers, scaled, db, name):
    """The orders recover_state takes back are looked up by the venue's id:
    one request each, however many other orders the market holds (here 30,
    listed two to a page, that a listing since the order was made would
    walk through)."""
    v = Venue(name, servers)
    others = v.engine(None)
    for oid in [place(v, others, 0.8) for _ in range(30)]:
        others.cancel_order(oid)  # still listed among the market's orders
    del others
    gc.collect()
    e = v.engine(db)
    ids = [place(v, e), place(v, e, 0.9)]
    with cancels_refused(servers):
        del e
        gc.collect()
    v.server.page_size = 2
    e = v.engine(db)
    mark = len(servers.requests)
    e.recover_state()
    asked = servers.requests[mark:]
    assert len(asked) == 2 and all(r["method"] == "GET" for r in asked)
    assert sorted(o.id for o in e.open_orders()) == sorted(ids)


@pytest.mark.parametrize("name, size, fills", [
    ("coinbase", 10.0, [10.0]),
    ("limitless", 10.0, [4.0, 6.0]),
    ("alpaca", 1.0, [0.7, 0.2, 0.1]),  # booked as 0.9999999999999999
])
def test_an_amendment_of_a_filled_order_says_it_is_filled(servers, scaled, db, name, size, fills):
    """A poll has just booked the order's last fill: amending it is refused
    as filled, and nothing is sent."""
    v = Venue(name, servers)
    e = v.engine(db)
    vid = e.submit_order(req(v.order.market_id, size=size, price=v.order.price, side=v.order.side,
                             token_id=v.order.token_id))
    for part in fills:
        v.fill(vid, part)
    e.poll_fills()
    sent = len(servers.requests)
    with pytest.raises(RuntimeError) as info:
        e.amend_order(vid, new_price=v.order.price * 0.9)
    assert re.fullmatch(rf"order error: cannot amend order {vid}: it is filled \([0-9.]+ of {size:g}\); "
                        r"nothing was sent", str(info.value)), str(info.value)
    assert len(servers.requests) == sent
