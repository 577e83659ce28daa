"""The HTTP polling feed kinds against the loopback servers: request shapes,
readings from real reply shapes, error statuses, back-off, malformed bodies,
time-outs and stops. Every feed wait and time-out runs under the test seam's
feed time scale, so one second of feed time is a few milliseconds here."""

import json
import re
import threading
import time

import pytest

import _quorvel_testkit as testkit
from _quorvel import Engine
from helpers import QUOTE_FORMS, SLOWDOWN, decoded_forms, hidden_probes
from servers import Reply
from servers.loopback import FEED_HOSTS

pytestmark = pytest.mark.usefixtures("release_engines")

SCALE = 0.005 * SLOWDOWN  # 1 s of feed time is 5 ms; time-outs stay at least 0.3 s


def wait_for(cond, limit=5.0):
    end = time.monotonic() + limit * SLOWDOWN
    while not cond():
        assert time.monotonic() < end, "condition not reached"
        time.sleep(0.003)


@pytest.fixture
def feeds(servers):
    for host in FEED_HOSTS:
        testkit.route(host, servers.https_port)
    testkit.time_scale(SCALE)
    yield servers
    testkit.time_scale(1.0)


def start(e, name, kind, cfg=None, **kw):
    if cfg is not None:
        kw["config_json"] = json.dumps(cfg)
    e.start_feed(name, kind, **kw)


def metrics(e, name):
    m = e.feed_metrics(name)
    return m.update_count, m.error_count, m.last_error


def updated(e, name, n=1):
    wait_for(lambda: e.feed_metrics(name).update_count >= n)
    return e.feed_snapshot(name)


def errored(e, name, n=1):
    wait_for(lambda: e.feed_metrics(name).error_count >= n)
    return e.feed_metrics(name).last_error


def stopped(e, name):
    e.stop_feed(name)
    wait_for(lambda: not e.is_feed_running(name))
    assert not e.feed_metrics(name).is_connected


def fields(s):
    return (s.price, s.bid, s.ask, s.volume_24h, s.last_trade_size, s.last_trade_is_buy, s.source)


def logged(capfd):
    """The log lines printed so far, without colours."""
    return re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)


def ends_at_start(e, name, capfd, message):
    wait_for(lambda: not e.is_feed_running(name))
    assert metrics(e, name) == (0, 0, "") and not e.feed_metrics(name).is_connected
    assert message in logged(capfd)


# ---- the frame: time-outs and stops, on the REST price feed ----------------------------------------------

@pytest.mark.parametrize("delay, ok", [(0.05, True), (0.8, False)])
def test_slow_reply_against_the_request_time_out(feeds, delay, ok):
    feeds.script("/slow", Reply(200, '{"price": 3}', delay=delay))
    e = Engine()
    start(e, "r", "rest", url=feeds.url("/slow"), interval=1)
    if ok:
        assert updated(e, "r").price == 3
    else:
        assert errored(e, "r")  # the client's time-out text
        assert e.feed_metrics("r").update_count == 0
    stopped(e, "r")


def test_stop_during_a_request_still_stores_its_reading(feeds):
    feeds.script("/inflight", Reply(200, '{"price": 7}', delay=0.15))
    e = Engine()
    start(e, "r", "rest", url=feeds.url("/inflight"), interval=1)
    wait_for(lambda: feeds.requests_to("/inflight"))
    e.stop_feed("r")
    wait_for(lambda: not e.is_feed_running("r"))
    assert e.feed_snapshot("r").price == 7 and len(feeds.requests_to("/inflight")) == 1


# ---- REST price feed -------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "reply, stored, counted",
    [
        (Reply(200, '{"price": 100, "bid": -1, "ask": 99.5, "volume": 12}'), (100, -1, 99.5, 12), None),
        (Reply(200, '{"price": 101.5}'), (101.5, 0, 0, 0), None),
        # 17 digits read as float() reads them
        (Reply(200, '{"price": 101.65012053774933, "bid": 100.57473017986291, "ask": 150.67054329790867,'
                    ' "volume": 2.5831937655371546}'),
         (101.65012053774933, 100.57473017986291, 150.67054329790867, 2.5831937655371546), None),
        # only a 2xx reply is a reading, whatever its body holds
        (Reply(500, '{"price": 5}'), None, "HTTP 500 Internal Server Error"),
        (Reply(200, '{"price": 5}x'), None, "at line 1 column"),
    ],
)
def test_rest_readings(feeds, reply, stored, counted):
    feeds.script("/p", reply)
    e = Engine()
    start(e, "r", "rest", url=feeds.url("/p"), interval=1)
    if stored:
        s = updated(e, "r")
        assert (s.price, s.bid, s.ask, s.volume_24h, s.source) == (*stored, "r")
        assert e.feed_metrics("r").error_count == 0
    else:
        assert counted in errored(e, "r")
        assert e.feed_snapshot("r").price == 0.0 and e.feed_metrics("r").update_count == 0
    stopped(e, "r")


@pytest.mark.parametrize("body", ['{"price": "101.5"}', '{"price": 0}', '{"price": -3}', '[{"price": 4}]'])
def test_rest_skips_replies_without_a_usable_price(feeds, body):
    feeds.script("/p", Reply(200, body), Reply(200, '{"price": 9}'))
    e = Engine()
    start(e, "r", "rest", url=feeds.url("/p"), interval=1)
    assert updated(e, "r").price == 9
    assert metrics(e, "r")[1:] == (0, "")
    stopped(e, "r")


