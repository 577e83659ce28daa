"""Two engines on one journal, in one process or in two: the ids each makes
never meet, and whatever mix of kills and releases they go through, a third
run's `recover_state()` (and polls) holds every fill either journalled.

An engine's snapshot counts as complete only while every fill journalled
since it took the journal back is its own; fills another engine journalled
meanwhile leave its snapshots incomplete, so the next recovery replays
them."""

import gc
import os
import subprocess
import sys

import _quorvel_testkit as testkit
import pytest

from _quorvel import Engine, OrderSide, RiskConfig, Side
from helpers import BUY, SLOWDOWN, kill_child, req, rows, run_starved, trade
from loopback_venues import Venue

pytestmark = pytest.mark.usefixtures("release_engines")


def sizes(engine):
    return {(p.market_id, p.exchange): p.size for p in engine.positions() if p.size}


def release(engines, *names):
    """Drops the engines named (their shutdown: cancels, snapshot), in order."""
    for name in names:
        del engines[name]
        gc.collect()


def recovered(db):
    last = Engine(db_path=db)
    last.recover_state()
    return {m: s for (m, _), s in sizes(last).items()}


# A child process that trades on the journal and is killed: no shutdown, no
# snapshot of its own.
KILLED = r"""
import sys
from _quorvel import Engine, OrderRequest, OrderSide, Side
e = Engine(db_path=sys.argv[1])
for market, size in (("B-mkt", 2.0), ("B-mkt", 3.0)):
    e.submit_order(OrderRequest(market, Side.Yes, OrderSide.Buy, size, 0.5))
    assert e.tick(market, 0.5) == 1
print("traded", flush=True)
sys.stdin.readline()
"""


def kill_after_trading(db):
    child = subprocess.Popen([sys.executable, "-c", KILLED, db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ, QUORVEL_LOG="error"))
    try:
        assert child.stdout.readline() == "traded\n", child.stderr.read()
    finally:
        kill_child(child)


def test_a_killed_engine_fills_survive_the_other_ones_release(db):
    e = {"A": Engine(db_path=db)}
    e["A"].recover_state()
    trade(e["A"], "A-mkt", BUY, 2.0, 0.4)
    kill_after_trading(db)  # B trades 5 on B-mkt and is killed
    trade(e["A"], "A-mkt", BUY, 3.0, 0.4)
    release(e, "A")
    assert recovered(db) == {"A-mkt": 5.0, "B-mkt": 5.0}


@pytest.mark.parametrize("first_released", ["A", "B"])
def test_a_second_engine_recovering_while_the_first_trades(db, first_released):
    e = {"A": Engine(db_path=db)}
    trade(e["A"], "A-mkt", BUY, 1.0, 0.4)
    e["B"] = Engine(db_path=db)
    e["B"].recover_state()
    assert sizes(e["B"]) == {("A-mkt", "paper"): 1.0}
    trade(e["B"], "B-mkt", BUY, 3.0, 0.5)
    trade(e["A"], "A-mkt", BUY, 2.0, 0.4)
    for engine in e.values():
        engine.snapshot_positions()
    release(e, *("AB" if first_released == "A" else "BA"))
    assert recovered(db) == {"A-mkt": 3.0, "B-mkt": 3.0}


def test_a_lone_engine_still_writes_complete_snapshots(db):
    e = {"A": Engine(db_path=db)}
    trade(e["A"], "m", BUY, 1.0, 0.4)
    release(e, "A")
    e["B"] = Engine(db_path=db)
    e["B"].recover_state()
    trade(e["B"], "m", BUY, 2.0, 0.4)
    release(e, "B")
    assert rows(db, "SELECT DISTINCT complete FROM position_snapshots") == [(1,)]
    # The last run starts from the newest batch and replays nothing.
    last = Engine(db_path=db)
    last.recover_state()
    assert last.recent_fills() == [] and sizes(last) == {("m", "paper"): 3.0}
    # Runs one after the other number their orders on without a gap.
    assert last.submit_order(req("m", size=1.0)) == "p3"


