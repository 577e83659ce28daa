#include "exchanges/ibkr.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "crypto/encodings.hpp"
#include "exchanges/venue_json.hpp"
#include "exchanges/venue_orders.hpp"
#include "net/seam.hpp"
#include "net/url.hpp"

namespace quorvel {

using venue::first_key;
using venue::ieq;
using venue::key;
using venue::num;
using venue::time_num;
namespace json = boost::json;

namespace {
constexpr const char* kTarget = "_quorvel::exchanges::ibkr";
constexpr const char* kUserAgent = "quorvel-sdk/0.8.8";
constexpr unsigned kSendAttempts = 5;
constexpr unsigned kMaxSessionRefreshes = 3;
constexpr auto kSessionPause = std::chrono::milliseconds(500);
constexpr uint64_t kFirstWaitMs = 1000;
constexpr uint64_t kMaxWaitMs = 30000;
constexpr unsigned kMaxConfirmations = 5;
// How long a placement may wait in the venue's queue before it is matched
// or dropped.
constexpr std::chrono::seconds kVenueQueue{60};
constexpr unsigned kMaxPositionPages = 100;
// The decimals of a quantity and of a limit price.
constexpr int kDecimals = 8;
// Executions stamped this little before the client was made still count
// (the venue's clock and ours differ a little).
constexpr double kClockSkewSecs = 5.0;
// The venue lists seven days of executions; a reported key is kept a day
// longer than that.
constexpr double kSeenKeepSecs = 8.0 * 86400.0;
// The days of executions the venue lists (the poll's "days=7").
constexpr double kListingDays = 7.0;

// The confirmation prompts answered on the caller's behalf: none. Every
// prompt refuses the order with its text; a prompt is only answered once its
// message id is known to change nothing about the order.
constexpr std::array<std::string_view, 0> kConfirmableMessageIds{};

std::string quoted(std::string_view body) { return venue::quote_body(body); }

EngineError outcome_unknown(std::string_view what, std::string_view detail) {
    return venue::outcome_unknown("ibkr", what, detail);
}

// A number as the venue's JSON reads it: shortest round-trip form, an
// integral value keeping its ".0" (10.0).
std::string json_number(double x) {
    std::string s = fmt_plain(x);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

// A JSON string or integer as an id text; nothing for anything else, or an
// empty string.
std::optional<std::string> id_text(const json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_string()) {
        if (v->get_string().empty()) return std::nullopt;
        return std::string(v->get_string());
    }
    if (v->is_int64()) return std::to_string(v->get_int64());
    if (v->is_uint64()) return std::to_string(v->get_uint64());
    return std::nullopt;
}

// The instrument of an execution or position: a non-negative integer in
// decimal, or a text as it stands.
std::string conid_text(const json::value* v) {
    if (!v) return {};
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_int64() && v->get_int64() >= 0) return std::to_string(v->get_int64());
    if (v->is_uint64()) return std::to_string(v->get_uint64());
    return {};
}

double multiplier_of(const json::value& row, std::initializer_list<std::string_view> type_keys) {
    const double m = num(key(row, "multiplier"));
    if (m > 0 && std::isfinite(m)) return m;
    const json::value* t = first_key(row, type_keys);
    if (t && t->is_string() && (ieq(t->get_string(), "OPT") || ieq(t->get_string(), "FOP"))) return 100.0;
    return 1.0;
}

std::optional<int64_t> signed_int(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() == '-') return std::nullopt;
    }
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

net::Co<void> pause(std::chrono::milliseconds wait) {
    const auto scaled = std::chrono::duration_cast<net::Duration>(wait * net::seam::time_scale());
    co_await net::pause(scaled);  // ends early when the call is interrupted: its next send fails at once
}

// The text of a prompt's "message" (a text or a list of texts), joined.
std::string prompt_text(const json::value& prompt) {
    const json::value* m = key(prompt, "message");
    if (!m) return {};
    if (m->is_string()) return std::string(m->get_string());
    std::string out;
    if (m->is_array())
        for (const auto& part : m->as_array()) {
            if (!part.is_string()) continue;
            if (!out.empty()) out += " | ";
            out += part.get_string();
        }
    return out;
}

}  // namespace

// ---- free helpers ---------------------------------------------------------------------------------

Result<void> ibkr_check_path_segment(std::string_view value, std::string_view label) {
    if (value.empty()) return EngineError::exchange("ibkr: " + std::string(label) + " is empty");
    const bool fine = std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!fine) return EngineError::exchange("ibkr: invalid characters in " + std::string(label));
    if (const char* why = net::path_id_refusal(value)) return EngineError::exchange("ibkr: " + std::string(label) + " " + why);
    return ok();
}

