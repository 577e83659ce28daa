"""The Robinhood venue against a loopback Robinhood crypto trading API that
checks every request's bearer token (tests/servers/robinhood.py).

End to end from Python: the engine submits, cancels, amends, polls fills
into positions and recovers from its journal. Around it: the order body
(every order a good-till-canceled limit order) and its refusals, rate-limit
retries (waits shortened through the test seam), failures that leave the
outcome unknown, cancels that must be confirmed, cancel-all over the
account's listing, the fill watermark on execution time, holdings as
positions under the traded symbol, base URLs and TLS trust.
"""

import gc
import json
import re
import time

import _quorvel_testkit as testkit
import pytest

from _quorvel import Engine, OrderType, RiskConfig, Side, TimeInForce
from helpers import BUY, SELL, ECHO_STATUSES, QUOTE_FORMS, assert_echoed_credentials_masked, assert_placement_fate, SLOWDOWN, error_text, req, rows, venue_text, without_the_test_ca
from servers.loopback import Reply
from servers.robinhood import HOLDINGS, ORDERS, PREFIX, TOKEN, RobinhoodVenue, iso, parse_iso

pytestmark = pytest.mark.usefixtures("release_engines")

# Retry waits of 50 ms to 400 ms; request time-outs of 1.5 s (each stretched
# by the slowdown of sanitizer runs).
SCALE = 0.05 * SLOWDOWN
TIMEOUT = 30 * SCALE

# The reason of a placement whose outcome is unknown, after "<venue>: order for <market> ".
UNKNOWN = "outcome unknown (the request may have reached the venue; check it before retrying): "


@pytest.fixture
def venue(servers):
    testkit.time_scale(SCALE)
    v = RobinhoodVenue(servers)
    yield v
    testkit.time_scale(1.0)
    assert v.bad_auth == 0


# Wide risk limits and no duplicate window: the venue's own checks are tested.
WIDE = RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6, dedup_window_ms=0,
                  price_min=1e-12, price_max=1e7)


def robinhood(venue, **kw):
    return Engine(**{**venue.engine_kwargs(), "risk_config": WIDE, **kw})


def positions(engine):
    return {p.market_id: (p.size, p.avg_entry_price) for p in engine.positions()}


def plain(text):
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


def restore(venue):
    venue.servers.clear()
    venue.servers.handle(PREFIX + "/", venue._handle)


def test_engine_trades_end_to_end_and_recovers_from_the_journal(venue, db):
    e = robinhood(venue, db_path=db)
    oid = e.submit_order(req("BTC-USD", size=0.25, price=50000.0, side=Side.Long))
    [post] = venue.requests("POST")
    assert post["path"] == ORDERS
    body = json.loads(post["body"])
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", body["client_order_id"])
    assert post["body"] == ('{"client_order_id":"%s","side":"buy","symbol":"BTC-USD","type":"limit",'
                            '"limit_price":"50000.00000000","quantity":"0.25","time_in_force":"gtc"}'
                            % body["client_order_id"]).encode()
    assert [k for k, _ in post["header_list"] if k.lower() in ("authorization", "content-type")] == \
        ["Authorization", "Content-Type"]

    # Amend = confirmed cancel, then a new order at the new price.
    new = e.amend_order(oid, new_price=49000.5)
    assert new != oid and venue.orders[oid]["state"] == "canceled"
    assert venue.orders[new]["limit_price"] == "49000.50000000"

    # The filled order reaches the positions once and leaves the book.
    venue.fill(new)
    assert e.poll_fills() == 1
    assert positions(e) == {"BTC-USD": (0.25, 49000.5)}
    assert e.poll_fills() == 0
    assert e.open_orders() == []

    # An order partly filled, then canceled: its filled part is a fill too.
    part = e.submit_order(req("ETH-USD", size=2.0, price=3000.0, side=Side.Long))
    venue.fill(part, quantity=0.5, price=2999.0)
    assert e.poll_fills() == 0  # still working
    assert e.cancel_all() == 1
    assert e.poll_fills() == 1
    assert positions(e)["ETH-USD"] == (0.5, 2999.0)
    want = positions(e)
    del e
    again = robinhood(venue, db_path=db)
    again.recover_state()
    assert positions(again) == want
    assert again.poll_fills() == 0  # the account's history is not booked anew


