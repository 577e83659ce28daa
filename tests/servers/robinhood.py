"""A loopback Robinhood crypto trading API on the shared test servers.

It keeps orders and holdings like the venue and answers with the venue's
reply shapes: orders placed with a client order id (a repeated id answers
the order already placed), cancels under /orders/{id}/cancel/, order
listings filtered by `status` and `updated_at_start` (newest first,
`page_size` per page, a `next` link carrying the cursor), and holdings
paged the same way. Every request must carry the account's bearer token
(compared in constant time) and the JSON content type; one that does not
is answered 401 and counted in `bad_auth`. Failures are scripted over it
with `servers.script`.
"""

from __future__ import annotations

import datetime
import hmac
import itertools
import json
import time
import uuid

from .loopback import Reply

PREFIX = "/api/v1"
ORDERS = PREFIX + "/crypto/trading/orders/"
HOLDINGS = PREFIX + "/crypto/trading/holdings/"
TOKEN = "rh-t\u00f8ken/5f1c9a-\U0001f600"
BODY_KEYS = ["client_order_id", "side", "symbol", "type", "limit_price", "quantity", "time_in_force"]


def iso(ts: float) -> str:
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def parse_iso(text) -> float:
    """The time of a venue time text; unreadable ones pass every filter."""
    try:
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()
    except (AttributeError, ValueError):
        return float("inf")


def _json(status, obj) -> Reply:
    return Reply(status, json.dumps(obj), {"Content-Type": "application/json"})


def authorised(record, token=TOKEN) -> bool:
    h = record["headers"]
    return hmac.compare_digest(h.get("Authorization", "").encode(), ("Bearer " + token).encode()) and \
        h.get("Content-Type") == "application/json"


class RobinhoodVenue:
    def __init__(self, servers, token=TOKEN):
        self.servers = servers
        self.token = token
        self.orders: dict[str, dict] = {}
        self.holdings: list[dict] = []
        self.bad_auth = 0
        self.page_size = 10
        self.hide_ids = False  # orders are taken, but the reply carries no order id
        self._seq = itertools.count(1)
        servers.handle(PREFIX + "/", self._handle)

    @property
    def url(self) -> str:
        return self.servers.url(PREFIX)

    def engine_kwargs(self) -> dict:
        return {"exchange_type": "robinhood", "exchange_key": self.token, "api_url": self.url}

    def requests(self, method=None):
        return [r for r in self.servers.requests if r["path"].startswith(PREFIX) and method in (None, r["method"])]

    def add_order(self, symbol="BTC-USD", side="buy", quantity="1", price="100", state="open", created=None,
                  **extra) -> dict:
        """An order placed at the venue by other means (or long ago)."""
        now = time.time() if created is None else created
        oid = str(uuid.uuid4())
        o = {"id": oid, "client_order_id": str(uuid.uuid4()), "side": side, "symbol": symbol, "type": "limit",
             "limit_price": price, "quantity": quantity, "time_in_force": "gtc", "state": state,
             "filled_quantity": "0", "filled_avg_price": None, "created_at": iso(now), "updated_at": iso(now),
             "_seq": next(self._seq)}
        o.update(extra)
        self.orders[oid] = o
        return o

    def fill(self, order_id, quantity=None, price=None, ts=None) -> dict:
        """Executes the order: `quantity` (default all of it) at `price`
        (default its limit); the order is filled when nothing remains."""
        o = self.orders[order_id]
        qty = float(o["quantity"]) if quantity is None else quantity
        o["filled_quantity"] = repr(qty)
        o["filled_avg_price"] = repr(float(o["limit_price"]) if price is None else price)
        o["state"] = "filled" if qty >= float(o["quantity"]) else "partially_filled"
        o["updated_at"] = iso(time.time() if ts is None else ts)
        o["_seq"] = next(self._seq)
        return o

    def public(self, o) -> dict:
        return {k: v for k, v in o.items() if not k.startswith("_")}

    def _page(self, rows, query, path):
        start = int(query.get("cursor", "0"))
        page = rows[start:start + self.page_size]
        more = start + self.page_size < len(rows)
        rest = "&".join(f"{k}={v}" for k, v in query.items() if k != "cursor")
        nxt = self.servers.url(path + "?" + (rest + "&" if rest else "") + f"cursor={start + self.page_size}")
        return {"next": nxt if more else None, "previous": None, "results": page}

    def _handle(self, r) -> Reply:
        if not authorised(r, self.token):
            self.bad_auth += 1
            return _json(401, {"detail": "Authentication credentials were not provided."})
        path, method, q = r["path"], r["method"], dict(r["query"])
        if method == "POST" and path == ORDERS:
            body = json.loads(r["body"])
            assert list(body) == BODY_KEYS and all(isinstance(v, str) for v in body.values()), body
            same = [o for o in self.orders.values() if o["client_order_id"] == body["client_order_id"]]
            if same:
                return _json(201, self.public(same[0]))
            o = self.add_order(body["symbol"], body["side"], body["quantity"], body["limit_price"],
                               client_order_id=body["client_order_id"])
            o["_body"] = r["body"]
            if self.hide_ids:
                return _json(201, {k: v for k, v in self.public(o).items() if k != "id"})
            return _json(201, self.public(o))
        if method == "POST" and path.startswith(ORDERS) and path.endswith("/cancel/"):
            o = self.orders.get(path[len(ORDERS):-len("/cancel/")])
            if o is None:
                return _json(404, {"detail": "Not found."})
            if o["state"] not in ("open", "partially_filled"):
                return _json(400, {"errors": [{"detail": "Order cannot be canceled."}]})
            o["state"] = "canceled"
            o["updated_at"] = iso(time.time())
            return Reply(200, f"Cancel request has been submitted for order {o['id']}")
        if method == "GET" and path == ORDERS:
            rows = sorted(self.orders.values(), key=lambda o: -o["_seq"])
            if "status" in q:  # open orders include partly filled ones
                states = ("open", "partially_filled") if q["status"] == "open" else (q["status"],)
                rows = [o for o in rows if o["state"] in states]
            if "symbol" in q:
                rows = [o for o in rows if o["symbol"] == q["symbol"]]
            if "created_at_start" in q:
                rows = [o for o in rows if parse_iso(o["created_at"]) >= parse_iso(q["created_at_start"])]
            if "updated_at_start" in q:
                rows = [o for o in rows if parse_iso(o["updated_at"]) >= parse_iso(q["updated_at_start"])]
            return _json(200, self._page([self.public(o) for o in rows], q, path))
        if method == "GET" and path.startswith(ORDERS) and path.count("/") == ORDERS.count("/") + 1:
            o = self.orders.get(path[len(ORDERS):-1])
            return _json(200, self.public(o)) if o else _json(404, {"detail": "Not found."})
        if method == "GET" and path == HOLDINGS:
            return _json(200, self._page(self.holdings, q, path))
        return _json(404, {"detail": "Not found."})
