"""The Kalshi venue against a loopback Kalshi API that checks every
request's RSA-PSS signature with `cryptography` (tests/servers/kalshi.py).

End to end from Python: the engine submits, cancels, amends, polls fills
into positions and recovers from its journal. Around it: the order body
and its refusals, rate-limit retries (waits shortened through the test
seam), failures that leave the outcome unknown, cancels that must be
confirmed, the newest-first fill walk, positions, and key handling.
"""

import gc
import json
import re
import sqlite3
import time

import _quorvel_testkit as testkit
import pytest

import datetime

from _quorvel import Engine, Fill, OrderType, RiskConfig, Side, TimeInForce
from helpers import BUY, SELL, ECHO_STATUSES, positions_lag, QUOTE_FORMS, assert_echoed_credentials_masked, assert_placement_fate, error_text, no_status, req, without_the_test_ca
from servers.kalshi import KEY_ID, PEM_PKCS1, PEM_PKCS8, PREFIX, KalshiVenue, iso
from servers.loopback import Reply

pytestmark = pytest.mark.usefixtures("release_engines")

ORDERS = PREFIX + "/portfolio/orders"
FILLS = PREFIX + "/portfolio/fills"
POSITIONS = PREFIX + "/portfolio/positions"
# Retry waits of 50 ms to 400 ms; request time-outs of 1.5 s.
SCALE = 0.05

# The reason of a placement whose outcome is unknown, after "<venue>: order for <market> ".
UNKNOWN = "outcome unknown (the request may have reached the venue; check it before retrying): "


@pytest.fixture
def venue(servers):
    testkit.time_scale(SCALE)
    v = KalshiVenue(servers)
    yield v
    testkit.time_scale(1.0)
    assert v.bad_signatures == 0


# Wide risk limits and no duplicate window: the venue's own checks are tested.
WIDE = RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e6, max_order_size=1e4, dedup_window_ms=0,
                  price_min=0.001, price_max=5.0)


def kalshi(venue, **kw):
    return Engine(**{**venue.engine_kwargs(), "risk_config": WIDE, **kw})


def positions(engine):
    return {(p.market_id, p.side): (p.size, p.avg_entry_price) for p in engine.positions()}


def test_engine_trades_end_to_end_and_recovers_from_the_journal(venue, db):
    e = kalshi(venue, db_path=db)
    oid = e.submit_order(req("MKT-1", size=3.0, price=0.55))
    [post] = venue.requests("POST")
    # Last, the engine's own id of the order (a UUID) as its client order id.
    coid = json.loads(post["body"])["client_order_id"]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", coid)
    assert post["body"] == (b'{"ticker":"MKT-1","action":"buy","side":"yes","count":3,'
                            b'"time_in_force":"good_till_canceled","yes_price_dollars":"0.5500",'
                            b'"client_order_id":"' + coid.encode() + b'"}')
    assert [v for k, v in post["header_list"] if k.lower() == "content-type"] == ["application/json"]

    # Amend = confirmed cancel, then a new order at the new price.
    new = e.amend_order(oid, new_price=0.6)
    assert new != oid and venue.orders[oid]["status"] == "canceled"
    assert venue.orders[new]["client_order_id"] not in ("", coid)
    assert venue.orders[new]["body"]["yes_price_dollars"] == "0.6000"

    # A partial fill reaches the positions and leaves the order tracked.
    venue.fill(new, 1)
    assert e.poll_fills() == 1
    assert positions(e) == {("MKT-1", Side.Yes): (1.0, pytest.approx(0.6))}
    assert e.poll_fills() == 0  # the re-listed fill is not counted again
    assert e.cancel_all() == 1
    assert venue.orders[new]["status"] == "canceled"

    # A No order filled whole, then a fresh engine recovers the book.
    no = e.submit_order(req("MKT-2", size=2.0, price=0.3, side=Side.No))
    assert venue.orders[no]["body"]["no_price_dollars"] == "0.3000"
    venue.fill(no, 2)
    assert e.poll_fills() == 1
    want = positions(e)
    del e
    again = kalshi(venue, db_path=db)
    again.recover_state()
    assert positions(again) == want
    assert again.poll_fills() == 0  # history of the account is not booked anew


