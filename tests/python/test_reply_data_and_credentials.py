"""A credential never changes what a venue's reply says: ids, codes, prices
and sizes are read from the reply as the venue sent it, and masking applies
only to the texts quoted from it (errors, log lines, the journal's texts).

The same loopback venue, run once with unrelated credentials and once with a
credential crafted to start like a value of its replies (an order id, a fill
or trade id), gives the same ids, fills, journal rows, cancel outcome and
venue state, on every venue where a credential can be chosen (Hyperliquid's
only secret is its signing key, which no request carries). A secret that
holds a backslash cannot cut a JSON escape of a reply, a short secret cannot
change the code a decision reads, and reply bytes that are not UTF-8 reach
the journal as U+FFFD, as they reach the exception.
"""

import itertools
import json
import os
import subprocess
import sys
import time
import uuid

import _quorvel_testkit as testkit
import pytest

from _quorvel import Engine, Side
from helpers import decoded_forms, error_text, hidden_probes, req, rows, sent_credentials
from servers import alpaca as alpaca_server
from servers import hyperliquid as hyperliquid_server
from servers import coinbase as coinbase_server
from servers import ibkr as ibkr_server
from servers import kalshi as kalshi_server
from servers import limitless as limitless_server
from servers import robinhood as robinhood_server
from servers.loopback import Reply
from test_unknown_outcome_orders import CONTRACT as LIMITLESS_CONTRACT, HL_KEY, HL_KEY as POLY_KEY, \
    LIMITLESS_TOKEN, POLY_SECRET, POLY_TOKEN, SLUG as LIMITLESS_SLUG, WIDE, Setup, place_unknown

pytestmark = pytest.mark.usefixtures("release_engines")

# What a crafted credential holds after the start it copies: a sign where
# the reply's value goes on (or ends), so the copied start reads as a quote
# of the credential cut short.
TAIL = "/crafted-credential-tail"
UNRELATED = "unrelated-credential/0b7e-42"
POLY_ORDER = "0x5a3c9e0f1b2d4c6a8e7f90123456789abcdef0123456789abcdef0123456789a"
POLY_TRADE = "e6b8a2f4-1c3d-4e5f-9a0b-7c8d9e0f1a2b"
COINBASE_CHECK = coinbase_server.check_token


class FixedUuids:
    """Stands in for the `uuid` module of a loopback venue: the same ids in
    every run."""

    def __init__(self):
        self._n = itertools.count(1)

    def uuid4(self):
        return uuid.UUID("5f0c2a9e-0b4d-4c3e-9a51-%012x" % next(self._n))


