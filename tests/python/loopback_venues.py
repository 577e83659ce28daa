"""The eight network venues side by side on the shared loopback servers:
for each, the engine's arguments, an order it can place, and how a test
fills an order and reads or changes its state at the venue."""

import json
import time

import _quorvel_testkit as testkit

from _quorvel import Engine, RiskConfig, Side
from helpers import req
from servers import clob
from servers.alpaca import AlpacaVenue
from servers.coinbase import CoinbaseVenue
from servers.hyperliquid import HyperliquidVenue
from servers.ibkr import IbkrVenue
from servers.kalshi import KalshiVenue
from servers.limitless import API_KEY, HOST, KEY as LIMITLESS_KEY, OWNER_ID, LimitlessVenue
from servers.loopback import Reply
from servers.robinhood import RobinhoodVenue

HL_KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
POLY_SECRET = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
POLY_TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
SLUG, CONTRACT = "btc-above-100k", "0xa4409d988ca2218d956beefd3874100f444f0dc3"
NAMES = ["polymarket", "kalshi", "hyperliquid", "ibkr", "alpaca", "coinbase", "robinhood", "limitless"]
WIDE = RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6, dedup_window_ms=0,
                  price_min=1e-6, price_max=1e7)


class Polymarket:
    """A scripted CLOB venue: placements, cancels, the trade listing, the
    open orders, one order's look-up and the positions listing
    (`positions`, as the data API lists them). With `match` set, an immediate
    order (FOK, FAK) takes up to that many shares at placement, its rest
    canceled (a fill-or-kill that cannot fill whole takes none: "unmatched")."""

    def __init__(self, servers):
        self.orders, self.trades, self.positions = {}, [], []
        self.match = None
        servers.script("/positions", lambda r: Reply(200, json.dumps(self.positions)))
        servers.script("/order", self._order)
        servers.script("/cancel-all", self._cancel_all)
        servers.script("/data/trades", lambda r: Reply(200, json.dumps({"data": self.trades, "next_cursor": "LTE="})))
        servers.script("/data/orders", self._open_orders)
        servers.handle("/data/order/", self._lookup)

    def _order(self, r):
        if r["method"] == "POST":
            oid = "0xorder%d" % (len(self.orders) + 1)
            placed = clob.body(r)
            shares = int(placed["order"]["takerAmount" if placed["order"]["side"] == "BUY" else "makerAmount"]) / 1e6
            o = self.orders[oid] = {"status": "live", "filled": 0.0, "size": shares, "side": placed["order"]["side"]}
            if self.match is not None and placed["orderType"] in ("FOK", "FAK"):
                n = min(self.match, shares)
                if placed["orderType"] == "FOK" and n < shares:
                    n = 0
                if n == 0:
                    o["status"] = "unmatched"
                    return Reply(200, json.dumps({"success": True, "orderID": oid, "status": "unmatched"}))
                self.fill(oid, n)
                o["status"] = "matched" if n == shares else "canceled"
                amount = str(n)
                return Reply(200, json.dumps({"success": True, "orderID": oid, "status": "matched",
                                              "takingAmount": amount, "makingAmount": str(n * 0.55)}))
            return Reply(200, json.dumps({"success": True, "orderID": oid}))
        oid = clob.body(r)["orderID"]
        if self.orders.get(oid, {}).get("status") != "live":
            return Reply(200, json.dumps({"canceled": [], "not_canceled": {oid: "order not found"}}))
        self.orders[oid]["status"] = "canceled"
        return Reply(200, json.dumps({"canceled": [oid], "not_canceled": {}}))

    def _cancel_all(self, r):
        gone = [oid for oid, o in self.orders.items() if o["status"] == "live"]
        for oid in gone:
            self.orders[oid]["status"] = "canceled"
        return Reply(200, json.dumps({"canceled": gone, "not_canceled": {}}))

    def _handle(self, r):
        """Serves a request to any of its paths (where a test scripts over one)."""
        if r["path"] == "/data/orders":
            return self._open_orders(r)
        return self._lookup(r) if r["path"].startswith("/data/order/") else self._order(r)

    def _open_orders(self, r):
        live = [{"id": oid, "status": "LIVE"} for oid, o in self.orders.items() if o["status"] == "live"]
        return Reply(200, json.dumps({"data": live, "next_cursor": "LTE="}))

    def _lookup(self, r):
        o = self.orders.get(r["path"].rsplit("/", 1)[1])
        if o is None:
            return Reply(404, json.dumps({"error": "not found"}))
        return Reply(200, json.dumps({"status": o["status"].upper(), "original_size": str(o.get("size", 0.0)),
                                      "size_matched": str(o["filled"])}))

    def fill(self, oid, size, ts=None):
        o = self.orders.setdefault(oid, {"status": "live", "filled": 0.0})
        o["filled"] += size
        self.trades.append({"id": "t%d" % (len(self.trades) + 1), "taker_order_id": oid, "asset_id": POLY_TOKEN,
                            "price": "0.55", "size": str(size), "side": o.get("side", "BUY"), "trader_side": "TAKER",
                            "match_time": str(int(time.time() if ts is None else ts))})


