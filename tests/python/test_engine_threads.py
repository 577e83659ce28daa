"""One engine shared by several Python threads.

submit_order gives up the interpreter lock while the venue answers, so orders
from several threads are entered, sent and re-keyed while another thread ticks
the same markets and fills arrive for them. Whatever the interleaving, the
books must balance afterwards: every accepted order id is either still open or
has fills that add up to its size, the open-order counter equals the open
orders listed, and the positions equal the filled quantities. The run is
bounded by a fixed number of orders and rounds, not by time.
"""

import dataclasses
import gc
import json
import sys
import threading
import time
from collections import defaultdict

import pytest

from _quorvel import Engine, OrderRequest, OrderSide, RiskConfig, Side
from helpers import SLOWDOWN, ctrl_c_after, rows
from loopback_venues import Venue
from servers.alpaca import FILLS, AlpacaVenue
from servers.loopback import Reply

THREADS = 4
ORDERS = 60  # per thread; fills stay under the 1000 that recent_fills keeps
MAX_ROUNDS = 200_000
RECOVERED_POSITIONS = 200  # in the batch the recovery race restores
RACE_SECONDS = 2.0


@pytest.mark.parametrize("ratio, size", [(1.0, 1.0), (0.5, 0.04)], ids=["full-fills", "partial-fills"])
def test_submitting_threads_and_a_ticking_thread(ratio, size):
    limits = RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12,
                        rate_limit_burst=100_000, rate_limit_sustained=100_000)
    engine = Engine(risk_config=limits, paper_partial_fill_ratio=ratio, paper_fee_rate=0.0)
    markets = [f"m{i}" for i in range(THREADS)]
    accepted = defaultdict(list)
    errors = []
    start = threading.Barrier(THREADS + 1)
    done = threading.Event()

    def submitter(i):
        try:
            start.wait()
            for k in range(ORDERS):
                price = round(0.30 + k / 100, 2)  # distinct prices: no duplicates
                accepted[markets[i]].append(engine.submit_order(OrderRequest(markets[i], Side.Yes, OrderSide.Buy,
                                                                             size, price)))
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    ticked = []

    def ticker():
        try:
            start.wait()
            rounds = 0
            while not done.is_set() or rounds < 5:
                for m in markets:
                    ticked.append(engine.tick(m, 0.25))  # below every limit: all resting buys cross
                engine.status()
                engine.open_orders()
                rounds += 1
                if rounds > MAX_ROUNDS:
                    raise AssertionError("ticker did not stop")
                time.sleep(0.0002)  # tick holds the interpreter lock: let the submitters in
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    workers = [threading.Thread(target=submitter, args=(i,)) for i in range(THREADS)]
    tick_thread = threading.Thread(target=ticker)
    for t in workers + [tick_thread]:
        t.start()
    for t in workers:
        t.join(timeout=120)
    done.set()
    tick_thread.join(timeout=120)
    assert not any(t.is_alive() for t in workers + [tick_thread])
    assert errors == []

    ids = [oid for m in markets for oid in accepted[m]]
    assert len(ids) == THREADS * ORDERS and len(set(ids)) == len(ids)

    # The state must balance at any quiet moment, also before the last fills:
    # an order that is no longer open has fills for its whole size, an open
    # one has exactly the fills that reached it.
    open_orders = engine.open_orders()
    open_ids = {o.id for o in open_orders}
    assert engine.status().open_orders == len(open_ids)
    assert open_ids <= set(ids)
    so_far = defaultdict(float)
    for f in engine.recent_fills():
        so_far[f.order_id] += f.size
    assert set(so_far) <= set(ids)
    for oid in set(ids) - open_ids:
        assert so_far[oid] == pytest.approx(size), oid
    for o in open_orders:
        assert o.filled_size == pytest.approx(so_far[o.id]), o
        assert o.remaining_size == pytest.approx(size - so_far[o.id]), o

    # Tick until every order is filled (a few rounds at most).
    for _ in range(20):
        if not engine.open_orders():
            break
        for m in markets:
            ticked.append(engine.tick(m, 0.25))
    assert engine.open_orders() == []
    assert engine.status().open_orders == 0

    fills = engine.recent_fills()
    assert sum(ticked) == len(fills) < 1000
    filled = defaultdict(float)
    for f in fills:
        filled[f.order_id] += f.size
    assert set(filled) == set(ids)
    assert all(q == pytest.approx(size) for q in filled.values())
    held = {p.market_id: p.size for p in engine.positions()}
    assert held == {m: pytest.approx(size * ORDERS) for m in markets}
    assert engine.status().active_positions == THREADS


