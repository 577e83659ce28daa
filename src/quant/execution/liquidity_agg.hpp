// Cross-venue book aggregation and smart routing: the quotes several venues
// show for one instrument are merged into one ranked book (valid quotes
// only, best price first, equal prices in input order, never merged), the
// best venue for a side is named, and an order is planned over the venues
// by walking the book. Pure computation over the caller's data: no venue
// is contacted.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace quorvel::quant {

// One venue's quote as given by the caller: (venue, price, size).
struct VenueQuote {
    std::string venue;
    double price = 0.0;
    double size = 0.0;
};

struct AggregatedLevel {
    std::string venue;
    double price = 0.0;
    double size = 0.0;

    static AggregatedLevel create(double price, double size, std::string venue);
    std::string repr() const;
};

struct AggregatedBook {
    std::vector<AggregatedLevel> bids;  // highest price first
    std::vector<AggregatedLevel> asks;  // lowest price first
    double best_bid = 0.0;
    double best_ask = 0.0;
    double mid_price = 0.0;
    double total_bid_size = -0.0;
    double total_ask_size = -0.0;

    double spread() const;
    std::string repr() const;
};

struct SmartRouteDecision {
    std::string venue;
    std::vector<std::tuple<std::string, double, double>> fills_across_venues;
    double price = 0.0;
    double size = 0.0;
    double expected_cost = 0.0;

    std::string repr() const;
};

struct VenueMapping {
    std::string canonical_id;
    std::vector<std::pair<std::string, std::string>> venue_market_ids;

    std::string repr() const;
};

AggregatedBook build_aggregated_book(const std::vector<VenueQuote>& bids, const std::vector<VenueQuote>& asks);
// The same, taking the venue names over from the quotes.
AggregatedBook build_aggregated_book(std::vector<VenueQuote>&& bids, std::vector<VenueQuote>&& asks);
double merged_mid_price(const std::vector<VenueQuote>& bids, const std::vector<VenueQuote>& asks);

// `side` is "buy" (walks the asks) or "sell" (walks the bids); any other
// text is refused, so a misspelt side never routes to the opposite side.
CallResult<std::pair<std::string, double>> best_venue(const AggregatedBook& book, std::string_view side);
CallResult<SmartRouteDecision> smart_route(const AggregatedBook& book, std::string_view side, double size);

}  // namespace quorvel::quant
