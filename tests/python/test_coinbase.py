"""The Coinbase venue against a loopback Advanced Trade API that checks
every request's ES256 token with `cryptography` (tests/servers/coinbase.py).

End to end from Python: the engine submits, cancels, amends, polls fills
into positions and recovers from its journal. Around it: the token's form,
the order body and its refusals (time-in-force, limit-price rounding),
rate-limit retries (waits shortened through the test seam), failures that
leave the outcome unknown, cancels that must be confirmed order by order,
the paged cancel-all, the newest-first fill walk, positions from accounts,
key handling and base URLs.
"""

import gc
import json
import math
import time

import _quorvel_testkit as testkit
import pytest

from _quorvel import Engine, OrderType, RiskConfig, Side, TimeInForce
from helpers import BUY, SELL, ECHO_STATUSES, QUOTE_FORMS, assert_echoed_credentials_masked, assert_placement_fate, SLOWDOWN, error_text, req, without_the_test_ca
from servers.coinbase import API_HOST, KEY_NAME, PEM, PEM_SEC1, PREFIX, CoinbaseVenue, check_token, decode, iso
from servers.loopback import Reply

pytestmark = pytest.mark.usefixtures("release_engines")

ORDERS = PREFIX + "/orders"
CANCEL = PREFIX + "/orders/batch_cancel"
OPEN = PREFIX + "/orders/historical/batch"
FILLS = PREFIX + "/orders/historical/fills"
ACCOUNTS = PREFIX + "/accounts"
# Request time-outs of 1 s and retry waits of 100 ms to 800 ms (stretched
# under the sanitizers).
SCALE = 0.1 * SLOWDOWN

# The reason of a placement whose outcome is unknown, after "<venue>: order for <market> ".
UNKNOWN = "outcome unknown (the request may have reached the venue; check it before retrying): "


@pytest.fixture
def venue(servers):
    testkit.time_scale(SCALE)
    v = CoinbaseVenue(servers)
    yield v
    testkit.time_scale(1.0)
    assert v.bad_tokens == []


WIDE = RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6, dedup_window_ms=0,
                  price_min=0.0001, price_max=1e6)


def coinbase(venue, **kw):
    return Engine(**{**venue.engine_kwargs(), "risk_config": WIDE, **kw})


def positions(engine):
    return {p.market_id: p.size for p in engine.positions()}


def reset(venue):
    """Drops the scripted failures, keeping the venue's state."""
    venue.servers.clear()
    venue.servers.handle(PREFIX + "/", venue._handle)


def test_engine_trades_end_to_end_and_recovers_from_the_journal(venue, db):
    e = coinbase(venue, db_path=db)
    oid = e.submit_order(req("BTC-USD", size=0.5, price=50000.0, side=Side.Long))
    [post] = venue.requests("POST")
    body = json.loads(post["body"])
    assert post["body"].decode() == (
        '{"client_order_id":"%s","product_id":"BTC-USD","side":"BUY","order_configuration":'
        '{"limit_limit_gtc":{"base_size":"0.5","limit_price":"50000.00"}}}' % body["client_order_id"])
    assert len(body["client_order_id"]) == 36 and body["client_order_id"][14] == "4"
    assert [v for k, v in post["header_list"] if k.lower() == "content-type"] == ["application/json"]

    # Amend = confirmed cancel, then a new order at the new price.
    new = e.amend_order(oid, new_price=49000.5)
    assert new != oid and venue.orders[oid]["status"] == "CANCELLED"
    assert venue.orders[new]["body"]["order_configuration"]["limit_limit_gtc"]["limit_price"] == "49000.50"

    # A partial fill reaches the positions and leaves the order tracked.
    venue.fill(new, 0.2)
    assert e.poll_fills() == 1
    assert positions(e) == {"BTC-USD": pytest.approx(0.2)}
    assert e.poll_fills() == 0  # the re-listed fill is not counted again
    assert e.cancel_all() == 1
    assert venue.orders[new]["status"] == "CANCELLED"

    # A sell filled whole, then a fresh engine recovers the book.
    sell = e.submit_order(req("BTC-USD", SELL, size=0.1, price=51000.0, side=Side.Long))
    venue.fill(sell, 0.1)
    assert e.poll_fills() == 1
    want = positions(e)
    assert want == {"BTC-USD": pytest.approx(0.1)}
    assert e.open_orders() == []
    del e
    again = coinbase(venue, db_path=db)
    again.recover_state()
    assert positions(again) == want
    assert again.poll_fills() == 0  # history of the account is not booked anew


