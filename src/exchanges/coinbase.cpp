/*
 * Client for the venue's brokerage REST API. It signs each request with a fresh short-lived ES256
 * token, places limit and market orders, and cancels them one at a time, in batches or per market.
 * It finds orders by client id or venue id, pages through fills newest first for a
 * watermark-driven poll, and reads account balances as long positions. Public methods run the
 * coroutine bodies to completion through `http_.block_on`, and every request is built by
 * `authorized`. Shared state: `orders_` (resting GTC limits), `immediate_` (other orders until
 * fills or the ended-order check close them), `products_` (base currency to product id) and
 * `seen_` (fill ids already reported).
 */
#include "exchanges/coinbase.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include <boost/json/object.hpp>

#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "crypto/encodings.hpp"
#include "crypto/es256.hpp"
#include "exchanges/kalshi.hpp"
#include "exchanges/venue_json.hpp"
#include "exchanges/venue_orders.hpp"
#include "exchanges/venue_time.hpp"
#include "net/url.hpp"

namespace quorvel {

using venue::ieq;
using venue::key;
using venue::num;
using venue::text;
using venue::time_num;
namespace json = boost::json;

namespace {
// Log target of every QV_ message in this file.
constexpr const char* kTarget = "_quorvel::exchanges::coinbase";
// The API's path on the venue's host; tokens name it whatever the base URL.
constexpr const char* kPrefix = "/api/v3/brokerage";
// Joined in build_jwt with kPrefix and the request suffix into the token's "uri" claim, as
// "<METHOD> <host><prefix><suffix>", so the signed host does not follow base_url_.
constexpr const char* kApiHost = "api.coinbase.com";
// Prefixed in build_jwt to the key parser's own error text, which is appended after the colon.
constexpr const char* kKeyError =
    "coinbase: failed to parse EC P-256 PEM private key \u2014 Coinbase Advanced Trade requires an ES256 P-256 key "
    "from cloud.coinbase.com/access/api, NOT a legacy HMAC secret: ";
// Statuses on which a placement is retried; it is passed to send_retrying as its RetryPolicy.
constexpr unsigned kRateLimited[] = {429};
// How long the venue may take to work off a placement it received, after
// the placement's own time-outs and retry waits.
constexpr std::chrono::seconds kVenueQueue{60};
// Page cap on every paginated listing here. Passing it is an error for order, open-order and
// account listings, and a capped walk end for fills.
constexpr unsigned kMaxPages = 50;
// At most this many ids go into one batch_cancel request body.
constexpr std::size_t kBatchSize = 100;

// The state an order record's status names: none while the order works.
std::optional<OrderStatus> coinbase_closed(std::string_view status) {
    // Any status not matched below (an open or unknown one) gives nullopt, which callers read as
    // an order still working.
    if (ieq(status, "FILLED")) return OrderStatus::Filled;
    if (ieq(status, "CANCELLED") || ieq(status, "EXPIRED")) return OrderStatus::Canceled;
    if (ieq(status, "FAILED")) return OrderStatus::Rejected;
    return std::nullopt;
}
// Once products_ holds this many base currencies, learn_product adds no new one, but it still
// replaces existing entries when asked.
constexpr std::size_t kProductBound = 10000;  // products remembered for positions
// A token is valid from its nbf to nbf + 120 seconds. authorized asks for a new one for every
// request, retries included.
constexpr int64_t kTokenLifetimeSecs = 120;
// How far rounding a limit price to the venue's two decimals may move it.
constexpr double kMaxPriceRounding = 0.001;
// The decimals of a size (base_size).
constexpr int kSizeDecimals = 8;

std::string quoted(std::string_view body) { return venue::quote_body(body); }

// Used when the venue answered with success but its reply cannot be read, so the order may or may
// not exist there.
EngineError outcome_unknown(std::string_view what, std::string_view detail) {
    return venue::outcome_unknown("coinbase", what, detail);
}

// Letters, digits, '-' and '_': what Coinbase's order ids are made of.
bool valid_order_id(std::string_view id) { return venue::id_chars_ok(id); }

// Names a time-in-force for error texts only; "?" covers a value outside the listed enumerators.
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

// Builds {"order_ids": [...]}, the body both of a single cancel (one id) and of each cancel-all
// batch.
std::string batch_body(const std::vector<std::string>& ids) {
    json::array arr;
    for (const auto& id : ids) arr.emplace_back(id);
    json::object body;
    body["order_ids"] = std::move(arr);
    return venue::to_json(body);
}

// The venue's per-order verdicts of a batch cancel: the ids it confirms
// canceled, and the failure reason of each id it refused.
struct BatchVerdicts {
    std::vector<std::string> canceled;
    std::unordered_map<std::string, std::string> refused;
};

// A reply without a "results" array gives empty verdicts, which callers read as nothing confirmed.
// Only a JSON boolean true in "success" confirms an id; any other value makes it refused, with its
// failure_reason or "not canceled". Entries with no order_id are ignored, and a repeated refused
// id keeps its last reason.
BatchVerdicts read_verdicts(const json::value& doc) {
    BatchVerdicts v;
    const json::value* results = key(doc, "results");
    if (!results || !results->is_array()) return v;
    for (const auto& r : results->as_array()) {
        const std::string id = text(key(r, "order_id"));
        if (id.empty()) continue;
        const json::value* ok = key(r, "success");
        if (ok && ok->is_bool() && ok->get_bool()) {
            v.canceled.push_back(id);
        } else {
            std::string reason = text(key(r, "failure_reason"));
            v.refused[id] = reason.empty() ? "not canceled" : reason;
        }
    }
    return v;
}

}  // namespace

// ---- limit price -----------------------------------------------------------------------------------

Result<std::string> coinbase_limit_price(double price, OrderSide side) {
    // The shortest decimal text of the price is exact, so rounding it by
    // its digits never slips on binary noise (0.29 stays 0.29).
    const std::string plain = fmt_plain(price);
    // Worked example: 12.345 gives whole "12" and frac "345". cut is set, frac becomes "34" and
    // digits "1234". A buy is sent as "12.34"; a sell carries up to "1235" and is sent as "12.35",
    // so rounding never makes the limit more aggressive.
    const std::size_t dot = plain.find('.');
    std::string whole = plain.substr(0, dot);
    std::string frac = dot == std::string::npos ? std::string() : plain.substr(dot + 1);
    // cut holds only when a nonzero digit lies past the second decimal: "1.2500" is not cut,
    // "1.2501" is.
    const bool cut = frac.size() > 2 && frac.find_first_not_of('0', 2) != std::string::npos;
    // A price with fewer than two decimals is padded: whole "5" with frac "" becomes digits "500",
    // sent as "5.00".
    frac.resize(2, '0');
    std::string digits = whole + frac;
    if (cut && side == OrderSide::Sell) {
        // Up by one cent, carrying.
        std::size_t i = digits.size();
        while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
        // Every digit was 9 and has become 0, so a new leading 1 is needed. For example a 9.999
        // sell goes "999" → "000" → "1000", sent as "10.00".
        if (i == 0) digits.insert(digits.begin(), '1');
        else ++digits[i - 1];
    }
    // Puts the point back two digits from the end of the digit string.
    std::string out = digits.substr(0, digits.size() - 2) + "." + digits.substr(digits.size() - 2);
    // A price a hair off a cent only through binary noise (0.1 + 0.2) is
    // that cent.
    if (const std::string nearest = fmt_fixed(price, 2);
        std::fabs(venue::parse_decimal_or_zero(nearest) - price) <= 1e-9 * std::max(1.0, std::fabs(price)))
        out = nearest;
    // A price below half a cent can round to zero: a 0.005 buy keeps digits "000", sends "0.00"
    // and is refused below.
    const double sent = venue::parse_decimal_or_zero(out);
    if (!(sent > 0.0))
        return EngineError::validation("coinbase: limit price " + plain + " rounds to " + out +
                                       " (prices are sent with two decimals)");
    // Tolerance is 0.1% of the price. 12.345 → 12.34 moves by 0.005, within 0.012345, and passes.
    // A 0.505 sell → 0.51 moves by 0.005, beyond 0.000505, and is refused.
    if (std::fabs(sent - price) > price * kMaxPriceRounding)
        return EngineError::validation("coinbase: limit price " + plain + " would be sent as " + out +
                                       ", more than 0.1% away (prices are sent with two decimals)");
    return out;
}

// ---- construction and tokens -------------------------------------------------------------------

std::string CoinbaseClient::default_api_url() { return "https://api.coinbase.com/api/v3/brokerage"; }

namespace {
// Per-request limits of the client's HTTP settings: 10 s in all, 5 s to connect.
net::HttpSettings coinbase_http() {
    net::HttpSettings s;
    s.total_timeout = std::chrono::seconds(10);
    s.connect_timeout = std::chrono::seconds(5);
    return s;
}
// Growing to capacity first makes the wipe cover the whole allocated buffer, not only the current
// length, before the string is emptied.
void wipe(std::string& s) {
    s.resize(s.capacity());
    crypto::secure_wipe(s.data(), s.size());
    s.clear();
}
}  // namespace

// The fill watermark starts at the current wall-clock time and is then tied to the venue's clock
// as the HTTP client observes it.
CoinbaseClient::CoinbaseClient(Settings s, std::shared_ptr<net::Runtime> runtime)
    : base_url_(s.api_url.value_or(default_api_url())),
      api_key_name_(std::move(s.api_key_name)),
      private_key_pem_(std::move(s.private_key_pem)),
      http_(std::move(runtime), coinbase_http(), "coinbase"),
      watermark_(now_secs()) {
    watermark_.follow_venue_clock(http_);
    http_.hold_credential(api_key_name_);
}

// Both credentials are overwritten in memory when the client goes away.
CoinbaseClient::~CoinbaseClient() {
    wipe(api_key_name_);
    wipe(private_key_pem_);
}

// On a bad api_url the settings' credentials are wiped here, since they never reach a client whose
// destructor would wipe them.
Result<std::unique_ptr<CoinbaseClient>> CoinbaseClient::create(Settings s, std::shared_ptr<net::Runtime> runtime) {
    if (s.api_url)
        if (auto ok = venue::check_base_url("coinbase", "api_url", *s.api_url); !ok.ok()) {
            wipe(s.api_key_name);
            wipe(s.private_key_pem);
            return std::move(ok).error();
        }
    return std::unique_ptr<CoinbaseClient>(new CoinbaseClient(std::move(s), std::move(runtime)));
}

// A pre-epoch system clock is clamped to nbf 0. The PEM key is parsed again on each call, and a
// parse failure becomes an exchange error starting with kKeyError. A failed nonce draw fails the
// request before anything is signed.
Result<std::string> CoinbaseClient::build_jwt(std::string_view method, std::string_view path) const {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const int64_t nbf = secs > 0 ? static_cast<int64_t>(secs) : 0;
    auto nonce = crypto::random_hex(16);
    if (!nonce) return EngineError::exchange("coinbase: secure random generator failed");
    json::object header;
    header["typ"] = "JWT";
    header["alg"] = "ES256";
    header["kid"] = api_key_name_;
    header["nonce"] = *nonce;
    json::object claims;
    claims["sub"] = api_key_name_;
    claims["iss"] = "cdp";
    claims["nbf"] = nbf;
    claims["exp"] = nbf + kTokenLifetimeSecs;
    std::string uri(method);
    uri += ' ';
    uri += kApiHost;
    uri += path;
    claims["uri"] = uri;
    auto key = crypto::P256Key::from_pkcs8_pem(private_key_pem_);
    if (!key.ok()) return EngineError::exchange(kKeyError + key.error());
    auto token = crypto::es256_jwt(venue::to_json(header), venue::to_json(claims), key.value());
    if (!token.ok()) return EngineError::exchange("coinbase: " + token.error().detail());
    return token;
}

// The signed path is kPrefix plus the suffix, query string included, so a GET of
// "/accounts?limit=250" signs "GET <host>/api/v3/brokerage/accounts?limit=250". A Content-Type is
// added only when none is set yet, so a request never carries two.
Result<net::HttpRequest> CoinbaseClient::authorized(std::string method, std::string_view suffix,
                                                    std::string body) const {
    net::HttpRequest req;
    req.method = method;
    req.url = base_url_ + std::string(suffix);
    if (!body.empty()) req.json(std::move(body));
    auto token = build_jwt(method, std::string(kPrefix) + std::string(suffix));
    if (!token.ok()) return std::move(token).error();
    req.headers.emplace_back("Authorization", "Bearer " + token.value());
    if (std::none_of(req.headers.begin(), req.headers.end(), [](const auto& kv) { return ieq(kv.first, "Content-Type"); }))
        req.headers.emplace_back("Content-Type", "application/json");
    return req;
}

// The base currency is the text before the first '-': "BTC-USD" is stored under "BTC". An id with
// no dash, a leading dash or nothing after the dash is ignored. With replace false an existing
// mapping is kept, which is how listings and older fills defer to newer knowledge.
void CoinbaseClient::learn_product(std::string_view product_id, bool replace) const {
    const std::size_t dash = product_id.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 >= product_id.size()) return;
    std::lock_guard<std::mutex> g(products_m_);
    std::string base(product_id.substr(0, dash));
    if (auto it = products_.find(base); it != products_.end()) {
        if (replace) it->second = std::string(product_id);
    } else if (products_.size() < kProductBound) {
        products_.emplace(std::move(base), std::string(product_id));
    }
}

