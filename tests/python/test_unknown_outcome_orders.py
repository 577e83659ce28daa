"""Orders whose placement outcome is unknown (answered 2xx without an order
id), on each of the eight network venues against its loopback server: the
engine keeps such an order under its own id, which is the client id sent
with it. Cancelling it reaches the order by that client id where the venue
can find an order so (Kalshi: among the account's resting orders;
Hyperliquid: cancelByCloid), and elsewhere fails with a clear error without
sending anything (the engine's id is never sent as the venue's); where
the venue's answer proves it never received the order (Alpaca), the order
is closed as rejected instead. The shutdown cancel-all and a later run on
the same journal reach it as well, including an order whose placement was
journalled before it was sent by a process killed before the answer.
"""

import dataclasses
import gc
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time

import _quorvel_testkit as testkit
import pytest

from _quorvel import Engine, OrderStatus, RiskConfig, Side
from helpers import SLOWDOWN, decoded_forms, error_text, hidden_probes, req, rows, sent_credentials
from servers import loopback
from servers import clob
from servers.alpaca import AlpacaVenue
from servers.coinbase import PREFIX as COINBASE, CoinbaseVenue
from servers.hyperliquid import HyperliquidVenue
from servers.ibkr import ACCOUNT, PREFIX as IBKR, IbkrVenue
from servers.kalshi import PREFIX as KALSHI, KalshiVenue
from servers.limitless import API_KEY, HOST, KEY as LIMITLESS_KEY, OWNER_ID, LimitlessVenue
from servers.loopback import Reply
from servers.robinhood import ORDERS as ROBINHOOD_ORDERS, PREFIX as ROBINHOOD, RobinhoodVenue

pytestmark = pytest.mark.usefixtures("release_engines")

WIDE = RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6, dedup_window_ms=0,
                  price_min=1e-6, price_max=1e7)
HL_KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
POLY_SECRET = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
POLY_TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
SLUG, LIMITLESS_TOKEN = "btc-above-100k", "71321045679252212594626385532706912750332728571942532289631379312455583992563"
CONTRACT = "0xa4409d988ca2218d956beefd3874100f444f0dc3"
# The venues' allowance for their clock against ours: a fill stamped further
# before a client's construction is history to it.
SKEW = 5.0


class Setup:
    """One venue: its loopback server, the engine's arguments, an order, and
    a placement that is answered 2xx without an order id (`hide`): venues
    whose server keeps an order book take the order; the others are
    scripted (`path`, `idless`)."""

    def __init__(self, name, servers):
        self.name = name
        self.servers = servers
        self.server = None
        getattr(self, "_" + name)()

    def engine(self, **kw):
        e = Engine(**{**self.kwargs, "risk_config": WIDE, **kw})
        if self.name == "limitless":
            e.register_limitless_exchange_address(SLUG, CONTRACT)
        return e

    def hide(self):
        """The next placements reach the venue (where it keeps an order book)
        but their replies carry no order id."""
        if self.server is not None and hasattr(self.server, "hide_ids"):
            self.server.hide_ids = True
        else:
            self.servers.script(self.path, self.idless)

    def _polymarket(self):
        testkit.route("data-api.polymarket.com", self.servers.https_port)
        self.kwargs = dict(exchange_type="polymarket", exchange_key="key-1", exchange_secret=POLY_SECRET,
                           exchange_passphrase="pass-1", private_key=HL_KEY, clob_url="https://tls.test")
        self.order = req(POLY_TOKEN, size=10.0, price=0.55)
        self.path, self.idless = "/order", Reply(200, json.dumps({"success": True}))

    def _kalshi(self):
        self.server = KalshiVenue(self.servers)
        self.kwargs = self.server.engine_kwargs()
        self.order = req("MKT-1", size=2.0, price=0.5)

    def _hyperliquid(self):
        self.server = HyperliquidVenue(self.servers, HL_KEY)
        self.kwargs = dict(exchange_type="hyperliquid", private_key=HL_KEY, api_url=self.server.url)
        self.order = req("BTC", size=1.0, price=100.0)

    def _limitless(self):
        testkit.route(HOST, self.servers.https_port)
        self.server = LimitlessVenue(self.servers)
        self.server.market(SLUG, LIMITLESS_TOKEN, CONTRACT)
        self.kwargs = dict(exchange_type="limitless", exchange_key=API_KEY, exchange_passphrase=OWNER_ID,
                           private_key=LIMITLESS_KEY)
        self.order = req(SLUG, size=5.0, price=0.5, token_id=LIMITLESS_TOKEN)

    def _ibkr(self):
        venue = IbkrVenue(self.servers)
        self.kwargs = venue.engine_kwargs()
        self.order = req("265598", size=10.0, price=150.25, side=Side.Long)
        self.path, self.idless = IBKR + f"/iserver/account/{ACCOUNT}/orders", Reply(200, "[]")

    def _alpaca(self):
        self.server = AlpacaVenue(self.servers)
        self.kwargs = self.server.engine_kwargs()
        self.order = req("AAPL", size=1.0, price=5.0)

    def _coinbase(self):
        self.server = CoinbaseVenue(self.servers)
        self.kwargs = self.server.engine_kwargs()
        self.order = req("ETH-USD", size=1.0, price=10.0)

    def _robinhood(self):
        self.server = RobinhoodVenue(self.servers)
        self.kwargs = self.server.engine_kwargs()
        self.order = req("BTC-USD", size=1.0, price=10.0)


def place_unknown(setup, engine):
    """Places the setup's order so that its outcome is unknown; answers the
    engine's id of it (an open New order)."""
    setup.hide()
    text = error_text(RuntimeError, lambda: engine.submit_order(setup.order))
    assert " outcome unknown (" in text
    [o] = engine.open_orders()
    assert o.status == OrderStatus.New and o.status_reason == text
    return o.id


def restore(setup):
    """Puts the venue's handlers back after `servers.clear()`."""
    s = setup.server
    if setup.name == "kalshi":
        setup.servers.handle(KALSHI + "/", s._handle)
    elif setup.name == "alpaca":
        setup.servers.handle(s.root + "/v2/", s._handle)
    elif setup.name == "hyperliquid":
        setup.servers.handle(s.prefix + "/info", s._info)
        setup.servers.handle(s.prefix + "/exchange", s._exchange)
    elif setup.name == "robinhood":
        setup.servers.handle(ROBINHOOD + "/", s._handle)
    elif setup.name == "coinbase":
        setup.servers.handle(COINBASE + "/", s._handle)
    else:
        setup.servers.handle(s.prefix + "/", s._handle)


def left_unknown(setup, db):
    """A first run on `db` places the setup's order with its outcome unknown
    and ends without reaching the venue (as if killed: its shutdown's
    requests are refused); the venue is back afterwards. Answers the
    engine's id of the order."""
    first = setup.engine(db_path=db)
    cid = place_unknown(setup, first)
    setup.servers.clear()
    del first
    gc.collect()  # the failed placement's frame holds the engine in a cycle
    restore(setup)
    return cid


def venue_order(setup):
    """The venue's record of the one order placed."""
    [o] = setup.server.orders.values()
    return o


CANNOT = ": the venue's id for it is unknown (its placement outcome is unknown) and {v} cannot find an order by " \
         "a client order id; nothing was sent, check the venue's open orders"

# What a venue that can find an order by its client id is sent for the
# cancel: the lookup (carrying the client id, or listing the open orders
# whose records carry it), then the cancel by the venue's id ({vid}).
BY_CLIENT_ID = {
    "kalshi": [("GET", KALSHI + "/portfolio/orders", [("status", "resting")]),
               ("DELETE", KALSHI + "/portfolio/orders/{vid}", [])],
    "alpaca": [("GET", "/v2/orders:by_client_order_id", [("client_order_id", "{oid}")]),
               ("DELETE", "/v2/orders/{vid}", [])],
    "coinbase": [("GET", COINBASE + "/orders/historical/batch", [("order_status", "OPEN"), ("limit", "100")]),
                 ("POST", COINBASE + "/orders/batch_cancel", [])],
    "robinhood": [("GET", ROBINHOOD_ORDERS, [("status", "open")]),
                  ("POST", ROBINHOOD_ORDERS + "{vid}/cancel/", [])],
}
CANCELED = {"kalshi": "canceled", "hyperliquid": "canceled", "alpaca": "canceled", "coinbase": "CANCELLED",
            "robinhood": "canceled"}