@pytest.mark.parametrize(
    "kw, sent",
    [
        # A market order keeps its price as the limit (the venue's only form).
        ({"size": 1.0, "price": 100.0, "order_type": OrderType.Market},
         {"type": "limit", "limit_price": "100.00000000", "quantity": "1", "time_in_force": "gtc"}),
        ({"size": 0.1, "price": 0.1}, {"limit_price": "0.10000000", "quantity": "0.1"}),
        ({"size": 1e-7, "price": 0.001953125}, {"limit_price": "0.00195312", "quantity": "0.0000001"}),
        ({"size": 1e21, "price": 1.0}, {"quantity": "1" + "0" * 21}),
        ({"size": 3.0, "price": 12.345678904, "order_side": SELL}, {"side": "sell", "limit_price": "12.34567890"}),
    ],
)
def test_order_bodies(venue, kw, sent):
    e = robinhood(venue, risk_config=RiskConfig(max_position_per_market=1e30, max_portfolio_notional=1e30,
                                                  max_order_size=1e30, dedup_window_ms=0, price_min=1e-12,
                                                  price_max=1e7))
    e.submit_order(req("BTC-USD", side=Side.Long, **kw))
    [post] = venue.requests("POST")
    body = json.loads(post["body"])
    assert {k: body[k] for k in sent} == sent


@pytest.mark.parametrize(
    "kw, exc, text",
    [
        ({"price": 0.0, "order_type": OrderType.Market}, RuntimeError,
         "exchange error: invalid price for Robinhood: 0"),
        ({"time_in_force": TimeInForce.FOK}, ValueError,
         "validation error: robinhood: FOK time-in-force is not supported (orders are good-till-canceled)"),
        ({"time_in_force": TimeInForce.FAK, "order_type": OrderType.Market}, ValueError,
         "validation error: robinhood: FAK time-in-force is not supported"),
        ({"time_in_force": TimeInForce.GTD}, ValueError, "validation error: robinhood: GTD time-in-force"),
        ({"time_in_force": TimeInForce.Day}, ValueError, "validation error: robinhood: Day time-in-force"),
        ({"price": 1e-9}, ValueError, "validation error: robinhood: price 0.000000001 rounds to 0"),
        ({"price": 0.000012345}, ValueError,
         "validation error: robinhood: price 0.000012345 would be sent as 0.00001234"),
    ],
)
def test_refused_orders_send_nothing(venue, kw, exc, text):
    e = robinhood(venue)
    args = {"size": 1.0, "price": 100.0, "side": Side.Long, **kw}
    assert error_text(exc, lambda: e.submit_order(req("BTC-USD", **args))).startswith(text)
    assert venue.requests() == []
    assert e.status().open_orders == 0


def test_rate_limits_are_retried_with_the_same_body_then_reported(venue, capfd):
    e = robinhood(venue)
    venue.servers.script(ORDERS, *[Reply(429, "slow down")] * 4, Reply(201, '{"id":"abc"}'))
    assert e.submit_order(req("BTC-USD", size=1.0, price=10.0)) == "abc"
    log = plain(capfd.readouterr().out)
    assert re.findall(r"robinhood: rate limited \(429\), retrying attempt=(\d) backoff_ms=(\d+)", log) == \
        [("1", "1000"), ("2", "2000"), ("3", "4000"), ("4", "8000")]
    bodies = {r["body"] for r in venue.requests("POST")}
    assert len(venue.requests("POST")) == 5 and len(bodies) == 1  # one client order id for every attempt

    restore(venue)
    venue.servers.script(ORDERS, Reply(429, "<html>\x1b[31mbusy\n</html>" + "x" * 600))
    text = error_text(RuntimeError, lambda: e.submit_order(req("BTC-USD", size=1.0, price=10.0)))
    assert text.startswith("exchange error: robinhood order rejected (429 Too Many Requests): <html>\\u001b[31mbusy\\n")
    assert len(text) < 600 and len(venue.requests("POST")) == 5
    assert "robinhood: order rejected" in capfd.readouterr().out