double ibkr_parse_trade_time(std::string_view text) {
    std::string_view s = trim(text);
    const size_t dash = s.find('-');
    if (dash != 8) return 0.0;
    auto y = signed_int(s.substr(0, 4));
    auto mo = signed_int(s.substr(4, 2));
    auto d = signed_int(s.substr(6, 2));
    if (!y || !mo || !d) return 0.0;
    std::string_view rest = s.substr(9);
    int64_t hms[3];
    for (int i = 0; i < 3; ++i) {
        const size_t colon = rest.find(':');
        if (colon == std::string_view::npos && i < 2) return 0.0;
        auto v = signed_int(rest.substr(0, colon));
        if (!v) return 0.0;
        hms[i] = *v;
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || hms[0] < 0 || hms[0] > 23 || hms[1] < 0 || hms[1] > 59 ||
        hms[2] < 0 || hms[2] > 59)
        return 0.0;
    // The day is not compared with its month's length: Feb 30 is Mar 1.
    const int64_t days = days_from_civil(*y, *mo, 1) + (*d - 1);
    const int64_t secs = days * 86400 + hms[0] * 3600 + hms[1] * 60 + hms[2];
    return secs < 0 ? 0.0 : static_cast<double>(secs);  // before 1970: unreadable
}

bool ibkr_confirmable_message(std::string_view message_id) {
    return std::find(kConfirmableMessageIds.begin(), kConfirmableMessageIds.end(), message_id) !=
           kConfirmableMessageIds.end();
}

std::optional<int64_t> ibkr_parse_conid(std::string_view market_id) { return signed_int(market_id); }

// ---- construction ---------------------------------------------------------------------------------

std::string IbkrClient::default_api_url() { return "https://api.ibkr.com/v1/api"; }

namespace {
// A gateway the user names may run on this machine (the Client Portal
// gateway's usual https://localhost:5000/v1/api): an `api_url` given
// reaches loopback addresses; the default never does. Certificates are
// verified either way.
net::HttpSettings http_settings(bool user_url) {
    net::HttpSettings st{std::chrono::seconds(30), std::chrono::seconds(10)};
    st.allow_loopback = user_url;
    return st;
}
}  // namespace

IbkrClient::IbkrClient(Settings s, std::shared_ptr<net::Runtime> runtime)
    : base_url_(s.api_url ? std::move(*s.api_url) : default_api_url()),
      access_token_(std::move(s.access_token)),
      account_id_(std::move(s.account_id)),
      http_(std::move(runtime), http_settings(s.api_url.has_value()), "ibkr"),
      started_at_(now_secs()),
      watermark_(started_at_, kClockSkewSecs) {
    watermark_.follow_venue_clock(http_);
    http_.hold_credential(access_token_);
}

IbkrClient::~IbkrClient() {
    // The whole buffer, not only the used length: a shorter value may have
    // replaced a longer one in the same storage.
    crypto::secure_wipe(access_token_.data(), access_token_.capacity());
}

Result<std::unique_ptr<IbkrClient>> IbkrClient::create(Settings s, std::shared_ptr<net::Runtime> runtime) {
    if (s.api_url)
        if (auto checked = venue::check_base_url("ibkr", "api_url", *s.api_url); !checked.ok()) {
            crypto::secure_wipe(s.access_token.data(), s.access_token.capacity());
            return std::move(checked).error();
        }
    if (!venue::header_safe(s.access_token)) {
        crypto::secure_wipe(s.access_token.data(), s.access_token.capacity());
        return EngineError::exchange("ibkr: exchange_key (the bearer token) holds characters not allowed in a header");
    }
    return std::unique_ptr<IbkrClient>(new IbkrClient(std::move(s), std::move(runtime)));
}

bool IbkrClient::WindowedKeys::insert(std::string k, double now) {
    if (!keys_.insert(k).second) return false;
    order_.emplace_back(now, std::move(k));
    return true;
}

void IbkrClient::WindowedKeys::expire(double now, double keep_secs) {
    while (!order_.empty() && order_.front().first < now - keep_secs) {
        keys_.erase(order_.front().second);
        order_.pop_front();
    }
}

// ---- requests -------------------------------------------------------------------------------------

net::HttpRequest IbkrClient::authed(std::string method, std::string url, std::optional<std::string> body) const {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers.emplace_back("Authorization", "Bearer " + access_token_);
    req.headers.emplace_back("User-Agent", kUserAgent);
    if (body) req.json(std::move(*body));
    return req;
}

net::Co<void> IbkrClient::reinit_session() const {
    venue::Sent sent =
        co_await http_.send(authed("POST", base_url_ + "/iserver/auth/ssodh/init", R"({"publish":true,"compete":true})"));
    if (!sent.ok()) co_return;
    if (sent.value().success()) {
        QV_DEBUG(kTarget, "ibkr: brokerage session initialized via /iserver/auth/ssodh/init");
    } else {
        QV_WARN(kTarget, "ibkr: ssodh/init returned non-200", {"status", net::status_text(sent.value().status)},
                {"body", quoted(sent.value().body)});
    }
}

net::Co<void> IbkrClient::tickle() const {
    venue::Sent sent = co_await http_.send(authed("POST", base_url_ + "/tickle", std::nullopt));
    if (sent.ok() && !sent.value().success())
        QV_DEBUG(kTarget, "ibkr: tickle returned non-200", {"status", net::status_text(sent.value().status)});
}

