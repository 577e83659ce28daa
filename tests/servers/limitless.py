"""A loopback Limitless REST API on the shared test servers.

It keeps orders, trades and positions like the venue and answers with the
venue's reply shapes. Every request must carry the account's "X-API-Key"
header and one "Content-Type: application/json" (else 401, counted in
`bad_auth`). Every order's EIP-712 signature is checked independently:
the digest is built here under the domain of the exchange contract that
serves the order's token (name "Limitless CTF Exchange", chain 8453) and
the signer is recovered with coincurve and a plain-Python Keccak-256; a
signature that does not recover to the order's maker is answered 400 and
counted in `bad_signatures`. Failures are scripted over it with
`servers.script`. With `match` set, a fill-or-kill order that cannot take
its whole size from it is killed at placement, answered "CANCELLED".
"""

from __future__ import annotations

import itertools
import json
import time

import coincurve

from .keccak import keccak256 as keccak
from .loopback import Reply

HOST = "api.limitless.exchange"
API_KEY = "lmts_key/7f3e-\u00e9\U0001f600"
OWNER_ID = "owner-42"
KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
ORDER_TYPE = (
    b"Order(uint256 salt,address maker,address signer,address taker,uint256 tokenId,uint256 makerAmount,"
    b"uint256 takerAmount,uint256 expiration,uint256 nonce,uint256 feeRateBps,uint8 side,uint8 signatureType)"
)
ORDER_KEYS = ["salt", "maker", "signer", "taker", "tokenId", "makerAmount", "takerAmount", "expiration", "nonce",
              "feeRateBps", "side", "signatureType", "signature"]
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141


def word(v: int) -> bytes:
    return v.to_bytes(32, "big")


def address_of_key(key_hex: str) -> str:
    pub = coincurve.PrivateKey(bytes.fromhex(key_hex)).public_key
    return "0x" + keccak(pub.format(compressed=False)[1:])[-20:].hex()


ADDRESS = address_of_key(KEY)


def domain_separator(contract_hex: str) -> bytes:
    t = keccak(b"EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)")
    contract = bytes.fromhex(contract_hex.removeprefix("0x"))
    return keccak(t + keccak(b"Limitless CTF Exchange") + keccak(b"1") + word(8453) + b"\0" * 12 + contract)


def order_digest(o: dict, contract_hex: str) -> bytes:
    def addr(text):
        return b"\0" * 12 + bytes.fromhex(text[2:])

    enc = (keccak(ORDER_TYPE) + word(int(o["salt"])) + addr(o["maker"]) + addr(o["signer"]) + addr(o["taker"])
           + word(int(o["tokenId"])) + word(int(o["makerAmount"])) + word(int(o["takerAmount"]))
           + word(int(o["expiration"])) + word(int(o["nonce"])) + word(int(o["feeRateBps"]))
           + word(0 if o["side"] == "BUY" else 1) + word(int(o["signatureType"])))
    return keccak(b"\x19\x01" + domain_separator(contract_hex) + keccak(enc))


def recover_signer(o: dict, contract_hex: str) -> str:
    sig = bytes.fromhex(o["signature"][2:])
    assert len(sig) == 65 and sig[64] in (27, 28)
    assert int.from_bytes(sig[32:64], "big") <= (N - 1) // 2, "high-s signature"
    pub = coincurve.PublicKey.from_signature_and_message(sig[:64] + bytes([sig[64] - 27]),
                                                         order_digest(o, contract_hex), hasher=None)
    return "0x" + keccak(pub.format(compressed=False)[1:])[-20:].hex()


def _json(status, obj) -> Reply:
    return Reply(status, json.dumps(obj), {"Content-Type": "application/json"})


