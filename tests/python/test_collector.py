"""The market-data collector: settings, lifecycle and run row, the three
recording loops against the loopback HTTPS server (waits scaled down through
the test seam), and the stored-data methods, read back with sqlite3."""

import gc
import json
import math
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _quorvel_testkit as testkit
from _quorvel import Collector, CollectorConfig, CollectorStatus
from helpers import SLOWDOWN
from servers.loopback import Reply

VENUE_HOSTS = ("clob.polymarket.com", "gamma-api.polymarket.com", "api.elections.kalshi.com")
SCALE = 0.02 * SLOWDOWN  # a 1 s period becomes 20 ms, the 30 s time-out 0.6 s


@pytest.fixture
def venues(servers):
    for host in VENUE_HOSTS:
        testkit.route(host, servers.https_port)
    testkit.time_scale(SCALE)
    yield servers
    testkit.time_scale(1.0)


@pytest.fixture
def store(tmp_path):
    return str(tmp_path / "sub" / "c.db")


def js(v):
    return Reply(200, json.dumps(v))


def rows(path, sql, *args):
    con = sqlite3.connect(path)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def wait_for(cond, timeout=5.0):
    end = time.monotonic() + timeout * SLOWDOWN
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.01)
    raise AssertionError("condition not reached")


def asking(path, market, servers):
    """Requests to `path` for `market` (a collector torn down by an earlier
    test may still have a request of its own on the way to the server)."""
    return [r for r in servers.requests_to(path) if any(v == market for _, v in r["query"])]


def threads():
    return len(os.listdir("/proc/self/task"))


def collector(store, markets=("m",), **kw):
    kw.setdefault("orderbook_interval_secs", 1.0)
    kw.setdefault("trade_poll_interval_secs", 1.0)
    kw.setdefault("metadata_interval_secs", 1.0)
    return Collector(CollectorConfig(list(markets), db_path=store, **kw))


# ---- settings ------------------------------------------------------------------------------------------------


def test_config_defaults_signature_and_conversions():
    c = CollectorConfig(["a", "b"])
    assert (c.market_ids, c.exchange, c.orderbook_interval_secs, c.trade_poll_interval_secs,
            c.metadata_interval_secs, c.max_book_levels, c.db_path) == (
        ["a", "b"], "polymarket", 5.0, 10.0, 300.0, 0, "collector.db")
    assert repr(c) == "CollectorConfig(markets=2, exchange='polymarket', ob_interval=5.0s)"
    assert CollectorConfig.__text_signature__ == (
        "(market_ids, exchange=..., orderbook_interval_secs=5.0, trade_poll_interval_secs=10.0, "
        "metadata_interval_secs=300.0, max_book_levels=0, db_path=...)")
    c = CollectorConfig([], "x", 2, -1.0, float("nan"), 3, ":memory:")
    assert c.orderbook_interval_secs == 2.0 and c.trade_poll_interval_secs == -1.0
    assert math.isnan(c.metadata_interval_secs) and c.market_ids == []


@pytest.mark.parametrize("kw,exc", [
    ({"market_ids": "ab"}, TypeError),
    ({"market_ids": [1]}, TypeError),
    ({"market_ids": [], "max_book_levels": -1}, OverflowError),
    ({"market_ids": [], "max_book_levels": 1.0}, TypeError),
    ({"market_ids": [], "orderbook_interval_secs": "5"}, TypeError),
    ({"market_ids": [], "db_path": 5}, TypeError),
])
def test_config_refusals(kw, exc):
    with pytest.raises(exc):
        CollectorConfig(**kw)


def test_config_setters_copies_and_deletion(tmp_path):
    c = CollectorConfig(["a"], db_path=":memory:")
    ids = c.market_ids
    ids.append("b")
    assert c.market_ids == ["a"]
    k = Collector(c)
    c.market_ids = ["x", "y", "z"]
    c.orderbook_interval_secs = 7
    assert c.market_ids == ["x", "y", "z"] and c.orderbook_interval_secs == 7.0
    assert k.status().markets_active == 1
    with pytest.raises(TypeError):
        c.max_book_levels = 2.5
    assert c.max_book_levels == 0
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del c.exchange
    with pytest.raises(TypeError, match="config"):
        Collector("x")


