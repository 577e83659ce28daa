"""Two engines on one journal, in one process or in two: the ids each makes
never meet, and whatever mix of kills and releases they go through, a third
run's `recover_state()` (and polls) holds every fill either journalled.

An engine's snapshot counts as complete only while every fill journalled
since it took the journal back is its own; fills another engine journalled
meanwhile leave its snapshots incomplete, so the next recovery replays
them."""

import gc
import os
import re
import signal
import subprocess
import sys
import threading
import time

import _quorvel_testkit as testkit
import pytest

from _quorvel import Engine, Fill, OrderSide, RiskConfig, Side
from helpers import BUY, SELL, SLOWDOWN, hold_first_post, kill_child, req, rows, run_starved, trade
from loopback_venues import Venue
from servers.kalshi import PREFIX as KALSHI
from test_lock_waits import hold_write_lock
from test_sync_counts_once import venue_holds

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


@pytest.mark.parametrize("writer", ["NULL", None], ids=["a row without a writer", "none"])
def test_a_fill_row_without_a_writer_makes_the_next_snapshot_incomplete(db, writer):
    """A fill row that records no writer (an earlier version's) is no fill of the engine's own:
    its next snapshot is incomplete, until a recovery takes the row in."""
    e = Engine(db_path=db)
    trade(e, "m", BUY, 1.0, 0.4)
    if writer:
        rows(db, "INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp,"
                 " exchange, inserted_at, writer) VALUES ('old', 'o', 'n', 'yes', 'buy', 0.5, 2.0, 1.0, 'paper', 1.0,"
                 " %s)" % writer)
    e.snapshot_positions()
    assert rows(db, "SELECT complete FROM position_snapshots") == [(0 if writer else 1,)]
    e.recover_state()
    e.snapshot_positions()
    assert rows(db, "SELECT complete FROM position_snapshots ORDER BY id DESC LIMIT 1") == [(1,)]
    assert sizes(e) == {("m", "paper"): 1.0, **({("n", "paper"): 2.0} if writer else {})}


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


# The journal's wait for another connection's write lock, in seconds.
LOCK_WAIT = 5.0


def stop_loss(engine, size=1.0, trigger=0.3):
    return engine.add_stop_loss("m1", Side.Yes, OrderSide.Sell, size, trigger)


def restored_stops(db):
    """The pending stop-losses a recovery restores from the journal, by id: their sizes and triggers."""
    last = Engine(db_path=db)
    last.recover_state()
    return {o.id: (o.size, o.trigger_price) for o in last.pending_contingent_orders()}


def order(engine, sizes=iter(range(1, 1000))):
    return engine.submit_order(req("m1", size=float(next(sizes))))  # each unlike the last: no duplicate


# id: (engine kwargs, a call that takes a new id, its refusal while the journal cannot reserve one).
NEW_IDS = {
    "paper order": ({}, order, "order not sent to paper: the journal could not reserve its id: database is locked"),
    "book-simulator order": ({"exchange_type": "book_sim"}, order,
                             "order not sent to book_sim: the journal could not reserve its id: database is locked"),
    "stop-loss": ({}, stop_loss, "stop-loss not added: the journal could not record it: database is locked"),
}


@pytest.mark.parametrize("case", NEW_IDS)
def test_an_id_the_journal_cannot_reserve_is_refused_and_never_handed_out_twice(db, case):
    """Another connection holds the write lock past the wait while A needs its first block of ids:
    A's call is refused with the journal's reason; once the lock is gone neither engine hands out
    an id the other did, and the journal holds each under its own id."""
    kwargs, take, refusal = NEW_IDS[case]
    e = {n: Engine(**kwargs, db_path=db) for n in "AB"}
    holder = hold_write_lock(db)
    try:
        with pytest.raises(RuntimeError, match="^order error: " + re.escape(refusal) + "$"):
            take(e["A"])
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    ids = [take(e[n]) for n in "ABABAB"]
    assert len(set(ids)) == 6
    if case == "stop-loss":
        release(e, "A", "B")
        assert sorted(restored_stops(db)) == sorted(ids)
    else:
        assert rows(db, "SELECT COUNT(DISTINCT order_id), COUNT(*) FROM order_events WHERE status = 'submitted'") == [
            (6, 6)]


@pytest.fixture
def journal_faults():
    """Sets what writes of the journal's own files do from now on (testkit.sqlite_write_faults); lets
    them through again at the end."""
    yield lambda code: testkit.sqlite_write_faults("journal" if code else None, code or "full")
    testkit.sqlite_write_faults(None)


DISK_ERRORS = {"full": "database or disk is full", "io": "disk I/O error"}


@pytest.mark.parametrize("code", DISK_ERRORS)
@pytest.mark.parametrize("case", NEW_IDS)
def test_an_id_block_the_journal_could_not_keep_is_refused_and_never_handed_out_twice(db, journal_faults,
                                                                                     case, code):
    """The journal's disk fills (or fails) while A needs its first block of ids: the reservation's
    commit fails, A's call is refused with the journal's reason and nothing is sent or armed; once the
    disk takes writes again neither engine hands out an id the other did, and the journal holds each
    once, under its own id."""
    kwargs, take, refusal = NEW_IDS[case]
    journal_faults(None)  # the engines' files open through the fault layer
    e = {n: Engine(**kwargs, db_path=db) for n in "AB"}
    journal_faults(code)
    try:
        with pytest.raises(RuntimeError, match="^order error: " + re.escape(
                refusal.replace("database is locked", DISK_ERRORS[code])) + "$"):
            take(e["A"])
        assert e["A"].open_orders() == [] and e["A"].pending_contingent_orders() == []
    finally:
        journal_faults(None)
    ids = [take(e[n]) for n in "ABABAB"]
    assert len(set(ids)) == 6
    if case == "stop-loss":
        release(e, "A", "B")
        assert sorted(restored_stops(db)) == sorted(ids)
    else:
        assert rows(db, "SELECT COUNT(DISTINCT order_id), COUNT(*) FROM order_events WHERE status = 'submitted'") == [
            (6, 6)]


def test_a_new_stop_never_replaces_a_row_another_writer_journalled_under_its_id(db):
    """A writer that reserves no ids (an earlier version on the same journal, numbering on after the
    highest id) journals a pending stop under the next id of A's block: A's next add is refused
    and leaves that row as it was; the add after it takes a free id, and a restart restores both."""
    e = {"A": Engine(db_path=db)}
    first = stop_loss(e["A"], 1.0)
    number = int(first.rsplit("_", 1)[1])
    other = f"contingent_{number + 1}"
    copy_row(db, "contingent_orders", "id", first, other, size=7.0)
    with pytest.raises(RuntimeError, match="^order error: stop-loss not added: the journal could not record it: "
                       f"contingent order id {other} is already in the journal \\(another engine's\\)$"):
        stop_loss(e["A"], 2.0)
    third = stop_loss(e["A"], 3.0)
    assert third not in (first, other)
    assert {o.id: o.size for o in e["A"].pending_contingent_orders()} == {first: 1.0, third: 3.0}
    release(e, "A")
    assert restored_stops(db) == {first: (1.0, 0.3), other: (7.0, 0.3), third: (3.0, 0.3)}


