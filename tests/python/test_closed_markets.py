"""A market the venue closed, halted or settled under an armed stop: the
venue refuses the stop's exit at every send. The stop is sent again only
after a wait that grows with each refusal (on the monotonic clock), so that
it never spends the rate-limit tokens other orders and stops need, and the
refusal is logged once per stop and kind of reason, not at every check."""

import gc
import json

import pytest

from _quorvel import Engine, OrderSide, RiskConfig, Side
from helpers import error_text, positions_lag, req, rows
from loopback_venues import POLY_TOKEN, Venue
from servers.alpaca import ORDERS as ALPACA_ORDERS
from servers.kalshi import PREFIX as KALSHI
from servers.loopback import Reply

SELL = OrderSide.Sell

pytestmark = pytest.mark.usefixtures("release_engines")

# Per venue: where an order is placed, how the venue refuses one on a market
# it closed or halted, and another market that stays open.
CLOSED = {
    "kalshi": (KALSHI + "/portfolio/orders",
               Reply(400, '{"error":{"code":"market_closed","message":"market is closed","details":"MKT-1"}}'),
               "MKT-2"),
    "alpaca": (ALPACA_ORDERS, Reply(422, '{"code":42210000,"message":"asset AAPL is halted"}'), "MSFT"),
}


class ClosedMarket:
    """An engine on the venue holding 10 of its market, bought before the
    market closed, with a stop of 10 on it; a burst of `burst` orders."""

    def __init__(self, name, servers, burst=50):
        self.v = v = Venue(name, servers)
        self.path, refusal, self.elsewhere = CLOSED[name]
        self.servers = servers
        self.market = v.order.market_id
        # The interception holds nothing of the engine, which it outlives.
        self._closed = closed = [False]
        path, market = self.path, self.market
        servers.intercept(lambda r: closed[0] and r["method"] == "POST" and r["path"] == path
                          and market in _text(r["body"]), refusal)
        self.engine = Engine(**v.kwargs, risk_config=RiskConfig(
            max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6, dedup_window_ms=0,
            price_min=1e-6, price_max=1e7, rate_limit_sustained=1, rate_limit_burst=burst))
        vid = self.engine.submit_order(v.order)
        v.fill(vid, 10.0)
        assert self.engine.poll_fills() == 1
        self.stop = self.engine.add_stop_loss(self.market, getattr(Side, v.side), SELL, 10.0, v.order.price * 0.9)
        self.closed = True

    @property
    def closed(self):
        return self._closed[0]

    @closed.setter
    def closed(self, value):
        self._closed[0] = value

    def placement(self, r):
        return r["method"] == "POST" and r["path"] == self.path

    def sends(self):
        """The stop's exits sent to the venue so far."""
        return sum(1 for r in self.servers.requests if self.placement(r) and self.market in _text(r["body"])
                   and "sell" in _text(r["body"]).lower())

    def check(self):
        return self.engine.check_contingent_triggers(self.market, self.v.order.price * 0.8)

    def order(self, market):
        o = self.v.order
        return req(market, size=1.0, price=o.price, side=o.side)


def _text(body):
    return body.decode() if isinstance(body, bytes) else body


@pytest.mark.parametrize("name", sorted(CLOSED))
# How long after the second refusal the stop is checked again, and whether its exit goes out:
# past the doubled wait (2 s), or past the first wait's length (1 s) but within the doubled one.
@pytest.mark.parametrize("second_wait, taken", [(2.5, 1), (1.1, 0)])
def test_a_stop_on_a_closed_market_leaves_the_rate_limit_to_other_orders(servers, scaled, clock_shift, name,
                                                                         second_wait, taken):
    """A burst of 5 orders (the buy took one). Ten checks send the refused exit once, and an
    order on an open market is still taken. The stop is sent again only after its wait (1 s,
    then 2 s, on the monotonic clock); once the venue takes orders again, its exit is taken
    after the second wait, and not before."""
    m = ClosedMarket(name, servers, burst=5)
    for _ in range(10):
        assert m.check() == 0
    assert m.sends() == 1
    assert m.engine.submit_order(m.order(m.elsewhere))
    clock_shift(mono=1.5)
    assert m.check() == 0 and m.check() == 0
    assert m.sends() == 2
    m.closed = False
    assert m.check() == 0 and m.sends() == 2
    clock_shift(mono=1.5 + second_wait)
    assert m.check() == taken and m.sends() == 2 + taken
    assert len(m.engine.pending_contingent_orders()) == 1 - taken


