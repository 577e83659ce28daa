"""The Alpaca venue against a loopback Alpaca trading API that checks every
request's key headers (tests/servers/alpaca.py).

End to end from Python: the engine submits, cancels, amends, polls fills
into positions and recovers from its journal. Around it: the order body
and its refusals, rate-limit retries (waits shortened through the test
seam), failures that leave the outcome unknown, cancels that must be
confirmed, the fill cursor, paging and fill mapping, positions, base URLs
and credentials.
"""

import gc
import json
import math
import os
import re
import subprocess
import sys
import textwrap
import time
import urllib.parse

import _quorvel_testkit as testkit
import pytest

from _quorvel import Engine, OrderType, RiskConfig, Side, TimeInForce
from helpers import BUY, SELL, ECHO_STATUSES, QUOTE_FORMS, assert_echoed_credentials_masked, assert_placement_fate, SLOWDOWN, error_text, no_status, req, rows, venue_text, without_the_test_ca
from servers import loopback
from servers.alpaca import FILLS, KEY_ID, ORDERS, POSITIONS, SECRET, USER_AGENT, AlpacaVenue, iso, parse_iso
from servers.loopback import Reply

pytestmark = pytest.mark.usefixtures("release_engines")

# Retry waits of 50 ms to 400 ms; request time-outs of 1.5 s (both
# stretched for slow builds).
SCALE = 0.05 * SLOWDOWN
LATE = 2.5 * SLOWDOWN  # seconds: a reply later than the request time-out


@pytest.fixture
def venue(servers):
    testkit.time_scale(SCALE)
    v = AlpacaVenue(servers)
    yield v
    testkit.time_scale(1.0)
    assert v.bad_auth == 0


# Wide risk limits and no duplicate window: the venue's own checks are tested.
WIDE = RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e9, max_order_size=1e4, dedup_window_ms=0,
                  price_min=1e-12, price_max=1e4)


def alpaca(venue, **kw):
    return Engine(**{**venue.engine_kwargs(), "risk_config": WIDE, **kw})


def positions(engine):
    return {p.market_id: (p.size, p.avg_entry_price) for p in engine.positions()}


def restore(venue):
    """Drops the scripted failures and puts the venue's handler back."""
    venue.servers.clear()
    venue.servers.handle(venue.root + "/v2/", venue._handle)


def log_of(capfd):
    return re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)


def test_engine_trades_end_to_end_and_recovers_from_the_journal(venue, db):
    e = alpaca(venue, db_path=db)
    oid = e.submit_order(req("AAPL", size=3.0, price=187.25))
    [post] = venue.requests("POST")
    coid = venue.orders[oid]["client_order_id"]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", coid)
    assert post["body"] == ('{"symbol":"AAPL","qty":"3","side":"buy","type":"limit","time_in_force":"gtc",'
                            '"client_order_id":"%s","limit_price":"187.25"}' % coid).encode()
    headers = [(k.lower(), v) for k, v in post["header_list"]]
    assert ("apca-api-key-id", KEY_ID) in headers and ("apca-api-secret-key", SECRET) in headers
    assert ("user-agent", USER_AGENT) in headers and ("content-type", "application/json") in headers

    # Amend = confirmed cancel, then a new order at the new price.
    new = e.amend_order(oid, new_price=186.5)
    assert new != oid and venue.orders[oid]["status"] == "canceled"
    assert venue.orders[new]["body"]["limit_price"] == "186.5"
    assert venue.orders[new]["client_order_id"] != coid

    # A partial fill reaches the positions and leaves the order tracked.
    venue.fill(new, 1, price=186.4)
    assert e.poll_fills() == 1
    assert positions(e) == {"AAPL": (1.0, pytest.approx(186.4))}
    assert e.poll_fills() == 0  # the re-listed fill is not counted again
    assert e.cancel_all() == 1
    assert venue.orders[new]["status"] == "canceled"

    # A sell order filled whole, then a fresh engine recovers the book.
    sell = e.submit_order(req("MSFT", size=2.0, price=410.0))
    venue.fill(sell, 2)
    assert e.poll_fills() == 1
    want = positions(e)
    del e
    again = alpaca(venue, db_path=db)
    again.recover_state()
    assert positions(again) == want
    assert again.poll_fills() == 0  # history of the account is not booked anew


def test_two_fills_of_one_order_in_one_poll_journal_the_state_after_each(venue, db):
    e = alpaca(venue, db_path=db)
    oid = e.submit_order(req("AAPL", size=5.0, price=10.0))
    venue.fill(oid, 2)
    venue.fill(oid, 3)
    assert e.poll_fills() == 2
    assert rows(db, "SELECT status, filled_size, remaining_size FROM order_events WHERE order_id = ?"
                    " AND status IN ('partially_filled', 'filled') ORDER BY id", oid) \
        == [("partially_filled", 2.0, 3.0), ("filled", 5.0, 0.0)]