# A broken listing: ten contracts, or one too many, on a two-contract
# order; a fill of exactly its size is booked.
@pytest.mark.parametrize("count, booked", [(10, False), (3, False), (2, True)])
def test_a_fill_larger_than_its_order_is_refused(venue, capfd, count, booked):
    e = kalshi(venue)
    oid = e.submit_order(req("MKT-1", size=2.0, price=0.5))
    venue.fill(oid, count)
    assert e.poll_fills() == int(booked)
    assert [p.size for p in e.positions()] == ([2.0] if booked else [])
    assert ("rejecting fill larger than its order" in capfd.readouterr().out) != booked


def test_a_fill_time_past_a_doubles_range_is_no_time_and_loses_no_later_fill(venue):
    # 10**309 reads as an infinity: the fill is booked with no time (as one
    # whose time text names no instant), and the fills after it are read.
    e = kalshi(venue)
    oid = e.submit_order(req("MKT-1", size=5.0, price=0.5))
    venue.fill(oid, 1, created_time=10**309)
    assert e.poll_fills() == 1
    assert [f.timestamp for f in e.recent_fills()] == [0.0]
    venue.fill(oid, 2)
    assert e.poll_fills() == 1
    assert positions(e) == {("MKT-1", Side.Yes): (3.0, pytest.approx(0.5))}


def test_amend_after_an_unpolled_partial_fill_replaces_only_the_rest(venue):
    e = kalshi(venue)
    oid = e.submit_order(req("MKT-1", size=5.0, price=0.5))
    venue.fill(oid, 2)  # filled at the venue, not polled yet
    new = e.amend_order(oid, new_price=0.6)
    assert venue.orders[new]["body"]["count"] == 3
    assert positions(e) == {("MKT-1", Side.Yes): (2.0, pytest.approx(0.5))}
    assert [(o.id, o.size) for o in e.open_orders()] == [(new, 3.0)]
    assert e.poll_fills() == 0  # the fill the amend found is not booked twice


@pytest.mark.parametrize(
    "kw, body",
    [
        ({"size": 1.0, "price": 0.01}, {"count": 1, "yes_price_dollars": "0.0100"}),
        ({"size": 7.0, "price": 0.99}, {"count": 7, "yes_price_dollars": "0.9900"}),
        ({"size": 0.1 * 30, "price": 0.5}, {"count": 3}),  # float noise of a whole number
        ({"size": 4.0, "price": 0.4, "side": Side.Long, "time_in_force": TimeInForce.FAK},
         {"side": "yes", "time_in_force": "immediate_or_cancel"}),
        ({"size": 1.0, "price": 0.4, "order_side": SELL, "time_in_force": TimeInForce.FOK},
         {"action": "sell", "time_in_force": "fill_or_kill"}),
    ],
)
def test_order_bodies(venue, kw, body):
    e = kalshi(venue)
    oid = e.submit_order(req("MKT-1", **kw))
    sent = venue.orders[oid]["body"]
    assert {k: sent.get(k) for k in body} == body


def test_market_orders_are_fill_or_kill_without_a_price(venue):
    e = kalshi(venue)
    e.submit_order(req("MKT-1", size=2.0, price=0.5, order_type=OrderType.Market))
    [post] = venue.requests("POST")
    assert json.loads(post["body"]) == {"ticker": "MKT-1", "action": "buy", "side": "yes", "count": 2,
                                        "time_in_force": "fill_or_kill",
                                        "client_order_id": json.loads(post["body"])["client_order_id"]}


@pytest.mark.parametrize(
    "kw, exc, text",
    [
        ({"price": 0.0099}, RuntimeError, "exchange error: invalid price for Kalshi: 0.0099"),
        ({"price": 0.991}, RuntimeError, "exchange error: invalid price for Kalshi: 0.991"),
        ({"size": 0.3}, ValueError, "validation error: kalshi: order size 0.3 is not a whole number of contracts"),
        ({"size": 0.999}, ValueError, "validation error: kalshi: order size 0.999 is not a whole number"),
        ({"size": 7.5}, ValueError, "validation error: kalshi: order size 7.5 is not a whole number of contracts "
                                    "(Kalshi takes whole contracts of at least 1); nothing was sent"),
        ({"size": 2.99}, ValueError, "validation error: kalshi: order size 2.99 is not a whole number"),
        ({"time_in_force": TimeInForce.GTD}, ValueError, "validation error: kalshi: GTD time-in-force is not"),
        ({"time_in_force": TimeInForce.Day, "order_type": OrderType.Market}, ValueError,
         "validation error: kalshi: Day time-in-force is not supported"),
        ({"price": 0.55555}, ValueError, "validation error: kalshi: price 0.55555 has more than 4 decimal places"),
    ],
)
def test_refused_orders_send_nothing(venue, kw, exc, text):
    e = kalshi(venue)
    args = {"size": 1.0, "price": 0.5, **kw}
    assert error_text(exc, lambda: e.submit_order(req("MKT-1", **args))).startswith(text)
    assert venue.requests() == []
    assert e.status().open_orders == 0


