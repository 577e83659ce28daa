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
from servers.coinbase import PREFIX as COINBASE
from servers.ibkr import PREFIX as IBKR
from servers.kalshi import PREFIX as KALSHI
from servers.loopback import Reply
from servers.robinhood import iso

pytestmark = pytest.mark.usefixtures("release_engines")

# The open-order check asks only orders acknowledged at least its settle
# time ago: 10 s, scaled here to 0.5 s (request time-outs to 1.5 s).
SCALE = 0.05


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
    """Past the check's settle time (and its once-per-10-s throttle, both scaled) for every order
    placed and every check run before: both count on the same clock from before the sleep."""
    time.sleep(1.5 * 10 * SCALE * SLOWDOWN)


# venue, time in force, size executed at placement (the order's size is
# 10), whether the placement answer gives the final state (Coinbase's does
# not: the open-order check finds it), the state the order ends in
IMMEDIATE = [
    ("kalshi", TimeInForce.FAK, 4, True, "canceled"),
    ("kalshi", TimeInForce.FOK, 4, True, "canceled"),
    ("hyperliquid", TimeInForce.FAK, 4, True, "canceled"),
    ("alpaca", TimeInForce.FAK, 4, True, "canceled"),
    ("alpaca", TimeInForce.FOK, 4, True, "canceled"),
    ("coinbase", TimeInForce.FOK, 4, False, "canceled"),
    ("polymarket", TimeInForce.FAK, 4, True, "canceled"),
    ("polymarket", TimeInForce.FOK, 4, True, "rejected"),
    ("ibkr", TimeInForce.FAK, 4, True, "canceled"),
    ("limitless", TimeInForce.FOK, 4, True, "canceled"),
]


def poll_until_closed(e, vid):
    deadline = time.monotonic() + 10 * SLOWDOWN
    while any(o.id == vid for o in e.open_orders()):
        assert time.monotonic() < deadline, "order %s still open" % vid
        e.poll_fills()
        time.sleep(0.02)


@pytest.mark.parametrize("name,tif,match,at_once,end", IMMEDIATE)
def test_an_immediate_orders_rest_is_closed(servers, scaled, tmp_path, name, tif, match, at_once, end):
    v = Venue(name, servers)
    v.server.match = match
    db = str(tmp_path / "j.db")
    e, vid = placed(v, db, tif)
    filled = 0.0 if tif == TimeInForce.FOK else float(match)
    if at_once:
        # Closed before any poll, with the venue's answer.
        assert e.open_orders() == [] and e.db_open_order_ids() == []
        assert "at placement" in last_row(db, vid)[2]
    poll_until_closed(e, vid)
    assert e.db_open_order_ids() == []
    status, _, reason = last_row(db, vid)
    assert status == end and reason.startswith("closed at the venue: " + name) and vid in reason
    # What filled is booked by the polls, once.
    for _ in range(2):
        e.poll_fills()
    assert held(e) == filled and last_row(db, vid)[:2] == (end, filled)
    settled()
    e.poll_fills()
    assert held(e) == filled and e.open_orders() == []


# venue, the state the venue's record takes, what filled before
ENDED = [("kalshi", "canceled", 2.0), ("hyperliquid", "canceled", 2.0), ("alpaca", "canceled", 2.0),
         ("alpaca", "expired", 2.0), ("coinbase", "CANCELLED", 2.0), ("coinbase", "EXPIRED", 2.0),
         ("polymarket", "canceled", 2.0), ("ibkr", "Cancelled", 2.0), ("ibkr", "Inactive", 2.0),
         ("robinhood", "canceled", 0.0)]


def end_at_venue(v, vid, state):
    o = v.server.orders[int(vid) if v.name == "hyperliquid" else vid]
    if v.name == "robinhood":
        o.update(state=state, updated_at=iso(time.time()))
    else:
        o["status"] = state


