"""The Engine on the paper venue, driven from Python: the main road.

An order goes through the pre-trade check to the paper venue, a tick at a mid
price crosses it, the fill flows through fill processing into the order table
and the position book. These tests follow that road and its side paths
(partial fills, cancellation, amendment, quotes, market orders, manual fills,
marks) and check what Python can see of the engine: the open orders, the
positions, the fills list and the status counters. Order status reasons of
closed orders are only visible in the journal, so they are checked in
test_engine_journal.py; the risk refusals have their own table in
test_engine_risk.py.
"""

import math
import os
import subprocess
import sys
import textwrap
import time

import pytest

from _quorvel import (
    Engine,
    Fill,
    OrderStatus,
    OrderType,
    Quote,
    Side,
    TimeInForce,
)
from helpers import BUY, SELL, req, trade

approx = lambda x: pytest.approx(x, abs=1e-12)  # noqa: E731
pytestmark = pytest.mark.usefixtures("release_engines")


def open_by_id(engine):
    return {o.id: o for o in engine.open_orders()}


def only_position(engine, market, side=Side.Yes):
    found = [p for p in engine.positions_for_market(market) if p.side == side]
    assert len(found) == 1, found
    return found[0]


# --- construction -----------------------------------------------------------------


def test_new_engine_is_empty_and_running():
    engine = Engine()
    st = engine.status()
    assert (st.running, st.kill_switch_active, st.kill_switch_reason) == (True, False, None)
    assert (st.open_orders, st.active_positions, st.uptime_secs) == (0, 0, 0)
    assert (st.total_realized_pnl, st.total_unrealized_pnl, st.daily_pnl) == (0.0, 0.0, 0.0)
    assert isinstance(st.uptime_secs, int) and isinstance(st.open_orders, int)
    assert engine.open_orders() == [] and engine.positions() == [] and engine.recent_fills() == []
    assert engine.poll_fills() == 0  # the paper venue is not polled
    assert engine.snapshot_positions() == 0


def test_constructor_text_signature():
    assert Engine.__text_signature__ == (
        '(risk_config=None, paper_fee_rate=0.001, exchange_type="paper", exchange_key=None, '
        "exchange_secret=None, exchange_passphrase=None, clob_url=None, api_url=None, email=None, "
        "password=None, private_key=None, paper_partial_fill_ratio=1.0, db_path=None, fill_model=None, "
        "fill_lambda=1.0, fill_kappa=1.5, fill_queue_position=0.5, fill_intensity=1.0, "
        "impact_temporary_bps=0.0, impact_permanent_fraction=0.0, latency_ticks=0, rng_seed=None, "
        "paper_maker_fee_rate=None, paper_taker_fee_rate=None, funder=None, signature_type=0)"
    )


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"paper_partial_fill_ratio": 0.0}, ValueError, "paper_partial_fill_ratio must be in (0.0, 1.0], got 0"),
        ({"paper_partial_fill_ratio": -1.0}, ValueError, "paper_partial_fill_ratio must be in (0.0, 1.0], got -1"),
        ({"paper_partial_fill_ratio": 1.0000001}, ValueError,
         "paper_partial_fill_ratio must be in (0.0, 1.0], got 1.0000001"),
        ({"paper_partial_fill_ratio": math.nan}, ValueError, "paper_partial_fill_ratio must be in (0.0, 1.0], got NaN"),
        # The ratio is checked before any venue is chosen.
        ({"paper_partial_fill_ratio": 0.0, "exchange_type": "polymarket"}, ValueError,
         "paper_partial_fill_ratio must be in (0.0, 1.0], got 0"),
        ({"paper_maker_fee_rate": -0.001}, ValueError,
         "validation error: maker_fee_rate must be non-negative and finite, got -0.001"),
        ({"paper_fee_rate": math.nan}, ValueError,
         "validation error: maker_fee_rate must be non-negative and finite, got NaN"),
        ({"paper_taker_fee_rate": math.inf}, ValueError,
         "validation error: taker_fee_rate must be non-negative and finite, got inf"),
        ({"latency_ticks": 2**32}, OverflowError, "out of range integral type conversion attempted"),
        ({"signature_type": 256}, OverflowError, "out of range integral type conversion attempted"),
        ({"risk_config": {}}, TypeError, "argument 'risk_config': 'dict' object cannot be converted to 'RiskConfig'"),
        ({"db_path": 1}, TypeError, None),
        ({"exchange_type": None}, TypeError, None),
        ({"paper_fee_rate": None}, TypeError, None),
        ({"nope": 1}, TypeError, "Engine.__new__() got an unexpected keyword argument 'nope'"),
    ],
    ids=lambda v: repr(v) if isinstance(v, dict) else None,
)
def test_constructor_refusals(kwargs, exc, message):
    with pytest.raises(exc) as info:
        Engine(**kwargs)
    if message is not None:
        assert str(info.value) == message
    elif exc is TypeError:
        # The interpreter's conversion text follows the parameter's name.
        (name,) = kwargs
        assert str(info.value).startswith(f"argument '{name}': ")


# A credential read from the environment holds a lone surrogate for each
# byte that is not UTF-8 (os.environ's surrogateescape).
UNENCODABLE = "s3cr3t-\udcff-k3y"
CREDENTIALS = ("exchange_key", "exchange_secret", "exchange_passphrase", "clob_url", "api_url", "email", "password",
               "private_key")
