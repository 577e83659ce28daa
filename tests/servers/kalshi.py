"""A loopback Kalshi trading API on the shared test servers.

It keeps orders, fills and positions like the venue, answers with the
venue's reply shapes, and checks every request's authentication with
`cryptography`: the RSA-PSS (SHA-256, MGF1-SHA-256, salt 32) signature of
timestamp + method + path (without the query) under the account's public
key. A request with a bad or missing signature is answered 401 and counted
in `bad_signatures`. Failures are scripted over it with `servers.script`.

Fills are listed newest first, `page_size` per page, with an opaque cursor
to the next page, bounded below by `min_ts` when given; orders likewise
(by their `created` time, Unix seconds, stamped at placement), filtered by
`status`; one order is looked up by its id. With `hide_ids`
set, a placement is taken but its reply carries no order id (an order whose
outcome the client cannot know). With `match` set, an immediate order
(immediate-or-cancel, fill-or-kill) executes up to that many contracts at
placement and its rest is canceled; the reply gives its final status.
"""

from __future__ import annotations

import base64
import datetime
import itertools
import json
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from .loopback import Reply

PREFIX = "/trade-api/v2"
KEY_ID = "key/0b7e-\u00fc\U0001f600-id"

_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
PEM_PKCS8 = _KEY.private_bytes(
    serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
).decode()
PEM_PKCS1 = _KEY.private_bytes(
    serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()
).decode()


def iso(ts: float) -> str:
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def verify(record, public_key=None) -> bool:
    """True when the record carries a valid Kalshi signature of its own
    timestamp, method and path."""
    h = record["headers"]
    try:
        ts = h["KALSHI-ACCESS-TIMESTAMP"]
        sig = base64.b64decode(h["KALSHI-ACCESS-SIGNATURE"], validate=True)
        if h["KALSHI-ACCESS-KEY"] != KEY_ID or not ts.isdigit() or abs(int(ts) / 1000 - time.time()) > 30:
            return False
        (public_key or _KEY.public_key()).verify(
            sig,
            (ts + record["method"] + record["path"]).encode(),
            padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32),
            hashes.SHA256(),
        )
        return True
    except (KeyError, ValueError, InvalidSignature):
        return False


def _json(status, obj) -> Reply:
    return Reply(status, json.dumps(obj), {"Content-Type": "application/json"})


