"""The Polymarket venue end to end against the loopback CLOB server: signed
orders recovered to the wallet address by coincurve, HMAC headers checked
with Python's hmac, scripted failures (rate limits, gateway errors, HTML
bodies, lost replies, partial pages), cancellation, fills into positions,
the venue's positions and account queries, and TLS trust."""

import base64
import gc
import json
import re
import time

import coincurve
import pytest

import _quorvel_testkit as testkit
from _quorvel import Engine, OrderRequest, OrderSide, OrderStatus, OrderType, Side, TimeInForce
from servers import clob, loopback
from servers.loopback import Reply
from helpers import ECHO_STATUSES, QUOTE_FORMS, assert_echoed_credentials_masked, assert_placement_fate, error_text, rows, venue_text

pytestmark = pytest.mark.usefixtures("release_engines")

KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
ADDRESS = clob.address_of_public(coincurve.PrivateKey(bytes.fromhex(KEY)).public_key)
SECRET = base64.urlsafe_b64encode(bytes(range(32))).decode()
API_KEY = "key/1-\u00e9\U0001f600"  # free text, beyond ASCII too
PASSPHRASE = "pass/1-\u00fc\U0001f600-phrase"
TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
ACCEPTED = Reply(200, json.dumps({"success": True, "orderID": "0xorder1"}))


@pytest.fixture
def venue(servers):
    testkit.time_scale(0.001)
    testkit.route("data-api.polymarket.com", servers.https_port)
    yield servers
    testkit.time_scale(1.0)
    # Every order any test posted is signed by the wallet (under one of the
    # two exchange domains).
    for r in servers.requests_to("/order"):
        if r["method"] == "POST":
            o = clob.body(r)["order"]
            assert ADDRESS in (clob.recover_signer(o, False), clob.recover_signer(o, True)), o


def make_engine(**kw):
    args = dict(exchange_type="polymarket", exchange_key=API_KEY, exchange_secret=SECRET,
                exchange_passphrase=PASSPHRASE, private_key=KEY, clob_url="https://tls.test")
    args.update(kw)
    return Engine(**args)


def order(size=10.0, price=0.55, side=OrderSide.Buy, **kw):
    return OrderRequest(TOKEN, Side.Yes, side, size, price, **kw)


def check_l2(r, with_key=True):
    clob.check_l2(r, SECRET, API_KEY, PASSPHRASE, ADDRESS if with_key else None)


@pytest.mark.parametrize("neg_risk,side,maker_amount,taker_amount", [
    (False, OrderSide.Buy, "5500000", "10000000"),
    (True, OrderSide.Sell, "10000000", "5500000"),
])
def test_signed_order_is_recovered_to_the_wallet(venue, neg_risk, side, maker_amount, taker_amount):
    venue.script("/order", ACCEPTED)
    e = make_engine()
    assert e.submit_order(order(side=side, neg_risk=neg_risk, post_only=False)) == "0xorder1"
    (r,) = venue.requests_to("/order")
    check_l2(r)
    sent = clob.body(r)
    assert list(sent) == ["order", "owner", "orderType", "postOnly"]
    assert sent["owner"] == API_KEY and sent["orderType"] == "GTC" and sent["postOnly"] is False
    o = sent["order"]
    assert (o["makerAmount"], o["takerAmount"], o["tokenId"]) == (maker_amount, taker_amount, TOKEN)
    assert o["maker"] == o["signer"] == ADDRESS and o["salt"] < 2**63
    assert clob.recover_signer(o, neg_risk) == ADDRESS
    assert clob.recover_signer(o, not neg_risk) != ADDRESS  # the domain matters


def test_transient_statuses_are_retried_with_the_same_signed_order(venue):
    venue.script("/order", Reply(429, "slow down"), Reply(503, "busy"), ACCEPTED)
    e = make_engine()
    assert e.submit_order(order()) == "0xorder1"
    sent = venue.requests_to("/order")
    assert len(sent) == 3 and len({r["body"] for r in sent}) == 1
    for r in sent:
        check_l2(r)