def test_status_record():
    with pytest.raises(TypeError, match="No constructor defined for CollectorStatus"):
        CollectorStatus()
    s = Collector(CollectorConfig(["a", "a"], db_path=":memory:")).status()
    assert (s.is_running, s.uptime_secs, s.ob_snapshots_total, s.trades_total, s.metadata_updates_total,
            s.errors_total, s.last_error, s.markets_active, s.db_size_bytes) == (False, 0.0, 0, 0, 0, 0, "", 2, 0)
    assert repr(s) == "CollectorStatus(running=false, uptime=0s, obs=0, trades=0, errors=0)"
    with pytest.raises(AttributeError):
        s.trades_total = 1


def test_store_paths_are_plain_files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    k = Collector(CollectorConfig(["a"], db_path="file:x.db?mode=ro"))
    assert os.path.exists(tmp_path / "file:x.db?mode=ro") and k.status().db_size_bytes > 0
    with pytest.raises(RuntimeError, match="^failed to open database: "):
        Collector(CollectorConfig(["a"], db_path=str(tmp_path / "file:x.db?mode=ro" / "y.db")))


# ---- lifecycle -----------------------------------------------------------------------------------------------


def test_lifecycle_and_run_row(venues, store):
    k = collector(store, ("a", "b"), orderbook_interval_secs=float("inf"))
    assert os.path.exists(store)
    k.stop()
    assert rows(store, "SELECT * FROM collector_runs") == []
    with pytest.raises(ValueError, match="^market_ids must not be empty$"):
        collector(store, ()).start()
    k.start()
    with pytest.raises(RuntimeError, match="^collector is already running$"):
        k.start()
    [(run_id, started, ended, cfg, *_)] = rows(store, "SELECT * FROM collector_runs")
    assert ended is None
    assert cfg == ('{"market_ids":["a","b"],"exchange":"polymarket","ob_interval":null,'
                   '"trade_interval":1.0,"metadata_interval":1.0}')
    assert k.status().is_running
    k.stop()
    first_end = rows(store, "SELECT ended_at FROM collector_runs")[0][0]
    s1 = k.status()
    time.sleep(0.02)
    assert not k.status().is_running and k.status().uptime_secs > s1.uptime_secs
    k.start()
    k.stop()
    [(run_id2, started2, ended2, cfg2, n, obs, trades)] = rows(store, "SELECT * FROM collector_runs")
    assert (run_id2, started2, cfg2, n) == (run_id, started, cfg, 2) and ended2 >= first_end
    assert k.status().errors_total == 0


def test_run_row_failures_are_logged_and_counted(venues, store, capfd):
    k = collector(store)
    con = sqlite3.connect(store)
    con.execute("CREATE TRIGGER no_runs BEFORE INSERT ON collector_runs BEGIN SELECT RAISE(ABORT, 'runs off'); END")
    con.commit()
    con.close()
    k.start()
    k.stop()
    s = k.status()
    assert s.errors_total == 1 and s.last_error == "run insert: runs off"
    assert "failed to write collector run" in capfd.readouterr().out


def test_no_thread_outlives_the_collector(venues, store):
    venues.script("/book", Reply(200, b"{}", delay=5.0))
    base = threads()
    k = collector(store, ("a", "b"))
    k.start()
    assert threads() >= base + 2
    wait_for(lambda: venues.requests_to("/book"))
    t0 = time.monotonic()
    k.stop()
    assert time.monotonic() - t0 < 0.5 * SLOWDOWN  # the stalled request is not waited for
    k.start()
    del k
    gc.collect()
    assert threads() == base


# ---- loops ---------------------------------------------------------------------------------------------------


