"""Random and broken venue replies for the eight network venues, with the
engine's bookkeeping checked after every call.

Each case takes one venue (polymarket, kalshi, limitless, hyperliquid,
ibkr, alpaca, coinbase, robinhood, in turn), builds its loopback venue on
the loopback servers (the same ones the venue's tests use) and an engine
on it, then runs a few random calls: submit, cancel, cancel_all,
poll_fills and sync_positions, with real fills made on the venue now and
then. While a call runs, each request the engine makes gets, at random,
the venue's own reply, that reply mutated (truncated, a value swapped for a
wrong type, a huge, negative, NaN-like or empty number, a key dropped, a
level of nesting added, an odd status code, or every number in it broken
at random), or an invented reply (HTML, an empty body, random JSON with
fill-like keys, a dropped connection).
After each call:
- it returned or raised an ordinary exception of the engine's kinds
  (RuntimeError, ValueError, TimeoutError, OSError), nothing else;
- every fill the engine kept (recent_fills) and every position has a
  finite positive price and size (a position's size finite and not
  negative, its average price finite);
- a submit that raised left the open orders a failed placement leaves:
  none when it was refused, one New order with the error as its reason
  when its outcome is unknown (it may be live at the venue);
- a cancel that raised left the order open;
- counts returned are whole numbers, not negative.
Fills that add up to more than their order's size are printed as a note
(once per venue, with the case to repeat), not failed: the engine books
what the venue reports.
"""

import faulthandler
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import _quorvel_testkit as testkit  # noqa: E402
from _quorvel import Engine, OrderRequest, OrderSide, RiskConfig, Side  # noqa: E402

import fuzzlib  # noqa: E402
from fuzzlib import Failure  # noqa: E402
from servers import loopback  # noqa: E402
from servers.loopback import Reply  # noqa: E402
from helpers import assert_placement_fate  # noqa: E402

ALLOWED = (RuntimeError, ValueError, TimeoutError, OSError)
# A call that does not return within this long is a hang: every thread's
# stack is printed and the run ends.
HANG_SECONDS = 120
SLOWDOWN = float(os.environ.get("QUORVEL_TEST_SLOWDOWN", "1"))
WIDE = dict(max_position_per_market=1e9, max_portfolio_notional=1e15, max_order_size=1e7, dedup_window_ms=0,
            price_min=1e-9, price_max=1e7, rate_limit_sustained=100000, rate_limit_burst=100000)

# ---- the venues --------------------------------------------------------------------------------------------


