"""The network venues' kept-alive connections, on the loopback servers:

- interim answers (100, 102, 103) before the venue's answer are passed over,
  for a placement, a cancel, a look-up and a fill poll, and each request
  reads its own answer (the next placement gets its own venue id); an
  unasked protocol switch (101) leaves a placement of unknown outcome, not
  refused;
- after the venue closed its idle connections, a placement, a cancel and a
  stop-loss's exit go out on fresh connections, sent once and answered,
  never "outcome unknown", and a placement that cannot open a fresh one is
  refused; the engine's release leaves no connection open.
"""

import gc
import time

import _quorvel_testkit as testkit
import pytest

from _quorvel import OrderSide
from helpers import SLOWDOWN, assert_placement_fate, error_text, loopback_client_sockets, req, rows
from loopback_venues import NAMES, Venue
from servers.limitless import HOST as LIMITLESS_HOST
from servers.loopback import TLS_HOST

pytestmark = pytest.mark.usefixtures("release_engines")

# Venue waits a twentieth as long: the open-order check asks orders placed
# at least 0.5 s ago.
SCALE = 0.05
# How long the venue keeps an idle connection open.
IDLE = 2.0
INTERIM = (100, 102, 103)


@pytest.fixture
def scaled():
    testkit.time_scale(SCALE * SLOWDOWN)
    yield
    testkit.time_scale(1.0)


def place(v, e, price_factor=1.0):
    o = v.order
    return e.submit_order(req(o.market_id, order_side=o.order_side, size=o.size, price=o.price * price_factor,
                              side=o.side, token_id=o.token_id))


def open_ids(e):
    return sorted(o.id for o in e.open_orders())


def poll_until_closed(e, vid):
    deadline = time.monotonic() + 10 * SLOWDOWN
    while vid in open_ids(e):
        assert time.monotonic() < deadline, "order %s still open" % vid
        e.poll_fills()
        time.sleep(0.02)


def held(e):
    return sum(p.size for p in e.positions())


def no_unknown_outcome(db):
    return rows(db, "SELECT order_id, status_reason FROM order_events WHERE status_reason LIKE "
                    "'%outcome unknown%'") == []


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("op", ["placement", "cancel", "look-up", "poll"])
def test_interim_answers_come_before_the_venues_answer(servers, scaled, tmp_path, name, op):
    v = Venue(name, servers)
    db = str(tmp_path / "j.db")
    e = v.engine(db)
    if op == "placement":
        servers.interim(*INTERIM)
    vid = place(v, e)
    assert v.live(vid) and open_ids(e) == [vid]
    if op == "cancel":
        servers.interim(*INTERIM)
        e.cancel_order(vid)
        assert not v.live(vid) and open_ids(e) == []
    elif op == "look-up" and name == "limitless":
        # Limitless has no look-up of an order: its positions are read instead.
        v.server.positions = [{"slug": v.order.market_id, "size": "4", "avgPrice": 0.5, "outcome": "YES",
                               "tokenId": v.order.token_id}]
        servers.interim(*INTERIM)
        assert e.sync_positions() == 1 and held(e) == 4.0
    elif op == "look-up":
        # The venue ended the order; the open-order check beside a fill poll
        # lists the open orders and looks the missing one up.
        v.close(vid)
        servers.interim(*INTERIM)
        time.sleep(3 * 10 * SCALE * SLOWDOWN)
        poll_until_closed(e, vid)
        [(status,)] = rows(db, "SELECT status FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1", vid)
        assert status == "canceled"
    elif op == "poll":
        size = v.part or v.order.size  # Robinhood reports an order's fill once it is finished
        v.fill(vid, size)
        servers.interim(*INTERIM)
        assert e.poll_fills() == 1 and held(e) == size
        e.poll_fills()
        assert held(e) == size
    # The next placement reads its own answer: a new order, live at the venue.
    again = place(v, e, 0.9)
    assert again != vid and v.live(again) and again in open_ids(e)
    assert no_unknown_outcome(db)


@pytest.mark.parametrize("name", NAMES)
def test_an_unasked_protocol_switch_leaves_a_placement_of_unknown_outcome(servers, scaled, name):
    before = loopback_client_sockets(servers)
    v = Venue(name, servers)
    e = v.engine(None)
    first = place(v, e)  # the venue's other requests (Hyperliquid's market table) answered
    servers.interim(101)
    text = error_text(RuntimeError, lambda: place(v, e, 0.9))
    assert "outcome unknown (" in text and "unexpected 101 Switching Protocols" in text
    assert_placement_fate(e, text, before=[first])
    # The switched connection is closed, and nothing outlives the engine.
    servers.interim()
    del e
    gc.collect()
    assert loopback_client_sockets(servers) - before == set()


def idle_closed(servers):
    """Waits until the venue has closed every connection the engine kept alive."""
    deadline = time.monotonic() + (IDLE + 10) * SLOWDOWN
    while servers.closing_when_idle():
        assert time.monotonic() < deadline, "connections still open"
        time.sleep(0.05)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("op", ["placement", "cancel", "fired exit", "placement, venue unreachable"])
def test_requests_after_the_venue_closed_idle_connections_are_sent(servers, scaled, tmp_path, name, op):
    """The last case finds its connection closed and cannot open another:
    the placement never left, so it fails as refused, not of unknown outcome."""
    before = loopback_client_sockets(servers)
    servers.close_idle_after(IDLE)
    v = Venue(name, servers)
    db = str(tmp_path / "j.db")
    e = v.engine(db)
    vid = place(v, e)
    o = v.order
    if op == "fired exit":
        v.fill(vid, o.size)
        assert e.poll_fills() == 1 and held(e) == o.size
        e.add_stop_loss(o.market_id, o.side, OrderSide.Sell, o.size, o.price * 0.9)
    idle_closed(servers)
    placed = len(v.server.orders)
    if op == "placement":
        again = place(v, e, 0.9)
        assert v.live(again) and open_ids(e) == sorted([vid, again])
    elif op == "cancel":
        e.cancel_order(vid)
        assert not v.live(vid) and open_ids(e) == []
    elif op == "fired exit":
        assert e.check_contingent_triggers(o.market_id, o.price * 0.8) == 1
        assert e.pending_contingent_orders() == []
    else:
        host = LIMITLESS_HOST if name == "limitless" else TLS_HOST
        testkit.route(host, 1)  # nothing listens there
        try:
            text = error_text(RuntimeError, lambda: place(v, e, 0.9))
        finally:
            testkit.route(host, servers.https_port)
        assert_placement_fate(e, text, before=[vid])
        assert open_ids(e) == [vid]
    assert len(v.server.orders) == placed + (op in ("placement", "fired exit"))  # sent once
    assert no_unknown_outcome(db)
    # Nothing of the engine's connections outlives it.
    del e
    gc.collect()
    assert loopback_client_sockets(servers) - before == set()