net::Co<Result<net::HttpResponse>> IbkrClient::send_with_session_recovery(std::string url, std::string body,
                                                                          std::string label,
                                                                          log::Level rejected_at) const {
    unsigned refreshes = 0;
    uint64_t wait_ms = kFirstWaitMs;
    for (unsigned attempt = 0;; ++attempt) {
        if (attempt >= kSendAttempts) co_return EngineError::exchange("ibkr: retry attempts exhausted for " + label);
        venue::Sent sent = co_await http_.send(authed("POST", url, body));
        if (!sent.ok())
            co_return venue::placement_failure(sent.error(), "ibkr", "order for market " + label,
                                               "ibkr order failed for " + label + ": ");
        net::HttpResponse& resp = sent.value();
        if (resp.status == 401) {
            if (++refreshes > kMaxSessionRefreshes)
                co_return EngineError::exchange("ibkr: unauthorized (401) after " +
                                                std::to_string(kMaxSessionRefreshes) +
                                                " session refresh attempts \u2014 check access token: " +
                                                quoted(resp.body));
            QV_WARN(kTarget, "ibkr: unauthorized (401), reinitializing brokerage session via /iserver/auth/ssodh/init",
                    {"auth_retry", uint64_t{refreshes}}, {"max", uint64_t{kMaxSessionRefreshes}});
            co_await reinit_session();
            co_await tickle();
            co_await pause(kSessionPause);
            continue;
        }
        if (resp.status == 429 && attempt + 1 < kSendAttempts) {
            venue::warn_rate_limited("ibkr", kTarget)(resp.status, attempt + 1, wait_ms);
            co_await pause(std::chrono::milliseconds(wait_ms));
            wait_ms = std::min(wait_ms * 2, kMaxWaitMs);
            continue;
        }
        if (resp.status == 403)
            co_return EngineError::exchange("ibkr: forbidden (403) \u2014 check account permissions: " +
                                            quoted(resp.body));
        // A gateway that failed or timed out may have passed the order on.
        if (venue::gateway_outcome_unknown(resp.status))
            co_return outcome_unknown("order for market " + label, "HTTP " + net::status_text(resp.status));
        if (resp.success()) co_return std::move(resp);
        QV_LOG(rejected_at, kTarget, "ibkr: order rejected", {"status", uint64_t{resp.status}},
               {"body", quoted(resp.body)});
        co_return EngineError::exchange("ibkr order rejected (" + net::status_text(resp.status) +
                                        "): " + quoted(resp.body));
    }
}

// ---- submission -----------------------------------------------------------------------------------

Result<std::string> IbkrClient::submit_order(const OrderRequest& r) const {
    bool done = false;
    auto placed = http_.block_on(submit_body(r, &done));
    if (!placed.ok()) return placed;
    // Ended at its placement, the order is still this client's: a fill of
    // it stamped by a venue clock behind ours is not history.
    if (!done) orders_.open(r.market_id, placed.value(), Side::Long, r.size);
    else orders_.placed_ended(placed.value());
    return placed;
}

namespace {
// An order's state as the venue names it: closed when filled, cancelled or
// inactive (refused or expired); nullopt while it may still work.
std::optional<OrderStatus> ibkr_closed(std::string_view status) {
    if (ieq(status, "Filled")) return OrderStatus::Filled;
    if (ieq(status, "Cancelled") || ieq(status, "Inactive")) return OrderStatus::Canceled;
    return std::nullopt;
}
}  // namespace

net::Co<Result<std::vector<std::string>>> IbkrClient::working_order_ids() const {
    if (auto c = ibkr_check_path_segment(account_id_, "account_id"); !c.ok()) co_return std::move(c).error();
    venue::Sent sent = co_await http_.send(authed("GET", base_url_ + "/iserver/account/orders", std::nullopt));
    auto doc = venue::read_reply(sent, {"ibkr: order", "list"});
    if (!doc.ok()) co_return EngineError::exchange(doc.error().text);
    // The venue answers a partial list until its snapshot is complete.
    const json::value* snapshot = key(doc.value(), "snapshot");
    const json::value* list = key(doc.value(), "orders");
    if (!snapshot || !snapshot->is_bool() || !snapshot->get_bool() || !list || !list->is_array())
        co_return EngineError::exchange("ibkr: order list incomplete: " + quoted(venue::to_json(doc.value())));
    std::vector<std::string> ids;
    for (const auto& o : list->as_array()) {
        const json::value* acct = key(o, "acctId");
        if (!acct) acct = key(o, "acct");
        if (acct && acct->is_string() && acct->get_string() != account_id_) continue;
        const json::value* id_v = key(o, "orderId");
        if (!id_v) id_v = key(o, "order_id");
        auto id = id_text(id_v);
        if (!id) co_return EngineError::exchange("ibkr: listed order without an id: " + quoted(venue::to_json(o)));
        // Finished orders are listed too: only working ones count.
        if (!ibkr_closed(venue::text(key(o, "status")))) ids.push_back(std::move(*id));
    }
    co_return ids;
}

net::Co<Result<FoundOrder>> IbkrClient::order_state(std::string order_id) const {
    if (auto c = ibkr_check_path_segment(order_id, "order_id"); !c.ok()) co_return std::move(c).error();
    venue::Sent sent =
        co_await http_.send(authed("GET", base_url_ + "/iserver/account/order/status/" + order_id, std::nullopt));
    auto doc = venue::read_reply(sent, {"ibkr: order status", "look-up"});
    if (!doc.ok()) co_return EngineError::exchange(doc.error().text);
    const std::string status = venue::text(key(doc.value(), "order_status"));
    if (status.empty())
        co_return EngineError::exchange("ibkr: order status names no state: " + quoted(venue::to_json(doc.value())));
    FoundOrder found{order_id, ibkr_closed(status)};
    if (found.closed)
        found.detail = "ibkr reports order " + quoted(order_id) + " " + quoted(status) + " after " +
                       fmt_plain(num(key(doc.value(), "cum_fill"))) + " filled";
    co_return found;
}