def test_tokens_are_made_per_request_and_bound_to_it(venue):
    e = coinbase(venue)
    e.poll_fills()
    e.poll_fills()
    first, second = (r["headers"]["Authorization"][len("Bearer "):] for r in venue.requests("GET"))
    (h1, c1, s1), (h2, c2, s2) = decode(first), decode(second)
    assert h1.startswith('{"typ":"JWT","alg":"ES256","kid":"%s","nonce":"' % KEY_NAME)  # "/" not escaped
    claims = json.loads(c1)
    assert c1 == '{"sub":"%s","iss":"cdp","nbf":%d,"exp":%d,"uri":"GET %s%s?limit=100"}' % (
        KEY_NAME, claims["nbf"], claims["nbf"] + 120, API_HOST, FILLS)
    assert json.loads(h1)["nonce"] != json.loads(h2)["nonce"] and s1 != s2
    # A token is good for its own request only.
    assert check_token(first, "GET", FILLS + "?limit=100") is None
    assert check_token(first, "POST", FILLS + "?limit=100").startswith("uri")
    assert check_token(first, "GET", ACCOUNTS).startswith("uri")


@pytest.mark.parametrize(
    "kw, config",
    [
        ({"size": 1.0, "price": 0.29}, {"limit_limit_gtc": {"base_size": "1", "limit_price": "0.29"}}),
        ({"size": 1e-7, "price": 50000.004}, {"limit_limit_gtc": {"base_size": "0.0000001", "limit_price": "50000.00"}}),
        ({"size": 0.1, "price": 50000.004, "order_side": SELL},
         {"limit_limit_gtc": {"base_size": "0.1", "limit_price": "50000.01"}}),
        ({"size": 2.0, "price": 99.999, "order_side": SELL}, {"limit_limit_gtc": {"base_size": "2", "limit_price": "100.00"}}),
        ({"size": 2.0, "price": 20.005}, {"limit_limit_gtc": {"base_size": "2", "limit_price": "20.00"}}),
        ({"size": 3.0, "price": 10.0, "time_in_force": TimeInForce.FOK},
         {"limit_limit_fok": {"base_size": "3", "limit_price": "10.00"}}),
        ({"size": 0.25, "price": 10.0, "order_type": OrderType.Market}, {"market_market_ioc": {"base_size": "0.25"}}),
        ({"size": 0.25, "price": 10.0, "order_type": OrderType.Market, "time_in_force": TimeInForce.FAK},
         {"market_market_ioc": {"base_size": "0.25"}}),
    ],
)
def test_order_bodies(venue, kw, config):
    e = coinbase(venue)
    oid = e.submit_order(req("ETH-USD", side=Side.Long, **kw))
    sent = venue.orders[oid]["body"]
    assert sent["order_configuration"] == config
    assert sent["side"] == ("SELL" if kw.get("order_side") == SELL else "BUY")


@pytest.mark.parametrize(
    "kw, exc, text",
    [
        ({"price": 0.004}, ValueError, "validation error: coinbase: limit price 0.004 rounds to 0.00"),
        ({"price": 0.456}, ValueError, "validation error: coinbase: limit price 0.456 would be sent as 0.45, more than"),
        ({"price": 0.451, "order_side": SELL}, ValueError,
         "validation error: coinbase: limit price 0.451 would be sent as 0.46"),
        ({"time_in_force": TimeInForce.GTD}, ValueError,
         "validation error: coinbase: GTD time-in-force is not supported for limit orders"),
        ({"time_in_force": TimeInForce.FAK}, ValueError, "validation error: coinbase: FAK time-in-force is not"),
        ({"time_in_force": TimeInForce.Day}, ValueError, "validation error: coinbase: Day time-in-force is not"),
        ({"time_in_force": TimeInForce.FOK, "order_type": OrderType.Market}, ValueError,
         "validation error: coinbase: FOK time-in-force is not supported for market orders"),
    ],
)
def test_refused_orders_send_nothing(venue, kw, exc, text):
    e = coinbase(venue)
    args = {"size": 1.0, "price": 10.0, **kw}
    assert error_text(exc, lambda: e.submit_order(req("ETH-USD", side=Side.Long, **args))).startswith(text)
    assert venue.requests() == []
    assert e.status().open_orders == 0