class Run:
    """One venue, its loopback server and the engine's arguments with
    `credential` in the venue's free-text credential."""

    def __init__(self, name, servers, monkeypatch, credential, now):
        self.servers = servers
        self.monkeypatch = monkeypatch
        self.credential = credential
        self.now = now  # the time of the fill (in some venues' fill ids)
        getattr(self, "_" + name)()

    def _alpaca(self):
        self.monkeypatch.setattr(alpaca_server, "KEY_ID", self.credential)
        self.monkeypatch.setattr(alpaca_server, "uuid", FixedUuids())
        self.venue = v = alpaca_server.AlpacaVenue(self.servers)
        self.kwargs = v.engine_kwargs()
        self.order = req("AAPL", size=2.0, price=5.0)
        self.fill = lambda oid: v.fill(oid, 1.0, ts=self.now)
        self.state = lambda: {k: o["status"] for k, o in v.orders.items()}
        self.target = lambda out: out["id"]

    def _kalshi(self):
        self.monkeypatch.setattr(kalshi_server, "KEY_ID", self.credential)
        self.venue = v = kalshi_server.KalshiVenue(self.servers)
        v._ids = itertools.count(10_000_001)
        self.kwargs = v.engine_kwargs()
        self.order = req("MKT-1", size=2.0, price=0.5)
        self.fill = lambda oid: v.fill(oid, 1, ts=self.now)
        self.state = lambda: {k: o["status"] for k, o in v.orders.items()}
        self.target = lambda out: out["id"]

    def _limitless(self):
        self.monkeypatch.setattr(limitless_server, "API_KEY", self.credential)
        testkit.route(limitless_server.HOST, self.servers.https_port)
        self.venue = v = limitless_server.LimitlessVenue(self.servers)
        v._ids = itertools.count(10_000_001)
        v.market(LIMITLESS_SLUG, LIMITLESS_TOKEN, LIMITLESS_CONTRACT)
        self.kwargs = dict(exchange_type="limitless", exchange_key=self.credential,
                           exchange_passphrase=limitless_server.OWNER_ID, private_key=limitless_server.KEY)
        self.order = req(LIMITLESS_SLUG, size=5.0, price=0.5, token_id=LIMITLESS_TOKEN)
        self.fill = lambda oid: v.fill(oid, 2.0, ts=self.now)
        self.state = lambda: {k: o["status"] for k, o in v.orders.items()}
        self.target = lambda out: out["id"]

    def _coinbase(self):
        self.monkeypatch.setattr(coinbase_server, "check_token",
                                 lambda *a, **kw: COINBASE_CHECK(*a, **{**kw, "key_name": self.credential}))
        self.venue = v = coinbase_server.CoinbaseVenue(self.servers)
        v._ids = itertools.count(10_000_001)
        self.kwargs = {**v.engine_kwargs(), "exchange_key": self.credential}
        self.order = req("ETH-USD", size=2.0, price=10.0)
        self.fill = lambda oid: v.fill(oid, 1.0, ts=self.now)
        self.state = lambda: {k: o["status"] for k, o in v.orders.items()}
        self.target = lambda out: out["id"]

    def _robinhood(self):
        self.monkeypatch.setattr(robinhood_server, "uuid", FixedUuids())
        self.venue = v = robinhood_server.RobinhoodVenue(self.servers, token=self.credential)
        self.kwargs = v.engine_kwargs()
        self.order = req("BTC-USD", size=2.0, price=10.0)
        self.fill = lambda oid: v.fill(oid, quantity=1.0, ts=self.now)
        self.state = lambda: {k: o["state"] for k, o in v.orders.items()}
        self.target = lambda out: out["id"]

    def _ibkr(self):
        self.monkeypatch.setattr(ibkr_server, "TOKEN", self.credential)
        self.venue = v = ibkr_server.IbkrVenue(self.servers)
        v._ids = itertools.count(10_000_001)
        self.kwargs = v.engine_kwargs()
        self.order = req("265598", size=10.0, price=150.25, side=Side.Long)
        self.fill = lambda oid: v.execute(oid, 4.0, ts=self.now)
        self.state = lambda: {k: o["status"] for k, o in v.orders.items()}
        # The execution id: "0000e0d5.<hex>.01.01", copied up to its first ".01".
        self.target = lambda out: out["fills"][0][0].rsplit(".", 2)[0]

    def _polymarket(self):
        testkit.route("data-api.polymarket.com", self.servers.https_port)
        s = self.servers
        s.script("/order", Reply(200, json.dumps({"success": True, "orderID": POLY_ORDER})),
                 Reply(200, json.dumps({"canceled": [POLY_ORDER], "not_canceled": {}})))
        self.kwargs = dict(exchange_type="polymarket", exchange_key=self.credential, exchange_secret=POLY_SECRET,
                           exchange_passphrase="pass-1", private_key=POLY_KEY, clob_url="https://tls.test")
        self.order = req(POLY_TOKEN, size=10.0, price=0.55)
        trade = {"id": POLY_TRADE, "taker_order_id": POLY_ORDER, "asset_id": POLY_TOKEN, "price": "0.55",
                 "size": "4", "side": "BUY", "match_time": str(int(time.time()) + 5), "trader_side": "TAKER"}
        self.fill = lambda oid: s.script("/data/trades", Reply(200, json.dumps({"data": [trade],
                                                                                  "next_cursor": "LTE="})))
        self.state = lambda: [(r["method"], r["body"].decode()) for r in s.requests_to("/order")
                              if r["method"] == "DELETE"]
        self.target = lambda out: POLY_TRADE[:23]

    def engine(self, db=None):
        e = Engine(**{**self.kwargs, "risk_config": WIDE, "db_path": db})
        if "limitless" in self.kwargs.values():
            e.register_limitless_exchange_address(LIMITLESS_SLUG, LIMITLESS_CONTRACT)
        return e

    def play(self, db):
        """Places the order, fills part of it, polls, cancels the rest, polls:
        what the engine, the journal and the venue hold afterwards."""
        e = self.engine(db)
        oid = e.submit_order(self.order)
        self.fill(oid)
        polled = e.poll_fills()
        try:
            e.cancel_order(oid)
            canceled = "canceled"
        except RuntimeError as exc:
            canceled = str(exc)
        polled += e.poll_fills()  # Robinhood books a part filled once its order is canceled
        out = {
            "id": oid,
            "polled": polled,
            "fills": sorted((f.fill_id, f.order_id, f.price, f.size) for f in e.recent_fills()),
            "cancel": canceled,
            "open": [(o.id, o.status) for o in e.open_orders()],
            "journal fills": rows(db, "SELECT fill_id, order_id, market_id, price, size FROM fills ORDER BY rowid"),
            "journal orders": rows(db, "SELECT order_id, status, filled_size, remaining_size, status_reason "
                                       "FROM order_events ORDER BY id"),
            "venue": self.state(),
        }
        return out


