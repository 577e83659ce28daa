"""A loopback Hyperliquid API on the shared test servers.

POST /info answers the venue's queries (metadata, mid prices, fills by
time, clearinghouse state, the open orders, an order's status by order id
or client order id) from the venue's state, or a reply set for a query kind
in `info_replies`; POST /exchange takes
signed actions (orders, cancels by order id or client order id). Every
action's signature is checked independently of the module under test: the
action is re-encoded with the `msgpack` package, hashed with the nonce and
the vault marker by a plain-Python Keccak-256, put in the EIP-712 "Agent"
record and recovered to an address with coincurve. A bad signature is
answered like the venue does (an "err" status) and counted in
`bad_signatures`; a nonce that is not above the previous one is counted in
`stale_nonces`. Failures are scripted over it with `servers.script`. With
`match` set, an immediate order ("Ioc") executes up to that size at
placement and its rest is canceled, answered as the venue does ("filled"
with the size executed, or an error when nothing matched).
"""

from __future__ import annotations

import itertools
import json
import time

import coincurve
import msgpack

from .keccak import keccak256 as keccak
from .loopback import Reply

N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
MAINNET_HOST = "api.hyperliquid.xyz"
TESTNET_HOST = "api.hyperliquid-testnet.xyz"
PERPS = ["BTC", "ETH", "SOL", "DOGE", "ARB"]
SPOTS = [{"name": "PURR/USDC", "index": 0}, {"name": "@5", "index": 5}]


def word(v: int) -> bytes:
    return v.to_bytes(32, "big")


def action_bytes(action, nonce: int, vault: str | None) -> bytes:
    """What the connection id hashes: the MessagePack of the action, the
    nonce, and the vault marker."""
    data = msgpack.packb(action) + nonce.to_bytes(8, "big")
    return data + (b"\x01" + bytes.fromhex(vault[2:]) if vault else b"\x00")


def agent_digest(action, nonce: int, vault: str | None, source: str) -> bytes:
    connection_id = keccak(action_bytes(action, nonce, vault))
    domain = keccak(
        keccak(b"EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)")
        + keccak(b"Exchange") + keccak(b"1") + word(1337) + b"\0" * 32)
    struct = keccak(keccak(b"Agent(string source,bytes32 connectionId)") + keccak(source.encode()) + connection_id)
    return keccak(b"\x19\x01" + domain + struct)


def address_of_key(key_hex: str) -> str:
    pub = coincurve.PrivateKey(bytes.fromhex(key_hex)).public_key
    return "0x" + keccak(pub.format(compressed=False)[1:])[-20:].hex()


def recover(body: dict, source: str) -> str:
    """The address that signed the posted body."""
    sig = body["signature"]
    assert list(sig) == ["r", "s", "v"] and isinstance(sig["v"], int) and sig["v"] in (27, 28)
    assert len(sig["r"]) == len(sig["s"]) == 66 and sig["r"][:2] == sig["s"][:2] == "0x"
    r, s = int(sig["r"], 16), int(sig["s"], 16)
    assert s <= (N - 1) // 2, "high-s signature"
    raw = word(r) + word(s) + bytes([sig["v"] - 27])
    digest = agent_digest(body["action"], body["nonce"], body.get("vaultAddress"), source)
    pub = coincurve.PublicKey.from_signature_and_message(raw, digest, hasher=None)
    return "0x" + keccak(pub.format(compressed=False)[1:])[-20:].hex()


def _json(obj, status=200) -> Reply:
    return Reply(status, json.dumps(obj), {"Content-Type": "application/json"})


