"""Fill bursts on the network venues' loopback models: what each fill poll
costs and whether every fill is booked once, over a long run of fills.

For each network venue the run starts the venue's loopback server (the
same models the tests use, tests/servers, driven through
tests/python/loopback_venues.py), builds an Engine with a journal on it,
places a large order and has the venue fill it one unit at a time,
stamped with the machine's time (at least a millisecond apart), through
these phases:

- steady: a few fills between polls (up to a page of the venue's fill
  listing), and now and then a poll whose first listing request is
  answered 503;
- burst: more fills at once than one poll can read (Kalshi, Coinbase and
  Robinhood: past 50 pages of the listing, at a small page size; Alpaca:
  past 50 pages of 100; Hyperliquid: past the 2,000 fills one answer
  lists; the venues whose listing is one answer: a thousand fills), then
  polls until the engine holds what the venue holds;
- 503 + burst: the same, the first poll after it failing;
- pause: fills keep coming while nothing polls, as many as a burst;
- restart: a burst while the engine does not poll, the engine released
  (its shutdown cancels its orders), a new Engine on the same journal,
  `recover_state()`, a new order, then polls until caught up;
- steady again after each burst, and a last settle of a few polls.

Robinhood reports an order's fill once the order is done, so there each
fill is an order of one unit placed at the venue by other means (on
another market than the engine's order), and the restart's fills are
orders the engine placed, a hundred of them (see ROBINHOOD_RESTART_ORDERS).

Every fill is one unit of a buy, so the venue's position is its count of
fills. After each phase a row gives, for that phase: the fills the venue
made, the polls, requests per poll (all requests, and the fill listing's
requests over the new pages plus one: 1.00 or less reads only what is
new), time
per poll, the polls cut short (that reached the listing's cap), the polls
that failed by the injected 503, and the engine's position against the
venue's with the journal's fill rows. A catch-up that does not reach the
venue's position within its bound of polls says so ("NOT caught up") and
the run goes on; every loop is bounded in polls and each venue in time.
The last table sums the run per venue against the goal: every fill booked
once, requests per poll bounded by what is new, no poll cut short once
the backlog is read.

Only loopback addresses are used (127.0.0.1, routed by the test kit).

Run: PYTHONPATH=build/python python3 bench/fill_bursts.py [--quick]
[--scale X] [--seconds S] [--venues kalshi,hyperliquid,...]
(`make bench` runs it with --quick; `make bench BENCH_FULL=1` at full
scale, 16 minutes and more.)
"""

import argparse
import faulthandler
import gc
import json
import math
import os
import sqlite3
import sys
import tempfile
import time

os.environ.setdefault("QUORVEL_LOG", "error")  # the cut-short polls' warnings would break up the table

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(_HERE, "..", "tests", "python"), os.path.join(_HERE, "..", "tests")]

from _quorvel import Engine, RiskConfig  # noqa: E402
from helpers import req  # noqa: E402
import loopback_venues as lv  # noqa: E402
from servers import loopback  # noqa: E402
from servers.loopback import Reply  # noqa: E402
from servers.robinhood import ORDERS as ROBINHOOD_ORDERS  # noqa: E402

# The tests' wide limits, with the placement rate unbounded (Robinhood's
# restart places a burst of orders).
RISK = RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6, dedup_window_ms=0,
                  price_min=1e-6, price_max=1e7, rate_limit_burst=1_000_000, rate_limit_sustained=1_000_000)
ORDER_SIZE = 1e6
CAP_PAGES = 50  # the pages one poll of Kalshi, Coinbase, Robinhood and Alpaca reads


class Profile:
    """How the run reads one venue: fills per page of its fill listing
    (None: one answer holds them all), the pages one poll reads at most, the
    fills made between two steady polls, and which requests are the fill
    listing's."""

    def __init__(self, page, cap, per_round, listing):
        self.page, self.cap, self.per_round, self.listing = page, cap, per_round, listing

    @property
    def cap_fills(self):
        return None if self.page is None else self.page * self.cap

    def burst(self):
        """A burst past what one poll reads (a thousand fills where one answer holds them all)."""
        return 1000 if self.page is None else int(self.cap_fills * 1.1) + 10

    def new_pages(self, new):
        return 0 if self.page is None else math.ceil(new / self.page)


def _path(path):
    return lambda r: r["path"] == path


def _hyperliquid_fills(r):
    return r["path"] == "/info" and b"userFillsByTime" in r["body"]


def _robinhood_filled(r):
    return r["path"] == ROBINHOOD_ORDERS and ("status", "filled") in r["query"]