@pytest.mark.parametrize("kind", ["rest", "rest_json_path"])
def test_body_size_limit(feeds, kind, capfd):
    doc = '{"price": 5}'
    feeds.script("/big", Reply(200, doc + " " * (10_000_001 - len(doc))), Reply(200, doc + " " * (10_000_000 - len(doc))))
    # Ten megabytes take longer than the suite's scaled request time-out when
    # the module runs instrumented: this test scales feed time less (30 s
    # time-out -> 3 s, 5 s interval -> 0.5 s, both stretched by the slowdown).
    testkit.time_scale(0.1 * SLOWDOWN)
    e = Engine()
    url = feeds.url("/big", tls=False)
    if kind == "rest":
        start(e, "b", kind, url=url, interval=5)
    else:
        start(e, "b", kind, {"url": url, "interval": 5})
    assert updated(e, "b").price == 5
    assert e.feed_metrics("b").error_count == 0
    stopped(e, "b")
    assert "response exceeds 10MB limit, skipping feed=b size=10000001" in logged(capfd)


# ---- Manifold --------------------------------------------------------------------------------------------

def test_manifold_reading(feeds):
    feeds.script("/v0/slug/will-it-rain-tomorrow", Reply(200, '{"probability": 0.37, "volume": 1523.5, "id": "x"}'))
    e = Engine()
    start(e, "m", "manifold", {"slug": "will-it-rain-tomorrow", "interval": 2})
    assert fields(updated(e, "m")) == (0.37, 0, 0, 1523.5, 0, False, "manifold:will-it-rain-tomorrow")
    stopped(e, "m")


@pytest.mark.parametrize(
    "reply, error",
    [
        (Reply(200, '{"probability": 1.0001}'), "parse failed"),
        (Reply(200, '{"probability": "0.5"}'), "parse failed"),
        (Reply(200, "<html>"), "parse failed"),
        (Reply(404, "gone"), "HTTP 404 Not Found"),
    ],
)
def test_manifold_failures_keep_the_snapshot(feeds, reply, error):
    feeds.script("/v0/slug/m1", Reply(200, '{"probability": 1}'), reply)
    e = Engine()
    start(e, "m", "manifold", {"slug": "m1", "interval": 2})
    assert errored(e, "m") == error
    assert e.feed_snapshot("m").price == 1.0
    stopped(e, "m")


@pytest.mark.parametrize("slug", ["", "Will-It-Rain", "my_market", "a.b", "caf\u00e9"])
def test_manifold_refuses_slugs(feeds, slug, capfd):
    e = Engine()
    start(e, "m", "manifold", {"slug": slug})
    ends_at_start(e, "m", capfd, "Manifold feed: invalid slug, must match [a-z0-9-]")
    assert not feeds.requests


# ---- Robinhood -------------------------------------------------------------------------------------------

QUOTE = "/crypto/trading/pairs/{}/quote/"


def test_robinhood_pairs_and_feed_entry(feeds):
    feeds.script("/rh" + QUOTE.format("BTC-USD"),
                 Reply(200, '{"mark_price": "64000.5", "bid_price": 63999, "ask_price": "64001", "volume": "12.5"}'))
    feeds.script("/rh" + QUOTE.format("ETH-USD"), Reply(200, '{"mark_price": null, "last_trade_price": 101}'))
    e = Engine()
    start(e, "rh", "robinhood", {"symbols": ["btc-usd", "eth-usd"], "api_key": "tok", "api_url": feeds.url("/rh"),
                                 "interval": 2})
    updated(e, "rh")
    pair = e.feed_snapshot("rh:BTC-USD")
    assert fields(pair) == (64000.5, 63999, 64001, 12.5, 0, False, "robinhood:BTC-USD")
    whole = e.feed_snapshot("rh")
    assert (whole.price, whole.source, whole.volume_24h) == (64000.5, "robinhood:BTC-USD", 0.0)
    req = feeds.requests_to("/rh" + QUOTE.format("BTC-USD"))[0]
    assert req["headers"]["Authorization"] == "Bearer tok"
    # a present but unusable mark_price is no reading and no error
    assert e.feed_snapshot("rh:ETH-USD") is None and e.feed_metrics("rh").error_count == 0
    stopped(e, "rh")


def test_robinhood_rate_limit_ends_the_cycle(feeds):
    ok = Reply(200, '{"mark_price": 1}')
    for s in ("A", "C"):
        feeds.script(QUOTE.format(s).replace("/crypto", "/api/v1/crypto"), ok)
    feeds.script("/api/v1" + QUOTE.format("B"), Reply(429), Reply(503), ok)
    e = Engine()
    start(e, "rh", "robinhood", {"symbols": ["a", "b", "c"], "interval": 2})
    wait_for(lambda: e.feed_metrics("rh").update_count >= 4)
    order = [r["path"].split("/")[-3] for r in feeds.requests]
    assert order[:6] == ["A", "B", "A", "B", "C", "A"]
    assert e.feed_metrics("rh").error_count == 2 and e.feed_metrics("rh").last_error == "HTTP 503"
    stopped(e, "rh")


