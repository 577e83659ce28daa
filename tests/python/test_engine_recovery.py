"""State recovery from the journal: `recover_state` and `db_open_order_ids`.

A first engine trades on a journal file; a second engine on the same file
recovers. The journal is also shaped by hand (fills with chosen timestamps
through `process_fill`, snapshot rows written with Python's sqlite3) to pin
the boundary between the snapshot batch and the replayed fills; rows
written by hand record no fill row, as those of an earlier version, so
their fills are replayed by timestamp (test_crash_recovery.py covers the
batches the engine writes, replayed by journal row). Recovery
must count every journalled fill once: a second call, or a call on the
engine that did the trading, changes nothing, and a venue reporting a
journalled fill again is skipped.
"""

import gc
import math
import re
import sqlite3

import pytest

from _quorvel import Engine, Fill, OrderRequest, OrderStatus, Side, TimeInForce
from helpers import BUY, SELL, trade, rows as sql

pytestmark = pytest.mark.usefixtures("release_engines")


def book(engine):
    """Open positions by (market, side): size, average entry, realized P&L."""
    return {(p.market_id, p.side): (p.size, p.avg_entry_price, p.realized_pnl) for p in engine.positions()}


def sizes(engine):
    return {k: v[0] for k, v in book(engine).items()}


def same_book(got, want):
    assert got.keys() == want.keys()
    for k in want:
        assert got[k] == pytest.approx(want[k], abs=1e-12), k


def fill(fill_id, market, size, timestamp, order_side=BUY, price=0.5, side=Side.Yes):
    return Fill(fill_id, "o-" + fill_id, market, side, order_side, price, size, timestamp=timestamp)


def test_a_new_engine_recovers_what_the_first_one_held(db):
    first = Engine(db_path=db, paper_fee_rate=0.001)
    trade(first, "m1", BUY, 10.0, 0.4)
    trade(first, "m1", SELL, 4.0, 0.6)
    trade(first, "m2", BUY, 5.0, 0.3, Side.No)
    assert first.snapshot_positions() == 2
    # After the batch: a batch position grows, one closes, a new one opens.
    trade(first, "m1", BUY, 2.0, 0.5)
    trade(first, "m2", SELL, 5.0, 0.35, Side.No)
    trade(first, "m3", BUY, 1.0, 0.7)
    expected = book(first)
    after_batch = [f.fill_id for f in first.recent_fills()[3:]]

    second = Engine(db_path=db)
    assert second.recover_state() == 2 == second.status().active_positions
    same_book(book(second), expected)
    assert second.status().total_realized_pnl == pytest.approx(first.status().total_realized_pnl, abs=1e-12)
    assert [f.fill_id for f in second.recent_fills()] == after_batch

    # Idempotent, on the recovering engine and on the engine that traded.
    for engine in (second, first):
        engine.recover_state()
        same_book(book(engine), expected)
    assert len(second.recent_fills()) == 3 and len(first.recent_fills()) == 6

    # Journalled fills reported again are skipped, from before the batch too.
    earlier = first.recent_fills()[0]
    for f in (earlier, second.recent_fills()[0]):
        second.process_fill(Fill(f.fill_id, f.order_id, f.market_id, f.side, f.order_side, f.price, f.size))
    same_book(book(second), expected)


@pytest.mark.parametrize("steps", [(0.0, -3600.0), (0.0, -3600.0, -1800.0), None],
                         ids=["back", "back_then_on", "one_stamp"])
def test_recovery_takes_the_snapshot_written_last_whatever_the_clock_said(db, clock_shift, steps):
    """The machine's clock steps between snapshots: each batch after the
    first is stamped by the clock as it then stood: an hour back, then on
    by half that; or every batch bears one stamp (a clock that stood
    still). Recovery restores the batch written last, and only it, and
    replays no fill: every fill is in it."""
    first = Engine(db_path=db)
    for n, wall in enumerate(steps or (0.0, 0.0)):
        clock_shift(wall=wall)
        trade(first, "m1", BUY, 1.0 + n, 0.4 + n / 10)
        first.snapshot_positions()
    expected = book(first)
    del first
    gc.collect()
    if steps is None:
        sql(db, "UPDATE position_snapshots SET snapshot_batch = (SELECT MIN(snapshot_batch) FROM position_snapshots)")
    batches = sql(db, "SELECT DISTINCT snapshot_batch FROM position_snapshots ORDER BY id")
    assert len(batches) == (len(steps) + 1 if steps else 1)  # and the shutdown's
    second = Engine(db_path=db)
    assert second.recover_state() == 1
    same_book(book(second), expected)
    assert second.recent_fills() == []