// ---- submission -----------------------------------------------------------------------------------

// The checks an order passes before anything is sent: answers its order
// form and (for a limit order) its limit price text.
Result<CoinbaseClient::Checked> CoinbaseClient::checked(const OrderRequest& r) const {
    // Written as !(size > 0) so that NaN is refused along with zero and negatives.
    if (!(r.size > 0) || !std::isfinite(r.size))
        return EngineError::exchange("invalid size for Coinbase: " + fmt_plain(r.size));
    const bool limit = r.order_type == OrderType::Limit;
    if (limit && (!(r.price > 0) || !std::isfinite(r.price)))
        return EngineError::exchange("invalid price for Coinbase limit order: " + fmt_plain(r.price));
    // Only what the venue's order forms mean exactly: a limit order rests
    // until canceled or fills whole at once; a market order executes what it
    // can at once (immediate-or-cancel).
    const char* config = nullptr;
    // Only two limit forms and one market form exist: GTC → limit_limit_gtc and FOK →
    // limit_limit_fok; for market orders GTC or FAK → market_market_ioc. Every other time-in-force
    // is a validation error before any request.
    if (limit) {
        if (r.time_in_force == TimeInForce::GTC) config = "limit_limit_gtc";
        else if (r.time_in_force == TimeInForce::FOK) config = "limit_limit_fok";
        else
            return EngineError::validation(std::string("coinbase: ") + tif_name(r.time_in_force) +
                                           " time-in-force is not supported for limit orders (GTC and FOK are)");
    } else {
        if (r.time_in_force == TimeInForce::GTC || r.time_in_force == TimeInForce::FAK) config = "market_market_ioc";
        else
            return EngineError::validation(std::string("coinbase: ") + tif_name(r.time_in_force) +
                                           " time-in-force is not supported for market orders (they are "
                                           "immediate-or-cancel)");
    }
    Checked out{config, {}};
    if (limit) {
        // The price text is made here, so check_order and submit_order refuse or send exactly the
        // same rounded price.
        auto p = coinbase_limit_price(r.price, r.order_side);
        if (!p.ok()) return std::move(p).error();
        out.price_text = std::move(p).value();
    }
    return out;
}