@pytest.mark.parametrize("gateway", [502, 504])
@pytest.mark.parametrize("then", [Reply(400, json.dumps({"error": "not enough balance"})), ACCEPTED])
def test_a_placement_a_gateway_answered_is_never_sent_again(venue, gateway, then):
    """A gateway's 502/504 may come after the venue took the order: the
    placement is of unknown outcome, and no second attempt may turn it into
    a rejection or a second order."""
    venue.script("/order", Reply(gateway, "gateway"), then)
    e = make_engine()
    text = error_text(RuntimeError, lambda: e.submit_order(order()))
    assert len(venue.requests_to("/order")) == 1
    assert re.search(rf"outcome unknown .*: HTTP {gateway} ", text), text
    assert_placement_fate(e, text)


@pytest.mark.parametrize("reply,message", [
    (Reply(400, "bad\norder\x1b[31m"), r"polymarket order rejected \(400 Bad Request\): bad\\norder\\u001b\[31m$"),
    (Reply(502, "gateway"), r"polymarket: order for market \d+ outcome unknown .*: HTTP 502 Bad Gateway$"),
    (Reply(200, "<html>" + "x" * 600), r"outcome unknown .*possible phantom order.*: <html>x{494}$"),
    (Reply(200, json.dumps({"success": False, "errorMsg": "not enough balance"})),
     r"polymarket order rejected: not enough balance$"),
    (Reply(200, json.dumps({"success": True})),
     r"polymarket: order for market \d+ outcome unknown .*: response missing order id: \{\"success\":true\}$"),
    (Reply(close=True), r"polymarket: order for market \d+ outcome unknown"),
])
def test_order_failures_are_reported_and_refused_orders_are_closed(venue, reply, message):
    venue.script("/order", reply)
    e = make_engine()
    with pytest.raises(Exception) as info:
        e.submit_order(order())
    assert re.search(message, venue_text(str(info.value)))
    assert_placement_fate(e, str(info.value))


@pytest.mark.parametrize("reply,status", [
    (Reply(200, json.dumps({"success": True})), "new"),  # accepted without an order id
    (Reply(close=True), "new"),  # the request may have reached the venue
    (Reply(400, "bad order"), "rejected"),
])
def test_an_order_of_unknown_fate_stays_open_in_the_engine_and_the_journal(venue, db, reply, status):
    venue.script("/order", reply)
    e = make_engine(db_path=db)
    text = error_text(RuntimeError, lambda: e.submit_order(order()))
    ((oid, journalled, reason),) = rows(db, "SELECT order_id, status, status_reason FROM order_events")
    assert (journalled, reason) == (status, text)
    open_ids = [oid] if status == "new" else []
    assert [o.id for o in e.open_orders()] == open_ids and e.status().open_orders == len(open_ids)
    assert e.db_open_order_ids() == open_ids


@pytest.mark.parametrize("req,message", [
    (order(time_in_force=TimeInForce.Day), "Day is not supported"),
    (order(time_in_force=TimeInForce.GTD), "GTD is not supported"),
    (order(token_id=""), "token id is empty"),
    (OrderRequest("12a", Side.Yes, OrderSide.Buy, 10.0, 0.5), "non-digit character: a"),
    (order(size=1e-7, price=0.5), "rounds to zero"),
])
def test_orders_the_venue_cannot_carry_are_refused_before_sending(venue, req, message):
    e = make_engine()
    with pytest.raises(Exception, match=message):
        e.submit_order(req)
    assert venue.requests_to("/order") == []