def test_a_db_path_in_missing_folders_starts_an_empty_journal_there(tmp_path, db):
    """Missing folders on the journal's path are made without a word, so a path that
    misses the journal of the earlier run recovers nothing from it."""
    first = Engine(db_path=db)
    trade(first, "m1", BUY, 10.0, 0.4)
    del first
    misspelt = tmp_path / "jounral" / "runs" / "journal.db"
    engine = Engine(db_path=str(misspelt))
    assert engine.has_persistence() and misspelt.is_file()
    assert engine.recover_state() == 0 and engine.positions() == []


# Runs on one journal, each ended by its engine's shutdown (and snapshot):
# steps "recover" (recover_state), "snapshot", a trade (market, order side,
# size, price), or between runs "previous version" (the batches so far
# stripped of their completeness, as that version wrote them). Then how many
# fills the last recovery replays after the batch it starts from.
A, B, C = ("M", BUY, 2.0, 0.4), ("N", BUY, 1.0, 0.5), ("P", BUY, 1.5, 0.3)
RUN_CHAINS = {
    "a run without recovery after one": ([["recover", A], [B]], 1),
    "runs without recovery, the first on a new journal": ([[A], [B, "snapshot"], [("M", SELL, 1.0, 0.6)]], 2),
    "a recovering run between others": ([[A], ["recover", B], [C]], 1),
    "recovery after trading": ([[A], [B, "snapshot", "recover", ("N", BUY, 0.5, 0.6)]], 0),
    "a batch of the previous version": ([[A], "previous version", [B]], 1),
}


@pytest.mark.parametrize("runs, replayed", RUN_CHAINS.values(), ids=RUN_CHAINS.keys())
def test_recovery_holds_every_journalled_fill_whatever_earlier_runs_did(db, runs, replayed):
    """A run that never took the journal's earlier state back snapshots only
    its own fills: recovery starts from the newest batch of a run that held
    them all, and replays everything after it."""
    reference = Engine(paper_fee_rate=0.001)  # every trade, no journal
    for run in runs:
        if run == "previous version":
            sql(db, "UPDATE position_snapshots SET complete = NULL")
            continue
        engine = Engine(db_path=db, paper_fee_rate=0.001)
        for step in run:
            if step == "recover":
                engine.recover_state()
            elif step == "snapshot":
                engine.snapshot_positions()
            else:
                trade(engine, *step)
                trade(reference, *step)
        del engine
        gc.collect()
    last = Engine(db_path=db)
    last.recover_state()
    same_book(book(last), book(reference))
    assert len(last.recent_fills()) == replayed


@pytest.mark.parametrize("buy_stamp, held, realized", [(90.0, 5.0, 0.5), (110.0, 10.0, 0.0), (0.0, 10.0, 0.0)],
                         ids=["buy stamped before the sell", "after it", "unstamped"])
def test_a_replayed_sell_beyond_the_position_waits_for_a_buy_stamped_before_it(db, buy_stamp, held, realized):
    """The journal holds a sell of 5 at 0.6 stamped 100 while nothing is held, then a buy of 10 at
    0.5 (every fill replayed): a buy stamped before the sell at its venue (its row journalled
    late) is what the sell sold from, at the sell's price; a buy stamped after it, or without a
    stamp, leaves the sell beyond what was held, as the run that booked them found it."""
    e = Engine(db_path=db)
    e.process_fill(fill("s", "m1", 5.0, 100.0, SELL, price=0.6))
    e.process_fill(fill("b", "m1", 10.0, buy_stamp))
    del e
    gc.collect()
    sql(db, "DELETE FROM position_snapshots")
    again = Engine(db_path=db)
    again.recover_state()
    same_book(book(again), {("m1", Side.Yes): (held, 0.5, realized)})


def test_a_recovery_within_the_run_books_a_refused_fill_where_the_run_booked_it(db):
    """After a complete snapshot, the journal refuses the row of a buy between journalled fills: the
    run's own recovery rebuilds the position from the snapshot, books the buy again where the run
    booked it (the same size, average entry and P&L as before) and writes its row; the run's
    snapshots count as complete again, so a new engine holds the same book."""
    e = Engine(db_path=db)
    e.process_fill(fill("a", "m1", 2.0, 100.0, price=0.4))
    assert e.snapshot_positions() == 1
    sql(db, "CREATE TRIGGER refuse BEFORE INSERT ON fills BEGIN SELECT RAISE(ABORT, 'refused'); END")
    e.process_fill(fill("b", "m1", 10.0, 101.0, price=0.5))
    sql(db, "DROP TRIGGER refuse")
    e.process_fill(fill("c", "m1", 5.0, 102.0, SELL, price=0.6))
    e.process_fill(fill("d", "m1", 1.0, 103.0, price=0.7))
    expected = book(e)
    e.recover_state()
    same_book(book(e), expected)
    assert sql(db, "SELECT fill_id FROM fills ORDER BY rowid") == [("a",), ("c",), ("d",), ("b",)]
    del e
    gc.collect()
    again = Engine(db_path=db)
    again.recover_state()
    same_book(book(again), expected)


