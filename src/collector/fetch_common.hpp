// What the public market-data bodies share, kept out of widely included
// headers because it pulls in Boost.JSON: the HTTP client of a body, the GET
// step with its error texts, the number-or-numeric-text rule, and the compact
// JSON writer whose number form every stored or returned JSON text uses.
//
// Error texts are whole and final: a body returns either its value or one
// text, which the blocking Python functions raise unchanged and the collector
// records.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "collector/data_fetcher.hpp"
#include "feeds/poll_parsers.hpp"
#include "net/http.hpp"

namespace quorvel::collector {

namespace json = boost::json;

inline constexpr const char* kPolymarketClobUrl = "https://clob.polymarket.com";
inline constexpr const char* kPolymarketGammaUrl = "https://gamma-api.polymarket.com";
inline constexpr const char* kKalshiUrl = "https://api.elections.kalshi.com";

// The client of one body run: a total time-out of 30 seconds per request
// (scaled by the test seam), no connect time-out of its own, bodies read
// with a hard cap.
net::HttpClient build_http_client();

// GET `url` with "Accept: application/json" and parse the answer. Errors:
// "request failed: {}", "HTTP {status} for {subject}" ("HTTP {status}" when
// `subject` is empty), "JSON parse failed: {}".
net::Co<Fetch<json::value>> get_json(net::HttpClient& client, std::string url, const char* subject);

// A JSON number, or a JSON string holding one; else nothing.
using feeds::number_or_text;
// The value of key `k` of `v` when `v` is an object, else null.
const json::value* key_of(const json::value& v, std::string_view k);
// The text of key `k` when it is a JSON string, else "".
std::string text_of(const json::value& v, std::string_view k);

// Compact JSON: no blanks, keys in stored order, numbers as parsed (integers
// as integers), floats in their shortest round-trip form with ".0" kept on
// whole values, NaN and infinities as null.
void append_json(std::string& out, const json::value& v);
std::string to_json_text(const json::value& v);
void append_json_number(std::string& out, double x);
void append_json_string(std::string& out, std::string_view s);

}  // namespace quorvel::collector