def test_rate_limits_are_retried_with_the_same_order_then_reported(venue, capfd):
    e = coinbase(venue)
    busy = Reply(429, "slow down")
    venue.servers.script(ORDERS, busy, busy, busy, busy, Reply(200, '{"success":true,"order_id":"abc"}'))
    assert e.submit_order(req("ETH-USD", size=1.0, price=10.0)) == "abc"
    log = capfd.readouterr().out
    for attempt, wait in ((1, 1000), (2, 2000), (3, 4000), (4, 8000)):
        assert f"attempt={attempt} backoff_ms={wait}" in log.replace("\x1b[3m", "").replace("\x1b[0m", "").replace(
            "\x1b[2m", "")
    posts = venue.requests("POST")
    assert len(posts) == 5 and len({p["body"] for p in posts}) == 1  # the same client order id every time
    assert len({p["headers"]["Authorization"] for p in posts}) == 5  # each attempt with its own token

    reset(venue)
    venue.servers.script(ORDERS, Reply(429, "<html>\x1b[31mbusy\n</html>" + "x" * 600))
    text = error_text(RuntimeError, lambda: e.submit_order(req("ETH-USD", size=1.0, price=10.0)))
    assert text.startswith("exchange error: coinbase order rejected (429 Too Many Requests): <html>\\u001b[31mbusy\\n")
    assert len(text) < 600 and len(venue.requests("POST")) == 5


@pytest.mark.parametrize(
    "reply, text",
    [
        (Reply(503, "<html>down</html>"), "exchange error: coinbase order rejected (503 Service Unavailable): <html>"),
        (Reply(403, "no trade scope"), "exchange error: coinbase: forbidden (403) -- check API key permissions: "
                                       "no trade scope"),
        (Reply(200, '{"success":false,"error_response":{"error":"INSUFFICIENT_FUND"}}'),
         'exchange error: coinbase order rejected (200 OK): {"success":false'),
        (Reply(200, '{"success":true,"order_id":7}'),
         "exchange error: coinbase: order for ETH-USD " + UNKNOWN
         + 'response missing order id: {"success":true,"order_id":7}'),
        (Reply(302, "", {"Location": "https://elsewhere.test/"}), "exchange error: coinbase order rejected (302 Found)"),
        (Reply(200, "<html>ok</html>"), "exchange error: coinbase: order for ETH-USD outcome unknown"),
        # A gateway's 502/504 may come after the venue took the order.
        (Reply(502, "<html>bad gateway</html>"), "exchange error: coinbase: order for ETH-USD outcome unknown"),
        (Reply(504, "<html>timeout</html>"), "exchange error: coinbase: order for ETH-USD outcome unknown"),
        (Reply(close=True), "exchange error: coinbase: order for ETH-USD outcome unknown"),
        (Reply(200, '{"order_id":"late"}', delay=1.5 * SLOWDOWN),
         "exchange error: coinbase: order for ETH-USD outcome unknown (the request may have reached the venue; "
         "check it before retrying): request timed out"),
    ],
)
def test_submission_failures(venue, reply, text):
    e = coinbase(venue)
    venue.servers.script(ORDERS, reply)
    got = error_text(RuntimeError, lambda: e.submit_order(req("ETH-USD", size=1.0, price=10.0)))
    assert got.startswith(text)
    assert len(venue.requests("POST")) == 1  # never retried
    assert_placement_fate(e, got)


@pytest.mark.parametrize("form", QUOTE_FORMS)
@pytest.mark.parametrize("status", ECHO_STATUSES)
def test_credentials_echoed_by_the_venue_are_masked(venue, db, capfd, status, form):
    e = coinbase(venue, db_path=db)
    assert_echoed_credentials_masked(venue.servers, ORDERS, lambda: e.submit_order(req("ETH-USD", size=1.0, price=10.0)),
                                     [KEY_NAME], db, lambda: capfd.readouterr().out, status=status, form=form, engine=e)


def test_a_success_reply_may_carry_the_id_in_its_success_response(venue):
    e = coinbase(venue)
    venue.servers.script(ORDERS, Reply(200, '{"success":true,"order_id":"","success_response":{"order_id":"abc"}}'))
    assert e.submit_order(req("ETH-USD", size=1.0, price=10.0)) == "abc"