Result<void> IbkrClient::at_precision(OrderRequest& r) const {
    if (auto s = size_at_decimals(r, kDecimals, "ibkr"); !s.ok()) return s;
    if (r.order_type == OrderType::Limit) r.price = at_decimals(r.price, kDecimals);
    return ok();
}

Result<void> IbkrClient::check_order(const OrderRequest& r) const {
    auto prepared = prepare(r);
    if (!prepared.ok()) return std::move(prepared).error();
    return ok();
}

Result<IbkrClient::Prepared> IbkrClient::prepare(const OrderRequest& r) const {
    if (auto c = ibkr_check_path_segment(account_id_, "account_id"); !c.ok()) return std::move(c).error();
    if (!(r.size > 0) || !std::isfinite(r.size))
        return EngineError::exchange("invalid size for IBKR: " + fmt_plain(r.size));
    Prepared p;
    p.limit = r.order_type == OrderType::Limit;
    if (p.limit && (!(r.price > 0) || !std::isfinite(r.price)))
        return EngineError::exchange("invalid price for IBKR limit order: " + fmt_plain(r.price));
    const auto conid = ibkr_parse_conid(r.market_id);
    if (!conid)
        return EngineError::exchange("ibkr: market_id must be a valid integer conid, got '" + quoted(r.market_id) +
                                     "'");
    p.conid = *conid;
    // The Client Portal order carries no expiry time and has no fill-or-kill:
    // such limit orders are refused rather than sent as something else. A
    // market order cannot rest, so its fill-or-kill goes as IOC.
    switch (r.time_in_force) {
        case TimeInForce::GTC: p.tif = "GTC"; break;
        case TimeInForce::Day: p.tif = "DAY"; break;
        case TimeInForce::FAK: p.tif = "IOC"; break;
        case TimeInForce::GTD:
            return EngineError::validation("ibkr: GTD time-in-force is not supported (orders carry no expiry)");
        case TimeInForce::FOK:
            if (p.limit)
                return EngineError::validation(
                    "ibkr: FOK time-in-force is not supported by the Client Portal Web API (IOC would allow partial "
                    "fills)");
            p.tif = "IOC";
            p.fok_as_ioc = true;
            break;
    }
    return p;
}