VENUES = ["alpaca", "kalshi", "limitless", "coinbase", "robinhood", "ibkr", "polymarket"]


@pytest.mark.parametrize("name", VENUES)
def test_a_credential_that_starts_like_a_reply_value_changes_nothing(servers, monkeypatch, tmp_path, name):
    now = time.time()
    first = Run(name, servers, monkeypatch, UNRELATED, now)
    plain = first.play(str(tmp_path / "plain.db"))
    assert plain["polled"] == 1 and plain["cancel"] == "canceled" and plain["open"] == []
    crafted_credential = first.target(plain) + TAIL
    assert len(crafted_credential.encode()) >= 16
    servers.clear()
    crafted = Run(name, servers, monkeypatch, crafted_credential, now).play(str(tmp_path / "crafted.db"))
    assert crafted == plain


def test_a_secret_with_a_backslash_never_cuts_a_json_escape(servers, monkeypatch):
    """A reply holding the secret's start before an escaped backslash reads
    as the venue wrote it: the order is accepted under its id."""
    secret = "abcdefgh\\qrstuvwxyz0123"
    monkeypatch.setattr(alpaca_server, "SECRET", secret)
    v = alpaca_server.AlpacaVenue(servers)
    oid = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d"
    servers.script(alpaca_server.ORDERS, Reply(200, json.dumps({"id": oid, "note": "abcdefgh\\x"})))
    e = Engine(**{**v.engine_kwargs(exchange_secret=secret), "risk_config": WIDE})
    assert e.submit_order(req("AAPL", size=1.0, price=5.0)) == oid


@pytest.mark.parametrize("secret", [alpaca_server.SECRET, "1000"])
def test_a_short_secret_never_changes_the_code_a_decision_reads(servers, monkeypatch, tmp_path, clock_shift, secret):
    """Alpaca's "order not found" (code 40410000) proves an order of unknown
    outcome never reached the venue, whatever the secret."""
    monkeypatch.setattr(alpaca_server, "SECRET", secret)
    v = alpaca_server.AlpacaVenue(servers)
    servers.script(alpaca_server.ORDERS, Reply(200, json.dumps({"status": "accepted"})))
    db = str(tmp_path / "j.db")
    e = Engine(**{**v.engine_kwargs(exchange_secret=secret), "risk_config": WIDE, "db_path": db})
    assert " outcome unknown (" in error_text(RuntimeError, lambda: e.submit_order(req("AAPL", size=1.0, price=5.0)))
    [o] = e.open_orders()
    # An hour after its placement (it can no longer be taken), the venue's
    # "order not found" proves it absent.
    clock_shift(mono=3600.0)
    e.cancel_order(o.id)
    assert e.open_orders() == []
    assert rows(db, "SELECT status FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1", o.id) == [
        ("rejected",)]