@pytest.mark.parametrize("price, text", [
    (0.456, "validation error: coinbase: limit price 0.456 would be sent as 0.45, more than"),
    (0.004, "validation error: coinbase: limit price 0.004 rounds to 0.00"),
])
def test_an_amend_to_a_refused_price_keeps_the_order_working(venue, price, text):
    e = coinbase(venue)
    oid = e.submit_order(req("ETH-USD", size=1.0, price=10.0))
    assert error_text(ValueError, lambda: e.amend_order(oid, new_price=price)).startswith(text)
    assert [r["path"] for r in venue.requests("POST")] == [ORDERS]  # no cancel was sent
    assert venue.orders[oid]["status"] == "OPEN"
    assert [o.id for o in e.open_orders()] == [oid]


def test_only_orders_that_can_rest_are_canceled_by_market(venue):
    e = coinbase(venue)
    gtc = e.submit_order(req("ETH-USD", size=1.0, price=10.0))
    e.submit_order(req("ETH-USD", size=1.0, price=10.0, time_in_force=TimeInForce.FOK))
    e.submit_order(req("ETH-USD", size=1.0, price=10.0, order_type=OrderType.Market))
    assert e.cancel_market("ETH-USD") == 1
    assert [json.loads(r["body"])["order_ids"] for r in venue.requests("POST") if r["path"] == CANCEL] == [[gtc]]


def test_cancels_must_be_confirmed_and_failed_ones_stay_tracked(venue):
    e = coinbase(venue)
    a, b, c, d = (e.submit_order(req(m, size=1.0, price=10.0)) for m in ("ETH-USD", "ETH-USD", "ETH-USD", "SOL-USD"))
    venue.fill(b, 1.0)  # filled: the venue refuses its cancel
    # The engine asks the venue about an order whose cancel it refused; that
    # look-up failing, the refusal stands and the order stays.
    venue.servers.intercept(lambda r: r["method"] == "GET" and r["path"].endswith("/orders/historical/" + b),
                            Reply(503, "busy"))
    assert error_text(RuntimeError, lambda: e.cancel_order(b)) == \
        "exchange error: coinbase cancel failed for order %s: UNKNOWN_CANCEL_ORDER" % b
    for reply, text in [
        (Reply(404, "not found"), "exchange error: coinbase cancel failed (404 Not Found): not found"),
        (Reply(429, "slow"), "exchange error: coinbase cancel failed (429 Too Many Requests): slow"),
        (Reply(200, "<html>ok</html>"), "exchange error: coinbase cancel not confirmed for order %s: <html>" % c),
        (Reply(200, '{"results":[]}'), "exchange error: coinbase cancel not confirmed for order %s" % c),
    ]:
        venue.servers.script(CANCEL, reply)
        assert error_text(RuntimeError, lambda: e.cancel_order(c)).startswith(text)
    reset(venue)
    assert {o.id for o in e.open_orders()} == {a, b, c, d}
    # By market: a and c are canceled, b (filled) is refused and stays.
    assert e.cancel_market("ETH-USD") == 2
    assert {o.id for o in e.open_orders()} == {b, d}
    assert [json.loads(r["body"])["order_ids"] for r in venue.requests("POST")[-3:]] == [[a], [b], [c]]


def test_cancel_all_pages_the_open_orders_and_keeps_refused_ones(venue):
    e = coinbase(venue)
    ids = [e.submit_order(req("ETH-USD", size=1.0, price=10.0)) for _ in range(5)]
    venue.page_size = 2
    # The venue refuses one (say it filled between the listing and the cancel).
    venue.servers.script(CANCEL, Reply(200, json.dumps({"results": [
        {"success": oid != ids[2], "failure_reason": "UNKNOWN_CANCEL_FAILURE_REASON", "order_id": oid}
        for oid in ids]})))
    assert e.cancel_all() == 4
    lists = [r for r in venue.requests("GET") if r["path"] == OPEN]
    assert [dict(r["query"]).get("cursor") for r in lists] == [None, "2", "4"]
    [batch] = [r for r in venue.requests("POST") if r["path"] == CANCEL]
    assert json.loads(batch["body"])["order_ids"] == list(reversed(ids))
    assert [o.id for o in e.open_orders()] == [ids[2]]