net::Co<Result<std::string>> IbkrClient::submit_body(OrderRequest r, bool* done) const {
    auto prepared = prepare(r);
    if (!prepared.ok()) co_return std::move(prepared).error();
    const std::string url = base_url_ + "/iserver/account/" + account_id_ + "/orders";
    const bool limit = prepared.value().limit;
    const int64_t conid = prepared.value().conid;
    const char* tif = prepared.value().tif;
    if (prepared.value().fok_as_ioc)
        QV_WARN(kTarget,
                "ibkr: FOK time-in-force not supported by Client Portal Web API, downgrading to IOC (partial fills "
                "possible)",
                {"conid", static_cast<long long>(conid)});
    const char* side = r.order_side == OrderSide::Buy ? "BUY" : "SELL";
    // Keys in a fixed order; numbers in their shortest exact form.
    std::string payload = "{\"orders\":[{\"acctId\":";
    payload += json::serialize(json::string(account_id_));
    payload += ",\"conid\":" + std::to_string(conid);
    payload += ",\"side\":\"" + std::string(side) + "\"";
    payload += ",\"orderType\":\"" + std::string(limit ? "LMT" : "MKT") + "\"";
    payload += ",\"quantity\":" + json_number(r.size);
    payload += ",\"tif\":\"" + std::string(tif) + "\"";
    if (limit) payload += ",\"price\":" + json_number(r.price);
    payload += "}]}";
    QV_DEBUG(kTarget, "ibkr: submitting order", {"conid", static_cast<long long>(conid)}, {"side", side},
             {"price", r.price}, {"size", r.size});

    const std::string label = quoted(r.market_id);
    auto sent = co_await send_with_session_recovery(url, std::move(payload), label, venue::rejection_level(r));
    if (!sent.ok()) co_return std::move(sent).error();
    auto doc = venue::parse_json(sent.value().body);
    if (!doc.ok())
        co_return outcome_unknown("order for market " + label, "ibkr parse error: " + doc.error());

    json::value current = std::move(doc).value();
    for (unsigned hop = 0;;) {
        const json::value* first =
            current.is_array() && !current.as_array().empty() ? &current.as_array().front() : nullptr;
        const bool prompt = first && (key(*first, "message") || key(*first, "messageIds")) &&
                            !key(*first, "order_id") && !key(*first, "orderId");
        if (!prompt) {
            const json::value* id_v = first ? key(*first, "order_id") : nullptr;
            if (first && !id_v) id_v = key(*first, "orderId");
            auto order_id = id_text(id_v);
            if (!order_id)  // accepted without a readable id: the order may stand
                co_return venue::missing_order_id("ibkr", "order for market " + label, venue::to_json(current));
            QV_INFO(kTarget, "ibkr: order accepted", {"order_id", quoted(*order_id)});
            // An answer in a final state: filled (its fills finish it), or
            // ended with what did not fill (an immediate order's rest).
            const std::string status = venue::text(key(*first, "order_status"));
            if (const auto closed = ibkr_closed(status)) {
                *done = true;
                if (*closed != OrderStatus::Filled)
                    venue::ended_at_placement(*this, *order_id, status, std::string(tif) + " order", *closed);
            }
            co_return *order_id;
        }
        if (hop == kMaxConfirmations)
            co_return EngineError::exchange("ibkr: too many confirmation prompts (" +
                                            std::to_string(kMaxConfirmations) +
                                            "), aborting: " + quoted(venue::to_json(current)));
        ++hop;
        auto reply_id = id_text(key(*first, "id"));

        // Every prompt is logged; only the listed notices are answered.
        std::vector<std::string> ids;
        bool confirmable = true;
        if (const json::value* m = key(*first, "messageIds"); m && m->is_array()) {
            for (const auto& x : m->as_array()) {
                const std::string id = x.is_string() ? std::string(x.get_string()) : venue::to_json(x);
                confirmable = confirmable && ibkr_confirmable_message(id);
                ids.push_back(id);
            }
        }
        confirmable = confirmable && !ids.empty();
        std::string id_list;
        for (const auto& id : ids) id_list += (id_list.empty() ? "" : ",") + id;
        const std::string text = prompt_text(*first);
        QV_WARN(kTarget, "ibkr: order confirmation prompt", {"reply_id", quoted(reply_id.value_or(""))},
                {"message_ids", quoted(id_list)}, {"message", quoted(text)}, {"confirmed", confirmable});
        if (!confirmable)
            co_return EngineError::exchange("ibkr: order refused, confirmation prompt not answered (message ids [" +
                                            quoted(id_list) + "]): " + quoted(text));
        if (!reply_id)
            co_return EngineError::exchange("ibkr: confirmation required but no reply id: " +
                                            quoted(venue::to_json(current)));
        if (auto c = ibkr_check_path_segment(*reply_id, "reply_id"); !c.ok()) co_return std::move(c).error();

        QV_DEBUG(kTarget, "ibkr: order requires confirmation, sending reply", {"reply_id", quoted(*reply_id)},
                 {"hop", uint64_t{hop}});
        venue::Sent reply =
            co_await http_.send(authed("POST", base_url_ + "/iserver/reply/" + *reply_id, R"({"confirmed":true})"));
        if (!reply.ok()) {
            const auto& f = reply.error();
            if (f.outcome_unknown)
                co_return outcome_unknown("order for market " + label, "ibkr confirm failed: " + f.text);
            co_return EngineError::exchange("ibkr confirm failed: " + f.text);
        }
        if (venue::gateway_outcome_unknown(reply.value().status))
            co_return outcome_unknown(
                "order for market " + label, "ibkr confirm failed: HTTP " + net::status_text(reply.value().status));
        if (!reply.value().success())
            co_return EngineError::exchange("ibkr confirm rejected (" + net::status_text(reply.value().status) +
                                            "): " + quoted(reply.value().body));
        auto next = venue::parse_json(reply.value().body);
        if (!next.ok())
            co_return outcome_unknown("order for market " + label, "ibkr confirm parse error: " + next.error());
        current = std::move(next).value();
    }
}

// ---- cancellation ---------------------------------------------------------------------------------

net::Co<Result<void>> IbkrClient::cancel_body(std::string order_id) const {
    if (auto c = ibkr_check_path_segment(order_id, "order_id"); !c.ok()) co_return std::move(c).error();
    if (auto c = ibkr_check_path_segment(account_id_, "account_id"); !c.ok()) co_return std::move(c).error();
    venue::Sent sent = co_await http_.send(
        authed("DELETE", base_url_ + "/iserver/account/" + account_id_ + "/order/" + order_id, std::nullopt));
    // Not found is no confirmation: the order may have filled, and it stays
    // tracked until its fills say so.
    if (auto r = venue::cancel_succeeded(sent, "ibkr", order_id); !r.ok()) co_return r;
    const net::HttpResponse& resp = sent.value();
    if (auto doc = venue::parse_json(resp.body); doc.ok()) {
        const json::value* err = key(doc.value(), "error");
        if (err && !err->is_null()) {
            const std::string why = err->is_string() ? std::string(err->get_string()) : venue::to_json(*err);
            co_return EngineError::exchange("ibkr cancel not confirmed for order " + quoted(order_id) + ": " + quoted(why));
        }
    }
    QV_DEBUG(kTarget, "ibkr: order canceled", {"order_id", quoted(order_id)});
    co_return ok();
}

Result<void> IbkrClient::cancel_order(std::string_view order_id) const {
    auto r = http_.block_on(cancel_body(std::string(order_id)));
    if (!r.ok()) return r;
    orders_.forget(order_id);
    return ok();
}

venue::CancelOne IbkrClient::canceler() const {
    return [this](std::string id) { return cancel_body(std::move(id)); };
}

