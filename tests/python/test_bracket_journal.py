"""A bracket's legs in the journal: written, bound to the entry's client order
id, before the entry is sent (a bracket whose legs the journal refuses is
not sent); they follow the entry when a later run keys it to the venue's id,
and a restarted engine arms them by the entry's journalled fills or
withdraws them when it ended unfilled."""

import gc
import json
import os
import subprocess
import sys
import threading
import time

import pytest

from _quorvel import Engine, OrderRequest, OrderSide, Side, TriggerType
from helpers import SLOWDOWN, hold_first_post, kill_once_held, rows
from loopback_venues import WIDE, Venue
from servers import loopback
from servers.kalshi import PREFIX as KALSHI
from servers.loopback import Reply
from test_lock_waits import hold_write_lock

BUY, SELL = OrderSide.Buy, OrderSide.Sell

pytestmark = pytest.mark.usefixtures("release_engines")


def listed(engine):
    return [(o.id, o.trigger_type, o.size, o.trigger_price, o.linked_order_id)
            for o in engine.pending_contingent_orders()]


def sells(v, entry):
    """The sizes of the sells the venue received (not the entry)."""
    if v.name == "kalshi":
        return [o["count"] for k, o in v.server.orders.items() if k != entry and o["action"] == "sell"]
    return [float(o["qty"]) for k, o in v.server.orders.items() if k != entry and o["side"] == "sell"]


# A run that places a bracket; the venue takes the entry and holds its reply until the run is killed.
KILLED_IN_BRACKET = r"""
import json, sys
import _quorvel_testkit as testkit
from _quorvel import Engine, OrderRequest, OrderSide, RiskConfig, Side

db, host, port, ca, kwargs, (market, side, price) = (sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4],
                                                     json.loads(sys.argv[5]), json.loads(sys.argv[6]))
testkit.route(host, port)
testkit.trust(ca)
e = Engine(**kwargs, db_path=db, risk_config=RiskConfig(dedup_window_ms=0, price_max=1e7))
e.submit_bracket(OrderRequest(market, getattr(Side, side), OrderSide.Buy, 10.0, price), price * 0.9, price * 1.1)
"""


@pytest.mark.parametrize("name", ["kalshi", "alpaca"])
@pytest.mark.parametrize("bought", [6.0, 0.0])
def test_legs_of_a_bracket_killed_before_its_answer_protect_what_the_entry_bought(servers, scaled, db, name,
                                                                                 bought):
    """Run 1 is killed while the venue holds the entry's answer. Run 2's recovery finds the entry
    by its client id (keying it to the venue's id) with both legs; the entry fills `bought`,
    run 2 ends (its shutdown cancels the rest) without a check. Run 3's first check past the
    stop sells what the entry bought; the legs of an entry that bought nothing are withdrawn
    once a poll of run 3 found no fill of it."""
    v = Venue(name, servers)
    market, price = v.order.market_id, v.order.price
    held, arrived, release = hold_first_post(v.server._handle)
    servers.script(KALSHI + "/portfolio/orders" if name == "kalshi" else "/v2/orders", held)
    child = subprocess.Popen(
        [sys.executable, "-c", KILLED_IN_BRACKET, db, loopback.TLS_HOST, str(servers.https_port), servers.ca_pem,
         json.dumps(v.kwargs), json.dumps([market, v.side, price])],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=dict(os.environ, QUORVEL_LOG="error", NO_COLOR="1"))
    kill_once_held(child, arrived, release)
    [entry] = list(v.server.orders)

    second = v.engine(db)
    second.recover_state()
    legs = listed(second)
    assert [(kind, size) for _, kind, size, _, _ in legs] == [(TriggerType.StopLoss, 10.0),
                                                             (TriggerType.TakeProfit, 10.0)]
    assert [o.id for o in second.open_orders()] == [entry]
    if bought:
        v.fill(entry, bought)
        assert second.poll_fills() == 1
    del second  # its shutdown cancels what it left open
    gc.collect()

    third = v.engine(db)
    third.recover_state()
    assert listed(third) == legs
    if not bought:
        assert third.check_contingent_triggers(market, price * 0.8) == 0
        assert listed(third) == legs
        third.poll_fills()
    assert third.check_contingent_triggers(market, price * 0.8) == (1 if bought else 0)
    assert sells(v, entry) == ([bought] if bought else [])
    assert third.pending_contingent_orders() == []