// Size is cut to 8 decimals first, and that error is returned as is. A valid limit price is then
// replaced by the value it would be sent at; a price whose rounding fails is left unchanged, so
// checked refuses it later.
Result<void> CoinbaseClient::at_precision(OrderRequest& r) const {
    if (auto s = size_at_decimals(r, kSizeDecimals, "coinbase"); !s.ok()) return s;
    if (r.order_type == OrderType::Limit && r.price > 0 && std::isfinite(r.price))
        if (auto p = coinbase_limit_price(r.price, r.order_side); p.ok())
            r.price = venue::parse_decimal_or_zero(p.value());
    return ok();
}

// Runs the pre-send checks only; nothing is sent.
Result<void> CoinbaseClient::check_order(const OrderRequest& r) const {
    auto c = checked(r);
    if (!c.ok()) return std::move(c).error();
    return ok();
}

Result<std::string> CoinbaseClient::submit_order(const OrderRequest& r) const {
    auto c = checked(r);
    if (!c.ok()) return std::move(c).error();
    const bool limit = r.order_type == OrderType::Limit;
    const std::string& price_text = c.value().price_text;
    const char* side = r.order_side == OrderSide::Buy ? "BUY" : "SELL";
    json::object inner;
    inner["base_size"] = decimal_text(r.size, kSizeDecimals);
    if (limit) inner["limit_price"] = price_text;
    json::object configuration;
    configuration[c.value().config] = std::move(inner);
    json::object body;
    // The engine's id of the order (the venue's record of it carries it).
    body["client_order_id"] = r.client_id.empty() ? new_uuid_v4() : r.client_id;
    body["product_id"] = r.market_id;
    body["side"] = side;
    body["order_configuration"] = std::move(configuration);
    std::string payload = venue::to_json(body);
    QV_DEBUG(kTarget, "coinbase: submitting order", {"product_id", quoted(r.market_id)}, {"side", side},
             {"price", limit ? price_text : fmt_plain(r.price)}, {"size", decimal_text(r.size, kSizeDecimals)});

    // Blocks until placement, retries included, ends; a failure leaves both trackers untouched.
    auto placed = http_.block_on(submit_body(r, std::move(payload)));
    if (!placed.ok()) return placed;
    // Only an order that can rest (limit, good-till-canceled) is kept for
    // cancellation. The others are done as soon as they are placed, but the
    // placement answer does not say how: they are kept apart until their
    // fills finish them or the open-order check finds them ended.
    if (limit && r.time_in_force == TimeInForce::GTC) orders_.open(r.market_id, placed.value(), r.side, r.size);
    else immediate_.open(r.market_id, placed.value(), r.side, r.size);
    // One-argument call, so a placed market's product becomes the known product of its base
    // currency.
    learn_product(r.market_id);
    return placed;
}

