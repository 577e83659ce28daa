"""Contingent orders: stop-loss, take-profit and brackets, on the paper
engine and on the loopback network venues.

A contingent order waits in the engine until `check_contingent_triggers` sees
a price (or, for a take-profit, a market P&L) at which its condition holds;
it then sends a market child order through the submit core, fill-or-kill on
the paper venue and in the form its venue takes on the others, selling at
most what the engine holds. A bracket is an entry order plus a stop-loss and
a take-profit linked one-cancels-other, armed by the entry's fills: when one
leg's child is accepted (or may be live) the other leg is removed, and when
both legs meet their conditions in the same check only one child is sent.
"""

import gc
import json
import os
import re
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from _quorvel import (
    ContingentOrder,
    Engine,
    Fill,
    OrderRequest,
    OrderSide,
    OrderStatus,
    OrderType,
    RiskConfig,
    Side,
    TimeInForce,
    TriggerType,
)
from helpers import SLOWDOWN, hold_first_post, kill_once_held, req, rows
from loopback_venues import POLY_TOKEN, SLUG, WIDE, Venue
from servers import clob, loopback
from servers.kalshi import PREFIX as KALSHI, KalshiVenue
from servers.loopback import Reply

BUY, SELL = OrderSide.Buy, OrderSide.Sell


pytestmark = pytest.mark.usefixtures("release_engines")


def pending_ids(engine):
    return sorted(o.id for o in engine.pending_contingent_orders())


def children(engine, market="m1"):
    """Open market orders of the market: the child orders sent so far."""
    return [o for o in engine.open_orders_for_market(market) if o.order_type == OrderType.Market]


def bracket(engine, stop=0.40, take=0.60, order_side=BUY, size=5.0, **kw):
    return engine.submit_bracket(OrderRequest("m1", Side.Yes, order_side, size, 0.5), stop, take, **kw)


def hold(engine, size, side=Side.Yes, market="m1"):
    """Books a bought fill: the position an exit sells from."""
    engine.process_fill(Fill("held-%s-%s" % (market, side), "outside", market, side, BUY, 0.5, size))


def filled_bracket(engine, **kw):
    """A bracket whose entry filled whole on the paper venue (its legs armed)."""
    legs = bracket(engine, **kw)
    assert engine.tick("m1", 0.5) == 1
    return legs


# ---- adding ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, size, trigger, message",
    [
        ("add_stop_loss", 0.0, 0.4, "invalid stop-loss size: 0"),
        ("add_stop_loss", -0.0, 0.4, "invalid stop-loss size: -0"),
        ("add_stop_loss", float("inf"), 0.4, "invalid stop-loss size: inf"),
        ("add_stop_loss", 1.0, float("nan"), "invalid stop-loss trigger_price: NaN"),
        ("add_stop_loss", -1.0, float("nan"), "invalid stop-loss size: -1"),
        ("add_take_profit", 2.5, -0.25, "invalid take-profit trigger_price: -0.25"),
        ("add_take_profit", float("-inf"), 0.6, "invalid take-profit size: -inf"),
    ],
)
def test_add_refuses_bad_size_or_trigger(method, size, trigger, message):
    engine = Engine()
    with pytest.raises(ValueError) as e:
        getattr(engine, method)("m1", Side.Yes, SELL, size, trigger)
    assert str(e.value) == message
    assert engine.pending_contingent_orders() == []


def test_ids_count_across_kinds_and_brackets_and_records_are_filled_in():
    engine = Engine()
    assert engine.add_take_profit("m1", Side.No, BUY, 3.0, 0.2, trigger_pnl=float("nan"), exchange="elsewhere") == (
        "contingent_1"
    )
    entry, sl, tp = bracket(engine, order_side=BUY, size=5.0)
    assert (sl, tp) == ("contingent_2", "contingent_3")
    assert entry in {o.id for o in engine.open_orders()}

    orders = {o.id: o for o in engine.pending_contingent_orders()}
    assert all(isinstance(o, ContingentOrder) for o in orders.values())
    first = orders["contingent_1"]
    assert (first.trigger_type, first.side, first.order_side, first.exchange) == (
        TriggerType.TakeProfit, Side.No, BUY, "elsewhere")
    for leg, kind, trigger, other in ((orders[sl], TriggerType.StopLoss, 0.40, tp),
                                      (orders[tp], TriggerType.TakeProfit, 0.60, sl)):
        # Exit legs of a Buy entry sell the same side and size on the entry's venue.
        assert (leg.trigger_type, leg.market_id, leg.side, leg.order_side, leg.size) == (
            kind, "m1", Side.Yes, SELL, 5.0)
        assert (leg.trigger_price, leg.exchange, leg.linked_order_id) == (trigger, "paper", other)
        assert not leg.triggered and leg.child_order_id is None and leg.token_id is None


def test_bracket_whose_entry_is_refused_creates_no_legs():
    engine = Engine()
    engine.add_stop_loss("m1", Side.Yes, SELL, 1.0, 0.3)
    with pytest.raises(ValueError, match="risk violation"):
        bracket(engine, size=60.0)  # above the default max_order_size of 50
    assert pending_ids(engine) == ["contingent_1"]
    with pytest.raises(ValueError, match="unknown exchange: nowhere"):
        bracket(engine, exchange="nowhere")
    assert pending_ids(engine) == ["contingent_1"]
    assert engine.add_stop_loss("m1", Side.Yes, SELL, 1.0, 0.3) == "contingent_2"


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "stop, take, pnl, message",
    [
        (NAN, 0.6, None, "invalid stop-loss trigger_price: NaN"),
        (INF, 0.6, None, "invalid stop-loss trigger_price: inf"),
        (0.0, 0.6, None, "invalid stop-loss trigger_price: 0"),
        (-0.25, 0.6, None, "invalid stop-loss trigger_price: -0.25"),
        (0.4, NAN, None, "invalid take-profit trigger_price: NaN"),
        (0.4, -INF, None, "invalid take-profit trigger_price: -inf"),
        (0.4, -0.0, None, "invalid take-profit trigger_price: -0"),
        (NAN, NAN, NAN, "invalid stop-loss trigger_price: NaN"),  # the stop is checked first
        (0.4, 0.6, NAN, "invalid take-profit trigger_pnl: NaN"),
        (0.4, 0.6, INF, "invalid take-profit trigger_pnl: inf"),
        (0.4, 0.6, -INF, "invalid take-profit trigger_pnl: -inf"),
    ],
)
def test_bracket_with_bad_trigger_sends_no_entry(stop, take, pnl, message):
    engine = Engine()
    with pytest.raises(ValueError) as e:
        bracket(engine, stop=stop, take=take, take_profit_pnl=pnl)
    assert str(e.value) == message
    assert engine.open_orders() == [] and engine.pending_contingent_orders() == []
    # Nothing was spent: the next bracket gets the first ids, any finite P&L is accepted.
    _, sl, tp = bracket(engine, take_profit_pnl=-5.0)
    assert (sl, tp) == ("contingent_1", "contingent_2")
    assert len(engine.open_orders()) == 1


