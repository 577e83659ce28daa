"""The Hyperliquid venue against a loopback Hyperliquid API that re-encodes
every signed action with the `msgpack` package and recovers its EIP-712
signer with coincurve and a plain-Python Keccak-256
(tests/servers/hyperliquid.py).

End to end from Python: the engine submits, cancels, amends, polls fills
into positions and recovers from its journal. Around it: the order wire
and its refusals, the MessagePack bytes compared with `msgpack`, scripted
failures (rate limits, gateway errors, HTML bodies, lost replies,
time-outs), cancels that must be confirmed, metadata, fills, positions,
vaults, testnet, and TLS trust.
"""

import json
import re
import threading
import time

import msgpack
import pytest

import _quorvel_testkit as testkit
from _quorvel import Engine, Fill, OrderType, RiskConfig, Side, TimeInForce
from helpers import BUY, SELL, ECHO_STATUSES, QUOTE_FORMS, assert_echoed_credentials_masked, assert_placement_fate, SLOWDOWN, error_text, req, without_the_test_ca
from servers.hyperliquid import MAINNET_HOST, TESTNET_HOST, HyperliquidVenue, address_of_key, agent_digest
from servers.loopback import Reply

pytestmark = pytest.mark.usefixtures("release_engines")

KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
ADDRESS = address_of_key(KEY)
VAULT = "0x" + "5a" * 20
# Request time-outs of 0.5 s (10 s scaled), stretched for slow builds.
SCALE = 0.05 * SLOWDOWN
# Wide risk limits and no duplicate window: the venue's own checks are tested.
WIDE = RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e9, max_order_size=1e6, dedup_window_ms=0,
                  price_min=1e-9, price_max=1e6, rate_limit_sustained=1000, rate_limit_burst=1000)


@pytest.fixture
def venue(servers):
    testkit.time_scale(SCALE)
    v = HyperliquidVenue(servers, KEY)
    yield v
    testkit.time_scale(1.0)
    assert v.bad_signatures == 0 and v.stale_nonces == 0


def hl(venue, **kw):
    args = dict(exchange_type="hyperliquid", private_key=KEY, api_url=venue.url, risk_config=WIDE)
    args.update(kw)
    return Engine(**args)


def positions(engine):
    return {(p.market_id, p.side): (p.size, p.avg_entry_price) for p in engine.positions()}


def wire(venue, n=-1):
    (w,) = venue.actions("order")[n]["orders"]
    return w


def test_engine_trades_end_to_end_and_recovers_from_the_journal(venue, db):
    e = hl(venue, db_path=db)
    oid = e.submit_order(req("BTC", size=2.0, price=95.5))
    assert oid == "1001" and venue.orders[1001]["status"] == "resting"
    (body,) = venue.bodies("/exchange")
    assert list(body) == ["action", "nonce", "signature"]
    assert list(body["action"]) == ["type", "orders", "grouping"]

    # Amend = confirmed cancel, then a new order at the new price.
    new = e.amend_order(oid, new_price=96.0)
    assert new == "1002" and venue.orders[1001]["status"] == "canceled"
    assert venue.actions("cancel")[-1] == {"type": "cancel", "cancels": [{"a": 0, "o": 1001}]}
    assert wire(venue)["p"] == "96" and wire(venue)["s"] == "2"

    # A partial fill reaches the positions and leaves the order working.
    venue.fill(1002, 0.5)
    assert e.poll_fills() == 1
    assert positions(e) == {("BTC", Side.Long): (0.5, pytest.approx(96.0))}
    assert e.poll_fills() == 0  # the re-listed fill is not counted again
    assert [o.id for o in e.open_orders()] == [new]
    assert e.cancel_all() == 1  # one order, one cancel
    assert venue.orders[1002]["status"] == "canceled" and len(venue.actions("cancel")) == 2

    # An order filled whole in two fills, then a fresh engine recovers the book.
    bought = e.submit_order(req("ETH", size=1.5, price=2000.0))
    venue.fill(int(bought), 1.0)
    venue.fill(int(bought), 0.5, ms=int(time.time() * 1000) + 1000)
    assert e.poll_fills() == 2
    assert e.open_orders() == [] and e.cancel_all() == 0  # a filled order is no longer worked
    want = positions(e)
    assert want[("ETH", Side.Long)] == (pytest.approx(1.5), pytest.approx(2000.0))
    time.sleep(max(0.0, venue.fills[-1]["time"] / 1000 + 0.05 - time.time()))
    del e
    again = hl(venue, db_path=db)
    again.recover_state()
    assert positions(again) == want
    assert again.poll_fills() == 0  # history of the account is not booked anew