@pytest.mark.parametrize(
    "kw, body",
    [
        ({"size": 1.0, "price": 2.75}, {"qty": "1", "limit_price": "2.75", "time_in_force": "gtc"}),
        ({"size": 0.5, "price": 1 / 3}, {"qty": "0.5", "limit_price": "0.333333333"}),
        ({"size": 0.1 + 0.2, "price": 10.0}, {"qty": "0.3", "limit_price": "10"}),
        ({"size": 5.0, "price": 3.0, "order_side": SELL, "time_in_force": TimeInForce.FAK},
         {"side": "sell", "time_in_force": "ioc"}),
        ({"size": 5.0, "price": 3.0, "time_in_force": TimeInForce.FOK}, {"time_in_force": "fok"}),
        ({"size": 5.0, "price": 3.0, "time_in_force": TimeInForce.Day}, {"time_in_force": "day"}),
        # Market orders carry no price, whatever the request's price is.
        ({"size": 2.0, "price": 0.0, "order_type": OrderType.Market, "time_in_force": TimeInForce.Day},
         {"type": "market", "limit_price": None}),
    ],
)
def test_order_bodies(venue, kw, body):
    e = alpaca(venue)
    oid = e.submit_order(req("AAPL", **kw))
    sent = venue.orders[oid]["body"]
    assert {k: sent.get(k) for k in body} == body
    assert list(sent)[:6] == ["symbol", "qty", "side", "type", "time_in_force", "client_order_id"]


@pytest.mark.parametrize(
    "kw, exc, text",
    [
        ({"size": -1.0}, ValueError, "invalid size: -1"),  # the engine's own check comes first
        ({"time_in_force": TimeInForce.GTD}, ValueError,
         "validation error: alpaca: GTD time-in-force is not supported (orders carry no expiry)"),
        ({"size": 1e-10}, ValueError,
         "validation error: alpaca: size 0.0000000001 cannot be sent with nine decimals (it would be sent as 0)"),
        ({"size": 1.5e-9}, ValueError,
         "validation error: alpaca: size 0.0000000015 cannot be sent with nine decimals (it would be sent as "
         "0.000000001)"),
        ({"price": 2e-10}, ValueError, "validation error: alpaca: price 0.0000000002 cannot be sent"),
    ],
)
def test_refused_orders_send_nothing(venue, kw, exc, text):
    e = alpaca(venue)
    args = {"size": 1.0, "price": 5.0, **kw}
    assert error_text(exc, lambda: e.submit_order(req("AAPL", **args))).startswith(text)
    assert venue.requests() == []
    assert e.status().open_orders == 0


def test_rate_limits_are_retried_with_the_same_body_then_reported(venue, capfd):
    e = alpaca(venue)
    venue.servers.script(ORDERS, *[Reply(429, "slow down")] * 4, Reply(200, '{"id":"abc-1"}'))
    assert e.submit_order(req("AAPL", size=1.0, price=5.0)) == "abc-1"
    log = log_of(capfd)
    for attempt, wait in [(1, 1000), (2, 2000), (3, 4000), (4, 8000)]:
        assert f"alpaca: rate limited (429), retrying attempt={attempt} backoff_ms={wait}" in log
    bodies = [r["body"] for r in venue.requests("POST")]
    assert len(bodies) == 5 and len(set(bodies)) == 1  # one client order id for every attempt

    restore(venue)
    venue.servers.script(ORDERS, Reply(429, "<html>\x1b[31mbusy\n</html>" + "x" * 600))
    text = error_text(RuntimeError, lambda: e.submit_order(req("AAPL", size=1.0, price=5.0)))
    assert text.startswith("exchange error: alpaca order rejected (429 Too Many Requests): <html>\\u001b[31mbusy\\n")
    assert len(text) < 600 and len(venue.requests("POST")) == 5
    assert "alpaca: order rejected" in log_of(capfd)