net::Co<Result<std::vector<std::string>>> IbkrClient::list_account_orders() const {
    if (auto c = ibkr_check_path_segment(account_id_, "account_id"); !c.ok()) co_return std::move(c).error();
    venue::Sent sent = co_await http_.send(authed("GET", base_url_ + "/iserver/account/orders", std::nullopt));
    if (!sent.ok())
        co_return EngineError::transient(EngineError::exchange("ibkr list orders failed: " + sent.error().text));
    const net::HttpResponse& resp = sent.value();
    if (!resp.success()) co_return venue::refused(resp, "ibkr list orders failed");
    // An unreadable list is an error: the orders it held were not canceled.
    auto doc = venue::parse_json(resp.body);
    if (!doc.ok()) co_return EngineError::exchange("ibkr list orders failed: unreadable reply: " + doc.error());
    const json::value* list = &doc.value();
    if (const json::value* inner = key(doc.value(), "orders")) list = inner;
    std::vector<std::string> ids;
    if (!list->is_array()) co_return ids;
    for (const auto& o : list->as_array()) {
        const json::value* acct = key(o, "acctId");
        if (!acct) acct = key(o, "acct");
        if (acct && acct->is_string() && acct->get_string() != account_id_) continue;
        const json::value* id = key(o, "orderId");
        if (!id) id = key(o, "order_id");
        if (!id) continue;
        if (id->is_string()) ids.emplace_back(id->get_string());
        else if (id->is_int64()) ids.push_back(std::to_string(id->get_int64()));
        else if (id->is_uint64()) ids.push_back(std::to_string(id->get_uint64()));
    }
    co_return ids;
}

net::Co<Result<std::vector<std::string>>> IbkrClient::cancel_all_body() const {
    auto ids = co_await list_account_orders();
    if (!ids.ok()) co_return std::move(ids).error();
    // The venue lists the account's finished orders too, whose cancels fail:
    // those failures are routine, logged at debug level only (the shared
    // venue::cancel_each warns).
    std::vector<std::string> done;
    for (const auto& id : ids.value()) {
        auto r = co_await cancel_body(id);
        if (r.ok())
            done.push_back(id);
        else
            QV_DEBUG(kTarget, "ibkr: cancel_all: individual cancel failed", {"order_id", quoted(id)},
                     {"error", r.error().to_string()});
    }
    co_return done;
}

Result<uint64_t> IbkrClient::cancel_all(std::vector<std::string>* canceled) const {
    auto done = http_.block_on(cancel_all_body());
    if (!done.ok()) return std::move(done).error();
    // Only the orders really canceled are forgotten; the others stay tracked.
    orders_.forget(done.value());
    const uint64_t n = done.value().size();
    QV_INFO(kTarget, "ibkr: canceled all orders", {"count", n});
    if (canceled) canceled->insert(canceled->end(), done.value().begin(), done.value().end());
    return n;
}

Result<uint64_t> IbkrClient::cancel_for_market(std::string_view market_id, std::vector<std::string>* canceled) const {
    return venue::cancel_market_tracked(http_, orders_, "ibkr", kTarget, market_id, orders_.for_market(market_id),
                                        canceler(), canceled);
}

// ---- fills ----------------------------------------------------------------------------------------

struct IbkrClient::Poll {
    double now = 0.0;
    FillWatermark::Window window;  // history before it (and what the poll reads back)
    std::vector<Fill> fills;
    std::unordered_map<std::string, unsigned> occurrences;  // content key -> times met in this listing
};

