/*
 * Turns venue HTTP replies into Boost.JSON values and reads their fields by two rules. The lenient
 * readers (key, first_key, num, time_num, text) give null, zero or empty text instead of failing,
 * so adapters can chain them over replies of uncertain shape. listed_size and listed_id give
 * nothing instead, so a positions listing can be refused. The reply readers share one path,
 * read_reply_with: the transport result first, then the HTTP status, then the parse, each turned
 * into a ReplyError; read_reply, read_reply_each and read_list differ only in the parser they hand
 * it or in what they take from the document.
 */
#include "exchanges/venue_json.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/value.hpp>
#include <boost/json/serialize.hpp>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "exchanges/venue_http.hpp"

namespace quorvel::venue {

const json::value* key(const json::value& v, std::string_view k) {
    if (!v.is_object()) return nullptr;
    return v.as_object().if_contains(k);
}

// Presence wins over value: a key holding null still ends the search, so keys {"a","b"} over
// {"a":null,"b":1} give the null under "a".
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
    // A decimal text such as "12.5" gives 12.5; booleans, null, arrays and objects fall through to
    // 0.
    if (v->is_string()) return parse_decimal_or_zero(v->get_string());
    return 0.0;
}

double time_num(const json::value* v) {
    const double t = num(v);
    // std::isfinite is false for NaN as well as for infinities, so either becomes 0.
    return std::isfinite(t) ? t : 0.0;
}

std::string text(const json::value* v) {
    if (v && v->is_string()) return std::string(v->get_string());
    return {};
}

std::optional<double> listed_size(const json::value* v) {
    if (!v) return std::nullopt;
    std::optional<double> x;
    // Texts go through read_number_text rather than num, so an unparsable text stays none instead
    // of becoming 0; a boolean or null never sets x.
    if (v->is_string()) x = read_number_text(v->get_string());
    else if (v->is_number()) x = num(v);
    if (x && !std::isfinite(*x)) return std::nullopt;
    return x;
}

std::optional<std::string> listed_id(const json::value* v) {
    if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
    return std::string(v->get_string());
}

EngineError unreadable_position(std::string_view venue, std::string_view field, const json::value& entry) {
    std::string msg(venue);
    msg += ": position listing not read whole: an entry's ";
    msg += field;
    msg += " cannot be read: ";
    msg += quote_body(to_json(entry));
    return EngineError::exchange(std::move(msg));
}

bool ieq(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

bool says_canceled(std::string_view state) { return ieq(state, "canceled") || ieq(state, "cancelled"); }

Result<void> check_cancel_state(std::string_view venue, const std::string& order_id, std::string_view field,
                                const json::value* state) {
    // An absent or non-text state passes, and so does either spelling of canceled; only a text
    // naming some other state reaches the error.
    if (!state || !state->is_string() || says_canceled(state->get_string())) return ok();
    std::string msg(venue);
    msg += " cancel not confirmed for order ";
    msg += quote_body(order_id);
    msg += " (";
    msg += field;
    msg += ' ';
    msg += quote_body(std::string_view(state->get_string()));
    msg += ')';
    // A state of "filled" makes the error say the order closed with a fill, and "expired" says it
    // closed without one; an unknown state such as "open" gives a plain exchange error.
    if (const auto closed = closed_state(state->get_string()))
        return EngineError::exchange_order_closed(std::move(msg), *closed == EngineError::Closed::Filled);
    return EngineError::exchange(std::move(msg));
}

std::optional<EngineError::Closed> closed_state(std::string_view state) {
    for (std::string_view s : {"filled", "executed", "matched"})
        if (ieq(state, s)) return EngineError::Closed::Filled;
    for (std::string_view s : {"rejected", "failed", "expired"})
        if (ieq(state, s)) return EngineError::Closed::Canceled;
    return std::nullopt;
}

Result<json::value, std::string> parse_json(std::string_view body) {
    boost::system::error_code ec;
    json::value v = read_json(body, ec);
    // Only the error code's message is kept on failure; the partly read value is dropped.
    if (ec) return ec.message();
    return v;
}

std::string to_json(const json::value& v) { return json::serialize(v); }

namespace {
// A 2xx reply's body read by `parse`, or the error texts of read_reply.
Result<json::value, ReplyError> read_reply_with(
    const Sent& sent, const ReplyNames& names,
    const std::function<json::value(std::string_view, boost::system::error_code&)>& parse) {
    std::string stem(names.subject);
    if (!names.act.empty()) {
        stem += ' ';
        stem += names.act;
    }
    // No reply came, so the error is unanswered and transient, and a caller may send the same
    // request again.
    if (!sent.ok()) return ReplyError{stem + " failed: " + sent.error().text, false, true};
    const net::HttpResponse& resp = sent.value();
    if (!resp.success()) {
        const std::string status = net::status_text(resp.status);
        return ReplyError{names.style == ReplyNames::Style::Poll
                              ? stem + " returned " + status + ": " + quote_body(resp.body)
                              : stem + " failed (" + status + "): " + quote_body(resp.body),
                          false, transient_status(resp.status)};
    }
    boost::system::error_code ec;
    json::value doc = parse(resp.body, ec);
    // A 2xx body that does not parse counts as answered and not transient; its text uses subject
    // alone, without act.
    if (ec) return ReplyError{std::string(names.subject) + " parse error: " + ec.message(), true};
    return doc;
}
}  // namespace

Result<json::value, ReplyError> read_reply(const Sent& sent, const ReplyNames& names) {
    return read_reply_with(sent, names,
                           [](std::string_view body, boost::system::error_code& ec) { return read_json(body, ec); });
}

Result<json::value, ReplyError> read_reply_each(const Sent& sent, const ReplyNames& names,
                                                const std::function<void(const json::value&)>& each) {
    // `each` is captured by reference, which holds because read_reply_with calls the parser before
    // it returns.
    return read_reply_with(sent, names, [&](std::string_view body, boost::system::error_code& ec) {
        return read_json_each(body, ec, each);
    });
}

Result<ListPage, ReplyError> read_list(const Sent& sent, const ReplyNames& names, std::string_view list_key,
                                       std::string_view items) {
    auto doc = read_reply(sent, names);
    if (!doc.ok()) return std::move(doc).error();
    ListPage page{std::move(doc).value(), {}};
    // The lookup runs in the document the page now owns, so moving the array out leaves an empty
    // array under list_key and the other members intact.
    json::value* list = page.doc.is_object() ? page.doc.as_object().if_contains(list_key) : nullptr;
    if (!list || !list->is_array())
        return ReplyError{std::string(names.subject) + " reply has no list of " + std::string(items), true};
    page.list = std::move(list->as_array());
    return page;
}

}  // namespace quorvel::venue
