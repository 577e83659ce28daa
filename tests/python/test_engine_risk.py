"""The engine's pre-trade risk checks, seen through Engine.submit_order.

One table holds the checks in the order the risk manager runs them, each row a
refusal with its exact "risk violation: ..." text or a boundary that passes.
Positions are set up with Engine.process_fill, which feeds the position book
directly, so every row is deterministic and needs no tick. The rate limiter
and what a refusal leaves behind (no order, no order number, no token) have
their own tests, since they depend on a sequence of calls.
"""

import math
import time

import pytest

from _quorvel import Engine, Fill, OrderRequest, OrderSide, RiskConfig, Side, TimeInForce

BUY, SELL = OrderSide.Buy, OrderSide.Sell
DUP = "risk violation: duplicate order detected within dedup window"


pytestmark = pytest.mark.usefixtures("release_engines")


def lim(market="m1", order_side=BUY, size=10.0, price=0.5, side=Side.Yes, **kw):
    return lambda e: e.submit_order(OrderRequest(market, side, order_side, size, price, **kw))


def mkt(market="m1", order_side=BUY, size=10.0, side=Side.Yes):
    return lambda e: e.submit_market_order(market, side, order_side, size)


def held(size, market="m1", side=Side.Yes, price=0.5):
    """A position of `size` at `price`, entered as a fill from outside."""
    return lambda e: e.process_fill(Fill(f"setup-{market}-{side!r}", "ext", market, side, BUY, price, size))