net::Co<Result<std::string>> CoinbaseClient::submit_body(OrderRequest r, std::string payload) const {
    // The builder is called for each attempt, so every retry gets a new token and nonce. The
    // payload it captures by reference lives in this coroutine frame for all attempts.
    auto build = [this, &payload]() -> Result<net::HttpRequest> { return authorized("POST", "/orders", payload); };
    auto retried = co_await http_.send_retrying(build, venue::RetryPolicy{kRateLimited},
                                                venue::warn_rate_limited("coinbase", kTarget), {}, r.client_id);
    if (!retried.ok()) co_return std::move(retried).error();
    venue::Sent& sent = retried.value().sent;
    // A transport failure goes through placement_failure, since the venue may still have taken the
    // order.
    if (!sent.ok())
        co_return venue::placement_failure(sent.error(), "coinbase", "order for " + r.market_id,
                                           "coinbase order failed for " + r.market_id + ": ");
    const net::HttpResponse& resp = sent.value();
    if (resp.status == 403)
        co_return EngineError::exchange("coinbase: forbidden (403) -- check API key permissions: " + quoted(resp.body));
    if (!resp.success()) co_return venue::order_rejected(resp, "coinbase", kTarget, venue::rejection_level(r));
    auto doc = venue::parse_json(resp.body);
    // After a success status the order may exist, so an unreadable body is reported as an unknown
    // outcome, not as a rejection.
    if (!doc.ok())
        co_return outcome_unknown("order for " + r.market_id, "coinbase parse error: " + doc.error());
    // The venue answers a refused order with a success status and
    // "success": false.
    if (const json::value* ok = key(doc.value(), "success"); ok && ok->is_bool() && !ok->get_bool())
        co_return venue::order_rejected(resp, "coinbase", kTarget, venue::rejection_level(r));
    // The id is read from the top level first, then from success_response; with neither, the
    // outcome is reported as a missing order id.
    std::string order_id = text(key(doc.value(), "order_id"));
    if (order_id.empty())
        if (const json::value* sr = key(doc.value(), "success_response")) order_id = text(key(*sr, "order_id"));
    if (order_id.empty())
        co_return venue::missing_order_id("coinbase", "order for " + r.market_id, venue::to_json(doc.value()));
    QV_INFO(kTarget, "coinbase: order accepted", {"order_id", quoted(order_id)});
    co_return order_id;
}

// ---- cancellation ---------------------------------------------------------------------------------

net::Co<Result<void>> CoinbaseClient::cancel_body(std::string order_id) const {
    // The id is checked for emptiness, characters and length before it is put into the JSON body.
    if (order_id.empty()) co_return EngineError::exchange("coinbase: order_id is empty");
    if (!valid_order_id(order_id)) co_return EngineError::exchange("coinbase: invalid characters in order_id");
    if (auto r = venue::check_id_length("coinbase", "order_id", order_id); !r.ok()) co_return r;
    auto req = authorized("POST", "/orders/batch_cancel", batch_body({order_id}));
    if (!req.ok()) co_return std::move(req).error();
    // Sent once, without retries, unlike placements.
    venue::Sent sent = co_await http_.send(std::move(req).value());
    // An order the venue does not know (404) may have filled: not a cancel.
    if (auto r = venue::cancel_succeeded(sent, "coinbase", order_id); !r.ok()) co_return r;
    const net::HttpResponse& resp = sent.value();
    auto doc = venue::parse_json(resp.body);
    // An unreadable body gives empty verdicts, so the cancel ends as "not confirmed" with the raw
    // body quoted.
    const BatchVerdicts v = doc.ok() ? read_verdicts(doc.value()) : BatchVerdicts{};
    if (std::find(v.canceled.begin(), v.canceled.end(), order_id) != v.canceled.end()) {
        QV_DEBUG(kTarget, "coinbase: order canceled", {"order_id", quoted(order_id)});
        co_return ok();
    }
    if (auto it = v.refused.find(order_id); it != v.refused.end())
        co_return EngineError::exchange("coinbase cancel failed for order " + quoted(order_id) + ": " + quoted(it->second));
    co_return EngineError::exchange("coinbase cancel not confirmed for order " + quoted(order_id) + ": " + quoted(resp.body));
}

// For an order with no known venue id: the venue's open orders are listed and the one with the
// same client id, product and side is canceled. venue_id is set before the cancel, so the caller
// learns the id even when the cancel fails. Only open orders are searched, so a filled or ended
// order gives a not-canceled error.
Result<void> CoinbaseClient::cancel_unknown(const Order& order, std::string& venue_id) const {
    auto listed = http_.block_on(open_orders_body("coinbase open order list"));
    if (!listed.ok()) return std::move(listed).error();
    // Another product's (or side's) order under that client id is not this one.
    auto it = std::find_if(listed.value().begin(), listed.value().end(), [&](const OpenOrder& o) {
        return o.client_id == order.id && venue::same_order(order, o.product, o.side, "BUY", "SELL");
    });
    if (it == listed.value().end())
        return EngineError::exchange("coinbase: no open order of " + quoted(order.market_id) +
                                     " has client_order_id " + order.id +
                                     " (the order was never placed or is no longer open); nothing was canceled");
    venue_id = it->id;
    auto r = http_.block_on(cancel_body(venue_id));
    if (!r.ok()) return r;
    orders_.forget(venue_id);
    return ok();
}

