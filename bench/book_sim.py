"""Book simulator cycles: _quorvel's Engine(exchange_type="book_sim") against plain Python.

One cycle is what a backtest loop does per step: hand the simulator a new L2
book (update_book, five levels a side), place one crossing fill-and-kill
order and tick the market, which walks every working order of the market
against the book under the chosen fill model and runs the fills through the
engine's fill processing. The market also holds N resting orders (1, 100 and
10,000) priced away from the book, so every tick walks them too; the number
reported as order-ticks/s is (N + 1) x cycles per second.

Each run is paired in the same process with a pure-Python simulator doing
the same walk (same levels, same fill models, the same xoshiro256++
generator) with a dict order table and a position dict. The growth line
compares the cost of a cycle at 10,000 resting orders with the cost at 100
(a walk is linear in the working orders, so at most about 100x); the history
line compares a market with 100 resting orders before and after 50,000 other
orders were placed and closed on it, which must stay near 1x: a tick costs
time in the working orders, never in the orders ever placed.

Run: PYTHONPATH=build/python python3 bench/book_sim.py
"""

import math
import os
import sys
import time

os.environ.setdefault("QUORVEL_LOG", "error")  # shutdown and naked-short warnings would break up the table

from _quorvel import Engine, OrderRequest, OrderSide, RiskConfig, Side, TimeInForce  # noqa: E402
from _timing import budget  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from helpers import seeded_uniforms  # noqa: E402

BUDGET = budget(0.3)  # per measured run
MAX_CYCLES = 100_000
BIG = 4_000_000_000
MODELS = {
    "deterministic": {},
    "probabilistic": {"fill_lambda": 2.0, "fill_queue_position": 0.3},
    "glft": {"fill_intensity": 0.8, "fill_kappa": 1.5},
}
BOOKS = [
    ([(0.49 - 0.01 * k, 5.0) for k in range(5)], [(0.50 + 0.01 * k, 5.0) for k in range(5)]),
    ([(0.48 - 0.01 * k, 5.0) for k in range(5)], [(0.51 + 0.01 * k, 5.0) for k in range(5)]),
]
TOL = 2.220446049250313e-16


# --- the pure-Python reference --------------------------------------------------------

class RefOrder:
    __slots__ = ("id", "market", "buy", "price", "size", "filled", "remaining", "fak", "open")

    def __init__(self, oid, market, buy, price, size, fak):
        self.id, self.market, self.buy, self.price, self.size = oid, market, buy, price, size
        self.filled, self.remaining, self.fak, self.open = 0.0, size, fak, True


class ReferenceSim:
    """The same walk and bookkeeping in plain Python."""

    def __init__(self, model, params, seed=12345):
        self.model, self.params, self.rng = model, params, seeded_uniforms(seed)
        self.orders, self.working, self.books = {}, {}, {}
        self.positions, self.fills, self.next_order, self.next_fill = {}, [], 1, 1

    def update_book(self, market, bids, asks):
        for p, s in bids + asks:
            if not (math.isfinite(p) and p >= 0 and math.isfinite(s) and s >= 0):
                raise ValueError("bad level")
        self.books[market] = (list(bids), list(asks))

    def submit(self, market, buy, size, price, fak=False):
        oid = f"bs{self.next_order}"
        self.next_order += 1
        o = self.orders[oid] = RefOrder(oid, market, buy, price, size, fak)
        self.working.setdefault(market, []).append(o)
        return oid

    def fills_level(self, d):
        if self.model == "deterministic":
            return True
        if self.model == "probabilistic":
            f = (1 - self.params["fill_queue_position"]) * math.exp(-self.params["fill_lambda"] * d)
        else:
            f = min(self.params["fill_intensity"] * math.exp(-self.params["fill_kappa"] * d), 1.0)
        return min(max(f, 0.0), 1.0) > self.rng()

    def tick(self, market):
        bids, asks = self.books[market]
        working = self.working.get(market, [])
        n = 0
        for o in working:
            levels = asks if o.buy else bids
            if not levels or o.remaining <= TOL:
                continue
            rem, q_tot, notional = o.remaining, 0.0, 0.0
            for price, size in levels:
                if (price > o.price) if o.buy else (price < o.price):
                    break
                q = min(rem, size)
                if not self.fills_level(abs(price - o.price)) or q <= TOL:
                    continue
                q_tot += q
                notional += price * q
                rem -= q
                if rem <= TOL:
                    break
            if q_tot <= TOL:
                continue
            px = notional / q_tot
            fid = f"bs_fill_{self.next_fill}"
            self.next_fill += 1
            self.fills.append((fid, o.id, px, q_tot))
            pos = self.positions.setdefault(market, [0.0, 0.0])
            pos[0] += q_tot if o.buy else -q_tot
            pos[1] += (-px if o.buy else px) * q_tot
            o.filled += q_tot
            o.remaining = max(o.size - o.filled, 0.0)
            if o.remaining <= TOL:
                o.open = False
            n += 1
        for o in working:
            if o.open and o.fak:
                o.open = False
        self.working[market] = [o for o in working if o.open]
        if len(self.fills) > 1000:
            del self.fills[:-1000]
        return n