CASES = [
    # 1. kill switch
    pytest.param({}, [lambda e: e.activate_kill_switch("maintenance")], lim(),
                 "risk violation: kill switch active: maintenance", id="kill-switch"),
    # 2. price band, limit orders only, both bounds inclusive
    pytest.param({}, [], lim(price=0.995), "risk violation: invalid price: 0.995 (must be 0.01-0.99)", id="above-band"),
    pytest.param({}, [], lim(price=0.0), "risk violation: invalid price: 0 (must be 0.01-0.99)", id="zero-price"),
    pytest.param({}, [], lim(price=0.009), "risk violation: invalid price: 0.009 (must be 0.01-0.99)",
                 id="below-band"),
    pytest.param({"price_min": 0.2, "price_max": 0.8}, [], lim(price=0.1),
                 "risk violation: invalid price: 0.1 (must be 0.2-0.8)", id="custom-band"),
    pytest.param({}, [], lim(price=0.01), None, id="at-price-min"),
    pytest.param({}, [], lim(price=0.99), None, id="at-price-max"),
    pytest.param({}, [], mkt(), None, id="market-skips-band"),
    pytest.param({}, [], lim(price=2.0, size=60.0), "risk violation: invalid price: 2 (must be 0.01-0.99)",
                 id="price-before-size"),
    # 3. size
    pytest.param({}, [], lim(size=50.5), "risk violation: invalid size: 50.5 (must be > 0 and <= 50)", id="too-big"),
    pytest.param({}, [], lim(size=50.0), None, id="at-max-size"),
    pytest.param({"max_order_size": 2.5}, [], lim(size=3.0), "risk violation: invalid size: 3 (must be > 0 and <= 2.5)",
                 id="custom-max-size"),
    pytest.param({}, [], mkt(size=0.0), "risk violation: invalid size: 0 (must be > 0 and <= 50)", id="market-zero"),
    pytest.param({}, [], mkt(size=-1.0), "risk violation: invalid size: -1 (must be > 0 and <= 50)",
                 id="market-negative"),
    pytest.param({}, [], mkt(size=math.nan), "risk violation: invalid size: NaN (must be > 0 and <= 50)",
                 id="market-nan"),
    # 4. position per market: Yes, No and Long of the market add up; a sell never exceeds
    pytest.param({}, [held(95.0)], lim(size=6.0),
                 "risk violation: position limit exceeded: market m1 projected 101.0 (max 100.0)", id="position-limit"),
    pytest.param({}, [held(95.0)], lim(size=5.0), None, id="position-at-limit"),
    pytest.param({}, [held(60.0), held(30.0, side=Side.Long)], lim(size=15.0, side=Side.No),
                 "risk violation: position limit exceeded: market m1 projected 105.0 (max 100.0)", id="sides-add-up"),
    pytest.param({}, [held(60.0, market="m2")], lim(size=45.0), None, id="other-market"),
    pytest.param({}, [held(95.0)], lim(order_side=SELL, size=40.0), None, id="sell-reduces"),
    pytest.param({}, [held(4.0)], lim(order_side=SELL, size=10.0), None, id="naked-short-passes"),
    pytest.param({"max_position_per_market": 12.5}, [], lim(size=12.6),
                 "risk violation: position limit exceeded: market m1 projected 12.6 (max 12.5)", id="custom-limit"),
    # An order that only reduces the position of its side is never refused by the position or
    # notional limits, even when the position stands above them; a sell past what the side
    # holds, or of a side not held, is checked as before.
    pytest.param({"max_position_per_market": 40.0}, [held(50.0)], lim(order_side=SELL, size=5.0), None,
                 id="reducing-sell-above-limit"),
    pytest.param({"max_position_per_market": 40.0}, [held(50.0)], mkt(order_side=SELL, size=5.0), None,
                 id="reducing-market-sell-above-limit"),
    pytest.param({"max_position_per_market": 40.0}, [held(50.0)], lim(order_side=SELL, size=50.0), None,
                 id="closing-sell-above-limit"),
    pytest.param({"max_position_per_market": 40.0}, [held(10.0), held(50.0, side=Side.No)],
                 lim(order_side=SELL, size=15.0),
                 "risk violation: position limit exceeded: market m1 projected 45.0 (max 40.0)", id="flipping-sell"),
    pytest.param({"max_position_per_market": 40.0}, [held(50.0)], lim(order_side=SELL, size=5.0, side=Side.No),
                 "risk violation: position limit exceeded: market m1 projected 45.0 (max 40.0)",
                 id="sell-of-a-side-not-held"),
    pytest.param({"max_portfolio_notional": 10.0}, [held(30.0)], mkt(order_side=SELL, size=5.0), None,
                 id="reducing-sell-above-notional"),
    pytest.param({"max_portfolio_notional": 10.0}, [held(30.0, market="m2"), held(1.0)],
                 mkt(order_side=SELL, size=5.0),
                 "risk violation: portfolio notional exceeded: projected 10.55 (max 10.00)",
                 id="sell-past-the-side-notional"),
    pytest.param({"max_position_per_market": 40.0, "max_position_per_event": 30.0},
                 [lambda e: e.register_event("ev", ["m1", "m2"]), held(50.0)], lim(order_side=SELL, size=5.0), None,
                 id="reducing-sell-above-event-limit"),
    pytest.param({"max_position_per_market": 40.0}, [held(50.0), lambda e: e.activate_kill_switch("halt")],
                 lim(order_side=SELL, size=5.0), "risk violation: kill switch active: halt",
                 id="reducing-sell-kill-switch"),
    pytest.param({"max_position_per_market": 40.0}, [held(50.0)], lim(order_side=SELL, size=5.0, price=0.995),
                 "risk violation: invalid price: 0.995 (must be 0.01-0.99)", id="reducing-sell-price-band"),
    pytest.param({"max_position_per_market": 40.0}, [held(60.0)], lim(order_side=SELL, size=55.0),
                 "risk violation: invalid size: 55 (must be > 0 and <= 50)", id="reducing-sell-size"),
    pytest.param({"max_position_per_market": 40.0}, [held(50.0), lim(order_side=SELL, size=5.0)],
                 lim(order_side=SELL, size=5.0), DUP, id="reducing-sell-duplicate"),
    pytest.param({"max_position_per_market": 40.0, "rate_limit_burst": 1, "rate_limit_sustained": 1},
                 [held(50.0), lim(price=0.1, order_side=SELL, size=1.0)], lim(order_side=SELL, size=5.0),
                 "risk violation: rate limit exceeded", id="reducing-sell-rate-limit"),
    # 5.-6. portfolio notional; market orders are valued at price_max
    pytest.param({"max_portfolio_notional": 10.0}, [], lim(size=30.0),
                 "risk violation: portfolio notional exceeded: projected 15.00 (max 10.00)", id="notional"),
    pytest.param({"max_portfolio_notional": 10.0}, [], mkt(size=11.0),
                 "risk violation: portfolio notional exceeded: projected 10.89 (max 10.00)", id="market-notional"),
    pytest.param({"max_portfolio_notional": 10.0}, [held(10.0, market="m2")], lim(size=12.0),
                 "risk violation: portfolio notional exceeded: projected 11.00 (max 10.00)", id="notional-held"),
    pytest.param({"max_portfolio_notional": 10.0}, [held(10.0, market="m2")], lim(size=10.0), None,
                 id="notional-at-limit"),
    pytest.param({"max_portfolio_notional": 10.0}, [held(19.0, market="m2")], lim(order_side=SELL, size=30.0), None,
                 id="sell-lowers-notional"),
    # Limits count filled positions only: a resting order adds nothing.
    pytest.param({"max_portfolio_notional": 5.0}, [lim(size=8.0)], lim(size=8.0, price=0.51), None,
                 id="open-orders-not-counted"),
    # 7. daily drawdown
    pytest.param({}, [lambda e: e.set_daily_baseline(100.0), lambda e: e.update_daily_pnl(94.9)], lim(),
                 "risk violation: daily drawdown exceeded: 5.1% (max 5.0%)", id="drawdown"),
    pytest.param({}, [lambda e: e.set_daily_baseline(100.0), lambda e: e.update_daily_pnl(95.0)], lim(), None,
                 id="drawdown-at-limit"),
    # 8. duplicate window: market, side, order side, size and price
    pytest.param({}, [lim()], lim(), DUP, id="duplicate"),
    pytest.param({}, [lim()], lim(time_in_force=TimeInForce.FAK, post_only=False), DUP, id="dup-ignores-tif"),
    pytest.param({}, [lim()], lim(price=0.51), None, id="other-price"),
    pytest.param({}, [lim()], lim(size=10.5), None, id="other-size"),
    pytest.param({}, [lim()], lim(order_side=SELL), None, id="other-order-side"),
    pytest.param({}, [lim()], lim(side=Side.No), None, id="other-side"),
    pytest.param({}, [lim()], lim(market="m2"), None, id="other-market-id"),
    pytest.param({}, [mkt()], mkt(), None, id="market-never-dup"),
    pytest.param({"dedup_window_ms": 0}, [lim()], lim(), None, id="window-0"),
    # 9. rate limit
    pytest.param({"rate_limit_burst": 2, "rate_limit_sustained": 1}, [lim(price=0.1), lim(price=0.2)],
                 lim(price=0.3), "risk violation: rate limit exceeded", id="rate-limit"),
    pytest.param({"rate_limit_burst": 2, "rate_limit_sustained": 1}, [lim(price=0.1), mkt()],
                 mkt(size=3.0), "risk violation: rate limit exceeded", id="rate-limit-market"),
    # per-event position limit
    pytest.param({"max_position_per_event": 10.0}, [lambda e: e.register_event("ev", ["m1", "m2"]),
                                                      held(4.0, market="m2")], lim(size=7.0),
                 "risk violation: event position limit exceeded: projected 11.0 (max 10.0)", id="event-limit"),
]