CREDENTIAL_ENTRIES = {
    "Engine": lambda kw: Engine(exchange_type="alpaca", **kw),
    "add_exchange": lambda kw: Engine().add_exchange("kalshi", **kw),
    "start_feed": lambda kw: Engine().start_feed("f", "mempool", **kw),
}


@pytest.mark.parametrize("entry, name", [*[("Engine", n) for n in CREDENTIALS],
                                         *[("add_exchange", n) for n in CREDENTIALS],
                                         ("start_feed", "url"), ("start_feed", "config_json")])
def test_an_unencodable_credential_is_refused_without_its_value(entry, name):
    with pytest.raises(UnicodeError) as info:
        CREDENTIAL_ENTRIES[entry]({name: UNENCODABLE})
    err = info.value
    assert type(err) is UnicodeError and str(err).startswith(f"argument '{name}': the text cannot be encoded as UTF-8")
    assert err.__context__ is None and err.__cause__ is None
    assert "s3cr3t" not in repr(err) + repr(err.args) + str(err)


def test_constructor_accepts_boundary_values():
    for kwargs in ({"paper_partial_fill_ratio": 1.0}, {"paper_partial_fill_ratio": 5e-324},
                   {"paper_fee_rate": -0.0}, {"latency_ticks": 2**32 - 1}, {"signature_type": 255},
                   {"db_path": ""}):
        assert Engine(**kwargs).status().running


@pytest.mark.parametrize("exchange_type", ["paper", "Paper", "KALSHI", "Kalshi", "nonsense", ""])
def test_unknown_exchange_type_builds_the_paper_venue(exchange_type):
    engine = Engine(exchange_type=exchange_type)
    assert engine.exchange_names() == ["paper"]
    assert engine.submit_order(req()) == "p1"
    assert engine.open_orders()[0].exchange == "paper"
    assert engine.submit_order(req(price=0.4), exchange="paper") == "p2"


@pytest.mark.parametrize(
    "kwargs, fee",
    [
        ({}, 0.001 * 5.0),
        ({"paper_fee_rate": 0.002, "paper_maker_fee_rate": 0.0}, 0.002 * 5.0),
        ({"paper_fee_rate": 0.5, "paper_taker_fee_rate": 0.0}, 0.0),
        ({"paper_taker_fee_rate": 0.004}, 0.004 * 5.0),
    ],
)
def test_paper_fills_pay_the_taker_rate(kwargs, fee):
    engine = Engine(**kwargs)
    trade(engine, "m1", BUY, 10.0, 0.5)
    (fill,) = engine.recent_fills()
    assert fill.fee == approx(fee)
    assert fill.is_maker is False


# --- the main road -------------------------------------------------------------------


def test_submit_tick_fill_position():
    engine = Engine(paper_fee_rate=0.002)
    before = time.time()
    oid = engine.submit_order(req("m1", BUY, 10.0, 0.55))
    other = engine.submit_order(req("m2", SELL, 3.0, 0.70, side=Side.No, token_id="tok", neg_risk=True))
    assert (oid, other) == ("p1", "p2")

    orders = open_by_id(engine)
    o = orders[oid]
    assert (o.market_id, o.side, o.order_side, o.price, o.size) == ("m1", Side.Yes, BUY, 0.55, 10.0)
    assert (o.filled_size, o.remaining_size, o.status) == (0.0, 10.0, OrderStatus.Submitted)
    assert (o.order_type, o.time_in_force, o.exchange, o.amendment_count) == (OrderType.Limit, TimeInForce.GTC,
                                                                              "paper", 0)
    assert (o.status_reason, o.token_id, o.neg_risk) == (None, None, False)
    assert before - 1 <= o.created_at <= time.time() + 1
    assert (orders[other].token_id, orders[other].neg_risk) == ("tok", True)
    assert [x.id for x in engine.open_orders_for_market("m2")] == [other]
    assert engine.open_orders_for_market("nowhere") == []
    assert engine.status().open_orders == 2

    # A buy crosses when the mid is at or below its limit; it fills at the limit price.
    assert engine.tick("m1", 0.60) == 0
    assert engine.tick("m1", 0.50) == 1
    assert engine.tick("m1", 0.50) == 0
    (fill,) = engine.recent_fills()
    assert (fill.fill_id, fill.order_id, fill.market_id, fill.exchange) == ("paper_fill_1", oid, "m1", "paper")
    assert (fill.side, fill.order_side, fill.price, fill.size) == (Side.Yes, BUY, 0.55, 10.0)
    assert fill.fee == approx(0.011)
    assert (fill.is_maker, fill.multiplier, fill.token_id) == (False, 1.0, None)
    assert before - 1 <= fill.timestamp <= time.time() + 1

    assert list(open_by_id(engine)) == [other]
    (pos,) = engine.positions()
    assert (pos.market_id, pos.side, pos.size, pos.avg_entry_price) == ("m1", Side.Yes, 10.0, 0.55)
    assert (pos.realized_pnl, pos.unrealized_pnl, pos.exchange, pos.multiplier) == (approx(-0.011), 0.0, "paper", 1.0)
    st = engine.status()
    assert (st.open_orders, st.active_positions) == (1, 1)
    assert st.total_realized_pnl == approx(-0.011) and st.daily_pnl == approx(-0.011)

    # A sell crosses when the mid is at or above its limit.
    assert engine.tick("m2", 0.69) == 0
    assert engine.tick("m2", 0.71) == 1
    assert engine.open_orders() == [] and engine.status().open_orders == 0
    assert engine.recent_fills()[-1].fill_id == "paper_fill_2"