def test_an_amendment_to_a_fractional_size_is_refused_before_its_cancel(venue, db):
    """The engine's order is the order Kalshi holds: 7 contracts filled
    whole end it, and an amendment to 7.5 is refused with the original
    left resting."""
    e = kalshi(venue, db_path=db)
    oid = e.submit_order(req("MKT-1", size=7.0, price=0.5))
    text = error_text(ValueError, lambda: e.amend_order(oid, new_size=7.5))
    assert text.startswith("validation error: kalshi: order size 7.5 is not a whole number of contracts")
    assert venue.orders[oid]["status"] == "resting" and venue.requests("DELETE") == []
    venue.fill(oid, 7)
    assert e.poll_fills() == 1
    assert e.open_orders() == [] and e.db_open_order_ids() == []


def left_unknown(venue, db, tmp_path):
    """A journal left by a run whose placement's answer carried no id (the
    order rests at the venue), as a process killed then leaves it; answers
    the journal's path and the order's client id and venue id."""
    first = kalshi(venue, db_path=db)
    venue.hide_ids = True
    error_text(RuntimeError, lambda: first.submit_order(req("MKT-1", size=2.0)))
    venue.hide_ids = False
    [cid] = [o.id for o in first.open_orders()]
    [vid] = list(venue.orders)
    copy = str(tmp_path / "left.db")
    src, dst = sqlite3.connect(db), sqlite3.connect(copy)
    src.backup(dst)
    src.close()
    dst.close()
    return copy, cid, vid, first


def lookup_fails(venue, db, tmp_path):
    journal, cid, _, first = left_unknown(venue, db, tmp_path)
    venue.servers.intercept(lambda r: r["method"] == "GET" and ("ticker", "MKT-1") in r["query"],
                            Reply(503, "busy"), times=1)
    kalshi(venue, db_path=journal).recover_state()
    return cid, first


def lookup_finds_nothing(venue, db, tmp_path):
    journal, cid, vid, first = left_unknown(venue, db, tmp_path)
    del venue.orders[vid]
    kalshi(venue, db_path=journal).recover_state()
    return cid, first


def cancel_all_answered(status):
    def run(venue, db, tmp_path):
        e = kalshi(venue)
        oid = e.submit_order(req("MKT-1", size=1.0))
        venue.servers.script(f"{ORDERS}/{oid}", Reply(status, "busy"))
        assert e.cancel_all() == 0
        return oid, e
    return run


def amend_whose_cancel_is_answered_503(venue, db, tmp_path):
    e = kalshi(venue)
    oid = e.submit_order(req("MKT-1", size=1.0))
    venue.servers.script(f"{ORDERS}/{oid}", Reply(503, "busy"))
    return oid, error_text(RuntimeError, lambda: e.amend_order(oid, new_price=0.6))


@pytest.mark.parametrize("run, said, not_said", [
    (lookup_fails, "look-up of an order of unknown outcome by its client id failed; it stays open", "not found"),
    (lookup_finds_nothing, "order of unknown outcome not found at the venue by its client id", "failed"),
    (cancel_all_answered(503), "cancel-all: order cancel failed (no answer or a passing refusal: the order may "
                               "still be live)", "filled"),
    (cancel_all_answered(404), "cancel-all: order cancel failed (refused: the order may already be filled or "
                               "closed)", "live"),
    (amend_whose_cancel_is_answered_503, "exchange error: amend_order: the cancel of order {} failed, so nothing "
                                         "was replaced: kalshi cancel failed (503 Service Unavailable): busy",
     "filled"),
], ids=["look-up failed", "look-up found nothing", "cancel 503", "cancel 404", "amendment's cancel 503"])
def test_texts_say_what_happened(venue, db, tmp_path, capfd, run, said, not_said):
    """Each line or error about an order says what happened to it, naming it."""
    capfd.readouterr()
    oid, answer = run(venue, db, tmp_path)
    if isinstance(answer, str):
        text = answer
    else:
        gc.collect()
        [text] = [ln for ln in re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out).splitlines()
                  if said.split(" (")[0] in ln and oid in ln]
    assert said.format(oid) in text and not_said not in text.replace(said.format(oid), "")