@pytest.mark.parametrize("name", sorted(CLOSED))
def test_a_refused_exit_is_logged_once_for_its_stop(servers, scaled, clock_shift, capfd, name):
    """Three sends of the stop's exit refused, each after its wait: one WARN, from the stop's
    check, naming the venue's reason; neither the venue's ERROR nor the engine's "order
    rejected" WARN at any of them. An ordinary order the venue refuses still logs both."""
    m = ClosedMarket(name, servers)
    capfd.readouterr()
    for k in range(3):
        clock_shift(mono=400.0 * k)
        assert m.check() == 0
    assert m.sends() == 3
    lines = capfd.readouterr().out.splitlines()
    [warned] = [ln for ln in lines if "contingent order trigger failed" in ln]
    assert [ln for ln in lines if "order rejected" in ln] == [warned]
    assert m.stop in warned and ("market_closed" in warned or "halted" in warned)
    with pytest.raises(RuntimeError, match="order rejected"):
        m.engine.submit_order(m.order(m.market))
    lines = capfd.readouterr().out.splitlines()
    assert any("ERROR" in ln and f"{name}: order rejected" in ln for ln in lines)
    assert any("WARN" in ln and "order rejected by exchange" in ln for ln in lines)


def test_a_position_the_venue_no_longer_reports_ends_the_stops_that_would_sell_it(servers, db, clock_shift):
    """Kalshi, with a journal: 10 Yes held on SETTLED and on HELD, each under a stop-loss, and
    on SETTLED a take-profit, a stop that buys, and a bracket whose entry still rests. The venue
    settles SETTLED (it reports HELD alone): `sync_positions()` takes SETTLED's position away and
    ends the two orders that would sell it, journalled so. The
    stop that buys, the bracket's legs (their entry may still buy) and HELD's stop stay pending,
    also for the next run; a venue that reports no position at all changes nothing."""
    from servers.kalshi import KalshiVenue
    from loopback_venues import WIDE

    venue = KalshiVenue(servers)
    e = Engine(**venue.engine_kwargs(), db_path=db, risk_config=WIDE)
    for market in ("SETTLED", "HELD"):
        venue.fill(e.submit_order(req(market, size=10.0, price=0.5)), 10)
    assert e.poll_fills() == 2
    ending = [e.add_stop_loss("SETTLED", Side.Yes, SELL, 10.0, 0.4),
              e.add_take_profit("SETTLED", Side.Yes, SELL, 10.0, 0.9)]
    staying = [e.add_stop_loss("SETTLED", Side.Yes, OrderSide.Buy, 5.0, 0.7),
               *e.submit_bracket(req("SETTLED", size=5.0, price=0.3), 0.2, 0.8)[1:],
               e.add_stop_loss("HELD", Side.Yes, SELL, 10.0, 0.4)]
    venue.positions = [{"ticker": "HELD", "position": 10, "total_traded_dollars": "5.0"}]
    clock_shift(mono=positions_lag("kalshi") + 1.0)  # the fills booked long enough ago
    assert e.sync_positions() == 1
    assert [(p.market_id, p.size) for p in e.positions()] == [("HELD", 10.0)]
    assert [c.id for c in e.pending_contingent_orders()] == staying
    assert rows(db, "SELECT id, status FROM contingent_orders WHERE market_id = 'SETTLED' AND status = 'ended' "
                    "ORDER BY id") == sorted((i, "ended") for i in ending)
    venue.positions = []
    assert e.sync_positions() == 0
    assert [(p.market_id, p.size) for p in e.positions()] == [("HELD", 10.0)]
    assert [c.id for c in e.pending_contingent_orders()] == staying
    del e
    gc.collect()
    again = Engine(**venue.engine_kwargs(), db_path=db, risk_config=WIDE)
    again.recover_state()
    assert sorted(c.id for c in again.pending_contingent_orders()) == sorted(staying)