@pytest.mark.parametrize(
    "reply, text",
    [
        (Reply(403, '{"message":"forbidden"}'),
         'exchange error: alpaca: forbidden (403) \u2014 check API key permissions: {"message":"forbidden"}'),
        (Reply(403), "exchange error: alpaca: forbidden (403) \u2014 check API key permissions: "),
        (Reply(422, '{"code":40010001,"message":"qty must be > 0"}'),
         'exchange error: alpaca order rejected (422 Unprocessable Entity): {"code":40010001,"message":"qty must'),
        (Reply(500, "<html>oops</html>"), "exchange error: alpaca order rejected (500 Internal Server Error): <html>"),
        (Reply(302, "", {"Location": "https://elsewhere.test/v2/orders"}),
         "exchange error: alpaca order rejected (302 Found): "),
        (Reply(200, '{"id":""}'), "exchange error: alpaca: order for AAPL (client_order_id "),
        (Reply(200, '{"id":42,"status":"accepted"}'), "exchange error: alpaca: order for AAPL (client_order_id "),
        (Reply(200, "<html>ok</html>"), "exchange error: alpaca: order for AAPL (client_order_id "),
        (Reply(close=True), "exchange error: alpaca: order for AAPL (client_order_id "),
        (Reply(504, "<html>gateway time-out</html>"), "exchange error: alpaca: order for AAPL (client_order_id "),
        # A status line without an HTTP status is a broken reply, as one cut short is.
        *((Reply(raw=no_status(code)), "exchange error: alpaca: order for AAPL (client_order_id ")
          for code in (b"000", b"099", b"600", b"1000", b"20")),
        (Reply(200, '{"id":"late"}', delay=LATE), "exchange error: alpaca: order for AAPL (client_order_id "),
    ],
)
def test_submission_failures(venue, reply, text):
    e = alpaca(venue)
    venue.servers.script(ORDERS, reply)
    got = error_text(RuntimeError, lambda: e.submit_order(req("AAPL", size=1.0, price=5.0)))
    assert got.startswith(text)
    if "client_order_id" in text:
        coid = json.loads(venue.requests("POST")[0]["body"])["client_order_id"]
        assert got.startswith(text + coid + ") outcome unknown (the request may have reached the venue; ")
    assert len(venue.requests("POST")) == 1  # never retried
    assert_placement_fate(e, got)
    if reply.status == 302:
        assert [r["path"] for r in venue.servers.requests] == [ORDERS]  # the redirect is not followed


@pytest.mark.parametrize("form", QUOTE_FORMS)
@pytest.mark.parametrize("status", ECHO_STATUSES)
def test_credentials_echoed_by_the_venue_are_masked(venue, db, capfd, status, form):
    e = alpaca(venue, db_path=db)
    assert_echoed_credentials_masked(venue.servers, ORDERS, lambda: e.submit_order(req("AAPL", size=1.0, price=5.0)),
                                     [KEY_ID, SECRET], db, lambda: log_of(capfd), status=status, form=form, engine=e)


def test_a_key_quoted_after_shrunk_quotes_of_the_secret_is_masked_whole(venue, db, capfd):
    """A 400 that quotes the secret twice, \\u-escaped, then the key: the
    masked secret leaves room under the cap for the key, which shows nowhere
    as a piece (the error, the order's status_reason, the log)."""
    key, secret = "PKQ3ZJ7T2M4X", "Zq8sWm2Lr5Tx9Vb3Nc7Hd1Kf6Jg4Pa0Ye2Ui8Oo"
    e = alpaca(venue, db_path=db, exchange_key=key, exchange_secret=secret)
    escaped = "".join("\\u%04x" % ord(c) for c in secret)
    head = '{"code":40010000,"message":"invalid order","echo":["%s","%s"],"note":"' % (escaped, escaped)
    # The key's first 11 bytes end where 500 bytes and six per byte of the
    # longest credential past the cap end.
    at = 500 + 6 * len(secret) + 6 - 11
    body = head + "x" * (at - len(head) - 1) + " " + key + ' is not allowed"}'
    venue.servers.script(ORDERS, Reply(400, body))
    text = error_text(RuntimeError, lambda: e.submit_order(req("AAPL", size=1.0, price=5.0)))
    reasons = [r for (r,) in rows(db, "SELECT status_reason FROM order_events") if r]
    shown = [text, *reasons, log_of(capfd)]
    assert all("***" in t for t in shown)
    assert [t for t in shown if key[:4] in t or secret[:4] in t] == []
    del e
    gc.collect()  # its shutdown's cancel-all is refused for the wrong key
    venue.bad_auth = 0


def test_timed_out_submission_names_the_time_out(venue):
    e = alpaca(venue)
    venue.servers.script(ORDERS, Reply(200, '{"id":"late"}', delay=LATE))
    assert venue_text(error_text(RuntimeError, lambda: e.submit_order(req("AAPL", size=1.0, price=5.0)))).endswith(
        "check it before retrying): request timed out")


@pytest.mark.parametrize("reply, detail", [(Reply(200, '{"id":"late"}', delay=LATE), "request timed out"),
                                           (Reply(close=True), "response failed: end of stream")])
def test_short_credentials_leave_a_lost_reply_outcome_unknown(venue, reply, detail):
    """A key and a secret of one letter each, as people use against a test
    venue, that occur in the failure's own words: the failure reads whole and
    the order stays open as one whose outcome is unknown."""
    e = alpaca(venue, exchange_key="e", exchange_secret="s")
    venue.servers.script(ORDERS, reply)
    text = error_text(RuntimeError, lambda: e.submit_order(req("AAPL", size=1.0, price=5.0)))
    assert venue_text(text).endswith("check it before retrying): " + detail)
    assert_placement_fate(e, text)
    del e
    gc.collect()  # its shutdown's cancel-all is refused for the wrong key
    venue.bad_auth = 0