@pytest.mark.parametrize(
    "reply, text",
    [
        (Reply(503, "<html>down</html>"),
         "exchange error: robinhood order rejected (503 Service Unavailable): <html>down</html>"),
        (Reply(401, '{"detail":"bad token"}'),
         'exchange error: robinhood: forbidden (401) \u2014 check API key: {"detail":"bad token"}'),
        (Reply(403, ""), "exchange error: robinhood: forbidden (403) \u2014 check API key: "),
        (Reply(302, "", {"Location": "https://elsewhere.test/"}),
         "exchange error: robinhood order rejected (302 Found): "),
        (Reply(201, '{"id":""}'), "exchange error: robinhood: order for BTC-USD " + UNKNOWN
                                  + 'response missing order id: {"id":""}'),
        (Reply(201, '{"id":7,"state":"open"}'), "exchange error: robinhood: order for BTC-USD " + UNKNOWN
                                                + 'response missing order id: {"id":7,"state":"open"}'),
        (Reply(201, "[1]"),
         "exchange error: robinhood: order for BTC-USD " + UNKNOWN + "response missing order id: [1]"),
        (Reply(200, "<html>ok</html>"), "exchange error: robinhood: order for BTC-USD outcome unknown"),
        # A gateway's 502/504 may come after the venue took the order.
        (Reply(502, "<html>bad gateway</html>"), "exchange error: robinhood: order for BTC-USD outcome unknown"),
        (Reply(504, "<html>timeout</html>"), "exchange error: robinhood: order for BTC-USD outcome unknown"),
        (Reply(close=True), "exchange error: robinhood: order for BTC-USD outcome unknown"),
        (Reply(201, '{"id":"late"}', delay=TIMEOUT + 0.5 * SLOWDOWN),
         "exchange error: robinhood: order for BTC-USD outcome unknown (the request may have reached the venue; "
         "check it before retrying): request timed out"),
    ],
)
def test_submission_failures(venue, reply, text):
    e = robinhood(venue)
    venue.servers.script(ORDERS, reply)
    full = error_text(RuntimeError, lambda: e.submit_order(req("BTC-USD", size=1.0, price=10.0)))
    got = venue_text(full)
    assert got == text if not text.endswith("outcome unknown") else got.startswith(text)
    assert len(venue.requests("POST")) == 1  # never retried
    assert_placement_fate(e, full)


@pytest.mark.parametrize("form", QUOTE_FORMS)
@pytest.mark.parametrize("status", ECHO_STATUSES)
def test_credentials_echoed_by_the_venue_are_masked(venue, db, capfd, status, form):
    e = robinhood(venue, db_path=db)
    assert_echoed_credentials_masked(venue.servers, ORDERS, lambda: e.submit_order(req("BTC-USD", size=1.0, price=10.0)),
                                     [TOKEN], db, lambda: capfd.readouterr().out, status=status, form=form, engine=e)


@pytest.mark.parametrize(
    "filled, query, text",
    [
        ("0.5", None, "exchange error: robinhood: order {} was canceled but not replaced: 0.5 of it had filled "
                      "(reported by the next fill poll)"),
        ("0", Reply(503, "<html>busy</html>"),
         "exchange error: robinhood: order {} was canceled but not replaced (its filled quantity is unknown): "
         "robinhood order query failed (503 Service Unavailable): <html>busy</html>"),
        ("0", Reply(200, '{"state":"canceled","filled_quantity":"n/a"}'),
         "exchange error: robinhood: order {} was canceled but not replaced (its filled quantity is unknown): "
         "robinhood order query: no readable filled quantity"),
    ],
)
def test_amend_never_replaces_an_order_whose_fill_is_unknown_or_partial(venue, filled, query, text):
    e = robinhood(venue)
    oid = e.submit_order(req("BTC-USD", size=2.0, price=100.0))
    if filled != "0":
        venue.fill(oid, quantity=float(filled))
    if query:
        venue.servers.script(f"{ORDERS}{oid}/", query)
    assert error_text(RuntimeError, lambda: e.amend_order(oid, new_price=101.0)).startswith(text.format(oid))
    assert venue.orders[oid]["state"] == "canceled"
    assert len(venue.requests("POST")) == 2  # the order and its cancel; nothing resubmitted
    assert e.open_orders() == []
    assert e.poll_fills() == (1 if filled != "0" else 0)


