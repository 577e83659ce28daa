"""Sizes and prices as each venue takes them: an order goes out at the
venue's precision (no float noise, no digits the venue cannot carry), and the
order the engine records and journals is the order the venue received; a
size that rounds to nothing at the venue's precision is refused before
anything is sent."""

import gc
import json
import sqlite3
import time

import pytest

from _quorvel import OrderSide, OrderStatus, Side
from helpers import SLOWDOWN, req, rows
from loopback_venues import NAMES, Venue
from test_open_at_venue import cancels_refused

pytestmark = pytest.mark.usefixtures("release_engines")

NOISE = 0.1 + 0.2  # 0.30000000000000004
THIRD = 1 / 3

# Per venue: the size with noise and the one with excess decimals as sent
# (the order's amounts in millionths on Polymarket and Limitless, whole
# contracts on Kalshi), a limit price with excess decimals, and that price as
# sent. Kalshi takes whole contracts only (a size off a whole number by more
# than noise is refused, never rounded): its noisy size is 3 + noise.
TABLE = {
    "hyperliquid": (NOISE, "0.3", THIRD, "0.33333333", 100.123456789, "100.12345679"),
    "robinhood": (NOISE, "0.3", THIRD, "0.33333333", 10.000000001, "10.00000000"),
    "coinbase": (NOISE, "0.3", THIRD, "0.33333333", 10.001, "10.00"),
    "alpaca": (NOISE, "0.3", THIRD, "0.333333333", 10.0000000001, "10"),
    "ibkr": (NOISE, 0.3, THIRD, 0.33333333, 10.0000000001, 10.0),
    "polymarket": (NOISE, 300000, THIRD, 333333, 0.5, None),
    "limitless": (NOISE, 300000, THIRD, 333333, 0.5, None),
    "kalshi": (3 + 4e-16, 3, None, None, 0.50000000001, "0.5000"),
}


def placement(name, servers):
    """What the venue received of the last order placed: (size, price) as sent."""
    def body(r):
        try:
            return json.loads(r["body"])
        except ValueError:
            return None

    posts = [b for r in servers.requests if r["method"] == "POST" and (b := body(r)) is not None]
    for b in reversed(posts):
        if name == "hyperliquid" and b.get("action", {}).get("type") == "order":
            w = b["action"]["orders"][0]
            return w["s"], w["p"]
        if name in ("polymarket", "limitless") and "order" in b and "takerAmount" in b["order"]:
            return int(b["order"]["takerAmount"]), None  # a buy takes its shares
        if name == "kalshi" and "count" in b:
            return b["count"], b.get("yes_price_dollars")
        if name == "ibkr" and "orders" in b:
            return b["orders"][0]["quantity"], b["orders"][0].get("price")
        if name == "alpaca" and "qty" in b:
            return b["qty"], b.get("limit_price")
        if name == "coinbase" and "order_configuration" in b:
            conf = next(iter(b["order_configuration"].values()))
            return conf["base_size"], conf.get("limit_price")
        if name == "robinhood" and "quantity" in b:
            return b["quantity"], b.get("limit_price")
    raise AssertionError("no placement of %s received" % name)


def as_number(sent, name):
    return sent / 1e6 if name in ("polymarket", "limitless") else float(sent)


# 2/3 at 8 decimals: a buy goes out at the nearest step, a sell at the step below
# (Hyperliquid's case: the rounding of each side is the same at every venue's decimals).
TWO_THIRDS = {"buy": "0.66666667", "sell": "0.66666666"}


@pytest.mark.parametrize("name, case", [(n, c) for c in ("noise", "decimals") for n in NAMES]
                         + [("hyperliquid", "2/3 buy"), ("hyperliquid", "2/3 sell")])
