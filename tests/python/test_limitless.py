"""The Limitless venue end to end against the loopback Limitless API
(tests/servers/limitless.py), which checks the API key header of every
request and recovers every order's EIP-712 signature with coincurve under
the domain of the market's exchange contract.

From Python: the engine registers exchange contracts per market, submits,
cancels, amends, polls fills into positions and recovers from its journal.
Around it: the signed order body and its refusals, rate-limit retries
(waits shortened through the test seam), failures that leave the outcome
unknown, cancels that must be confirmed, the fill watermark with its
overlap window, positions, keys, base URLs and TLS trust.
"""

import json
import os
import re
import subprocess
import sys
import textwrap
import time

import pytest

import _quorvel_testkit as testkit
from _quorvel import Engine, OrderType, RiskConfig, Side, TimeInForce
from helpers import BUY, SELL, ECHO_STATUSES, QUOTE_FORMS, assert_echoed_credentials_masked, assert_placement_fate, SLOWDOWN, error_text, req, rows, venue_text, without_the_test_ca
from servers.limitless import ADDRESS, API_KEY, HOST, KEY, OWNER_ID, LimitlessVenue, recover_signer
from servers.loopback import Reply

pytestmark = pytest.mark.usefixtures("release_engines")

# Request time-outs of 1.5 s (connect 0.75 s); the retry test shortens the
# waits further once its engine is built (time-outs are fixed at construction).
SCALE = 0.15 * SLOWDOWN
SLUG, TOKEN = "btc-above-100k", "71321045679252212594626385532706912750332728571942532289631379312455583992563"
SLUG2, TOKEN2 = "eth-flip", "1234567"
CONTRACT = "0xa4409d988ca2218d956beefd3874100f444f0dc3"
CONTRACT2 = "0x5a38afc17f7e97ad8d6c547ddb837e40b4aedfc6"
WIDE = RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e6, max_order_size=1e4, dedup_window_ms=0,
                  price_min=0.001, price_max=5.0)

# The reason of a placement whose outcome is unknown, after "<venue>: order for <market> ".
UNKNOWN = "outcome unknown (the request may have reached the venue; check it before retrying): "


@pytest.fixture
def venue(servers):
    testkit.time_scale(SCALE)
    testkit.route(HOST, servers.https_port)
    v = LimitlessVenue(servers)
    v.market(SLUG, TOKEN, CONTRACT)
    v.market(SLUG2, TOKEN2, CONTRACT2)
    yield v
    testkit.time_scale(1.0)
    assert v.bad_auth == 0 and v.bad_signatures == 0


def limitless(register=True, **kw):
    args = dict(exchange_type="limitless", exchange_key=API_KEY, exchange_passphrase=OWNER_ID, private_key=KEY,
                risk_config=WIDE)
    args.update(kw)
    e = Engine(**args)
    if register:
        e.register_limitless_exchange_address(SLUG, CONTRACT)
        e.register_limitless_exchange_address(SLUG2, CONTRACT2.upper().replace("0X", "0x"))
    return e


def order(market=SLUG, token=TOKEN, **kw):
    return req(market, token_id=token, **kw)


def plain(out):
    """Log text without its colours."""
    return re.sub(r"\x1b\[[0-9;]*m", "", out)


def positions(engine):
    return {(p.market_id, p.side): (p.size, p.avg_entry_price) for p in engine.positions()}


def sent_order(venue, i=-1):
    return json.loads(venue.requests("POST", "/orders")[i]["body"])