@pytest.mark.parametrize("name,state,part", ENDED)
def test_a_resting_order_the_venue_ended_closes_after_its_fills(servers, scaled, tmp_path, name, state, part):
    v = Venue(name, servers)
    db = str(tmp_path / "j.db")
    e, vid = placed(v, db)
    if part:
        v.fill(vid, part)
    end_at_venue(v, vid, state)
    poll_until_closed(e, vid)
    assert held(e) == part and e.db_open_order_ids() == []
    status, filled, reason = last_row(db, vid)
    assert (status, filled) == ("canceled", part)
    assert reason.startswith("closed at the venue: " + name) and vid in reason and state.lower() in reason.lower()
    e.poll_fills()
    assert held(e) == part
    if name == "robinhood":
        return  # the venue reports an order's fill once it is finished
    # A later fill of the closed order is still booked, once.
    v.fill(vid, 1.0)
    for _ in range(2):
        e.poll_fills()
    assert held(e) == part + 1 and last_row(db, vid)[:2] == ("canceled", part + 1)


# Per venue: the path of its open-order listing and of one order's look-up.
PATHS = {
    "kalshi": (KALSHI + "/portfolio/orders", KALSHI + "/portfolio/orders/{vid}"),
    "alpaca": (ALPACA_ORDERS, ALPACA_ORDERS + "/{vid}"),
    "coinbase": (COINBASE + "/orders/historical/batch", COINBASE + "/orders/historical/{vid}"),
    "polymarket": ("/data/orders", "/data/order/{vid}"),
    "ibkr": (IBKR + "/iserver/account/orders", IBKR + "/iserver/account/order/status/{vid}"),
}


def cut_short(v):
    """A first page (or, for Alpaca, a list as long as its limit) naming
    other orders only, and a further page that fails."""
    other = [{"order_id": "ord-elsewhere", "id": "ord-elsewhere", "status": "resting"}]
    first = {
        "kalshi": {"orders": other, "cursor": "1"},
        "coinbase": {"orders": other, "has_next": True, "cursor": "1", "sequence": "0"},
        "alpaca": [dict(other[0], id="other-%d" % i) for i in range(500)],
        "polymarket": {"data": other, "next_cursor": "MQ=="},
        "ibkr": {"orders": [{"orderId": 1, "status": "Submitted"}], "snapshot": False},
    }[v.name]
    return [Reply(200, json.dumps(first)), Reply(503, "busy")]


def fail(servers, v, vid, how):
    """The venue's listing or look-up fails (or the listing is cut short);
    its other requests are served."""
    if v.name == "hyperliquid":
        v.server.info_replies[{"listing": "openOrders", "look-up": "orderStatus"}[how]] = Reply(503, "busy")
        return
    listing, lookup = PATHS[v.name]
    path = lookup.replace("{vid}", vid) if how == "look-up" else listing
    replies = iter(cut_short(v) if how == "cut" else [])
    servers.script(path, lambda r: next(replies, Reply(503, "busy")) if r["method"] == "GET"
                   else v.server._handle(r))


def heal(servers, v, vid):
    if v.name == "hyperliquid":
        v.server.info_replies.clear()
        return
    for path in PATHS[v.name]:
        servers.script(path.replace("{vid}", vid), v.server._handle)


@pytest.mark.parametrize("name,how", [(n, h) for n in ("kalshi", "alpaca", "coinbase", "polymarket", "ibkr")
                                      for h in ("listing", "look-up", "cut")]
                         + [("hyperliquid", "listing"), ("hyperliquid", "look-up")])
def test_nothing_closes_on_a_failed_or_cut_short_answer(servers, scaled, tmp_path, name, how):
    v = Venue(name, servers)
    db = str(tmp_path / "j.db")
    e, vid = placed(v, db)
    end_at_venue(v, vid, {"coinbase": "CANCELLED", "ibkr": "Cancelled"}.get(name, "canceled"))
    fail(servers, v, vid, how)
    settled()
    before = len(servers.requests)
    for _ in range(2):
        e.poll_fills()
    assert len(servers.requests) > before + 2  # the polls and the check ran
    assert [o.id for o in e.open_orders()] == [vid] and e.db_open_order_ids() == [vid]
    # Once the venue answers whole, the order closes.
    heal(servers, v, vid)
    poll_until_closed(e, vid)
    assert last_row(db, vid)[0] == "canceled"