class Setup:
    """A venue's loopback server and engine, as its tests build them."""

    def __init__(self, name, servers):
        self.name = name
        self.servers = servers
        self.sim = None
        getattr(self, "_" + name)()

    def engine(self):
        return Engine(**self.kwargs)

    def make_fill(self, rng, oid, size):
        if self.sim is None or not hasattr(self.sim, "fill"):
            return
        if self.name == "hyperliquid":
            self.sim.fill(int(oid), size)
        elif self.name == "kalshi":
            self.sim.fill(oid, int(size))
        else:
            self.sim.fill(oid, size)

    def _polymarket(self):
        import base64

        testkit.route("data-api.polymarket.com", self.servers.https_port)
        counter = iter(range(1, 10**9))
        token = "71321045679252212594626385532706912750332728571942532289631379312455583992563"

        def handle(r):
            if r["path"] == "/order" and r["method"] == "POST":
                return Reply(200, json.dumps({"success": True, "orderID": "0xorder%d" % next(counter)}))
            if r["path"] == "/order" and r["method"] == "DELETE":
                try:
                    oid = json.loads(r["body"])["orderID"]
                except Exception:  # noqa: BLE001
                    oid = ""
                return Reply(200, json.dumps({"canceled": [oid], "not_canceled": {}}))
            if r["path"] in ("/cancel-all", "/orders"):
                return Reply(200, json.dumps({"canceled": [], "not_canceled": {}}))
            if r["path"] == "/data/trades":
                return Reply(200, json.dumps({"data": [], "next_cursor": "LTE="}))
            if r["path"] == "/positions":
                return Reply(200, json.dumps([{"asset": token, "size": "12.5", "avgPrice": 0.4, "outcome": "Yes"}]))
            return Reply(404, "not found")

        self.servers.handle("/", handle)
        secret = base64.urlsafe_b64encode(bytes(range(32))).decode()
        self.kwargs = dict(exchange_type="polymarket", exchange_key="key-1", exchange_secret=secret,
                           exchange_passphrase="pass-1",
                           private_key="4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318",
                           clob_url="https://tls.test", risk_config=RiskConfig(**WIDE))
        self.requests = [lambda rng: OrderRequest(token, Side.Yes, rng.choice([OrderSide.Buy, OrderSide.Sell]),
                                                  rng.choice([1.0, 5.0, 10.0]), rng.choice([0.05, 0.55, 0.9]))]
        self.make_fill = lambda rng, oid, size: None

    def _kalshi(self):
        from servers.kalshi import KalshiVenue

        self.sim = KalshiVenue(self.servers)
        self.kwargs = {**self.sim.engine_kwargs(), "risk_config": RiskConfig(**{**WIDE, "price_max": 5.0})}
        self.requests = [lambda rng: req(rng, "MKT-1", [1.0, 3.0], [0.01, 0.55, 0.99])]

    def _limitless(self):
        from servers.limitless import API_KEY, HOST, KEY, OWNER_ID, LimitlessVenue

        testkit.route(HOST, self.servers.https_port)
        self.sim = LimitlessVenue(self.servers)
        slug, tok = "btc-above-100k", "71321045679252212594626385532706912750332728571942532289631379312455583992563"
        contract = "0xa4409d988ca2218d956beefd3874100f444f0dc3"
        self.sim.market(slug, tok, contract)
        self.kwargs = dict(exchange_type="limitless", exchange_key=API_KEY, exchange_passphrase=OWNER_ID,
                           private_key=KEY, risk_config=RiskConfig(**{**WIDE, "price_max": 5.0}))
        base_engine = self.engine

        def engine():
            e = base_engine()
            e.register_limitless_exchange_address(slug, contract)
            return e

        self.engine = engine
        self.requests = [lambda rng: req(rng, slug, [1.0, 10.0], [0.05, 0.5, 0.95], token_id=tok)]

    def _hyperliquid(self):
        from servers.hyperliquid import HyperliquidVenue

        key = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
        self.sim = HyperliquidVenue(self.servers, key)
        self.kwargs = dict(exchange_type="hyperliquid", private_key=key, api_url=self.sim.url,
                           risk_config=RiskConfig(**WIDE))
        self.requests = [lambda rng: req(rng, "BTC", [0.5, 2.0], [95.5, 100.0]),
                         lambda rng: req(rng, "ETH", [1.5], [2000.0])]

    def _ibkr(self):
        from servers.ibkr import IbkrVenue

        self.sim = IbkrVenue(self.servers)
        self.kwargs = {**self.sim.engine_kwargs(), "risk_config": RiskConfig(**WIDE)}
        self.requests = [lambda rng: req(rng, "265598", [1.0, 10.0], [150.25], side=Side.Long)]

    def _alpaca(self):
        from servers.alpaca import AlpacaVenue

        self.sim = AlpacaVenue(self.servers)
        self.kwargs = {**self.sim.engine_kwargs(), "risk_config": RiskConfig(**WIDE)}
        self.requests = [lambda rng: req(rng, "AAPL", [1.0, 3.0], [187.25]),
                         lambda rng: req(rng, "MSFT", [2.0], [410.0])]

    def _coinbase(self):
        from servers.coinbase import CoinbaseVenue

        self.sim = CoinbaseVenue(self.servers)
        self.kwargs = {**self.sim.engine_kwargs(), "risk_config": RiskConfig(**WIDE)}
        self.requests = [lambda rng: req(rng, "BTC-USD", [0.1, 0.5], [50000.0], side=Side.Long)]

    def _robinhood(self):
        from servers.robinhood import RobinhoodVenue

        self.sim = RobinhoodVenue(self.servers)
        self.kwargs = {**self.sim.engine_kwargs(), "risk_config": RiskConfig(**WIDE)}
        self.requests = [lambda rng: req(rng, "BTC-USD", [0.25, 2.0], [50000.0, 3000.0], side=Side.Long)]

    def make_request(self, rng):
        return rng.choice(self.requests)(rng)


def req(rng, market, sizes, prices, side=Side.Yes, **kw):
    return OrderRequest(market, side, rng.choice([OrderSide.Buy, OrderSide.Sell]), rng.choice(sizes),
                        rng.choice(prices), **kw)


VENUES = ["polymarket", "kalshi", "limitless", "hyperliquid", "ibkr", "alpaca", "coinbase", "robinhood"]

# ---- broken replies ----------------------------------------------------------------------------------------

