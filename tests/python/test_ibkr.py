"""The Interactive Brokers venue against a loopback Client Portal Web API that
checks every request's bearer token (tests/servers/ibkr.py).

End to end from Python: the engine submits, cancels, amends, polls
executions into positions and recovers from its journal. Around it: the
order body and its refusals, the session-recovering sender (401 re-opens
the brokerage session, 429 waits; waits shortened through the test seam),
confirmation prompts (each refuses the order), cancels that must be
confirmed, the execution fields, and paged positions.
"""

import gc
import itertools
import json
import os
import re
import subprocess
import sys
import time

import _quorvel
import _quorvel_testkit as testkit
import pytest

from _quorvel import Engine, OrderType, RiskConfig, Side, TimeInForce
from helpers import BUY, SELL, ECHO_STATUSES, QUOTE_FORMS, assert_echoed_credentials_masked, assert_placement_fate, SLOWDOWN, error_text, req, venue_text, without_the_test_ca
from servers import loopback
from servers.ibkr import ACCOUNT, PREFIX, TOKEN, IbkrVenue
from servers.loopback import Reply

pytestmark = pytest.mark.usefixtures("release_engines")

ORDERS = f"/iserver/account/{ACCOUNT}/orders"
TRADES = "/iserver/account/trades"
LIST = "/iserver/account/orders"
# Retry waits of 50 ms to 400 ms; request time-outs of 1.5 s (stretched for slow builds).
SCALE = 0.05 * SLOWDOWN
CONID = "265598"


@pytest.fixture
def venue(servers):
    testkit.time_scale(SCALE)
    v = IbkrVenue(servers)
    yield v
    testkit.time_scale(1.0)
    assert v.bad_auth == 0


# Wide risk limits and no duplicate window: the venue's own checks are tested.
WIDE = RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e9, max_order_size=1e5, dedup_window_ms=0,
                  price_min=0.0001, price_max=1e6)


def ibkr(venue, **kw):
    return Engine(**{**venue.engine_kwargs(), "risk_config": WIDE, **kw})


def order(market=CONID, **kw):
    return req(market, **{"size": 10.0, "price": 150.25, "side": Side.Long, **kw})


def positions(engine):
    return {(p.market_id, p.side): (p.size, p.avg_entry_price) for p in engine.positions()}


def plain(log):
    return re.sub(r"\x1b\[[0-9;]*m", "", log)


def rescript(venue):
    venue.servers.clear()
    venue.servers.handle(PREFIX + "/", venue._handle)


def test_engine_trades_end_to_end_and_recovers_from_the_journal(venue, db):
    e = ibkr(venue, db_path=db)
    oid = e.submit_order(order())
    [post] = venue.requests("POST")
    assert post["path"] == PREFIX + ORDERS
    assert post["body"] == (b'{"orders":[{"acctId":"DU1234567","conid":265598,"side":"BUY","orderType":"LMT",'
                            b'"quantity":10.0,"tif":"GTC","price":150.25}]}')
    h = post["header_list"]
    assert [v for k, v in h if k.lower() == "authorization"] == ["Bearer " + TOKEN]
    assert [v for k, v in h if k.lower() == "user-agent"] == ["quorvel-sdk/0.8.8"]
    assert [v for k, v in h if k.lower() == "content-type"] == ["application/json"]

    # Amend = confirmed cancel, then a new order at the new price.
    new = e.amend_order(oid, new_price=151.5)
    assert new != oid and venue.orders[oid]["status"] == "Cancelled"
    assert venue.orders[new]["price"] == 151.5

    # A partial fill reaches the positions and leaves the order working.
    venue.execute(new, 4.0, commission="0.35 USD")
    assert e.poll_fills() == 1
    assert positions(e) == {(CONID, Side.Long): (4.0, pytest.approx(151.5))}
    assert e.poll_fills() == 0  # listed again on every poll, counted once
    assert e.cancel_market(CONID) == 1
    assert venue.orders[new]["status"] == "Cancelled"

    # A sell filled whole leaves the tracker, then a fresh engine recovers the book.
    sell = e.submit_order(order(order_side=SELL, size=4.0, price=152.0))
    venue.execute(sell, 4.0)
    assert e.poll_fills() == 1
    assert e.cancel_market(CONID) == 0  # nothing left to cancel, nothing sent
    assert [r["method"] for r in venue.requests("DELETE")] == ["DELETE", "DELETE"]
    want = positions(e)
    del e
    again = ibkr(venue, db_path=db)
    again.recover_state()
    assert positions(again) == want
    assert again.poll_fills() == 0  # the account's history is not booked anew


@pytest.mark.parametrize(
    "market, kw, fields",
    [
        ("42", {"order_type": OrderType.Market, "order_side": SELL, "size": 5.0, "price": 1.0,
                "time_in_force": TimeInForce.Day},
         {"conid": 42, "side": "SELL", "orderType": "MKT", "quantity": 5.0, "tif": "DAY"}),
        ("+42", {"time_in_force": TimeInForce.FAK, "size": 0.5}, {"conid": 42, "tif": "IOC", "quantity": 0.5}),
        ("42", {"order_type": OrderType.Market, "time_in_force": TimeInForce.FOK},
         {"orderType": "MKT", "tif": "IOC"}),
        ("-7", {"price": 0.1 + 0.2}, {"conid": -7, "price": 0.3}),  # float noise is not sent
    ],
)
def test_order_bodies(venue, market, kw, fields):
    e = ibkr(venue)
    e.submit_order(order(market, **kw))
    [post] = venue.requests("POST")
    sent = json.loads(post["body"])["orders"][0]
    assert {k: sent.get(k) for k in fields} == fields
    assert ("price" in sent) == (kw.get("order_type") != OrderType.Market)