# ---- firing ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, order_side, price, fires",
    [
        ("add_stop_loss", SELL, 0.40, True),
        ("add_stop_loss", SELL, 0.39, True),
        ("add_stop_loss", SELL, 0.41, False),
        ("add_stop_loss", BUY, 0.40, True),
        ("add_stop_loss", BUY, 0.55, True),
        ("add_stop_loss", BUY, 0.39, False),
        ("add_take_profit", SELL, 0.40, True),
        ("add_take_profit", SELL, 0.45, True),
        ("add_take_profit", SELL, 0.39, False),
        ("add_take_profit", BUY, 0.40, True),
        ("add_take_profit", BUY, 0.30, True),
        ("add_take_profit", BUY, 0.41, False),
    ],
)
def test_trigger_conditions_and_child_order(method, order_side, price, fires):
    engine = Engine()
    hold(engine, 4.0, Side.No)
    cid = getattr(engine, method)("m1", Side.No, order_side, 4.0, 0.40)
    assert engine.check_contingent_triggers("m2", price) == 0  # another market never fires
    assert engine.check_contingent_triggers("m1", price) == int(fires)
    if not fires:
        assert pending_ids(engine) == [cid] and children(engine) == []
        return
    assert pending_ids(engine) == []
    [child] = children(engine)
    assert (child.side, child.order_side, child.size, child.price) == (Side.No, order_side, 4.0, price)
    assert child.time_in_force == TimeInForce.FOK
    assert engine.cancel_contingent(cid) is False  # fired orders cannot be cancelled
    assert engine.check_contingent_triggers("m1", price) == 0  # and never fire twice


@pytest.mark.parametrize("price", [float("nan"), float("inf"), float("-inf")])
def test_non_finite_price_fires_nothing(price):
    engine = Engine()
    engine.add_stop_loss("m1", Side.Yes, SELL, 1.0, 0.4)
    engine.add_stop_loss("m1", Side.Yes, BUY, 1.0, 0.4)
    assert engine.check_contingent_triggers("m1", price) == 0
    assert len(engine.pending_contingent_orders()) == 2


def test_take_profit_fires_on_market_pnl():
    engine = Engine()
    engine.submit_order(OrderRequest("m1", Side.Yes, BUY, 20.0, 0.5))
    assert engine.tick("m1", 0.5) == 1
    engine.update_mark_price("m1", Side.Yes, 0.9)
    pnl = sum(p.unrealized_pnl for p in engine.positions_for_market("m1"))
    assert pnl > 0
    at_pnl = engine.add_take_profit("m1", Side.Yes, SELL, 1.0, 0.99, trigger_pnl=pnl)
    above = engine.add_take_profit("m1", Side.Yes, SELL, 1.0, 0.99, trigger_pnl=pnl + 1.0)
    nan_pnl = engine.add_take_profit("m1", Side.Yes, SELL, 1.0, 0.99, trigger_pnl=float("nan"))
    # The price (0.5) is far from the 0.99 trigger: only the P&L can fire.
    assert engine.check_contingent_triggers("m1", 0.5) == 1
    assert pending_ids(engine) == sorted([above, nan_pnl])
    assert at_pnl not in pending_ids(engine)


def test_refused_child_stays_pending_and_is_retried():
    engine = Engine()
    hold(engine, 20.0)
    no_venue = engine.add_stop_loss("m1", Side.Yes, SELL, 1.0, 0.4, exchange="nowhere")
    ok = engine.add_stop_loss("m1", Side.Yes, SELL, 1.0, 0.4)
    assert engine.check_contingent_triggers("m1", 0.3) == 1
    assert pending_ids(engine) == [no_venue]
    assert all(not o.triggered and o.child_order_id is None for o in engine.pending_contingent_orders())
    assert engine.check_contingent_triggers("m1", 0.3) == 0  # retried, refused again
    assert pending_ids(engine) == [no_venue]
    assert engine.cancel_contingent(no_venue) is True
    assert ok not in pending_ids(engine)


def test_a_stop_over_max_order_size_is_refused_at_add():
    engine = Engine(risk_config=RiskConfig(max_order_size=50.0))
    hold(engine, 100.0)
    with pytest.raises(ValueError, match="^a stop-loss of 80 cannot be sent: over the risk limit max_order_size 50$"):
        engine.add_stop_loss("m1", Side.Yes, SELL, 80.0, 0.4)
    with pytest.raises(ValueError, match="max_order_size 50$"):
        engine.add_take_profit("m1", Side.Yes, SELL, 50.5, 0.6)
    assert engine.pending_contingent_orders() == []
    assert engine.add_stop_loss("m1", Side.Yes, SELL, 50.0, 0.4) == "contingent_1"


def test_an_exit_the_risk_gate_refuses_at_every_check_is_logged_once_per_reason(capfd):
    """The kill switch refuses the stop's exit at every check: one WARN for it, not one per
    check; the exit goes out once the switch is off."""
    engine = Engine()
    hold(engine, 5.0)
    stop = engine.add_stop_loss("m1", Side.Yes, SELL, 5.0, 0.4)
    engine.activate_kill_switch("test")
    capfd.readouterr()
    for _ in range(3):
        assert engine.check_contingent_triggers("m1", 0.3) == 0
    lines = [ln for ln in capfd.readouterr().out.splitlines() if "contingent order trigger failed" in ln]
    assert len(lines) == 1 and stop in lines[0]
    engine.deactivate_kill_switch()
    assert engine.check_contingent_triggers("m1", 0.3) == 1 and pending_ids(engine) == []


