"""The book simulator and the venue registry, driven from Python.

An engine built with exchange_type="book_sim" fills its orders by walking the
level-2 books handed to it with update_book; these tests follow that road
into the engine's orders, positions, fills and journal, check update_book's
refusals, check that a seeded run repeats exactly in a fresh process, and
cover add_exchange and the registry readers. The walk's arithmetic (fill
models, impact, latency, generator values) is tested in
tests/cpp/test_book_sim.cpp.
"""

import gc
import json
import math
import os
import random
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from _quorvel import Engine, OrderRequest, OrderSide, OrderStatus, OrderType, RiskConfig, Side, TimeInForce
from helpers import rows

BUY, SELL = OrderSide.Buy, OrderSide.Sell
ASKS = [(0.50, 3.0), (0.52, 5.0)]
BIDS = [(0.48, 1.0)]


pytestmark = pytest.mark.usefixtures("release_engines")


def sim(**kw):
    kw.setdefault("paper_fee_rate", 0.0)
    return Engine(exchange_type="book_sim", **kw)


def req(order_side=BUY, size=4.0, price=0.51, market="m1", **kw):
    return OrderRequest(market, Side.Yes, order_side, size, price, **kw)


def run_child(code, log="error"):
    # Log lines share stdout with what the child prints.
    env = dict(os.environ, NO_COLOR="1", QUORVEL_LOG=log)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# --- the main road -------------------------------------------------------------------


def test_orders_fill_by_walking_the_book():
    engine = sim(paper_taker_fee_rate=0.01)
    assert (engine.exchange_name(), engine.exchange_names(), engine.exchange_count()) == ("book_sim", ["book_sim"], 1)
    engine.update_book("m1", BIDS, ASKS, 1700000000)  # an int timestamp is accepted
    oid = engine.submit_order(req())
    assert oid == "bs1"
    # The mid price is neither checked nor used by the simulator.
    assert engine.tick("m1", math.nan) == 1
    (fill,) = engine.recent_fills()
    assert (fill.fill_id, fill.order_id, fill.size, fill.price) == ("bs_fill_1", "bs1", 3.0, 0.50)
    assert (fill.exchange, fill.is_maker, fill.timestamp) == ("book_sim", False, 1700000000.0)
    assert fill.fee == pytest.approx(0.01 * 3 * 0.50)
    (order,) = engine.open_orders()
    assert (order.status, order.filled_size, order.remaining_size) == (OrderStatus.PartiallyFilled, 3.0, 1.0)
    assert engine.positions()[0].size == 3.0
    assert engine.amend_order(oid, new_size=5.0) == oid  # in place, like the paper venue
    assert engine.open_orders()[0].remaining_size == 2.0
    # The level was not consumed: the next tick fills the rest from it.
    assert engine.tick("m1", 0.0) == 1
    assert engine.open_orders() == [] and engine.status().open_orders == 0
    assert engine.positions()[0].size == 5.0
    assert engine.tick("m1", 0.0) == 0


def test_an_order_amended_down_to_its_filled_size_is_filled_at_once(tmp_path):
    db = tmp_path / "j.db"
    engine = sim(db_path=str(db))
    engine.update_book("m1", BIDS, ASKS)
    oid = engine.submit_order(req())
    assert engine.tick("m1", 0.5) == 1  # 3 of 4
    assert engine.amend_order(oid, new_size=3.0) == oid
    assert engine.open_orders() == [] and engine.status().open_orders == 0
    con = sqlite3.connect(str(db))
    assert con.execute("SELECT status, filled_size, remaining_size FROM order_events WHERE order_id = ? "
                       "ORDER BY id DESC LIMIT 1", (oid,)).fetchone() == ("filled", 3.0, 0.0)
    # Closed at the venue too: no tick touches it, no cancel finds it.
    assert engine.tick("m1", 0.5) == 0
    with pytest.raises(RuntimeError, match="order not found"):
        engine.cancel_order(oid)
    assert engine.db_open_order_ids() == []


def test_walk_across_levels_gives_the_weighted_price():
    engine = sim()
    engine.update_book("m1", BIDS, ASKS)
    engine.submit_order(req(price=0.52))
    assert engine.tick("m1", 0.5) == 1
    assert engine.recent_fills()[0].price == pytest.approx(0.505)