@pytest.mark.parametrize("form", QUOTE_FORMS)
@pytest.mark.parametrize("status", ECHO_STATUSES)
def test_credentials_echoed_by_the_venue_are_masked(venue, db, capfd, status, form):
    """The action's signature (r and s, with and without "0x") is what
    authenticates it; the private key, given here as "0x" hex, is never sent
    and shows nowhere either. A success echo reads as a reply without an
    order id."""
    e = hl(venue, db_path=db, private_key="0x" + KEY)
    sent = assert_echoed_credentials_masked(venue.servers, "/exchange",
                                            lambda: e.submit_order(req("BTC", size=1.0, price=95.5)), [KEY, "0x" + KEY],
                                            db, lambda: capfd.readouterr().out, status=status, form=form, engine=e,
                                            envelope={"status": "ok"})
    sig = venue.bodies("/exchange")[-1]["signature"]
    assert {sig["r"], sig["r"][2:], sig["s"], sig["s"][2:]} <= set(sent)


@pytest.mark.parametrize(
    "kw, expected",
    [
        (dict(size=2.0, price=0.5), dict(a=0, b=True, p="0.5", s="2", r=False, t={"limit": {"tif": "Gtc"}})),
        (dict(order_side=SELL, size=0.1, price=100.0, time_in_force=TimeInForce.FAK),
         dict(b=False, p="100", s="0.1", t={"limit": {"tif": "Ioc"}})),
        (dict(market="@5", size=123.456789123, price=1.5, post_only=False), dict(a=10005, s="123.45678912", p="1.5")),
        (dict(market="ETH", size=1.0, price=1.0, order_type=OrderType.Market), dict(a=1, p="2100.525", s="1",
                                                                                    t={"limit": {"tif": "Ioc"}})),
        (dict(market="BTC", size=1.0, price=7.0, order_side=SELL, order_type=OrderType.Market),
         dict(p="95", b=False, t={"limit": {"tif": "Ioc"}})),
        (dict(market="BTC", size=1.0, price=7.0, order_type=OrderType.Market, time_in_force=TimeInForce.FAK),
         dict(p="105", b=True)),
    ],
)
def test_order_wire(venue, kw, expected):
    e = hl(venue)
    e.submit_order(req(**{"market": "BTC", **kw}))
    w = wire(venue)
    assert list(w) == ["a", "b", "p", "s", "r", "t", "c"]
    assert {k: w[k] for k in expected} == expected and w["r"] is False
    # The client order id: a fresh version-4 UUID, 0x and 32 lower-case digits.
    assert len(w["c"]) == 34 and w["c"][:2] == "0x" and w["c"][14] == "4" and w["c"][18] in "89ab"
    assert int(w["c"][2:], 16) >= 0 and w["c"] == w["c"].lower()
    assert [b["type"] for b in venue.bodies("/info")][:2] == ["meta", "spotMeta"]
    if kw.get("order_type") == OrderType.Market:
        assert venue.info("allMids")


def test_every_action_has_a_fresh_nonce_and_cloid(venue):
    e = hl(venue)
    ids = [e.submit_order(req("SOL", size=1.0, price=10.0 + i)) for i in range(8)]
    assert e.cancel_all() == 8
    nonces = [b["nonce"] for b in venue.bodies("/exchange")]
    assert nonces == sorted(set(nonces)) and len(nonces) == 16  # strictly increasing, also within a millisecond
    assert len({wire(venue, i)["c"] for i in range(8)}) == 8
    assert abs(nonces[0] - time.time() * 1000) < 60000
    assert sorted(ids) == [str(1001 + i) for i in range(8)]


@pytest.mark.parametrize(
    "value",
    [
        {"type": "order", "orders": [{"a": 10005, "b": True, "p": "1.5", "s": "2", "r": False,
                                       "t": {"limit": {"tif": "Gtc"}}, "c": "0x" + "ab" * 16}], "grouping": "na"},
        {"z": 1, "a": 2, "m": [0, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1]},
        [-1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63],
        ["", "x" * 31, "x" * 32, "x" * 255, "x" * 256, "x" * 65535, "x" * 65536, "h\u00e9\u20ac\U0001f600"],
        [None, True, False, 0.5, -1.25, 1e300, [], {}],
        {str(i): i for i in range(16)},
        list(range(15)),
        list(range(16)),
        list(range(65536)),
    ],
    ids=["order", "uints", "ints", "strings", "misc", "map16", "fixarray15", "array16", "array32"],
)
def test_msgpack_bytes_match_the_msgpack_package(value):
    assert testkit.hyperliquid_msgpack(json.dumps(value)) == msgpack.packb(value)