@pytest.mark.parametrize(
    "new_price, cancel, text, deletes",
    [
        (186.5, Reply(404, '{"code":40410000,"message":"order not found"}'),
         "exchange error: amend_order: the cancel of order {} failed, so nothing was replaced: "
         'alpaca cancel failed (404 Not Found): {{"code":40410000,"message":"order not found"}}', 1),
        # Passes the risk limits, not the venue's nine decimals: refused before the cancel.
        (2e-10, None, "validation error: alpaca: price 0.0000000002 cannot be sent with nine decimals", 0),
    ],
    ids=["cancel-refused", "price-refused"],
)
def test_a_refused_amend_leaves_the_original_working(venue, new_price, cancel, text, deletes):
    e = alpaca(venue)
    oid = e.submit_order(req("AAPL", size=3.0, price=187.25))
    if cancel is not None:
        venue.servers.script(f"{ORDERS}/{oid}", cancel)
    exc = RuntimeError if cancel is not None else ValueError
    assert error_text(exc, lambda: e.amend_order(oid, new_price=new_price)).startswith(text.format(oid))
    assert len(venue.requests("DELETE")) == deletes
    assert len(venue.requests("POST")) == 1  # no new order
    assert venue.orders[oid]["status"] == "accepted"
    assert [(o.id, o.price) for o in e.open_orders()] == [(oid, 187.25)]


def test_cancels_must_be_confirmed_and_failed_ones_stay_tracked(venue, capfd):
    e = alpaca(venue)
    a, b, c, d = (e.submit_order(req(m, size=1.0, price=5.0)) for m in ("AAPL", "AAPL", "AAPL", "MSFT"))
    assert e.cancel_order(a) is None
    assert [r["path"] for r in venue.requests("DELETE")] == [f"{ORDERS}/{a}"]
    venue.servers.script(f"{ORDERS}/{b}", Reply(404, '{"code":40410000,"message":"order not found"}'))
    venue.servers.script(f"{ORDERS}/{c}", Reply(429, "slow down"))
    assert error_text(RuntimeError, lambda: e.cancel_order(b)) == \
        'exchange error: alpaca cancel failed (404 Not Found): {"code":40410000,"message":"order not found"}'
    assert "alpaca: cancel returned 404 (already filled / canceled / unknown id)" in log_of(capfd)
    assert error_text(RuntimeError, lambda: e.cancel_order(c)) == \
        "exchange error: alpaca cancel failed (429 Too Many Requests): slow down"
    assert len(venue.requests("DELETE", f"{ORDERS}/{c}")) == 1  # never retried
    # By market: b and c fail again and stay tracked and open.
    assert e.cancel_market("AAPL") == 0
    assert {o.id for o in e.open_orders()} == {b, c, d}
    restore(venue)
    venue.orders[c]["status"] = "filled"  # executed meanwhile: 422, not canceled
    assert e.cancel_market("AAPL") == 1
    assert {o.id for o in e.open_orders()} == {c, d}
    assert e.cancel_market("NVDA") == 0  # nothing tracked: no request
    assert len(venue.requests("DELETE")) == 2


def test_cancel_all_counts_only_what_the_venue_canceled(venue, capfd):
    e = alpaca(venue)
    a, b, c = (e.submit_order(req(m, size=1.0, price=5.0)) for m in ("AAPL", "MSFT", "NVDA"))
    venue.servers.script(ORDERS, Reply(207, json.dumps([
        {"id": a, "status": 200, "body": {}},
        {"id": b, "status": 500, "body": {"message": "internal"}},
        {"id": c, "status": "200"},
        {"id": "", "status": 200},
        {"status": 200},
    ])))
    assert e.cancel_all() == 1
    assert {o.id for o in e.open_orders()} == {b, c}
    log = log_of(capfd)
    assert f"alpaca: cancel-all: per-order cancel failed order_id={b} status=500" in log
    assert f"alpaca: cancel-all: per-order cancel failed order_id={c} status=0" in log

    venue.servers.script(ORDERS, Reply(207, "<html>"))
    assert e.cancel_all() == 0
    assert "alpaca: cancel-all response parse failed" in log_of(capfd)
    for reply, text in [(Reply(503, "down"), "exchange error: alpaca cancel-all failed (503 Service Unavailable): down"),
                        (Reply(404, ""), "exchange error: alpaca cancel-all failed (404 Not Found): ")]:
        venue.servers.script(ORDERS, reply)
        assert e.cancel_all() == 0  # the engine logs a venue's failure
        assert "cancel_all failed on exchange exchange=alpaca error=" + text in log_of(capfd)
    assert {o.id for o in e.open_orders()} == {b, c}
    restore(venue)
    assert e.cancel_market("NVDA") == 1  # c is still tracked