@pytest.mark.parametrize(
    "filled, cancel, query, state",
    [
        # The venue confirms the cancel request (200, plain text) but the
        # order is still working when it is read back.
        (None, "text", None, "open"),
        (0.5, "text", None, "partially_filled"),
        # Canceled at the venue, but the read-back names no state.
        (None, None, Reply(200, '{"filled_quantity":"0"}'), "unknown"),
    ],
)
def test_amend_replaces_only_an_order_the_venue_reports_canceled(venue, filled, cancel, query, state):
    e = robinhood(venue)
    oid = e.submit_order(req("BTC-USD", size=2.0, price=100.0))
    if filled:
        venue.fill(oid, quantity=filled)
    if cancel:
        venue.servers.script(f"{ORDERS}{oid}/cancel/", Reply(200, f"Cancel request has been submitted for order {oid}"))
    if query:
        venue.servers.script(f"{ORDERS}{oid}/", query)
    text = error_text(RuntimeError, lambda: e.amend_order(oid, new_price=101.0))
    assert text.startswith(f"exchange error: robinhood: order {oid} was not replaced: its cancel was requested but "
                           f"the venue reports its state as {state}")
    assert len(venue.requests("POST")) == 2  # the order and its cancel: no second order
    assert len(venue.orders) == 1


@pytest.mark.parametrize("price, text", [
    (0.000012345, "validation error: robinhood: price 0.000012345 would be sent as 0.00001234"),
    (1e-9, "validation error: robinhood: price 0.000000001 rounds to 0"),
])
def test_an_amend_to_a_refused_price_keeps_the_order_working(venue, price, text):
    e = robinhood(venue)
    oid = e.submit_order(req("BTC-USD", size=1.0, price=100.0))
    assert error_text(ValueError, lambda: e.amend_order(oid, new_price=price)).startswith(text)
    assert len(venue.requests("POST")) == 1  # no cancel was sent
    assert venue.orders[oid]["state"] == "open"
    assert [o.id for o in e.open_orders()] == [oid]


def test_cancels_must_be_confirmed_and_failed_ones_stay_tracked(venue):
    e = robinhood(venue)
    a, b, c = (e.submit_order(req(m, size=1.0, price=10.0)) for m in ("BTC-USD", "BTC-USD", "ETH-USD"))
    venue.servers.script(f"{ORDERS}{b}/cancel/", Reply(404, '{"detail":"Not found."}'))
    venue.servers.script(f"{ORDERS}{c}/cancel/", Reply(200, '{"id":"%s","state":"filled"}' % c))
    assert error_text(RuntimeError, lambda: e.cancel_order(b)) == \
        'exchange error: robinhood cancel failed (404 Not Found): {"detail":"Not found."}'
    # An answer naming the order filled closes it so (its fill is still
    # booked by the polls: it stays tracked).
    assert e.cancel_order(c) is None
    assert {o.id for o in e.open_orders()} == {a, b}
    assert e.cancel_market("BTC-USD") == 1  # a; b stays tracked and open
    assert {o.id for o in e.open_orders()} == {b}
    restore(venue)
    assert e.cancel_market("BTC-USD") == 1  # b is canceled now
    assert [r["path"] for r in venue.requests("POST")][-1] == f"{ORDERS}{b}/cancel/"
    assert e.cancel_market("BTC-USD") == 0


def test_cancel_all_cancels_every_listed_order_and_keeps_failures(venue):
    e = robinhood(venue)
    mine = e.submit_order(req("BTC-USD", size=1.0, price=10.0))
    other = venue.add_order("DOGE-USD")["id"]  # placed outside the engine: listed and canceled too
    stuck = venue.add_order("ETH-USD")["id"]
    venue.add_order("SOL-USD", state="filled")
    # Ids that must not reach a URL path are refused without a request.
    for bad in ("", "../x", "a b", "a?b", "\u00e9t\u00e9"):
        venue.add_order("BAD-USD", id=bad)
    venue.page_size = 3  # three pages
    venue.servers.script(f"{ORDERS}{stuck}/cancel/", Reply(500, "<html>oops</html>"))
    assert e.cancel_all() == 2
    assert venue.orders[mine]["state"] == venue.orders[other]["state"] == "canceled"
    assert venue.orders[stuck]["state"] == "open"
    gets = [r for r in venue.requests("GET")]
    assert [dict(r["query"]).get("cursor") for r in gets] == [None, "3", "6"]
    assert all(dict(r["query"])["status"] == "open" for r in gets)
    cancels = {r["path"] for r in venue.requests("POST") if r["path"].endswith("/cancel/")}
    assert cancels == {f"{ORDERS}{i}/cancel/" for i in (mine, other, stuck)}
    assert [o.id for o in e.open_orders()] == []