def test_orders_go_out_and_are_recorded_at_the_venues_precision(servers, db, name, case):
    noisy, noisy_sent, fine, fine_sent, price, price_sent = TABLE[name]
    size, size_sent = (noisy, noisy_sent) if case == "noise" else (fine, fine_sent)
    side = OrderSide.Sell if case == "2/3 sell" else OrderSide.Buy
    if case.startswith("2/3"):
        size, size_sent = 2 / 3, TWO_THIRDS[case[4:]]
    if size is None:
        pytest.skip("Kalshi refuses a size that is not whole (tested with the venue)")
    v = Venue(name, servers)
    order = v.order
    e = v.engine(db)
    servers.requests.clear()
    vid = e.submit_order(req(order.market_id, side, size, price, order.side, token_id=order.token_id))
    got_size, got_price = placement(name, servers)
    assert got_size == size_sent
    if price_sent is not None:
        assert got_price == price_sent
    recorded = {o.id: o for o in e.open_orders()}[vid]
    assert recorded.size == as_number(got_size, name)
    if price_sent is not None:
        assert recorded.price == float(got_price)
    assert {r[0] for r in rows(db, "SELECT size FROM order_events WHERE order_id = ?", vid)} == {recorded.size}


@pytest.mark.parametrize("name", NAMES)
def test_a_size_that_rounds_to_nothing_is_refused_before_anything_is_sent(servers, name):
    v = Venue(name, servers)
    e = v.engine(None)
    servers.requests.clear()
    order = v.order
    with pytest.raises(ValueError, match="rounds to 0|rounds to zero|would be sent as 0\\)|not a whole number"):
        e.submit_order(req(order.market_id, OrderSide.Buy, 1e-10, order.price, order.side, token_id=order.token_id))
    assert [r for r in servers.requests if r["method"] == "POST"] == []
    assert e.open_orders() == []


def test_hyperliquid_orders_of_more_than_8_decimals_close_when_the_venue_fills_them(servers, db):
    """An order of 1/3 goes out as 0.33333333 and is that order: filled whole,
    it closes. A stop sized from a holding with a fill of 1/3 (more decimals
    than the venue's) sells it rounded down, never more, and closes once its fill
    is booked; neither comes back open after a restart."""
    v = Venue("hyperliquid", servers)
    e = v.engine(db)
    placed = e.submit_order(req("BTC", OrderSide.Buy, THIRD, 100.0, Side.Long))
    v.fill(placed, 0.33333333)
    assert e.poll_fills() == 1 and e.open_orders() == []

    entry = e.submit_order(req("BTC", OrderSide.Buy, 1.0, 100.0, Side.Long))
    v.fill(entry, THIRD)
    assert e.poll_fills() == 1
    e.cancel_order(entry)
    e.add_stop_loss("BTC", Side.Long, OrderSide.Sell, 1.0, 90.0)
    v.server.match = 1.0
    assert e.check_contingent_triggers("BTC", 80.0) == 1
    # Held: 0.33333333 + 1/3, sold rounded down.
    assert placement("hyperliquid", servers)[0] == "0.66666666"
    assert e.poll_fills() == 1
    assert e.open_orders() == []
    assert rows(db, "SELECT status FROM order_events WHERE order_side = 'sell' ORDER BY id DESC LIMIT 1") == [("filled",)]
    del e
    gc.collect()
    again = v.engine(db)
    again.recover_state()
    assert again.open_orders() == []


def test_robinhood_exits_sized_from_fills_go_out_without_float_noise(servers):
    """Buys of 0.1 and 0.2 hold 0.30000000000000004; stops of 0.1 and 0.3 sell
    0.1 and the 0.2 left, sent as "0.1" and "0.2"."""
    v = Venue("robinhood", servers)
    e = v.engine(None)
    for size in (0.1, 0.2):
        vid = e.submit_order(req("BTC-USD", OrderSide.Buy, size, 10.0, Side.Long))
        v.fill(vid, size)
    assert e.poll_fills() == 2
    servers.requests.clear()
    for size in (0.1, 0.3):
        e.add_stop_loss("BTC-USD", Side.Long, OrderSide.Sell, size, 9.0)
    assert e.check_contingent_triggers("BTC-USD", 8.0) == 2
    sent = [json.loads(r["body"]) for r in servers.requests if r["method"] == "POST"]
    assert sorted(b["quantity"] for b in sent if b.get("side") == "sell") == ["0.1", "0.2"]
    assert sorted(o.size for o in e.open_orders()) == [0.1, 0.2]