def test_reply_bytes_that_are_not_utf8_reach_the_journal_as_replacement_characters(servers, tmp_path):
    v = alpaca_server.AlpacaVenue(servers)
    servers.script(alpaca_server.ORDERS, Reply(400, b'{"message":"bad \xff\xfe qty \xe2\x82"}'))
    db = str(tmp_path / "j.db")
    e = Engine(**{**v.engine_kwargs(), "risk_config": WIDE, "db_path": db})
    text = error_text(RuntimeError, lambda: e.submit_order(req("AAPL", size=1.0, price=5.0)))
    assert "bad \ufffd\ufffd qty \ufffd" in text
    assert rows(db, "SELECT status_reason FROM order_events WHERE status_reason != ''") == [(text,)]


def assert_nothing_shown(secret, texts):
    probes = hidden_probes({secret})
    assert [(c, t[:80]) for c in probes for t in texts for d in decoded_forms(t) if c in d] == []


# A cancel the venue answers without confirming it (the order still open
# there, or a state that says nothing of how it ended): the venue's id of the
# order, which the credential starts like, is named in the error or in the
# warning logged.
def _json(status, obj):
    return Reply(status, json.dumps(obj))


REFUSED_CANCELS = {
    "alpaca": (lambda oid: alpaca_server.ORDERS + "/" + oid, lambda oid: _json(404, {"code": 40410000})),
    "kalshi": (lambda oid: kalshi_server.PREFIX + "/portfolio/orders/" + oid,
               lambda oid: _json(200, {"order": {"order_id": oid, "status": "resting"}})),
    "limitless": (lambda oid: "/orders/" + oid, lambda oid: _json(404, {"message": "not found"})),
    "coinbase": (lambda oid: coinbase_server.PREFIX + "/orders/batch_cancel",
                 lambda oid: _json(200, {"results": [{"success": False, "failure_reason": "UNKNOWN_CANCEL_ORDER",
                                                      "order_id": oid}]})),
    "robinhood": (lambda oid: robinhood_server.ORDERS + oid + "/cancel/", lambda oid: _json(200, {"state": "open"})),
    "ibkr": (lambda oid: ibkr_server.PREFIX + "/iserver/account/%s/order/%s" % (ibkr_server.ACCOUNT, oid),
             lambda oid: _json(200, {"error": "cannot be cancelled"})),
}


@pytest.mark.parametrize("name", REFUSED_CANCELS)
def test_a_reply_id_named_in_a_text_is_masked_like_the_credential_it_starts_like(servers, monkeypatch, capfd, name):
    now = time.time()
    first = Run(name, servers, monkeypatch, UNRELATED, now)
    oid = first.engine().submit_order(first.order)
    servers.clear()
    capfd.readouterr()  # the first run's lines, logged before the credential was
    credential = oid + TAIL
    run = Run(name, servers, monkeypatch, credential, now)
    e = run.engine()
    assert e.submit_order(run.order) == oid
    path, reply = REFUSED_CANCELS[name]
    servers.script(path(oid), reply(oid))
    with pytest.raises(RuntimeError) as info:
        e.cancel_order(oid)
    assert [o.id for o in e.open_orders()] == [oid]
    assert_nothing_shown(credential, [str(info.value), repr(info.value), capfd.readouterr().out])


