// The Robinhood venue adapter; see robinhood.hpp for its bookkeeping and fill model.
#include "exchanges/robinhood.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "crypto/encodings.hpp"
#include "exchanges/kalshi.hpp"
#include "exchanges/venue_json.hpp"
#include "exchanges/venue_orders.hpp"
#include "exchanges/venue_time.hpp"
#include "net/url.hpp"

namespace quorvel {

using venue::header_safe;
using venue::ieq;
using venue::key;
using venue::num;
using venue::text;
namespace json = boost::json;

namespace {
constexpr const char* kTarget = "_quorvel::exchanges::robinhood";
constexpr const char* kOrdersPath = "/crypto/trading/orders/";
constexpr const char* kHoldingsPath = "/crypto/trading/holdings/";
// The quote currency of every pair the venue trades ("BTC-USD"): holdings
// are reported under the traded symbol so reconciliation matches them.
constexpr const char* kQuoteSuffix = "-USD";
constexpr unsigned kRateLimited[] = {429};
constexpr unsigned kMaxPages = 50;
// How long the venue may take to work off a placement it received, after
// the placement's own time-outs and retry waits.
constexpr std::chrono::seconds kVenueQueue{60};
// A limit price may move this much (relative) when written with eight
// decimals; more is refused.
constexpr double kMaxPriceRounding = 1e-4;
// The decimals of a quantity and of a price.
constexpr int kDecimals = 8;

std::string quoted(std::string_view body) { return venue::quote_body(body); }

EngineError outcome_unknown(std::string_view what, std::string_view detail) {
    return venue::outcome_unknown("robinhood", what, detail);
}

// Letters, digits, '-' and '_': what the venue's order ids (UUIDs) are made of.
bool valid_order_id(std::string_view id) { return venue::id_chars_ok(id); }

// The engine's state of an order record's closed state; none while it works.
std::optional<OrderStatus> robinhood_closed(std::string_view state) {
    if (ieq(state, "filled")) return OrderStatus::Filled;
    if (venue::says_canceled(state)) return OrderStatus::Canceled;
    if (ieq(state, "failed") || ieq(state, "rejected")) return OrderStatus::Rejected;
    return std::nullopt;
}

// A cursor taken from the venue's next-page link, appended to our own URL
// as it is: only characters that cannot end or extend the query pass.
bool cursor_safe(std::string_view c) {
    return !c.empty() && c.size() <= 1024 && std::all_of(c.begin(), c.end(), [](char x) {
        return (x >= 'a' && x <= 'z') || (x >= 'A' && x <= 'Z') || (x >= '0' && x <= '9') || x == '-' || x == '_' ||
               x == '.' || x == '~' || x == '%' || x == '+' || x == '=';
    });
}

// The "cursor" parameter of a next-page link; empty when there is none.
std::string cursor_of(std::string_view next) {
    const size_t q = next.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = next.substr(q + 1);
    if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        if (part.substr(0, 7) == "cursor=") return std::string(part.substr(7));
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return {};
}

// Unix seconds as the venue's time text, whole seconds, UTC.
std::string iso_utc(double secs) {
    // Held to the years 1970 to 9999: a time from a damaged journal row
    // must neither overflow the conversion nor widen the text.
    return venue::format_venue_time(std::floor(std::min(venue::bounded_venue_secs(secs), venue::kLatestVenueSecs - 1)));
}

// A whole text that reads as a number (read_number_text).
bool is_decimal(std::string_view t) { return read_number_text(t).has_value(); }

const char* tif_name(TimeInForce t) {
    switch (t) {
        case TimeInForce::GTC: return "GTC";
        case TimeInForce::GTD: return "GTD";
        case TimeInForce::FOK: return "FOK";
        case TimeInForce::FAK: return "FAK";
        case TimeInForce::Day: return "Day";
    }
    return "?";
}

}  // namespace

Result<std::string> robinhood_limit_price(double price) {
    std::string t = fmt_fixed(price, kDecimals);
    const double back = venue::parse_decimal_or_zero(t);
    if (!(back > 0.0))
        return EngineError::validation("robinhood: price " + fmt_plain(price) +
                                       " rounds to 0 at the venue's eight decimals");
    if (std::fabs(back - price) > price * kMaxPriceRounding)
        return EngineError::validation("robinhood: price " + fmt_plain(price) + " would be sent as " + t +
                                       " (the venue takes eight decimals)");
    return t;
}

// ---- construction ---------------------------------------------------------------------------------

std::string RobinhoodClient::default_api_url() { return "https://trading.robinhood.com/api/v1"; }

RobinhoodClient::RobinhoodClient(std::string token, std::optional<std::string> api_url,
                                 std::shared_ptr<net::Runtime> runtime)
    : base_url_(api_url.value_or(default_api_url())),
      token_(std::move(token)),
      http_(std::move(runtime), net::HttpSettings{}, "robinhood"),
      watermark_(now_secs()) {
    watermark_.follow_venue_clock(http_);
    http_.hold_credential(token_);
}

RobinhoodClient::~RobinhoodClient() { crypto::secure_wipe(token_.data(), token_.capacity()); }

Result<std::unique_ptr<RobinhoodClient>> RobinhoodClient::create(std::string token, std::optional<std::string> api_url,
                                                                 std::shared_ptr<net::Runtime> runtime) {
    if (api_url)
        if (auto ok = venue::check_base_url("robinhood", "api_url", *api_url); !ok.ok()) {
            crypto::secure_wipe(token.data(), token.capacity());
            return std::move(ok).error();
        }
    return std::unique_ptr<RobinhoodClient>(new RobinhoodClient(std::move(token), std::move(api_url), std::move(runtime)));
}

Result<net::HttpRequest> RobinhoodClient::make_request(std::string method, std::string url) const {
    // The error never quotes the token.
    if (!header_safe(token_))
        return EngineError::exchange("robinhood: exchange_key (the bearer token) holds characters not allowed in a header");
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers.emplace_back("Authorization", "Bearer " + token_);
    req.headers.emplace_back("Content-Type", "application/json");
    return req;
}

// ---- submission -----------------------------------------------------------------------------------

// The checks an order passes before anything is sent; answers its limit
// price text.
Result<std::string> RobinhoodClient::checked_price(const OrderRequest& r) const {
    if (!(r.size > 0) || !std::isfinite(r.size))
        return EngineError::exchange("invalid size for Robinhood: " + fmt_plain(r.size));
    if (!(r.price > 0) || !std::isfinite(r.price))
        return EngineError::exchange("invalid price for Robinhood: " + fmt_plain(r.price));
    // Every order rests at the venue until canceled: a shorter-lived time in
    // force cannot be honoured and is refused, never silently widened.
    if (r.time_in_force != TimeInForce::GTC)
        return EngineError::validation(std::string("robinhood: ") + tif_name(r.time_in_force) +
                                       " time-in-force is not supported (orders are good-till-canceled)");
    return robinhood_limit_price(r.price);
}

Result<void> RobinhoodClient::at_precision(OrderRequest& r) const {
    if (auto s = size_at_decimals(r, kDecimals, "robinhood"); !s.ok()) return s;
    // Every order is sent as a limit order at the request's price.
    if (r.price > 0 && std::isfinite(r.price))
        if (auto p = robinhood_limit_price(r.price); p.ok()) r.price = venue::parse_decimal_or_zero(p.value());
    return ok();
}

Result<void> RobinhoodClient::check_order(const OrderRequest& r) const {
    auto price = checked_price(r);
    if (!price.ok()) return std::move(price).error();
    return ok();
}

Result<std::string> RobinhoodClient::submit_order(const OrderRequest& r) const {
    auto price = checked_price(r);
    if (!price.ok()) return std::move(price).error();
    const char* side = r.order_side == OrderSide::Buy ? "buy" : "sell";

    // One client order id per call, every attempt sending the same body:
    // the engine's id of the order (the venue's record of it carries it).
    json::object body;
    body["client_order_id"] = r.client_id.empty() ? new_uuid_v4() : r.client_id;
    body["side"] = side;
    body["symbol"] = r.market_id;
    body["type"] = "limit";
    body["limit_price"] = price.value();
    body["quantity"] = decimal_text(r.size, kDecimals);
    body["time_in_force"] = "gtc";
    QV_DEBUG(kTarget, "robinhood: submitting order", {"symbol", quoted(r.market_id)}, {"side", side},
             {"price", r.price}, {"size", r.size});

    auto placed = http_.block_on(submit_body(r.market_id, venue::to_json(body), r.client_id, venue::rejection_level(r)));
    if (!placed.ok()) return placed;
    orders_.open(r.market_id, placed.value(), Side::Long, r.size);
    return placed;
}

net::Co<Result<std::string>> RobinhoodClient::submit_body(std::string market_id, std::string payload,
                                                          std::string client_id, log::Level rejected_at) const {
    const std::string url = base_url_ + kOrdersPath;
    auto build = [this, &url, &payload]() -> Result<net::HttpRequest> {
        auto req = make_request("POST", url);
        if (req.ok()) req.value().body = payload;
        return req;
    };
    auto retried = co_await http_.send_retrying(build, venue::RetryPolicy{kRateLimited},
                                                venue::warn_rate_limited("robinhood", kTarget), {},
                                                std::move(client_id));
    if (!retried.ok()) co_return std::move(retried).error();
    venue::Sent& sent = retried.value().sent;
    if (!sent.ok())
        co_return venue::placement_failure(sent.error(), "robinhood", "order for " + market_id,
                                           "robinhood order failed for " + market_id + ": ");
    const net::HttpResponse& resp = sent.value();
    if (resp.status == 401 || resp.status == 403)
        co_return EngineError::exchange("robinhood: forbidden (" + std::to_string(resp.status) +
                                        ") \u2014 check API key: " + quoted(resp.body));
    if (!resp.success()) co_return venue::order_rejected(resp, "robinhood", kTarget, rejected_at);
    auto doc = venue::parse_json(resp.body);
    if (!doc.ok())
        co_return outcome_unknown("order for " + market_id, "robinhood parse error: " + doc.error());
    const json::value* id = key(doc.value(), "id");
    if (!id || !id->is_string() || id->get_string().empty())
        co_return venue::missing_order_id("robinhood", "order for " + market_id, venue::to_json(doc.value()));
    std::string order_id(id->get_string());
    QV_INFO(kTarget, "robinhood: order accepted", {"order_id", quoted(order_id)});
    co_return order_id;
}

// ---- listing --------------------------------------------------------------------------------------

// Every page of one order listing, or what was read before it broke off.
struct RobinhoodClient::Listing {
    std::vector<json::value> orders;
    std::string problem;       // empty when every page was read
    bool unreachable = false;  // the first page got no answer or a refusal
    bool transient = false;    // ... and that may pass later (no answer, 429 or 5xx)
    bool capped = false;       // more pages than a listing reads
    std::string cursor;        // where a listing cut short goes on (empty: at its start)
};

net::Co<RobinhoodClient::Listing> RobinhoodClient::list_orders(std::string what, std::string query,
                                                               std::string cursor) const {
    Listing out;
    for (unsigned page = 1;; ++page) {
        out.cursor = cursor;
        if (page > kMaxPages) {
            out.problem = what + " incomplete: more than " + std::to_string(kMaxPages) + " pages";
            out.capped = true;
            break;
        }
        std::string url = base_url_ + kOrdersPath + "?" + query;
        if (!cursor.empty()) url += "&cursor=" + cursor;
        auto req = make_request("GET", std::move(url));
        if (!req.ok()) {
            out.problem = req.error().detail();
            out.unreachable = true;
            break;
        }
        venue::Sent sent = co_await http_.send(std::move(req).value());
        auto listed = venue::read_list(sent, {what, ""}, "results", "orders");
        if (!listed.ok()) {
            out.problem = std::move(listed.error().text);
            out.unreachable = page == 1 && !listed.error().answered;
            out.transient = out.unreachable && listed.error().transient;
            break;
        }
        for (const auto& row : listed.value().list) out.orders.push_back(row);
        const std::string next = text(key(listed.value().doc, "next"));
        if (next.empty() || listed.value().list.empty()) {
            out.cursor.clear();
            break;
        }
        cursor = cursor_of(next);
        if (!cursor_safe(cursor)) {
            out.problem = what + " incomplete: unusable next-page link";
            break;
        }
    }
    co_return out;
}

// ---- cancellation ---------------------------------------------------------------------------------

net::Co<Result<void>> RobinhoodClient::cancel_body(std::string order_id) const {
    if (order_id.empty()) co_return EngineError::exchange("robinhood: order_id is empty");
    if (!valid_order_id(order_id) || order_id.size() > 256)
        co_return EngineError::exchange("robinhood: invalid characters in order_id");
    auto segment = venue::path_id("robinhood", "order_id", order_id);
    if (!segment.ok()) co_return std::move(segment).error();
    auto req = make_request("POST", base_url_ + kOrdersPath + segment.value() + "/cancel/");
    if (!req.ok()) co_return std::move(req).error();
    venue::Sent sent = co_await http_.send(std::move(req).value());
    // A 404 is no confirmation: the order may have filled. It stays tracked
    // until its fill is reported.
    if (auto r = venue::cancel_succeeded(sent, "robinhood", order_id); !r.ok()) co_return r;
    const net::HttpResponse& resp = sent.value();
    // A reply that names the order's state must say it is canceled.
    if (auto doc = venue::parse_json(resp.body); doc.ok()) {
        if (auto r = venue::check_cancel_state("robinhood", order_id, "state", key(doc.value(), "state")); !r.ok())
            co_return r;
    }
    QV_DEBUG(kTarget, "robinhood: order canceled", {"order_id", quoted(order_id)});
    co_return ok();
}

Result<void> RobinhoodClient::cancel_order(std::string_view order_id) const {
    auto r = http_.block_on(cancel_body(std::string(order_id)));
    if (!r.ok()) return r;
    orders_.untrack(order_id);
    return ok();
}

net::Co<Result<RobinhoodClient::OrderState>> RobinhoodClient::order_state_body(std::string order_id) const {
    auto segment = venue::path_id("robinhood", "order_id", order_id);
    if (!segment.ok()) co_return std::move(segment).error();
    auto req = make_request("GET", base_url_ + kOrdersPath + segment.value() + "/");
    if (!req.ok()) co_return std::move(req).error();
    venue::Sent sent = co_await http_.send(std::move(req).value());
    auto doc = venue::read_reply(sent, {"robinhood order query", ""});
    if (!doc.ok()) co_return EngineError::exchange(doc.error().text);
    // Only a quantity that reads as a number counts: "unknown" is not zero.
    const json::value* q = key(doc.value(), "filled_quantity");
    const double filled = num(q);
    const bool readable = q && (q->is_number() || (q->is_string() && is_decimal(q->get_string())));
    if (!readable || !std::isfinite(filled) || filled < 0)
        co_return EngineError::exchange("robinhood order query: no readable filled quantity: " +
                                        quoted(venue::to_json(doc.value())));
    co_return OrderState{text(key(doc.value(), "state")), filled};
}

AmendOutcome RobinhoodClient::amend_order(std::string_view order_id, std::optional<double> new_price,
                                          std::optional<double> new_size, const OrderRequest& req,
                                          const AmendHooks& hooks) const {
    if (new_price && !(std::isfinite(*new_price) && *new_price >= 0.0))
        return {EngineError::order("amend_order: invalid new_price " + fmt_plain(*new_price))};
    if (new_size && !(std::isfinite(*new_size) && *new_size > 0.0))
        return {EngineError::order("amend_order: invalid new_size " + fmt_plain(*new_size))};
    // The replacement is checked before the original is canceled, so a
    // price the venue cannot take never costs the working order.
    OrderRequest copy = req;
    if (new_price) copy.price = *new_price;
    if (auto checked = check_order(copy); !checked.ok()) return {std::move(checked).error()};
    if (auto canceled = cancel_order(order_id); !canceled.ok())
        return {amend_cancel_failed(order_id, std::move(canceled).error())};
    if (hooks.original_canceled) hooks.original_canceled();
    const std::string id(order_id);
    const std::string shown = quoted(order_id);
    // The venue answers a cancel once it is requested, not once it is done:
    // only an order it reports canceled (with nothing filled) is replaced.
    auto read = http_.block_on(order_state_body(id));
    if (!read.ok())
        return {EngineError::exchange("robinhood: order " + shown +
                                      " was canceled but not replaced (its filled quantity is unknown): " +
                                      read.error().detail()),
                true};
    const OrderState& st = read.value();
    if (!venue::says_canceled(st.state))
        return {EngineError::exchange("robinhood: order " + shown + " was not replaced: its cancel was requested but "
                                      "the venue reports its state as " +
                                      (st.state.empty() ? std::string("unknown") : quoted(st.state)) +
                                      " (any fill is reported by the fill poll)"),
                true};
    if (st.filled > 0)
        return {EngineError::exchange("robinhood: order " + shown + " was canceled but not replaced: " +
                                      fmt_plain(st.filled) + " of it had filled (reported by the next fill poll)"),
                true};
    if (hooks.before_send)
        if (auto r = hooks.before_send(copy); !r.ok()) return {std::move(r).error(), true};
    Result<std::string> placed = submit_order(copy);
    const bool gone = !placed.ok();
    return {std::move(placed), gone};
}

venue::CancelOne RobinhoodClient::canceler() const {
    return [this](std::string id) { return cancel_body(std::move(id)); };
}

Result<void> RobinhoodClient::cancel_unknown(const Order& order, std::string& venue_id) const {
    const Listing l = http_.block_on(list_orders("robinhood open order list", "status=open"));
    if (l.unreachable) return EngineError::exchange(l.problem);
    std::string found;
    // Another symbol's (or side's) order under that client id is not this one.
    for (const auto& o : l.orders)
        if (text(key(o, "client_order_id")) == order.id &&
            venue::same_order(order, text(key(o, "symbol")), text(key(o, "side")), "buy", "sell")) {
            found = text(key(o, "id"));
            break;
        }
    if (found.empty())
        return EngineError::exchange("robinhood: no open order of " + quoted(order.market_id) +
                                     " has client_order_id " + order.id +
                                     " (the order was never placed or is no longer open" +
                                     (l.problem.empty() ? std::string() : "; the list is incomplete: " + l.problem) +
                                     "); nothing was canceled");
    venue_id = found;
    auto r = http_.block_on(cancel_body(found));
    if (!r.ok()) return r;
    orders_.forget(found);
    return ok();
}

Result<FoundOrder> RobinhoodClient::find_unknown(const Order& order) const {
    auto found = find_listed(order);
    // The listing read whole holds every order of the market since the
    // placement, whatever its state: once the placement can no longer be
    // taken, finding none proves the order never reached the venue.
    if (!found.ok() && found.error().not_found())
        return http_.absent_once_settled(found.error(), order.id, kVenueQueue,
                                         "its look-up lists the market's orders of every state since the placement");
    return found;
}

Result<FoundOrder> RobinhoodClient::look_up(const Order& order) const {
    // By the venue's id: one request, however many orders the market holds.
    if (!valid_order_id(order.id) || order.id.size() > 256)
        return EngineError::exchange("robinhood: invalid characters in order_id");
    // The answer's texts are made after the call returned: its request's
    // bearer token stays masked until they are.
    const venue::KeepSentValues keep;
    auto read = http_.block_on(order_state_body(order.id));
    if (!read.ok()) return std::move(read).error();
    const std::string& state = read.value().state;
    Result<FoundOrder> found = venue::found_order("robinhood", order.id, "", order.id, robinhood_closed(state), state);
    // A closed order leaves the orders a cancel-all reaches.
    if (found.ok() && found.value().closed) orders_.forget(order.id);
    return found;
}

Result<FoundOrder> RobinhoodClient::find_listed(const Order& order) const {
    const char* id_key = "client_order_id";
    // The answer's texts are made after the listing's call returned: its
    // request's bearer token stays masked until they are.
    const venue::KeepSentValues keep;
    // The market's orders of every state made since the order (less a
    // minute and a venue clock behind ours); their records carry the
    // client_order_id.
    const double start = venue::order_listing_start(order.created_at, http_.listing_reach(order.id));
    const std::string query = "symbol=" + net::percent_encode(order.market_id) + "&created_at_start=" +
                              net::percent_encode(iso_utc(start));
    const Listing l = http_.block_on(list_orders("robinhood order list", query));
    for (const auto& o : l.orders) {
        if (text(key(o, id_key)) != order.id ||
            !venue::same_order(order, text(key(o, "symbol")), text(key(o, "side")), "buy", "sell"))
            continue;
        std::string id = text(key(o, "id"));
        if (id.empty()) continue;
        const std::string state = text(key(o, "state"));
        return venue::found_order("robinhood", std::move(id), id_key, order.id, robinhood_closed(state), state);
    }
    // A listing that broke off has not looked at every order.
    if (!l.problem.empty())
        return venue::transient_if(EngineError::exchange(std::string("robinhood: look-up of ") + id_key + " " + order.id +
                                                         " failed: " + l.problem),
                                   l.transient);
    // Nothing says the venue is not still taking it: no proof.
    return EngineError::exchange_not_found("robinhood: no order of " + quoted(order.market_id) + " has " + id_key + " " +
                                           order.id);
}

Result<uint64_t> RobinhoodClient::cancel_all(std::vector<std::string>* canceled) const {
    const Listing l = http_.block_on(list_orders("robinhood cancel-all list", "status=open"));
    if (l.unreachable) return venue::transient_if(EngineError::exchange(l.problem), l.transient);
    std::vector<std::string> ids;
    for (const auto& o : l.orders) {
        const json::value* id = key(o, "id");
        if (id && id->is_string() && std::find(ids.begin(), ids.end(), id->get_string()) == ids.end())
            ids.emplace_back(id->get_string());
    }
    // A listing that could not be read whole: the orders this client placed
    // are canceled as well, so none is left working unseen.
    if (!l.problem.empty()) {
        QV_WARN(kTarget, "robinhood: cancel-all list incomplete, canceling tracked orders too", {"error", l.problem});
        for (auto& id : orders_.all())
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    const size_t total = ids.size();
    std::vector<std::string> done =
        ids.empty() ? std::vector<std::string>{}
                    : http_.block_on(venue::cancel_each(std::move(ids), canceler(), kTarget,
                                                        "robinhood: cancel-all: individual cancel failed"));
    // Only the orders really canceled are forgotten; the others stay tracked.
    orders_.forget(done);
    QV_INFO(kTarget, "robinhood: canceled all orders", {"count", static_cast<uint64_t>(done.size())},
            {"total", static_cast<uint64_t>(total)});
    const uint64_t n = done.size();
    if (canceled) canceled->insert(canceled->end(), done.begin(), done.end());
    return n;
}

Result<uint64_t> RobinhoodClient::cancel_for_market(std::string_view market_id,
                                                    std::vector<std::string>* canceled) const {
    return venue::cancel_market_tracked(http_, orders_, "robinhood", kTarget, market_id,
                                        orders_.for_market(market_id), canceler(), canceled);
}

// ---- fills ----------------------------------------------------------------------------------------

namespace {
// When the order was executed: its last update (it is listed once finished),
// else its creation; 0 when neither can be read.
double execution_time(const json::value& o) {
    for (std::string_view k : {"updated_at", "created_at"}) {
        const json::value* t = key(o, k);
        if (t && t->is_string()) {
            const double v = kalshi_parse_time(t->get_string());
            if (v > 0) return v;
        }
    }
    return 0.0;
}
}  // namespace

struct RobinhoodClient::FillScan {
    FillWatermark::Window window;  // fills outside it are history (or were read before)
    double newest = 0.0;           // newest execution time taken
    bool capped = false;           // a listing was cut at its page cap
    std::vector<Fill> fills;
    std::vector<EndedOrder> ended;
};

net::Co<std::string> RobinhoodClient::scan_finished(FillScan& scan, std::string since, unsigned part,
                                                     std::string cursor) const {
    const FillWatermark::Window& window = scan.window;
    std::vector<Fill>& fills = scan.fills;
    std::vector<EndedOrder>& ended = scan.ended;
    double& newest = scan.newest;
    // Filled orders, and canceled ones whose part filled before the cancel.
    static constexpr const char* kFinished[] = {"filled", "canceled"};
    const bool carried = part > 0 || !cursor.empty();
    for (; part < std::size(kFinished); ++part) {
        const char* status = kFinished[part];
        const bool resumed = !cursor.empty();
        Listing l = co_await list_orders("robinhood: fill poll", std::string("status=") + status + since,
                                         std::exchange(cursor, std::string()));
        const bool canceled = std::string_view(status) == "canceled";
        for (const auto& o : l.orders) {
            // The listing's filter is not trusted: an order still working
            // (partly filled) is booked only once it is finished.
            if (const json::value* st = key(o, "state");
                st && !(st->is_string() && (ieq(st->get_string(), status) ||
                                            (canceled && venue::says_canceled(st->get_string())))))
                continue;
            const double size = num(key(o, "filled_quantity"));
            if (canceled && size == 0.0) {
                // Canceled before any fill: one of ours still working ended
                // at the venue (a cancel of our own has forgotten it).
                std::string order_id = text(key(o, "id"));
                if (!order_id.empty() && orders_.contains(order_id)) {
                    orders_.forget(order_id);
                    ended.push_back({order_id, OrderStatus::Canceled,
                                     "robinhood reports order " + quoted(order_id) + " " +
                                         quoted(text(key(o, "state"))) + " before any fill"});
                }
                continue;
            }
            const double ts = venue::fill_time(execution_time(o));
            const std::string order_id = text(key(o, "id"));
            const std::string symbol = text(key(o, "symbol"));
            // History, or read before (unless a sync reads it back).
            if (window.skips(ts, order_id, orders_.ours(order_id)) && !window.reads_history(ts, symbol)) continue;
            const double price = num(key(o, "filled_avg_price"));
            const std::string side = text(key(o, "side"));
            std::string fill_id = order_id;
            // No venue id: a key made from the content, so the same order
            // listed again is recognised.
            if (fill_id.empty())
                fill_id = "robinhood_fill_" + symbol + "_" + fmt_plain(ts) + "_" + side + "_" + fmt_plain(price) + "_" +
                          fmt_plain(size);
            {
                std::lock_guard<std::mutex> g(seen_m_);
                if (seen_.contains(fill_id)) continue;
            }
            const bool buy = ieq(side, "buy");
            if (!buy && !ieq(side, "sell")) {
                QV_WARN(kTarget, "robinhood: skipping fill without a readable side", {"fill_id", quoted(fill_id)},
                        {"side", quoted(side)});
                continue;
            }
            if (!std::isfinite(price) || !std::isfinite(size) || price <= 0 || size <= 0) {
                QV_WARN(kTarget, "robinhood: skipping fill with non-finite or non-positive price or size",
                        {"fill_id", quoted(fill_id)}, {"price", price}, {"size", size});
                continue;
            }
            {
                std::lock_guard<std::mutex> g(seen_m_);
                if (!seen_.insert(fill_id)) continue;  // a concurrent poll reported it
            }
            newest = std::max(newest, ts);
            Fill f;
            f.fill_id = fill_id;
            f.order_id = order_id;
            f.market_id = symbol;
            f.side = Side::Long;
            f.order_side = buy ? OrderSide::Buy : OrderSide::Sell;
            f.price = price;
            f.size = size;
            f.fee = 0.0;
            f.timestamp = ts;
            f.exchange = "robinhood";
            f.is_maker = false;
            f.multiplier = 1.0;
            fills.push_back(std::move(f));
            // The part filled is all of it: the order ended canceled.
            if (canceled && !order_id.empty())
                ended.push_back({order_id, OrderStatus::Canceled,
                                 "robinhood reports order " + quoted(order_id) + " " +
                                     quoted(text(key(o, "state"))) + " after " + fmt_plain(size) + " filled"});
        }
        if (l.problem.empty()) continue;
        // Cut short (its page cap, or a failure once it has read a page):
        // the next polls go on with this listing from its next page, then
        // the ones after it. A page token refused at once is dropped: the
        // listing starts again from its first page. A fresh walk that
        // failed at its first page is walked afresh by the next poll.
        const bool refused = resumed && l.unreachable && !l.transient;
        if (carried || part > 0 || !l.cursor.empty())
            watermark_.carry({window, since, refused ? std::string() : l.cursor, 0.0, part});
        if (l.capped) {
            QV_INFO(kTarget, "robinhood: more pages of finished orders than a poll reads; the next poll goes on "
                             "from there");
            scan.capped = true;
            co_return std::string();
        }
        co_return l.problem;
    }
    co_return std::string();
}

net::Co<Result<PolledFills>> RobinhoodClient::poll_body() const {
    FillScan scan;
    scan.newest = watermark_.window().newest;
    std::string problem;
    bool carrying = false;
    // A walk an earlier poll cut short goes on where it stopped, within the
    // window it began with; once it is done, the fills made since are read
    // by a walk from the window's start.
    if (const std::optional<FillWatermark::Carry> carried = watermark_.carried()) {
        scan.window = carried->window;
        watermark_.carry_done();
        problem = co_await scan_finished(scan, carried->from, carried->part, carried->cursor);
        carrying = watermark_.carried().has_value();
        if (problem.empty() && !carrying) watermark_.read_back_done(carried->window);
    }
    const FillWatermark::Window window = watermark_.window();
    if (problem.empty() && !carrying) {
        scan.window = window;
        const std::string since = "&updated_at_start=" + net::percent_encode(iso_utc(window.from()));
        problem = co_await scan_finished(scan, since, 0, std::string());
        carrying = watermark_.carried().has_value();
        if (problem.empty() && !carrying) watermark_.read_back_done(window);
    }
    // A time stamp ahead of our clock carries the watermark past no fill
    // still to come: FillWatermark keeps it on our clock too.
    const bool whole = venue::end_walk(problem, scan.fills.size(), scan.newest, inbox_,
                                       watermark_, "robinhood", kTarget) &&
                       !carrying;
    for (EndedOrder& e : scan.ended) report_ended(std::move(e));
    co_return PolledFills{std::move(scan.fills), whole, whole ? watermark_.read_whole_since(window) : std::nullopt};
}

void RobinhoodClient::remember_open(const Order& order, std::span<const std::string> journalled) const {
    orders_.take_back(order, journalled);
}

void RobinhoodClient::read_back_fills(double since, const std::vector<std::string>& known,
                                 const std::vector<std::string>* history_held) const {
    watermark_.read_back(since, FillWatermark::KnownOrders(known.begin(), known.end()), history_held);
}

std::vector<Fill> RobinhoodClient::poll_fills() const { return poll_fills_checked().fills; }

PolledFills RobinhoodClient::poll_fills_checked() const {
    return venue::finish_poll(http_.block_on(poll_body()), "robinhood", kTarget, inbox_,
                              [this](const std::vector<Fill>& fills) {
                                  // Each fill is its order's whole execution: the order is finished.
                                  std::vector<std::string> finished;
                                  for (const Fill& f : fills)
                                      if (!f.order_id.empty()) finished.push_back(f.order_id);
                                  orders_.forget(finished);
                              });
}

// ---- positions ----------------------------------------------------------------------------------

net::Co<Result<std::vector<Position>>> RobinhoodClient::positions_body() const {
    std::vector<Position> out;
    std::string cursor;
    for (unsigned page = 1;; ++page) {
        if (page > kMaxPages)
            co_return EngineError::exchange("robinhood: position fetch incomplete: more than " +
                                            std::to_string(kMaxPages) + " pages");
        std::string url = base_url_ + kHoldingsPath;
        if (!cursor.empty()) url += "?cursor=" + cursor;
        auto req = make_request("GET", std::move(url));
        if (!req.ok()) co_return std::move(req).error();
        venue::Sent sent = co_await http_.send(std::move(req).value());
        auto doc = venue::read_reply(sent, {"robinhood: position", "fetch"});
        if (!doc.ok()) co_return EngineError::exchange(doc.error().text);
        const json::value* rows = key(doc.value(), "results");
        if (!rows || !rows->is_array())
            co_return EngineError::exchange("robinhood: position reply has no list of holdings: " +
                                            quoted(venue::to_json(doc.value())));
        for (const auto& row : rows->as_array()) {
            // An entry not read whole fails the fetch (see venue::listed_size).
            const std::optional<double> listed = venue::listed_size(key(row, "total_quantity"));
            if (!listed) co_return venue::unreadable_position("robinhood", "total_quantity", row);
            const double qty = *listed;
            if (qty == 0.0) continue;
            const std::optional<std::string> asset = venue::listed_id(key(row, "asset_code"));
            if (!asset) co_return venue::unreadable_position("robinhood", "asset_code", row);
            Position p;
            p.market_id = *asset + kQuoteSuffix;
            p.side = Side::Long;
            p.size = qty;
            p.avg_entry_price = num(key(row, "average_cost"));
            p.realized_pnl = 0.0;
            p.unrealized_pnl = 0.0;
            p.exchange = "robinhood";
            p.multiplier = 1.0;
            out.push_back(std::move(p));
        }
        const std::string next = text(key(doc.value(), "next"));
        if (next.empty() || rows->as_array().empty()) break;
        cursor = cursor_of(next);
        if (!cursor_safe(cursor))
            co_return EngineError::exchange("robinhood: position fetch incomplete: unusable next-page link");
    }
    if (!out.empty())
        QV_INFO(kTarget, "robinhood: fetched positions for reconciliation", {"count", static_cast<uint64_t>(out.size())});
    co_return out;
}

Result<std::vector<Position>> RobinhoodClient::fetch_positions() const {
    return http_.block_on(positions_body());
}

}  // namespace quorvel