def test_order_ids_count_accepted_orders_only():
    engine = Engine()
    assert engine.submit_order(req(price=0.5)) == "p1"
    with pytest.raises(ValueError):
        engine.submit_order(req(price=1.5))
    with pytest.raises(ValueError):
        engine.submit_order(req(price=0.6), exchange="nosuch")
    assert engine.submit_order(req(price=0.6)) == "p2"


@pytest.mark.parametrize(
    "ratio, place, ticks, fills, still_open",
    [
        (0.25, lambda e: e.submit_order(req(size=10.0)), [0.5, 0.5], [2.5, 1.875], True),
        (0.25, lambda e: e.submit_order(req(size=0.02)), [0.5, 0.5, 0.5], [0.01, 0.01], False),
        (0.25, lambda e: e.submit_order(req(size=10.0, time_in_force=TimeInForce.FOK)), [0.5, 0.5], [10.0], False),
        (0.5, lambda e: e.submit_order(req(size=10.0, time_in_force=TimeInForce.FAK)), [0.5, 0.5], [5.0], False),
        (0.5, lambda e: e.submit_order(req(size=10.0, time_in_force=TimeInForce.Day)), [0.5, 0.5], [5.0, 2.5], True),
        (0.5, lambda e: e.submit_order(req(size=4.0, price=0.9, order_type=OrderType.Market)), [0.42, 0.42], [2.0],
         False),
        (0.5, lambda e: e.submit_market_order("m1", Side.Yes, BUY, 4.0), [0.42, 0.42], [4.0], False),  # FOK
        (1.0, lambda e: e.submit_market_order("m1", Side.Yes, SELL, 4.0), [0.42], [4.0], False),
    ],
    ids=["gtc", "min-0.01", "fok-full", "fak-expires", "day-rests", "market-expires", "market-fok", "market-sell"],
)
def test_partial_fill_ratio(ratio, place, ticks, fills, still_open):
    engine = Engine(paper_partial_fill_ratio=ratio)
    oid = place(engine)
    for mid in ticks:
        engine.tick("m1", mid)
    got = engine.recent_fills()
    assert [f.size for f in got] == [approx(s) for s in fills]
    assert all(f.order_id == oid for f in got)
    orders = open_by_id(engine)
    assert (oid in orders) is still_open
    assert engine.status().open_orders == len(orders)
    if still_open:
        o = orders[oid]
        assert o.status == OrderStatus.PartiallyFilled
        assert o.filled_size == approx(sum(fills))
        assert o.remaining_size == approx(o.size - sum(fills))
    if ticks[0] == 0.42:  # market orders fill at the mid, whatever the request's price
        assert {f.price for f in got} == {0.42}


def test_market_order_request_fields():
    engine = Engine()
    oid = engine.submit_market_order("m1", Side.No, BUY, 1.0, token_id="t", neg_risk=True)
    (o,) = engine.open_orders()
    assert o.id == oid
    assert (o.price, o.order_type, o.time_in_force, o.side, o.token_id, o.neg_risk) == (
        0.0, OrderType.Market, TimeInForce.FOK, Side.No, "t", True)
    # Market orders are never duplicates of each other.
    assert engine.submit_market_order("m1", Side.No, BUY, 1.0, token_id="t", neg_risk=True) != oid


@pytest.mark.parametrize("mid, text", [(0.0, "0"), (-1.0, "-1"), (math.nan, "NaN"), (math.inf, "inf")])
def test_tick_refuses_a_bad_mid(mid, text):
    engine = Engine()
    engine.submit_market_order("m1", Side.Yes, BUY, 1.0)
    with pytest.raises(ValueError) as info:
        engine.tick("m1", mid)
    assert str(info.value) == f"validation error: mid_price must be finite and positive, got {text}"
    assert engine.recent_fills() == [] and len(engine.open_orders()) == 1


def test_tick_of_another_market_or_venue_fills_nothing():
    engine = Engine()
    engine.submit_order(req("m1"))
    assert engine.tick("m2", 0.1) == 0
    assert engine.tick("m1", 0.1, exchange="nosuch") == 0
    assert engine.tick("m1", math.nan, exchange="nosuch") == 0
    assert len(engine.open_orders()) == 1


# --- positions and P&L ----------------------------------------------------------------


def test_average_price_realized_pnl_and_fees():
    engine = Engine(paper_fee_rate=0.01)
    trade(engine, "m1", BUY, 10.0, 0.40)  # fee 0.04
    trade(engine, "m1", BUY, 10.0, 0.60)  # fee 0.06
    pos = only_position(engine, "m1")
    assert (pos.size, pos.avg_entry_price) == (approx(20.0), approx(0.50))
    assert pos.realized_pnl == approx(-0.10)
    assert pos.notional() == approx(10.0)
    assert engine.status().active_positions == 1

    trade(engine, "m1", SELL, 5.0, 0.70)  # fee 0.035
    pos = only_position(engine, "m1")
    assert (pos.size, pos.avg_entry_price) == (approx(15.0), approx(0.50))
    assert pos.realized_pnl == approx(0.20 * 5 - 0.035 - 0.10)
    assert engine.status().active_positions == 1

    # Selling more than held closes the position; no short is opened.
    trade(engine, "m1", SELL, 20.0, 0.40)  # fee 0.08
    expected = 0.20 * 5 - 0.035 - 0.10 + (0.40 - 0.50) * 15 - 0.08
    assert engine.positions() == [] and engine.positions_for_market("m1") == []
    st = engine.status()
    assert st.active_positions == 0
    assert st.total_realized_pnl == approx(expected)
    assert st.total_unrealized_pnl == 0.0
    assert st.daily_pnl == approx(expected)
    # The closed position still carries realized P&L, so a snapshot takes it.
    assert engine.snapshot_positions() == 1