def test_an_order_the_look_up_finds_closed_is_journalled_with_its_id_masked(servers, monkeypatch, tmp_path, capfd):
    """Alpaca's look-up by client order id names the venue's id and state in
    the closed order's status_reason and in the warning."""
    venue_id = "61e69015-8549-4bfd-b9c3-01e75843f47d"
    secret = venue_id + TAIL
    monkeypatch.setattr(alpaca_server, "SECRET", secret)
    v = alpaca_server.AlpacaVenue(servers)
    servers.script(alpaca_server.ORDERS, Reply(200, json.dumps({"status": "accepted"})))
    db = str(tmp_path / "j.db")
    e = Engine(**{**v.engine_kwargs(exchange_secret=secret), "risk_config": WIDE, "db_path": db})
    error_text(RuntimeError, lambda: e.submit_order(req("AAPL", size=1.0, price=5.0)))
    [o] = e.open_orders()
    servers.script(alpaca_server.ORDERS + ":by_client_order_id",
                   lambda r: _json(200, {"id": venue_id, "client_order_id": dict(r["query"])["client_order_id"],
                                         "status": "filled"}))
    e.cancel_order(o.id)
    assert e.open_orders() == []
    # Journalled under the venue's id the look-up named.
    assert rows(db, "SELECT COUNT(*) FROM order_events WHERE order_id = ?", o.id) == [(0,)]
    [(status, reason)] = rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? "
                                  "ORDER BY id DESC LIMIT 1", venue_id)
    assert status == "filled" and reason.startswith("filled at the venue: alpaca reports order ***")
    assert_nothing_shown(secret, [reason, capfd.readouterr().out])


def test_a_listed_order_named_in_the_error_of_a_cancel_by_client_id_is_masked(servers):
    """Kalshi lists the order of unknown outcome under another market, its id
    quoting the listing request's signature: the cancel's error, made once
    that listing's call has returned, names the id masked."""
    setup = Setup("kalshi", servers)
    e = setup.engine()
    oid = place_unknown(setup, e)
    path = kalshi_server.PREFIX + "/portfolio/orders"

    def listing(record):
        doc = json.loads(setup.server._handle(record).body)
        for o in doc["orders"]:
            o.update(order_id=dict(record["header_list"])["KALSHI-ACCESS-SIGNATURE"], ticker="MKT-2")
        return _json(200, doc)
    servers.script(path, listing)
    text = error_text(RuntimeError, lambda: e.cancel_order(oid))
    assert "not of this order's market and side; nothing was canceled" in text
    [signature] = [v for r in servers.requests_to(path) if r["method"] == "GET" for v in sent_credentials(r)
                   if v != kalshi_server.KEY_ID]
    assert_nothing_shown(signature, [text])


def test_a_fill_key_made_from_a_reply_never_depends_on_the_credentials_held(servers):
    """Hyperliquid's key for a fill without a trade id holds the coin as the
    venue wrote it, also while another client holds a credential equal to it."""
    hv = hyperliquid_server.HyperliquidVenue(servers, HL_KEY)
    other = Engine(**alpaca_server.AlpacaVenue(servers).engine_kwargs(exchange_key="BTC"))
    e = Engine(exchange_type="hyperliquid", private_key=HL_KEY, api_url=hv.url, risk_config=WIDE)
    oid = int(e.submit_order(req("BTC", size=5.0, price=100.0)))
    hv.fills = [dict(coin="BTC", px="100.5", sz="1", oid=oid, time=int(time.time() * 1000), side="B", crossed=True)]
    assert e.poll_fills() == 1
    [f] = e.recent_fills()
    assert f.fill_id.startswith("hl_fill_%d_" % oid) and "_BTC_" in f.fill_id
    del other


def test_the_texts_tables_at_the_finest_log_level():
    """The tests above once more in a child process that logs every level
    (the engine's lines of orders and fills, the venues' debug lines)."""
    env = dict(os.environ, QUORVEL_LOG="trace", NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:xdist", "-p", "no:cacheprovider",
                           "-k", "named_in_a_text or look_up", __file__], capture_output=True, text=True, env=env,
                          timeout=300)
    assert proc.returncode == 0 and " passed" in proc.stdout, proc.stdout[-4000:]