def state(o):
    return o.get("status", o.get("state"))


@pytest.mark.parametrize("name", ["polymarket", "kalshi", "hyperliquid", "limitless", "ibkr", "alpaca", "coinbase",
                                  "robinhood"])
def test_cancel_order_reaches_the_order_by_its_client_id_or_sends_nothing(servers, scaled, name):
    setup = Setup(name, servers)
    e = setup.engine()
    oid = place_unknown(setup, e)
    before = len(servers.requests)
    if name not in CANCELED:
        text = error_text(RuntimeError, lambda: e.cancel_order(oid))
        assert text == f"exchange error: {name}: cannot cancel order {oid}" + CANNOT.format(v=name)
        assert servers.requests[before:] == []
        assert [o.id for o in e.open_orders()] == [oid]
        # Nor is the engine's id sent by an amendment.
        assert "nothing was sent, cancel it instead" in error_text(RuntimeError,
                                                                     lambda: e.amend_order(oid, new_price=0.5))
        assert servers.requests[before:] == []
        return
    [(vid, o)] = setup.server.orders.items()
    e.cancel_order(oid)
    if name == "hyperliquid":
        # The cloid is the engine's id in hex: canceled by it.
        assert o["cloid"] == "0x" + oid.replace("-", "")
        [cancel, status] = [json.loads(r["body"]) for r in servers.requests[before:]]
        assert cancel["action"] == {"type": "cancelByCloid", "cancels": [{"asset": 0, "cloid": o["cloid"]}]}
        # Then its status by that cloid, which names the venue's id of it.
        assert (status["type"], status["oid"]) == ("orderStatus", o["cloid"])
    else:
        # Placed with the engine's id as its client id, and found by it.
        [placed] = [r for r in servers.requests[:before] if r["method"] == "POST"]
        assert json.loads(placed["body"])["client_order_id"] == oid
        sent = [(r["method"], r["path"], r["query"]) for r in servers.requests[before:]]
        assert sent == [(m, p.format(vid=vid), [(k, v.format(oid=oid)) for k, v in q])
                        for m, p, q in BY_CLIENT_ID[name]]
    assert state(o) == CANCELED[name]
    assert e.open_orders() == []


@pytest.mark.parametrize("answer, said", [
    (Reply(503, "busy"), "hyperliquid: status look-up of a canceled order of unknown outcome failed"),
    (Reply(200, '{"status":"unknownOid"}'), "hyperliquid: canceled order of unknown outcome not found by its cloid"),
], ids=["failed", "not found"])
def test_a_status_look_up_after_a_cancel_by_cloid_says_what_it_met(servers, scaled, capfd, answer, said):
    setup = Setup("hyperliquid", servers)
    e = setup.engine()
    oid = place_unknown(setup, e)
    servers.intercept(lambda r: r["path"] == "/info" and json.loads(r["body"]).get("type") == "orderStatus",
                      answer, times=1)
    capfd.readouterr()
    e.cancel_order(oid)
    [line] = [ln for ln in capfd.readouterr().out.splitlines() if "venue id stays unknown" in ln]
    assert said in line and oid in line


def latest_row(db, oid):
    [row] = rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                 oid)
    return row


@pytest.mark.parametrize("name", ["kalshi", "coinbase", "robinhood"])
def test_an_order_the_venue_does_not_hold_is_not_canceled(servers, scaled, db, name):
    """Nothing found among the open orders by the client id (never placed,
    or no longer open: a list of open orders cannot tell): cancel_order
    fails and the order stays as it is, in the journal too."""
    setup = Setup(name, servers)
    e = setup.engine(db_path=db)
    oid = place_unknown(setup, e)
    setup.server.orders.clear()
    text = error_text(RuntimeError, lambda: e.cancel_order(oid))
    assert text.startswith(f"exchange error: {name}: no ") and f"has client_order_id {oid} (the order was never " \
        "placed" in text and text.endswith("; nothing was canceled")
    assert [o.id for o in e.open_orders()] == [oid]
    assert latest_row(db, oid)[0] == "new"


@pytest.mark.parametrize("lookup", ["order not found", "a 404 of no venue"])
def test_an_order_alpaca_never_received_is_closed_as_rejected(servers, scaled, db, clock_shift, lookup):
    """Alpaca's look-up by client order id covers every order of the
    account, so its own "order not found" for an earlier run's order whose
    placement can no longer be taken (a venue's queue after this run first
    asked) proves the order never reached it: cancel_order closes it as
    rejected, sends no cancel, and no later engine takes it back. Any other
    404 proves nothing."""
    setup = Setup("alpaca", servers)
    first = setup.engine(db_path=db)
    servers.script("/v2/orders", Reply(close=True))  # the connection drops before the venue takes the order
    assert " outcome unknown (" in error_text(RuntimeError, lambda: first.submit_order(setup.order))
    [o] = first.open_orders()
    oid = o.id
    assert setup.server.orders == {}
    servers.script("/v2/orders")
    del first
    gc.collect()
    rows(db, "UPDATE order_events SET created_at = created_at - 3600 WHERE order_id = ?", oid)
    e = setup.engine(db_path=db)
    assert [o.id for o in e.open_orders()] == [oid]
    if lookup != "order not found":
        servers.script("/v2/orders:by_client_order_id", Reply(404, "<html>no such page</html>"))
    if lookup == "order not found":
        # Made an hour ago, but first asked about now: the venue may still
        # take it as far as this run can tell.
        assert "its placement may still be taken by the venue" in error_text(RuntimeError, lambda: e.cancel_order(oid))
        assert [o.id for o in e.open_orders()] == [oid]
        clock_shift(mono=3600.0)
    before = len(servers.requests)
    if lookup == "order not found":
        assert e.cancel_order(oid) is None
        assert e.open_orders() == []
        assert latest_row(db, oid) == ("rejected", f"never reached the venue: alpaca has no order with "
                                                   f"client_order_id {oid} (its look-up covers every order of the account)")
    else:
        text = error_text(RuntimeError, lambda: e.cancel_order(oid))
        assert "answered 404 without the venue's \"order not found\"" in text and "nothing was canceled" in text
        assert latest_row(db, oid)[0] == "new"
    assert [(r["method"], r["path"]) for r in servers.requests[before:]] == [("GET", "/v2/orders:by_client_order_id")]
    del e
    gc.collect()
    again = setup.engine(db_path=db)
    assert [o.id for o in again.open_orders()] == ([] if lookup == "order not found" else [oid])


