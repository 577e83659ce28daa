"""The engine's SQLite journal, read back with Python's own sqlite3 module.

Every test gives the engine a journal file in a temporary folder, drives it
from Python and then reads the rows with an independent SQLite connection:
the schema and PRAGMAs, one order_events row per status change (submitted,
fill, cancel, expiry, shutdown), the fills rows, the position snapshots, and
the edge cases of the journal path (a directory to create, a path that cannot
be opened, a name that looks like a URI, two engines on one file). Reading
happens while the engine is alive, which the WAL journal mode allows, except
for the shutdown tests, which release the engine first.
"""

import gc
import json
import os
import re
import sqlite3
import subprocess
import sys
import time

import _quorvel
import pytest

from _quorvel import Engine, Fill, OrderType, Side, TimeInForce
from helpers import BUY, SELL, SLOWDOWN, req, rows, trade

TABLES = {
    "fills", "order_events", "position_snapshots", "risk_events", "feed_ticks", "strategy_runs",
    "orderbook_snapshots", "market_trades", "market_metadata", "event_metadata", "collector_runs", "fill_read_marks",
    "contingent_orders", "id_blocks", "position_syncs", "open_order_events",
}
FILLS_COLUMNS = [
    "fill_id", "order_id", "market_id", "side", "order_side", "price", "size", "fee", "timestamp", "token_id",
    "exchange", "inserted_at", "multiplier", "is_maker", "writer", "clock_step",
]
SNAPSHOT_COLUMNS = [
    "id", "snapshot_batch", "market_id", "side", "size", "avg_entry_price", "realized_pnl", "unrealized_pnl",
    "token_id", "exchange", "multiplier", "last_fill_rowid", "complete",
]


def query(path, sql, *args):
    con = sqlite3.connect(str(path))
    try:
        con.row_factory = sqlite3.Row
        return [dict(r) for r in con.execute(sql, args)]
    finally:
        con.close()


def history(path, order_id):
    """(status, status_reason) of every journalled change of one order, oldest first."""
    rows = query(path, "SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id", order_id)
    return [(r["status"], r["status_reason"]) for r in rows]


@pytest.fixture
def db(tmp_path):
    return tmp_path / "journal" / "quorvel.db"