namespace {
// The first of the keys holding a usable value: a text (non-empty) or an
// integer. An absent or unusable value lets the next key speak.
std::string order_ref(const json::value& e) {
    for (auto k : {"order_ref", "orderRef", "orderId", "order_id"})
        if (auto t = id_text(key(e, k))) return *t;
    return {};
}

std::optional<std::string> account_of(const json::value& e) {
    for (auto k : {"account", "acctId", "acct"})
        if (const json::value* v = key(e, k); v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
}

bool is_buy(const json::value* side) {
    if (!side || !side->is_string()) return true;
    std::string_view s = side->get_string();
    if (s.size() == 1) return s[0] == 'b' || s[0] == 'B';
    return s.size() == 3 && (ieq(s, "buy") || ieq(s, "bot"));
}

double commission_of(const json::value* c) {
    if (!c) return 0.0;
    if (c->is_string()) {
        std::string_view s = trim(c->get_string());
        const size_t end = s.find_first_of(" \t\n\r\f\v");
        return std::fabs(venue::parse_decimal_or_zero(s.substr(0, end)));
    }
    return std::fabs(num(c));
}

double execution_time(const json::value& e) {
    if (const json::value* ms = key(e, "trade_time_r"); ms && ms->is_number()) return time_num(ms) / 1000.0;
    if (const json::value* t = first_key(e, {"trade_time", "tradeTime"}); t && t->is_string())
        return ibkr_parse_trade_time(t->get_string());
    return 0.0;
}
}  // namespace

void IbkrClient::map_execution(const void* raw, Poll& poll) const {
    const json::value& e = *static_cast<const json::value*>(raw);
    if (auto acct = account_of(e); acct && *acct != account_id_) return;
    // The week's history is most of the listing: a row before the window
    // is passed over before anything else of it is read.
    const double ts = venue::fill_time(execution_time(e));
    const std::string order_id = order_ref(e);
    // A fill that may be an order of unknown outcome's (its room) is never history.
    if (ts != 0.0 && ts < poll.window.lower && poll.window.skips(ts, order_id, orders_.ours(order_id)) &&
        !(ts >= poll.window.room_from() &&
          poll.window.in_room(ts, conid_text(key(e, "conid")), is_buy(key(e, "side")) ? OrderSide::Buy : OrderSide::Sell)) &&
        !poll.window.reads_history(ts, conid_text(key(e, "conid"))))
        return;  // history, not a new fill (unless a sync reads it back)
    const std::string conid = conid_text(key(e, "conid"));
    const OrderSide order_side = is_buy(key(e, "side")) ? OrderSide::Buy : OrderSide::Sell;
    const double price = num(key(e, "price"));
    const double size = num(first_key(e, {"size", "shares"}));
    const double fee = commission_of(key(e, "commission"));

    const json::value* id_v = first_key(e, {"execution_id", "executionId"});
    std::string fill_id = id_v && id_v->is_string() ? std::string(id_v->get_string()) : std::string();
    // No venue id: a key made from the content, so the same execution listed
    // again on the next poll is recognised. Identical executions in one
    // listing are distinct fills: the second and later carry their
    // occurrence number.
    if (fill_id.empty()) {
        fill_id = "ibkr_fill_" + order_id + "_" + conid + "_" + (order_side == OrderSide::Buy ? "buy" : "sell") + "_" +
                  fmt_plain(ts) + "_" + fmt_plain(price) + "_" + fmt_plain(size);
        if (const unsigned n = ++poll.occurrences[fill_id]; n > 1) fill_id += "#" + std::to_string(n);
    }
    {
        std::lock_guard<std::mutex> g(seen_m_);
        if (seen_.contains(fill_id)) return;
    }
    if (!(price > 0) || !(size > 0) || !std::isfinite(price) || !std::isfinite(size) || !std::isfinite(fee)) {
        std::lock_guard<std::mutex> g(seen_m_);
        if (warned_.insert(fill_id))
            QV_WARN(kTarget, "ibkr: skipping execution with non-finite or non-positive price or size",
                    {"fill_id", quoted(fill_id)}, {"price", price}, {"size", size}, {"fee", fee});
        return;
    }
    // Recorded as seen once the whole listing has been read (poll_body).
    Fill out;
    out.fill_id = std::move(fill_id);
    out.order_id = order_id;
    out.market_id = conid;
    out.side = Side::Long;
    out.order_side = order_side;
    out.price = price;
    out.size = size;
    out.fee = fee;
    out.timestamp = ts;
    out.exchange = "ibkr";
    out.is_maker = false;
    out.multiplier = multiplier_of(e, {"sec_type", "secType"});
    poll.fills.push_back(std::move(out));
}

net::Co<Result<PolledFills>> IbkrClient::poll_body() const {
    venue::Sent sent =
        co_await http_.send(authed("GET", base_url_ + "/iserver/account/trades?days=7", std::nullopt));
    Poll poll;
    poll.now = now_secs();
    poll.window = watermark_.window();
    {
        std::lock_guard<std::mutex> g(seen_m_);
        seen_.expire(poll.now, kSeenKeepSecs);
    }
    // The listing holds the account's week: each execution is read, mapped
    // (or passed over as history) and freed before the next, so a poll's
    // memory does not follow the listing's length.
    auto doc = venue::read_reply_each(sent, {"ibkr: fill", "poll", venue::ReplyNames::Style::Poll},
                                      [&](const json::value& e) { map_execution(&e, poll); });
    if (!doc.ok()) co_return EngineError::exchange(doc.error().text);
    const json::value& v = doc.value();
    // An empty reply: nothing traded.
    if (v.is_null() || (v.is_object() && v.as_object().empty())) co_return PolledFills{};
    if (!v.is_array())
        co_return EngineError::exchange("ibkr: fill reply is not a list of executions: " + quoted(venue::to_json(v)));
    // The listing read whole: its new fills are recorded as seen, checked
    // and recorded in one step, so two polls at once cannot both report one.
    {
        std::lock_guard<std::mutex> g(seen_m_);
        std::erase_if(poll.fills, [&](const Fill& f) { return !seen_.insert(f.fill_id, poll.now); });
    }
    // The listing reaches back kListingDays only: fills of the orders to
    // read back made before that cannot be found.
    if (poll.window.known && poll.window.back < poll.now - kListingDays * 86400.0)
        QV_WARN(kTarget, "ibkr: fills made while no engine ran may be missing: the venue lists executions of the "
                         "last 7 days only",
                {"missing_from", poll.window.back}, {"listed_from", poll.now - kListingDays * 86400.0});
    watermark_.read_back_done(poll.window);
    watermark_.rooms_read(poll.window, true);
    if (!poll.fills.empty())
        QV_INFO(kTarget, "ibkr: polled new fills", {"count", static_cast<uint64_t>(poll.fills.size())});
    co_return PolledFills{std::move(poll.fills), true, watermark_.read_whole_since(poll.window)};
}

void IbkrClient::remember_open(const Order& order, std::span<const std::string> journalled) const {
    orders_.take_back(order, journalled);
}

void IbkrClient::read_back_fills(double since, const std::vector<std::string>& known,
                                 const std::vector<std::string>* history_held) const {
    watermark_.read_back(since, FillWatermark::KnownOrders(known.begin(), known.end()), history_held);
}

std::vector<Fill> IbkrClient::poll_fills() const { return poll_and_check().fills; }

void IbkrClient::check_ended_orders() const {
    // Orders the venue ended on its own: the account's order list, then the status of each order not working there.
    venue::check_ended(
        http_, *this, orders_, kTarget, [this]() { return working_order_ids(); },
        [this](std::string id) { return order_state(std::move(id)); });
}

// Its fills name a venue id no one knows: the walk makes room for them.
void IbkrClient::remember_unknown(const Order& order) const { venue::make_unknown_room(http_, watermark_, order); }

void IbkrClient::keep_unknown(std::span<const Order> open, MonoClock::time_point as_of) const {
    venue::keep_unknown_rooms(http_, watermark_, open, as_of);
}

std::optional<double> IbkrClient::unknown_fills_from(const std::string& order_id) const {
    return watermark_.room_since(order_id);
}

std::optional<double> IbkrClient::immediate_settle_secs() const {
    // Every request a placement may send, each within the client's time-out:
    // its attempts, two per session refresh, one per confirmation answered.
    constexpr unsigned kRequests = kSendAttempts + 2 * kMaxSessionRefreshes + kMaxConfirmations;
    // Its waits: between rate-limited attempts, and after each refresh.
    uint64_t waits_ms = 0;
    for (uint64_t i = 1, wait = kFirstWaitMs; i < kSendAttempts; ++i, wait = std::min(wait * 2, kMaxWaitMs))
        waits_ms += wait;
    waits_ms += kMaxSessionRefreshes * static_cast<uint64_t>(kSessionPause.count());
    const auto waits = std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(waits_ms));
    // The requests' time-outs, then the waits and the venue's queue (scaled
    // as the retry waits are).
    return http_.placement_settle_secs(venue::RetryPolicy{{}, kRequests - 1, {}, {}}, kVenueQueue + waits);
}

