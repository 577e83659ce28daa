"""What a long-lived journal costs an engine: journals of 10,000, 100,000
and 1,000,000 closed orders (one fill each) with 10 open orders, on the
paper venue and on Alpaca's loopback model, each row printed as ratios to
the 10,000 row of its venue (the reference, measured in the same run).

Each journal is written with the sqlite3 module straight in the engine's
layout, in one transaction: the schema as an engine creates it, then per
closed order its acknowledged row and its filled row, its fill, a complete
position snapshot batch every 10,000 fills (20 markets) and one 100 fills
before the end, the 10 open orders written last, a read mark, and a
strategy run per 10,000 orders. It is written in the layout of the version
before the open-orders table (the table and its triggers dropped, the
layout version 0), so the first engine opened on it brings it up to date:
that first open is timed as "migrate". Then, in a child process of its own
(so that its peak memory is the engine's alone), an engine is opened on it
and timed through:

- open: `Engine(...)` on the journal;
- recover: `recover_state()` (the 10 open orders taken back and, on Alpaca,
  each looked up at the venue; the fills since the last batch replayed);
- poll: an empty fill poll (`poll_fills()` on Alpaca, a `tick()` that fills
  nothing on paper);
- submit: one limit order that rests;
- snapshot: `snapshot_positions()`;
- shutdown: dropping the engine (its snapshot, cancels, the run closed);
- peak MB: the child's peak resident memory less what it held before the
  engine was made (the engine's own, its SQLite cache and the file pages it
  read included);
- file MB: the journal's size once the engine is gone.

Each figure is the best of three engines (`--repeat`), each in a child
process of its own, one after the other on the same journal.

The goal: with 1,000,000 closed orders, open and recover at most twice
their 10,000 figures, and memory that does not follow the history.

Beside them, the "stops" rows: paper journals (this version's layout) of
10,000 and 100,000 finished stops, each fired with its exit (a market sell)
filled and journalled, and nothing pending or open, timed the same way. A
restart reads only the stops that may still act (pending, or fired with an
exit open or cancelled by a shutdown): the goal is open, recover and
memory at 100,000 within 1.5 times their 10,000 figures.

Only loopback addresses are used (127.0.0.1, routed by the test kit).

Run: PYTHONPATH=build/python python3 bench/journal_growth.py [--quick]
[--sizes N,N,...] [--venues paper,alpaca,stops] [--repeat K]
(--quick: 10,000 and 100,000 rows, about 10 s; the full run, which `make
bench` runs, adds 1,000,000 and takes about a minute, most of it writing
that journal, with some 700 MB of temporary disk for it.)
"""

import argparse
import json
import os
import resource
import sqlite3
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("QUORVEL_LOG", "error")

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(_HERE, "..", "tests", "python"), os.path.join(_HERE, "..", "tests")]

OPEN_ORDERS = 10
MARKETS = 20
BATCH_EVERY = 10_000
AFTER_LAST_BATCH = 100
VENUES = ("paper", "alpaca", "stops")
STOP_SIZES = (10_000, 100_000)
ALPACA_MARKETS = ["SYM%d" % k for k in range(MARKETS)]


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def order_id(venue, n):
    return "p%d" % n if venue == "paper" else "a%08d-0000-4000-8000-%012d" % (n % 10**8, n)


def markets(venue):
    return ALPACA_MARKETS if venue == "alpaca" else ["m%d" % k for k in range(MARKETS)]


