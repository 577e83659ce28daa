"""What the journal says is held, as its history grows: a `sync_positions()`
and a stop sized from the journal while another engine writes it, on
journals of 20,000 and 400,000 fills of the market held, in two layouts,
each figure printed as a ratio to the layout's 20,000 one (the reference,
measured in the same run).

Each journal is made by an engine and then filled with the sqlite3 module:
`SYM0` bought one share per fill, `--history` fills (20,000 and 400,000);
49 other markets bought with a fiftieth of that each; then a complete
position snapshot of every holding, and 10 fills more of each market
after it. So each holding's figure starts from the snapshot and adds the
10 fills journalled since: what the reads cost should follow those, not
the history before the snapshot. Layouts:

- before: nothing else after the snapshot (the history lies before it);
- between: as many fills as `SYM0` has, of 49 markets no engine holds,
  journalled after the snapshot and before the 10 fills of each holding
  (other markets traded since the holding's start: the reads should not
  follow them either).

On Alpaca's loopback model (the venue lists each holding at the journal's
figure, so a sync writes no row), an engine is opened on the journal and
timed through:

- sync 1: `sync_positions()` with the venue listing `SYM0` alone;
- sync 50: `sync_positions()` with the venue listing all 50 holdings (the
  engine then holds them: a holding's figure is read for each);
- stop: `check_contingent_triggers("SYM0", ...)` firing a one-share
  stop-loss, whose exit is sized from the journal's figure because another
  writer journalled a fill since the engine opened (as a second engine on
  the journal does); its placement at the loopback venue included.

Each figure is the best of `--repeat` (default 20). The goal: every row
within 1.5x of its layout's 20,000 one (the previous versions' reads
walked every fill of the market, then the smaller of the market's fills
and the journal's since the start: in the "between" layout both grow with
the history). A run takes some 25 s, most of it writing the journals.

Only loopback addresses are used (127.0.0.1, routed by the test kit).

Run: PYTHONPATH=build/python python3 bench/journal_holdings.py [--history N,N] [--repeat K] [--layout L,L]
"""

import argparse
import gc
import os
import sqlite3
import sys
import tempfile
import time

os.environ.setdefault("QUORVEL_LOG", "error")

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(_HERE, "..", "tests", "python"), os.path.join(_HERE, "..", "tests")]

from _quorvel import Engine, OrderSide, RiskConfig, Side  # noqa: E402
from _timing import best_of  # noqa: E402
from servers import loopback  # noqa: E402
from servers.alpaca import AlpacaVenue  # noqa: E402

MARKETS = ["SYM%d" % k for k in range(50)]
AFTER = 10  # fills of each market journalled after the snapshot
RISK = RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6, dedup_window_ms=0,
                  price_min=1e-6, price_max=1e7)
COLUMNS = ("sync 1", "sync 50", "stop")
LAYOUTS = ("before", "between")
UNHELD = 49  # markets of the fills journalled between the snapshot and the holdings' own


def write_journal(path, history, layout):
    """The journal described above; answers each market's held size."""
    Engine(db_path=path)
    gc.collect()
    con = sqlite3.connect(path, isolation_level=None)
    # The fills' indexes are made again after the rows: one sort each
    # rather than a random insert per row.
    indexes = con.execute("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'fills'"
                          " AND sql IS NOT NULL").fetchall()
    for name, _ in indexes:
        con.execute("DROP INDEX %s" % name)
    con.execute("BEGIN")
    counts = {m: history if k == 0 else history // 50 for k, m in enumerate(MARKETS)}
    now = time.time() - 86400.0
    for m, n in counts.items():
        con.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
                    " INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp,"
                    " exchange, inserted_at) SELECT ? || '-' || i, ? || '-o' || i, ?, 'long', 'buy', 10.0, 1.0,"
                    " ? + i * 1e-3, 'alpaca', ? + i * 1e-3 FROM n", (n, m, m, m, now, now))
    [(last,)] = con.execute("SELECT MAX(rowid) FROM fills").fetchall()
    con.executemany("INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price,"
                    " realized_pnl, unrealized_pnl, token_id, exchange, multiplier, last_fill_rowid, complete)"
                    " VALUES (?, ?, 'long', ?, 10.0, 0.0, 0.0, NULL, 'alpaca', 1.0, ?, 1)",
                    [(now + 3600.0, m, float(n), last) for m, n in counts.items()])
    if layout == "between":
        con.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
                    " INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp,"
                    " exchange, inserted_at) SELECT 'between-' || i, 'between-o' || i, 'UNHELD' || (i % ?),"
                    " 'long', 'buy', 10.0, 1.0, ? + i * 1e-3, 'alpaca', ? + i * 1e-3 FROM n",
                    (history, UNHELD, now + 3600.0, now + 3600.0))
    for m in MARKETS:
        con.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
                    " INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp,"
                    " exchange, inserted_at) SELECT ? || '-after' || i, ? || '-after' || i, ?, 'long', 'buy', 10.0,"
                    " 1.0, ? + i, 'alpaca', ? + i FROM n", (AFTER, m, m, m, now + 3600.0, now + 3600.0))
    con.execute("COMMIT")
    for _, sql in indexes:
        con.execute(sql)
    con.close()
    return {m: float(n + AFTER) for m, n in counts.items()}