def test_engine_trades_end_to_end_and_recovers_from_the_journal(venue, db):
    e = limitless(db_path=db)
    oid = e.submit_order(order(size=10.0, price=0.55))
    body = sent_order(venue)
    assert (body["ownerId"], body["orderType"]) == (OWNER_ID, "GTC")
    o = body["order"]
    assert (o["makerAmount"], o["takerAmount"], o["side"], o["tokenId"]) == ("5500000", "10000000", "BUY", TOKEN)
    assert o["maker"] == o["signer"] == ADDRESS and o["salt"] < 2**63 and o["signatureType"] == 0
    assert recover_signer(o, CONTRACT) == ADDRESS and recover_signer(o, CONTRACT2) != ADDRESS  # the domain matters

    # Amend = confirmed cancel, then a newly signed order at the new price.
    new = e.amend_order(oid, new_price=0.6)
    assert new != oid and venue.orders[oid]["status"] == "canceled"
    assert venue.orders[new]["order"]["makerAmount"] == "6000000"

    # A partial fill reaches the positions and leaves the order working.
    venue.fill(new, 4.0)
    assert e.poll_fills() == 1
    assert positions(e) == {(SLUG, Side.Yes): (4.0, pytest.approx(0.6))}
    assert e.poll_fills() == 0  # the re-listed trade is not booked again
    assert e.cancel_all() == 1
    assert venue.orders[new]["status"] == "canceled"

    # A No order filled in two polls: its second fill is still booked as No.
    no = e.submit_order(order(SLUG2, TOKEN2, size=5.0, price=0.3, side=Side.No))
    assert recover_signer(venue.orders[no]["order"], CONTRACT2) == ADDRESS
    venue.fill(no, 2.0)
    assert e.poll_fills() == 1
    venue.fill(no, 3.0)
    assert e.poll_fills() == 1
    assert positions(e)[(SLUG2, Side.No)] == (5.0, pytest.approx(0.3))
    assert e.open_orders() == []
    want = positions(e)
    del e
    again = limitless(db_path=db)
    again.recover_state()
    assert positions(again) == want
    assert again.poll_fills() == 0  # the account's history is not booked anew


@pytest.mark.parametrize(
    "kw, want",
    [
        ({"order_side": SELL}, {"makerAmount": "10000000", "takerAmount": "5500000", "side": "SELL", "type": "GTC"}),
        ({"order_type": OrderType.Market}, {"type": "FOK"}),
        ({"order_type": OrderType.Market, "time_in_force": TimeInForce.FAK}, {"type": "FOK"}),
        ({"time_in_force": TimeInForce.FAK}, {"type": "FAK"}),
        ({"time_in_force": TimeInForce.FOK}, {"type": "FOK"}),
        ({"size": 0.1 * 3, "price": 0.1}, {"makerAmount": "30000", "takerAmount": "300000"}),
    ],
)
def test_order_bodies(venue, kw, want):
    e = limitless()
    args = {"size": 10.0, "price": 0.55, **kw}
    oid = e.submit_order(order(**args))
    sent = {**venue.orders[oid]["order"], "type": venue.orders[oid]["orderType"]}
    assert {k: sent[k] for k in want} == want


def test_a_numeric_market_id_is_the_token_without_token_id(venue):
    e = limitless(register=False)
    e.register_limitless_exchange_address(TOKEN2, CONTRACT2)
    venue.market(TOKEN2, TOKEN2, CONTRACT2)
    oid = e.submit_order(req(TOKEN2, size=2.0, price=0.5))
    assert venue.orders[oid]["tokenId"] == TOKEN2


@pytest.mark.parametrize(
    "make, kw, exc, text",
    [
        (dict(register=False), {}, RuntimeError,
         "exchange error: limitless: no exchange address registered for slug 'btc-above-100k'. "
         "Call register_limitless_exchange_address() first."),
        ({}, {"time_in_force": TimeInForce.GTD}, ValueError,
         "validation error: limitless: time in force GTD is not supported"),
        ({}, {"time_in_force": TimeInForce.Day}, ValueError, "validation error: limitless: time in force Day"),
        ({}, {"size": 1e-7, "price": 0.5}, ValueError, "validation error: limitless: order amount rounds to zero"),
        ({}, {"size": 0.0000015, "price": 0.5}, ValueError, "validation error: limitless: price or size is finer"),
        ({}, {"token": ""}, ValueError, "validation error: limitless: token id is empty"),
        ({}, {"token": None}, ValueError, "validation error: limitless: an order needs token_id, the outcome's "
                                          "token id (a decimal number), beside the market's slug 'btc-above-100k': "
                                          "the market's record at Limitless lists each outcome's token id, and its "
                                          "exchange contract (venue.exchange), the address "
                                          "register_limitless_exchange_address takes"),
        ({}, {"token": "12b"}, ValueError, "validation error: Token ID contains non-digit character: b"),
        (dict(private_key=None), {}, RuntimeError,
         "exchange error: limitless: cannot submit signed orders without a private key"),
    ],
)
def test_refused_orders_send_nothing(venue, make, kw, exc, text):
    e = limitless(**make)
    args = {"size": 10.0, "price": 0.5, **kw}
    assert error_text(exc, lambda: e.submit_order(order(**args))).startswith(text)
    assert venue.requests() == []
    assert e.open_orders() == []