def test_the_first_fill_poll_starts_at_construction_time(venue):
    before = time.time()
    e = alpaca(venue)
    oid = e.submit_order(req("AAPL", size=10.0, price=5.0))
    # Another order's, before the client existed: history (a fill of the
    # client's own order never is, whatever its stamp).
    venue.fill(oid, 4, ts=before - 3600)["order_id"] = "elsewhere"
    assert e.poll_fills() == 0
    [get] = venue.requests("GET", FILLS)
    raw = get["raw_path"]
    assert raw.startswith(FILLS + "?direction=asc&page_size=100&after=")
    after = raw.split("&after=")[1]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d%3A\d\d%3A\d\d(\.\d{3})?Z", after)
    # The clock allowance and room for a venue clock 300 s behind ours.
    assert before - 305 - 1 <= parse_iso(urllib.parse.unquote(after)) <= time.time() - 305 + 1

    # History the venue lists anyway is not booked either.
    venue.servers.script(FILLS, Reply(200, json.dumps(venue.activities)))
    assert e.poll_fills() == 0
    restore(venue)
    venue.fill(oid, 6)
    assert e.poll_fills() == 1
    assert positions(e) == {"AAPL": (6.0, 5.0)}


def test_fill_pages_are_followed_by_page_token(venue):
    e = alpaca(venue)
    oid = e.submit_order(req("AAPL", size=1000.0, price=5.0))
    now = time.time()
    for i in range(150):
        venue.fill(oid, 1, ts=now + i / 1000)
    assert e.poll_fills() == 150
    gets = venue.requests("GET", FILLS)
    assert len(gets) == 2
    token = venue.activities[99]["id"]
    assert "::" in token and gets[1]["raw_path"].endswith("&page_token=" + token.replace(":", "%3A"))
    assert e.poll_fills() == 0
    assert positions(e)["AAPL"][0] == 150.0
    assert e.cancel_market("AAPL") == 1  # partly filled: still tracked


@pytest.mark.parametrize("restarted", [False, True], ids=["live", "read_back"])
def test_a_fill_walk_cut_at_the_page_cap_goes_on_past_its_last_instant(venue, db, restarted):
    """More than 50 pages of 100 fills in the window: the first poll stops at
    the page cap, and the next goes on from the listing's page token, so the
    fills stamped the same instant as the last one read (the rest of the
    order's, and another order's) are booked too, each once. Read back after
    a restart, or live."""
    e = alpaca(venue, db_path=db)
    a = e.submit_order(req("AAPL", size=6000.0, price=5.0))
    b = e.submit_order(req("MSFT", size=1.0, price=5.0))
    t = time.time()
    if restarted:
        venue.servers.clear()  # the run ends without reaching the venue; its orders stay
        del e
        gc.collect()
        restore(venue)
        # Made long before the next run: its fills are history but for the read-back.
        rows(db, "UPDATE order_events SET created_at = created_at - 100")
        t -= 50
    for i in range(4999):
        venue.fill(a, 1, ts=t + i * 1e-4)
    # The 5000th fill (the last one of page 50) and the next ones, on a whole
    # millisecond: the venue's time texts give no finer resolution.
    boundary = math.floor((t + 1.0) * 1000) / 1000
    for _ in range(101):
        venue.fill(a, 1, ts=boundary)
    venue.fill(b, 1, ts=boundary)
    if restarted:
        e = alpaca(venue, db_path=db)
        e.recover_state()
    assert [e.poll_fills() for _ in range(3)] == [5000, 101, 0]
    assert positions(e) == {"AAPL": (5100.0, 5.0), "MSFT": (1.0, 5.0)}
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(5101,)]


def test_a_read_back_books_a_flood_at_an_instant_older_than_the_newest_journalled_fill(venue, db):
    """The run ends (without reaching the venue) with A and B open and D part
    filled; the venue then fills A in 5,200 pieces and B in part, all at one
    instant a second before D's journalled fill and listed after it. The
    read-back walks past its page cap by the listing's page token and books
    every one of them once: what it admits does not move to the newest
    instant the cut walk met."""
    e = alpaca(venue, db_path=db)
    a, b, d = (e.submit_order(req(m, size=s, price=5.0)) for m, s in (("AAPL", 6000.0), ("MSFT", 2.0),
                                                                    ("TSLA", 2.0)))
    venue.fill(d, 1)
    assert e.poll_fills() == 1
    venue.servers.clear()  # the run ends without reaching the venue; its orders stay
    del e
    gc.collect()
    restore(venue)
    # The run was long before the next one: its orders, its fill and the
    # flood are history but for the read-back.
    rows(db, "UPDATE order_events SET created_at = created_at - 100")
    rows(db, "UPDATE fills SET timestamp = timestamp - 50")
    [journalled] = venue.activities
    t = parse_iso(journalled["transaction_time"]) - 50
    journalled["transaction_time"] = iso(t)
    for _ in range(5200):
        venue.fill(a, 1, ts=t - 1)
    venue.fill(b, 1, ts=t - 1)
    e = alpaca(venue, db_path=db)
    e.recover_state()
    # D's fill (journalled) and 4,999 of A's fill the first 50 pages.
    assert [e.poll_fills() for _ in range(3)] == [4999, 202, 0]
    assert positions(e) == {"AAPL": (5200.0, 5.0), "MSFT": (1.0, 5.0), "TSLA": (1.0, 5.0)}
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(5202,)]


