"""Feeds from the engine: starting, refusals, lifecycle (on the scripted test
body polling the loopback servers), readings, parity checks, scans and the
feed-reading paths of smart routing and record_tick."""

import gc
import json
import threading
import time

import pytest

import _quorvel_testkit as testkit
from _quorvel import Engine
from helpers import SLOWDOWN, req, trade
from servers import Reply

pytestmark = pytest.mark.usefixtures("release_engines")


def wait_for(cond, limit=10.0):
    end = time.monotonic() + limit * SLOWDOWN
    while not cond():
        assert time.monotonic() < end, "condition not reached"
        time.sleep(0.005)


@pytest.fixture
def scripted(servers):
    testkit.scripted_feeds(True)
    yield servers
    testkit.scripted_feeds(False)


def put_feed(engine, servers, name, interval=0.02, **reading):
    """Starts a REST feed polling a scripted reply, waits for its first
    reading and stops it, leaving the reading in the snapshot map."""
    reading.setdefault("price", 0.5)
    path = f"/snap/{len(servers.requests)}-{id(reading)}"
    servers.script(path, Reply(200, json.dumps(reading)))
    engine.start_feed(name, "rest", url=servers.url(path), interval=interval)
    wait_for(lambda: engine.feed_metrics(name).update_count >= 1)
    engine.stop_feed(name)
    wait_for(lambda: not engine.is_feed_running(name))


# ---- refusals --------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "kind, kw, exc, text",
    [
        ("Binance_WS", {}, ValueError, "unknown feed type: Binance_WS"),
        ("nws", {}, ValueError, "nws feed requires config_json parameter"),
        ("nws", {"config_json": " "}, ValueError, "invalid config_json for nws feed: "),
        ("espn", {"config_json": "{}"}, ValueError, "espn feed requires 'sport' (string) in config_json"),
        ("espn", {"config_json": '{"sport": "x"}'}, ValueError, "espn feed requires 'league' (string) in config_json"),
        ("predictit", {"config_json": '{"market_id": 5.0}'}, ValueError,
         "predictit feed requires 'market_id' (integer) in config_json"),
        ("predictit", {"config_json": '{"market_id": -3}'}, ValueError,
         "predictit feed requires 'market_id' (integer) in config_json"),
        ("alpaca", {"config_json": '{"symbols": [1, 2]}'}, ValueError,
         "alpaca feed requires 'symbols' (array of strings) in config_json"),
        ("chainlink", {"config_json": '{"contract_address": "0x1"}'}, ValueError,
         "chainlink feed requires 'rpc_url' (string) in config_json"),
        ("rest", {"url": "http://localhost/x"}, ValueError, "validation error: URL points to localhost"),
        ("rest", {"url": "http://127.0.0.2/x"}, ValueError, "validation error: URL points to localhost"),
        ("rest", {"url": "http://[::ffff:127.0.0.1]/"}, ValueError,
         "validation error: URL points to localhost (IPv6-mapped)"),
        ("rest", {"url": "http://0xa000001/"}, ValueError, "validation error: URL points to private network"),
        ("rest", {"url": "ftp://x/a"}, ValueError, "validation error: Unsupported URL scheme: ftp"),
        ("rest_json_path", {"config_json": '{"url": "http://169.254.169.254/"}'}, ValueError,
         "validation error: URL points to link-local address"),
        ("calendar", {"config_json": '{"api_url": "http://192.168.0.1/"}'}, ValueError,
         "validation error: URL points to private network"),
    ],
)
def test_start_refusals_leave_no_feed(kind, kw, exc, text):
    e = Engine()
    with pytest.raises(exc) as err:
        e.start_feed("f", kind, **kw)
    assert str(err.value).startswith(text)
    assert e.feed_snapshot("f") is None and e.feed_metrics("f") is None and not e.is_feed_running("f")