def test_order_action_layout_and_signature_vectors():
    cloid = "0x" + "0123456789abcdef" * 2
    action = {"type": "order", "orders": [{"a": 10005, "b": True, "p": "1.5", "s": "2", "r": False,
                                           "t": {"limit": {"tif": "Gtc"}}, "c": cloid}], "grouping": "na"}
    b = testkit.hyperliquid_msgpack(json.dumps(action))
    assert b.startswith(bytes.fromhex("83a474797065a56f72646572a66f72646572739187a161cd2715a162c3"))
    assert bytes.fromhex("d922") + cloid.encode() in b and b.endswith(bytes.fromhex("a867726f7570696e67a26e61"))
    # The nonce 1700000000000 is hashed as 00 00 01 8B CF E5 68 00.
    assert (1700000000000).to_bytes(8, "big") == bytes.fromhex("0000018bcfe56800")
    assert agent_digest(action, 1, None, "a") != agent_digest(action, 1, None, "b")


@pytest.mark.parametrize(
    "kw, exc, text",
    [
        ({"price": 0.0, "order_type": OrderType.Market}, RuntimeError, "exchange error: hyperliquid: invalid price: 0"),
        ({"time_in_force": TimeInForce.FOK}, ValueError, "validation error: hyperliquid: time in force FOK"),
        ({"time_in_force": TimeInForce.GTD}, ValueError, "validation error: hyperliquid: time in force GTD"),
        ({"time_in_force": TimeInForce.Day, "order_type": OrderType.Market}, ValueError,
         "validation error: hyperliquid: time in force Day"),
        ({"size": 0.000000004}, ValueError, "validation error: hyperliquid: size 0.000000004 cannot be sent with 8 "
                                            "decimals (it would be sent as 0)"),
        ({"price": 0.000000015}, ValueError, "validation error: hyperliquid: price 0.000000015 cannot be sent"),
        ({"market": "btc"}, RuntimeError, "exchange error: hyperliquid: unknown coin 'btc': not in the venue's "
                                          "perpetual or spot listing (read once by this engine); a perpetual is "
                                          "named by its coin (\"BTC\"), a spot pair as the spot listing names it"),
        ({"market": "SOL", "order_type": OrderType.Market}, RuntimeError,
         "exchange error: hyperliquid: no mid price for 'SOL' (market order)"),
    ],
)
def test_refused_orders_send_nothing(venue, kw, exc, text):
    venue.mids["SOL"] = "0"
    e = hl(venue)
    args = {"market": "BTC", "size": 1.0, "price": 100.0, **kw}
    assert error_text(exc, lambda: e.submit_order(req(**args))).startswith(text)
    assert venue.bodies("/exchange") == []
    assert e.open_orders() == []


@pytest.mark.parametrize(
    "reply, text",
    [
        (Reply(200, json.dumps({"status": "err", "response": "Insufficient margin"})),
         "exchange error: hyperliquid: order rejected (top-level): Insufficient margin"),
        (Reply(200, json.dumps({"status": "ok", "response": {"type": "order", "data": {"statuses": [
            {"error": "Order must have minimum value of $10."}]}}})),
         "exchange error: hyperliquid: order rejected: Order must have minimum value of $10."),
        (Reply(200, json.dumps({"status": "ok", "response": {"type": "order", "data": {"statuses": [
            {"resting": {"oid": -4}}]}}})),
         "exchange error: hyperliquid: order for coin BTC outcome unknown (the request may have reached the venue; "
         "check it before retrying): response missing order id: {\"status\":\"ok\""),
        (Reply(200, json.dumps({"status": "ok"})),
         "exchange error: hyperliquid: order for coin BTC outcome unknown (the request may have reached the venue; "
         "check it before retrying): response missing order id: {\"status\":\"ok\"}"),
        (Reply(429, "<html>\x1b[31mslow\n</html>" + "x" * 600),
         "exchange error: hyperliquid exchange request failed (429 Too Many Requests): <html>\\u001b[31mslow\\n"),
        (Reply(502, "<html>bad gateway</html>"),
         "exchange error: hyperliquid: order for coin BTC outcome unknown (the request may have reached the venue; "
         "check it before retrying): hyperliquid exchange request failed (502 Bad Gateway): <html>bad gateway</html>"),
        (Reply(504, ""), "exchange error: hyperliquid: order for coin BTC outcome unknown (the request may have reached "
                         "the venue; check it before retrying): hyperliquid exchange request failed (504 Gateway "
                         "Timeout): "),
        (Reply(200, "<html>ok</html>"), "exchange error: hyperliquid: order for coin BTC outcome unknown (the request "
                                        "may have reached the venue; check it before retrying): hyperliquid exchange "
                                        "parse error: "),
        (Reply(close=True), "exchange error: hyperliquid: order for coin BTC outcome unknown"),
        (Reply(200, "{}", delay=1.5 * SLOWDOWN), "exchange error: hyperliquid: order for coin BTC outcome unknown (the "
                                                 "request may have reached the venue; check it before retrying): "
                                                 "hyperliquid exchange request failed: request timed out"),
    ],
    ids=["top-level", "per-order", "no-oid", "bare-ok", "429", "502", "504", "html-200", "dropped", "timeout"],
)
def test_submission_failures_track_nothing(venue, reply, text):
    e = hl(venue)
    venue.servers.script("/exchange", reply)
    got = error_text(RuntimeError, lambda: e.submit_order(req("BTC", size=1.0, price=100.0)))
    assert got.startswith(text) and len(got) < 700
    assert len(venue.bodies("/exchange")) == 1  # never retried
    assert e.cancel_all() == 0  # nothing tracked by the client
    assert_placement_fate(e, got)