def test_threads_adding_stop_losses_while_the_journal_is_locked_never_share_an_id(db):
    """Four threads add stop-losses while another connection holds the write lock a little longer
    than the wait: the first from the start (its wait runs out), the second soon after (its wait
    outlives the lock), the third once the first was refused, the fourth after the lock is gone.
    Each add is refused with the journal's reason or gets an id of its own, and the engine and a
    restart hold exactly the stops added, none replaced by another."""
    e = {"A": Engine(db_path=db)}
    results = {}

    def add(size):
        try:
            results[size] = stop_loss(e["A"], size)
        except RuntimeError as exc:
            results[size] = exc

    threads = [threading.Thread(target=add, args=(float(size),)) for size in range(1, 5)]
    holder = hold_write_lock(db)
    started = time.monotonic()
    try:
        for t, at in zip(threads, (0.0, 0.9, LOCK_WAIT + 0.25)):
            time.sleep(max(0.0, started + at - time.monotonic()))
            t.start()
        time.sleep(max(0.0, started + LOCK_WAIT + 0.75 - time.monotonic()))
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    threads[2].join(30 * SLOWDOWN)
    threads[3].start()
    for t in threads:
        t.join(30 * SLOWDOWN)
    added = {stop: (size, 0.3) for size, stop in results.items() if isinstance(stop, str)}
    refused = [str(r) for r in results.values() if not isinstance(r, str)]
    assert len(results) == 4 and len(added) + len(refused) == 4, results
    assert all(r.endswith("not added: the journal could not record it: database is locked") for r in refused)
    assert {o.id: (o.size, o.trigger_price) for o in e["A"].pending_contingent_orders()} == added
    release(e, "A")
    assert restored_stops(db) == added


def copy_row(db, table, key, old, new, **changed):
    """Writes a copy of the row `key = old` of `table` under `key = new`, as a run of the previous
    version writes its rows (it numbers on after the journal's highest id and reserves nothing)."""
    columns = [c for (_, c, *_) in rows(db, f"PRAGMA table_info({table})") if c != "id" or key == "id"]
    values = [f"'{new}'" if c == key else repr(changed[c]) if c in changed else c for c in columns]
    rows(db, f"INSERT INTO {table} ({', '.join(columns)}) SELECT {', '.join(values)} FROM {table} "
             f"WHERE {key} = '{old}' LIMIT 1")


def test_a_downgrade_and_an_upgrade_never_hand_an_id_out_twice(db):
    """A clean release gives the unused ids back; the previous version then numbers on after the
    journal's highest ids (p3, p4, contingent_2); the next run of this version numbers after those,
    and leaves the earlier run's pending stop as it was."""
    e = {"A": Engine(db_path=db)}
    assert [e["A"].submit_order(req("m1", size=s)) for s in (1.0, 2.0)] == ["p1", "p2"]
    assert stop_loss(e["A"]) == "contingent_1"
    release(e, "A")
    copy_row(db, "order_events", "order_id", "p2", "p3")
    copy_row(db, "order_events", "order_id", "p2", "p4")
    copy_row(db, "contingent_orders", "id", "contingent_1", "contingent_2", trigger_price=0.25)
    e["B"] = Engine(db_path=db)
    assert e["B"].submit_order(req("m1", size=3.0)) == "p5"
    assert stop_loss(e["B"], trigger=0.2) == "contingent_3"
    release(e, "B")
    assert rows(db, "SELECT COUNT(DISTINCT order_id), COUNT(*) FROM order_events WHERE status = 'submitted'") == [
        (5, 5)]
    assert restored_stops(db) == {"contingent_1": (1.0, 0.3), "contingent_2": (1.0, 0.25),
                                  "contingent_3": (1.0, 0.2)}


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


# A child process that leaves a resting order on paper and one on the book
# simulator and is killed: their rows stay open in the journal.
RESTING = r"""
import sys
from _quorvel import Engine, OrderRequest, OrderSide, Side
e = Engine(exchange_type="book_sim", db_path=sys.argv[1])
e.add_exchange("paper")
e.update_book("C-mkt", [(0.2, 5.0)], [(0.8, 5.0)])
ids = [e.submit_order(OrderRequest("C-mkt", Side.Yes, OrderSide.Buy, 1.0, price), exchange=venue)
       for venue, price in (("paper", 0.3), ("book_sim", 0.25))]
print(" ".join(ids), flush=True)
sys.stdin.readline()
"""


def kill_with_resting_orders(db):
    child = subprocess.Popen([sys.executable, "-c", RESTING, db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ, QUORVEL_LOG="error"))
    try:
        ids = child.stdout.readline().split()
        assert len(ids) == 2, child.stderr.read()
    finally:
        kill_child(child)
    return ids


def latest_rows(db, ids):
    return {oid: rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id DESC "
                          "LIMIT 1", oid)[0] for oid in ids}


ENDED = "closed: the run that placed it ended without closing it, and its simulated venue's orders ended with it"


def test_a_killed_runs_simulated_orders_are_closed_by_the_next_lone_engine(db):
    """A killed run's paper and book-simulator orders died with its process.
    An engine that opens the journal beside a live engine closes nothing:
    the live engine's resting order stays open in the journal (and so do
    the killed run's, for want of telling whose they are). The next engine
    alone on the journal closes the killed run's orders there, with a reason
    saying so and one INFO line; the one after it finds nothing to close."""
    e = {"A": Engine(db_path=db)}
    live = e["A"].submit_order(req("A-mkt", BUY, 1.0, 0.3))
    dead = kill_with_resting_orders(db)
    e["B"] = Engine(db_path=db)
    assert sorted(e["B"].db_open_order_ids()) == sorted([live] + dead)
    assert e["A"].tick("A-mkt", 0.3) == 1  # A's order still works, and its row follows it
    again = e["A"].submit_order(req("A-mkt", BUY, 1.0, 0.25))
    release(e, "B", "A")  # A's release cancels its own resting order
    assert latest_rows(db, [live, again]) == {live: ("filled", None), again: ("canceled", "engine_shutdown")}
    for run in range(2):
        out = subprocess.run([sys.executable, "-c", "import sys; from _quorvel import Engine; "
                              "print(Engine(db_path=sys.argv[1]).db_open_order_ids())", db],
                             capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, QUORVEL_LOG="info", NO_COLOR="1")).stdout
        lines = [line for line in out.splitlines() if "simulated venues" in line]
        assert out.splitlines()[-1] == "[]"
        if run == 0:
            [line] = lines
            assert " INFO " in line and "count=2" in line and all(oid in line for oid in dead)
        else:
            assert lines == []
        assert latest_rows(db, dead) == {oid: ("canceled", ENDED) for oid in dead}
        assert rows(db, "SELECT COUNT(*) FROM order_events WHERE status_reason = ?", ENDED) == [(2,)]


