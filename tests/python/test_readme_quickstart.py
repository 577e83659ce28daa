"""The README's Python blocks are run as written, so they cannot drift from the API,
and the links of the README and its docs pages lead to their files and headings."""

import contextlib
import gc
import json
import os
import re
import sqlite3
import subprocess
import sys
import time

import pytest

import _quorvel
from _quorvel import Engine, OrderRequest, OrderSide, RiskConfig, Side, TimeInForce
from helpers import SLOWDOWN
from loopback_venues import HL_KEY, POLY_SECRET, POLY_TOKEN, Polymarket
from servers import Receive, Reply, Send, Silence
from servers.kalshi import KEY_ID, PEM_PKCS8, PREFIX as KALSHI, KalshiVenue, iso

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def python_block(n, what):
    blocks = re.findall(r"^```python\n(.*?)^```", readme(), re.S | re.M)
    assert len(blocks) > n, f"README.md holds no {what} (```python block {n + 1})"
    return blocks[n]


def python_block_with(text, what):
    """The README's first Python block that holds `text`."""
    blocks = [b for b in re.findall(r"^```python\n(.*?)^```", readme(), re.S | re.M) if text in b]
    assert blocks, f"README.md holds no {what} (a ```python block with {text!r})"
    return blocks[0]


def poll_loop():
    return python_block_with("NAMES = [", "poll loop")


def run_python(code, cwd, args=(), timeout=60, **env):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_quorvel.__file__)), **env)
    return subprocess.run([sys.executable, "-c", code, *args], cwd=cwd, capture_output=True, text=True, env=env,
                          timeout=timeout * SLOWDOWN)


