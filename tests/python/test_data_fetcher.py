"""Public market-data fetch functions against the loopback HTTPS server.

The venues' fixed hosts are routed to the server through the testkit (the
server's certificate names them); every reply below has the shape the venue
sends, and every request is checked as the server recorded it.
"""

import json
import time

import pytest

import _quorvel_testkit as testkit
from _quorvel import (
    HistoricalTrade,
    OHLCBar,
    RewardConfig,
    RewardMarket,
    fetch_kalshi_book,
    fetch_kalshi_market,
    fetch_polymarket_book,
    fetch_polymarket_prices,
    fetch_polymarket_trades,
    fetch_reward_markets,
)
from servers.loopback import Reply

VENUE_HOSTS = ("clob.polymarket.com", "gamma-api.polymarket.com", "api.elections.kalshi.com")
INVALID = "{} contains invalid characters (only alphanumeric, -, _, . allowed)"


@pytest.fixture
def venues(servers):
    for host in VENUE_HOSTS:
        testkit.route(host, servers.https_port)
    yield servers
    testkit.time_scale(1.0)


def js(v):
    return Reply(200, json.dumps(v), headers={"Content-Type": "application/json"})


def query(servers, path):
    return [r["query"] for r in servers.requests_to(path)]


ID_CALLS = [
    (fetch_kalshi_book, "ticker", "/trade-api/v2/markets/{}/orderbook"),
    (fetch_kalshi_market, "ticker", "/trade-api/v2/markets/{}"),
    (fetch_polymarket_book, "token_id", "/book"),
    (lambda t: fetch_polymarket_prices(t, 0, 1), "token_id", "/prices-history"),
    (lambda t: fetch_polymarket_trades(t, 5), "token_id", "/trades"),
]


@pytest.mark.parametrize("call,name,path", ID_CALLS)
@pytest.mark.parametrize("bad", ["", "a/b", "a b", "a?b", "a=b", "caf\u00e9", ".", "..", "a%2e", "1" * 257])
def test_identifiers_are_checked_before_any_request(venues, call, name, path, bad):
    with pytest.raises(RuntimeError) as e:
        call(bad)
    expected = {"": f"{name} must not be empty", "1" * 257: f"{name} is longer than 256 bytes"}
    assert str(e.value) == expected.get(bad, INVALID.format(name))
    assert venues.requests == []


def test_wrong_argument_types_raise_type_error_naming_the_argument(venues):
    with pytest.raises(TypeError, match="ticker"):
        fetch_kalshi_book(5)
    with pytest.raises(TypeError, match="limit"):
        fetch_polymarket_trades("t", 1.5)
    with pytest.raises(OverflowError):
        fetch_polymarket_trades("t", 2**32)
    with pytest.raises(TypeError):
        fetch_reward_markets(1)
    assert venues.requests == []


def test_kalshi_book_sorts_bids_and_derives_yes_asks_from_no_bids(venues):
    path = "/trade-api/v2/markets/KX-A_1.b/orderbook"
    venues.script(path, js({"orderbook": {
        "yes": [[40, 10], [42, 20], [42, 5], [41], ["43", 1], {"p": 44}, [39, 7, 99], [38.5, 1.5], [0, 2]],
        # a NO bid of a dollar or more implies no YES ask: no level at 0.0 or below
        "no": [[30, 4], [100, 6], [55, 3], [20, 1], [120, 2]],
    }, "extra": 1}))
    t0 = time.time()
    book = fetch_kalshi_book("KX-A_1.b")
    assert t0 <= book.timestamp <= time.time()
    assert book.source == "kalshi"
    assert book.bids() == [(0.42, 20.0), (0.42, 5.0), (0.40, 10.0), (0.39, 7.0), (0.385, 1.5)]
    assert book.asks() == [(0.45, 3.0), (0.70, 4.0), (0.80, 1.0)]
    assert book.best_ask() == (0.45, 3.0)
    [req] = venues.requests_to(path)
    assert req["method"] == "GET" and req["headers"]["Accept"] == "application/json" and req["query"] == []


@pytest.mark.parametrize("level", [[43, "7"], [43, None], [43], [43, [1]], ["43", 7]])
def test_kalshi_levels_without_two_numbers_are_skipped(venues, level):
    """A level counts only when its first two items are both JSON numbers:
    kept, it would have become the best bid (YES at 43 cents) or the best ask
    (NO at 57 cents)."""
    no_level = [{43: 57, "43": "57"}[level[0]], *level[1:]]
    venues.script("/trade-api/v2/markets/K/orderbook",
                  js({"orderbook": {"yes": [[40, 10], level], "no": [[55, 3], no_level]}}))
    book = fetch_kalshi_book("K")
    assert book.bids() == [(0.40, 10.0)] and book.asks() == [(0.45, 3.0)]
    assert (book.best_bid(), book.mid(), book.spread()) == ((0.40, 10.0), (0.40 + 0.45) / 2, 0.45 - 0.40)