def test_cancel_all_lists_every_page(venue):
    e = coinbase(venue)
    ids = [e.submit_order(req("ETH-USD", size=1.0, price=10.0)) for _ in range(5)]
    venue.page_size = 2
    assert e.cancel_all() == 5
    lists = [r for r in venue.requests("GET") if r["path"] == OPEN]
    assert [dict(r["query"]).get("cursor") for r in lists] == [None, "2", "4"]
    assert all(venue.orders[i]["status"] == "CANCELLED" for i in ids) and e.open_orders() == []
    assert e.cancel_all() == 0  # nothing open: no batch request
    assert len([r for r in venue.requests("POST") if r["path"] == CANCEL]) == 1


def test_cancel_all_sends_each_listed_order_once(venue):
    e = coinbase(venue)
    a, b, c = (e.submit_order(req("ETH-USD", size=1.0, price=10.0)) for _ in range(3))
    orders = lambda *ids: [{"order_id": i} for i in ids]  # noqa: E731
    venue.servers.script(OPEN, Reply(200, json.dumps({"orders": orders(a, b), "has_next": True, "cursor": "p/2"})),
                         Reply(200, json.dumps({"orders": orders(b, c) + [{"order_id": 5}, {}], "has_next": False})))
    assert e.cancel_all() == 3
    assert [r["raw_path"] for r in venue.requests("GET")][-1].endswith("&cursor=p%2F2")
    [batch] = [r for r in venue.requests("POST") if r["path"] == CANCEL]
    assert json.loads(batch["body"]) == {"order_ids": [a, b, c]}


@pytest.mark.parametrize(
    "reply, text",
    [
        (Reply(500, "<html>oops</html>"), "exchange error: coinbase cancel-all list failed (500 Internal Server Error)"),
        (Reply(200, "<html>"), "exchange error: coinbase cancel-all list parse error"),
        (Reply(200, '{"orders":[{"order_id":"x"}],"has_next":true,"cursor":""}'),
         "exchange error: coinbase cancel-all list incomplete"),
    ],
)
def test_cancel_all_list_failures_cancel_nothing(venue, reply, text, capfd):
    e = coinbase(venue)
    oid = e.submit_order(req("ETH-USD", size=1.0, price=10.0))
    venue.servers.script(OPEN, reply)
    assert e.cancel_all() == 0  # the engine reports the venue's error in its log
    [line] = [l for l in capfd.readouterr().out.splitlines() if "cancel_all failed on exchange" in l]
    assert text in line
    assert [r for r in venue.requests("POST") if r["path"] == CANCEL] == []
    assert [o.id for o in e.open_orders()] == [oid]


def test_fill_walk_pages_newest_first_until_a_reported_fill(venue):
    e = coinbase(venue)
    oid = e.submit_order(req("ETH-USD", size=100.0, price=10.0))
    venue.page_size = 2
    now = time.time()
    # Another order's, before the client existed: history (a fill of the
    # client's own order never is, whatever its stamp).
    venue.fill(oid, 1.0, ts=now - 3600)["order_id"] = "elsewhere"
    for i in range(5):
        venue.fill(oid, 1.0, ts=now + i)
    assert e.poll_fills() == 5  # three pages of two, the third reaching history
    assert [dict(r["query"]).get("cursor") for r in venue.requests("GET")] == [None, "2", "4"]

    # One new fill: the walk stops at the first page, which holds reported fills.
    venue.fill(oid, 2.0, price=9.5, ts=now + 10)
    n = len(venue.requests("GET"))
    assert e.poll_fills() == 1
    assert len(venue.requests("GET")) == n + 1
    assert positions(e)["ETH-USD"] == 7.0
    assert e.cancel_order(oid) is None  # partly filled orders stay tracked


def test_cursors_are_percent_encoded_in_the_url_and_the_token(venue):
    e = coinbase(venue)
    f = {"trade_id": "t1", "order_id": "o1", "product_id": "ETH-USD", "price": "10", "size": "1", "side": "BUY",
         "trade_time": iso(time.time())}
    venue.servers.script(FILLS, Reply(200, json.dumps({"fills": [f], "cursor": "a=b+c/d"})),
                         Reply(200, json.dumps({"fills": [], "cursor": ""})))
    assert e.poll_fills() == 1
    assert [r["raw_path"] for r in venue.requests("GET")] == [
        FILLS + "?limit=100", FILLS + "?limit=100&cursor=a%3Db%2Bc%2Fd"]
    tokens = [r["headers"]["Authorization"][7:] for r in venue.requests("GET")]
    assert check_token(tokens[1], "GET", FILLS + "?limit=100&cursor=a%3Db%2Bc%2Fd") is None