def test_rate_limits_are_retried_then_reported(venue, capfd):
    e = kalshi(venue)
    venue.servers.script(ORDERS, Reply(429, "slow down"), Reply(429, "slow down"),
                         Reply(201, '{"order":{"order_id":"abc"}}'))
    assert e.submit_order(req("MKT-1", size=1.0)) == "abc"
    log = capfd.readouterr().out
    assert "attempt=1 backoff_ms=1000" in log.replace("\x1b[3m", "").replace("\x1b[0m", "").replace("\x1b[2m", "")
    timestamps = [r["headers"]["KALSHI-ACCESS-SIGNATURE"] for r in venue.requests("POST")]
    assert len(timestamps) == 3 and len(set(timestamps)) == 3  # each attempt signed afresh

    venue.servers.clear()
    venue.servers.handle(PREFIX + "/", venue._handle)
    venue.servers.script(ORDERS, Reply(429, "<html>\x1b[31mbusy\n</html>" + "x" * 600))
    text = error_text(RuntimeError, lambda: e.submit_order(req("MKT-1", size=1.0)))
    assert text.startswith("exchange error: kalshi order rejected (429 Too Many Requests): <html>\\u001b[31mbusy\\n")
    assert len(text) < 600 and len(venue.requests("POST")) == 5


@pytest.mark.parametrize(
    "reply, text",
    [
        (Reply(503, "<html>down</html>"), "exchange error: kalshi order rejected (503 Service Unavailable): <html>"),
        (Reply(504, "<html>timeout</html>"),
         "exchange error: kalshi: order for market MKT-1 outcome unknown (the request may have reached the venue; "
         "check it before retrying): HTTP 504 Gateway Timeout"),
        (Reply(201, '{"order":{"order_id":""}}'),
         "exchange error: kalshi: order for market MKT-1 " + UNKNOWN
         + 'response missing order id: {"order":{"order_id":""}}'),
        (Reply(200, "<html>ok</html>"), "exchange error: kalshi: order for market MKT-1 outcome unknown"),
        (Reply(close=True), "exchange error: kalshi: order for market MKT-1 outcome unknown"),
        # A status line without an HTTP status is a broken reply, as one cut short is.
        *((Reply(raw=no_status(code)), "exchange error: kalshi: order for market MKT-1 " + UNKNOWN + "response failed: "
           + said) for code, said in [(b"000", "bad status code 000"), (b"099", "bad status code 099"),
                                      (b"600", "bad status code 600"), (b"1000", "bad status"), (b"20", "bad status")]),
        (Reply(201, '{"order":{"order_id":"late"}}', delay=2.5),
         "exchange error: kalshi: order for market MKT-1 outcome unknown (the request may have reached the venue; "
         "check it before retrying): request timed out"),
    ],
)
def test_submission_failures(venue, reply, text):
    e = kalshi(venue)
    venue.servers.script(ORDERS, reply)
    got = error_text(RuntimeError, lambda: e.submit_order(req("MKT-1", size=1.0)))
    assert got.startswith(text)
    assert len(venue.requests("POST")) == 1  # never retried
    assert_placement_fate(e, got)


@pytest.mark.parametrize("form", QUOTE_FORMS)
@pytest.mark.parametrize("status", ECHO_STATUSES)
def test_credentials_echoed_by_the_venue_are_masked(venue, db, capfd, status, form):
    e = kalshi(venue, db_path=db)
    assert_echoed_credentials_masked(venue.servers, ORDERS, lambda: e.submit_order(req("MKT-1", size=1.0)), [KEY_ID],
                                     db, lambda: capfd.readouterr().out, status=status, form=form, engine=e)


