"""Random books and order mixes on the book simulator, with the books'
invariants checked after every step.

Each case builds an engine on the book simulator with random settings (fill
model and its parameters, impact, latency, seed), then runs a few dozen
random steps: book updates (sometimes crossed, empty, unsorted or with bad
numbers), limit and market orders of every time in force, cancels,
amendments and ticks. After each step:
- every fill belongs to an accepted order, has a positive finite size and a
  finite price no worse than the order's limit when it filled;
- an order's fills never add up to more than its size, a fill-or-kill order
  fills whole in one fill or not at all, and an open order's filled and
  remaining sizes agree with its fills;
- the open-order count equals the open orders listed;
- positions equal what the fills imply (buys add, sells reduce down to
  zero), and every number the engine reports is finite.
"""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _quorvel as q  # noqa: E402
import fuzzlib  # noqa: E402
from fuzzlib import Failure, finite  # noqa: E402

TOL = 1e-9
MARKETS = ["m0", "m1"]
TIFS = [q.TimeInForce.GTC, q.TimeInForce.FOK, q.TimeInForce.FAK, q.TimeInForce.Day]


def settings(rng):
    kw = {"exchange_type": "book_sim", "rng_seed": rng.randrange(2**64),
          "risk_config": q.RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12,
                                      max_order_size=1e6, rate_limit_burst=1_000_000,
                                      rate_limit_sustained=1_000_000, dedup_window_ms=0)}
    kw["fill_model"] = rng.choice([None, "deterministic", "probabilistic", "glft"])
    kw["fill_lambda"] = rng.choice([0.0, 0.5, 1.0, 20.0])
    kw["fill_kappa"] = rng.choice([0.0, 1.5, 10.0])
    kw["fill_queue_position"] = rng.choice([0.0, 0.5, 0.99])
    kw["fill_intensity"] = rng.choice([0.1, 1.0, 5.0])
    kw["impact_temporary_bps"] = rng.choice([0.0, 0.0, 5.0, 200.0])
    kw["impact_permanent_fraction"] = rng.choice([0.0, 0.5, 1.0])
    kw["latency_ticks"] = rng.choice([0, 0, 1, 3])
    kw["paper_fee_rate"] = rng.choice([0.0, 0.001])
    if rng.random() < 0.3:
        kw["paper_maker_fee_rate"] = rng.choice([-0.001, 0.0, 0.002])
    if rng.random() < 0.05:  # a bad setting is refused at construction
        kw[rng.choice(["fill_lambda", "impact_temporary_bps", "fill_queue_position"])] = rng.choice(
            [math.nan, math.inf, -1.0])
    return kw


def levels(rng, around, buy_side):
    n = rng.choice([0, 1, 2, 3, 5])
    out = []
    for _ in range(n):
        step = rng.choice([0.01, 0.02, 0.05])
        p = around - step * (len(out) + 1) if buy_side else around + step * len(out)
        out.append((round(min(max(p, 0.01), 0.99), 2), rng.choice([0.0, 1e-12, 0.5, 1.0, 3.0, 10.0, 1e6])))
    r = rng.random()
    if r < 0.05:
        out.append((rng.choice([math.nan, -0.5, math.inf, 1.5]), 1.0))
    elif r < 0.1:
        rng.shuffle(out)
    return out