def test_schema_and_pragmas(db):
    engine = Engine(db_path=str(db))  # the missing folder is created
    assert db.is_file()
    names = {r["name"] for r in query(db, "SELECT name FROM sqlite_master WHERE type = 'table'")}
    assert names - {"sqlite_sequence"} == TABLES
    assert [r["name"] for r in query(db, "PRAGMA table_info(fills)")] == FILLS_COLUMNS
    assert [r["name"] for r in query(db, "PRAGMA table_info(position_snapshots)")] == SNAPSHOT_COLUMNS
    assert query(db, "PRAGMA journal_mode")[0]["journal_mode"] == "wal"
    indexes = {r["name"] for r in query(db, "SELECT name FROM sqlite_master WHERE type = 'index'")}
    assert {"idx_fills_market_ts", "idx_order_events_order", "idx_pos_snap_batch",
            "idx_market_trades_dedup"} <= indexes

    # A second engine on the same file keeps the schema as it is and works.
    schema = query(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name")
    second = Engine(db_path=str(db))
    assert second.submit_order(req()) == "p1"
    assert query(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name") == schema
    del engine, second


def test_every_index_a_journal_lost_is_made_again_at_the_next_open(db):
    """Every index of the journal, dropped (a tool that rebuilt a table without them, a
    damaged file mended by hand), is back as it was once an engine opens the journal again:
    the simulated venues' id index too, without which each reservation of paper ids reads
    every order row."""
    first = Engine(db_path=str(db))
    trade(first, "m1", BUY, 1.0, 0.5)
    del first
    gc.collect()
    made = "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"
    indexes = query(db, made)
    assert "idx_order_events_sim_ids" in {i["name"] for i in indexes} and len(indexes) == 25
    con = sqlite3.connect(str(db), isolation_level=None)
    for i in indexes:
        con.execute(f"DROP INDEX {i['name']}")
    con.close()
    assert query(db, made) == []
    engine = Engine(db_path=str(db))
    assert query(db, made) == indexes
    assert engine.submit_order(req(price=0.3)) == "p2"


def test_a_journal_without_rows_that_lost_its_table_of_open_orders_gets_it_back(db):
    """A journal of this layout that holds no row yet is not refused for a table it lost: its
    table of open orders is made again as its other tables are, so the orders written into
    it are kept open."""
    first = Engine(db_path=str(db))
    del first
    gc.collect()
    con = sqlite3.connect(str(db), isolation_level=None)
    con.execute("DROP TABLE open_order_events")
    con.close()
    engine = Engine(db_path=str(db))
    resting = engine.submit_order(req(price=0.3))
    assert engine.db_open_order_ids() == [resting]


def test_order_and_fill_rows(db):
    engine = Engine(db_path=str(db), paper_fee_rate=0.002, paper_partial_fill_ratio=0.5)
    oid = engine.submit_order(req(size=10.0, price=0.55))
    (order,) = engine.open_orders()
    (row,) = query(db, "SELECT * FROM order_events")
    recorded_at = row.pop("recorded_at")
    assert row == {
        "id": 1, "order_id": oid, "market_id": "m1", "side": "yes", "order_side": "buy", "price": 0.55,
        "size": 10.0, "filled_size": 0.0, "remaining_size": 10.0, "order_type": "limit", "time_in_force": "gtc",
        "status": "submitted", "status_reason": None, "exchange": "paper", "created_at": order.created_at,
        "placement_waited": None,
    }
    assert order.created_at <= recorded_at <= time.time() + 1

    assert engine.tick("m1", 0.5) == 1
    (fill,) = engine.recent_fills()
    (frow,) = query(db, "SELECT * FROM fills")
    inserted_at = frow.pop("inserted_at")
    assert isinstance(frow.pop("writer"), int)
    assert frow == {
        "fill_id": fill.fill_id, "order_id": oid, "market_id": "m1", "side": "yes", "order_side": "buy",
        "price": 0.55, "size": 5.0, "fee": pytest.approx(0.0055), "timestamp": fill.timestamp, "token_id": None,
        "exchange": "paper", "multiplier": 1.0, "is_maker": 0, "clock_step": 0.0,
    }
    assert fill.timestamp <= inserted_at <= time.time() + 1
    last = query(db, "SELECT * FROM order_events ORDER BY id DESC LIMIT 1")[0]
    assert (last["status"], last["filled_size"], last["remaining_size"]) == ("partially_filled", 5.0, 5.0)

    engine.cancel(oid)
    assert history(db, oid) == [("submitted", None), ("partially_filled", None), ("canceled", "user requested")]
    last = query(db, "SELECT * FROM order_events ORDER BY id DESC LIMIT 1")[0]
    assert (last["filled_size"], last["remaining_size"]) == (5.0, 5.0)

    # Other enum texts, and a token id.
    mid = engine.submit_market_order("m2", Side.No, SELL, 2.0, token_id="tok")
    engine.tick("m2", 0.4)
    row = query(db, "SELECT * FROM order_events WHERE order_id = ? ORDER BY id", mid)[0]
    assert (row["side"], row["order_side"], row["order_type"], row["time_in_force"]) == ("no", "sell", "market", "fok")
    frow = query(db, "SELECT * FROM fills WHERE order_id = ?", mid)[0]
    assert (frow["side"], frow["order_side"], frow["token_id"], frow["price"]) == ("no", "sell", "tok", 0.4)
    events = len(query(db, "SELECT id FROM order_events"))

    # A risk refusal writes nothing.
    with pytest.raises(ValueError):
        engine.submit_order(req(price=1.5))
    assert len(query(db, "SELECT id FROM order_events")) == events

    # A fill given by hand is journalled once, with the new state of its
    # order (so the journal's open orders stay right); a fill for an order
    # the engine does not know adds no order event.
    engine.process_fill(Fill("x1", oid, "m1", Side.Yes, BUY, 0.5, 1.0, exchange="paper"))
    engine.process_fill(Fill("x1", oid, "m1", Side.Yes, BUY, 0.5, 1.0, exchange="paper"))
    engine.process_fill(Fill("g1", "ghost", "m9", Side.Yes, BUY, 0.5, 1.0))
    assert [r["fill_id"] for r in query(db, "SELECT fill_id FROM fills WHERE fill_id IN ('x1', 'g1')")] \
        in (["x1", "g1"], ["g1", "x1"])
    rows = query(db, "SELECT order_id, filled_size FROM order_events ORDER BY id")
    assert len(rows) == events + 1
    assert (rows[-1]["order_id"], rows[-1]["filled_size"]) == (oid, 6.0)


CANCELS = {
    "cancel": (lambda e, a, b: e.cancel(a), {"a": "user requested"}),
    "cancel_order": (lambda e, a, b: e.cancel_order(a), {"a": "user requested"}),
    "cancel_all": (lambda e, a, b: e.cancel_all(), {"a": "cancel_all", "b": "cancel_all"}),
    "cancel_market": (lambda e, a, b: e.cancel_market("m1"), {"a": "cancel_market"}),
}


@pytest.mark.parametrize("path", list(CANCELS))
def test_cancel_rows(db, path):
    action, reasons = CANCELS[path]
    engine = Engine(db_path=str(db))
    filled = trade(engine, "m1", BUY, 1.0, 0.5)
    ids = {"a": engine.submit_order(req("m1", price=0.3)), "b": engine.submit_order(req("m2", price=0.3))}
    action(engine, ids["a"], ids["b"])
    for key, oid in ids.items():
        expected = [("submitted", None)] + ([("canceled", reasons[key])] if key in reasons else [])
        assert history(db, oid) == expected
    # The filled order keeps its status and gets no row, also on a second sweep.
    engine.cancel_all()
    engine.cancel_market("m1")
    assert history(db, filled) == [("submitted", None), ("filled", None)]


@pytest.mark.parametrize(
    "ratio, place, expected",
    [
        (0.5, lambda e: e.submit_order(req(time_in_force=TimeInForce.FAK)),
         [("submitted", None), ("partially_filled", None), ("canceled", "tif_expired")]),
        (0.5, lambda e: e.submit_order(req(price=0.9, order_type=OrderType.Market)),
         [("submitted", None), ("partially_filled", None), ("canceled", "tif_expired")]),
        (0.25, lambda e: e.submit_order(req(time_in_force=TimeInForce.FOK)), [("submitted", None), ("filled", None)]),
        (0.5, lambda e: e.submit_order(req(time_in_force=TimeInForce.GTC)),
         [("submitted", None), ("partially_filled", None)]),
    ],
    ids=["fak", "market", "fok", "gtc"],
)
def test_expired_orders_are_closed_and_journalled(db, ratio, place, expected):
    engine = Engine(db_path=str(db), paper_partial_fill_ratio=ratio)
    oid = place(engine)
    assert engine.tick("m1", 0.5) == 1
    assert history(db, oid) == expected
    still_open = expected[-1][0] == "partially_filled"
    assert [o.id for o in engine.open_orders()] == ([oid] if still_open else [])
    assert engine.status().open_orders == (1 if still_open else 0)
    last = query(db, "SELECT filled_size, remaining_size FROM order_events ORDER BY id DESC LIMIT 1")[0]
    assert last["filled_size"] + last["remaining_size"] == pytest.approx(10.0)
    # An expired order never fills again.
    engine.tick("m1", 0.5)
    assert len(engine.recent_fills()) == (2 if still_open else 1)


def test_snapshot_positions_rows(db):
    engine = Engine(db_path=str(db), paper_fee_rate=0.0)
    trade(engine, "m1", BUY, 10.0, 0.4)
    engine.update_mark_price("m1", Side.Yes, 0.5)
    trade(engine, "m2", BUY, 5.0, 0.4)
    trade(engine, "m2", SELL, 5.0, 0.5)  # closed with profit: kept
    trade(engine, "m3", BUY, 5.0, 0.4)
    trade(engine, "m3", SELL, 5.0, 0.4)  # closed flat: left out
    assert engine.snapshot_positions() == 2
    rows = query(db, "SELECT * FROM position_snapshots ORDER BY market_id")
    assert len({r.pop("snapshot_batch") for r in rows}) == 1
    for r in rows:
        r.pop("id")
    assert rows == [
        {"market_id": "m1", "side": "yes", "size": 10.0, "avg_entry_price": 0.4, "realized_pnl": 0.0,
         "unrealized_pnl": pytest.approx(1.0), "token_id": None, "exchange": "paper", "multiplier": 1.0,
         "last_fill_rowid": 5, "complete": 1},
        {"market_id": "m2", "side": "yes", "size": 0.0, "avg_entry_price": 0.4, "realized_pnl": pytest.approx(0.5),
         "unrealized_pnl": 0.0, "token_id": None, "exchange": "paper", "multiplier": 1.0, "last_fill_rowid": 5,
         "complete": 1},
    ]
    time.sleep(0.01)
    assert engine.snapshot_positions() == 2
    batches = query(db, "SELECT snapshot_batch, COUNT(*) AS n FROM position_snapshots GROUP BY 1 ORDER BY 1")
    assert [b["n"] for b in batches] == [2, 2]


def test_shutdown_snapshots_and_journals_its_cancellations(db):
    engine = Engine(db_path=str(db), paper_fee_rate=0.0)
    filled = trade(engine, "m1", BUY, 10.0, 0.4)
    resting = [engine.submit_order(req("m1", price=0.3)), engine.submit_order(req("m2", SELL, price=0.8))]
    assert query(db, "SELECT id FROM position_snapshots") == []
    del engine
    gc.collect()

    (snap,) = query(db, "SELECT market_id, side, size, avg_entry_price FROM position_snapshots")
    assert snap == {"market_id": "m1", "side": "yes", "size": 10.0, "avg_entry_price": 0.4}
    for oid in resting:
        assert history(db, oid) == [("submitted", None), ("canceled", "engine_shutdown")]
    assert history(db, filled) == [("submitted", None), ("filled", None)]


def test_shutdown_without_positions_writes_no_snapshot(db):
    engine = Engine(db_path=str(db))
    oid = engine.submit_order(req())
    del engine
    gc.collect()
    assert query(db, "SELECT id FROM position_snapshots") == []
    assert history(db, oid) == [("submitted", None), ("canceled", "engine_shutdown")]


def test_two_engines_on_one_journal_keep_all_fills(db):
    first = Engine(db_path=str(db))
    second = Engine(db_path=str(db))
    for engine in (first, second):
        trade(engine, "m1", BUY, 1.0, 0.5)
        trade(engine, "m1", BUY, 2.0, 0.5)
    del first
    gc.collect()
    third = Engine(db_path=str(db))
    trade(third, "m1", BUY, 1.0, 0.5)

    ids = [r["fill_id"] for r in query(db, "SELECT fill_id FROM fills")]
    assert len(ids) == 5 and len(set(ids)) == 5
    assert {f.fill_id for e in (second, third) for f in e.recent_fills()} <= set(ids)
    # Each engine's own order events are all there too, each order under an
    # id of its own: the engines on one journal never make the same id.
    assert len(history(db, "p1")) == 2
    orders = [o for (o,) in rows(db, "SELECT DISTINCT order_id FROM fills")]
    assert len(orders) == 5 and all(o.startswith("p") for o in orders)


def test_paper_order_ids_continue_after_those_the_journal_holds(db):
    first = Engine(db_path=str(db))
    assert [first.submit_order(req(price=p)) for p in (0.3, 0.4)] == ["p1", "p2"]
    del first
    gc.collect()
    second = Engine(db_path=str(db))
    oid = second.submit_order(req(price=0.3))
    assert oid == "p3"
    assert history(db, oid) == [("submitted", None)]
    del second
    gc.collect()
    # A paper venue added beside another primary venue continues too.
    sim = Engine(exchange_type="book_sim", db_path=str(db))
    sim.add_exchange("paper")
    assert sim.submit_order(req(price=0.2), exchange="paper") == "p4"
    assert Engine().submit_order(req()) == "p1"  # without a journal


def test_book_simulator_order_ids_continue_after_those_the_journal_holds(db):
    ids = []
    for _ in range(2):
        engine = Engine(exchange_type="book_sim", db_path=str(db))
        engine.update_book("m1", [(0.48, 1.0)], [(0.50, 5.0)])
        ids += [engine.submit_order(req(size=1.0, price=p)) for p in (0.51, 0.52)]
        assert engine.tick("m1", 0.5) == 2
        del engine
        gc.collect()
    assert ids == ["bs1", "bs2", "bs3", "bs4"]
    assert [o for (o,) in rows(db, "SELECT order_id FROM fills ORDER BY rowid")] == ids
    assert history(db, "bs1") == [("submitted", None), ("filled", None)]


def test_only_a_fill_id_already_stored_is_skipped(tmp_path, capfd):
    """A fill id the journal already holds is not booked again (the journal
    is asked before the fill is booked); any other failed insert (here a NOT
    NULL column this version does not fill) is a failed database operation,
    the fill booked, never a "duplicate"."""
    fill = Fill("f1", "o1", "m1", Side.Yes, BUY, 0.5, 2.0)
    ok, strict = str(tmp_path / "ok.db"), str(tmp_path / "strict.db")
    Engine(db_path=ok).process_fill(fill)
    con = sqlite3.connect(strict)
    con.execute("CREATE TABLE fills (fill_id TEXT PRIMARY KEY, order_id TEXT NOT NULL, market_id TEXT NOT NULL,"
                " side TEXT NOT NULL, order_side TEXT NOT NULL, price REAL NOT NULL, size REAL NOT NULL,"
                " fee REAL NOT NULL DEFAULT 0.0, timestamp REAL NOT NULL, token_id TEXT,"
                " exchange TEXT NOT NULL DEFAULT '', inserted_at REAL NOT NULL, venue_seq INTEGER NOT NULL)")
    con.close()
    capfd.readouterr()
    for path, line, held in [(ok, None, 0.0),
                             (strict, " ERROR _quorvel::engine: database operation failed op=insert_fill error=", 2.0)]:
        engine = Engine(db_path=path)
        engine.process_fill(fill)
        assert sum(p.size for p in engine.positions()) == held
        del engine
        log = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)
        assert (line in log and log.count("fill_id=f1") == 1) if line else "fill_id=f1" not in log
        assert "already in journal" not in log
    assert query(ok, "SELECT COUNT(*) AS n FROM fills") == [{"n": 1}]
    assert query(strict, "SELECT COUNT(*) AS n FROM fills") == [{"n": 0}]


# A trigger that makes the journal refuse some rows, as a CHECK this version
# does not know would.
REFUSE = "CREATE TRIGGER refuse BEFORE INSERT ON {} WHEN {} BEGIN SELECT RAISE(ABORT, 'refused'); END"


def log_lines(out, level):
    out = re.sub(r"\x1b\[[0-9;]*m", "", out)
    return [line.split(f" {level} ", 1)[1] for line in out.splitlines() if f" {level} " in line]


def test_a_fill_the_journal_refuses_loses_only_its_own_row(db, capfd):
    """The fills and order rows of one tick go in one transaction; when the
    journal refuses one fill, the batch is stored row by row and only that
    fill is missing, named in an ERROR line."""
    engine = Engine(db_path=str(db), paper_fee_rate=0.0)
    refused = engine.submit_order(req("m1", size=3.0, price=0.5))
    kept = engine.submit_order(req("m1", size=2.0, price=0.5))
    rows(db, REFUSE.format("fills", "NEW.size = 3.0"))
    capfd.readouterr()
    assert engine.tick("m1", 0.5) == 2
    [lost] = [f.fill_id for f in engine.recent_fills() if f.size == 3.0]
    out = capfd.readouterr().out
    assert log_lines(out, "ERROR") == [
        f"_quorvel::engine: database operation failed op=insert_fill error=refused fill_id={lost} order_id={refused}"]
    assert "_quorvel::engine: journal batch failed, storing its rows one by one op=insert_fill rows=4 error=refused" \
        in log_lines(out, "WARN")
    assert query(db, "SELECT order_id, size FROM fills") == [{"order_id": kept, "size": 2.0}]
    filled = query(db, "SELECT order_id, filled_size FROM order_events WHERE status = 'filled' ORDER BY id")
    assert filled == [{"order_id": refused, "filled_size": 3.0}, {"order_id": kept, "filled_size": 2.0}]
    assert engine.db_open_order_ids() == []


def test_an_order_row_the_journal_refuses_loses_only_itself(db, capfd):
    engine = Engine(db_path=str(db))
    ids = [engine.submit_order(req("m1", price=p)) for p in (0.3, 0.31, 0.32)]
    rows(db, REFUSE.format("order_events", f"NEW.order_id = '{ids[1]}' AND NEW.status = 'canceled'"))
    capfd.readouterr()
    assert engine.cancel_all() == 3
    assert log_lines(capfd.readouterr().out, "ERROR") == [
        f"_quorvel::engine: database operation failed op=order_cancel_all error=refused order_id={ids[1]}"
        " status=canceled"]
    assert [history(db, i)[-1][0] for i in ids] == ["canceled", "submitted", "canceled"]
    assert engine.db_open_order_ids() == [ids[1]]


def test_uri_like_path_is_a_plain_file_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    name = "file:x.db?mode=ro"
    engine = Engine(db_path=name)
    oid = engine.submit_order(req())
    assert (tmp_path / name).is_file()
    assert not (tmp_path / "x.db").exists()
    # The absolute path does not begin with "file:", so sqlite3 reads it as a file name.
    assert history(tmp_path / name, oid) == [("submitted", None)]
    del engine


@pytest.mark.parametrize("kind", ["empty", "memory", "directory", "under-a-file"])
def test_engine_without_a_usable_journal_still_trades(tmp_path, monkeypatch, kind):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "plain").write_text("not a folder")
    path = {"empty": "", "memory": ":memory:", "directory": str(tmp_path), "under-a-file": "plain/j.db"}[kind]
    before = sorted(os.listdir(tmp_path))
    engine = Engine(db_path=path)
    trade(engine, "m1", BUY, 2.0, 0.5)
    engine.cancel(engine.submit_order(req(price=0.3)))
    assert engine.snapshot_positions() == 1
    assert engine.status().active_positions == 1
    del engine
    gc.collect()
    assert sorted(os.listdir(tmp_path)) == before