def test_a_refused_exit_is_logged_once_per_kind_of_reason(capfd):
    """The drawdown check refuses the stop's exit at five checks with a figure that moves: one
    WARN. The kill switch is another reason, logged once; the drawdown again is not new."""
    engine = Engine()
    hold(engine, 5.0)
    stop = engine.add_stop_loss("m1", Side.Yes, SELL, 5.0, 0.4)
    engine.set_daily_baseline(100.0)
    capfd.readouterr()
    for pnl in (94.0, 93.0, 94.5, 92.0, 91.25):
        engine.update_daily_pnl(pnl)
        assert engine.check_contingent_triggers("m1", 0.3) == 0
    engine.activate_kill_switch("test")
    for _ in range(2):
        assert engine.check_contingent_triggers("m1", 0.3) == 0
    engine.deactivate_kill_switch()
    engine.update_daily_pnl(90.0)
    assert engine.check_contingent_triggers("m1", 0.3) == 0
    lines = [ln for ln in capfd.readouterr().out.splitlines() if "contingent order trigger failed" in ln]
    assert len(lines) == 2 and all(stop in ln for ln in lines)
    assert "daily drawdown exceeded: 6.0%" in lines[0] and "kill switch active: test" in lines[1]
    engine.reset_daily_pnl()
    assert engine.check_contingent_triggers("m1", 0.3) == 1 and pending_ids(engine) == []


# ---- brackets and one-cancels-other ------------------------------------------------------------


@pytest.mark.parametrize("price, fired_leg", [(0.62, "tp"), (0.35, "sl")])
def test_bracket_leg_fires_and_cancels_its_partner(price, fired_leg):
    engine = Engine()
    entry, sl, tp = filled_bracket(engine)
    assert engine.check_contingent_triggers("m1", 0.5) == 0
    assert engine.check_contingent_triggers("m1", price) == 1
    assert pending_ids(engine) == []
    [child] = children(engine)
    assert (child.order_side, child.size, child.price) == (SELL, 5.0, price)
    assert engine.cancel_contingent(sl) is False
    assert engine.cancel_contingent(tp) is False
    # The other leg is gone for good: a price that would have fired it does nothing.
    assert engine.check_contingent_triggers("m1", 0.35 if fired_leg == "tp" else 0.62) == 0
    assert len(children(engine)) == 1


def test_both_legs_meeting_their_conditions_send_one_child():
    engine = Engine()
    # Sell-side legs with the stop above the take-profit: at 0.5 both hold.
    _, sl, tp = filled_bracket(engine, stop=0.6, take=0.4)
    assert engine.check_contingent_triggers("m1", 0.5) == 1
    assert len(children(engine)) == 1
    assert pending_ids(engine) == []
    assert engine.cancel_contingent(sl) is False and engine.cancel_contingent(tp) is False
    assert engine.check_contingent_triggers("m1", 0.5) == 0
    assert len(children(engine)) == 1


def test_refused_child_rolls_back_and_frees_the_partner():
    # One order token per second: the entry takes it, so the child of the
    # leg claimed right after is refused by the rate limiter.
    engine = Engine(risk_config=RiskConfig(rate_limit_sustained=1, rate_limit_burst=1))
    _, sl, tp = filled_bracket(engine, stop=0.6, take=0.4)
    assert engine.check_contingent_triggers("m1", 0.5) == 0
    assert children(engine) == []
    assert pending_ids(engine) == sorted([sl, tp])
    assert all(not o.triggered and o.child_order_id is None for o in engine.pending_contingent_orders())
    assert engine.cancel_contingent(tp) is True


def test_cancelled_leg_leaves_partner_pending_and_unlinked():
    engine = Engine()
    _, sl, tp = filled_bracket(engine)
    other = engine.add_stop_loss("m1", Side.Yes, SELL, 1.0, 0.1)
    assert engine.cancel_contingent(sl) is True
    assert engine.cancel_contingent(sl) is False
    assert pending_ids(engine) == sorted([tp, other])
    [left] = [o for o in engine.pending_contingent_orders() if o.id == tp]
    assert left.linked_order_id == sl
    assert engine.check_contingent_triggers("m1", 0.7) == 1
    assert pending_ids(engine) == [other]  # firing it cancelled nothing


