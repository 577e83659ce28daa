"""The shutdown's cancels on the network venues when the venue answers 503.

Account-wide cancels (Alpaca, Coinbase, Polymarket) and per-order cancels
(Kalshi, Robinhood, Hyperliquid): one 503 is tried again within the
shutdown's time bound and every order ends cancelled, journalled so; with
the venue answering 503 to every cancel, a WARN names each order that may
still be live there, and the journal keeps them open for the next recovery.
"""

import gc
import json
import re

import pytest

from helpers import req, rows
from loopback_venues import Venue
from servers.kalshi import PREFIX as KALSHI
from servers.loopback import Reply

pytestmark = pytest.mark.usefixtures("release_engines")


def hyperliquid_cancel(r):
    return r["path"] == "/exchange" and json.loads(r["body"])["action"]["type"] in ("cancel", "cancelByCloid")


# The requests that cancel the venue's orders at shutdown.
CANCELS = {
    "alpaca": lambda r: (r["method"], r["path"]) == ("DELETE", "/v2/orders"),
    "coinbase": lambda r: r["path"].endswith("/orders/batch_cancel"),
    "polymarket": lambda r: r["path"] == "/cancel-all",
    "kalshi": lambda r: r["method"] == "DELETE" and r["path"].startswith(KALSHI + "/portfolio/orders/"),
    "robinhood": lambda r: r["method"] == "POST" and r["path"].endswith("/cancel/"),
    "hyperliquid": hyperliquid_cancel,
}


def place_two(v, db):
    engine = v.engine(db)
    o = v.order
    ids = [engine.submit_order(req(o.market_id, size=o.size, price=p, side=o.side, token_id=o.token_id))
           for p in (o.price, o.price * 0.9)]
    return engine, ids


def last_row(db, oid):
    return rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                oid)[0]


@pytest.mark.parametrize("name", sorted(CANCELS))
def test_one_503_to_the_shutdown_cancel_is_tried_again(servers, scaled, db, name):
    v = Venue(name, servers)
    engine, ids = place_two(v, db)
    servers.intercept(CANCELS[name], Reply(503, "busy"), times=1)
    del engine
    gc.collect()
    assert sum(map(CANCELS[name], servers.requests)) >= 2
    assert [v.live(vid) for vid in ids] == [False, False]
    assert [last_row(db, vid) for vid in ids] == [("canceled", "engine_shutdown")] * 2


@pytest.mark.parametrize("name", sorted(CANCELS))
def test_orders_a_failing_shutdown_leaves_live_are_named(servers, scaled, db, name, capfd):
    v = Venue(name, servers)
    engine, ids = place_two(v, db)
    capfd.readouterr()
    servers.intercept(CANCELS[name], Reply(503, "busy"))
    del engine
    gc.collect()
    log = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)
    [line] = [l for l in log.splitlines() if "orders may still be live at the venue" in l]
    assert f"exchange={name}" in line and "count=2" in line and all(vid in line for vid in ids)
    assert sum(map(CANCELS[name], servers.requests)) >= 2  # tried again before giving up
    assert [v.live(vid) for vid in ids] == [True, True]
    assert [last_row(db, vid)[0] for vid in ids] == ["submitted"] * 2


def resting_list(r):
    return (r["method"], r["path"]) == ("GET", KALSHI + "/portfolio/orders") and ("status", "resting") in r["query"]


@pytest.mark.parametrize("status", [429, 503, 500])
def test_an_order_of_unknown_outcome_whose_search_fails_once_is_cancelled(servers, scaled, db, capfd, status):
    """Kalshi cancels an order whose placement answer carried no id through
    its list of resting orders. One passing failure of that list: cancel_all
    cancels nothing and says which order it left open; the shutdown tries
    again and cancels it, journalled so."""
    v = Venue("kalshi", servers)
    engine = v.engine(db)
    v.server.hide_ids = True
    o = v.order
    with pytest.raises(RuntimeError, match="outcome unknown"):
        engine.submit_order(req(o.market_id, size=o.size, price=o.price, side=o.side))
    [cid] = [x.id for x in engine.open_orders()]
    [vid] = list(v.server.orders)
    capfd.readouterr()
    servers.intercept(resting_list, Reply(status, "busy"), times=1)
    assert engine.cancel_all() == 0
    log = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)
    [line] = [ln for ln in log.splitlines() if "cancel_all left orders open" in ln]
    assert "exchange=kalshi" in line and cid in line and v.live(vid)
    servers.intercept(resting_list, Reply(status, "busy"), times=1)
    del engine
    gc.collect()
    assert sum(map(resting_list, servers.requests)) == 3  # cancel_all, the shutdown, its retry
    assert not v.live(vid)
    assert last_row(db, vid) == ("canceled", "engine_shutdown")
    assert rows(db, "SELECT COUNT(*) FROM order_events WHERE order_id = ?", cid) == [(0,)]