def test_alpaca_order_not_found_soon_after_its_placement_proves_nothing(servers, scaled, db):
    """The venue took a placement whose answer was lost and works it off
    late: "order not found" before the placement's time-outs and the venue's
    queue have run out proves nothing. cancel_order fails with a clear
    error, sends no cancel and leaves the order open and of unknown
    outcome; once the venue holds the order, a cancel finds and cancels it."""
    setup = Setup("alpaca", servers)
    e = setup.engine(db_path=db)
    servers.script("/v2/orders", Reply(close=True))  # the request arrived; its answer never left
    assert " outcome unknown (" in error_text(RuntimeError, lambda: e.submit_order(setup.order))
    servers.script("/v2/orders")
    [placement] = [r for r in servers.requests if r["method"] == "POST"]
    [o] = e.open_orders()
    oid = o.id
    before = len(servers.requests)
    text = error_text(RuntimeError, lambda: e.cancel_order(oid))
    assert text.startswith(f"exchange error: alpaca: order lookup by client_order_id {oid} found no order, but its "
                           "placement may still be taken by the venue for another ")
    assert text.endswith(" s (request time-outs and the venue's queue); nothing was canceled and the order stays "
                         "open: retry the cancel later")
    assert [(r["method"], r["path"]) for r in servers.requests[before:]] == [("GET", "/v2/orders:by_client_order_id")]
    [o] = e.open_orders()
    assert (o.id, o.status) == (oid, OrderStatus.New) and " outcome unknown (" in o.status_reason
    assert latest_row(db, oid)[0] == "new"
    # The venue takes the order now; the next cancel reaches it.
    setup.server._handle(placement)
    placed = venue_order(setup)
    assert placed["client_order_id"] == oid
    e.cancel_order(oid)
    assert state(placed) == "canceled" and e.open_orders() == []
    # The cancel named the venue's id of the order: its rows are that id's.
    assert latest_row(db, placed["id"]) == ("canceled", "user requested")
    assert rows(db, "SELECT COUNT(*) FROM order_events WHERE order_id = ?", oid) == [(0,)]


REFUSED = Reply(422, json.dumps({"code": 42210000, "message": "qty is too large"}))


@pytest.mark.parametrize("answer, journalled", [
    ("accepted", ["submitted"]),
    ("refused", ["rejected"]),
    ("outcome unknown", ["new"]),
    ("risk refusal", []),
    # The original closed at its confirmed cancel, then the replacement.
    ("amended", ["submitted", "canceled", "submitted"]),
    # The original closed at its confirmed cancel, then as the failed amendment's.
    ("replacement refused", ["submitted", "canceled", "canceled"]),
])
def test_a_placement_journals_the_answer_in_place_of_its_pending_row(servers, scaled, db, answer, journalled):
    """The row journalled before a placement (or an amendment's replacement)
    is sent is replaced by the rows of the answer: the journal holds what it
    held before such rows existed. No order comes back in the next engine:
    the shutdown finds the order of unknown outcome its cancel-all reached
    canceled, by its client id, and closes it under the venue's id."""
    setup = Setup("alpaca", servers)
    e = setup.engine(db_path=db)
    if answer == "refused":
        servers.script("/v2/orders", REFUSED)
    elif answer == "outcome unknown":
        setup.hide()
    if answer == "risk refusal":
        error_text(ValueError, lambda: e.submit_order(req("AAPL", size=2e6, price=5.0)))
    elif answer in ("refused", "outcome unknown"):
        error_text(RuntimeError, lambda: e.submit_order(setup.order))
    else:
        oid = e.submit_order(setup.order)
    if answer == "amended":
        e.amend_order(oid, new_price=5.5)
    elif answer == "replacement refused":
        servers.script("/v2/orders", REFUSED)
        error_text(RuntimeError, lambda: e.amend_order(oid, new_price=5.5))
    assert [s for (s,) in rows(db, "SELECT status FROM order_events ORDER BY id")] == journalled
    servers.script("/v2/orders")
    del e
    gc.collect()
    again = setup.engine(db_path=db)
    assert again.open_orders() == []
    assert rows(db, "SELECT COUNT(*) FROM order_events WHERE status = 'new'") == [(0,)]


# A process that places an order (and amends it: the replacement is a
# placement too) and is killed while the venue holds back the reply: the
# venue has the order, the process never heard of its id.
PLACING_CHILD = r"""
import json, sys
import _quorvel_testkit as testkit
from _quorvel import Engine, OrderRequest, OrderSide, RiskConfig, Side

path, host, port, ca = sys.argv[1:5]
kwargs, (market, size, price) = json.loads(sys.argv[5]), json.loads(sys.argv[6])
testkit.route(host, int(port))
testkit.trust(ca)
risk = RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6, price_max=1e7)
engine = Engine(**kwargs, db_path=path, risk_config=risk)
oid = engine.submit_order(OrderRequest(market, Side.Yes, OrderSide.Buy, size, price))
engine.amend_order(oid, new_price=price * 1.1)
"""

# The placement route of a venue and the server's handler of it.
PLACEMENT = {"kalshi": (KALSHI + "/portfolio/orders", "_handle"), "alpaca": ("/v2/orders", "_handle"),
             "hyperliquid": ("/exchange", "_exchange"), "coinbase": (COINBASE + "/orders", "_handle"),
             "robinhood": (ROBINHOOD_ORDERS, "_handle")}


def hold_placement(setup, nth):
    """Has the venue take its `nth` order but hold that reply back; answers
    (the order arrived, release the reply) events."""
    path, handler = PLACEMENT[setup.name]
    handle = getattr(setup.server, handler)
    arrived, release = threading.Event(), threading.Event()

    def held(record):
        reply = handle(record)
        if record["method"] != "POST" or len(setup.server.orders) != nth or arrived.is_set():
            return reply
        arrived.set()
        return dataclasses.replace(reply, hold=release)
    setup.servers.script(path, held)
    return arrived, release


def kill_while_held(cases):
    """Runs one placing child per (setup, journal, action), all at once: each
    venue takes its order ("place") or the amendment's replacement
    ("amend") and holds its reply; once every one arrived, every child is
    killed. Answers the venue's record of each order held."""
    held, children = [], []
    try:
        for setup, db, action in cases:
            held.append(hold_placement(setup, 1 if action == "place" else 2))
            o = setup.order
            children.append(subprocess.Popen(
                [sys.executable, "-c", PLACING_CHILD, db, loopback.TLS_HOST, str(setup.servers.https_port),
                 setup.servers.ca_pem, json.dumps(setup.kwargs), json.dumps([o.market_id, o.size, o.price])],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=dict(os.environ, QUORVEL_LOG="error",
                                                                            NO_COLOR="1")))
        for (arrived, _), child in zip(held, children):
            while not arrived.wait(0.05):
                assert child.poll() is None, child.stderr.read().decode()
    finally:
        for child in children:
            child.kill()
            child.wait(10)
        for _, release in held:
            release.set()
        for child in children:
            child.stderr.close()
    return [list(setup.server.orders.values())[-1] for setup, _, _ in cases]


@pytest.mark.parametrize("name, action", [("kalshi", "place"), ("alpaca", "place"), ("hyperliquid", "place"),
                                          ("alpaca", "amend"), ("kalshi", "amend")])
def test_an_order_placed_by_a_process_killed_before_the_answer_is_taken_back(servers, scaled, db, name, action):
    """The venue took the order (or the amendment's replacement) and held
    its reply while the placing process was killed: the order's row was
    journalled before the request went out."""
    setup = Setup(name, servers)
    o = setup.order
    [placed] = kill_while_held([(setup, db, action)])
    # The next engine on the journal lists the order under the client id it
    # was sent with ...
    again = setup.engine(db_path=db)
    [back] = again.open_orders()
    assert (back.status, back.market_id, back.size) == (OrderStatus.New, o.market_id, o.size)
    assert back.price == pytest.approx(o.price * (1.1 if action == "amend" else 1.0))
    assert " outcome unknown (" in back.status_reason
    if name == "hyperliquid":
        assert placed["cloid"] == "0x" + back.id.replace("-", "")
    else:
        assert placed["client_order_id"] == back.id
    # ... and cancels it at the venue by that id.
    again.cancel_order(back.id)
    assert state(placed) == "canceled" and again.open_orders() == []
    # ... which keys it to the venue's id.
    assert latest_row(db, venue_id(setup, placed)) == ("canceled", "user requested")
    assert rows(db, "SELECT COUNT(*) FROM order_events WHERE order_id = ?", back.id) == [(0,)]


def venue_id(setup, placed):
    """The venue's id of its order record `placed`, as the engine writes it."""
    if setup.name == "hyperliquid":
        return str(next(oid for oid, o in setup.server.orders.items() if o is placed))
    return placed["order_id" if setup.name in ("kalshi", "coinbase") else "id"]