# Two names for one journal, real/live.db: the first engine's, the second's
# (from the test's folder; "<cwd>" a relative path from the folder named).
# The real folder's name is no UTF-8 (os.fsdecode gives it a lone surrogate).
REAL = os.fsdecode(b"r\xffal")
NAMES = {
    "a link to the file": (f"{REAL}/live.db", "links/other.db"),
    "a link to the file, opened first": ("links/other.db", f"{REAL}/live.db"),
    "a linked folder": (f"{REAL}/live.db", "linked/live.db"),
    "a relative path through a linked folder": (f"{REAL}/live.db", "<linked>live.db"),
}


@pytest.mark.parametrize("names", NAMES.values(), ids=NAMES.keys())
def test_every_name_of_a_journal_is_one_journal(tmp_path, monkeypatch, capfd, names):
    """SQLite opens one file (one -wal beside it) whatever name it is given: so does the
    engines' presence lock. The second engine sees the first (its WARN) and closes none of
    its working orders as an ended run's; one lock file lies beside the journal itself."""
    (tmp_path / REAL).mkdir()
    (tmp_path / "links").mkdir()
    os.symlink(tmp_path / REAL / "live.db", tmp_path / "links" / "other.db")
    os.symlink(tmp_path / REAL, tmp_path / "linked")

    def path(name):
        if name.startswith("<"):
            folder, name = name[1:].split(">")
            monkeypatch.chdir(tmp_path / folder)
            return name
        return str(tmp_path / name)

    e = {"A": Engine(db_path=path(names[0]))}
    working = e["A"].submit_order(req("A-mkt", BUY, 1.0, 0.3))
    capfd.readouterr()
    e["B"] = Engine(db_path=path(names[1]))
    assert "another engine is writing this journal" in capfd.readouterr().out
    db = str(tmp_path / REAL / "live.db")
    assert latest_rows(db, [working]) == {working: ("submitted", None)}
    assert e["A"].tick("A-mkt", 0.3) == 1  # still A's working order
    assert latest_rows(db, [working]) == {working: ("filled", None)}
    locks = sorted(os.path.relpath(os.path.join(d, f), tmp_path) for d, _, files in os.walk(tmp_path)
                   for f in files if f.endswith("-engines"))
    assert locks == [f"{REAL}/live.db-engines"]
    release(e, "B", "A")


def rename_with_its_log(db, to):
    for suffix in ("", "-wal", "-shm"):
        os.rename(db + suffix, to + suffix)
    return to


# What is done to the live journal's names before the second engine opens
# it; the name it opens then.
LIVE_NAMES = {
    "renamed with its -wal and -shm": lambda db: rename_with_its_log(db, db[:-len("journal.db")] + "renamed.db"),
    "its -engines file deleted": lambda db: os.unlink(db + "-engines") or db,
}


@pytest.mark.parametrize("change", LIVE_NAMES.values(), ids=LIVE_NAMES.keys())
def test_a_live_journal_is_seen_whatever_became_of_its_names(db, capfd, change):
    """The second engine finds the first by the journal file itself: it
    warns, and leaves the first one's working order open in the journal."""
    e = {"A": Engine(db_path=db)}
    working = e["A"].submit_order(req("A-mkt", BUY, 1.0, 0.3))
    name = change(db)
    capfd.readouterr()
    e["B"] = Engine(db_path=name)
    out = capfd.readouterr().out
    assert "another engine is writing this journal" in out and name in out
    assert latest_rows(name, [working]) == {working: ("submitted", None)}
    assert e["A"].tick("A-mkt", 0.3) == 1
    assert latest_rows(name, [working]) == {working: ("filled", None)}
    release(e, "B", "A")


ANOTHER_NAME = "is not opened: another live engine writes its file under another name"
# A second name for the live journal's file, beside which SQLite would keep
# another -wal; and how the journal is opened again by the name its log is
# beside once the live engine ended (SQLite does not fold the log of a file
# renamed while open back into it).
OTHER_NAMES = {
    "a hard link": (os.link, lambda db, other: None),
    "a rename that leaves the -wal behind": (os.rename, lambda db, other: os.rename(other, db)),
}


@pytest.mark.parametrize("make, back", OTHER_NAMES.values(), ids=OTHER_NAMES.keys())
def test_a_live_journal_is_not_opened_by_a_name_of_another_log(tmp_path, make, back):
    """An engine refuses a journal file that another live engine writes
    through the -wal of another name, before SQLite makes a log beside that
    name: two logs of one file would lose each other's rows. The live
    engine's ids, orders and fills stay whole."""
    db, other = str(tmp_path / "journal.db"), str(tmp_path / "other.db")
    e = {"A": Engine(db_path=db)}
    first = e["A"].submit_order(req("A-mkt", BUY, 1.0, 0.3))
    make(db, other)
    with pytest.raises(RuntimeError, match=ANOTHER_NAME):
        Engine(db_path=other)
    gc.collect()
    assert not os.path.exists(other + "-wal")
    assert e["A"].submit_order(req("A-mkt", BUY, 2.0, 0.3)) == "p2"
    assert e["A"].tick("A-mkt", 0.3) == 2
    release(e, "A")
    back(db, other)
    after = Engine(db_path=db)
    after.recover_state()
    assert sizes(after) == {("A-mkt", "paper"): 3.0}
    assert latest_rows(db, [first, "p2"]) == {first: ("filled", None), "p2": ("filled", None)}


# Engines in a process of their own, driven a line at a time: "open A <db>",
# "trade A <market>" (a paper buy of 1 at 0.5, filled), "release A". Its
# deletions of a write-ahead log wait the seconds given once done (0: none).
DRIVEN = r"""
import gc, sys
import _quorvel_testkit as testkit
from _quorvel import Engine, OrderRequest, OrderSide, Side
if float(sys.argv[1]):
    testkit.sqlite_pause_after_log_delete(float(sys.argv[1]))
engines = {}
for line in sys.stdin:
    cmd, name, *args = line.split()
    if cmd == "open":
        engines[name] = Engine(db_path=args[0])
    elif cmd == "trade":
        engines[name].submit_order(OrderRequest(args[0], Side.Yes, OrderSide.Buy, 1.0, 0.5))
        assert engines[name].tick(args[0], 0.5) == 1
    elif cmd == "release":
        del engines[name]
        gc.collect()
    print("done", flush=True)
"""