@pytest.mark.parametrize("answer,error", [
    ({"orderbook": {"yes": None}}, None),
    ({"orderbook": {}}, None),
    ({"orderbook": None}, None),
    ([{"orderbook": {}}], "missing 'orderbook' in response"),
    ({"book": {}}, "missing 'orderbook' in response"),
])
def test_kalshi_book_shapes(venues, answer, error):
    venues.script("/trade-api/v2/markets/K/orderbook", js(answer))
    if error:
        with pytest.raises(RuntimeError, match=f"^{error}$"):
            fetch_kalshi_book("K")
    else:
        book = fetch_kalshi_book("K")
        assert book.bids() == [] and book.asks() == []


@pytest.mark.parametrize("answer,text", [
    ({"market": {"ticker": "K", "yes_bid": 41, "p": 0.5, "w": 2.0, "n": None, "s": "\u00e9\"x"}},
     '{"ticker":"K","yes_bid":41,"p":0.5,"w":2.0,"n":null,"s":"\u00e9\\"x"}'),
    ({"markets": [1, 2]}, '{"markets":[1,2]}'),
    ({"market": None}, "null"),
    ([1, {"b": True}], '[1,{"b":true}]'),
])
def test_kalshi_market_returns_compact_json(venues, answer, text):
    venues.script("/trade-api/v2/markets/K", js(answer))
    assert fetch_kalshi_market("K") == text


STATUS_CASES = [
    (fetch_kalshi_book, "/trade-api/v2/markets/K/orderbook", 404, "HTTP 404 Not Found for orderbook"),
    (fetch_kalshi_market, "/trade-api/v2/markets/K", 599, "HTTP 599 <unknown status code> for kalshi market"),
    (fetch_polymarket_book, "/book", 404, "HTTP 404 Not Found for polymarket book"),
    (lambda t: fetch_polymarket_prices(t, 0, 1), "/prices-history", 500,
     "HTTP 500 Internal Server Error for prices-history"),
    (fetch_polymarket_trades, "/trades", 404, "HTTP 404 Not Found"),
    (lambda t: fetch_reward_markets(), "/sampling-simplified-markets", 503,
     "HTTP 503 Service Unavailable for sampling-simplified-markets"),
]


@pytest.mark.parametrize("call,path,status,text", STATUS_CASES)
def test_status_and_body_errors(venues, call, path, status, text):
    venues.script(path, Reply(status, b"{}"))
    with pytest.raises(RuntimeError) as e:
        call("K")
    assert str(e.value) == text
    venues.script(path, Reply(200, b"<html>busy</html>"))
    with pytest.raises(RuntimeError, match="^JSON parse failed: "):
        call("K")


def test_stalled_server_hits_the_time_out_and_oversized_body_is_refused(venues):
    testkit.time_scale(0.01)  # 30 s -> 0.3 s
    venues.script("/book", Reply(200, b"{}", delay=1.5))
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match="^request failed: "):
        fetch_polymarket_book("T")
    assert time.monotonic() - t0 < 1.2
    testkit.time_scale(1.0)
    venues.script("/book", Reply(200, b'{"bids":[' + b'{"price":"0.5","size":"1"},' * 700000 + b'{}]}'))
    with pytest.raises(RuntimeError, match="^JSON parse failed: response body exceeds"):
        fetch_polymarket_book("T")


def test_unreachable_venue_is_a_request_failure(venues):
    testkit.route("clob.polymarket.com", 1)  # nothing listens on port 1
    with pytest.raises(RuntimeError, match="^request failed: "):
        fetch_polymarket_book("T")