@pytest.mark.parametrize("reply", [Reply(500, "<html>oops</html>"), Reply(404, "no"), Reply(close=True)])
def test_cancel_all_fails_when_the_listing_cannot_be_had(venue, reply, capfd):
    e = robinhood(venue)
    oid = e.submit_order(req("BTC-USD", size=1.0, price=10.0))
    venue.servers.script(ORDERS, reply)
    assert e.cancel_all() == 0
    assert "error=exchange error: robinhood cancel-all list failed" in plain(capfd.readouterr().out)
    assert venue.requests("POST")[-1]["path"] == ORDERS  # no cancel was sent
    assert [o.id for o in e.open_orders()] == [oid]


@pytest.mark.parametrize("broken", ["<html>maintenance</html>", '{"detail":"no results"}', "partial"])
def test_cancel_all_with_an_unreadable_listing_still_cancels_tracked_orders(venue, broken, capfd):
    e = robinhood(venue)
    mine = e.submit_order(req("BTC-USD", size=1.0, price=10.0))
    listed = venue.add_order("ETH-USD")["id"]
    if broken == "partial":  # the first page reads, the second fails
        first = {"next": venue.servers.url(ORDERS + "?status=open&cursor=1"), "results": [venue.public(venue.orders[listed])]}
        venue.servers.script(ORDERS, Reply(200, json.dumps(first)), Reply(502, "<html>bad gateway</html>"))
    else:
        venue.servers.script(ORDERS, Reply(200, broken))
    assert e.cancel_all() == (2 if broken == "partial" else 1)
    assert venue.orders[mine]["state"] == "canceled"
    assert "robinhood: cancel-all list incomplete, canceling tracked orders too" in capfd.readouterr().out


def test_fill_watermark_follows_execution_time(venue):
    now = time.time()
    old = venue.add_order("BTC-USD", quantity="2", price="100", created=now - 86400)
    venue.fill(old["id"], ts=now - 3600)  # filled before the client existed: history
    late = venue.add_order("ETH-USD", quantity="1", price="2000", created=now - 86400)
    e = robinhood(venue)
    built = time.time()
    assert e.poll_fills() == 0
    # The listing starts 305 s before the client was made (in whole seconds):
    # the clock allowance and room for a venue clock behind ours.
    assert now - 306 <= parse_iso(dict(venue.requests("GET")[0]["query"])["updated_at_start"]) <= built - 304
    venue.fill(late["id"])  # created a day ago, filled now: found
    assert e.poll_fills() == 1
    [f] = e.recent_fills()
    assert (f.fill_id, f.order_id, f.market_id, f.side, f.order_side, f.size, f.price, f.fee, f.exchange) == \
        (late["id"], late["id"], "ETH-USD", Side.Long, BUY, 1.0, 2000.0, 0.0, "robinhood")
    assert f.timestamp == pytest.approx(time.time(), abs=5)
    assert e.poll_fills() == 0  # listed again within the overlap window: not counted twice
    # A time stamp far ahead of our clock does not hide the fills after it.
    ahead, after = (e.submit_order(req("ETH-USD", size=1.0, price=2000.0)) for _ in range(2))
    venue.fill(ahead, ts=now + 10 * 365 * 86400)
    assert e.poll_fills() == 1
    venue.fill(after)
    assert e.poll_fills() == 1


def test_an_execution_time_past_the_year_9999_is_no_time_and_loses_no_later_fill(venue):
    # Booked with no time (as one that cannot be read), as on every venue.
    e = robinhood(venue)
    past, after = (e.submit_order(req("ETH-USD", size=1.0, price=2000.0)) for _ in range(2))
    venue.fill(past)["updated_at"] = "10000-01-01T00:00:00Z"
    assert e.poll_fills() == 1
    assert [f.timestamp for f in e.recent_fills()] == [0.0]
    venue.fill(after)
    assert e.poll_fills() == 1
    assert sum(p.size for p in e.positions()) == 2.0