class Driven:
    def __init__(self, pause):
        self.child = subprocess.Popen([sys.executable, "-c", DRIVEN, str(pause)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      env=dict(os.environ, QUORVEL_LOG="error"))

    def send(self, *words):
        self.child.stdin.write(" ".join(words) + "\n")
        self.child.stdin.flush()

    def done(self):
        line = self.child.stdout.readline()
        assert line == "done\n", line + self.child.stderr.read()

    def do(self, *words):
        self.send(*words)
        self.done()


@pytest.fixture
def other_process():
    """Starts a process of driven engines (Driven) with the pause given."""
    made = []
    yield lambda pause=0.0: made.append(Driven(pause)) or made[-1]
    for p in made:
        kill_child(p.child)


def wait_for(condition, seconds=30):
    end = time.monotonic() + seconds * SLOWDOWN
    while not condition():
        assert time.monotonic() < end
        time.sleep(0.001)


LOG_OF_ANOTHER_FILE = "is not opened: a live engine writes another file through the write-ahead log"


@pytest.mark.parametrize("moved, opened", [(("",), "old"), (("", "-wal"), "old"), (("", "-wal"), "new")],
                         ids=["the file alone", "the file and its -wal", "the file and its -wal, at the new name"])
def test_a_name_where_a_live_engines_log_lies_without_its_file_is_not_opened(db, other_process, moved, opened):
    """Another process's engine runs while its journal file is renamed without its -wal and -shm (or
    its -shm): an engine opening the old name is refused before SQLite makes a new file there beside
    the live log and empties it, and so is one opening the new name, where the live log lies without
    its index (SQLite would make a second index of one log). Renamed back once the live engine is
    released, the journal holds every row it wrote."""
    p = other_process()
    p.do("open", "A", db)
    p.do("trade", "A", "m1")
    renamed = db[:-len("journal.db")] + "renamed.db"
    for suffix in moved:
        os.rename(db + suffix, renamed + suffix)
    with pytest.raises(RuntimeError, match=LOG_OF_ANOTHER_FILE):
        Engine(db_path=db if opened == "old" else renamed)
    gc.collect()
    assert not os.path.exists(db)
    assert not os.path.exists(renamed + "-shm")
    p.do("trade", "A", "m2")
    p.do("release", "A")
    for suffix in moved:
        os.rename(renamed + suffix, db + suffix)
    assert recovered(db) == {"m1": 1.0, "m2": 1.0}


LOG_WITHOUT_ITS_FILE = "is not opened: a write-ahead log (-wal) that holds rows lies beside this name without its"


@pytest.mark.parametrize("ended, put_back", [("released", None), ("killed", None), ("killed", "an empty file")],
                         ids=["released", "killed", "killed, an empty file put at the old name"])
def test_an_engine_never_opens_a_name_where_an_ended_engines_log_lies_without_its_file(db, other_process, ended,
                                                                                      put_back):
    """The journal file alone is renamed while another process's engine writes it; that engine then
    ends. Its last rows are in the -wal left under the old name, which SQLite would delete as it made
    a new file there (or took an empty one for a new journal): an engine opening the old name is
    refused, the log kept, and renamed back the journal holds every row."""
    p = other_process()
    p.do("open", "A", db)
    for market in ("m1", "m2", "m3"):
        p.do("trade", "A", market)
    renamed = db[:-len("journal.db")] + "renamed.db"
    os.rename(db, renamed)
    if ended == "released":
        p.do("release", "A")
    else:
        kill_child(p.child)
    log = os.path.getsize(db + "-wal")
    assert log > 0
    if put_back:
        open(db, "w").close()
    with pytest.raises(RuntimeError, match=re.escape(LOG_WITHOUT_ITS_FILE)):
        Engine(db_path=db)
    gc.collect()
    assert os.path.getsize(db + "-wal") == log
    assert os.path.exists(db) == bool(put_back) and (not put_back or os.path.getsize(db) == 0)
    os.replace(renamed, db)
    assert recovered(db) == {"m1": 1.0, "m2": 1.0, "m3": 1.0}


BESIDE_A_LIVE_JOURNAL = "is not opened: it is the write-ahead log (-wal), the index (-shm) or the lock file (-engines)"


@pytest.mark.parametrize("live_here", [True, False], ids=["a live engine of this process", "of another process"])
def test_a_live_journals_log_index_and_lock_file_are_never_opened_as_journals(db, other_process, live_here):
    """An engine built at the -wal, -shm or -engines name of a live journal (a typo, a glob) is refused
    before SQLite opens that file: closing SQLite's descriptor of it would let go of the lock this
    process's live engine holds on the index, and another process's engine would then be refused the
    journal. Nothing is written in them; the journal stays open to engines of other processes."""
    p = other_process()
    if live_here:
        e = {"A": Engine(db_path=db)}
        e["A"].submit_order(req("m1", BUY, 1.0, 0.5))
        assert e["A"].tick("m1", 0.5) == 1
    else:
        p.do("open", "A", db)
        p.do("trade", "A", "m1")
    sizes_before = {s: os.path.getsize(db + s) for s in ("-shm", "-engines")}
    names = [db + suffix for suffix in ("-shm", "-wal", "-engines")]
    if live_here:  # known by the file itself in the live engine's process, whatever its name
        os.link(db + "-engines", db + ".bak")
        names.append(db + ".bak")
    for name in names:
        with pytest.raises(RuntimeError, match=re.escape(BESIDE_A_LIVE_JOURNAL)):
            Engine(db_path=name)
        gc.collect()
        assert not os.path.exists(name + "-wal")
    assert {s: os.path.getsize(db + s) for s in ("-shm", "-engines")} == sizes_before
    other = p if live_here else other_process()
    other.do("open", "B", db)
    other.do("trade", "B", "m2")
    if live_here:
        e["A"].submit_order(req("m3", BUY, 1.0, 0.5))
        assert e["A"].tick("m3", 0.5) == 1
        release(e, "A")  # before this process reads the journal through another SQLite
    else:
        p.do("trade", "A", "m3")
    assert rows(db, "SELECT DISTINCT market_id FROM order_events ORDER BY 1") == [("m1",), ("m2",), ("m3",)]


def pause_a_release(p, db):
    """Drives `p` to open an engine on `db`, trade and release it; returns once the release's close
    deleted the -wal, the pause after that deletion under way (its locks still held)."""
    p.do("open", "A", db)
    p.do("trade", "A", "m1")
    p.send("release", "A")
    wait_for(lambda: not os.path.exists(db + "-wal"))


def test_an_engine_opening_while_the_only_other_is_released_opens(db, other_process):
    """The other process's engine is released: its close deletes the journal's -wal and it holds its
    locks a moment longer (its deletion paused). An engine opened then waits for them to go and
    opens: no refusal as beside a log of another name."""
    p = other_process(pause=0.5 * SLOWDOWN)
    pause_a_release(p, db)
    e = {"B": Engine(db_path=db)}
    p.done()
    e["B"].submit_order(req("m2", BUY, 1.0, 0.5))
    assert e["B"].tick("m2", 0.5) == 1
    release(e, "B")
    assert recovered(db) == {"m1": 1.0, "m2": 1.0}


@pytest.fixture
def release_wait():
    """Sets the bound of an opening engine's wait for an engine being released (10 s after)."""
    yield testkit.release_wait
    testkit.release_wait(10.0)


def test_an_engine_opening_beside_a_release_stopped_midway_is_refused_after_the_bound_while_threads_run(
        db, other_process, release_wait):
    """An engine opening beside a release stopped midway waits for it up to the wait's bound (made
    short here), then is refused as beside an engine writing through another log; the program's
    other threads run all along (the wait lets the interpreter lock go)."""
    pause_a_release(other_process(pause=30 * SLOWDOWN), db)
    bound = 1.0 * SLOWDOWN
    release_wait(bound)
    ticks, done = [], threading.Event()

    def tick():
        while not done.wait(0.01):
            ticks.append(1)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=ANOTHER_NAME):
            Engine(db_path=db)
        waited = time.monotonic() - started
        during = len(ticks)
    finally:
        done.set()
        ticker.join()
    assert bound <= waited < bound + 10 * SLOWDOWN
    assert during >= 0.2 * waited / 0.01, f"{during} ticks of 10 ms in {waited:.2f} s"