def test_market_orders_are_sent_immediate_or_cancel_with_a_warning(venue, capfd):
    # The engine's market orders are fill-or-kill, which the venue has not: a
    # market order cannot rest, so it goes as IOC.
    e = ibkr(venue)
    oid = e.submit_market_order(CONID, Side.Long, BUY, 3.0)
    assert venue.orders[oid]["orderType"] == "MKT"
    [post] = venue.requests("POST")
    assert json.loads(post["body"]) == {"orders": [{"acctId": ACCOUNT, "conid": 265598, "side": "BUY",
                                                    "orderType": "MKT", "quantity": 3.0, "tif": "IOC"}]}
    [line] = [ln for ln in plain(capfd.readouterr().out).splitlines() if "downgrading to IOC" in ln]
    assert "WARN" in line
    assert ("ibkr: FOK time-in-force not supported by Client Portal Web API, downgrading to IOC (partial fills "
            "possible) conid=265598") in line


@pytest.mark.parametrize(
    "market, kw, exc, text",
    [
        (" 42", {}, RuntimeError, "exchange error: ibkr: market_id must be a valid integer conid, got ' 42'"),
        ("42.0", {}, RuntimeError, "exchange error: ibkr: market_id must be a valid integer conid, got '42.0'"),
        ("AAPL", {}, RuntimeError, "exchange error: ibkr: market_id must be a valid integer conid, got 'AAPL'"),
        ("+-4", {}, RuntimeError, "exchange error: ibkr: market_id must be a valid integer conid"),
        ("9223372036854775808", {}, RuntimeError, "exchange error: ibkr: market_id must be a valid integer conid"),
        (CONID, {"time_in_force": TimeInForce.GTD}, ValueError,
         "validation error: ibkr: GTD time-in-force is not supported"),
        (CONID, {"time_in_force": TimeInForce.FOK}, ValueError,
         "validation error: ibkr: FOK time-in-force is not supported"),
    ],
)
def test_refused_orders_send_nothing(venue, market, kw, exc, text):
    e = ibkr(venue)
    assert error_text(exc, lambda: e.submit_order(order(market, **kw))).startswith(text)
    assert venue.requests() == []
    assert e.status().open_orders == 0


@pytest.mark.parametrize(
    "account, text",
    [
        ("", "exchange error: ibkr: account_id is empty"),
        ("U 1234", "exchange error: ibkr: invalid characters in account_id"),
        ("U1234/5", "exchange error: ibkr: invalid characters in account_id"),
        ("U1.2", "exchange error: ibkr: invalid characters in account_id"),
        ("U12\u00e9", "exchange error: ibkr: invalid characters in account_id"),
        ("U1234567", None),
        ("DU-12_ab", None),
    ],
)
def test_account_ids_are_checked_before_they_reach_a_path(venue, account, text):
    e = ibkr(venue, exchange_secret=account)
    got = error_text(RuntimeError, lambda: e.submit_order(order()))
    if text is None:  # sent: this account is unknown to the venue
        assert got.startswith("exchange error: ibkr order rejected (404 Not Found)")
        assert [r["path"] for r in venue.requests()] == [f"{PREFIX}/iserver/account/{account}/orders"]
    else:
        assert got == text and venue.requests() == []
        assert error_text(RuntimeError, lambda: e.sync_positions()) == text
        assert e.cancel_all() == 0  # logged by the engine
        assert venue.requests() == []


def test_a_lapsed_session_is_reopened_once(venue, capfd):
    e = ibkr(venue)
    venue.session_open = False
    assert e.submit_order(order()) in venue.orders
    paths = [r["path"][len(PREFIX):] for r in venue.requests()]
    assert paths == [ORDERS, "/iserver/auth/ssodh/init", "/tickle", ORDERS]
    assert "auth_retry=1 max=3" in plain(capfd.readouterr().out)


@pytest.mark.parametrize("init", [Reply(close=True), Reply(503, "gateway down")], ids=["dropped", "503"])
def test_a_failed_session_reopening_still_keeps_alive_and_retries(venue, capfd, init):
    e = ibkr(venue)
    venue.servers.script(PREFIX + ORDERS, Reply(401, "no bridge"), Reply(200, '[{"order_id":"5"}]'))
    venue.servers.script(PREFIX + "/iserver/auth/ssodh/init", init)
    assert e.submit_order(order()) == "5"
    paths = [r["path"][len(PREFIX):] for r in venue.requests()]
    assert paths == [ORDERS, "/iserver/auth/ssodh/init", "/tickle", ORDERS]
    assert ("ibkr: ssodh/init returned non-200 status=503 Service Unavailable body=gateway down" in
            plain(capfd.readouterr().out)) == (init.status == 503)