@pytest.mark.parametrize("kind, cfg", [
    ("robinhood", {"symbols": ["x"], "api_key": "secret"}),
    ("ibkr", {"conids": ["1"], "access_token": "secret"}),
])
def test_bearer_token_feeds_need_a_guarded_https_base(feeds, kind, cfg, capfd):
    e = Engine()
    with pytest.raises(ValueError, match="validation error: URL points to localhost"):
        start(e, "t", kind, {**cfg, "api_url": "https://localhost:5000/v1/api"})
    start(e, "t", kind, {**cfg, "api_url": feeds.url("/api", tls=False)})
    ends_at_start(e, "t", capfd, "validation error: URL must use https")
    assert not feeds.requests


def test_robinhood_stop_during_a_request(feeds):
    feeds.script("/api/v1" + QUOTE.format("X"), Reply(200, '{"mark_price": 1}', delay=1.2))
    e = Engine()
    start(e, "rh", "robinhood", {"symbols": ["x"]})
    wait_for(lambda: feeds.requests)
    t0 = time.monotonic()
    stopped(e, "rh")
    assert time.monotonic() - t0 < 0.6 and e.feed_metrics("rh").update_count == 0


# ---- Kalshi order book -----------------------------------------------------------------------------------

BOOK = "/trade-api/v2/markets/{}/orderbook"


def rounded(levels):
    return [(round(p, 9), q) for p, q in levels]


@pytest.mark.parametrize(
    "book, snap, bids, asks",
    [
        ({"orderbook": {"yes": [[25, 100], [50, 5]], "no": [[25, 20]]}}, (0.625, 0.5, 0.75),
         [(0.5, 5), (0.25, 100)], [(0.75, 20)]),
        # a NO bid of a dollar or more is no YES offer: dropped, the next one counts
        ({"yes": [[40, 1]], "no": [[100, 5], [150, 1], [30, 2]]}, (0.55, 0.4, 0.7), [(0.4, 1)], [(0.7, 2)]),
        # a level counts only when its first two items are both JSON numbers
        ({"orderbook": {"yes": None, "no": [[25, 3], ["55", 1], [55], [56, None], [57, "1"]]}}, (0.75, 0.0, 0.75), [],
         [(0.75, 3)]),
    ],
)
def test_kalshi_book(feeds, book, snap, bids, asks):
    feeds.script(BOOK.format("KX-1_B"), Reply(200, json.dumps(book)))
    e = Engine()
    start(e, "k", "kalshi_book", symbol="KX-1_B")
    s = updated(e, "k")
    assert (s.price, s.bid, s.ask) == pytest.approx(snap) and s.source == "kalshi:KX-1_B"
    b = e.orderbook_snapshot("k")
    assert rounded(b.bids()) == bids and rounded(b.asks()) == asks and b.source == "kalshi:KX-1_B"
    stopped(e, "k")


def test_kalshi_back_off_and_failures(feeds, capfd):
    feeds.script(BOOK.format("T"), Reply(429), Reply(503), Reply(200, "nope"), Reply(200, '{"yes": [[10, 1]]}'))
    e = Engine()
    start(e, "k", "kalshi_book", symbol="T")
    assert updated(e, "k").price == pytest.approx(0.1)
    assert metrics(e, "k")[1:] == (2, "HTTP 503 Service Unavailable")
    stopped(e, "k")
    out = logged(capfd)
    assert "kalshi feed: rate limited (429), backing off ticker=T next_interval_ms=4000" in out


def test_kalshi_refuses_ticker_characters(feeds, capfd):
    e = Engine()
    start(e, "k", "kalshi_book", symbol="A.B")
    ends_at_start(e, "k", capfd, "kalshi feed: invalid ticker characters, aborting")


# ---- Interactive Brokers snapshots -----------------------------------------------------------------------

def test_ibkr_snapshots(feeds):
    feeds.script("/gw/iserver/marketdata/snapshot", Reply(200, json.dumps([
        {"conid": 1001, "31": "C150.25", "84": "150.2", "86": 150.3},
        {"conid": "2002", "31": 20.5, "84": 0},
        {"conid": -5, "31": 1},
        {"conid": 3003, "84": 1},
    ])), Reply(401))
    e = Engine()
    start(e, "ib", "ibkr", {"conids": ["1001", "2002"], "access_token": "tok", "api_url": feeds.url("/gw")})
    updated(e, "ib")
    a, b = e.feed_snapshot("ib:1001"), e.feed_snapshot("ib:2002")
    assert (a.price, a.bid, a.ask, a.source) == (150.25, 150.2, 150.3, "ibkr:1001")
    assert (b.price, b.bid, b.ask, b.source) == (20.5, 0.0, 0.0, "ibkr:2002")
    whole = e.feed_snapshot("ib")
    assert (whole.price, whole.bid, whole.ask, whole.source, whole.timestamp) == (20.5, 150.2, 150.3, "", b.timestamp)
    assert e.feed_snapshot("ib:3003") is None and e.feed_snapshot("ib:-5") is None
    assert errored(e, "ib") == "HTTP 401 Unauthorized"
    req = feeds.requests[0]
    assert req["query"] == [("conids", "1001,2002"), ("fields", "31,84,85,86,88")]
    assert req["headers"]["Authorization"] == "Bearer tok"
    stopped(e, "ib")