PROFILES = {
    "kalshi": Profile(5, CAP_PAGES, 5, _path("/trade-api/v2/portfolio/fills")),
    "coinbase": Profile(5, CAP_PAGES, 5, _path("/api/v3/brokerage/orders/historical/fills")),
    "robinhood": Profile(10, CAP_PAGES, 5, _robinhood_filled),
    "alpaca": Profile(100, CAP_PAGES, 50, _path("/v2/account/activities/FILL")),
    "hyperliquid": Profile(2000, 1, 20, _hyperliquid_fills),
    "ibkr": Profile(None, None, 10, _path("/v1/api/iserver/account/trades")),
    "polymarket": Profile(None, None, 10, _path("/data/trades")),
    "limitless": Profile(None, None, 10, _path("/portfolio/trades")),
}
PAGE_SIZES = {"kalshi": 5, "coinbase": 5, "robinhood": 10}  # set on the loopback models
# Robinhood's restart: the orders the engine places (on its order's market)
# and the venue fills while it does not poll. Each order taken back is
# looked up by a listing of the market's orders since it was made (up to 50
# pages), so a burst past the listing's cap would cost about orders x 50
# requests in `recover_state()` alone; the run keeps it below the cap, and
# the other orders of the account, filled all along, on another market.
ROBINHOOD_RESTART_ORDERS = 100
ROBINHOOD_OTHERS = "ETH-USD"


class Stats:
    """One phase's figures."""

    def __init__(self):
        self.fills = self.polls = self.requests = self.cut = self.failed = 0
        self.ratios, self.times = [], []
        self.after_failed = []  # the fill listing's requests over the new pages plus one, in the poll after a 503
        self.catch_up = None  # polls the catch-up took; -1: not within its bound; -2: the time budget ran out
        self.recover = None  # (seconds, requests) of recover_state()
        self.booked = 0.0  # the engine's position gained in the phase

    def merge(self, other):
        for k in ("fills", "polls", "requests", "cut", "failed"):
            setattr(self, k, getattr(self, k) + getattr(other, k))
        self.ratios += other.ratios
        self.after_failed += other.after_failed
        self.times += other.times