def test_fill_fields_and_skipped_fills(venue, capfd):
    e = coinbase(venue)
    now = int(time.time())
    no_id = {"order_id": "o1", "product_id": "ETH-USD", "price": 10.5, "size": "2", "commission": "0.07",
             "side": "buy", "trade_time": time.strftime("%Y-%m-%dT%H:%M:%S+02:00", time.gmtime(now + 7200))}
    venue.fills = [
        dict(no_id),
        {"trade_id": "t-sell", "order_id": "o2", "product_id": "SOL-USD", "price": "20", "size": "3",
         "commission": "0", "side": "SELL", "trade_time": iso(now + 1)},
        {"trade_id": "t-zero", "order_id": "o2", "product_id": "SOL-USD", "price": "0", "size": "1", "side": "SELL"},
        {"trade_id": "t-neg", "order_id": "o2", "product_id": "SOL-USD", "price": "20", "size": "-1", "side": "SELL"},
        {"trade_id": "t-text", "order_id": "o2", "product_id": "SOL-USD", "price": "abc", "size": "1", "side": "SELL"},
        {"trade_id": "t-side", "order_id": "o2", "product_id": "SOL-USD", "price": "20", "size": "1", "side": "b"},
    ]
    venue.page_size = 10
    assert e.poll_fills() == 2
    got = {f.fill_id: f for f in e.recent_fills()}
    [made] = [k for k in got if k.startswith("coinbase_fill_")]
    a, b = got[made], got["t-sell"]
    assert (a.size, a.price, a.fee, a.side, a.order_side, a.exchange) == (2.0, 10.5, 0.07, Side.Long, BUY, "coinbase")
    assert a.timestamp == now  # the offset is applied
    assert (b.size, b.price, b.order_side, b.timestamp) == (3.0, 20.0, SELL, now + 1)
    out = capfd.readouterr().out
    assert out.count("coinbase: skipping fill") == 4
    venue.fills.insert(0, dict(no_id))  # the id-less fill listed again keeps its key
    assert e.poll_fills() == 0


@pytest.mark.parametrize("reply", [Reply(500, "oops"), Reply(429, "slow"), Reply(200, "<html>"),
                                   Reply(200, '{"nofills":[]}'), Reply(close=True)])
def test_failed_fill_polls_are_warned_and_book_nothing(venue, reply, capfd):
    e = coinbase(venue)
    oid = e.submit_order(req("ETH-USD", size=5.0, price=10.0))
    venue.fill(oid, 5.0)
    venue.servers.script(FILLS, reply)
    assert e.poll_fills() == 0
    assert "coinbase: fill polling error" in capfd.readouterr().out
    reset(venue)
    assert e.poll_fills() == 1  # found on the next good poll
    assert e.open_orders() == []  # filled whole: no longer tracked


def test_a_walk_broken_after_a_partial_page_keeps_what_it_read(venue, capfd):
    e = coinbase(venue)
    oid = e.submit_order(req("ETH-USD", size=10.0, price=10.0))
    for _ in range(3):
        venue.fill(oid, 1.0)
    venue.page_size = 1
    first = json.dumps({"fills": venue.fills[:1], "cursor": "1"})
    venue.servers.script(FILLS, Reply(200, first), Reply(502, "<html>bad gateway</html>"))
    assert e.poll_fills() == 1
    assert "coinbase: fill polling error" in capfd.readouterr().out
    reset(venue)
    assert e.poll_fills() == 2  # the rest, found from the newest page again
    assert e.poll_fills() == 0
    assert [o.id for o in e.open_orders()] == [oid]  # 3 of 10 filled: still working


