"""Crash test: an engine killed with SIGKILL loses nothing its journal holds.

Each round starts a child process that recovers from the journal file, then
trades on the paper venue (one order per tick, so one fill per tick, with a
position snapshot now and then) until the parent kills it with SIGKILL at a
random moment. The parent then opens a new engine on the same file and
recovers: its open positions must equal what the journal's fills imply when
replayed from the first one, with no fill counted twice (a second recovery
and a fill reported again change nothing). The next round's child recovers
from what the previous rounds left, including the parent's shutdown
snapshot, so the batch and fill-replay paths are both exercised.

The rounds are few and short to keep the suite fast; the seed is printed on
failure so that a failing run can be repeated.
"""

import gc
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from _quorvel import Engine, Fill, OrderSide, Side

ROUNDS = 4
SIDES = {"yes": Side.Yes, "no": Side.No, "long": Side.Long}

CHILD = r"""
import random, sys
from _quorvel import Engine, OrderRequest, OrderSide, Side

path, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
engine = Engine(db_path=path, paper_fee_rate=0.001)
engine.recover_state()
print("ready", flush=True)
while True:
    market = rng.choice(["m1", "m2", "m3"])
    side = rng.choice([Side.Yes, Side.No])
    order_side = OrderSide.Buy if rng.random() < 0.6 else OrderSide.Sell
    price = round(rng.uniform(0.05, 0.95), 2)
    size = round(rng.uniform(0.5, 5.0), 1)
    try:
        engine.submit_order(OrderRequest(market, side, order_side, size, price))
    except ValueError:
        continue  # a risk refusal (limits, duplicate window) is part of trading
    engine.tick(market, price)
    if rng.random() < 0.05:
        engine.snapshot_positions()
"""


def journal_fills(path):
    con = sqlite3.connect(path)
    try:
        return con.execute("SELECT fill_id, order_id, market_id, side, order_side, price, size, fee FROM fills"
                           " ORDER BY rowid ASC").fetchall()
    finally:
        con.close()


def implied_book(fills):
    """Open positions the fills imply, with the position book's arithmetic."""
    book = {}
    for _, _, market, side, order_side, price, size, fee in fills:
        buy = order_side == "buy"
        key = (market, SIDES[side])
        if key not in book:
            book[key] = [size if buy else 0.0, price, -fee]
            continue
        p = book[key]
        held, avg, realized = p
        if buy:
            total = held + size
            p[0], p[1] = (total, (price * size + held * avg) / total) if total > 1e-10 else (0.0, 0.0)
            p[2] = realized - fee
        else:
            p[2] = realized + (price - avg) * min(held, size) - fee
            p[0] = held - size if held - size > 0.0 else 0.0
    return {k: tuple(v) for k, v in book.items() if v[0] > 0.0}


def engine_book(engine):
    return {(p.market_id, p.side): (p.size, p.avg_entry_price, p.realized_pnl) for p in engine.positions()}


def assert_same(got, want, context):
    assert got.keys() == want.keys(), context
    for k in want:
        assert got[k] == pytest.approx(want[k], abs=1e-9), (context, k)


def run_child_and_kill(path, seed, rng):
    env = dict(os.environ, QUORVEL_LOG="error", NO_COLOR="1")
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, str(seed)], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env)
    try:
        assert child.stdout.readline().strip() == b"ready"
        time.sleep(rng.uniform(0.05, 0.4))
        child.send_signal(signal.SIGKILL)
        assert child.wait(timeout=10) == -signal.SIGKILL
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()


def test_sigkill_at_random_points_loses_and_doubles_nothing(tmp_path):
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    path = str(tmp_path / "journal.db")
    for round_no in range(ROUNDS):
        context = f"seed={seed} round={round_no}"
        run_child_and_kill(path, rng.randrange(2**32), rng)

        fills = journal_fills(path)
        want = implied_book(fills)
        engine = Engine(db_path=path)
        assert engine.recover_state() == len(want), context
        assert_same(engine_book(engine), want, context)
        recent = [f.fill_id for f in engine.recent_fills()]
        assert len(recent) == len(set(recent)), context

        # Counted once: recovering again or hearing a journalled fill again changes nothing.
        engine.recover_state()
        fill_id, order_id, market, side, order_side, price, size, _ = rng.choice(fills)
        engine.process_fill(Fill(fill_id, order_id, market, SIDES[side],
                                 OrderSide.Buy if order_side == "buy" else OrderSide.Sell, price, size))
        assert_same(engine_book(engine), want, context)
        del engine  # its shutdown snapshot is where the next round's child starts from
        gc.collect()
    assert len(journal_fills(path)) > ROUNDS, f"seed={seed}: the children made too few fills"


