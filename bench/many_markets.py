"""One engine over many markets: what a call about one market costs as the
number of markets grows.

Each market holds a position, a resting order and two stop-losses, with a
bracket (a resting entry and its two legs) in every tenth. The run builds
that state at 1,000 and at 10,000 markets and times, on the paper venue:

- check: `check_contingent_triggers(market, price)` of one market at a price
  that fires nothing (the mean over many markets);
- loop pass: one pass of the README's poll loop over the markets with
  stops (`pending_contingent_orders()`, then a check of each), and its
  two parts apart;
- for market: `open_orders_for_market(market)` of one market;
- submit / cancel: a paper limit order sent and cancelled;

and, on Alpaca's loopback model (the same number of markets, one resting
order each, placed through the engine):

- submit / cancel: one order sent and cancelled;
- poll 100 fills: a `poll_fills()` that books 100 fills of 100 resting
  orders.

Each figure is printed as a ratio to the 1,000-market one (the goal: 1.5x
or less for a call about one market; 12x or less for the loop pass, which
does 10x the work), and the paper figures against a floor: the same
bookkeeping in plain Python dicts (stops by market, orders by market), the
cheapest a program could keep it. Without a journal, so the figures are the
engine's own work. The whole run takes some 20-40 s; `--quick` runs 300
and 3,000 markets.

Only loopback addresses are used (127.0.0.1, routed by the test kit).

Run: PYTHONPATH=build/python python3 bench/many_markets.py [--quick]
"""

import argparse
import multiprocessing
import os
import random
import sys
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(_HERE, "..", "tests", "python"), os.path.join(_HERE, "..", "tests")]
os.environ.setdefault("QUORVEL_LOG", "error")

from _quorvel import Engine, Fill, OrderRequest, OrderSide, RiskConfig, Side  # noqa: E402
from _timing import best_of  # noqa: E402

BUY, SELL = OrderSide.Buy, OrderSide.Sell
RISK = dict(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6, dedup_window_ms=0,
            price_min=1e-6, price_max=1e7, rate_limit_sustained=10**7, rate_limit_burst=10**7)
SAMPLES = 2000  # one-market calls timed per figure


