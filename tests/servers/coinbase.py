"""A loopback Coinbase Advanced Trade API on the shared test servers.

It keeps orders, fills and accounts like the venue, answers with the
venue's reply shapes, and checks every request's bearer token with
`cryptography`: an ES256 JSON Web Token whose header and claims are exactly
the venue's (members and their order, key name, a 120-second life, the
"uri" claim naming the method, the API host and the request path with its
raw query) and whose r || s signature verifies under the account's P-256
public key. A request with a bad or missing token is answered 401 and
counted in `bad_tokens`. Failures are scripted over it with
`servers.script`.

Fills and open orders are listed newest first, `page_size` per page, with
an opaque cursor to the next page (orders from `start_date` on, by their
`created` time, Unix seconds, stamped at placement); accounts likewise.
One order is looked
up by its id. With `match` set, an immediate order (fill-or-kill limit,
market) executes up to that size at placement and its rest is canceled.
"""

from __future__ import annotations

import base64
import datetime
import itertools
import json
import re
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

from .loopback import Reply

PREFIX = "/api/v3/brokerage"
API_HOST = "api.coinbase.com"
KEY_NAME = "organizations/org-7/apiKeys/key-0c1d"

_KEY = ec.generate_private_key(ec.SECP256R1())
PEM = _KEY.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                         serialization.NoEncryption()).decode()
PEM_SEC1 = _KEY.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                              serialization.NoEncryption()).decode()


def _iso_secs(text: str) -> float:
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def iso(ts: float) -> str:
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def b64d(part: str) -> bytes:
    if not re.fullmatch(r"[A-Za-z0-9_-]*", part):
        raise ValueError("not base64url without padding")
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def decode(token: str) -> tuple[str, str, bytes]:
    """The header text, the claims text and the signature bytes of a token."""
    h, c, s = token.split(".")
    return b64d(h).decode(), b64d(c).decode(), b64d(s)