@pytest.mark.parametrize("conid", ["abc", "10a1", "-5", ""])
def test_ibkr_refuses_conids(feeds, conid, capfd):
    e = Engine()
    start(e, "ib", "ibkr", {"conids": ["1", conid], "api_url": feeds.url("/gw")})
    ends_at_start(e, "ib", capfd, "IBKR feed: invalid conid, must be numeric digits only")
    assert not feeds.requests


def test_ibkr_stop_during_a_request(feeds, capfd):
    feeds.script("/gw/iserver/marketdata/snapshot", Reply(200, "[]", delay=1.2))
    e = Engine()
    start(e, "ib", "ibkr", {"conids": ["1"], "api_url": feeds.url("/gw")})
    wait_for(lambda: feeds.requests)
    t0 = time.monotonic()
    stopped(e, "ib")
    assert time.monotonic() - t0 < 0.6 and e.feed_metrics("ib").update_count == 0


# ---- PredictIt -------------------------------------------------------------------------------------------

CONTRACTS = {"contracts": [
    {"id": 28561, "lastTradePrice": 0.41, "bestBuyYesCost": 0.42, "bestSellYesCost": 0.4},
    {"id": "28563", "lastTradePrice": 0.3, "bestBuyYesCost": 0.3, "bestSellYesCost": 0.3},
    {"id": 28562, "lastTradePrice": 0.61, "bestBuyYesCost": None, "bestSellYesCost": 0.6},
    {"id": 28564, "lastTradePrice": 0.5, "bestBuyYesCost": 0.5, "bestSellYesCost": -0.1},
]}


@pytest.mark.parametrize(
    "contract, stored",
    [(None, (0.41, 0.42, 0.4, "predictit:7456/0")), (28562, (0.61, 0.0, 0.6, "predictit:7456/28562")),
     (28563, "parse failed"), (28564, "parse failed"), (1, "parse failed")],
)
def test_predictit_contract_choice(feeds, contract, stored):
    feeds.script("/api/marketdata/markets/7456", Reply(200, json.dumps(CONTRACTS)))
    cfg = {"market_id": 7456, "interval": 1}
    if contract:
        cfg["contract_id"] = contract
    e = Engine()
    start(e, "pi", "predictit", cfg)
    if isinstance(stored, str):
        assert errored(e, "pi") == stored and e.feed_metrics("pi").update_count == 0
    else:
        s = updated(e, "pi")
        assert (s.price, s.bid, s.ask, s.source) == stored
    stopped(e, "pi")


def test_predictit_rate_limit_and_errors(feeds):
    feeds.script("/api/marketdata/markets/1", Reply(429), Reply(429), Reply(503), Reply(200, json.dumps(CONTRACTS)))
    e = Engine()
    start(e, "pi", "predictit", {"market_id": 1, "interval": 1})
    assert updated(e, "pi").price == 0.41
    assert metrics(e, "pi")[1:] == (3, "HTTP 503 Service Unavailable")
    stopped(e, "pi")


# ---- economic calendar -----------------------------------------------------------------------------------

def test_calendar_reads_the_next_event(feeds):
    now = time.time()
    events = [{"name": "OLD", "timestamp": now - 10, "type": "cpi"},
              {"name": "LATER", "timestamp": now + 2 * 86400, "type": "fomc"},
              {"name": "NFP", "timestamp": now + 86400, "type": "Jobs"},
              {"name": "TWIN", "timestamp": now + 86400},
              {"name": 42, "timestamp": now + 60}]
    e = Engine()
    start(e, "c", "calendar", {"events_json": json.dumps(events), "interval": 5})
    s = updated(e, "c")
    assert s.source == "calendar:NFP" and s.ask == 3.0
    assert s.bid == pytest.approx(86400, abs=5) and s.volume_24h == pytest.approx(1.0, abs=1e-4)
    assert s.price == pytest.approx(1 - 1 / 30, abs=1e-4)
    stopped(e, "c")


def test_calendar_refresh_failures_are_counted_and_keep_the_list(feeds):
    far = time.time() + 45 * 86400
    good = json.dumps([{"name": "GDP", "timestamp": far, "type": "gdp"}])
    feeds.script("/cal", Reply(500), Reply(200, "[]"), Reply(200, "{oops"), Reply(200, good))
    e = Engine()
    start(e, "c", "calendar", {"events_json": json.dumps([{"name": "CPI", "timestamp": far + 1, "type": "CPI"}]),
                               "api_url": feeds.url("/cal"), "interval": 60})
    assert updated(e, "c").source == "calendar:CPI"
    s = updated(e, "c", 4)
    assert (s.source, s.ask, s.price) == ("calendar:GDP", 4.0, 0.0) and s.volume_24h == pytest.approx(45, abs=1e-3)
    assert e.feed_metrics("c").error_count == 2 and "line 1" in e.feed_metrics("c").last_error
    stopped(e, "c")