@pytest.mark.parametrize(
    "replies, text, sends, inits",
    [
        ([Reply(401, "no bridge")] * 4,
         "exchange error: ibkr: unauthorized (401) after 3 session refresh attempts \u2014 check access token: "
         "no bridge", 4, 3),
        ([Reply(429, "slow")] * 5, "exchange error: ibkr order rejected (429 Too Many Requests): slow", 5, 0),
        ([Reply(429, "slow")] * 2 + [Reply(401, "x")] * 3,
         "exchange error: ibkr: retry attempts exhausted for 265598", 5, 3),
        ([Reply(403, "read-only account")],
         "exchange error: ibkr: forbidden (403) \u2014 check account permissions: read-only account", 1, 0),
        ([Reply(500, "")], "exchange error: ibkr order rejected (500 Internal Server Error): ", 1, 0),
        ([Reply(502, "<html>\x1b[31mbad\ngateway</html>" + "x" * 600)],
         "exchange error: ibkr: order for market 265598 outcome unknown (the request may have reached the venue; "
         "check it before retrying): HTTP 502 Bad Gateway", 1, 0),
        ([Reply(504, "timeout")],
         "exchange error: ibkr: order for market 265598 outcome unknown (the request may have reached the venue; "
         "check it before retrying): HTTP 504 Gateway Timeout", 1, 0),
        ([Reply(200, "<html>ok</html>")],
         "exchange error: ibkr: order for market 265598 outcome unknown (the request may have reached the venue; "
         "check it before retrying): ibkr parse error: ", 1, 0),
        ([Reply(close=True)], "exchange error: ibkr: order for market 265598 outcome unknown", 1, 0),
        ([Reply(200, '[{"order_id":"late"}]', delay=2.5 * SLOWDOWN)],
         "exchange error: ibkr: order for market 265598 outcome unknown (the request may have reached the venue; "
         "check it before retrying): request timed out", 1, 0),
    ],
    ids=["401-x4", "429-x5", "429-429-401-401-401", "403", "500-empty", "502-html", "504", "200-html", "dropped",
         "time-out"],
)
def test_submission_failures(venue, capfd, replies, text, sends, inits):
    e = ibkr(venue)
    venue.servers.script(PREFIX + ORDERS, *replies, Reply(200, '[{"order_id":"never"}]'))
    got = error_text(RuntimeError, lambda: e.submit_order(order()))
    assert got.startswith(text)
    assert len(got) < 700
    assert len(venue.requests("POST", ORDERS)) == sends
    assert len(venue.requests("POST", "/iserver/auth/ssodh/init")) == inits
    assert len(venue.requests("POST", "/tickle")) == inits
    assert_placement_fate(e, got)
    log = plain(capfd.readouterr().out)
    assert ("ibkr: order rejected" in log) == ("rejected" in text)
    assert TOKEN not in log and TOKEN not in got


def test_rate_limits_wait_doubling_then_succeed(venue, capfd):
    e = ibkr(venue)
    venue.servers.script(PREFIX + ORDERS, *[Reply(429, "slow")] * 4, Reply(200, '[{"orderId":987}]'))
    started = time.monotonic()
    assert e.submit_order(order()) == "987"
    assert time.monotonic() - started >= (1 + 2 + 4 + 8) * SCALE
    log = plain(capfd.readouterr().out)
    assert [int(w) for w in re.findall(r"backoff_ms=(\d+)", log)] == [1000, 2000, 4000, 8000]


@pytest.mark.parametrize(
    "reply, result",
    [
        ([{"order_id": "1234567890", "order_status": "Submitted"}], "1234567890"),
        ([{"orderId": 987}], "987"),
        ([{"order_id": -3}], "-3"),
        ([{"order_id": "", "orderId": 5}], None),
        ([{"order_id": 1.5}], None),
        ({"error": "x"}, None),
        ([], None),
    ],
)
def test_order_id_in_the_reply(venue, reply, result):
    e = ibkr(venue)
    venue.servers.script(PREFIX + ORDERS, Reply(200, json.dumps(reply)))
    if result is not None:
        assert e.submit_order(order()) == result
    else:
        text = error_text(RuntimeError, lambda: e.submit_order(order()))
        # Accepted without a readable id: the venue may hold the order.
        head = ("exchange error: ibkr: order for market 265598 outcome unknown (the request may have reached the "
                "venue; check it before retrying): response missing order id: ")
        assert text.startswith(head) and json.loads(venue_text(text)[len(head):]) == reply
        assert_placement_fate(e, text)


@pytest.mark.parametrize("form", QUOTE_FORMS)
@pytest.mark.parametrize("status", ECHO_STATUSES)
def test_credentials_echoed_by_the_venue_are_masked(venue, db, capfd, status, form):
    e = ibkr(venue, db_path=db)
    assert_echoed_credentials_masked(venue.servers, PREFIX + ORDERS, lambda: e.submit_order(order()), [TOKEN], db,
                                     lambda: capfd.readouterr().out, status=status, form=form, engine=e)


@pytest.mark.parametrize(
    "ids, message, quoted",
    [
        (["o354"], ["You are submitting an order without market data."], "without market data"),
        (["o10151", "p12"], ["Market orders carry risk.", "May be rejected."],
         "Market orders carry risk. | May be rejected."),
        (["o10152"], "Stop orders carry risk.", "Stop orders carry risk."),
        (["o163"], ["The following order exceeds the price percentage limit"], "exceeds the price percentage"),
        (["o354", "o383"], ["No market data", "Size exceeds the Size Limit"], "No market data | Size exceeds"),
        ([], "Are you sure you want to submit this order?", "Are you sure"),
    ],
)
def test_every_prompt_refuses_the_order_with_its_text(venue, capfd, ids, message, quoted):
    e = ibkr(venue)
    venue.prompts = [(ids, message)] * 2
    text = error_text(RuntimeError, lambda: e.submit_order(order()))
    assert text.startswith("exchange error: ibkr: order refused, confirmation prompt not answered (message ids [" +
                           ",".join(ids) + "]): ")
    assert quoted in text
    assert [r["path"] for r in venue.requests()] == [PREFIX + ORDERS]  # no reply sent
    assert venue.orders == {} and e.status().open_orders == 0
    [line] = [ln for ln in plain(capfd.readouterr().out).splitlines() if "ibkr: order confirmation prompt" in ln]
    assert "WARN" in line and quoted in line and "confirmed=false" in line


