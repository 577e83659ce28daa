// The settings of one feed: one variant per feed kind, built from the
// arguments of `Engine.start_feed`, copied for restarts, printed into the
// "starting feed" debug event and taken apart by the kind's task.
//
// The debug text writes every field in declaration order, except that
// credentials (api keys, secrets, access tokens) and secrets inside URLs
// (passwords, a user name given without a password, path segments that look
// like tokens, and query values under key- or token-like names) are masked
// as "***": the text reaches log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace quorvel::feeds {

struct BinanceWS { std::string symbol; };
struct PolymarketBook { std::string market_slug; };
struct KalshiBook { std::string ticker; };
struct REST { std::string url; double interval_secs = 5.0; };
struct PredictIt { uint64_t market_id = 0; std::optional<uint64_t> contract_id; double interval_secs = 5.0; };
struct Manifold { std::string slug; double interval_secs = 5.0; };
struct ESPN { std::string sport, league; std::optional<std::string> event_id; double interval_secs = 5.0; };
struct NWS {
    std::string mode = "forecast", office;
    uint32_t grid_x = 0, grid_y = 0;
    std::string state, user_agent = "Quorvel-SDK/0.5.0";
    double interval_secs = 5.0;
};
struct RESTJsonPath {
    std::string url;
    std::optional<std::string> price_path, bid_path, ask_path, volume_path;
    double interval_secs = 5.0;
};
struct Chainlink { std::string contract_address, rpc_url; uint8_t decimals = 8; double interval_secs = 5.0; };
struct Mempool { std::string rpc_url; std::vector<std::string> ctf_addresses; double interval_secs = 5.0; };
struct Alpaca { std::vector<std::string> symbols; std::string api_key, api_secret, data_source = "iex"; };
struct Coinbase { std::vector<std::string> product_ids; std::string api_key, api_secret; };
struct Robinhood { std::vector<std::string> symbols; std::string api_key; std::optional<std::string> api_url; double interval_secs = 5.0; };
struct IBKR { std::vector<std::string> conids; std::string access_token, api_url; double interval_secs = 5.0; };
struct Calendar { std::string events_json = "[]", api_url; double interval_secs = 5.0; };
struct Treasury { std::vector<std::string> series_ids; std::string api_key, primary_series = "DGS10"; double interval_secs = 5.0; };

using FeedConfig = std::variant<BinanceWS, PolymarketBook, KalshiBook, REST, PredictIt, Manifold, ESPN, NWS,
                                RESTJsonPath, Chainlink, Mempool, Alpaca, Coinbase, Robinhood, IBKR, Calendar,
                                Treasury>;

inline constexpr size_t kFeedKinds = std::variant_size_v<FeedConfig>;

// The `feed_type` text of each variant, in variant order.
std::string_view kind_text(size_t index);
// The variant's bare name ("PredictIt").
std::string_view variant_name(size_t index);

// Builds the configuration from `start_feed`'s arguments; refusals are
// ValueErrors with the texts users see ("unknown feed type: x", "nws feed
// requires config_json parameter", ...), and so are the instruments a
// streaming kind refuses ("binance_ws feed: invalid symbol ...: must be ...").
Result<FeedConfig, PlainError> build_feed_config(std::string_view feed_type, const std::string& symbol,
                                                 const std::string& url, double interval,
                                                 const std::string& config_json);

// "PredictIt { market_id: 7, contract_id: None, interval_secs: 60.0 }", secrets masked.
std::string debug_text(const FeedConfig& c);

// The URL the manager guards before starting the feed, if the kind takes one.
std::optional<std::string> guarded_url(const FeedConfig& c);

// A URL with its password (or its user name when that is the only
// credential), token-like path segments and secret-looking query values
// replaced by "***".
std::string mask_url(std::string_view url);
// The texts mask_url hides in `url` (as written in it): what a peer that
// quotes the URL back must not get into a log line or `last_error`.
std::vector<std::string> url_secrets(std::string_view url);

// `interval_secs` of the kinds that have one.
std::optional<double> interval_of(const FeedConfig& c);

}  // namespace quorvel::feeds
