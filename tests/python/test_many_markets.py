"""One engine over many markets and a long run: the contingent store's index
by market stays right through every change, and a fired stop's record is let
go once its exit has settled, so a long run's store does not grow.
"""

import gc

import pytest

from _quorvel import Engine, Fill, OrderRequest, OrderSide, RiskConfig, Side
from helpers import live_heap

BUY, SELL = OrderSide.Buy, OrderSide.Sell
MARKETS = ("m1", "m2", "m3")

pytestmark = pytest.mark.usefixtures("release_engines")


def holding(engine, size=50.0):
    for m in MARKETS:
        engine.process_fill(Fill("held-" + m, "outside", m, Side.Yes, BUY, 0.5, size))


def scan(engine, sent=False):
    """The pending orders by market, read from the whole store (`sent`: only those whose exit
    can be sent)."""
    by = {m: [] for m in MARKETS}
    for o in engine.pending_contingent_orders():
        if not sent or o.exchange != "nowhere":
            by[o.market_id].append(o.id)
    return by


def stops(engine, market, n=2):
    return [engine.add_stop_loss(market, Side.Yes, SELL, 1.0, 0.40 - 0.01 * i) for i in range(n)] + [
        engine.add_take_profit(market, Side.Yes, SELL, 1.0, 0.60)]


def filled_bracket(engine, market):
    entry, sl, tp = engine.submit_bracket(OrderRequest(market, Side.Yes, BUY, 2.0, 0.5), 0.40, 0.60)
    engine.tick(market, 0.5)
    return sl, tp


def case_add(e):
    for m in MARKETS:
        stops(e, m)


def case_fire(e):
    case_add(e)
    assert e.check_contingent_triggers("m2", 0.395) == 1
    assert e.check_contingent_triggers("m1", 0.61) == 1


def case_cancel(e):
    case_add(e)
    assert e.cancel_contingent(scan(e)["m3"][1])
    assert e.cancel_contingent(scan(e)["m1"][0])


def case_refused_exit_back_to_pending(e):
    case_add(e)
    e.add_stop_loss("m2", Side.Yes, SELL, 1.0, 0.45, exchange="nowhere")
    assert e.check_contingent_triggers("m2", 0.42) == 0  # refused: pending again


def case_bracket_legs(e):
    case_add(e)
    filled_bracket(e, "m1")
    filled_bracket(e, "m3")
    assert e.check_contingent_triggers("m3", 0.39) == 3  # the leg fires and displaces its partner


def case_withdrawn_legs(e):
    case_add(e)
    entry, sl, tp = e.submit_bracket(OrderRequest("m2", Side.Yes, BUY, 2.0, 0.5), 0.40, 0.60)
    e.cancel_order(entry)
    assert e.check_contingent_triggers("m2", 0.5) == 0  # its legs withdrawn
    assert sl not in scan(e)["m2"] and tp not in scan(e)["m2"]


def case_fired_and_let_go(e):
    case_fire(e)
    filled_bracket(e, "m2")
    assert e.check_contingent_triggers("m2", 0.65) == 2
    e.evict_stale_orders(0.0)


CASES = [case_add, case_fire, case_cancel, case_refused_exit_back_to_pending, case_bracket_legs,
         case_withdrawn_legs, case_fired_and_let_go]


def orders_agree(engine):
    """Each market's open orders as listed by market and as a whole listing filters them."""
    whole = engine.open_orders()
    for m in MARKETS + ("elsewhere",):
        assert sorted(o.id for o in engine.open_orders_for_market(m)) == sorted(
            o.id for o in whole if o.market_id == m), m


def probe(engine):
    """Fires every pending order of each market in turn: a check of one market fires all of its
    orders the whole store lists (one leg of a bracket, the other displaced) and touches no
    other market's."""
    for m in MARKETS:
        before = scan(engine)
        fired = engine.check_contingent_triggers(m, 0.01) + engine.check_contingent_triggers(m, 0.99)
        after = scan(engine)
        assert scan(engine, sent=True)[m] == [], m
        assert {n: ids for n, ids in after.items() if n != m} == {n: ids for n, ids in before.items() if n != m}
        assert 0 < fired <= len(before[m])


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.__name__[5:])
@pytest.mark.parametrize("restart", [False, True], ids=["run", "restart"])
def test_a_check_of_one_market_reads_what_a_whole_scan_lists(db, case, restart):
    engine = Engine(db_path=db)
    holding(engine)
    engine.submit_order(OrderRequest("m3", Side.Yes, BUY, 1.0, 0.2))  # resting
    case(engine)
    orders_agree(engine)
    for m in MARKETS:
        engine.tick(m, 0.5)  # the exits sent fill
    orders_agree(engine)
    if restart:
        pending = scan(engine)
        del engine
        gc.collect()
        engine = Engine(db_path=db)
        engine.recover_state()
        holding(engine)
        assert scan(engine) == pending
    orders_agree(engine)
    probe(engine)
    orders_agree(engine)


def test_fired_stops_are_let_go_once_their_exits_settled():
    """Fire-and-fill cycles on the paper venue: once eviction took the finished exits, the
    store keeps nothing of their stops, and the live heap stays flat however many cycles ran
    (each fired stop's record was some 800 bytes kept for good)."""
    engine = Engine(risk_config=RiskConfig(rate_limit_sustained=1_000_000, rate_limit_burst=1_000_000))

    def cycles(n):
        for _ in range(n):
            cycles.n += 1
            engine.process_fill(Fill("held-%d" % cycles.n, "outside", "m1", Side.Yes, BUY, 0.5, 1.0))
            engine.add_stop_loss("m1", Side.Yes, SELL, 1.0, 0.40)
            assert engine.check_contingent_triggers("m1", 0.35) == 1
            assert engine.tick("m1", 0.35) == 1  # its exit fills
        engine.evict_stale_orders(0.0)

    cycles.n = 0

    cycles(6000)  # the engine's rings and bounded sets filled
    gc.collect()
    before = live_heap()
    cycles(6000)
    gc.collect()
    after = live_heap()
    assert engine.pending_contingent_orders() == []
    if before is None or after is None:
        pytest.skip("no malloc statistics here")
    # 6,000 records kept would be some 4.8 MB.
    assert after - before < 1_000_000, after - before