def test_positions_come_from_accounts_under_the_traded_products(venue):
    e = coinbase(venue)
    e.submit_order(req("ETH-USDC", size=1.0, price=10.0))
    venue.page_size = 3
    venue.account("BTC", "0.5", "0.25")
    venue.account("ETH", 2, "1")
    venue.account("USD", "1000")
    venue.account("USDC", "500")  # the quote currency traded: cash
    venue.account("DOGE", "0", "0")
    venue.account("SOL", "1", "-1")
    venue.account("LTC", "0.5", "2.5")
    venue.account("XRP", "0", "0")
    venue.account("USD", "nan")  # cash, whatever it holds
    venue.account("", "0")  # nothing held: read, whatever its currency
    assert e.sync_positions() == 3
    assert positions(e) == {"BTC-USD": 0.75, "ETH-USDC": 3.0, "LTC-USD": 3.0}
    p = {p.market_id: p for p in e.positions()}["BTC-USD"]
    assert (p.side, p.exchange, p.multiplier, p.token_id) == (Side.Long, "coinbase", 1.0, None)
    # (sync_positions reads the fills too, after the positions)
    assert [dict(r["query"]).get("cursor") for r in venue.requests("GET") if r["path"] == ACCOUNTS] == [None, "3", "6", "9"]


@pytest.mark.parametrize("source", ["history fill", "open order"])
def test_positions_after_a_restart_use_products_the_venue_lists(venue, source):
    # A fresh client learns the products traded from fills older than it
    # and from the open-order listing, not only from its own orders.
    if source == "history fill":
        old = {"order_id": "o-old", "price": "10", "size": "2", "side": "BUY"}
        venue.fills = [{**old, "trade_id": "t-2", "product_id": "ETH-USDC", "trade_time": iso(time.time() - 3600)},
                       {**old, "trade_id": "t-1", "product_id": "ETH-USD", "trade_time": iso(time.time() - 7200)}]
    else:
        venue.orders["o-old"] = {"order_id": "o-old", "product_id": "ETH-USDC", "side": "BUY", "kind": "limit_limit_gtc",
                                 "size": 1.0, "price": 10.0, "filled": 0.0, "status": "OPEN", "body": {}}
    e = coinbase(venue)
    if source == "history fill":
        assert e.poll_fills() == 0
    else:
        assert e.cancel_all() == 1
    venue.account("ETH", "2")
    venue.account("USDC", "500")
    assert e.sync_positions() == 1
    assert positions(e) == {"ETH-USDC": 2.0}


@pytest.mark.parametrize(
    "reply, text",
    [
        (Reply(401, "unauthorized"), "exchange error: coinbase: account fetch failed (401 Unauthorized): unauthorized"),
        (Reply(429, "slow"), "exchange error: coinbase: account fetch failed (429 Too Many Requests)"),
        (Reply(200, "not json"), "exchange error: coinbase: account parse error"),
        (Reply(200, "{}"), "exchange error: coinbase: account reply has no list of accounts"),
        (Reply(200, '{"accounts":[],"has_next":true}'), "exchange error: coinbase: account fetch incomplete"),
    ],
)
def test_position_fetch_failures_are_errors(venue, reply, text):
    e = coinbase(venue)
    venue.servers.script(ACCOUNTS, reply)
    assert error_text(RuntimeError, e.sync_positions).startswith(text)


@pytest.mark.parametrize("available, hold, currency, field", [
    ("abc", "3", "LTC", "available_balance"), ("1", "inf", "LTC", "hold"), ("1e308", "1e308", "LTC", "hold"),
    ("4", "0", "", "currency"),
])
def test_an_account_not_read_whole_fails_the_fetch(venue, available, hold, currency, field):
    e = coinbase(venue)
    venue.account("BTC", "1")
    venue.account(currency, available, hold)
    assert error_text(RuntimeError, e.sync_positions).startswith(
        f"exchange error: coinbase: position listing not read whole: an entry's {field} cannot be read: ")
    assert e.positions() == []


def _other_curve_pem():
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    return ec.generate_private_key(ec.SECP384R1()).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).decode()


