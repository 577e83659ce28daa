"""A loopback Alpaca trading API (v2) on the shared test servers.

It keeps orders, fill activities and positions like the venue and answers
with the venue's reply shapes: an order object for a placement, 204 for a
cancel (404 for an unknown order, 422 for one that is no longer open), a
207 list of per-order outcomes for cancel-all, fill activities oldest first
after an `after` time and a `page_token` (the id of the last activity of
the previous page), and the account's positions with their numbers as
texts, the open orders (up to `limit`, by submission time, oldest first
with `direction=asc`, those submitted after an `after` time only) and one
order by its id. With
`match` set, an immediate order (ioc, fok) executes up to that quantity at
placement and the reply gives its final status. Every request must carry the account's key id and secret key
headers (compared in constant time) and the client's User-Agent; one that
does not is answered 401 and counted in `bad_auth`. Failures are scripted
over it with `servers.script`.
"""

from __future__ import annotations

import datetime
import hmac
import itertools
import json
import time
import uuid

from .loopback import Reply

KEY_ID = "PKTEST0b7e/4c1d\u00e9\U0001f600"
SECRET = "s3cr3t/4b1d-\u00e99e0f-\U0001d11e-alpaca-test"
USER_AGENT = "quorvel-sdk/0.8.8"
ORDERS = "/v2/orders"
FILLS = "/v2/account/activities/FILL"
POSITIONS = "/v2/positions"


def iso(ts: float) -> str:
    """The venue's time text: UTC with microseconds and "Z"."""
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def parse_iso(text: str) -> float:
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def authorized(record) -> bool:
    h = record["headers"]
    return (hmac.compare_digest(h.get("APCA-API-KEY-ID", "").encode(), KEY_ID.encode())
            and hmac.compare_digest(h.get("APCA-API-SECRET-KEY", "").encode(), SECRET.encode())
            and h.get("User-Agent") == USER_AGENT)


def _json(status, obj) -> Reply:
    return Reply(status, json.dumps(obj), {"Content-Type": "application/json"})