@pytest.mark.parametrize("kw,message", [
    (dict(signature_type=3), r"polymarket: invalid signature_type 3\. Must be 0"),
    (dict(private_key="0x" + "a" * 63), "exchange error: polymarket: invalid private key: exchange error: "
                                        "invalid private key hex: Odd number of digits"),
    (dict(private_key="0X" + "b" * 64), "Invalid character at position 1$"),
    (dict(signature_type=1), "signature_type=1 requires a funder address"),
    (dict(funder="0x" + "ab" * 19), "funder address must be 20 bytes, got 19"),
    (dict(clob_url="http://tls.test"), "clob_url must be an https URL"),
    (dict(clob_url="https://user:pw@tls.test"), "clob_url must be an https URL"),
])
def test_construction_refusals(kw, message):
    with pytest.raises(RuntimeError, match=message) as info:
        make_engine(**kw)
    assert "b" * 8 not in str(info.value) and "pw" not in str(info.value)


def test_cancel_counts_only_confirmed_cancels(venue):
    venue.script("/order", ACCEPTED)
    e = make_engine()
    oid = e.submit_order(order())
    venue.script("/order", Reply(404, "order not found"))
    with pytest.raises(Exception, match=r"polymarket cancel rejected \(404 Not Found\): order not found"):
        e.cancel(oid)
    venue.script("/order", Reply(200, json.dumps({"canceled": [], "not_canceled": {oid: "order not found"}})))
    with pytest.raises(Exception, match="not canceled: order not found"):
        e.cancel(oid)
    assert [o.id for o in e.open_orders()] == [oid]
    venue.script("/order", Reply(200, json.dumps({"canceled": [oid], "not_canceled": {}})))
    e.cancel(oid)
    assert e.open_orders() == []
    # A reason that is the order's state closes it so, without a cancel.
    venue.script("/order", Reply(200, json.dumps({"success": True, "orderID": "0xorder2"})))
    matched = e.submit_order(order())
    venue.script("/order", Reply(200, json.dumps({"canceled": [], "not_canceled": {matched: "matched"}})))
    e.cancel(matched)
    assert e.open_orders() == []
    deletes = [r for r in venue.requests_to("/order") if r["method"] == "DELETE"]
    assert [clob.body(r) for r in deletes] == [{"orderID": oid}] * 3 + [{"orderID": matched}]
    for r in deletes:
        check_l2(r)


def trade_row(oid, size, tid="t1", **kw):
    row = {"id": tid, "taker_order_id": oid, "asset_id": TOKEN, "price": "0.55", "size": str(size),
           "side": "BUY", "match_time": str(int(time.time()) + 5), "trader_side": "TAKER"}
    row.update(kw)
    return row


def test_fills_become_positions_once_and_partial_pages_keep_what_arrived(venue):
    venue.script("/order", ACCEPTED)
    e = make_engine()
    oid = e.submit_order(order())
    page1 = {"data": [trade_row(oid, 4)], "next_cursor": "Mg=="}
    venue.script("/data/trades", Reply(200, json.dumps(page1)), Reply(500, "down"))
    assert e.poll_fills() == 1
    # The same trade listed again (and an id-less twin listed twice) is booked once.
    idless = trade_row(oid, 6, tid="", match_time=str(int(time.time()) + 6))
    venue.script("/data/trades", Reply(200, json.dumps({"data": [trade_row(oid, 4), idless, idless],
                                                        "next_cursor": "LTE="})))
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0
    (p,) = e.positions()
    assert (p.market_id, p.size) == (TOKEN, pytest.approx(10.0))
    for r in venue.requests_to("/data/trades"):
        check_l2(r)
        # History before start (less room for a venue clock behind ours) is not listed.
        assert int(dict(r["query"])["after"]) > time.time() - 420