def test_sell_without_position_then_buy_reopens():
    engine = Engine(paper_fee_rate=0.01)
    engine.submit_market_order("m1", Side.Yes, SELL, 4.0)
    assert engine.tick("m1", 0.42) == 1
    assert engine.positions() == []
    st = engine.status()
    assert st.active_positions == 0
    assert st.total_realized_pnl == approx(-4.0 * 0.42 * 0.01)
    assert engine.snapshot_positions() == 1

    trade(engine, "m1", BUY, 2.0, 0.30)
    pos = only_position(engine, "m1")
    assert (pos.size, pos.avg_entry_price) == (2.0, approx(0.30))
    assert engine.status().active_positions == 1


def test_active_positions_count_by_size():
    engine = Engine()
    steps = [(BUY, 0.0, 1), (SELL, 0.1, 0), (BUY, 0.0, 1), (SELL, 0.1, 0), (SELL, 0.1, 0), (BUY, 0.2, 1)]
    for i, (order_side, price, active) in enumerate(steps):
        # Free entries (price 0) open positions too; closing twice never goes below zero.
        engine.process_fill(Fill(f"a{i}", "ext", "m1", Side.Yes, order_side, price, 5.0))
        assert engine.status().active_positions == active, (i, order_side, price)


def test_positions_by_side_and_market():
    engine = Engine(paper_fee_rate=0.0)
    trade(engine, "m2", BUY, 3.0, 0.30, side=Side.Long)
    trade(engine, "m2", BUY, 2.0, 0.40, side=Side.Yes)
    trade(engine, "m3", BUY, 1.0, 0.50, side=Side.No)
    assert [p.side for p in engine.positions_for_market("m2")] == [Side.Yes, Side.Long]
    assert [(p.side, p.size) for p in engine.positions_for_market("m3")] == [(Side.No, 1.0)]
    assert engine.positions_for_market("m9") == []
    assert sorted((p.market_id, p.size) for p in engine.positions()) == [("m2", 2.0), ("m2", 3.0), ("m3", 1.0)]
    assert engine.status().active_positions == 3


def test_mark_price_moves_unrealized_pnl():
    engine = Engine(paper_fee_rate=0.0)
    trade(engine, "m1", BUY, 10.0, 0.40)
    assert engine.update_mark_price("m1", Side.Yes, 0.55) is None
    assert only_position(engine, "m1").unrealized_pnl == approx(1.5)
    assert engine.status().total_unrealized_pnl == approx(1.5)
    engine.update_mark_price("m1", Side.Yes, 0.55)  # same mark: the total stays
    for market, side, mark in [("m1", Side.Yes, math.nan), ("m1", Side.Yes, -math.inf),
                               ("m1", Side.No, 0.9), ("zz", Side.Yes, 0.9)]:
        assert engine.update_mark_price(market, side, mark) is None
    st = engine.status()
    assert st.total_unrealized_pnl == approx(1.5) and st.daily_pnl == approx(1.5)
    assert st.total_pnl() == approx(1.5)

    # A partial close keeps the unrealized P&L of the part still held.
    trade(engine, "m1", SELL, 4.0, 0.55)
    pos = only_position(engine, "m1")
    assert (pos.size, pos.unrealized_pnl, pos.realized_pnl) == (approx(6.0), approx(0.9), approx(0.6))
    st = engine.status()
    assert (st.total_realized_pnl, st.total_unrealized_pnl) == (approx(0.6), approx(0.9))
    engine.update_mark_price("m1", Side.Yes, 0.30)
    assert engine.status().total_unrealized_pnl == approx(-0.6)


# --- cancellation ------------------------------------------------------------------


@pytest.mark.parametrize("method", ["cancel", "cancel_order"])
def test_cancel_one_order(method):
    engine = Engine()
    r = req(price=0.45)
    oid = engine.submit_order(r)
    other = engine.submit_order(req(price=0.46))
    assert getattr(engine, method)(oid) is None
    assert list(open_by_id(engine)) == [other]
    assert engine.status().open_orders == 1
    with pytest.raises(RuntimeError) as info:
        getattr(engine, method)(oid)
    assert str(info.value) == f"order error: order not found: {oid}"
    assert engine.status().open_orders == 1
    # The canceled order left the duplicate window: the same request is accepted again.
    assert engine.submit_order(r) == "p3"
    # A canceled order no longer crosses.
    assert engine.tick("m1", 0.40) == 2
    assert {f.order_id for f in engine.recent_fills()} == {other, "p3"}