# Fills journalled around a position snapshot. A child process books fills
# before and after a snapshot and dies with os._exit (no shutdown, so no
# shutdown snapshot); the parent recovers from its journal. A venue's fill
# carries the venue's time, not the time it was journalled: polled after a
# snapshot, it may be stamped before it; from a venue whose clock is ahead,
# it may be stamped after a snapshot that already holds it. Recovery must
# replay exactly the fills journalled after the snapshot, whatever their
# stamps. Sizes differ, so a lost or doubled fill shows in the total.

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD_HEAD = r"""
import json, os, sys, time
sys.path[:0] = [%r, %r]
from _quorvel import Engine, Fill, OrderSide, RiskConfig, Side

path, case = sys.argv[1], sys.argv[2]

def crash(engine):
    book = {p.market_id: [p.size, p.avg_entry_price, p.realized_pnl] for p in engine.positions()}
    print(json.dumps(book), flush=True)
    os._exit(0)
""" % (TESTS_DIR, os.path.join(TESTS_DIR, "python"))

PAPER_CHILD = CHILD_HEAD + r"""
engine = Engine(db_path=path)
now = time.time()

def fill(fill_id, size, price, ts):
    engine.process_fill(Fill(fill_id, "o-" + fill_id, "m1", Side.Yes, OrderSide.Buy, price, size, timestamp=ts))

fill("first", 10.0, 0.4, now)
if case in ("ahead", "both"):
    fill("ahead", 2.0, 0.6, now + 60)  # from a venue whose clock is a minute ahead
engine.snapshot_positions()
if case in ("late", "both"):
    fill("late", 5.0, 0.5, now - 1)  # journalled after the snapshot, stamped before it
if case == "in_order":
    fill("after", 5.0, 0.5, time.time())
crash(engine)
"""

# The same through a loopback Alpaca venue whose fills the engine polls.
ALPACA_CHILD = CHILD_HEAD + r"""
import _quorvel_testkit as testkit
from servers import loopback
from servers.alpaca import AlpacaVenue
from helpers import req

servers = loopback.LoopbackServers()
testkit.route(loopback.TLS_HOST, servers.https_port)
testkit.trust(servers.ca_pem)
venue = AlpacaVenue(servers)
engine = Engine(**venue.engine_kwargs(), db_path=path,
                risk_config=RiskConfig(price_max=1e4, max_portfolio_notional=1e9, dedup_window_ms=0))
first = engine.submit_order(req("AAPL", size=4.0, price=10.0))
venue.fill(first, 4)
assert engine.poll_fills() == 1
second = engine.submit_order(req("AAPL", size=2.0, price=11.0))
if case == "late":
    venue.fill(second, 2, ts=time.time() - 0.3)  # made at the venue 0.3 s before a periodic snapshot ...
    engine.snapshot_positions()
    assert engine.poll_fills() == 1  # ... and polled after it
else:
    venue.fill(second, 2, ts=time.time() + 60)  # the venue's clock a minute ahead
    assert engine.poll_fills() == 1
    engine.snapshot_positions()
crash(engine)
"""


def crashed_child(script, path, case):
    """Runs a child to its os._exit; returns the positions it held (by market)."""
    env = dict(os.environ, QUORVEL_LOG="error", NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-c", script, path, case], capture_output=True, text=True, env=env,
                          timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return {m: tuple(v) for m, v in json.loads(proc.stdout.strip().splitlines()[-1]).items()}


def recovered(path):
    engine = Engine(db_path=path)
    engine.recover_state()
    book = {p.market_id: (p.size, p.avg_entry_price, p.realized_pnl) for p in engine.positions()}
    fills = [f.fill_id for f in engine.recent_fills()]
    del engine
    gc.collect()
    return book, fills


def same(got, want):
    assert got.keys() == want.keys()
    for k in want:
        assert got[k] == pytest.approx(want[k], abs=1e-12), k


@pytest.mark.parametrize("venue, case, size, replayed", [
    ("paper", "late", 15.0, 1),
    ("paper", "ahead", 12.0, 0),
    ("paper", "both", 17.0, 1),
    ("alpaca", "late", 6.0, 1),
    ("alpaca", "ahead", 6.0, 0),
])
def test_recovery_replays_the_fills_journalled_after_the_snapshot(tmp_path, venue, case, size, replayed):
    path = str(tmp_path / "journal.db")
    live = crashed_child(PAPER_CHILD if venue == "paper" else ALPACA_CHILD, path, case)
    assert [v[0] for v in live.values()] == [size]
    book, fills = recovered(path)
    same(book, live)
    assert len(fills) == replayed  # the fills list holds the replayed fills only


@pytest.mark.parametrize("old", ["column dropped", "no row recorded"])
def test_a_journal_of_the_previous_version_recovers_by_timestamp(tmp_path, old):
    """Snapshot rows without a fill row (a journal written before it was
    recorded) keep the earlier rule: the fills stamped at or after the
    batch are replayed."""
    path = str(tmp_path / "journal.db")
    live = crashed_child(PAPER_CHILD, path, "in_order")
    con = sqlite3.connect(path)
    with con:
        if old == "column dropped":  # the layout of that version, which the migrations bring back
            con.execute("ALTER TABLE position_snapshots DROP COLUMN last_fill_rowid")
            con.execute("ALTER TABLE position_snapshots DROP COLUMN complete")
        else:
            con.execute("UPDATE position_snapshots SET last_fill_rowid = NULL")
    con.close()
    book, fills = recovered(path)
    same(book, live)
    assert fills == ["after"]
    assert book["m1"][0] == 15.0