ACT = {"activity_type": "FILL", "order_id": "o-1", "symbol": "AAPL", "qty": "2", "price": "10.5", "side": "buy"}


@pytest.mark.parametrize(
    "changes, want",
    [
        ({}, (2.0, 10.5, BUY)),
        ({"activity_type": "fill", "qty": 10, "price": 7}, (10.0, 7.0, BUY)),
        ({"side": "SELL"}, (2.0, 10.5, SELL)),
        ({"side": "sell_short"}, (2.0, 10.5, SELL)),
        ({"side": None}, (2.0, 10.5, BUY)),  # a missing side reads as a buy
        ({"activity_type": "DIV"}, None),
        ({"activity_type": None}, None),
    ],
)
def test_fill_fields(venue, changes, want):
    e = alpaca(venue)
    act = {**ACT, "id": "20260101::a1", "transaction_time": iso(time.time())}
    act.update(changes)
    act = {k: v for k, v in act.items() if v is not None}
    venue.servers.script(FILLS, Reply(200, json.dumps([act])))
    if want is None:
        assert e.poll_fills() == 0
        return
    assert e.poll_fills() == 1
    [f] = e.recent_fills()
    assert (f.size, f.price, f.order_side) == want
    assert (f.fill_id, f.order_id, f.market_id, f.exchange, f.side) == ("20260101::a1", "o-1", "AAPL", "alpaca",
                                                                         Side.Long)
    assert (f.fee, f.multiplier, f.is_maker, f.token_id) == (0.0, 1.0, False, None)
    assert f.timestamp == pytest.approx(parse_iso(act["transaction_time"]), abs=1e-6)


def test_bad_and_id_less_fills(venue, capfd):
    e = alpaca(venue)
    now = time.time()
    no_id = {**ACT, "transaction_time": iso(now)}
    page = [
        no_id,
        {**ACT, "id": "f-zero", "qty": "0", "transaction_time": iso(now)},
        {**ACT, "id": "f-text", "qty": "abc", "transaction_time": iso(now)},
        {**ACT, "id": "f-none", "transaction_time": iso(now), "qty": None},
        {**ACT, "id": "f-price", "price": "-1", "transaction_time": iso(now)},
        {**ACT, "id": "f-time", "transaction_time": "2024-13-01T00:00:00Z"},
    ]
    venue.servers.script(FILLS, Reply(200, json.dumps(page)))
    assert e.poll_fills() == 2
    got = {f.fill_id: f for f in e.recent_fills()}
    [made] = [k for k in got if k.startswith("alpaca_fill_")]
    assert got[made].size == 2.0 and got["f-time"].timestamp == 0.0
    assert log_of(capfd).count("alpaca: skipping fill with non-finite or non-positive price or size") == 4
    # Re-listed: the id-less fill keeps its key; a skipped one is taken once whole.
    venue.servers.script(FILLS, Reply(200, json.dumps([no_id, {**ACT, "id": "f-zero", "transaction_time": iso(now)}])))
    assert e.poll_fills() == 1
    assert "f-zero" in {f.fill_id for f in e.recent_fills()}


def test_identical_id_less_fills_in_one_poll_are_each_booked(venue):
    e = alpaca(venue)
    no_id = {**ACT, "transaction_time": iso(time.time())}
    venue.servers.script(FILLS, Reply(200, json.dumps([no_id, no_id])))
    assert e.poll_fills() == 2
    first, second = sorted(f.fill_id for f in e.recent_fills())
    assert second == first + "#2"
    # Listed again with a third copy: the two are not booked again (the first
    # keeps its key), the third is new.
    venue.servers.script(FILLS, Reply(200, json.dumps([no_id, no_id, no_id])), Reply(200, json.dumps([no_id] * 3)))
    assert e.poll_fills() == 1 and e.poll_fills() == 0
    assert sorted(f.fill_id for f in e.recent_fills()) == [first, second, first + "#3"]
    assert positions(e) == {"AAPL": (6.0, pytest.approx(10.5))}