@pytest.mark.parametrize("action", ["place", "amend"])
def test_an_order_of_unknown_outcome_filled_while_no_engine_ran_is_found_and_booked(servers, scaled, tmp_path, action):
    """Killed while the venue held the placement's (or the amendment's
    replacement's) answer; the venue then fills part of the order (all of
    it on Robinhood, which reports finished orders only) while no engine
    runs, stamped before the next engine's clock allowance. After
    recover_state the order is looked up by its client id and is the
    venue's order: listed under the venue's id, its fill booked once into
    it, the journal's rows moved to that id, cancelled by it, and a later
    run books nothing more."""
    names = ["kalshi", "alpaca", "hyperliquid", "coinbase", "robinhood"] if action == "place" else ["kalshi", "alpaca"]
    setups = [Setup(n, servers) for n in names]
    dbs = {s.name: str(tmp_path / (s.name + ".db")) for s in setups}
    placed = kill_while_held([(s, dbs[s.name], action) for s in setups])
    part = {"kalshi": 1, "alpaca": 0.5, "hyperliquid": 0.4, "coinbase": 0.5, "robinhood": None}
    vids = {}
    down = time.time()
    for s, p in zip(setups, placed):
        vids[s.name] = vid = venue_id(s, p)
        if s.name == "hyperliquid":
            s.server.fill(int(vid), part[s.name], ms=int(down * 1000))
        else:
            s.server.fill(vid, part[s.name], ts=down)  # Robinhood: the whole order
    time.sleep(SKEW + 1.0)  # those fills are history to a client made now
    failed = {}
    for s, p in zip(setups, placed):
        try:
            found_and_booked(s, p, vids[s.name], part[s.name], dbs[s.name])
        except Exception as e:  # noqa: BLE001 (every venue is checked, each failure named)
            failed[s.name] = "%s: %s" % (type(e).__name__, (str(e).splitlines() or [""])[0])
    assert failed == {}


def found_and_booked(setup, placed, vid, part, db):
    e = setup.engine(db_path=db)
    [cid] = [o.id for o in e.open_orders() if o.status == OrderStatus.New]
    e.recover_state()
    [o] = [o for o in e.open_orders() if o.id in (vid, cid)]
    assert (o.id, o.status, o.status_reason) == (vid, OrderStatus.Submitted,
                                                 "found at the venue by its client order id " + cid)
    assert rows(db, "SELECT COUNT(*) FROM order_events WHERE order_id = ?", cid) == [(0,)]
    e.poll_fills()
    e.poll_fills()
    whole = part is None
    part = part or setup.order.size
    assert [p.size for p in e.positions()] == [pytest.approx(part)]
    if whole:
        assert vid not in [o.id for o in e.open_orders()] and latest_row(db, vid)[0] == "filled"
    else:
        [o] = [o for o in e.open_orders() if o.id == vid]
        assert (o.status, o.filled_size) == (OrderStatus.PartiallyFilled, pytest.approx(part))
        assert latest_row(db, vid)[0] == "partially_filled"
        e.cancel_order(vid)
        assert state(placed) == CANCELED[setup.name] and latest_row(db, vid)[0] == "canceled"
    del e
    gc.collect()
    again = setup.engine(db_path=db)
    again.recover_state()
    again.poll_fills()
    assert [p.size for p in again.positions()] == [pytest.approx(part)]
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(1,)]
    assert vid not in [o.id for o in again.open_orders()]


@pytest.mark.parametrize("venue_state, asked_before, row, reason", [
    ("accepted", False, "submitted", "found at the venue by its client order id {cid}"),
    ("canceled", False, "canceled", "closed at the venue: alpaca reports order {vid} (client_order_id {cid}) canceled"),
    ("absent", True, "rejected", "never reached the venue: alpaca has no order with client_order_id {cid} (its "
                                 "look-up covers every order of the account)"),
    ("absent", False, "new", None),  # first asked: its placement may still be taken, no proof yet
], ids=["working", "canceled", "never_received", "too_soon"])
def test_recovery_looks_an_order_of_unknown_outcome_up_by_its_client_id(servers, scaled, db, clock_shift, venue_state,
                                                                        asked_before, row, reason):
    """What Alpaca's look-up answers decides the order's fate at recovery,
    journalled for the next run; nothing is canceled there. An earlier
    run's order the venue lacks is proved never placed only once the
    venue's queue has run out since this run first asked about it."""
    setup = Setup("alpaca", servers)
    cid = left_unknown(setup, db)
    vid = venue_order(setup)["id"]
    if venue_state == "absent":
        setup.server.orders.clear()
    else:
        venue_order(setup)["status"] = venue_state
    rows(db, "UPDATE order_events SET created_at = created_at - 3600 WHERE order_id = ?", cid)
    e = setup.engine(db_path=db)
    if asked_before:
        # A cancel asks first, too soon; an hour later recovery asks again.
        assert "its placement may still be taken" in error_text(RuntimeError, lambda: e.cancel_order(cid))
        clock_shift(mono=3600.0)
    before = len(servers.requests)
    e.recover_state()
    assert [(r["method"], r["path"]) for r in servers.requests[before:] if r["path"] != "/v2/account/activities/FILL"] \
        == [("GET", "/v2/orders:by_client_order_id")]
    oid = vid if venue_state != "absent" else cid
    [(last, text)] = rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id DESC "
                              "LIMIT 1", oid)
    assert last == row
    if reason is None:
        [o] = e.open_orders()
        assert (o.id, o.status) == (cid, OrderStatus.New) and " outcome unknown (" in o.status_reason == text
    else:
        assert text == reason.format(cid=cid, vid=vid)
        assert [o.id for o in e.open_orders()] == ([vid] if row == "submitted" else [])
    assert e.db_open_order_ids() == ([] if row in ("canceled", "rejected") else [oid])


def test_an_amendment_killed_before_its_replacement_was_sent_leaves_no_replacement(servers, scaled, db):
    """Killed while the venue holds its answer to the cancel of the original:
    the replacement was never sent, so the next engine has no order of
    unknown outcome to take back (nothing it could ever cancel)."""
    setup = Setup("kalshi", servers)
    path, handler = PLACEMENT["kalshi"]
    handle = getattr(setup.server, handler)
    arrived, release = threading.Event(), threading.Event()

    def held(record):
        reply = handle(record)
        if record["method"] == "POST":  # the cancel of this order is held
            setup.servers.script(path + "/" + json.loads(reply.body)["order"]["order_id"], held)
        elif record["method"] == "DELETE" and not arrived.is_set():
            arrived.set()
            return dataclasses.replace(reply, hold=release)
        return reply
    setup.servers.script(path, held)
    o = setup.order
    child = subprocess.Popen([sys.executable, "-c", PLACING_CHILD, db, loopback.TLS_HOST, str(servers.https_port),
                              servers.ca_pem, json.dumps(setup.kwargs), json.dumps([o.market_id, o.size, o.price])],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=dict(os.environ, QUORVEL_LOG="error", NO_COLOR="1"))
    try:
        while not arrived.wait(0.05):
            assert child.poll() is None, child.stderr.read().decode()
        child.kill()
        child.wait(10)
    finally:
        release.set()
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stderr.close()
    assert len(setup.server.orders) == 1  # the replacement never reached the venue
    again = setup.engine(db_path=db)
    assert [o.status_reason for o in again.open_orders() if " outcome unknown (" in o.status_reason] == []