class AlpacaVenue:
    def __init__(self, servers, root=""):
        self.servers = servers
        self.root = root
        self.orders: dict[str, dict] = {}
        self.activities: list[dict] = []  # oldest first
        self.positions: list[dict] = []
        self.bad_auth = 0
        self.hide_ids = False  # orders are taken, but the reply carries no order id
        self.match = None  # the quantity an immediate order executes at placement
        self._seq = itertools.count(1)
        servers.handle(root + "/v2/", self._handle)

    @property
    def url(self) -> str:
        return self.servers.url(self.root)

    def engine_kwargs(self, **kw) -> dict:
        return {"exchange_type": "alpaca", "exchange_key": KEY_ID, "exchange_secret": SECRET, "api_url": self.url,
                **kw}

    def fill(self, order_id, qty, price=None, ts=None, **extra) -> dict:
        """Executes `qty` of an order: a new fill activity, the newest."""
        o = self.orders[order_id]
        o["filled"] += qty
        done = o["filled"] >= o["qty"]
        if done:
            o["status"] = "filled"
        t = time.time() if ts is None else ts
        a = {
            "id": "%s::%s" % (datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y%m%d%H%M%S%f")[:17],
                              uuid.uuid4()),
            "activity_type": "FILL",
            "transaction_time": iso(t),
            "type": "fill" if done else "partial_fill",
            "price": str(o["limit_price"] if price is None else price),
            "qty": str(qty),
            "side": o["side"],
            "symbol": o["symbol"],
            "leaves_qty": str(o["qty"] - o["filled"]),
            "order_id": order_id,
            "cum_qty": str(o["filled"]),
            "order_status": o["status"],
        }
        a.update(extra)
        self.activities.append(a)
        return a

    def requests(self, method=None, path=None):
        return [r for r in self.servers.requests
                if r["path"].startswith(self.root + "/v2/") and method in (None, r["method"])
                and path in (None, r["path"][len(self.root):])]

    def _handle(self, r) -> Reply:
        if not authorized(r):
            self.bad_auth += 1
            return _json(401, {"code": 40110000, "message": "request is not authorized"})
        path = r["path"][len(self.root):]
        if r["method"] == "POST" and path == ORDERS:
            body = json.loads(r["body"])
            oid = str(uuid.uuid4())
            self.orders[oid] = {
                "id": oid,
                "client_order_id": body["client_order_id"],
                "symbol": body["symbol"],
                "qty": float(body["qty"]),
                "filled": 0.0,
                "side": body["side"],
                "type": body["type"],
                "time_in_force": body["time_in_force"],
                "limit_price": float(body["limit_price"]) if "limit_price" in body else 100.0,
                "status": "accepted",
                "submitted_at": iso(time.time()),
                "body": body,
                "raw": r["body"],
            }
            o = self.orders[oid]
            if self.match is not None and body["time_in_force"] in ("ioc", "fok"):
                n = min(self.match, o["qty"])
                if body["time_in_force"] == "fok" and n < o["qty"]:
                    n = 0
                if n:
                    self.fill(oid, n)
                if o["filled"] < o["qty"]:
                    o["status"] = "canceled"
            if self.hide_ids:
                return _json(200, {"client_order_id": body["client_order_id"], "status": o["status"]})
            return _json(200, {"id": oid, "client_order_id": body["client_order_id"], "status": o["status"],
                               "symbol": body["symbol"], "qty": body["qty"], "filled_qty": str(o["filled"])})
        if r["method"] == "GET" and path == ORDERS:
            q = dict(r["query"])
            assert q["status"] == "open"
            listed = [o for o in self.orders.values() if o["status"] == "accepted"]
            if "after" in q:
                after = parse_iso(q["after"])
                listed = [o for o in listed if _submitted(o) > after]
            listed.sort(key=_submitted, reverse=q.get("direction", "desc") != "asc")
            return _json(200, [self._record(o) for o in listed[:int(q.get("limit", "50"))]])
        if r["method"] == "GET" and path.startswith(ORDERS + "/"):
            o = self.orders.get(path.rsplit("/", 1)[1])
            if o is None:
                return _json(404, {"code": 40410000, "message": "order not found"})
            return _json(200, self._record(o))
        if r["method"] == "DELETE" and path == ORDERS:
            out = []
            for o in self.orders.values():
                if o["status"] == "accepted":
                    o["status"] = "canceled"
                    out.append({"id": o["id"], "status": 200, "body": {"id": o["id"], "status": "pending_cancel"}})
            return _json(207, out)
        if r["method"] == "DELETE" and path.startswith(ORDERS + "/"):
            o = self.orders.get(path.rsplit("/", 1)[1])
            if o is None:
                return _json(404, {"code": 40410000, "message": "order not found"})
            if o["status"] != "accepted":
                return _json(422, {"code": 42210000, "message": "order is not cancelable"})
            o["status"] = "canceled"
            return Reply(204)
        if r["method"] == "GET" and path == ORDERS + ":by_client_order_id":
            coid = dict(r["query"]).get("client_order_id")
            o = next((o for o in self.orders.values() if o["client_order_id"] == coid), None)
            if o is None:
                return _json(404, {"code": 40410000, "message": "order not found"})
            return _json(200, {"id": o["id"], "client_order_id": coid, "status": o["status"], "symbol": o["symbol"]})
        if r["method"] == "GET" and path.startswith(ORDERS + "/"):
            o = self.orders.get(path.rsplit("/", 1)[1])
            if o is None:
                return _json(404, {"code": 40410000, "message": "order not found"})
            return _json(200, {"id": o["id"], "client_order_id": o["client_order_id"], "status": o["status"],
                               "symbol": o["symbol"], "side": o["side"], "filled_qty": str(o["filled"])})
        if r["method"] == "GET" and path == FILLS:
            q = dict(r["query"])
            assert q["direction"] == "asc"
            size = int(q["page_size"])
            items = self.activities
            if "after" in q:
                after = parse_iso(q["after"])
                items = [a for a in items if _time(a) > after]
            if "page_token" in q:
                ids = [a.get("id") for a in items]
                items = items[ids.index(q["page_token"]) + 1:]
            return _json(200, items[:size])
        if r["method"] == "GET" and path == POSITIONS:
            return _json(200, self.positions)
        return _json(404, {"code": 40400000, "message": "not found"})


    @staticmethod
    def _record(o) -> dict:
        return {"id": o["id"], "client_order_id": o["client_order_id"], "symbol": o["symbol"], "side": o["side"],
                "qty": str(o["qty"]), "filled_qty": str(o["filled"]), "status": o["status"],
                "submitted_at": o.get("submitted_at", "")}


def _submitted(o) -> float:
    return parse_iso(o["submitted_at"]) if "submitted_at" in o else 0.0


def _time(a) -> float:
    """An activity's time for the `after` filter; unreadable times always pass."""
    try:
        return parse_iso(a["transaction_time"])
    except (KeyError, ValueError, TypeError, AttributeError):
        return float("inf")