def test_polymarket_book_levels_are_read_and_sorted_best_first(venues):
    venues.script("/book", js({
        "market": "0xabc", "asset_id": "T",
        "bids": [{"price": "0.45", "size": "100"}, {"price": 0.44, "size": 50}, {"price": "abc", "size": "1"},
                 {"size": "3"}, "x", {"price": "0.40", "size": "1e1"}],
        "hash": "h",
    }))
    book = fetch_polymarket_book("T")
    assert book.bids() == [(0.45, 100.0), (0.44, 50.0), (0.40, 10.0)]
    assert book.asks() == [] and book.source == "polymarket"
    assert query(venues, "/book") == [[("token_id", "T")]]
    venues.script("/book", js({  # the venue's order: worst first
        "bids": [{"price": "0.1", "size": "1"}, {"price": "0.3", "size": "2"}, {"price": "0.2", "size": "3"}],
        "asks": [{"price": "0.9", "size": "1"}, {"price": "0.5", "size": "2"}, {"price": "0.7", "size": "3"}]}))
    book = fetch_polymarket_book("T")
    assert book.bids() == [(0.3, 2.0), (0.2, 3.0), (0.1, 1.0)] and book.asks() == [(0.5, 2.0), (0.7, 3.0), (0.9, 1.0)]
    assert book.best_bid() == (0.3, 2.0) and book.spread() == pytest.approx(0.2)
    venues.script("/book", js({"bids": [], "asks": 5}))
    assert fetch_polymarket_book("T").asks() == []
    venues.script("/book", js([1, 2]))
    assert fetch_polymarket_book("T").bids() == []


def test_price_history_bars_and_query(venues):
    venues.script("/prices-history", js({"history": [
        {"t": 1700000000, "p": "0.61"}, {"t": "1700000060", "p": 0.62}, 7, {"t": 1.5, "p": "x"}]}))
    bars = fetch_polymarket_prices("T", -5.0, 1700000000.9)
    assert repr(bars[0]) == "OHLCBar(ts=1700000000, o=0.6100, h=0.6100, l=0.6100, c=0.6100, v=0)"
    assert [(b.timestamp, b.open, b.high, b.low, b.close, b.volume) for b in bars[1:]] == [
        (0.0, 0.62, 0.62, 0.62, 0.62, 0.0), (0.0,) * 6, (1.5, 0.0, 0.0, 0.0, 0.0, 0.0)]
    fetch_polymarket_prices("T", float("nan"), 1e30, fidelity=1)
    assert query(venues, "/prices-history") == [
        [("market", "T"), ("startTs", "0"), ("endTs", "1700000000"), ("fidelity", "60")],
        [("market", "T"), ("startTs", "0"), ("endTs", "18446744073709551615"), ("fidelity", "1")]]


@pytest.mark.parametrize("answer,error", [
    ({"history": None}, "missing 'history' array in response"),
    ({}, "missing 'history' array in response"),
    ([], "missing 'history' array in response"),
    ({"history": []}, None),
])
def test_price_history_shapes(venues, answer, error):
    venues.script("/prices-history", js(answer))
    if error:
        with pytest.raises(RuntimeError, match=f"^{error}$"):
            fetch_polymarket_prices("T", 0, 1)
    else:
        assert fetch_polymarket_prices("T", 0, 1) == []


def page(n, start=0, **extra):
    return {"data": [{"id": f"t{start + i}", "price": "0.5", "size": "2", "side": "BUY",
                      "match_time": str(1700000000 + start + i)} for i in range(n)], **extra}


@pytest.mark.parametrize("limit,replies,pages,count", [
    (0, [page(1)], [], 0),
    (1, [page(3)], [[("limit", "1")]], 1),
    (1200, [page(500, 0, next_cursor="ab+c/d="), page(500, 500, next_cursor="x"), page(500, 1000, next_cursor="y")],
     [[("limit", "500")], [("limit", "500"), ("cursor", "abcd=")], [("limit", "500"), ("cursor", "x")]], 1200),
    (1200, [page(499, 0, next_cursor="c")], [[("limit", "500")]], 499),
    (1200, [page(500, 0, next_cursor=None), page(5)], [[("limit", "500")]], 500),
    (1200, [page(500, 0, next_cursor=""), page(2)], [[("limit", "500")], [("limit", "500"), ("cursor", "")]], 502),
    (1200, [page(500)["data"], page(5)], [[("limit", "500")]], 500),
    (1200, [{"error": "x"}], [[("limit", "500")]], 0),
])
def test_trade_paging(venues, limit, replies, pages, count):
    venues.script("/trades", *[js(r) for r in replies])
    trades = fetch_polymarket_trades("T", limit)
    assert len(trades) == count
    assert [[kv for kv in q if kv[0] != "asset_id"] for q in query(venues, "/trades")] == pages
    assert all(q[0] == ("asset_id", "T") for q in query(venues, "/trades"))