def test_fill_fields_and_skipped_fills(venue, capfd):
    e = robinhood(venue)
    now = time.time()
    t = iso(now)
    rows = [
        {"id": "o1", "symbol": "BTC-USD", "side": "SELL", "filled_quantity": "0.5", "filled_avg_price": 30000,
         "created_at": t},
        {"id": "o1", "symbol": "BTC-USD", "side": "sell", "filled_quantity": "0.5", "filled_avg_price": 30000,
         "created_at": t},  # the same order twice: one fill
        {"symbol": "ETH-USD", "side": "Buy", "filled_quantity": 2, "filled_avg_price": "1500.5",
         "updated_at": t.replace("Z", "+00:00")},  # no id: a key from its content
        {"id": "o3", "symbol": "ETH-USD", "side": "b", "filled_quantity": 1, "filled_avg_price": 1, "created_at": t},
        {"id": "o4", "symbol": "ETH-USD", "filled_quantity": 1, "filled_avg_price": 1, "created_at": t},
        {"id": "o5", "symbol": "ETH-USD", "side": "buy", "filled_quantity": "0", "filled_avg_price": 1,
         "created_at": t},
        {"id": "o6", "symbol": "ETH-USD", "side": "buy", "filled_quantity": "nan", "filled_avg_price": 1,
         "created_at": t},
        {"id": "o7", "symbol": "ETH-USD", "side": "buy", "filled_quantity": 1, "filled_avg_price": " 1",
         "created_at": t},
    ]
    reply = Reply(200, json.dumps({"next": None, "results": rows}))
    venue.servers.script(ORDERS, reply, Reply(200, '{"next":null,"results":[]}'))
    assert e.poll_fills() == 2
    got = {f.fill_id: f for f in e.recent_fills()}
    [made] = [k for k in got if k.startswith("robinhood_fill_")]
    assert (got["o1"].order_side, got["o1"].size, got["o1"].price) == (SELL, 0.5, 30000.0)
    assert (got[made].order_side, got[made].size, got[made].price, got[made].order_id) == (BUY, 2.0, 1500.5, "")
    assert got[made].timestamp == pytest.approx(now, abs=1)
    out = plain(capfd.readouterr().out)
    assert out.count("robinhood: skipping fill without a readable side") == 2
    assert out.count("robinhood: skipping fill with non-finite or non-positive price or size") == 3
    venue.servers.script(ORDERS, reply, Reply(200, '{"next":null,"results":[]}'))
    assert e.poll_fills() == 0  # the id-less order listed again keeps its key


@pytest.mark.parametrize(
    "listing, state",
    [
        ("filled", "partially_filled"),
        ("canceled", "partially_filled"),
        ("canceled", "open"),
        ("filled", 7),
    ],
)
def test_fill_poll_books_only_orders_in_the_listed_state(venue, listing, state):
    # A listing that returns a still-working order despite its filter: the
    # order is not booked, and is booked once it is finished.
    e = robinhood(venue)
    row = {"id": "o1", "symbol": "BTC-USD", "side": "buy", "filled_quantity": "0.5", "filled_avg_price": "100",
           "updated_at": iso(time.time())}
    empty = Reply(200, '{"next":null,"results":[]}')

    def listings(state):
        page = Reply(200, json.dumps({"next": None, "results": [{**row, "state": state}]}))
        return (page, empty) if listing == "filled" else (empty, page)

    venue.servers.script(ORDERS, *listings(state))
    assert e.poll_fills() == 0
    venue.servers.script(ORDERS, *listings(listing))
    assert e.poll_fills() == 1
    assert positions(e) == {"BTC-USD": (0.5, 100.0)}


@pytest.mark.parametrize("restarted", [False, True], ids=["live", "after_restart"])
def test_an_order_the_venue_canceled_after_a_part_fill_ends_canceled(venue, db, restarted):
    """The venue canceled the order after part of it filled (live, or while
    no engine ran): the fill poll books the part and closes the order
    canceled, journalled with the venue's answer, so that no cancel is sent
    for it and no later run takes it back."""
    e = robinhood(venue, db_path=db)
    oid = e.submit_order(req("ETH-USD", size=2.0, price=3000.0, side=Side.Long))
    if restarted:
        venue.servers.clear()  # the run ends without reaching the venue; its order stays
        del e
        gc.collect()
        restore(venue)
        e = robinhood(venue, db_path=db)
        e.recover_state()
        assert [o.id for o in e.open_orders()] == [oid]
    venue.fill(oid, quantity=0.5, price=2999.0)
    venue.orders[oid]["state"] = "canceled"
    assert e.poll_fills() == 1
    assert positions(e) == {"ETH-USD": (0.5, 2999.0)}
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    assert rows(db, "SELECT status, filled_size, status_reason FROM order_events WHERE order_id = ? ORDER BY id DESC "
                    "LIMIT 1", oid) == [("canceled", 0.5, f"closed at the venue: robinhood reports order {oid} "
                                                          "canceled after 0.5 filled")]
    posts = len(venue.requests("POST"))
    del e
    gc.collect()
    assert len(venue.requests("POST")) == posts  # the shutdown sent no cancel
    again = robinhood(venue, db_path=db)
    again.recover_state()
    assert again.open_orders() == [] and again.poll_fills() == 0