@pytest.mark.parametrize(
    "prompt",
    [
        {"id": 12345, "messageIds": ["o354"], "message": ["m"]},
        {"messageIds": ["o354"], "message": ["m"]},
        {"id": "a/b", "messageIds": ["o354"], "message": "m"},
        {"id": "r1", "message": ["m"]},
    ],
    ids=["numeric-id", "no-reply-id", "unsafe-reply-id", "no-message-ids"],
)
def test_prompts_of_any_shape_are_refused_without_a_reply(venue, prompt):
    e = ibkr(venue)
    venue.servers.script(PREFIX + ORDERS, Reply(200, json.dumps([prompt])))
    venue.servers.script(f"{PREFIX}/iserver/reply/{prompt.get('id')}", Reply(200, '[{"order_id":"42"}]'))
    ids = ",".join(prompt.get("messageIds", []))
    assert error_text(RuntimeError, lambda: e.submit_order(order())) == (
        "exchange error: ibkr: order refused, confirmation prompt not answered (message ids [%s]): m" % ids)
    assert [r["path"] for r in venue.requests()] == [PREFIX + ORDERS]
    assert e.status().open_orders == 0


def test_an_amend_whose_cancel_is_refused_places_nothing(venue):
    # (A replacement the adapter refuses is refused before the cancel: see
    # the C++ test Ibkr.AmendChecksTheReplacementFirst.)
    e = ibkr(venue)
    oid = e.submit_order(order())
    venue.servers.script(f"{PREFIX}/iserver/account/{ACCOUNT}/order/{oid}", Reply(404, "not found"))
    assert error_text(RuntimeError, lambda: e.amend_order(oid, new_price=151.0)) == \
        f"exchange error: amend_order: the cancel of order {oid} failed, so nothing was replaced: " \
        "ibkr cancel failed (404 Not Found): not found"
    assert len(venue.requests("DELETE")) == 1
    assert len(venue.requests("POST")) == 1  # no new order
    assert venue.orders[oid]["status"] == "Submitted"
    assert [(o.id, o.price) for o in e.open_orders()] == [(oid, 150.25)]


def test_a_filled_order_leaves_the_books_however_many_came_after_it(venue):
    # Every working order keeps its open size: ten thousand later orders do
    # not push the first one out, so its full fill still ends its tracking.
    e = ibkr(venue, risk_config=RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12,
                                           max_order_size=1e5, dedup_window_ms=0, price_min=0.0001, price_max=1e6,
                                           rate_limit_sustained=10**9, rate_limit_burst=10**9))
    first = e.submit_order(order("1", size=2.0))
    later = itertools.count(1)
    venue.servers.clear()
    venue.servers.handle(PREFIX + "/", lambda r: Reply(200, '[{"order_id":"9%d"}]' % next(later)))
    for _ in range(10_000):
        e.submit_order(order("2", size=1.0))
    rescript(venue)
    venue.execute(first, 2.0)
    assert e.poll_fills() == 1
    assert e.cancel_market("1") == 0
    assert venue.requests("DELETE") == []


def test_cancels_must_be_confirmed_and_failed_ones_stay_working(venue, capfd):
    e = ibkr(venue)
    a, b, c = (e.submit_order(order()) for _ in range(3))
    venue.servers.script(f"{PREFIX}/iserver/account/{ACCOUNT}/order/{b}", Reply(404, "not found"))
    venue.orders[c]["status"] = "Filled"  # the venue answers 200 with an error
    assert error_text(RuntimeError, lambda: e.cancel_order(b)) == \
        "exchange error: ibkr cancel failed (404 Not Found): not found"
    assert error_text(RuntimeError, lambda: e.cancel_order(c)) == \
        f"exchange error: ibkr cancel not confirmed for order {c}: OrderID {c} doesn't exist or cannot be cancelled"
    assert {o.id for o in e.open_orders()} == {a, b, c}
    # 401 and 429 fail at once: no session recovery, no wait, no second request.
    for status in (401, 429):
        venue.servers.script(f"{PREFIX}/iserver/account/{ACCOUNT}/order/{a}", Reply(status, "nope"))
        assert error_text(RuntimeError, lambda: e.cancel_order(a)).startswith(f"exchange error: ibkr cancel failed ({status} ")
    assert venue.requests("POST", "/iserver/auth/ssodh/init") == []
    assert len(venue.requests("DELETE")) == 4
    rescript(venue)
    # cancel_market: b is gone at the venue (404), a is canceled; b stays tracked.
    venue.servers.script(f"{PREFIX}/iserver/account/{ACCOUNT}/order/{b}", Reply(404, "not found"))
    venue.orders[c]["status"] = "Submitted"
    venue.servers.script(f"{PREFIX}/iserver/account/{ACCOUNT}/order/{c}", Reply(500, "busy"))
    assert e.cancel_market(CONID) == 1
    assert {o.id for o in e.open_orders()} == {b, c}
    assert "order_id=%s error=exchange error: ibkr cancel failed (500 Internal Server Error): busy" % c in \
        plain(capfd.readouterr().out)
    rescript(venue)
    assert e.cancel_market(CONID) == 2  # the two kept ones, now that the venue confirms
    assert e.open_orders() == []


