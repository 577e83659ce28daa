"""Streaming feeds against the loopback WebSocket server over TLS: the exact
messages each venue gets, readings from real-shape messages (strict record
rules included), back-off, idle time-outs, refusals and oversized messages.
The feeds' fixed waits run scaled down through the test seam."""

import contextlib
import hashlib
import hmac
import json
import os
import re
import socket
import threading
import time

import pytest

import _quorvel_testkit as testkit
from _quorvel import Engine
from servers import Close, Deaf, Frame, Ping, Receive, Send, Silence, Sleep
from helpers import QUOTE_FORMS, SLOWDOWN, decoded_forms, hidden_probes
from servers.loopback import MASKED_FRAME, STREAM_HOSTS

pytestmark = pytest.mark.usefixtures("release_engines")

SCALE = 0.02 * SLOWDOWN  # 1 s of back-off becomes 20 ms, a 30 s idle limit 0.6 s


@pytest.fixture
def ws(servers):
    """The stream hosts routed to the loopback server, the feeds' waits
    scaled down; their connect and first-answer time-outs keep their 10 s
    unless a test shortens them (testkit.setup_time_scale), so a set-up
    slowed by a loaded machine is never taken for a silent peer."""
    for host in STREAM_HOSTS:
        testkit.route(host, servers.https_port)
    testkit.time_scale(SCALE)
    yield servers
    testkit.time_scale(1.0)
    testkit.setup_time_scale()


def wait_for(cond, limit=5.0):
    end = time.monotonic() + limit * SLOWDOWN
    while not cond():
        assert time.monotonic() < end, "condition not reached"
        time.sleep(0.005)


def delays(out, kind):
    out = re.sub(r"\x1b\[[0-9;]*m", "", out)
    return [int(d) for d in re.findall(kind + r" feed: reconnecting.*?delay_ms=(\d+)", out)]


# What each kind needs from the server before data flows, and one data message it counts.
AUTH_OK = '[{"T":"success","msg":"authenticated"}]'
KINDS = {
    "binance_ws": ("/stream", {"symbol": "BTCUSDT"}, [],
                   '{"stream":"btcusdt@trade","data":{"p":"100.5","q":"1","T":1700000000000}}'),
    "polymarket_book": ("/ws/market", {"symbol": "12345"}, [Receive(1)], '{"price":"0.52"}'),
    "alpaca": ("/v2/iex", {"config_json": '{"symbols":["AAPL"]}'}, [Receive(1), Send(AUTH_OK), Receive(2)],
               '[{"T":"t","S":"AAPL","p":190.1,"s":100}]'),
    "coinbase": ("/", {"config_json": '{"product_ids":["BTC-USD"]}'}, [Receive(1), Send('{"type":"subscriptions"}')],
                 '{"channel":"ticker","events":[{"tickers":[{"product_id":"BTC-USD","price":"100"}]}]}'),
}
LOG_NAME = {"binance_ws": "binance", "polymarket_book": "polymarket", "alpaca": "alpaca", "coinbase": "coinbase"}


def start(kind, name="f", **extra):
    e = Engine()
    kw = dict(KINDS[kind][1])
    kw.update(extra)
    e.start_feed(name, kind, **kw)
    return e


def run_messages(ws, kind, messages, name="f", **extra):
    """Streams `messages` on one connection, closes it, and returns the engine
    once the feed has reconnected (so every message has been handled)."""
    path, _, prelude, _ = KINDS[kind]
    ws.ws_script(path, prelude + [Send(m) for m in messages] + [Close()], prelude + [Silence()])
    e = start(kind, name, **extra)
    wait_for(lambda: e.feed_metrics(name).reconnect_count >= 1)
    return e


def stop(e, limit=5.0):
    """Stops the feed and waits for its task to end, so its connection is
    closed while the engine's runtime still runs."""
    e.stop_feed("f")
    wait_for(lambda: not e.is_feed_running("f"), limit)
    time.sleep(0.01)


def snap(e, key):
    s = e.feed_snapshot(key)
    return (s.price, s.timestamp, s.source, s.bid, s.ask, s.volume_24h, s.last_trade_size, s.last_trade_is_buy)


# ---- shared behaviour of the four kinds --------------------------------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
def test_failed_connects_back_off_doubling_and_a_stop_ends_the_wait(ws, kind, capfd):
    e = start(kind)  # no script: every upgrade is refused with 404
    wait_for(lambda: e.feed_metrics("f").reconnect_count >= 5)
    m = e.feed_metrics("f")
    assert m.error_count >= 5 and "404" in m.last_error and not m.is_connected and m.update_count == 0
    assert delays(capfd.readouterr().out, LOG_NAME[kind])[:5] == [1000, 2000, 4000, 8000, 16000]
    stop(e, 1.0)