def test_an_amendment_killed_before_its_replacements_answer_leaves_the_original_closed(servers, scaled, tmp_path):
    """Killed while the venue held its answer to the amendment's replacement,
    after it confirmed the original's cancel: the journal holds the original
    canceled as amended, so the next run (which finds the replacement by its
    client id) neither takes it back nor lists it, and has nothing to
    cancel that the venue no longer holds."""
    names = ["kalshi", "alpaca", "coinbase", "robinhood", "hyperliquid"]
    setups = [Setup(n, servers) for n in names]
    dbs = {s.name: str(tmp_path / (s.name + ".db")) for s in setups}
    placed = kill_while_held([(s, dbs[s.name], "amend") for s in setups])
    failed = {}
    for s, p in zip(setups, placed):
        try:
            only_the_replacement_open(s, p, dbs[s.name])
        except Exception as e:  # noqa: BLE001 (every venue is checked, each failure named)
            failed[s.name] = "%s: %s" % (type(e).__name__, (str(e).splitlines() or [""])[0])
    assert failed == {}


def only_the_replacement_open(setup, placed, db):
    original, replacement = list(setup.server.orders.values())
    assert replacement is placed and state(original) == CANCELED[setup.name]
    vid = venue_id(setup, original)
    assert latest_row(db, vid) == ("canceled", "amended")
    again = setup.engine(db_path=db)
    again.recover_state()
    assert [o.id for o in again.open_orders()] == [venue_id(setup, placed)]
    assert vid not in again.db_open_order_ids()


# A process logging at INFO that places the order ("place") or recovers its
# journal ("look-up"), prints the reasons of its open orders and ends
# without its shutdown.
LOGGING_CHILD = r"""
import json, os, sys
import _quorvel_testkit as testkit
from _quorvel import Engine, OrderRequest, OrderSide, RiskConfig, Side

path, host, port, ca, action = sys.argv[1:6]
kwargs, (market, size, price) = json.loads(sys.argv[6]), json.loads(sys.argv[7])
testkit.route(host, int(port))
testkit.trust(ca)
risk = RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6, price_max=1e7)
engine = Engine(**kwargs, db_path=path, risk_config=risk)
if action == "place":
    engine.submit_order(OrderRequest(market, Side.Yes, OrderSide.Buy, size, price))
else:
    engine.recover_state()
print(json.dumps([o.status_reason for o in engine.open_orders()]), flush=True)
os._exit(0)
"""

# The authentication value of a venue's request that its ids quote below:
# Kalshi's signature, Coinbase's JWT, and Robinhood's Authorization value
# as a quote capped inside the token cuts it ("Bearer " and 4 characters).
QUOTED_VALUE = {
    "kalshi": lambda h: h["KALSHI-ACCESS-SIGNATURE"],
    "coinbase": lambda h: h["Authorization"].split(" ", 1)[1],
    "robinhood": lambda h: h["Authorization"][:11],
}


def ids_quoting_the_request(setup, method):
    """Has the venue answer its placement or order listing (`method`) with
    every id of its orders replaced by an authentication value of that
    request (QUOTED_VALUE)."""
    path, handler = PLACEMENT[setup.name]
    handle = getattr(setup.server, handler)

    def swap(node, ids, value):
        if isinstance(node, dict):
            return {k: swap(v, ids, value) for k, v in node.items()}
        if isinstance(node, list):
            return [swap(v, ids, value) for v in node]
        return value if isinstance(node, str) and node in ids else node

    def reply(record):
        r = handle(record)
        if record["method"] != method:
            return r
        value = QUOTED_VALUE[setup.name](dict(record["header_list"]))
        return dataclasses.replace(r, body=json.dumps(swap(json.loads(r.body), set(setup.server.orders), value)))
    setup.servers.script(path, reply)
    return path


@pytest.mark.parametrize("name, action, line", [
    ("kalshi", "place", "order submitted"),
    ("coinbase", "place", "order submitted"),
    ("robinhood", "place", "order submitted"),
    ("kalshi", "look-up", "order of unknown outcome found at the venue"),
    ("robinhood", "look-up", "order of unknown outcome found closed at the venue"),
])
def test_a_venue_id_quoting_its_requests_credentials_is_masked_after_the_call(servers, scaled, db, name, action,
                                                                               line):
    """The venue's id of an order quotes an authentication value of the
    request that learnt it (a placement, or recovery's look-up by client
    id): the engine's log line naming the id, written once the venue's call
    has returned, and the reason made of the look-up's answer mask it."""
    setup = Setup(name, servers)
    if action == "look-up":
        left_unknown(setup, db)
        if name == "robinhood":
            venue_order(setup)["state"] = "canceled"
    path = ids_quoting_the_request(setup, "POST" if action == "place" else "GET")
    o = setup.order
    child = subprocess.run([sys.executable, "-c", LOGGING_CHILD, db, loopback.TLS_HOST, str(servers.https_port),
                            servers.ca_pem, action, json.dumps(setup.kwargs),
                            json.dumps([o.market_id, o.size, o.price])],
                           capture_output=True, text=True, timeout=60 * SLOWDOWN,
                           env=dict(os.environ, QUORVEL_LOG="info", NO_COLOR="1"))
    assert child.returncode == 0, child.stderr
    *log, listed = child.stdout.splitlines()
    [logged] = [entry for entry in log if " " + line + " " in entry]
    assert "_order_id=***" in logged.replace("venue_order_id", "_order_id").replace(" order_id", " _order_id")
    reasons = [r for r in json.loads(listed) if r] + [r for (r,) in rows(db, "SELECT status_reason FROM order_events") if r]
    sent = [v for r in servers.requests_to(path) for v in sent_credentials(r)]
    probes = hidden_probes(set(sent))
    texts = log + reasons
    assert [(c, t[:80]) for c in probes for t in texts for d in decoded_forms(t) if c in d] == []


@pytest.mark.parametrize("how", ["shutdown", "cancel_all", "cancel_market"])
@pytest.mark.parametrize("name", ["kalshi", "hyperliquid", "limitless"])
def test_cancel_all_and_shutdown_cancel_it(servers, scaled, db, name, how):
    setup = Setup(name, servers)
    e = setup.engine(db_path=db)
    oid = place_unknown(setup, e)
    if how == "shutdown":
        del e
        gc.collect()  # the failed placement's frame holds the engine in a cycle
        reason = "engine_shutdown"
    else:
        getattr(e, how)(*([setup.order.market_id] if how == "cancel_market" else []))
        # Limitless's market cancel reaches the order if the venue holds it
        # by then, but cannot tell: its placement may still land after it.
        assert [o.id for o in e.open_orders()] == ([oid] if name == "limitless" else [])
        reason = how
    assert venue_order(setup)["status"] == "canceled"
    if name == "limitless":
        assert rows(db, "SELECT status FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1", oid) == [
            ("new",)]
        return
    # Found by its client id, the order is keyed to the venue's id (its
    # fills are booked under it): its rows move there.
    vid = venue_id(setup, venue_order(setup)) if name in ("kalshi", "hyperliquid") else oid
    assert rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                vid) == [("canceled", reason)]
    if vid != oid:
        assert rows(db, "SELECT COUNT(*) FROM order_events WHERE order_id = ?", oid) == [(0,)]


@pytest.mark.parametrize("name", ["kalshi", "hyperliquid", "limitless"])
def test_a_later_run_on_the_journal_cancels_it(servers, scaled, db, name):
    setup = Setup(name, servers)
    e = setup.engine(db_path=db)
    oid = place_unknown(setup, e)
    # The first run ends without reaching the venue (as if killed): every
    # request of its shutdown is refused.
    servers.clear()
    del e
    gc.collect()  # the failed placement's frame holds the engine in a cycle
    assert venue_order(setup)["status"] in ("resting", "open")
    # The venue is back; a new run on the same journal knows the order ...
    restore(setup)
    again = setup.engine(db_path=db)
    [o] = again.open_orders()
    assert (o.id, o.status, o.market_id) == (oid, OrderStatus.New, setup.order.market_id)
    assert " outcome unknown (" in o.status_reason
    # ... and its shutdown cancels it.
    del again
    gc.collect()
    assert venue_order(setup)["status"] == "canceled"
    vid = venue_id(setup, venue_order(setup)) if name in ("kalshi", "hyperliquid") else oid
    # Limitless cannot tell that its sweep reached the order: it stays open.
    assert rows(db, "SELECT status FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1", vid) == [
        ("new" if name == "limitless" else "canceled",)]