def test_cancel_all_cancels_the_accounts_listed_orders(venue):
    e = ibkr(venue)
    mine = e.submit_order(order())
    listed = {"orders": [
        {"acctId": ACCOUNT, "orderId": int(mine)},
        {"acct": "U2", "orderId": "7"},
        {"acctId": 5, "orderId": "9"},
        {"orderId": "10"},
        {"acctId": "U2", "acct": ACCOUNT, "orderId": "3"},
        {"orderId": 1.5},
        {"orderId": None, "order_id": "8"},
        {"order_id": -4},
        {"orderId": ""},
        "not an order",
    ]}
    venue.servers.script(PREFIX + LIST, Reply(200, json.dumps(listed)))
    assert e.cancel_all() == 1  # only `mine` exists at the venue
    deleted = [r["path"].rsplit("/", 1)[1] for r in venue.requests("DELETE")]
    assert deleted == [mine, "9", "10", "-4"]  # "" is refused before sending
    assert e.open_orders() == []


@pytest.mark.parametrize(
    "reply, text",
    [
        (Reply(500, "down"), "exchange error: ibkr list orders failed (500 Internal Server Error): down"),
        (Reply(200, "<html>"), "exchange error: ibkr list orders failed: unreadable reply: "),
        (Reply(close=True), "exchange error: ibkr list orders failed: "),
    ],
)
def test_cancel_all_without_a_list_is_an_error_and_keeps_the_orders(venue, reply, text, capfd):
    e = ibkr(venue)
    oid = e.submit_order(order())
    venue.servers.script(PREFIX + LIST, reply)
    assert e.cancel_all() == 0  # the engine logs the venue's error
    assert "cancel_all failed on exchange exchange=ibkr error=" + text in plain(capfd.readouterr().out)
    assert venue.requests("DELETE") == []
    assert e.cancel_market(CONID) == 1 and venue.orders[oid]["status"] == "Cancelled"


def test_the_list_may_be_bare_or_empty(venue):
    e = ibkr(venue)
    oid = e.submit_order(order())
    for body in ('{"orders": null}', "{}", "[]"):
        venue.servers.script(PREFIX + LIST, Reply(200, body))
        assert e.cancel_all() == 0
    venue.servers.script(PREFIX + LIST, Reply(200, json.dumps([{"acct": ACCOUNT, "orderId": oid}])))
    assert e.cancel_all() == 1 and e.open_orders() == []


def execution(**kw):
    """An execution of a few seconds from now (after the engine was made)."""
    e = {"execution_id": "x1", "conid": 265598, "side": "B", "price": "150.5", "size": 2, "commission": "1.0",
         "trade_time_r": int(time.time() * 1000) + 5000, "sec_type": "STK", "account": ACCOUNT, "order_ref": "o-1"}
    e.update(kw)
    return {k: v for k, v in e.items() if v is not ...}


@pytest.mark.parametrize(
    "kw, want",
    [
        ({}, {"order_side": BUY, "fee": 1.0, "multiplier": 1.0, "market_id": CONID, "order_id": "o-1"}),
        ({"side": "buy"}, {"order_side": BUY}),
        ({"side": "BOT"}, {"order_side": BUY}),
        ({"side": ...}, {"order_side": BUY}),
        ({"side": "S"}, {"order_side": SELL}),
        ({"side": "SLD"}, {"order_side": SELL}),
        ({"side": "SELL"}, {"order_side": SELL}),
        ({"side": "Bought"}, {"order_side": SELL}),
        ({"commission": "-1.25"}, {"fee": 1.25}),
        ({"commission": " 0.35 USD "}, {"fee": 0.35}),
        ({"commission": "USD"}, {"fee": 0.0}),
        ({"commission": -0.5}, {"fee": 0.5}),
        # number texts read as the same JSON numbers: out of range by their
        # magnitude (an infinite fee refuses the fill), "+-5" is no number
        ({"commission": "+-5"}, {"fee": 0.0}),
        ({"commission": "0." + "0" * 330 + "1"}, {"fee": 0.0}),
        ({"commission": "1e400"}, None),
        ({"commission": "1" + "0" * 500 + "e-100"}, None),
        ({"multiplier": "0", "sec_type": "OPT"}, {"multiplier": 100.0}),
        ({"secType": "fop", "sec_type": ...}, {"multiplier": 100.0}),
        ({"multiplier": 50, "sec_type": "OPT"}, {"multiplier": 50.0}),
        ({"conid": -1}, {"market_id": ""}),
        ({"conid": 1.5}, {"market_id": ""}),
        ({"conid": "AAPL"}, {"market_id": "AAPL"}),
        ({"order_ref": "abc", "orderId": 123}, {"order_id": "abc"}),
        ({"order_ref": ..., "orderId": 123}, {"order_id": "123"}),
        ({"order_ref": None, "order_id": 9}, {"order_id": "9"}),
        ({"order_ref": ..., "order_id": -9}, {"order_id": "-9"}),
        ({"shares": 3, "size": ...}, {"size": 3.0}),
        ({"price": 151}, {"price": 151.0}),
        # 17 digits read as float() reads them
        ({"price": 150.67054329790867, "size": 2.5831937655371546},
         {"price": 150.67054329790867, "size": 2.5831937655371546}),
        ({"account": ..., "acctId": ACCOUNT}, {"size": 2.0}),
        ({"account": "U999", "acctId": ACCOUNT}, None),
        ({"account": ..., "acct": "U999"}, None),
    ],
)
def test_execution_fields(venue, kw, want):
    e = ibkr(venue)
    venue.executions = [execution(**kw)]
    if want is None:
        assert e.poll_fills() == 0
        return
    assert e.poll_fills() == 1
    [f] = e.recent_fills()
    assert {k: getattr(f, k) for k in want} == want
    assert (f.fill_id, f.side, f.exchange, f.is_maker) == ("x1", Side.Long, "ibkr", False)