net::Co<Result<FoundOrder>> CoinbaseClient::find_body(Order order) const {
    const char* id_key = "client_order_id";
    // The product's orders of every status made since the order (less a
    // minute and a venue clock behind ours); their records carry the
    // client_order_id.
    const double start = venue::order_listing_start(order.created_at, http_.listing_reach(order.id));
    // Example: an order of "ETH-USD" asks
    // /orders/historical/batch?product_ids=ETH-USD&start_date=<venue time>&limit=100, with
    // start_date from order_listing_start.
    const std::string head = "/orders/historical/batch?product_ids=" + net::percent_encode(order.market_id) +
                             "&start_date=" + net::percent_encode(venue::format_venue_time(start)) + "&limit=100";
    std::string cursor;
    for (unsigned page = 1;; ++page) {
        // Running out of pages is a plain exchange error, not not-found, so find_unknown never
        // takes it as proof of absence.
        if (page > kMaxPages)
            co_return EngineError::exchange("coinbase: order list incomplete: more than " +
                                            std::to_string(kMaxPages) + " pages; no order with " + id_key + " " +
                                            order.id + " among them");
        std::string suffix = head;
        if (!cursor.empty()) suffix += "&cursor=" + net::percent_encode(cursor);
        auto req = authorized("GET", suffix);
        if (!req.ok()) co_return std::move(req).error();
        venue::Sent sent = co_await http_.send(std::move(req).value());
        auto reply = venue::read_list(sent, {"coinbase: order list", ""}, "orders", "orders");
        if (!reply.ok())
            co_return venue::transient_if(EngineError::exchange(reply.error().text), reply.error().transient);
        // The first record with the same client id, product and side and a non-empty order_id
        // wins; its status decides whether it is closed.
        for (const auto& o : reply.value().list) {
            if (text(key(o, id_key)) != order.id ||
                !venue::same_order(order, text(key(o, "product_id")), text(key(o, "side")), "BUY", "SELL"))
                continue;
            std::string id = text(key(o, "order_id"));
            if (id.empty()) continue;
            const std::string status = text(key(o, "status"));
            co_return venue::found_order("coinbase", std::move(id), id_key, order.id, coinbase_closed(status),
                                         status);
        }
        const json::value* more = key(reply.value().doc, "has_next");
        if (!more || !more->is_bool() || !more->get_bool()) break;
        cursor = text(key(reply.value().doc, "cursor"));
        // A further page with no cursor ends the search, and the order then counts as not found.
        if (cursor.empty()) break;
    }
    // Nothing says the venue is not still taking it: no proof.
    co_return EngineError::exchange_not_found("coinbase: no order of " + quoted(order.market_id) + " has " + id_key +
                                              " " + order.id);
}

// Only a not-found error goes through absent_once_settled with kVenueQueue. Page caps, transport
// and read errors are returned as they come.
Result<FoundOrder> CoinbaseClient::find_unknown(const Order& order) const {
    auto found = http_.block_on(find_body(order));
    // The listing read whole holds every order of the product since the
    // placement, whatever its status: once the placement can no longer be
    // taken, finding none proves the order never reached the venue.
    if (!found.ok() && found.error().not_found())
        return http_.absent_once_settled(found.error(), order.id, kVenueQueue,
                                         "its look-up lists the product's orders of every status since the placement");
    return found;
}

// Here order.id is the venue's id. A closed order is dropped from orders_ only; immediate_ is
// settled by fills and check_ended_orders.
Result<FoundOrder> CoinbaseClient::look_up(const Order& order) const {
    // By the venue's id: one request, however many orders the market holds.
    auto found = http_.block_on(order_state(order.id));
    // A closed order leaves the orders a cancel-all reaches.
    if (found.ok() && found.value().closed) orders_.forget(order.id);
    return found;
}

Result<void> CoinbaseClient::cancel_order(std::string_view order_id) const {
    auto r = http_.block_on(cancel_body(std::string(order_id)));
    if (!r.ok()) return r;
    // Forgotten only after a confirmed cancel; a refused or unconfirmed cancel leaves the order
    // tracked.
    orders_.forget(order_id);
    return ok();
}

// Cancels the ids one request per batch of at most 100; answers the ids the
// venue confirmed canceled.
net::Co<std::vector<std::string>> CoinbaseClient::cancel_batch(std::vector<std::string> ids, const char* what) const {
    std::vector<std::string> done;
    for (std::size_t at = 0; at < ids.size(); at += kBatchSize) {
        std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                       ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kBatchSize)));
        std::string problem;
        auto req = authorized("POST", "/orders/batch_cancel", batch_body(chunk));
        if (!req.ok()) {
            problem = req.error().to_string();
        } else {
            venue::Sent sent = co_await http_.send(std::move(req).value());
            if (!sent.ok()) {
                problem = "coinbase cancel-all batch failed: " + sent.error().text;
            } else if (!sent.value().success()) {
                problem = "coinbase cancel-all batch failed (" + net::status_text(sent.value().status) +
                          "): " + quoted(sent.value().body);
            } else if (auto doc = venue::parse_json(sent.value().body); !doc.ok()) {
                problem = "coinbase cancel-all batch reply unreadable: " + doc.error();
            } else {
                BatchVerdicts v = read_verdicts(doc.value());
                for (const auto& id : chunk)
                    if (std::find(v.canceled.begin(), v.canceled.end(), id) != v.canceled.end()) done.push_back(id);
                for (const auto& [id, reason] : v.refused)
                    QV_WARN(kTarget, what, {"order_id", quoted(id)}, {"error", quoted(reason)});
            }
        }
        if (!problem.empty())
            QV_WARN(kTarget, "coinbase: cancel-all batch failed; its orders stay tracked", {"error", problem},
                    {"count", static_cast<uint64_t>(chunk.size())});
    }
    co_return done;
}