@pytest.mark.parametrize("name", sorted(PATHS))
def test_an_order_is_not_asked_before_the_venue_can_list_it(servers, tmp_path, name):
    """A venue may list an order a moment after it acknowledged it: one
    younger than the settle time (10 s here, unscaled) that the listing
    lacks is not looked up, nor closed."""
    v = Venue(name, servers)
    db = str(tmp_path / "j.db")
    e, vid = placed(v, db)
    end_at_venue(v, vid, {"coinbase": "CANCELLED", "ibkr": "Cancelled"}.get(name, "canceled"))
    for _ in range(2):
        e.poll_fills()
    lookup = PATHS[name][1].replace("{vid}", vid)
    assert [r for r in servers.requests if r["path"] == lookup] == []
    assert [o.id for o in e.open_orders()] == [vid]


def test_the_check_runs_at_most_once_per_settle_time(servers, scaled, tmp_path):
    """However often the fills are polled, the open orders are listed at
    most once per settle time (0.5 s here)."""
    v = Venue("kalshi", servers)
    e, vid = placed(v, str(tmp_path / "j.db"))
    settled()
    listing = PATHS["kalshi"][0]
    start = time.monotonic()
    for _ in range(20):
        e.poll_fills()
    elapsed = time.monotonic() - start
    listed = [r for r in servers.requests if r["path"] == listing and r["method"] == "GET"]
    assert 1 <= len(listed) <= elapsed / (10 * SCALE * SLOWDOWN) + 1
    assert [o.id for o in e.open_orders()] == [vid]


@pytest.mark.parametrize("count, at", [(600, 450), (1201, 1100)], ids=["first page", "third page"])
def test_alpaca_reads_its_open_orders_page_by_page_past_its_limit(servers, scaled, tmp_path, capfd, count, at):
    """With 600 or 1,201 open orders (more than one or two listings of 500), the check reads every
    page and closes the order the venue cancelled (on the first page, or the third); while a page
    cannot be read, the check does not run and says so once at WARN."""
    from _quorvel import Engine, RiskConfig
    from loopback_venues import WIDE

    v = Venue("alpaca", servers)
    db = str(tmp_path / "j.db")
    many = RiskConfig(max_position_per_market=WIDE.max_position_per_market,
                      max_portfolio_notional=WIDE.max_portfolio_notional, max_order_size=WIDE.max_order_size,
                      dedup_window_ms=0, price_min=WIDE.price_min, price_max=WIDE.price_max,
                      rate_limit_sustained=1_000_000, rate_limit_burst=1_000_000)
    e = Engine(**v.kwargs, db_path=db, risk_config=many)
    o = v.order
    ids = [e.submit_order(OrderRequest(o.market_id, o.side, o.order_side, 1.0, o.price)) for _ in range(count)]
    vid = ids[at]
    end_at_venue(v, vid, "canceled")
    # The second page fails: nothing closes, one WARN says why.
    replies = iter([None, Reply(503, "busy")] * 2)

    def listing(r):
        reply = next(replies, None) if r["method"] == "GET" else None
        return reply or v.server._handle(r)

    servers.script(ALPACA_ORDERS, listing)
    settled()
    for _ in range(2):
        e.poll_fills()
        time.sleep(10 * SCALE * SLOWDOWN * 1.5)
    assert vid in {x.id for x in e.open_orders()}
    out = capfd.readouterr().out
    assert out.count("open order check did not run") == 1, out[-2000:]
    # Read whole, page by page: the order the venue cancelled closes.
    servers.script(ALPACA_ORDERS, v.server._handle)
    poll_until_closed(e, vid)
    assert last_row(db, vid)[0] == "canceled"
    assert len(e.open_orders()) == count - 1
    pages = [dict(r["query"]) for r in servers.requests if r["path"] == ALPACA_ORDERS and r["method"] == "GET"]
    assert pages[-1].get("after") and pages[-1]["direction"] == "asc"