def clock(fmt, now):
    return time.strftime(fmt, time.gmtime(now + 5))


@pytest.mark.parametrize(
    "kw, ts",
    [
        (lambda now: {"trade_time_r": int(now * 1000) + 5123}, lambda now: (int(now * 1000) + 5123) / 1000.0),
        (lambda now: {"trade_time_r": ..., "trade_time": clock("%Y%m%d-%H:%M:%S", now)},
         lambda now: float(int(now + 5))),
        (lambda now: {"trade_time_r": ..., "tradeTime": clock(" %Y%m%d-%H:%M:%S:99 ", now)},
         lambda now: float(int(now + 5))),
        (lambda now: {"trade_time_r": ..., "trade_time": clock("%Y-%m-%d %H:%M:%S", now)}, lambda now: 0.0),
        (lambda now: {"trade_time_r": ...}, lambda now: 0.0),
    ],
    ids=["milliseconds", "text", "text-padded", "text-iso", "none"],
)
def test_execution_times(venue, kw, ts):
    e = ibkr(venue)
    now = time.time()
    venue.executions = [execution(**kw(now))]
    assert e.poll_fills() == 1
    [f] = e.recent_fills()
    assert f.timestamp == ts(now)


POLL_TWICE = r"""
import json, sys
import _quorvel_testkit as testkit
from _quorvel import Engine
host, port, ca, kwargs = sys.argv[1], int(sys.argv[2]), sys.argv[3], json.loads(sys.argv[4])
testkit.route(host, port)
testkit.trust(ca)
e = Engine(**kwargs)
print("booked", e.poll_fills(), e.poll_fills(), flush=True)
"""


def test_the_venue_reports_a_listing_polled_again_as_nothing_new(venue, servers):
    """The venue's own poll, not only the engine's seen set, drops what an earlier poll of the same
    listing reported: one INFO of new fills, for the first poll (the log at INFO in a child)."""
    # Times a minute (scaled) ahead: the child's engine, not yet made, books
    # only what comes after its start, and a loaded machine starts it late.
    later = int((time.time() + 60 * SLOWDOWN) * 1000)
    venue.executions = [execution(execution_id=i, trade_time_r=later) for i in ("x1", "x2", ...)]
    path = [os.path.dirname(os.path.abspath(_quorvel.__file__))] + os.environ.get("PYTHONPATH", "").split(os.pathsep)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in path if p), QUORVEL_LOG="_quorvel::exchanges::ibkr=info",
               NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-c", POLL_TWICE, loopback.TLS_HOST, str(servers.https_port), servers.ca_pem,
                           json.dumps(venue.engine_kwargs())], capture_output=True, text=True, env=env,
                          timeout=60 * SLOWDOWN)
    assert proc.returncode == 0, proc.stderr
    assert "booked 3 0" in proc.stdout
    assert [ln.split("polled new fills ")[1] for ln in proc.stdout.splitlines() if "polled new fills" in ln] == ["count=3"]


def test_executions_are_reported_once(venue, capfd):
    e = ibkr(venue)
    no_id = execution(execution_id=..., size=1)
    venue.executions = [
        execution(execution_id="old", trade_time_r=int((time.time() - 3600) * 1000)),  # before the engine: history
        execution(execution_id="x1"),
        execution(execution_id="x1"),  # the same id twice in one reply
        dict(no_id),
        execution(execution_id="", size=2),  # id-less, other content
        execution(execution_id="bad1", price="0"),
        execution(execution_id="bad2", size=...),
        execution(execution_id="bad3", price="nan"),
    ]
    assert e.poll_fills() == 3
    ids = sorted(f.fill_id for f in e.recent_fills())
    assert ids[-1] == "x1" and all(i.startswith("ibkr_fill_") for i in ids[:2])
    assert ids[0] != ids[1]
    log = plain(capfd.readouterr().out)
    assert log.count("ibkr: skipping execution with non-finite or non-positive price or size") == 3
    # Listed again on the next polls (the venue lists seven days): nothing new,
    # and the invalid ones are not warned about again.
    assert e.poll_fills() == 0 and e.poll_fills() == 0
    assert "skipping execution" not in capfd.readouterr().out
    # A second id-less execution with the very same content is a fill of its
    # own; the first keeps its key, so it is not booked again.
    venue.executions.append(dict(no_id))
    assert e.poll_fills() == 1 and e.poll_fills() == 0
    # (the content keys hold the time as text, so their string order says
    # nothing about which is which: the first is found by its size)
    [first] = [f.fill_id for f in e.recent_fills() if f.fill_id in ids and f.size == 1.0]
    [again] = set(f.fill_id for f in e.recent_fills()) - set(ids)
    assert again == first + "#2"
    assert [f.size for f in e.recent_fills() if f.fill_id in (again, first)] == [1.0, 1.0]