@pytest.mark.parametrize("method", ["cancel", "cancel_order"])
def test_cancel_unknown_or_filled_order_is_refused(method):
    engine = Engine()
    filled = trade(engine, "m1", BUY, 1.0, 0.5)
    resting = engine.submit_order(req(price=0.3))
    for oid in ("nope", filled):
        with pytest.raises(RuntimeError) as info:
            getattr(engine, method)(oid)
        assert str(info.value) == f"order error: order not found: {oid}"
    assert list(open_by_id(engine)) == [resting]
    assert engine.status().open_orders == 1


def test_cancel_market_and_cancel_all():
    engine = Engine()
    filled = trade(engine, "m1", BUY, 1.0, 0.5)
    a = engine.submit_order(req("m1", price=0.3))
    b = engine.submit_order(req("m1", SELL, price=0.8))
    c = engine.submit_order(req("m2", price=0.3))
    assert engine.status().open_orders == 3

    assert engine.cancel_market("m1") == 2
    assert list(open_by_id(engine)) == [c]
    assert engine.open_orders_for_market("m1") == []
    assert engine.cancel_market("m1") == 0
    assert engine.cancel_market("nowhere") == 0
    assert engine.status().open_orders == 1

    assert engine.cancel_all() == 1
    assert engine.open_orders() == [] and engine.status().open_orders == 0
    assert engine.cancel_all() == 0
    # Nothing canceled fills afterwards; the filled order kept its fill.
    assert engine.tick("m1", 0.1) == 0 and engine.tick("m2", 0.1) == 0
    assert [f.order_id for f in engine.recent_fills()] == [filled]
    assert {a, b, c}.isdisjoint(f.order_id for f in engine.recent_fills())


# --- amendment -----------------------------------------------------------------------


def test_amend_in_place_on_the_paper_venue():
    engine = Engine(paper_partial_fill_ratio=0.2)
    oid = engine.submit_order(req(size=10.0, price=0.5))
    engine.tick("m1", 0.5)  # fills 2
    assert engine.amend_order(oid, new_size=5.0) == oid
    o = open_by_id(engine)[oid]
    assert (o.size, o.filled_size, o.remaining_size) == (5.0, approx(2.0), approx(3.0))
    assert (o.amendment_count, o.status, o.price) == (1, OrderStatus.PartiallyFilled, 0.5)

    assert engine.amend_order(oid, new_price=0.45) == oid
    o = open_by_id(engine)[oid]
    assert (o.price, o.size, o.amendment_count) == (0.45, 5.0, 2)
    assert engine.tick("m1", 0.46) == 0  # the new limit no longer crosses at 0.46

    # Down to the filled size: nothing remains, so the order is filled at
    # once, at the venue too (no crossing tick fills it again, with nothing).
    assert engine.amend_order(oid, new_price=0.4, new_size=2.0) == oid
    assert engine.open_orders() == [] and engine.status().open_orders == 0
    assert engine.tick("m1", 0.4) == 0
    assert [f.size for f in engine.recent_fills()] == [approx(2.0)]
    assert engine.status().active_positions == 1


def test_amend_to_the_decimal_size_of_summed_fills_fills_the_order():
    # Fills of 0.01 (the paper venue's least part fill): twenty sum to
    # 0.20000000000000004, which an amendment to 0.2 means.
    engine = Engine(paper_partial_fill_ratio=1e-9)
    oid = engine.submit_order(req(size=1.0, price=0.5))
    for _ in range(20):
        engine.tick("m1", 0.5)
    assert open_by_id(engine)[oid].filled_size == 0.20000000000000004
    assert engine.amend_order(oid, new_size=0.2) == oid
    assert engine.open_orders() == [] and engine.status().open_orders == 0
    assert engine.tick("m1", 0.5) == 0
    # Below the fills by more than the tolerance is still refused.
    oid = engine.submit_order(req(size=1.0, price=0.45))
    engine.tick("m1", 0.45)
    with pytest.raises(RuntimeError, match=r"^order error: paper amend: new size 0\.00999999 < filled_size 0\.01$"):
        engine.amend_order(oid, new_size=0.00999999)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({}, ValueError, "must specify new_price, new_size, or both"),
        ({"new_price": 1.5}, ValueError, "risk violation: invalid price: 1.5 (must be 0.01-0.99)"),
        ({"new_size": 60.0}, ValueError, "risk violation: invalid size: 60 (must be > 0 and <= 50)"),
        ({"new_size": 1.0}, RuntimeError, "order error: paper amend: new size 1 < filled_size 2"),
    ],
)
def test_amend_refusals_leave_the_order_unchanged(kwargs, exc, message):
    engine = Engine(paper_partial_fill_ratio=0.2)
    r = req(size=10.0, price=0.5)
    oid = engine.submit_order(r)
    engine.tick("m1", 0.5)  # fills 2
    before = open_by_id(engine)[oid]
    with pytest.raises(exc) as info:
        engine.amend_order(oid, **kwargs)
    assert str(info.value) == message
    after = open_by_id(engine)[oid]
    fields = ("price", "size", "filled_size", "remaining_size", "status", "amendment_count")
    assert [getattr(after, f) for f in fields] == [getattr(before, f) for f in fields]
    assert engine.status().open_orders == 1
    # A refused amendment (by the risk check or by the venue) leaves the
    # order, and so its place in the duplicate window, as it was.
    with pytest.raises(ValueError, match="^risk violation: duplicate order detected within dedup window$"):
        engine.submit_order(r)