def test_a_venue_added_later_takes_its_orders_back(servers, scaled, db):
    """An engine on another primary venue gets a venue's orders of unknown
    outcome from the journal when that venue is added."""
    setup = Setup("kalshi", servers)
    oid = left_unknown(setup, db)
    paper = Engine(db_path=db, risk_config=WIDE)
    assert paper.open_orders() == []
    kw = setup.kwargs
    paper.add_exchange(kw["exchange_type"], exchange_key=kw["exchange_key"], password=kw["password"],
                       api_url=kw["api_url"])
    assert [(o.id, o.exchange) for o in paper.open_orders()] == [(oid, "kalshi")]
    paper.cancel_order(oid)
    assert venue_order(setup)["status"] == "canceled" and paper.open_orders() == []


@pytest.mark.parametrize("closed, status", [("filled", "filled"), ("expired", "canceled")])
def test_an_order_alpaca_finds_closed_takes_that_state_without_a_cancel(servers, scaled, db, closed, status):
    """Alpaca's look-up by client order id finds the order closed: no cancel
    is sent, and the order takes the state the venue reports, journalled, so
    that no later engine keeps it open."""
    setup = Setup("alpaca", servers)
    e = setup.engine(db_path=db)
    oid = place_unknown(setup, e)
    venue_order(setup)["status"] = closed
    before = len(servers.requests)
    assert e.cancel_order(oid) is None
    assert [(r["method"], r["path"]) for r in servers.requests[before:]] == [("GET", "/v2/orders:by_client_order_id")]
    assert e.open_orders() == []
    vid = venue_order(setup)["id"]
    reason = ("filled" if closed == "filled" else "closed") + \
        f" at the venue: alpaca reports order {vid} (client_order_id {oid}) {closed}; no cancel was sent"
    # Under the venue's id the look-up named, as the recovery's look-up does.
    assert latest_row(db, vid) == (status, reason)
    assert rows(db, "SELECT COUNT(*) FROM order_events WHERE order_id = ?", oid) == [(0,)]
    del e
    gc.collect()
    assert setup.engine(db_path=db).open_orders() == []


@pytest.mark.parametrize("name, param, sent", [("kalshi", "min_ts", "253402300800"),
                                               ("robinhood", "created_at_start", "9999-12-31T23:59:59Z")])
def test_a_creation_time_past_the_year_9999_bounds_the_look_up(servers, scaled, db, name, param, sent):
    """A damaged journal row's creation time (1e300) reaches the look-up's
    query as the latest time a venue speaks of, not through an overflowing
    integer conversion."""
    setup = Setup(name, servers)
    cid = left_unknown(setup, db)
    rows(db, "UPDATE order_events SET created_at = 1e300 WHERE order_id = ?", cid)
    e = setup.engine(db_path=db)
    before = len(servers.requests)
    e.recover_state()
    looked = [dict(r["query"]).get(param) for r in servers.requests[before:] if param in dict(r["query"])]
    assert looked == [sent]


LOOKING_UP = ["kalshi", "alpaca", "hyperliquid", "coinbase", "robinhood"]


def cancel_during_recovery(servers, e, cid):
    """Runs e.recover_state() in a thread with the venue holding its first
    reply, and cancels order `cid` from another thread meanwhile; returns
    once both ended."""
    arrived, release = servers.hold_next()
    recovering = threading.Thread(target=e.recover_state)
    recovering.start()
    canceling = threading.Thread(target=e.cancel_order, args=(cid,))
    try:
        assert arrived.wait(10)
        canceling.start()
        canceling.join(0.5 * SLOWDOWN)  # the cancel is under way (or waits for the recovery)
    finally:
        release.set()
        recovering.join(30)
        canceling.join(30)


@pytest.mark.parametrize("name", LOOKING_UP)
def test_a_cancel_racing_the_look_up_leaves_the_order_canceled(servers, scaled, db, name):
    """recover_state's look-up answers "working" slowly (its reply held
    back); meanwhile another thread cancels the order by its client id. The
    cancel waits for the recovery (they exclude each other) and reaches the
    order under the venue's id the look-up learnt: the journal ends with the
    order canceled, nothing open, in this run and the next."""
    setup = Setup(name, servers)
    cid = left_unknown(setup, db)
    placed = venue_order(setup)
    e = setup.engine(db_path=db)
    cancel_during_recovery(servers, e, cid)
    assert state(placed) == CANCELED[name]
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    del e
    gc.collect()
    again = setup.engine(db_path=db)
    again.recover_state()
    assert again.open_orders() == [] and again.db_open_order_ids() == []


def fail_first(setup, path, handler, wanted=lambda record: True):
    """Answers the first request to `path` that `wanted` picks with a 500;
    the venue's `handler` answers every other."""
    failed = []

    def reply(record):
        if not failed and wanted(record):
            failed.append(record)
            return Reply(500, json.dumps({"error": "internal"}))
        return getattr(setup.server, handler)(record)
    setup.servers.script(path, reply)
    return failed


# Each venue's look-up of an order by its client id: its path, the server's
# handler of it, and which requests to it are the look-up.
LOOK_UP = {
    "kalshi": (KALSHI + "/portfolio/orders", "_handle", lambda r: "ticker" in dict(r["query"])),
    "alpaca": ("/v2/orders:by_client_order_id", "_handle", lambda r: True),
    "hyperliquid": ("/info", "_info", lambda r: json.loads(r["body"]).get("type") == "orderStatus"),
    "coinbase": (COINBASE + "/orders/historical/batch", "_handle", lambda r: "product_ids" in dict(r["query"])),
    "robinhood": (ROBINHOOD_ORDERS, "_handle", lambda r: "symbol" in dict(r["query"])),
}


@pytest.mark.parametrize("name, pieces, end", [
    ("kalshi", [1], "canceled"), ("alpaca", [0.5], "canceled"), ("coinbase", [0.5], "canceled"),
    ("hyperliquid", [0.4], "canceled"),
    ("alpaca", [0.25, 0.75], "filled"),  # the cancel's look-up finds it filled: nothing to cancel
])
def test_a_part_fill_found_through_a_cancel_by_client_id_is_booked_once(servers, scaled, db, name, pieces, end):
    """The venue part-fills the order while no engine runs (stamped before
    the next engine's clock allowance); the next run's look-up fails, so the
    order stays of unknown outcome, and cancel_order then cancels it by its
    client id (or finds it filled): the venue's id the cancel learns keys
    the order, and its fills are booked, once, also by a later run."""
    setup = Setup(name, servers)
    cid = left_unknown(setup, db)
    placed = venue_order(setup)
    vid = venue_id(setup, placed)
    part = sum(pieces)
    # Made a minute before; filled half a minute before the next run.
    rows(db, "UPDATE order_events SET created_at = created_at - 60 WHERE order_id = ?", cid)
    when = time.time() - 30
    for piece in pieces:
        if name == "hyperliquid":
            setup.server.fill(int(vid), piece, ms=int(when * 1000))
        else:
            setup.server.fill(vid, piece, ts=when)
    e = setup.engine(db_path=db)
    path, handler, wanted = LOOK_UP[name]
    failed = fail_first(setup, path, handler, wanted)
    e.recover_state()
    assert len(failed) == 1
    [o] = e.open_orders()
    assert (o.id, o.status) == (cid, OrderStatus.New)
    e.cancel_order(cid)
    assert state(placed) == (CANCELED[name] if end == "canceled" else end) and e.open_orders() == []
    e.poll_fills()
    e.poll_fills()
    assert [p.size for p in e.positions()] == [pytest.approx(part)]
    assert rows(db, "SELECT order_id, size FROM fills") == [(vid, pytest.approx(x)) for x in pieces]
    assert latest_row(db, vid)[0] == end and e.open_orders() == []
    assert rows(db, "SELECT COUNT(*) FROM order_events WHERE order_id = ?", cid) == [(0,)]
    del e
    gc.collect()
    again = setup.engine(db_path=db)
    again.recover_state()
    again.poll_fills()
    again.poll_fills()
    assert [p.size for p in again.positions()] == [pytest.approx(part)]
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(len(pieces),)]
    assert again.open_orders() == []