class Run:
    """One venue's run: its loopback model, its engine and journal, the venue's count of fills."""

    def __init__(self, name, servers, folder, budget):
        self.name, self.servers, self.profile = name, servers, PROFILES[name]
        servers.clear()
        self.v = lv.Venue(name, servers)
        if name in PAGE_SIZES:
            self.v.server.page_size = PAGE_SIZES[name]
        if name == "hyperliquid":
            self.v.server.fills_per_reply = self.profile.page
        self.db = os.path.join(folder, name + ".db")
        self.deadline = time.monotonic() + budget
        self.clock = 0.0
        self.venue_fills = 0
        self.engine = self.open_engine()
        self.oid = self.place()
        self.rows = []  # (phase, Stats)
        self.backlog_cut = 0  # polls cut short with less new than one poll reads
        self.failed_last = False  # the last poll was answered 503
        self.stuck = []  # phases whose catch-up did not reach the venue
        self.skipped = []  # phases the time budget left out

    # ---- the venue and the engine -------------------------------------------------------------------

    def open_engine(self):
        e = Engine(**self.v.kwargs, db_path=self.db, risk_config=RISK)
        if self.name == "limitless":
            e.register_limitless_exchange_address(lv.SLUG, lv.CONTRACT)
        return e

    def place(self, size=ORDER_SIZE):
        o = self.v.order
        return self.engine.submit_order(req(o.market_id, o.order_side, size, o.price, o.side, token_id=o.token_id))

    def stamp(self):
        """The venue's time of the next fill: now, and at least a millisecond
        after the one before (a burst spans time at the venue too)."""
        self.clock = max(time.time(), self.clock + 0.001)
        return self.clock

    def fill(self, n):
        """The venue fills `n` units, one fill each: of the engine's order,
        or on Robinhood (one fill per order, reported once the order is
        done) of orders placed at the venue by other means."""
        s = self.v.server
        for _ in range(n):
            ts = self.stamp()
            if self.name == "robinhood":
                o = s.add_order(ROBINHOOD_OTHERS, quantity="1", price="10", created=ts)
                s.fill(o["id"], ts=ts)
            else:
                self.v.fill(self.oid, 1, ts=ts)
        self.venue_fills += n

    def fill_own_orders(self, n):
        """Robinhood: the engine places `n` orders and the venue fills each
        whole (fills of orders the journal knows, read back after a restart)."""
        s = self.v.server
        for _ in range(n):
            vid = self.place(1.0)
            s.fill(vid, ts=self.stamp())
        self.venue_fills += n

    def booked(self):
        return sum(p.size for p in self.engine.positions())

    def journalled(self):
        con = sqlite3.connect(self.db)
        try:
            return con.execute("SELECT COUNT(*), COUNT(DISTINCT fill_id) FROM fills").fetchone()
        finally:
            con.close()

    def out_of_time(self):
        return time.monotonic() > self.deadline

    # ---- polling ------------------------------------------------------------------------------------

    def fail_next_listing(self):
        """The next fill listing request is answered 503."""
        self.servers.intercept(self.profile.listing, Reply(503, "service unavailable"), times=1)

    def poll(self, st, failing=False):
        p = self.profile
        new = self.venue_fills - self.booked()
        first = len(self.servers.requests)
        t0 = time.perf_counter()
        self.engine.poll_fills()
        st.times.append(time.perf_counter() - t0)
        sent = self.servers.requests[first:]
        listing = [r for r in sent if p.listing(r)]
        st.polls += 1
        st.requests += len(sent)
        after_failed, self.failed_last = self.failed_last, failing
        if failing:
            st.failed += 1
            return
        cut = self.cut_short(listing)
        st.cut += cut
        if cut and p.cap_fills is not None and new < p.cap_fills:
            self.backlog_cut += 1
        (st.after_failed if after_failed else st.ratios).append(len(listing) / (p.new_pages(new) + 1))

    def cut_short(self, listing):
        """Whether the poll stopped at the listing's cap: 50 pages read, or
        a Hyperliquid answer as long as the venue's cap."""
        p = self.profile
        if p.page is None:
            return False
        if self.name == "hyperliquid":
            times = [f["time"] for f in self.v.server.fills]
            starts = [json.loads(r["body"])["startTime"] for r in listing]
            return any(sum(t >= start for t in times) >= p.page for start in starts)
        return len(listing) >= p.cap

    def steady(self, rounds, fail_every=8):
        st = Stats()
        for i in range(rounds):
            if self.out_of_time():
                break
            self.fill(self.profile.per_round)
            st.fills += self.profile.per_round
            failing = fail_every and i % fail_every == fail_every - 1
            if failing:
                self.fail_next_listing()
            self.poll(st, failing)
        return st

    def catch_up(self, st):
        """Polls until the engine holds the venue's position, at most twice
        the polls the backlog needs at the cap plus a few (a read-back after
        a restart may walk again what the journal holds)."""
        p = self.profile
        backlog = self.venue_fills - self.booked()
        bound = 8 + 2 * (math.ceil(backlog / p.cap_fills) if p.cap_fills else 1)
        for n in range(1, bound + 1):
            self.poll(st)
            if self.booked() >= self.venue_fills:
                st.catch_up = n
                return
            if self.out_of_time():
                st.catch_up = -2
                return
        st.catch_up = -1

    def burst(self, fail_first=False):
        st = Stats()
        n = self.profile.burst()
        self.fill(n)
        st.fills += n
        if fail_first:
            self.fail_next_listing()
            self.poll(st, failing=True)
        self.catch_up(st)
        return st

    def pause(self):
        """Fills keep coming, a round at a time, while nothing polls."""
        st = Stats()
        target = self.profile.burst()
        while st.fills < target:
            n = min(self.profile.per_round * 10, target - st.fills)
            self.fill(n)
            st.fills += n
            time.sleep(0.002)
        self.catch_up(st)
        return st

    def restart(self):
        st = Stats()
        if self.name == "robinhood":
            n = ROBINHOOD_RESTART_ORDERS
            self.fill_own_orders(n)
        else:
            n = self.profile.burst()
            self.fill(n)
        st.fills += n
        self.engine = None
        gc.collect()  # the shutdown: the engine's orders canceled, the read mark kept
        self.engine = self.open_engine()
        first, t0 = len(self.servers.requests), time.perf_counter()
        self.engine.recover_state()
        st.recover = (time.perf_counter() - t0, len(self.servers.requests) - first)
        self.oid = self.place()
        self.catch_up(st)
        return st

    # ---- the run ------------------------------------------------------------------------------------

    def phase(self, name, fn, *args):
        if self.out_of_time():
            print(f"{self.name:11s} {name:11s} skipped: the venue's time budget is spent", flush=True)
            self.skipped.append(name)
            return
        before = self.booked()
        st = fn(*args)
        st.booked = self.booked() - before
        self.rows.append((name, st))
        if st.catch_up == -1:
            self.stuck.append(name)
        elif st.catch_up == -2:
            self.stuck.append(name + " (time budget)")
        print(self.row(name, st), flush=True)

    def row(self, name, st):
        times = st.times or [0.0]
        rows, distinct = self.journalled()
        caught = {None: "", -1: "  NOT caught up", -2: "  NOT caught up: the venue's time budget ran out"}.get(
            st.catch_up, f"  caught up in {st.catch_up} polls")
        ratios = (f"mean {sum(st.ratios) / len(st.ratios):5.2f} max {max(st.ratios):5.2f}" if st.ratios
                  else f"{'-':>20s}")
        after = f" after-503 max {max(st.after_failed):5.2f}" if st.after_failed else ""
        recover = f"  recover_state {st.recover[0]:.2f} s, {st.recover[1]} requests" if st.recover else ""
        return (f"{self.name:11s} {name:11s} fills {st.fills:5d} polls {st.polls:3d}  "
                f"req/poll {st.requests / max(st.polls, 1):5.1f}  list/(new pages+1) {ratios}{after}  "
                f"ms/poll mean {1e3 * sum(times) / len(times):6.1f} max {1e3 * max(times):6.1f}  "
                f"cut {st.cut:3d}  503 {st.failed:2d}  "
                f"booked {self.booked():.0f}/{self.venue_fills} (+{st.booked:.0f}/+{st.fills}) "
                f"journal {rows}/{distinct}"
                + recover + caught)

    def go(self, rounds):
        self.phase("steady", self.steady, rounds)
        self.phase("burst", self.burst)
        self.phase("steady", self.steady, rounds // 2)
        self.phase("503 + burst", self.burst, True)
        self.phase("pause", self.pause)
        self.phase("steady", self.steady, rounds // 2)
        self.phase("restart", self.restart)
        self.phase("steady", self.steady, rounds // 2)
        self.phase("settle", self.settle)

    def settle(self):
        st = Stats()
        self.catch_up(st)
        return st

    def summary(self):
        total = Stats()
        for _, st in self.rows:
            total.merge(st)
        rows, distinct = self.journalled()
        booked = self.booked()
        whole = [r for (name, st) in self.rows if name == "steady" for r in st.ratios]
        stuck = list(self.stuck)
        # A phase the time budget left out (the last settle, say) may leave
        # the engine short of the venue with no catch-up that said so.
        if booked < self.venue_fills - 0.5 and not any(name.startswith("settle") for name in stuck):
            stuck.append(f"the run's end ({booked:.0f} of {self.venue_fills} booked)")
        return (f"{self.name:11s} fills {self.venue_fills:6d}  booked/venue {booked / max(self.venue_fills, 1):6.4f}  "
                f"journal rows/venue fills {rows / max(self.venue_fills, 1):6.4f} (distinct {distinct})  "
                f"polls {total.polls:5d}  steady list/(new pages+1) max {max(whole or [0.0]):5.2f}  "
                f"cut short {total.cut:3d} (with less new than a poll reads: {self.backlog_cut})  "
                f"not caught up: {', '.join(stuck) or 'none'}"
                + (f"  skipped (time budget): {', '.join(self.skipped)}" if self.skipped else ""))


LEGEND = """\
Per venue and phase: the venue's fills in the phase; the polls; requests per poll (all of them); the fill
listing's requests over the new pages plus one (new: the venue's fills the engine had not booked before the
poll; 1.00 or less reads only what is new), its mean and max, and its max in the polls right after a failed
one; time per poll; the polls cut short at the listing's cap; the polls answered 503; the engine's position
against the venue's (the phase's gain in brackets); the journal's fill rows and distinct fill ids; whether
the engine's position reached the venue's within the catch-up's bound of polls. Times include the loopback
models' own work (Python, in this process).
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--scale", type=float, default=1.0, help="steady rounds times this (default 1)")
    ap.add_argument("--quick", action="store_true", help="a short run (scale 0.25, 20 s per venue)")
    ap.add_argument("--venues", default=",".join(PROFILES), help="comma-separated venue names")
    ap.add_argument("--seconds", type=float, default=None, help="time budget per venue (default 120 s x scale)")
    args = ap.parse_args()
    scale = 0.25 if args.quick else args.scale
    budget = args.seconds or (20.0 if args.quick else 120.0 * max(scale, 0.25))
    rounds = max(4, int(80 * scale))
    names = [n for n in args.venues.split(",") if n]
    for n in names:
        if n not in PROFILES:
            ap.error(f"unknown venue {n!r}; one of {', '.join(PROFILES)}")
    # A last guard against a run that hangs: the stacks are printed and the
    # process exits (non-zero) well past the time the venues' budgets allow.
    faulthandler.dump_traceback_later(len(names) * (budget * 3 + 120), exit=True)
    servers = loopback.routed_servers()
    summaries = []
    print(LEGEND, flush=True)
    try:
        with tempfile.TemporaryDirectory() as folder:
            for name in names:
                run = Run(name, servers, folder, budget)
                try:
                    run.go(rounds)
                except RuntimeError as exc:  # the engine's own failure: reported, the next venue runs
                    print(f"{name:11s} the run stopped: {type(exc).__name__}: {exc}", flush=True)
                summaries.append(run.summary())
                run.engine = None
                gc.collect()
    finally:
        servers.close()
    print()
    print("goal: booked/venue and journal rows/venue fills 1.0000; steady list/(new pages+1) at most about 1; "
          "no poll cut short with less new than a poll reads; every catch-up reached")
    for s in summaries:
        print(s)


if __name__ == "__main__":
    main()