def test_rate_limits_are_retried_with_the_same_signed_order(venue, capfd):
    e = limitless()
    testkit.time_scale(0.02 * SLOWDOWN)  # waits of 20 ms to 160 ms
    venue.servers.script("/orders", *[Reply(429, "slow down")] * 3, Reply(200, '{"orderId": "abc"}'))
    assert e.submit_order(order()) == "abc"
    out = plain(capfd.readouterr().out)
    for attempt, wait in ((1, 1000), (2, 2000), (3, 4000)):
        assert f"limitless: rate limited (429), retrying attempt={attempt} backoff_ms={wait}" in out
    bodies = {r["body"] for r in venue.requests("POST")}
    assert len(venue.requests("POST")) == 4 and len(bodies) == 1

    venue.servers.script("/orders", Reply(429, "<html>\x1b[31mbusy\n</html>" + "x" * 600))
    text = error_text(RuntimeError, lambda: e.submit_order(order()))
    assert text.startswith("exchange error: limitless order rejected (429 Too Many Requests): <html>\\u001b[31mbusy\\n")
    assert len(text) < 600 and len(venue.requests("POST")) == 4 + 5


@pytest.mark.parametrize(
    "reply, text",
    [
        (Reply(503, "<html>down</html>"), "exchange error: limitless order rejected (503 Service Unavailable): <html>"),
        (Reply(502, "<html>bad gateway</html>"),
         "exchange error: limitless: order for market btc-above-100k outcome unknown (the request may have reached "
         "the venue; check it before retrying): HTTP 502 Bad Gateway$"),
        (Reply(504, ""), "exchange error: limitless: order for market btc-above-100k outcome unknown (the request may "
                         "have reached the venue; check it before retrying): HTTP 504 Gateway Timeout$"),
        (Reply(403, "é" * 300), "exchange error: limitless: forbidden (403) -- check API key: " + "é" * 250 + "$"),
        (Reply(200, '{"orderId": 12345, "id": "x"}'),
         "exchange error: limitless: order for market btc-above-100k " + UNKNOWN
         + 'response missing order id: {"orderId":12345,"id":"x"}$'),
        (Reply(200, "<html>ok</html>"), "exchange error: limitless: order for market btc-above-100k outcome unknown"),
        (Reply(close=True), "exchange error: limitless: order for market btc-above-100k outcome unknown"),
        (Reply(200, '{"orderId": "late"}', delay=2.0 * SLOWDOWN),
         "exchange error: limitless: order for market btc-above-100k outcome unknown (the request may have reached "
         "the venue; check it before retrying): request timed out"),
    ],
)
def test_submission_failures(venue, reply, text):
    e = limitless()
    venue.servers.script("/orders", reply)
    full = error_text(RuntimeError, lambda: e.submit_order(order()))
    got = venue_text(full)
    if text.endswith("$"):
        assert got == text[:-1]
    else:
        assert got.startswith(text)
    assert len(venue.requests("POST")) == 1  # never retried
    assert_placement_fate(e, full)


@pytest.mark.parametrize("form", QUOTE_FORMS)
@pytest.mark.parametrize("status", ECHO_STATUSES)
def test_credentials_echoed_by_the_venue_are_masked(venue, db, capfd, status, form):
    """The API key and the order's own signature in the body are the
    request's authentication values; the private key is never sent."""
    e = limitless(db_path=db)
    sent = assert_echoed_credentials_masked(venue.servers, "/orders", lambda: e.submit_order(order()), [API_KEY, KEY],
                                            db, lambda: capfd.readouterr().out, status=status, form=form, engine=e)
    signature = json.loads(venue.servers.requests_to("/orders")[-1]["body"])["order"]["signature"]
    assert {signature, signature[2:]} <= set(sent)


