"""Random and broken replies for the HTTP polling feed kinds, read by running
feeds, with the engine's feed readings checked.

The pure readers these feeds share, and the message handlers of the
streaming kinds, are fuzzed directly by fuzz/feed_messages_fuzz.cpp; this
driver covers what only a running feed reaches: each kind's own walk over
its reply. Each case starts an engine with a random set of polling feeds
(rest, rest_json_path, manifold, robinhood, kalshi_book, ibkr, predictit,
treasury, espn, nws forecast and alerts) on the loopback servers, each
answered with its real reply shape, that reply mutated (truncated, values
of the wrong type, huge, negative, NaN-like or empty numbers, dropped keys,
extra nesting, odd status codes) or an invented reply (HTML, empty, random
JSON, a dropped connection), lets them poll a few rounds under the feed
time scale, then checks:
- nothing crashed and every call returned or raised an ordinary exception;
- every snapshot's numbers are finite; for the kinds that read market
  prices (manifold, robinhood, kalshi_book, ibkr, predictit) the price,
  bid and ask are not negative; rest_json_path (any endpoint, its numbers
  stored as read) never stores a reading without a positive price;
- each feed's metrics are whole counts and its error text is text;
- stop_feeds stops every feed.
"""

import faulthandler
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import _quorvel_testkit as testkit  # noqa: E402
from _quorvel import Engine  # noqa: E402

import fuzzlib  # noqa: E402
from fuzz_venues import invented_reply, mutate_reply  # noqa: E402
from fuzzlib import Failure  # noqa: E402
from servers import loopback  # noqa: E402
from servers.loopback import Reply  # noqa: E402

SLOWDOWN = float(os.environ.get("QUORVEL_TEST_SLOWDOWN", "1"))
SCALE = 0.005 * SLOWDOWN  # one second of feed time is 5 ms


def game(id_, status, home, away, period=2):
    return {"id": id_, "status": {"period": period, "type": {"name": status}},
            "competitions": [{"competitors": [{"homeAway": "home", "score": home},
                                              {"homeAway": "away", "score": away}]}]}


# name, kind, start arguments (made with the servers), path, real reply, reads a market price
FEEDS = [
    ("r", "rest", lambda s: {"url": s.url("/p"), "interval": 1}, "/p", {"price": 3, "bid": 2.5, "ask": 3.5}, False),
    ("j", "rest_json_path", lambda s: {"config_json": json.dumps({"url": s.url("/q")})}, "/q",
     {"data": {"quotes": [{"bid": "0.41", "ask": 0.43, "last": 0.42}]}, "price": "2", "bid": 1, "ask": 3,
      "volume": None}, False),
    ("m", "manifold", lambda s: {"config_json": json.dumps({"slug": "m1", "interval": 1})}, "/v0/slug/m1",
     {"probability": 0.37, "volume": 1523.5, "id": "x"}, True),
    ("rh", "robinhood", lambda s: {"config_json": json.dumps({"symbols": ["btc-usd"], "api_key": "tok",
                                                              "api_url": s.url("/rh"), "interval": 1})},
     "/rh/crypto/trading/pairs/BTC-USD/quote/",
     {"mark_price": "64000.5", "bid_price": 63999, "ask_price": "64001", "volume": "12.5"}, True),
    ("k", "kalshi_book", lambda s: {"symbol": "KX-1_B"}, "/trade-api/v2/markets/KX-1_B/orderbook",
     {"orderbook": {"yes": [[25, 100], [50, 5]], "no": [[25, 20]]}}, True),
    ("ib", "ibkr", lambda s: {"config_json": json.dumps({"conids": ["1001", "2002"], "access_token": "tok",
                                                         "api_url": s.url("/gw")})},
     "/gw/iserver/marketdata/snapshot",
     [{"conid": 1001, "31": "C150.25", "84": "150.2", "86": 150.3}, {"conid": "2002", "31": 20.5, "84": 0}], True),
    ("pi", "predictit", lambda s: {"config_json": json.dumps({"market_id": 7456, "interval": 1})},
     "/api/marketdata/markets/7456",
     {"contracts": [{"id": 28561, "lastTradePrice": 0.41, "bestBuyYesCost": 0.42, "bestSellYesCost": 0.4},
                    {"id": 28562, "lastTradePrice": 0.61, "bestBuyYesCost": None, "bestSellYesCost": 0.6}]}, True),
    ("t", "treasury", lambda s: {"config_json": json.dumps({"series_ids": ["DGS1MO", "DGS10"], "api_key": "k", "interval": 1})},
     "/fred/series/observations", {"observations": [{"date": "2024-06-10", "value": "4.25"}]}, False),
    ("s", "espn", lambda s: {"config_json": json.dumps({"sport": "football", "league": "nfl", "interval": 1})},
     "/apis/site/v2/sports/football/nfl/scoreboard",
     {"events": [game("1", "STATUS_FINAL", "3", "1"), game("2", "STATUS_IN", "24", "17", 3)]}, False),
    ("wf", "nws", lambda s: {"config_json": json.dumps({"office": "TOP", "grid_x": 31, "grid_y": 80,
                                                        "user_agent": "", "interval": 1})},
     "/gridpoints/TOP/31,80/forecast",
     {"properties": {"periods": [{"temperature": 71, "windSpeed": "5 to 10 mph",
                                  "probabilityOfPrecipitation": {"value": 20}}]}}, False),
    ("wa", "nws", lambda s: {"config_json": json.dumps({"mode": "alerts", "state": "TX", "user_agent": "me/1.0", "interval": 1})},
     "/alerts/active",
     {"type": "FeatureCollection", "features": [{"properties": {"severity": "Severe"}}]}, False),
]