# --- measurement -----------------------------------------------------------------------


def cycles(update_book, submit_cross, tick):
    """Cycles until the budget is spent; answers (cycles, seconds)."""
    clock = time.perf_counter
    start = clock()
    deadline = start + BUDGET
    n = 0
    while n < MAX_CYCLES:
        bids, asks = BOOKS[n % 2]
        update_book("m1", bids, asks)
        submit_cross(n % 2 == 0)
        tick("m1")
        n += 1
        if n % 16 == 0 and clock() > deadline:
            break
    return n, clock() - start


def make_engine(model):
    limits = RiskConfig(max_position_per_market=1e12, max_portfolio_notional=1e12, max_order_size=1e6,
                        rate_limit_burst=BIG, rate_limit_sustained=BIG, dedup_window_ms=0)
    return Engine(exchange_type="book_sim", fill_model=model, risk_config=limits, **MODELS[model])


def rest(n, place):
    for i in range(n):
        # Half buys under the book, half sells above it: walked every tick, never filled.
        place(i % 2 == 0, 1.0 + (i % 7), 0.20 if i % 2 == 0 else 0.80)


def ours(model, resting, history=0):
    engine = make_engine(model)
    place = lambda buy, size, price: engine.submit_order(  # noqa: E731
        OrderRequest("m1", Side.Yes, OrderSide.Buy if buy else OrderSide.Sell, size, price))
    if history:
        rest(history, place)
        engine.cancel_market("m1")
    rest(resting, place)
    cross = {
        True: OrderRequest("m1", Side.Yes, OrderSide.Buy, 1.0, 0.60, time_in_force=TimeInForce.FAK),
        False: OrderRequest("m1", Side.Yes, OrderSide.Sell, 1.0, 0.40, time_in_force=TimeInForce.FAK),
    }
    result = cycles(lambda m, b, a: engine.update_book(m, b, a), lambda buy: engine.submit_order(cross[buy]),
                    lambda m: engine.tick(m, 0.0))
    assert engine.status().open_orders == resting
    return result


def reference(model, resting, history=0):
    ref = ReferenceSim(model, MODELS[model])
    place = lambda buy, size, price: ref.submit("m1", buy, size, price)  # noqa: E731
    if history:
        rest(history, place)
        for o in ref.working.pop("m1"):
            o.open = False
    rest(resting, place)
    result = cycles(ref.update_book, lambda buy: ref.submit("m1", buy, 1.0, 0.60 if buy else 0.40, fak=True),
                    ref.tick)
    assert len(ref.working["m1"]) == resting
    return result


def main():
    print("_quorvel book simulator: update_book + one crossing FAK order + tick, N resting orders walked per tick")
    print(f"(each run stops after {BUDGET:.1f} s; ratio = our cycles/s over the pure-Python reference's)\n")
    header = (f"{'model':14} {'resting':>8} {'cycles/s':>10} {'order-ticks/s':>14} "
              f"{'ref cycles/s':>13} {'ref order-ticks/s':>18}  ratio")
    print(header)
    print("-" * len(header))
    growth = {}
    for model in MODELS:
        per_cycle = {}
        for resting in (1, 100, 10_000):
            n, secs = ours(model, resting)
            rn, rsecs = reference(model, resting)
            rate, ref_rate = n / secs, rn / rsecs
            per_cycle[resting] = (secs / n, rsecs / rn)
            print(f"{model:14} {resting:>8} {rate:>10.0f} {rate * (resting + 1):>14.0f} "
                  f"{ref_rate:>13.0f} {ref_rate * (resting + 1):>18.0f}  {rate / ref_rate:.1f}x")
        growth[model] = (per_cycle[10_000][0] / per_cycle[100][0], per_cycle[10_000][1] / per_cycle[100][1])
    print()
    for model, (g, rg) in growth.items():
        print(f"growth of a cycle's cost from 100 to 10,000 resting orders, {model}: _quorvel {g:.1f}x, "
              f"python reference {rg:.1f}x (linear walk: <= ~100x)")
    print()
    for model in MODELS:
        fresh_n, fresh_s = ours(model, 100)
        old_n, old_s = ours(model, 100, history=50_000)
        rfresh_n, rfresh_s = reference(model, 100)
        rold_n, rold_s = reference(model, 100, history=50_000)
        print(f"history, {model}: cost of a cycle with 100 resting orders after 50,000 closed orders vs none: "
              f"_quorvel {(old_s / old_n) / (fresh_s / fresh_n):.2f}x, "
              f"python reference {(rold_s / rold_n) / (rfresh_s / rfresh_n):.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