# What this version's layout adds to the one before the open-orders table:
# dropped, with that layout's index in place, it is a journal of then.
TO_EARLIER_LAYOUT = """
DROP TRIGGER open_order_events_insert;
DROP TRIGGER open_order_events_delete;
DROP TRIGGER open_order_events_update;
DROP TABLE open_order_events;
DROP INDEX idx_order_events_sim_ids;
DROP INDEX idx_fills_exchange_ts;
CREATE INDEX idx_fills_exchange ON fills(exchange);
PRAGMA user_version = 0;
"""

# Opens an engine on the journal and prints what it added to the process's
# resident memory: kept once it is open, and at the peak (file pages it
# mapped included), in MB.
OPEN_AND_MEASURE = r"""
import json, os, resource, sys
from _quorvel import Engine
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6
before = rss()
engine = Engine(db_path=sys.argv[1])
print(json.dumps({"kept": rss() - before,
                  "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e3 - before}), flush=True)
"""


def opens_measured(db, said):
    """Opens an engine on the journal twice, each in a process of its own: what each added to its
    resident memory (OPEN_AND_MEASURE), and its log lines that contain `said`."""
    env = {k: v for k, v in os.environ.items() if k != "QUORVEL_LOG"}  # the default level
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(_quorvel.__file__))
    opens = []
    for _ in range(2):
        out = subprocess.run([sys.executable, "-c", OPEN_AND_MEASURE, str(db)], capture_output=True, text=True,
                             env=env, timeout=60 * SLOWDOWN)
        assert out.returncode == 0, out.stderr
        lines = out.stdout.splitlines()
        opens.append((json.loads(next(ln for ln in lines if ln.startswith("{"))), [ln for ln in lines if said in ln]))
    return opens


