// Cross-venue book aggregation and smart routing (see liquidity_agg.hpp).
#include "quant/execution/liquidity_agg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/polled_sort.hpp"

namespace quorvel::quant {

// Venue comes last to match the Python constructor order (price, size, venue), while the struct
// stores venue first. The string taken by value is moved into the level.
AggregatedLevel AggregatedLevel::create(double price, double size, std::string venue) {
    return AggregatedLevel{std::move(venue), price, size};
}

std::string AggregatedLevel::repr() const {
    return "AggregatedLevel(price=" + fmt_fixed(price, 4) + ", size=" + fmt_fixed(size, 2) + ", venue='" + venue +
           "')";
}

double AggregatedBook::spread() const {
    // An empty side leaves its best price at 0.0, so the spread is not 0 when only one side is
    // empty. For example, a bid of 0.45 with no asks gives -0.45. Only a non-finite difference
    // becomes 0.0.
    const double s = best_ask - best_bid;
    return std::isfinite(s) ? s : 0.0;
}

std::string AggregatedBook::repr() const {
    return "AggregatedBook(bid=" + fmt_fixed(best_bid, 4) + ", ask=" + fmt_fixed(best_ask, 4) +
           ", mid=" + fmt_fixed(mid_price, 4) + ", bid_depth=" + fmt_fixed(total_bid_size, 2) +
           ", ask_depth=" + fmt_fixed(total_ask_size, 2) + ")";
}

std::string SmartRouteDecision::repr() const {
    return "SmartRouteDecision(venue='" + venue + "', price=" + fmt_fixed(price, 4) +
           ", cost=" + fmt_fixed(expected_cost, 4) + ")";
}

std::string VenueMapping::repr() const {
    // Shows only how many venue pairs there are, not their contents.
    return "VenueMapping(id='" + canonical_id + "', venues=" + std::to_string(venue_market_ids.size()) + ")";
}

namespace {
// Quotes or levels handled between interrupt polls.
constexpr unsigned long kLevelsPerPoll = 1 << 16;

// The valid quotes of one side as levels, best price first; equal prices
// keep their input order. Only (price, input index) keys are sorted, then
// each level is built once in its final place. Every stage answers Ctrl-C.
template <class Quotes>
std::vector<AggregatedLevel> ranked_levels(Quotes&& quotes, bool descending) {
    // Only these small keys are sorted, not whole levels, so no venue string moves during the
    // sort. `index` points back into `quotes` and also breaks ties between equal prices.
    struct Key {
        double price;
        size_t index;
    };
    std::vector<Key> keys;
    // Reserves room for every quote. Invalid quotes are skipped, so the vector may end up shorter.
    keys.reserve(quotes.size());
    InterruptPoller poll(kLevelsPerPoll);
    for (size_t i = 0; i < quotes.size(); ++i) {
        poll.tick();
        const VenueQuote& q = quotes[i];
        // A quote is kept only if its price and size are both finite and strictly positive. For
        // example, (v, 0.5, 0) and (v, NaN, 10) are dropped.
        if (std::isfinite(q.price) && q.price > 0.0 && std::isfinite(q.size) && q.size > 0.0)
            keys.push_back(Key{q.price, i});
    }
    // Prices are finite here and indices unique, so these are strict total
    // orders and the result equals a stable sort by price.
    if (descending)
        polled_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
            // Bids sort highest first. At equal price the lower input index comes first, so 0.50
            // at index 2 and 0.50 at index 0 come out as index 0, then index 2.
            return a.price > b.price || (a.price == b.price && a.index < b.index);
        });
    else
        polled_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
            // Asks sort lowest first, with the same index tie-break.
            return a.price < b.price || (a.price == b.price && a.index < b.index);
        });
    std::vector<AggregatedLevel> out;
    out.reserve(keys.size());
    for (const Key& k : keys) {
        poll.tick();
        // `auto&` keeps the constness of `quotes`. Through the const overload the venue is copied.
        // Through the rvalue overload it is moved out, and each index is visited once, so each
        // name moves only once.
        auto& q = quotes[k.index];
        if constexpr (std::is_const_v<std::remove_reference_t<decltype(q)>>)
            out.push_back(AggregatedLevel{q.venue, q.price, q.size});
        else
            out.push_back(AggregatedLevel{std::move(q.venue), q.price, q.size});
    }
    return out;
}

double total_size(const std::vector<AggregatedLevel>& levels) {
    // Starts at -0.0, so an empty side totals -0.0, the same as the header default. Adding any
    // positive size gives an ordinary positive sum.
    double t = -0.0;
    InterruptPoller poll(kLevelsPerPoll);
    for (const AggregatedLevel& l : levels) {
        poll.tick();
        t += l.size;
    }
    return t;
}