def test_readers_without_a_feed_manager():
    e = Engine()
    assert [e.feed_snapshot("x"), e.feed_metrics("x"), e.orderbook_snapshot("x"), e.feed_age("x")] == [None] * 4
    assert (e.all_feed_snapshots(), e.all_feed_metrics(), e.all_orderbook_snapshots()) == ({}, {}, {})
    assert not e.is_feed_running("x")
    assert [e.stop_feed("x"), e.stop_feeds(), e.restart_feed("x")] == [None] * 3
    assert e.parity_check("m1") is None and e.parity_check("m1", feed_name="f") is None
    assert e.scan_parity_arb("m1", "f") is None and e.scan_latency_arb("m", "a", "b") is None
    assert e.scan_arbitrage("m", [("a", "x", 0.0), ("b", "y", 0.0)]) == []


def test_restart_of_an_unknown_name_logs(capfd):
    e = Engine()
    with pytest.raises(ValueError):
        e.start_feed("f", "nope")
    e.restart_feed("ghost")
    assert "cannot restart: no config available" in capfd.readouterr().out


# ---- lifecycle -------------------------------------------------------------------------------------------

def test_fresh_entries_then_readings_and_counted_failures(scripted):
    servers = scripted
    servers.script("/p", Reply(200, '{"price": 0.61, "bid": 0.6, "ask": 0.62, "volume_24h": 7}'),
                   Reply(503, "down"))
    e = Engine()
    e.start_feed("f", "rest", url=servers.url("/p"), interval=30.0)
    s, m = e.feed_snapshot("f"), e.feed_metrics("f")
    assert (s.price, s.timestamp, s.source, s.bid, s.ask, s.last_trade_is_buy) == (0.0, 0.0, "", 0.0, 0.0, False)
    assert (m.update_count, m.error_count, m.last_error, m.last_update_time) == (0, 0, "", 0.0)
    assert e.feed_age("f") is None and e.orderbook_snapshot("f") is None and e.is_feed_running("f")
    started = time.time()
    e.start_feed("f", "rest", url=servers.url("/p"), interval=0.03)  # supersedes the slow one
    wait_for(lambda: e.feed_metrics("f").error_count >= 1)
    s, m = e.feed_snapshot("f"), e.feed_metrics("f")
    assert (s.price, s.bid, s.ask, s.volume_24h, s.source) == (0.61, 0.6, 0.62, 7.0, "rest:f")
    assert m.update_count == 1 and m.last_error == "HTTP 503 Service Unavailable" and m.is_connected
    assert 0.0 <= e.feed_age("f") <= time.time() - started + 1e-3  # the reading came after the start
    assert set(e.all_feed_snapshots()) == {"f"} and set(e.all_feed_metrics()) == {"f"}


def test_a_name_resolving_to_a_private_address_counts_a_failure(scripted):
    testkit.route("intranet.test", scripted.http_port, "192.168.7.7", vetted=False)
    e = Engine()
    e.start_feed("f", "rest", url="http://intranet.test/x", interval=0.02)  # a name passes the start guard
    wait_for(lambda: e.feed_metrics("f").error_count >= 1)
    m = e.feed_metrics("f")
    assert (m.last_error, m.update_count) == ("URL points to private network", 0)
    e.stop_feed("f")


def test_stop_during_a_wait_ends_the_task_at_once(scripted):
    e = Engine()
    e.start_feed("f", "rest", url=scripted.url("/never"), interval=30.0)
    t0 = time.monotonic()
    e.stop_feed("f")
    assert e.feed_metrics("f").is_connected is False
    wait_for(lambda: not e.is_feed_running("f"), 1.0)
    assert time.monotonic() - t0 < 1.0 * SLOWDOWN and scripted.requests_to("/never") == []


def test_stop_while_a_request_is_in_flight_is_not_lost(scripted):
    scripted.script("/slow", Reply(200, '{"price": 0.3}', delay=0.3))
    e = Engine()
    e.start_feed("f", "rest", url=scripted.url("/slow"), interval=0.01)
    wait_for(lambda: len(scripted.requests_to("/slow")) == 1)
    e.stop_feed("f")  # the task is busy in its request, not waiting
    wait_for(lambda: not e.is_feed_running("f"))
    assert e.feed_metrics("f").update_count == 1 and e.feed_snapshot("f").price == 0.3
    time.sleep(0.05)
    assert len(scripted.requests_to("/slow")) == 1