@pytest.mark.parametrize("booked", [0, 1])
def test_a_failed_fill_poll_is_warned_as_on_every_venue_with_what_it_booked(venue, booked, capfd):
    """A failed first page, or a second after a first that listed one trade: the WARN other venues
    give, with what the poll booked before the failure."""
    venue.script("/order", ACCEPTED)
    e = make_engine()
    assert e.submit_order(order()) == "0xorder1"
    # Stamped now: a trade stamped when the tests were collected may be older than the placement's
    # look-back when this runs late, and would be taken for account history.
    pages = [trade_row("0xorder1", 4)] * booked
    listed = [Reply(200, json.dumps({"data": pages, "next_cursor": "Mg=="}))] if pages else []
    venue.script("/data/trades", *listed, Reply(500, "down"))
    capfd.readouterr()
    assert e.poll_fills() == booked
    log = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)
    [warned] = [ln for ln in log.splitlines() if "polymarket: fill polling error" in ln]
    assert "accumulated=%d" % booked in warned and "status 500" in warned
    assert "mid-pagination" not in log


@pytest.mark.parametrize("match_time", [1e308, "1e308", 253402300801])
def test_a_match_time_past_the_year_9999_is_no_time_and_loses_no_later_fill(venue, match_time):
    # Taken as it is, such a time would move the watermark past every later
    # fill: the trade is booked with no time, and the later ones are read.
    venue.script("/order", ACCEPTED)
    e = make_engine()
    oid = e.submit_order(order())
    bad = trade_row(oid, 4, match_time=match_time)
    venue.script("/data/trades", Reply(200, json.dumps({"data": [bad], "next_cursor": "LTE="})),
                 Reply(200, json.dumps({"data": [bad, trade_row(oid, 3, tid="t2")], "next_cursor": "LTE="})))
    assert e.poll_fills() == 1
    assert [f.timestamp for f in e.recent_fills()] == [0.0]
    assert e.poll_fills() == 1
    assert sum(p.size for p in e.positions()) == 7.0
    assert 0 < int(dict(venue.requests_to("/data/trades")[-1]["query"])["after"]) <= time.time()


# Match times that name no instant: not numbers in the JSON number grammar,
# or numbers past a double's range.
UNREADABLE_TIMES = ["inf", "nan", "1e309", "-1e309", "Infinity", "garbage"]


@pytest.mark.parametrize("match_time", UNREADABLE_TIMES)
def test_a_trade_whose_time_cannot_be_read_is_booked_once_with_its_time_unknown(venue, db, match_time):
    """A trade of a working order whose match time cannot be read is its
    fill all the same, stamped 0 (time unknown): never history, never moving
    where the next poll starts, booked once though listed again, and after a
    restart the next run books only the trade it has not (made while no
    engine ran)."""
    venue.script("/order", ACCEPTED)
    e = make_engine(db_path=db)
    oid = e.submit_order(order())
    first = trade_row(oid, 4, match_time=match_time)
    listing = Reply(200, json.dumps({"data": [first], "next_cursor": "LTE="}))
    venue.script("/data/trades", listing)
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0
    [f] = e.recent_fills()
    assert (f.order_id, f.size, f.timestamp) == (oid, 4.0, 0.0)
    [o] = e.open_orders()
    assert o.filled_size == pytest.approx(4.0)
    assert len({dict(r["query"])["after"] for r in venue.requests_to("/data/trades")}) == 1
    del e, o
    gc.collect()
    later = trade_row(oid, 6, tid="t2", match_time=match_time)
    venue.script("/data/trades", Reply(200, json.dumps({"data": [first, later], "next_cursor": "LTE="})))
    e = make_engine(db_path=db)
    e.recover_state()
    e.poll_fills()
    assert e.poll_fills() == 0
    assert e.open_orders() == []
    assert [(p.market_id, p.size) for p in e.positions()] == [(TOKEN, pytest.approx(10.0))]
    assert rows(db, "SELECT fill_id, size, timestamp FROM fills ORDER BY rowid") == [("t1", 4.0, 0.0), ("t2", 6.0, 0.0)]


# The trade listing with nothing in it: an amendment's or a position
# sync's read of the fills made since the last poll.
NO_TRADES = Reply(200, json.dumps({"data": [], "next_cursor": "LTE="}))


