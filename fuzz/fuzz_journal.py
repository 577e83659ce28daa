"""Journal reading and recovery from journals that another writer (or a bad
disk) has damaged.

Each case lets an engine trade on a fresh journal file (orders, ticks, fills
with chosen timestamps, position snapshots, runs), then damages the file
with Python's sqlite3: values of the wrong type or out of range in any
column (NULL, text in number columns, infinities, blobs, invalid UTF-8,
huge texts, unknown enum texts), rows duplicated or deleted, tables rebuilt
without their constraints, dropped or missing a column, and now and then
the file's bytes themselves. A second engine then opens the file, recovers
and trades on. Recovery and the journal readers never fail the call and
never crash: recover_state returns the open-position count, every number
the engine reports afterwards is finite, and a second recovery and further
trading still work. The damage picks its rows with the case's generator,
so a seed repeats its cases exactly.
"""

import gc
import math
import os
import shutil
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _quorvel as q  # noqa: E402
import fuzzlib  # noqa: E402
from fuzzlib import Failure, finite  # noqa: E402

TABLES = ["fills", "position_snapshots", "order_events", "feed_ticks", "strategy_runs", "risk_events"]
BAD_VALUES = [None, "", "yes", "no", "long", "buy", "sell", "garbage", "submitted", "partially_filled", "filled",
              "canceled", -1, 0, 1, 2**63 - 1, -2**63, 1e308, -1e308, 9e999, -9e999, -0.0, 5e-324, 0.5, 1.7e9,
              b"\x00\xff", "x" * 100_000, "\u00e9\U0001f642", "1e999", "NaN"]
INVALID_UTF8 = "CAST(x'ff80c0' AS TEXT)"


def trade(engine, rng):
    market = rng.choice(["m0", "m1", "m2"])
    side = rng.choice([q.Side.Yes, q.Side.No])
    order_side = q.OrderSide.Buy if rng.random() < 0.65 else q.OrderSide.Sell
    price = round(rng.uniform(0.05, 0.95), 2)
    r = rng.random()
    if r < 0.6:
        try:
            engine.submit_order(q.OrderRequest(market, side, order_side, rng.choice([0.5, 1.0, 3.0]), price))
        except ValueError:
            return
        engine.tick(market, price)
    elif r < 0.8:
        ts = rng.choice([1.0, 1e6, 1.7e9, 1.7e9 + rng.random()])
        engine.process_fill(q.Fill("f%d" % rng.randrange(10**9), "o%d" % rng.randrange(9), market, side, order_side,
                                   price, rng.choice([0.5, 2.0]), timestamp=ts))
    elif r < 0.9:
        engine.snapshot_positions()
    elif r < 0.95:
        engine.start_run("run-%d" % rng.randrange(5))
    else:
        engine.end_run()


def columns(con, table):
    return [r[1] for r in con.execute('PRAGMA table_info("%s")' % table)]


def some_rows(con, table, rng, n):
    """Up to n rowids of the table, chosen by the case's generator (not by
    SQLite's random(), so that a seed repeats its case exactly)."""
    rowids = [r[0] for r in con.execute('SELECT rowid FROM "%s" ORDER BY rowid' % table)]
    return ",".join(str(r) for r in rng.sample(rowids, min(n, len(rowids))))


def damage(path, rng):
    """Damages the journal; returns whether the damage may leave it
    unreadable as a whole (a table or column gone, the file's bytes
    changed), not only rows that cannot be interpreted."""
    structural = False
    con = sqlite3.connect(path, isolation_level=None)
    try:
        for _ in range(rng.randrange(1, 8)):
            table = rng.choice(TABLES)
            cols = columns(con, table)
            if not cols:
                continue
            r = rng.random()
            try:
                if r < 0.5:
                    col = rng.choice(cols)
                    rows = some_rows(con, table, rng, 2)
                    if rng.random() < 0.1:
                        con.execute('UPDATE "%s" SET "%s" = %s WHERE rowid IN (%s)' % (table, col, INVALID_UTF8, rows))
                    else:
                        con.execute('UPDATE "%s" SET "%s" = ? WHERE rowid IN (%s)' % (table, col, rows),
                                    (rng.choice(BAD_VALUES),))
                elif r < 0.6:
                    # Rebuilt without constraints, so NULLs fit anywhere.
                    con.execute('CREATE TABLE loose AS SELECT * FROM "%s"' % table)
                    con.execute('DROP TABLE "%s"' % table)
                    con.execute('ALTER TABLE loose RENAME TO "%s"' % table)
                elif r < 0.7:
                    for rowid in some_rows(con, table, rng, 3).split(","):
                        if rowid:
                            con.execute('INSERT OR IGNORE INTO "%s" SELECT * FROM "%s" WHERE rowid = %s'
                                        % (table, table, rowid))
                elif r < 0.8:
                    con.execute('DELETE FROM "%s" WHERE rowid IN (%s)' % (table, some_rows(con, table, rng, 3)))
                elif r < 0.85:
                    con.execute('ALTER TABLE "%s" DROP COLUMN "%s"' % (table, rng.choice(cols)))
                    structural = True
                elif r < 0.9:
                    con.execute('DROP TABLE "%s"' % table)
                    structural = True
                elif table == "position_snapshots":
                    vals = [rng.choice(BAD_VALUES) for _ in range(5)]
                    con.execute("INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price,"
                                " realized_pnl, unrealized_pnl, exchange) VALUES ((SELECT MAX(snapshot_batch) FROM"
                                " position_snapshots), 'm9', ?, ?, ?, ?, ?, 'paper')", vals)
            except sqlite3.DatabaseError:
                pass  # a constraint or a missing column: that damage is not possible here
    finally:
        con.close()
    if rng.random() < 0.05:
        structural = True
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            if rng.random() < 0.5:
                f.truncate(rng.randrange(size + 1))
            else:
                for _ in range(rng.randrange(1, 20)):
                    f.seek(rng.randrange(size))
                    f.write(bytes([rng.randrange(256)]))
    return structural