def test_legs_of_an_entry_a_shutdown_cancelled_unfilled_are_withdrawn_after_a_restart(db):
    first = Engine(db_path=db)
    first.submit_bracket(OrderRequest("m1", Side.Yes, BUY, 5.0, 0.5), 0.4, 0.6)
    del first  # its shutdown cancels what it left open
    gc.collect()
    again = Engine(db_path=db)
    again.recover_state()
    assert len(again.pending_contingent_orders()) == 2
    assert again.check_contingent_triggers("m1", 0.35) == 0
    assert again.pending_contingent_orders() == []
    assert again.open_orders() == []


@pytest.mark.parametrize("name", ["paper", "alpaca"])
def test_a_bracket_whose_legs_the_journal_cannot_record_is_not_sent(servers, scaled, db, name):
    """Another connection holds the journal's write lock throughout: the call waits it out, fails
    and sends nothing; a restart finds nothing; the retry once the lock is gone places the
    bracket, and the next restart restores its legs."""
    v = None if name == "paper" else Venue(name, servers)
    order = OrderRequest("m1", Side.Yes, BUY, 5.0, 0.5) if v is None else v.order

    def engine():
        return Engine(db_path=db) if v is None else v.engine(db)

    def placed():
        return [] if v is None else [r for r in servers.requests if r["method"] == "POST"]

    first = engine()
    holder = hold_write_lock(db)
    try:
        with pytest.raises(RuntimeError, match=f"bracket not sent to {name}: the journal could not record its "
                                               "legs: database is locked"):
            first.submit_bracket(order, order.price * 0.9, order.price * 1.1)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert first.pending_contingent_orders() == [] and first.open_orders() == [] and placed() == []
    del first  # its shutdown cancels what it left open
    gc.collect()

    second = engine()
    second.recover_state()
    assert second.pending_contingent_orders() == [] and second.open_orders() == []
    entry, sl, tp = second.submit_bracket(order, order.price * 0.9, order.price * 1.1)
    assert sorted(o.id for o in second.pending_contingent_orders()) == sorted([sl, tp])
    assert len(placed()) == (0 if v is None else 1)
    legs = listed(second)
    del second  # its shutdown cancels what it left open
    gc.collect()

    third = engine()
    third.recover_state()
    assert listed(third) == legs



@pytest.mark.parametrize("cancelled", ["both legs", "the stop-loss"])
@pytest.mark.parametrize("answer", ["refused", "accepted"])
def test_legs_cancelled_while_their_entry_is_placed_stay_cancelled(servers, scaled, db, answer, cancelled):
    """Kalshi holds the answer to a bracket's entry. Meanwhile, on another thread, recover_state()
    takes back the legs (journalled before the entry was sent) and cancel_contingent() cancels
    some (True). A refused entry withdraws only the legs still pending; an accepted one puts
    back only those, and its answer names a cancelled leg None. The engine, the journal and a
    restart agree: a cancelled leg stays cancelled."""
    v = Venue("kalshi", servers)
    price = v.order.price
    refusal = Reply(400, '{"error": {"code": "invalid_order"}}') if answer == "refused" else None
    script, arrived, release = hold_first_post(v.server._handle, refusal)
    servers.script(KALSHI + "/portfolio/orders", script)
    e = v.engine(db)
    out = {}

    def place():
        try:
            out["answer"] = e.submit_bracket(v.order, price * 0.8, price * 1.2)
        except RuntimeError as exc:
            out["answer"] = exc

    placing = threading.Thread(target=place)
    placing.start()
    try:
        assert arrived.wait(10 * SLOWDOWN)
        e.recover_state()
        legs = listed(e)
        assert [kind for _, kind, _, _, _ in legs] == [TriggerType.StopLoss, TriggerType.TakeProfit]
        (sl, *_), (tp, *_) = legs
        gone = [sl, tp] if cancelled == "both legs" else [sl]
        assert [e.cancel_contingent(leg) for leg in gone] == [True] * len(gone)
    finally:
        release.set()
        placing.join(10 * SLOWDOWN)
    left = [] if cancelled == "both legs" else [tp]
    if answer == "refused":
        assert isinstance(out["answer"], RuntimeError) and "invalid_order" in str(out["answer"])
        assert [o.id for o in e.pending_contingent_orders()] == []
        kept = {tp: "withdrawn"} if left else {}
    else:
        [entry] = list(v.server.orders)
        assert out["answer"] == (entry, None, tp if left else None)
        assert [o.id for o in e.pending_contingent_orders()] == left
        kept = {tp: "pending"} if left else {}
    assert dict(rows(db, "SELECT id, status FROM contingent_orders")) == {sl: "canceled", tp: "canceled", **kept}
    again = v.engine(db)
    again.recover_state()
    assert [o.id for o in again.pending_contingent_orders()] == (left if answer == "accepted" else [])