# After a snapshot of a buy of 10 at 0.4 on m1, fills as the run booked them (the refused
# rows marked), and the book the run then holds.
REFUSED_ROWS = {
    "after a fill replayed": ([("x", "m1", 10.0, BUY, 0.6), ("u", "m1", 9.0, SELL, 0.6, "refused")],
                              {("m1", Side.Yes): (11.0, 0.5, 0.9)}),
    "on a market not rebuilt": ([("u", "m2", 3.0, BUY, 0.5, "refused")],
                                {("m1", Side.Yes): (10.0, 0.4, 0.0), ("m2", Side.Yes): (3.0, 0.5, 0.0)}),
    "on a market rebuilt from nothing": ([("u", "m2", 3.0, BUY, 0.5, "refused"), ("x", "m2", 1.0, BUY, 0.7)],
                                         {("m1", Side.Yes): (10.0, 0.4, 0.0), ("m2", Side.Yes): (4.0, 0.55, 0.0)}),
}


@pytest.mark.parametrize("fills, expected", REFUSED_ROWS.values(), ids=REFUSED_ROWS.keys())
def test_a_recovery_within_the_run_keeps_each_refused_fill_as_the_run_booked_it(db, fills, expected):
    """A refused fill whose predecessor in the run was journalled after the snapshot is booked
    again right after it in the replay (so the sell at 0.6 sells from an entry of 0.5, not 0.4);
    one on a market the recovery leaves alone is not booked again, and one on a market it
    rebuilds from nothing is. The rows are written then, so a new engine holds the same book."""
    e = Engine(db_path=db)
    e.process_fill(fill("a", "m1", 10.0, 100.0, price=0.4))
    assert e.snapshot_positions() == 1
    for k, (fill_id, market, size, order_side, price, *refused) in enumerate(fills):
        if refused:
            sql(db, "CREATE TRIGGER refuse BEFORE INSERT ON fills BEGIN SELECT RAISE(ABORT, 'refused'); END")
        e.process_fill(fill(fill_id, market, size, 101.0 + k, order_side, price))
        if refused:
            sql(db, "DROP TRIGGER refuse")
    same_book(book(e), expected)
    e.recover_state()
    same_book(book(e), expected)
    del e
    gc.collect()
    again = Engine(db_path=db)
    again.recover_state()
    same_book(book(again), expected)


def test_a_sell_waiting_for_a_buy_waits_once_whatever_recoveries_replay_it(db):
    """A snapshot holds a buy of 1; a sell of 5 at 0.6 stamped 100 comes after it. Each in-run
    recovery replays the sell, whose 4 beyond the position wait for a buy stamped before it:
    after two they wait once, so the buy of 10 stamped 90 reported next sells them once."""
    e = Engine(db_path=db)
    e.process_fill(fill("a", "m1", 1.0, 50.0))
    assert e.snapshot_positions() == 1
    e.process_fill(fill("s", "m1", 5.0, 100.0, SELL, price=0.6))
    for _ in range(2):
        e.recover_state()
    e.process_fill(fill("b", "m1", 10.0, 90.0))
    same_book(book(e), {("m1", Side.Yes): (6.0, 0.5, 0.5)})


def test_batch_boundary_and_positions_outside_the_batch(db):
    T = 1_000_000.0
    writer = Engine(db_path=db)
    for f in (fill("before", "m1", 5.0, T - 1), fill("at", "m1", 1.0, T), fill("after", "m2", 2.0, T + 1)):
        writer.process_fill(f)
    rows = [(T - 10, "m3", "yes", 7.0, 0.5), (T, "m1", "yes", 10.0, 0.4), (T, "m4", "no", 3.0, 0.2)]
    for batch, market, side, size, avg in rows:
        sql(db, "INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price,"
                " realized_pnl, unrealized_pnl, exchange) VALUES (?, ?, ?, ?, ?, 0, 0, 'paper')",
            batch, market, side, size, avg)

    engine = Engine(db_path=db)
    engine.process_fill(fill("local", "m9", 1.0, 0.0))  # held before recovery, not in the batch

    assert engine.recover_state() == 4
    recovered = sizes(engine)
    # The older batch (m3) is ignored; the fill stamped T is replayed, T - 1 is not.
    assert recovered == {("m1", Side.Yes): 11.0, ("m4", Side.No): 3.0, ("m2", Side.Yes): 2.0, ("m9", Side.Yes): 1.0}
    assert book(engine)[("m1", Side.Yes)][1] == pytest.approx((10 * 0.4 + 0.5) / 11)
    assert [f.fill_id for f in engine.recent_fills()] == ["local", "at", "after"]

    # The pre-batch fill is in the seen set: reporting it again changes nothing.
    engine.process_fill(fill("before", "m1", 5.0, T - 1))
    assert sizes(engine)[("m1", Side.Yes)] == 11.0
    assert engine.recover_state() == 4
    assert sizes(engine) == recovered