def test_cancels_must_be_confirmed_and_failed_ones_stay_tracked(venue):
    e = limitless()
    a, b = (e.submit_order(order(size=1.0)) for _ in range(2))
    c = e.submit_order(order(SLUG2, TOKEN2, size=1.0))
    venue.orders[b]["status"] = "filled"  # the venue answers 404 for it
    assert error_text(RuntimeError, lambda: e.cancel_order(b)) == \
        'exchange error: limitless cancel rejected (404 Not Found): {"message": "Order not found"}'
    # One market's cancel fails: its order stays open, the other market's goes.
    venue.servers.script(f"/orders/all/{SLUG2}", Reply(502, "<html>bad gateway</html>"))
    assert e.cancel_all() == 1  # the venue's count for the first market (a; b had filled)
    assert {o.id for o in e.open_orders()} == {c}
    assert venue.orders[a]["status"] == "canceled"
    # The market cancel fails again: the market's orders are canceled one by one.
    assert e.cancel_market(SLUG2) == 1
    assert venue.orders[c]["status"] == "canceled" and e.open_orders() == []
    assert [r["path"] for r in venue.requests("DELETE")][-2:] == [f"/orders/all/{SLUG2}", f"/orders/{c}"]


def test_amend_of_a_filled_order_sends_no_new_order(venue):
    e = limitless()
    oid = e.submit_order(order(size=2.0))
    venue.fill(oid, 2.0)  # filled at the venue, not yet polled
    assert "cancel rejected (404 Not Found)" in error_text(RuntimeError, lambda: e.amend_order(oid, new_price=0.6))
    assert len(venue.requests("POST")) == 1
    assert e.poll_fills() == 1 and e.open_orders() == []


@pytest.mark.parametrize("change, text", [
    ({"new_size": 1e-7}, "validation error: limitless: order amount rounds to zero"),
    ({"new_size": 0.0000015}, "validation error: limitless: price or size is finer"),
    ({"new_price": 0.6, "new_size": 0.0000015}, "validation error: limitless: price or size is finer"),
])
def test_an_amend_the_venue_would_refuse_keeps_the_original(venue, change, text):
    e = limitless()
    oid = e.submit_order(order(size=2.0))
    assert error_text(ValueError, lambda: e.amend_order(oid, **change)).startswith(text)
    assert venue.requests("DELETE") == [] and len(venue.requests("POST")) == 1
    assert venue.orders[oid]["status"] == "open" and [o.id for o in e.open_orders()] == [oid]


def test_a_fill_listed_after_the_cancel_keeps_the_orders_side(venue):
    e = limitless()
    oid = e.submit_order(order(size=5.0, side=Side.No))
    venue.fill(oid, 2.0)  # matched just before the cancel went out
    e.cancel_order(oid)
    assert e.poll_fills() == 1
    assert positions(e) == {(SLUG, Side.No): (2.0, pytest.approx(0.5))}


def test_market_cancel_counts_and_a_fallback_that_fails_part_way(venue):
    e = limitless()
    a, b = (e.submit_order(order(size=1.0)) for _ in range(2))
    venue.servers.script(f"/orders/all/{SLUG}", Reply(500, "down"))
    venue.servers.script(f"/orders/{b}", Reply(409, "matched"))
    assert e.cancel_market(SLUG) == 1
    assert [o.id for o in e.open_orders()] == [b]
    venue.servers.clear()
    venue.servers.handle("/", venue._handle)
    venue.servers.script(f"/orders/all/{SLUG}", Reply(200, ""), Reply(200, '{"canceled": 7}'))
    assert e.cancel_market(SLUG) == 0  # unreadable count, yet confirmed
    assert e.open_orders() == []
    assert e.cancel_market(SLUG) == 7  # the venue's count


@pytest.mark.parametrize("body, count", [('{"canceled": 3}', 3), ('{"canceled": -1}', 0), ('{"canceled": 2.5}', 0),
                                         ('{"canceled": "3"}', 0), ('{"canceled": true}', 0), ("[3]", 0)])
