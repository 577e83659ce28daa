// Everything Python sees of the data-fetch module: the trade and bar records
// and the five blocking fetch functions, in registration order. Each function
// runs its body on a runtime of its own for the call (the interpreter lock
// stays held; Ctrl-C is polled while it waits).
#include "collector/data_fetcher_py.hpp"

#include "core/types_py.hpp"
#include "python/steps.hpp"

namespace quorvel::py {

namespace {
using namespace quorvel::collector;

// Each wrapper moves its argument into the matching body and hands it to run_blocking, which runs
// it on a one-worker runtime made for this call alone and waits in 50 ms steps with the
// interpreter lock let go. A body's error text comes back as RuntimeError unchanged; a runtime
// that cannot be created gives "failed to create runtime: " and its reason instead.
CallResult<OrderbookSnapshot> fetch_kalshi_book(std::string ticker) {
    return run_blocking(fetch_kalshi_book_async(std::move(ticker)));
}
CallResult<std::string> fetch_kalshi_market(std::string ticker) {
    return run_blocking(fetch_kalshi_market_async(std::move(ticker)));
}
CallResult<OrderbookSnapshot> fetch_polymarket_book(std::string token_id) {
    return run_blocking(fetch_polymarket_book_async(std::move(token_id)));
}
// start_ts and end_ts reach the body as given. The fidelity default of 60 is set where the
// function is registered, not here.
CallResult<std::vector<OHLCBar>> fetch_polymarket_prices(std::string token_id, double start_ts, double end_ts,
                                                         uint64_t fidelity) {
    return run_blocking(fetch_polymarket_prices_async(std::move(token_id), start_ts, end_ts, fidelity));
}
// The limit default of 1000 comes from the registration below; the body receives whatever Python
// passes.
CallResult<std::vector<HistoricalTrade>> fetch_polymarket_trades(std::string token_id, uint32_t limit) {
    return run_blocking(fetch_polymarket_trades_async(std::move(token_id), limit));
}
}  // namespace

// The two record classes are registered before the functions that return them. The functions
// follow in the order given, which sets their order in the module.
void register_data_fetcher(Module& m) {
    using T = HistoricalTrade;
    // Every field is read-only. trade_id is not exposed, so Python sees five of the record's six
    // fields; the collector alone uses it to tell trades apart.
    Class<T>("HistoricalTrade", "A historical trade record.")
        .ro<&T::timestamp>("timestamp")
        .ro<&T::price>("price")
        .ro<&T::size>("size")
        .ro<&T::side>("side")
        .ro<&T::market_id>("market_id")
        .repr<&T::repr>()
        .add_to(m);
    using B = OHLCBar;
    Class<B>("OHLCBar", "An OHLC bar.")
        .ro<&B::timestamp>("timestamp")
        .ro<&B::open>("open")
        .ro<&B::high>("high")
        .ro<&B::low>("low")
        .ro<&B::close>("close")
        .ro<&B::volume>("volume")
        .repr<&B::repr>()
        .add_to(m);

    // arg("fidelity") = uint64_t{60} is the Python-side default. The body checks token_id before
    // any request is sent, so a bad id fails without network traffic.
    m.def<&fetch_polymarket_prices>(
        "fetch_polymarket_prices", {"token_id", "start_ts", "end_ts", arg("fidelity") = uint64_t{60}},
        "Fetch Polymarket OHLC price history.\n\nGET https://clob.polymarket.com/prices-history?market={token_id}"
        "&startTs={start}&endTs={end}&fidelity={fidelity}");
    m.def<&fetch_polymarket_trades>("fetch_polymarket_trades", {"token_id", arg("limit") = uint32_t{1000}},
                                    "Fetch Polymarket trade history.\n\n"
                                    "GET https://clob.polymarket.com/trades?asset_id={token_id}");
    m.def<&fetch_kalshi_book>("fetch_kalshi_book", {"ticker"},
                              "Fetch a single Kalshi orderbook snapshot.\n\n"
                              "GET https://api.elections.kalshi.com/trade-api/v2/markets/{ticker}/orderbook");
    m.def<&fetch_polymarket_book>("fetch_polymarket_book", {"token_id"},
                                  "Fetch Polymarket orderbook snapshot.\n\n"
                                  "GET https://clob.polymarket.com/book?token_id={token_id}");
    // The result is compact JSON text (the "market" member when present), so Python parses it
    // itself rather than getting a dict.
    m.def<&fetch_kalshi_market>("fetch_kalshi_market", {"ticker"},
                                "Fetch a single Kalshi market metadata.\n\n"
                                "GET https://api.elections.kalshi.com/trade-api/v2/markets/{ticker}\n\n"
                                "Returns raw JSON as a string (parse with json.loads in Python).");
}

}  // namespace quorvel::py