def test_log_lines_of_refusals():
    code = textwrap.dedent(
        """
        from _quorvel import Engine, Fill, OrderSide, Side
        e = Engine()
        e.process_fill(Fill("f1", "o1", "m1", Side.Yes, OrderSide.Buy, 0.5, 1.0))
        e.add_stop_loss("m1", Side.Yes, OrderSide.Sell, 1.0, 0.4, exchange="nowhere")
        assert e.check_contingent_triggers("m1", float("nan")) == 0
        assert e.check_contingent_triggers("m1", 0.3) == 0
        e.add_stop_loss("m2", Side.Yes, OrderSide.Sell, 1.0, 0.4)  # nothing held there
        assert e.check_contingent_triggers("m2", 0.3) == 0
        assert [o.id for o in e.pending_contingent_orders()] == ["contingent_1"] and e.open_orders() == []
        """
    )
    env = dict(os.environ, QUORVEL_LOG="_quorvel::engine=warn", NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert any("ignoring non-finite price in contingent trigger check market_id=m1" in l for l in lines)
    [failed] = [l for l in lines if "contingent order trigger failed, will retry" in l]
    assert "contingent=contingent_1 market=m1 error=ValueError: unknown exchange: nowhere" in failed
    [ended] = [l for l in lines if "contingent order ended: nothing held to sell" in l]
    assert ended.endswith("contingent=contingent_2 market=m2 side=Yes")


# ---- network venues whose market orders are not fill-or-kill ---------------------------------

# What the venue received for an exit: its side and the order form.
EXIT_FORMS = {
    "hyperliquid": (lambda s, vid: (("buy" if s.orders[int(vid)]["b"] else "sell"), s.orders[int(vid)]["wire"]["t"]),
                    {"limit": {"tif": "Ioc"}}),
    "coinbase": (lambda s, vid: (s.orders[vid]["side"].lower(), s.orders[vid]["kind"]), "market_market_ioc"),
    # Every Robinhood order is a good-till-canceled limit order (at the check's price).
    "robinhood": (lambda s, vid: (json.loads(s.orders[vid]["_body"])["side"],
                                  [json.loads(s.orders[vid]["_body"])[k] for k in ("type", "time_in_force")]),
                  ["limit", "gtc"]),
}


@pytest.mark.parametrize("name", sorted(EXIT_FORMS))
def test_exits_fire_in_the_form_the_venue_takes(servers, scaled, name):
    """A stop-loss and a bracket's take-profit crossing their triggers are sent, in the venue's
    immediate form where it refuses fill-or-kill market orders, and leave pending."""
    v = Venue(name, servers)
    engine = Engine(**v.kwargs, risk_config=WIDE)
    market, price = v.order.market_id, v.order.price
    engine.add_stop_loss(market, Side.Long, SELL, 1.0, price * 0.9)
    entry, _, _ = engine.submit_bracket(req(market, BUY, 2.0, price, side=Side.Long), price * 0.8, price * 1.2)
    v.fill(entry, 2.0)  # the entry's fill arms its legs and is what the exits sell
    assert engine.poll_fills() == 1
    assert engine.check_contingent_triggers(market, price) == 0
    assert engine.check_contingent_triggers(market, price * 0.85) == 1  # the lone stop-loss
    assert len(engine.pending_contingent_orders()) == 2
    assert engine.check_contingent_triggers(market, price * 1.25) == 1  # the take-profit; its stop leg goes
    assert engine.pending_contingent_orders() == []
    form_of, form = EXIT_FORMS[name]
    exits = [form_of(v.server, str(vid)) for vid in v.server.orders if str(vid) != entry]
    assert exits == [("sell", form)] * 2


# ---- exits on the network venues: once, for what is held, in what the venue needs --------------


def holding(v, engine, size):
    """The venue fills `size` of the venue's order (Robinhood: the whole order) and the engine books it."""
    vid = engine.submit_order(v.order)
    v.fill(vid, size)
    assert engine.poll_fills() == 1
    return vid


def placements(servers):
    """Requests that could place an order (Hyperliquid's price look-ups aside)."""
    return [r for r in servers.requests if r["method"] == "POST" and not r["path"].endswith("/info")]


@pytest.mark.parametrize("name", ["kalshi", "polymarket", "alpaca", "coinbase", "hyperliquid", "ibkr", "robinhood"])
def test_an_exit_of_unknown_outcome_is_not_sent_again(servers, scaled, name):
    """The exit's placement gets no answer (504): the stop stays fired with that exit, which the
    engine keeps open as an order of unknown outcome; the price still past the trigger sends no
    second exit. The exit sells what is held, not the stop's larger size."""
    v = Venue(name, servers)
    engine = Engine(**v.kwargs, risk_config=WIDE)
    market, price = v.order.market_id, v.order.price
    held = 10.0 if name == "robinhood" else 4.0  # Robinhood fills whole orders
    holding(v, engine, held)
    stop = engine.add_stop_loss(market, v.order.side, SELL, held + 6.0, price * 0.9)
    lost = [True]
    servers.intercept(lambda r: lost[0] and r in placements(servers), Reply(504, ""))
    assert engine.check_contingent_triggers(market, price * 0.8) == 1
    lost[0] = False
    [exit_] = [o for o in engine.open_orders() if o.order_side == SELL]
    assert (exit_.status, exit_.size, exit_.order_type) == (OrderStatus.New, held, OrderType.Market)
    assert " outcome unknown (" in exit_.status_reason
    assert engine.pending_contingent_orders() == [] and engine.cancel_contingent(stop) is False
    sent = len(placements(servers))
    assert engine.check_contingent_triggers(market, price * 0.8) == 0
    assert len(placements(servers)) == sent
    assert [o.id for o in engine.open_orders() if o.order_side == SELL] == [exit_.id]


# ---- exits their venue could never send -----------------------------------------------------------


@pytest.mark.parametrize("name, side", [("alpaca", "Yes"), ("coinbase", "No"), ("hyperliquid", "Yes"),
                                        ("kalshi", "Long")])
def test_an_exit_on_a_side_the_venue_never_books_is_refused_when_added(servers, scaled, name, side):
    """Alpaca, Coinbase and Hyperliquid book Long, Kalshi Yes and No: an exit on another side would
    find nothing held when it fires, so it is refused at once, a bracket before its entry is sent."""
    v = Venue(name, servers)
    engine = Engine(**v.kwargs, risk_config=WIDE)
    market, price = v.order.market_id, v.order.price
    books = "Long" if v.side == "Long" else "Yes and No"
    said = f"cannot be sent on {name}: {name} books no position on side {side} (its positions are on {books})"
    with pytest.raises(ValueError, match=r"^a stop-loss " + re.escape(said) + "$"):
        engine.add_stop_loss(market, getattr(Side, side), SELL, 1.0, price * 0.9)
    with pytest.raises(ValueError, match=r"^a take-profit " + re.escape(said) + "$"):
        engine.add_take_profit(market, getattr(Side, side), SELL, 1.0, price * 1.1)
    with pytest.raises(ValueError, match=r"^a stop-loss " + re.escape(said) + "$"):
        engine.submit_bracket(req(market, BUY, 2.0, price, side=getattr(Side, side)), price * 0.9, price * 1.1)
    assert engine.pending_contingent_orders() == [] and placements(servers) == []
    # The side the venue books is taken.
    assert engine.add_stop_loss(market, getattr(Side, v.side), SELL, 1.0, price * 0.9)


@pytest.mark.parametrize("method", ["add_stop_loss", "add_take_profit"])
@pytest.mark.parametrize("size, taken", [(7.5, False), (0.5, False), (3.000000000001, True), (3.0, True)])
def test_a_kalshi_exit_of_a_fraction_of_a_contract_is_refused_when_added(servers, scaled, method, size, taken):
    """Kalshi takes whole contracts (within 1e-9 of the size): an exit it could never send is
    refused when it is added, nothing kept."""
    engine = Engine(**KalshiVenue(servers).engine_kwargs(), risk_config=WIDE)
    add = lambda: getattr(engine, method)("MKT-1", Side.Yes, SELL, size, 0.5)
    if taken:
        assert add() and len(engine.pending_contingent_orders()) == 1
        return
    kind = "stop-loss" if method == "add_stop_loss" else "take-profit"
    with pytest.raises(ValueError, match=re.escape(
            f"a {kind} of {size} cannot be sent on kalshi: kalshi: order size {size} is not a whole number of "
            "contracts (Kalshi takes whole contracts of at least 1)")):
        add()
    assert engine.pending_contingent_orders() == []


def test_a_kalshi_exit_sized_to_a_fraction_held_ends_instead_of_retrying(servers, scaled, capfd):
    """A stop-loss of 10 fires on a holding of 2.5 contracts (booked from outside the venue): an
    exit of 2.5 could never be sent, so the order ends with a WARN instead of being refused at every
    check."""
    venue = KalshiVenue(servers)
    engine = Engine(**venue.engine_kwargs(), risk_config=WIDE)
    engine.process_fill(Fill("f1", "outside", "MKT-1", Side.Yes, BUY, 0.5, 2.5))
    stop = engine.add_stop_loss("MKT-1", Side.Yes, SELL, 10.0, 0.45)
    capfd.readouterr()
    for _ in range(3):
        assert engine.check_contingent_triggers("MKT-1", 0.4) == 0
    assert engine.pending_contingent_orders() == [] and venue.orders == {}
    log = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)
    [ended] = [line for line in log.splitlines() if "contingent order ended: its exit cannot be sent" in line]
    assert f"contingent={stop} market=MKT-1 side=Yes reason=kalshi: order size 2.5 is not a whole number" in ended
    assert "will retry" not in log


