#include "exchanges/alpaca.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "crypto/encodings.hpp"
#include "exchanges/venue_json.hpp"
#include "exchanges/venue_orders.hpp"
#include "exchanges/venue_time.hpp"

namespace quorvel {

using venue::ieq;
using venue::key;
using venue::num;
using venue::text;
namespace json = boost::json;

namespace {
constexpr const char* kTarget = "_quorvel::exchanges::alpaca";
constexpr unsigned kRateLimited[] = {429};
// How order placements are retried (rate limits only).
constexpr venue::RetryPolicy kPlacementRetries{kRateLimited};
// How long the venue may take to work off a request it received before a
// lookup finds the order (beyond the placement's own time-outs and waits).
constexpr std::chrono::seconds kVenueQueue{60};
constexpr unsigned kPageSize = 100;
constexpr unsigned kMaxPages = 50;
// Fills stamped this little before the client was made still count (the
// venue's clock and ours differ a little).
constexpr double kClockSkewSecs = 5.0;
// A quantity or price whose nine-decimal text differs from it by more than
// this share is refused rather than sent changed.
constexpr double kMaxFormatChange = 1e-6;

std::string quoted(std::string_view body) { return venue::quote_body(body); }

EngineError outcome_unknown(std::string_view what, std::string_view detail) {
    return venue::outcome_unknown("alpaca", what, detail);
}

// Letters, digits, '-' and '_': what Alpaca's order ids (UUIDs) are made of.
bool valid_order_id(std::string_view id) { return venue::id_chars_ok(id); }

// The nine-decimal text of a positive quantity or price, or the refusal
// when that text would be zero or differ materially from the value.
Result<std::string> exact_text(double v, const char* what) {
    std::string t = AlpacaClient::format_decimal(v);
    const double back = venue::parse_decimal_or_zero(t);
    if (!(back > 0) || std::fabs(back - v) > kMaxFormatChange * std::fabs(v))
        return EngineError::validation("alpaca: " + std::string(what) + " " + fmt_plain(v) +
                                       " cannot be sent with nine decimals (it would be sent as " + t + ")");
    return t;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------------

bool AlpacaClient::paper_for(const std::optional<std::string>& api_url) {
    if (!api_url) return true;
    const std::string_view u = *api_url;
    if (u == kPaperUrl) return true;
    return u.size() > kPaperUrl.size() && u.substr(0, kPaperUrl.size()) == kPaperUrl && u[kPaperUrl.size()] == '/';
}

AlpacaClient::AlpacaClient(std::string api_key, std::string api_secret, std::string base_url, bool is_paper,
                           std::shared_ptr<net::Runtime> runtime)
    : api_key_(std::move(api_key)),
      api_secret_(std::move(api_secret)),
      base_url_(std::move(base_url)),
      is_paper_(is_paper),
      http_(std::move(runtime), net::HttpSettings{}, "alpaca"),
      started_at_(now_secs()),
      watermark_(started_at_, kClockSkewSecs) {
    watermark_.follow_venue_clock(http_);
    http_.hold_credential(api_key_);
    http_.hold_credential(api_secret_);
}

Result<std::unique_ptr<AlpacaClient>> AlpacaClient::create(std::string api_key, std::string api_secret,
                                                           std::optional<std::string> api_url, bool is_paper,
                                                           std::shared_ptr<net::Runtime> runtime) {
    if (api_url)
        if (auto ok = venue::check_base_url("alpaca", "api_url", *api_url); !ok.ok()) {
            crypto::secure_wipe(api_key.data(), api_key.capacity());
            crypto::secure_wipe(api_secret.data(), api_secret.capacity());
            return std::move(ok).error();
        }
    std::string base = api_url ? std::move(*api_url) : std::string(is_paper ? kPaperUrl : kLiveUrl);
    return std::unique_ptr<AlpacaClient>(
        new AlpacaClient(std::move(api_key), std::move(api_secret), std::move(base), is_paper, std::move(runtime)));
}

AlpacaClient::~AlpacaClient() {
    // The whole buffer, not only the used length: a shorter value may have
    // replaced a longer one in the same storage.
    crypto::secure_wipe(api_key_.data(), api_key_.capacity());
    crypto::secure_wipe(api_secret_.data(), api_secret_.capacity());
}

Result<net::Headers> AlpacaClient::auth_headers() const {
    // A line break in a header value would forge further headers; the
    // values themselves are never quoted.
    if (!venue::header_safe(api_key_) || !venue::header_safe(api_secret_))
        return EngineError::exchange("alpaca: exchange_key or exchange_secret holds characters not allowed in a header");
    return net::Headers{{"APCA-API-KEY-ID", api_key_},
                        {"APCA-API-SECRET-KEY", api_secret_},
                        {"User-Agent", std::string(kUserAgent)}};
}

// ---- submission -----------------------------------------------------------------------------------

std::string AlpacaClient::format_decimal(double value) {
    if (!std::isfinite(value)) return "0";
    std::string t = fmt_fixed(value, 9);
    if (t.find('.') != std::string::npos) {
        while (!t.empty() && t.back() == '0') t.pop_back();
        if (!t.empty() && t.back() == '.') t.pop_back();
    }
    if (t.empty() || t == "-") return "0";
    return t;
}

Result<AlpacaClient::Prepared> AlpacaClient::prepare(const OrderRequest& r) {
    const bool limit = r.order_type == OrderType::Limit;
    if (!(std::isfinite(r.size) && r.size > 0))
        return EngineError::exchange("invalid size for Alpaca: " + fmt_plain(r.size));
    if (limit && !(std::isfinite(r.price) && r.price > 0))
        return EngineError::exchange("invalid price for Alpaca limit order: " + fmt_plain(r.price));
    Prepared out;
    switch (r.time_in_force) {
        case TimeInForce::GTC: out.tif = "gtc"; break;
        case TimeInForce::FOK: out.tif = "fok"; break;
        case TimeInForce::FAK: out.tif = "ioc"; break;
        case TimeInForce::Day: out.tif = "day"; break;
        case TimeInForce::GTD:
            // An order that should expire must not rest until canceled.
            return EngineError::validation("alpaca: GTD time-in-force is not supported (orders carry no expiry)");
    }
    auto qty = exact_text(r.size, "size");
    if (!qty.ok()) return std::move(qty).error();
    out.qty = std::move(qty).value();
    if (limit) {
        auto p = exact_text(r.price, "price");
        if (!p.ok()) return std::move(p).error();
        out.limit_price = std::move(p).value();
    }
    return out;
}

Result<void> AlpacaClient::at_precision(OrderRequest& r) const {
    // A size nine decimals cannot carry is refused as the order's own text refuses it.
    if (r.size > 0 && std::isfinite(r.size))
        if (auto t = exact_text(r.size, "size"); !t.ok()) return std::move(t).error();
    if (auto s = size_at_decimals(r, 9, "alpaca"); !s.ok()) return s;
    if (r.order_type == OrderType::Limit && r.price > 0 && std::isfinite(r.price))
        if (auto p = exact_text(r.price, "price"); p.ok()) r.price = venue::parse_decimal_or_zero(p.value());
    return ok();
}

Result<void> AlpacaClient::check_order(const OrderRequest& r) const {
    auto prepared = prepare(r);
    if (!prepared.ok()) return std::move(prepared).error();
    return ok();
}

Result<std::string> AlpacaClient::submit_order(const OrderRequest& r) const {
    auto prepared = prepare(r);
    if (!prepared.ok()) return std::move(prepared).error();
    Prepared& p = prepared.value();
    const double sent_qty = venue::parse_decimal_or_zero(p.qty);

    bool done = false;
    auto placed =
        http_.block_on(submit_body(r, std::move(p.qty), std::move(p.tif), std::move(p.limit_price), &done));
    if (!placed.ok()) return placed;
    // Ended at its placement, the order is still this client's: a fill of
    // it stamped by a venue clock behind ours is not history.
    if (!done) orders_.open(r.market_id, placed.value(), Side::Long, sent_qty);
    else orders_.placed_ended(placed.value());
    return placed;
}

namespace {
// An order's state as Alpaca names it: closed when filled, canceled,
// expired or rejected; nullopt while it may still work.
std::optional<OrderStatus> alpaca_closed(std::string_view status) {
    if (ieq(status, "filled")) return OrderStatus::Filled;
    if (ieq(status, "canceled") || ieq(status, "expired")) return OrderStatus::Canceled;
    if (ieq(status, "rejected")) return OrderStatus::Rejected;
    return std::nullopt;
}
// The most open orders one listing answers, and the most pages of it read.
constexpr std::size_t kOpenListLimit = 500;
constexpr unsigned kOpenListPages = 50;
}  // namespace

net::Co<Result<std::vector<std::string>>> AlpacaClient::open_order_ids() const {
    // Oldest first, a page of up to 500 at a time: a full page goes on from
    // the submission time of its newest order, a little before it (`after`
    // is exclusive and the texts are written to the millisecond), so orders
    // sharing that instant are listed again rather than skipped; the ids
    // already read are not counted twice.
    auto h = auth_headers();
    if (!h.ok()) co_return std::move(h).error();
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    std::string after;
    for (unsigned page = 1;; ++page) {
        if (page > kOpenListPages)
            co_return EngineError::exchange("alpaca: open order list incomplete: more than " +
                                            std::to_string(kOpenListPages) + " pages of " +
                                            std::to_string(kOpenListLimit));
        net::HttpRequest req;
        req.url = base_url_ + "/v2/orders";
        req.query = {{"status", "open"}, {"limit", std::to_string(kOpenListLimit)}, {"direction", "asc"}};
        if (!after.empty()) req.query.emplace_back("after", after);
        req.headers = h.value();
        venue::Sent sent = co_await http_.send(std::move(req));
        auto doc = venue::read_reply(sent, {"alpaca: open order", "list"});
        if (!doc.ok()) co_return EngineError::exchange(doc.error().text);
        if (!doc.value().is_array())
            co_return EngineError::exchange("alpaca: open order reply is not a list: " +
                                            quoted(venue::to_json(doc.value())));
        const auto& list = doc.value().as_array();
        std::size_t fresh = 0;
        double newest = 0.0;
        for (const auto& o : list) {
            std::string id = text(key(o, "id"));
            if (id.empty())
                co_return EngineError::exchange("alpaca: open order without an id: " + quoted(venue::to_json(o)));
            newest = std::max(newest, venue::parse_venue_time(text(key(o, "submitted_at"))));
            if (seen.insert(id).second) {
                ids.push_back(std::move(id));
                ++fresh;
            }
        }
        if (list.size() < kOpenListLimit) break;
        // A full page: more may follow, from its newest submission time.
        if (fresh == 0 || !(newest > 0.0))
            co_return EngineError::exchange("alpaca: open order list may be cut short: a full page of " +
                                            std::to_string(list.size()) +
                                            " orders gives no later submission time to go on from");
        after = venue::format_venue_time(newest - 0.002);
    }
    co_return ids;
}

net::Co<Result<FoundOrder>> AlpacaClient::order_state(std::string order_id) const {
    if (!valid_order_id(order_id)) co_return EngineError::exchange("alpaca: invalid characters in order_id");
    auto segment = venue::path_id("alpaca", "order_id", order_id);
    if (!segment.ok()) co_return std::move(segment).error();
    auto h = auth_headers();
    if (!h.ok()) co_return std::move(h).error();
    net::HttpRequest req;
    req.url = base_url_ + "/v2/orders/" + segment.value();
    req.headers = std::move(h).value();
    venue::Sent sent = co_await http_.send(std::move(req));
    auto doc = venue::read_reply(sent, {"alpaca: order", "look-up"});
    if (!doc.ok()) co_return EngineError::exchange(doc.error().text);
    if (text(key(doc.value(), "id")) != order_id)
        co_return EngineError::exchange("alpaca: order look-up of " + quoted(order_id) + " answered another order: " +
                                        quoted(venue::to_json(doc.value())));
    const std::string status = text(key(doc.value(), "status"));
    if (status.empty())
        co_return EngineError::exchange("alpaca: order look-up names no status: " +
                                        quoted(venue::to_json(doc.value())));
    FoundOrder found{order_id, alpaca_closed(status)};
    if (found.closed)
        found.detail = "alpaca reports order " + quoted(order_id) + " " + quoted(status) + " after " +
                       quoted(text(key(doc.value(), "filled_qty"))) + " filled";
    co_return found;
}

net::Co<Result<std::string>> AlpacaClient::submit_body(OrderRequest r, std::string qty, std::string tif,
                                                       std::string limit_price, bool* done) const {
    const char* side = r.order_side == OrderSide::Buy ? "buy" : "sell";
    const bool limit = r.order_type == OrderType::Limit;
    // One client order id per submission, every retry carrying the same
    // one: the engine's id of the order, so that an order whose placement
    // reply is lost can be found by it.
    const std::string client_order_id = r.client_id.empty() ? new_uuid_v4() : r.client_id;
    json::object body;
    body["symbol"] = r.market_id;
    body["qty"] = qty;
    body["side"] = side;
    body["type"] = limit ? "limit" : "market";
    body["time_in_force"] = tif;
    body["client_order_id"] = client_order_id;
    if (limit) body["limit_price"] = limit_price;
    const std::string payload = venue::to_json(body);
    QV_DEBUG(kTarget, "alpaca: submitting order", {"symbol", quoted(r.market_id)}, {"side", side},
             {"price", r.price}, {"size", r.size});

    const std::string url = base_url_ + "/v2/orders";
    auto build = [this, &url, &payload]() -> Result<net::HttpRequest> {
        auto h = auth_headers();
        if (!h.ok()) return std::move(h).error();
        net::HttpRequest req;
        req.method = "POST";
        req.url = url;
        req.headers = std::move(h).value();
        req.json(payload);
        return req;
    };
    std::function<Result<net::HttpRequest>()> build_fn = build;
    std::function<void(unsigned, unsigned, uint64_t)> retry_fn = venue::warn_rate_limited("alpaca", kTarget);
    venue::RetryPolicy policy = kPlacementRetries;
    auto retried = co_await http_.send_retrying(std::move(build_fn), policy, std::move(retry_fn), {}, client_order_id);
    if (!retried.ok()) co_return std::move(retried).error();
    venue::Sent& sent = retried.value().sent;
    const std::string what = "order for " + quoted(r.market_id) + " (client_order_id " + client_order_id + ")";
    if (!sent.ok())
        co_return venue::placement_failure(sent.error(), "alpaca", what,
                                           "alpaca order failed for " + quoted(r.market_id) + ": ");
    const net::HttpResponse& resp = sent.value();
    if (resp.status == 403)
        co_return EngineError::exchange("alpaca: forbidden (403) \u2014 check API key permissions: " +
                                        quoted(resp.body));
    if (!resp.success()) co_return venue::order_rejected(resp, "alpaca", kTarget, venue::rejection_level(r));
    // Accepted, but without a readable reply the order's id is unknown.
    auto doc = venue::parse_json(resp.body);
    if (!doc.ok()) co_return outcome_unknown(what, "alpaca parse error: " + doc.error());
    const json::value* id = key(doc.value(), "id");
    if (!id || !id->is_string() || id->get_string().empty())
        co_return venue::missing_order_id("alpaca", what, venue::to_json(doc.value()));
    std::string order_id(id->get_string());
    QV_INFO(kTarget, "alpaca: order accepted", {"order_id", quoted(order_id)});
    // An answer in a final state: filled (its fills finish it), or ended
    // with what did not fill.
    const std::string status = text(key(doc.value(), "status"));
    if (const auto closed = alpaca_closed(status)) {
        *done = true;
        if (*closed != OrderStatus::Filled)
            venue::ended_at_placement(*this, order_id, status,
                                      tif + ", " + text(key(doc.value(), "filled_qty")) + " of " + qty + " filled",
                                      *closed);
    }
    co_return order_id;
}

// ---- cancellation ---------------------------------------------------------------------------------

net::Co<Result<void>> AlpacaClient::cancel_body(std::string order_id) const {
    if (order_id.empty()) co_return EngineError::exchange("alpaca: order_id is empty");
    if (!valid_order_id(order_id)) co_return EngineError::exchange("alpaca: invalid characters in order_id");
    auto segment = venue::path_id("alpaca", "order_id", order_id);
    if (!segment.ok()) co_return std::move(segment).error();
    auto h = auth_headers();
    if (!h.ok()) co_return std::move(h).error();
    net::HttpRequest req;
    req.method = "DELETE";
    req.url = base_url_ + "/v2/orders/" + segment.value();
    req.headers = std::move(h).value();
    venue::Sent sent = co_await http_.send(std::move(req));
    // An order the venue does not know is not confirmed canceled: it may
    // have filled, or the id may be wrong. It stays open and tracked.
    if (sent.ok() && sent.value().status == 404)
        QV_WARN(kTarget, "alpaca: cancel returned 404 (already filled / canceled / unknown id)",
                {"order_id", quoted(order_id)});
    if (auto r = venue::cancel_succeeded(sent, "alpaca", order_id); !r.ok()) co_return r;
    QV_DEBUG(kTarget, "alpaca: order canceled", {"order_id", quoted(order_id)});
    co_return ok();
}

net::Co<Result<FoundOrder>> AlpacaClient::lookup_client_id(Order order) const {
    const std::string& client_id = order.id;
    auto h = auth_headers();
    if (!h.ok()) co_return std::move(h).error();
    net::HttpRequest req;
    req.url = base_url_ + "/v2/orders:by_client_order_id";
    req.query.emplace_back("client_order_id", client_id);
    req.headers = std::move(h).value();
    venue::Sent sent = co_await http_.send(std::move(req));
    // The look-up covers every order of the account whatever its state
    // (open, filled, canceled, expired): the venue's own "order not found"
    // (code 40410000) proves it never received the order. Any other 404 (a
    // wrong base URL, a proxy) proves nothing.
    if (sent.ok() && sent.value().status == 404) {
        auto doc = venue::parse_json(sent.value().body);
        const json::value* code = doc.ok() ? key(doc.value(), "code") : nullptr;
        if (code && ((code->is_int64() && code->get_int64() == 40410000) ||
                     (code->is_uint64() && code->get_uint64() == 40410000)))
            co_return EngineError::exchange_order_absent("alpaca has no order with client_order_id " + client_id +
                                                         " (its look-up covers every order of the account)");
        co_return EngineError::exchange("alpaca: order lookup by client_order_id " + client_id +
                                        " answered 404 without the venue's \"order not found\": " +
                                        quoted(sent.value().body) + "; nothing was canceled");
    }
    auto doc = venue::read_reply(sent, {"alpaca: order lookup by client_order_id", ""});
    if (!doc.ok()) co_return EngineError::exchange(doc.error().text);
    const std::string id = text(key(doc.value(), "id"));
    const std::string echoed = text(key(doc.value(), "client_order_id"));
    if (id.empty() || (!echoed.empty() && echoed != client_id))
        co_return EngineError::exchange("alpaca: order lookup by client_order_id " + client_id +
                                        " gave no order id: " + quoted(venue::to_json(doc.value())));
    // Another market's (or direction's) order under that client id is not
    // this one (the record's symbol and side are checked where it has them).
    const std::string symbol = text(key(doc.value(), "symbol"));
    if (!venue::same_order(order, symbol.empty() ? std::string_view(order.market_id) : std::string_view(symbol),
                           text(key(doc.value(), "side")), "buy", "sell"))
        co_return EngineError::exchange("alpaca: order lookup by client_order_id " + client_id + " found order " +
                                        quoted(id) + " of " + quoted(symbol) + ", not of this order's market " +
                                        quoted(order.market_id) + " and side; nothing was canceled");
    const std::string status = text(key(doc.value(), "status"));
    co_return venue::found_order("alpaca", id, "client_order_id", client_id, alpaca_closed(status), status);
}

Result<FoundOrder> AlpacaClient::look_up(const Order& order) const {
    auto found = http_.block_on(order_state(order.id));
    // A closed order leaves the orders a cancel-all reaches.
    if (found.ok() && found.value().closed) orders_.forget(order.id);
    return found;
}

// "Not found" proves the order absent only once its placement can no longer
// be taken: a placement that timed out may still sit in the venue's queue
// and go live after the look-up. Sooner, the answer is this error.
std::optional<EngineError> AlpacaClient::too_soon_to_tell(const Order& order, std::string_view what) const {
    const std::optional<std::string> unproven = http_.absence_unproven(order.id, kVenueQueue);
    if (!unproven) return std::nullopt;
    return EngineError::exchange_not_found("alpaca: order lookup by client_order_id " + order.id + " found no order, " +
                                           *unproven + "; " + std::string(what));
}

Result<FoundOrder> AlpacaClient::find_unknown(const Order& order) const {
    auto found = http_.block_on(lookup_client_id(order));
    if (!found.ok() && found.error().order_absent())
        if (auto soon = too_soon_to_tell(order, "the order stays open")) return std::move(*soon);
    return found;
}

Result<void> AlpacaClient::cancel_unknown(const Order& order, std::string& venue_id) const {
    auto found = http_.block_on(lookup_client_id(order));
    if (!found.ok() && found.error().order_absent())
        if (auto soon = too_soon_to_tell(order, "nothing was canceled and the order stays open: retry the cancel later"))
            return std::move(*soon);
    if (!found.ok()) return std::move(found).error();
    venue_id = found.value().venue_id;
    // An order the look-up finds closed is not canceled: it has nothing
    // left to cancel, and the engine takes the state the venue reports.
    if (found.value().closed)
        return EngineError::exchange_order_closed(found.value().detail + "; no cancel was sent",
                                                  *found.value().closed == OrderStatus::Filled);
    auto r = http_.block_on(cancel_body(venue_id));
    if (!r.ok()) return r;
    orders_.forget(venue_id);
    return ok();
}

Result<void> AlpacaClient::cancel_order(std::string_view order_id) const {
    auto r = http_.block_on(cancel_body(std::string(order_id)));
    if (!r.ok()) return r;
    orders_.forget(order_id);
    return ok();
}

net::Co<Result<std::vector<std::string>>> AlpacaClient::cancel_all_body() const {
    auto h = auth_headers();
    if (!h.ok()) co_return std::move(h).error();
    net::HttpRequest req;
    req.method = "DELETE";
    req.url = base_url_ + "/v2/orders";
    req.headers = std::move(h).value();
    venue::Sent sent = co_await http_.send(std::move(req));
    auto answered = venue::request_succeeded(sent, "alpaca", "cancel-all", "alpaca cancel-all failed");
    if (!answered.ok()) co_return std::move(answered).error();
    const net::HttpResponse& resp = sent.value();
    std::vector<std::string> canceled;
    auto doc = venue::parse_json(resp.body);
    if (!doc.ok()) {
        // Which orders went is unknown: nothing is forgotten, none reported.
        QV_WARN(kTarget, "alpaca: cancel-all response parse failed", {"error", doc.error()});
    } else if (doc.value().is_array()) {
        // One element per order: its own status says whether it went.
        for (const auto& e : doc.value().as_array()) {
            const std::string id = text(key(e, "id"));
            const json::value* s = key(e, "status");
            uint64_t status = 0;
            if (s && s->is_uint64()) status = s->get_uint64();
            else if (s && s->is_int64() && s->get_int64() >= 0) status = static_cast<uint64_t>(s->get_int64());
            if (status >= 200 && status <= 299) {
                if (!id.empty()) canceled.push_back(id);
            } else if (!id.empty()) {
                QV_WARN(kTarget, "alpaca: cancel-all: per-order cancel failed", {"order_id", quoted(id)},
                        {"status", status});
            }
        }
    }
    QV_INFO(kTarget, "alpaca: canceled all orders", {"count", static_cast<uint64_t>(canceled.size())});
    co_return canceled;
}

Result<uint64_t> AlpacaClient::cancel_all(std::vector<std::string>* canceled) const {
    auto r = http_.block_on(cancel_all_body());
    if (!r.ok()) return std::move(r).error();
    // Only the orders the venue reported canceled are forgotten.
    std::vector<std::string>& done = r.value();
    if (!done.empty()) orders_.forget(done);
    const uint64_t n = done.size();
    if (canceled) canceled->insert(canceled->end(), done.begin(), done.end());
    return n;
}

Result<uint64_t> AlpacaClient::cancel_for_market(std::string_view market_id, std::vector<std::string>* canceled) const {
    return venue::cancel_market_tracked(
        http_, orders_, "alpaca", kTarget, market_id, orders_.for_market(market_id),
        [this](std::string id) { return cancel_body(std::move(id)); }, canceled);
}

// ---- fills ----------------------------------------------------------------------------------------

struct AlpacaClient::Walk {
    double history = 0.0;  // fills before this happened before the client existed
    double newest = 0.0;   // newest fill time booked
    FillWatermark::Window window;  // the poll's window (and what it reads back)
    double read_to = 0.0;          // the time of the last activity read that has one
    std::vector<Fill> fills;
    std::unordered_map<std::string, unsigned> occurrences;  // content key -> times met in this poll
};

void AlpacaClient::map_activity(const void* raw, Walk& walk) const {
    const json::value& a = *static_cast<const json::value*>(raw);
    if (!ieq(text(key(a, "activity_type")), "fill")) return;
    const std::string order_id = text(key(a, "order_id"));
    const std::string symbol = text(key(a, "symbol"));
    const double size = num(key(a, "qty"));
    const double price = num(key(a, "price"));
    const json::value* side_v = key(a, "side");
    const OrderSide order_side =
        (!side_v || !side_v->is_string() || ieq(side_v->get_string(), "buy")) ? OrderSide::Buy : OrderSide::Sell;
    double ts = 0.0;
    if (const json::value* t = key(a, "transaction_time")) {
        if (t->is_string()) ts = venue::parse_venue_time(t->get_string());
        else if (t->is_number()) ts = num(t);
    }
    ts = venue::fill_time(ts);
    if (ts != 0.0) walk.read_to = ts;

    std::string fill_id = text(key(a, "id"));
    // No venue id: a key made from the content, so the same fill listed
    // again is recognised. Identical fills in one poll are distinct fills:
    // the second and later carry their occurrence number.
    if (fill_id.empty()) {
        fill_id = "alpaca_fill_" + order_id + "_" + symbol + "_" + fmt_plain(ts) + "_" +
                  (order_side == OrderSide::Buy ? "buy" : "sell") + "_" + fmt_plain(price) + "_" + fmt_plain(size);
        if (const unsigned n = ++walk.occurrences[fill_id]; n > 1) fill_id += "#" + std::to_string(n);
    }
    {
        std::lock_guard<std::mutex> g(seen_m_);
        if (seen_.contains(fill_id)) return;
    }
    // The account's history, not a new fill (unless read back after a
    // restart, or a fill of an order this client works, stamped by a venue
    // clock behind ours, or read back by a sync).
    if (walk.window.skips_before(walk.history, ts, order_id, orders_.ours(order_id)) &&
        !walk.window.reads_history(ts, symbol))
        return;
    if (!std::isfinite(price) || !std::isfinite(size) || price <= 0 || size <= 0) {
        // Not recorded as seen: the same fill is taken once it comes whole.
        QV_WARN(kTarget, "alpaca: skipping fill with non-finite or non-positive price or size",
                {"fill_id", quoted(fill_id)}, {"price", price}, {"size", size});
        return;
    }
    {
        std::lock_guard<std::mutex> g(seen_m_);
        if (!seen_.insert(fill_id)) return;  // a concurrent poll reported it
    }
    // A time stamp ahead of our clock carries the cursor past no fill to
    // come: FillWatermark keeps it on our clock too.
    walk.newest = std::max(walk.newest, ts);
    Fill out;
    out.fill_id = std::move(fill_id);
    out.order_id = order_id;
    out.market_id = symbol;
    out.side = Side::Long;
    out.order_side = order_side;
    out.price = price;
    out.size = size;
    out.fee = 0.0;
    out.timestamp = ts;
    out.exchange = "alpaca";
    out.is_maker = false;
    out.multiplier = 1.0;
    walk.fills.push_back(std::move(out));
}

net::Co<Result<PolledFills>> AlpacaClient::poll_body() const {
    Walk walk;
    walk.history = started_at_ - kClockSkewSecs;
    walk.window = watermark_.window();
    walk.newest = walk.window.newest;
    // A walk that an earlier poll cut at the page cap goes on where the
    // listing left it (the same start, the page token of its last page):
    // fills that share the instant of the last one read are listed after it
    // (`after` is exclusive, so restarting from that instant would skip them).
    std::string after, page_token;
    {
        std::lock_guard<std::mutex> g(resume_m_);
        after = resume_after_;
        page_token = resume_token_;
    }
    const bool resumed = !page_token.empty();
    if (!resumed) after = venue::format_venue_time(walk.window.from());
    const std::string head = base_url_ + "/v2/account/activities/FILL?direction=asc&page_size=" +
                             std::to_string(kPageSize) + "&after=" + venue::percent_encode(after);
    auto resume_at = [&](std::string token) {
        std::lock_guard<std::mutex> g(resume_m_);
        resume_after_ = token.empty() ? std::string() : after;
        resume_token_ = std::move(token);
    };
    std::string problem;
    for (unsigned page = 1;; ++page) {
        if (page > kMaxPages) {
            problem = "alpaca: more than " + std::to_string(kMaxPages) + " pages of fills";
            // The next poll goes on from the last page read, and reading
            // back after a restart is not done before that walk ends. A
            // walk that must start afresh (the listing no longer takes the
            // page token) starts a millisecond before the last instant
            // read: `after` is exclusive, and the fills sharing that
            // instant not read yet must be listed again.
            resume_at(page_token);
            watermark_.read_back_from(walk.window, walk.read_to - 0.001);
            break;
        }
        auto h = auth_headers();
        if (!h.ok()) co_return std::move(h).error();
        net::HttpRequest req;
        req.url = head;
        if (!page_token.empty()) req.url += "&page_token=" + venue::percent_encode(page_token);
        req.headers = std::move(h).value();
        venue::Sent sent = co_await http_.send(std::move(req));
        auto doc = venue::read_reply(sent, {"alpaca: fill", "poll", venue::ReplyNames::Style::Poll});
        if (!doc.ok() || !doc.value().is_array()) {
            problem = !doc.ok() ? std::move(doc.error().text)
                                : "alpaca: fill reply is not a list: " + quoted(venue::to_json(doc.value()));
            // A walk that broke off goes on from its last page read; a
            // resumed walk refused at once starts afresh from the window
            // (the listing may no longer take that page token).
            resume_at(resumed && page == 1 ? std::string() : page_token);
            break;
        }
        const json::array& items = doc.value().as_array();
        for (const auto& a : items) map_activity(&a, walk);
        if (items.size() < kPageSize) {
            resume_at({});
            break;
        }
        // A full page: the next one starts after its last activity.
        std::string next = text(key(items.back(), "id"));
        if (next.empty()) {
            problem = "alpaca: a full page of fills ends without an id to continue from";
            resume_at({});
            break;
        }
        page_token = std::move(next);
    }
    // The pages come oldest first, so what was read is complete up to its
    // newest fill, also when the walk broke off: the watermark moves up in
    // either case, and the next poll goes on from there (less the overlap
    // window) and never reads the same pages forever.
    if (!problem.empty()) watermark_.advance(walk.newest);
    const bool whole = venue::end_walk(problem, walk.fills.size(), walk.newest, inbox_, watermark_, "alpaca", kTarget);
    if (whole) watermark_.read_back_done(walk.window);
    co_return PolledFills{std::move(walk.fills), whole,
                          whole ? watermark_.read_whole_since(walk.window) : std::nullopt};
}

void AlpacaClient::remember_open(const Order& order, std::span<const std::string> journalled) const {
    orders_.take_back(order, journalled);
}

void AlpacaClient::read_back_fills(double since, const std::vector<std::string>& known,
                                 const std::vector<std::string>* history_held) const {
    // The read-back's walk starts at its own window, not where a cut walk
    // was (the fill lock the engine holds keeps polls out meanwhile).
    if (!watermark_.read_back(since, FillWatermark::KnownOrders(known.begin(), known.end()), history_held)) return;
    std::lock_guard<std::mutex> g(resume_m_);
    resume_after_.clear();
    resume_token_.clear();
}

std::vector<Fill> AlpacaClient::poll_fills() const { return poll_and_check().fills; }

void AlpacaClient::check_ended_orders() const {
    // Orders the venue ended on its own: the open orders (one request), then a look-up of each order not among them.
    venue::check_ended(
        http_, *this, orders_, kTarget, [this]() { return open_order_ids(); },
        [this](std::string id) { return order_state(std::move(id)); });
}

PolledFills AlpacaClient::poll_fills_checked() const {
    // An order leaves the books only once it is fully filled.
    return venue::finish_poll(http_.block_on(poll_body()), "alpaca", kTarget, inbox_, venue::forget_finished(orders_));
}

// ---- positions ----------------------------------------------------------------------------------

net::Co<Result<std::vector<Position>>> AlpacaClient::positions_body() const {
    auto h = auth_headers();
    if (!h.ok()) co_return std::move(h).error();
    net::HttpRequest req;
    req.url = base_url_ + "/v2/positions";
    req.headers = std::move(h).value();
    venue::Sent sent = co_await http_.send(std::move(req));
    // A refusal is not an account without positions.
    auto doc = venue::read_reply(sent, {"alpaca: position", "fetch"});
    if (!doc.ok()) co_return EngineError::exchange(doc.error().text);
    if (!doc.value().is_array())
        co_return EngineError::exchange("alpaca: position reply is not a list: " +
                                        quoted(venue::to_json(doc.value())));
    std::vector<Position> out;
    for (const auto& row : doc.value().as_array()) {
        // An entry not read whole fails the fetch (see venue::listed_size).
        const std::optional<double> listed = venue::listed_size(key(row, "qty"));
        if (!listed) co_return venue::unreadable_position("alpaca", "qty", row);
        const double qty = *listed;
        if (qty == 0) continue;
        std::optional<std::string> symbol = venue::listed_id(key(row, "symbol"));
        if (!symbol) co_return venue::unreadable_position("alpaca", "symbol", row);
        if (qty < 0)
            QV_DEBUG(kTarget, "alpaca: short position parsed as negative size", {"symbol", quoted(*symbol)},
                     {"qty", qty});
        Position p;
        p.market_id = std::move(*symbol);
        p.side = Side::Long;
        p.size = qty;
        p.avg_entry_price = num(key(row, "avg_entry_price"));
        p.realized_pnl = 0.0;
        p.unrealized_pnl = num(key(row, "unrealized_pl"));
        p.exchange = "alpaca";
        p.multiplier = 1.0;
        out.push_back(std::move(p));
    }
    if (!out.empty())
        QV_INFO(kTarget, "alpaca: fetched positions for reconciliation", {"count", static_cast<uint64_t>(out.size())});
    co_return out;
}

Result<std::vector<Position>> AlpacaClient::fetch_positions() const { return http_.block_on(positions_body()); }

}  // namespace quorvel