# The pause starts again from 1 s once a connection delivered data; for
# polymarket_book once a connection opens, so a server that drops every
# subscription is retried about once a second.
RESET_DELAYS = {"binance_ws": [1000, 2000, 1000], "polymarket_book": [1000, 1000, 1000],
                "alpaca": [1000, 2000, 1000], "coinbase": [1000, 2000, 1000]}


@pytest.mark.parametrize("kind", KINDS)
def test_the_back_off_resets_and_silence_times_out(ws, kind, capfd):
    path, _, prelude, data = KINDS[kind]
    ws.ws_script(path, prelude + [Close()], prelude + [Close()], prelude + [Send(data)])
    e = start(kind)
    wait_for(lambda: e.feed_metrics("f").reconnect_count >= 3, 10.0)
    out = capfd.readouterr().out
    assert delays(out, LOG_NAME[kind])[:3] == RESET_DELAYS[kind]
    assert "'f': idle timeout" in out
    m = e.feed_metrics("f")
    assert m.error_count == 0 and m.update_count >= 1
    stop(e)


# The peer goes on sending after the client failed the connection, or
# answers nothing more (not even the client's close): the closing that
# follows must neither hide why it failed nor wait on the peer. The feeds'
# idle limits are longer here than the wait for the reconnection.
@pytest.mark.parametrize(
    "messages, cause",
    [([Send("x" * ((16 << 20) + 1))], "message exceeds the size limit"),
     ([Send(b"\xff" * 64, text=True), Send("y" * 65536)], "The WebSocket frame payload was not valid utf8"),
     ([Deaf(), Send(b"\xff" * 64, text=True)], "The WebSocket frame payload was not valid utf8"),
     ([Deaf(), Frame(MASKED_FRAME)], "The WebSocket frame was masked")],
)
@pytest.mark.parametrize("kind", KINDS)
def test_a_refused_message_is_a_counted_connection_error_with_its_cause(ws, kind, messages, cause, capfd):
    testkit.time_scale(0.2 * SLOWDOWN)
    path, _, prelude, _ = KINDS[kind]
    ws.ws_script(path, prelude + messages, prelude + [Silence()])
    e = start(kind)
    wait_for(lambda: e.feed_metrics("f").reconnect_count >= 1)
    m = e.feed_metrics("f")
    assert (m.error_count, m.last_error, m.update_count) == (1, cause, 0)
    out = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)
    assert re.search(f"{LOG_NAME[kind]} feed: connection error .*error={re.escape(cause)}$", out, re.M), out
    stop(e)


# ---- every connection closed when a feed ends ---------------------------------------------------------------

def open_fds():
    return len(os.listdir("/proc/self/fd"))


def counting_from_zero(ws):
    """Lets the connections of earlier tests end at the server, then clears
    its counts: a client's close is counted when its frame arrives, which on
    a loaded machine can come after the fixture cleared them. Bounded: a
    failed test's traceback may still hold an engine."""
    end = time.monotonic() + 5.0 * SLOWDOWN
    while ws.ws_open > 0 and time.monotonic() < end:
        time.sleep(0.005)
    ws.clear()


# What ends the connected stream of an engine besides its release: nothing,
# stop_feeds(), stop_feed() or restart_feed() (which connects again).
ENDINGS = {
    "released": lambda e: None,
    "stop_feeds": lambda e: e.stop_feeds(),
    "stop_feed": lambda e: e.stop_feed("f"),
    "restart_feed": lambda e: e.restart_feed("f"),
}


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("kind", KINDS)
def test_engines_in_turn_close_every_stream_connection_with_its_handshake(ws, kind, ending):
    path, _, prelude, data = KINDS[kind]
    counting_from_zero(ws)
    ws.ws_script(path, prelude + [Send(data)])
    open_before = ws.ws_open
    for i in range(4):
        e = start(kind)
        wait_for(lambda: e.feed_metrics("f").update_count >= 1)  # connected, data read
        ENDINGS[ending](e)
        if ending == "restart_feed":
            wait_for(lambda: e.feed_metrics("f").update_count >= 1)
        del e  # the last reference: the engine is released here
        if i == 0:
            fds = open_fds()  # after one engine, which loads what every later one shares
    wait_for(lambda: ws.ws_open <= open_before and open_fds() <= fds)
    assert ws.ws_client_closes == ws.ws_connections == (8 if ending == "restart_feed" else 4)


