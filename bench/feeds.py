"""Feed messages parsed and stored: ours against json and orjson.

Three recorded message shapes of the feed framework's reader (a trade with
its size and time, a best bid/ask ticker, and a 20-level order book) are
parsed and their reading stored in the shared snapshot map (and the book in
the order-book map), many times over. The references parse the same bytes
with Python's json and with orjson and store the same fields in a dict.
Prints messages/s and MB/s of each and the ratios.
"""

import json
import time

import orjson

import _quorvel  # noqa: F401  (the test module reaches into it)
import _quorvel_testkit as testkit

TRADE = json.dumps({"price": 67123.45, "volume_24h": 0.0125, "timestamp": 1765650000.123,
                    "source": "binance:btcusdt"}).encode()
TICKER = json.dumps({"price": 67123.5, "bid": 67123.4, "ask": 67123.6, "volume_24h": 18234.77,
                     "timestamp": 1765650000.456}).encode()
BOOK = json.dumps({"price": 0.515, "bid": 0.51, "ask": 0.52,
                   "bids": [[round(0.51 - i * 0.01, 2), 100.0 + i] for i in range(20)],
                   "asks": [[round(0.52 + i * 0.01, 2), 80.0 + i] for i in range(20)],
                   "source": "polymarket:asset"}).encode()
MESSAGES = [TRADE, TICKER, BOOK] * 100
ROUNDS = 200


def reference(loads):
    snaps, books = {}, {}
    t0 = time.perf_counter()
    for _ in range(ROUNDS):
        for m in MESSAGES:
            d = loads(m)
            snaps["bench"] = (d["price"], d.get("bid", 0.0), d.get("ask", 0.0), d.get("volume_24h", 0.0),
                              d.get("timestamp", 0.0), d.get("source", "bench:feed"))
            if "bids" in d or "asks" in d:
                books["bench"] = ([tuple(x) for x in d.get("bids", ())], [tuple(x) for x in d.get("asks", ())])
    return time.perf_counter() - t0


def main():
    n = len(MESSAGES) * ROUNDS
    size = sum(map(len, MESSAGES)) * ROUNDS / 1e6
    best = {}
    for _ in range(3):
        for label, run in (("ours", lambda: testkit.parse_store(MESSAGES, ROUNDS)),
                           ("json", lambda: reference(json.loads)),
                           ("orjson", lambda: reference(orjson.loads))):
            t = run()
            best[label] = min(best.get(label, t), t)
    for label, t in best.items():
        print(f"{label:7s} {n / t:12,.0f} msg/s {size / t:8.1f} MB/s")
    print(f"ratio ours/json   {best['json'] / best['ours']:.2f}x")
    print(f"ratio ours/orjson {best['orjson'] / best['ours']:.2f}x")


if __name__ == "__main__":
    main()