def test_cancels_must_be_confirmed_and_failed_ones_stay_tracked(venue):
    e = hl(venue)
    a, b, c = (e.submit_order(req(m, size=1.0, price=10.0)) for m in ("BTC", "BTC", "ETH"))
    venue.fill(int(b), 0.4)  # partly filled: still working
    venue.orders[int(b)]["status"] = "filled"  # ... and then filled at the venue
    # The engine asks the venue about an order whose cancel it refused; that
    # look-up failing, the refusal stands and the order stays.
    status_asks = lambda r: r["path"] == "/info" and json.loads(r["body"]).get("type") == "orderStatus"  # noqa: E731
    venue.servers.intercept(status_asks, Reply(503, "busy"))
    assert error_text(RuntimeError, lambda: e.cancel_order(b)) == (
        "exchange error: hyperliquid: cancel of order " + b + " rejected: Order was never placed, already canceled, "
        "or filled.")
    # Amend resubmits only after a confirmed cancel: the filled order is not doubled.
    assert "rejected: Order was never placed" in error_text(RuntimeError, lambda: e.amend_order(b, new_price=11.0))
    assert len(venue.actions("order")) == 3
    venue.servers.script("/exchange", Reply(200, json.dumps({"status": "err", "response": "Nonce too old"})))
    assert error_text(RuntimeError, lambda: e.cancel_order(c)) == (
        "exchange error: hyperliquid: cancel of order " + c + " rejected (top-level): Nonce too old")
    venue.servers.script("/exchange", Reply(200, json.dumps({"status": "ok"})))
    assert "not confirmed" in error_text(RuntimeError, lambda: e.cancel_order(c))
    venue.servers.script("/exchange", Reply(close=True))
    assert "outcome unknown" in error_text(RuntimeError, lambda: e.cancel_order(c))
    assert {o.id for o in e.open_orders()} == {a, b, c}
    venue.servers.clear()
    venue.servers.intercept(status_asks, Reply(503, "busy"))
    venue.servers.handle("/info", venue._info)
    venue.servers.handle("/exchange", venue._exchange)
    assert e.cancel_market("BTC") == 1  # a; b's cancel fails and b stays
    assert {o.id for o in e.open_orders()} == {b, c}
    assert e.cancel_all() == 1  # c; b stays again
    assert [o.id for o in e.open_orders()] == [b]
    cancels = venue.actions("cancel")
    assert sorted(x["cancels"][0]["o"] for x in cancels) == sorted([int(a), int(b), int(b), int(c)])  # since the clear
    assert e.cancel_market("NOPE") == 0


@pytest.mark.parametrize("change, text", [
    ({"new_size": 0.000000004}, "validation error: hyperliquid: size 0.000000004 cannot be sent with 8 decimals"),
    ({"new_price": 0.000000015}, "validation error: hyperliquid: price 0.000000015 cannot be sent with 8 decimals"),
])
def test_an_amend_the_venue_would_refuse_keeps_the_original(venue, change, text):
    e = hl(venue)
    oid = e.submit_order(req("BTC", size=1.0, price=100.0))
    assert error_text(ValueError, lambda: e.amend_order(oid, **change)).startswith(text)
    assert venue.actions("cancel") == [] and len(venue.actions("order")) == 1
    assert venue.orders[int(oid)]["status"] == "resting" and [o.id for o in e.open_orders()] == [oid]