OPENER = """
import sys, threading
from _quorvel import Engine
def open_it():
    Engine(db_path=sys.argv[1])
    print("opened", flush=True)
print("opening", flush=True)
try:
    if sys.argv[2] == "main":
        open_it()
    else:
        opener = threading.Thread(target=open_it, daemon=True)
        opener.start()
        opener.join()
except KeyboardInterrupt as exc:
    print("interrupted", exc.__context__ is None, flush=True)
"""


@pytest.mark.parametrize("thread", ["main", "another"], ids=["on the main thread", "on another thread"])
def test_ctrl_c_ends_a_wait_for_an_engine_being_released(db, other_process, thread):
    """The other process's release stops right after its close deleted the -wal (its deletion paused,
    as a process stopped there holds its locks): an engine opening meanwhile waits for it, and Ctrl-C
    ends that wait at once with KeyboardInterrupt alone, not after the wait's bound. On another
    thread the main one runs meanwhile, and its KeyboardInterrupt comes at once too."""
    pause_a_release(other_process(pause=120 * SLOWDOWN), db)
    child = subprocess.Popen([sys.executable, "-c", OPENER, db, thread], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ, QUORVEL_LOG="off"))
    try:
        assert child.stdout.readline() == "opening\n", child.stderr.read()
        time.sleep(0.5 * SLOWDOWN)
        assert child.poll() is None, child.stdout.read()
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60 * SLOWDOWN)
        delay = time.monotonic() - sent
    finally:
        kill_child(child)
    assert out == "interrupted True\n", err
    assert delay < min(2.0 * SLOWDOWN, 5.0), f"Ctrl-C answered after {delay:.2f} s"


def test_a_refusal_after_a_release_comes_at_once(db, other_process):
    """Engines A and B of another process on one journal; A is released, and its descriptor of the
    journal file is kept (B's connection holds SQLite's locks on the file). A's locks all go with
    its release, the byte it held while releasing too: an engine opening the file by a hard link,
    which B writes through the log of another name, is refused at once, not after the bound of the
    wait for an engine being released."""
    p = other_process()
    p.do("open", "A", db)
    p.do("open", "B", db)
    p.do("trade", "B", "m1")
    p.do("release", "A")
    other = db[:-len("journal.db")] + "other.db"
    os.link(db, other)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=ANOTHER_NAME):
        Engine(db_path=other)
    refused_after = time.monotonic() - started
    assert refused_after < min(2.0 * SLOWDOWN, 5.0), f"refused after {refused_after:.2f} s"


# B's journal: A's own, or one named as A's -engines file would be (opened
# before A, which then takes that file as its -engines).
B_JOURNALS = {"one journal": "", "B's journal named as A's -engines file": "-engines"}


@pytest.mark.parametrize("b_suffix", B_JOURNALS.values(), ids=B_JOURNALS.keys())
def test_an_engine_keeps_its_locks_when_another_of_its_process_is_released(db, other_process, b_suffix):
    """Engines A and B of another process on one journal (or B on a journal named as A's -engines
    file); A is released. Its descriptor of B's journal file stays open while B's connection holds
    SQLite's locks (closing any descriptor of a file lets go of every lock the process holds on it):
    an engine of this process opened and released then is not the journal's last, leaves the -wal in
    place, and B's later rows are read."""
    journal = db + b_suffix
    p = other_process()
    opens = [("A", db), ("B", journal)]
    for name, path in opens if not b_suffix else reversed(opens):
        p.do("open", name, path)
    p.do("trade", "B", "m1")
    p.do("release", "A")
    e = {"C": Engine(db_path=journal)}
    release(e, "C")
    assert os.path.exists(journal + "-wal")
    p.do("trade", "B", "m2")
    assert rows(journal, "SELECT DISTINCT market_id FROM order_events ORDER BY 1") == [("m1",), ("m2",)]


def test_a_journal_file_of_two_names_is_said_at_open(db, capfd):
    """A journal whose file has another name (a hard link) is opened, with a
    WARN naming the count, and another engine on the same name is no other log."""
    e = {"A": Engine(db_path=db)}
    release(e, "A")
    os.link(db, db + ".bak")
    capfd.readouterr()
    e["B"] = Engine(db_path=db)
    out = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)
    [line] = [line for line in out.splitlines() if "more than one name" in line]
    assert " WARN " in line and "names=2" in line and db in line
    e["C"] = Engine(db_path=db)
    assert "another engine is writing this journal" in capfd.readouterr().out


STARVED_PRESENCE = """
import fcntl, os, struct, sys
from _quorvel import Engine
db = sys.argv[1]
for free in range(10):
    with descriptors_left(free):
        e = Engine(db_path=db)
    fd = os.open(db + "-engines", os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held = False
    except BlockingIOError:
        held = True
    os.close(fd)
    # The lock on the journal file itself, its presence byte at 2**62.
    file = os.open(db, os.O_RDONLY) if os.path.exists(db) else None
    probe = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 1 << 62, 1, 0)
    held = held and file is not None and struct.unpack(
        "hhqqi4x", fcntl.fcntl(file, fcntl.F_OFD_GETLK, probe))[0] != fcntl.F_UNLCK
    print("engine", free, e.has_persistence(), held, flush=True)
    del e
    # Closed once the engine's connection is: a descriptor of the journal
    # closed lets go of every SQLite lock the process holds on it.
    if file is not None:
        os.close(file)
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
def scaled(servers):
    """The loopback servers, with the venues' waits scaled down."""
    testkit.time_scale(0.1 * SLOWDOWN)
    yield servers
    testkit.time_scale(1.0)


@pytest.fixture
def scaled_venues(scaled):
    return {n: Venue(n, scaled) for n in ("kalshi", "alpaca")}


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