class Model:
    """What the driver knows: accepted orders and the fills seen so far."""

    def __init__(self):
        self.orders = {}  # id -> dict(size, price, side, order_side, type, tif)
        self.filled = {}  # id -> summed fill size
        self.fill_count = {}
        self.held = {}  # (market, side) -> size implied by the fills
        self.cursor = 0
        self.mid = {}  # market -> mid of its latest book

    def check_new_fills(self, engine):
        fills = engine.recent_fills()
        for f in fills[self.cursor:]:
            o = self.orders.get(f.order_id)
            if o is None:
                raise Failure("fill %s for an unknown order %s" % (f.fill_id, f.order_id))
            if not (finite(f.price, f.size, f.fee) and f.size > 0):
                raise Failure("fill with bad numbers: %r" % f)
            if o["type"] == q.OrderType.Limit:
                worse = f.price > o["price"] + TOL if f.order_side == q.OrderSide.Buy else f.price < o["price"] - TOL
                if worse:
                    raise Failure("fill %r worse than the order's limit %g" % (f, o["price"]))
            self.filled[f.order_id] = self.filled.get(f.order_id, 0.0) + f.size
            self.fill_count[f.order_id] = self.fill_count.get(f.order_id, 0) + 1
            if self.filled[f.order_id] > o["size"] + TOL:
                raise Failure("order %s filled %g of %g" % (f.order_id, self.filled[f.order_id], o["size"]))
            if o["tif"] == q.TimeInForce.FOK and (self.fill_count[f.order_id] > 1
                                                  or abs(f.size - o["size"]) > TOL):
                raise Failure("fill-or-kill order %s filled in part: %r" % (f.order_id, f))
            key = (f.market_id, f.side)
            h = self.held.get(key, 0.0)
            self.held[key] = h + f.size if f.order_side == q.OrderSide.Buy else max(h - f.size, 0.0)
        self.cursor = len(fills)

    def check_state(self, engine):
        self.check_new_fills(engine)
        open_orders = engine.open_orders()
        if engine.status().open_orders != len(open_orders):
            raise Failure("open count %d but %d listed" % (engine.status().open_orders, len(open_orders)))
        for o in open_orders:
            if not finite(o.price, o.size, o.filled_size, o.remaining_size):
                raise Failure("order with bad numbers: %r" % o)
            got = self.filled.get(o.id, 0.0)
            if abs(o.filled_size - got) > TOL or abs(o.remaining_size - (o.size - got)) > TOL:
                raise Failure("open order %r disagrees with its fills (%g)" % (o, got))
        listed = {(p.market_id, p.side): p.size for p in engine.positions()}
        for p in engine.positions():
            if not finite(p.size, p.avg_entry_price, p.realized_pnl, p.unrealized_pnl):
                raise Failure("position with bad numbers: %r" % p)
        implied = {k: v for k, v in self.held.items() if v > 1e-10}
        for k in set(listed) | set(implied):
            if abs(listed.get(k, 0.0) - implied.get(k, 0.0)) > 1e-7:
                raise Failure("position %s is %g, the fills imply %g" % (k, listed.get(k, 0.0), implied.get(k, 0.0)))
        s = engine.status()
        if not finite(s.total_realized_pnl, s.total_unrealized_pnl):
            raise Failure("status with bad numbers: %r" % s)


def submit(engine, model, rng):
    market = rng.choice(MARKETS)
    order_type = q.OrderType.Market if rng.random() < 0.15 else q.OrderType.Limit
    kw = {"order_type": order_type, "time_in_force": rng.choice(TIFS), "post_only": rng.random() < 0.2}
    size = rng.choice([0.5, 1.0, 2.0, 4.0, 7.5, 25.0])
    mid = model.mid.get(market, 0.5)
    price = round(min(max(mid + rng.uniform(-0.08, 0.08), 0.01), 0.99), 2)
    req = q.OrderRequest(market, rng.choice([q.Side.Yes, q.Side.No]), rng.choice([q.OrderSide.Buy, q.OrderSide.Sell]),
                         size, price, **kw)
    try:
        oid = engine.submit_order(req)
    except (ValueError, RuntimeError):
        return  # refused by risk or the venue
    model.orders[oid] = {"size": size, "price": price, "type": order_type, "tif": kw["time_in_force"]}


def step(engine, model, rng):
    r = rng.random()
    market = rng.choice(MARKETS)
    if r < 0.25:
        mid = model.mid[market] = rng.uniform(0.05, 0.95)
        bids, asks = levels(rng, mid, True), levels(rng, mid + rng.choice([0.0, 0.02, -0.05]), False)
        try:
            engine.update_book(market, bids, asks, rng.choice([0.0, 1.7e9]))
        except ValueError:
            pass
    elif r < 0.55:
        submit(engine, model, rng)
    elif r < 0.62 and model.orders:
        try:
            engine.cancel_order(rng.choice(list(model.orders)))
        except (ValueError, RuntimeError, KeyError):
            pass
    elif r < 0.7 and model.orders:
        oid = rng.choice(list(model.orders))
        new_price = rng.choice([None, round(rng.uniform(0.02, 0.98), 2)])
        new_size = rng.choice([None, rng.choice([0.5, 3.0, 30.0])])
        try:
            engine.amend_order(oid, new_price, new_size)
        except (ValueError, RuntimeError, KeyError):
            return
        for o in engine.open_orders():
            if o.id == oid:
                model.orders[oid].update(size=o.size, price=o.price)
    elif r < 0.73:
        engine.cancel_all()
    else:
        engine.tick(market, rng.uniform(0.05, 0.95))
    model.check_state(engine)


def case(rng, index):
    try:
        engine = q.Engine(**settings(rng))
    except ValueError:
        return
    model = Model()
    for _ in range(rng.randrange(5, 40)):
        step(engine, model, rng)


if __name__ == "__main__":
    fuzzlib.run("fuzz_book_sim", case, __doc__)