def test_cancels_must_be_confirmed_and_failed_ones_stay_tracked(venue):
    e = kalshi(venue)
    a, b, c = (e.submit_order(req(m, size=1.0)) for m in ("MKT-1", "MKT-1", "MKT-2"))
    venue.servers.script(f"{ORDERS}/{b}", Reply(404, "not found"))
    venue.servers.script(f"{ORDERS}/{c}", Reply(200, '{"order":{"status":"executed"}}'))
    assert error_text(RuntimeError, lambda: e.cancel_order(b)) == \
        "exchange error: kalshi cancel failed (404 Not Found): not found"
    # An answer naming the order executed closes it as filled; it stays
    # tracked for its fills.
    assert e.cancel_order(c) is None
    assert e.cancel_all() == 1  # only `a`; b stays tracked and open
    assert {o.id for o in e.open_orders()} == {b}
    venue.fill(c, 1)
    assert e.poll_fills() == 1
    assert [(p.market_id, p.size) for p in e.positions()] == [("MKT-2", 1.0)]
    venue.servers.clear()
    venue.servers.handle(PREFIX + "/", venue._handle)
    assert e.cancel_market("MKT-1") == 1  # b is canceled now
    assert [r["path"] for r in venue.requests("DELETE")] == [f"{ORDERS}/{b}"]


def test_fill_walk_pages_newest_first_until_a_reported_fill(venue):
    e = kalshi(venue)
    oid = e.submit_order(req("MKT-1", size=100.0, price=0.5))
    venue.page_size = 2
    now = time.time()
    venue.fill(oid, 1, ts=now - 3600)  # before the client existed: history
    for i in range(5):
        venue.fill(oid, 1, ts=now + i)
    assert e.poll_fills() == 5  # three pages of two
    assert [dict(r["query"]).get("cursor") for r in venue.requests("GET")] == [None, "2", "4"]

    # One new fill: the walk stops at the first page, which holds reported fills.
    venue.fill(oid, 2, price=0.45, ts=now + 10)
    n = len(venue.requests("GET"))
    assert e.poll_fills() == 1
    assert len(venue.requests("GET")) == n + 1
    assert positions(e)[("MKT-1", Side.Yes)][0] == 7.0
    assert e.cancel_order(oid) is None  # partly filled orders stay tracked


def test_fill_fields_and_skipped_fills(venue, capfd):
    e = kalshi(venue)
    oid = e.submit_order(req("MKT-1", size=50.0, price=0.5))
    now = time.time()
    no_id = {"fill_id": None, "order_id": oid, "ticker": "MKT-1", "side": "yes", "action": "buy",
             "count_fp": "2.00", "count": 1, "yes_price": 56, "fee": 7, "is_taker": True,
             "created_time": iso(now).replace("Z", "+00:00")}
    venue.fills = [
        dict(no_id),
        {"fill_id": "f-no", "order_id": oid, "ticker": "MKT-1", "side": "NO", "action": "SELL", "count": 3,
         "no_price_dollars": "0.4400", "fee_cost": "0.0700", "created_time": now + 1},
        {"fill_id": "f-bad", "order_id": oid, "ticker": "MKT-1", "count": 0, "yes_price_dollars": "0.5",
         "created_time": now},
    ]
    venue.page_size = 10
    e.poll_fills()
    got = {f.fill_id: f for f in e.recent_fills()}
    [made] = [k for k in got if k.startswith("kalshi_fill_")]
    a, b = got[made], got["f-no"]
    assert (a.size, a.price, a.fee, a.is_maker, a.side, a.order_side) == (2.0, 0.56, 0.07, False, Side.Yes, BUY)
    assert a.timestamp == pytest.approx(now, abs=1e-3)
    assert (b.size, b.price, b.fee, b.is_maker, b.side, b.order_side) == (3.0, 0.44, 0.07, False, Side.No, SELL)
    assert "f-bad" not in got and "skipping fill" in capfd.readouterr().out
    venue.fills.insert(0, dict(no_id))  # the id-less fill listed again keeps its key
    assert e.poll_fills() == 0


UTC = datetime.timezone.utc