ODD_NUMBERS = [0, -0.0, -1, -1e308, 1e308, 1e309, -1e309, 5e-324, 2**63, 2**64 + 1, 10**40, -(10**40), 1e-30,
               0.1, 1.5]
ODD_TEXTS = ["", "0", "-1", "-0", "NaN", "nan", "inf", "-inf", "Infinity", "1e309", "-1e309", "1e400", "0x10",
             " 1", "1 ", "1,5", "12abc", "\u0000", "\u00e9", "null", "true", "[]", "{}", "9" * 400,
             "<html>", "2024-13-45T99:99:99Z"]
KEYS = ["id", "order_id", "orderID", "oid", "price", "px", "size", "sz", "qty", "count", "filled_qty",
        "filled_avg_price", "status", "side", "trade_id", "fill_id", "time", "timestamp", "created_time",
        "data", "fills", "orders", "positions", "result", "success", "error", "canceled", "cursor",
        "next_page_token", "market_id", "ticker", "symbol", "product_id", "asset_id", "avgPrice", "avg_price",
        "yes_price", "no_price", "action", "response", "statuses", "resting", "filled", "results"]
STATUSES = [200, 200, 200, 201, 204, 301, 400, 401, 403, 404, 409, 418, 429, 500, 502, 503, 504, 999]
HTML = ["<html><body>502 Bad Gateway</body></html>", "<!DOCTYPE html><title>maintenance</title>",
        "<html>" + "x" * 5000]