@pytest.mark.parametrize("config, setup, submit, expected", CASES)
def test_risk_check(config, setup, submit, expected):
    engine = Engine(risk_config=RiskConfig(**config), paper_fee_rate=0.0)
    for step in setup:
        step(engine)
    before = engine.status().open_orders
    if expected is None:
        assert submit(engine).startswith("p")
        assert engine.status().open_orders == before + 1
    else:
        with pytest.raises(ValueError) as info:
            submit(engine)
        assert str(info.value) == expected
        assert engine.status().open_orders == before
        assert len(engine.open_orders()) == before


def test_refusal_leaves_no_trace():
    engine = Engine(risk_config=RiskConfig(rate_limit_burst=1, rate_limit_sustained=1))
    # Neither an unknown venue nor a refusal before the rate check uses the only token.
    with pytest.raises(ValueError, match="^unknown exchange: nosuch$"):
        engine.submit_order(OrderRequest("m1", Side.Yes, BUY, 1.0, 0.5), "nosuch")
    with pytest.raises(ValueError, match="^risk violation: invalid price"):
        lim(price=5.0)(engine)
    with pytest.raises(ValueError, match="^risk violation: invalid size"):
        mkt(size=0.0)(engine)
    assert engine.open_orders() == [] and engine.recent_fills() == []
    assert lim(price=0.4)(engine) == "p1"  # the first order number is still free
    with pytest.raises(ValueError, match="^risk violation: rate limit exceeded$"):
        lim(price=0.41)(engine)