def test_cancel_all_racing_submissions_closes_exactly_what_the_venue_cancelled():
    """An order entered while another thread cancels everything is either
    cancelled at the venue and closed in the engine, or live in both."""
    limits = RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12,
                        rate_limit_burst=100_000, rate_limit_sustained=100_000)
    for _ in range(20):
        engine = Engine(risk_config=limits, paper_fee_rate=0.0)
        start = threading.Barrier(THREADS + 1)
        errors = []

        def submitter(i):
            try:
                start.wait()
                for k in range(ORDERS):
                    price = round(0.30 + k / 100, 2)
                    engine.submit_order(OrderRequest(f"m{i}", Side.Yes, OrderSide.Buy, 1.0, price))
            except Exception as exc:  # noqa: BLE001
                errors.append(exc)

        threads = [threading.Thread(target=submitter, args=(i,)) for i in range(THREADS)]
        for t in threads:
            t.start()
        start.wait()
        for _ in range(20):
            engine.cancel_all()
        for t in threads:
            t.join()
        assert errors == []
        open_ids = {o.id for o in engine.open_orders()}
        assert engine.status().open_orders == len(open_ids)
        # A crossing tick fills everything still working at the venue: that
        # must be exactly what the engine holds open.
        for i in range(THREADS):
            engine.tick(f"m{i}", 0.01)
        assert {f.order_id for f in engine.recent_fills()} == open_ids
        assert engine.open_orders() == []


def test_interpreter_exit_with_daemon_threads_inside_engine_calls():
    """Daemon threads busy in calls that release the interpreter lock must
    not abort the process when the interpreter finalizes."""
    import os
    import subprocess
    import sys

    code = (
        "import threading, time\n"
        "import _quorvel as q\n"
        "e = q.Engine()\n"
        "def loop():\n"
        "    while True:\n"
        "        e.cancel_all(); e.poll_fills()\n"
        "for _ in range(4):\n"
        "    threading.Thread(target=loop, daemon=True).start()\n"
        "time.sleep(0.2)\n"
    )
    env = dict(os.environ, QUORVEL_LOG="off")
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr


def test_recovery_racing_fill_polls_and_snapshots_counts_each_fill_once(servers, db):
    """recover_state, poll_fills (which books the loopback Alpaca's fills
    with the interpreter lock released) and snapshot_positions run side by
    side for a time budget: afterwards positions must equal the journal's
    fills, and every complete snapshot batch the fills journalled up to the
    row it records. A fill booked while a recovery restores the batch lands
    next to the restore often when the position that fills is the first one
    the batch restores, of many."""
    venue = AlpacaVenue(servers)
    for i in range(RECOVERED_POSITIONS):
        venue.orders[f"o-{i}"] = {"id": f"o-{i}", "client_order_id": f"c-{i}", "symbol": f"S{i}", "qty": 1e9,
                                  "filled": 0.0, "side": "buy", "type": "limit", "time_in_force": "gtc",
                                  "limit_price": 5.0, "status": "accepted"}
        venue.fill(f"o-{i}", 1.0)
    engine = Engine(**venue.engine_kwargs(db_path=db))
    assert engine.poll_fills() == RECOVERED_POSITIONS
    engine.snapshot_positions()
    [(first,)] = rows(db, "SELECT market_id FROM position_snapshots ORDER BY id LIMIT 1")

    listed = [0]

    def listing(record):  # one share more at every fill listing
        listed[0] += 1
        venue.fill("o-" + first[1:], 1.0)
        return venue._handle(record)
    servers.script(FILLS, listing)

    stop = threading.Event()
    errors = []

    def loop(call):
        try:
            while not stop.is_set():
                call()
        except Exception as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=loop, args=(call,)) for call in (engine.poll_fills, engine.snapshot_positions)]
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)  # the threads take turns at the interpreter lock often
    try:
        for t in threads:
            t.start()
        # The budget, or longer until enough fills raced the recoveries (a
        # sanitizer's build books few in it), up to the budget times the
        # slowdown.
        start = time.monotonic()
        while time.monotonic() < start + RACE_SECONDS or (
                listed[0] <= 12 and time.monotonic() < start + RACE_SECONDS * SLOWDOWN):
            engine.recover_state()
    finally:
        stop.set()
        for t in threads:
            t.join()
        sys.setswitchinterval(switch)
    assert errors == []

    def journalled(through_rowid=None):
        where = "" if through_rowid is None else f" WHERE rowid <= {int(through_rowid)}"
        [(total,)] = rows(db, "SELECT SUM(size) FROM fills" + where)
        return total

    assert journalled() > RECOVERED_POSITIONS + 10
    assert sum(p.size for p in engine.positions()) == journalled()
    batches = rows(db, "SELECT snapshot_batch, MIN(last_fill_rowid), SUM(size) FROM position_snapshots "
                       "WHERE complete = 1 GROUP BY snapshot_batch")
    assert len(batches) > 10
    assert [(b, size) for b, _, size in batches] == [(b, journalled(last)) for b, last, _ in batches]