@pytest.mark.parametrize(
    "reply",
    [Reply(403, '{"message":"forbidden"}'), Reply(500, "<html>oops</html>"), Reply(200, "<html>"),
     Reply(200, '[{"id":"x","activity_type":"FILL",'), Reply(200, "{}"), Reply(close=True),
     Reply(200, "[]", delay=LATE)],
)
def test_failed_fill_polls_are_warned_and_book_nothing(venue, reply, capfd):
    e = alpaca(venue)
    oid = e.submit_order(req("AAPL", size=5.0, price=5.0))
    venue.fill(oid, 5)
    venue.servers.script(FILLS, reply)
    assert e.poll_fills() == 0
    assert "alpaca: fill polling error" in log_of(capfd)
    restore(venue)
    assert e.poll_fills() == 1  # found on the next good poll
    assert e.cancel_market("AAPL") == 0  # fully filled: no longer tracked
    assert venue.requests("DELETE") == []


def test_a_poll_broken_after_a_full_page_keeps_what_it_read(venue, capfd):
    e = alpaca(venue)
    oid = e.submit_order(req("AAPL", size=500.0, price=5.0))
    now = time.time()
    for i in range(120):
        venue.fill(oid, 1, ts=now + i / 1000)
    venue.servers.script(FILLS, Reply(200, json.dumps(venue.activities[:100])), Reply(502, "<html>bad</html>"))
    assert e.poll_fills() == 100
    assert "alpaca: fill polling error" in log_of(capfd)
    restore(venue)
    assert e.poll_fills() == 20
    assert e.poll_fills() == 0


def test_positions_and_their_failures(venue, capfd):
    e = alpaca(venue)
    venue.positions = [
        {"symbol": "AAPL", "qty": "10", "avg_entry_price": "187.5", "unrealized_pl": "12.25", "side": "long"},
        {"symbol": "TSLA", "qty": "-5", "avg_entry_price": "abc", "unrealized_pl": -3, "side": "short"},
        {"symbol": "MSFT", "qty": 2.5, "avg_entry_price": 400},
        {"symbol": "ZERO", "qty": "0"},
        {"qty": 0},  # nothing held: read, whatever its symbol
    ]
    assert e.sync_positions() == 3  # the short TSLA position too (kept, not listed by the engine)
    got = {p.market_id: p for p in e.positions()}
    assert {k: (p.size, p.avg_entry_price, p.unrealized_pnl) for k, p in got.items()} == {
        "AAPL": (10.0, 187.5, 12.25), "MSFT": (2.5, 400.0, 0.0)}
    assert all((p.side, p.realized_pnl, p.multiplier, p.token_id, p.exchange) == (Side.Long, 0.0, 1.0, None, "alpaca")
               for p in got.values())
    [get] = venue.requests("GET", POSITIONS)
    assert get["raw_path"] == POSITIONS

    venue.positions = []
    assert e.sync_positions() == 0
    assert len(e.positions()) == 2  # an empty account changes nothing here
    for reply, text in [
        (Reply(403, '{"message":"forbidden"}'), 'alpaca: position fetch failed (403 Forbidden): {"message":"forbidden"}'),
        (Reply(429, "slow"), "alpaca: position fetch failed (429 Too Many Requests): slow"),
        (Reply(200, "<html>"), "alpaca: position parse error: "),
        (Reply(200, '{"message":"ok"}'), 'alpaca: position reply is not a list: {"message":"ok"}'),
        (Reply(close=True), "alpaca: position fetch failed: "),
        # An entry not read whole fails the fetch, whatever else the listing holds.
        (Reply(200, '[{"symbol":"AAPL","qty":"1"},"not an object"]'),
         'alpaca: position listing not read whole: an entry\'s qty cannot be read: "not an object"'),
        (Reply(200, '[{"symbol":"AAPL","qty":"1"},{"symbol":"","qty":"2"}]'),
         'alpaca: position listing not read whole: an entry\'s symbol cannot be read: {"symbol":"","qty":"2"}'),
    ]:
        venue.servers.script(POSITIONS, reply)
        assert error_text(RuntimeError, e.sync_positions).startswith("exchange error: " + text)
    assert len(e.positions()) == 2  # a failed fetch is not an empty account


def test_default_base_url_is_the_paper_host(servers, capfd):
    testkit.route("paper-api.alpaca.markets", servers.https_port)
    v = AlpacaVenue(servers)
    e = Engine(exchange_type="alpaca", exchange_key=KEY_ID, exchange_secret=SECRET, risk_config=WIDE)
    assert e.exchange_name() == "alpaca"
    oid = e.submit_order(req("AAPL", size=1.0, price=5.0))
    [post] = v.requests("POST")
    assert post["headers"]["Host"] == "paper-api.alpaca.markets" and oid in v.orders