@pytest.mark.parametrize("name", ["kalshi", "alpaca", "coinbase", "hyperliquid"])
def test_a_recovery_holds_the_fill_another_engine_journalled_though_its_poll_saw_it_first(db, scaled, name):
    """Both engines track A's buy of 3; the venue fills 1, which A's poll journals and B's poll
    then finds in the journal and drops. B's next recovery rebuilds what the journal holds (that
    fill included), B books 2 of its own, and after both are released a third engine holds 3."""
    v = Venue(name, scaled)
    market = v.order.market_id

    def buy(size):
        return req(market, BUY, size, v.order.price, v.order.side, token_id=v.order.token_id)

    e = {"A": v.engine(db)}
    vid = e["A"].submit_order(buy(3.0))
    e["B"] = v.engine(db)
    e["B"].recover_state()
    v.fill(vid, 1.0)
    e["A"].poll_fills()
    e["B"].poll_fills()
    e["B"].recover_state()
    assert sizes(e["B"]) == {(market, name): 1.0}
    v.fill(e["B"].submit_order(buy(2.0)), 2.0)
    e["B"].poll_fills()
    release(e, "A", "B")
    third = v.engine(db)
    third.recover_state()
    third.poll_fills()
    assert sizes(third) == {(market, name): 3.0}


@pytest.mark.parametrize("first, own", [(3, 0), (1, 2)])
def test_an_order_whose_fill_another_engine_journalled_first_closes_and_keeps_its_stop(db, scaled, capfd, first, own):
    """A and B share a journal and a Kalshi account; B buys 3 with a stop on them. A's poll journals
    the first fill (into A's book too); B's poll finds it in the journal (and journals a later one
    itself): B's order closes filled, B holds the 3 and its stop sells them, with no second row of
    a fill, and B's release finds nothing open."""
    v = Venue("kalshi", scaled)
    market = v.order.market_id
    e = {"A": v.engine(db), "B": v.engine(db)}
    vid = e["B"].submit_order(req(market, BUY, 3.0, 0.5))
    e["B"].add_stop_loss(market, Side.Yes, SELL, 3.0, 0.4)
    v.fill(vid, first)
    e["A"].poll_fills()
    if own:
        v.fill(vid, own)
    assert e["B"].poll_fills() == (2 if own else 1)
    assert e["B"].open_orders() == []
    assert sizes(e["B"]) == {(market, "kalshi"): 3.0}
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(2 if own else 1,)]
    assert vid not in e["B"].db_open_order_ids()
    assert e["B"].check_contingent_triggers(market, 0.3) == 1
    sells = [o["count"] for o in v.server.orders.values() if o["action"] == "sell"]
    assert sells == [3]
    exit_id = next(oid for oid, o in v.server.orders.items() if o["action"] == "sell")
    v.fill(exit_id, 3)
    e["B"].poll_fills()
    capfd.readouterr()
    release(e, "A", "B")
    assert "may still be live" not in "".join(capfd.readouterr())


@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
@pytest.mark.parametrize("entry", ["order", "bracket", "bracket cancelled after 4", "bracket filled 4 then 6"])
@pytest.mark.parametrize("b_then", ["polls", "polls and is released"])
def test_an_order_whose_fill_another_engine_journalled_before_its_recovery_closes_and_arms_its_bracket(
        db, scaled, name, entry, b_then):
    """A places a resting buy of 10 (alone, or as a bracket's entry) and the venue fills it (or 4 of
    it, the rest then cancelled by A; or 4 of it, then the other 6 after A's recovery counted the 4);
    B (the same journal and account) polls and journals each fill (and is released: its snapshot
    holds them); A then runs recover_state() and polls. A's order closes filled, journalled so,
    with A holding what it bought; the bracket's stop-loss arms: a check below it sends one exit
    of that."""
    v = Venue(name, scaled)
    market, price = v.order.market_id, v.order.price
    bought = 4.0 if entry == "bracket cancelled after 4" else 10.0
    parts = [4.0, 6.0] if entry == "bracket filled 4 then 6" else [bought]
    e = {"A": v.engine(db), "B": v.engine(db)}
    if entry.startswith("bracket"):
        vid, _, _ = e["A"].submit_bracket(v.order, price * 0.8, price * 1.2)
    else:
        vid = e["A"].submit_order(v.order)
    for i, part in enumerate(parts):
        if i:
            e["A"].recover_state()
        v.fill(vid, part)
        assert e["B"].poll_fills() == 1
    if bought < 10.0:
        e["A"].cancel_order(vid)
    if b_then == "polls and is released":
        release(e, "B")
    e["A"].recover_state()
    e["A"].poll_fills()
    assert e["A"].open_orders() == []
    assert sizes(e["A"]) == {(market, name): bought}
    assert vid not in e["A"].db_open_order_ids()
    assert rows(db, "SELECT filled_size FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1", vid) == [
        (bought,)]
    assert rows(db, "SELECT COUNT(*) FROM fills") == [(len(parts),)]
    if entry.startswith("bracket"):
        assert e["A"].check_contingent_triggers(market, price * 0.7) == 1
        assert [(o.order_side, o.size) for o in e["A"].open_orders()] == [(SELL, bought)]


def stop_ids(engine):
    return sorted(o.id for o in engine.pending_contingent_orders())


@pytest.mark.parametrize("name", ["kalshi", "alpaca", "polymarket"])
def test_a_stop_both_engines_took_back_fires_once_and_a_cancelled_one_never(db, scaled, name):
    """B buys 10 and arms two stops of 10; A takes both back with recover_state. B cancels the upper
    one (True): A's check at its price sends nothing and drops it. A crossing of the lower one
    checked on both sends one exit of 10, A's: B finds the stop's row fired, drops its copy and
    sends nothing, and B's cancel of it answers False."""
    v = Venue(name, scaled)
    market, price, side = v.order.market_id, v.order.price, getattr(Side, v.side)
    e = {"B": v.engine(db)}
    v.fill(e["B"].submit_order(v.order), 10.0)
    assert e["B"].poll_fills() == 1
    low = e["B"].add_stop_loss(market, side, SELL, 10.0, price * 0.8)
    high = e["B"].add_stop_loss(market, side, SELL, 10.0, price * 0.9)
    e["A"] = v.engine(db)
    e["A"].recover_state()
    assert stop_ids(e["A"]) == sorted([low, high])
    assert e["B"].cancel_contingent(high) is True
    assert e["A"].check_contingent_triggers(market, price * 0.85) == 0
    assert stop_ids(e["A"]) == [low] and len(v.server.orders) == 1
    assert e["A"].check_contingent_triggers(market, price * 0.7) == 1
    assert e["B"].check_contingent_triggers(market, price * 0.7) == 0
    assert e["B"].cancel_contingent(low) is False
    assert stop_ids(e["A"]) == stop_ids(e["B"]) == []
    assert len(v.server.orders) == 2  # the buy and one exit
    assert rows(db, "SELECT id, status FROM contingent_orders ORDER BY id") == [(low, "fired"), (high, "canceled")]