def test_a_stop_whose_sale_rounds_to_nothing_at_the_venue_ends_unsent(servers):
    """Hyperliquid: a holding of 4e-9 (a fill finer than the venue's 8 decimals) cannot be sold
    there: its stop ends instead of being sent (or refused at every check)."""
    v = Venue("hyperliquid", servers)
    e = v.engine(None)
    entry = e.submit_order(req("BTC", OrderSide.Buy, 1.0, 100.0, Side.Long))
    v.fill(entry, 4e-9)
    assert e.poll_fills() == 1
    e.cancel_order(entry)
    e.add_stop_loss("BTC", Side.Long, OrderSide.Sell, 1.0, 90.0)
    servers.requests.clear()
    assert e.check_contingent_triggers("BTC", 80.0) == 0
    assert e.pending_contingent_orders() == [] and e.open_orders() == []
    assert [r for r in servers.requests if r["path"] == "/exchange"] == []


# Per case: the venue, the size an earlier version journalled (the size
# asked), the size the venue took and filled, the size the order is taken
# back at, and one step of the venue's precision. Hyperliquid, Alpaca and
# Polymarket got the size from that version at the nearest step (1/3 rounded
# down, 2/3 up), Kalshi whole contracts rounded down. Robinhood and Coinbase
# got the size asked, unrounded: what the venue made of it is not known, so
# the order is taken back at that size (Robinhood took it as sent, Coinbase
# rounded it up to its step).
EARLIER = {"hyperliquid": ("hyperliquid", THIRD, 0.33333333, 0.33333333, 1e-8),
           "polymarket": ("polymarket", THIRD, 0.333333, 0.333333, 1e-6),
           "robinhood": ("robinhood", 2 / 3, 2 / 3, 2 / 3, 1e-8),
           "hyperliquid 2/3": ("hyperliquid", 2 / 3, 0.66666667, 0.66666667, 1e-8),
           "alpaca 2/3": ("alpaca", 2 / 3, 0.666666667, 0.666666667, 1e-9),
           "kalshi 2.5": ("kalshi", 2.5, 2.0, 2.0, 1.0),
           "coinbase 2/3": ("coinbase", 2 / 3, 0.66666667, 2 / 3, 1e-8),
           "coinbase 2/3 taken down": ("coinbase", 2 / 3, 0.66666666, 2 / 3, 1e-8)}


def as_an_earlier_version_journalled(db, order_id, size):
    """The order's rows as an earlier version wrote them: at the size asked,
    never filled while its fills fall short of that size."""
    c = sqlite3.connect(db)
    with c:
        c.execute("UPDATE order_events SET size = ?1, remaining_size = MAX(?1 - filled_size, 0.0), status = "
                  "CASE status WHEN 'filled' THEN 'partially_filled' ELSE status END WHERE order_id = ?2",
                  (size, order_id))
    c.close()


def last_row(db, order_id):
    return rows(db, "SELECT status, size, filled_size, remaining_size FROM order_events WHERE order_id = ? "
                "ORDER BY id DESC LIMIT 1", order_id)[0]


@pytest.mark.parametrize("case", EARLIER)
@pytest.mark.parametrize("booked", ["by the earlier run", "after the restart"])
@pytest.mark.parametrize("short", [False, True, "cancelled"],
                         ids=["filled whole", "one step short", "one step short, the rest cancelled"])