def test_positions_and_failed_position_fetches(venue):
    e = make_engine(funder="0x12" + "ab" * 19)
    venue.script("/data/trades", NO_TRADES)
    venue.script("/positions", Reply(200, json.dumps([
        {"asset": TOKEN, "size": "12.5", "avgPrice": 0.4, "outcome": "No"},
        {"asset": "x", "size": 0}, {"asset_id": "y", "size": 1, "outcome": ""}])))
    assert e.sync_positions() == 2
    assert sorted((p.market_id, p.side, p.size) for p in e.positions()) == [(TOKEN, Side.No, 12.5), ("y", Side.Yes, 1)]
    (r,) = venue.requests_to("/positions")
    assert r["query"] == [("user", "0x12" + "ab" * 19), ("sizeThreshold", "0")]
    # A failed fetch, or an entry not read whole, takes nothing away.
    for reply, text in [(Reply(503, "<html>busy</html>"), "position fetch failed (503 Service Unavailable)"),
                        (Reply(200, '[{"asset": 5, "asset_id": "y", "size": 1}]'), "an entry's asset cannot be read"),
                        (Reply(200, '[{"asset": "y", "size": "NaN"}]'), "an entry's size cannot be read"),
                        (Reply(200, '[{"asset": "y", "size": 1, "outcome": 1}]'), "an entry's outcome cannot be read")]:
        venue.script("/positions", reply)
        assert text in error_text(RuntimeError, e.sync_positions)
    assert len(e.positions()) == 2


@pytest.mark.parametrize("avg", ['"-1e309"', "1e400", '"1e309"'])
def test_a_synced_position_never_takes_a_non_finite_price(venue, avg):
    e = make_engine(funder="0x12" + "ab" * 19)
    body = '[{"asset": "%s", "size": "12.5", "avgPrice": %s, "cashPnl": -1e400, "outcome": "Yes"}]' % (TOKEN, avg)
    venue.script("/positions", Reply(200, body))
    venue.script("/data/trades", NO_TRADES)
    assert e.sync_positions() == 1
    (p,) = e.positions()
    assert (p.size, p.avg_entry_price, p.unrealized_pnl) == (12.5, 0.0, 0.0)
    s = e.status()
    assert (s.total_realized_pnl, s.total_unrealized_pnl) == (0.0, 0.0)


@pytest.mark.parametrize("reply,expected", [
    ({"balance": "1500000", "allowance": "0"}, (1.5, 0.0)),
    ({"balance": 2500000}, (2.5, 0.0)),
    ({"balance": "abc", "allowance": 1000000}, (0.0, 1.0)),
])
def test_balance_allowance(venue, reply, expected):
    venue.script("/balance-allowance", Reply(200, json.dumps(reply)))
    e = make_engine(signature_type=2, funder="0x" + "11" * 20)
    assert e.get_balance_allowance() == expected
    assert e.get_token_balance_allowance("123") == expected
    a, b = venue.requests_to("/balance-allowance")
    assert a["query"] == [("asset_type", "COLLATERAL"), ("signature_type", "2")]
    assert b["query"] == [("asset_type", "CONDITIONAL"), ("signature_type", "2"), ("token_id", "123")]
    check_l2(a)


@pytest.mark.parametrize("reply,expected", [
    ({"scoring": True}, True), ({"is_scoring": True}, True), ({"scoring": False, "is_scoring": True}, False),
    ({"scoring": None, "is_scoring": True}, True), ({"scoring": "true"}, False), ({}, False),
])
def test_order_scoring(venue, reply, expected):
    venue.script("/order-scoring", Reply(200, json.dumps(reply)))
    e = make_engine()
    assert e.check_order_scoring("a b/c") is expected
    (r,) = venue.requests_to("/order-scoring")
    assert r["query"] == [("order_id", "a b/c")]
    check_l2(r)