Result<std::vector<std::string>> IbkrClient::list_open_orders() const { return http_.block_on(working_order_ids()); }

PolledFills IbkrClient::poll_fills_checked() const {
    // An order leaves the books only once it is fully filled.
    return venue::finish_poll(http_.block_on(poll_body()), "ibkr", kTarget, inbox_, venue::forget_finished(orders_));
}

// ---- positions ------------------------------------------------------------------------------------

net::Co<Result<std::vector<Position>>> IbkrClient::positions_body() const {
    if (auto c = ibkr_check_path_segment(account_id_, "account_id"); !c.ok()) co_return std::move(c).error();
    std::vector<Position> out;
    for (unsigned page = 0;; ++page) {
        // Every page full: the account holds more than can be read, and a
        // partial list must not pass for the whole.
        if (page == kMaxPositionPages)
            co_return EngineError::exchange("ibkr: position fetch incomplete: more than " +
                                            std::to_string(kMaxPositionPages) + " pages");
        venue::Sent sent = co_await http_.send(authed(
            "GET", base_url_ + "/portfolio/" + account_id_ + "/positions/" + std::to_string(page), std::nullopt));
        if (!sent.ok()) co_return EngineError::exchange("ibkr: position fetch failed: " + sent.error().text);
        const net::HttpResponse& resp = sent.value();
        if (!resp.success())
            co_return EngineError::exchange("ibkr: position fetch failed on page " + std::to_string(page) + " (" +
                                            net::status_text(resp.status) + "): " + quoted(resp.body));
        auto doc = venue::parse_json(resp.body);
        if (!doc.ok()) co_return EngineError::exchange("ibkr: position parse error: " + doc.error());
        const json::value& v = doc.value();
        if (v.is_null() || (v.is_object() && v.as_object().empty())) break;  // no further page
        if (!v.is_array())
            co_return EngineError::exchange("ibkr: position page " + std::to_string(page) +
                                            " is not a list of positions: " + quoted(venue::to_json(v)));
        if (v.as_array().empty()) break;
        for (const auto& row : v.as_array()) {
            // An entry not read whole fails the fetch (see venue::listed_size).
            const std::optional<double> listed = venue::listed_size(key(row, "position"));
            if (!listed) co_return venue::unreadable_position("ibkr", "position", row);
            const double qty = *listed;
            if (qty == 0) continue;
            std::string conid = conid_text(key(row, "conid"));
            if (conid.empty()) co_return venue::unreadable_position("ibkr", "conid", row);
            const double avg_price = num(key(row, "avgPrice"));
            Position p;
            p.market_id = std::move(conid);
            p.side = Side::Long;
            p.size = qty;
            p.avg_entry_price = avg_price > 0 && std::isfinite(avg_price) ? avg_price : num(key(row, "avgCost"));
            p.realized_pnl = 0.0;
            p.unrealized_pnl = num(key(row, "unrealizedPnl"));
            p.exchange = "ibkr";
            p.multiplier = multiplier_of(row, {"assetClass", "sec_type", "secType"});
            out.push_back(std::move(p));
        }
    }
    if (!out.empty())
        QV_INFO(kTarget, "ibkr: fetched positions for reconciliation", {"count", static_cast<uint64_t>(out.size())});
    co_return out;
}

Result<std::vector<Position>> IbkrClient::fetch_positions() const { return http_.block_on(positions_body()); }

}  // namespace quorvel