// Which side of the book an order of `side` takes: the asks for "buy", the
// bids for "sell"; null for any other text.
const std::vector<AggregatedLevel>* levels_for(const AggregatedBook& book, std::string_view side) {
    // Matching is exact and case-sensitive, so "Buy" or " buy" returns null.
    if (side == "buy") return &book.asks;
    if (side == "sell") return &book.bids;
    return nullptr;
}

PlainError bad_side() { return PlainError::value("side must be 'buy' or 'sell'"); }
}  // namespace

namespace {
AggregatedBook finish_book(std::vector<AggregatedLevel> bids, std::vector<AggregatedLevel> asks) {
    AggregatedBook b;
    b.bids = std::move(bids);
    b.asks = std::move(asks);
    // ranked_levels keeps only positive prices, so a best price of 0.0 always means that side is
    // empty.
    b.best_bid = b.bids.empty() ? 0.0 : b.bids.front().price;
    b.best_ask = b.asks.empty() ? 0.0 : b.asks.front().price;
    // The mid is set only when both sides have a level; otherwise it keeps its default of 0.0.
    if (b.best_bid > 0.0 && b.best_ask > 0.0) {
        const double mid = (b.best_bid + b.best_ask) * 0.5;
        // Two finite prices can still overflow when added if both are near the double maximum. The
        // mid then becomes 0.0 rather than infinity.
        b.mid_price = std::isfinite(mid) ? mid : 0.0;
    }
    b.total_bid_size = total_size(b.bids);
    b.total_ask_size = total_size(b.asks);
    return b;
}
}  // namespace

AggregatedBook build_aggregated_book(const std::vector<VenueQuote>& bids, const std::vector<VenueQuote>& asks) {
    // Bids are ranked descending and asks ascending. The two calls share no data, so the
    // unspecified order of argument evaluation does not matter.
    return finish_book(ranked_levels(bids, true), ranked_levels(asks, false));
}

AggregatedBook build_aggregated_book(std::vector<VenueQuote>&& bids, std::vector<VenueQuote>&& asks) {
    // `bids` and `asks` are named, so they are lvalues here. ranked_levels binds them as non-const
    // references and moves the venue names out of the caller's vectors.
    return finish_book(ranked_levels(bids, true), ranked_levels(asks, false));
}

double merged_mid_price(const std::vector<VenueQuote>& bids, const std::vector<VenueQuote>& asks) {
    // Builds the whole book, with its sorting and level copies, to read one value. The result is
    // 0.0 unless both sides have a valid quote.
    return build_aggregated_book(bids, asks).mid_price;
}

CallResult<std::pair<std::string, double>> best_venue(const AggregatedBook& book, std::string_view side) {
    const std::vector<AggregatedLevel>* levels = levels_for(book, side);
    if (!levels) return bad_side();
    // An empty side is a normal result, ("", 0.0), not an error.
    if (levels->empty()) return std::pair<std::string, double>{"", 0.0};
    return std::pair<std::string, double>{levels->front().venue, levels->front().price};
}

CallResult<SmartRouteDecision> smart_route(const AggregatedBook& book, std::string_view side, double size) {
    const std::vector<AggregatedLevel>* levels = levels_for(book, side);
    if (!levels) return bad_side();
    // The side is checked first, so a bad side combined with a NaN size reports the side error.
    if (std::isnan(size) || std::isinf(size)) return PlainError::value("size must be finite");
    SmartRouteDecision d;
    // A zero or negative size returns a decision with every field at its default, not an error.
    if (size <= 0.0) return d;
    double remaining = size, cost = 0.0;
    InterruptPoller poll(kLevelsPerPoll);
    for (const AggregatedLevel& l : *levels) {
        if (!(remaining > 0.0)) break;
        poll.tick();
        // Buying 150 against asks of 100 at 0.40 on A and 200 at 0.42 on B takes 100 from A, then
        // 50 from B. The cost is 40 + 21 = 61.
        const double take = std::min(l.size, remaining);
        d.fills_across_venues.emplace_back(l.venue, l.price, take);
        cost += take * l.price;
        remaining -= take;
    }
    // A book too thin for the order fills only what is shown. For example, 300 requested against
    // 250 available gives filled = 250.
    const double filled = size - remaining;
    if (filled > 0.0) {
        // Volume-weighted average price: in the example above, 61 / 150 is about 0.4067.
        const double p = cost / filled;
        d.price = std::isfinite(p) ? p : 0.0;
    }
    // The reported venue is the one with the first, best-priced fill, even when later fills carry
    // more volume.
    if (!d.fills_across_venues.empty()) d.venue = std::get<0>(d.fills_across_venues.front());
    d.expected_cost = std::isfinite(cost) ? cost : 0.0;
    // `size` holds the amount filled, not the amount requested, so callers compare it with their
    // order to see any shortfall.
    d.size = filled;
    return d;
}

}  // namespace quorvel::quant