def test_a_soak_of_engines_keeps_descriptors_and_memory_flat(ws, tmp_path):
    """50 engines in turn (every kind, every second one after stop_feeds())
    in a child process, against this process's server."""
    import subprocess
    import sys
    counting_from_zero(ws)
    for path, _, prelude, data in KINDS.values():
        ws.ws_script(path, prelude + [Send(data)])
    open_before = ws.ws_open
    ca = tmp_path / "ca.pem"
    ca.write_text(ws.ca_pem)
    sanitized = SLOWDOWN > 1  # a sanitizer's allocator keeps freed memory for a while
    count = 20 if sanitized else 50
    out = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "feed_release_soak.py"),
                          str(count), "--port", str(ws.https_port), "--ca", str(ca), "--limit", str(5 * SLOWDOWN)],
                         capture_output=True, text=True, timeout=120 * SLOWDOWN)
    assert out.returncode == 0, out.stderr[-2000:]
    r = json.loads(out.stdout.splitlines()[-1])
    assert r["fds_after"] == r["fds_before"]
    if not sanitized:
        # A kept engine's buffers show in the C heap in use (50 engines, so
        # 20 KB an engine), which is exact; the resident size, which also
        # shows memory mapped outside it (thread stacks), moves by some MB
        # with which of the allocator's arenas the engines' threads touched.
        assert r["heap_after"] - r["heap_before"] < 1 << 20
        assert r["rss_kib_after"] - r["rss_kib_before"] < 16384
    wait_for(lambda: ws.ws_open <= open_before)
    assert ws.ws_client_closes == ws.ws_connections == r["connections"]


@pytest.mark.parametrize("kind", ["binance_ws", "coinbase"])
def test_a_peer_silent_in_the_handshake_times_out_as_a_counted_failure(ws, kind):
    import socket

    with socket.socket() as silent:  # accepts TCP (the kernel does), never speaks TLS
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        for host in STREAM_HOSTS:
            testkit.route(host, silent.getsockname()[1])
        testkit.setup_time_scale(connect=SCALE)
        e = start(kind)
        wait_for(lambda: e.feed_metrics("f").error_count >= 2)
        m = e.feed_metrics("f")
        assert m.last_error == "TLS handshake timed out" and m.reconnect_count >= 1
        stop(e)