def test_calendar_leaves_out_an_event_past_a_doubles_range(feeds):
    # 1e309 reads as an infinity: no time, so the event is left out as an
    # unusable one; the reply then lists nothing and the list set stays.
    feeds.script("/cal", Reply(200, '[{"name":"FOMC","timestamp":1e309,"type":"fomc"},'
                                    '{"name":"PAST","timestamp":-1e309,"type":"cpi"}]'))
    e = Engine()
    start(e, "c", "calendar", {"events_json": json.dumps([{"name": "CPI", "timestamp": time.time() + 86400}]),
                               "api_url": feeds.url("/cal"), "interval": 60})
    s = updated(e, "c")
    assert s.source == "calendar:CPI" and s.bid == pytest.approx(86400, abs=5)
    assert s.volume_24h == pytest.approx(1.0, abs=1e-4) and e.feed_metrics("c").error_count == 0
    stopped(e, "c")


# ---- Treasury yields -------------------------------------------------------------------------------------

def fred(value):
    return Reply(200, json.dumps({"observations": [{"date": "2024-06-10", "value": value}]}))


@pytest.mark.parametrize(
    "replies, primary, stored",
    [
        ([fred("5.40"), fred("4.25"), fred("4.50")], "DGS10", (0.0425, 0.054, 0.045, -90.0, False)),
        ([fred("5.40"), fred("."), Reply(500)], "DGS10", (0.054, 0.054, 0.054, 0.0, False)),
        ([fred("4.0"), Reply(200, "nope"), fred("4.5")], "DGS2", (0.04, 0.04, 0.045, 50.0, True)),
    ],
)
def test_treasury_curve(feeds, replies, primary, stored):
    feeds.script("/fred/series/observations", *replies)
    e = Engine()
    start(e, "t", "treasury", {"series_ids": ["DGS1MO", "DGS10", "DGS30"], "primary_series": primary,
                               "api_key": "k&y=1"})
    s = updated(e, "t")
    assert (s.price, s.bid, s.ask, s.volume_24h) == pytest.approx(stored[:4]) and s.last_trade_is_buy == stored[4]
    assert s.source == "treasury:" + primary
    q = [dict(r["query"]) for r in feeds.requests[:3]]
    assert [x["series_id"] for x in q] == ["DGS1MO", "DGS10", "DGS30"]
    assert q[0] == {"series_id": "DGS1MO", "file_type": "json", "sort_order": "desc", "limit": "1", "api_key": "k&y=1"}
    stopped(e, "t")


@pytest.mark.parametrize(
    "replies, error",
    [
        ([Reply(200, json.dumps({"observations": [{"value": 4.5}]}))], "no yield data retrieved"),
        # finite yields whose spread overflows: refused whole, no infinity stored
        ([fred("-1e308"), fred("1e308")], "yield values out of range"),
    ],
)
def test_treasury_without_any_yield(feeds, replies, error):
    feeds.script("/fred/series/observations", *replies)
    e = Engine()
    start(e, "t", "treasury", {"series_ids": ["A b", "DGS2"]})
    assert errored(e, "t") == error
    assert feeds.requests[0]["query"][0] == ("series_id", "A b")
    stopped(e, "t")


# ---- ESPN scoreboard -------------------------------------------------------------------------------------

def game(id_, status, home, away, period=2):
    return {"id": id_, "status": {"period": period, "type": {"name": status}},
            "competitions": [{"competitors": [{"homeAway": "home", "score": home}, {"homeAway": "away", "score": away}]}]}


SCOREBOARD = {"events": [game("1", "STATUS_FINAL", "3", "1"), game("2", "STATUS_IN", "24", "17", 3),
                         game(3, "STATUS_IN", 9, "x")]}


@pytest.mark.parametrize(
    "event_id, stored",
    [(None, (24.0, 17.0, 3.0, "espn:football:nfl:2:in")), ("1", (3.0, 1.0, 2.0, "espn:football:nfl:1:final")),
     ("3", "parse failed")],
)
def test_espn_event_choice(feeds, event_id, stored):
    feeds.script("/apis/site/v2/sports/football/nfl/scoreboard", Reply(200, json.dumps(SCOREBOARD)))
    cfg = {"sport": "football", "league": "nfl"}
    if event_id:
        cfg["event_id"] = event_id
    e = Engine()
    start(e, "s", "espn", cfg)
    if isinstance(stored, str):
        assert errored(e, "s") == stored
    else:
        s = updated(e, "s")
        assert (s.price, s.bid, s.volume_24h, s.source) == stored
    stopped(e, "s")


@pytest.mark.parametrize(
    "kind, cfg, path, ok",
    [
        ("espn", {"sport": "football", "league": "nfl"}, "/apis/site/v2/sports/football/nfl/scoreboard",
         json.dumps(SCOREBOARD)),
        ("nws", {"office": "TOP", "grid_x": 31, "grid_y": 80}, "/gridpoints/TOP/31,80/forecast",
         json.dumps({"properties": {"periods": [{"temperature": 71}]}})),
    ],
    ids=["espn", "nws"],
)
@pytest.mark.parametrize(
    "replies, requests, error",
    [
        (["503", "429", "ok"], 3, None),
        (["503", "503", "503", "503"], 4, "HTTP 503 Service Unavailable"),
        (["close", "close", "close", "close"], 4, "any"),
        (["404"], 1, "HTTP 404 Not Found"),
    ],
)
def test_retries_of_transient_failures(feeds, kind, cfg, path, ok, replies, requests, error, capfd):
    script = {"ok": Reply(200, ok), "close": Reply(close=True)}
    feeds.script(path, *[script.get(r) or Reply(int(r)) for r in replies], Reply(200, "[]", delay=5))
    e = Engine()
    start(e, "x", kind, cfg)
    wait_for(lambda: e.feed_metrics("x").update_count + e.feed_metrics("x").error_count >= 1)
    assert len(feeds.requests) == requests
    if error is None:
        assert metrics(e, "x")[:2] == (1, 0)
    else:
        assert metrics(e, "x")[:2] == (0, 1) and (error == "any" or e.feed_metrics("x").last_error == error)
    stopped(e, "x")
    out = logged(capfd)
    prefix = kind.upper()
    transient = requests - 1 if error is None else (0 if replies == ["404"] else 4)
    assert out.count(" attempt=") == transient
    assert (f"{prefix} request failed after 3 retries" in out) == (requests == 4)


