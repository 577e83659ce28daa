"""Feed messages parsed and stored: ours against json and orjson.

Three recorded message shapes of the feed framework's reader (a trade with
its size and time, a best bid/ask ticker, and a 20-level order book;
100-700 bytes each) are parsed and their reading stored in the shared
snapshot map (and the book in the order-book map), many times over. The
references parse the same bytes with Python's json and with orjson and store
the same fields in a dict; a last one is `orjson.loads` alone on the same
bytes (no field read, nothing stored): the floor any Python reader pays.
Prints messages/s and MB/s of each and the ratios.

Then, for each streaming kind (binance_ws, polymarket_book, alpaca,
coinbase), recorded real-shape messages of that venue are handed to the
kind's own message handler, which reads them and stores the readings in the
feed maps; the reference reads the same bytes with orjson and stores the same
fields (decimal texts converted, books sorted) in dicts, and is also timed
as `orjson.loads` alone.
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


def loads_only(messages, rounds):
    """orjson.loads of every message and nothing else."""
    loads = orjson.loads
    t0 = time.perf_counter()
    for _ in range(rounds):
        for m in messages:
            loads(m)
    return time.perf_counter() - t0


# ---- streaming kinds ---------------------------------------------------------------------------------------

def _b(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


STREAMS = {
    "binance_ws": [
        _b({"stream": "btcusdt@trade", "data": {"e": "trade", "E": 1765650000124, "s": "BTCUSDT", "t": 5123456789,
                                                 "p": "67123.45000000", "q": "0.01250000", "T": 1765650000123,
                                                 "m": False, "M": True}}),
        _b({"stream": "btcusdt@bookTicker", "data": {"u": 400900217, "s": "BTCUSDT", "b": "67123.40000000",
                                                      "B": "1.23400000", "a": "67123.60000000", "A": "0.50000000"}}),
        _b({"stream": "btcusdt@ticker", "data": {"e": "24hrTicker", "E": 1765650000200, "s": "BTCUSDT",
                                                  "p": "120.10", "P": "0.18", "w": "67001.2", "c": "67123.45",
                                                  "Q": "0.0125", "b": "67123.40", "a": "67123.60", "o": "67003.35",
                                                  "h": "67500.00", "l": "66500.00", "v": "18234.77000000",
                                                  "q": "1221763458.12", "O": 1765563600000, "C": 1765650000000,
                                                  "F": 5100000000, "L": 5123456789, "n": 23456789}}),
    ],
    "polymarket_book": [
        _b({"event_type": "book", "asset_id": "bench-asset", "market": "0xabc", "timestamp": "1765650000123",
            "hash": "0x1234", "bids": [{"price": f"{0.30 + i * 0.01:.2f}", "size": f"{100 + i}.5"} for i in range(20)],
            "asks": [{"price": f"{0.70 - i * 0.01:.2f}", "size": f"{80 + i}.25"} for i in range(20)]}),
        _b({"market": "0xabc", "timestamp": "1765650000200", "event_type": "price_change",
            "price_changes": [{"asset_id": "other", "price": "0.5", "size": "10", "side": "BUY", "hash": "0x1",
                               "best_bid": "0.49", "best_ask": "0.51"},
                              {"asset_id": "bench-asset", "price": "0.5", "size": "10", "side": "SELL",
                               "hash": "0x2", "best_bid": "0.5", "best_ask": "0.52"}]}),
    ],
    "alpaca": [
        _b([{"T": "q", "S": "AAPL", "bx": "V", "bp": 189.5, "bs": 1, "ax": "V", "ap": 189.7, "as": 3,
             "c": ["R"], "z": "C", "t": "2025-12-13T18:00:00.123456789Z"},
            {"T": "t", "S": "AAPL", "i": 52983525029461, "x": "V", "p": 189.6, "s": 100, "c": ["@"], "z": "C",
             "t": "2025-12-13T18:00:00.223456789Z"}]),
    ],
    "coinbase": [
        _b({"channel": "ticker", "client_id": "", "timestamp": "2025-12-13T18:00:00.123456789Z",
            "sequence_num": 42, "events": [{"type": "update", "tickers": [
                {"type": "ticker", "product_id": "BTC-USD", "price": "67123.45", "volume_24_h": "18234.77",
                 "low_24_h": "66500", "high_24_h": "67500", "low_52_w": "15460", "high_52_w": "73835.57",
                 "price_percent_chg_24_h": "0.18", "best_bid": "67123.40", "best_bid_quantity": "0.5",
                 "best_ask": "67123.60", "best_ask_quantity": "0.25"}]}]}),
    ],
}
STREAM_ROUNDS = 20000


def ref_binance(d, snaps):
    data, stream = d["data"], d["stream"].lower()
    if stream.endswith("@trade"):
        snaps["bench"] = (float(data["p"]), float(data["q"]), data["T"] / 1000.0, not data["m"])
    elif stream.endswith("@bookticker"):
        snaps["bench"] = (float(data["b"]), float(data["a"]))
    else:
        snaps["bench"] = float(data["v"])


def ref_polymarket(d, snaps):
    if "price_changes" in d:
        for c in d["price_changes"]:
            if c["asset_id"] == "bench-asset":
                snaps["bench"] = (float(c["best_bid"]), float(c["best_ask"]))
                break
        return
    bids = sorted(((float(x["price"]), float(x["size"])) for x in d["bids"]), key=lambda x: -x[0])
    asks = sorted(((float(x["price"]), float(x["size"])) for x in d["asks"]), key=lambda x: x[0])
    snaps["bench"] = (bids[0][0], asks[0][0])
    snaps["book"] = (bids, asks)


def ref_alpaca(d, snaps):
    for r in d:
        key = "bench:" + r["S"].upper()
        if r["T"] == "q":
            snaps[key] = snaps["bench"] = (float(r["bp"]), float(r["ap"]))
        elif r["T"] == "t":
            snaps[key] = snaps["bench"] = (float(r["p"]), float(r["s"]))


def ref_coinbase(d, snaps):
    for ev in d["events"]:
        for t in ev["tickers"]:
            snaps["bench:" + t["product_id"].upper()] = snaps["bench"] = (
                float(t["price"]), float(t["best_bid"]), float(t["best_ask"]), float(t["volume_24_h"]))


REFS = {"binance_ws": ref_binance, "polymarket_book": ref_polymarket, "alpaca": ref_alpaca, "coinbase": ref_coinbase}


def stream_reference(kind, messages, rounds):
    snaps, ref = {}, REFS[kind]
    t0 = time.perf_counter()
    for _ in range(rounds):
        for m in messages:
            ref(orjson.loads(m), snaps)
    return time.perf_counter() - t0


def streams():
    print("streaming kinds (message handler: read and store), against orjson + dict stores and orjson.loads alone")
    for kind, messages in STREAMS.items():
        rounds = STREAM_ROUNDS // len(messages)
        n = rounds * len(messages)
        size = sum(map(len, messages)) * rounds / 1e6
        ours = ref = loads = float("inf")
        for _ in range(3):
            secs, updates = testkit.stream_parse_store(kind, messages, rounds)
            assert updates >= n, (kind, updates, n)  # every message was read and stored
            ours = min(ours, secs)
            ref = min(ref, stream_reference(kind, messages, rounds))
            loads = min(loads, loads_only(messages, rounds))
        print(f"{kind:16s} {min(map(len, messages)):4d}-{max(map(len, messages)):4d} B  "
              f"ours {n / ours:11,.0f} msg/s {size / ours:7.1f} MB/s   "
              f"orjson+store {n / ref:11,.0f} msg/s  ratio {ref / ours:.2f}x   "
              f"orjson.loads alone {n / loads:11,.0f} msg/s  ratio {loads / ours:.2f}x")


def main():
    n = len(MESSAGES) * ROUNDS
    size = sum(map(len, MESSAGES)) * ROUNDS / 1e6
    best = {}
    for _ in range(3):
        for label, run in (("ours", lambda: testkit.parse_store(MESSAGES, ROUNDS)),
                           ("json", lambda: reference(json.loads)),
                           ("orjson", lambda: reference(orjson.loads)),
                           ("orjson.loads alone", lambda: loads_only(MESSAGES, ROUNDS))):
            t = run()
            best[label] = min(best.get(label, t), t)
    print(f"messages of {min(map(len, MESSAGES))}-{max(map(len, MESSAGES))} B (trade, ticker, 20-level book)")
    for label, t in best.items():
        print(f"{label:18s} {n / t:12,.0f} msg/s {size / t:8.1f} MB/s")
    print(f"ratio ours/json + store           {best['json'] / best['ours']:.2f}x")
    print(f"ratio ours/orjson + store         {best['orjson'] / best['ours']:.2f}x")
    print(f"ratio ours/orjson.loads alone     {best['orjson.loads alone'] / best['ours']:.2f}x"
          "   (ours parses and stores; the reference only parses)")
    streams()


if __name__ == "__main__":
    main()