@pytest.mark.parametrize("keyed_by", ["cancel", "look-up"])
@pytest.mark.parametrize("name, part", [("kalshi", 1), ("alpaca", 0.5), ("hyperliquid", 0.4)])
def test_a_fill_booked_before_the_order_was_keyed_to_its_venue_id_is_the_orders(servers, scaled, db, name, part,
                                                                                 keyed_by):
    """The venue part-fills the order of unknown outcome and a poll books the
    fill under the venue's id before the engine knows it is this order's;
    then cancel_order by the client id (or recover_state's look-up) keys the
    order to that id: the order and its last row count the fill."""
    setup = Setup(name, servers)
    e = setup.engine(db_path=db)
    cid = place_unknown(setup, e)
    vid = venue_id(setup, venue_order(setup))
    setup.server.fill(int(vid) if name == "hyperliquid" else vid, part)
    assert e.poll_fills() == 1 and e.open_orders()[0].filled_size == 0.0
    if keyed_by == "cancel":
        e.cancel_order(cid)
        assert e.open_orders() == []
        want = ("canceled", part, setup.order.size - part)
    else:
        e.recover_state()
        assert [(o.id, o.status, o.filled_size) for o in e.open_orders()] == [
            (vid, OrderStatus.PartiallyFilled, pytest.approx(part))]
        want = ("partially_filled", part, setup.order.size - part)
    assert rows(db, "SELECT status, filled_size, remaining_size FROM order_events WHERE order_id = ? "
                    "ORDER BY id DESC LIMIT 1", vid) == [pytest.approx(want)]
    assert [p.size for p in e.positions()] == [pytest.approx(part)]


@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
@pytest.mark.parametrize("placement", ["outcome unknown", "acknowledged"])
def test_an_unreadable_order_row_is_skipped_alone(servers, scaled, db, capfd, name, placement):
    """Two orders left open by a run that ended without reaching the venue;
    one's row has its creation time damaged (the text 'nan'). That row is
    skipped with an ERROR naming its order; the other is still read, looked
    up and taken back."""
    setup = Setup(name, servers)
    first = setup.engine(db_path=db)
    if placement == "outcome unknown":
        setup.hide()
    for price in (0.5, 0.6):
        o = req(setup.order.market_id, size=setup.order.size, price=price)
        if placement == "outcome unknown":
            error_text(RuntimeError, lambda: first.submit_order(o))
        else:
            first.submit_order(o)
    ids = [o.id for o in sorted(first.open_orders(), key=lambda o: o.price)]
    setup.servers.clear()
    del first
    gc.collect()
    restore(setup)
    if hasattr(setup.server, "hide_ids"):
        setup.server.hide_ids = False
    damaged, intact = ids
    rows(db, "UPDATE order_events SET created_at = 'nan' WHERE order_id = ?", damaged)
    capfd.readouterr()
    e = setup.engine(db_path=db)
    e.recover_state()
    [kept] = e.open_orders()
    assert kept.price == pytest.approx(0.6) and kept.status == OrderStatus.Submitted
    if placement == "outcome unknown":
        # Found by its client id and taken back under the venue's id.
        assert kept.id != intact and kept.status_reason == "found at the venue by its client order id " + intact
    else:
        assert kept.id == intact
    out = capfd.readouterr().out
    [line] = [ln for ln in out.splitlines() if "skipping journal row that cannot be read" in ln]
    assert "ERROR" in line and damaged in line


@pytest.mark.parametrize("name", ["kalshi", "hyperliquid"])
@pytest.mark.parametrize("column, value", [("size", -5.0), ("size", float("inf")), ("size", float("-inf")),
                                           ("size", 0.0), ("price", -5.0), ("price", float("inf")),
                                           ("price", 0.0), ("exchange", "")])
def test_an_order_row_without_a_size_price_or_venue_is_skipped(servers, db, tmp_path, capfd, name, column, value):
    """Two resting orders; the journal's rows of one are damaged (a size or
    price that is no finite positive number, or no venue name). Recovery
    skips that order with an ERROR naming it: not journalled filled, not
    listed, and the shutdown sends no cancel for it on a guess; the other is
    taken back and cancelled."""
    setup = Setup(name, servers)
    first = setup.engine(db_path=db)
    damaged, intact = [first.submit_order(req(setup.order.market_id, size=setup.order.size,
                                              price=setup.order.price * f)) for f in (1.0, 1.1)]
    # The journal as a run killed now leaves it (this engine's release
    # would cancel both orders).
    copy = str(tmp_path / "left.db")
    src, dst = sqlite3.connect(db), sqlite3.connect(copy)
    src.backup(dst)
    src.close()
    dst.close()
    rows(copy, "UPDATE order_events SET %s = ? WHERE order_id = ?" % column, value, damaged)
    capfd.readouterr()
    e = setup.engine(db_path=copy)
    e.recover_state()
    assert [o.id for o in e.open_orders()] == [intact]
    assert rows(copy, "SELECT status FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                damaged) == [("submitted",)]
    out = capfd.readouterr().out
    [line] = [ln for ln in out.splitlines() if "skipping journal row that cannot be read" in ln]
    assert "ERROR" in line and damaged in line
    del e
    gc.collect()
    resting = {vid: setup.server.orders[int(vid) if name == "hyperliquid" else vid]["status"] == "resting"
               for vid in (damaged, intact)}
    assert resting == {damaged: True, intact: False}


def rewrite_answer(setup, path, handler, cid, changes):
    """The venue answers the requests to `path` as usual, except that each
    record carrying the client id `cid` (or its cloid) says `changes`."""
    cloid = "0x" + cid.replace("-", "")

    def walk(v):
        if isinstance(v, dict):
            if v.get("client_order_id") == cid or v.get("cloid") == cloid:
                v.update(changes)
            for x in v.values():
                walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)

    def reply(record):
        r = getattr(setup.server, handler)(record)
        doc = json.loads(r.body)
        walk(doc)
        return dataclasses.replace(r, body=json.dumps(doc))
    setup.servers.script(path, reply)


@pytest.mark.parametrize("name, changes", [
    ("kalshi", {"ticker": "OTHER-1"}), ("kalshi", {"action": "sell"}), ("kalshi", {"side": "no"}),
    ("coinbase", {"product_id": "BTC-USD"}), ("robinhood", {"symbol": "ETH-USD"}), ("robinhood", {"side": "sell"}),
    ("alpaca", {"symbol": "MSFT"}), ("hyperliquid", {"coin": "ETH"}), ("hyperliquid", {"side": "A"}),
])
def test_a_look_up_answer_of_another_market_or_side_is_not_taken(servers, scaled, db, name, changes):
    """The venue answers the look-up with an order carrying the client id but
    of another market (or side): not this order, which stays of unknown
    outcome under its client id, in the journal too; nor does a cancel by
    the client id, which searches the same listing, cancel that order."""
    setup = Setup(name, servers)
    cid = left_unknown(setup, db)
    placed = venue_order(setup)
    path, handler, _ = LOOK_UP[name]
    rewrite_answer(setup, path, handler, cid, changes)
    e = setup.engine(db_path=db)
    e.recover_state()
    [o] = e.open_orders()
    assert (o.id, o.status) == (cid, OrderStatus.New)
    assert latest_row(db, cid)[0] == "new"
    assert rows(db, "SELECT COUNT(*) FROM order_events WHERE order_id != ?", cid) == [(0,)]
    if name == "hyperliquid":
        return  # its cancel names the cloid and the coin: the venue matches both
    was = state(placed)
    assert "nothing was canceled" in error_text(RuntimeError, lambda: e.cancel_order(cid))
    assert state(placed) == was
    assert [o.id for o in e.open_orders()] == [cid] and latest_row(db, cid)[0] == "new"