def test_amend_of_unknown_or_closed_orders():
    engine = Engine()
    with pytest.raises(ValueError) as info:
        engine.amend_order("nope")
    assert str(info.value) == "must specify new_price, new_size, or both"
    with pytest.raises(ValueError) as info:
        engine.amend_order("nope", new_price=0.5)
    assert str(info.value) == "order not found: nope"
    filled = trade(engine, "m1", BUY, 1.0, 0.5)
    canceled = engine.submit_order(req(price=0.3))
    engine.cancel(canceled)
    for oid in (filled, canceled):
        with pytest.raises(RuntimeError) as info:
            engine.amend_order(oid, new_price=0.2)
        assert str(info.value) == f"order error: order not found for amendment: {oid}"
    assert engine.status().open_orders == 0 and engine.open_orders() == []


@pytest.mark.parametrize("new_price, text", [(math.nan, "NaN"), (-1.0, "-1")])
def test_amend_market_order_price_refused_by_the_venue(new_price, text):
    # Market orders skip the price band, so the venue's own check is reached.
    engine = Engine()
    oid = engine.submit_market_order("m1", Side.Yes, BUY, 1.0)
    with pytest.raises(RuntimeError) as info:
        engine.amend_order(oid, new_price=new_price)
    assert str(info.value) == f"order error: paper amend: invalid price {text}"
    (o,) = engine.open_orders()
    assert (o.id, o.price, o.amendment_count) == (oid, 0.0, 0)


# --- quotes and smart routing ----------------------------------------------------------


def test_submit_quotes_places_bid_then_ask():
    engine = Engine()
    ids = engine.submit_quotes("m1", [Quote(0.40, 0.45, 10.0), Quote(0.39, 0.46, 5.0)], Side.No, token_id="t")
    assert len(ids) == 4 and len(set(ids)) == 4
    orders = open_by_id(engine)
    got = [(orders[i].order_side, orders[i].price, orders[i].size) for i in ids]
    assert got == [(BUY, 0.40, 10.0), (SELL, 0.45, 10.0), (BUY, 0.39, 5.0), (SELL, 0.46, 5.0)]
    for i in ids:
        o = orders[i]
        assert (o.side, o.order_type, o.time_in_force, o.token_id) == (Side.No, OrderType.Limit, TimeInForce.GTC, "t")
    assert engine.submit_quotes("m1", [], Side.Yes, exchange="nosuch") == []
    assert engine.submit_quotes("m1", (), Side.Yes) == []


def test_submit_quotes_failure_keeps_earlier_orders():
    engine = Engine()
    with pytest.raises(ValueError) as info:
        engine.submit_quotes("m1", [Quote(0.40, 1.5, 10.0)], Side.Yes)
    assert str(info.value) == "risk violation: invalid price: 1.5 (must be 0.01-0.99)"
    (bid,) = engine.open_orders()
    assert (bid.order_side, bid.price) == (BUY, 0.40)
    with pytest.raises(ValueError) as info:
        engine.submit_quotes("m1", [Quote(0.30, 0.35, 1.0)], Side.Yes, exchange="nosuch")
    assert str(info.value) == "unknown exchange: nosuch"
    assert engine.status().open_orders == 1


def test_submit_order_smart_without_feeds_uses_the_default_venue():
    engine = Engine()
    assert engine.submit_order_smart(req(price=0.5)) == "p1"
    assert engine.submit_order_smart(req(price=0.6), fallback_exchange="paper") == "p2"
    with pytest.raises(ValueError) as info:
        engine.submit_order_smart(req(price=0.7), fallback_exchange="nosuch")
    assert str(info.value) == "unknown exchange: nosuch"
    with pytest.raises(ValueError, match="^risk violation: invalid price"):
        engine.submit_order_smart(req(price=2.0))
    assert sorted(open_by_id(engine)) == ["p1", "p2"]


# --- fills given by hand ---------------------------------------------------------------


def test_process_fill_updates_order_and_position_once_per_fill_id():
    engine = Engine()
    oid = engine.submit_order(req(size=10.0, price=0.5))
    f1 = Fill("x1", oid, "m1", Side.Yes, BUY, 0.5, 4.0, fee=0.01, timestamp=1.0, exchange="paper")
    assert engine.process_fill(f1) is None
    o = open_by_id(engine)[oid]
    assert (o.status, o.filled_size, o.remaining_size) == (OrderStatus.PartiallyFilled, 4.0, 6.0)

    # The same fill id again changes nothing, whatever the fill carries.
    engine.process_fill(f1)
    engine.process_fill(Fill("x1", oid, "m1", Side.Yes, BUY, 0.9, 6.0))
    assert open_by_id(engine)[oid].filled_size == 4.0
    assert only_position(engine, "m1").size == 4.0
    assert only_position(engine, "m1").realized_pnl == approx(-0.01)
    (got,) = engine.recent_fills()
    assert (got.fill_id, got.order_id, got.price, got.size, got.fee, got.timestamp) == ("x1", oid, 0.5, 4.0, 0.01, 1.0)

    engine.process_fill(Fill("x2", oid, "m1", Side.Yes, BUY, 0.5, 6.0))
    assert engine.open_orders() == [] and engine.status().open_orders == 0
    # Another fill on the filled order: position grows, count stays at 0.
    engine.process_fill(Fill("x3", oid, "m1", Side.Yes, BUY, 0.5, 1.0))
    assert engine.status().open_orders == 0
    assert only_position(engine, "m1").size == 11.0