def test_an_earlier_layout_is_brought_up_to_date_in_memory_that_does_not_follow_its_history(db):
    """The first engine on an earlier version's journal of 250,000 orders and fills builds its
    new indexes from every row: it sorts through temporary files and gives back what it used,
    so it keeps and peaks at about what an engine on the journal brought up to date does (an
    in-memory sort kept some 90 MB here, and its peak grew with the history). One WARN says the
    update ran and how long it took; the next open is silent."""
    n = 250_000
    earlier_layout_journal(db, n)  # fills stamped out of their order, so the new index really sorts

    (first, said), (migrated, silent) = opens_measured(db, "earlier version")
    assert len(said) == 1 and "WARN" in said[0] and re.search(r"seconds\S*=\S*\d", said[0]), said
    assert silent == []
    assert query(db, "PRAGMA user_version") == [{"user_version": 1}]
    assert query(db, "SELECT COUNT(*) AS n FROM fills") == [{"n": n}]
    if not os.environ.get("QUORVEL_SANITIZER"):  # their allocators keep freed memory for a while
        assert first["kept"] < migrated["kept"] + 8, opens
        assert first["peak"] < migrated["peak"] + 16, opens


# Opens an engine on the journal while writes of one kind of SQLite's files
# fail as on a full disk (testkit.sqlite_write_faults), and prints its log.
OPEN_WITH_FULL_DISK = r"""
import sys
import _quorvel_testkit as testkit
from _quorvel import Engine
testkit.sqlite_write_faults(sys.argv[2], "full")
Engine(db_path=sys.argv[1])
"""