PART = {"kalshi": 1, "alpaca": 0.5, "hyperliquid": 0.4, "coinbase": 0.5, "robinhood": 0.5}


def part_fill_and_cancel(setup, placed, at):
    """The venue part-fills its order `placed` (stamped `at`) and cancels it."""
    vid = venue_id(setup, placed)
    if setup.name == "hyperliquid":
        setup.server.fill(int(vid), PART[setup.name], ms=int(at * 1000))
    else:
        setup.server.fill(vid, PART[setup.name], ts=at)
    placed["state" if setup.name == "robinhood" else "status"] = CANCELED[setup.name]
    return vid


def created(db, oid):
    """The order's creation time as journalled."""
    return rows(db, "SELECT MIN(created_at) FROM order_events WHERE order_id = ?", oid)[0][0]


def booked_once(setup, db, vid):
    """Two runs with recover_state and polls: the part fill is booked once,
    the order closed under the venue's id."""
    for _ in range(2):
        e = setup.engine(db_path=db)
        e.recover_state()
        e.poll_fills()
        e.poll_fills()
        assert e.open_orders() == [] and e.db_open_order_ids() == []
        assert [p.size for p in e.positions()] == [pytest.approx(PART[setup.name])]
        del e
        gc.collect()
    assert latest_row(db, vid)[0] == "canceled"
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(1,)]


@pytest.mark.parametrize("name", LOOKING_UP)
def test_an_order_of_unknown_outcome_found_canceled_has_its_part_fill_booked(servers, scaled, db, name):
    """While no engine ran, the venue part-filled the order of unknown
    outcome (stamped before the next engine's clock allowance, within the
    order's) and canceled it. The next recovery's look-up finds it canceled
    and keys it to the venue's id: its fill is read back and booked once."""
    setup = Setup(name, servers)
    cid = left_unknown(setup, db)
    made = created(db, cid)
    vid = part_fill_and_cancel(setup, venue_order(setup), made - 4.0)
    time.sleep(max(0.0, made + 1.5 - time.time()))  # the fill is history to a client made now
    booked_once(setup, db, vid)


@pytest.mark.parametrize("name", ["kalshi", "hyperliquid"])
def test_the_shutdown_cancel_by_client_id_keys_the_order(servers, scaled, db, name):
    """A first run ends without reaching the venue, leaving an order of
    unknown outcome and a resting order open in the journal; the venue
    part-fills the first (stamped before the next engine's clock allowance).
    A run that never runs recover_state takes the first back and its
    shutdown cancels it by its client id: the order is keyed to the venue's
    id, its rows moved there, so the next recovery books its part fill."""
    setup = Setup(name, servers)
    first = setup.engine(db_path=db)
    cid = place_unknown(setup, first)
    made = created(db, cid)
    setup.server.hide_ids = False
    o = setup.order
    resting = first.submit_order(req(o.market_id, size=o.size, price=o.price * 0.8))
    setup.servers.clear()
    del first
    gc.collect()  # the failed placement's frame holds the engine in a cycle
    restore(setup)
    [placed] = [p for p in setup.server.orders.values() if state(p) in ("resting", "open")
                and venue_id(setup, p) != resting]
    vid = venue_id(setup, placed)
    if name == "hyperliquid":
        setup.server.fill(int(vid), PART[name], ms=int((made - 4.0) * 1000))
    else:
        setup.server.fill(vid, PART[name], ts=made - 4.0)
    time.sleep(max(0.0, made + 1.5 - time.time()))  # the fill is history to a client made now
    e = setup.engine(db_path=db)
    assert [o.id for o in e.open_orders()] == [cid]
    del e
    gc.collect()
    assert state(placed) == CANCELED[name]
    assert latest_row(db, vid) == ("canceled", "engine_shutdown")
    assert rows(db, "SELECT COUNT(*) FROM order_events WHERE order_id = ?", cid) == [(0,)]
    again = setup.engine(db_path=db)
    again.recover_state()
    again.poll_fills()
    again.poll_fills()
    assert [o.id for o in again.open_orders()] == [resting]
    assert [p.size for p in again.positions()] == [pytest.approx(PART[name])]


@pytest.mark.parametrize("name, first", [("kalshi", "recovery"), ("hyperliquid", "recovery"),
                                         ("alpaca", "cancel_all")])
def test_cancel_all_racing_recover_state_leaves_every_order_canceled(servers, scaled, db, name, first):
    """A first run leaves an order of unknown outcome and a resting order
    open in the journal. The next run's recover_state and cancel_all run in
    two threads, the first one's first request held back at the venue while
    the other starts (Kalshi, Hyperliquid: recovery's look-up answering
    "working" while cancel_all cancels by client id; Alpaca: the
    account-wide cancel answering while the recovery looks up). Every order
    ends canceled at the venue, and closed in the engine and the journal."""
    setup = Setup(name, servers)
    e = setup.engine(db_path=db)
    place_unknown(setup, e)
    setup.server.hide_ids = False
    o = setup.order
    e.submit_order(req(o.market_id, size=o.size, price=o.price * 0.8))
    setup.servers.clear()
    del e
    gc.collect()  # the failed placement's frame holds the engine in a cycle
    restore(setup)
    e = setup.engine(db_path=db)
    threads = {"recovery": threading.Thread(target=e.recover_state),
               "cancel_all": threading.Thread(target=e.cancel_all)}
    second = "cancel_all" if first == "recovery" else "recovery"
    arrived, release = servers.hold_next()
    threads[first].start()
    arrived_too, release_too = threading.Event(), threading.Event()
    try:
        assert arrived.wait(10)
        arrived_too, release_too = servers.hold_next()
        threads[second].start()
        # Its own request held too, or it waits for the first to end.
        overlapping = arrived_too.wait(0.5 * SLOWDOWN)
        release.set()
        if overlapping:
            threads[first].join(30)  # the first ends before the second's answer comes
    finally:
        release.set()
        release_too.set()
        threads[first].join(30)
        threads[second].join(30)
    assert not threads[first].is_alive() and not threads[second].is_alive()
    assert [state(p) for p in setup.server.orders.values()] == [CANCELED[name]] * 2
    assert e.open_orders() == [] and e.db_open_order_ids() == []


def test_a_stale_look_up_never_revives_an_order_a_cancel_closed(servers, scaled, db):
    """Hyperliquid: recover_state's look-up of an order of unknown outcome
    answers "open" slowly; another thread cancels the order by its client
    id, and the venue answers 503 to any status ask that follows a cancel
    by cloid (the cancel then learns no venue id). The order ends canceled
    at the venue and closed in the engine and the journal, in this run and
    the next: the look-up's answer never brings it back."""
    setup = Setup("hyperliquid", servers)
    cid = left_unknown(setup, db)
    placed = venue_order(setup)
    by_cloid = []

    def status_after_cancel(r):
        body = json.loads(r["body"]) if r["body"] else {}
        if r["path"].endswith("/exchange") and body.get("action", {}).get("type") == "cancelByCloid":
            by_cloid.append(r)
            return False
        return bool(by_cloid) and r["path"].endswith("/info") and body.get("type") == "orderStatus"

    servers.intercept(status_after_cancel, Reply(503, "busy"))
    e = setup.engine(db_path=db)
    cancel_during_recovery(servers, e, cid)
    assert state(placed) == "canceled"
    assert e.open_orders() == [] and e.db_open_order_ids() == []
    del e
    gc.collect()
    again = setup.engine(db_path=db)
    again.recover_state()
    assert again.open_orders() == [] and again.db_open_order_ids() == []