def test_query_failures_quote_status_and_body(venue):
    venue.script("/balance-allowance", Reply(401, "no auth"))
    e = make_engine()
    with pytest.raises(RuntimeError, match="balance allowance check failed: exchange error: polymarket: "
                                           r"balance-allowance HTTP 401 Unauthorized: no auth"):
        e.get_balance_allowance()
    with pytest.raises(ValueError, match="only supported for Polymarket"):
        Engine().get_balance_allowance()


def test_secondary_polymarket_venue(venue):
    venue.script("/order", ACCEPTED)
    e = Engine()
    assert e.add_exchange("polymarket", exchange_key=API_KEY, exchange_secret=SECRET, exchange_passphrase=PASSPHRASE,
                          private_key=KEY, clob_url="https://tls.test") == "polymarket"
    assert e.submit_order(order(), exchange="polymarket") == "0xorder1"
    assert clob.recover_signer(clob.body(venue.requests_to("/order")[0])["order"]) == ADDRESS


def test_a_server_without_the_trusted_authority_is_refused(venue):
    other = loopback.LoopbackServers()  # its own certificate authority, never trusted
    try:
        other.script("/balance-allowance", Reply(200, "{}"))
        testkit.route(loopback.SCRIPTED_HOST, other.https_port)
        e = make_engine(clob_url="https://" + loopback.SCRIPTED_HOST)
        with pytest.raises(RuntimeError, match="balance-allowance request failed"):
            e.get_balance_allowance()
        assert other.requests_to("/balance-allowance") == []
    finally:
        testkit.route(loopback.SCRIPTED_HOST, venue.https_port)
        other.close()


def accepted(oid):
    return Reply(200, json.dumps({"success": True, "orderID": oid}))


@pytest.mark.parametrize("makers,booked,left", [
    # Two of ours and another account's order share the trade.
    ([("o1", "3"), ("not-ours", "5"), ("o2", "2")], 5.0, []),
    # Only one of ours: still its own amount, never the whole trade's size.
    ([("o1", "2"), ("not-ours", "8")], 2.0, ["o1", "o2"]),
])
def test_maker_trade_is_split_by_each_of_our_orders_matched_amount(venue, makers, booked, left):
    venue.script("/order", accepted("o1"), accepted("o2"))
    e = make_engine()
    e.submit_order(order(size=3.0))
    e.submit_order(order(size=2.0))
    row = trade_row("", 10, tid="m1", trader_side="MAKER",
                    maker_orders=[{"order_id": o, "matched_amount": a} for o, a in makers])
    venue.script("/data/trades", Reply(200, json.dumps({"data": [row], "next_cursor": "LTE="})))
    assert e.poll_fills() == sum(o != "not-ours" for o, _ in makers)
    (p,) = e.positions()
    assert p.size == pytest.approx(booked)
    assert sorted(o.id for o in e.open_orders()) == left


LONG_KEY = "6f1c2a9e-0b4d-4c3e-9a51-2d7e8f30b1aa"  # long enough that texts mask a start of it too