@pytest.mark.parametrize("cfg, message", [
    ({"sport": "foot ball", "league": "nfl"}, "ESPN feed: invalid sport parameter, must be [a-zA-Z0-9-]"),
    ({"sport": "football", "league": "nfl?x"}, "ESPN feed: invalid league parameter, must be [a-zA-Z0-9-]"),
])
def test_espn_refuses_path_characters(feeds, cfg, message, capfd):
    e = Engine()
    start(e, "s", "espn", cfg)
    ends_at_start(e, "s", capfd, message)


# ---- National Weather Service ----------------------------------------------------------------------------

def test_nws_forecast(feeds):
    period = {"temperature": 71, "windSpeed": "5 to 10 mph", "probabilityOfPrecipitation": {"value": None}}
    feeds.script("/gridpoints/TOP/31,80/forecast", Reply(200, json.dumps({"properties": {"periods": [period]}})))
    e = Engine()
    start(e, "w", "nws", {"office": "TOP", "grid_x": 31, "grid_y": 80, "user_agent": ""})
    assert fields(updated(e, "w")) == (71.0, 5.0, 0.0, 0.0, 0.0, False, "nws:forecast:TOP/31,80")
    assert feeds.requests[0]["headers"]["User-Agent"] == "Quorvel-SDK/0.5.0"
    stopped(e, "w")


@pytest.mark.parametrize(
    "features, stored",
    [
        ([], (0.0, 0.0, "nws:alerts:TX:None")),
        ([{"properties": {"severity": s}} for s in ("Moderate", "severe", "Unknown")], (1.0, 3.0, "nws:alerts:TX:Severe")),
        ([{"properties": {}}, {"id": 1}], (1.0, 2.0, "nws:alerts:TX:Unknown")),
    ],
)
def test_nws_alerts(feeds, features, stored):
    feeds.script("/alerts/active", Reply(200, json.dumps({"type": "FeatureCollection", "features": features})))
    e = Engine()
    start(e, "w", "nws", {"mode": "alerts", "state": "TX", "user_agent": "me/1.0"})
    s = updated(e, "w")
    assert (s.price, s.bid, s.source) == stored
    r = feeds.requests[0]
    assert r["query"] == [("area", "TX")] and r["headers"]["User-Agent"] == "me/1.0"
    stopped(e, "w")


@pytest.mark.parametrize("cfg, message", [
    ({"mode": "Alerts", "office": "lwx", "state": "TX"}, "NWS feed: invalid office parameter, must be 3 uppercase letters"),
    ({"office": "LWXX"}, "NWS feed: invalid office parameter, must be 3 uppercase letters"),
    ({"mode": "alerts", "state": "TEX"}, "NWS feed: invalid state parameter, must be 2 uppercase letters"),
])
def test_nws_refuses_places(feeds, cfg, message, capfd):
    e = Engine()
    start(e, "w", "nws", cfg)
    ends_at_start(e, "w", capfd, message)


def test_nws_unreadable_forecast(feeds, capfd):
    feeds.script("/gridpoints/LWX/1,2/forecast", Reply(200, json.dumps({"properties": {"periods": []}})))
    e = Engine()
    start(e, "w", "nws", {"office": "LWX", "grid_x": 1, "grid_y": 2})
    assert errored(e, "w") == "parse failed"
    stopped(e, "w")
    assert "NWS" not in logged(capfd)


# ---- any JSON endpoint by dotted paths -------------------------------------------------------------------

QUOTES = {"data": {"quotes": [{"bid": "0.41", "ask": 0.43, "last": 0.42}]}, "price": "2", "bid": 1, "ask": 3,
          "volume": None}


@pytest.mark.parametrize(
    "paths, stored",
    [
        ({}, (2.0, 1.0, 3.0, 0.0)),
        ({"price_path": "data.quotes.0.last", "bid_path": "data..quotes.+0.bid.", "ask_path": "data.quotes.1.ask",
          "volume_path": "data.quotes"}, (0.42, 0.41, 0.0, 0.0)),
    ],
)
def test_json_path_readings(feeds, paths, stored):
    feeds.script("/q", Reply(200, json.dumps(QUOTES)))
    e = Engine()
    start(e, "j", "rest_json_path", {"url": feeds.url("/q"), **paths})
    s = updated(e, "j")
    assert (s.price, s.bid, s.ask, s.volume_24h, s.source) == (*stored, "j")
    stopped(e, "j")