def test_a_bracket_both_engines_took_back_fires_one_leg(db, scaled):
    """B's bracket bought 10 on Kalshi; A takes its legs back. A's stop-loss fires and the venue
    holds its exit's answer; meanwhile B's check at the take-profit's price sends nothing (the
    stop-loss's row is fired), and once A's exit is answered B drops the take-profit, which A
    journalled as cancelled by its partner's firing. B still lists the stop-loss until its cancel
    of it (False) drops it. One exit, of 10."""
    v = Venue("kalshi", scaled)
    market, price = v.order.market_id, v.order.price
    e = {"B": v.engine(db)}
    entry, sl, tp = e["B"].submit_bracket(v.order, price * 0.8, price * 1.2)
    v.fill(entry, 10.0)
    assert e["B"].poll_fills() == 1
    e["A"] = v.engine(db)
    e["A"].recover_state()
    assert stop_ids(e["A"]) == sorted([sl, tp])
    script, arrived, release = hold_first_post(v.server._handle)
    scaled.script(KALSHI + "/portfolio/orders", script)
    out = {}
    check = threading.Thread(target=lambda: out.__setitem__("A", e["A"].check_contingent_triggers(market, price * 0.7)))
    check.start()
    try:
        assert arrived.wait(10 * SLOWDOWN)
        assert e["B"].check_contingent_triggers(market, price * 1.3) == 0
    finally:
        release.set()
        check.join(10 * SLOWDOWN)
    assert out == {"A": 1}
    assert e["B"].check_contingent_triggers(market, price * 1.3) == 0
    assert stop_ids(e["A"]) == [] and stop_ids(e["B"]) == [sl]
    assert e["B"].cancel_contingent(sl) is False and stop_ids(e["B"]) == []
    assert [o["count"] for o in v.server.orders.values() if o["action"] == "sell"] == [10]
    assert rows(db, "SELECT id, status FROM contingent_orders ORDER BY id") == [(sl, "fired"), (tp, "partner_fired")]


# Where each venue takes a placement, and the server's handler of it.
ORDER_POSTS = {"kalshi": (KALSHI + "/portfolio/orders", "_handle"), "alpaca": ("/v2/orders", "_handle"),
               "hyperliquid": ("/exchange", "_exchange"), "coinbase": ("/api/v3/brokerage/orders", "_handle")}


def sell_sizes(v, skip=()):
    """The sizes of the sells the venue received, but those of the orders in `skip`."""
    got = [(oid, o) for oid, o in v.server.orders.items() if oid not in skip]
    if v.name == "kalshi":
        return [float(o["count"]) for _, o in got if o["action"] == "sell"]
    if v.name == "hyperliquid":
        return [o["sz"] for _, o in got if not o["b"]]
    return [float(o["qty"] if v.name == "alpaca" else o["size"]) for _, o in got if o["side"].lower() == "sell"]


@pytest.mark.parametrize("name", ["kalshi", "alpaca", "hyperliquid", "coinbase"])
def test_legs_taken_back_without_their_entry_sell_what_the_entry_bought(db, scaled, name):
    """B is built before A places a bracket; while the venue holds the entry's answer, B's
    recover_state() takes back the legs (journalled before the entry was sent) but not the entry.
    The entry fills 10, which A's poll journals and B's poll passes over: B's own book holds
    nothing. B's check past the stop-loss sells the 10 the account holds, once (it never ends the
    stop as "nothing held"); A's check then sends nothing."""
    v = Venue(name, scaled)
    market, price = v.order.market_id, v.order.price
    path, handler = ORDER_POSTS[name]
    script, arrived, answer = hold_first_post(getattr(v.server, handler))
    scaled.script(path, script)
    e = {"A": v.engine(db), "B": v.engine(db)}
    out = {}
    placing = threading.Thread(target=lambda: out.update(ids=e["A"].submit_bracket(v.order, price * 0.8,
                                                                                    price * 1.2)))
    placing.start()
    try:
        assert arrived.wait(10 * SLOWDOWN)
        e["B"].recover_state()
    finally:
        answer.set()
        placing.join(10 * SLOWDOWN)
    entry, sl, tp = out["ids"]
    assert stop_ids(e["B"]) == sorted([sl, tp]) and e["B"].open_orders() == []
    v.fill(entry, 10.0)
    assert e["A"].poll_fills() == 1
    e["B"].poll_fills()
    assert sizes(e["B"]) == {}
    assert e["B"].check_contingent_triggers(market, price * 0.7) == 1
    assert e["A"].check_contingent_triggers(market, price * 0.7) == 0
    assert sell_sizes(v) == [10.0]
    assert rows(db, "SELECT id, status FROM contingent_orders ORDER BY id") == [(sl, "fired"), (tp, "partner_fired")]


@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
@pytest.mark.parametrize("a_then, exits", [("buys 10", [10.0]), ("buys 10 and is released", [10.0]),
                                           ("sells 5", [5.0]), ("sells 10", [])])
def test_a_stop_taken_back_sells_what_the_account_holds_whatever_the_other_engine_traded(db, scaled, name,
                                                                                        a_then, exits):
    """A adds a stop-loss of 10, holding nothing (or 10 it bought); B takes it back with
    recover_state(). A then buys 10 (or sells 5 or 10 of its 10) with an order B does not track:
    A's poll journals the fill, B's passes it over, so B's book lacks it. B's check past the stop
    sells what the account holds (10, 5), never ending the stop as nothing held nor selling 10 of
    5, also once A is gone; where the account holds nothing, B sends nothing and leaves the stop
    to A, whose check ends it (B then drops its copy)."""
    v = Venue(name, scaled)
    market, price, side = v.order.market_id, v.order.price, getattr(Side, v.side)
    e = {"A": v.engine(db)}
    if a_then.startswith("sells"):
        v.fill(e["A"].submit_order(req(market, BUY, 10.0, price, side)), 10.0)
        assert e["A"].poll_fills() == 1
    stop = e["A"].add_stop_loss(market, side, SELL, 10.0, price * 0.8)
    e["B"] = v.engine(db)
    e["B"].recover_state()
    assert stop_ids(e["B"]) == [stop]
    size = float(a_then.split()[1])
    vid = e["A"].submit_order(req(market, BUY if a_then.startswith("buys") else SELL, size, price, side))
    v.fill(vid, size)
    assert e["A"].poll_fills() == 1
    e["B"].poll_fills()
    if a_then.endswith("released"):
        release(e, "A")
    before = list(v.server.orders)
    assert e["B"].check_contingent_triggers(market, price * 0.7) == len(exits)
    if "A" in e:
        assert e["A"].check_contingent_triggers(market, price * 0.7) == 0
        assert stop_ids(e["A"]) == []
    assert e["B"].check_contingent_triggers(market, price * 0.7) == 0
    assert stop_ids(e["B"]) == []
    assert sell_sizes(v, skip=before) == exits
    assert rows(db, "SELECT status FROM contingent_orders") == [("fired" if exits else "ended",)]


