"""Collector store writes: record_trades and record_orderbook against
Python's sqlite3.

Both write into a file store on the same disk with the same settings (WAL,
synchronous FULL; every commit is a durable write). record_trades writes
the trades of a call in one transaction; record_orderbook commits each row
on its own. The reference does the same work through sqlite3: the call's
trades by executemany in one transaction, and one INSERT committed per book
row; the ratios compare the two. For scale, the reference's executemany of
a much larger batch in one transaction is printed too.
Prints rows/s of each and ratios.
"""

import json
import os
import sqlite3
import tempfile
import time

from _quorvel import Collector, CollectorConfig

OURS_ROWS = 400
REF_ROWS = 20000
LEVELS = json.dumps([[round(0.5 - i * 0.01, 2), 100.0 + i] for i in range(10)])


def trades(n, start):
    return [{"trade_id": f"t{start + i}", "price": 0.5, "size": 10.0, "side": "buy", "timestamp": 1.7e9 + i}
            for i in range(n)]


def ours_trades(k, n, start):
    text = json.dumps(trades(n, start))
    t0 = time.perf_counter()
    k.record_trades(text, "m", "polymarket")
    return n / (time.perf_counter() - t0)


def ours_books(k, n):
    t0 = time.perf_counter()
    for i in range(n):
        k.record_orderbook("m", "polymarket", LEVELS, LEVELS, 0.5, 0.51, 0.505, 0.01, 1.7e9 + i)
    return n / (time.perf_counter() - t0)


def reference_per_row(path, sql, rows):
    """One INSERT per row, each committed on its own (autocommit)."""
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    t0 = time.perf_counter()
    for r in rows:
        con.execute(sql, r)
    rate = len(rows) / (time.perf_counter() - t0)
    con.close()
    return rate


def reference(path, sql, rows):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    t0 = time.perf_counter()
    con.execute("BEGIN")
    con.executemany(sql, rows)
    con.execute("COMMIT")
    rate = len(rows) / (time.perf_counter() - t0)
    con.close()
    return rate


def main():
    d = tempfile.mkdtemp(prefix="collector-bench-", dir=os.getcwd())
    path = os.path.join(d, "c.db")
    k = Collector(CollectorConfig(["m"], db_path=path))
    now = time.time()
    ref_trades = [(f"r{i}", "m", "polymarket", 0.5, 10.0, "buy", "", "", 1.7e9 + i, now) for i in range(REF_ROWS)]
    ref_books = [("m", "polymarket", LEVELS, LEVELS, 10, 10, 0.5, 0.51, 0.505, 0.01, 1.7e9 + i, now)
                 for i in range(REF_ROWS)]
    trade_sql = ("INSERT OR IGNORE INTO market_trades (trade_id, market_id, exchange, price, size, side, maker,"
                 " taker, timestamp, recorded_at) VALUES (?,?,?,?,?,?,?,?,?,?)")
    book_sql = ("INSERT INTO orderbook_snapshots (market_id, exchange, bids_json, asks_json, bid_count,"
                " ask_count, best_bid, best_ask, mid_price, spread, timestamp, recorded_at)"
                " VALUES (?,?,?,?,?,?,?,?,?,?,?,?)")
    best = {}
    for rnd in range(3):
        for label, run in (
            ("record_trades", lambda: ours_trades(k, OURS_ROWS, rnd * OURS_ROWS)),
            ("record_orderbook", lambda: ours_books(k, OURS_ROWS)),
            ("sqlite3 trades per call", lambda: reference(
                path, trade_sql, [(f"{t[0]}-p{rnd}",) + t[1:] for t in ref_trades[:OURS_ROWS]])),
            ("sqlite3 books per row", lambda: reference_per_row(path, book_sql, ref_books[:OURS_ROWS])),
            ("sqlite3 trades batch", lambda: reference(
                path, trade_sql, [(f"{t[0]}-{rnd}",) + t[1:] for t in ref_trades])),
            ("sqlite3 books batch", lambda: reference(path, book_sql, ref_books)),
        ):
            best[label] = max(best.get(label, 0.0), run())
    for label, rate in best.items():
        print(f"{label:24s} {rate:12.0f} rows/s")
    print("the same commits on both sides:")
    print(f"  record_trades / sqlite3:    {best['record_trades'] / best['sqlite3 trades per call']:.2f}x")
    print(f"  record_orderbook / sqlite3: {best['record_orderbook'] / best['sqlite3 books per row']:.2f}x")
    print("for scale, against one transaction per batch (executemany):")
    print(f"  record_trades:    {best['record_trades'] / best['sqlite3 trades batch']:.4f}x")
    print(f"  record_orderbook: {best['record_orderbook'] / best['sqlite3 books batch']:.4f}x")
    del k
    for f in os.listdir(d):
        os.remove(os.path.join(d, f))
    os.rmdir(d)


if __name__ == "__main__":
    main()