@pytest.mark.parametrize(
    "request_, filled, journal_status",
    [
        # fill-or-kill short of liquidity: nothing, then closed
        (req(time_in_force=TimeInForce.FOK), 0.0, "canceled"),
        # a market sell of 2 against one bid of 1 keeps 1 and loses the rest
        (req(SELL, 2.0, 0.0, order_type=OrderType.Market), 1.0, "canceled"),
        # fill-and-kill keeps what the walk gave
        (req(time_in_force=TimeInForce.FAK), 3.0, "canceled"),
    ],
)
def test_expired_orders_are_closed_in_the_engine(tmp_path, request_, filled, journal_status):
    db = tmp_path / "j.db"
    engine = sim(db_path=str(db))
    engine.update_book("m1", BIDS, ASKS)
    oid = engine.submit_order(request_)
    engine.tick("m1", 0.5)
    assert engine.open_orders() == [] and engine.status().open_orders == 0
    assert sum(f.size for f in engine.recent_fills()) == filled
    con = sqlite3.connect(str(db))
    last = con.execute("SELECT status, status_reason, filled_size FROM order_events WHERE order_id = ? "
                       "ORDER BY id DESC LIMIT 1", (oid,)).fetchone()
    assert last == (journal_status, "tif_expired", filled)


def decimal_walks(count, seed):
    """Three-level walks with two-decimal sizes and an order the book covers:
    the two first levels and part of the third, as a decimal sum."""
    rng = random.Random(seed)
    for _ in range(count):
        a, b, c = (rng.randint(1, 999) for _ in range(3))
        yield [a / 100, b / 100, c / 100], (a + b + rng.randint(1, c)) / 100


WIDE_RISK = dict(max_order_size=1e6, max_position_per_market=1e6, max_portfolio_notional=1e9,
                 rate_limit_sustained=100000, rate_limit_burst=100000, dedup_window_ms=0)


@pytest.mark.parametrize(
    "walks",
    [
        # The sum 3.85 + 1.56 + 2.48 walks to 7.889999999999999, short of 7.89.
        pytest.param([([3.85, 1.56, 100.0], 7.89)], id="covered-by-rounding"),
        pytest.param(list(decimal_walks(150, 1)), id="decimal-walks"),
    ],
)
@pytest.mark.parametrize("order_side", [BUY, SELL])
def test_fill_or_kill_fills_whenever_the_book_covers_it(tmp_path, walks, order_side):
    """A fill-or-kill order fills exactly as its good-till-cancelled twin
    fills in full, whatever the rounding of the walk's sum."""
    db = tmp_path / "j.db"
    engine = sim(db_path=str(db), risk_config=RiskConfig(**WIDE_RISK))
    prices = [0.55, 0.58, 0.60] if order_side == BUY else [0.45, 0.42, 0.40]
    limit = prices[-1]
    ids = []
    for i, (sizes, size) in enumerate(walks):
        levels = list(zip(prices, sizes))
        pair = []
        for tif in (TimeInForce.FOK, TimeInForce.GTC):
            market = f"{tif}{i}"
            engine.update_book(market, [] if order_side == BUY else levels, levels if order_side == BUY else [])
            pair.append(engine.submit_order(req(order_side, size, limit, market, time_in_force=tif)))
            assert engine.tick(market, 0.5) == 1, (sizes, size, tif)
        ids.append(pair)
    assert engine.open_orders() == []
    filled = {f.order_id: f.size for f in engine.recent_fills()}
    con = sqlite3.connect(str(db))
    status = dict(con.execute("SELECT order_id, status FROM order_events e WHERE id = "
                              "(SELECT MAX(id) FROM order_events WHERE order_id = e.order_id)"))
    for fok, gtc in ids:
        assert filled[fok] == filled[gtc]
        assert status[fok] == status[gtc] == "filled"


def test_a_tiny_remainder_fills_as_on_the_paper_venue():
    """What is left of an order above 1e-9 of its size is something: the
    next walk fills it, however small it is against 2**-52."""
    engine = sim(risk_config=RiskConfig(price_min=0.01))
    size = 1e-10
    engine.update_book("m1", BIDS, [(0.50, size - 1e-17)])
    oid = engine.submit_order(req(size=size))
    assert engine.tick("m1", 0.5) == 1
    (order,) = engine.open_orders()
    assert order.status == OrderStatus.PartiallyFilled and 0 < order.remaining_size <= 2**-52
    engine.update_book("m1", BIDS, ASKS)
    assert engine.tick("m1", 0.5) == 1
    assert engine.open_orders() == []
    assert math.fsum(f.size for f in engine.recent_fills()) == pytest.approx(size, rel=1e-9)
    assert [f.order_id for f in engine.recent_fills()] == [oid, oid]