def cut_listing(venue):
    """The venue's listing, its text ending inside an execution after the
    first: the executions before the cut are read before the fault is."""
    return lambda r: Reply(200, json.dumps(venue.executions)[:-1] + ', {"execution_id": "0000e0d5.')


@pytest.mark.parametrize(
    "reply",
    [Reply(401, "no session"), Reply(500, "oops"), Reply(200, "<html>"), Reply(close=True),
     Reply(200, '{"error":"please query /iserver/accounts first"}'), cut_listing],
    ids=["401", "500", "html", "dropped", "error-object", "cut inside the listing"],
)
def test_failed_fill_polls_are_warned_and_book_nothing(venue, reply, capfd):
    e = ibkr(venue)
    oid = e.submit_order(order())
    venue.execute(oid, 10.0)
    venue.servers.script(PREFIX + TRADES, reply if isinstance(reply, Reply) else reply(venue))
    assert e.poll_fills() == 0
    assert "ibkr: fill polling error" in plain(capfd.readouterr().out)
    assert [r["path"] for r in venue.requests("POST")] == [PREFIX + ORDERS]  # no session recovery
    rescript(venue)
    assert e.poll_fills() == 1  # found on the next good poll
    assert e.cancel_market(CONID) == 0  # fully filled: no longer tracked


@pytest.mark.parametrize("body", ["{}", "null", "[]"])
def test_empty_fill_replies_are_quiet(venue, body, capfd):
    e = ibkr(venue)
    venue.servers.script(PREFIX + TRADES, Reply(200, body))
    assert e.poll_fills() == 0
    assert "ibkr: fill polling error" not in plain(capfd.readouterr().out)


def position(**kw):
    p = {"acctId": ACCOUNT, "conid": 265598, "position": 10, "avgPrice": 150.0, "avgCost": 151.0,
         "unrealizedPnl": 5.0, "assetClass": "STK"}
    p.update(kw)
    return {k: v for k, v in p.items() if v is not ...}


@pytest.mark.parametrize(
    "kw, want",
    [
        ({}, {"size": 10.0, "avg_entry_price": 150.0, "unrealized_pnl": 5.0, "realized_pnl": 0.0, "multiplier": 1.0}),
        ({"position": "3.5"}, {"size": 3.5}),
        ({"avgPrice": 0, "avgCost": 150.5}, {"avg_entry_price": 150.5}),
        ({"avgPrice": "12.5"}, {"avg_entry_price": 12.5}),
        ({"avgPrice": ..., "avgCost": ...}, {"avg_entry_price": 0.0}),
        ({"assetClass": "FOP", "secType": "STK"}, {"multiplier": 100.0}),
        ({"assetClass": "STK", "secType": "OPT"}, {"multiplier": 1.0}),
        ({"assetClass": ..., "sec_type": "opt"}, {"multiplier": 100.0}),
        ({"multiplier": 50, "assetClass": "OPT"}, {"multiplier": 50.0}),
        ({"unrealizedPnl": "-12.3"}, {"unrealized_pnl": -12.3}),
        ({"conid": "AAPL"}, {"market_id": "AAPL"}),
    ],
)
def test_position_fields(venue, kw, want):
    e = ibkr(venue)
    venue.positions = [position(**kw)]
    assert e.sync_positions() == 1
    [p] = e.positions()
    assert {k: getattr(p, k) for k in want} == want
    assert p.exchange == "ibkr"


def test_positions_are_paged(venue, capfd):
    e = ibkr(venue)
    venue.positions = [position(conid=1), position(conid=2, position=0), position(conid=3, position="0.0"),
                       position(conid=4, position=-2), position(conid=5)]
    assert e.sync_positions() == 3
    # The engine lists long holdings only; the short one (4) is kept all the same.
    assert sorted(p.market_id for p in e.positions()) == ["1", "5"]
    def pages():
        return [r["path"].rsplit("/", 1)[1] for r in venue.requests("GET") if "/positions/" in r["path"]]
    assert pages() == ["0", "1", "2", "3"]  # the short page 2 is still followed
    venue.positions = []
    assert e.sync_positions() == 0
    assert len(pages()) == 5


@pytest.mark.parametrize(
    "page1, text",
    [
        (Reply(500, "busy"), "exchange error: ibkr: position fetch failed on page 1 (500 Internal Server Error): busy"),
        (Reply(401, "no session"), "exchange error: ibkr: position fetch failed on page 1 (401 Unauthorized)"),
        (Reply(close=True), "exchange error: ibkr: position fetch failed: "),
        (Reply(200, "<html>"), "exchange error: ibkr: position parse error: "),
        (Reply(200, '{"error":"x"}'), 'exchange error: ibkr: position page 1 is not a list of positions: {"error":"x"}'),
    ],
)
def test_a_failed_page_fails_the_fetch(venue, page1, text):
    e = ibkr(venue)
    venue.positions = [position(conid=1), position(conid=2), position(conid=3)]
    venue.servers.script(f"{PREFIX}/portfolio/{ACCOUNT}/positions/1", page1)
    assert error_text(RuntimeError, lambda: e.sync_positions()).startswith(text)
    assert e.positions() == []


@pytest.mark.parametrize("kw, field", [({"position": "abc"}, "position"), ({"conid": ...}, "conid"),
                                       ({"conid": -1}, "conid")])