def earlier_layout_journal(db, n, changes=lambda con: con.executescript(TO_EARLIER_LAYOUT)):
    """A journal with n orders and fills, stamped out of their order, made by an engine and then
    changed by `changes` (by default to the earlier layout) before the rows are written."""
    Engine(db_path=str(db))
    gc.collect()
    con = sqlite3.connect(str(db), isolation_level=None)
    changes(con)
    con.execute("BEGIN")
    con.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
                " INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size,"
                " remaining_size, order_type, time_in_force, status, exchange, created_at, recorded_at)"
                " SELECT 'p' || i, 'm' || (i % 20), 'yes', 'buy', 0.5, 1.0, 1.0, 0.0, 'limit', 'gtc', 'filled',"
                " 'paper', 1e9 + i, 1e9 + i FROM n", (n,))
    con.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
                " INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp,"
                " exchange, inserted_at) SELECT 'f' || i, 'p' || i, 'm' || (i % 20), 'yes', 'buy', 0.5, 1.0,"
                " 1e9 + (i * 7919) % ?, 'paper', 1e9 + i FROM n", (n, n))
    con.execute("COMMIT")
    con.close()


# The indexes of a journal's orders and fills (SQLite's own, of a key, cannot be lost alone).
LAYOUT_INDEXES = ("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name IN ('fills', 'order_events')"
                  " AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name")