def odd_value(rng, depth=0):
    k = rng.randrange(9)
    if k == 0:
        return rng.choice(ODD_NUMBERS)
    if k == 1:
        return rng.choice(ODD_TEXTS)
    if k == 2:
        return rng.choice([None, True, False])
    if k == 3 and depth < 3:
        return [odd_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    if k == 4 and depth < 3:
        return random_object(rng, depth + 1)
    if k == 5:
        return str(rng.choice(ODD_NUMBERS))
    if k == 6:
        return rng.uniform(-1e6, 1e6)
    return rng.choice(KEYS)


def random_object(rng, depth=0):
    return {rng.choice(KEYS): odd_value(rng, depth) for _ in range(rng.randrange(6))}


def dumps(v):
    """JSON text, with the non-finite floats Python writes as bare words."""
    return json.dumps(v, allow_nan=True)


def mutate_value(rng, v, depth=0):
    """One change somewhere in a decoded JSON value."""
    if isinstance(v, dict) and v and depth < 6:
        k = rng.choice(list(v))
        r = rng.randrange(6)
        if r == 0:
            del v[k]
        elif r == 1:
            v[k] = odd_value(rng)
        elif r == 2:
            v[k] = {"value": v[k]} if rng.random() < 0.5 else [v[k]]
        elif r == 3:
            v[rng.choice(KEYS)] = odd_value(rng)
        else:
            v[k] = mutate_value(rng, v[k], depth + 1)
        return v
    if isinstance(v, list) and v and depth < 6:
        i = rng.randrange(len(v))
        r = rng.randrange(5)
        if r == 0:
            del v[i]
        elif r == 1:
            v.insert(i, v[i] if rng.random() < 0.5 else odd_value(rng))
        elif r == 2:
            v[i] = odd_value(rng)
        else:
            v[i] = mutate_value(rng, v[i], depth + 1)
        return v
    if isinstance(v, bool) or v is None:
        return odd_value(rng)
    if isinstance(v, (int, float)):
        return rng.choice([odd_value(rng), -v, v * 1e300 if isinstance(v, float) else v * 10**30, str(v)])
    if isinstance(v, str):
        return rng.choice([odd_value(rng), v[: rng.randrange(len(v) + 1)], v + v, "-" + v, "1e309", "NaN"])
    return odd_value(rng)


def looks_numeric(v):
    if isinstance(v, bool):
        return False
    if isinstance(v, (int, float)):
        return True
    try:
        float(v)
        return True
    except (TypeError, ValueError):
        return False


ODD_FIELD_NUMBERS = [0, -1, -0.5, 1e-30, 1e308, 1e309, -1e309, 10**40, 2**64, 0.1, 1.5, 7]


def break_numbers(rng, v):
    """Every number, and every text that reads as one, is swapped for an odd
    number (as a number or as text) with probability 0.3, at any depth."""
    if isinstance(v, dict):
        return {k: break_numbers(rng, x) for k, x in v.items()}
    if isinstance(v, list):
        return [break_numbers(rng, x) for x in v]
    if looks_numeric(v) and rng.random() < 0.3:
        n = rng.choice(ODD_FIELD_NUMBERS)
        return str(n) if isinstance(v, str) or rng.random() < 0.3 else n
    return v


def mutate_reply(rng, reply):
    body = reply.body.decode("utf-8", "replace") if isinstance(reply.body, bytes) else reply.body
    status = reply.status
    r = rng.randrange(8)
    try:
        doc = json.loads(body)
    except ValueError:
        doc = None
    if r == 0:
        body = body[: rng.randrange(len(body) + 1)]  # truncated
    elif r == 1:
        status = rng.choice(STATUSES)
    elif r in (3, 4) and doc is not None:
        body = dumps(break_numbers(rng, doc))
    elif r == 2 or doc is None:
        body = body.replace(rng.choice(["1", "0", ".", "\"", ":", ",", "e"]), rng.choice(["", "9e999", "-", "\"\""]), 1)
    else:
        for _ in range(rng.randrange(1, 4)):
            doc = mutate_value(rng, doc)
        body = dumps(doc)
    return Reply(status, body, dict(reply.headers))


def invented_reply(rng):
    r = rng.randrange(8)
    status = rng.choice(STATUSES)
    if r == 0:
        return Reply(status, "")
    if r == 1:
        return Reply(status, rng.choice(HTML), {"Content-Type": "text/html"})
    if r == 2:
        return Reply(200, dumps(random_object(rng)))
    if r == 3:
        return Reply(200, dumps([random_object(rng) for _ in range(rng.randrange(5))]))
    if r == 4:
        return Reply(status, dumps(odd_value(rng)))
    if r == 5:
        return Reply(200, dumps(random_object(rng))[: rng.randrange(1, 40)])
    if r == 6:
        return Reply(200, close=True)
    return Reply(status, bytes(rng.randrange(256) for _ in range(rng.randrange(64))))


class Faults:
    """Wraps the venue's request handlers: while `rate` > 0, each request's
    reply is replaced or mutated with that probability."""

    def __init__(self, servers):
        self.rng = None
        self.rate = 0.0
        self.log = []
        with servers._lock:
            servers._handlers[:] = [(p, self.wrap(fn)) for p, fn in servers._handlers]

    def wrap(self, fn):
        def handler(record):
            try:
                reply = fn(record)
            except Exception:  # noqa: BLE001 - the loopback venue choked on a broken cursor or id we echoed
                reply = Reply(500, "loopback venue could not read the request")
            if self.rate and self.rng.random() < self.rate:
                if reply is not None and self.rng.random() < 0.6:
                    reply = mutate_reply(self.rng, reply)
                else:
                    reply = invented_reply(self.rng)
                self.log.append((record["method"], record["path"], reply.status, reply.body[:200]))
            return reply

        return handler


# ---- the checks --------------------------------------------------------------------------------------------

STATS = {}  # calls returned/raised by venue and kind, fills and positions looked at


NOTED = set()


def note(kind, text):
    """Reports a doubtful reading once per kind without ending the run."""
    if kind not in NOTED:
        NOTED.add(kind)
        print("fuzz_venues: note: " + text, file=sys.stderr)


def check_state(e, what, sizes=None, where="", replies=()):
    fills = e.recent_fills()
    seen = STATS.setdefault("~fills/positions seen by checks", [0, 0])
    seen[0] += len(fills)
    seen[1] += len(e.positions())
    for f in fills:
        if not (fuzzlib.finite(f.price, f.size) and f.price > 0 and f.size > 0):
            raise Failure("%s: fill with price %r size %r kept: %r" % (what, f.price, f.size, f))
    # Fills booked beyond an order's size: the venue's word is taken, so
    # this is noted (with the case to repeat it), not failed.
    booked = {}
    for f in fills:
        booked[f.order_id] = booked.get(f.order_id, 0.0) + f.size
    for oid, total in booked.items():
        size = (sizes or {}).get(oid)
        if size is not None and total > size * (1 + 1e-9):
            note("overfill " + what.split()[0], "%s: fills of order %s add up to %g of its %g (%s); last broken "
                 "replies: %r" % (what, oid, total, size, where, list(replies)[-2:]))
    for p in e.positions():
        if not (fuzzlib.finite(p.size, p.avg_entry_price) and p.size >= 0):
            raise Failure("%s: position %r" % (what, p))


def call(what, fn, faults):
    """Runs fn; returns (ok, value). Exceptions outside the engine's kinds fail."""
    key = " ".join(what.split()[:1] + what.split()[3:4])
    faulthandler.dump_traceback_later(HANG_SECONDS * SLOWDOWN, exit=True)
    try:
        v = fn()
        STATS.setdefault(key, [0, 0])[0] += 1
        return True, v
    except ALLOWED as exc:
        fuzzlib.check_exception(exc)
        STATS.setdefault(key, [0, 0])[1] += 1
        return False, exc
    except BaseException as exc:  # noqa: BLE001
        raise Failure("%s raised %s: %s (replies %r)" % (what, type(exc).__name__, exc, faults.log[-5:])) from exc
    finally:
        faulthandler.cancel_dump_traceback_later()


def open_ids(e):
    return {o.id for o in e.open_orders()}


def make_fill(setup, rng, oid, left):
    """A fill on the venue of at most what is left of the order."""
    size = min(rng.choice([0.1, 0.25, 0.5, 1.0]), left.get(oid, 0.0))
    if setup.name == "kalshi":
        size = float(int(size))
    if size <= 0:
        return
    left[oid] -= size
    try:
        setup.make_fill(rng, oid, size)
    except (KeyError, ValueError, TypeError, AttributeError):
        pass  # an id the venue does not know (its submit reply was broken)


def make_case(servers):
    def case(rng, index):
        name = VENUES[index % len(VENUES)]
        servers.clear()
        testkit.time_scale(0.02 * SLOWDOWN)
        setup = Setup(name, servers)
        faults = Faults(servers)
        faults.rng = rng
        ok, e = call(name + " construction", setup.engine, faults)
        if not ok:
            raise Failure("%s: the engine could not be built without faults: %s" % (name, e))
        submitted = []
        sizes = {}
        left = {}  # what the venue may still fill of each order
        where = "case %d" % index
        try:
            for step in range(rng.randrange(4, 12)):
                faults.rate = rng.choice([0.0, 0.3, 0.7, 1.0])
                op = rng.choice(["submit", "submit", "cancel", "cancel_all", "poll", "poll", "poll", "sync", "fill"])
                what = "%s step %d %s (fault rate %.1f)" % (name, step, op, faults.rate)
                before = open_ids(e)
                if op == "submit":
                    order = setup.make_request(rng)
                    ok, v = call(what, lambda: e.submit_order(order), faults)
                    after = open_ids(e)
                    if ok:
                        submitted.append(v)
                        sizes[v] = left[v] = order.size
                        if rng.random() < 0.5:  # a fill for the next polls to read (and break)
                            make_fill(setup, rng, v, left)
                    else:
                        try:
                            assert_placement_fate(e, str(v), before)
                        except AssertionError as exc:
                            raise Failure("%s: failed submit (%s) left open orders %r" %
                                          (what, v, after - before)) from exc
                elif op == "cancel" and before:
                    oid = rng.choice(sorted(before))
                    ok, v = call(what, lambda: e.cancel_order(oid), faults)
                    if not ok and oid not in open_ids(e):
                        raise Failure("%s: failed cancel (%s) dropped order %s" % (what, v, oid))
                elif op == "cancel_all":
                    ok, v = call(what, e.cancel_all, faults)
                    # The venue may hold orders the engine never learnt of (a
                    # submit whose reply was broken), so only the sign is checked.
                    if ok and not (isinstance(v, int) and v >= 0):
                        raise Failure("%s: cancel_all returned %r" % (what, v))
                elif op == "poll":
                    ok, v = call(what, e.poll_fills, faults)
                    if ok and not (isinstance(v, int) and v >= 0):
                        raise Failure("%s: poll_fills returned %r" % (what, v))
                elif op == "sync":
                    ok, v = call(what, e.sync_positions, faults)
                    if ok and not (isinstance(v, int) and v >= 0):
                        raise Failure("%s: sync_positions returned %r" % (what, v))
                elif op == "fill" and submitted:
                    make_fill(setup, rng, rng.choice(submitted), left)
                faults.rate = 0.0
                check_state(e, what, sizes, where, faults.log)
        finally:
            faults.rate = 0.0
            del e

    return case


def main():
    servers = loopback.routed_servers()
    try:
        fuzzlib.run("fuzz_venues", make_case(servers), __doc__)
    finally:
        print("fuzz_venues: calls returned/raised: " +
              ", ".join("%s %d/%d" % (k, v[0], v[1]) for k, v in sorted(STATS.items())), file=sys.stderr)
        testkit.reset()
        servers.close()


if __name__ == "__main__":
    main()