class HyperliquidVenue:
    def __init__(self, servers, key_hex: str, source: str = "a", prefix: str = ""):
        self.servers = servers
        self.address = address_of_key(key_hex)
        self.source = source
        self.prefix = prefix
        self.perps = [{"name": n, "szDecimals": 3} for n in PERPS]
        self.spots = list(SPOTS)
        self.mids = {"BTC": "100", "ETH": "2000.5"}
        self.orders: dict[int, dict] = {}
        self.fills: list[dict] = []
        self.positions: list[dict] = []
        self.bad_signatures = 0
        self.stale_nonces = 0
        self.hide_ids = False  # orders are taken, but the reply carries no oid
        self.match = None  # the size an immediate order executes at placement
        self.info_replies: dict[str, Reply] = {}  # query kind -> the reply that answers it
        # When set, userFillsByTime answers at most this many fills, oldest
        # first (the venue answers 2,000); when None, every fill listed.
        self.fills_per_reply: int | None = None
        self.last_nonce = 0
        self._oids = itertools.count(1001)
        self._tids = itertools.count(50001)
        servers.handle(prefix + "/info", self._info)
        servers.handle(prefix + "/exchange", self._exchange)

    @property
    def url(self) -> str:
        return self.servers.url(self.prefix)

    # ---- what the tests look at ------------------------------------------------------------------------

    def bodies(self, path: str) -> list[dict]:
        return [json.loads(r["body"]) for r in self.servers.requests_to(self.prefix + path)]

    def actions(self, kind: str | None = None) -> list[dict]:
        return [b["action"] for b in self.bodies("/exchange") if kind in (None, b["action"].get("type"))]

    def info(self, kind: str) -> list[dict]:
        return [b for b in self.bodies("/info") if b.get("type") == kind]

    def fill(self, oid: int, sz: float, px: float | None = None, ms: int | None = None, **extra) -> dict:
        """Executes part of an order: a new fill in the account's list."""
        o = self.orders[oid]
        f = {
            "coin": o["coin"],
            "px": str(o["px"] if px is None else px),
            "sz": str(sz),
            "side": "B" if o["b"] else "A",
            "time": int(time.time() * 1000) if ms is None else ms,
            "startPosition": "0.0",
            "dir": "Open Long",
            "closedPnl": "0.0",
            "hash": "0x" + "ab" * 32,
            "oid": oid,
            "crossed": False,
            "fee": "0.01",
            "tid": next(self._tids),
            "feeToken": "USDC",
        }
        f.update(extra)
        self.fills.append(f)
        o["filled"] += sz
        if o["filled"] >= o["sz"] - 1e-12:
            o["status"] = "filled"
        return f

    # ---- serving ---------------------------------------------------------------------------------------

    def _info(self, r) -> Reply:
        q = json.loads(r["body"])
        kind = q.get("type")
        if kind in self.info_replies:
            return self.info_replies[kind]
        if kind == "openOrders":
            return _json([{"coin": o["coin"], "side": "B" if o["b"] else "A", "limitPx": str(o["px"]),
                           "sz": str(o["sz"] - o["filled"]), "oid": oid, "timestamp": int(time.time() * 1000),
                           "origSz": str(o["sz"])}
                          for oid, o in self.orders.items() if o["status"] == "resting"])
        if kind == "meta":
            return _json({"universe": self.perps})
        if kind == "spotMeta":
            return _json({"universe": self.spots, "tokens": []})
        if kind == "allMids":
            return _json(self.mids)
        if kind == "userFillsByTime":
            listed = [f for f in self.fills
                      if not isinstance(f, dict) or not isinstance(f.get("time"), int) or f["time"] >= q["startTime"]]
            if self.fills_per_reply is not None:
                listed = sorted(listed, key=lambda f: f["time"])[:self.fills_per_reply]
            return _json(listed)
        if kind == "orderStatus":
            want = q["oid"]
            found = [(oid, o) for oid, o in self.orders.items()
                     if q.get("user") == self.address and (o["cloid"] == want if isinstance(want, str) else oid == want)]
            if not found:
                return _json({"status": "unknownOid"})
            [(oid, o)] = found
            return _json({"status": "order", "order": {
                "order": {"coin": o["coin"], "side": "B" if o["b"] else "A", "limitPx": str(o["px"]),
                          "sz": str(o["sz"] - o["filled"]), "origSz": str(o["sz"]), "oid": oid, "cloid": o["cloid"]},
                "status": "open" if o["status"] == "resting" else o["status"],
                "statusTimestamp": int(time.time() * 1000)}})
        if kind == "clearinghouseState":
            return _json({"assetPositions": self.positions, "marginSummary": {"accountValue": "0"}})
        return _json({"error": "unknown info type"}, 422)

    def _exchange(self, r) -> Reply:
        body = json.loads(r["body"])
        if recover(body, self.source) != self.address:
            self.bad_signatures += 1
            return _json({"status": "err", "response": "User or API Wallet does not exist."})
        if body["nonce"] <= self.last_nonce:
            self.stale_nonces += 1
        self.last_nonce = max(self.last_nonce, body["nonce"])
        action = body["action"]
        if action["type"] == "order":
            statuses = []
            for w in action["orders"]:
                oid = next(self._oids)
                coin = self._coin(w["a"])
                self.orders[oid] = {"coin": coin, "a": w["a"], "b": w["b"], "px": float(w["p"]), "sz": float(w["s"]),
                                    "cloid": w["c"], "filled": 0.0, "status": "resting", "wire": w}
                if self.match is not None and w["t"]["limit"]["tif"] == "Ioc":
                    n = min(self.match, float(w["s"]))
                    if n == 0:
                        self.orders[oid]["status"] = "canceled"
                        statuses.append({"error": "Order could not immediately match against any resting orders. "
                                                  "asset=%d" % w["a"]})
                        continue
                    self.fill(oid, n)
                    if self.orders[oid]["status"] != "filled":
                        self.orders[oid]["status"] = "canceled"
                    statuses.append({"filled": {"totalSz": str(n), "avgPx": w["p"], "oid": oid, "cloid": w["c"]}})
                    continue
                statuses.append({"resting": {"oid": oid, "cloid": w["c"]}})
            if self.hide_ids:
                return _json({"status": "ok"})
            return _json({"status": "ok", "response": {"type": "order", "data": {"statuses": statuses}}})
        if action["type"] in ("cancel", "cancelByCloid"):
            statuses = []
            for c in action["cancels"]:
                if action["type"] == "cancel":
                    o = self.orders.get(c["o"])
                    ok = o is not None and o["a"] == c["a"]
                else:
                    o = next((x for x in self.orders.values() if x["cloid"] == c["cloid"]), None)
                    ok = o is not None and o["a"] == c["asset"]
                if ok and o["status"] == "resting":
                    o["status"] = "canceled"
                    statuses.append("success")
                else:
                    statuses.append({"error": "Order was never placed, already canceled, or filled."})
            return _json({"status": "ok", "response": {"type": "cancel", "data": {"statuses": statuses}}})
        return _json({"status": "err", "response": "unknown action"})

    def _coin(self, asset: int) -> str:
        if asset >= 10000:
            return next(s["name"] for s in self.spots if s["index"] == asset - 10000)
        return self.perps[asset]["name"]