def lose_indexes(con, triggers=False):
    for (name,) in con.execute(LAYOUT_INDEXES).fetchall():
        con.execute(f"DROP INDEX {name}")
    for t in ("insert", "delete", "update") if triggers else ():
        con.execute(f"DROP TRIGGER open_order_events_{t}")


@pytest.mark.parametrize("triggers", [False, True], ids=["indexes", "indexes and the open orders' triggers"])
def test_a_repair_of_what_a_journal_lost_gives_its_memory_back(db, triggers):
    """An engine opening a journal of 150,000 orders and fills that lost the indexes of its orders
    and fills (and the triggers of its open orders) makes them again from every row: it sorts
    through temporary files and gives back what it used, so it keeps and peaks at about what an
    engine on the whole journal does (the repair in memory, through the file's map, kept some 40 MB
    more here, growing with the history)."""
    n = 150_000
    Engine(db_path=str(db))
    gc.collect()
    indexes = query(db, LAYOUT_INDEXES)
    earlier_layout_journal(db, n, lambda con: lose_indexes(con, triggers))
    assert query(db, LAYOUT_INDEXES) == []
    (first, said), (whole, silent) = opens_measured(db, "lost a trigger")
    assert len(said) == int(triggers) and silent == [], said
    assert query(db, LAYOUT_INDEXES) == indexes
    assert query(db, "SELECT COUNT(*) AS n FROM open_order_events") == [{"n": 0}]
    if not os.environ.get("QUORVEL_SANITIZER"):  # their allocators keep freed memory for a while
        assert first["kept"] < whole["kept"] + 8, (first, whole)
        assert first["peak"] < whole["peak"] + 16, (first, whole)