@pytest.mark.parametrize(
    "reply, error",
    [
        # no positive price: the last reading stays, a failure is counted
        (Reply(200, '{"price": 0, "bid": 1}'), 'no positive price at path "price": found 0'),
        (Reply(200, '{"bid": 1}'), 'no positive price at path "price": found nothing'),
        (Reply(200, '{"price": 1,\n "bid": x}'), "at line 2 column"),
        (Reply(502), "HTTP 502 Bad Gateway"),
    ],
)
def test_json_path_failures_keep_the_reading(feeds, reply, error):
    # The good reply after the failures is held back until the reading was
    # looked at, so a loaded machine cannot let it in first.
    gate = threading.Event()
    feeds.script("/q", Reply(200, '{"price": 4}'), reply, reply, Reply(200, '{"price": 5}', hold=gate))
    e = Engine()
    start(e, "j", "rest_json_path", {"url": feeds.url("/q")})
    assert updated(e, "j").price == 4
    wait_for(lambda: e.feed_metrics("j").error_count >= 2)
    assert e.feed_snapshot("j").price == 4
    gate.set()
    assert updated(e, "j", 2).price == 5
    assert e.feed_metrics("j").error_count == (0 if error is None else 2)
    assert error is None or error in e.feed_metrics("j").last_error
    stopped(e, "j")


@pytest.mark.parametrize(
    "path, body, found",
    [
        ("data.quote.last", QUOTES, "nothing"),  # a typo: "quote" for "quotes"
        (None, {"error": "invalid api key sk-123"}, "nothing"),  # an error document
        ("data.quotes.0.last", {"data": {"quotes": [{"last": None}]}}, "null"),
        ("data.quotes.0", QUOTES, "an object of 3 keys"),
        ("data.quotes", QUOTES, "an array of 1 item"),
        ("p", {"p": "sk-123"}, "a text that is no number (6 characters)"),
        ("p", {"p": "-0.5"}, "the number text -0.5"),
        ("p", {"p": "1e400"}, "the number text inf"),
        ("p", {"p": -2}, "-2"),
        ("p", {"p": False}, "false"),
    ],
)
def test_json_path_poll_without_a_price_is_a_counted_failure(feeds, capfd, path, body, found):
    feeds.script("/q", Reply(200, json.dumps(body)))
    e = Engine()
    start(e, "j", "rest_json_path", {"url": feeds.url("/q"), **({"price_path": path} if path else {})})
    want = f'no positive price at path "{path or "price"}": found {found}'
    assert errored(e, "j") == want
    assert e.feed_metrics("j").update_count == 0 and e.feed_snapshot("j").price == 0.0
    stopped(e, "j")
    log = logged(capfd)
    assert "REST+JsonPath poll found no price" in log and "sk-123" not in log


# ---- JSON-RPC feeds: mempool and oracle round --------------------------------------------------------------

CTF = "0x4bfb41d5b3570defd03c39a9a4d8de6bd8b8982e"


def call(selector, size, side=None, words=8):
    args = ["0" * 64] * words
    args[6] = format(size, "064x")
    if side is not None:
        args.append(format(side, "064x"))
    return "0x" + selector + "".join(args)


def rpc(result=None, error=None):
    body = {"jsonrpc": "2.0", "id": 1}
    if error is not None:
        body["error"] = error
    else:
        body["result"] = result
    return Reply(200, json.dumps(body))


def test_mempool_summary(feeds):
    txs = [
        {"to": "0x" + CTF[2:].upper(), "input": call("fe729aaf", 10_000_000)},  # buy of 10
        {"to": CTF, "input": call("d798eff6", 4_000_000, side=1)},  # sell of 4
        {"to": CTF, "input": call("a9059cbb", 99_000_000)},  # another function
        {"to": "0x" + "1" * 40, "input": call("fe729aaf", 50_000_000)},  # another contract
        {"to": CTF, "input": call("fe729aaf", 1)[:-1]},  # one argument digit short
        {"to": None, "input": call("fe729aaf", 1)},
    ]
    feeds.script("/rpc", rpc({"number": "0x1", "transactions": txs}))
    e = Engine()
    start(e, "mp", "mempool", {"rpc_url": feeds.url("/rpc")})
    assert fields(updated(e, "mp")) == (2.0, 10.0, 4.0, 14.0, 10.0, False, "mempool:mp")
    r = feeds.requests[0]
    assert r["method"] == "POST" and r["headers"]["Content-Type"] == "application/json"
    assert r["body"] == b'{"jsonrpc":"2.0","id":1,"method":"eth_getBlockByNumber","params":["pending",true]}'
    stopped(e, "mp")


@pytest.mark.parametrize(
    "reply, error",
    [
        (rpc(error={"code": -32000, "message": "pending block not available"}), "RPC error: pending block not available"),
        (Reply(200, "<html>busy</html>"), "invalid JSON: "),
        (Reply(503), "HTTP 503 Service Unavailable"),
    ],
)
def test_mempool_failures_keep_the_summary(feeds, reply, error):
    feeds.script("/rpc", rpc({"transactions": [{"to": CTF, "input": call("fe729aaf", 2_000_000)}]}), reply)
    e = Engine()
    start(e, "mp", "mempool", {"rpc_url": feeds.url("/rpc")})
    assert errored(e, "mp").startswith(error)
    assert e.feed_snapshot("mp").price == 1.0 and e.feed_snapshot("mp").bid == 2.0
    stopped(e, "mp")


