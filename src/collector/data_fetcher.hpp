// Public market data of Polymarket and Kalshi, read without credentials:
// order books, price histories, recent trades and market metadata.
//
// Each read is an asynchronous body that returns its value or one error
// text. The blocking Python functions run a body on a one-worker runtime of
// their own for the length of the call; the collector awaits the same
// bodies on its runtime and records their error texts instead. Bodies keep
// no state, build their own HTTP client, and check every identifier that
// goes into a request path or query before anything is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/orderbook.hpp"
#include "net/task.hpp"

namespace quorvel::collector {

// The one error of a body: its whole text.
struct FetchError {
    explicit FetchError(std::string t) : text(std::move(t)) {}
    std::string text;
};

template <class T>
using Fetch = Result<T, FetchError>;

struct HistoricalTrade {
    double timestamp = 0.0;
    double price = 0.0;
    double size = 0.0;
    std::string side;
    std::string market_id;
    // The venue's own trade id when the answer carries one ("" otherwise);
    // not shown to Python, used by the collector to tell trades apart.
    std::string trade_id;

    // "HistoricalTrade(ts=1700000000, price=0.5000, size=12.3, side='sell')"
    std::string repr() const;
};

struct OHLCBar {
    double timestamp = 0.0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;

    std::string repr() const;
};

// Nothing when `value` is a valid identifier (non-empty; ASCII letters,
// digits, "-", "_" and "."; not "." or ".."), else the error text naming
// `name`.
std::optional<std::string> validate_id(std::string_view value, std::string_view name);

// Kalshi: bids are the YES bids, best (highest) first; asks are the YES asks
// implied by the NO bids (1 - NO price), best (lowest) first. A NO bid at 1
// or more implies no ask and gives no level; levels without a positive
// finite price are passed over (feeds::kalshi_yes_book).
net::Co<Fetch<OrderbookSnapshot>> fetch_kalshi_book_async(std::string ticker);
// The market's JSON (the "market" member when present) as compact text.
net::Co<Fetch<std::string>> fetch_kalshi_market_async(std::string ticker);

// Polymarket order-book service. The book's sides are sorted best first
// (the venue lists them worst first).
net::Co<Fetch<OrderbookSnapshot>> fetch_polymarket_book_async(std::string token_id);
net::Co<Fetch<std::vector<OHLCBar>>> fetch_polymarket_prices_async(std::string token_id, double start_ts,
                                                                   double end_ts, uint64_t fidelity);
net::Co<Fetch<std::vector<HistoricalTrade>>> fetch_polymarket_trades_async(std::string token_id, uint32_t limit);
// Polymarket metadata service: the first market of the answer (or the whole
// answer when it is not a non-empty array) as compact JSON text.
net::Co<Fetch<std::string>> fetch_polymarket_metadata_async(std::string condition_id);

// Orders a book's levels best first (bids by falling, asks by rising price;
// equal prices keep their order, NaN prices go last).
void sort_book(OrderbookSnapshot& book);

// "{:.0}_{:.4}_{:.1}" of timestamp, price and size (round half to even).
std::string make_trade_id(const HistoricalTrade& t);

// A float's whole seconds, saturating: fraction truncated, negative or NaN
// to 0, 2^64 and above to the largest value.
uint64_t saturating_secs(double x);

}  // namespace quorvel::collector