def test_the_market_index_made_at_the_first_open_of_a_journal_without_it_gives_its_memory_back(db):
    """A journal of 100,000 orders and fills at this layout's version but without idx_fills_market
    (as the version before that index wrote it): its first open makes the index from every fill row
    under the layout work's settings, sorting through temporary files and giving back what it used,
    so it keeps about what an engine on the whole journal does (built under a running engine's
    settings, through the file's map, the index kept some 20 MB more here, 38 MB at 150,000)."""
    n = 100_000
    Engine(db_path=str(db))
    gc.collect()
    indexes = query(db, LAYOUT_INDEXES)
    earlier_layout_journal(db, n, lambda con: con.execute("DROP INDEX idx_fills_market"))
    (first, _), (whole, _) = opens_measured(db, "lost")
    assert query(db, LAYOUT_INDEXES) == indexes
    assert query(db, "PRAGMA user_version") == [{"user_version": 1}]
    if not os.environ.get("QUORVEL_SANITIZER"):  # their allocators keep freed memory for a while
        assert first["kept"] < whole["kept"] + 8, (first, whole)


@pytest.mark.parametrize("full, lost, version, in_memory", [
    # The journal's own disk: the update fails with the disk's error alone, and the next open
    # (room made) does it.
    ("journal", "layout", 0, False),
    # The temporary folder: the update sorts in memory instead, and says so.
    ("temporary", "layout", 1, True),
    # So does the repair of the indexes a journal lost.
    ("journal", "indexes", 1, False),
    ("temporary", "indexes", 1, True),
])
def test_a_full_disk_during_the_layout_update_is_told_as_it_is(db, full, lost, version, in_memory):
    """Only a full temporary folder makes the update of an earlier layout (or the repair of lost
    indexes) sort in memory; a full disk under the journal gives its ERROR at once, with no WARN
    blaming the temporary files."""
    if lost == "layout":
        earlier_layout_journal(db, 150_000)
    else:
        Engine(db_path=str(db))
        gc.collect()
        indexes = query(db, LAYOUT_INDEXES)
        earlier_layout_journal(db, 150_000, lose_indexes)
    env = dict(os.environ, QUORVEL_LOG="warn", NO_COLOR="1",
               PYTHONPATH=os.path.dirname(os.path.abspath(_quorvel.__file__)))
    out = subprocess.run([sys.executable, "-c", OPEN_WITH_FULL_DISK, str(db), full], capture_output=True,
                         text=True, env=env, timeout=120 * SLOWDOWN)
    assert out.returncode == 0, out.stderr
    log = out.stdout.splitlines()
    said = [ln for ln in log if "no temporary files for the journal's update" in ln]
    assert len(said) == int(in_memory), log
    failed = [ln for ln in log if "ERROR" in ln and "database or disk is full" in ln]
    assert bool(failed) != in_memory, log
    assert query(db, "PRAGMA user_version") == [{"user_version": version}]
    if lost == "indexes":
        assert (query(db, LAYOUT_INDEXES) == indexes) == in_memory
    Engine(db_path=str(db))
    assert query(db, "PRAGMA user_version") == [{"user_version": 1}]
    if lost == "indexes":
        assert query(db, LAYOUT_INDEXES) == indexes

