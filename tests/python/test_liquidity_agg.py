"""Cross-venue aggregation and routing: the worked book (ranking, input
order on ties, totals, spread), filtering of invalid quotes, best venue and
the walk of smart_route against a plain-Python walk, the refusal of side
texts other than "buy"/"sell", conversions of quote lists, reprs."""
import math
import random

import pytest

import _quorvel as q

NAN, INF = float("nan"), float("inf")
BIDS = [("a", 0.50, 100.0), ("b", 0.52, 50.0), ("c", 0.50, 30.0)]
ASKS = [("a", 0.55, 80.0), ("b", 0.54, 20.0)]


@pytest.fixture
def book():
    return q.aggregate_books(BIDS, ASKS)


def levels(side):
    return [(lv.venue, lv.price, lv.size) for lv in side]


def test_registration_and_surface():
    i = q.__all__.index("AggregatedLevel")
    assert q.__all__[i:i + 8] == ["AggregatedLevel", "AggregatedBook", "SmartRouteDecision", "VenueMapping",
                                  "aggregate_books", "smart_route", "best_venue", "merged_mid_price"]
    assert q.AggregatedLevel.__text_signature__ == "(price, size, venue)"
    for cls in (q.AggregatedBook, q.SmartRouteDecision):
        with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
            cls()
    lv = q.AggregatedLevel(0.5, 10.0, "x")
    assert repr(lv) == "AggregatedLevel(price=0.5000, size=10.00, venue='x')"
    assert (lv.price, lv.size, lv.venue) == (0.5, 10.0, "x")
    vm = q.VenueMapping("btc-100k", [("alpha", "M1"), ("beta", "M2")])
    assert repr(vm) == "VenueMapping(id='btc-100k', venues=2)"
    assert vm.venue_market_ids == [("alpha", "M1"), ("beta", "M2")] and vm.canonical_id == "btc-100k"
    with pytest.raises(TypeError, match="argument 'venue_market_ids'"):
        q.VenueMapping("x", "ab")
    with pytest.raises(TypeError, match="argument 'venue_market_ids'"):
        q.VenueMapping("x", [("a", "b", "c")])
    with pytest.raises(TypeError, match="argument 'venue_market_ids'"):
        q.VenueMapping("x", [("a", 1)])


def test_worked_book(book):
    assert levels(book.bids) == [("b", 0.52, 50.0), ("a", 0.50, 100.0), ("c", 0.50, 30.0)]
    assert levels(book.asks) == [("b", 0.54, 20.0), ("a", 0.55, 80.0)]
    assert (book.best_bid, book.best_ask, book.mid_price) == (0.52, 0.54, pytest.approx(0.53))
    assert (book.total_bid_size, book.total_ask_size) == (180.0, 100.0)
    assert book.spread() == pytest.approx(0.02)
    assert repr(book) == "AggregatedBook(bid=0.5200, ask=0.5400, mid=0.5300, bid_depth=180.00, ask_depth=100.00)"
    assert book.bids is not book.bids
    assert q.merged_mid_price(BIDS, ASKS) == book.mid_price


def test_invalid_quotes_and_one_sided_books():
    b = q.aggregate_books([("x", 0.0, 5.0), ("y", 0.4, -1.0), ("z", NAN, 1.0), ("w", 0.3, INF), ("v", 0.2, 1.0)],
                          [])
    assert levels(b.bids) == [("v", 0.2, 1.0)]
    assert (b.best_ask, b.mid_price, b.spread()) == (0.0, 0.0, -0.2)
    assert math.copysign(1.0, b.total_ask_size) == -1.0 and b.total_ask_size == 0.0
    r = q.smart_route(b, "buy", 10.0)
    assert (r.venue, r.fills_across_venues, r.price, r.size, r.expected_cost) == ("", [], 0.0, 0.0, 0.0)
    assert q.merged_mid_price([], ASKS) == 0.0
    assert q.best_venue(b, "buy") == ("", 0.0)


def test_best_venue_and_side_texts(book):
    assert q.best_venue(book, "buy") == ("b", 0.54)
    assert q.best_venue(book, "sell") == ("b", 0.52)
    for side in ("BUY", "Sell", "", "bid"):
        with pytest.raises(ValueError, match="^side must be 'buy' or 'sell'$"):
            q.best_venue(book, side)
        with pytest.raises(ValueError, match="^side must be 'buy' or 'sell'$"):
            q.smart_route(book, side, 10.0)


@pytest.mark.parametrize("side,size,fills,cost", [
    ("buy", 50.0, [("b", 0.54, 20.0), ("a", 0.55, 30.0)], 27.3),
    ("buy", 500.0, [("b", 0.54, 20.0), ("a", 0.55, 80.0)], 54.8),
    ("sell", 120.0, [("b", 0.52, 50.0), ("a", 0.50, 70.0)], 61.0),
])
def test_smart_route_worked(book, side, size, fills, cost):
    r = q.smart_route(book, side, size)
    assert r.fills_across_venues == fills
    total = sum(f[2] for f in fills)
    assert (r.venue, r.size) == (fills[0][0], total)
    assert r.expected_cost == pytest.approx(cost) and r.price == pytest.approx(cost / total)
    assert repr(r) == "SmartRouteDecision(venue='b', price=%.4f, cost=%.4f)" % (cost / total, cost)


def test_smart_route_against_reference_walk():
    rng = random.Random(5)
    bids = [(f"v{i}", round(rng.uniform(0.3, 0.5), 2), rng.uniform(1, 50)) for i in range(40)]
    asks = [(f"v{i}", round(rng.uniform(0.5, 0.7), 2), rng.uniform(1, 50)) for i in range(40)]
    b = q.aggregate_books(bids, asks)
    walk_levels = sorted(asks, key=lambda x: x[1])
    remaining, fills, cost = 300.0, [], 0.0
    for venue, price, size in walk_levels:
        if remaining <= 0:
            break
        take = min(size, remaining)
        fills.append((venue, price, take))
        cost += take * price
        remaining -= take
    r = q.smart_route(b, "buy", 300.0)
    assert r.fills_across_venues == fills
    assert r.expected_cost == pytest.approx(cost, rel=1e-12) and r.size == pytest.approx(300.0 - remaining)


@pytest.mark.parametrize("size", [0.0, -5.0])
def test_smart_route_empty_sizes(book, size):
    r = q.smart_route(book, "buy", size)
    assert (r.venue, r.fills_across_venues, r.price, r.size, r.expected_cost) == ("", [], 0.0, 0.0, 0.0)
    for bad in (NAN, INF):
        with pytest.raises(ValueError, match="^size must be finite$"):
            q.smart_route(book, "buy", bad)


@pytest.mark.parametrize("quotes", ["abc", [("a", 0.5)], [("a", 0.5, 1.0, 2.0)], [["a", 0.5, 1.0]],
                                    [(1, 0.5, 1.0)], [("a", "x", 1.0)]])
def test_quote_list_conversion_errors(quotes):
    with pytest.raises(TypeError, match="argument 'venue_bids'"):
        q.aggregate_books(quotes, [])
    with pytest.raises(TypeError, match="argument 'book'"):
        q.best_venue(BIDS, "buy")