def test_process_fill_for_unknown_or_canceled_orders():
    engine = Engine()
    canceled = engine.submit_order(req(price=0.5))
    engine.cancel(canceled)
    resting = engine.submit_order(req(price=0.4))
    engine.process_fill(Fill("g1", "ghost", "m9", Side.No, BUY, 0.3, 2.0))
    engine.process_fill(Fill("c1", canceled, "m1", Side.Yes, BUY, 0.5, 10.0))
    assert [f.fill_id for f in engine.recent_fills()] == ["g1", "c1"]
    assert only_position(engine, "m9", Side.No).size == 2.0
    assert only_position(engine, "m1").size == 10.0
    assert list(open_by_id(engine)) == [resting]
    assert engine.status().open_orders == 1


def test_recent_fills_keeps_the_newest_thousand():
    engine = Engine()
    for i in range(1001):
        engine.process_fill(Fill(f"f{i}", "ext", "m1", Side.Yes, BUY, 0.5, 1.0))
    fills = engine.recent_fills()
    assert len(fills) == 1000
    assert (fills[0].fill_id, fills[-1].fill_id) == ("f1", "f1000")
    assert only_position(engine, "m1").size == 1001.0


def test_seen_fill_ids_forget_the_oldest_ten_thousand_past_fifty_thousand():
    engine = Engine()
    for i in range(50_001):
        engine.process_fill(Fill(f"f{i}", "ext", "m1", Side.Yes, BUY, 0.5, 1.0))
    engine.process_fill(Fill("f10000", "ext", "m1", Side.Yes, BUY, 0.5, 1.0))  # still known
    assert only_position(engine, "m1").size == 50_001.0
    engine.process_fill(Fill("f0", "ext", "m1", Side.Yes, BUY, 0.5, 1.0))  # forgotten: taken again
    engine.process_fill(Fill("f9999", "ext", "m1", Side.Yes, BUY, 0.5, 1.0))
    assert only_position(engine, "m1").size == 50_003.0


def test_snapshot_positions_without_journal_counts_positions():
    engine = Engine(paper_fee_rate=0.0)
    trade(engine, "m1", BUY, 10.0, 0.4)
    trade(engine, "m2", BUY, 5.0, 0.4)
    trade(engine, "m2", SELL, 5.0, 0.5)  # closed with profit: still snapshotted
    trade(engine, "m3", BUY, 5.0, 0.4)
    trade(engine, "m3", SELL, 5.0, 0.4)  # closed flat: not snapshotted
    assert engine.snapshot_positions() == 2


# --- the binding ---------------------------------------------------------------------

METHOD_SIGNATURES = {
    "submit_order": "($self, request, exchange=None)",
    "submit_quotes": "($self, market_id, quotes, side, token_id=None, neg_risk=False, exchange=None)",
    "submit_market_order": "($self, market_id, side, order_side, size, token_id=None, neg_risk=False, exchange=None)",
    "cancel": "($self, order_id)",
    "cancel_order": "($self, order_id)",
    "cancel_all": "($self)",
    "cancel_market": "($self, market_id)",
    "tick": "($self, market_id, mid_price, exchange=None)",
    "poll_fills": "($self)",
    "process_fill": "($self, fill)",
    "update_mark_price": "($self, market_id, side, mark_price)",
    "open_orders": "($self)",
    "open_orders_for_market": "($self, market_id)",
    "positions": "($self)",
    "positions_for_market": "($self, market_id)",
    "recent_fills": "($self)",
    "status": "($self)",
    "amend_order": "($self, order_id, new_price=None, new_size=None)",
    "submit_order_smart": "($self, request, fallback_exchange=None)",
    "sync_positions": "($self, exchange=None)",
    "snapshot_positions": "($self)",
}


def test_method_signatures():
    got = {name: getattr(Engine, name).__text_signature__ for name in METHOD_SIGNATURES}
    assert got == METHOD_SIGNATURES