def check_token(token: str, method: str, path_qs: str, public_key=None, key_name=KEY_NAME) -> str | None:
    """None when `token` is a valid venue token for the request, else why not."""
    try:
        header_text, claims_text, sig = decode(token)
        header, claims = json.loads(header_text), json.loads(claims_text)
    except (ValueError, UnicodeDecodeError):
        return "undecodable"
    if list(header) != ["typ", "alg", "kid", "nonce"] or list(claims) != ["sub", "iss", "nbf", "exp", "uri"]:
        return "members"
    if header_text != json.dumps(header, separators=(",", ":"), ensure_ascii=False) or \
            claims_text != json.dumps(claims, separators=(",", ":"), ensure_ascii=False):
        return "not compact"
    if header["typ"] != "JWT" or header["alg"] != "ES256" or not re.fullmatch(r"[0-9a-f]{32}", header["nonce"]):
        return "header"
    if header["kid"] != key_name or claims["sub"] != key_name or claims["iss"] != "cdp":
        return "key name"
    if type(claims["nbf"]) is not int or claims["exp"] != claims["nbf"] + 120 or abs(claims["nbf"] - time.time()) > 30:
        return "times"
    if claims["uri"] != f"{method} {API_HOST}{path_qs}":
        return "uri %r" % claims["uri"]
    if len(token.rsplit(".", 1)[1]) != 86 or len(sig) != 64:
        return "signature length"
    try:
        (public_key or _KEY.public_key()).verify(
            encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")),
            token.rsplit(".", 1)[0].encode(), ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        return "signature"
    return None


def verify(record, public_key=None) -> str | None:
    auth = record["headers"].get("Authorization", "")
    if not auth.startswith("Bearer "):
        return "no bearer token"
    if record["headers"].get("Content-Type") != "application/json":
        return "content type"
    return check_token(auth[len("Bearer "):], record["method"], record["raw_path"], public_key)


def _json(status, obj) -> Reply:
    return Reply(status, json.dumps(obj), {"Content-Type": "application/json"})


class CoinbaseVenue:
    def __init__(self, servers):
        self.servers = servers
        self.orders: dict[str, dict] = {}  # oldest first
        self.fills: list[dict] = []  # newest first
        self.accounts: list[dict] = []
        self.bad_tokens: list[str] = []
        self.page_size = 2
        self._ids = itertools.count(1)
        self._by_client_id: dict[str, str] = {}
        self.hide_ids = False  # orders are taken, but the reply carries no order id
        self.match = None  # the size an immediate order executes at placement, the rest canceled
        servers.handle(PREFIX + "/", self._handle)

    @property
    def url(self) -> str:
        return self.servers.url(PREFIX)

    def engine_kwargs(self, pem=PEM) -> dict:
        return {"exchange_type": "coinbase", "exchange_key": KEY_NAME, "exchange_secret": pem, "api_url": self.url}

    def fill(self, order_id, size, price=None, ts=None, **extra) -> dict:
        """Executes `size` of an order: a new fill, newest first."""
        o = self.orders[order_id]
        price = o["price"] if price is None else price
        f = {
            "entry_id": "e-%d" % next(self._ids),
            "trade_id": "t-%d" % next(self._ids),
            "order_id": order_id,
            "trade_time": iso(time.time() if ts is None else ts),
            "trade_type": "FILL",
            "price": repr(price),
            "size": repr(size),
            "commission": "0.25",
            "product_id": o["product_id"],
            "liquidity_indicator": "MAKER",
            "side": o["side"],
        }
        f.update(extra)
        self.fills.insert(0, f)
        o["filled"] += size
        if o["filled"] >= o["size"] - 1e-12:
            o["status"] = "FILLED"
        return f

    def account(self, currency, available, hold="0", **extra) -> None:
        self.accounts.append({"uuid": "acc-%d" % next(self._ids), "currency": currency,
                              "available_balance": {"value": available, "currency": currency},
                              "hold": {"value": hold, "currency": currency}, **extra})

    def requests(self, method=None):
        return [r for r in self.servers.requests if r["path"].startswith(PREFIX) and method in (None, r["method"])]

    def _page(self, items, query, key):
        start = int(query.get("cursor", "0") or "0")
        page = items[start: start + self.page_size]
        more = start + self.page_size < len(items)
        return {key: page, "has_next": more, "cursor": str(start + self.page_size) if more else ""}

    def _handle(self, r) -> Reply:
        why = verify(r)
        if why is not None:
            self.bad_tokens.append(why)
            return _json(401, {"error": "UNAUTHENTICATED", "message": why})
        path = r["path"][len(PREFIX):]
        q = dict(r["query"])
        if r["method"] == "POST" and path == "/orders":
            body = json.loads(r["body"])
            if body["client_order_id"] in self._by_client_id:
                oid = self._by_client_id[body["client_order_id"]]
            else:
                [(kind, conf)] = body["order_configuration"].items()
                oid = "ord-%d" % next(self._ids)
                self._by_client_id[body["client_order_id"]] = oid
                self.orders[oid] = {"order_id": oid, "product_id": body["product_id"], "side": body["side"],
                                    "kind": kind, "size": float(conf["base_size"]),
                                    "price": float(conf.get("limit_price", "100")), "filled": 0.0,
                                    "status": "OPEN", "body": body, "created": time.time()}
                o = self.orders[oid]
                if self.match is not None and kind != "limit_limit_gtc":
                    n = min(self.match, o["size"])
                    if kind == "limit_limit_fok" and n < o["size"]:
                        n = 0
                    if n:
                        self.fill(oid, n)
                    if o["status"] != "FILLED":
                        o["status"] = "CANCELLED"
            if self.hide_ids:
                return _json(200, {"success": True, "success_response": {"client_order_id": body["client_order_id"]}})
            return _json(200, {"success": True, "success_response": {
                "order_id": oid, "product_id": body["product_id"], "side": body["side"],
                "client_order_id": body["client_order_id"]}})
        if r["method"] == "POST" and path == "/orders/batch_cancel":
            results = []
            for oid in json.loads(r["body"])["order_ids"]:
                o = self.orders.get(oid)
                if o is not None and o["status"] == "OPEN":
                    o["status"] = "CANCELLED"
                    results.append({"success": True, "failure_reason": "UNKNOWN_CANCEL_FAILURE_REASON",
                                    "order_id": oid})
                else:
                    results.append({"success": False, "failure_reason": "UNKNOWN_CANCEL_ORDER", "order_id": oid})
            return _json(200, {"results": results})
        if r["method"] == "GET" and path == "/orders/historical/batch":
            assert q.get("order_status", "OPEN") == "OPEN"
            listed = [{"order_id": o["order_id"], "product_id": o["product_id"], "status": o["status"],
                       "client_order_id": o.get("body", {}).get("client_order_id", "")}
                      for o in reversed(self.orders.values())
                      if o["status"] == q.get("order_status", o["status"])
                      and o["product_id"] == q.get("product_ids", o["product_id"])
                      and ("start_date" not in q or o.get("created", 0) >= _iso_secs(q["start_date"]))]
            return _json(200, {**self._page(listed, q, "orders"), "sequence": "0"})
        if r["method"] == "GET" and path.startswith("/orders/historical/") and path.count("/") == 3 \
                and path not in ("/orders/historical/batch", "/orders/historical/fills"):
            o = self.orders.get(path.rsplit("/", 1)[1])
            if o is None:
                return _json(404, {"error": "NOT_FOUND"})
            return _json(200, {"order": {"order_id": o["order_id"], "product_id": o["product_id"], "side": o["side"],
                                         "status": o["status"], "filled_size": repr(o["filled"])}})
        if r["method"] == "GET" and path == "/orders/historical/fills":
            page = self._page(self.fills, q, "fills")
            del page["has_next"]
            return _json(200, page)
        if r["method"] == "GET" and path == "/accounts":
            return _json(200, {**self._page(self.accounts, q, "accounts"), "size": len(self.accounts)})
        return _json(404, {"error": "NOT_FOUND"})
