"""Order round trips on the paper venue: _quorvel's Engine against plain Python.

One round trip is what a strategy loop does for every order: submit a limit
order (pre-trade check, order table, venue, journal row), tick the market at
a crossing mid (fill, fill processing, order update, position update, journal
rows) and move on. The engine is measured without a journal, with an
in-memory journal and with a journal file (WAL, synchronous FULL, so bounded
by fsync), and each run is paired in the same process with a pure-Python loop
doing the same bookkeeping: a dict order table, a per-market book of open
orders, a position dict with average price and realized P&L, a seen-fill set,
the duplicate window and token bucket, and the same rows written with the
sqlite3 module. The reference journal is made like the engine's: the schema
(every table and index) is copied from a journal the engine created, with the
engine's settings, and the same five statements and two commits run per round
trip. The "raw SQL floor" rows run only those statements (prepared once by
the sqlite3 module's statement cache) on the same schema and disk, with no
bookkeeping at all. Orders alternate buy and sell of one unit over a few
markets, so positions stay bounded and the duplicate window (disabled by a
0 ms window on both sides, so its bookkeeping still runs) never refuses. Each
run stops after a fixed time budget, so the whole benchmark takes a few
seconds.

The C++ core alone (no interpreter) is measured by bench/engine_core.cpp.

Run: PYTHONPATH=build/python python3 bench/engine.py
"""

import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("QUORVEL_LOG", "error")  # the engines' shutdown warnings would break up the table

# _quorvel first: the SQLite library both sides share is then set up the way
# the engine sets it up (no global memory statistics) for both.
from _quorvel import Engine, OrderRequest, OrderSide, RiskConfig, Side  # noqa: E402
from _timing import budget  # noqa: E402
import sqlite3  # noqa: E402

BUDGET = budget(0.5)  # per measured run
MAX_ORDERS = 200_000
MARKETS = [f"m{i}" for i in range(16)]
PRICE = 0.50
FEE = 0.001
BIG = 4_000_000_000


# --- the pure-Python reference --------------------------------------------------------

PRAGMAS = ("PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA cache_size = -8000",
           "PRAGMA busy_timeout = 5000", "PRAGMA temp_store = MEMORY", "PRAGMA mmap_size = 268435456")


