// Reading venue replies: the JSON lookups and the number rule every network
// venue adapter applies to reply values. Include only from venue .cpp files
// (it brings Boost.JSON's value header).
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/error.hpp"
#include "exchanges/venue_http.hpp"

namespace quorvel::venue {

namespace json = boost::json;

// The member `k` of an object (null for other values or an absent key).
const json::value* key(const json::value& v, std::string_view k);
// The first of the keys present, whatever its value.
const json::value* first_key(const json::value& v, std::initializer_list<std::string_view> ks);
// The number rule: numbers as 64-bit floats, decimal texts parsed (0 when
// they do not parse), anything else or nothing 0.
double num(const json::value* v);
// A time as the number rule reads it (num), in the unit it comes in, with a
// value past a double's range (an infinity) read as no time, 0, as a time
// text that names no instant is: a stored time, and the fill watermark it
// moves, stay finite.
double time_num(const json::value* v);
// The text, or the empty text for anything else.
std::string text(const json::value* v);

// A positions listing is read whole or not at all: an entry skipped would
// be taken for a holding the venue no longer has (sync_positions takes
// away every holding missing from what it read). So the fields an entry is
// known by are read strictly:
//   listed_size: a JSON number, or a text holding one by the number rule
//     (read_number_text), finite; none for anything else (no value, null,
//     a word, "NaN", a value past a double's range), which num would read
//     as 0 (not held) or an infinity.
//   listed_id: a non-empty text; none for anything else.
// An entry failing either is refused with unreadable_position: the error
// "<venue>: position listing not read whole: an entry's <field> cannot be
// read: <the entry as JSON, quoted>".
std::optional<double> listed_size(const json::value* v);
std::optional<std::string> listed_id(const json::value* v);
EngineError unreadable_position(std::string_view venue, std::string_view field, const json::value& entry);
// ASCII case-insensitive equality.
bool ieq(std::string_view a, std::string_view b);
// A state text meaning canceled, in either spelling ("canceled", "cancelled"),
// any case.
bool says_canceled(std::string_view state);
// A state text meaning the order is closed at the venue other than by our
// cancel: filled ("filled", "executed", "matched") or refused or lapsed
// ("rejected", "failed", "expired"); any case. None for other texts.
std::optional<EngineError::Closed> closed_state(std::string_view state);
// A confirmed cancel whose reply names the order's state (the text `state`,
// found under the reply's `field`) must call it canceled: any other state is
// the error "<venue> cancel not confirmed for order <id> (<field>
// "<state>")", which says the order is closed (EngineError::order_closed)
// where the state does (closed_state). A reply naming no state text passes.
Result<void> check_cancel_state(std::string_view venue, const std::string& order_id, std::string_view field,
                                const json::value* state);
// The whole body as JSON, or the parser's description of the failure.
Result<json::value, std::string> parse_json(std::string_view body);
// Compact JSON text.
std::string to_json(const json::value& v);

// How a reply read names itself in its error texts. With `stem` being
// `subject` and `act` joined by a blank (or `subject` alone when `act` is
// empty):
//   transport failure  "<stem> failed: <failure text>"
//   non-2xx reply      "<stem> returned <status>: <quoted body>"  (Style::Poll)
//                      "<stem> failed (<status>): <quoted body>" (Style::Fetch)
//   unreadable JSON    "<subject> parse error: <parser's text>"
//   no list (read_list) "<subject> reply has no list of <items>"
// e.g. {"kalshi: fill", "poll", Poll} or {"kalshi: position", "fetch", Fetch}.
struct ReplyNames {
    enum class Style { Poll, Fetch };
    std::string_view subject;
    std::string_view act;
    Style style = Style::Fetch;
};

// Why a reply could not be read: the text above, and whether the venue
// answered with a 2xx reply (false for a transport failure or a non-2xx
// status, i.e. the venue was not reached or refused the request).
struct ReplyError {
    std::string text;
    bool answered = false;
    // No reply came, or the venue answered 429 or a 5xx: the same request
    // may pass later.
    bool transient = false;
};

// The whole JSON document of a 2xx reply.
Result<json::value, ReplyError> read_reply(const Sent& sent, const ReplyNames& names);

// read_reply for a listing that may be long: the elements of a top-level
// array are handed to `each` one at a time and freed (read_json_each), the
// document then an empty array; any other document is returned whole.
Result<json::value, ReplyError> read_reply_each(const Sent& sent, const ReplyNames& names,
                                                const std::function<void(const json::value&)>& each);

// One page of a list reply: the document, and the array found under the
// list key (moved out of the document, which keeps its other members).
struct ListPage {
    json::value doc;
    json::array list;
};

// The document of a 2xx reply and its array under `list_key`; a reply
// without an array there fails with "<subject> reply has no list of <items>".
Result<ListPage, ReplyError> read_list(const Sent& sent, const ReplyNames& names, std::string_view list_key,
                                       std::string_view items);

}  // namespace quorvel::venue