def test_market_cancel_counts(venue, body, count):
    e = limitless()
    e.submit_order(order(size=1.0))
    venue.servers.script(f"/orders/all/{SLUG}", Reply(200, body))
    assert e.cancel_market(SLUG) == count
    assert e.open_orders() == []


def test_an_unreadable_market_cancel_reply_confirms_nothing(venue, capfd):
    e = limitless()
    oid = e.submit_order(order(size=1.0))
    venue.servers.script(f"/orders/all/{SLUG}", Reply(200, "<html>ok</html>"))
    assert e.cancel_all() == 0
    out = plain(capfd.readouterr().out)
    assert "limitless: cancel-all for slug failed" in out and "outcome unknown" in out
    assert [o.id for o in e.open_orders()] == [oid]
    venue.servers.script(f"/orders/all/{SLUG}", Reply(200, " \n"))  # an empty reply confirms
    assert e.cancel_all() == 0 and e.open_orders() == []


def test_a_rate_limited_cancel_fails_at_once(venue):
    e = limitless()
    oid = e.submit_order(order(size=1.0))
    venue.servers.script(f"/orders/{oid}", Reply(429, "slow down"))
    assert error_text(RuntimeError, lambda: e.cancel_order(oid)) == \
        "exchange error: limitless cancel rejected (429 Too Many Requests): slow down"
    assert len(venue.requests("DELETE")) == 1
    assert [o.id for o in e.open_orders()] == [oid]


@pytest.mark.parametrize("oid, text", [
    ("", "limitless: order_id is empty"), ("a/b", "limitless: invalid characters in order_id"),
    ("..", "limitless: invalid characters in order_id"), ("a b", "limitless: invalid characters in order_id"),
    ("ab%2F", "limitless: invalid characters in order_id"), ("é", "limitless: invalid characters in order_id"),
])
def test_order_ids_are_checked_before_any_request(venue, oid, text):
    e = limitless()
    assert error_text(RuntimeError, lambda: e.cancel_order(oid)) == "exchange error: " + text
    assert venue.requests() == []


def test_fill_fields_watermark_and_skipped_trades(venue, capfd):
    e = limitless()
    oid = e.submit_order(order(size=100.0, price=0.5, side=Side.No))
    now = time.time()
    venue.wrap_trades = False  # a bare array reads like {"trades": [...]}
    venue.trades = [
        # Another order's, before the client was made: history (a fill of
        # the client's own order never is, whatever its stamp).
        {"tradeId": "old", "orderId": "elsewhere", "slug": SLUG, "price": 0.5, "size": 1, "matchTime": now - 3600},
        {"tradeId": "", "id": "ignored", "orderId": oid, "slug": SLUG, "price": "0.55", "size": "2",
         "side": "sell", "isMaker": "true", "matchTime": (now + 1) * 1000},
        {"tradeID": "t-ms", "orderId": oid, "asset_id": TOKEN, "price": 0.5, "size": 3, "fee": "0.02",
         "side": "Buy", "isMaker": None, "is_maker": True, "timestamp": now + 2},
        {"tradeId": "bad", "orderId": oid, "slug": SLUG, "price": "abc", "size": 1, "matchTime": now},
        {"tradeId": "zero", "orderId": oid, "slug": SLUG, "price": 0.5, "size": 0, "matchTime": now},
    ]
    assert e.poll_fills() == 2
    out = capfd.readouterr().out
    assert out.count("limitless: skipping fill with non-finite or non-positive price or size") == 2
    got = {f.fill_id: f for f in e.recent_fills()}
    assert "old" not in got  # before the client was made: history
    [made] = [k for k in got if k.startswith("limitless_fill_")]
    a, b = got[made], got["t-ms"]
    assert (a.side, a.order_side, a.price, a.size, a.fee, a.is_maker, a.market_id, a.token_id) == \
        (Side.No, SELL, 0.55, 2.0, 0.0, False, SLUG, None)
    # The venue's time, as given (JSON numbers are read to within a unit in the last place).
    assert a.timestamp == pytest.approx((now + 1) * 1000, rel=1e-15)
    assert (b.side, b.order_side, b.fee, b.is_maker, b.market_id, b.token_id, b.timestamp) == \
        (Side.No, BUY, 0.02, False, TOKEN, TOKEN, pytest.approx(now + 2, rel=1e-15))

    # Listed again (the id-less one too) they are not booked twice; a trade
    # the venue lists late, inside the overlap window, is still taken.
    venue.trades.append({"tradeId": "late", "orderId": oid, "slug": SLUG, "price": 0.5, "size": 1,
                         "matchTime": now + 1.5})
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0
    assert sorted(f.fill_id for f in e.recent_fills()) == sorted([made, "t-ms", "late"])