@pytest.mark.parametrize("snapshots", ["none", "unreadable"])
def test_without_a_usable_batch_every_fill_is_replayed(db, snapshots):
    writer = Engine(db_path=db)
    writer.process_fill(fill("a", "m1", 2.0, 5.0))
    writer.process_fill(fill("b", "m1", 3.0, 6.0))
    engine = Engine(db_path=db)
    if snapshots == "unreadable":
        # A table missing is a journal that cannot be read: said, nothing taken back.
        sql(db, "DROP TABLE position_snapshots")
        with pytest.raises(RuntimeError, match="^recover_state: cannot read the journal .*: no such table: "
                                               "position_snapshots; nothing was taken back from it$"):
            engine.recover_state()
        assert sizes(engine) == {}
        return
    assert engine.recover_state() == 1
    assert sizes(engine) == {("m1", Side.Yes): 5.0}


def test_without_a_journal_nothing_is_read():
    engine = Engine()
    assert engine.recover_state() == 0 and engine.db_open_order_ids() == []
    trade(engine, "m1", BUY, 1.0, 0.5)
    assert engine.recover_state() == 1 and len(engine.recent_fills()) == 1


def test_db_open_order_ids_follow_the_last_journalled_status(db):
    engine = Engine(db_path=db, paper_partial_fill_ratio=0.5)
    partial = trade(engine, "m1", BUY, 10.0, 0.5)             # submitted, partially_filled
    filled = engine.submit_order(OrderRequest("m2", Side.Yes, BUY, 4.0, 0.5, time_in_force=TimeInForce.FOK))
    engine.tick("m2", 0.5)                                     # submitted, filled
    resting = engine.submit_order(OrderRequest("m3", Side.Yes, SELL, 5.0, 0.9))
    canceled = engine.submit_order(OrderRequest("m3", Side.Yes, BUY, 5.0, 0.2))
    engine.cancel(canceled)
    assert {o.id: o.status for o in engine.open_orders()} == {
        partial: OrderStatus.PartiallyFilled, resting: OrderStatus.Submitted}
    assert filled not in {o.id for o in engine.open_orders()}

    assert sorted(engine.db_open_order_ids()) == sorted([partial, resting])
    # Another engine reads the same journal; nothing is restored into its order table.
    other = Engine(db_path=db)
    assert sorted(other.db_open_order_ids()) == sorted([partial, resting])
    assert other.open_orders() == []


@pytest.mark.parametrize("column", ["price", "size", "fee", "multiplier"])
def test_a_journalled_fill_the_book_refuses_is_refused_everywhere(db, column):
    first = Engine(db_path=db)
    first.process_fill(fill("good", "m1", 2.0, 10.0))
    first.process_fill(fill("bad", "m1", 1.0, 11.0))
    del first
    # A non-finite number stored by some other writer of the journal; no
    # snapshot, so every journalled fill is replayed.
    sql(db, f"UPDATE fills SET {column} = 9e999 WHERE fill_id = 'bad'")
    sql(db, "DELETE FROM position_snapshots")
    engine = Engine(db_path=db)
    engine.recover_state()
    assert [f.fill_id for f in engine.recent_fills()] == ["good"]
    assert sizes(engine) == {("m1", Side.Yes): 2.0}
    # Not marked seen: the genuine fill reported again is applied.
    engine.process_fill(fill("bad", "m1", 1.0, 12.0))
    assert sizes(engine) == {("m1", Side.Yes): 3.0}



def test_journalled_fills_whose_fees_add_up_past_the_float_limit(db, capfd):
    first = Engine(db_path=db)
    for fill_id, size in (("a", 2.0), ("b", 1.0), ("c", 4.0)):
        first.process_fill(fill(fill_id, "m1", size, 10.0))
    del first
    # Each fee finite, as another writer stored them; their sum is not.
    sql(db, "UPDATE fills SET fee = 1e308 WHERE fill_id IN ('a', 'b')")
    sql(db, "DELETE FROM position_snapshots")
    capfd.readouterr()
    engine = Engine(db_path=db)
    for _ in range(2):  # a second recovery refuses it again
        assert engine.recover_state() == 1
        assert book(engine) == {("m1", Side.Yes): (6.0, 0.5, -1e308)}
        status = engine.status()
        assert (status.total_realized_pnl, status.active_positions) == (-1e308, 1)
    assert [f.fill_id for f in engine.recent_fills()] == ["a", "c"]
    out = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)
    assert " ERROR _quorvel::positions: skipping journalled fill that would take the P&L past the float limit" \
           " fill_id=b" in out