def write_journal(path, venue, closed):
    """The journal of `closed` closed orders and OPEN_ORDERS open ones on
    `venue`, in the layout before the open-orders table."""
    from _quorvel import Engine
    Engine(db_path=path)  # the schema, as the engine makes it; dropped at once
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode = WAL")
    con.execute("BEGIN")
    for t in ("insert", "delete", "update"):
        con.execute("DROP TRIGGER IF EXISTS open_order_events_%s" % t)
    con.execute("DROP TABLE IF EXISTS open_order_events")
    con.execute("DROP INDEX IF EXISTS idx_order_events_sim_ids")
    con.execute("DELETE FROM strategy_runs")
    con.execute("PRAGMA user_version = 0")
    mk = markets(venue)
    side = "yes" if venue == "paper" else "long"
    now = time.time()
    start = now - 86400.0 * 30  # a month of history, oldest first
    step = (now - 3600.0 - start) / max(closed, 1)
    ev = ("INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size,"
          " remaining_size, order_type, time_in_force, status, status_reason, exchange, created_at, recorded_at)"
          " VALUES (?,?,?,?,?,?,?,?,'limit','gtc',?,NULL,?,?,?)")
    fill = ("INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp,"
            " token_id, exchange, inserted_at, multiplier, is_maker) VALUES (?,?,?,?,?,?,?,0.0,?,NULL,?,?,1.0,0)")
    snap = ("INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price, realized_pnl,"
            " unrealized_pnl, token_id, exchange, multiplier, last_fill_rowid, complete)"
            " VALUES (?,?,?,?,?,0.0,0.0,NULL,?,1.0,?,1)")

    def rows():
        for n in range(1, closed + 1):
            t = start + n * step
            buy = n % 2 == 1
            yield n, t, mk[n % MARKETS], "buy" if buy else "sell"

    held = {m: 0.0 for m in mk}
    batch_points = set(range(BATCH_EVERY, closed + 1, BATCH_EVERY)) | {max(closed - AFTER_LAST_BATCH, 1)}
    events, fills = [], []

    def flush():
        con.executemany(ev, events)
        con.executemany(fill, fills)
        events.clear()
        fills.clear()

    for n, t, m, os_ in rows():
        oid = order_id(venue, n)
        events.append((oid, m, side, os_, 0.5, 1.0, 0.0, 1.0, "submitted", venue, t, t))
        events.append((oid, m, side, os_, 0.5, 1.0, 1.0, 0.0, "filled", venue, t, t + 0.5))
        fills.append(("F-%s-%d" % (venue, n), oid, m, side, os_, 0.5, 1.0, t + 0.25, venue, t + 0.5))
        held[m] = held[m] + 1.0 if os_ == "buy" else max(held[m] - 1.0, 0.0)
        if n in batch_points:
            flush()
            con.executemany(snap, [(t + 0.6, k, side, s, 0.5, venue, n) for k, s in held.items() if s > 0])
        if n % BATCH_EVERY == 0:
            con.execute("INSERT INTO strategy_runs (run_id, strategy_name, exchange, started_at, ended_at)"
                        " VALUES (?, 'bench', ?, ?, ?)", ("run-%d" % n, venue, t, t + 1))
    flush()
    opens = []
    for k in range(OPEN_ORDERS):
        oid = order_id(venue, closed + 1 + k)
        t = now - 600.0 + k
        opens.append(oid)
        events.append((oid, mk[k % MARKETS], side, "buy", 0.4, 1.0, 0.0, 1.0, "submitted", venue, t, t))
    flush()
    if venue == "alpaca":
        con.execute("INSERT INTO fill_read_marks (exchange, read_until, recorded_at) VALUES ('alpaca', ?, ?)",
                    (now - 300.0, now))
    con.execute("COMMIT")
    con.close()
    return opens


def write_stops_journal(path, stops):
    """A paper journal of `stops` finished stops: each fired, its exit (a
    market sell of 1) filled and journalled with its fill, after a buy of 1;
    a complete snapshot at the end (nothing held), nothing pending or open."""
    from _quorvel import Engine
    Engine(db_path=path)  # the schema, as the engine makes it; dropped at once
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("BEGIN")
    con.execute("DELETE FROM strategy_runs")
    now = time.time()
    start = now - 86400.0 * 30
    step = (now - 3600.0 - start) / stops
    ev = ("INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size,"
          " remaining_size, order_type, time_in_force, status, status_reason, exchange, created_at, recorded_at)"
          " VALUES (?,?,'yes',?,0.5,1.0,?,?,?,?,?,NULL,'paper',?,?)")
    fill = ("INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp,"
            " token_id, exchange, inserted_at, multiplier, is_maker) VALUES (?,?,?,'yes',?,0.5,1.0,0.0,?,NULL,"
            "'paper',?,1.0,0)")
    stop = ("INSERT INTO contingent_orders (id, trigger_type, market_id, side, order_side, size, trigger_price,"
            " exchange, status, child_order_id, updated_at) VALUES (?,'stop_loss',?,'yes','sell',1.0,0.4,'paper',"
            "'fired',?,?)")
    events, fills, rows = [], [], []
    for n in range(1, stops + 1):
        t = start + n * step
        m = "m%d" % (n % MARKETS)
        buy, sell = "p%d" % (2 * n - 1), "p%d" % (2 * n)
        events += [(buy, m, "buy", 0.0, 1.0, "limit", "gtc", "submitted", t, t),
                   (buy, m, "buy", 1.0, 0.0, "limit", "gtc", "filled", t, t + 0.1),
                   (sell, m, "sell", 0.0, 1.0, "market", "fok", "submitted", t + 1, t + 1),
                   (sell, m, "sell", 1.0, 0.0, "market", "fok", "filled", t + 1, t + 1.1)]
        fills += [("F-b%d" % n, buy, m, "buy", t + 0.05, t + 0.1), ("F-s%d" % n, sell, m, "sell", t + 1.05, t + 1.1)]
        rows.append(("contingent_%d" % n, m, sell, t + 1))
        if len(rows) == 10_000:
            con.executemany(ev, events)
            con.executemany(fill, fills)
            con.executemany(stop, rows)
            events, fills, rows = [], [], []
    con.executemany(ev, events)
    con.executemany(fill, fills)
    con.executemany(stop, rows)
    [(last,)] = con.execute("SELECT MAX(rowid) FROM fills").fetchall()
    con.execute("INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price,"
                " realized_pnl, unrealized_pnl, token_id, exchange, multiplier, last_fill_rowid, complete)"
                " VALUES (?, 'm0', 'yes', 0.0, 0.5, 0.0, 0.0, NULL, 'paper', 1.0, ?, 1)", (now - 1800.0, last))
    con.execute("COMMIT")
    con.close()
    return []


