"""Orders the venue ended on its own, on the network venues whose loopback
server can show it: the unfilled rest of an immediate order its placement
answer gives as final, and a resting order the venue canceled or expired
later, learnt beside a fill poll. Each is closed in the engine and the
journal in the venue's state, its fills booked once, and no longer listed
open; nothing is closed on a failed or cut-short answer."""

import json
import time

import _quorvel_testkit as testkit
import pytest

from _quorvel import OrderRequest, TimeInForce
from helpers import SLOWDOWN, rows
from loopback_venues import Venue
from servers.alpaca import ORDERS as ALPACA_ORDERS
from servers.kalshi import PREFIX as KALSHI
from servers.loopback import Reply

pytestmark = pytest.mark.usefixtures("release_engines")

# The open-order check asks only orders acknowledged at least its settle
# time ago: 10 s, scaled here to 0.1 s.
SCALE = 0.01


@pytest.fixture
def scaled():
    testkit.time_scale(SCALE * SLOWDOWN)
    yield
    testkit.time_scale(1.0)


def placed(v, db, tif=TimeInForce.GTC):
    e = v.engine(db)
    o = v.order
    vid = e.submit_order(OrderRequest(o.market_id, o.side, o.order_side, o.size, o.price, token_id=o.token_id,
                                      time_in_force=tif))
    return e, vid


def last_row(db, vid):
    [row] = rows(db, "SELECT status, filled_size, status_reason FROM order_events WHERE order_id = ? "
                     "ORDER BY id DESC LIMIT 1", vid)
    return row


def held(e):
    return sum(p.size for p in e.positions())


def settled():
    """Past the check's settle time for every order placed before."""
    time.sleep(3 * 10 * SCALE * SLOWDOWN)


# venue, time in force, size executed at placement (the order's size is 10)
IMMEDIATE = [
    ("kalshi", TimeInForce.FAK, 4),
    ("kalshi", TimeInForce.FOK, 4),
    ("hyperliquid", TimeInForce.FAK, 4),
    ("alpaca", TimeInForce.FAK, 4),
    ("alpaca", TimeInForce.FOK, 4),
]


@pytest.mark.parametrize("name,tif,match", IMMEDIATE)
def test_an_immediate_orders_rest_closes_at_placement(servers, scaled, tmp_path, name, tif, match):
    v = Venue(name, servers)
    v.server.match = match
    db = str(tmp_path / "j.db")
    e, vid = placed(v, db, tif)
    filled = 0.0 if tif == TimeInForce.FOK else float(match)
    # Closed at once, before any poll, with the venue's answer.
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    status, _, reason = last_row(db, vid)
    assert status == "canceled" and reason.startswith("closed at the venue: " + name) and "at placement" in reason
    # What filled is booked by the polls, once.
    for _ in range(2):
        e.poll_fills()
    assert held(e) == filled
    assert last_row(db, vid)[:2] == ("canceled", filled)
    settled()
    e.poll_fills()
    assert held(e) == filled and e.open_orders() == []


# venue, the state the venue's record takes
ENDED = [("kalshi", "canceled"), ("hyperliquid", "canceled"), ("alpaca", "canceled"), ("alpaca", "expired")]


def end_at_venue(v, vid, state):
    o = v.server.orders[int(vid) if v.name == "hyperliquid" else vid]
    o["status"] = state


def poll_until_closed(e, vid):
    deadline = time.monotonic() + 10 * SLOWDOWN
    while any(o.id == vid for o in e.open_orders()):
        assert time.monotonic() < deadline, "order %s still open" % vid
        e.poll_fills()
        time.sleep(0.02)