@pytest.mark.parametrize("new_size", [0.30000000000000004, 0.3, 0.3000000000000001])
def test_an_amend_to_the_summed_fills_sends_no_replacement(venue, new_size):
    """After three fills of 0.1 (0.30000000000000004), a new size that close
    to the filled size is the filled size: nothing is left to replace, as
    for an amendment to the sum itself."""
    e = hl(venue)
    oid = e.submit_order(req("BTC", size=1.0, price=100.0))
    for i in range(3):
        e.process_fill(Fill(f"x{i}", oid, "BTC", Side.Yes, BUY, 100.0, 0.1, exchange="hyperliquid"))
    assert error_text(ValueError, lambda: e.amend_order(oid, new_size=new_size)) == (
        f"cannot amend order {oid} to size 0.30000000000000004: not above the size already filled "
        "(0.30000000000000004); nothing was sent")
    assert venue.actions("cancel") == [] and len(venue.actions("order")) == 1
    assert [o.id for o in e.open_orders()] == [oid]


def test_cancel_by_client_order_id_cancels_the_order_once(venue):
    e = hl(venue)
    oid = e.submit_order(req("ETH", size=1.0, price=2000.0))
    cloid = wire(venue)["c"]
    assert e.cancel_order(cloid) is None
    assert venue.actions("cancelByCloid") == [{"type": "cancelByCloid", "cancels": [{"asset": 1, "cloid": cloid}]}]
    assert venue.orders[int(oid)]["status"] == "canceled"
    # Both names of the order are forgotten: nothing is left to cancel twice.
    # The engine's cancel by the venue's id, refused so, asks the venue about
    # the order, which reports it canceled: closed, nothing sent again.
    assert e.cancel_order(oid) is None and e.open_orders() == []
    assert len(venue.bodies("/exchange")) == 2


def test_unknown_order_ids_are_refused_without_a_request(venue):
    e = hl(venue)
    for oid in ("777", "0x" + "ab" * 16):
        assert error_text(RuntimeError, lambda: e.cancel_order(oid)) == \
            f"exchange error: hyperliquid: unknown order_id '{oid}' (no market mapping)"
    assert venue.bodies("/exchange") == [] and venue.bodies("/info") == []


def test_metadata_is_loaded_once_and_spot_failures_leave_perps(venue, servers):
    venue.perps = [{"szDecimals": 2}] + venue.perps  # no name: BTC becomes asset 1
    venue.spots = [{"name": "A/B", "index": 5}, {"name": "NEG", "index": -1}, {"name": "DOT", "index": 5.0}]
    servers.script("/info", Reply(500, "x"), Reply(200, json.dumps({"universe": venue.perps})), Reply(503, "no spot"))
    e = hl(venue)
    assert error_text(RuntimeError, lambda: e.submit_order(req("BTC", size=1.0, price=10.0))) == \
        "exchange error: hyperliquid info request failed (500 Internal Server Error): x"
    e.submit_order(req("BTC", size=1.0, price=10.0))  # loaded now: meta again, spot failed
    assert wire(venue)["a"] == 1
    servers.script("/info")  # back to the venue
    assert "unknown coin 'A/B'" in error_text(RuntimeError, lambda: e.submit_order(req("A/B", size=1.0, price=1.0)))
    assert [b["type"] for b in venue.bodies("/info")] == ["meta", "meta", "spotMeta"]  # never retried

    f = hl(venue)
    f.submit_order(req("A/B", size=1.0, price=1.0))
    assert wire(venue)["a"] == 10005
    for coin in ("NEG", "DOT"):
        assert "unknown coin" in error_text(RuntimeError, lambda: f.submit_order(req(coin, size=1.0, price=1.0)))


def test_meta_without_universe_knows_no_coin(venue, servers):
    servers.script("/info", Reply(200, "{}"), Reply(200, "[]"))
    e = hl(venue)
    for _ in range(2):
        assert "unknown coin 'BTC'" in error_text(RuntimeError, lambda: e.submit_order(req("BTC", price=1.0)))
    assert len(venue.bodies("/info")) == 2