class Venue:
    """One venue on the shared loopback servers: the engine's arguments, the
    order, and how the test fills an order and reads its state there."""

    def __init__(self, name, servers):
        self.name = name
        if name == "polymarket":
            testkit.route("data-api.polymarket.com", servers.https_port)
            self.server = Polymarket(servers)
            self.kwargs = dict(exchange_type="polymarket", exchange_key="key-1", exchange_secret=POLY_SECRET,
                               exchange_passphrase="pass-1", private_key=HL_KEY, clob_url="https://tls.test")
            self.order = req(POLY_TOKEN, size=10.0, price=0.55)
        elif name == "hyperliquid":
            self.server = HyperliquidVenue(servers, HL_KEY)
            self.kwargs = dict(exchange_type="hyperliquid", private_key=HL_KEY, api_url=self.server.url)
            self.order = req("BTC", size=10.0, price=100.0, side=Side.Long)
        elif name == "limitless":
            testkit.route(HOST, servers.https_port)
            self.server = LimitlessVenue(servers)  # its handler takes every path: registered last
            self.server.market(SLUG, POLY_TOKEN, CONTRACT)
            self.kwargs = dict(exchange_type="limitless", exchange_key=API_KEY, exchange_passphrase=OWNER_ID,
                               private_key=LIMITLESS_KEY)
            self.order = req(SLUG, size=10.0, price=0.5, token_id=POLY_TOKEN)
        else:
            cls = {"kalshi": KalshiVenue, "ibkr": IbkrVenue, "alpaca": AlpacaVenue, "coinbase": CoinbaseVenue,
                   "robinhood": RobinhoodVenue}[name]
            self.server = cls(servers)
            self.kwargs = self.server.engine_kwargs()
            market = {"kalshi": "MKT-1", "ibkr": "265598", "alpaca": "AAPL", "coinbase": "ETH-USD",
                      "robinhood": "BTC-USD"}[name]
            self.order = req(market, size=10.0, price=10.0 if name != "kalshi" else 0.5,
                             side=Side.Yes if name == "kalshi" else Side.Long)
        self.side = "Yes" if name in ("polymarket", "kalshi", "limitless") else "Long"
        # Robinhood reports an order's fill once the order is finished.
        self.part = 0.0 if name == "robinhood" else 2.0

    def engine(self, db):
        e = Engine(**self.kwargs, db_path=db, risk_config=WIDE)
        if self.name == "limitless":
            e.register_limitless_exchange_address(SLUG, CONTRACT)
        return e

    def fill(self, vid, size, ts=None):
        s = self.server
        if self.name == "hyperliquid":
            s.fill(int(vid), size, ms=None if ts is None else int(ts * 1000))
        elif self.name == "ibkr":
            s.execute(vid, size, ts=ts)
        else:
            s.fill(vid, size, ts=ts)

    def live(self, vid):
        s = self.server
        if self.name == "polymarket":
            return s.orders[vid]["status"] == "live"
        o = s.orders[int(vid) if self.name == "hyperliquid" else vid]
        state = o.get("status", o.get("state"))
        return state in ("accepted", "resting", "OPEN", "open", "Submitted", "live")

    def close(self, vid):
        """The venue cancels the order on its own (its record says so)."""
        s = self.server
        o = s.orders[int(vid) if self.name == "hyperliquid" else vid]
        o["state" if self.name == "robinhood" else "status"] = {
            "ibkr": "Cancelled", "coinbase": "CANCELLED"}.get(self.name, "canceled")