# The request that cancels one order, on the venues that amend by cancel and
# replace after a poll of the fills.
CANCEL = {
    "kalshi": lambda r: r["method"] == "DELETE",
    "alpaca": lambda r: r["method"] == "DELETE" and r["path"].startswith("/v2/orders/"),
    "coinbase": lambda r: r["path"].endswith("/orders/batch_cancel"),
    "hyperliquid": lambda r: r["path"] == "/exchange" and json.loads(r["body"])["action"]["type"] == "cancel",
}


def answer_held(servers, match, release):
    """The next request `match` accepts is answered as usual, the answer held
    back until `release` is set; answers the event set when it arrived."""
    arrived = threading.Event()

    def reply(record):
        handler = next(f for prefix, f in servers._handlers if record["path"].startswith(prefix))
        arrived.set()
        return dataclasses.replace(handler(record), hold=release)
    servers.intercept(match, reply, times=1)
    return arrived


@pytest.mark.parametrize("other", ["poll_fills", "tick"])
@pytest.mark.parametrize("name", sorted(CANCEL))
def test_an_amendment_never_replaces_fills_another_threads_poll_booked(servers, db, name, other):
    """An order of 10 with 4 filled at the venue, unpolled. An amendment's
    cancel is answered only after another thread's poll_fills (or a tick,
    which polls the venue) had its chance to book those 4: the replacement
    is the 6 left, whichever of the two polls reads them, and they are
    booked once."""
    v = Venue(name, servers)
    engine = v.engine(db)
    o = v.order
    oid = engine.submit_order(o)
    v.fill(oid, 4.0)
    release = threading.Event()
    arrived = answer_held(servers, CANCEL[name], release)
    results, errors = [], []

    def run(call):
        try:
            results.append(call())
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)
    amend = threading.Thread(target=run, args=(lambda: engine.amend_order(oid, new_price=o.price * 0.9),))
    poll = threading.Thread(target=run, args=(engine.poll_fills if other == "poll_fills" else
                                              lambda: engine.tick(o.market_id, o.price),))
    amend.start()
    try:
        assert arrived.wait(10 * SLOWDOWN)
        poll.start()
        # The poll may book the fill now, or wait for the amendment.
        poll.join(0.5 * SLOWDOWN)
    finally:
        release.set()
        amend.join()
        if poll.ident is not None:
            poll.join()
    assert errors == []
    [new] = [r for r in results if isinstance(r, str)]
    assert [(x.id, x.size, x.filled_size) for x in engine.open_orders()] == [(new, 6.0, 0.0)]
    assert [p.size for p in engine.positions()] == [4.0]
    assert engine.poll_fills() == 0
    assert rows(db, "SELECT SUM(size) FROM fills") == [(4.0,)]


def kalshi_orders(servers, db, n):
    """A Kalshi engine on a journal with `n` resting orders; answers it,
    the venue and the order ids."""
    v = Venue("kalshi", servers)
    engine = v.engine(db)
    o = v.order
    ids = [engine.submit_order(OrderRequest(market_id=o.market_id, side=o.side, order_side=o.order_side, size=o.size,
                                            price=o.price * (1 - 0.01 * i))) for i in range(n)]
    return engine, v, ids


def deletes(servers, since=0):
    return [r["path"].rsplit("/", 1)[1] for r in servers.requests[since:] if r["method"] == "DELETE"]


def start(call, errors, entering=None):
    """Runs `call` in a new thread, its exception kept in `errors`; sets
    `entering` just before the call."""
    def run():
        try:
            if entering is not None:
                entering.set()
            call()
        except Exception as exc:  # noqa: BLE001 - reported by the test
            errors.append(exc)
    t = threading.Thread(target=run)
    t.start()
    return t


