"""Paper trading with the _quorvel Engine: the first script to run.

`make demo` runs it. An engine trades on the simulated paper venue, with its
SQLite journal in a new folder under the system's temporary folder (each run
makes its own, and it stays: its path is printed, to open the journal
afterwards; delete the folder when done): it places orders on two prediction
markets, moves their prices with `tick` (which fills every resting order the
new mid price crosses, here half of the remaining size per tick), cancels one
order, marks the positions, and prints the fills, positions, P&L and status.
The engine is then released, which cancels what is still open and snapshots
the positions, and the journal's rows are read back with Python's sqlite3
module to show what a restart or an audit would find.
"""

import gc
import os
import sqlite3
import tempfile

os.environ.setdefault("QUORVEL_LOG", "error")  # set QUORVEL_LOG=info to watch the engine work

from _quorvel import Engine, OrderRequest, OrderSide, RiskConfig, Side  # noqa: E402

FED, RAIN = "fed-cut-september", "rain-nyc-friday"
BUY, SELL = OrderSide.Buy, OrderSide.Sell


def heading(text):
    print(f"\n{text}\n{'-' * len(text)}")


def table(headers, rows):
    """Prints rows as aligned columns: text to the left, numbers to the right."""
    rows = [[("-" if v is None else v) for v in row] for row in rows]
    cells = [[str(v) for v in row] for row in rows]
    widths = [max([len(h)] + [len(r[i]) for r in cells]) for i, h in enumerate(headers)]
    numeric = [bool(rows) and all(isinstance(r[i], (int, float)) or r[i] == "-" for r in rows)
               for i in range(len(headers))]

    def line(values):
        return "  ".join(v.rjust(w) if num else v.ljust(w) for v, w, num in zip(values, widths, numeric)).rstrip()

    print("  " + line(headers))
    for r in cells:
        print("  " + line(r))
    if not rows:
        print("  (none)")


class Num(float):
    """A float that prints with a fixed number of decimals in the tables."""

    def __new__(cls, value, places=4):
        obj = super().__new__(cls, value)
        obj.places = places
        return obj

    def __str__(self):
        return f"{float(self):.{self.places}f}"


def name(member):
    return repr(member).split(".")[-1]


def main():
    folder = tempfile.mkdtemp(prefix="quorvel-demo-")
    journal = os.path.join(folder, "journal.db")
    engine = Engine(
        risk_config=RiskConfig(max_position_per_market=100.0, max_order_size=50.0),
        paper_fee_rate=0.002,
        paper_partial_fill_ratio=0.5,
        db_path=journal,
    )
    print("An engine on the paper venue: fee 0.2% of notional per fill, half the open size filled per tick.")
    print(f"Journal: {journal}")

    heading("Orders placed")
    placed = []

    def place(market, side, order_side, size, price):
        oid = engine.submit_order(OrderRequest(market, side, order_side, size, price))
        placed.append((oid, market, name(side), name(order_side), Num(size, 1), Num(price, 2)))
        return oid

    place(FED, Side.Yes, BUY, 20.0, 0.42)
    place(RAIN, Side.No, BUY, 15.0, 0.30)
    dip = place(RAIN, Side.No, BUY, 10.0, 0.25)
    table(["order", "market", "side", "action", "size", "limit"], placed)

    heading("Ticks (a buy fills when the mid is at or below its limit, a sell at or above)")
    ticks = []

    def tick(market, mid):
        ticks.append((market, Num(mid, 2), engine.tick(market, mid)))

    tick(FED, 0.41)
    tick(FED, 0.40)
    tick(RAIN, 0.29)
    take_profit = engine.submit_order(OrderRequest(FED, Side.Yes, SELL, 10.0, 0.58))
    tick(FED, 0.60)
    tick(RAIN, 0.31)  # above both rain limits: nothing fills
    table(["market", "mid", "new fills"], ticks)
    print(f"  (order {take_profit}: sell 10 Yes of {FED} at 0.58, placed after the first two ticks)")

    engine.cancel(dip)
    print(f"\nCanceled order {dip} (the buy at 0.25 the price never reached).")

    engine.update_mark_price(FED, Side.Yes, 0.55)
    engine.update_mark_price(RAIN, Side.No, 0.33)

    heading("Fills")
    table(
        ["fill", "order", "market", "side", "action", "size", "price", "fee"],
        [(f.fill_id, f.order_id, f.market_id, name(f.side), name(f.order_side), Num(f.size, 2), Num(f.price, 2),
          Num(f.fee, 5)) for f in engine.recent_fills()],
    )

    heading("Open orders")
    table(
        ["order", "market", "action", "size", "filled", "open", "limit", "status"],
        [(o.id, o.market_id, name(o.order_side), Num(o.size, 2), Num(o.filled_size, 2), Num(o.remaining_size, 2),
          Num(o.price, 2), name(o.status)) for o in sorted(engine.open_orders(), key=lambda o: o.id)],
    )

    heading("Positions (marked at 0.55 and 0.33)")
    positions = sorted(engine.positions(), key=lambda p: p.market_id)
    table(
        ["market", "side", "size", "avg price", "realized", "unrealized", "total P&L"],
        [(p.market_id, name(p.side), Num(p.size, 2), Num(p.avg_entry_price), Num(p.realized_pnl),
          Num(p.unrealized_pnl), Num(p.total_pnl())) for p in positions],
    )

    heading("Engine status")
    st = engine.status()
    print(f"  total P&L {st.total_pnl():.4f} = realized {st.total_realized_pnl:.4f} "
          f"+ unrealized {st.total_unrealized_pnl:.4f} (fees included)\n")
    table(
        ["running", "open orders", "positions", "realized", "unrealized", "daily P&L", "kill switch"],
        [("yes" if st.running else "no", st.open_orders, st.active_positions, Num(st.total_realized_pnl),
          Num(st.total_unrealized_pnl), Num(st.daily_pnl), "on" if st.kill_switch_active else "off")],
    )

    # Releasing the engine cancels what is still open on the venue, journals
    # those cancellations and snapshots the positions.
    del engine
    gc.collect()
    print("\nEngine released: its open orders were canceled and its positions snapshotted.")

    heading("Journal: order_events (one row per status change)")
    con = sqlite3.connect(journal)
    rows = con.execute(
        "SELECT id, order_id, market_id, order_side, size, filled_size, remaining_size, status, status_reason "
        "FROM order_events ORDER BY id").fetchall()
    table(["row", "order", "market", "action", "size", "filled", "open", "status", "reason"],
          [(i, o, m, s, Num(sz, 2), Num(f, 2), Num(r, 2), st, why) for i, o, m, s, sz, f, r, st, why in rows])

    heading("Journal: fills")
    rows = con.execute("SELECT fill_id, order_id, market_id, order_side, size, price, fee FROM fills "
                       "ORDER BY timestamp, rowid").fetchall()
    table(["fill", "order", "market", "action", "size", "price", "fee"],
          [(fid, o, m, s, Num(sz, 2), Num(p, 2), Num(fee, 5)) for fid, o, m, s, sz, p, fee in rows])

    heading("Journal: position_snapshots (written at release)")
    rows = con.execute("SELECT market_id, side, size, avg_entry_price, realized_pnl, unrealized_pnl "
                       "FROM position_snapshots ORDER BY id").fetchall()
    table(["market", "side", "size", "avg price", "realized", "unrealized"],
          [(m, s, Num(sz, 2), Num(a), Num(r), Num(u)) for m, s, sz, a, r, u in rows])
    con.close()
    print(f"\nThe journal stays at {journal} (delete {folder} when done).")


if __name__ == "__main__":
    main()