def test_an_earlier_versions_order_the_venue_filled_as_sent_closes_after_a_restart(servers, db, request, case, booked,
                                                                                   short):
    """An earlier version journalled an order at the size asked (1/3, 2/3,
    2.5) and sent it as that version wrote sizes for its venue, which filled
    what it got. Taken back at the size that version sent (at the size asked
    where the venue's own rounding decided), the order is closed once its
    fills cover what the venue took: filled whole it closes, journalled
    filled at that size, and stays closed; a fill one step short of what the
    venue took leaves it open, whichever way the size was rounded, and once
    the venue cancelled the rest it closes cancelled, never filled (though
    its fills may reach the least the venue can have taken: on Polymarket,
    whose recovery cannot look an order up, at the open-order check of the
    first poll once the order has been back for the check's settle time).
    The holding is what the venue filled."""
    name, asked, sent, taken, step = EARLIER[case]
    if short and name == "robinhood":
        pytest.skip("Robinhood lists an order's fills once it is finished")
    asked_at_a_poll = short == "cancelled" and name == "polymarket"
    if asked_at_a_poll:
        request.getfixturevalue("scaled")  # the check's settle time of 10 s scaled to a tenth
    v = Venue(name, servers)
    o = v.order
    e = v.engine(db)
    vid = e.submit_order(req(o.market_id, OrderSide.Buy, sent, o.price, o.side, token_id=o.token_id))
    if name == "robinhood":
        v.server.orders[vid]["quantity"] = repr(sent)
    filled = sent - step if short else sent
    if booked == "by the earlier run":
        v.fill(vid, filled)
        assert e.poll_fills() == 1
    with cancels_refused(servers):  # left as a killed run leaves it
        del e
        gc.collect()
    as_an_earlier_version_journalled(db, vid, asked)
    if booked == "after the restart":
        v.fill(vid, filled)
    if short == "cancelled":
        v.close(vid)
    again = v.engine(db)
    again.recover_state()
    again.poll_fills()
    if asked_at_a_poll:
        # The settle time counts on the process's monotonic clock from the
        # recovery: a real wait past it (testkit.clock_shift moves only the
        # placement bounds' clock).
        time.sleep(1.5 * 10 * 0.1 * SLOWDOWN)
        again.poll_fills()
    assert [p.size for p in again.positions()] == [pytest.approx(filled, rel=1e-12)]
    if short == "cancelled":
        assert again.open_orders() == []
        status, _, got, _ = last_row(db, vid)
        assert (status, got) == ("canceled", pytest.approx(filled, rel=1e-12))
        return
    if short:
        assert [(x.id, x.status, x.size, x.filled_size) for x in again.open_orders()] == [
            (vid, OrderStatus.PartiallyFilled, taken, pytest.approx(filled, rel=1e-12))]
        return
    assert again.open_orders() == []
    status, size, got, remaining = last_row(db, vid)
    # Where its venue says it is filled, its fills short of the size journalled are the order.
    assert (status, size, remaining) == ("filled", min(taken, sent), 0.0)
    assert got == pytest.approx(sent, rel=1e-12)
    assert rows(db, "SELECT COUNT(*) FROM fills WHERE order_id = ?", vid) == [(1,)]
    del again
    gc.collect()
    third = v.engine(db)
    third.recover_state()
    assert third.open_orders() == []
    assert [p.size for p in third.positions()] == [pytest.approx(sent, rel=1e-12)]


@pytest.mark.parametrize("booked", ["by the earlier run", "after the restart"])
def test_a_stops_exit_an_earlier_version_journalled_unrounded_settles_after_a_restart(servers, db, booked):
    """Hyperliquid: an earlier version's stop of 1/3 sold the 0.33333333 held,
    its exit journalled at 1/3 and filled as sent. After a restart the exit
    is filled and closed, the stop stays fired, nothing is held, and a later
    stop sells the whole of a new holding (the old exit counts for nothing)."""
    v = Venue("hyperliquid", servers)
    e = v.engine(db)
    entry = e.submit_order(req("BTC", OrderSide.Buy, 1.0, 100.0, Side.Long))
    v.fill(entry, 0.33333333)
    assert e.poll_fills() == 1
    e.cancel_order(entry)
    stop = e.add_stop_loss("BTC", Side.Long, OrderSide.Sell, THIRD, 90.0)
    v.server.match = 1.0
    assert e.check_contingent_triggers("BTC", 80.0) == 1
    (exit_id,) = [r[0] for r in rows(db, "SELECT DISTINCT order_id FROM order_events WHERE order_side = 'sell'")]
    if booked == "by the earlier run":
        assert e.poll_fills() == 1
    with cancels_refused(servers):
        del e
        gc.collect()
    as_an_earlier_version_journalled(db, exit_id, THIRD)
    again = v.engine(db)
    again.recover_state()
    again.poll_fills()
    assert again.open_orders() == [] and again.positions() == []
    assert last_row(db, exit_id)[:3] == ("filled", 0.33333333, 0.33333333)
    assert again.pending_contingent_orders() == []
    assert rows(db, "SELECT status FROM contingent_orders WHERE id = ?", stop) == [("fired",)]
    bought = again.submit_order(req("BTC", OrderSide.Buy, 1.0, 100.0, Side.Long))
    v.fill(bought, 0.5)
    assert again.poll_fills() == 1
    again.cancel_order(bought)
    again.add_stop_loss("BTC", Side.Long, OrderSide.Sell, 1.0, 90.0)
    servers.requests.clear()
    assert again.check_contingent_triggers("BTC", 80.0) == 1
    assert placement("hyperliquid", servers)[0] == "0.5"