@pytest.mark.parametrize("rows, kept", [
    # finite realized (or unrealized) P&L whose sum is not: the second row is refused
    ({"a": "realized_pnl = -1e308", "b": "realized_pnl = -1e308"}, ["a"]),
    ({"a": "unrealized_pnl = 1e308", "b": "unrealized_pnl = 1e308"}, ["a"]),
    # a notional (size x price) past the limit
    ({"a": "size = 1e300, avg_entry_price = 1e10"}, ["b"]),
])
def test_snapshot_rows_that_add_up_past_the_float_limit_are_skipped(db, rows, kept, capfd):
    Engine(db_path=db)  # creates the tables
    for market in ("a", "b"):
        sql(db, "INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price,"
                " realized_pnl, unrealized_pnl, exchange, multiplier) VALUES (5, ?, 'yes', 2, 0.5, 0, 0, 'paper', 1)",
            market)
    for market, change in rows.items():
        sql(db, f"UPDATE position_snapshots SET {change} WHERE market_id = ?", market)
    capfd.readouterr()
    engine = Engine(db_path=db)
    assert engine.recover_state() == len(kept)
    assert sorted(m for m, _ in book(engine)) == kept
    status = engine.status()
    assert all(map(math.isfinite, (status.total_realized_pnl, status.total_unrealized_pnl)))
    out = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)
    assert "skipping snapshot row that would take the totals past the float limit" in out


@pytest.mark.parametrize("column", ["size", "avg_entry_price", "realized_pnl", "unrealized_pnl", "multiplier"])
def test_a_snapshot_row_with_a_non_finite_number_is_skipped(db, column, capfd):
    # The latest batch, written by some other writer of the journal: two
    # rows, one of them with an infinity in `column`.
    Engine(db_path=db)  # creates the tables
    for market in ("good", "bad"):
        sql(db, "INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price,"
                " realized_pnl, unrealized_pnl, exchange, multiplier) VALUES (5, ?, 'yes', 2, 0.5, 0, 0, 'paper', 1)",
            market)
    sql(db, f"UPDATE position_snapshots SET {column} = 9e999 WHERE market_id = 'bad'")
    capfd.readouterr()
    engine = Engine(db_path=db)
    assert engine.recover_state() == 1
    assert book(engine) == {("good", Side.Yes): (2.0, 0.5, 0.0)}
    status = engine.status()
    assert (status.total_realized_pnl, status.total_unrealized_pnl) == (0.0, 0.0)
    out = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)  # colours are on unless NO_COLOR is set
    assert " ERROR _quorvel::positions: skipping snapshot row with non-finite numeric field market_id=bad side=Yes" in out


# ---- a journal that cannot be read ----------------------------------------------------------------


def killed_run_copy(live, copy):
    """The journal `live` as a killed run leaves it (its engine still running:
    no shutdown rows), copied whole through SQLite's backup into `copy`."""
    src, dst = sqlite3.connect(live), sqlite3.connect(copy)
    try:
        src.backup(dst)
        dst.execute("PRAGMA journal_mode=DELETE")  # the copy is its main file alone
    finally:
        src.close()
        dst.close()


def overwrite_page(path, query, *args):
    """Overwrites the page of the journal whose number `query` selects with
    bytes that are no b-tree page."""
    con = sqlite3.connect(path)
    try:
        [(page_size,)] = con.execute("PRAGMA page_size").fetchall()
        [(page,)] = con.execute(query, args).fetchall()
    finally:
        con.close()
    with open(path, "r+b") as f:
        f.seek((page - 1) * page_size)
        f.write(b"\xff" * page_size)


def damage_table(path, table, kind="table"):
    """Overwrites the root page of `table`'s b-tree (its only page here)
    (an index's with kind="index")."""
    overwrite_page(path, "SELECT rootpage FROM sqlite_master WHERE type = ? AND name = ?", kind, table)


def paper_run(servers, live):
    """Holds 20 with a stop-loss on the paper venue, a snapshot taken."""
    e = Engine(db_path=live, paper_fee_rate=0.0)
    trade(e, "m1", BUY, 20.0, 0.5)
    e.add_stop_loss("m1", Side.Yes, SELL, 20.0, 0.35)
    assert e.snapshot_positions() == 1
    return e, {}


def alpaca_run(servers, live):
    """An order resting at a network venue."""
    from servers.alpaca import AlpacaVenue

    kwargs = AlpacaVenue(servers).engine_kwargs()
    e = Engine(**kwargs, db_path=live)
    e.submit_order(OrderRequest("AAPL", Side.Yes, BUY, 3.0, 0.5))
    return e, kwargs


