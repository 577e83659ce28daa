/*
 * Drives the prediction-market venue's REST API for the engine. Every request is signed with the
 * account's RSA key over the timestamp, method and path. Orders are checked and turned into
 * whole-contract bodies before a rate-limit-retrying POST, while look-ups, cancels, fill polls and
 * position fetches page through cursors capped at kMaxPages. The synchronous public methods run a
 * coroutine body through http_.block_on and then update shared bookkeeping. orders_ tracks open
 * orders by market with their unfilled size, unknown_ holds orders of unknown placement outcome
 * (found and canceled by client_order_id), seen_ under seen_m_ holds reported fill ids, and
 * watermark_ with inbox_ carries the fill-poll window and results.
 */
#include "exchanges/kalshi.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json/object.hpp>

#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "exchanges/venue_json.hpp"
#include "exchanges/venue_orders.hpp"
#include "exchanges/venue_time.hpp"
#include "net/url.hpp"

namespace quorvel {

using venue::first_key;
using venue::header_safe;
using venue::ieq;
using venue::key;
using venue::num;
using venue::text;
using venue::time_num;
namespace json = boost::json;

namespace {
constexpr const char* kTarget = "_quorvel::exchanges::kalshi";
// The path prefix the signature covers. The default base URL already ends in it, so request URLs
// append only the path while the signed string puts kPrefix in front.
constexpr const char* kPrefix = "/trade-api/v2";
// Only HTTP 429 is retried by the placement's retry policy; every other failure is answered at
// once.
constexpr unsigned kRateLimited[] = {429};
// Upper bound on pages for every cursor loop in this file. Past it the listing counts as
// incomplete and is reported, never cut short silently.
constexpr unsigned kMaxPages = 50;
// How long the venue may take to work off a placement it received, after
// the placement's own time-outs and retry waits.
constexpr std::chrono::seconds kVenueQueue{60};

std::string quoted(std::string_view body) { return venue::quote_body(body); }

// Used when the venue accepted a placement but its reply could not be read, so the order may or
// may not rest at the venue.
EngineError outcome_unknown(std::string_view what, std::string_view detail) {
    return venue::outcome_unknown("kalshi", what, detail);
}

// Letters, digits, '-' and '_': what Kalshi's order ids are made of.
bool valid_order_id(std::string_view id) { return venue::id_chars_ok(id); }

}  // namespace

// Fill times that arrive as strings go through the shared venue time parser.
double kalshi_parse_time(std::string_view s) { return venue::parse_venue_time(s); }

// ---- construction and signing -------------------------------------------------------------------

std::string KalshiClient::default_api_url() { return "https://api.elections.kalshi.com/trade-api/v2"; }

// The watermark starts at construction time, so fills stamped earlier count as history, and it
// follows the venue clock that http_ measures. The password is read as a PEM private key only when
// it contains both "BEGIN" and "PRIVATE KEY". Otherwise, or when parsing fails, rsa_key_ stays
// empty and construction still succeeds; signed requests then fail later in sign_request.
KalshiClient::KalshiClient(Settings s, std::shared_ptr<net::Runtime> runtime)
    : base_url_(s.api_url.value_or(default_api_url())),
      api_key_(std::move(s.exchange_key)),
      http_(std::move(runtime), net::HttpSettings{}, "kalshi"),
      watermark_(now_secs()) {
    watermark_.follow_venue_clock(http_);
    if (api_key_) http_.hold_credential(*api_key_);
    const std::string& pem = s.password ? *s.password : std::string();
    if (s.password && pem.find("BEGIN") != std::string::npos && pem.find("PRIVATE KEY") != std::string::npos) {
        auto key = crypto::RsaPrivateKey::from_pem(pem);
        if (key.ok()) {
            rsa_key_.emplace(std::move(key).value());
            QV_INFO(kTarget, "kalshi: loaded RSA private key for API key auth");
        } else {
            QV_WARN(kTarget, "kalshi: failed to parse private_key as PEM, RSA auth disabled", {"error", key.error()});
        }
    }
}

// Only an explicit api_url is checked; the default is taken as is. The constructor is private,
// hence the plain new.
Result<std::unique_ptr<KalshiClient>> KalshiClient::create(Settings s, std::shared_ptr<net::Runtime> runtime) {
    if (s.api_url)
        if (auto ok = venue::check_base_url("kalshi", "api_url", *s.api_url); !ok.ok()) return std::move(ok).error();
    return std::unique_ptr<KalshiClient>(new KalshiClient(std::move(s), std::move(runtime)));
}

// Signs the string timestamp + method + path with RSA-PSS over SHA-256 and returns the three
// access headers. It fails without a key id, without a loaded RSA key, or for a key id that cannot
// go into a header.
Result<net::Headers> KalshiClient::sign_request(std::string_view method, std::string_view path) const {
    if (!api_key_) return EngineError::exchange("kalshi: api_key (key_id) required for authenticated requests");
    if (!rsa_key_)
        return EngineError::exchange(
            "kalshi: RSA private key required. Pass the PEM-encoded private key as the `password` parameter (Kalshi "
            "switched to RSA-PSS API keys in 2024 \u2014 the old email/password login no longer exists).");
    if (!venue::header_safe(*api_key_))
        return EngineError::exchange("kalshi: exchange_key (the API key's id) holds characters not allowed in a header");
    // The query string is cut off before signing. For example,
    // /trade-api/v2/portfolio/orders?status=resting signs as /trade-api/v2/portfolio/orders.
    if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Wall-clock milliseconds, clamped at 0 for a clock before the epoch. Example: ts "1000" with
    // GET on /trade-api/v2/portfolio/fills signs "1000GET/trade-api/v2/portfolio/fills".
    const std::string ts = std::to_string(ms > 0 ? ms : 0);
    std::string message = ts;
    message += method;
    message += path;
    auto sig = rsa_key_->sign_pss_sha256(message);
    if (!sig.ok()) return EngineError::exchange("kalshi: request signing failed: " + sig.error().detail());
    return net::Headers{{"KALSHI-ACCESS-KEY", *api_key_},
                        {"KALSHI-ACCESS-TIMESTAMP", ts},
                        {"KALSHI-ACCESS-SIGNATURE", crypto::base64_standard(sig.value())}};
}

// Appends the signed headers, then a JSON Content-Type only when none is present. On a signing
// failure req gets no auth headers and the error is returned, so the caller must not send it.
Result<void> KalshiClient::add_signed_headers(net::HttpRequest& req, std::string_view method,
                                              std::string_view path) const {
    auto h = sign_request(method, path);
    if (!h.ok()) return std::move(h).error();
    for (auto& kv : h.value()) req.headers.push_back(std::move(kv));
    // One Content-Type: a JSON body has set it already.
    if (std::none_of(req.headers.begin(), req.headers.end(), [](const auto& kv) { return ieq(kv.first, "Content-Type"); }))
        req.headers.emplace_back("Content-Type", "application/json");
    return ok();
}

// Builds a signed GET for a path under base_url_, adding the cursor to the query only after the
// first page. Since the query is never signed, the cursor does not change the signature.
Result<net::HttpRequest> KalshiClient::page_request(std::string_view path, net::Headers query,
                                                    const std::string& cursor) const {
    net::HttpRequest req;
    req.url = base_url_ + std::string(path);
    req.query = std::move(query);
    if (!cursor.empty()) req.query.emplace_back("cursor", cursor);
    if (auto s = add_signed_headers(req, "GET", std::string(kPrefix) + std::string(path)); !s.ok())
        return std::move(s).error();
    return req;
}

// ---- submission -----------------------------------------------------------------------------------

namespace {
// What Kalshi's placement sends for an order, or why it cannot take it.
struct KalshiOrderText {
    // Whole contracts, checked to be at least 1 and below the int64 limit.
    int64_t count = 0;
    // The venue's own words for the time in force, chosen in kalshi_order_text.
    std::string tif;
    // The price as four-decimal text; it is formatted for market orders too but only sent for
    // limits.
    std::string price_text;
};

// True for sizes of at least 1 within a relative 1e-9 of the nearest integer: 3.0000000001 passes
// as 3, while 2.5 and 0.4 fail. NaN and infinity fail, since their comparisons are false.
bool whole_contracts(double size) {
    const double whole = std::round(size);
    return whole >= 1.0 && std::fabs(size - whole) <= 1e-9 * size;
}

std::string not_whole(double size) {
    return "kalshi: order size " + fmt_plain(size) +
           " is not a whole number of contracts (Kalshi takes whole contracts of at least 1)";
}

// Validates and converts in this order: limit price, positive finite size, whole contracts, int64
// range, supported time in force, and four-decimal price. The first failure is returned. Market
// orders skip both price checks.
Result<KalshiOrderText> kalshi_order_text(const OrderRequest& r) {
    const bool limit = r.order_type == OrderType::Limit;
    // Written as a negated range so that a NaN price is refused too.
    if (limit && !(r.price >= 0.01 && r.price <= 0.99))
        return EngineError::exchange("invalid price for Kalshi: " + fmt_plain(r.price));
    if (!(r.size > 0) || !std::isfinite(r.size))
        return EngineError::exchange("invalid size for Kalshi: " + fmt_plain(r.size));
    // Kalshi holds whole contracts. A size it cannot take is refused
    // rather than sent rounded, so the engine's order is the order the
    // venue holds (a hair of float noise within the fill tolerance of a
    // whole number is that number).
    const double whole = std::round(r.size);
    if (!whole_contracts(r.size)) return EngineError::validation(not_whole(r.size) + "; nothing was sent");
    // Keeps the int64_t cast below its maximum, about 9.22e18.
    if (whole >= 9.2e18)
        return EngineError::validation("kalshi: order size " + fmt_plain(r.size) + " is more contracts than Kalshi takes");
    KalshiOrderText out;
    out.count = static_cast<int64_t>(whole);
    // A market order never rests, so a GTC or FAK market order goes as fill_or_kill, while a limit
    // FAK goes as immediate_or_cancel.
    switch (r.time_in_force) {
        case TimeInForce::GTC: out.tif = limit ? "good_till_canceled" : "fill_or_kill"; break;
        case TimeInForce::FOK: out.tif = "fill_or_kill"; break;
        case TimeInForce::FAK: out.tif = limit ? "immediate_or_cancel" : "fill_or_kill"; break;
        case TimeInForce::GTD:
            return EngineError::validation("kalshi: GTD time-in-force is not supported (orders carry no expiry)");
        case TimeInForce::Day: return EngineError::validation("kalshi: Day time-in-force is not supported");
    }
    out.price_text = fmt_fixed(r.price, 4);
    // The price must survive four-decimal formatting. For example, 0.55 reads back from "0.5500"
    // unchanged and passes, but 0.12345 reads back about 5e-5 away and is refused.
    if (limit && std::fabs(venue::parse_decimal_or_zero(out.price_text) - r.price) > 1e-9)
        return EngineError::validation("kalshi: price " + fmt_plain(r.price) +
                                       " has more than 4 decimal places (Kalshi prices are in 0.0001 steps)");
    return out;
}
}  // namespace

// The same whole-contract rule as placement, for callers checking a size on its own; nullopt means
// the size is acceptable.
std::optional<std::string> KalshiClient::size_refusal(double size) const {
    if (whole_contracts(size)) return std::nullopt;
    return not_whole(size);
}

// Snaps a value only when it is already within a relative 1e-9 of the venue's step. Float noise is
// removed, but a size or price that is really off-step is left for check_order to refuse. Example:
// size 4.999999999999 becomes 5, while 4.6 stays as it is.
Result<void> KalshiClient::at_precision(OrderRequest& r) const {
    if (std::isfinite(r.size) && whole_contracts(r.size)) r.size = std::round(r.size);
    if (r.order_type == OrderType::Limit && r.price > 0 && std::isfinite(r.price))
        if (const double step = at_decimals(r.price, 4); std::fabs(step - r.price) <= 1e-9 * r.price) r.price = step;
    return ok();
}

std::optional<double> KalshiClient::earlier_sent_size(double size) const {
    if (!std::isfinite(size)) return std::nullopt;
    const double whole = std::floor(size + 1e-9);
    if (!(whole >= 1.0)) return std::nullopt;
    return whole;
}

Result<void> KalshiClient::check_order(const OrderRequest& r) const {
    if (auto t = kalshi_order_text(r); !t.ok()) return std::move(t).error();
    return ok();
}

// Validates, places through submit_body, then books the result. An order still working is opened
// in orders_ under its market, with the whole count as its remaining size. One that ended at
// placement is only marked as placed_ended.
Result<std::string> KalshiClient::submit_order(const OrderRequest& r) const {
    auto t = kalshi_order_text(r);
    if (!t.ok()) return std::move(t).error();
    KalshiOrderText& sent = t.value();
    const int64_t count = sent.count;
    bool done = false;
    // submit_body sets done only on a readable accepted reply; every error path leaves it false.
    auto placed = http_.block_on(submit_body(r, count, std::move(sent.tif), std::move(sent.price_text), &done));
    if (!placed.ok()) return placed;
    // Ended at its placement, the order is still this client's: a fill of
    // it stamped by a venue clock behind ours is not history.
    if (!done) orders_.open(r.market_id, placed.value(), r.side, static_cast<double>(count));
    else orders_.placed_ended(placed.value());
    return placed;
}

// Builds the JSON body, posts it through send_retrying keyed by the client id, and reads the order
// id and status from the reply. A transport failure goes through placement_failure, and a non-2xx
// status is a rejection logged at the request's rejection level. An accepted reply with an
// unreadable body or no id is outcome-unknown or missing-id, since the order may rest at the
// venue.
net::Co<Result<std::string>> KalshiClient::submit_body(OrderRequest r, int64_t count, std::string tif,
                                                       std::string price_text, bool* done) const {
    const char* action = r.order_side == OrderSide::Buy ? "buy" : "sell";
    const char* side = r.side == Side::No ? "no" : "yes";
    json::object body;
    body["ticker"] = r.market_id;
    body["action"] = action;
    body["side"] = side;
    body["count"] = count;
    body["time_in_force"] = tif;
    // The price goes under the traded side's key, yes_price_dollars or no_price_dollars, as
    // four-decimal text.
    if (r.order_type == OrderType::Limit) body[r.side == Side::No ? "no_price_dollars" : "yes_price_dollars"] = price_text;
    // The engine's id of the order: how an order whose placement reply is
    // lost can still be found among the account's orders.
    if (!r.client_id.empty()) body["client_order_id"] = r.client_id;
    const std::string payload = venue::to_json(body);
    QV_DEBUG(kTarget, "kalshi: submitting order", {"market", r.market_id}, {"action", action}, {"side", side},
             {"price_dollars", price_text}, {"count", count});

    const std::string url = base_url_ + "/portfolio/orders";
    // The request is a builder rather than a finished request, so each time it is called it signs
    // afresh with the current time.
    auto build = [this, &url, &payload]() -> Result<net::HttpRequest> {
        net::HttpRequest req;
        req.method = "POST";
        req.url = url;
        req.json(payload);
        if (auto s = add_signed_headers(req, "POST", std::string(kPrefix) + "/portfolio/orders"); !s.ok())
            return std::move(s).error();
        return req;
    };
    auto retried = co_await http_.send_retrying(build, venue::RetryPolicy{kRateLimited},
                                                venue::warn_rate_limited("kalshi", kTarget), {}, r.client_id);
    if (!retried.ok()) co_return std::move(retried).error();
    venue::Sent& sent = retried.value().sent;
    if (!sent.ok())
        co_return venue::placement_failure(sent.error(), "kalshi", "order for market " + r.market_id,
                                           "kalshi order failed for market " + r.market_id + ": ");
    const net::HttpResponse& resp = sent.value();
    if (!resp.success()) {
        QV_LOG(venue::rejection_level(r), kTarget, "kalshi: order rejected", {"status", uint64_t{resp.status}},
               {"body", quoted(resp.body)});
        co_return EngineError::exchange("kalshi order rejected (" + net::status_text(resp.status) +
                                        "): " + quoted(resp.body));
    }
    auto doc = venue::parse_json(resp.body);
    if (!doc.ok())
        co_return outcome_unknown("order for market " + r.market_id,
                                                        "kalshi parse error: " + doc.error());
    const json::value* order = key(doc.value(), "order");
    const json::value* id = order ? key(*order, "order_id") : nullptr;
    if (!id || !id->is_string() || id->get_string().empty())
        co_return venue::missing_order_id("kalshi", "order for market " + r.market_id, venue::to_json(doc.value()));
    std::string order_id(id->get_string());
    QV_INFO(kTarget, "kalshi: order accepted", {"order_id", quoted(order_id)});
    // An immediate order answers in its final state: executed (its fills
    // finish it), or canceled with what did not fill.
    const std::string status = text(key(*order, "status"));
    *done = ieq(status, "executed") || ieq(status, "canceled");
    // Example: an IOC limit for 10 contracts that fills 4 answers with status canceled. done
    // becomes true, the order is reported as ended with "immediate_or_cancel, 4 of 10 filled", and
    // submit_order never opens it.
    if (ieq(status, "canceled"))
        venue::ended_at_placement(*this, order_id, status,
                                  tif + ", " + fmt_plain(num(key(*order, "fill_count"))) + " of " +
                                      std::to_string(count) + " filled");
    co_return order_id;
}

// ---- cancellation ---------------------------------------------------------------------------------

net::Co<Result<void>> KalshiClient::cancel_body(std::string order_id) const {
    // The id is checked by character set and then as a path segment before it goes into the DELETE
    // URL.
    if (order_id.empty()) co_return EngineError::exchange("kalshi: order_id is empty");
    if (!valid_order_id(order_id)) co_return EngineError::exchange("kalshi: invalid characters in order_id");
    auto segment = venue::path_id("kalshi", "order_id", order_id);
    if (!segment.ok()) co_return std::move(segment).error();
    net::HttpRequest req;
    req.method = "DELETE";
    req.url = base_url_ + "/portfolio/orders/" + segment.value();
    if (auto s = add_signed_headers(req, "DELETE", std::string(kPrefix) + "/portfolio/orders/" + segment.value()); !s.ok())
        co_return std::move(s).error();
    venue::Sent sent = co_await http_.send(std::move(req));
    // Transport and status are judged here; only a successful answer reaches the body check below.
    if (auto r = venue::cancel_succeeded(sent, "kalshi", order_id); !r.ok()) co_return r;
    const net::HttpResponse& resp = sent.value();
    // A reply that names the order's status must say it is canceled (an
    // order that executed first cannot be canceled).
    if (auto doc = venue::parse_json(resp.body); doc.ok()) {
        const json::value* order = key(doc.value(), "order");
        if (auto r = venue::check_cancel_state("kalshi", order_id, "status", order ? key(*order, "status") : nullptr);
            !r.ok())
            co_return r;
    }
    QV_DEBUG(kTarget, "kalshi: order canceled", {"order_id", quoted(order_id)});
    co_return ok();
}

// The order leaves orders_ only once the venue has confirmed the cancel, so a failed cancel keeps
// it for cancel_all to try again.
Result<void> KalshiClient::cancel_order(std::string_view order_id) const {
    auto r = http_.block_on(cancel_body(std::string(order_id)));
    if (!r.ok()) return r;
    orders_.forget(order_id);
    return ok();
}

venue::CancelOne KalshiClient::canceler() const {
    // Captures this, so the callable must not outlive the client.
    return [this](std::string id) { return cancel_body(std::move(id)); };
}

namespace {
// Whether a listed order carrying `order`'s client id is `order`: its
// ticker, and its side (yes / no) and action where the record says them.
bool same_kalshi_order(std::string_view ticker, std::string_view side, std::string_view action, const Order& order) {
    // A side missing from the record is not held against the match; venue::same_order checks the
    // ticker and the buy or sell action.
    if (!side.empty() && !ieq(side, order.side == Side::No ? "no" : "yes")) return false;
    return venue::same_order(order, ticker, action, "buy", "sell");
}

// The state an order record's status names: none while the order rests.
std::optional<OrderStatus> kalshi_closed(std::string_view status) {
    // executed maps to Filled and canceled to Canceled; any other status, an empty one included,
    // means still open.
    if (ieq(status, "executed")) return OrderStatus::Filled;
    if (ieq(status, "canceled")) return OrderStatus::Canceled;
    return std::nullopt;
}
}  // namespace

// Indexes resting orders by client_order_id, dropping records without one; if two share a client
// id, emplace keeps the first listed.
net::Co<Result<std::unordered_map<std::string, KalshiClient::Resting>>> KalshiClient::resting_by_client_id() const {
    auto resting = co_await resting_orders();
    if (!resting.ok()) co_return std::move(resting).error();
    std::unordered_map<std::string, Resting> out;
    for (Resting& o : resting.value())
        if (!o.client.empty()) out.emplace(o.client, std::move(o));
    co_return out;
}

// One GET of a single order by venue id. A reply naming no status is an error, so it is never read
// as an order still open.
net::Co<Result<FoundOrder>> KalshiClient::order_state(std::string order_id) const {
    if (!valid_order_id(order_id)) co_return EngineError::exchange("kalshi: invalid characters in order_id");
    auto segment = venue::path_id("kalshi", "order_id", order_id);
    if (!segment.ok()) co_return std::move(segment).error();
    auto req = page_request("/portfolio/orders/" + segment.value(), {}, "");
    if (!req.ok()) co_return std::move(req).error();
    venue::Sent sent = co_await http_.send(std::move(req).value());
    auto doc = venue::read_reply(sent, {"kalshi: order", "look-up"});
    if (!doc.ok()) co_return EngineError::exchange(doc.error().text);
    const json::value* order = key(doc.value(), "order");
    const std::string status = text(order ? key(*order, "status") : nullptr);
    const std::optional<OrderStatus> closed = kalshi_closed(status);
    if (status.empty())
        co_return EngineError::exchange("kalshi: order look-up names no status: " + quoted(venue::to_json(doc.value())));
    FoundOrder found{order_id, closed};
    if (closed)
        found.detail = "kalshi reports order " + quoted(order_id) + " " + quoted(status) + " after " +
                       fmt_plain(num(key(*order, "fill_count"))) + " filled";
    co_return found;
}

// Pages the orders filtered to resting and keeps each record that has an order id. It stops on an
// empty cursor or an empty page. Past kMaxPages it fails instead of returning a partial list,
// since check_ended_orders looks up every tracked order missing from it.
net::Co<Result<std::vector<KalshiClient::Resting>>> KalshiClient::resting_orders() const {
    std::vector<Resting> out;
    std::string cursor;
    for (unsigned page = 1;; ++page) {
        if (page > kMaxPages)
            co_return EngineError::exchange("kalshi: resting order list incomplete: more than " +
                                            std::to_string(kMaxPages) + " pages");
        auto req = page_request("/portfolio/orders", {{"status", "resting"}}, cursor);
        if (!req.ok()) co_return std::move(req).error();
        venue::Sent sent = co_await http_.send(std::move(req).value());
        auto reply = venue::read_list(sent, {"kalshi: resting order", "list"}, "orders", "orders");
        // The transient flag of the read is kept, so callers can tell a passing failure from a
        // refusal.
        if (!reply.ok())
            co_return venue::transient_if(EngineError::exchange(reply.error().text), reply.error().transient);
        for (const auto& o : reply.value().list) {
            std::string id = text(key(o, "order_id"));
            if (!id.empty())
                out.push_back(Resting{std::move(id), text(key(o, "ticker")), text(key(o, "side")),
                                      text(key(o, "action")), text(key(o, "client_order_id"))});
        }
        const std::string next = text(key(reply.value().doc, "cursor"));
        if (next.empty() || reply.value().list.empty()) break;
        cursor = next;
    }
    co_return out;
}

// Cancels, by venue id, each resting order whose client id is in ids. An id not resting, or one
// whose cancel fails, is only warned about and stays out of the result. Returns the client ids
// actually canceled.
net::Co<Result<std::vector<std::string>>> KalshiClient::cancel_unknown_body(std::vector<std::string> ids) const {
    auto resting = co_await resting_by_client_id();
    if (!resting.ok()) co_return std::move(resting).error();
    std::vector<std::string> done;
    for (const auto& id : ids) {
        auto it = resting.value().find(id);
        if (it == resting.value().end()) {
            QV_WARN(kTarget, "kalshi: order of unknown outcome not resting, nothing to cancel", {"order_id", id});
            continue;
        }
        if (auto r = co_await cancel_body(it->second.id); r.ok()) {
            done.push_back(id);
        } else {
            QV_WARN(kTarget, "kalshi: cancel of order of unknown outcome failed", {"order_id", id},
                    {"venue_order_id", quoted(it->second.id)}, {"error", r.error().to_string()});
        }
    }
    co_return done;
}

// Keyed by the engine's order id, which placement sent as client_order_id; find_body and
// cancel_unknown search by it.
void KalshiClient::remember_unknown(const Order& order) const { unknown_.remember(order.id, order.market_id); }

// Searches the market's orders of every state, from the listing start, for one whose
// client_order_id is the engine's id and whose ticker, side and action match. The first match is
// returned with its closed state. Reading the whole listing without a match is exchange_not_found.
net::Co<Result<FoundOrder>> KalshiClient::find_body(Order order) const {
    const char* id_key = "client_order_id";
    // Every order of the market in any state, placed since the order was
    // made (less a minute and a venue clock behind ours, as far as it was
    // when the order was sent), newest first.
    const double start = venue::order_listing_start(order.created_at, http_.listing_reach(order.id));
    // Whole seconds, floored; bounded_venue_secs keeps the value in range before the int64 cast.
    const std::string min_ts = std::to_string(static_cast<int64_t>(std::floor(venue::bounded_venue_secs(start))));
    std::string cursor;
    for (unsigned page = 1;; ++page) {
        if (page > kMaxPages)
            co_return EngineError::exchange("kalshi: order list incomplete: more than " + std::to_string(kMaxPages) +
                                            " pages; no order with " + id_key + " " + order.id + " among them");
        auto req = page_request("/portfolio/orders", {{"ticker", order.market_id}, {"min_ts", min_ts}}, cursor);
        if (!req.ok()) co_return std::move(req).error();
        venue::Sent sent = co_await http_.send(std::move(req).value());
        auto reply = venue::read_list(sent, {"kalshi: order", "list"}, "orders", "orders");
        if (!reply.ok())
            co_return venue::transient_if(EngineError::exchange(reply.error().text), reply.error().transient);
        for (const auto& o : reply.value().list) {
            if (text(key(o, id_key)) != order.id ||
                !same_kalshi_order(text(key(o, "ticker")), text(key(o, "side")), text(key(o, "action")), order))
                continue;
            std::string id = text(key(o, "order_id"));
            // A matching record without a venue id cannot be acted on, so the search goes on.
            if (id.empty()) continue;
            const std::string status = text(key(o, "status"));
            co_return venue::found_order("kalshi", std::move(id), id_key, order.id, kalshi_closed(status), status);
        }
        const std::string next = text(key(reply.value().doc, "cursor"));
        if (next.empty() || reply.value().list.empty()) break;
        cursor = next;
    }
    // The listing covers the account's orders however they ended, but
    // nothing says it holds one the venue is still taking: no proof.
    co_return EngineError::exchange_not_found("kalshi: no order of " + quoted(order.market_id) + " has " + id_key +
                                              " " + order.id);
}

// A found order leaves unknown_, so cancel_unknown_orders stops chasing it. A not-found answer
// goes through absent_once_settled with kVenueQueue. It counts as proof of absence only after that
// queue time has passed on top of the placement's own waits.
Result<FoundOrder> KalshiClient::find_unknown(const Order& order) const {
    auto found = http_.block_on(find_body(order));
    if (found.ok()) unknown_.forget(std::span<const std::string>(&order.id, 1));
    // The listing read whole holds every order of the market since the
    // placement, however it ended: once the placement can no longer be
    // taken, finding none proves the order never reached the venue.
    if (!found.ok() && found.error().not_found())
        return http_.absent_once_settled(found.error(), order.id, kVenueQueue,
                                         "its look-up lists the market's orders of every state since the placement");
    return found;
}

Result<FoundOrder> KalshiClient::look_up(const Order& order) const {
    // By the venue's id: one request, however many orders the market holds.
    auto found = http_.block_on(order_state(order.id));
    // A closed order leaves the orders a cancel-all reaches.
    if (found.ok() && found.value().closed) orders_.forget(order.id);
    return found;
}

// Finds the resting order by client id and checks it is of this order's market, side and action
// before canceling. venue_id is written before the cancel is sent, so the caller has it even when
// the cancel fails.
Result<void> KalshiClient::cancel_unknown(const Order& order, std::string& venue_id) const {
    auto resting = http_.block_on(resting_by_client_id());
    if (!resting.ok()) return std::move(resting).error();
    auto it = resting.value().find(order.id);
    if (it == resting.value().end())
        return EngineError::exchange("kalshi: no resting order has client_order_id " + order.id +
                                     " (the order was never placed or is no longer resting); nothing was canceled");
    const Resting& listed = it->second;
    if (!same_kalshi_order(listed.ticker, listed.side, listed.action, order))
        return EngineError::exchange("kalshi: the resting order with client_order_id " + order.id + " is " +
                                     quoted(listed.id) + " of " + quoted(listed.ticker) +
                                     ", not of this order's market and side; nothing was canceled");
    venue_id = it->second.id;
    auto r = http_.block_on(cancel_body(venue_id));
    if (!r.ok()) return r;
    unknown_.forget(std::span<const std::string>(&order.id, 1));
    return ok();
}

// Returns a count, never an error. A failed resting-order listing is logged and counts as zero,
// and the orders stay in unknown_ for the next call. Only the ids actually canceled are forgotten
// and appended to canceled.
uint64_t KalshiClient::cancel_unknown_orders(std::optional<std::string_view> market_id,
                                             std::vector<std::string>* canceled) const {
    std::vector<std::string> ids = unknown_.ids(market_id);
    if (ids.empty()) return 0;
    auto done = http_.block_on(cancel_unknown_body(std::move(ids)));
    if (!done.ok()) {
        QV_WARN(kTarget, "kalshi: orders of unknown outcome not canceled", {"error", done.error().to_string()});
        return 0;
    }
    unknown_.forget(done.value());
    if (canceled) canceled->insert(canceled->end(), done.value().begin(), done.value().end());
    return done.value().size();
}

Result<uint64_t> KalshiClient::cancel_all(std::vector<std::string>* canceled) const {
    // Tracked orders are canceled by venue id first, and the two counts add up.
    const uint64_t n = venue::cancel_all_tracked(http_, orders_, "kalshi", kTarget, canceler(), canceled);
    // Orders of unknown outcome are found by their client id.
    return n + cancel_unknown_orders(std::nullopt, canceled);
}

Result<uint64_t> KalshiClient::cancel_for_market(std::string_view market_id, std::vector<std::string>* canceled) const {
    // The same two steps as cancel_all, limited to one market's tracked orders and unknown ones.
    const uint64_t n = venue::cancel_market_tracked(http_, orders_, "kalshi", kTarget, market_id,
                                                    orders_.for_market(market_id), canceler(), canceled);
    return n + cancel_unknown_orders(market_id, canceled);
}

// ---- fills ----------------------------------------------------------------------------------------

struct KalshiClient::Walk : venue::FillWalk {
    // Set when a page held a timed fill already reported, which ends an incremental walk at that
    // page.
    bool met_seen = false;
};

namespace {
// The side's own dollar key, else its cents keys divided by 100.
double price_of(const json::value& f, bool yes) {
    // Example: yes_price_dollars 0.42 gives 0.42; when it is absent, yes_price 42 gives 42 / 100 =
    // 0.42. With no key the result is 0, which map_fill refuses.
    const double dollars = num(key(f, yes ? "yes_price_dollars" : "no_price_dollars"));
    if (dollars > 0) return dollars;
    if (const json::value* c = first_key(f, {yes ? "yes_price" : "no_price", "price"})) return num(c) / 100.0;
    return 0.0;
}
double fee_of(const json::value& f) {
    // fee_cost is in dollars and fee or taker_fee in cents; with no key the result is 0, a free
    // fill.
    const double dollars = num(key(f, "fee_cost"));
    if (dollars > 0) return dollars;
    if (const json::value* c = first_key(f, {"fee", "taker_fee"})) return num(c) / 100.0;
    return 0.0;
}
double time_of(const json::value& f) {
    // Numbers go through time_num and strings through the venue time parser, both then through
    // fill_time. Any other type gives 0, an unknown time.
    const json::value* t = first_key(f, {"created_time", "ts"});
    if (!t) return 0.0;
    return venue::fill_time(t->is_number()   ? time_num(t)
                            : t->is_string() ? kalshi_parse_time(t->get_string())
                                             : 0.0);
}
}  // namespace

// Maps one fill of the reply into the walk; false when its id was reported
// before (and its time is known).
bool KalshiClient::map_fill(const void* raw, Walk& walk) const {
    // raw must point at a json::value from a fill page.
    const json::value& f = *static_cast<const json::value*>(raw);
    const json::value* side_v = key(f, "side");
    // A missing or non-string side counts as yes, and a missing or non-string action as buy.
    const bool yes = !side_v || !side_v->is_string() || ieq(side_v->get_string(), "yes");
    const json::value* action_v = key(f, "action");
    const OrderSide order_side =
        (!action_v || !action_v->is_string() || ieq(action_v->get_string(), "buy")) ? OrderSide::Buy : OrderSide::Sell;
    const std::string order_id = text(key(f, "order_id"));
    const std::string ticker = text(key(f, "ticker"));
    const double price = price_of(f, yes);
    const double count_fp = num(key(f, "count_fp"));
    const double count = num(key(f, "count"));
    // When count_fp reads as NaN, count alone is used; otherwise the size is the larger of the
    // two.
    const double size = std::isnan(count_fp) ? count : std::max(count_fp, count);
    const double ts = time_of(f);

    const json::value* id_v = key(f, "fill_id");
    if (!id_v) id_v = key(f, "id");
    std::string fill_id = text(id_v);
    // No venue id: a key made from the content, so the same fill listed
    // again is recognised.
    if (fill_id.empty())
        fill_id = "kalshi_fill_" + fmt_plain(ts) + "_" + ticker + "_" + order_id + "_" + (yes ? "yes" : "no") + "_" +
                  (order_side == OrderSide::Buy ? "buy" : "sell") + "_" + fmt_plain(price) + "_" + fmt_plain(size);
    {
        // A fill reported before marks where earlier polls read to, but for
        // one without a time (0): listed wherever its stamp puts it, first
        // on every page for a stamp past the year 9999, it tells nothing.
        std::lock_guard<std::mutex> g(seen_m_);
        // Returning false only for a seen fill with a time is what stops walk_fill_pages. A seen
        // fill with time 0 returns true, and the walk goes on.
        if (seen_.contains(fill_id)) return ts == 0.0;
    }
    // History, not a new fill (unless a sync reads it back).
    if (walk.window.skips(ts, order_id, orders_.ours(order_id)) && !walk.window.reads_history(ts, ticker)) return true;
    const double fee = fee_of(f);
    // An invalid fill is warned about and dropped but returns true, so it never ends the walk.
    if (!std::isfinite(price) || !std::isfinite(size) || !std::isfinite(fee) || price <= 0 || size <= 0 || fee < 0) {
        QV_WARN(kTarget, "kalshi: skipping fill with non-finite or non-positive price or size",
                {"fill_id", quoted(fill_id)}, {"price", price}, {"size", size}, {"fee", fee});
        return true;
    }
    // The latest fill time booked in this walk.
    walk.newest = std::max(walk.newest, ts);
    Fill out;
    out.fill_id = fill_id;
    out.order_id = order_id;
    out.market_id = ticker;
    out.side = yes ? Side::Yes : Side::No;
    out.order_side = order_side;
    out.price = price;
    out.size = size;
    out.fee = fee;
    out.timestamp = ts;
    out.exchange = "kalshi";
    const json::value* taker = key(f, "is_taker");
    // A missing or non-bool is_taker counts as a taker fill.
    out.is_maker = taker && taker->is_bool() ? !taker->get_bool() : false;
    out.multiplier = 1.0;
    walk.fills.push_back(std::move(out));
    // Recorded as reported only after the fill is queued in walk.fills.
    std::lock_guard<std::mutex> g(seen_m_);
    seen_.insert(fill_id);
    return true;
}

// Reads fill pages newest first from min_ts, mapping each fill into walk. An incremental walk
// (full false) stops on the first page holding a timed fill already seen, while a full walk reads
// to the end. WalkEnd carries the cursor to resume from after a page cap or an error, and an empty
// cursor when the listing was read through.
net::Co<venue::WalkEnd> KalshiClient::walk_fill_pages(Walk& walk, std::string min_ts, std::string cursor,
                                                       bool full) const {
    venue::WalkEnd end;
    walk.met_seen = false;
    for (unsigned page = 1;; ++page) {
        // Set before each page, so a failure reports the cursor of the page that failed.
        end.cursor = cursor;
        if (page > kMaxPages) {
            end.problem = "more than " + std::to_string(kMaxPages) + " pages of new fills";
            end.capped = true;
            break;
        }
        auto req = page_request("/portfolio/fills", {{"min_ts", min_ts}}, cursor);
        if (!req.ok()) {
            end.problem = req.error().to_string();
            break;
        }
        venue::Sent sent = co_await http_.send(std::move(req).value());
        auto reply = venue::read_list(sent, {"kalshi: fill", "poll", venue::ReplyNames::Style::Poll}, "fills", "fills");
        if (!reply.ok()) {
            end.problem = std::move(reply.error().text);
            // Only a definite, non-transient refusal of the very first page is flagged this way.
            end.refused_first = page == 1 && reply.error().answered && !reply.error().transient;
            break;
        }
        for (const auto& f : reply.value().list)
            if (!map_fill(&f, walk) && !full) walk.met_seen = true;
        const std::string next = text(key(reply.value().doc, "cursor"));
        // Newest first: a page holding a fill reported before reaches what
        // earlier polls have read.
        if (walk.met_seen || next.empty() || reply.value().list.empty()) {
            end.cursor.clear();
            break;
        }
        cursor = next;
    }
    co_return end;
}

// Wires walk_fill_pages and the min_ts formatter into the shared poll_fill_pages, which applies
// the watermark and fills the inbox. walk lives in this coroutine's frame, so it outlives every
// page call.
net::Co<Result<PolledFills>> KalshiClient::poll_body() const {
    Walk walk;
    venue::WalkPages pages = [this, &walk](std::string from, std::string cursor, bool full) {
        return walk_fill_pages(walk, std::move(from), std::move(cursor), full);
    };
    // The listing starts at `min_ts`, whole seconds. Fill times past
    // kLatestVenueSecs are booked as unknown (0), so the window stays
    // within it; the bound is kept here too before the conversion.
    venue::ListingFrom min_ts = [](const FillWatermark::Window& window) {
        return std::to_string(static_cast<int64_t>(std::floor(venue::bounded_venue_secs(window.from()))));
    };
    co_return co_await venue::poll_fill_pages(walk, watermark_, inbox_, "kalshi", kTarget, pages, min_ts);
}

void KalshiClient::remember_open(const Order& order, std::span<const std::string> journalled) const {
    // Hands a journalled order back to orders_ so fills and cancels can reach it again.
    orders_.take_back(order, journalled);
}

void KalshiClient::read_back_fills(double since, const std::vector<std::string>& known,
                                 const std::vector<std::string>* history_held) const {
    // Passes the span and orders to re-read to the watermark, which widens later polls for them.
    watermark_.read_back(since, FillWatermark::KnownOrders(known.begin(), known.end()), history_held);
}

std::vector<Fill> KalshiClient::poll_fills() const { return poll_and_check().fills; }

// Resting orders come from the paged listing; each tracked order missing from it is looked up by
// venue id through order_state.
void KalshiClient::check_ended_orders() const {
    // Orders the venue ended on its own: the resting list, then a look-up of each order it no longer holds.
    venue::check_ended(
        http_, *this, orders_, kTarget,
        [this]() -> net::Co<Result<std::vector<std::string>>> {
            auto resting = co_await resting_orders();
            if (!resting.ok()) co_return std::move(resting).error();
            std::vector<std::string> ids;
            for (Resting& o : resting.value()) ids.push_back(std::move(o.id));
            co_return ids;
        },
        [this](std::string id) { return order_state(std::move(id)); });
}

PolledFills KalshiClient::poll_fills_checked() const {
    // Without auth, nothing is sent and no fills are returned, with the flag set to false.
    if (!has_auth()) {
        QV_DEBUG(kTarget, "kalshi: skipping fill poll (no auth configured)");
        return {{}, false};
    }
    // An order leaves the books only once it is fully filled.
    return venue::finish_poll(http_.block_on(poll_body()), "kalshi", kTarget, inbox_, venue::forget_finished(orders_));
}

// ---- positions ----------------------------------------------------------------------------------

net::Co<Result<std::vector<Position>>> KalshiClient::positions_body() const {
    // Pages the positions, reading market_positions or, failing that, positions. Each nonzero
    // holding becomes a position: a positive holding is Yes and a negative one No, with the
    // absolute value as its size. Any unreadable row fails the whole fetch, so reconciliation
    // never works from a partial list.
    std::vector<Position> out;
    std::string cursor;
    for (unsigned page = 1;; ++page) {
        if (page > kMaxPages)
            co_return EngineError::exchange("kalshi: position fetch incomplete: more than " +
                                            std::to_string(kMaxPages) + " pages");
        auto req = page_request("/portfolio/positions", {}, cursor);
        if (!req.ok()) co_return std::move(req).error();
        venue::Sent sent = co_await http_.send(std::move(req).value());
        auto doc = venue::read_reply(sent, {"kalshi: position", "fetch"});
        if (!doc.ok()) co_return EngineError::exchange(doc.error().text);
        const json::value* rows = key(doc.value(), "market_positions");
        if (!rows && doc.value().is_object()) rows = key(doc.value(), "positions");
        // A first page without a list holds nothing; a later page without
        // one (the venue's cursor promised more) or a list of another type
        // leaves the positions incomplete.
        if (!rows && page == 1) break;
        if (!rows || !rows->is_array())
            co_return EngineError::exchange("kalshi: position fetch incomplete: page " + std::to_string(page) +
                                            " holds no position list");
        for (const auto& row : rows->as_array()) {
            // The holding is position_fp, or the older position where that
            // is absent or 0; each one listed must read, or the fetch fails
            // (see venue::listed_size).
            const json::value* fp = key(row, "position_fp");
            const json::value* whole = key(row, "position");
            if (!fp && !whole) co_return venue::unreadable_position("kalshi", "position_fp", row);
            double h = 0.0;
            if (fp) {
                const std::optional<double> v = venue::listed_size(fp);
                if (!v) co_return venue::unreadable_position("kalshi", "position_fp", row);
                h = *v;
            }
            if (h == 0 && whole) {
                const std::optional<double> v = venue::listed_size(whole);
                if (!v) co_return venue::unreadable_position("kalshi", "position", row);
                h = *v;
            }
            // A zero holding, on either key, is a closed position and is left out.
            if (h == 0) continue;
            const std::optional<std::string> ticker = venue::listed_id(key(row, "ticker"));
            if (!ticker) co_return venue::unreadable_position("kalshi", "ticker", row);
            const double size = std::fabs(h);
            const double traded = num(key(row, "total_traded_dollars"));
            // Example: position_fp -10 with total_traded_dollars 4.5 and market_exposure_dollars 5
            // gives a No position of 10 at an average of 0.45. Its unrealized PnL is 5 - 10 * 0.45
            // = 0.5.
            const double avg = traded > 0 ? traded / size : 0.0;
            Position p;
            p.market_id = *ticker;
            p.side = h < 0 ? Side::No : Side::Yes;
            p.size = size;
            p.avg_entry_price = avg;
            p.realized_pnl = num(key(row, "realized_pnl_dollars"));
            p.unrealized_pnl = num(key(row, "market_exposure_dollars")) - size * avg;
            p.exchange = "kalshi";
            p.multiplier = 1.0;
            out.push_back(std::move(p));
        }
        const std::string next = text(key(doc.value(), "cursor"));
        // Stops on an empty cursor or an empty page, like the other listings.
        if (next.empty() || rows->as_array().empty()) break;
        cursor = next;
    }
    if (!out.empty())
        QV_INFO(kTarget, "kalshi: fetched positions for reconciliation", {"count", static_cast<uint64_t>(out.size())});
    co_return out;
}

Result<std::vector<Position>> KalshiClient::fetch_positions() const {
    // Without auth, nothing is sent and an empty list is returned as success.
    if (!has_auth()) {
        QV_DEBUG(kTarget, "kalshi: skipping position fetch (no auth configured)");
        return std::vector<Position>{};
    }
    return http_.block_on(positions_body());
}

}  // namespace quorvel