def test_orderbook_loop_sorts_cuts_and_records(venues, store):
    venues.script("/book", js({
        "bids": [{"price": str(p / 100), "size": "10"} for p in range(40, 50)],  # venue order: worst first
        "asks": [{"price": "0.62", "size": "1"}, {"price": "0.55", "size": "2.5"}]}))
    k = collector(store, max_book_levels=3, trade_poll_interval_secs=1e9, metadata_interval_secs=1e9)
    t0 = time.time()
    k.start()
    wait_for(lambda: k.status().ob_snapshots_total >= 2)
    k.stop()
    r = rows(store, "SELECT market_id, exchange, bids_json, asks_json, bid_count, ask_count, best_bid, best_ask,"
                    " mid_price, spread, timestamp, recorded_at FROM orderbook_snapshots ORDER BY id")[0]
    assert r[:10] == ("m", "polymarket", "[[0.49,10.0],[0.48,10.0],[0.47,10.0]]", "[[0.55,2.5],[0.62,1.0]]",
                      3, 2, 0.49, 0.55, 0.52, 0.55 - 0.49)
    assert t0 <= r[10] <= r[11] <= time.time()
    assert [q["query"] for q in asking("/book", "m", venues)][0] == [("token_id", "m")]
    assert asking("/trades", "m", venues) == []


@pytest.mark.parametrize("book,expect", [
    ({}, ("[]", "[]", 0, 0, 0.0, 0.0, 0.0, 0.0)),
    ({"asks": [{"price": "0.6", "size": "1"}]}, ("[]", "[[0.6,1.0]]", 0, 1, 0.0, 0.6, 0.0, 0.6)),
    ({"bids": [{"price": "0.4", "size": "1"}]}, ("[[0.4,1.0]]", "[]", 1, 0, 0.4, 0.0, 0.0, 0.0)),
    ({"bids": [{"price": "0.6", "size": "1"}], "asks": [{"price": "0.55", "size": "1"}]},
     ("[[0.6,1.0]]", "[[0.55,1.0]]", 1, 1, 0.6, 0.55, 0.575, 0.0)),
    # number texts read as the same JSON numbers (an infinity is stored as
    # null); what the JSON grammar refuses is no level
    ({"bids": [{"price": p, "size": "1"} for p in ("0.4", "0." + "0" * 330 + "1", "+-5", "+0.3", ".2")],
      "asks": [{"price": "0.6", "size": s} for s in ("1e400", "1" + "0" * 500 + "e-100", "2.")]},
     ("[[0.4,1.0],[0.0,1.0]]", "[[0.6,null],[0.6,null]]", 2, 2, 0.4, 0.6, 0.5, 0.6 - 0.4)),
])
def test_orderbook_row_edges(venues, store, book, expect):
    venues.script("/book", js(book))
    k = collector(store, trade_poll_interval_secs=1e9, metadata_interval_secs=1e9)
    k.start()
    wait_for(lambda: k.status().ob_snapshots_total >= 1)
    k.stop()
    assert rows(store, "SELECT bids_json, asks_json, bid_count, ask_count, best_bid, best_ask, mid_price, spread"
                       " FROM orderbook_snapshots")[0] == expect


def test_kalshi_venue_paths(venues, store):
    # a NO bid of a dollar implies no YES ask: best_ask stays 0.45, not 0.0;
    # levels without two JSON numbers are skipped, never the best bid
    venues.script("/trade-api/v2/markets/KX/orderbook",
                  js({"orderbook": {"yes": [[40, 1], [41, "7"], [42, None], [43]],
                                    "no": [[30, 2], [100, 4], [55, 3], [57]]}}))
    venues.script("/trade-api/v2/markets/KX", js({"market": {"title": "T", "status": "open", "volume": 12}}))
    k = collector(store, ("KX",), exchange="kalshi")
    k.start()
    wait_for(lambda: k.status().ob_snapshots_total >= 1 and k.status().metadata_updates_total >= 1)
    k.stop()
    assert rows(store, "SELECT bids_json, asks_json, best_bid, best_ask, mid_price, spread, exchange"
                       " FROM orderbook_snapshots")[0] == (
        "[[0.4,1.0]]", "[[0.45,3.0],[0.7,2.0]]", 0.4, 0.45, (0.4 + 0.45) / 2, 0.45 - 0.4, "kalshi")
    assert json.loads(k.query_metadata("KX"))["name"] == "T"
    assert asking("/trades", "KX", venues) == [] and k.status().trades_total == 0