def test_fills_are_read_across_pages_and_a_broken_walk_resumes(venue, capfd):
    e = robinhood(venue)
    ids = [e.submit_order(req("BTC-USD", size=1.0, price=10.0 + i)) for i in range(5)]
    for i in ids:
        venue.fill(i)
    venue.page_size = 2
    first = {"next": venue.servers.url(ORDERS + "?status=filled&cursor=2"),
             "results": [venue.public(venue.orders[i]) for i in ids[-1:-3:-1]]}
    venue.servers.script(ORDERS, Reply(200, json.dumps(first)), Reply(503, "<html>busy</html>"))
    assert e.poll_fills() == 2  # what the first page held
    assert "robinhood: fill polling error" in capfd.readouterr().out
    restore(venue)
    assert e.poll_fills() == 3  # the rest, every page read again
    assert e.poll_fills() == 0
    assert e.open_orders() == []
    assert positions(e)["BTC-USD"][0] == 5.0


@pytest.mark.parametrize("reply", [Reply(401, "{}"), Reply(429, "slow"), Reply(500, "oops"), Reply(200, "<html>"),
                                   Reply(200, '{"results":{}}'), Reply(close=True)])
def test_failed_fill_polls_are_warned_and_book_nothing(venue, reply, capfd):
    e = robinhood(venue)
    oid = e.submit_order(req("BTC-USD", size=1.0, price=10.0))
    venue.fill(oid)
    venue.servers.script(ORDERS, reply)
    assert e.poll_fills() == 0
    assert "robinhood: fill polling error" in capfd.readouterr().out
    restore(venue)
    assert e.poll_fills() == 1  # found on the next good poll


def test_holdings_are_positions_under_the_traded_symbol(venue):
    e = robinhood(venue)
    venue.holdings = [
        {"asset_code": "BTC", "total_quantity": "0.5", "average_cost": 30000},
        {"asset_code": "ETH", "total_quantity": 2, "average_cost": "1500.25"},
        {"asset_code": "DOGE", "total_quantity": "0"},
        {"asset_code": "SOL", "total_quantity": 0, "average_cost": 1},
        {"asset_code": "ADA", "total_quantity": "0.0"},
        {"asset_code": "XRP", "total_quantity": 7},
        {"total_quantity": "0"},  # nothing held: read, whatever its asset
    ]
    venue.page_size = 3
    assert e.sync_positions() == 3
    assert positions(e) == {"BTC-USD": (0.5, 30000.0), "ETH-USD": (2.0, 1500.25), "XRP-USD": (7.0, 0.0)}
    # (sync_positions reads the fills too, after the positions)
    assert [dict(r["query"]).get("cursor") for r in venue.requests("GET") if r["path"] == HOLDINGS] == [None, "3", "6"]


@pytest.mark.parametrize(
    "replies, text",
    [
        ([Reply(401, "{}")], "exchange error: robinhood: position fetch failed (401 Unauthorized): {}"),
        ([Reply(500, "<html>x</html>")], "exchange error: robinhood: position fetch failed (500 Internal Server"),
        ([Reply(200, "<html>")], "exchange error: robinhood: position parse error: "),
        ([Reply(200, '{"detail":"x"}')], "exchange error: robinhood: position reply has no list of holdings"),
        ([Reply(200, '{"next":"https://tls.test/api/v1/crypto/trading/holdings/?cursor=2","results":'
                     '[{"asset_code":"BTC","total_quantity":1}]}'), Reply(502, "bad")],
         "exchange error: robinhood: position fetch failed (502 Bad Gateway): bad"),
        ([Reply(200, '{"next":"https://tls.test/x?cursor=a b","results":[{"asset_code":"BTC",'
                     '"total_quantity":1}]}')], "exchange error: robinhood: position fetch incomplete"),
        ([Reply(close=True)], "exchange error: robinhood: position fetch failed: "),
        # A holding not read whole fails the fetch.
        ([Reply(200, '{"results":[{"asset_code":"BTC","total_quantity":1},{"asset_code":"ADA","total_quantity":" 1"}]}')],
         'exchange error: robinhood: position listing not read whole: an entry\'s total_quantity cannot be read: '
         '{"asset_code":"ADA","total_quantity":" 1"}'),
        ([Reply(200, '{"results":[{"asset_code":"BTC","total_quantity":1},{"total_quantity":3}]}')],
         "exchange error: robinhood: position listing not read whole: an entry's asset_code cannot be read: "),
    ],
)
def test_position_fetch_failures_are_errors(venue, replies, text):
    e = robinhood(venue)
    venue.servers.script(HOLDINGS, *replies)
    assert error_text(RuntimeError, lambda: e.sync_positions()).startswith(text)
    assert e.positions() == []