def test_legs_a_check_reads_while_their_entry_is_answered_stay_pending(servers, scaled, db):
    """Kalshi holds the answer to a bracket's entry; meanwhile recover_state() takes back its legs,
    bound to the entry's client order id. Once the answer is in, its journal row (which moves the
    legs to the venue's id) waits for another connection's write lock, and a check on another
    thread, holding that copy of the legs, waits for the journal behind it. The check withdraws
    nothing: the legs stay pending, submit_bracket answers both, and once the entry filled a price
    past the stop sells what it bought."""
    v = Venue("kalshi", servers)
    market, price = v.order.market_id, v.order.price
    script, arrived, release = hold_first_post(v.server._handle)
    servers.script(KALSHI + "/portfolio/orders", script)
    e = v.engine(db)
    out = {}
    placing = threading.Thread(target=lambda: out.update(answer=e.submit_bracket(v.order, price * 0.8, price * 1.2)))
    checking = threading.Thread(target=lambda: out.update(checked=e.check_contingent_triggers(market, price * 0.7)))
    placing.start()
    try:
        assert arrived.wait(10 * SLOWDOWN)
        e.recover_state()
        (sl, *_), (tp, *_) = listed(e)
        holder = hold_write_lock(db)
        try:
            release.set()
            # The engine holds the entry under the venue's id: its answer's row waits for the lock.
            deadline = time.monotonic() + 10 * SLOWDOWN
            while [o.id for o in e.open_orders()] != list(v.server.orders):
                assert time.monotonic() < deadline
                time.sleep(0.01)
            checking.start()
            time.sleep(0.2 * SLOWDOWN)
        finally:
            holder.execute("ROLLBACK")
            holder.close()
    finally:
        release.set()
        placing.join(10 * SLOWDOWN)
        if checking.ident:
            checking.join(10 * SLOWDOWN)
    [entry] = list(v.server.orders)
    assert out == {"answer": (entry, sl, tp), "checked": 0}
    assert [o.id for o in e.pending_contingent_orders()] == [sl, tp]
    assert dict(rows(db, "SELECT id, status FROM contingent_orders")) == {sl: "pending", tp: "pending"}
    v.fill(entry, 10.0)
    assert e.poll_fills() == 1
    assert e.check_contingent_triggers(market, price * 0.7) == 1
    assert sells(v, entry) == [10]


def test_another_engines_copy_of_the_legs_follows_the_entry_to_the_venues_id(servers, scaled, db):
    """A places a bracket on Kalshi, which holds the entry's answer; meanwhile engine B (the same
    journal and account) takes back its legs, bound to the entry's client order id. A's answer
    keys the entry to the venue's id and moves the legs' rows there. B's check past the stop,
    before the entry filled, withdraws nothing: B follows the leg's row to the venue's id,
    where the entry is live. Once A journalled the entry's fill and B took the journal back,
    B's check sells what the entry bought, once, and A's sends nothing."""
    v = Venue("kalshi", servers)
    market, price = v.order.market_id, v.order.price
    script, arrived, release = hold_first_post(v.server._handle)
    servers.script(KALSHI + "/portfolio/orders", script)
    a, b = v.engine(db), v.engine(db)
    out = {}
    placing = threading.Thread(target=lambda: out.update(answer=a.submit_bracket(v.order, price * 0.8, price * 1.2)))
    placing.start()
    try:
        assert arrived.wait(10 * SLOWDOWN)
        b.recover_state()
    finally:
        release.set()
        placing.join(10 * SLOWDOWN)
    entry, sl, tp = out["answer"]
    assert [o.id for o in b.pending_contingent_orders()] == [sl, tp]
    assert b.check_contingent_triggers(market, price * 0.7) == 0
    assert [o.id for o in b.pending_contingent_orders()] == [sl, tp]
    assert rows(db, "SELECT id, status, entry_order_id FROM contingent_orders ORDER BY id") == [
        (sl, "pending", entry), (tp, "pending", entry)]
    v.fill(entry, 10.0)
    assert a.poll_fills() == 1
    b.recover_state()
    assert b.check_contingent_triggers(market, price * 0.7) == 1
    assert a.check_contingent_triggers(market, price * 0.7) == 0
    assert sells(v, entry) == [10]
    assert rows(db, "SELECT id, status, entry_order_id FROM contingent_orders ORDER BY id") == [
        (sl, "fired", entry), (tp, "partner_fired", entry)]