def check_engine(engine, label, strict=False):
    for p in engine.positions():
        if not finite(p.size, p.avg_entry_price, p.realized_pnl, p.unrealized_pnl, p.multiplier):
            raise Failure("%s: position with a non-finite number: %r" % (label, p))
    for f in engine.recent_fills():
        if not finite(f.price, f.size, f.fee):
            raise Failure("%s: fill with a non-finite number: %r" % (label, f))
    s = engine.status()
    # Totals are sums: recovery refuses the rows and fills that would take
    # them past the float limit, but trading on positions restored with
    # numbers near it (finite, so accepted) may still add up past it.
    huge = not strict and any(abs(x) > 1e150 for p in engine.positions()
                              for x in (p.size, p.realized_pnl, p.unrealized_pnl))
    if not huge and not finite(s.total_realized_pnl, s.total_unrealized_pnl):
        raise Failure("%s: status with a non-finite number: %r" % (label, s))
    return s


def recover(engine, label, strict=False):
    n = fuzzlib.bounded_call(engine.recover_state)
    s = check_engine(engine, label, strict)
    if not isinstance(n, int) or n != s.active_positions:
        raise Failure("%s: recover_state returned %r, %d positions open" % (label, n, s.active_positions))
    ids = engine.db_open_order_ids()
    if not all(isinstance(i, str) for i in ids):
        raise Failure("%s: db_open_order_ids gave %r" % (label, ids))


def unreadable(error, call, path, structural):
    """Passes the failure of `call` when it says the journal at `path`
    cannot be read and the damage may have made it so; raises Failure
    otherwise."""
    text = str(error)
    said = text.startswith("%s: cannot read the journal %s: " % (call, path))
    if not (said and structural and text.endswith("; nothing was taken back from it" if call == "recover_state"
                                                  else "")):
        raise Failure("%s failed on a journal%s: %s" % (call, " it can read" if not structural else "", text))


def case(rng, index):
    folder = tempfile.mkdtemp(prefix="quorvel-journal-fuzz-")
    try:
        path = os.path.join(folder, "journal.db")
        writer = q.Engine(db_path=path, paper_partial_fill_ratio=rng.choice([1.0, 0.5]))
        for _ in range(rng.randrange(1, 30)):
            trade(writer, rng)
        del writer
        gc.collect()

        structural = damage(path, rng)

        # A journal that has lost a table or a column, or whose file is
        # damaged, may be one that cannot be read: building the engine or
        # recovering then fails with that said, having taken nothing back.
        # Rows that cannot be interpreted never fail either.
        try:
            reader = q.Engine(db_path=path)
        except RuntimeError as e:
            unreadable(e, "Engine", path, structural)
            return
        try:
            recover(reader, "first recovery", strict=True)
        except RuntimeError as e:
            unreadable(e, "recover_state", path, structural)
            if reader.open_orders() or reader.positions():
                raise Failure("a recovery that failed took back %r, %r" % (reader.open_orders(), reader.positions()))
            return
        for _ in range(rng.randrange(0, 8)):
            trade(reader, rng)
        check_engine(reader, "trading after recovery")
        # Damaged bytes can lie in pages the first recovery did not read
        # and the trading since did: the second may then find the file
        # unreadable, and must say so as the first would.
        try:
            recover(reader, "second recovery")
        except RuntimeError as e:
            unreadable(e, "recover_state", path, structural)
            return
        reader.query_ticks("feed", -math.inf, math.inf, 10)
        del reader
        gc.collect()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    fuzzlib.run("fuzz_journal", case, __doc__)