def enter_waiting(call, errors):
    """Starts `call` in a new thread and gives it time to reach its wait
    (the thread is past its last Python step)."""
    entering = threading.Event()
    t = start(call, errors, entering)
    assert entering.wait(10 * SLOWDOWN)
    time.sleep(0.2 * SLOWDOWN)
    return t


@pytest.mark.parametrize("then", ["cancel_order", "kill_switch"])
def test_a_waiting_recovery_bars_new_cancels_but_the_kill_switchs(servers, scaled, db, then):
    """A cancel's answer is held at the venue; recover_state waits for it.
    A cancel started meanwhile is not sent before the recovery has run (so
    cancels looping in other threads cannot starve it), while the kill
    switch refuses new orders at once and sends its cancels ahead of the
    waiting recovery."""
    engine, v, ids = kalshi_orders(servers, db, 3)
    release = threading.Event()
    arrived = answer_held(servers, lambda r: r["method"] == "DELETE", release)
    errors = []
    threads = [start(lambda: engine.cancel_order(ids[0]), errors)]
    try:
        assert arrived.wait(10 * SLOWDOWN)
        threads.append(enter_waiting(engine.recover_state, errors))
        if then == "cancel_order":
            threads.append(start(lambda: engine.cancel_order(ids[1]), errors))
            time.sleep(0.3 * SLOWDOWN)
            assert deletes(servers) == [ids[0]]
        else:
            threads.append(start(lambda: engine.activate_kill_switch("test"), errors))
            for _ in range(int(200 * SLOWDOWN)):
                if set(deletes(servers)) >= set(ids):
                    break
                time.sleep(0.05)
            assert set(deletes(servers)) >= set(ids)
            assert not release.is_set()
            with pytest.raises(ValueError, match="kill switch active"):
                engine.submit_order(v.order)
    finally:
        release.set()
        for t in threads:
            t.join(30)
    assert errors == []
    if then == "cancel_order":
        assert [o.id for o in engine.open_orders()] == [ids[2]]
    else:
        assert engine.open_orders() == []


def interrupted_while_held(arrived, release, threads, call):
    """Ctrl-C ends `call`, which waits behind `threads` while the venue
    holds their answer (`arrived`), before that answer is let go (a safety
    timer lets it go after a while if the wait does not answer Ctrl-C);
    then the threads end."""
    safety = threading.Timer(5 * SLOWDOWN, release.set)
    safety.start()
    try:
        assert arrived.wait(10 * SLOWDOWN)
        with pytest.raises(KeyboardInterrupt), ctrl_c_after(0.3):
            call()
        assert not release.is_set()
    finally:
        safety.cancel()
        release.set()
        for t in threads:
            t.join(30)


def test_ctrl_c_ends_a_recoverys_wait_for_a_cancel(servers, scaled, db):
    """recover_state waiting for a cancel whose answer is held answers Ctrl-C
    while that cancel is still under way, taking nothing back."""
    engine, _, ids = kalshi_orders(servers, db, 1)
    release = threading.Event()
    arrived = answer_held(servers, lambda r: r["method"] == "DELETE", release)
    errors = []
    threads = [start(lambda: engine.cancel_order(ids[0]), errors)]
    interrupted_while_held(arrived, release, threads, engine.recover_state)
    assert errors == []


def test_a_cancel_interrupted_while_waiting_for_a_recovery_is_not_sent(servers, scaled, db):
    """A run leaves an order open in the journal. The next run's recovery
    looks it up, its answer held; cancel_order waiting behind it answers
    Ctrl-C, and its cancel is never sent, after the recovery either."""
    first, v, [oid] = kalshi_orders(servers, db, 1)
    down = [True]
    servers.intercept(lambda r: down[0] and r["method"] == "DELETE", Reply(400, '{"error":"refused"}'))
    del first
    gc.collect()
    down[0] = False
    engine = v.engine(db)
    mark = len(servers.requests)
    arrived, release = servers.hold_next()
    errors = []
    threads = [start(engine.recover_state, errors)]
    interrupted_while_held(arrived, release, threads, lambda: engine.cancel_order(oid))
    assert errors == []
    assert [o.id for o in engine.open_orders()] == [oid]
    assert deletes(servers, mark) == []