def test_fill_fields_and_skipped_fills(venue, capfd):
    e = hl(venue)
    oid = int(e.submit_order(req("BTC", size=50.0, price=100.0)))
    now = int(time.time() * 1000)
    base = dict(coin="BTC", px="100.5", sz="1", oid=oid, time=now)
    venue.fills = [
        dict(base, tid=1, side="A", fee="-0.25", crossed=True),
        dict(base, tid="t-2", side="BB", crossed=False, time=str(now // 1000)),
        dict(base, tid=3, crossed="yes", fee="x"),
        dict(base, tid=None, side="B", px="101", time=now + 120000),  # no trade id
        dict(base, tid=4, px="0"),  # dropped with a warning, and not taken as seen
        dict(base, tid=5, sz="abc"),
        # Another order's, before the client existed: history (a fill of the
        # client's own order never is, whatever its stamp).
        dict(base, tid=6, oid=oid + 1, time=now - 3600 * 1000),
        "not an object",
    ]
    assert e.poll_fills() == 4
    got = {f.fill_id: f for f in e.recent_fills()}
    (made,) = [k for k in got if k.startswith("hl_fill_")]
    one, two, three, four = got["1"], got["t-2"], got["3"], got[made]
    assert (one.order_side, one.fee, one.is_maker, one.side, one.timestamp) == (SELL, 0.25, False, Side.Long, now / 1000)
    assert (two.order_side, two.is_maker, two.timestamp, two.order_id) == (SELL, True, now // 1000, str(oid))
    assert (three.order_side, three.fee, three.is_maker, three.exchange) == (BUY, 0.0, False, "hyperliquid")
    assert (four.order_side, four.price, four.market_id) == (BUY, 101.0, "BTC")
    out = capfd.readouterr().out
    assert out.count("hyperliquid: skipping fill with non-finite or non-positive price or size") == 2
    # The id-less fill listed again keeps its key; a corrected listing of a
    # dropped fill is taken.
    venue.fills[3] = dict(venue.fills[3])
    venue.fills[4] = dict(base, tid=4, px="99", time=now + 100000)
    assert e.poll_fills() == 1
    assert got.keys() < {f.fill_id for f in e.recent_fills()} and "4" in {f.fill_id for f in e.recent_fills()}
    [first, second] = venue.info("userFillsByTime")
    assert list(first) == ["type", "user", "startTime"] and first["user"] == ADDRESS
    # The first listing starts early enough for a venue clock 300 s behind ours.
    assert time.time() * 1000 - 310000 < first["startTime"] <= time.time() * 1000 - 300000
    # The newest fill time less the overlap window, the time at most our
    # time when it was read: a stamp ahead of the venue's clock (its replies
    # show it in step) carries the window no further.
    assert now - 60000 <= second["startTime"] <= time.time() * 1000 - 60000


@pytest.mark.parametrize("reply", [Reply(500, "oops"), Reply(429, "slow down"), Reply(200, "<html>"),
                                   Reply(200, '{"error": "x"}'),
                                   Reply(200, "[]", delay=1.5 * SLOWDOWN)])
def test_failed_fill_polls_are_warned_and_book_nothing(venue, reply, capfd):
    e = hl(venue)
    oid = int(e.submit_order(req("BTC", size=5.0, price=100.0)))
    venue.fill(oid, 5)
    venue.servers.script("/info", reply)
    assert e.poll_fills() == 0
    [warned] = [ln for ln in capfd.readouterr().out.splitlines() if "hyperliquid: fill polling error" in ln]
    assert "accumulated=0" in re.sub(r"\x1b\[[0-9;]*m", "", warned)  # as on every venue
    venue.servers.script("/info")
    assert e.poll_fills() == 1  # found on the next good poll
    assert e.open_orders() == []


@pytest.mark.parametrize("ms", ["1e308", 2**64 - 1, 253402300800001])
def test_a_fill_time_past_the_year_9999_is_no_time_and_loses_no_later_fill(venue, ms):
    # Taken as it is, such a time would move the walk's start past every
    # later fill: the fill is booked with no time, and the later ones are read.
    e = hl(venue)
    oid = int(e.submit_order(req("BTC", size=5.0, price=100.0)))
    venue.fill(oid, 1, ms=ms)
    assert e.poll_fills() == 1
    assert [f.timestamp for f in e.recent_fills()] == [0.0]
    venue.fill(oid, 2)
    assert e.poll_fills() == 1
    assert sum(p.size for p in e.positions()) == 3.0
    assert venue.info("userFillsByTime")[-1]["startTime"] <= time.time() * 1000


@pytest.mark.parametrize("ms", [str(-10**400), "1e309", '"inf"', '"garbage"'], ids=["-1e400", "1e309", "inf", "garbage"])
def test_a_fill_whose_time_cannot_be_read_is_booked_once_with_its_time_unknown(venue, ms):
    """A fill of a working order whose time cannot be read (a number past a
    double's range, a text that names no instant) is booked all the same,
    stamped 0 (time unknown): never history, never moving where the next
    poll starts, and booked once though listed again."""
    e = hl(venue)
    oid = int(e.submit_order(req("BTC", size=5.0, price=100.0)))
    fill = dict(venue.fill(oid, 2), time="TIME")
    venue.info_replies["userFillsByTime"] = Reply(200, json.dumps([fill]).replace('"TIME"', ms))
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0
    [f] = e.recent_fills()
    assert (f.order_id, f.size, f.timestamp) == (str(oid), 2.0, 0.0)
    [o] = e.open_orders()
    assert o.filled_size == pytest.approx(2.0)
    assert positions(e) == {("BTC", Side.Long): (pytest.approx(2.0), pytest.approx(100.0))}
    assert len({q["startTime"] for q in venue.info("userFillsByTime")}) == 1


def test_overlapping_fill_polls_take_each_fill_once(venue):
    # Two polls at once read the same long listing; an order is left 0.5
    # unfilled, so taking any fill twice would finish it early in the
    # adapter's books. The overlap is a race: the first poll's reply is held
    # back a little longer each round, so that in some round both replies
    # are read at the same time. The engine's requests keep their full
    # time-outs: a reply of 6,000 fills takes longer than this file's scaled
    # half second to write and read on a loaded machine.
    testkit.time_scale(1.0)
    try:
        e = hl(venue)
    finally:
        testkit.time_scale(SCALE)
    lags, per_round = (0.0, 0.003, 0.006, 0.01), 6000
    oid = e.submit_order(req("BTC", size=len(lags) * per_round + 0.5, price=100.0))
    for lag in lags:
        listing = json.dumps([venue.fill(int(oid), 1.0) for _ in range(per_round)])
        # The two polls' first requests race; the venue answers any later
        # request of theirs as it does (from its start time, 2,000 at most).
        venue.servers.script("/info", Reply(200, listing, delay=(0.2 + lag) * SLOWDOWN),
                             Reply(200, listing, delay=0.2 * SLOWDOWN), venue._info)
        counts = []
        threads = [threading.Thread(target=lambda: counts.append(e.poll_fills())) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sum(counts) == per_round
        assert [o.id for o in e.open_orders()] == [oid]
    venue.servers.script("/info")
    assert e.cancel_all() == 1 and venue.orders[int(oid)]["status"] == "canceled"


def test_positions_and_failed_position_fetches(venue, capfd):
    e = hl(venue)
    venue.positions = [
        {"type": "oneWay", "position": {"coin": "BTC", "szi": "0.5", "entryPx": "95000.0", "unrealizedPnl": "12.5"}},
        {"position": {"coin": "ETH", "szi": "-2.25", "entryPx": "2000", "unrealizedPnl": "-3"}},
        {"coin": "SOL", "szi": "3", "entryPx": "10"},  # no "position" key: the element itself
        {"position": {"coin": "DOGE", "szi": "0.0"}},
        {"position": {"coin": "ARB", "szi": "1e-11"}},
        {"position": {"szi": 0}},  # nothing held: read, whatever its coin
    ]
    assert e.sync_positions() == 3
    assert "short position represented as negative size on Side::Long" in capfd.readouterr().out
    got = {p.market_id: (p.side, p.size, p.avg_entry_price, p.unrealized_pnl) for p in e.positions()}
    assert got["BTC"] == (Side.Long, 0.5, 95000.0, 12.5) and got["SOL"] == (Side.Long, 3.0, 10.0, 0.0)
    (q,) = venue.info("clearinghouseState")
    assert list(q) == ["type", "user"] and q == {"type": "clearinghouseState", "user": ADDRESS}
    for reply, text in [(Reply(503, "<html>busy</html>"), "info request failed (503 Service Unavailable): <html>"),
                        (Reply(200, '{"marginSummary": {}}'), "position reply has no assetPositions list"),
                        (Reply(200, "nope"), "hyperliquid info parse error"),
                        (Reply(200, "{}", delay=1.5 * SLOWDOWN), "info request failed: request timed out"),
                        # An entry not read whole fails the fetch.
                        (Reply(200, '{"assetPositions": [{"position": {"coin": "X", "szi": "nan"}}]}'),
                         'position listing not read whole: an entry\'s szi cannot be read: {"position":{"coin":"X"'),
                        (Reply(200, '{"assetPositions": [{"position": {"coin": 7, "szi": "1"}}]}'),
                         "position listing not read whole: an entry's coin cannot be read: ")]:
        venue.servers.script("/info", reply)
        with pytest.raises(RuntimeError, match=re.escape(text)):
            e.sync_positions()
    assert sorted(p.market_id for p in e.positions()) == ["BTC", "SOL"]


def test_vault_actions_and_queries_name_the_vault(venue):
    e = hl(venue, exchange_passphrase=VAULT.upper().replace("0X", "0x"))
    oid = e.submit_order(req("BTC", size=1.0, price=100.0))
    e.cancel_order(oid)
    for body in venue.bodies("/exchange"):
        assert list(body) == ["action", "nonce", "signature", "vaultAddress"] and body["vaultAddress"] == VAULT
    e.poll_fills()
    e.sync_positions()
    assert venue.info("userFillsByTime")[0]["user"] == VAULT
    assert venue.info("clearinghouseState")[0]["user"] == VAULT


@pytest.mark.parametrize(
    "kw, exc, text",
    [
        ({"private_key": None}, ValueError, "hyperliquid requires private_key"),
        ({"private_key": "0x" + "a" * 63}, RuntimeError, "exchange error: invalid private key hex: Odd number of digits"),
        ({"private_key": "zz" + KEY[2:]}, RuntimeError, "exchange error: invalid private key hex: Invalid character"),
        ({"exchange_passphrase": "0X" + "ab" * 20}, RuntimeError,
         "exchange error: hyperliquid: invalid vault address hex: Invalid character 'X' at position 1"),
        ({"exchange_passphrase": "ab" * 19}, RuntimeError,
         "exchange error: hyperliquid: vault address must be 20 bytes, got 19"),
        ({"api_url": "http://tls.test"}, RuntimeError,
         "exchange error: hyperliquid: api_url must be an https URL without user name or password"),
        ({"api_url": "https://user:pw@tls.test"}, RuntimeError,
         "exchange error: hyperliquid: api_url must be an https URL without user name or password"),
    ],
)
def test_construction_refusals(venue, kw, exc, text):
    got = error_text(exc, lambda: hl(venue, **kw))
    assert got.startswith(text) and "zz" not in got and "pw" not in got and "aaaa" not in got


def test_empty_vault_means_none(venue):
    e = hl(venue, exchange_passphrase="")
    e.submit_order(req("BTC", size=1.0, price=100.0))
    assert list(venue.bodies("/exchange")[0]) == ["action", "nonce", "signature"]


@pytest.mark.parametrize("api_url, host, source", [("testnet", TESTNET_HOST, "b"), (None, MAINNET_HOST, "a")])
def test_testnet_and_mainnet_hosts_and_signing_sources(servers, api_url, host, source):
    testkit.time_scale(SCALE)
    testkit.route(host, servers.https_port)
    try:
        v = HyperliquidVenue(servers, KEY, source=source)
        e = hl(v, api_url=api_url)
        e.submit_order(req("BTC", size=1.0, price=100.0))
        (r,) = servers.requests_to("/exchange")
        assert r["headers"]["Host"].split(":")[0] == host
        assert v.bad_signatures == 0  # recovered under its own source only
    finally:
        testkit.time_scale(1.0)


def test_secondary_hyperliquid_venue(venue):
    e = Engine(risk_config=WIDE)
    assert e.add_exchange("hyperliquid", private_key=KEY, api_url=venue.url) == "hyperliquid"
    assert e.submit_order(req("ETH", size=1.0, price=2000.0), exchange="hyperliquid") == "1001"
    with pytest.raises(ValueError, match="hyperliquid requires private_key"):
        Engine().add_exchange("hyperliquid")


def test_a_self_signed_server_is_refused_without_the_test_ca(venue, servers):
    with without_the_test_ca(servers, SCALE):
        e = hl(venue)
        text = error_text(RuntimeError, lambda: e.submit_order(req("BTC", size=1.0, price=100.0)))
        assert "certificate verify failed" in text and "outcome unknown" not in text
        assert servers.requests == []


def test_an_amendment_of_an_order_the_venue_answered_filled_says_it_is_filled(venue):
    """An immediate order the venue answered "filled" at its placement (its
    fill not yet polled) is refused as filled when amended, nothing placed;
    its fill is booked by the next poll and closes it."""
    e = hl(venue)
    venue.match = 2.0
    vid = e.submit_order(req("BTC", BUY, 2.0, 100.0, Side.Long, time_in_force=TimeInForce.FAK))
    placed = len(venue.orders)
    with pytest.raises(RuntimeError) as info:
        e.amend_order(vid, new_price=99.0)
    assert re.fullmatch(rf"order error: cannot amend order {vid}: it is filled \(found filled at the venue; "
                        r"0 of 2 booked so far\); nothing was sent", str(info.value)), str(info.value)
    assert len(venue.orders) == placed
    assert e.poll_fills() == 1 and e.open_orders() == []