def engine_schema():
    """CREATE statements of every table and index of a journal the engine made."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "schema.db")
        Engine(db_path=path)  # dropped at once: the file keeps the schema
        db = sqlite3.connect(path)
        rows = db.execute("SELECT type, sql FROM sqlite_master WHERE sql IS NOT NULL "
                          "AND name NOT LIKE 'sqlite_%' ORDER BY type = 'index', rowid").fetchall()
        db.close()
    assert sum(1 for kind, _ in rows if kind == "index") >= 7
    return [sql for _, sql in rows]


SCHEMA = engine_schema()


def open_journal(path):
    db = sqlite3.connect(path, isolation_level=None)
    for pragma in PRAGMAS:
        db.execute(pragma)
    for create in SCHEMA:
        db.execute(create)
    return db


EVENT_SQL = ("INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size, "
             "remaining_size, order_type, time_in_force, status, status_reason, exchange, created_at, recorded_at) "
             "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
FILL_SQL = ("INSERT OR IGNORE INTO fills (fill_id, order_id, market_id, side, order_side, price, size, fee, "
            "timestamp, token_id, exchange, inserted_at, multiplier, is_maker) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)")


class Order:
    __slots__ = ("id", "market", "side", "order_side", "price", "size", "filled", "remaining", "status", "created")

    def __init__(self, oid, market, side, order_side, price, size, now):
        self.id, self.market, self.side, self.order_side = oid, market, side, order_side
        self.price, self.size, self.filled, self.remaining = price, size, 0.0, size
        self.status, self.created = "submitted", now


class ReferenceEngine:
    """What a careful pure-Python paper engine does per order and per fill."""

    def __init__(self, db_path=None):
        self.orders = {}
        self.book = {}  # market -> open orders in submission order
        self.positions = {}  # (market, side) -> [size, avg, realized]
        self.notional = 0.0
        self.fills = []
        self.seen = set()
        self.recent = {}
        self.window = 0.0
        self.tokens, self.capacity, self.per_sec, self.last = float(BIG), float(BIG), BIG / 60, time.monotonic()
        self.open_count = 0
        self.next_order = self.next_fill = 1
        self.db = None
        if db_path is not None:
            self.db = open_journal(db_path)

    def check(self, market, side, order_side, size, price):
        if not 0.01 <= price <= 0.99:
            raise ValueError(f"risk violation: invalid price: {price} (must be 0.01-0.99)")
        if not 0 < size <= 50.0:
            raise ValueError(f"risk violation: invalid size: {size} (must be > 0 and <= 50)")
        held = sum(p[0] for s in ("yes", "no", "long") if (p := self.positions.get((market, s))))
        if order_side == "buy":
            projected, notional = held + size, self.notional + size * price
        else:
            projected, notional = max(held - size, 0.0), max(self.notional - size * price, 0.0)
        if projected > 100.0:
            raise ValueError(f"risk violation: position limit exceeded: market {market} projected "
                             f"{projected:.1f} (max 100.0)")
        if notional > 1000.0:
            raise ValueError(f"risk violation: portfolio notional exceeded: projected {notional:.2f} (max 1000.00)")
        now = time.monotonic()
        key = hash((market, side, order_side, size, price))
        if len(self.recent) > 128:
            self.recent = {k: t for k, t in self.recent.items() if now - t < self.window}
        t = self.recent.get(key)
        if t is not None and now - t < self.window:
            raise ValueError("risk violation: duplicate order detected within dedup window")
        self.recent[key] = now
        self.tokens = min(self.tokens + (now - self.last) * self.per_sec, self.capacity)
        self.last = now
        if self.tokens < 1.0:
            raise ValueError("risk violation: rate limit exceeded")
        self.tokens -= 1.0

    def journal_order(self, o):
        self.db.execute(EVENT_SQL, (o.id, o.market, o.side, o.order_side, o.price, o.size, o.filled, o.remaining,
                                    "limit", "gtc", o.status, None, "paper", o.created, time.time()))

    def submit_order(self, market, side, order_side, size, price):
        self.check(market, side, order_side, size, price)
        oid = f"p{self.next_order}"
        self.next_order += 1
        o = Order(oid, market, side, order_side, price, size, time.time())
        self.orders[oid] = o
        self.book.setdefault(market, []).append(o)
        self.open_count += 1
        if self.db is not None:
            self.journal_order(o)
        return oid

    def apply_fill(self, market, side, order_side, price, size, fee):
        key = (market, side)
        p = self.positions.get(key)
        if order_side == "buy":
            if p is None:
                self.positions[key] = [size, price, -fee]
                self.notional += size * price
            else:
                old = p[0] * p[1]
                total = p[0] + size
                p[1] = (price * size + p[0] * p[1]) / total if total > 1e-10 else 0.0
                p[0] = total if total > 1e-10 else 0.0
                p[2] -= fee
                self.notional += p[0] * p[1] - old
        elif p is None:
            self.positions[key] = [0.0, price, -fee]
        else:
            closed = min(p[0], size)
            p[2] += (price - p[1]) * closed - fee
            old = p[0] * p[1]
            p[0] = max(p[0] - size, 0.0)
            self.notional += p[0] * p[1] - old

    def tick(self, market, mid):
        book = self.book.get(market, [])
        now = time.time()
        crossed = [o for o in book if (mid <= o.price if o.order_side == "buy" else mid >= o.price)]
        if not crossed:
            return 0
        if self.db is not None:
            self.db.execute("BEGIN")
        for o in crossed:
            fid = f"paper_fill_{self.next_fill}"
            self.next_fill += 1
            if fid in self.seen:
                continue
            self.seen.add(fid)
            size, fee = o.remaining, FEE * o.remaining * o.price
            self.apply_fill(market, o.side, o.order_side, o.price, size, fee)
            o.filled += size
            o.remaining = max(o.size - o.filled, 0.0)
            o.status = "filled" if o.remaining <= 2.220446049250313e-16 else "partially_filled"
            if o.status == "filled":
                self.open_count -= 1
                book.remove(o)
            self.fills.append((fid, o.id, market, o.side, o.order_side, o.price, size, fee, now))
            if self.db is not None:
                self.db.execute(FILL_SQL, (fid, o.id, market, o.side, o.order_side, o.price, size, fee, now, None,
                                           "paper", time.time(), 1.0, 0))
                self.journal_order(o)
        if self.db is not None:
            self.db.execute("COMMIT")
        if len(self.fills) > 1000:
            del self.fills[:-1000]
        return len(crossed)


# --- measurement -----------------------------------------------------------------------


def run(submit, tick, make_request):
    """Round trips until the budget is spent; returns the per-order latencies in ns."""
    lat = []
    clock = time.perf_counter_ns
    deadline = clock() + int(BUDGET * 1e9)
    n = 0
    while n < MAX_ORDERS:
        market = MARKETS[n % len(MARKETS)]
        request = make_request(market, n)
        t0 = clock()
        submit(request)
        tick(market, PRICE)
        t1 = clock()
        lat.append(t1 - t0)
        n += 1
        if t1 > deadline:
            break
    return lat


def ours(db_path):
    limits = RiskConfig(rate_limit_burst=BIG, rate_limit_sustained=BIG, dedup_window_ms=0)
    engine = Engine(risk_config=limits, paper_fee_rate=FEE, db_path=db_path)
    sides = (OrderSide.Buy, OrderSide.Sell)
    requests = {}

    def make(market, n):
        key = (market, n // len(MARKETS) % 2)
        r = requests.get(key)
        if r is None:
            r = requests[key] = OrderRequest(market, Side.Yes, sides[key[1]], 1.0, PRICE)
        return r

    lat = run(engine.submit_order, engine.tick, make)
    assert engine.status().open_orders == 0 and len(engine.recent_fills()) == min(len(lat), 1000)
    return lat


def reference(db_path):
    ref = ReferenceEngine(db_path)

    def make(market, n):
        return (market, "yes", "sell" if n // len(MARKETS) % 2 else "buy", 1.0, PRICE)

    lat = run(lambda r: ref.submit_order(*r), ref.tick, make)
    assert ref.open_count == 0
    if ref.db is not None:
        ref.db.close()
    return lat


def raw_sql_floor(db_path):
    """Only the journal statements of each round trip, on the engine's schema."""
    db = open_journal(db_path)
    execute = db.execute
    clock = time.perf_counter_ns
    lat = []
    deadline = clock() + int(BUDGET * 1e9)
    n = 0
    while n < MAX_ORDERS:
        market = MARKETS[n % len(MARKETS)]
        order_side = "sell" if n // len(MARKETS) % 2 else "buy"
        t0 = clock()
        oid = f"p{n + 1}"
        created = time.time()
        execute(EVENT_SQL, (oid, market, "yes", order_side, PRICE, 1.0, 0.0, 1.0, "limit", "gtc", "submitted",
                            None, "paper", created, time.time()))
        execute("BEGIN")
        execute(FILL_SQL, (f"paper_fill_{n + 1}", oid, market, "yes", order_side, PRICE, 1.0, FEE * PRICE,
                           time.time(), None, "paper", time.time(), 1.0, 0))
        execute(EVENT_SQL, (oid, market, "yes", order_side, PRICE, 1.0, 1.0, 0.0, "limit", "gtc", "filled",
                            None, "paper", created, time.time()))
        execute("COMMIT")
        t1 = clock()
        lat.append(t1 - t0)
        n += 1
        if t1 > deadline:
            break
    db.close()
    return lat


