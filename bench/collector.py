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

Then `purge`: a purge that deletes nothing costs the same on a store of a
million trades as on one of ten thousand (it finds the old rows through
the recorded-time index), printed as the ratio of the two; and a purge that
deletes half of the large store, in batches, against one DELETE through
sqlite3 in one transaction, with the longest wait of a writer on another
connection meanwhile (a row every 10 ms).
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


def filled_store(d, name, n):
    path = os.path.join(d, name)
    k = Collector(CollectorConfig(["m"], db_path=path))
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("BEGIN")
    old = time.time() - 86400 * 30
    con.executemany("INSERT INTO market_trades (trade_id, market_id, exchange, price, size, timestamp,"
                    " recorded_at) VALUES (?, 'm', 'polymarket', 0.5, 1.0, ?, ?)",
                    ((f"t{i}", 1.7e9 + i, old + (i % 2) * 86400 * 29) for i in range(n)))
    con.execute("COMMIT")
    con.close()
    return k, path


def purge_nothing(k):
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        assert k.purge(86400 * 365) == 0
        best = min(best, time.perf_counter() - t0)
    return best


WRITER = """
import select, sqlite3, sys, time
w = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)
longest = 0.0
print("ready", flush=True)
while not select.select([sys.stdin], [], [], 0.01)[0]:
    t0 = time.monotonic()
    w.execute("INSERT INTO market_trades (trade_id, market_id, exchange, price, size, timestamp, recorded_at)"
              " VALUES (?, 'm', 'x', 0.5, 1.0, 0, ?)", ("w%f" % t0, time.time()))
    longest = max(longest, time.monotonic() - t0)
print(longest, flush=True)
"""


def purge_half_beside_a_writer(purge, path):
    import subprocess
    import sys
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    assert writer.stdout.readline() == "ready\n"
    t0 = time.perf_counter()
    purge()
    took = time.perf_counter() - t0
    writer.stdin.write("end\n")
    writer.stdin.flush()
    longest = float(writer.stdout.readline())
    writer.wait()
    return took, longest


def purge_bench():
    d = tempfile.mkdtemp(prefix="collector-purge-bench-", dir=os.getcwd())
    small, _ = filled_store(d, "small.db", 10_000)
    large, large_path = filled_store(d, "large.db", 1_000_000)
    t_small, t_large = purge_nothing(small), purge_nothing(large)
    print(f"purge deleting nothing: 10k trades {t_small * 1e3:.2f} ms, 1M trades {t_large * 1e3:.2f} ms,"
          f" ratio {t_large / t_small:.2f}x")
    ours, ours_wait = purge_half_beside_a_writer(lambda: large.purge(86400 * 15), large_path)
    del large
    _, ref_path = filled_store(d, "ref.db", 1_000_000)

    def reference_delete():
        con = sqlite3.connect(ref_path, isolation_level=None, timeout=60)
        con.execute("BEGIN IMMEDIATE")
        con.execute("DELETE FROM market_trades WHERE recorded_at < ?", (time.time() - 86400 * 15,))
        con.execute("COMMIT")
        con.close()

    ref, ref_wait = purge_half_beside_a_writer(reference_delete, ref_path)
    print(f"purge of 500k of 1M trades: ours {ours:.2f} s (a writer waited {ours_wait * 1e3:.0f} ms at most),"
          f" one sqlite3 DELETE {ref:.2f} s (the writer waited {ref_wait * 1e3:.0f} ms); time ratio {ours / ref:.2f}x")
    del small
    for f in os.listdir(d):
        os.remove(os.path.join(d, f))
    os.rmdir(d)


if __name__ == "__main__":
    main()
    purge_bench()