@pytest.mark.parametrize(
    "write, delta",
    [
        (lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ"), 0.0),
        (lambda t: t.strftime("%Y-%m-%dT%H:%M:%S.5Z"), 0.5),
        (lambda t: t.strftime("%Y-%m-%dT%H:%M:%S+00:00"), 0.0),
        (lambda t: (t + datetime.timedelta(hours=2)).strftime("%Y-%m-%dT%H:%M:%S+02:00"), 0.0),
        (lambda t: (t - datetime.timedelta(hours=5)).strftime("%Y-%m-%dT%H:%M:%S.25-0500"), 0.25),
        (lambda t: "%d" % t.timestamp(), 0.0),
        (lambda t: t.strftime("%Y-02-30T%H:%M:%SZ"), None),
        (lambda t: t.strftime("%Y-%m-%d %H:%M:%S"), None),
        (lambda t: t.strftime("%Y-%m-%dT%H:%M:%S+2"), None),
    ],
)
def test_fill_time_stamps(venue, write, delta):
    e = kalshi(venue)
    base = datetime.datetime.fromtimestamp(int(time.time()), UTC)
    venue.fills = [{"fill_id": "f1", "ticker": "MKT-1", "count": 1, "yes_price_dollars": "0.5",
                    "created_time": write(base)}]
    assert e.poll_fills() == 1
    [f] = e.recent_fills()
    assert f.timestamp == (0.0 if delta is None else base.timestamp() + delta)  # unreadable: 0


@pytest.mark.parametrize("reply", [Reply(500, "oops"), Reply(200, "<html>"), Reply(close=True)])
def test_failed_fill_polls_are_warned_and_book_nothing(venue, reply, capfd):
    e = kalshi(venue)
    oid = e.submit_order(req("MKT-1", size=5.0))
    venue.fill(oid, 5)
    venue.servers.script(FILLS, reply)
    assert e.poll_fills() == 0
    assert "kalshi: fill polling error" in capfd.readouterr().out
    venue.servers.clear()
    venue.servers.handle(PREFIX + "/", venue._handle)
    assert e.poll_fills() == 1  # found on the next good poll


@pytest.mark.parametrize("stamp", [1e308, 253402300801, "1e308"])
def test_a_fill_time_past_the_year_9999_is_no_time_and_loses_no_later_fill(venue, stamp):
    # Taken as it is, such a time would move the watermark past every later
    # fill: the fill is booked with no time, and the later ones are read.
    e = kalshi(venue)
    oid = e.submit_order(req("MKT-1", size=5.0))
    venue.fill(oid, 1, created_time=stamp)
    assert e.poll_fills() == 1
    assert [f.timestamp for f in e.recent_fills()] == [0.0]
    venue.fill(oid, 2)
    assert e.poll_fills() == 1
    assert positions(e) == {("MKT-1", Side.Yes): (3.0, pytest.approx(0.5))}
    assert 0 < int(dict(venue.requests("GET")[-1]["query"])["min_ts"]) <= time.time()


def test_a_walk_broken_after_a_partial_page_keeps_what_it_read(venue, capfd):
    e = kalshi(venue)
    oid = e.submit_order(req("MKT-1", size=10.0))
    for _ in range(3):
        venue.fill(oid, 1)
    first = json.dumps({"fills": venue.fills[:1], "cursor": "1"})
    venue.page_size = 1
    venue.servers.script(FILLS, Reply(200, first), Reply(502, "<html>bad gateway</html>"))
    assert e.poll_fills() == 1
    assert "kalshi: fill polling error" in capfd.readouterr().out
    venue.servers.clear()
    venue.servers.handle(PREFIX + "/", venue._handle)
    assert e.poll_fills() == 2  # the rest, found from the newest page again
    assert e.poll_fills() == 0


def test_positions_are_paged_and_failures_are_errors(venue):
    e = kalshi(venue)
    venue.positions = [
        {"ticker": "MKT-A", "position": 10, "total_traded_dollars": "5.5000", "realized_pnl_dollars": "1.2000",
         "market_exposure_dollars": "6.0000"},
        {"ticker": "MKT-B", "position_fp": "-3.00", "position": 9, "total_traded_dollars": "1.2"},
        {"ticker": "MKT-C", "position_fp": "0.00", "position": 0},
        {"ticker": "", "position": 0},
    ]
    assert e.sync_positions() == 2
    assert positions(e) == {("MKT-A", Side.Yes): (10.0, pytest.approx(0.55)),
                            ("MKT-B", Side.No): (3.0, pytest.approx(0.4))}
    assert [dict(r["query"]).get("cursor") for r in venue.servers.requests_to(POSITIONS)] == [None, "2"]
    # A later page without its list (the cursor promised more) is as incomplete as a failed page.
    first_page = Reply(200, json.dumps({"market_positions": venue.positions[:1], "cursor": "1"}))
    # An entry not read whole fails the fetch: each holding field it lists must read.
    unreadable = [{"ticker": "MKT-A", "position": 10}, {"ticker": "", "position": 4},
                  {"ticker": "MKT-B", "position_fp": "NaN", "position": 9},
                  {"ticker": "MKT-B", "position_fp": "0.00", "position": "many"}]
    for replies in ((Reply(503, "down"),), (Reply(200, "not json"),), (first_page, Reply(200, "{}")),
                    *((Reply(200, json.dumps({"market_positions": [unreadable[0], bad]})),) for bad in unreadable[1:])):
        venue.servers.script(POSITIONS, *replies)
        with pytest.raises(RuntimeError, match="kalshi: position"):
            e.sync_positions()
    assert positions(e) == {("MKT-A", Side.Yes): (10.0, pytest.approx(0.55)),
                            ("MKT-B", Side.No): (3.0, pytest.approx(0.4))}


def held_at_venue(venue, ticker="MKT-1"):
    """The venue's position in `ticker` as its fills make it (yes contracts bought)."""
    n = sum(f["count"] for f in venue.fills if f["ticker"] == ticker)
    venue.positions = [{"ticker": ticker, "position": n, "total_traded_dollars": "%.4f" % (n * 0.5)}]
    return n


# When the venue's position counts a fill the engine has not booked:
# "before" the sync begins; "during" its read of the positions (the fill is
# made just before the venue answers), at its first read only or at every
# one ("keeps coming"); "elsewhere": just after the venue's answer, booked
# at once by another thread (the engine's process_fill). "keeps coming
# after": at every read a fill is made just after the venue's answer (the
# read of the fills lists it, the next read of the positions counts it), so
# the last answer lacks a fill the engine booked.
@pytest.mark.parametrize("when", ["before", "during", "keeps coming", "keeps coming after", "elsewhere"])
def test_a_sync_and_the_polls_after_it_count_each_fill_once(venue, capfd, clock_shift, when):
    """The engine's position equals the venue's after sync_positions() and a
    poll, whichever brings a fill first, however the fill and the venue's
    position read cross; a holding fills kept changing while the positions
    were read keeps what the engine booked, with a WARN."""
    e = kalshi(venue)
    oid = e.submit_order(req("MKT-1", size=100.0))
    venue.fill(oid, 5)
    assert e.poll_fills() == 1
    clock_shift(mono=positions_lag("kalshi") + 1.0)  # that fill booked long enough ago
    if when == "before":
        venue.fill(oid, 10)
    held_at_venue(venue)
    reads = []

    def positions_read(record):
        reads.append(record)
        if when == "during" and len(reads) == 1 or when == "keeps coming" and len(reads) <= 10:
            venue.fill(oid, 2)
            held_at_venue(venue)
        if when == "keeps coming after":
            held_at_venue(venue)
        reply = venue._handle(record)
        if when == "keeps coming after" and len(reads) <= 10:
            venue.fill(oid, 2)
        if when == "elsewhere" and len(reads) == 1:
            f = venue.fill(oid, 3)
            held_at_venue(venue)
            e.process_fill(Fill(f["fill_id"], oid, "MKT-1", Side.Yes, BUY, 0.5, 3.0, exchange="kalshi"))
        return reply

    venue.servers.script(POSITIONS, positions_read)
    assert e.sync_positions() == 1
    e.poll_fills()
    [p] = e.positions()
    assert p.size == held_at_venue(venue) and len({f.fill_id for f in e.recent_fills()}) == len(venue.fills)
    changing = "positions kept as booked: fills came in while the venue's positions were read"
    assert (changing in capfd.readouterr().out) == when.startswith("keeps coming")
    e.cancel_order(oid)


def test_a_sync_whose_fill_read_fails_replaces_nothing_and_says_so(venue):
    """Without a whole read of the fills after the positions, a fill they
    count could be booked again later: nothing is replaced, an error says
    so, and the next sync once the fills read again takes the venue's."""
    e = kalshi(venue)
    oid = e.submit_order(req("MKT-1", size=10.0))
    venue.fill(oid, 5)
    assert e.poll_fills() == 1
    venue.fill(oid, 2)
    held_at_venue(venue)
    venue.servers.script(FILLS, Reply(503, "down"))
    assert "could not be read whole" in error_text(RuntimeError, e.sync_positions)
    assert [p.size for p in e.positions()] == [5.0]
    venue.servers.clear()
    venue.servers.handle(PREFIX + "/", venue._handle)
    assert e.sync_positions() == 1 and e.poll_fills() == 0
    assert [p.size for p in e.positions()] == [7.0]
    e.cancel_order(oid)


@pytest.mark.parametrize(
    "password, warned, text",
    [
        (PEM_PKCS1, False, None),
        ("-----BEGIN PRIVATE KEY-----\nMHcCAQEEI\n-----END PRIVATE KEY-----\n", True,
         "kalshi: RSA private key required."),
        ("hunter2", False, "kalshi: RSA private key required."),
        ("-----BEGIN CERTIFICATE-----\nMHcCAQEEI\n-----END CERTIFICATE-----\n", False,
         "kalshi: RSA private key required."),
    ],
    ids=["pkcs1", "broken-pkcs8", "password", "certificate"],
)
def test_key_forms(venue, capfd, password, warned, text):
    e = kalshi(venue, password=password)
    out = capfd.readouterr().out
    assert ("kalshi: failed to parse private_key as PEM, RSA auth disabled" in out) == warned
    assert "MHcCAQEEI" not in out and "hunter2" not in out
    if text is None:
        e.submit_order(req("MKT-1", size=1.0))
    else:
        assert text in error_text(RuntimeError, lambda: e.submit_order(req("MKT-1", size=1.0)))
        assert venue.requests() == []
        assert e.poll_fills() == 0 and e.sync_positions() == 0


def test_encrypted_and_ec_keys_are_refused_without_prompting(venue, capfd):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from servers.kalshi import _KEY

    encrypted = _KEY.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                   serialization.BestAvailableEncryption(b"pw")).decode()
    ec_pem = ec.generate_private_key(ec.SECP256R1()).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).decode()
    for pem in (encrypted, ec_pem):
        e = kalshi(venue, password=pem)
        assert "kalshi: failed to parse private_key as PEM, RSA auth disabled" in capfd.readouterr().out
        assert "RSA private key required" in error_text(RuntimeError, lambda: e.submit_order(req("MKT-1", size=1.0)))