def child(venue, path, opens):
    """Times one engine through its life on the journal; prints one JSON line."""
    from _quorvel import Engine, OrderRequest, OrderSide, RiskConfig, Side
    from servers import loopback
    from servers.alpaca import AlpacaVenue

    risk = RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6,
                      dedup_window_ms=0, price_min=1e-6, price_max=1e7)
    kwargs = {}
    servers = None
    if venue == "alpaca":
        servers = loopback.routed_servers()
        server = AlpacaVenue(servers)
        for k, oid in enumerate(opens):
            server.orders[oid] = {"id": oid, "client_order_id": "c%d" % k, "symbol": ALPACA_MARKETS[k % MARKETS],
                                  "qty": 1.0, "filled": 0.0, "side": "buy", "type": "limit",
                                  "time_in_force": "gtc", "limit_price": 0.4, "status": "new",
                                  "created_at": time.time() - 600.0}
        kwargs = server.engine_kwargs()
    base = rss_mb()
    out = {}
    t = time.perf_counter()
    e = Engine(**kwargs, db_path=path, risk_config=risk)
    out["open"] = time.perf_counter() - t
    t = time.perf_counter()
    e.recover_state()
    out["recover"] = time.perf_counter() - t
    market = markets(venue)[0]
    t = time.perf_counter()
    if venue == "alpaca":
        e.poll_fills()
    else:
        e.tick(market, 0.9)
    out["poll"] = time.perf_counter() - t
    side = Side.Long if venue == "alpaca" else Side.Yes
    t = time.perf_counter()
    e.submit_order(OrderRequest(market, side, OrderSide.Buy, 1.0, 0.1))
    out["submit"] = time.perf_counter() - t
    t = time.perf_counter()
    e.snapshot_positions()
    out["snapshot"] = time.perf_counter() - t
    t = time.perf_counter()
    del e
    out["shutdown"] = time.perf_counter() - t
    out["peak"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e3 - base
    if servers is not None:
        servers.close()
    print(json.dumps(out))


COLUMNS = ("open", "recover", "poll", "submit", "snapshot", "shutdown")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="10,000 and 100,000 rows only")
    ap.add_argument("--sizes", help="comma-separated closed-order counts (the first is the reference)")
    ap.add_argument("--venues", default=",".join(VENUES))
    ap.add_argument("--repeat", type=int, default=3, help="engines per journal; the best figure of each is shown")
    args = ap.parse_args()
    sizes = ([int(x) for x in args.sizes.split(",")] if args.sizes
             else [10_000, 100_000] if args.quick else [10_000, 100_000, 1_000_000])
    print(__doc__.split("\n")[0])
    print("ratios to the %s-order row of each venue; absolute figures of that row in ms (MB)" % f"{sizes[0]:,}")
    with tempfile.TemporaryDirectory() as folder:
        for venue in args.venues.split(","):
            stops = venue == "stops"
            print()
            print("%-9s %10s %8s %8s | %s %9s %9s" % (venue, "stops" if stops else "orders", "write s", "migrate s",
                                                     " ".join("%9s" % c for c in COLUMNS), "peak MB", "file MB"))
            ref = None
            for n in (STOP_SIZES if stops else sizes):
                path = os.path.join(folder, "%s-%d.db" % (venue, n))
                t = time.perf_counter()
                opens = write_stops_journal(path, n) if stops else write_journal(path, venue, n)
                written = time.perf_counter() - t
                # The first open brings the layout up to date (in a child, as
                # the engine's module loads the journal's SQLite there too).
                t = time.perf_counter()
                subprocess.run([sys.executable, "-c", "from _quorvel import Engine; Engine(db_path=%r)" % path],
                               check=True)
                migrated = time.perf_counter() - t
                # The best of a few engines, each in a child of its own: one
                # start is a few milliseconds, within the machine's noise.
                fig = None
                for _ in range(args.repeat):
                    r = subprocess.run([sys.executable, __file__, "--child", "paper" if stops else venue, path,
                                        json.dumps(opens)],
                                       check=True, capture_output=True, text=True)
                    one = json.loads(r.stdout.strip().splitlines()[-1])
                    fig = one if fig is None else {k: min(v, one[k]) for k, v in fig.items()}
                fig["file"] = sum(os.path.getsize(path + s) for s in ("", "-wal") if os.path.exists(path + s)) / 1e6
                if ref is None:
                    ref = fig
                    cells = ["%9.2f" % (fig[c] * 1e3) for c in COLUMNS] + ["%9.1f" % fig["peak"], "%9.1f" % fig["file"]]
                else:
                    cells = ["%8.2fx" % (fig[c] / max(ref[c], 1e-9)) for c in COLUMNS]
                    cells += ["%8.2fx" % (fig["peak"] / max(ref["peak"], 1e-9)),
                              "%8.2fx" % (fig["file"] / ref["file"])]
                print("%-9s %10s %8.1f %8.2f | %s %s" % ("", f"{n:,}", written, migrated, " ".join(cells[:6]),
                                                       " ".join(cells[6:])), flush=True)
                os.remove(path)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], json.loads(sys.argv[4]))
    else:
        main()