@pytest.mark.parametrize("new_size", [0.3, 0.30000000000000004, 0.3 + 3e-17 * 4])
def test_an_amendment_to_the_printed_sum_of_the_fills_is_filled_at_once(new_size):
    """Three fills of 0.1 sum to 0.30000000000000004; an amendment to 0.3,
    or to a size that close above it, is one to the filled size."""
    engine = sim()
    engine.update_book("m1", BIDS, [(0.50, 0.1)])
    oid = engine.submit_order(req(size=1.0))
    for _ in range(3):
        assert engine.tick("m1", 0.5) == 1
    assert open_by_id_filled(engine, oid) == 0.30000000000000004
    assert engine.amend_order(oid, new_size=new_size) == oid
    assert engine.open_orders() == [] and engine.status().open_orders == 0
    assert engine.tick("m1", 0.5) == 0
    with pytest.raises(RuntimeError, match="order not found"):
        engine.cancel_order(oid)


def open_by_id_filled(engine, oid):
    (order,) = [o for o in engine.open_orders() if o.id == oid]
    return order.filled_size


def test_market_order_without_a_book_stays_open_until_a_book_arrives():
    engine = sim()
    oid = engine.submit_market_order("m1", Side.Yes, SELL, 1.0)  # fill-or-kill
    assert engine.tick("m1", 0.5) == 0
    assert [o.id for o in engine.open_orders()] == [oid]
    engine.update_book("m1", BIDS, [])
    assert engine.tick("m1", 0.5) == 1
    assert engine.open_orders() == []


@pytest.mark.parametrize(
    "kwargs, fills",
    [
        ({}, 1),
        ({"fill_model": "GLFT"}, 1),  # not a model name: deterministic
        ({"fill_model": "probabilistic", "fill_queue_position": 1.0}, 0),
        ({"fill_model": "glft", "fill_intensity": 0.0}, 0),
        ({"fill_model": "glft", "fill_intensity": 5.0, "fill_kappa": 0.0}, 1),
    ],
)
def test_fill_model_choice(kwargs, fills):
    engine = sim(**kwargs)
    engine.update_book("m1", BIDS, ASKS)
    engine.submit_order(req(size=1.0))
    assert engine.tick("m1", 0.5) == fills


def test_latency_ticks_delay_orders_and_queued_orders_cancel():
    engine = sim(latency_ticks=2)
    engine.update_book("m1", BIDS, ASKS)
    oid = engine.submit_order(req(size=1.0))
    assert engine.tick("m1", 0.5) == 0
    assert engine.tick("m1", 0.5) == 1
    queued = engine.submit_order(req(size=1.0, price=0.55))
    # Still queued: the venue does not know it for amendments yet.
    with pytest.raises(RuntimeError, match=f"^order error: order not found for amendment: {queued}$"):
        engine.amend_order(queued, new_price=0.56)
    engine.cancel(queued)
    assert engine.open_orders() == []
    assert engine.tick("m1", 0.5) == 0 and engine.tick("m1", 0.5) == 0
    assert [f.order_id for f in engine.recent_fills()] == [oid]


def test_fill_timestamps_follow_the_simulated_clock():
    engine = sim()
    engine.update_book("m1", BIDS, ASKS, 1700000000.0)
    engine.submit_order(req(size=1.0))
    engine.tick("m1", 0.5)
    engine.update_book("m1", BIDS, ASKS)  # timestamp 0.0: the wall clock again
    engine.submit_order(req(size=1.0, price=0.515))
    before = time.time()
    engine.tick("m1", 0.5)
    first, second = engine.recent_fills()
    assert first.timestamp == 1700000000.0
    assert before <= second.timestamp <= time.time()


def test_journal_fill_ids_are_unique_per_engine(tmp_path):
    db = tmp_path / "shared.db"
    for _ in range(2):
        engine = sim(db_path=str(db))
        engine.update_book("m1", BIDS, ASKS)
        engine.submit_order(req(size=1.0))
        engine.tick("m1", 0.5)
        del engine
        gc.collect()
    con = sqlite3.connect(str(db))
    ids = [r[0] for r in con.execute("SELECT fill_id FROM fills ORDER BY inserted_at")]
    assert len(ids) == 2 and ids[0] != ids[1]
    assert all(i.startswith("bs_fill_") and i.endswith("_1") and len(i) == len("bs_fill_" + RUN_ID + "_1") for i in ids)