R = req()


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda e: e.submit_order(), TypeError, "Engine.submit_order() missing 1 required positional argument: 'request'"),
        (lambda e: e.submit_order(R, None, 3), TypeError,
         "Engine.submit_order() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda e: e.submit_order(R, request=R), TypeError,
         "Engine.submit_order() got multiple values for argument 'request'"),
        (lambda e: e.submit_order(R, venue="paper"), TypeError,
         "Engine.submit_order() got an unexpected keyword argument 'venue'"),
        (lambda e: e.submit_order({}), TypeError,
         "argument 'request': 'dict' object cannot be converted to 'OrderRequest'"),
        (lambda e: e.submit_order(R, exchange="nosuch"), ValueError, "unknown exchange: nosuch"),
        (lambda e: e.submit_order(R, exchange=5), TypeError, "argument 'exchange': "),
        (lambda e: e.tick(), TypeError,
         "Engine.tick() missing 2 required positional arguments: 'market_id' and 'mid_price'"),
        (lambda e: e.tick("m1", "x"), TypeError, "argument 'mid_price': "),
        (lambda e: e.update_mark_price(), TypeError, "Engine.update_mark_price() missing 3 required positional "
                                                     "arguments: 'market_id', 'side', and 'mark_price'"),
        (lambda e: e.update_mark_price("m1", 0, 0.5), TypeError, "argument 'side': "),
        (lambda e: e.cancel("a", "b"), TypeError, "Engine.cancel() takes 1 positional arguments but 2 were given"),
        (lambda e: e.cancel(1), TypeError, "argument 'order_id': "),
        (lambda e: e.status(1), TypeError, "Engine.status() takes no arguments (1 given)"),
        (lambda e: e.process_fill(R), TypeError, "argument 'fill': 'OrderRequest' object cannot be converted to 'Fill'"),
        (lambda e: e.submit_quotes("m1", "ab", Side.Yes), TypeError, "argument 'quotes': "),
        (lambda e: e.submit_quotes("m1", 5, Side.Yes), TypeError, "argument 'quotes': "),
        (lambda e: e.submit_quotes("m1", [Quote(0.4, 0.5, 1.0), 3], Side.Yes), TypeError, "argument 'quotes': "),
        (lambda e: e.submit_market_order("m1", Side.Yes, BUY, 1.0, neg_risk=1), TypeError, "argument 'neg_risk': "),
        (lambda e: e.submit_market_order("m1", Side.Yes, BUY, "1"), TypeError, "argument 'size': "),
        (lambda e: e.submit_market_order("m1", Side.Yes, BUY, 1.0, exchange="nosuch"), ValueError,
         "unknown exchange: nosuch"),
    ],
)
def test_binding_errors(call, exc, message):
    engine = Engine()
    with pytest.raises(exc) as info:
        call(engine)
    text = str(info.value)
    if message.endswith(": "):
        assert text.startswith(message) and len(text) > len(message)
    else:
        assert text == message
    # A refused call touches nothing.
    assert engine.open_orders() == [] and engine.recent_fills() == []


def test_every_parameter_can_be_given_by_keyword():
    engine = Engine()
    oid = engine.submit_order(request=req(), exchange=None)
    engine.submit_market_order(market_id="m2", side=Side.Yes, order_side=BUY, size=1.0, token_id=None,
                               neg_risk=False, exchange="paper")
    engine.submit_quotes(market_id="m3", quotes=[Quote(0.2, 0.3, 1.0)], side=Side.Yes, token_id=None,
                         neg_risk=False, exchange=None)
    assert engine.amend_order(order_id=oid, new_price=0.45, new_size=None) == oid
    assert engine.tick(market_id="m1", mid_price=0.4, exchange=None) == 1
    engine.update_mark_price(market_id="m1", side=Side.Yes, mark_price=0.5)
    engine.process_fill(fill=Fill("k1", oid, "m1", Side.Yes, BUY, 0.5, 1.0))
    assert len(engine.open_orders_for_market(market_id="m3")) == 2
    assert len(engine.positions_for_market(market_id="m1")) == 1
    assert engine.cancel_market(market_id="m3") == 2
    assert engine.submit_order_smart(request=req(price=0.3), fallback_exchange=None)
    engine.cancel(order_id=engine.open_orders_for_market("m1")[0].id)
    assert engine.sync_positions(exchange=None) == 0
    assert engine.cancel_all() == 1


def test_sync_positions_on_the_paper_venue_changes_nothing():
    engine = Engine()
    trade(engine, "m1", BUY, 2.0, 0.5)
    assert engine.sync_positions() == 0
    assert engine.sync_positions("paper") == 0
    assert only_position(engine, "m1").size == 2.0
    with pytest.raises(ValueError) as info:
        engine.sync_positions("nosuch")
    assert str(info.value) == "unknown exchange: nosuch"


def test_returned_records_are_copies():
    engine = Engine()
    oid = engine.submit_order(req())
    first = engine.open_orders()[0]
    engine.tick("m1", 0.5)
    assert (first.id, first.status, first.filled_size) == (oid, OrderStatus.Submitted, 0.0)
    assert engine.open_orders() == []


def test_log_lines_of_the_main_road():
    # The log filter is read once at import, so the events are watched in a child.
    code = textwrap.dedent("""
        from _quorvel import Engine, Fill, OrderRequest, OrderSide, Side
        e = Engine()
        oid = e.submit_order(OrderRequest("m1", Side.Yes, OrderSide.Buy, 10.0, 0.55))
        e.tick("m1", 0.5)
        print("-- status", flush=True)
        e.status()
        print("-- ghost", flush=True)
        e.process_fill(Fill("g1", "ghost", "m1", Side.Yes, OrderSide.Buy, 0.5, 1.0))
        print("-- short", flush=True)
        e.submit_order(OrderRequest("m1", Side.Yes, OrderSide.Sell, 20.0, 0.6))
    """)
    env = dict(os.environ, QUORVEL_LOG="info", NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    sections = dict(zip(["road", "status", "ghost", "short"], proc.stdout.split("-- ")))
    assert " INFO _quorvel::engine: order submitted order_id=p1 " in sections["road"]
    assert " INFO _quorvel::engine: fill processed fill_id=paper_fill_1 order_id=p1 " in sections["road"]
    assert sections["status"] == "status\n"
    assert (" WARN _quorvel::engine: Processing fill for order not in OrderManager - may be from exchange"
            " order_id=ghost") in sections["ghost"]
    assert " WARN _quorvel::risk: sell exceeds tracked position \u2014 potential naked short market=m1 " \
           "sell_size=20 position=11" in sections["short"]