def sold(v, entry):
    """The sizes of the sells the venue received (not the entry)."""
    if v.name == "kalshi":
        return [o["count"] for k, o in v.server.orders.items() if k != entry and o["action"] == "sell"]
    return [float(o["qty"]) for k, o in v.server.orders.items() if k != entry and o["side"] == "sell"]


@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
@pytest.mark.parametrize("entry_ends", ["part_filled", "canceled_unfilled", "amended"])
def test_bracket_exits_are_armed_by_their_entry_fills(servers, scaled, name, entry_ends):
    """Legs do nothing while the entry is unfilled, then sell what it bought (an amended
    entry: the original's and its replacement's fills); an entry cancelled unfilled
    withdraws them once a poll after the cancel booked nothing of it."""
    v = Venue(name, servers)
    engine = Engine(**v.kwargs, risk_config=WIDE)
    market, price = v.order.market_id, v.order.price
    entry, sl, tp = engine.submit_bracket(v.order, price * 0.9, price * 1.1)
    assert engine.check_contingent_triggers(market, price * 0.8) == 0  # nothing bought yet
    assert pending_ids(engine) == sorted([sl, tp]) and sold(v, entry) == []
    if entry_ends == "canceled_unfilled":
        engine.cancel_order(entry)
        assert engine.check_contingent_triggers(market, price * 0.8) == 0
        assert pending_ids(engine) == sorted([sl, tp])
        engine.poll_fills()
        assert engine.check_contingent_triggers(market, price * 0.8) == 0
        assert pending_ids(engine) == [] and sold(v, entry) == []
        return
    v.fill(entry, 2.0)
    assert engine.poll_fills() == 1
    bought = 2
    if entry_ends == "amended":
        replacement = engine.amend_order(entry, new_price=price * 1.01)
        assert replacement != entry
        v.fill(replacement, 3.0)
        assert engine.poll_fills() == 1
        bought, entry = 5, replacement
    assert engine.check_contingent_triggers(market, price * 0.8) == 1
    assert sold(v, entry) == [bought] and pending_ids(engine) == []


@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
@pytest.mark.parametrize("resolved_by", ["look_up", "cancel"])
def test_bracket_entry_of_unknown_outcome_keeps_its_legs(servers, scaled, db, name, resolved_by):
    """The venue takes the entry but its answer names no order: the bracket raises as
    `submit_order` does and keeps its legs; found by its client id (recovery's look-up, or
    a cancel) the entry arms them with its fills, or withdraws them having none."""
    v = Venue(name, servers)
    engine = v.engine(db)
    market, price = v.order.market_id, v.order.price
    v.server.hide_ids = True
    with pytest.raises(RuntimeError, match=" outcome unknown \\("):
        engine.submit_bracket(v.order, price * 0.9, price * 1.1)
    v.server.hide_ids = False
    legs = engine.pending_contingent_orders()
    assert [(o.trigger_type, o.order_side, o.size) for o in legs] == [
        (TriggerType.StopLoss, SELL, 10.0), (TriggerType.TakeProfit, SELL, 10.0)]
    assert engine.check_contingent_triggers(market, price * 0.8) == 0
    [(vid, _)] = v.server.orders.items()
    if resolved_by == "cancel":
        [entry] = engine.open_orders()
        engine.cancel_order(entry.id)
        engine.poll_fills()
        assert engine.check_contingent_triggers(market, price * 0.8) == 0
        assert engine.pending_contingent_orders() == [] and sold(v, vid) == []
        return
    v.fill(vid, 3.0)
    engine.recover_state()  # looks the entry up by its client id
    engine.poll_fills()
    assert engine.check_contingent_triggers(market, price * 0.8) == 1
    assert sold(v, vid) == [3]


