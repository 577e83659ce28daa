// Statistics of an order-book snapshot; see orderbook.hpp.
#include "core/orderbook.hpp"

#include <algorithm>

#include "core/format.hpp"

namespace quorvel {

namespace {

// Clamps the requested depth to the side's length before narrowing to size_t, so UINT64_MAX reads
// the whole side. A depth of 0 selects nothing, and the sums then stay -0.0.
std::size_t top(const std::vector<BookLevel>& side, uint64_t levels) {
    return static_cast<std::size_t>(std::min<uint64_t>(levels, side.size()));
}

// Sizes are added as stored, so negative or NaN sizes pass straight into every depth and imbalance
// figure.
double size_sum(const std::vector<BookLevel>& side, std::size_t n) {
    double sum = -0.0;
    for (std::size_t i = 0; i < n; ++i) sum += side[i].second;
    return sum;
}

}  // namespace

OrderbookSnapshot OrderbookSnapshot::create(double timestamp, std::string source) {
    OrderbookSnapshot s;
    s.timestamp = timestamp;
    s.source = std::move(source);
    return s;
}

std::optional<BookLevel> OrderbookSnapshot::best_bid() const {
    if (bid_levels.empty()) return std::nullopt;
    return bid_levels.front();
}

std::optional<BookLevel> OrderbookSnapshot::best_ask() const {
    if (ask_levels.empty()) return std::nullopt;
    return ask_levels.front();
}

// Only the two front levels are read, so correctness rests on the producers' ordering. A crossed
// book, bid 0.52 and ask 0.50, gives -0.02.
double OrderbookSnapshot::spread() const {
    if (bid_levels.empty() || ask_levels.empty()) return 0.0;
    return ask_levels.front().first - bid_levels.front().first;
}

// With bid 0.50 and ask 0.52 the mid is 0.51.
double OrderbookSnapshot::mid() const {
    if (bid_levels.empty() || ask_levels.empty()) return 0.0;
    return (bid_levels.front().first + ask_levels.front().first) * 0.5;
}

// Example: bids (0.50,10) and (0.49,30) give (5+14.7)/40 = 0.4925, and ask (0.52,20) gives 0.52,
// so the result is 0.50625.
double OrderbookSnapshot::vwap_mid(uint64_t levels) const {
    double bid_notional = -0.0, bid_size = -0.0;
    for (std::size_t i = 0, n = top(bid_levels, levels); i < n; ++i) {
        bid_notional += bid_levels[i].first * bid_levels[i].second;
        bid_size += bid_levels[i].second;
    }
    double ask_notional = -0.0, ask_size = -0.0;
    for (std::size_t i = 0, n = top(ask_levels, levels); i < n; ++i) {
        ask_notional += ask_levels[i].first * ask_levels[i].second;
        ask_size += ask_levels[i].second;
    }
    // A NaN total is "not above zero" here: the comparisons are false.
    const bool has_bid = bid_size > 0.0;
    const bool has_ask = ask_size > 0.0;
    // A side whose sizes total zero or less is treated as missing, even when it has levels.
    if (has_bid && has_ask) return ((bid_notional / bid_size) + (ask_notional / ask_size)) * 0.5;
    if (has_bid) return bid_notional / bid_size;
    if (has_ask) return ask_notional / ask_size;
    return 0.0;
}

double OrderbookSnapshot::imbalance(uint64_t levels) const {
    const double bid_sum = size_sum(bid_levels, top(bid_levels, levels));
    const double ask_sum = size_sum(ask_levels, top(ask_levels, levels));
    const double total = ask_sum + bid_sum;
    // Two empty sides give -0.0 + -0.0, which is not above zero, so the result is 0.5. Bid 30
    // against ask 10 gives 0.75.
    if (total <= 0.0) return 0.5;
    return bid_sum / total;  // NaN when the total is NaN
}

double OrderbookSnapshot::bid_depth(std::optional<uint64_t> levels) const {
    return size_sum(bid_levels, levels ? top(bid_levels, *levels) : bid_levels.size());
}

double OrderbookSnapshot::ask_depth(std::optional<uint64_t> levels) const {
    return size_sum(ask_levels, levels ? top(ask_levels, *levels) : ask_levels.size());
}

// Distances are measured from the raw mid of the front levels. This function returns zeros where
// mid() would also give 0.0, and also for a mid at or below zero.
std::pair<double, double> OrderbookSnapshot::depth_within(double price_range) const {
    if (bid_levels.empty() || ask_levels.empty()) return {0.0, 0.0};
    const double m = (bid_levels.front().first + ask_levels.front().first) * 0.5;
    if (m <= 0.0) return {0.0, 0.0};  // a NaN mid goes on and fails every test below
    double bid_sum = -0.0;
    for (const auto& [price, size] : bid_levels) {
        // The negated test stops at a level outside the range and also at a NaN range. Example:
        // with mid 0.51 and range 0.02, a bid at 0.50 is counted and a later bid at 0.48 ends the
        // scan.
        if (!(price_range >= m - price)) break;
        bid_sum += size;
    }
    double ask_sum = -0.0;
    for (const auto& [price, size] : ask_levels) {
        if (!(price_range >= price - m)) break;
        ask_sum += size;
    }
    return {bid_sum, ask_sum};
}

// Built from spread() and mid(), so a book missing either side shows 0.0000 for both.
std::string OrderbookSnapshot::repr() const {
    std::string s = "OrderbookSnapshot(bids=";
    s += std::to_string(bid_levels.size());
    s += " asks=";
    s += std::to_string(ask_levels.size());
    s += " spread=";
    append_fixed(s, spread(), 4);
    s += " mid=";
    append_fixed(s, mid(), 4);
    s += ')';
    return s;
}

}  // namespace quorvel