// Lists open orders of every product, not only tracked ones. Each product id seen is learned
// without replacing a known one. Records without a non-empty string order_id are skipped, and
// `listed` keeps an order that moved between pages from appearing twice.
net::Co<Result<std::vector<CoinbaseClient::OpenOrder>>> CoinbaseClient::open_orders_body(const char* what) const {
    std::vector<OpenOrder> out;
    std::unordered_set<std::string> listed;
    std::string cursor;
    for (unsigned page = 1;; ++page) {
        if (page > kMaxPages)
            co_return EngineError::exchange(std::string(what) + " incomplete: more than " +
                                            std::to_string(kMaxPages) + " pages of open orders");
        std::string suffix = "/orders/historical/batch?order_status=OPEN&limit=100";
        if (!cursor.empty()) suffix += "&cursor=" + net::percent_encode(cursor);
        auto req = authorized("GET", suffix);
        if (!req.ok()) co_return std::move(req).error();
        venue::Sent sent = co_await http_.send(std::move(req).value());
        auto reply = venue::read_list(sent, {what, ""}, "orders", "orders");
        if (!reply.ok())
            co_return venue::transient_if(EngineError::exchange(reply.error().text), reply.error().transient);
        const json::value& doc = reply.value().doc;
        for (const auto& o : reply.value().list) {
            learn_product(text(key(o, "product_id")), false);
            const json::value* id = key(o, "order_id");
            // An order the listing shows twice (it moved between pages) is listed once.
            if (id && id->is_string() && !id->get_string().empty() && listed.emplace(id->get_string()).second)
                out.push_back(OpenOrder{std::string(id->get_string()), text(key(o, "client_order_id")),
                                        text(key(o, "product_id")), text(key(o, "side"))});
        }
        const json::value* more = key(doc, "has_next");
        if (!more || !more->is_bool() || !more->get_bool()) break;
        cursor = text(key(doc, "cursor"));
        // Unlike find_body, a further page with no cursor is an error here, since a partial
        // open-order list would let cancel-all or the ended-order check miss orders.
        if (cursor.empty())
            co_return EngineError::exchange(std::string(what) + " incomplete: a further page without a cursor");
    }
    co_return out;
}

// A failed listing fails the whole cancel-all before any cancel. Otherwise the result holds only
// the ids the venue confirmed, which can be fewer than were listed.
net::Co<Result<std::vector<std::string>>> CoinbaseClient::cancel_all_body() const {
    auto listed = co_await open_orders_body("coinbase cancel-all list");
    if (!listed.ok()) co_return std::move(listed).error();
    std::vector<std::string> ids;
    for (auto& o : listed.value()) ids.push_back(std::move(o.id));
    if (ids.empty()) {
        QV_INFO(kTarget, "coinbase: no open orders to cancel");
        co_return ids;
    }
    const std::size_t total = ids.size();
    std::vector<std::string> done =
        co_await cancel_batch(std::move(ids), "coinbase: cancel-all: order cancel refused (may already be filled)");
    QV_INFO(kTarget, "coinbase: canceled all orders", {"count", static_cast<uint64_t>(done.size())},
            {"total", static_cast<uint64_t>(total)});
    co_return done;
}

// The count is confirmed cancels only. Orders the venue refused, or whose batch failed, stay
// tracked and are not reported to `canceled`.
Result<uint64_t> CoinbaseClient::cancel_all(std::vector<std::string>* canceled) const {
    auto r = http_.block_on(cancel_all_body());
    if (!r.ok()) return std::move(r).error();
    // Only the orders the venue confirmed canceled are forgotten.
    orders_.forget(r.value());
    const uint64_t n = r.value().size();
    if (canceled) canceled->insert(canceled->end(), r.value().begin(), r.value().end());
    return n;
}

// Works from orders_ for the market only; orders in immediate_ and orders placed outside this
// client are not reached.
Result<uint64_t> CoinbaseClient::cancel_for_market(std::string_view market_id,
                                                   std::vector<std::string>* canceled) const {
    return venue::cancel_market_tracked(
        http_, orders_, "coinbase", kTarget, market_id, orders_.for_market(market_id),
        [this](std::string id) { return cancel_body(std::move(id)); }, canceled);
}

// ---- fills ----------------------------------------------------------------------------------------

struct CoinbaseClient::Walk : venue::FillWalk {
    // Set when a page held a fill reported before (unless the walk is full), or one older than the
    // window's start. Either stops the walk after that page.
    bool met_seen = false;
    bool met_old = false;
};

// Maps one fill of the reply into the walk; false when its id was reported
// before (and its time is known).
bool CoinbaseClient::map_fill(const void* raw, Walk& walk) const {
    const json::value& f = *static_cast<const json::value*>(raw);
    const std::string order_id = text(key(f, "order_id"));
    const std::string product = text(key(f, "product_id"));
    const double price = num(key(f, "price"));
    const double size = num(key(f, "size"));
    const double fee = num(key(f, "commission"));
    const std::string side = text(key(f, "side"));
    const json::value* tv = key(f, "trade_time");
    // trade_time may be a text stamp, parsed by kalshi_parse_time, or a number; a missing or other
    // value gives 0 before fill_time.
    const double ts = venue::fill_time(!tv               ? 0.0
                                       : tv->is_string() ? kalshi_parse_time(tv->get_string())
                                       : tv->is_number() ? time_num(tv)
                                                         : 0.0);

    // Even a fill skipped below (history, reported before) tells which
    // product its base currency trades under, unless a newer order or fill
    // (the walk goes newest first) has told it already.
    learn_product(product, false);
    // The fallback key joins order, product, side, time, price and size, as in
    // "coinbase_fill_<order>_<product>_<side>_<ts>_<price>_<size>".
    std::string fill_id = text(key(f, "trade_id"));
    // No venue id: a key made from the content, so the same fill listed
    // again is recognised.
    if (fill_id.empty())
        fill_id = "coinbase_fill_" + order_id + "_" + product + "_" + side + "_" + fmt_plain(ts) + "_" +
                  fmt_plain(price) + "_" + fmt_plain(size);
    {
        // A fill reported before marks where earlier polls read to, but for
        // one without a time (0), listed wherever its stamp puts it.
        std::lock_guard<std::mutex> g(seen_m_);
        // A fill with no time (0) is known but returns true, since its place in the newest-first
        // listing says nothing about where earlier polls stopped.
        if (seen_.contains(fill_id)) return ts == 0.0;
    }
    // A fill the window skips (judged by its time, its order and whether that order is one of
    // ours), and which is not history the window reads for its product, is passed over without
    // being reported or marked seen.
    if (walk.window.skips(ts, order_id, orders_.ours(order_id) || immediate_.ours(order_id)) &&
        !walk.window.reads_history(ts, product)) {
        // History (newest first: once before the window's start, the rest is older).
        if (ts < walk.window.from()) walk.met_old = true;
        return true;
    }
    const bool buy = ieq(side, "buy");
    // Fee need only be finite, so a zero or negative fee passes. Side must be buy or sell. A fill
    // refused here is not marked seen, so each later poll that lists it warns again.
    if (!std::isfinite(price) || !std::isfinite(size) || !std::isfinite(fee) || price <= 0 || size <= 0 ||
        (!buy && !ieq(side, "sell"))) {
        QV_WARN(kTarget, "coinbase: skipping fill with non-finite or non-positive price or size, or no side",
                {"fill_id", quoted(fill_id)}, {"price", price}, {"size", size}, {"fee", fee}, {"side", quoted(side)});
        return true;
    }
    {
        std::lock_guard<std::mutex> g(seen_m_);
        // This insert, not the earlier look-up, claims the id, so of two overlapping polls only
        // one reports the fill.
        if (!seen_.insert(fill_id)) return false;  // a concurrent poll reported it
    }
    // newest advances only for fills actually reported.
    walk.newest = std::max(walk.newest, ts);
    Fill out;
    out.fill_id = fill_id;
    out.order_id = order_id;
    out.market_id = product;
    // Every fill is recorded as a long, taker fill with multiplier 1; the record is not read for
    // liquidity or contract size.
    out.side = Side::Long;
    out.order_side = buy ? OrderSide::Buy : OrderSide::Sell;
    out.price = price;
    out.size = size;
    out.fee = fee;
    out.timestamp = ts;
    out.exchange = "coinbase";
    out.is_maker = false;
    out.multiplier = 1.0;
    walk.fills.push_back(std::move(out));
    return true;
}