@pytest.mark.parametrize("api_key,makers,booked", [
    # Our order from an earlier run beside another account's: only our own amount, under its id.
    ("key-1", [("old", "2", "key-1"), ("theirs", "8", "key-2")], [("old", 2.0)]),
    (LONG_KEY, [("theirs", "8", "key-2"), ("old", "2", LONG_KEY)], [("old", 2.0)]),
    (LONG_KEY, [("old", "2", LONG_KEY), ("older", "3", LONG_KEY), ("theirs", "5", "key-2")],
     [("old", 2.0), ("older", 3.0)]),
    # Owners named but none of them ours: nothing is ours (the mask's own text included).
    ("key-1", [("theirs", "8", "key-2"), ("more", "2", "key-3")], []),
    (LONG_KEY, [("theirs", "8", "***"), ("old", "2", LONG_KEY)], [("old", 2.0)]),
    # A listing that names no owner keeps the whole trade, under no order id.
    ("key-1", [("a", "2", None), ("b", "8", None)], [("", 10.0)]),
])
def test_maker_trade_of_an_untracked_order_is_booked_by_its_owner(venue, api_key, makers, booked):
    e = make_engine(exchange_key=api_key)  # tracks no order: ours were placed before a restart
    mos = [{"order_id": o, "matched_amount": a, **({"owner": w} if w else {})} for o, a, w in makers]
    row = trade_row("", 10, tid="m1", trader_side="MAKER", maker_orders=mos)
    venue.script("/data/trades", Reply(200, json.dumps({"data": [row], "next_cursor": "LTE="})))
    assert e.poll_fills() == len(booked)
    assert sorted((f.order_id, f.size) for f in e.recent_fills()) == booked
    assert sum(p.size for p in e.positions()) == pytest.approx(sum(s for _, s in booked))


@pytest.mark.parametrize("later", ["poll", "cancel", "restart"])
def test_a_maker_trade_that_names_no_owner_is_booked_once(venue, db, later):
    """Split first by our tracked orders (o1 filled whole, o2 in part), the
    trade is listed again once fewer or none of them are tracked: it is not
    booked a second time, in part or whole."""
    venue.script("/order", accepted("o1"), accepted("o2"))
    e = make_engine(db_path=db)
    e.submit_order(order(size=10.0))
    e.submit_order(order(size=20.0))
    mos = [{"order_id": o, "matched_amount": a} for o, a in (("o1", "10"), ("theirs", "2"), ("o2", "10"))]
    listing = Reply(200, json.dumps({"data": [trade_row("", 22, tid="m1", trader_side="MAKER", maker_orders=mos)],
                                     "next_cursor": "LTE="}))
    venue.script("/data/trades", listing)
    assert e.poll_fills() == 2
    assert sum(p.size for p in e.positions()) == pytest.approx(20.0)
    if later == "cancel":
        venue.script("/order", Reply(200, json.dumps({"canceled": ["o2"]})))
        e.cancel_order("o2")
    elif later == "restart":
        del e
        gc.collect()
        e = make_engine(db_path=db)
        e.recover_state()
    venue.script("/data/trades", listing)
    assert e.poll_fills() == 0
    assert sum(p.size for p in e.positions()) == pytest.approx(20.0)


def test_an_ownerless_maker_trade_whose_first_part_is_skipped_is_booked_once(venue):
    """The first listed part names no amount and is skipped: the part booked
    carries the whole trade's key, so a later split books nothing more."""
    venue.script("/order", accepted("o1"), accepted("o2"))
    e = make_engine()
    e.submit_order(order(size=10.0))
    e.submit_order(order(size=20.0))
    mos = [{"order_id": "o1"}, {"order_id": "o2", "matched_amount": "10"}]
    listing = Reply(200, json.dumps({"data": [trade_row("", 10, tid="m1", trader_side="MAKER", maker_orders=mos)],
                                     "next_cursor": "LTE="}))
    venue.script("/data/trades", listing)
    assert e.poll_fills() == 1
    venue.script("/order", Reply(200, json.dumps({"canceled": ["o1"]})))
    e.cancel_order("o1")
    venue.script("/data/trades", listing)
    assert e.poll_fills() == 0
    assert sum(p.size for p in e.positions()) == pytest.approx(10.0)


def test_a_trade_stamped_just_before_construction_is_booked(venue):
    """The venue stamps trades in whole seconds: an order that fills at once
    after the engine starts carries a match time up to a second before it
    (allowed, as on every venue, up to 5 s of clock difference)."""
    venue.script("/order", ACCEPTED)
    e = make_engine()
    oid = e.submit_order(order())
    venue.script("/data/trades", Reply(200, json.dumps({"data": [trade_row(oid, 4, match_time=str(int(time.time()) - 2))],
                                                        "next_cursor": "LTE="})))
    assert e.poll_fills() == 1
    assert [p.size for p in e.positions()] == [pytest.approx(4.0)]