# What happens to the holding A took from the venue before A's stop is
# crossed, and the exits A then sends: B sells part or all of it with its
# own order (B journals the fill, A's poll passes it over, so A's book still
# holds 10), or B's poll journals late a buy of 3 that the venue's 10
# already counted (a row of another writer, listed to A no more).
AFTER_THE_SYNC = {"nothing": [10.0], "B sells 4": [6.0], "B sells 10": [], "a counted buy journalled late": [10.0]}


@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
@pytest.mark.parametrize("then", AFTER_THE_SYNC)
def test_a_stop_on_a_holding_only_a_sync_took_fires_while_another_engine_is_live(db, scaled, capfd, name, then):
    """The venue lists 10 held that no journalled fill shows (bought on the venue's site): A takes them
    with sync_positions() and adds a stop-loss of up to 20 while B is live on the journal, and B
    snapshots its own positions, which lack them. A's check past the stop sells what the account
    holds, once: the 10, or the 6 B left, never more (not the 13 the journal's rows add up to when a
    fill the venue's 10 counted is journalled after the sync). Where B sold all of it, A sends
    nothing and ends nothing: the stop stays pending with one WARN."""
    v = Venue(name, scaled)
    market, price, side = v.order.market_id, v.order.price, getattr(Side, v.side)
    e = {"A": v.engine(db), "B": v.engine(db)}
    venue_holds(name, v.server, market, 10.0)
    assert e["A"].sync_positions() == 1
    stop = e["A"].add_stop_loss(market, side, SELL, 20.0, price * 0.8)
    if then.startswith("B sells"):
        size = float(then.split()[2])
        v.fill(e["B"].submit_order(req(market, SELL, size, price, side)), size)
        assert e["B"].poll_fills() == 1
        e["A"].poll_fills()
    elif then != "nothing":
        rows(db, "INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp,"
                 " exchange, inserted_at) VALUES ('late', 'o', ?, ?, 'buy', ?, 3.0, 1.0, ?, 1.0)",
             market, v.side.lower(), price, name)
    # A complete batch of B's positions, newer than A's sync, without A's holding.
    e["B"].process_fill(Fill("b1", "o-b1", "B-mkt", Side.Yes, BUY, 0.5, 1.0, exchange="paper"))
    e["B"].snapshot_positions()
    if then == "nothing":
        assert rows(db, "SELECT market_id, complete FROM position_snapshots") == [("B-mkt", 1)]
    assert sizes(e["A"]) == {(market, name): 10.0}
    capfd.readouterr()
    before = list(v.server.orders)
    exits = AFTER_THE_SYNC[then]
    assert [e["A"].check_contingent_triggers(market, price * 0.7) for _ in range(2)] == [len(exits), 0]
    assert sell_sizes(v, skip=before) == exits
    warned = [line for line in capfd.readouterr().out.splitlines() if "contingent order left pending" in line]
    if exits:
        assert stop_ids(e["A"]) == [] and warned == []
        assert rows(db, "SELECT status FROM contingent_orders") == [("fired",)]
    else:
        assert stop_ids(e["A"]) == [stop]
        assert len(warned) == 1 and "WARN" in warned[0] and stop in warned[0]


# How B comes to hold 10 that A's book lacks, journalling no fill after A
# opened the journal: B bought them before, or B's sync took them after.
@pytest.mark.parametrize("lock_file", ["kept", "deleted"], ids=["its -engines file kept", "its -engines file deleted"])
@pytest.mark.parametrize("how", ["B bought them before A opened", "B's sync took them after"])
def test_a_stop_is_sized_from_the_journal_while_another_engine_is_live_though_it_journalled_no_fill(db, scaled,
                                                                                                  how, lock_file):
    """B is live on the journal (its lock) but journals no fill after A opens it without a recovery,
    so A's book lacks the 10 the journal shows B holds. A's stop-loss of 10 past its price sells
    the 10, rather than end as nothing held; also where the -engines file was deleted before A
    opened (A finds B by the journal file itself)."""
    v = Venue("kalshi", scaled)
    market, price, side = v.order.market_id, v.order.price, getattr(Side, v.side)
    e = {"B": v.engine(db)}
    if lock_file == "deleted":
        os.unlink(db + "-engines")
    if how.startswith("B bought"):
        v.fill(e["B"].submit_order(req(market, BUY, 10.0, price, side)), 10.0)
        assert e["B"].poll_fills() == 1
    e["A"] = v.engine(db)
    if how.startswith("B's sync"):
        venue_holds("kalshi", v.server, market, 10.0)
        assert e["B"].sync_positions() == 1
    assert sizes(e["A"]) == {}
    e["A"].add_stop_loss(market, side, SELL, 10.0, price * 0.8)
    before = list(v.server.orders)
    assert e["A"].check_contingent_triggers(market, price * 0.7) == 1
    assert sell_sizes(v, skip=before) == [10.0]
    assert rows(db, "SELECT status FROM contingent_orders") == [("fired",)]


@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
def test_a_sync_journals_a_holding_only_where_it_changes_what_the_journal_shows(db, scaled, name):
    """The engine's own buy of 4 is journalled; the venue also lists 10 of another market that no
    journalled fill shows. Syncs journal only what differs from the journal's figure: the 10, once,
    however often the unchanged venue is synced; then the 7 the venue changed it to, and a 0 once
    the venue lists it no more. The 4 the journalled fills show is never written."""
    v = Venue(name, scaled)
    market, price, side = v.order.market_id, v.order.price, getattr(Side, v.side)
    other = {"kalshi": "MKT-2", "alpaca": "MSFT"}[name]
    e = v.engine(db)
    v.fill(e.submit_order(req(market, BUY, 4.0, price, side)), 4.0)
    assert e.poll_fills() == 1

    def venue_lists(held):
        listing = []
        for m, size in held.items():
            venue_holds(name, v.server, m, size)
            listing += v.server.positions
        v.server.positions = listing

    def synced():
        return rows(db, "SELECT market_id, size FROM position_syncs ORDER BY id")

    venue_lists({market: 4.0, other: 10.0})
    for _ in range(3):
        assert e.sync_positions() == 2
        assert synced() == [(other, 10.0)]
    venue_lists({market: 4.0, other: 7.0})
    for _ in range(2):
        assert e.sync_positions() == 2
        assert synced() == [(other, 10.0), (other, 7.0)]
    venue_lists({market: 4.0})
    for _ in range(2):
        assert e.sync_positions() == 1
        assert synced() == [(other, 10.0), (other, 7.0), (other, 0.0)]
    assert sizes(e) == {(market, name): 4.0}