class LimitlessVenue:
    def __init__(self, servers, prefix: str = "/"):
        self.servers = servers
        self.prefix = prefix.rstrip("/")
        self.markets: dict[str, tuple[str, str]] = {}  # token id -> (slug, exchange contract)
        self.orders: dict[str, dict] = {}
        self.trades: list[dict] = []
        self.positions: list[dict] = []
        self.wrap_trades = True  # {"trades": [...]} or a bare array
        self.bad_auth = 0
        self.bad_signatures = 0
        self.hide_ids = False  # orders are taken, but the reply carries no order id
        self.match = None  # shares a fill-or-kill order can take at placement
        self._ids = itertools.count(1)
        servers.handle(prefix, self._handle)

    def market(self, slug: str, token: str, contract: str) -> None:
        self.markets[token] = (slug, contract)

    def requests(self, method=None, path=None):
        return [r for r in self.servers.requests
                if r["path"].startswith(self.prefix + "/") and method in (None, r["method"])
                and path in (None, r["path"][len(self.prefix):])]

    def fill(self, order_id, size, price=None, ts=None, **extra) -> dict:
        """A trade of `size` shares of one of our orders."""
        o = self.orders[order_id]
        t = {
            "tradeId": "tr-%d" % next(self._ids),
            "orderId": order_id,
            "slug": o["slug"],
            "asset_id": o["tokenId"],
            "price": str(o["price"] if price is None else price),
            "size": str(size),
            "fee": "0.01",
            "side": o["side"],
            "isMaker": True,
            "matchTime": time.time() if ts is None else ts,
        }
        t.update(extra)
        self.trades.append(t)
        o["filled"] += size
        if o["filled"] >= o["size"] - 1e-9:
            o["status"] = "filled"
        return t

    def _handle(self, r) -> Reply:
        h = r["header_list"]
        keys = [v for k, v in h if k.lower() == "x-api-key"]
        types = [v for k, v in h if k.lower() == "content-type"]
        if keys != [API_KEY] or types != ["application/json"]:
            self.bad_auth += 1
            return _json(401, {"message": "Unauthorized"})
        path = r["path"][len(self.prefix):]
        if r["method"] == "POST" and path == "/orders":
            return self._place(json.loads(r["body"]))
        if r["method"] == "DELETE" and path.startswith("/orders/all/"):
            slug = path[len("/orders/all/"):]
            n = 0
            for o in self.orders.values():
                if o["slug"] == slug and o["status"] == "open":
                    o["status"] = "canceled"
                    n += 1
            return _json(200, {"message": "Orders canceled", "canceled": n})
        if r["method"] == "DELETE" and path.startswith("/orders/"):
            o = self.orders.get(path[len("/orders/"):])
            if o is None or o["status"] != "open":
                return _json(404, {"message": "Order not found"})
            o["status"] = "canceled"
            return _json(200, {"message": "Order canceled"})
        if r["method"] == "GET" and path == "/portfolio/trades":
            return _json(200, {"trades": self.trades} if self.wrap_trades else self.trades)
        if r["method"] == "GET" and path == "/portfolio/positions":
            return _json(200, {"positions": self.positions})
        return _json(404, {"message": "Not found"})

    def _place(self, body: dict) -> Reply:
        o = body["order"]
        assert list(body) == ["order", "ownerId", "orderType"], list(body)
        assert list(o) == ORDER_KEYS, list(o)
        market = self.markets.get(o["tokenId"])
        if market is None:
            return _json(400, {"message": "unknown token"})
        slug, contract = market
        if o["maker"] != o["signer"] or recover_signer(o, contract) != o["maker"]:
            self.bad_signatures += 1
            return _json(400, {"message": "invalid signature"})
        oid = "ord-%d" % next(self._ids)
        maker, taker = int(o["makerAmount"]), int(o["takerAmount"])
        shares, quote = (taker, maker) if o["side"] == "BUY" else (maker, taker)
        self.orders[oid] = {
            "id": oid, "slug": slug, "tokenId": o["tokenId"], "side": o["side"], "size": shares / 1e6,
            "price": round(quote / shares, 6) if shares else 0.0, "filled": 0.0, "status": "open",
            "orderType": body["orderType"], "ownerId": body["ownerId"], "contract": contract, "order": o,
        }
        status = "LIVE"
        if self.match is not None and body["orderType"] == "FOK":
            if self.match >= shares / 1e6:
                self.fill(oid, shares / 1e6)
                status = "MATCHED"
            else:
                self.orders[oid]["status"] = "canceled"
                status = "CANCELLED"
        return _json(201, {"status": status} if self.hide_ids else {"orderId": oid, "status": status})