def test_trailing_slash_and_a_secondary_venue(venue, servers):
    e = Engine(risk_config=WIDE)
    assert e.add_exchange("alpaca", exchange_key=KEY_ID, exchange_secret=SECRET,
                          api_url=servers.url("/root/")) == "alpaca"
    assert error_text(ValueError, lambda: e.add_exchange("alpaca")) == "alpaca exchange already registered"
    servers.handle("/root/", lambda r: Reply(200, '{"id":"o-1"}'))
    assert e.submit_order(req("AAPL", size=1.0, price=5.0), exchange="alpaca") == "o-1"
    assert e.submit_order(req("AAPL", size=1.0, price=0.5)) == "p1"  # the primary is still paper
    [r] = [r for r in servers.requests if r["path"].startswith("/root")]
    assert r["path"] == "/root//v2/orders"


@pytest.mark.parametrize("url", ["http://tls.test", "https://user:pw@tls.test", "not a url"])
def test_base_urls_must_be_https_without_userinfo(url):
    for build in (lambda: Engine(exchange_type="alpaca", exchange_key=KEY_ID, exchange_secret=SECRET, api_url=url),
                  lambda: Engine().add_exchange("alpaca", exchange_key=KEY_ID, exchange_secret=SECRET, api_url=url)):
        text = error_text(RuntimeError, build)
        assert text == "exchange error: alpaca: api_url must be an https URL without user name or password"


def test_missing_or_unsafe_credentials(venue, capfd):
    e = Engine(exchange_type="alpaca", api_url=venue.url, risk_config=WIDE)
    assert error_text(RuntimeError, lambda: e.submit_order(req("AAPL", size=1.0, price=5.0))).startswith(
        "exchange error: alpaca order rejected (401 Unauthorized): ")
    [post] = venue.requests("POST")
    assert post["headers"]["APCA-API-KEY-ID"] == "" and post["headers"]["APCA-API-SECRET-KEY"] == ""
    assert e.poll_fills() == 0 and "alpaca: fill polling error" in log_of(capfd)
    del e
    gc.collect()  # its shutdown's cancel-all is refused too
    venue.bad_auth = 0

    venue.servers.requests.clear()
    e = alpaca(venue, exchange_secret=SECRET + "\r\nX-Injected: 1")
    text = error_text(RuntimeError, lambda: e.submit_order(req("AAPL", size=1.0, price=5.0)))
    assert text == "exchange error: alpaca: exchange_key or exchange_secret holds characters not allowed in a header"
    assert error_text(RuntimeError, lambda: e.sync_positions()) == text
    assert venue.requests() == []


def test_secrets_never_reach_the_log():
    """A whole session at the finest log level, in a child process: neither
    the key id nor the secret appears in any line."""
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.join(os.path.dirname(__file__), "..")!r})
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import _quorvel_testkit as testkit
        from servers import loopback
        from servers.alpaca import AlpacaVenue
        from servers.loopback import Reply
        from helpers import req
        from _quorvel import Engine, RiskConfig
        s = loopback.LoopbackServers()
        testkit.route(loopback.TLS_HOST, s.https_port)
        testkit.trust(s.ca_pem)
        testkit.time_scale(0.01)
        v = AlpacaVenue(s)
        e = Engine(**v.engine_kwargs(),
                   risk_config=RiskConfig(price_max=1e4, max_portfolio_notional=1e9, dedup_window_ms=0))
        oid = e.submit_order(req("AAPL", size=1.0, price=5.0))
        v.fill(oid, 1)
        e.poll_fills()
        e.sync_positions()
        s.script("/v2/orders", Reply(429), Reply(422, "no"))
        try:
            e.submit_order(req("AAPL", size=1.0, price=5.0))
        except RuntimeError as x:
            print(x)
        s.script("/v2/orders")  # back to the venue's handler
        oid = e.submit_order(req("MSFT", size=1.0, price=5.0))
        e.cancel_order(oid)
        e.cancel_all()
        del e
        print("-- end", flush=True)
    """)
    env = dict(os.environ, QUORVEL_LOG="trace", NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "-- end" in out and "alpaca: order accepted" in out and "alpaca: submitting order" in out
    assert "alpaca: rate limited (429), retrying" in out and "alpaca: polled new fills" in out
    assert KEY_ID not in out and SECRET not in out and KEY_ID not in proc.stderr and SECRET not in proc.stderr


def test_a_self_signed_server_is_refused_without_the_test_ca(venue, servers):
    with without_the_test_ca(servers, SCALE):
        e = alpaca(venue)
        text = error_text(RuntimeError, lambda: e.submit_order(req("AAPL", size=1.0, price=5.0)))
        assert "certificate verify failed" in text and "outcome unknown" not in text
        assert text.startswith("exchange error: alpaca order failed for AAPL: ")
        assert e.poll_fills() == 0
        assert venue.requests() == []
        # Released now, at this file's time scale: its shutdown's cancels (refused like the
        # placement) give up within the scaled bound, not the full 10 s of a later release.
        del e
        gc.collect()