def test_missing_key_id_is_reported_first(venue):
    e = Engine(exchange_type="kalshi", api_url=venue.url)
    assert error_text(RuntimeError, lambda: e.submit_order(req("MKT-1", size=1.0))) == \
        "exchange error: kalshi: api_key (key_id) required for authenticated requests"


def test_a_key_id_that_cannot_go_into_a_header_is_refused_by_its_parameter_name(venue, servers):
    e = kalshi(venue, exchange_key=KEY_ID + "\r\nX-Injected: 1")
    assert error_text(RuntimeError, lambda: e.submit_order(req("MKT-1", size=1.0))) == \
        "exchange error: kalshi: exchange_key (the API key's id) holds characters not allowed in a header"
    assert servers.requests == []


@pytest.mark.parametrize("url", ["http://tls.test/trade-api/v2", "https://user:pw@tls.test/trade-api/v2"])
def test_base_urls_must_be_https_without_userinfo(url):
    text = error_text(RuntimeError, lambda: Engine(exchange_type="kalshi", exchange_key=KEY_ID, password=PEM_PKCS8,
                                                     api_url=url))
    assert text == "exchange error: kalshi: api_url must be an https URL without user name or password"
    assert "pw" not in text


def test_secondary_venue_and_signed_path_under_another_root(venue, servers):
    e = Engine()
    assert e.add_exchange("kalshi", exchange_key=KEY_ID, password=PEM_PKCS8,
                          api_url=servers.url("/other/")) == "kalshi"
    servers.handle("/other/", lambda r: Reply(201, '{"order":{"order_id":"o1"}}'))
    assert e.submit_order(req("MKT-1", size=1.0), exchange="kalshi") == "o1"
    [r] = [r for r in servers.requests if r["path"].startswith("/other")]
    assert r["path"] == "/other//portfolio/orders"
    r = dict(r, path=ORDERS)  # the signed path is the API path, whatever the root
    from servers.kalshi import verify
    assert verify(r)


def test_a_self_signed_server_is_refused_without_the_test_ca(venue, servers):
    with without_the_test_ca(servers, SCALE):
        e = kalshi(venue)
        text = error_text(RuntimeError, lambda: e.submit_order(req("MKT-1", size=1.0)))
        assert "certificate verify failed" in text and "outcome unknown" not in text
        assert venue.requests() == []
