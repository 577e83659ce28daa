#include "exchanges/venue_json.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "exchanges/venue_http.hpp"

namespace quorvel::venue {

const json::value* key(const json::value& v, std::string_view k) {
    if (!v.is_object()) return nullptr;
    return v.as_object().if_contains(k);
}

const json::value* first_key(const json::value& v, std::initializer_list<std::string_view> ks) {
    for (auto k : ks)
        if (const json::value* x = key(v, k)) return x;
    return nullptr;
}

double num(const json::value* v) {
    if (!v) return 0.0;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    if (v->is_string()) return parse_decimal_or_zero(v->get_string());
    return 0.0;
}

std::string text(const json::value* v) {
    if (v && v->is_string()) return std::string(v->get_string());
    return {};
}

bool ieq(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

Result<json::value, std::string> parse_json(std::string_view body) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec) return ec.message();
    return v;
}

std::string to_json(const json::value& v) { return json::serialize(v); }

}  // namespace quorvel::venue