@pytest.mark.parametrize("name,state", ENDED)
def test_a_resting_order_the_venue_ended_closes_after_its_fills(servers, scaled, tmp_path, name, state):
    v = Venue(name, servers)
    db = str(tmp_path / "j.db")
    e, vid = placed(v, db)
    v.fill(vid, 2.0)
    end_at_venue(v, vid, state)
    poll_until_closed(e, vid)
    assert held(e) == 2.0 and e.db_open_order_ids() == []
    status, filled, reason = last_row(db, vid)
    assert (status, filled) == ("canceled", 2.0)
    assert reason.startswith("closed at the venue: " + name) and vid in reason and state in reason
    e.poll_fills()
    assert held(e) == 2.0
    # A later fill of the closed order is still booked, once.
    v.fill(vid, 1.0)
    for _ in range(2):
        e.poll_fills()
    assert held(e) == 3.0 and last_row(db, vid)[:2] == ("canceled", 3.0)


def answer_503(servers, path, handler, method="GET"):
    """The venue's `path` fails with 503 for `method`; other requests are served."""
    servers.script(path, lambda r: Reply(503, "busy") if r["method"] == method else handler(r))


def kalshi_cut(servers, v):
    """The resting list's first page names another order and points on; the next page fails."""
    pages = iter([Reply(200, json.dumps({"orders": [{"order_id": "ord-elsewhere", "status": "resting"}],
                                         "cursor": "1"}))])
    servers.script(KALSHI + "/portfolio/orders",
                   lambda r: next(pages, Reply(503, "busy")) if r["method"] == "GET" else v.server._handle(r))


def alpaca_cut(servers, v):
    """A list as long as its limit, without the order: it may be cut short."""
    full = [{"id": "other-%d" % i, "status": "accepted"} for i in range(500)]
    servers.script(ALPACA_ORDERS, lambda r: Reply(200, json.dumps(full)) if r["method"] == "GET"
                   else v.server._handle(r))


def failing(name, how):
    """How the venue's answers fail, as a function of (servers, venue, venue id)."""
    if name == "kalshi":
        return {
            "listing": lambda s, v, vid: answer_503(s, KALSHI + "/portfolio/orders", v.server._handle),
            "look-up": lambda s, v, vid: answer_503(s, KALSHI + "/portfolio/orders/" + vid, v.server._handle),
            "cut": lambda s, v, vid: kalshi_cut(s, v),
        }[how]
    if name == "alpaca":
        return {
            "listing": lambda s, v, vid: answer_503(s, ALPACA_ORDERS, v.server._handle),
            "look-up": lambda s, v, vid: answer_503(s, ALPACA_ORDERS + "/" + vid, v.server._handle),
            "cut": lambda s, v, vid: alpaca_cut(s, v),
        }[how]
    kind = {"listing": "openOrders", "look-up": "orderStatus"}[how]
    return lambda s, v, vid: v.server.info_replies.update({kind: Reply(503, "busy")})


@pytest.mark.parametrize("name,how", [
    ("kalshi", "listing"), ("kalshi", "look-up"), ("kalshi", "cut"),
    ("alpaca", "listing"), ("alpaca", "look-up"), ("alpaca", "cut"),
    ("hyperliquid", "listing"), ("hyperliquid", "look-up"),
])
def test_nothing_closes_on_a_failed_or_cut_short_answer(servers, scaled, tmp_path, name, how):
    v = Venue(name, servers)
    db = str(tmp_path / "j.db")
    e, vid = placed(v, db)
    end_at_venue(v, vid, "canceled")
    failing(name, how)(servers, v, vid)
    settled()
    before = len(servers.requests)
    for _ in range(2):
        e.poll_fills()
    assert len(servers.requests) > before + 2  # the polls and the check ran
    assert [o.id for o in e.open_orders()] == [vid] and e.db_open_order_ids() == [vid]
    # Once the venue answers whole, the order closes.
    if name == "hyperliquid":
        v.server.info_replies.clear()
    else:
        servers.script(KALSHI + "/portfolio/orders" if name == "kalshi" else ALPACA_ORDERS, v.server._handle)
        servers.script(KALSHI + "/portfolio/orders/" + vid if name == "kalshi" else ALPACA_ORDERS + "/" + vid,
                       v.server._handle)
    poll_until_closed(e, vid)
    assert last_row(db, vid)[0] == "canceled"