def measure(server, path, held, repeat):
    server.orders.clear()

    def venue_lists(markets):
        server.positions = [{"symbol": m, "qty": str(held[m]), "avg_entry_price": "10", "side": "long"}
                            for m in markets]

    e = Engine(**server.engine_kwargs(), db_path=path, risk_config=RISK)
    out = {}
    venue_lists(MARKETS[:1])
    out["sync 1"] = best_of(e.sync_positions, repeat)
    venue_lists(MARKETS)
    out["sync 50"] = best_of(e.sync_positions, repeat)
    # Another writer's fill: the engine's stops are sized from the journal
    # from now on.
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp,"
                " exchange, inserted_at, writer) VALUES ('other', 'other-o', 'OTHER', 'long', 'buy', 10.0, 1.0,"
                " 1.0, 'alpaca', 1.0, 7)")
    con.close()

    def fire():
        e.add_stop_loss("SYM0", Side.Long, OrderSide.Sell, 1.0, 5.0)
        assert e.check_contingent_triggers("SYM0", 4.0) == 1

    out["stop"] = best_of(fire, repeat)
    assert len(server.orders) == repeat, "each stop's exit is placed"
    del e
    gc.collect()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--history", default="20000,400000",
                    help="comma-separated fills of the market held (the first is the reference)")
    ap.add_argument("--repeat", type=int, default=20, help="timed calls per figure; the best is shown")
    ap.add_argument("--layout", default=",".join(LAYOUTS),
                    help="comma-separated layouts (%s)" % ", ".join(LAYOUTS))
    args = ap.parse_args()
    sizes = [int(x) for x in args.history.split(",")]
    layouts = [x for x in args.layout.split(",") if x]
    for layout in layouts:
        if layout not in LAYOUTS:
            ap.error("unknown layout %r (known: %s)" % (layout, ", ".join(LAYOUTS)))
    servers = loopback.routed_servers()
    server = AlpacaVenue(servers)
    print(__doc__.split("\n")[0])
    print("ratios to each layout's %s-fill row; absolute figures of that row in ms" % f"{sizes[0]:,}")
    print()
    print("%8s %10s %8s | %s" % ("layout", "fills", "write s", " ".join("%9s" % c for c in COLUMNS)))
    try:
        with tempfile.TemporaryDirectory() as folder:
            for layout in layouts:
                ref = None
                for n in sizes:
                    path = os.path.join(folder, "journal-%s-%d.db" % (layout, n))
                    t = time.perf_counter()
                    held = write_journal(path, n, layout)
                    written = time.perf_counter() - t
                    fig = measure(server, path, held, args.repeat)
                    if ref is None:
                        ref = fig
                        cells = ["%9.2f" % (fig[c] * 1e3) for c in COLUMNS]
                    else:
                        cells = ["%8.2fx" % (fig[c] / ref[c]) for c in COLUMNS]
                    print("%8s %10s %8.1f | %s" % (layout, f"{n:,}", written, " ".join(cells)), flush=True)
    finally:
        servers.close()


if __name__ == "__main__":
    main()