def _mismatched_pem():
    """A PKCS#8 document whose embedded public key belongs to another key."""
    import base64
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from servers.coinbase import _KEY
    der = bytearray(_KEY.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    mine = _KEY.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    other = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    at = bytes(der).index(mine)
    der[at:at + 65] = other
    b64 = base64.b64encode(bytes(der)).decode()
    return "-----BEGIN PRIVATE KEY-----\n%s\n-----END PRIVATE KEY-----\n" % "\n".join(
        b64[i:i + 64] for i in range(0, len(b64), 64))


HEAD = ("exchange error: coinbase: failed to parse EC P-256 PEM private key \u2014 Coinbase Advanced Trade requires "
        "an ES256 P-256 key from cloud.coinbase.com/access/api, NOT a legacy HMAC secret: ")


@pytest.mark.parametrize(
    "secret, detail",
    [
        (None, "PKCS#8 ASN.1 error: "),
        (PEM_SEC1, "PKCS#8 ASN.1 error: PEM label is not PRIVATE KEY"),
        (PEM.replace("\n", "\\n"), "PKCS#8 ASN.1 error: "),
        (PEM.replace("\n", "\r\n"), None),
        (_other_curve_pem(), "PKCS#8 algorithm parameters malformed"),
        (_mismatched_pem(), "public key error: "),
        ("hunter2-legacy-hmac-secret", "PKCS#8 ASN.1 error: "),
    ],
    ids=["none", "sec1", "escaped-newlines", "crlf", "p384", "mismatched-public-key", "hmac-secret"],
)
def test_key_forms(venue, capfd, secret, detail):
    kw = venue.engine_kwargs()
    if secret is None:
        del kw["exchange_secret"]
    else:
        kw["exchange_secret"] = secret
    e = Engine(**kw, risk_config=WIDE)
    if detail is None:
        e.submit_order(req("ETH-USD", size=1.0, price=10.0))
        return
    text = error_text(RuntimeError, lambda: e.submit_order(req("ETH-USD", size=1.0, price=10.0)))
    assert text.startswith(HEAD + detail)
    assert e.poll_fills() == 0
    assert error_text(RuntimeError, e.sync_positions).startswith(HEAD)
    assert venue.requests() == []
    out = capfd.readouterr().out
    for part in filter(None, (secret or "").splitlines()[1:-1] + ["hunter2"]):
        assert part not in text and part not in out


@pytest.mark.parametrize("url", ["http://tls.test/api/v3/brokerage", "https://user:pw@tls.test/api/v3/brokerage"])
def test_base_urls_must_be_https_without_userinfo(url):
    text = error_text(RuntimeError, lambda: Engine(exchange_type="coinbase", exchange_key=KEY_NAME,
                                                     exchange_secret=PEM, api_url=url))
    assert text == "exchange error: coinbase: api_url must be an https URL without user name or password"


def test_the_default_base_url_is_the_live_api(venue, servers):
    testkit.route(API_HOST, servers.https_port)
    e = Engine(exchange_type="coinbase", exchange_key=KEY_NAME, exchange_secret=PEM)
    venue.account("BTC", "1")
    assert e.sync_positions() == 1
    [r, *fills] = venue.requests()
    assert r["headers"]["Host"] == API_HOST and r["raw_path"] == ACCOUNTS + "?limit=250"
    assert fills and all(f["headers"]["Host"] == API_HOST and f["path"] == FILLS for f in fills)


def test_secondary_venue_and_token_path_under_another_root(venue, servers):
    e = Engine(risk_config=WIDE)
    assert e.add_exchange("coinbase", exchange_key=KEY_NAME, exchange_secret=PEM,
                          api_url=servers.url("/other/")) == "coinbase"
    servers.handle("/other/", lambda r: Reply(200, '{"success":true,"success_response":{"order_id":"o1"}}'))
    assert e.submit_order(req("ETH-USD", size=1.0, price=10.0), exchange="coinbase") == "o1"
    [r] = [r for r in servers.requests if r["path"].startswith("/other")]
    assert r["path"] == "/other//orders"
    # The token names the API path, whatever the root.
    assert check_token(r["headers"]["Authorization"][7:], "POST", ORDERS) is None


def test_a_self_signed_server_is_refused_without_the_test_ca(venue, servers):
    with without_the_test_ca(servers, SCALE):
        e = coinbase(venue)
        text = error_text(RuntimeError, lambda: e.submit_order(req("ETH-USD", size=1.0, price=10.0)))
        assert "certificate verify failed" in text and "outcome unknown" not in text
        assert venue.requests() == []
        # Released now, at this file's time scale: its shutdown's cancels (refused like the
        # placement) give up within the scaled bound, not the full 10 s of a later release.
        del e
        gc.collect()