def per_call(f, args, repeat=3):
    """The best over `repeat` runs of the mean time of f(a) over `args`, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        for a in args:
            f(a)
        best = min(best, (time.perf_counter() - t) / len(args))
    return best


# ---- the paper engine and its dict floor ---------------------------------------------------------


def paper(n):
    e = Engine(risk_config=RiskConfig(**RISK))
    markets = ["m%d" % i for i in range(n)]
    for i, m in enumerate(markets):
        e.process_fill(Fill("held-%d" % i, "outside", m, Side.Yes, BUY, 0.5, 10.0))
        e.submit_order(OrderRequest(m, Side.Yes, BUY, 1.0, 0.1))
        e.add_stop_loss(m, Side.Yes, SELL, 1.0, 0.20)
        e.add_stop_loss(m, Side.Yes, SELL, 1.0, 0.25)
        if i % 10 == 0:
            e.submit_bracket(OrderRequest(m, Side.Yes, BUY, 1.0, 0.1), 0.2, 0.9)
    return e, markets


class Floor:
    """The same state kept in plain Python dicts."""

    def __init__(self, n):
        self.stops = {}  # market -> [(id, kind, trigger)]
        self.orders = {}  # market -> {id: order}
        self.next = 0
        for i in range(n):
            m = "m%d" % i
            self.stops[m] = [("s%d" % (2 * i), "stop", 0.20), ("s%d" % (2 * i + 1), "stop", 0.25)]
            self.orders[m] = {"o%d" % i: {"market": m, "size": 1.0, "price": 0.1, "open": True}}
            if i % 10 == 0:
                self.stops[m] += [("b%d" % i, "stop", 0.2), ("t%d" % i, "take", 0.9)]
                self.orders[m]["e%d" % i] = {"market": m, "size": 1.0, "price": 0.1, "open": True}

    def check(self, market, price):
        fired = 0
        for _id, kind, trigger in self.stops.get(market, ()):
            if (price <= trigger) if kind == "stop" else (price >= trigger):
                fired += 1
        return fired

    def loop_pass(self, prices):
        for market in {m for m, s in self.stops.items() if s}:
            self.check(market, prices[market])

    def for_market(self, market):
        return [o for o in self.orders.get(market, {}).values() if o["open"]]

    def submit_cancel(self, market):
        self.next += 1
        oid = "x%d" % self.next
        self.orders[market][oid] = {"market": market, "size": 1.0, "price": 0.1, "open": True}
        del self.orders[market][oid]


def paper_figures(n, seed):
    """The paper figures at `n` markets, in a process of its own."""
    rng = random.Random(seed)
    e, markets = paper(n)
    floor = Floor(n)
    prices = {m: 0.5 for m in markets}
    sample = [rng.choice(markets) for _ in range(SAMPLES)]

    def loop_pass():
        # The README's loop: each market with stops, checked against its price.
        for market in {c.market_id for c in e.pending_contingent_orders()}:
            e.check_contingent_triggers(market, prices[market])

    with_stops = {c.market_id for c in e.pending_contingent_orders()}

    def listing():
        return {c.market_id for c in e.pending_contingent_orders()}

    def checks():
        for market in with_stops:
            e.check_contingent_triggers(market, prices[market])

    def floor_listing():
        return {m for m, s in floor.stops.items() if s}

    def floor_checks():
        for market in with_stops:
            floor.check(market, prices[market])

    def submit_cancel(m):
        e.cancel_order(e.submit_order(OrderRequest(m, Side.Yes, BUY, 1.0, 0.1)))

    out = {
        "check": (per_call(lambda m: e.check_contingent_triggers(m, 0.5), sample),
                  per_call(lambda m: floor.check(m, 0.5), sample)),
        "loop pass": (best_of(loop_pass), best_of(lambda: floor.loop_pass(prices))),
        "  its listing": (best_of(listing), best_of(floor_listing)),
        "  its checks": (best_of(checks), best_of(floor_checks)),
        "for market": (per_call(e.open_orders_for_market, sample), per_call(floor.for_market, sample)),
        "submit+cancel": (per_call(submit_cancel, sample[:500]), per_call(floor.submit_cancel, sample[:500])),
    }
    del e
    return out


# ---- Alpaca's loopback model ------------------------------------------------------------------


def alpaca_figures(n, seed):
    """The Alpaca figures at `n` markets, in a process of its own (its own loopback servers)."""
    from servers import loopback
    from servers.alpaca import AlpacaVenue

    servers = loopback.routed_servers()
    server = AlpacaVenue(servers)
    rng = random.Random(seed)
    e = Engine(**server.engine_kwargs(), risk_config=RiskConfig(**RISK))
    markets = ["S%d" % i for i in range(n)]
    resting = [e.submit_order(OrderRequest(m, Side.Long, BUY, 1.0, 10.0)) for m in markets]
    sample = [rng.choice(markets) for _ in range(200)]

    def submit(m):
        submit.ids.append(e.submit_order(OrderRequest(m, Side.Long, BUY, 1.0, 10.0)))

    submit.ids = []
    t_submit = per_call(submit, sample, repeat=1)
    t_cancel = per_call(e.cancel_order, submit.ids, repeat=1)

    def poll_100():
        for oid in rng.sample(resting, 100):
            server.fill(oid, 0.01)
        t = time.perf_counter()
        booked = e.poll_fills()
        took = time.perf_counter() - t
        assert booked == 100, booked
        return took

    e.poll_fills()
    t_poll = min(poll_100() for _ in range(3))
    # The shutdown's cancels of every resting order are not timed: the
    # venue's orders end here first, as a cancel-all would.
    for o in server.orders.values():
        o["status"] = "canceled"
    del e
    servers.close()
    return {"submit": t_submit, "cancel": t_cancel, "poll 100 fills": t_poll}


def fmt(secs):
    return "%9.1f us" % (secs * 1e6) if secs < 1e-3 else "%9.2f ms" % (secs * 1e3)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="300 and 3,000 markets")
    args = ap.parse_args()
    sizes = (300, 3000) if args.quick else (1000, 10000)

    small, large = sizes
    # Each size in a fresh process: no run inherits another's heap.
    with multiprocessing.get_context("spawn").Pool(1, maxtasksperchild=1) as pool:
        p = {n: pool.apply(paper_figures, (n, n)) for n in sizes}
        a = {n: pool.apply(alpaca_figures, (n, n)) for n in sizes}

    print("paper, no journal      %14s %14s   ratio (goal)   %14s  x floor" % (
        "%d markets" % small, "%d markets" % large, "dict floor %d" % large))
    goals = {"check": 1.5, "loop pass": 12.0, "  its listing": 12.0, "  its checks": 12.0, "for market": 1.5,
             "submit+cancel": 1.5}
    for name in goals:
        ours_s, _ = p[small][name]
        ours_l, floor_l = p[large][name]
        print("  %-20s %14s %14s   %5.2fx (%4.1fx) %14s  %6.1fx" % (
            name, fmt(ours_s), fmt(ours_l), ours_l / ours_s, goals[name], fmt(floor_l), ours_l / floor_l))
    print("alpaca loopback        %14s %14s   ratio (goal)" % ("%d markets" % small, "%d markets" % large))
    for name in ("submit", "cancel", "poll 100 fills"):
        print("  %-20s %14s %14s   %5.2fx (%4.1fx)" % (
            name, fmt(a[small][name]), fmt(a[large][name]), a[large][name] / a[small][name], 1.5))


if __name__ == "__main__":
    main()
