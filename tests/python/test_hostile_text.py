"""Text a hostile server or a careless setting holds never leaves its place:

- a setting's value with a control character other than the tab (CR, LF,
  NUL, VT, DEL, ...) is refused where a header is written, before anything
  is sent, by an error that names the setting and never shows its value;
- an id put into a URL path stays one segment of it ("." and ".." are
  refused, as is an id over 256 bytes), before any request;
- text from a reply, a user's id or a path is escaped in every log field,
  so it cannot end a line, start another or drive the terminal.
"""

import json

import pytest

from _quorvel import Engine
from helpers import SELL, error_text, req
from loopback_venues import NAMES, Venue
from test_poll_feeds import ends_at_start, errored, feeds, logged, start, stopped, wait_for  # noqa: F401 (fixture)

pytestmark = pytest.mark.usefixtures("release_engines")

# A value that would write a header line of its own, or a log line and a
# terminal escape of its own: with C0 controls, and with the C1 controls
# NEL, CSI and OSC and the line and paragraph separators, which
# str.splitlines() and some log tools take as line ends and a terminal
# honouring 8-bit controls obeys.
INJECTED = "v\r\nX-Injected: 1"
FORGED = ("X\nERROR _quorvel::engine: forged by the venue\x1b[2J\x00"
          "\x85ERROR _quorvel::engine: forged\x9b2J\x9d0;t\x07\u2028ERROR _quorvel::engine: forged\u2029Y")
RAW_CONTROLS = ("\x1b", "\x00", "\x07", "\x85", "\x9b", "\x9d", "\u2028", "\u2029")


def no_line_forged(out):
    """Nothing of FORGED became a line of its own or reached the terminal raw."""
    assert not [c for c in RAW_CONTROLS if c in out]
    assert not [line for line in out.splitlines() if line.startswith("ERROR _quorvel::engine: forged")]
    assert ("\\nERROR _quorvel::engine: forged by the venue\\u001b[2J\\u0000\\u0085ERROR _quorvel::engine: "
            "forged\\u009b2J\\u009d0;t\\u0007\\u2028ERROR _quorvel::engine: forged\\u2029Y") in out


# ---- header values ---------------------------------------------------------------------------------------

def venue_refusal(servers, name, setting, value):
    kwargs = {**Venue(name, servers).kwargs, setting: value}
    try:
        e = Engine(**kwargs)
    except RuntimeError as refused:  # refused when the venue is set up
        return str(refused)
    return error_text(RuntimeError, lambda: e.cancel_order("0xabc"))


def feed_refusal(servers, kind, cfg):
    e = Engine()
    start(e, "t", kind, {**cfg, "api_url": servers.url("/api")})
    text = errored(e, "t")
    stopped(e, "t")
    return text


def venue_setting(name, setting, named):
    return pytest.param(lambda s, v: venue_refusal(s, name, setting, v), named, id=f"{name}-{setting}")


def feed_setting(kind, cfg, setting):
    return pytest.param(lambda s, v: feed_refusal(s, kind, {**cfg, setting: v}), f"{kind} feed: {setting}",
                        id=f"{kind}-feed-{setting}")


# Every setting that reaches a header, on every venue and feed, by the name
# its refusal gives. (Coinbase's key goes into a signed token, never raw.)
@pytest.mark.parametrize("refusal, setting", [
    venue_setting("polymarket", "exchange_key", "polymarket: exchange_key"),
    venue_setting("polymarket", "exchange_passphrase", "polymarket: exchange_passphrase"),
    venue_setting("kalshi", "exchange_key", "kalshi: exchange_key (the API key's id)"),
    venue_setting("ibkr", "exchange_key", "ibkr: exchange_key (the bearer token)"),
    venue_setting("alpaca", "exchange_key", "alpaca: exchange_key or exchange_secret"),
    venue_setting("alpaca", "exchange_secret", "alpaca: exchange_key or exchange_secret"),
    venue_setting("robinhood", "exchange_key", "robinhood: exchange_key (the bearer token)"),
    venue_setting("limitless", "exchange_key", "limitless: exchange_key"),
    feed_setting("robinhood", {"symbols": ["x"]}, "api_key"),
    feed_setting("ibkr", {"conids": ["1"]}, "access_token"),
])
# A line break, and the other control characters HTTP allows in no header
# value (all but the tab): VT, DEL, SOH, ESC.
@pytest.mark.parametrize("value", [INJECTED, "v\x0bX-Injected\x7f", "v\x01X-Injected", "v\x1bX-Injected"],
                         ids=["crlf", "vt-del", "soh", "esc"])
