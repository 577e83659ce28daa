// The polymarket_book feed: the order book of one outcome token over the
// market-data channel. The asset id (the feed's symbol) must be 1 to 128
// ASCII letters, digits, "_", "-", ".", ":" or "x"-prefixed hex; another one
// ends the task at its start with a warning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "feeds/context.hpp"

namespace quorvel::feeds {

// One side of a book from a JSON object's "bids" or "asks": levels with a
// positive price (a non-finite size reads as 0), best first.
// A level priced +inf is left out too and reported through `non_finite`
// when given (the caller skips such an update as a whole).
std::vector<BookLevel> parse_book_side(const boost::json::value& v, std::string_view side,
                                       bool* non_finite = nullptr);

// Folds one text frame into the feed's snapshot, metrics and order book.
void polymarket_handle_text(FeedContext& ctx, const std::string& asset, const std::string& source,
                            std::string_view text, double now);

// The subscription: {"assets_ids":[asset],"type":"market"}.
std::string polymarket_subscription(const std::string& asset);

net::Co<void> run_polymarket_book_feed(FeedContext ctx, std::string market_slug);

}  // namespace quorvel::feeds