def test_trades_without_a_usable_id_or_time(venue):
    e = limitless()
    now = time.time()
    later = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now + 2))
    venue.trades = [
        {"tradeId": 17, "orderId": "elsewhere", "slug": SLUG, "price": 0.5, "size": 1, "matchTime": now},
        {"tradeId": "d0", "orderId": "elsewhere", "slug": SLUG, "price": 0.4, "size": 2,
         "matchTime": "2020-01-01T00:00:00Z"},  # a date before the client: history
        {"tradeId": "d1", "orderId": "elsewhere", "slug": None, "price": 0.4, "size": 2, "matchTime": "soon"},
        {"tradeId": "d2", "orderId": "elsewhere", "slug": SLUG, "price": 0.4, "size": 2, "timestamp": later},
    ]
    assert e.poll_fills() == 3
    got = {f.fill_id: f for f in e.recent_fills()}
    [made] = [k for k in got if k.startswith("limitless_fill_")]
    assert got[made].side == Side.Yes  # an order this client never placed
    assert "d0" not in got
    assert (got["d1"].timestamp, got["d1"].market_id) == (0.0, "")  # an unreadable time is kept as 0
    assert got["d2"].timestamp == int(now + 2)
    assert e.poll_fills() == 0


@pytest.mark.parametrize("when", [10**400, -10**400, "1e309", "inf", "garbage"],
                         ids=["1e400", "-1e400", "1e309-text", "inf", "garbage"])
def test_a_trade_whose_time_cannot_be_read_is_booked_with_its_time_unknown(venue, db, when):
    """A trade of a working order whose time is a number past a double's
    range, or a text that names no instant, is booked stamped 0 (time
    unknown), in the journal too: no infinity is stored."""
    e = limitless(db_path=db)
    oid = e.submit_order(order(size=10.0, price=0.5))
    venue.fill(oid, 4, ts=when)
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0
    [f] = e.recent_fills()
    assert (f.order_id, f.size, f.timestamp) == (oid, 4.0, 0.0)
    assert rows(db, "SELECT size, timestamp FROM fills") == [(4.0, 0.0)]


@pytest.mark.parametrize("reply", [Reply(500, "oops"), Reply(429, "slow"), Reply(200, "<html>"),
                                   Reply(200, '{"error": "busy"}'), Reply(close=True),
                                   Reply(200, '{"trades": [{"tradeId": "t1", "price": 0.5,'),
                                   Reply(200, "[]", delay=2.0 * SLOWDOWN)],
                         ids=["500", "429", "html", "no-list", "closed", "cut-short", "timed-out"])
def test_failed_fill_polls_are_warned_and_book_nothing(venue, reply, capfd):
    e = limitless()
    oid = e.submit_order(order(size=5.0))
    venue.fill(oid, 5.0)
    venue.servers.script("/portfolio/trades", reply)
    assert e.poll_fills() == 0
    [warned] = [ln for ln in capfd.readouterr().out.splitlines() if "limitless: fill polling error" in ln]
    assert "accumulated=0" in plain(warned)  # as on every venue
    venue.servers.clear()
    venue.servers.handle("/", venue._handle)
    assert e.poll_fills() == 1  # found on the next good poll
    assert e.open_orders() == []