def test_a_setting_cannot_write_a_header_line(feeds, refusal, setting, value):
    text = refusal(feeds, value)
    assert setting + " holds characters not allowed in a header" in text and "X-Injected" not in text
    assert feeds.requests == []


# ---- ids in URL paths ------------------------------------------------------------------------------------

@pytest.mark.parametrize("symbol", ["..", "."])
def test_a_feed_symbol_never_leaves_its_path(feeds, symbol, capfd):
    e = Engine()
    start(e, "rh", "robinhood", {"symbols": ["btc-usd", symbol], "api_key": "tok", "api_url": feeds.url("/api")})
    ends_at_start(e, "rh", capfd, "robinhood feed: invalid symbol, aborting")
    assert feeds.requests == []


@pytest.mark.parametrize("name", NAMES)
def test_an_order_id_no_path_segment_can_carry_is_refused_by_every_venue_before_the_request(servers, tmp_path, name):
    v = Venue(name, servers)
    e = v.engine(str(tmp_path / "j.db"))
    sent = len(servers.requests)
    assert error_text(RuntimeError, lambda: e.cancel_order("1" * 257)).startswith("exchange error: " + name)
    assert len(servers.requests) == sent
    # A dot segment is refused, or goes where no path is made of it.
    for oid in ("..", "."):
        with pytest.raises(RuntimeError):
            e.cancel_order(oid)
    assert not [r for r in servers.requests[sent:] if {".", ".."} & set(r["raw_path"].split("?")[0].split("/"))]


# ---- log fields ------------------------------------------------------------------------------------------

def test_a_symbol_a_venue_lists_in_a_fill_is_logged_escaped(servers, tmp_path, capfd):
    # A sell filled while nothing is held is warned with the fill's market.
    v = Venue("alpaca", servers)
    e = v.engine(str(tmp_path / "j.db"))
    sell = e.submit_order(req(v.order.market_id, SELL, size=5.0, price=v.order.price, side=v.order.side))
    v.server.fill(sell, 5.0, symbol=FORGED)
    capfd.readouterr()
    assert e.poll_fills() == 1
    out = logged(capfd)
    assert "sell fill beyond the position held" in out
    no_line_forged(out)


@pytest.mark.parametrize("kind, cfg", [
    ("kalshi_book", {"symbol": FORGED}),
    ("manifold", {"config_json": json.dumps({"slug": FORGED})}),
    ("espn", {"config_json": json.dumps({"sport": FORGED, "league": "nba"})}),
    ("nws", {"config_json": json.dumps({"office": FORGED, "grid_x": 1, "grid_y": 2})}),
    ("ibkr", {"config_json": json.dumps({"conids": [FORGED]})}),
])
def test_a_refused_setting_is_logged_escaped(feeds, kind, cfg, capfd):
    e = Engine()
    e.start_feed("t", kind, **cfg)
    wait_for(lambda: not e.is_feed_running("t"))
    no_line_forged(logged(capfd))


def test_a_journal_path_is_logged_escaped(tmp_path, capfd):
    Engine(db_path=str(tmp_path / FORGED / "j.db"))
    out = logged(capfd)
    assert "failed to open database" in out
    no_line_forged(out)