@contextlib.contextmanager
def held_connections(port, seconds):
    """A loopback port that passes each connection on to `port` after
    holding it `seconds`: a TLS handshake as slow as on a heavily loaded
    machine."""
    listener = socket.create_server(("127.0.0.1", 0))

    def pipe(a, b):
        with contextlib.suppress(OSError):
            while data := a.recv(65536):
                b.sendall(data)
        for s in (a, b):
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)

    def hold(client):
        time.sleep(seconds)
        with client, socket.create_connection(("127.0.0.1", port)) as upstream:
            back = threading.Thread(target=pipe, args=(upstream, client), daemon=True)
            back.start()
            pipe(client, upstream)
            back.join()

    def accept():
        with contextlib.suppress(OSError):
            while True:
                threading.Thread(target=hold, args=(listener.accept()[0],), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    try:
        yield listener.getsockname()[1]
    finally:
        listener.shutdown(socket.SHUT_RDWR)  # ends the accept
        listener.close()


# Longer than the set-up time-outs a test's scale made of 10 s before they
# had scales of their own (0.3 s, or 1 s under the sanitizers).
SLOW_SET_UP = 0.5 * SLOWDOWN


@pytest.mark.parametrize("kind, stage", [(k, "connect") for k in KINDS] + [("alpaca", "answer"), ("coinbase", "answer")])
def test_a_slow_set_up_connects_at_the_first_try(ws, kind, stage):
    """A connection whose TLS handshake (held by a proxy) or first answer
    (held by the server) takes longer than the feed's scaled waits, as on
    a loaded machine, is waited for: one connection, no error, no retry."""
    path, _, prelude, data = KINDS[kind]
    if stage == "answer":
        prelude = [prelude[0], Sleep(SLOW_SET_UP), *prelude[1:]]
    ws.ws_script(path, prelude + [Send(data), Silence()])
    with held_connections(ws.https_port, SLOW_SET_UP if stage == "connect" else 0.0) as port:
        for host in STREAM_HOSTS:
            testkit.route(host, port)
        try:
            e = start(kind)
            wait_for(lambda: e.feed_metrics("f").update_count >= 1)
            m = e.feed_metrics("f")
            assert (m.error_count, m.last_error, m.reconnect_count, ws.ws_connections) == (0, "", 0, 1)
            stop(e)
        finally:
            for host in STREAM_HOSTS:
                testkit.route(host, ws.https_port)


def test_pings_keep_a_silent_connection_open(ws, capfd):
    ws.ws_script("/stream", [Ping(), Sleep(0.2)] * 5 + [Close()], [Silence()])
    e = start("binance_ws")
    wait_for(lambda: e.feed_metrics("f").reconnect_count >= 1)  # 1 s of pings against a 0.6 s idle limit
    assert "idle timeout" not in capfd.readouterr().out
    stop(e)


BINANCE_RULE = "must be 1 to 64 ASCII letters, digits, '_' or '-'"
ALPACA_RULE = "must be 1 to 64 ASCII letters, digits, '.', '/', '-' or '_'"
COINBASE_RULE = "must be 1 to 64 ASCII letters, digits, '-' or '_'"


@pytest.mark.parametrize(
    "kind, kw, text",
    [("binance_ws", {"symbol": "BTC USDT"}, 'binance_ws feed: invalid symbol "BTC USDT": ' + BINANCE_RULE),
     ("binance_ws", {"symbol": "btc/usdt"}, 'binance_ws feed: invalid symbol "btc/usdt": ' + BINANCE_RULE),
     ("binance_ws", {"symbol": ""}, 'binance_ws feed: invalid symbol "": ' + BINANCE_RULE),
     ("binance_ws", {"symbol": "B" * 65}, 'binance_ws feed: invalid symbol "' + "B" * 64 + '": ' + BINANCE_RULE),
     ("polymarket_book", {"symbol": "tok/../x"}, 'polymarket_book feed: invalid asset id "tok/../x": must be 1 to 128 '
      "ASCII letters, digits, '_', '-', '.' or ':'"),
     ("alpaca", {"config_json": '{"symbols":["AAPL\\"]"]}'}, 'alpaca feed: invalid symbol "AAPL\\"]": ' + ALPACA_RULE),
     ("alpaca", {"config_json": '{"symbols":["AAPL","MS;FT"]}'}, 'alpaca feed: invalid symbol "MS;FT": ' + ALPACA_RULE),
     ("alpaca", {"config_json": '{"symbols":["AAPL"],"data_source":"IEX"}'},
      'alpaca feed: invalid data_source "IEX": must match [a-z]+'),
     ("coinbase", {"config_json": '{"product_ids":["BTC USD"]}'}, 'coinbase feed: invalid product id "BTC USD": '
      + COINBASE_RULE),
     ("coinbase", {"config_json": '{"product_ids":["BTC-US\u00c9"]}'},
      'coinbase feed: invalid product id "BTC-US\u00c9": ' + COINBASE_RULE)],
)
def test_unusable_instruments_are_refused_before_anything_starts(ws, kind, kw, text):
    e = Engine()
    with pytest.raises(ValueError) as err:
        e.start_feed("f", kind, **kw)
    assert str(err.value) == text
    assert e.feed_metrics("f") is None and e.feed_snapshot("f") is None and not e.is_feed_running("f")
    assert ws.ws_connections == 0


# ---- binance_ws -------------------------------------------------------------------------------------------

BARE = {"e": "trade", "p": "100.5", "q": "2", "T": 1700000000123, "m": True}


def env(stream, data):
    return json.dumps({"stream": stream, "data": data})


@pytest.mark.parametrize(
    "messages, expected, updates, last_time",
    [
        # a bare trade, then a book ticker (stream name in any case) and a ticker
        ([json.dumps(BARE), env("BTCUSDT@bookTicker", {"b": "0", "a": "101", "B": "x"}), env("btcusdt@ticker", {"v": "55"})],
         (100.5, 1700000000.123, "binance:btcusdt", 0.0, 101.0, 55.0, 2.0, False), 3, 1700000000.123),
        # one-sided and empty book tickers update the sides but set no price (neither half a side nor 0.0)
        ([env("btcusdt@bookTicker", {"b": "0", "a": "101"}), env("btcusdt@bookTicker", {"b": "0", "a": "0"}),
          env("btcusdt@bookTicker", {"b": "99", "a": "0"})],
         (0.0, 0.0, "", 99.0, 0.0, 0.0, 0.0, False), 3, 0.0),
        # book ticker first: mid becomes the price; then positional trade with no time, unreadable size
        ([env("btcusdt@bookTicker", ["99", "101"]), json.dumps(["btcusdt@trade", ["100", "abc", None, None]])],
         (100.0, 0.0, "binance:btcusdt", 99.0, 101.0, 0.0, 0.0, True), 2, 0.0),
        # a float and a negative trade time; a payload's duplicate key keeps its last value
        ([env("btcusdt@trade", {"p": "1", "q": "1", "T": 1700000000123.0}),
          '{"stream":"btcusdt@trade","data":{"p":"7","p":"3","q":"1","T":-5000}}'],
         (3.0, -5.0, "binance:btcusdt", 1.0, 1.0, 0.0, 1.0, True), 2, -5.0),
        # refused: bad prices, a price as a JSON number, a time as a string, NaN/negative sides,
        # an unknown stream, a duplicated envelope key, a duplicated key in a bare trade, not JSON
        ([env("btcusdt@trade", {"p": p, "q": "1"}) for p in ("0", "-1", "abc", "inf", "NaN")]
         + [env("btcusdt@trade", {"p": 100.5, "q": "1"}), env("btcusdt@trade", {"p": "1", "q": "1", "T": "17"}),
            env("btcusdt@bookTicker", {"b": "NaN", "a": "1"}), env("btcusdt@bookTicker", {"b": "-1", "a": "1"}),
            env("btcusdt@ticker", {"v": "-3"}), env("btcusdt@depth", {"p": "1", "q": "1"}),
            '{"stream":"btcusdt@trade","stream":"btcusdt@trade","data":{"p":"1","q":"1"}}',
            '{"p":"1","q":"1","p":"2"}', "not json", '{"stream":"btcusdt@trade"}'],
         (0.0, 0.0, "", 0.0, 0.0, 0.0, 0.0, False), 0, 0.0),
    ],
)
def test_binance_readings(ws, messages, expected, updates, last_time):
    e = run_messages(ws, "binance_ws", messages)
    assert snap(e, "f") == expected
    m = e.feed_metrics("f")
    assert (m.update_count, m.last_update_time) == (updates, last_time)
    q = ws.requests_to("/stream")[0]["query"]
    assert q == [("streams", "btcusdt@trade/btcusdt@bookTicker/btcusdt@ticker")]
    stop(e)


# ---- polymarket_book --------------------------------------------------------------------------------------

def lv(*pairs):
    return [{"price": str(p), "size": str(s)} for p, s in pairs]


@pytest.mark.parametrize(
    "messages, expected, book",
    [
        ([json.dumps({"asset_id": "12345", "bids": lv((0.25, 10), (0.5, 3)), "asks": lv((0.75, 4), (0.625, 1))})],
         (0.5625, 0.5, 0.625), ([(0.5, 3.0), (0.25, 10.0)], [(0.625, 1.0), (0.75, 4.0)])),
        ([json.dumps({"price_changes": [{"asset_id": "9", "best_bid": "0.9"},
                                        {"asset_id": "12345", "best_bid": "0", "best_ask": "0"},
                                        {"asset_id": "12345", "best_bid": "0.25", "best_ask": "0.5"}]})],
         (0.375, 0.25, 0.5), None),
        ([json.dumps([{"asset_id": "9", "bids": [["0.9", "1"]]},
                      {"asset_id": "12345", "bids": [["0.4"], {"price": "0", "size": "5"}], "asks": []}])],
         (0.4, 0.4, 0.0), ([(0.4, 0.0)], [])),
        ([json.dumps({"asset_id": "12345", "price": "0.52", "size": "10"})], (0.52, 0.52, 0.52), None),
        # 17-digit JSON numbers read as float() reads them
        ([json.dumps({"asset_id": "12345", "bids": [[0.42898130560868275, 2.5831937655371546]],
                      "asks": [[0.46221251981332123, 2.5961470656820094]]})],
         ((0.42898130560868275 + 0.46221251981332123) * 0.5, 0.42898130560868275, 0.46221251981332123),
         ([(0.42898130560868275, 2.5831937655371546)], [(0.46221251981332123, 2.5961470656820094)])),
        # a non-positive direct price is never published; a NaN size reads as 0
        ([json.dumps({"price": "0"}), json.dumps({"price": -1}), json.dumps({"price": "-0.3", "bids": [[0.2, "NaN"]]})],
         (0.2, 0.2, 0.0), ([(0.2, 0.0)], [])),
        # number texts read as the same JSON numbers: a price below the
        # smallest double is 0 (its level passed over, the update written),
        # one past the largest is infinity (the update skipped); "+-5" and
        # words are no numbers
        ([json.dumps({"asset_id": "12345", "bids": [["0." + "0" * 330 + "1", "1"], ["0.4", "1"], ["+-5", "1"]],
                      "asks": [["0.6", "1"], ["inf", "1"]]})],
         (0.5, 0.4, 0.6), ([(0.4, 1.0)], [(0.6, 1.0)])),
        ([json.dumps({"asset_id": "12345", "bids": [["0.4", "1"]], "asks": [["1" + "0" * 500 + "e-100", "1"]]})],
         None, None),
        # non-finite sides or direct prices skip the whole update
        ([json.dumps({"bids": [["1e400", "1"]], "asks": [["0.5", "1"]]}), json.dumps({"price": "1e400"}), "not json",
          json.dumps({"bids": [["0.4", "1"]], "asks": [["0.5", "1"], ["1e400", "1"]]})],
         None, None),
    ],
)
def test_polymarket_readings_and_books(ws, messages, expected, book):
    e = run_messages(ws, "polymarket_book", messages)
    assert ws.ws_received[0] == ("/ws/market", '{"assets_ids":["12345"],"type":"market"}')
    s = e.feed_snapshot("f")
    if expected is None:
        assert (s.price, e.feed_metrics("f").update_count) == (0.0, 0)
    else:
        assert (s.price, s.bid, s.ask, s.source) == expected + ("polymarket:12345",)
        assert s.timestamp == pytest.approx(time.time(), abs=30) == e.feed_metrics("f").last_update_time
    b = e.orderbook_snapshot("f")
    assert (b is None) if book is None else (b.bids(), b.asks()) == book
    stop(e)


# ---- alpaca -----------------------------------------------------------------------------------------------

Q = {"T": "q", "S": "aapl", "bp": 189.5, "ap": 189.7, "bs": 1, "as": 3}
T = {"T": "t", "S": "AAPL", "p": 190.1, "s": 100, "t": "2024-01-01T00:00:00Z"}


@pytest.mark.parametrize(
    "messages, sym, feed, updates",
    [
        ([[Q], [T]], (190.1, 0.0, "alpaca:AAPL", 189.5, 189.7, 0.0, 100.0, True),
         (190.1, 0.0, "", 189.5, 189.7, 0.0, 100.0, False), 2),
        ([[T, {"T": "x"}, dict(Q, S="MSFT")]], (190.1, 0.0, "alpaca:AAPL", 190.1, 190.1, 0.0, 100.0, False),
         (190.1, 0.0, "", 189.5, 189.7, 0.0, 100.0, False), 2),
        # one-sided and empty quotes update the sides of existing entries but set no price and make no
        # instrument entry; a later two-sided quote sets the mid
        ([[dict(Q, bp=0)], [dict(Q, ap=0, bp=0)]], None, (0.0, 0.0, "", 0.0, 0.0, 0.0, 0.0, False), 2),
        ([[dict(Q, ap=0)], [Q], [dict(Q, bp=0)]], (189.6, 0.0, "", 0.0, 189.7, 0.0, 0.0, False),
         (189.6, 0.0, "", 0.0, 189.7, 0.0, 0.0, False), 3),
        # refused values and unreadable records: a string price, a missing side, a negative ask, a zero
        # price, a numeric "t", a single object, an error record while reading
        ([[dict(Q, bp="189.5")], [{k: v for k, v in Q.items() if k != "ap"}], [dict(Q, ap=-1)], [dict(T, p=0)],
          [dict(T, t=5)], dict(Q), [{"T": "error"}]], None, (0.0, 0.0, "", 0.0, 0.0, 0.0, 0.0, False), 0),
    ],
)
def test_alpaca_messages_and_readings(ws, messages, sym, feed, updates):
    e = run_messages(ws, "alpaca", [json.dumps(m) for m in messages],
                     config_json='{"symbols":["AAPL","MSFT"],"api_key":"K\\"1","api_secret":"S2"}')
    assert [m for p, m in ws.ws_received[:2]] == [
        '{"action":"auth","key":"K\\"1","secret":"S2"}',
        '{"action":"subscribe","trades":["AAPL","MSFT"],"quotes":["AAPL","MSFT"]}']
    assert ws.requests_to("/v2/iex")
    assert (e.feed_snapshot("f:AAPL") is None) if sym is None else snap(e, "f:AAPL") == sym
    assert snap(e, "f") == feed and e.feed_metrics("f").update_count == updates
    stop(e)


@pytest.mark.parametrize(
    "answer, refused",
    [(Send('[{"T":"error","code":402,"msg":"auth failed"}]'), True), (Send('{"x":"unauthorized"}'), True),
     (Send('[{"T":"x","msg":"ok"}]'), False), (Send('[{"T":"Error"}]'), False), (Ping(), False)],
)
def test_alpaca_authentication_answer(ws, answer, refused, capfd):
    if isinstance(answer, Send):
        answer = Send(answer.data.replace("auth failed", "S3CRET-9"))  # a peer echoing the secret
    ws.ws_script("/v2/iex", [Receive(1), answer, Receive(2)])
    e = start("alpaca", config_json='{"symbols":["AAPL"],"api_secret":"S3CRET-9"}')
    if refused:
        wait_for(lambda: not e.is_feed_running("f"))
        m = e.feed_metrics("f")
        assert m.error_count == 1 and m.last_error.startswith("authentication refused: ") and not m.is_connected
        assert ws.ws_connections == 1 and "S3CRET" not in capfd.readouterr().out + m.last_error
    else:
        # The feed counts itself connected once its subscription is sent; the
        # server records the message a moment later.
        wait_for(lambda: e.feed_metrics("f").is_connected and len(ws.ws_received) >= 2)
        assert len(ws.ws_received) == 2 and ws.ws_received[1][1].startswith('{"action":"subscribe"')
        stop(e)


def quoting_refusal(kind, form, secrets):
    """A refusal that quotes the client's last message, written in `form`
    (a cut quote cuts `secrets` and the signature sent)."""
    def make(sent):
        signature = json.loads(sent).get("signature", "")
        quote = QUOTE_FORMS[form](json.dumps(sent, ensure_ascii=False)[1:-1], [*secrets, signature])
        if kind == "alpaca":
            return '[{"T":"error","code":402,"msg":"auth failed for ' + quote + '"}]'
        return '{"type":"error","message":"refused ' + quote + '"}'
    return make


@pytest.mark.parametrize("form", QUOTE_FORMS)
# Credentials as free text, beyond ASCII too, long enough that a quote of
# their start alone is masked.
@pytest.mark.parametrize("kind, secrets", [
    ("alpaca", {"api_key": "AK/ey+9-\u00e9\U0001f600-id", "api_secret": "s3/cr+t=9-\u00fc-\U0001d11e-secret"}),
    ("coinbase", {"api_key": "cb/key=1-\u00e9\U0001f600-id", "api_secret": "cb-s3c/ret-\u00f8\U0001f600-secret"})])
def test_stream_refusals_quoting_the_credentials_are_masked(ws, capfd, kind, secrets, form):
    """The server refuses by quoting the auth or subscribe message back: no
    key, secret or signature sent, in any quote form, reaches the log or the
    feed's last error."""
    path, config = KINDS[kind][0], json.loads(KINDS[kind][1]["config_json"])
    ws.ws_script(path, [Receive(1), Send(quoting_refusal(kind, form, list(secrets.values()))), Silence()])
    e = start(kind, config_json=json.dumps({**config, **secrets}))
    wait_for(lambda: not e.is_feed_running("f"))
    m = e.feed_metrics("f")
    sent = json.loads(ws.ws_received[0][1])
    hidden = list(secrets.values()) + ([sent["signature"]] if kind == "coinbase" else [])
    texts = [capfd.readouterr().out, m.last_error]
    assert m.error_count == 1 and "***" in texts[0]
    assert [(c, t[:80]) for c in hidden_probes(hidden) for t in texts for d in decoded_forms(t) if c in d] == []


@pytest.mark.parametrize(
    "kind, session, counted",
    [
        ("alpaca", [Receive(1), Silence()], "authentication answer timed out"),  # no answer
        ("alpaca", [Receive(1), Close()], None),  # the peer leaves before answering
        ("coinbase", [Receive(1), Silence()], "subscription reply timed out"),
        ("coinbase", [Receive(1), Close()], None),
        ("coinbase", [Receive(1), Send("not json")], None),
        # a forbidden frame for an answer, then nothing, the close unanswered
        ("alpaca", [Receive(1), Deaf(), Frame(MASKED_FRAME)], "The WebSocket frame was masked"),
        ("coinbase", [Receive(1), Deaf(), Send(b"\xff", text=True)], "The WebSocket frame payload was not valid utf8"),
    ],
)
def test_early_failures_back_off_and_silent_peers_time_out(ws, kind, session, counted, capfd):
    ws.ws_script(KINDS[kind][0], session)
    if Silence() in session:
        testkit.setup_time_scale(answer=SCALE)
    e = start(kind)
    wait_for(lambda: e.feed_metrics("f").reconnect_count >= 3)
    m = e.feed_metrics("f")
    assert delays(capfd.readouterr().out, kind)[:3] == [1000, 2000, 4000]
    assert (m.error_count >= 3, m.last_error) == (True, counted) if counted else (m.error_count, m.last_error) == (0, "")
    assert not m.is_connected
    stop(e)


# ---- coinbase ---------------------------------------------------------------------------------------------

def tick(**t):
    return {"product_id": "btc-usd", **t}


def cb(*events, channel="ticker"):
    return json.dumps({"channel": channel, "timestamp": "x", "events": [{"type": "update", "tickers": list(ev)}
                                                                        for ev in events]})


@pytest.mark.parametrize(
    "messages, product, feed, updates",
    [
        ([cb([tick(price="100", best_bid="99", best_ask="101", volume_24_h="5")]),
          cb([tick(price="102", best_bid="-5")], [tick(product_id="eth-usd", price="3", volume_24_h="0")])],
         (102.0, 0.0, "coinbase:BTC-USD", 99.0, 101.0, 5.0, 0.0, False),
         (3.0, 0.0, "", 99.0, 101.0, 5.0, 0.0, False), 3),
        # positional records; an entry without a volume creates it at 0 and a negative bid takes the price
        ([json.dumps(["ticker", [["update", [["btc-usd", "7", "-5", None, None]]]]])],
         (7.0, 0.0, "coinbase:BTC-USD", 7.0, 7.0, 0.0, 0.0, False), (7.0, 0.0, "", 0.0, 0.0, 0.0, 0.0, False), 1),
        # refused: bad prices, an infinite bid, another channel, a price as a JSON number, a duplicated key
        ([cb(*[[tick(price=p)] for p in ("0", "-1", "abc", "NaN", "inf")]), cb([tick()]),
          cb([tick(price="5", best_bid="1e400")]), cb([tick(price="5")], channel="level2"),
          cb([tick(price="5")], [tick(price=5.0)]),
          '{"channel":"ticker","events":[{"tickers":[{"product_id":"btc-usd","price":"5","price":"6"}]}]}',
          '{"channel":"ticker","channel":"ticker","events":[{"tickers":[{"product_id":"btc-usd","price":"5"}]}]}'],
         None, (0.0, 0.0, "", 0.0, 0.0, 0.0, 0.0, False), 0),
    ],
)
def test_coinbase_subscription_and_readings(ws, messages, product, feed, updates):
    e = run_messages(ws, "coinbase", messages, config_json='{"product_ids":["btc-usd","ETH-USD"],"api_key":"k1",'
                                                           '"api_secret":"sec"}')
    sub = json.loads(ws.ws_received[0][1])
    assert list(sub) == ["type", "product_ids", "channel", "api_key", "timestamp", "signature"]
    ts = sub["timestamp"]
    assert abs(int(ts) - time.time()) < 30 and ws.ws_received[0][1] == json.dumps(
        {"type": "subscribe", "product_ids": ["btc-usd", "ETH-USD"], "channel": "ticker", "api_key": "k1",
         "timestamp": ts, "signature": hmac.new(b"sec", f"{ts}tickerbtc-usd,ETH-USD".encode(), hashlib.sha256)
         .hexdigest()}, separators=(",", ":"))
    assert (e.feed_snapshot("f:BTC-USD") is None) if product is None else snap(e, "f:BTC-USD") == product
    assert snap(e, "f") == feed and e.feed_metrics("f").update_count == updates
    stop(e)


@pytest.mark.parametrize(
    "reply, refused",
    [('{"type":"error","message":"bad"}', True), ('{"error":null}', True), ('{"type":"unauthorized"}', True),
     ('{"type":"Error"}', False), (KINDS["coinbase"][3], False)],
)
def test_coinbase_subscription_reply(ws, reply, refused):
    ws.ws_script("/", [Receive(1), Send(reply), Send(KINDS["coinbase"][3])])
    e = start("coinbase")
    if refused:
        wait_for(lambda: not e.is_feed_running("f"))
        m = e.feed_metrics("f")
        assert (m.error_count, m.last_error, m.is_connected) == (1, "subscription refused: " + reply, False)
        assert ws.ws_connections == 1
    else:
        # the reply itself is never applied, even when it is a ticker message
        wait_for(lambda: e.feed_metrics("f").update_count == 1 and e.feed_metrics("f").is_connected)
        stop(e)