def round_data(answer, updated_at, prefix="0x", extra=""):
    words = [1, answer % (1 << 256), 0, updated_at, 1]
    return prefix + "".join(format(w, "064x") for w in words) + extra


@pytest.mark.parametrize(
    "result, decimals, stored",
    [
        (round_data(2000 * 10**8, 0x65F0A7C0), 8, (2000.0, 1710270400.0)),
        (round_data(2000 * 10**8, 0x65F0A7C0, extra="00" * 32), 0, (200000000000.0, 1710270400.0)),
        # the full word is read, and an upper-case prefix is accepted
        (round_data(3 << 130, 5, prefix="0X"), 18, (float(3 << 130) / 1e18, 5.0)),
    ],
)
def test_chainlink_round(feeds, result, decimals, stored):
    feeds.script("/node", rpc(result))
    e = Engine()
    start(e, "cl", "chainlink", {"contract_address": "0XAbC", "rpc_url": feeds.url("/node"), "decimals": decimals})
    s = updated(e, "cl")
    assert (s.price, s.timestamp, s.source) == (pytest.approx(stored[0]), stored[1], "chainlink:0xabc")
    assert feeds.requests[0]["body"] == (b'{"jsonrpc":"2.0","id":1,"method":"eth_call","params":'
                                         b'[{"to":"0xabc","data":"0xfeaf968c"},"latest"]}')
    stopped(e, "cl")


@pytest.mark.parametrize(
    "reply, error",
    [
        (Reply(200, json.dumps({"jsonrpc": "2.0", "id": 1, "result": round_data(1, 1), "error": None})),
         "RPC error: unknown RPC error"),
        (rpc(error={"code": 3, "message": "execution reverted"}), "RPC error: execution reverted"),
        (rpc(7), "missing 'result' field"),
        (rpc(round_data(1, 1)[:321]), "failed to decode latestRoundData"),
        (rpc(round_data(-1, 1)), None),  # a negative answer is skipped, not counted
        (rpc(round_data(0, 1)), None),
    ],
)
def test_chainlink_unusable_replies(feeds, reply, error, capfd):
    feeds.script("/node", rpc(round_data(5 * 10**8, 9)), reply, reply, rpc(round_data(6 * 10**8, 9)))
    e = Engine()
    start(e, "cl", "chainlink", {"contract_address": "abc", "rpc_url": feeds.url("/node")})
    assert updated(e, "cl").price == 5.0
    assert updated(e, "cl", 2).price == 6.0
    assert e.feed_metrics("cl").last_error == (error or "")
    stopped(e, "cl")
    if error is None:
        assert "Chainlink: skipping NaN/Inf/non-positive price" in logged(capfd)


NODE_KEY = "a1b2c3d4e5f6a7b8c9d0e1f2"  # a provider's key as a path segment of the node's URL


@pytest.mark.parametrize("form", QUOTE_FORMS)
@pytest.mark.parametrize("kind", ["mempool", "chainlink"])
def test_rpc_errors_quoting_the_node_url_mask_its_key(feeds, capfd, kind, form):
    """A node's error message quotes the URL it was called on, in any quote
    form: the key in its path reaches neither the log nor last_error."""
    path = "/v3/" + NODE_KEY
    quote = QUOTE_FORMS[form](feeds.url(path), [NODE_KEY])
    feeds.script(path, Reply(200, '{"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"no access: ' +
                             quote + '"}}'))
    e = Engine()
    start(e, "n", kind, {"rpc_url": feeds.url(path), "contract_address": "0x1"})
    error = errored(e, "n")
    stopped(e, "n")
    texts = [error, logged(capfd)]
    assert error.startswith("RPC error: no access: ") and "***" in error
    assert [t[:80] for t in texts for d in decoded_forms(t) for c in hidden_probes([NODE_KEY]) if c in d] == []


@pytest.mark.parametrize("kind", ["chainlink", "mempool", "rest_json_path"])
def test_rpc_and_path_feeds_guard_their_url(kind):
    e = Engine()
    cfg = {"contract_address": "0x1", "rpc_url": "http://10.0.0.1/", "url": "http://10.0.0.1/"}
    with pytest.raises(ValueError, match="validation error: URL points to private network"):
        start(e, "g", kind, cfg)


# ---- interval minimums, on the seam's time scale ---------------------------------------------------------

@pytest.mark.parametrize(
    "kind, cfg, first",
    [
        ("treasury", {"series_ids": ["DGS2"], "interval": 10}, 60),  # raised to its 60 s minimum
        ("nws", {"office": "LWX", "interval": 0.5}, 60),
        ("calendar", {"api_url": "https://tls.test/cal", "interval": 5}, 60),
        ("manifold", {"slug": "m", "interval": 0}, 5),  # the default
        ("predictit", {"market_id": 1, "interval": 0.2}, 1),
        ("ibkr", {"conids": ["1"], "api_url": "https://tls.test/gw", "interval": 600}, 0),  # polls at once
    ],
)
def test_first_request_waits_one_interval(feeds, kind, cfg, first):
    e = Engine()
    t0 = time.monotonic()
    start(e, "f", kind, cfg)
    wait_for(lambda: feeds.requests)
    assert time.monotonic() - t0 >= first * SCALE * 0.9
    stopped(e, "f")