def test_ids_never_collide_between_engines_on_one_journal(db):
    e = {"A": Engine(db_path=db), "B": Engine(db_path=db)}
    ids = [e[n].submit_order(req("m1", size=1.0 + i)) for i, n in enumerate("ABABBA")]
    stops = [e[n].add_stop_loss("m1", Side.Yes, OrderSide.Sell, 1.0, 0.3) for n in "ABA"]
    assert len(set(ids)) == len(ids) and len(set(stops)) == len(stops)
    assert all(i.startswith("p") for i in ids)
    # Every order journalled under its own id: one "submitted" row each.
    assert rows(db, "SELECT COUNT(DISTINCT order_id), COUNT(*) FROM order_events WHERE status = 'submitted'") == [(6, 6)]
    release(e, "B")
    # A killed engine's ids (a process of its own) are not reused either.
    kill_after_trading(db)
    more = [e["A"].submit_order(req("m2", size=1.0 + i)) for i in range(3)]
    killed = {o for (o,) in rows(db, "SELECT DISTINCT order_id FROM order_events WHERE market_id = 'B-mkt'")}
    assert len(killed) == 2 and not killed & set(ids + more) and len(set(ids + more)) == 9
    release(e, "A")
    e["C"] = Engine(db_path=db)
    nxt = e["C"].submit_order(req("m3", size=1.0))
    used = [int(o[1:]) for (o,) in rows(db, "SELECT order_id FROM order_events WHERE order_id GLOB 'p[0-9]*'")
            if o != nxt]
    assert int(nxt[1:]) > max(used)


def test_book_simulator_ids_never_collide(db):
    e = {n: Engine(exchange_type="book_sim", db_path=db) for n in "AB"}
    ids = [e[n].submit_order(req("m1", size=1.0 + i)) for i, n in enumerate("ABAB")]
    assert len(set(ids)) == 4 and all(i.startswith("bs") for i in ids)


def test_a_warning_when_another_live_engine_writes_the_journal(db, capfd):
    e = {"A": Engine(db_path=db)}
    capfd.readouterr()
    e["B"] = Engine(db_path=db)
    out = capfd.readouterr().out
    assert "another engine is writing this journal" in out and db in out
    release(e, "A", "B")
    capfd.readouterr()
    e["C"] = Engine(db_path=db)
    assert "another engine" not in capfd.readouterr().out
    release(e, "C")
    # A killed engine (its lock gone with its process) is not live.
    kill_after_trading(db)
    capfd.readouterr()
    e["D"] = Engine(db_path=db)
    assert "another engine" not in capfd.readouterr().out


STARVED_PRESENCE = """
import fcntl, os, sys
from _quorvel import Engine
db = sys.argv[1]
for free in range(8):
    with descriptors_left(free):
        e = Engine(db_path=db)
    fd = os.open(db + "-engines", os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held = False
    except BlockingIOError:
        held = True
    os.close(fd)
    print("engine", free, e.has_persistence(), held, flush=True)
    del e
"""


def test_a_presence_lock_that_cannot_be_taken_is_warned_of(db):
    """An engine made with few descriptors free: whenever it keeps the
    journal without holding the journal's presence lock (so another engine
    would not see it), one WARN naming the journal says so."""
    out = run_starved(STARVED_PRESENCE, db, env=dict(os.environ, QUORVEL_LOG="warn"))
    unlocked = []
    warned = []
    for line in out.splitlines():
        if line.startswith("engine "):
            _, free, kept, held = line.split()
            if kept == "True" and held == "False":
                unlocked.append((int(free), warned))
            warned = []
        elif " WARN " in line and db in line:
            warned.append(line)
    assert unlocked, out
    assert all(len(w) == 1 for _, w in unlocked), out


@pytest.fixture
def scaled_venues(servers):
    testkit.time_scale(0.1 * SLOWDOWN)
    yield {n: Venue(n, servers) for n in ("kalshi", "alpaca")}
    testkit.time_scale(1.0)


@pytest.mark.parametrize("released_last", ["kalshi", "alpaca"])
def test_network_engines_on_one_journal_carry_both_on(db, scaled_venues, released_last):
    kalshi, alpaca = scaled_venues["kalshi"], scaled_venues["alpaca"]
    engines = {}
    for v, filled in ((kalshi, 3.0), (alpaca, 2.0)):
        e = engines[v.name] = v.engine(db)
        e.recover_state()
        vid = e.submit_order(v.order)
        v.fill(vid, filled)
        e.poll_fills()
    held = {name: {p.exchange: p.size for p in e.positions()}.get(name) for name, e in engines.items()}
    assert held == {"kalshi": 3.0, "alpaca": 2.0}
    release(engines, *sorted(engines, key=lambda name: name == released_last))
    third = kalshi.engine(db)
    third.recover_state()
    third.poll_fills()
    got = {p.exchange: p.size for p in third.positions()}
    assert got == {"kalshi": 3.0, "alpaca": 2.0}
