// The scripted feed body used by tests through the network seam: a polling
// feed whose source is a loopback test server. Product code never selects it.
#pragma once

#include "feeds/config.hpp"
#include "feeds/context.hpp"

namespace quorvel::feeds {

// Polls, every `interval_secs` of the configuration (0.05 s when the kind
// has none), the URL of a REST configuration or else
// "https://scripted.feed.test/<kind>/<name>", and stores the reply
// {"price", "bid", "ask", "volume_24h", "timestamp", "source", "bids",
// "asks"} as the feed's snapshot (and order book, for the order-book
// kinds). Missing numbers are 0, a missing timestamp is the wall clock, a
// missing source is "<kind>:<name>". A reply whose price is not a positive
// finite number is refused and counted, like HTTP errors and bad JSON.
net::Co<void> run_scripted_feed(FeedContext ctx, FeedConfig config);

// Reads one reply of the scripted source (also used by the benchmark).
struct ScriptedReading {
    std::optional<FeedSnapshot> snapshot;
    std::optional<OrderbookSnapshot> book;
    std::string error;
};
ScriptedReading parse_scripted_reply(std::string_view body, const std::string& default_source, double now);

}  // namespace quorvel::feeds