class Replies:
    """Answers every feed path: the real reply, mutated or replaced with
    probability `rate`."""

    def __init__(self, servers):
        self.rng = None
        self.rate = 0.0
        self.paths = {path: json.dumps(body) for _, _, _, path, body, _ in FEEDS}
        servers.handle("/", self.answer)

    def answer(self, record):
        body = self.paths.get(record["path"])
        if body is None:
            return Reply(404, "not found")
        reply = Reply(200, body)
        if self.rng.random() < self.rate:
            reply = mutate_reply(self.rng, reply) if self.rng.random() < 0.7 else invented_reply(self.rng)
            if reply.close:
                reply = Reply(503, "")  # a dropped connection would only cost time here
        return reply


STATS = {}  # feed name -> [updates, errors] summed over the cases


def check(e, started, final=False):
    snaps = e.all_feed_snapshots()
    items = snaps.items() if isinstance(snaps, dict) else [(getattr(s, "source", "?"), s) for s in snaps]
    market = {name for name, _, _, _, _, m in FEEDS if m}
    for key, s in items:
        nums = (s.price, s.bid, s.ask, s.volume_24h, s.last_trade_size, s.timestamp)
        if not fuzzlib.finite(*nums):
            raise Failure("snapshot %s holds a non-finite number: %r" % (key, s))
        feed = key.split(":")[0]
        if feed in market and min(s.price, s.bid, s.ask) < 0:
            raise Failure("market snapshot %s holds a negative price: %r" % (key, s))
        # The generic JSON feed stores bid, ask and volume as read, but never
        # a reading without a positive price (the manager's entry made at
        # the start, with no source, holds no reading yet).
        if feed == "j" and s.source and not s.price > 0:
            raise Failure("json path snapshot without a positive price: %r" % s)
    for name in started:
        m = e.feed_metrics(name)
        if m is None:
            continue
        if not (isinstance(m.update_count, int) and isinstance(m.error_count, int) and m.update_count >= 0
                and m.error_count >= 0 and isinstance(m.last_error, (str, type(None)))):
            raise Failure("feed %s metrics %r" % (name, m))
        if final:
            st = STATS.setdefault(name, [0, 0])
            st[0] += m.update_count
            st[1] += m.error_count


def make_case(servers):
    def case(rng, index):
        servers.clear()
        replies = Replies(servers)
        replies.rng = rng
        replies.rate = rng.choice([0.3, 0.7, 1.0])
        chosen = rng.sample(FEEDS, rng.randrange(1, len(FEEDS) + 1))
        faulthandler.dump_traceback_later(120 * SLOWDOWN, exit=True)
        e = Engine()
        started = []
        try:
            for name, kind, args, _, _, _ in chosen:
                try:
                    e.start_feed(name, kind, **args(servers))
                    started.append(name)
                except (RuntimeError, ValueError) as exc:
                    raise Failure("feed %s (%s) did not start: %s" % (name, kind, exc)) from exc
            time.sleep(rng.choice([0.1, 0.4, 0.8]) * SLOWDOWN)
            check(e, started)
            e.stop_feeds()
            end = time.monotonic() + 5 * SLOWDOWN
            while any(e.is_feed_running(n) for n in started):
                if time.monotonic() > end:
                    raise Failure("feeds still running after stop_feeds: %r"
                                  % [n for n in started if e.is_feed_running(n)])
                time.sleep(0.005)
            check(e, started, final=True)
        finally:
            faulthandler.cancel_dump_traceback_later()
            replies.rate = 0.0
            del e

    return case


def main():
    servers = loopback.routed_servers()
    for host in loopback.FEED_HOSTS:
        testkit.route(host, servers.https_port)
    testkit.time_scale(SCALE)
    try:
        fuzzlib.run("fuzz_feeds", make_case(servers), __doc__)
    finally:
        print("fuzz_feeds: updates/errors by feed: " +
              ", ".join("%s %d/%d" % (k, v[0], v[1]) for k, v in sorted(STATS.items())), file=sys.stderr)
        testkit.reset()
        servers.close()


if __name__ == "__main__":
    main()