def test_positions_and_failed_position_fetches(venue, capfd):
    e = limitless()
    venue.positions = [
        {"slug": SLUG, "size": "10", "avgPrice": 0.55, "outcome": "YES", "tokenId": TOKEN, "realizedPnl": 9},
        {"asset_id": TOKEN2, "size": -5, "avg_price": "0.3", "side": "no"},
        {"slug": "maybe", "size": 3, "outcome": "maybe"},
        {"slug": "zero", "size": 0}, {"size": "0"},
    ]
    assert e.sync_positions() == 3
    assert "limitless: unknown position outcome, defaulting to YES outcome=maybe" in plain(capfd.readouterr().out)
    got = {(p.market_id, p.side): p for p in e.positions()}
    assert (got[(SLUG, Side.Yes)].avg_entry_price, got[(SLUG, Side.Yes)].token_id) == (0.55, TOKEN)
    assert got[(SLUG, Side.Yes)].realized_pnl == 0.0
    venue.servers.script("/portfolio/positions", Reply(200, json.dumps(venue.positions[:1])))
    assert e.sync_positions() == 1  # a bare array reads the same
    for reply, text in ((Reply(503, "<html>busy</html>"), "position fetch failed (503 Service Unavailable)"),
                        (Reply(404, "gone"), "position fetch failed (404 Not Found): gone"),
                        (Reply(200, "not json"), "limitless: position parse error: "),
                        (Reply(200, '{"error": "busy"}'),
                         'limitless: position reply has no list of positions: {"error":"busy"}'),
                        (Reply(200, '{"positions": [{"slug": "a", "size": 1'), "limitless: position parse error: "),
                        (Reply(close=True), "limitless: position fetch failed: "),
                        # An entry not read whole fails the fetch.
                        (Reply(200, '[{"slug": "nan", "size": "abc"}]'),
                         'limitless: position listing not read whole: an entry\'s size cannot be read: '
                         '{"slug":"nan","size":"abc"}'),
                        (Reply(200, '[{"asset_id": 5, "size": 2}]'), "an entry's slug cannot be read"),
                        (Reply(200, '[{"slug": "a", "size": 2, "outcome": null}]'), "an entry's outcome cannot be read")):
        venue.servers.script("/portfolio/positions", reply)
        assert text in error_text(RuntimeError, e.sync_positions)
    assert positions(e) == {(SLUG, Side.Yes): (10.0, pytest.approx(0.55))}


@pytest.mark.parametrize(
    "exchange, address, text",
    [
        (None, "0X" + "ab" * 20, "limitless: invalid exchange address hex '0X" + "ab" * 20 +
         "': Invalid character 'X' at position 1"),
        (None, "0x" + "a" * 41, "limitless: invalid exchange address hex '0x" + "a" * 41 + "': Odd number of digits"),
        (None, "g" * 40 + "a", "': Odd number of digits"),
        (None, "ab" * 32, "limitless: exchange address must be 20 bytes, got 32"),
        (None, "", "limitless: exchange address must be 20 bytes, got 0"),
        (None, "0x", "limitless: exchange address must be 20 bytes, got 0"),
        (None, "ab" * 19, "limitless: exchange address must be 20 bytes, got 19"),
        (None, "ab" * 21, "limitless: exchange address must be 20 bytes, got 21"),
        ("limitless", "zz", "limitless: invalid exchange address hex 'zz': Invalid character 'z' at position 0"),
    ],
)
def test_registration_refusals(exchange, address, text):
    e = Engine(exchange_type="limitless", exchange_key=API_KEY, private_key=KEY)
    got = error_text(ValueError, lambda: e.register_limitless_exchange_address("s", address, exchange))
    assert got.startswith("failed to register exchange address: exchange error: ") and got.endswith(text)
    assert "no exchange address registered for slug 's'" in \
        error_text(RuntimeError, lambda: e.submit_order(req("s", token_id="1")))


def test_registration_finds_the_venue_by_key():
    e = Engine()
    assert error_text(ValueError, lambda: e.register_limitless_exchange_address("s", CONTRACT)) == \
        "exchange 'limitless' not registered"
    assert error_text(ValueError, lambda: e.register_limitless_exchange_address("s", "bad", "paper")) == \
        "exchange 'paper' is not a Limitless exchange"
    with pytest.raises(TypeError, match="address_hex"):
        e.register_limitless_exchange_address("s", 5)
    assert e.add_exchange("limitless", exchange_key=API_KEY, private_key=KEY) == "limitless"
    assert e.register_limitless_exchange_address("", CONTRACT) is None  # any slug, the empty one too