class KalshiVenue:
    def __init__(self, servers):
        self.servers = servers
        self.orders: dict[str, dict] = {}
        self.fills: list[dict] = []  # newest first
        self.positions: list[dict] = []
        self.bad_signatures = 0
        self.page_size = 2
        self.hide_ids = False
        self.match = None  # contracts an immediate order executes at placement
        self._ids = itertools.count(1)
        servers.handle(PREFIX + "/", self._handle)

    @property
    def url(self) -> str:
        return self.servers.url(PREFIX)

    def engine_kwargs(self, pem=PEM_PKCS8) -> dict:
        return {"exchange_type": "kalshi", "exchange_key": KEY_ID, "password": pem, "api_url": self.url}

    def fill(self, order_id, count, price=None, ts=None, **extra) -> dict:
        """Executes `count` contracts of an order: a new fill, newest first."""
        o = self.orders[order_id]
        price = o["price"] if price is None else price
        side = o["side"]
        f = {
            "fill_id": "fill-%d" % next(self._ids),
            "order_id": order_id,
            "ticker": o["ticker"],
            "side": side,
            "action": o["action"],
            "count": count,
            side + "_price_dollars": "%.4f" % price,
            "is_taker": False,
            "created_time": iso(time.time() if ts is None else ts),
        }
        f.update(extra)
        self.fills.insert(0, f)
        o["filled"] += count
        if o["filled"] >= o["count"]:
            o["status"] = "executed"
        return f

    def requests(self, method=None):
        return [r for r in self.servers.requests if r["path"].startswith(PREFIX) and method in (None, r["method"])]

    def _handle(self, r) -> Reply:
        if not verify(r):
            self.bad_signatures += 1
            return _json(401, {"error": {"code": "authentication_error"}})
        path = r["path"][len(PREFIX):]
        if r["method"] == "POST" and path == "/portfolio/orders":
            body = json.loads(r["body"])
            oid = "ord-%d" % next(self._ids)
            side = body["side"]
            price = body.get(side + "_price_dollars")
            self.orders[oid] = {
                "order_id": oid,
                "ticker": body["ticker"],
                "side": side,
                "action": body["action"],
                "count": body["count"],
                "filled": 0,
                "price": float(price) if price else 0.5,
                "status": "resting",
                "client_order_id": body.get("client_order_id", ""),
                "body": body,
                "created": time.time(),
            }
            o = self.orders[oid]
            if self.match is not None and body["time_in_force"] in ("immediate_or_cancel", "fill_or_kill"):
                n = min(self.match, o["count"])
                if body["time_in_force"] == "fill_or_kill" and n < o["count"]:
                    n = 0
                if n:
                    self.fill(oid, n)
                if o["filled"] < o["count"]:
                    o["status"] = "canceled"
            if self.hide_ids:
                return _json(201, {"order": {"status": o["status"]}})
            return _json(201, {"order": {"order_id": oid, "status": o["status"], "fill_count": o["filled"]}})
        if r["method"] == "GET" and path.startswith("/portfolio/orders/"):
            o = self.orders.get(path.rsplit("/", 1)[1])
            if o is None:
                return _json(404, {"error": {"code": "not_found"}})
            return _json(200, {"order": {"order_id": o["order_id"], "status": o["status"], "fill_count": o["filled"]}})
        if r["method"] == "DELETE" and path.startswith("/portfolio/orders/"):
            o = self.orders.get(path.rsplit("/", 1)[1])
            if o is None or o["status"] != "resting":
                return _json(404, {"error": {"code": "not_found"}})
            o["status"] = "canceled"
            return _json(200, {"order": {"order_id": o["order_id"], "status": "canceled"}, "reduced_by": 1})
        if r["method"] == "GET" and path == "/portfolio/fills":
            q = dict(r["query"])
            fills = [f for f in self.fills if "min_ts" not in q or _ts(f) >= int(q["min_ts"])]
            start = int(q.get("cursor", "0"))
            page = fills[start : start + self.page_size]
            more = start + self.page_size < len(fills)
            return _json(200, {"fills": page, "cursor": str(start + self.page_size) if more else ""})
        if r["method"] == "GET" and path == "/portfolio/orders":
            q = dict(r["query"])
            listed = [{k: o[k] for k in ("order_id", "client_order_id", "ticker", "side", "action", "status")}
                      for o in self.orders.values() if q.get("status", o["status"]) == o["status"]
                      and ("min_ts" not in q or o.get("created", 0) >= int(q["min_ts"]))]
            start = int(q.get("cursor", "0"))
            more = start + self.page_size < len(listed)
            return _json(200, {"orders": listed[start : start + self.page_size],
                               "cursor": str(start + self.page_size) if more else ""})
        if r["method"] == "GET" and path == "/portfolio/positions":
            q = dict(r["query"])
            start = int(q.get("cursor", "0"))
            page = self.positions[start : start + self.page_size]
            more = start + self.page_size < len(self.positions)
            return _json(200, {"market_positions": page, "cursor": str(start + self.page_size) if more else ""})
        return _json(404, {"error": {"code": "not_found"}})


def _ts(f) -> float:
    """The fill's time for the min_ts filter; unreadable times always pass."""
    t = f.get("created_time", 0)
    try:
        if isinstance(t, str):
            return float(t) if t.isdigit() else datetime.datetime.fromisoformat(t.replace("Z", "+00:00")).timestamp()
        return float(t)
    except (ValueError, OverflowError):
        return float("inf")