@pytest.mark.parametrize("run, table, said_by", [
    # Tables the paper engine's build does not read: its recovery says it.
    (paper_run, "fills", "recover_state"),
    (paper_run, "position_snapshots", "recover_state"),
    (paper_run, "contingent_orders", "recover_state"),
    # The tables of the venue's orders, which the build reads: the build says it.
    (alpaca_run, "order_events", "Engine"),
    (alpaca_run, "open_order_events", "Engine"),
], ids=lambda v: getattr(v, "__name__", v))
def test_a_journal_with_a_damaged_table_is_said_and_nothing_is_taken_back(servers, tmp_path, run, table, said_by):
    live, copy = str(tmp_path / "live.db"), str(tmp_path / "copy.db")
    first, kwargs = run(servers, live)
    killed_run_copy(live, copy)
    damage_table(copy, table)
    asked = len(servers.requests)
    # The engine's build or its recovery, whichever reads the table first,
    # names the file and SQLite's reason; nothing is taken back.
    engine = None
    with pytest.raises(RuntimeError, match=r"^" + said_by + ": cannot read the journal "
                                           + re.escape(copy) + ": database disk image is malformed; "
                                           "nothing was taken back from it$"):
        engine = Engine(**kwargs, db_path=copy)
        engine.recover_state()
    if engine is not None:
        assert (engine.positions(), engine.pending_contingent_orders(), engine.open_orders()) == ([], [], [])
        assert not engine.has_persistence() or engine.status().active_positions == 0
    assert len(servers.requests) == asked  # no venue was asked
    del first


@pytest.mark.parametrize("table, version, refused", [
    # A journal of this layout that lost a table (dropped at a kill): refused as a missing column is.
    ("fills", 1, True),
    ("contingent_orders", 1, True),
    # A journal of an earlier layout, which had no such table: it is created.
    ("contingent_orders", 0, False),
])
def test_a_journal_missing_a_table_is_refused_unless_its_layout_predates_it(tmp_path, table, version, refused):
    """A run holds 3, one snapshot taken after its first buy, and is killed; a table of its
    journal is then dropped. Created empty, a dropped fills table would be taken back as
    whole (holding 1)."""
    live, copy = str(tmp_path / "live.db"), str(tmp_path / "copy.db")
    first = Engine(db_path=live, paper_fee_rate=0.0)
    trade(first, "m1", BUY, 1.0, 0.5)
    assert first.snapshot_positions() == 1
    trade(first, "m1", BUY, 2.0, 0.5)
    killed_run_copy(live, copy)
    sql(copy, f"DROP TABLE {table}")
    sql(copy, f"PRAGMA user_version = {version}")
    if refused:
        with pytest.raises(RuntimeError, match=r"^Engine: cannot read the journal " + re.escape(copy)
                                               + f": no such table: {table}; nothing was taken back from it$"):
            Engine(db_path=copy)
        # Nothing was created or written in the file.
        assert sql(copy, "SELECT name FROM sqlite_master WHERE name = ?", table) == []
    else:
        engine = Engine(db_path=copy)
        assert engine.recover_state() == 1
        assert sizes(engine) == {("m1", Side.Yes): 3.0}
        assert sql(copy, "SELECT COUNT(*) FROM " + table) == [(0,)]
    del first


OPEN_ORDER_TRIGGERS = ["open_order_events_delete", "open_order_events_insert", "open_order_events_update"]


@pytest.mark.parametrize("dropped, correction", [
    ("open_order_events_insert", "DELETE FROM order_events WHERE status_reason = 'by hand'"),
    ("open_order_events_delete", "DELETE FROM order_events WHERE status_reason = 'by hand'"),
    ("open_order_events_update", "UPDATE order_events SET status = 'accepted' WHERE status_reason = 'by hand'"),
])
def test_a_trigger_the_journal_lost_is_made_again_and_every_open_order_taken_back(servers, tmp_path, capfd,
                                                                                   dropped, correction):
    """An Alpaca run's journal loses one of the triggers that keep its table of open orders
    (another program dropped it). Meanwhile the run places an order, and another program
    takes back a row it had written by mistake, closing the run's first order: both orders
    work at the venue. The next engine makes the trigger again, derives the open orders again
    and takes both back; an open of the journal whole then writes nothing."""
    live, copy = str(tmp_path / "live.db"), str(tmp_path / "copy.db")
    first, kwargs = alpaca_run(servers, live)
    [resting] = [o.id for o in first.open_orders()]
    sql(live, "INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size,"
              " remaining_size, order_type, time_in_force, status, status_reason, exchange, created_at, recorded_at)"
              " SELECT order_id, market_id, side, order_side, price, size, filled_size, remaining_size, order_type,"
              " time_in_force, 'canceled', 'by hand', exchange, created_at, recorded_at FROM order_events"
              " WHERE order_id = ? ORDER BY id DESC LIMIT 1", resting)
    assert sql(live, "SELECT order_id FROM open_order_events") == []
    sql(live, f"DROP TRIGGER {dropped}")
    placed = first.submit_order(OrderRequest("MSFT", Side.Yes, BUY, 2.0, 0.5))
    sql(live, correction)
    killed_run_copy(live, copy)
    capfd.readouterr()

    engine = Engine(**kwargs, db_path=copy)
    said = capfd.readouterr().out
    engine.recover_state()
    assert sorted(o.id for o in engine.open_orders()) == sorted([resting, placed])
    assert sql(copy, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name") == [
        (t,) for t in OPEN_ORDER_TRIGGERS]
    assert "journal had lost a trigger of its open orders" in said
    # Whole, the journal is opened without a write: beside another program's write lock too.
    blocker = sqlite3.connect(copy, isolation_level=None)
    blocker.execute("BEGIN IMMEDIATE")
    try:
        again = Engine(**kwargs, db_path=copy)
        assert "journal had lost" not in capfd.readouterr().out
        assert sorted(again.db_open_order_ids()) == sorted([resting, placed])
    finally:
        blocker.execute("ROLLBACK")
        blocker.close()
    del first, engine, again