def test_registration_events_and_address_forms():
    code = textwrap.dedent(f"""
        from _quorvel import Engine
        e = Engine(exchange_type="limitless", private_key="0x{KEY}")
        Engine(exchange_type="limitless", private_key="{KEY}")
        e.register_limitless_exchange_address("a", "{CONTRACT}")
        e.register_limitless_exchange_address("b", "{CONTRACT.upper().replace('0X', '')}")
        e.register_limitless_exchange_address("a", "{CONTRACT2}")
    """)
    env = dict(os.environ, QUORVEL_LOG="_quorvel::exchanges::limitless=debug", NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = [line.split("_quorvel::exchanges::limitless: ", 1)[1] for line in proc.stdout.splitlines()
             if "_quorvel::exchanges::limitless: " in line and "cancel" not in line]
    assert lines == [
        f"limitless: loaded signing key address={ADDRESS}",
        f"limitless: loaded signing key address={ADDRESS}",
        f"limitless: cached domain separator for exchange address address={CONTRACT}",
        f"limitless: registered exchange address slug=a address={CONTRACT}",
        f"limitless: registered exchange address slug=b address={CONTRACT}",
        f"limitless: cached domain separator for exchange address address={CONTRACT2}",
        f"limitless: registered exchange address slug=a address={CONTRACT2}",
    ]


def test_a_slug_registered_again_signs_under_its_new_contract(venue):
    e = limitless()
    e.register_limitless_exchange_address(SLUG, CONTRACT2)
    venue.market(SLUG, TOKEN, CONTRACT2)
    oid = e.submit_order(order())
    assert venue.orders[oid]["contract"] == CONTRACT2


@pytest.mark.parametrize("key, warned", [("", False), ("0x" + "zz" * 32, True), ("ab" * 31, True),
                                         ("00" * 32, True)])
def test_unusable_keys_disable_signing_without_showing_the_key(venue, capfd, key, warned):
    e = limitless(private_key=key)
    out = capfd.readouterr().out
    assert ("limitless: invalid private key, order signing disabled" in out) == warned
    assert "zzzz" not in out and "abab" not in out
    assert "without a private key" in error_text(RuntimeError, lambda: e.submit_order(order()))
    assert venue.requests() == []


@pytest.mark.parametrize("kw, text", [
    (dict(api_url="http://tls.test"), "limitless: api_url must be an https URL without user name or password"),
    (dict(api_url="https://user:pw@tls.test"), "limitless: api_url must be an https URL without user name or"),
    (dict(exchange_key="key\r\nX-Evil: 1"), "limitless: exchange_key holds characters not allowed in a header"),
])
def test_construction_refusals(kw, text):
    for make in (lambda: Engine(exchange_type="limitless", **kw), lambda: Engine().add_exchange("limitless", **kw)):
        got = error_text(RuntimeError, make)
        assert got == "exchange error: " + text or got.startswith("exchange error: " + text)
        assert "pw" not in got and "Evil" not in got


def test_secondary_venue_under_another_root(servers):
    testkit.time_scale(SCALE)
    try:
        v = LimitlessVenue(servers, "/api/")
        v.market(SLUG, TOKEN, CONTRACT)
        e = Engine()
        assert e.add_exchange("limitless", exchange_key=API_KEY, exchange_passphrase=OWNER_ID, private_key=KEY,
                              api_url=servers.url("/api")) == "limitless"
        e.register_limitless_exchange_address(SLUG, CONTRACT, "limitless")
        oid = e.submit_order(order(size=1.0), exchange="limitless")
        assert v.requests("POST")[0]["path"] == "/api/orders"
        e.cancel_order(oid)
        assert v.orders[oid]["status"] == "canceled" and v.bad_signatures == 0 and v.bad_auth == 0
    finally:
        testkit.time_scale(1.0)


def test_a_self_signed_server_is_refused_without_the_test_ca(venue, servers):
    with without_the_test_ca(servers, SCALE, host=HOST):
        e = limitless()
        text = error_text(RuntimeError, lambda: e.submit_order(order()))
        assert "certificate verify failed" in text and "outcome unknown" not in text
        assert venue.requests() == []