// end.cursor holds the cursor of the page about to be read, so a stop on error or on the page cap
// keeps where reading stopped. A normal stop clears it. A full walk never sets met_seen, so it
// reads on until the listing ends, history is met or the cap is reached.
net::Co<venue::WalkEnd> CoinbaseClient::walk_fill_pages(Walk& walk, std::string cursor, bool full) const {
    venue::WalkEnd end;
    walk.met_seen = false;
    walk.met_old = false;
    for (unsigned page = 1;; ++page) {
        end.cursor = cursor;
        if (page > kMaxPages) {
            end.problem = "more than " + std::to_string(kMaxPages) + " pages of new fills";
            end.capped = true;
            break;
        }
        std::string suffix = "/orders/historical/fills?limit=100";
        if (!cursor.empty()) suffix += "&cursor=" + net::percent_encode(cursor);
        auto req = authorized("GET", suffix);
        if (!req.ok()) {
            end.problem = req.error().to_string();
            break;
        }
        venue::Sent sent = co_await http_.send(std::move(req).value());
        auto reply =
            venue::read_list(sent, {"coinbase: fill", "poll", venue::ReplyNames::Style::Poll}, "fills", "fills");
        if (!reply.ok()) {
            end.problem = std::move(reply.error().text);
            // Only a first page that the venue answered and refused outright, not transiently,
            // counts as refused_first.
            end.refused_first = page == 1 && reply.error().answered && !reply.error().transient;
            break;
        }
        for (const auto& f : reply.value().list)
            if (!map_fill(&f, walk) && !full) walk.met_seen = true;
        const std::string next = text(key(reply.value().doc, "cursor"));
        // Newest first: a page holding a fill reported before, or one older
        // than the window, reaches what earlier polls have read.
        if (walk.met_seen || walk.met_old || next.empty() || reply.value().list.empty()) {
            end.cursor.clear();
            break;
        }
        cursor = next;
    }
    co_return end;
}

net::Co<Result<PolledFills>> CoinbaseClient::poll_body() const {
    Walk walk;
    // The listing names no start: the walk stops at the window's start.
    venue::WalkPages pages = [this, &walk](std::string, std::string cursor, bool full) {
        return walk_fill_pages(walk, std::move(cursor), full);
    };
    const venue::ListingFrom no_start;
    co_return co_await venue::poll_fill_pages(walk, watermark_, inbox_, "coinbase", kTarget, pages, no_start);
}

// Re-tracks an order in orders_ only, from the ids the journal holds for it.
void CoinbaseClient::remember_open(const Order& order, std::span<const std::string> journalled) const {
    orders_.take_back(order, journalled);
}

void CoinbaseClient::read_back_fills(double since, const std::vector<std::string>& known,
                                 const std::vector<std::string>* history_held) const {
    watermark_.read_back(since, FillWatermark::KnownOrders(known.begin(), known.end()), history_held);
}

// Returns only the fills of poll_and_check's result.
std::vector<Fill> CoinbaseClient::poll_fills() const { return poll_and_check().fills; }

// Orders in either tracker that the open-order list no longer shows are looked up one by one
// through order_state.
void CoinbaseClient::check_ended_orders() const {
    // Orders the venue ended on its own (an immediate order's rest too): the
    // open orders, then a look-up of each order not among them.
    WorkingOrders* const sets[] = {&orders_, &immediate_};
    venue::check_ended(
        http_, *this, sets, kTarget,
        [this]() -> net::Co<Result<std::vector<std::string>>> {
            auto listed = co_await open_orders_body("coinbase: open order list");
            if (!listed.ok()) co_return std::move(listed).error();
            std::vector<std::string> ids;
            for (OpenOrder& o : listed.value()) ids.push_back(std::move(o.id));
            co_return ids;
        },
        [this](std::string id) { return order_state(std::move(id)); });
}