def test_readme_quick_start_runs(tmp_path):
    """The README's first Python block runs to its end in a fresh folder (its asserts
    included), in a process of its own, and leaves the journal it names there with the
    engines' lock file beside it, as the README says."""
    out = run_python(python_block(0, "quick start"), tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["journal.db", "journal.db-engines"]


# Runs the README's poll loop with the Engine it builds made on the paper venue (every
# other argument as written, so the real constructor checks their names), holding 20 of
# MARKET's SIDE under a stop-loss at TRIGGER. The paper engine answers as the venue the
# block asked for (VENUE): its name in `exchange_names()`, `sync_positions` and the
# records' `exchange`. Kalshi's and Polymarket's hosts are routed to the loopback servers,
# so the feed the loop starts reads the book the test serves there. A clock moves 100 s
# per reading, so every round evicts and the first syncs and snapshots; each sleep waits
# for one more reading of the feed (of READINGS at most), and the third runs the README's
# journal query of the stop's exit (with an exit still open) and is a Ctrl-C.
POLL_LOOP_RUNNER = r"""
import json, sys, time, types
import _quorvel
import _quorvel_testkit as testkit

block, query, port, ca, scale, patience, venue, market, side, trigger, readings = sys.argv[1:12]
for host in ("api.elections.kalshi.com", "ws-subscriptions-clob.polymarket.com"):
    testkit.route(host, int(port))
testkit.trust(ca)
testkit.time_scale(float(scale))

calls, checks, made = [], [], {}

class Renamed:  # a record of the paper engine's, its venue named as the block asked
    def __init__(self, record):
        self._record, self.exchange = record, venue
    def __getattr__(self, name):
        return getattr(self._record, name)

class Watched:
    def __init__(self, engine):
        self._engine = engine
    def __getattr__(self, name):
        calls.append(name)
        found = getattr(self._engine, name)
        if name in ("positions", "open_orders", "pending_contingent_orders"):
            return lambda: [Renamed(r) for r in found()]
        return found
    def exchange_names(self):
        calls.append("exchange_names")
        return [venue if n == "paper" else n for n in self._engine.exchange_names()]
    def sync_positions(self, exchange=None):  # answers as the venue would, listing the holding
        calls.append("sync_positions")
        self._engine.sync_positions("paper" if exchange == venue else exchange)
        return sum(p.size > 0 for p in self._engine.positions())
    def check_contingent_triggers(self, market, price):
        calls.append("check_contingent_triggers")
        fired = self._engine.check_contingent_triggers(market, price)
        checks.append((market, price, fired))
        return fired

def paper_engine(**kwargs):
    engine = _quorvel.Engine(**dict(kwargs, exchange_type="paper"))
    held = getattr(_quorvel.Side, side)
    engine.submit_order(_quorvel.OrderRequest(market, held, _quorvel.OrderSide.Buy, 20.0, 0.42))
    engine.tick(market, 0.41)
    made["stop"] = engine.add_stop_loss(market, held, _quorvel.OrderSide.Sell, 20.0, float(trigger))
    made["engine"] = engine
    return Watched(engine)

fake = types.ModuleType("_quorvel")
fake.__dict__.update({k: v for k, v in vars(_quorvel).items() if not k.startswith("__")})
fake.Engine = paper_engine
sys.modules["_quorvel"] = fake

now = [0.0]
def monotonic():
    now[0] += 100.0
    return now[0]
real_sleep, real_clock = time.sleep, time.perf_counter
sleeps = []
def sleep(secs):
    sleeps.append(secs)
    if len(sleeps) == 3:
        # The README's journal query of the stop's exit, while the exit works.
        found = {"stop_id": made["stop"]}
        exec(compile(query, "README journal query", "exec"), found)
        made["exit"] = (found["exit_id"], [(o.id, str(o.order_side), o.size, o.price)
                                           for o in made.pop("engine").open_orders()])
        raise KeyboardInterrupt
    end = real_clock() + float(patience)
    # The loop names its feeds itself: the one it started is the engine's only feed.
    while sum(m.update_count for m in made["engine"].all_feed_metrics().values()) < min(len(sleeps), int(readings)):
        assert real_clock() < end, "the feed read no book"
        real_sleep(0.003)
time.monotonic, time.sleep = monotonic, sleep

block_globals = {"__name__": "__main__"}  # kept past the block: only its own `del` releases the engine
exec(compile(block, "README poll loop", "exec"), block_globals)
print("after the block", json.dumps({"calls": sorted(set(calls)), "polls": calls.count("poll_fills"),
                                     "checks": checks, "exit": made["exit"]}), flush=True)
"""

TICKER = "KXFED-25DEC-H0"
NO_TOKEN = "52114319501245915516055106046884209969926127482827954674443846427813813222426"


def serve_kalshi_book(servers):
    """The ticker's book: its Yes mid at 0.50, then at 0.30 (a Yes stop at 0.35 fires)."""
    book = "/trade-api/v2/markets/%s/orderbook" % TICKER
    servers.script(book, Reply(200, json.dumps({"orderbook": {"yes": [[49, 10]], "no": [[49, 10]]}})),
                   Reply(200, json.dumps({"orderbook": {"yes": [[29, 10]], "no": [[69, 10]]}})))
    return lambda: servers.requests_to(book)


def serve_polymarket_book(servers):
    """The No outcome's token trading at 0.70: its stop at 0.35 holds (checked at 1 - 0.70
    it would fire)."""
    servers.ws_script("/ws/market", [Receive(1), Send(json.dumps({"asset_id": NO_TOKEN, "price": "0.70"})),
                                     Silence()])
    return lambda: [r for r in servers.ws_received if r[0] == "/ws/market"]


@pytest.mark.parametrize("venue, market, side, serve, readings, want", [
    ("kalshi", TICKER, "Yes", serve_kalshi_book, 2, [(TICKER, 0.5, 0), (TICKER, 0.3, 1)]),
    ("polymarket", NO_TOKEN, "No", serve_polymarket_book, 1, [(NO_TOKEN, 0.7, 0)]),
], ids=["kalshi-yes", "polymarket-no-token"])
def test_readme_poll_loop_runs(tmp_path, servers, venue, market, side, serve, readings, want):
    """The README's poll loop runs against the real API: every call it makes exists and
    takes its arguments, each round polls, takes the venue's positions once, starts the
    feed of the stop's market once and checks the stop at the price its venue's feed
    reads, evicts and snapshots, a Ctrl-C ends the loop, and its `del` releases the engine
    at once. On Kalshi the stop holds at the book's first mid (0.50) and fires once at its
    second (0.30), and the README's journal query finds the exit the firing sent. On
    Polymarket a stop on a No outcome's token is checked at that token's own price (0.70),
    not at 1 - price, so at 0.35 it holds."""
    asked = serve(servers)
    # A program for another venue builds its engine there and checks that venue's name.
    block = poll_loop()
    assert block.count('exchange_names() != ["kalshi"]') == 1
    block = block.replace('exchange_names() != ["kalshi"]', f"exchange_names() != [{venue!r}]")
    (tmp_path / "kalshi-key.pem").write_text("-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n")
    out = run_python(POLL_LOOP_RUNNER, tmp_path,
                     [block, python_block_with("FROM contingent_orders", "journal query of a stop's exit"),
                      str(servers.https_port), servers.ca_pem, str(0.005 * SLOWDOWN), str(10 * SLOWDOWN),
                      venue, market, side, "0.35", str(readings)],
                     KALSHI_KEY_ID="key-id", QUORVEL_LOG="warn", NO_COLOR="1")
    assert out.returncode == 0, out.stdout + out.stderr
    assert "failed" not in out.stderr, out.stderr  # the loop said no failure
    released = out.stdout.index("engine shutting down")
    after = out.stdout.index("after the block")
    assert released < after, out.stdout
    ran = json.loads(out.stdout[after:].split("\n")[0].split(" ", 3)[3])
    assert ran["calls"] == ["check_contingent_triggers", "evict_stale_orders", "exchange_names", "feed_snapshot",
                            "open_orders", "pending_contingent_orders", "poll_fills", "positions", "recover_state",
                            "snapshot_positions", "start_feed", "sync_positions"]
    assert ran["polls"] == 3 and ran["calls"].count("start_feed") == 1
    checks = [(m, round(price, 9), fired) for m, price, fired in ran["checks"]]
    assert checks and checks[-1] == want[-1] and set(checks) <= set(want), checks
    assert len(asked()) >= readings
    exit_id, open_orders = ran["exit"]
    if want[-1][2]:
        assert open_orders == [[exit_id, "OrderSide.Sell", 20.0, pytest.approx(want[-1][1])]]
    else:
        assert exit_id is None and open_orders == []


# Runs the README's poll loop as printed on Kalshi: the venue's host is routed to the
# loopback servers, where the test keeps a Kalshi venue (KalshiMarkets) that checks the
# key the block reads. The loop's clock moves `step` seconds a pass. Each sleep tells the
# test's venue (its /control path) which markets have a pending stop; the answer says
# what to buy (each under a stop-loss, some under a take-profit too, added apart), what
# other orders to place ("orders": market, order side, size, price, time in force), each
# live market's book price, and whether to
# end. The sleep buys, then waits until every live market with a feed reads its price
# (Ctrl-C at the end). The engine's positions before the Ctrl-C are printed. `risk`, when
# given, is the RiskConfig's arguments (JSON) of the engine the block builds. `venue`,
# when given (JSON), is the engine's arguments on another venue in place of the block's
# (its name swapped into the block's check by the test), its `hosts` all routed there.
KALSHI_LOOP_RUNNER = r"""
import json, ssl, sys, time, types, urllib.request
import _quorvel
import _quorvel_testkit as testkit

block, hosts, port, ca, scale, patience, step, risk, venue = sys.argv[1:10]
for host in hosts.split(","):
    testkit.route(host, int(port))
testkit.trust(ca)
testkit.time_scale(float(scale))
tls = ssl.create_default_context(cadata=ca)
made, held = {}, {}

def ask(**told):
    request = urllib.request.Request(f"https://127.0.0.1:{port}/control", data=json.dumps(told).encode())
    with urllib.request.urlopen(request, context=tls, timeout=60) as answer:
        return json.load(answer)

def engine(**kwargs):
    if json.loads(venue):
        kwargs = dict(json.loads(venue), db_path=kwargs["db_path"])
    if json.loads(risk):
        kwargs["risk_config"] = _quorvel.RiskConfig(**json.loads(risk))
    made["engine"] = _quorvel.Engine(**kwargs)
    return made["engine"]

fake = types.ModuleType("_quorvel")
fake.__dict__.update({k: v for k, v in vars(_quorvel).items() if not k.startswith("__")})
fake.Engine = engine
sys.modules["_quorvel"] = fake

now = [0.0]
def monotonic():
    # The engine's own clock moves with the loop's: a sync keeps as booked a
    # holding bought within the venue's window before it.
    now[0] += float(step)
    testkit.clock_shift(wall=0.0, mono=now[0])
    return now[0]
real_sleep, real_clock = time.sleep, time.perf_counter
block_globals = {"__name__": "__main__"}

def reads(snapshot, market, price):
    return snapshot is not None and snapshot.source == "kalshi:" + market and abs(snapshot.price - price) < 1e-9

def sleep(secs):
    e = made["engine"]
    todo = ask(pending=sorted({c.market_id for c in e.pending_contingent_orders()}))
    for market, size, price, trigger, *take_profit in todo["buy"]:
        e.submit_order(_quorvel.OrderRequest(market, _quorvel.Side.Yes, _quorvel.OrderSide.Buy, size, price,
                                             time_in_force=_quorvel.TimeInForce.FOK, post_only=False))
        e.add_stop_loss(market, _quorvel.Side.Yes, _quorvel.OrderSide.Sell, size, trigger)
        for at in take_profit:
            e.add_take_profit(market, _quorvel.Side.Yes, _quorvel.OrderSide.Sell, size, at)
    for market, order_side, size, price, tif in todo.get("orders", []):
        e.submit_order(_quorvel.OrderRequest(market, _quorvel.Side.Yes, getattr(_quorvel.OrderSide, order_side), size,
                                             price, time_in_force=getattr(_quorvel.TimeInForce, tif), post_only=False))
    if todo["end"]:
        held.update({p.market_id: p.size for p in e.positions() if p.size > 0})
        del e
        made.clear()
        raise KeyboardInterrupt
    feed_of, end = block_globals["feed_of"], real_clock() + float(patience)
    while lagging := [m for m, name in feed_of.items()
                      if m in todo["books"] and not reads(e.feed_snapshot(name), m, todo["books"][m])]:
        assert real_clock() < end, f"feeds not reading their books: {lagging}"
        real_sleep(0.005)
time.monotonic, time.sleep = monotonic, sleep

exec(compile(block, "README poll loop", "exec"), block_globals)
print("after the block", json.dumps(held), flush=True)
"""


def run_loop(servers, tmp_path, step, risk=None, venue=None, hosts=("api.elections.kalshi.com",)):
    """Runs the README's poll loop as printed on Kalshi, or with `venue` (the engine's
    arguments on another venue) on that venue, its name in the block's check of
    `exchange_names()`. Answers the engine's positions at the end, the markets whose
    stops a sync ended, and the loop's failures as it printed them."""
    block = poll_loop()
    if venue:
        assert block.count('exchange_names() != ["kalshi"]') == 1
        block = block.replace('exchange_names() != ["kalshi"]', f"exchange_names() != [{venue['exchange_type']!r}]")
    (tmp_path / "kalshi-key.pem").write_text(PEM_PKCS8)
    out = run_python(KALSHI_LOOP_RUNNER, tmp_path,
                     [block, ",".join(hosts), str(servers.https_port), servers.ca_pem, str(0.1 * SLOWDOWN),
                      str(10 * SLOWDOWN), str(step), json.dumps(risk or {}), json.dumps(venue or {})], timeout=300,
                     KALSHI_KEY_ID=KEY_ID, QUORVEL_LOG="warn,_quorvel::engine=info", NO_COLOR="1")
    assert out.returncode == 0, out.stdout[-5000:] + out.stderr
    after = out.stdout.index("after the block")
    held = json.loads(out.stdout[after:].split("\n")[0].split(" ", 3)[3])
    ended = re.findall(r"contingent orders ended: the venue no longer reports.* market=(\S+)", out.stdout)
    return held, ended, [line for line in out.stderr.splitlines() if " failed: " in line]


class KalshiMarkets:
    """The loopback Kalshi venue of the README's loop. An immediate order fills whole at
    its placement; the positions it reports are what its fills hold, except on the markets
    it settled (`settled`: no longer reported, their books empty); each other market's book
    has its mid at its price in `books`. `control(told)` answers the loop's sleeps. The
    loop's failures are returned as it printed them."""

    def __init__(self, servers, control):
        self.servers = servers
        self.venue = venue = KalshiVenue(servers)
        venue.match, venue.page_size = 10**6, 1000
        self.books, self.settled = {}, set()
        self.value = {}  # market -> what its listing values the holding at (market_exposure_dollars)
        self.down = False  # while True its positions listing answers 503
        self.blank = 0  # its next listings of positions still to answer empty (a passing fault)
        servers.intercept(lambda r: r["method"] == "GET" and r["path"] == KALSHI + "/portfolio/positions",
                          self._positions)
        servers.intercept(lambda r: r["path"].startswith(KALSHI + "/markets/") and r["path"].endswith("/orderbook"),
                          self._book)
        servers.handle("/control", lambda r: Reply(200, json.dumps(control(json.loads(r["body"])))))

    def held(self):
        """Each market's holding: contracts of Yes, or of No as a negative number."""
        held = {}
        for f in self.venue.fills:
            if f["ticker"] not in self.settled:
                n = (f["count"] if f["action"] == "buy" else -f["count"]) * (1 if f["side"] == "yes" else -1)
                held[f["ticker"]] = held.get(f["ticker"], 0) + n
        return {market: n for market, n in held.items() if n}

    def _positions(self, record):
        if self.down:
            return Reply(503, "maintenance")
        self.venue.positions = [{"ticker": market, "position": n, "total_traded_dollars": "%.2f" % (abs(n) / 2),
                                 **({"market_exposure_dollars": "%.2f" % self.value[market]}
                                    if market in self.value else {})}
                                for market, n in self.held().items() if not self.blank]
        self.blank = max(self.blank - 1, 0)
        return None  # the venue answers

    def _book(self, record):
        market = record["path"].split("/")[-2]
        if market in self.settled or market not in self.books:
            return Reply(200, json.dumps({"orderbook": {"yes": None, "no": None}}))
        cents = round(self.books[market] * 100)
        return Reply(200, json.dumps({"orderbook": {"yes": [[cents - 1, 10]], "no": [[99 - cents, 10]]}}))

    def sold(self):
        """The markets the venue took a sell of, in order."""
        return [o["ticker"] for o in self.venue.orders.values() if o["action"] == "sell"]

    def run_loop(self, tmp_path, step, risk=None):
        return run_loop(self.servers, tmp_path, step, risk)


def bought_before_the_loop(venue, tmp_path, market):
    """A run before the loop's buys 10 Yes of `market` at 0.5 on the loopback Kalshi venue, arms a
    stop-loss on them at 0.4 and ends."""
    first = Engine(**venue.venue.engine_kwargs(), db_path=str(tmp_path / "kalshi.db"))
    first.submit_order(OrderRequest(market, Side.Yes, OrderSide.Buy, 10.0, 0.5, time_in_force=TimeInForce.FOK,
                                    post_only=False))
    first.add_stop_loss(market, Side.Yes, OrderSide.Sell, 10.0, 0.4)
    assert first.poll_fills() == 1
    del first
    gc.collect()


def buy(market, *take_profit):
    """What the loop's sleep buys: 10 Yes at 0.50, under a stop-loss selling at 0.40 (and
    a take-profit at `take_profit` when given)."""
    return [market, 10.0, 0.5, 0.4, *take_profit]


@pytest.mark.parametrize("settled, side, book", [(50, Side.Yes, 0.3), (80, Side.No, 0.7)], ids=["50-yes", "80-no"])
def test_readme_poll_loop_checks_a_live_market_beside_settled_ones(tmp_path, servers, settled, side, book):
    """A program on Kalshi held 10 of `side` of `settled` markets and of KXZ-LIVE, each under a
    stop-loss at 0.40. While it was stopped the venue settled all but KXZ-LIVE (no longer
    reported, their books empty), and KXZ-LIVE's price on `side` fell to 0.30 (its book's Yes
    mid at `book`). The README's loop as printed, restarted on the journal: its first pass
    takes the venue's positions, which ends the stops on the settled markets (one INFO line
    each), so KXZ-LIVE has a feed name and its stop fires at the next pass (a No stop checked
    at 1 - the Yes mid); nothing fails, and the positions are the venue's (none)."""
    markets = [f"KXA-{k:03d}" for k in range(settled)] + ["KXZ-LIVE"]
    passes = []

    def control(told):
        passes.append(told["pending"])
        return {"buy": [], "books": {"KXZ-LIVE": book}, "end": len(passes) == 3}
    venue = KalshiMarkets(servers, control)
    first = Engine(**venue.venue.engine_kwargs(), db_path=str(tmp_path / "kalshi.db"))
    for market in markets:
        venue.books[market] = 0.5
        first.submit_order(OrderRequest(market, side, OrderSide.Buy, 10.0, 0.5, time_in_force=TimeInForce.FOK,
                                        post_only=False))
        first.add_stop_loss(market, side, OrderSide.Sell, 10.0, 0.4)
    assert first.poll_fills() == len(markets)
    del first
    gc.collect()
    # Bought an hour before the restart, longer ago than the venue's positions may lag.
    conn = sqlite3.connect(tmp_path / "kalshi.db")
    with conn:
        conn.execute("UPDATE fills SET inserted_at = inserted_at - 3600")
    conn.close()
    venue.settled.update(markets[:-1])
    venue.books["KXZ-LIVE"] = book
    held, ended, failures = venue.run_loop(tmp_path, step=5.0)
    assert failures == []
    assert venue.sold() == ["KXZ-LIVE"] and passes == [["KXZ-LIVE"], [], []]
    assert sorted(ended) == markets[:-1]
    assert held == venue.held() == {}


@pytest.mark.parametrize("case", ["settled", "sold on the site"])
def test_readme_poll_loop_ends_the_stops_of_a_lone_holding_the_venue_no_longer_lists(tmp_path, servers, case):
    """A program on Kalshi held 10 Yes of KXS, its only holding there, under a stop-loss at
    0.40, and was stopped. The README's loop as printed, restarted on the journal, two
    minutes a pass on its clock (the venue's positions taken every fifth): a sync of a venue
    that lists nothing answers 0 and changes nothing, so the loop asks again at the next
    pass and, when that lists nothing too, cancels the venue's sell stops (where no order
    is open) and books the holding closed; a holding the engine held when the loop started
    counts as fresh at its first two syncs. Settled: the venue's first listing
    is empty by a passing fault, the second lists KXS (nothing ends), then KXS settles, and
    its stop ends at the second sync that lists nothing (pass 8). Sold on the site: bought
    two hours ago and sold on the venue's site an hour ago (no poll reads that fill), its
    first two listings empty keep it, the next two (pass 8) end its stop; KXS then falls
    to 0.30 and no exit is sent."""
    passes, ended = [], 8

    def control(told):
        passes.append(told["pending"])
        if len(passes) == (2 if case == "settled" else ended):
            if case == "settled":
                venue.settled.add("KXS")
            else:
                venue.books["KXS"] = 0.3
        return {"buy": [], "books": {m: p for m, p in venue.books.items() if m not in venue.settled},
                "end": len(passes) == 9}
    venue = KalshiMarkets(servers, control)
    venue.books["KXS"] = 0.5
    bought_before_the_loop(venue, tmp_path, "KXS")
    if case == "settled":
        venue.blank = 1
    else:
        hour = time.time() - 3600
        venue.venue.fills[0]["created_time"] = iso(hour - 3600)
        venue.venue.orders["site-1"] = {"order_id": "site-1", "ticker": "KXS", "side": "yes", "action": "sell",
                                        "count": 10, "filled": 0, "price": 0.5, "status": "resting",
                                        "client_order_id": "", "body": {}, "created": hour}
        venue.venue.fill("site-1", 10, ts=hour)
    sold = venue.sold()
    held, _, failures = venue.run_loop(tmp_path, step=120.0)
    assert failures == []
    assert venue.sold() == sold and venue.held() == {}  # no exit sent
    assert passes == [["KXS"]] * (ended - 1) + [[]] * (10 - ended)
    assert held == {}  # closed by the loop, though no listing took it away


@pytest.mark.parametrize("bought, mark, value, closed_at", [
    ([50.0], None, None, 8), ([50.0], None, 35.0, 7), ([25.0, 25.0], 0.6, None, 8),
], ids=["never-marked-or-valued", "valued-by-a-sync", "marked-then-added-to"])
def test_readme_poll_loop_closes_a_lone_holding_the_venue_confirmed_gone(tmp_path, servers, bought, mark, value,
                                                                         closed_at):
    """A program on Kalshi whose portfolio notional may reach 30 held 50 Yes of KXS bought at
    0.50 an hour ago (25 of notional) under a stop-loss, and was stopped: never marked; or
    the venue lists it valued at 35.00 (0.70 a contract) at the first sync and settles it
    after; or 25 marked at 0.60 before 25 more were bought. The README's loop as printed,
    restarted on the journal, two minutes a pass: KXS counts as fresh at its first two
    syncs (0, 0 when settled before the restart); the next two that answer 0 (pass 7 or 8)
    book it closed by a sell at its entry price (0.50, whatever marked or valued it),
    journalled, so the next pass buys 20 at 0.50 (10 of notional) within the limit, and
    another such order passes after a restart on the journal."""
    passes = []

    def control(told):
        passes.append(told["pending"])
        if value:
            venue.settled.add("KXS")
        return {"buy": [["KXN", 20.0, 0.5, 0.4]] if len(passes) == closed_at else [],
                "books": {m: p for m, p in venue.books.items() if m not in venue.settled},
                "end": len(passes) == closed_at + 1}
    venue = KalshiMarkets(servers, control)
    venue.books.update({"KXS": 0.5, "KXN": 0.5, "KXR": 0.5})
    limits = {"max_portfolio_notional": 30.0}
    journal = str(tmp_path / "kalshi.db")
    first = Engine(**venue.venue.engine_kwargs(), db_path=journal, risk_config=RiskConfig(**limits, dedup_window_ms=0))
    for k, size in enumerate(bought):
        if k and mark:
            first.update_mark_price("KXS", Side.Yes, mark)
        first.submit_order(OrderRequest("KXS", Side.Yes, OrderSide.Buy, size, 0.5, time_in_force=TimeInForce.FOK,
                                        post_only=False))
        assert first.poll_fills() == 1
    first.add_stop_loss("KXS", Side.Yes, OrderSide.Sell, 50.0, 0.4)
    del first
    gc.collect()
    # Bought an hour before the restart, longer ago than the venue's positions may lag:
    # a sync takes the listing's figures.
    with contextlib.closing(sqlite3.connect(journal)) as db, db:
        db.execute("UPDATE fills SET inserted_at = inserted_at - 3600")
    if value:
        venue.value["KXS"] = value
    else:
        venue.settled.add("KXS")
    held, _, failures = venue.run_loop(tmp_path, step=120.0, risk=limits)
    assert failures == []
    assert passes == [["KXS"]] * (closed_at - 1) + [[], ["KXN"]] and venue.sold() == []
    assert held == venue.held() == {"KXN": 20.0}
    again = Engine(**venue.venue.engine_kwargs(), db_path=journal, risk_config=RiskConfig(**limits))
    again.recover_state()
    assert [(p.market_id, p.size) for p in again.positions()] == [("KXN", 20.0)]
    with contextlib.closing(sqlite3.connect(journal)) as db:
        closes = db.execute("SELECT market_id, side, order_side, price, size FROM fills WHERE order_id = ?",
                            ("none-listed",)).fetchall()
    assert closes == [("KXS", "yes", "sell", pytest.approx(0.5), 50.0)]
    again.submit_order(OrderRequest("KXR", Side.Yes, OrderSide.Buy, 20.0, 0.5, time_in_force=TimeInForce.FOK,
                                    post_only=False))


@pytest.mark.parametrize("bought, late", [(0, 0), (1, 0), (21, 22)],
                         ids=["before-a-restart", "since-the-first-0", "just-before-the-first-0"])
def test_readme_poll_loop_keeps_the_stop_of_a_fresh_holding_listed_late(tmp_path, servers, bought, late):
    """An account on Kalshi that holds nothing. The README's loop as printed, 30 s a pass on
    its clock, takes the venue's positions at passes 1 and 3 (0, then 0 again a minute
    later) and 23 and 25. The program buys 10 Yes of KXF under a stop-loss after pass
    `bought` (0: by the run before, seconds before the loop restarts on its journal), and
    the venue's listing shows it late: the two listings after pass `late` answer empty. A
    fill booked since the first 0 (pass 2), within the venue's lag before it (pass 22,
    30 s before pass 23), or by the run before a restart keeps its stop and its holding at
    the second 0: the stop stays pending to the end, nothing is sold or closed."""
    passes = []

    def control(told):
        passes.append(told["pending"])
        if len(passes) == late:
            venue.blank = 2
        return {"buy": [buy("KXF")] if len(passes) == bought else [], "books": dict(venue.books),
                "end": len(passes) == 26}
    venue = KalshiMarkets(servers, control)
    venue.books["KXF"] = 0.5
    venue.blank = 2 if late == 0 else 0
    if bought == 0:
        bought_before_the_loop(venue, tmp_path, "KXF")
    held, _, failures = venue.run_loop(tmp_path, step=30.0)
    assert failures == []
    assert venue.blank == 0 and venue.sold() == []
    assert passes[bought:] == [["KXF"]] * (26 - bought)
    assert held == venue.held() == {"KXF": 10.0}


@pytest.mark.parametrize("orders, held", [
    ({}, {}),
    ({5: [["KXH", "Buy", 1.0, 0.1, "GTC"]]}, {"KXH": 10.0}),
    ({23: [["KXH", "Sell", 4.0, 0.5, "FOK"]]}, {"KXH": 6.0}),
], ids=["untouched", "an-order-open", "sold-since-the-first-0"])
def test_readme_poll_loop_keeps_a_holding_at_a_second_0_where_the_program_acted(tmp_path, servers, orders, held):
    """The program buys 10 Yes of KXH under a stop-loss after the README's first pass (30 s
    a pass; syncs at passes 1, 3, 23 and 25), and the venue's listings at passes 23 and 25
    answer empty, ten minutes after the fill. Untouched, the second 0 books KXH closed and
    cancels its stop. Where the program's buy rests on KXH (placed after pass 5), its
    fills settle the holding: nothing is booked closed and the stop stays. A sell of 4 after
    the first 0 (pass 23) changed the holding since: it keeps its stop and its 6."""
    passes = []

    def control(told):
        passes.append(told["pending"])
        n = len(passes)
        if n == 22:
            venue.blank = 2
        return {"buy": [buy("KXH")] if n == 1 else [], "orders": orders.get(n, []), "books": dict(venue.books),
                "end": n == 26}
    venue = KalshiMarkets(servers, control)
    venue.books["KXH"] = 0.5
    got, _, failures = venue.run_loop(tmp_path, step=30.0)
    assert failures == []
    assert venue.blank == 0 and venue.held() == {"KXH": 10.0 - sum(o[2] for o in orders.get(23, []))}
    assert passes[1:] == [["KXH"]] * 23 + [["KXH"] if held else []] * 2
    assert got == held
    with contextlib.closing(sqlite3.connect(tmp_path / "kalshi.db")) as db:
        closes = db.execute("SELECT market_id, size FROM fills WHERE order_id = 'none-listed'").fetchall()
    assert closes == ([] if held else [("KXH", 10.0)])


@pytest.mark.parametrize("bought, kept", [(15, True), (11, False)], ids=["210-s-before", "330-s-before"])
def test_readme_poll_loop_keeps_a_fresh_polymarket_holding_through_its_longer_lag(tmp_path, servers, bought, kept):
    """On Polymarket, whose positions listing may lag 300 s, the README's loop as printed runs
    30 s a pass (syncs at passes 1, 3, 23 and 25) and the venue's listing answers empty
    throughout. The program buys 10 of a token under a stop-loss after pass `bought`,
    booked at the next: 210 s before the first 0 of pass 23 (beyond the 120 s of other
    venues), the holding and its stop are kept at the second 0; 330 s before, the holding
    is booked closed and its stop cancelled."""
    passes = []

    def control(told):
        passes.append(told["pending"])
        n = len(passes)
        return {"buy": [buy(POLY_TOKEN)] if n == bought else [], "books": {}, "end": n == 26}
    servers.handle("/control", lambda r: Reply(200, json.dumps(control(json.loads(r["body"])))))
    servers.ws_script("/ws/market", [Receive(1), Silence()])
    Polymarket(servers).match = 10**6
    venue = dict(exchange_type="polymarket", exchange_key="key-1", exchange_secret=POLY_SECRET,
                 exchange_passphrase="pass-1", private_key=HL_KEY, clob_url="https://tls.test")
    held, _, failures = run_loop(servers, tmp_path, step=30.0, venue=venue,
                                 hosts=("tls.test", "data-api.polymarket.com", "ws-subscriptions-clob.polymarket.com"))
    assert failures == []
    assert passes[bought:] == [[POLY_TOKEN]] * (24 - bought) + [[POLY_TOKEN] if kept else []] * 2
    assert held == ({POLY_TOKEN: 10.0} if kept else {})
    with contextlib.closing(sqlite3.connect(tmp_path / "kalshi.db")) as db:
        closes = db.execute("SELECT market_id, size FROM fills WHERE order_id = 'none-listed'").fetchall()
    assert closes == ([] if kept else [(POLY_TOKEN, 10.0)])


def test_readme_poll_loop_gives_every_market_its_turn(tmp_path, servers):
    """The program holds 100 Kalshi markets whose books are empty (the venue still reports
    them: their feeds read nothing, their stops stay pending) and KXZ-LIVE, each under a
    stop-loss at 0.40, and the README's loop as printed runs five seconds a pass on its
    clock. The names go round all 101 markets in the order their turns began, whatever
    their feeds read: KXZ-LIVE, checked before and at 0.50 until pass 40, falls to 0.30
    then and is sold within 20 passes (three rounds of 30 s turns and a pass to fire)."""
    quiet, live, fall = [f"KXQ-{k:03d}" for k in range(100)], "KXZ-LIVE", 40
    passes = []

    def control(told):
        passes.append(told["pending"])
        n = len(passes)
        if n == fall:
            venue.books[live] = 0.3
        return {"buy": [buy(m) for m in quiet + [live]] if n == 1 else [], "books": {live: venue.books[live]},
                "end": n == fall + 24}
    venue = KalshiMarkets(servers, control)
    venue.books[live] = 0.5
    held, _, failures = venue.run_loop(tmp_path, step=5.0)
    assert failures == []
    assert venue.sold() == [live]
    sold_at = next(n for n, pending in enumerate(passes, 1) if n > 1 and live not in pending)
    assert fall < sold_at <= fall + 20, sold_at
    assert passes[-1] == quiet and held == venue.held() == {m: 10.0 for m in quiet}


def test_readme_poll_loop_ends_a_take_profit_left_on_a_settled_market(tmp_path, servers):
    """KXT-1 is bought under a stop-loss at 0.40 and a take-profit at 0.70 (added apart, so
    one does not cancel the other), KXT-2 under a stop-loss. KXT-1 falls to 0.30: its
    stop-loss sells it whole, leaving the take-profit pending with nothing held; then it
    settles (no longer reported, its book empty: nothing prices the take-profit again).
    The README's loop as printed cancels the take-profit after its next sync of the
    venue that succeeds (the program's rule: a sell stop where neither the venue nor the
    engine holds anything and no order is open), and keeps KXT-2's stop. The venue lists
    nothing at the first pass (nothing bought yet), so it is asked again at the second;
    the sync due at the seventh meets a 503 (said once) and is made again at the eighth."""
    passes = []

    def control(told):
        passes.append(told["pending"])
        n = len(passes)
        if n == 3:
            venue.books["KXT-1"] = 0.3
        if n == 4:
            venue.settled.add("KXT-1")
        venue.down = n == 6
        return {"buy": [buy("KXT-1", 0.7), buy("KXT-2")] if n == 1 else [],
                "books": {m: p for m, p in venue.books.items() if m not in venue.settled}, "end": n == 9}
    venue = KalshiMarkets(servers, control)
    venue.books.update({"KXT-1": 0.5, "KXT-2": 0.5})
    held, _, failures = venue.run_loop(tmp_path, step=120.0)  # the venue's positions are taken every fifth pass
    assert venue.sold() == ["KXT-1"]
    # The stop-loss fires at the fourth pass, the market settles after it, the sync fails
    # at the seventh and succeeds at the eighth.
    assert passes[1:7] == [["KXT-1", "KXT-2"]] * 6 and passes[7:] == [["KXT-2"]] * 2
    assert len(failures) == 1 and "taking the positions of kalshi failed" in failures[0], failures
    assert held == venue.held() == {"KXT-2": 10.0}


def test_readme_poll_loop_over_a_trading_week(tmp_path, servers):
    """A trading week compressed into 80 passes of the README's loop as printed, two minutes
    apart on its clock (it takes the venue's positions every fifth): each morning the
    venue settles the day before's 30 markets and lists 30 new ones, which the program buys
    under a stop-loss; two of them fall through their stops, one before the loop next takes
    the venue's positions (while the settled markets' stops hold feed names) and one after.
    210 markets settle: the stops on each end at the loop's next sync (one INFO line a
    market), no feed name is ever lacking (nothing fails), every fall is sold at the next
    pass, and at the week's end the pending stops are the live markets' and the positions
    the venue's."""
    days, per_day, day_passes = 8, 30, 10
    falls = {2: 3, 7: 17}  # pass of the day -> the market of the day that falls then
    listed, fell, sold_at, passes = [], {}, {}, []

    def control(told):
        passes.append(told["pending"])
        n = len(passes)
        day, k = divmod(n - 1, day_passes)
        for market in venue.sold():
            sold_at.setdefault(market, n)
        todo = []
        if k == 0:
            venue.settled.update(listed)
            listed[:] = [f"KXD{day}-M{m:02d}" for m in range(per_day)]
            venue.books.update((market, 0.5) for market in listed)
            todo = [buy(market) for market in listed]
        if k in falls:
            market = listed[falls[k]]
            venue.books[market], fell[market] = 0.3, n
        live = {market: venue.books[market] for market in listed}
        return {"buy": todo, "books": live, "end": n == days * day_passes}
    venue = KalshiMarkets(servers, control)
    held, ended, failures = venue.run_loop(tmp_path, step=120.0)
    assert failures == []
    assert len(passes) == days * day_passes
    assert sold_at == {market: n + 1 for market, n in fell.items()}
    assert sorted(ended) == sorted(m for d in range(days - 1) for m in (f"KXD{d}-M{i:02d}" for i in range(per_day))
                                   if m not in fell)
    assert passes[-1] == sorted(set(listed) - set(fell))
    assert held == venue.held() and len(held) == per_day - len(falls)


def heading_anchor(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped
    (hyphens and underscores kept), spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_readme_contents_and_links():
    """The README's contents link every page of docs/ (but the code map), and every
    relative link of the README and the docs pages leads to a file, and to a heading
    of that page when it names one; no page has two headings of one anchor."""
    root = os.path.dirname(README)
    docs = sorted(f for f in os.listdir(os.path.join(root, "docs")) if f.endswith(".md"))
    pages = ["README.md"] + ["docs/" + f for f in docs]
    texts, anchors = {}, {}
    for page in pages:
        with open(os.path.join(root, page), encoding="utf-8") as f:
            texts[page] = re.sub(r"^```.*?^```", "", f.read(), flags=re.S | re.M)
        anchors[page] = [heading_anchor(h) for h in re.findall(r"^#{1,6} (.+)$", texts[page], re.M)]
        assert len(set(anchors[page])) == len(anchors[page]), f"{page}: two headings share an anchor"
    contents = texts["README.md"].split("\n## Contents\n", 1)[1].split("\n## ", 1)[0]
    assert sorted(set(re.findall(r"\]\(docs/([^)#]+\.md)\)", contents))) == sorted(set(docs) - {"ARCHITECTURE.md"})
    broken = []
    for page in pages:
        for target in re.findall(r"\]\(([^)\s]+)\)", texts[page]):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(os.path.join(root, dest)) or anchor and anchor not in anchors.get(dest, [anchor]):
                broken.append(f"{page}: {target}")
    assert broken == []
