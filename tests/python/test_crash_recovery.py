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
                           " ORDER BY timestamp ASC, rowid ASC").fetchall()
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