def test_rate_limit_refusal_keeps_the_fingerprint_and_tokens_refill():
    # 600 orders a minute: one token every 0.1 s after the burst of 2.
    engine = Engine(risk_config=RiskConfig(rate_limit_burst=2, rate_limit_sustained=600))
    lim(price=0.1)(engine)
    lim(price=0.2)(engine)
    with pytest.raises(ValueError, match="^risk violation: rate limit exceeded$"):
        lim(price=0.3)(engine)
    # The refused order passed the duplicate check before the bucket said no.
    with pytest.raises(ValueError) as info:
        lim(price=0.3)(engine)
    assert str(info.value) == DUP
    time.sleep(0.25)
    assert lim(price=0.4)(engine) == "p3"
    assert engine.status().open_orders == 3


def test_duplicate_window_expires():
    engine = Engine(risk_config=RiskConfig(dedup_window_ms=150))
    lim()(engine)
    with pytest.raises(ValueError, match=f"^{DUP}$"):
        lim()(engine)
    time.sleep(0.2)
    assert lim()(engine) == "p2"


def test_market_order_notional_uses_price_max():
    engine = Engine(risk_config=RiskConfig(max_portfolio_notional=10.0, price_max=0.5), paper_fee_rate=0.0)
    # 19 at price_max 0.5 is 9.5: passes; the fill at the mid then counts at its real price.
    oid = mkt(size=19.0)(engine)
    assert engine.tick("m1", 0.2) == 1
    assert engine.open_orders() == [] and oid == "p1"
    # Held notional 19 x 0.2 = 3.8; 13 more at 0.5 is 10.3.
    with pytest.raises(ValueError) as info:
        mkt(size=13.0)(engine)
    assert str(info.value) == "risk violation: portfolio notional exceeded: projected 10.30 (max 10.00)"
    assert mkt(size=12.0)(engine) == "p2"


def test_a_resting_buy_near_the_position_limit_is_amended():
    """A resting buy of 10, then 95 held, limit 100: the buy's own remaining
    size is no addition, so amending its price passes (95 + 10, not 95 +
    10 + 10); a second buy of 10 does not."""
    engine = Engine(risk_config=RiskConfig(max_position_per_market=100.0), paper_fee_rate=0.0)
    oid = lim(size=10.0, price=0.3)(engine)
    held(95.0)(engine)
    assert engine.amend_order(oid, new_price=0.35) == oid
    with pytest.raises(ValueError, match="position limit exceeded"):
        lim(size=10.0, price=0.3)(engine)


def test_reducing_sells_above_the_position_limit_are_amended_and_fired():
    """With 50 held and a limit of 40: a resting reducing sell is amended up, and a
    stop-loss exit that takes the position from 50 to 45 fires."""
    engine = Engine(risk_config=RiskConfig(max_position_per_market=40.0), paper_fee_rate=0.0)
    held(50.0)(engine)
    oid = lim(order_side=SELL, size=5.0, price=0.9)(engine)
    assert engine.amend_order(oid, new_size=8.0) == oid
    assert engine.cancel_order(oid) is None
    engine.add_stop_loss("m1", Side.Yes, SELL, 5.0, 0.4)
    assert engine.check_contingent_triggers("m1", 0.35) == 1
    assert engine.pending_contingent_orders() == []
    assert engine.tick("m1", 0.35) == 1
    [position] = engine.positions()
    assert position.size == 45.0