@pytest.mark.parametrize("kind", ["stop_loss", "bracket"])
def test_limitless_exits_carry_the_token_they_sell(servers, scaled, kind):
    """An exit on Limitless names the token it sells: a bracket's legs the entry's, a stop-loss
    the one of the engine's order there; with no token known the exit is refused when added."""
    v = Venue("limitless", servers)
    engine = v.engine(":memory:")
    unknown = "a stop-loss cannot be sent on limitless: no token id is known for btc-above-100k Yes"
    with pytest.raises(ValueError, match=unknown):
        engine.add_stop_loss(SLUG, Side.Yes, SELL, 1.0, 0.4)
    with pytest.raises(ValueError, match=unknown):
        engine.submit_bracket(req(SLUG, BUY, 10.0, 0.5), 0.4, 0.6)
    assert v.server.orders == {} and engine.pending_contingent_orders() == []
    if kind == "bracket":
        entry, _, _ = engine.submit_bracket(v.order, 0.4, 0.6)
    else:
        entry = engine.submit_order(v.order)
        engine.add_stop_loss(SLUG, Side.Yes, SELL, 4.0, 0.4)
    v.fill(entry, 4.0)
    assert engine.poll_fills() == 1
    assert engine.check_contingent_triggers(SLUG, 0.35) == 1
    [exit_] = [o for k, o in v.server.orders.items() if k != entry]
    assert (exit_["tokenId"], exit_["side"], exit_["size"]) == (POLY_TOKEN, "SELL", 4.0)


def test_polymarket_neg_risk_bracket_exit_is_signed_for_the_neg_risk_exchange(servers, scaled):
    v = Venue("polymarket", servers)
    engine = Engine(**v.kwargs, risk_config=WIDE)
    entry, _, _ = engine.submit_bracket(req(POLY_TOKEN, BUY, 10.0, 0.55, token_id=POLY_TOKEN, neg_risk=True),
                                        0.4, 0.7)
    v.server.fill(entry, 10.0)
    assert engine.poll_fills() == 1
    assert engine.check_contingent_triggers(POLY_TOKEN, 0.35) == 1
    placed, exit_ = [clob.body(r)["order"] for r in servers.requests_to("/order") if r["method"] == "POST"]
    assert (exit_["tokenId"], exit_["side"]) == (POLY_TOKEN, "SELL")
    assert clob.recover_signer(exit_, True) == clob.recover_signer(placed, True)


# ---- restarts ----------------------------------------------------------------------------------


def test_bracket_legs_of_an_evicted_entry_stay_armed(db):
    """The filled entry left the order table before any check: its journalled fills arm the legs."""
    engine = Engine(db_path=db)
    filled_bracket(engine)
    assert engine.evict_stale_orders(0.0) == 1
    assert engine.check_contingent_triggers("m1", 0.35) == 1
    [child] = children(engine)
    assert (child.order_side, child.size) == (SELL, 5.0)



def listed(engine):
    return [(o.id, o.trigger_type, o.size, o.trigger_price, o.linked_order_id)
            for o in engine.pending_contingent_orders()]


def test_pending_contingent_orders_survive_a_restart(db):
    """Added, fired and cancelled orders are journalled; the next engine's recovery restores the
    pending ones with their links and their entry's fills, and numbers new ones after them. A
    stop whose exit the shutdown cancelled unfilled is pending again."""
    first = Engine(db_path=db)
    hold(first, 6.0)
    _, sl, tp = filled_bracket(first)  # its entry's 5 filled: the legs are armed
    first.add_stop_loss("m1", Side.Yes, SELL, 3.0, 0.3)
    gone = first.add_take_profit("m1", Side.Yes, SELL, 1.0, 0.9)
    fired = first.add_stop_loss("m1", Side.Yes, SELL, 1.0, 0.45)
    assert first.check_contingent_triggers("m1", 0.44) == 1
    assert first.cancel_contingent(gone)
    pending = listed(first)
    assert len(pending) == 3
    del first
    gc.collect()

    again = Engine(db_path=db)
    assert again.pending_contingent_orders() == []
    assert again.recover_state() == 1
    assert listed(again) == pending + [(fired, TriggerType.StopLoss, 1.0, 0.45, None)]
    assert again.add_stop_loss("m1", Side.Yes, BUY, 1.0, 0.99) == "contingent_6"
    # The bracket's stop, for its entry's 5, and the stop back from the shutdown.
    assert again.check_contingent_triggers("m1", 0.35) == 2
    assert sorted((c.order_side, c.size) for c in children(again)) == [(SELL, 1.0), (SELL, 5.0)]
    assert sl not in pending_ids(again) and tp not in pending_ids(again)

    # A journal of an earlier version (its layout version 0) has no such
    # table: created, nothing to restore.
    del again
    gc.collect()
    rows(db, "DROP TABLE contingent_orders")
    rows(db, "DROP TABLE id_blocks")
    rows(db, "PRAGMA user_version = 0")
    third = Engine(db_path=db)
    third.recover_state()
    assert third.pending_contingent_orders() == []
    assert third.add_stop_loss("m1", Side.Yes, SELL, 1.0, 0.3) == "contingent_1"


def restored(db):
    """The ids another engine's recovery restores from the journal as it stands."""
    other = Engine(db_path=db)
    other.recover_state()
    ids = pending_ids(other)
    del other
    gc.collect()
    return ids