def test_fetch_errors_are_counted_and_kept(venues, store):
    k = collector(store, ("m", "a/b"), trade_poll_interval_secs=1e9, metadata_interval_secs=1e9)
    k.start()  # /book is not scripted: the server answers 404
    # The bad id fails at once on every cycle; the good one's first request
    # waits for its connection, so both are awaited.
    wait_for(lambda: k.status().errors_total >= 4 and asking("/book", "m", venues))
    k.stop()
    assert rows(store, "SELECT COUNT(*) FROM orderbook_snapshots") == [(0,)]
    assert asking("/book", "m", venues) and not asking("/book", "a/b", venues)  # the bad id is never sent
    assert k.status().last_error in (
        "ob fetch m: HTTP 404 Not Found for polymarket book",
        "ob fetch a/b: token_id contains invalid characters (only alphanumeric, -, _, . allowed)")


def test_trade_loop_counts_new_rows_only(venues, store, capfd):
    trades = {"data": [
        {"id": "t1", "price": "0.5", "size": "10", "side": "BUY", "match_time": "1700000000"},
        {"id": "t2", "price": "0.5", "size": "10", "side": "BUY", "match_time": "1700000000"},  # same tuple
        {"price": "0.55", "size": "100", "side": "SELL", "match_time": "1700000000.2"},
        {"price": "0.55", "size": "100", "side": "SELL", "match_time": "1700000000.4"},  # same rounded tuple
        {"price": "0.95", "size": "1"},
    ]}
    venues.script("/trades", js(trades))
    k = collector(store, orderbook_interval_secs=1e9, metadata_interval_secs=1e9)
    con = sqlite3.connect(store)
    con.execute("CREATE TRIGGER full BEFORE INSERT ON market_trades WHEN NEW.price > 0.9 "
                "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
    con.commit()
    con.close()
    k.start()
    wait_for(lambda: len(asking("/trades", "m", venues)) >= 3)
    k.stop()
    s = k.status()
    assert rows(store, "SELECT trade_id, market_id, exchange, price, size, side, timestamp, maker, taker"
                       " FROM market_trades ORDER BY id") == [
        ("t1", "m", "polymarket", 0.5, 10.0, "BUY", 1700000000.0, "", ""),
        ("t2", "m", "polymarket", 0.5, 10.0, "BUY", 1700000000.0, "", ""),
        ("1700000000_0.5500_100.0", "m", "polymarket", 0.55, 100.0, "SELL", 1700000000.2, "", "")]
    assert s.trades_total == 3
    assert 1 <= s.errors_total <= len(asking("/trades", "m", venues))  # the failing trade, once per cycle
    assert s.last_error == "trade insert: disk full"
    assert "failed to insert trade" in capfd.readouterr().out
    assert asking("/trades", "m", venues)[0]["query"] == [("asset_id", "m"), ("limit", "100")]


@pytest.mark.parametrize("times", [[1700000000 + i for i in range(5)],
                                   ["2023-11-14T22:13:2%dZ" % i for i in range(5)]], ids=["numbers", "iso"])
def test_bare_array_trades_keep_their_times_and_rows(venues, store, times):
    # Five trades of one price and size, without venue ids, in a bare array.
    venues.script("/trades", js([{"price": "0.5", "size": "10", "side": "BUY", "match_time": t} for t in times]))
    k = collector(store, orderbook_interval_secs=1e9, metadata_interval_secs=1e9)
    k.start()
    wait_for(lambda: k.status().trades_total >= 5)
    k.stop()
    assert rows(store, "SELECT trade_id, timestamp FROM market_trades ORDER BY id") == [
        (f"{1700000000 + i}_0.5000_10.0", 1700000000.0 + i) for i in range(5)]


META = {
    "question": "Will it?", "title": "ignored", "description": "d", "slug": "s", "condition_id": "0xc",
    "neg_risk": True, "active": True, "volume": "1234.5", "liquidity": 12, "end_date_iso": "2026-01-01",
    "created_at": "2025", "rewards": {"rates": [{"r": 1.5}], "min_size": 50},
    "tokens": [{"outcome": "Yes", "token_id": "a"}, {"outcome": "No", "token_id": "b"},
               {"outcome": "YES", "token_id": "c"}],
}


@pytest.mark.parametrize("answer,expect", [
    ([META, {"question": "second"}], {
        "name": "Will it?", "question": "Will it?", "description": "d", "slug": "s", "yes_token_id": "a",
        "no_token_id": "b", "condition_id": "0xc", "neg_risk": True, "status": "", "volume": 1234.5,
        "liquidity": 12.0, "expiry": "2026-01-01", "rewards_json": '{"rates":[{"r":1.5}],"min_size":50}',
        "created_at": "2025"}),
    ([], {"name": "", "neg_risk": False, "volume": 0.0, "rewards_json": "", "status": ""}),
    ({"title": "T", "status": "open", "neg_risk": "true", "volume": "x", "rewards": None,
      "expiration_time": "e"}, {"name": "T", "question": "", "status": "open", "neg_risk": False, "volume": 0.0,
                                "rewards_json": "null", "expiry": "e"}),
    ({"question": None, "title": "T"}, {"name": "", "question": ""}),
])
def test_metadata_rows(venues, store, answer, expect):
    venues.script("/markets", js(answer))
    k = collector(store, ("0xc",), orderbook_interval_secs=1e9, trade_poll_interval_secs=1e9)
    t0 = time.time()
    k.start()
    wait_for(lambda: k.status().metadata_updates_total >= 2)
    k.stop()
    row = json.loads(k.query_metadata("0xc"))
    assert list(row) == ["market_id", "exchange", "name", "question", "description", "slug", "yes_token_id",
                         "no_token_id", "condition_id", "neg_risk", "status", "volume", "liquidity", "expiry",
                         "rewards_json", "created_at", "updated_at"]
    assert {k2: row[k2] for k2 in expect} == expect
    assert row["market_id"] == "0xc" and row["exchange"] == "polymarket" and row["updated_at"] >= t0
    assert rows(store, "SELECT COUNT(*) FROM market_metadata") == [(1,)]
    assert venues.requests_to("/markets")[0]["query"] == [("condition_id", "0xc")]


def test_metadata_id_refused_without_request(venues, store):
    k = collector(store, ("a/b",), orderbook_interval_secs=1e9, trade_poll_interval_secs=1e9)
    k.start()
    wait_for(lambda: k.status().errors_total >= 1)
    k.stop()
    assert k.status().last_error == (
        "metadata a/b: condition_id contains invalid characters (only alphanumeric, -, _, . allowed)")
    assert asking("/markets", "a/b", venues) == []


# ---- stored data ---------------------------------------------------------------------------------------------


@pytest.fixture(params=["file", "memory"])
def coll(request, tmp_path):
    path = str(tmp_path / "q.db") if request.param == "file" else ":memory:"
    return Collector(CollectorConfig(["m"], db_path=path))


def test_record_and_query_trades(coll):
    trades = [{"trade_id": "a", "price": 0.5, "size": 2, "side": "buy", "timestamp": 10},
              {"trade_id": "a", "price": 0.6, "size": 1, "side": "buy", "timestamp": 11},
              {"price": "0.5", "size": 1, "timestamp": -5.0}, 7,
              {"trade_id": "b", "price": 0.7, "size": 3, "side": "sell", "timestamp": 20}]
    assert coll.record_trades(json.dumps(trades), "m", "polymarket") == 4
    assert coll.record_trades("[]", "m", "polymarket") == 0
    assert coll.status().trades_total == 4
    out = json.loads(coll.query_trades("m"))
    assert out == [{"trade_id": "", "market_id": "m", "price": 0.0, "size": 0.0, "side": "", "timestamp": 0.0},
                   {"trade_id": "a", "market_id": "m", "price": 0.5, "size": 2.0, "side": "buy", "timestamp": 10.0},
                   {"trade_id": "b", "market_id": "m", "price": 0.7, "size": 3.0, "side": "sell", "timestamp": 20.0}]
    assert coll.query_trades("m", 10, 20, 2) == (
        '[{"trade_id":"a","market_id":"m","price":0.5,"size":2.0,"side":"buy","timestamp":10.0},'
        '{"trade_id":"b","market_id":"m","price":0.7,"size":3.0,"side":"sell","timestamp":20.0}]')
    assert [t["timestamp"] for t in json.loads(coll.query_trades("m", -5.0))][0] == -5.0
    assert coll.query_trades("m", limit=0) == "[]" and coll.query_trades("x") == "[]"
    assert len(json.loads(coll.query_trades("m", 10, 10, 2**32 - 1))) == 1


def test_a_trade_the_store_cannot_hold_is_counted_as_an_error(tmp_path, capfd):
    """Only a trade id already stored is skipped quietly: a store whose
    market_trades table has a column this version does not fill refuses
    every row, and each refusal is a counted error."""
    path = str(tmp_path / "q.db")
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE market_trades (id INTEGER PRIMARY KEY AUTOINCREMENT, trade_id TEXT NOT NULL DEFAULT '',"
                " market_id TEXT NOT NULL, exchange TEXT NOT NULL, price REAL NOT NULL, size REAL NOT NULL,"
                " side TEXT NOT NULL DEFAULT '', maker TEXT NOT NULL DEFAULT '', taker TEXT NOT NULL DEFAULT '',"
                " timestamp REAL NOT NULL, recorded_at REAL NOT NULL, venue_seq INTEGER NOT NULL)")
    con.close()
    k = Collector(CollectorConfig(["m"], db_path=path))
    trades = [{"trade_id": "a", "price": 0.5, "size": 2, "timestamp": 10}, {"price": 0.6, "size": 1, "timestamp": 11}]
    assert k.record_trades(json.dumps(trades), "m", "polymarket") == 0
    s = k.status()
    assert (s.errors_total, s.trades_total) == (2, 0)
    assert s.last_error == "trade insert: NOT NULL constraint failed: market_trades.venue_seq"
    assert capfd.readouterr().out.count("failed to insert trade") == 2


def test_trades_whose_transaction_fails_are_all_dropped(tmp_path, capfd):
    """The trades of a call are one transaction: when the store ends it
    (here a trigger rolls it back at the second trade), the first trade goes
    too, nothing is counted and the call says so."""
    path = str(tmp_path / "q.db")
    k = Collector(CollectorConfig(["m"], db_path=path))
    con = sqlite3.connect(path)
    con.execute("CREATE TRIGGER gone BEFORE INSERT ON market_trades WHEN NEW.trade_id = 'b' "
                "BEGIN SELECT RAISE(ROLLBACK, 'gone'); END")
    con.commit()
    trades = [{"trade_id": "a", "price": 0.5, "size": 1, "timestamp": 1},
              {"trade_id": "b", "price": 0.5, "size": 1, "timestamp": 2}]
    with pytest.raises(RuntimeError, match="^insert failed: gone$"):
        k.record_trades(json.dumps(trades), "m", "polymarket")
    s = k.status()
    assert (s.trades_total, s.errors_total, s.last_error) == (0, 0, "")
    assert rows(path, "SELECT COUNT(*) FROM market_trades") == [(0,)]
    assert "failed to insert trade" not in capfd.readouterr().out


@pytest.mark.parametrize("text", ['{"a":1}', "[1,", "nope"])
def test_record_trades_needs_a_json_array(coll, text):
    with pytest.raises(ValueError, match="^invalid JSON: "):
        coll.record_trades(text, "m", "polymarket")


def test_record_and_query_orderbooks(coll):
    coll.record_orderbook("m", "polymarket", "[[0.5,10],[0.4,2.5]]", "not json", 0.5, 0.0, 0.0, 0.0, 5.0)
    coll.record_orderbook("m", "polymarket", "{}", "[]", 0.5, 0.6, 0.55, 0.1, 6.0)
    with pytest.raises(RuntimeError, match="^insert failed: "):
        coll.record_orderbook("m", "polymarket", "[]", "[]", 0.0, 0.0, 0.0, 0.0, float("nan"))
    assert coll.status().ob_snapshots_total == 2
    out = json.loads(coll.query_orderbooks("m"))
    assert out[0] == {"market_id": "m", "bids": [[0.5, 10], [0.4, 2.5]], "asks": None, "best_bid": 0.5,
                      "best_ask": 0.0, "mid_price": 0.0, "spread": 0.0, "timestamp": 5.0}
    assert out[1]["bids"] == {} and out[1]["asks"] == []
    assert list(out[0]) == ["market_id", "bids", "asks", "best_bid", "best_ask", "mid_price", "spread", "timestamp"]
    assert json.loads(coll.query_orderbooks("m", 6.0, 6.0)) == out[1:]
    assert coll.query_metadata("m") is None
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            coll.query_orderbooks("m", limit=bad)
    assert coll.purge(float("nan")) == 0
    assert coll.purge(0) == 2
    assert coll.query_orderbooks("m") == "[]"


# JSON numbers that must read as Python's float() reads them: shortest
# round-trip doubles of 16 and 17 digits, exponents, the ends of the range and
# past them, subnormals, halfway cases (ties to even; any later digit rounds
# up) and 800-digit decimals.
HALF = "1.00000000000000011102230246251565404236316680908203125"  # 1 + 2**-53
HARD_NUMBERS = [
    "0.012386705251076461", "150.67054329790867", "2.5831937655371546", "1765650000.5856833", "0.30000000000000004",
    "-6.360375184993316e+38", "1.6260771785726701e-74", "0.1234567890123456", "3e+44", "7.2e-70", "9.242857923e-22",
    "1E+22", "1e23", "8.98846567431158e307",
    "1.7976931348623157e308", "1.7976931348623159e308", "1e400", "2.2250738585072011e-308",
    "4.9406564584124654e-324", "2e-324", "3e-324", "-1e-400", "9007199254740993.0", "9007199254740995.0", HALF,
    HALF + "0" * 800, HALF + "0" * 800 + "1", "0." + "0" * 800 + "1e800", "0." + "1" * 800, "18446744073709551616",
]


def test_book_levels_read_as_python_reads_them(coll):
    levels = ",".join(f"[{t},{t}]" for t in HARD_NUMBERS)
    coll.record_orderbook("m", "polymarket", f"[{levels}]", "[]", 0.5, 0.0, 0.0, 0.0, 5.0)
    [row] = json.loads(coll.query_orderbooks("m"))
    # repr tells -0.0 from 0.0; an infinity is stored as null
    want = [repr(None if math.isinf(float(t)) else float(t)) for t in HARD_NUMBERS]
    assert [repr(p) for p, _ in row["bids"]] == want
    assert [repr(q) for _, q in row["bids"]] == want


def test_trade_numbers_read_as_python_reads_them(coll):
    text = ('[{"trade_id":"a","price":0.44845407672342164,"size":2.5961470656820094,"side":"buy",'
            '"timestamp":1765650000.5856833}]')
    assert coll.record_trades(text, "m", "polymarket") == 1
    [t] = json.loads(coll.query_trades("m"))
    assert (t["price"], t["size"], t["timestamp"]) == (
        float("0.44845407672342164"), float("2.5961470656820094"), float("1765650000.5856833"))


@pytest.mark.parametrize("table, version, refused", [
    # A store of this layout that holds rows and lost a table (the collector's own, or one of the
    # layout it shares with the journal): refused, as the engine refuses such a journal.
    ("orderbook_snapshots", 1, True),
    ("fills", 1, True),
    # A store of an earlier layout, which may lack it: it is created.
    ("orderbook_snapshots", 0, False),
])
def test_a_store_that_lost_a_table_is_refused_unless_its_layout_predates_it(tmp_path, table, version, refused):
    """Created empty, a dropped table would pass the store off as whole: Collector() refuses it,
    creating nothing in it and leaving its rows as they were."""
    path = str(tmp_path / "q.db")
    k = Collector(CollectorConfig(["m"], db_path=path))
    assert k.record_trades('[{"trade_id": "a", "price": 0.5, "size": 1, "timestamp": 1}]', "m", "x") == 1
    del k
    gc.collect()
    con = sqlite3.connect(path, isolation_level=None)
    con.execute(f"DROP TABLE {table}")
    con.execute(f"PRAGMA user_version = {version}")
    con.close()
    if refused:
        with pytest.raises(RuntimeError, match=f"^failed to open database: no such table: {table}$"):
            Collector(CollectorConfig(["m"], db_path=path))
        assert rows(path, "SELECT name FROM sqlite_master WHERE name = ?", table) == []
    else:
        k = Collector(CollectorConfig(["m"], db_path=path))
        k.record_orderbook("m", "x", "[]", "[]", 0.5, 0.6, 0.55, 0.1, 1.0)
        assert rows(path, f"SELECT COUNT(*) FROM {table}") == [(1,)]
    assert rows(path, "SELECT trade_id FROM market_trades") == [("a",)]


def test_a_purge_that_fails_deletes_nothing(tmp_path):
    """A purge's batch is one transaction: when the trades' delete fails, the
    order books deleted before it in the batch come back and the call says so."""
    path = str(tmp_path / "q.db")
    k = Collector(CollectorConfig(["m"], db_path=path))
    k.record_orderbook("m", "x", "[]", "[]", 0.5, 0.6, 0.55, 0.1, 1.0)
    k.record_trades('[{"trade_id": "a", "price": 0.5, "size": 1, "timestamp": 1}]', "m", "x")
    con = sqlite3.connect(path)
    con.execute("CREATE TRIGGER keep BEFORE DELETE ON market_trades BEGIN SELECT RAISE(ABORT, 'kept'); END")
    con.commit()
    con.close()
    with pytest.raises(RuntimeError, match="^purge failed: kept$"):
        k.purge(-1.0)  # everything recorded up to a second from now
    assert rows(path, "SELECT (SELECT COUNT(*) FROM orderbook_snapshots), (SELECT COUNT(*) FROM market_trades)") == [
        (1, 1)]


def test_a_long_purge_lets_other_writers_in_between_its_batches(tmp_path):
    """A purge of many rows goes in batches, each its own transaction: a
    writer on another connection (a recording loop, another program) waits
    for one batch at most, never for the whole purge, and every row it
    writes is kept while the old ones all go."""
    path = str(tmp_path / "p.db")
    k = Collector(CollectorConfig(["m"], db_path=path))
    old = 300_000
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("BEGIN")
    con.executemany("INSERT INTO market_trades (trade_id, market_id, exchange, price, size, timestamp, recorded_at)"
                    " VALUES (?, 'm', 'x', 0.5, 1.0, ?, 1.0)", ((f"old{i}", float(i)) for i in range(old)))
    con.executemany("INSERT INTO orderbook_snapshots (market_id, exchange, bids_json, asks_json, timestamp,"
                    " recorded_at) VALUES ('m', 'x', '[]', '[]', ?, 1.0)", ((float(i),) for i in range(old // 4)))
    con.execute("COMMIT")
    con.close()
    # The writer (a row every 10 ms, as a recording loop's) runs in a process
    # of its own: this one holds the interpreter lock while a batch runs.
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import select, sqlite3, sys, time
        w = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)
        waits = []
        print("ready", flush=True)
        while not select.select([sys.stdin], [], [], 0.01)[0]:
            t0 = time.monotonic()
            w.execute("INSERT INTO market_trades (trade_id, market_id, exchange, price, size, timestamp,"
                      " recorded_at) VALUES (?, 'm', 'x', 0.5, 1.0, 0, ?)", ("new%d" % len(waits), time.time() + 3600))
            waits.append(time.monotonic() - t0)
        print(len(waits), max(waits), flush=True)
        """), path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "ready\n"
        time.sleep(0.05)
        t0 = time.monotonic()
        deleted = k.purge(0.0)
        took = time.monotonic() - t0
    finally:
        writer.stdin.write("end\n")
        writer.stdin.flush()
    count, longest = writer.stdout.readline().split()
    assert writer.wait() == 0
    assert deleted == old + old // 4
    assert rows(path, "SELECT COUNT(*), SUM(trade_id LIKE 'new%') FROM market_trades") == [(int(count), int(count))]
    assert rows(path, "SELECT COUNT(*) FROM orderbook_snapshots") == [(0,)]
    # One batch, not the purge: the longest wait a small part of the whole.
    assert float(longest) < took / 3, (longest, took)


def test_record_orderbook_counts_levels(tmp_path):
    path = str(tmp_path / "c.db")
    k = Collector(CollectorConfig(["m"], db_path=path))
    k.record_orderbook("m", "x", "[[0.5,1],[0.4,1]]", "oops", 0.5, 0.0, 0.0, 0.0, 1.0)
    assert rows(path, "SELECT bids_json, asks_json, bid_count, ask_count FROM orderbook_snapshots") == [
        ("[[0.5,1],[0.4,1]]", "oops", 2, 0)]