# A run id's form (a UUID).
RUN_ID = "0f1e2d3c-4b5a-4697-8877-665544332211"


@pytest.mark.parametrize("venue, base", [("paper", "paper_fill_"), ("book_sim", "bs_fill_")])
def test_a_fill_id_an_earlier_run_wrote_never_hides_a_later_runs_fill(tmp_path, venue, base):
    """An earlier run whose run id began as this run's did wrote a fill under
    the id this run's first fill would have had with a tag of the run id's
    first 8 digits. This run's fill is its own: journalled, its order
    filled and its position held, live and after a restart; the earlier
    row stays as it was."""
    db = str(tmp_path / "j.db")
    e = Engine(exchange_type=venue, db_path=db, paper_fee_rate=0.0)
    run = e.db_run_id()
    assert len(run) == len(RUN_ID)
    earlier = f"{base}{run[:8]}_1"
    rows(db, "INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp, "
             "exchange, inserted_at) VALUES (?, 'p0', 'old', 'yes', 'buy', 0.4, 2.0, 0.0, 1.0, ?, 1.0)",
         earlier, venue)
    if venue == "book_sim":
        e.update_book("m1", BIDS, ASKS)
    oid = e.submit_order(req(size=1.0, price=0.55))
    e.tick("m1", 0.5)
    [f] = e.recent_fills()
    assert f.fill_id == f"{base}{run}_1" and f.order_id == oid
    assert e.open_orders() == [] and [(p.market_id, p.size) for p in e.positions()] == [("m1", 1.0)]
    assert rows(db, "SELECT fill_id FROM fills ORDER BY rowid") == [(earlier,), (f.fill_id,)]
    del e
    gc.collect()
    again = Engine(exchange_type=venue, db_path=db, paper_fee_rate=0.0)
    again.recover_state()
    assert sorted((p.market_id, p.size) for p in again.positions()) == [("m1", 1.0), ("old", 2.0)]


# --- update_book refusals ------------------------------------------------------------------


