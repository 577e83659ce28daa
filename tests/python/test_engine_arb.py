"""Arbitrage execution: `execute_arbitrage`, `execute_parity_arb`, `execute_event_arb`.

The legs run on the paper venue (the only venue a second `add_exchange` can
not duplicate, so both cross-venue legs use it; a leg sent to an unknown
venue name plays the venue that refuses). A refused second leg unwinds the
first: the venue cancels it, the engine marks it Canceled with the method's
reason and journals the change, and the refused leg's error is raised.
Event arbitrage needs a feed price for every leg and refuses without one.
"""

import os
import subprocess
import sys

import pytest

from _quorvel import Engine, OrderType, Side, TimeInForce
from helpers import BUY, SELL, rows

pytestmark = pytest.mark.usefixtures("release_engines")


def history(path):
    """Every journalled order change: (order_id, status, status_reason), oldest first."""
    return rows(path, "SELECT order_id, status, status_reason FROM order_events ORDER BY id")


def legs(engine):
    return [(o.market_id, o.side, o.order_side, o.price, o.size, o.order_type, o.time_in_force, o.token_id,
             o.neg_risk) for o in sorted(engine.open_orders(), key=lambda o: int(o.id[1:]))]


@pytest.mark.parametrize("side, sent", [(None, Side.Yes), (Side.No, Side.No)])
def test_execute_arbitrage_sends_a_fok_buy_then_sell(side, sent):
    engine = Engine()
    ids = engine.execute_arbitrage("m1", "paper", "paper", 0.4, 0.6, 10.0, side=side, token_id="t", neg_risk=True)
    assert ids == ("p1", "p2")
    limit, fok = OrderType.Limit, TimeInForce.FOK
    assert legs(engine) == [("m1", sent, BUY, 0.4, 10.0, limit, fok, "t", True),
                            ("m1", sent, SELL, 0.6, 10.0, limit, fok, "t", True)]


def test_execute_parity_arb_buys_yes_then_no():
    engine = Engine()
    assert engine.execute_parity_arb("m1", "paper", 0.45, 0.5, 3.0) == ("p1", "p2")
    limit, fok = OrderType.Limit, TimeInForce.FOK
    assert legs(engine) == [("m1", Side.Yes, BUY, 0.45, 3.0, limit, fok, None, False),
                            ("m1", Side.No, BUY, 0.5, 3.0, limit, fok, None, False)]


UNWINDS = [
    (lambda e: e.execute_arbitrage("m1", "paper", "nope", 0.4, 0.6, 10.0), "unknown exchange: nope",
     "arb_sell_failed"),
    (lambda e: e.execute_arbitrage("m1", "paper", "paper", 0.4, 1.5, 10.0), "risk violation: ", "arb_sell_failed"),
    (lambda e: e.execute_parity_arb("m1", "paper", 0.4, 1.5, 10.0), "risk violation: ", "parity_arb_no_failed"),
]


@pytest.mark.parametrize("call, error, reason", UNWINDS)
def test_a_refused_second_leg_unwinds_the_first(db, call, error, reason):
    engine = Engine(db_path=db)
    with pytest.raises(ValueError, match="^" + error):
        call(engine)
    # Canceled at the venue (a crossing tick fills nothing) and in the engine, journalled.
    assert engine.open_orders() == [] and engine.status().open_orders == 0
    assert engine.tick("m1", 0.01) == 0 and engine.tick("m1", 0.99) == 0
    assert history(db) == [("p1", "submitted", None), ("p1", "canceled", reason)]


@pytest.mark.parametrize("call, error", [
    (lambda e: e.execute_arbitrage("m1", "nope", "paper", 0.4, 0.6, 10.0), "unknown exchange: nope"),
    (lambda e: e.execute_arbitrage("m1", "paper", "paper", 1.5, 0.6, 10.0), "risk violation: "),
    (lambda e: e.execute_parity_arb("m1", "paper", 0.0, 0.5, 10.0), "risk violation: "),
])
def test_a_refused_first_leg_sends_nothing(db, call, error):
    engine = Engine(db_path=db)
    with pytest.raises(ValueError, match="^" + error):
        call(engine)
    assert engine.open_orders() == [] and history(db) == []


def test_execute_event_arb_checks_event_direction_and_prices(db):
    engine = Engine(db_path=db)
    with pytest.raises(ValueError, match="^unknown event: nope$"):
        engine.execute_event_arb("nope", "sideways", 10.0)
    engine.register_event("ev", ["a", "b"])
    # No feed prices these markets: nothing is traded at a guessed price
    # (prices are estimated before the direction is looked at).
    for direction in ("buy_all", "sell_all", "BUY_ALL"):
        with pytest.raises(ValueError, match="^no feed price for market a of event ev$"):
            engine.execute_event_arb("ev", direction, 9.0, proportional=False)
    assert engine.open_orders() == [] and history(db) == []

    engine.register_event("empty", [])
    assert engine.execute_event_arb("empty", "sell_all", 1.0) == []
    with pytest.raises(ValueError, match="^direction must be 'buy_all' or 'sell_all'$"):
        engine.execute_event_arb("empty", "BUY_ALL", 10.0)


def test_unwind_warnings_name_the_refused_leg():
    code = (
        "from _quorvel import Engine\n"
        "e = Engine()\n"
        "for call in (lambda: e.execute_arbitrage('m1', 'paper', 'nope', 0.4, 0.6, 1.0),\n"
        "             lambda: e.execute_parity_arb('m2', 'paper', 0.4, 1.5, 1.0)):\n"
        "    try:\n"
        "        call()\n"
        "    except ValueError:\n"
        "        pass\n"
    )
    env = dict(os.environ, QUORVEL_LOG="warn", NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60).stdout
    assert ("WARN _quorvel::engine: arb sell leg failed, auto-canceling buy leg market=m1 buy_id=p1 "
            "error=ValueError: unknown exchange: nope") in out
    assert ("WARN _quorvel::engine: parity arb NO leg failed, auto-canceling YES leg market=m2 yes_id=p2 "
            "error=ValueError: risk violation: ") in out