def test_a_journal_that_lost_a_trigger_and_cannot_derive_its_open_orders_is_refused(servers, tmp_path):
    """A killed paper run's journal lost a trigger of its open orders, and its order rows are
    damaged: the open orders cannot be derived again, so building the engine refuses the
    journal as it refuses one missing a table, and writes nothing into it."""
    live, copy = str(tmp_path / "live.db"), str(tmp_path / "copy.db")
    first, _ = paper_run(servers, live)
    killed_run_copy(live, copy)
    sql(copy, "DROP TRIGGER open_order_events_update")
    damage_table(copy, "order_events")
    with pytest.raises(RuntimeError, match=r"^Engine: cannot read the journal " + re.escape(copy)
                                           + ": database disk image is malformed; nothing was taken back from it$"):
        Engine(db_path=copy)
    assert sql(copy, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name") == [
        (t,) for t in OPEN_ORDER_TRIGGERS if t != "open_order_events_update"]
    del first


def damage_last_leaf(path, table):
    """Overwrites the last leaf page of `table`'s b-tree: a read of its first
    rows still goes through, a read of all of them meets the damage."""
    overwrite_page(path, "SELECT MAX(pageno) FROM dbstat WHERE name = ? AND pagetype = 'leaf'", table)


def contents(path, leave_out):
    """Every row of every table of the journal but `leave_out`."""
    con = sqlite3.connect(path)
    try:
        tables = [t for (t,) in con.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")
                  if t != leave_out]
        return {t: sorted(con.execute(f'SELECT * FROM "{t}"').fetchall(), key=repr) for t in tables}
    finally:
        con.close()


@pytest.mark.parametrize("refused_by", ["Engine", "recover_state", "a later recover_state"])
def test_an_engine_never_acts_on_a_journal_it_refused(servers, tmp_path, clock_shift, refused_by):
    """A copy of a live Alpaca journal holds the live program's order of unknown outcome
    (its row written before the placement) and a fills table damaged past its first page.
    The engine built on it reads the journal whole before it takes that order back, so it
    refuses it at once; built before the damage, its recovery refuses it (or a later one,
    after a first recovery took the live program's resting order back too). Either way
    neither its polls nor its release ask the venue about the live program's orders or
    cancel them, and its release writes nothing into the file; an order the engine placed
    itself after the refusal is cancelled by its own request."""
    live, copy = str(tmp_path / "live.db"), str(tmp_path / "copy.db")
    first, kwargs = alpaca_run(servers, live)
    # Fills enough for several pages (another writer's).
    sql(live, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
              " INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp, exchange,"
              " inserted_at) SELECT printf('fill-%060d', i), 'o', 'AAPL', 'long', 'buy', 0.5, 1.0, i, 'alpaca', i"
              " FROM n")
    killed_run_copy(live, copy)
    sql(copy, "INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size,"
              " remaining_size, order_type, time_in_force, status, status_reason, exchange, created_at, recorded_at)"
              " VALUES ('live-client-1', 'AAPL', 'long', 'buy', 0.5, 3.0, 0.0, 3.0, 'limit', 'gtc', 'new',"
              " 'placement outcome unknown', 'alpaca', strftime('%s', 'now'), strftime('%s', 'now'))")
    asked = len(servers.requests)
    error = (r"^{}: cannot read the journal " + re.escape(copy) + ": database disk image is malformed; "
             "nothing was taken back from it$").format(refused_by.split()[-1])
    live_ids = ["live-client-1"]
    if refused_by == "Engine":
        damage_last_leaf(copy, "fills")
        before = contents(copy, "fills")
        with pytest.raises(RuntimeError, match=error):
            Engine(**kwargs, db_path=copy)
    else:
        engine = Engine(**kwargs, db_path=copy)
        assert [o.id for o in engine.open_orders()] == live_ids
        if refused_by == "a later recover_state":
            engine.recover_state()
            live_ids += [o.id for o in first.open_orders()]
            assert sorted(o.id for o in engine.open_orders()) == sorted(live_ids)
            asked = len(servers.requests)
        damage_last_leaf(copy, "fills")
        # A write from another connection, so that the engine reads the file afresh.
        sql(copy, "CREATE TABLE later (x)")
        with pytest.raises(RuntimeError, match=error):
            engine.recover_state()
        assert servers.requests[asked:] == []
        clock_shift(mono=3600.0)  # long past the time after which a poll asks about it
        engine.poll_fills()
        assert not [r for r in servers.requests[asked:] if any(i in repr(r) for i in live_ids)]
        # Another market than the other writer's fills, which a first recovery books.
        own = engine.submit_order(OrderRequest("MSFT", Side.Long, BUY, 1.0, 0.5))
        before = contents(copy, "fills")
        asked = len(servers.requests)
        del engine
    gc.collect()
    sent = [(r["method"], r["path"]) for r in servers.requests[asked:]]
    assert sent == ([] if refused_by == "Engine" else [("DELETE", "/v2/orders/" + own)])
    assert contents(copy, "fills") == before
    del first