def summary(lat):
    lat = sorted(lat)
    p50 = lat[len(lat) // 2] / 1000
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] / 1000
    per_sec = len(lat) / (sum(lat) / 1e9)
    return len(lat), p50, p99, per_sec


def refusal_ns(call, rounds=20_000):
    t0 = time.perf_counter_ns()
    for _ in range(rounds):
        try:
            call()
        except ValueError:
            pass
    return (time.perf_counter_ns() - t0) / rounds


def core_p50_us(orders):
    """p50 of the same round trip from C++ alone (bench/engine_core.cpp, built
    beside the module by `make bench`), over as many orders as the Python run
    made; None when the binary is not built."""
    import _quorvel

    binary = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(_quorvel.__file__))), "engine_core_bench")
    if not os.access(binary, os.X_OK):
        return None
    env = dict(os.environ, BENCH_ONLY="none", BENCH_ORDERS=str(orders))
    out = subprocess.run([binary], env=env, capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if fields[:3] == ["none", "engine", "core"]:
            return float(fields[4])
    return None


def main():
    print("_quorvel Engine on the paper venue: submit -> tick -> fill -> position, one order per round trip")
    print(f"(each run stops after {BUDGET:.1f} s; ratio = our orders/s over the pure-Python reference's, "
          f"and the reference's p50 over ours)\n")
    header = (f"{'journal':10} {'implementation':16} {'orders':>8} {'p50 us':>9} {'p99 us':>9} {'orders/s':>10}  "
              f"ratio (orders/s, p50)")
    print(header)
    print("-" * len(header))
    floors = []
    with tempfile.TemporaryDirectory() as tmp:
        for label, path in (("none", None), (":memory:", ":memory:"), ("file", "file")):
            our_path = os.path.join(tmp, "ours.db") if path == "file" else path
            ref_path = os.path.join(tmp, "ref.db") if path == "file" else path
            a = summary(ours(our_path))
            b = summary(reference(ref_path))
            if path is None:
                # The bound the C++ core itself sets on the no-journal ratio.
                need = b[1] / 6
                core = core_p50_us(a[0])
                if core is None:
                    floors.append(f"6x the reference without a journal would need <= {need:.2f} us p50 per round "
                                  f"trip (reference {b[1]:.2f} us / 6); engine_core_bench is not built, so the "
                                  f"core's own time is not shown (make bench builds it)")
                else:
                    floors.append(f"6x the reference without a journal would need <= {need:.2f} us p50 per round "
                                  f"trip (reference {b[1]:.2f} us / 6); the engine core alone takes {core:.2f} us "
                                  f"p50 without the interpreter ({a[0]} orders, bench/engine_core.cpp), so the "
                                  f"interpreter and binding add {max(a[1] - core, 0.0):.2f} us of our {a[1]:.2f} us")
            print(f"{label:10} {'_quorvel':16} {a[0]:>8} {a[1]:>9.2f} {a[2]:>9.2f} {a[3]:>10.0f}  "
                  f"{a[3] / b[3]:.2f}x, {b[1] / a[1]:.2f}x")
            print(f"{'':10} {'python reference':16} {b[0]:>8} {b[1]:>9.2f} {b[2]:>9.2f} {b[3]:>10.0f}")
            if path is not None:
                floor_path = os.path.join(tmp, "floor.db") if path == "file" else path
                f = summary(raw_sql_floor(floor_path))
                print(f"{'':10} {'raw SQL floor':16} {f[0]:>8} {f[1]:>9.2f} {f[2]:>9.2f} {f[3]:>10.0f}  "
                      f"(_quorvel p50 / floor p50: {a[1] / f[1]:.2f}x)")
    print()
    for line in floors:
        print(line)
    print()

    engine = Engine()
    bad = OrderRequest("m1", Side.Yes, OrderSide.Buy, 1.0, 1.5)
    ref = ReferenceEngine()
    ours_ns = refusal_ns(lambda: engine.submit_order(bad))
    ref_ns = refusal_ns(lambda: ref.submit_order("m1", "yes", "buy", 1.0, 1.5))
    # The binding layer's own floor for a call that raises ValueError before
    # doing any work (an amendment naming neither price nor size).
    floor_ns = refusal_ns(lambda: engine.amend_order("x"))
    print(f"risk refusal from Python (call + check + ValueError): _quorvel {ours_ns:.0f} ns, "
          f"python reference {ref_ns:.0f} ns, ratio {ref_ns / ours_ns:.2f}x")
    print(f"(a call that raises ValueError at once costs {floor_ns:.0f} ns: the floor of any refusal from Python; "
          f"2x the reference would need <= {ref_ns / 2:.0f} ns (reference {ref_ns:.0f} ns / 2))")
    return 0


if __name__ == "__main__":
    sys.exit(main())