MISSING = object()  # a field the entry leaves out


def _entry(fields, **values):
    """A listing entry: `fields`, and each of `values` unless it is MISSING."""
    return {**fields, **{k: v for k, v in values.items() if v is not MISSING}}


# Per venue: an entry of its positions listing holding `size` of `market` (the
# venue's own name of it) on `side`, where the venue lists a side apart from
# the size's sign; the venue's name of the test order's market; and the
# attribute of the venue's server that holds the listing (Polymarket's is
# scripted).
LISTINGS = {
    "alpaca": (lambda market, size, side: _entry({}, symbol=market, qty=size), "AAPL", "positions"),
    "kalshi": (lambda market, size, side: _entry({}, ticker=market, position_fp=size), "MKT-1", "positions"),
    "hyperliquid": (lambda market, size, side: {"position": _entry({"entryPx": "100"}, coin=market, szi=size)},
                    "BTC", "positions"),
    "ibkr": (lambda market, size, side: _entry({"avgPrice": 10}, conid=market, position=size), 265598, "positions"),
    "coinbase": (lambda market, size, side: {"currency": market, "available_balance": _entry({}, value=size),
                                             "hold": {"value": "0"}}, "ETH", "accounts"),
    "robinhood": (lambda market, size, side: _entry({}, asset_code=market, total_quantity=size), "BTC", "holdings"),
    "limitless": (lambda market, size, side: _entry({}, slug=market, size=size, outcome=side), "btc-above-100k",
                  "positions"),
    "polymarket": (lambda market, size, side: _entry({}, asset=market, size=size, outcome=side), POLY_TOKEN, None),
}
# What another market's entry, read normally, is named.
OTHER = {"alpaca": "MSFT", "kalshi": "MKT-2", "hyperliquid": "ETH", "ibkr": 8314, "coinbase": "BTC",
         "robinhood": "ETH", "limitless": "other-market", "polymarket": "12345"}
UNREADABLE_SIZES = ["NaN", "Infinity", "1e309", "-nan", "many", None, MISSING]
DAMAGES = [(name, "size", size) for name in sorted(LISTINGS) for size in UNREADABLE_SIZES]
DAMAGES += [(name, "market", None) for name in sorted(LISTINGS)]
DAMAGES += [(name, "side", None) for name in ("limitless", "polymarket")]


@pytest.mark.parametrize("name, field, value", DAMAGES,
                         ids=[f"{n}-{f}-{'missing' if v is MISSING else v}" for n, f, v in DAMAGES])
def test_a_listing_entry_the_engine_cannot_read_takes_nothing_away(servers, name, field, value):
    """10 held under a stop-loss that sells them. The venue lists the holding with its size, market or side
    damaged, beside another market read normally: `sync_positions()` raises RuntimeError naming the venue
    and the entry, and takes nothing away (nor adds the other market): the position and its stop stay."""
    v = Venue(name, servers)
    e = v.engine(None)
    vid = e.submit_order(v.order)
    v.fill(vid, 10.0)
    assert e.poll_fills() == 1
    market = v.order.market_id
    stop = e.add_stop_loss(market, getattr(Side, v.side), SELL, 10.0, v.order.price * 0.9)
    entry, held, attr = LISTINGS[name]
    damaged = entry(*[value if field == f else ok for f, ok in (("market", held), ("size", "10"), ("side", "Yes"))])
    listing = [entry(OTHER[name], "3", "Yes"), damaged]
    if attr:
        setattr(v.server, attr, listing)
    else:
        servers.script("/positions", Reply(200, json.dumps(listing)))
    text = error_text(RuntimeError, e.sync_positions)
    assert text.startswith(f"exchange error: {name}: position listing not read whole: ")
    assert json.dumps(damaged, separators=(",", ":")) in text
    assert [(p.market_id, p.size) for p in e.positions()] == [(market, 10.0)]
    assert [c.id for c in e.pending_contingent_orders()] == [stop]