@pytest.mark.parametrize("row", ["canceled", "fired", "ended", "withdrawn", "pending"])
def test_a_change_the_journal_refuses_never_leaves_memory_and_journal_apart(db, row):
    """The journal refuses the row of a cancel, a firing, an end (nothing held), a withdrawal (the
    bracket's entry cancelled unfilled) or the rollback of an exit refused (no such venue): the
    cancel raises and the others leave the order pending, as the journal still has it, so a
    restart restores exactly what this run holds; once the journal takes rows again the next try
    goes through (the rollback's row, written after the rollback, is written again at the shutdown)."""
    e = Engine(db_path=db)
    if row == "withdrawn":
        entry, *ids = bracket(e)
        e.cancel_order(entry)
    else:
        if row != "ended":
            hold(e, 5.0)
        ids = [e.add_stop_loss("m1", Side.Yes, SELL, 5.0, 0.4, exchange="nowhere" if row == "pending" else None)]
    rows(db, f"CREATE TRIGGER refuse BEFORE INSERT ON contingent_orders WHEN NEW.status = '{row}' "
             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
    if row == "canceled":
        with pytest.raises(RuntimeError, match="^order error: stop-loss not cancelled: the journal could not "
                                               "record it: refused by the test$"):
            e.cancel_contingent(ids[0])
    else:
        assert e.check_contingent_triggers("m1", 0.3) == 0
    assert pending_ids(e) == sorted(ids) and children(e) == []
    if row != "pending":
        assert restored(db) == sorted(ids)
    rows(db, "DROP TRIGGER refuse")
    if row == "pending":
        # The rollback's row is written at the shutdown (or the next check).
        del e
        gc.collect()
        assert restored(db) == ids
        return
    if row == "canceled":
        assert e.cancel_contingent(ids[0]) is True
    else:
        assert e.check_contingent_triggers("m1", 0.3) == (1 if row == "fired" else 0)
    assert pending_ids(e) == [] and restored(db) == []


def queued_pending_row(e, db, market="m1", exchange=None):
    """The engine `e` holds 5 and its stop-loss fires, has its exit refused (sent to `exchange`, no
    such venue; without one, the kill switch is up) and is rolled back to pending while the journal
    refuses that row: the journal says "fired", the row "pending" waits for the next check.
    Answers the stop-loss's id."""
    e.process_fill(Fill("held", "outside", market, Side.Yes, BUY, 0.5, 5.0))
    stop = e.add_stop_loss(market, Side.Yes, SELL, 5.0, 0.4, exchange=exchange)
    rows(db, "CREATE TRIGGER refuse BEFORE INSERT ON contingent_orders WHEN NEW.status = 'pending' "
             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
    if exchange is None:
        e.activate_kill_switch("test")
    assert e.check_contingent_triggers(market, 0.3) == 0
    if exchange is None:
        e.deactivate_kill_switch()
    rows(db, "DROP TRIGGER refuse")
    assert pending_ids(e) == [stop] and restored(db) == []
    return stop


def test_a_refused_row_is_written_again_at_the_next_check(db):
    """Not only at the shutdown: once a check has run (on any market), another engine's recovery
    restores the order the journal lacked as pending."""
    e = Engine(db_path=db)
    stop = queued_pending_row(e, db, exchange="nowhere")
    assert e.check_contingent_triggers("m2", 0.3) == 0
    assert restored(db) == [stop]


def while_the_journal_is_locked(db, *calls):
    """Runs each call on a thread of its own while this thread holds the journal's write lock,
    starting each once the one before it waits (for the lock, or for the engine's journal lock
    held by a call waiting for it); answers their results once the lock is let go."""
    results, threads = {}, []
    con = sqlite3.connect(db, isolation_level=None)
    con.execute("BEGIN IMMEDIATE")
    try:
        for i, call in enumerate(calls):
            threads.append(threading.Thread(target=lambda i=i, call=call: results.__setitem__(i, call())))
            threads[-1].start()
            time.sleep(0.1 * SLOWDOWN)  # the engine waits up to 5 s for the lock
    finally:
        con.execute("COMMIT")
        con.close()
    for t in threads:
        t.join(10 * SLOWDOWN)
    return [results.get(i) for i in range(len(calls))]


def test_a_queued_row_never_overwrites_a_cancel_written_after_it(db):
    """The cancel writes "canceled" while a check on another market waits with its copy of the
    queued "pending" row: the queued row is not written over it, and a restart restores nothing."""
    e = Engine(db_path=db)
    stop = queued_pending_row(e, db, exchange="nowhere")
    cancelled, checked = while_the_journal_is_locked(db, lambda: e.cancel_contingent(stop),
                                                     lambda: e.check_contingent_triggers("m2", 0.3))
    assert (cancelled, checked) == (True, 0)
    assert pending_ids(e) == [] and restored(db) == []


def test_a_queued_row_never_overwrites_a_firing_written_after_it(servers, scaled, db):
    """A check fires the stop (its queued "pending" row written first) while another check waits
    with its copy of that row: "fired" stands, and a restart sends no second exit."""
    venue = KalshiVenue(servers)
    e = Engine(**venue.engine_kwargs(), db_path=db, risk_config=WIDE)
    stop = queued_pending_row(e, db, market="MKT-1")
    fired, checked = while_the_journal_is_locked(db, lambda: e.check_contingent_triggers("MKT-1", 0.3),
                                                 lambda: e.check_contingent_triggers("m2", 0.3))
    assert (fired, checked) == (1, 0) and len(venue.orders) == 1
    assert pending_ids(e) == [] and restored(db) == []
    # The exit fills, so the shutdown has nothing of it to cancel (an exit it
    # cancelled unfilled would bring the stop back, rightly).
    venue.fill(next(iter(venue.orders)), 5.0)
    e.poll_fills()
    del e
    gc.collect()
    again = Engine(**venue.engine_kwargs(), db_path=db, risk_config=WIDE)
    again.recover_state()
    assert again.pending_contingent_orders() == []
    assert again.check_contingent_triggers("MKT-1", 0.3) == 0 and len(venue.orders) == 1


# A run that holds 4, adds a stop-loss and fires it; the venue takes the exit and holds its reply
# until the run is killed.
KILLED_WHILE_EXITING = r"""
import json, sys
import _quorvel_testkit as testkit
from _quorvel import Engine, Fill, OrderSide, RiskConfig, Side

db, host, port, ca, kwargs = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], json.loads(sys.argv[5])
testkit.route(host, port)
testkit.trust(ca)
e = Engine(**kwargs, db_path=db, risk_config=RiskConfig(dedup_window_ms=0))
e.process_fill(Fill("f1", "outside", "MKT-1", Side.Yes, OrderSide.Buy, 0.5, 4.0))
e.add_stop_loss("MKT-1", Side.Yes, OrderSide.Sell, 4.0, 0.45)
e.check_contingent_triggers("MKT-1", 0.4)
"""


def test_a_run_killed_while_its_exit_is_unanswered_does_not_exit_again(servers, scaled, db):
    """The stop was journalled as fired before its exit went out: the next run restores no
    stop, finds the exit at the venue, and a price past the trigger sends nothing more."""
    venue = KalshiVenue(servers)
    held, arrived, release = hold_first_post(venue._handle)
    servers.script(KALSHI + "/portfolio/orders", held)
    child = subprocess.Popen(
        [sys.executable, "-c", KILLED_WHILE_EXITING, db, loopback.TLS_HOST, str(servers.https_port),
         servers.ca_pem, json.dumps(venue.engine_kwargs())],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=dict(os.environ, QUORVEL_LOG="error", NO_COLOR="1"))
    kill_once_held(child, arrived, release)
    engine = Engine(**venue.engine_kwargs(), db_path=db, risk_config=WIDE)
    engine.recover_state()
    assert engine.pending_contingent_orders() == []
    [exit_] = [o for o in engine.open_orders() if o.order_side == SELL]
    assert (exit_.size, list(venue.orders)) == (4.0, [exit_.id])  # found at the venue by its client id
    assert engine.check_contingent_triggers("MKT-1", 0.4) == 0
    assert len(venue.orders) == 1


def kalshi_holding_ten(servers, db):
    """Kalshi, held 10 (with a journal at `db`): the venue, the engine and two stops of 10 that
    the price 0.4 fires, and the script that holds the answer to the first exit sent."""
    v = Venue("kalshi", servers)
    e = v.engine(db)
    v.fill(e.submit_order(v.order), 10.0)
    assert e.poll_fills() == 1
    a = e.add_stop_loss("MKT-1", Side.Yes, SELL, 10.0, 0.45)
    b = e.add_stop_loss("MKT-1", Side.Yes, SELL, 10.0, 0.45)
    script, arrived, release = hold_first_post(v.server._handle)
    servers.script(KALSHI + "/portfolio/orders", script)
    return v, e, a, b, arrived, release


@pytest.mark.parametrize("journal", ["free", "locked by another connection"])
def test_a_cancel_while_a_check_holds_the_stop_cancels_it(servers, scaled, db, journal):
    """Held 10, two stops of 10. A check claims both and sends the first's exit (its answer held by
    the venue); the second waits for it, then finds the exits under way sell all that is held.
    Another thread's cancel of the second (started while the check holds it, or just before the
    check, waiting for a journal another connection locks) answers True: the stop is gone from the
    engine, "canceled" in the journal, and a restart does not restore it."""
    v, e, a, b, arrived, release = kalshi_holding_ten(servers, db)
    out = {}
    cancel = threading.Thread(target=lambda: out.__setitem__("cancel", e.cancel_contingent(b)))
    check = threading.Thread(target=lambda: out.__setitem__("check", e.check_contingent_triggers("MKT-1", 0.4)))
    try:
        if journal == "free":
            check.start()
            assert arrived.wait(10 * SLOWDOWN)
            cancel.start()
        else:
            con = sqlite3.connect(db, isolation_level=None)
            con.execute("BEGIN IMMEDIATE")
            try:
                cancel.start()
                time.sleep(0.1 * SLOWDOWN)  # the cancel waits for the lock (the engine waits up to 5 s)
                check.start()
                time.sleep(0.1 * SLOWDOWN)
            finally:
                con.execute("COMMIT")
                con.close()
            assert arrived.wait(10 * SLOWDOWN)
        time.sleep(0.1 * SLOWDOWN)  # the cancel meets the stop held by the check
    finally:
        release.set()
        for t in (cancel, check):
            if t.ident:
                t.join(10 * SLOWDOWN)
    assert out == {"cancel": True, "check": 1}
    assert pending_ids(e) == []
    assert rows(db, "SELECT id, status FROM contingent_orders ORDER BY id") == [(a, "fired"), (b, "canceled")]
    assert restored(db) == []


def test_a_signal_handler_cancelling_stops_during_a_check_does_not_wait_for_it(servers, scaled, db):
    """Held 10, two stops of 10; the check (on the main thread) sends the first's exit, its answer
    held. A signal handler run meanwhile cancels both: the first, whose exit is under way, answers
    False; the second, which the check holds and has not sent, is cancelled (True) and the check
    leaves it alone. Nothing waits for a lock its own thread holds."""
    import signal

    v, e, a, b, arrived, release = kalshi_holding_ten(servers, db)
    answers = []

    def handler(signum, frame):
        answers.extend([e.cancel_contingent(a), e.cancel_contingent(b)])
        release.set()

    def interrupt():
        if arrived.wait(10 * SLOWDOWN):
            os.kill(os.getpid(), signal.SIGUSR1)
        else:
            release.set()

    old = signal.signal(signal.SIGUSR1, handler)
    sender = threading.Thread(target=interrupt)
    try:
        sender.start()
        assert e.check_contingent_triggers("MKT-1", 0.4) == 1
    finally:
        release.set()
        sender.join()
        signal.signal(signal.SIGUSR1, old)
    assert answers == [False, True]
    assert pending_ids(e) == []
    assert rows(db, "SELECT id, status FROM contingent_orders ORDER BY id") == [(a, "fired"), (b, "canceled")]
    assert len([o for o in v.server.orders.values() if o["action"] == "sell"]) == 1


@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
def test_a_cancel_racing_a_withdrawal_answers_what_the_journal_holds(servers, scaled, db, name):
    """Brackets whose entries the venue cancelled unfilled: one thread's check withdraws their legs
    from the first while another thread cancels them from the last, both let go at once by another
    connection's lock on the journal. Each leg ends once: a cancel that answered True left it
    "canceled", one that answered False found it "withdrawn"; none stays in the engine or comes
    back in another engine's recovery."""
    v = Venue(name, servers)
    e = v.engine(db)
    market, price = v.order.market_id, v.order.price
    legs = []
    for _ in range(12):
        entry, sl, tp = e.submit_bracket(v.order, price * 0.9, price * 1.1)
        e.cancel_order(entry)
        legs += [sl, tp]
    e.poll_fills()  # the entries ended with nothing filled: the next check withdraws the legs

    def cancel_from_the_last():
        return {leg: e.cancel_contingent(leg) for leg in reversed(legs)}

    checked, answers = while_the_journal_is_locked(db, lambda: e.check_contingent_triggers(market, price),
                                                   cancel_from_the_last)
    assert checked == 0 and answers is not None
    status = dict(rows(db, "SELECT id, status FROM contingent_orders"))
    assert {leg: status[leg] for leg in legs} == {leg: "canceled" if answers[leg] else "withdrawn" for leg in legs}
    assert pending_ids(e) == [] and restored(db) == []