net::Co<Result<FoundOrder>> CoinbaseClient::order_state(std::string order_id) const {
    // The id is checked and encoded as a path segment before it goes into the URL, so a stray '/'
    // or '?' cannot change the request.
    if (!venue::id_chars_ok(order_id)) co_return EngineError::exchange("coinbase: invalid characters in order_id");
    auto segment = venue::path_id("coinbase", "order_id", order_id);
    if (!segment.ok()) co_return std::move(segment).error();
    auto req = authorized("GET", "/orders/historical/" + segment.value());
    if (!req.ok()) co_return std::move(req).error();
    venue::Sent sent = co_await http_.send(std::move(req).value());
    auto doc = venue::read_reply(sent, {"coinbase: order", "look-up"});
    if (!doc.ok()) co_return EngineError::exchange(doc.error().text);
    const json::value* order = key(doc.value(), "order");
    const std::string status = text(order ? key(*order, "status") : nullptr);
    // A reply with no status cannot tell open from closed, so it is an error, not an open order.
    if (status.empty())
        co_return EngineError::exchange("coinbase: order look-up names no status: " +
                                        quoted(venue::to_json(doc.value())));
    const std::optional<OrderStatus> closed = coinbase_closed(status);
    FoundOrder found{order_id, closed};
    // For a closed order the detail quotes the status and the venue's filled_size, which the
    // engine can show when it closes its own copy.
    if (closed)
        found.detail = "coinbase reports order " + quoted(order_id) + " " + quoted(status) + " after " +
                       quoted(text(key(*order, "filled_size"))) + " filled";
    co_return found;
}

PolledFills CoinbaseClient::poll_fills_checked() const {
    // An order leaves the books only once it is fully filled.
    const auto forget_finished = venue::forget_finished(orders_);
    // After each poll the reported fills retire fully filled orders from orders_, finish orders in
    // immediate_ whose fills are complete, and teach each fill's product with replace, since fills
    // are the newest word on a product.
    return venue::finish_poll(http_.block_on(poll_body()), "coinbase", kTarget, inbox_,
                              [&](const std::vector<Fill>& fills) {
                                  forget_finished(fills);
                                  if (auto done = immediate_.apply_fills(fills); !done.empty()) immediate_.forget(done);
                                  for (const Fill& f : fills) learn_product(f.market_id);
                              });
}

// ---- positions ----------------------------------------------------------------------------------

net::Co<Result<std::vector<Position>>> CoinbaseClient::positions_body() const {
    std::vector<Position> out;
    std::unordered_map<std::string, std::string> products;
    {
        // The map is copied and the lock released before any request, so learn_product is never
        // blocked on the network.
        std::lock_guard<std::mutex> g(products_m_);
        products = products_;
    }
    // The quote currencies traded are cash, like the dollar.
    auto is_cash = [&](const std::string& currency) {
        if (currency == "USD") return true;
        return std::any_of(products.begin(), products.end(), [&](const auto& kv) {
            return kv.second.size() > kv.first.size() + 1 && kv.second.substr(kv.first.size() + 1) == currency;
        });
    };
    std::string cursor;
    for (unsigned page = 1;; ++page) {
        if (page > kMaxPages)
            co_return EngineError::exchange("coinbase: account fetch incomplete: more than " +
                                            std::to_string(kMaxPages) + " pages");
        // Accounts are paged 250 at a time, under the same kMaxPages cap.
        std::string suffix = "/accounts?limit=250";
        if (!cursor.empty()) suffix += "&cursor=" + net::percent_encode(cursor);
        auto req = authorized("GET", suffix);
        if (!req.ok()) co_return std::move(req).error();
        venue::Sent sent = co_await http_.send(std::move(req).value());
        auto reply = venue::read_list(sent, {"coinbase: account", "fetch"}, "accounts", "accounts");
        if (!reply.ok()) co_return EngineError::exchange(reply.error().text);
        const json::value& doc = reply.value().doc;
        for (const auto& a : reply.value().list) {
            const std::string currency = text(key(a, "currency"));
            // Cash is no position, whatever its balance. Any other account
            // not read whole fails the fetch (see venue::listed_size): its
            // available balance, its hold where it lists one, and its
            // currency where it holds something.
            if (is_cash(currency)) continue;
            const json::value* avail = key(a, "available_balance");
            const std::optional<double> free = venue::listed_size(avail ? key(*avail, "value") : nullptr);
            if (!free) co_return venue::unreadable_position("coinbase", "available_balance", a);
            // Position size is available plus hold: 0.5 available and 0.25 held give 0.75. A sum
            // that is not finite fails the fetch.
            double size = *free;
            if (const json::value* hold = key(a, "hold")) {
                const std::optional<double> held = venue::listed_size(key(*hold, "value"));
                if (!held || !std::isfinite(size + *held)) co_return venue::unreadable_position("coinbase", "hold", a);
                size += *held;
            }
            // Empty accounts are skipped before the currency is checked, so a nameless empty
            // account is no error.
            if (size == 0.0) continue;
            if (currency.empty()) co_return venue::unreadable_position("coinbase", "currency", a);
            auto known = products.find(currency);
            Position p;
            // An unknown base currency is priced against USD: "ETH" with no known product becomes
            // "ETH-USD". Balances carry no cost or PnL, so those stay 0.
            p.market_id = known != products.end() ? known->second : currency + "-USD";
            p.side = Side::Long;
            p.size = size;
            p.avg_entry_price = 0.0;
            p.realized_pnl = 0.0;
            p.unrealized_pnl = 0.0;
            p.exchange = "coinbase";
            p.multiplier = 1.0;
            out.push_back(std::move(p));
        }
        const json::value* more = key(doc, "has_next");
        if (!more || !more->is_bool() || !more->get_bool()) break;
        cursor = text(key(doc, "cursor"));
        if (cursor.empty())
            co_return EngineError::exchange("coinbase: account fetch incomplete: a further page without a cursor");
    }
    if (!out.empty())
        QV_INFO(kTarget, "coinbase: fetched positions for reconciliation", {"count", static_cast<uint64_t>(out.size())});
    co_return out;
}

// Blocks until every account page is read, or until the first page or account that fails.
Result<std::vector<Position>> CoinbaseClient::fetch_positions() const { return http_.block_on(positions_body()); }

}  // namespace quorvel