def test_trade_fields(venues):
    venues.script("/trades", js({"data": [
        {"price": 0.5, "size": "12.34", "side": "sell", "match_time": 1700000000.4},
        {"price": "x", "match_time": "1700000001"},
        5,
    ], "next_cursor": "LTE="}))
    trades = fetch_polymarket_trades("T", 10)
    assert repr(trades[0]) == "HistoricalTrade(ts=1700000000, price=0.5000, size=12.3, side='sell')"
    assert [(t.timestamp, t.price, t.size, t.side, t.market_id) for t in trades[1:]] == [
        (1700000001.0, 0.0, 0.0, "buy", "T"), (0.0, 0.0, 0.0, "buy", "T")]
    # A bare array reads its match times as a "data" answer does.
    venues.script("/trades", js([{"match_time": 1700000000}, {"match_time": "1700000002.5", "side": ""}]))
    assert [(t.timestamp, t.side) for t in fetch_polymarket_trades("T", 10)] == [(1700000000.0, "buy"),
                                                                                  (1700000002.5, "")]


# A match time as a JSON number, a numeric text or an ISO-8601 time (the
# instant it names; 1700000000 is 2023-11-14T22:13:20Z); anything else is 0.
MATCH_TIMES = [(1700000000, 1700000000.0), (1700000001.5, 1700000001.5), ("1700000002", 1700000002.0),
               ("2023-11-14T22:13:23Z", 1700000003.0), ("2023-11-14T23:13:24.5+01:00", 1700000004.5),
               ("2023-11-14T22:13:25", 1700000005.0), ("soon", 0.0), (None, 0.0), ("+-5", 0.0)]


@pytest.mark.parametrize("bare", [True, False], ids=["bare-array", "data"])
def test_trade_match_times_read_alike_in_both_answer_shapes(venues, bare):
    trades = [{"price": "0.5", "size": "2", "match_time": t} for t, _ in MATCH_TIMES]
    venues.script("/trades", js(trades if bare else {"data": trades}))
    assert [t.timestamp for t in fetch_polymarket_trades("T", 20)] == [want for _, want in MATCH_TIMES]


def test_reward_markets(venues):
    rates = [{"asset_address": "0x1", "rewards_daily_rate": 1.5}]
    venues.script("/sampling-simplified-markets", js([
        {"condition_id": "0xc1", "question": "Will it rain?", "rewards": {"max_spread": 3, "min_size": "50",
                                                                          "rates": rates}},
        {"condition_id": "0xc2", "question": "q" * 61, "rewards": None},
        {"condition_id": "0xc3", "question": "q" * 60, "rewards": {}},
        {"question": 5, "rewards": {"max_spread": "wide", "rates": None}},
        {"condition_id": "0xc5", "rewards": 7},
        "x",
    ]))
    ms = fetch_reward_markets()
    assert [(m.market_id, m.condition_id, m.question) for m in ms] == [
        ("0xc1", "0xc1", "Will it rain?"), ("0xc2", "0xc2", "q" * 61), ("0xc3", "0xc3", "q" * 60),
        ("", "", ""), ("0xc5", "0xc5", ""), ("", "", "")]
    r = ms[0].rewards
    assert (r.max_spread, r.min_size, json.loads(r.rates)) == (3.0, 50.0, rates)
    assert r.rates == json.dumps(rates, separators=(",", ":"))
    assert repr(r) == "RewardConfig(max_spread=3.0000, min_size=50.0)"
    assert ms[0].rewards is not r and ms[0].rewards.rates == r.rates
    assert ms[1].rewards is None and ms[5].rewards is None
    assert [(x.rewards.max_spread, x.rewards.min_size, x.rewards.rates) for x in ms[2:5]] == [
        (0.0, 0.0, ""), (0.0, 0.0, "null"), (0.0, 0.0, "")]
    assert repr(ms[1]) == f"RewardMarket(market_id='0xc2', question='{'q' * 57}...')"
    assert repr(ms[2]) == f"RewardMarket(market_id='0xc3', question='{'q' * 60}')"


@pytest.mark.parametrize("answer", [{"data": []}, "x", 5, None])
def test_reward_markets_need_an_array(venues, answer):
    venues.script("/sampling-simplified-markets", js(answer))
    with pytest.raises(RuntimeError, match="^expected array response$"):
        fetch_reward_markets()


@pytest.mark.parametrize("cls", [HistoricalTrade, OHLCBar, RewardConfig, RewardMarket])
def test_records_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
        cls()


def test_records_are_read_only(venues):
    venues.script("/trades", js({"data": [{"price": "0.5"}]}))
    [t] = fetch_polymarket_trades("T", 1)
    with pytest.raises(AttributeError):
        t.price = 1.0
    assert isinstance(t.side, str)


def test_ctrl_c_ends_a_waiting_fetch(venues):
    from helpers import ctrl_c_after

    venues.script("/book", Reply(200, b"{}", delay=1.5))
    t0 = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        with ctrl_c_after(0.2):
            fetch_polymarket_book("T")
    assert time.monotonic() - t0 < 1.2