def test_credentials_reach_only_the_authorization_header(venue, servers, capfd):
    e = Engine(exchange_type="robinhood", api_url=venue.url, risk_config=WIDE)  # no token: sent as "Bearer "
    text = error_text(RuntimeError, lambda: e.submit_order(req("BTC-USD", size=1.0, price=10.0)))
    assert text.startswith("exchange error: robinhood: forbidden (401) \u2014 check API key: ")
    assert venue.requests()[0]["headers"]["Authorization"] == "Bearer"  # the server strips the trailing blank
    del e
    gc.collect()  # its shutdown's cancel-all is refused too
    venue.bad_auth = 0
    n = len(venue.requests())

    bad = Engine(exchange_type="robinhood", exchange_key="tok\r\nX-Evil: 1", api_url=venue.url, risk_config=WIDE)
    text = error_text(RuntimeError, lambda: bad.submit_order(req("BTC-USD", size=1.0, price=10.0)))
    assert text == "exchange error: robinhood: exchange_key (the bearer token) holds characters not allowed in a header"
    assert bad.poll_fills() == 0 and len(venue.requests()) == n
    assert "X-Evil" not in capfd.readouterr().out

    good = robinhood(venue)
    venue.servers.script(ORDERS, Reply(500, "<html>down</html>"))
    venue.servers.script(HOLDINGS, Reply(401, "{}"))
    texts = [error_text(RuntimeError, lambda: good.submit_order(req("BTC-USD", size=1.0, price=10.0))),
             error_text(RuntimeError, lambda: good.sync_positions()), repr(good)]
    assert good.poll_fills() == 0
    assert not any(TOKEN in t for t in texts) and TOKEN not in capfd.readouterr().out


@pytest.mark.parametrize("url", ["http://tls.test/api/v1", "https://user:pw@tls.test/api/v1", "tls.test"])
def test_base_urls_must_be_https_without_userinfo(url):
    for build in (lambda: Engine(exchange_type="robinhood", exchange_key=TOKEN, api_url=url),
                  lambda: Engine().add_exchange("robinhood", exchange_key=TOKEN, api_url=url)):
        text = error_text(RuntimeError, build)
        assert text == "exchange error: robinhood: api_url must be an https URL without user name or password"


def test_default_url_and_a_secondary_venue_under_a_trailing_slash(venue, servers):
    testkit.route("trading.robinhood.com", servers.https_port)
    e = Engine(exchange_type="robinhood", exchange_key=TOKEN, risk_config=WIDE)
    assert e.submit_order(req("BTC-USD", size=1.0, price=10.0))
    assert venue.requests("POST")[0]["path"] == ORDERS

    e = Engine(risk_config=WIDE)
    assert e.add_exchange("robinhood", exchange_key=TOKEN, api_url=servers.url("/other/")) == "robinhood"
    assert sorted(e.exchange_names()) == ["paper", "robinhood"]
    servers.handle("/other/", lambda r: Reply(201, '{"id":"o1"}'))
    assert e.submit_order(req("BTC-USD", size=1.0, price=10.0), exchange="robinhood") == "o1"
    [r] = [r for r in servers.requests if r["path"].startswith("/other")]
    assert r["path"] == "/other//crypto/trading/orders/"
    assert error_text(ValueError, lambda: e.add_exchange("robinhood", exchange_key=TOKEN, api_url=venue.url)) == \
        "robinhood exchange already registered"


def test_a_self_signed_server_is_refused_without_the_test_ca(venue, servers):
    with without_the_test_ca(servers, SCALE):
        e = robinhood(venue)
        text = error_text(RuntimeError, lambda: e.submit_order(req("BTC-USD", size=1.0, price=10.0)))
        assert "certificate verify failed" in text and "outcome unknown" not in text
        assert venue.requests() == []
        # Released now, at this file's time scale: its shutdown's cancels (refused like the
        # placement) give up within the scaled bound, not the full 10 s of a later release.
        del e
        gc.collect()