def test_superseded_task_is_stopped_and_restart_resets(scripted):
    scripted.script("/a", Reply(200, '{"price": 0.1}'))
    scripted.script("/b", Reply(200, '{"price": 0.2}'))
    e = Engine()
    e.start_feed("f", "rest", url=scripted.url("/a"), interval=0.01)
    wait_for(lambda: len(scripted.requests_to("/a")) >= 1)
    e.start_feed("f", "rest", url=scripted.url("/b"), interval=0.01)
    time.sleep(0.2 * SLOWDOWN)  # a request of the old task still on its way lands meanwhile
    seen = len(scripted.requests_to("/a"))
    wait_for(lambda: len(scripted.requests_to("/b")) >= 3)
    assert len(scripted.requests_to("/a")) == seen and e.feed_snapshot("f").price == 0.2
    e.restart_feed("f")
    s, m = e.feed_snapshot("f"), e.feed_metrics("f")
    assert s.price == 0.0 and m.update_count == 0 and e.is_feed_running("f")
    wait_for(lambda: e.feed_snapshot("f").price == 0.2)


def test_a_restart_storm_builds_nothing_and_other_feeds_poll_on(scripted):
    """Stopped tasks queue on the feed runtime's two workers ahead of the
    live ones: each ends before it builds a TLS context or opens a
    connection, and the one TLS context of the process serves every feed."""
    scripted.script("/steady", Reply(200, '{"price": 0.5}'))
    e = Engine()
    e.start_feed("steady", "rest", url=scripted.url("/steady"), interval=0.02)
    wait_for(lambda: e.feed_metrics("steady").update_count >= 1)
    built = testkit.tls_contexts_built()
    e.start_feed("storm", "rest", url=scripted.url("/storm"), interval=30.0)
    for _ in range(300):
        e.restart_feed("storm")
    seen = e.feed_metrics("steady").update_count
    wait_for(lambda: e.feed_metrics("steady").update_count >= seen + 3)
    e.stop_feeds()
    assert testkit.tls_contexts_built() == built and scripted.requests_to("/storm") == []