@pytest.mark.parametrize("form", QUOTE_FORMS)
@pytest.mark.parametrize("status", ECHO_STATUSES)
def test_credentials_echoed_by_the_venue_are_masked(venue, db, capfd, status, form):
    """The L2 headers and the order's own signature in the body are the
    request's authentication values; the private key is never sent."""
    e = make_engine(db_path=db)
    sent = assert_echoed_credentials_masked(venue, "/order", lambda: e.submit_order(order()),
                                            [API_KEY, SECRET, PASSPHRASE, KEY], db, lambda: capfd.readouterr().out,
                                            status=status, form=form, engine=e)
    signature = clob.body(venue.requests_to("/order")[-1])["order"]["signature"]
    assert {signature, signature[2:]} <= set(sent)


def test_amend_resubmits_only_after_a_confirmed_cancel(venue):
    venue.script("/order", accepted("o1"))
    venue.script("/data/trades", NO_TRADES)
    e = make_engine()
    e.submit_order(order())
    venue.script("/order", Reply(404, "order not found"))
    with pytest.raises(Exception, match="cancel rejected"):
        e.amend_order("o1", new_price=0.6)
    assert [r["method"] for r in venue.requests_to("/order")] == ["POST", "DELETE"]
    venue.script("/order", Reply(200, json.dumps({"canceled": ["o1"]})), accepted("o2"))
    assert e.amend_order("o1", new_price=0.65) == "o2"
    last = clob.body(venue.requests_to("/order")[-1])["order"]
    assert last["makerAmount"] == "6500000" and clob.recover_signer(last) == ADDRESS


def test_an_amend_whose_replacement_may_stand_keeps_it_open(venue, db):
    """The original is canceled; the replacement's request may have reached
    the venue: the engine keeps it, under an id of its own, as New."""
    venue.script("/order", accepted("o1"))
    venue.script("/data/trades", NO_TRADES)
    e = make_engine(db_path=db)
    e.submit_order(order())
    venue.script("/order", Reply(200, json.dumps({"canceled": ["o1"]})), Reply(close=True))
    text = error_text(RuntimeError, lambda: e.amend_order("o1", new_price=0.65))
    assert "outcome unknown" in text
    (o,) = e.open_orders()
    assert (o.status, o.status_reason, o.price, o.size) == (OrderStatus.New, text, 0.65, 10.0)
    assert rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ?", o.id) == [("new", text)]
    assert rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = 'o1' ORDER BY id DESC LIMIT 1") \
        == [("canceled", "amend_failed")]


def test_fills_survive_in_the_journal_and_a_fresh_engine_recovers_them(venue, tmp_path):
    db = str(tmp_path / "poly.db")
    venue.script("/order", ACCEPTED)
    e = make_engine(db_path=db)
    oid = e.submit_order(order())
    # Recovery replays the fills stamped after the shutdown snapshot, and a
    # fill is stamped with the venue's match time: the trade happens in the
    # next second, and the engine is dropped once that second has passed.
    matched = int(time.time()) + 1
    venue.script("/data/trades", Reply(200, json.dumps({"data": [trade_row(oid, 4, match_time=str(matched))],
                                                        "next_cursor": "LTE="})))
    assert e.poll_fills() == 1
    want = [(p.market_id, p.side, p.size, p.avg_entry_price) for p in e.positions()]
    assert want == [(TOKEN, Side.Yes, pytest.approx(4.0), pytest.approx(0.55))]
    time.sleep(max(0.0, matched + 0.05 - time.time()))
    del e
    again = make_engine(db_path=db)
    again.recover_state()
    assert [(p.market_id, p.side, p.size, p.avg_entry_price) for p in again.positions()] == want