@pytest.mark.parametrize("recovered", [False, True], ids=["before recovery", "after recovery"])
@pytest.mark.parametrize("table", ["order_events", "open_order_events", "fill_read_marks"])
def test_a_venue_added_on_a_journal_it_cannot_read_is_not_added(servers, tmp_path, table, recovered):
    """A paper engine on a killed Alpaca run's journal adds Alpaca: the journal's
    table of that venue's orders (or its read mark) cannot be read, so the call
    says so and registers nothing; a retry meets the same, no venue is asked."""
    live, whole, copy = (str(tmp_path / name) for name in ("live.db", "whole.db", "copy.db"))
    first, kwargs = alpaca_run(servers, live)
    killed_run_copy(live, whole)
    killed_run_copy(live, copy)
    kwargs = dict(kwargs)
    exchange_type = kwargs.pop("exchange_type")

    # Undamaged, the venue added takes its resting order back after recovery.
    undamaged = Engine(db_path=whole)
    if recovered:
        undamaged.recover_state()
    assert undamaged.add_exchange(exchange_type, **kwargs) == "alpaca"
    assert len(undamaged.open_orders()) == (1 if recovered else 0)
    del undamaged

    damage_table(copy, table)
    engine = Engine(db_path=copy)
    if recovered and table == "open_order_events":
        # The recovery reads the open orders too (the exits of fired stops among them): it says so.
        with pytest.raises(RuntimeError, match=r"^recover_state: cannot read the journal " + re.escape(copy)
                                               + ": database disk image is malformed; nothing was taken back from it$"):
            engine.recover_state()
    elif recovered:
        engine.recover_state()
    asked = len(servers.requests)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^add_exchange: cannot read the journal " + re.escape(copy)
                                               + ": database disk image is malformed; nothing was taken back from it$"):
            engine.add_exchange(exchange_type, **kwargs)
    assert engine.exchange_names() == ["paper"] and engine.open_orders() == []
    assert len(servers.requests) == asked
    del engine, first


def test_a_refused_fill_the_journal_cannot_look_up_fails_the_recovery(db):
    """A run's fill row is refused; another engine writes that fill's row and
    snapshots a batch that counts it. When the journal cannot say whether it
    holds the fill (its fill-id index damaged), the run's recovery fails with
    nothing taken back rather than book the fill again on top of the batch."""
    e = Engine(db_path=db)
    e.process_fill(fill("a", "m1", 2.0, 100.0, price=0.4))
    assert e.snapshot_positions() == 1
    sql(db, "CREATE TRIGGER refuse BEFORE INSERT ON fills BEGIN SELECT RAISE(ABORT, 'refused'); END")
    b = fill("b", "m1", 10.0, 101.0, price=0.5)
    e.process_fill(b)
    sql(db, "DROP TRIGGER refuse")
    expected = book(e)
    other = Engine(db_path=db)
    other.recover_state()
    other.process_fill(b)  # its read-back of the fill
    assert other.snapshot_positions() == 1
    del other
    gc.collect()
    con = sqlite3.connect(db)
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    damage_table(db, "sqlite_autoindex_fills_1", kind="index")
    # A write from another connection, so that the engine reads the file afresh.
    sql(db, "CREATE TABLE later (x)")
    with pytest.raises(RuntimeError, match=r"^recover_state: cannot read the journal " + re.escape(db)
                                           + ": database disk image is malformed; nothing was taken back from it$"):
        e.recover_state()
    same_book(book(e), expected)