def test_stop_feeds_returns_with_every_task_ended(scripted):
    """Three threads race start_feed, stop_feed and restart_feed on one name,
    then stop_feeds() ends every task they made, superseded ones and polls
    under way included."""
    scripted.script("/race", Reply(200, '{"price": 0.5}'))
    held = threading.Event()
    scripted.script("/slow", Reply(200, '{"price": 0.3}', hold=held))
    before = testkit.live_tasks()
    e = Engine()
    e.start_feed("slow", "rest", url=scripted.url("/slow"), interval=0.01)
    wait_for(lambda: len(scripted.requests_to("/slow")) == 1)  # its poll is under way
    url, end = scripted.url("/race"), time.monotonic() + 0.3

    def race(call):
        while time.monotonic() < end:
            call()

    threads = [threading.Thread(target=race, args=(call,)) for call in (
        lambda: e.start_feed("r", "rest", url=url, interval=0.01),
        lambda: e.stop_feed("r"),
        lambda: e.restart_feed("r"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    e.stop_feeds()
    held.set()
    assert testkit.live_tasks() == before
    assert e.feed_metrics("slow").update_count == 0


def test_limit_of_fifty_names_and_saved_names_restart(scripted):
    e = Engine()
    for i in range(50):
        e.start_feed(f"f{i}", "rest", url=scripted.url(f"/n{i}"), interval=30.0)
    with pytest.raises(ValueError, match=r"^validation error: Maximum feed count \(50\) reached$"):
        e.start_feed("f50", "rest", url=scripted.url("/n50"), interval=30.0)
    e.stop_feeds()
    wait_for(lambda: not any(e.is_feed_running(f"f{i}") for i in range(50)))
    e.restart_feed("f7")
    e.start_feed("f8", "rest", url=scripted.url("/n8"), interval=30.0)
    assert e.is_feed_running("f7") and e.is_feed_running("f8")
    # A feed started after stop_feeds is not reached by the earlier firing.
    time.sleep(0.02)
    assert e.is_feed_running("f7")


def test_order_books_are_kept_for_the_book_kinds(scripted):
    scripted.script("/polymarket_book/pb", Reply(200, json.dumps(
        {"price": 0.5, "bid": 0.49, "ask": 0.51, "bids": [[0.49, 10], [0.48, 5]], "asks": [[0.51, 7]]})))
    scripted.script("/snap/r", Reply(200, json.dumps({"price": 0.5, "bids": [[0.4, 1]]})))
    e = Engine()
    e.start_feed("pb", "polymarket_book", symbol="tok")
    e.start_feed("r", "rest", url=scripted.url("/snap/r"), interval=0.02)
    wait_for(lambda: e.feed_metrics("pb").update_count >= 1 and e.feed_metrics("r").update_count >= 1)
    book = e.orderbook_snapshot("pb")
    assert book.bids() == [(0.49, 10.0), (0.48, 5.0)] and book.asks() == [(0.51, 7.0)]
    assert set(e.all_orderbook_snapshots()) == {"pb"}
    e.stop_feeds()


def test_engine_teardown_joins_running_feeds(scripted):
    scripted.script("/t", Reply(200, '{"price": 0.4}', delay=0.2))
    e = Engine()
    for i in range(5):
        e.start_feed(f"t{i}", "rest", url=scripted.url("/t"), interval=0.01)
    wait_for(lambda: len(scripted.requests_to("/t")) >= 3)
    t0 = time.monotonic()
    del e
    gc.collect()
    assert time.monotonic() - t0 < 1.0 * SLOWDOWN


def test_record_tick_reads_the_feed(scripted, db):
    e = Engine(db_path=db)
    e.start_feed("f", "rest", url=scripted.url("/none"), interval=30.0)
    assert e.record_tick("f", "m1") is False  # the fresh snapshot has no price
    put_feed(e, scripted, "g", price=0.7, bid=0.69, ask=0.71, timestamp=1000.0)
    assert e.record_tick("g", "m1") is True and e.tick_count("g") == 1
    assert e.query_ticks("g", 0.0, 2000.0) == [("g", 0.7, 0.69, 0.71, 0.0, "rest:g", 1000.0)]


# ---- parity checks and scans over feed readings ----------------------------------------------------------

def test_parity_checks(scripted):
    e = Engine()
    put_feed(e, scripted, "kalshi:X", bid=0.40, ask=0.44)
    r = e.parity_check("any")
    assert (r.yes_price, r.no_price, r.deviation, r.is_violation, r.exchange) == \
        (pytest.approx(0.42), pytest.approx(0.58), 0.0, False, "paper")
    r = e.parity_check("m", feed_name="kalshi:X", threshold=-1.0)
    assert r.is_violation and e.parity_check("m", feed_name="missing") is None
    put_feed(e, scripted, "paper:Y", bid=0.5, ask=0.5, price=0.5)
    assert e.parity_check("m", feed_name="paper:Y").exchange == "paper"

    # Outcome ids that no other feed name contains: a feed is found by name
    # containment, and the snapshot map has no order to break ties.
    e.register_event("ev", ["out_a", "out_b"])
    e.register_event("none", ["zzz"])
    put_feed(e, scripted, "feed:out_a", bid=0.3, ask=0.32)
    put_feed(e, scripted, "feed:out_b", bid=0.0, ask=0.5, price=0.65)
    r = e.event_parity_check("ev")
    assert (r.market_id, r.yes_price, r.deviation, r.is_violation) == \
        ("ev", pytest.approx(0.96), pytest.approx(0.04), True)
    assert e.event_parity_check("none") is None and e.event_parity_check("unregistered") is None


def test_parity_falls_back_to_positions(scripted):
    e = Engine()
    put_feed(e, scripted, "one-sided", bid=0.0, ask=0.5)
    trade(e, "m1", req().order_side, 5.0, 0.55)
    e.submit_order(req("m1", size=5.0, price=0.50, side=req().side.__class__.No))
    e.tick("m1", 0.50)
    r = e.parity_check("m1")
    assert (r.yes_price, r.no_price, r.deviation, r.is_violation) == (0.55, 0.50, pytest.approx(0.05), True)
    assert e.parity_check("m2") is None


@pytest.mark.parametrize(
    "quotes, expected",
    [
        ([(0.40, 0.42, 0.01), (0.45, 0.47, 0.02)], [("A", "B", 0.42, 0.45, 0.03, 0.0168, True)]),
        ([(0.50, 0.45, 0.0), (0.50, 0.45, 0.0)], [("B", "A", 0.45, 0.50, 0.05, 0.05, True)]),
        ([(0.40, 0.42, 0.01), (0.0, 0.30, 0.0)], []),
        ([(0.40, 0.42, 0.10), (0.43, 0.44, 0.10)], [("A", "B", 0.42, 0.43, 0.01, 0.01 - 0.085, False)]),
    ],
)
def test_scan_arbitrage(scripted, quotes, expected):
    e = Engine()
    fmap = []
    for venue, (bid, ask, fee) in zip("AB", quotes):
        put_feed(e, scripted, f"q{venue}", bid=bid, ask=ask)
        fmap.append((f"q{venue}", venue, fee))
    fmap.append(("absent", "C", 0.0))
    got = [(o.buy_exchange, o.sell_exchange, o.buy_price, o.sell_price, o.raw_edge, o.net_edge, o.is_executable)
           for o in e.scan_arbitrage("m", fmap)]
    assert len(got) == len(expected)
    for g, x in zip(got, expected):
        assert g[:2] == x[:2] and g[2:6] == pytest.approx(x[2:6]) and g[6] == x[6]


@pytest.mark.parametrize(
    "bid, ask, expected",
    [(0.55, 0.40, (0.45, 0.85, 0.15, 0.146)), (0.50, 0.50, None), (1.0, 0.40, None)],
)
def test_scan_parity_arb(scripted, bid, ask, expected):
    e = Engine()
    put_feed(e, scripted, "paper-m", bid=bid, ask=ask)
    o = e.scan_parity_arb("m", "paper-m")
    if expected is None:
        assert o is None
    else:
        assert (o.no_ask, o.total_cost, o.raw_edge, o.net_edge) == pytest.approx(expected)
        assert (o.exchange, o.max_size, o.is_executable) == ("paper", 50.0, True)


@pytest.mark.parametrize(
    "prices, expected",
    [((0.30, 0.30, 0.35), ("buy_all", 0.044)), ((0.40, 0.35, 0.30), ("sell_all", 0.044)),
     ((0.33, 0.33, 0.335), None), ((0.30, 0.30, None), None)],
)
def test_scan_event_arb(scripted, prices, expected):
    e = Engine()
    e.register_event("ev", ["o1", "o2", "o3"])
    for i, p in enumerate(prices, 1):
        if p is not None:
            put_feed(e, scripted, f"feed:o{i}", price=p)
    o = e.scan_event_arb("ev")
    if expected is None:
        assert o is None
    else:
        assert (o.direction, o.net_edge, o.exchange, o.is_executable) == \
            (expected[0], pytest.approx(expected[1]), "paper", True)


@pytest.mark.parametrize(
    "age, ref_price, kw, expected",
    [
        (2.0, 101.0, {"sensitivity": 0.05}, ("buy", 0.56, 0.52, 0.038)),
        # 0.1 s old when stored, and older by the time the scan comes (much
        # more so under a sanitizer): younger than min_age_ms all the same
        (0.1, 101.0, {"sensitivity": 0.05, "min_age_ms": 500 * SLOWDOWN}, None),
        (2.0, 99.0, {"sensitivity": 0.05}, ("sell", 0.46, 0.50, 0.038)),
        (2.0, 200.0, {}, ("buy", 0.99, 0.52, 0.468)),
    ],
)
def test_scan_latency_arb(scripted, age, ref_price, kw, expected):
    e = Engine()
    put_feed(e, scripted, "ref", price=ref_price, bid=100.0, ask=100.5)
    stamp = time.time() - age
    put_feed(e, scripted, "mkt", bid=0.50, ask=0.52, timestamp=stamp)
    o = e.scan_latency_arb("m", "ref", "mkt", **kw)
    oldest = time.time() - stamp  # the reading's age at the scan is at most this
    if expected is None:
        assert o is None
    else:
        assert (o.direction, o.expected_price, o.market_price, o.edge) == \
            (expected[0], pytest.approx(expected[1]), expected[2], pytest.approx(expected[3]))
        assert age * 1000 - 1e-3 <= o.staleness_ms <= oldest * 1000 + 1e-3


def test_smart_routing_follows_the_best_quote(scripted):
    e = Engine(exchange_type="book_sim")
    e.add_exchange("paper")
    put_feed(e, scripted, "paper_q", bid=0.46, ask=0.50)
    put_feed(e, scripted, "book_sim_q", bid=0.44, ask=0.45)
    put_feed(e, scripted, "other_q", bid=0.90, ask=0.10)  # no venue of that name
    buy = e.submit_order_smart(req("m1", price=0.5))
    sell = e.submit_order_smart(req("m2", order_side=req().order_side.__class__.Sell, price=0.5))
    venues = {o.id: o.exchange for o in e.open_orders()}
    assert (venues[buy], venues[sell]) == ("book_sim", "paper")


SECRET_CHILD = r"""
import _quorvel
e = _quorvel.Engine()
e.start_feed("a", "alpaca", config_json='{"symbols": ["AAPL"], "api_key": "KEY-s3cr3t", "api_secret": "SEC-s3cr3t"}')
# a conid the task refuses, so it ends before its first request
e.start_feed("i", "ibkr", config_json='{"conids": ["x1"], "access_token": "TOK-s3cr3t"}')
e.start_feed("r", "rest", url="https://feed.example/p?api_key=QRY-s3cr3t&x=1", interval=60.0)
e.start_feed("c", "chainlink", config_json='{"contract_address": "0xA", "rpc_url": "https://USERs3cr3t@n.example/v3/PATHs3cr3t0123456789", "interval": 60}')
e.start_feed("j", "rest", interval=60.0, url="https://feed.example/v1/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.SIGs3cr3t"
             "/p;token=SEMI-s3cr3t?x=1#access_token=FRAG-s3cr3t&token_type=bearer")
for kind in ("rest", "nws"):
    try:
        e.start_feed("x", kind, url="http://u:PW-s3cr3t@localhost/?token=T-s3cr3t", config_json="{")
    except ValueError as err:
        print(err)
e.stop_feeds()
"""


def test_secrets_never_reach_the_log_or_errors():
    import os
    import subprocess
    import sys

    env = dict(os.environ, QUORVEL_LOG="_quorvel::feeds=debug", NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-c", SECRET_CHILD], capture_output=True, env=env, timeout=60)
    out = proc.stdout.decode() + proc.stderr.decode()
    assert proc.returncode == 0, out
    assert out.count("starting feed") == 5 and "s3cr3t" not in out
    assert 'api_key: "***"' in out and "api_key=***&x=1" in out and "https://***@n.example/v3/***" in out
    assert "/v1/***/p;token=***?x=1#access_token=***" in out


def test_event_arbitrage_legs_are_priced_from_the_feeds(scripted):
    e = Engine()
    e.register_event("ev", ["mA", "mB"])
    put_feed(e, scripted, "feed:mA", price=0.30)
    put_feed(e, scripted, "feed:mB", bid=0.58, ask=0.62, price=0.9)  # the mid counts
    ids = e.execute_event_arb("ev", "buy_all", 3.0, proportional=False)
    orders = {o.market_id: o for o in e.open_orders() if o.id in ids}
    assert (orders["mA"].price, orders["mB"].price) == (0.30, pytest.approx(0.60))
    assert (orders["mA"].size, orders["mB"].size) == (3.0, 3.0)
