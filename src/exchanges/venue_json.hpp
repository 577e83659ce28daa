// Reading venue replies: the JSON lookups and the number rule every network
// venue adapter applies to reply values. Include only from venue .cpp files
// (it brings Boost.JSON's value header).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/error.hpp"

namespace quorvel::venue {

namespace json = boost::json;

// The member `k` of an object (null for other values or an absent key).
const json::value* key(const json::value& v, std::string_view k);
// The first of the keys present, whatever its value.
const json::value* first_key(const json::value& v, std::initializer_list<std::string_view> ks);
// The number rule: numbers as 64-bit floats, decimal texts parsed (0 when
// they do not parse), anything else or nothing 0.
double num(const json::value* v);
// The text, or the empty text for anything else.
std::string text(const json::value* v);
// ASCII case-insensitive equality.
bool ieq(std::string_view a, std::string_view b);
// The whole body as JSON, or the parser's description of the failure.
Result<json::value, std::string> parse_json(std::string_view body);
// Compact JSON text.
std::string to_json(const json::value& v);

}  // namespace quorvel::venue