def test_a_position_not_read_whole_fails_the_fetch(venue, kw, field):
    e = ibkr(venue)
    venue.positions = [position(conid=1), position(conid=2), position(**{"conid": 3, **kw})]
    assert error_text(RuntimeError, lambda: e.sync_positions()).startswith(
        f"exchange error: ibkr: position listing not read whole: an entry's {field} cannot be read: ")
    assert e.positions() == []


def test_positions_beyond_a_hundred_pages_are_incomplete(venue):
    e = ibkr(venue)
    venue.positions = [position(conid=i) for i in range(202)]
    text = error_text(RuntimeError, lambda: e.sync_positions())
    assert text == "exchange error: ibkr: position fetch incomplete: more than 100 pages"
    assert len(venue.requests("GET")) == 100


def test_requests_without_a_token_still_send_the_bearer_header(venue):
    e = ibkr(venue, exchange_key=None)
    assert e.poll_fills() == 0
    [r] = venue.requests()
    # "Bearer " (the server's header parser drops the trailing blank).
    assert [v.rstrip() for k, v in r["header_list"] if k.lower() == "authorization"] == ["Bearer"]
    del e
    gc.collect()  # its shutdown cancel is refused the same way
    assert venue.bad_auth == 2
    venue.bad_auth = 0


@pytest.mark.parametrize(
    "kw, text",
    [
        ({"api_url": "http://tls.test/v1/api"},
         "exchange error: ibkr: api_url must be an https URL without user name or password"),
        ({"api_url": "https://user:pw@tls.test/v1/api"},
         "exchange error: ibkr: api_url must be an https URL without user name or password"),
        ({"exchange_key": "tok\r\nX-Injected: 1"},
         "exchange error: ibkr: exchange_key (the bearer token) holds characters not allowed in a header"),
    ],
)
def test_unsafe_settings_are_refused(kw, text):
    args = {"exchange_type": "ibkr", "exchange_key": TOKEN, "exchange_secret": ACCOUNT,
            "api_url": "https://tls.test/v1/api", **kw}
    assert error_text(RuntimeError, lambda: Engine(**args)) == text
    e = Engine()
    del args["exchange_type"]
    assert error_text(RuntimeError, lambda: e.add_exchange("ibkr", **args)) == text
    assert e.exchange_count() == 1


def test_secondary_venue_with_a_trailing_slash_and_the_default_host(venue, servers):
    e = Engine(risk_config=WIDE)
    assert e.add_exchange("ibkr", exchange_key=TOKEN, exchange_secret=ACCOUNT, api_url=servers.url("/other/")) == "ibkr"
    servers.handle("/other/", lambda r: Reply(200, '[{"order_id":"o1"}]'))
    assert e.submit_order(order(), exchange="ibkr") == "o1"
    [r] = [r for r in servers.requests if r["path"].startswith("/other")]
    assert r["path"] == f"/other//iserver/account/{ACCOUNT}/orders"

    # Without api_url the live host is used (routed here to the loopback server).
    testkit.route("api.ibkr.com", servers.https_port)
    live = Engine(exchange_type="ibkr", exchange_key=TOKEN, exchange_secret=ACCOUNT, risk_config=WIDE)
    assert live.submit_order(order()) in venue.orders
    assert venue.requests("POST")[-1]["headers"]["Host"].startswith("api.ibkr.com")


def test_a_self_signed_server_is_refused_without_the_test_ca(venue, servers):
    with without_the_test_ca(servers, SCALE):
        e = ibkr(venue)
        text = error_text(RuntimeError, lambda: e.submit_order(order()))
        assert "certificate verify failed" in text and "outcome unknown" not in text
        assert venue.requests() == []
        # Released now, at this file's time scale: its shutdown's cancels (refused like the
        # placement) give up within the scaled bound, not the full 10 s of a later release.
        del e
        gc.collect()


# ---- a gateway on this machine ---------------------------------------------------------------------


def test_an_api_url_naming_this_machine_reaches_the_gateway_and_its_certificate_is_checked(venue, servers):
    """The address guard judges the host as the product does (no test route): the api_url given
    for IBKR may name a loopback address, and the order reaches the gateway there. Its certificate
    is still checked: a name the certificate does not carry, at a loopback address, fails."""
    e = ibkr(venue, api_url=f"https://127.0.0.1:{servers.https_port}{PREFIX}")
    vid = e.submit_order(order())
    assert list(venue.orders) == [vid] and venue.bad_auth == 0
    assert e.cancel_order(vid) is None
    testkit.route("ibkr-gateway.test", servers.https_port, "127.0.0.1", vetted=False)
    other = ibkr(venue, api_url=f"https://ibkr-gateway.test{PREFIX}")
    with pytest.raises(RuntimeError, match="certificate verify failed"):
        other.submit_order(order())
    assert list(venue.orders) == [vid]


@pytest.mark.parametrize("name", ["kalshi", "alpaca", "coinbase", "robinhood", "hyperliquid"])
def test_other_venues_never_reach_a_loopback_api_url(servers, scaled, name):
    from loopback_venues import Venue

    v = Venue(name, servers)
    local = v.kwargs["api_url"].replace("https://" + loopback.TLS_HOST, f"https://127.0.0.1:{servers.https_port}")
    assert local != v.kwargs["api_url"]
    e = Engine(**{**v.kwargs, "api_url": local, "risk_config": WIDE})
    with pytest.raises(RuntimeError, match="URL points to localhost"):
        e.submit_order(v.order)
    assert servers.requests == []
