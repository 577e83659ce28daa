// Readers shared by the HTTP polling feeds: strict decimal texts, JSON
// documents with the position of a fault, and the pure parsers of each
// kind's reply (order-book sides, broker snapshot fields, calendar
// documents, dotted JSON paths, scoreboard statuses, weather texts,
// exchange calls in pending transactions, oracle round data). None of them
// fails: bad input gives empty lists, zeros or an error text.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/orderbook.hpp"

namespace quorvel::feeds {

namespace json = boost::json;

// A JSON number as f64 (integers converted); nullopt for any other value.
std::optional<double> json_number(const json::value* v);
// A JSON number, or a JSON string holding one (read_number_text,
// core/json_read.hpp); nullopt for any other value.
std::optional<double> number_or_text(const json::value* v);
// A member of an object, or null when `v` is no object or lacks it.
const json::value* member(const json::value& v, std::string_view key);

// Parses one JSON document (white space may follow it). The error text is
// the parser's message with " at line L column C" of the fault.
std::variant<json::value, std::string> parse_json_doc(std::string_view text);

// One side ("yes" or "no") of a prediction-market book in cents: the levels
// (price in dollars, quantity) with a positive finite price, highest first;
// a level counts only when its first two items are both JSON numbers.
// Each level passed over for a non-finite price or quantity is a WARN of
// the Kalshi book feed (`warn_kalshi_non_finite`).
std::vector<BookLevel> parse_price_levels(const json::value& book, std::string_view key);
void warn_kalshi_non_finite(size_t count);

// A Kalshi order book ({"yes": [...], "no": [...]}, levels [cents,
// quantity]) as YES levels in dollars, read by `parse_price_levels`: bids
// are the YES bids, highest first; asks are the YES offers that the NO bids
// imply (a NO bid at p cents is a YES offer at 100 - p cents), lowest first.
// A NO bid at 100 cents or more implies no offer and gives no level. The
// order-book feed, the fetch function and the collector all read books
// through it. It logs nothing: `non_finite` counts the levels passed over
// for a non-finite price or quantity, for the caller to report.
struct KalshiYesBook {
    std::vector<BookLevel> bids, asks;
    size_t non_finite = 0;
};
KalshiYesBook kalshi_yes_book(const json::value& book);

// A price field of a broker snapshot entry ("31", "84", "86"): a number, or
// a text after its leading runs of C, H, c, h; 0.0 when absent, unreadable
// or not finite.
double ibkr_snapshot_field(const json::value& entry, std::string_view field);

struct CalendarEvent {
    std::string name;
    std::string type;
    double timestamp = 0.0;
};
// A JSON array of {"name", "timestamp", "type"?} objects; unusable elements
// (no name text, no finite timestamp number) are left out, an unreadable
// document gives none.
std::vector<CalendarEvent> parse_calendar_events(std::string_view text);
// fomc 1, cpi 2, nfp/jobs 3, gdp 4, earnings 5, ppi 6, pce 7, else 99.
double calendar_type_code(std::string_view type);

// The value a dotted path selects ("data.quotes.0.bid"; a segment that is a
// whole number indexes an array); without a path the top-level member
// `default_key`; null when nothing is there.
const json::value* json_path_value(const json::value& doc, const std::optional<std::string>& path,
                                   std::string_view default_key);
// The finite number of a selected value (a JSON number or a number text);
// 0.0 for anything else.
double finite_number_of(const json::value* v);
// The finite number a dotted path selects, as the two above; 0.0 when
// nothing is found.
double json_path_number(const json::value& doc, const std::optional<std::string>& path,
                        std::string_view default_key);
// What a path found, for an error text: "nothing", "null", "true", a
// number ("0", "-3"), "the number text 0", "a text that is no number (5
// characters)" (never the text itself: it may be anything the source sent,
// credentials included),
// "an object of 2 keys", "an array of 3 items".
std::string json_found_text(const json::value* v);

// status.type.name of a scoreboard event, lower case, without "status_".
std::string espn_event_status(const json::value& event);

// minor 1, moderate 2, severe 3, extreme 4, else 0 (any case).
uint8_t nws_severity_rank(std::string_view severity);
// The first number of a wind text ("5 to 10 mph" -> 5); 0.0 without one.
double parse_wind_speed(std::string_view text);

struct DecodedCtfCall {
    double size = 0.0;
    bool is_buy = true;
};
// An order call of the exchange contracts (selectors fe729aaf, d798eff6) in a
// transaction's input: size from argument word 6 (1e6 units), side from word 8.
std::optional<DecodedCtfCall> decode_ctf_call(std::string_view input);

struct RoundData {
    double price = 0.0;
    double updated_at = 0.0;
};
// The failure text of a JSON-RPC reply's `error` member: "RPC error: " and
// its message (a node may quote the request URL in it, so every quote of
// one of `secrets` in the message becomes "***"), or "RPC error: unknown
// RPC error".
std::string rpc_error_text(const json::value& error, std::span<const std::string_view> secrets);
// The JSON-RPC reply of latestRoundData(): the answer (signed 256-bit word 1)
// scaled by 10^decimals and updatedAt (word 3); or the error text (an RPC
// error's message masked by `secrets`, see rpc_error_text).
std::variant<RoundData, std::string> decode_latest_round_data(std::string_view body, uint8_t decimals,
                                                              std::span<const std::string_view> secrets = {});

}  // namespace quorvel::feeds