@pytest.mark.parametrize(
    "bids, asks, exc, text",
    [
        ([(math.nan, 1.0)], [], ValueError, "invalid bids level 0: price NaN (must be finite and >= 0)"),
        ([(0.5, 1.0), (0.4, -1.0)], [], ValueError, "invalid bids level 1: size -1 (must be finite and >= 0)"),
        ([], [(math.inf, 1.0)], ValueError, "invalid asks level 0: price inf (must be finite and >= 0)"),
        ([], [(0.5, math.nan)], ValueError, "invalid asks level 0: size NaN (must be finite and >= 0)"),
        ([(0.5, 1.0, 2.0)], [], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([[0.5, 1.0]], [], TypeError, "argument 'bids': "),
        ([], "0.5", TypeError, "argument 'asks': "),
        ([], [(0.5, "x")], TypeError, "argument 'asks': "),
    ],
)
def test_update_book_refusals_change_nothing(bids, asks, exc, text):
    engine = sim()
    engine.update_book("m1", BIDS, ASKS, 1700000000.0)
    with pytest.raises(exc) as info:
        engine.update_book("m1", bids, asks, 1800000000.0)
    assert str(info.value).startswith(text) if text.endswith(": ") else str(info.value) == text
    # The old book and clock are still in place.
    engine.submit_order(req(size=1.0))
    assert engine.tick("m1", 0.5) == 1
    assert engine.recent_fills()[0].timestamp == 1700000000.0


def test_update_book_needs_the_book_simulator():
    with pytest.raises(ValueError) as info:
        Engine().update_book("m1", BIDS, ASKS)
    assert str(info.value) == "update_book is only supported on BookSim exchanges"
    engine = sim()
    with pytest.raises(ValueError) as info:
        engine.update_book("m1", BIDS, ASKS, exchange="kalshi")
    assert str(info.value) == "unknown exchange: kalshi"
    engine.add_exchange("paper")
    with pytest.raises(ValueError) as info:
        engine.update_book("m1", BIDS, ASKS, exchange="paper")
    assert str(info.value) == "update_book is only supported on BookSim exchanges"
    engine.update_book("m1", [], [], exchange="book_sim")  # empty sides are fine


def test_second_update_replaces_both_sides():
    engine = sim()
    engine.update_book("m1", [(0.49, 5.0)], [(0.50, 5.0)])
    engine.update_book("m1", [], [(0.60, 5.0)])
    engine.submit_order(req(SELL, 1.0, 0.40))
    engine.submit_order(req(BUY, 1.0, 0.55))
    assert engine.tick("m1", 0.5) == 0


# --- reproducibility ----------------------------------------------------------------------

REPLAY = """
    import json
    from _quorvel import Engine, OrderRequest, OrderSide, RiskConfig, Side
    e = Engine(exchange_type="book_sim", fill_model="probabilistic", fill_lambda=4.0, fill_queue_position=0.2,
               impact_temporary_bps=20.0, impact_permanent_fraction=0.3, latency_ticks=1, {seed}
               risk_config=RiskConfig(max_order_size=1e6, max_position_per_market=1e6,
                                      max_portfolio_notional=1e9, rate_limit_burst=100000, dedup_window_ms=0))
    out = []
    for t in range(60):
        m = "m%d" % (t % 3)
        mid = 0.4 + 0.002 * t
        e.update_book(m, [(mid - 0.01, 3.0), (mid - 0.02, 4.0)], [(mid + 0.01, 3.0), (mid + 0.02, 4.0)],
                      1700000000.0 + t)
        side = OrderSide.Buy if t % 2 else OrderSide.Sell
        price = mid + (0.03 if t % 2 else -0.03)
        e.submit_order(OrderRequest(m, Side.Yes, side, 2.0 + t % 4, round(price, 4)))
        e.tick(m, 0.0)
    out = [(f.fill_id, f.order_id, f.size, f.price, f.fee, f.is_maker, f.timestamp) for f in e.recent_fills()]
    print(json.dumps(out))
"""


def test_same_seed_gives_the_same_fills_in_separate_processes():
    runs = [json.loads(run_child(REPLAY.replace("{seed}", "rng_seed=777,"))) for _ in range(2)]
    assert len(runs[0]) > 10
    assert runs[0] == runs[1]
    default = [json.loads(run_child(REPLAY.replace("{seed}", s))) for s in ("", "rng_seed=12345,")]
    assert default[0] == default[1]  # None means 12345
    assert default[0] != runs[0]


# --- venue registry ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "primary, kwargs, exc, text",
    [
        ("paper", {"exchange_type": "paper"}, ValueError, "paper exchange already registered"),
        ("paper", {"exchange_type": "book_sim"}, ValueError, "unknown exchange type: book_sim"),
        ("book_sim", {"exchange_type": "book_sim"}, ValueError, "unknown exchange type: book_sim"),
        ("paper", {"exchange_type": "Kalshi"}, ValueError, "unknown exchange type: Kalshi"),
        ("paper", {"exchange_type": ""}, ValueError, "unknown exchange type: "),
        # the ratio is checked before the duplicate
        ("paper", {"exchange_type": "paper", "paper_partial_fill_ratio": 1.5}, ValueError,
         "paper_partial_fill_ratio must be in (0.0, 1.0], got 1.5"),
        ("book_sim", {"exchange_type": "paper", "paper_partial_fill_ratio": math.nan}, ValueError,
         "paper_partial_fill_ratio must be in (0.0, 1.0], got NaN"),
        ("book_sim", {"exchange_type": "paper", "paper_fee_rate": -1}, ValueError,
         "validation error: maker_fee_rate must be non-negative and finite, got -1"),
        ("book_sim", {"exchange_type": "paper", "paper_maker_fee_rate": 0.0, "paper_taker_fee_rate": math.inf},
         ValueError, "validation error: taker_fee_rate must be non-negative and finite, got inf"),
        ("paper", {"exchange_type": "hyperliquid", "api_url": "http://127.0.0.1:9/testnet"}, ValueError,
         "hyperliquid requires private_key"),
        ("paper", {"exchange_type": "hyperliquid", "private_key": "11" * 32, "api_url": "http://127.0.0.1:9"},
         RuntimeError, "exchange error: hyperliquid: api_url must be an https URL without user name or password"),
        ("paper", {"exchange_type": "kalshi", "api_url": "http://127.0.0.1:9/trade-api/v2"}, RuntimeError,
         "exchange error: kalshi: api_url must be an https URL without user name or password"),
        ("paper", {"exchange_type": "paper", "signature_type": 256}, OverflowError,
         "out of range integral type conversion attempted"),
        ("paper", {"exchange_type": None}, TypeError, "argument 'exchange_type': "),
    ],
)
def test_add_exchange_refusals_leave_the_registry_unchanged(primary, kwargs, exc, text):
    engine = Engine(exchange_type=primary)
    with pytest.raises(exc) as info:
        engine.add_exchange(**kwargs)
    assert str(info.value).startswith(text)
    assert engine.exchange_names() == [primary] and engine.exchange_count() == 1


