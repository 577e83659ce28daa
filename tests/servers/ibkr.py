"""A loopback Interactive Brokers Client Portal Web API on the shared test servers.

It keeps the account's orders, executions and positions like the venue and
answers with the venue's reply shapes:

- every request must carry "Authorization: Bearer <TOKEN>" and the
  adapter's User-Agent; anything else is answered 401 and counted in
  `bad_auth`;
- the brokerage session can lapse (`session_open = False`): order requests
  are then answered 401 until the client posts /iserver/auth/ssodh/init
  (with {"publish": true, "compete": true}); /tickle answers 200;
- an order may be answered by confirmation prompts (`prompts`, a list of
  (message ids, message) pairs asked one after another before the order is
  placed), each answered at /iserver/reply/<id>;
- cancels answer {"msg": "Request was submitted", ...} for a working order
  and 200 {"error": ...} for one that is not working, as the venue does;
- with `match` set, an immediate order (IOC) executes up to that quantity
  at placement, its rest cancelled, and the answer gives its final status;
- one order's status is answered at /iserver/account/order/status/<id>;
- the account's orders are listed at /iserver/account/orders, its
  executions of the last days at /iserver/account/trades, and its positions
  `page_size` per page at /portfolio/<account>/positions/<page>.

Failures are scripted over it with `servers.script`.
"""

from __future__ import annotations

import itertools
import json
import time

from .loopback import Reply

PREFIX = "/v1/api"
TOKEN = "tok-7a1f/s\u00e9cret-\U0001f600"
ACCOUNT = "DU1234567"
USER_AGENT = "quorvel-sdk/0.8.8"


def _json(status, obj) -> Reply:
    return Reply(status, json.dumps(obj), {"Content-Type": "application/json"})


class IbkrVenue:
    def __init__(self, servers):
        self.servers = servers
        self.orders: dict[str, dict] = {}
        self.executions: list[dict] = []
        self.positions: list[dict] = []
        self.prompts: list[tuple[list[str], list[str]]] = []
        self.page_size = 2
        self.session_open = True
        self.bad_auth = 0
        self.replies: dict[str, dict] = {}  # reply id -> the order waiting for it
        self.match = None  # the quantity an immediate order executes at placement
        self._ids = itertools.count(1001)
        servers.handle(PREFIX + "/", self._handle)

    @property
    def url(self) -> str:
        return self.servers.url(PREFIX)

    def engine_kwargs(self, **kw) -> dict:
        return {"exchange_type": "ibkr", "exchange_key": TOKEN, "exchange_secret": ACCOUNT, "api_url": self.url, **kw}

    def requests(self, method=None, path=None):
        return [r for r in self.servers.requests
                if r["path"].startswith(PREFIX) and method in (None, r["method"])
                and (path is None or r["path"] == PREFIX + path)]

    def execute(self, order_id, size, price=None, ts=None, **extra) -> dict:
        """Executes `size` of an order: a new execution listed by the trades request."""
        o = self.orders[order_id]
        e = {
            "execution_id": "0000e0d5.%08x.01.01" % next(self._ids),
            "symbol": "AAPL",
            "side": "B" if o["side"] == "BUY" else "S",
            "order_description": "Bought %s" % size,
            "trade_time": time.strftime("%Y%m%d-%H:%M:%S", time.gmtime(time.time() if ts is None else ts)),
            "trade_time_r": int((time.time() if ts is None else ts) * 1000),
            "size": size,
            "price": "%s" % (o["price"] if price is None else price),
            "commission": "1.00",
            "net_amount": 0,
            "account": ACCOUNT,
            "sec_type": "STK",
            "conid": o["conid"],
            "order_id": int(order_id),
        }
        e.update(extra)
        self.executions.append(e)
        o["filled"] += size
        if o["filled"] >= o["quantity"]:
            o["status"] = "Filled"
        return e

    # ---- serving --------------------------------------------------------------------------------------

    def _place(self, order) -> dict:
        oid = str(next(self._ids))
        o = self.orders[oid] = {**order, "orderId": oid, "status": "Submitted", "filled": 0.0,
                                "price": order.get("price", 0.0)}
        if self.match is not None and order["tif"] == "IOC":
            if self.match:
                self.execute(oid, min(self.match, order["quantity"]))
            if o["status"] != "Filled":
                o["status"] = "Cancelled"
        return {"order_id": oid, "order_status": o["status"], "encrypt_message": "1"}

    def _answer(self, order) -> Reply:
        if self.prompts:
            ids, message = self.prompts.pop(0)
            rid = "%08x-%04x" % (next(self._ids), 0xA1B2)
            self.replies[rid] = order
            return _json(200, [{"id": rid, "message": message, "isSuppressed": False, "messageIds": ids}])
        return _json(200, [self._place(order)])

    def _handle(self, r) -> Reply:
        h = r["headers"]
        if h.get("Authorization") != "Bearer " + TOKEN or h.get("User-Agent") != USER_AGENT:
            self.bad_auth += 1
            return _json(401, {"error": "not authenticated"})
        path = r["path"][len(PREFIX):]
        method = r["method"]
        if method == "POST" and path == "/iserver/auth/ssodh/init":
            assert json.loads(r["body"]) == {"publish": True, "compete": True}
            self.session_open = True
            return _json(200, {"authenticated": True, "connected": True, "competing": False})
        if method == "POST" and path == "/tickle":
            return _json(200, {"session": "x", "iserver": {"authStatus": {"authenticated": self.session_open}}})
        if not self.session_open:
            return _json(401, {"error": "no bridge"})
        if method == "POST" and path == "/iserver/account/%s/orders" % ACCOUNT:
            [order] = json.loads(r["body"])["orders"]
            return self._answer(order)
        if method == "POST" and path.startswith("/iserver/reply/"):
            order = self.replies.pop(path.rsplit("/", 1)[1], None)
            if order is None or json.loads(r["body"]) != {"confirmed": True}:
                return _json(400, {"error": "reply id not found"})
            return self._answer(order)
        if method == "DELETE" and path.startswith("/iserver/account/%s/order/" % ACCOUNT):
            oid = path.rsplit("/", 1)[1]
            o = self.orders.get(oid)
            if o is None or o["status"] != "Submitted":
                return _json(200, {"error": "OrderID %s doesn't exist or cannot be cancelled" % oid})
            o["status"] = "Cancelled"
            return _json(200, {"msg": "Request was submitted", "order_id": int(oid), "conid": o["conid"],
                               "account": ACCOUNT})
        if method == "GET" and path == "/iserver/account/orders":
            return _json(200, {"orders": [{"acct": ACCOUNT, "orderId": int(o["orderId"]), "conid": o["conid"],
                                           "status": o["status"]} for o in self.orders.values()],
                               "snapshot": True})
        if method == "GET" and path.startswith("/iserver/account/order/status/"):
            o = self.orders.get(path.rsplit("/", 1)[1])
            if o is None:
                return _json(400, {"error": "order not found"})
            return _json(200, {"order_id": int(o["orderId"]), "order_status": o["status"], "cum_fill": o["filled"],
                               "total_size": o["quantity"], "conid": o["conid"]})
        if method == "GET" and path == "/iserver/account/trades":
            return _json(200, self.executions)
        if method == "GET" and path.startswith("/portfolio/%s/positions/" % ACCOUNT):
            page = int(path.rsplit("/", 1)[1])
            return _json(200, self.positions[page * self.page_size:(page + 1) * self.page_size])
        return _json(404, {"error": "no such endpoint"})
