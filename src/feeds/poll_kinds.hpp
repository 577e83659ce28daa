// The task bodies of the HTTP polling feed kinds, and what they share: the
// fixed service addresses, one request helper, and the start checks of the
// broker feeds that send a bearer token.
#pragma once

#include <optional>
#include <string>

#include "core/text.hpp"
#include "feeds/config.hpp"
#include "feeds/context.hpp"
#include "feeds/poll.hpp"
#include "net/http.hpp"

namespace quorvel::feeds {

// Fixed service addresses (scheme, host and the fixed part of the path).
namespace hosts {
inline constexpr const char* manifold = "https://api.manifold.markets/v0/slug/";
inline constexpr const char* robinhood = "https://trading.robinhood.com/api/v1";
inline constexpr const char* kalshi = "https://api.elections.kalshi.com/trade-api/v2";
inline constexpr const char* fred = "https://api.stlouisfed.org/fred/series/observations";
inline constexpr const char* espn = "https://site.api.espn.com/apis/site/v2/sports";
inline constexpr const char* predictit = "https://www.predictit.org/api/marketdata/markets/";
inline constexpr const char* nws = "https://api.weather.gov";
}  // namespace hosts

// The outcome of one request: a response, or the client's error text, or a
// stop (nothing to log or count: a polling step returns at once with
// `poll_failed("", false)`).
struct Fetched {
    std::optional<net::HttpResponse> response;
    std::string error;
    bool stopped = false;
};
// Sends `req`. Nothing is sent once the task is stopped (its stop token,
// net::current_interrupt, or `token`): a stopped task opens no connection
// and builds no TLS context. With `token` the request is raced against its
// signals; without, a request under way when the feed's own stop fires is
// finished (the stop ends the task at its next wait), while the shutdown
// signal (stop_feeds, the release) cancels it.
net::Co<Fetched> fetch(net::HttpClient& client, net::HttpRequest req, const net::StopToken* token);

// Sends `req` (not raced) and wants a 2xx reply: its body, or a stop's
// silent skip, or the counted failure after the warning "<kind> request
// failed" (fields feed, error) or "<kind> HTTP error" (fields feed, status).
struct Checked {
    std::optional<std::string> body;
    std::optional<PollResult> failure;
};
net::Co<Checked> fetch_checked(net::HttpClient& client, net::HttpRequest req, const std::string& feed,
                               const char* target, std::string kind);

// An HTTP client with the given request and connect time-outs (scaled by
// the seam's feed time scale).
net::HttpClient feed_client(double request_timeout, double connect_timeout = 5.0);

// The check of a caller-given base URL that a bearer token is sent to: the
// URL guard, then the https scheme. The refusal's text, or nullopt.
std::optional<std::string> credential_url_refusal(const std::string& url);

// `text` with the key replaced by "[REDACTED]" as written raw, form-encoded
// and percent-encoded.
std::string redact_key(std::string text, const std::string& key);

// Poll outcomes of a step that logs its own failures: a failure (counted
// unless `counted` is false; an empty text with `counted` false is a
// silent skip) and a stored reading.
PollResult poll_failed(std::string text, bool counted = true);
PollResult poll_stored(FeedSnapshot s);

net::Co<void> run_rest_feed(FeedContext ctx, REST cfg);
net::Co<void> run_manifold_feed(FeedContext ctx, Manifold cfg);
net::Co<void> run_robinhood_feed(FeedContext ctx, Robinhood cfg);
net::Co<void> run_kalshi_book_feed(FeedContext ctx, KalshiBook cfg);
net::Co<void> run_ibkr_feed(FeedContext ctx, IBKR cfg);
net::Co<void> run_predictit_feed(FeedContext ctx, PredictIt cfg);
net::Co<void> run_calendar_feed(FeedContext ctx, Calendar cfg);
net::Co<void> run_treasury_feed(FeedContext ctx, Treasury cfg);
net::Co<void> run_espn_feed(FeedContext ctx, ESPN cfg);
net::Co<void> run_nws_feed(FeedContext ctx, NWS cfg);
net::Co<void> run_rest_json_path_feed(FeedContext ctx, RESTJsonPath cfg);
net::Co<void> run_mempool_feed(FeedContext ctx, Mempool cfg);
net::Co<void> run_chainlink_feed(FeedContext ctx, Chainlink cfg);

}  // namespace quorvel::feeds