def test_secondary_paper_venue_on_a_book_simulator_engine():
    engine = sim()
    assert engine.add_exchange("paper", paper_fee_rate=0.002, paper_maker_fee_rate=0.0) == "paper"
    assert engine.exchange_count() == 2 and engine.exchange_name() == "book_sim"
    assert sorted(engine.exchange_names()) == ["book_sim", "paper"]
    with pytest.raises(ValueError, match="^paper exchange already registered$"):
        engine.add_exchange("paper")
    # Orders go to the primary unless a venue is named.
    engine.update_book("m1", BIDS, ASKS)
    assert engine.submit_order(req(size=1.0)) == "bs1"
    assert engine.submit_order(req(size=2.0, price=0.55), exchange="paper") == "p1"
    assert engine.tick("m1", 0.55, exchange="paper") == 1
    assert engine.tick("m1", 0.0) == 1
    fills = {f.exchange: f for f in engine.recent_fills()}
    assert fills["paper"].fee == pytest.approx(0.002 * 2 * 0.55)  # paper fills pay the taker rate
    assert fills["book_sim"].price == 0.50


def test_registry_methods_signatures_and_docs():
    assert Engine.add_exchange.__text_signature__ == (
        "($self, exchange_type, exchange_key=None, exchange_secret=None, exchange_passphrase=None, clob_url=None, "
        "api_url=None, email=None, password=None, private_key=None, paper_fee_rate=0.001, "
        "paper_partial_fill_ratio=1.0, paper_maker_fee_rate=None, paper_taker_fee_rate=None, funder=None, "
        "signature_type=0)")
    assert Engine.update_book.__text_signature__ == "($self, market_id, bids, asks, timestamp=0.0, exchange=None)"
    docs = {
        "add_exchange": "Add a secondary exchange to the engine.\nReturns the exchange name on success.",
        "exchange_names": "Get names of all registered exchanges.",
        "exchange_count": "Get the number of registered exchanges.",
        "update_book": "Update the L2 orderbook for a BookSim exchange. Call before tick() each cycle.",
        "exchange_name": "Get the primary exchange name (backward compatible).",
    }
    for name, doc in docs.items():
        assert getattr(Engine, name).__doc__ == doc, name
    engine = Engine()
    with pytest.raises(TypeError):
        engine.exchange_count(1)


def test_add_exchange_log_line_and_tagged_paper_fills(tmp_path):
    out = run_child(f"""
        from _quorvel import Engine, OrderRequest, OrderSide, Side
        e = Engine(exchange_type="book_sim", db_path={str(tmp_path / "j.db")!r})
        e.add_exchange("paper")
        e.submit_order(OrderRequest("m1", Side.Yes, OrderSide.Buy, 1.0, 0.5), exchange="paper")
        e.tick("m1", 0.5, exchange="paper")
        print("fill", e.recent_fills()[0].fill_id)
    """, log="info")
    assert " INFO _quorvel::engine: added secondary exchange: paper\n" in out
    (fill_id,) = [line[5:] for line in out.splitlines() if line.startswith("fill ")]
    assert fill_id.startswith("paper_fill_") and len(fill_id) == len("paper_fill_" + RUN_ID + "_1")


def test_eviction_drops_closed_orders_and_keeps_live_ones_reachable():
    engine = sim()
    ids = [engine.submit_order(req(price=0.40 + i / 100)) for i in range(6)]
    for oid in ids[:4]:
        engine.cancel(oid)
    engine.evict_stale_orders(-1.0)
    # The two live orders are still found by id after the venue's table shrank.
    assert engine.amend_order(ids[5], new_price=0.47) == ids[5]
    engine.cancel(ids[4])
    engine.update_book("m1", BIDS, ASKS, 0.0)
    assert engine.tick("m1", 0.5) == 0
    assert [o.id for o in engine.open_orders()] == [ids[5]]
    assert engine.submit_order(req(price=0.51)) == "bs7"
