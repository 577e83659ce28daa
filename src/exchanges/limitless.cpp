// The Limitless venue adapter; see limitless.hpp.
#include "exchanges/limitless.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/clock.hpp"
#include "core/enum_info.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "crypto/encodings.hpp"
#include "exchanges/polymarket.hpp"
#include "exchanges/venue_json.hpp"
#include "exchanges/venue_orders.hpp"
#include "exchanges/venue_time.hpp"

namespace quorvel {

using venue::first_key;
using venue::header_safe;
using venue::ieq;
using venue::key;
using venue::num;
using venue::text;
namespace json = boost::json;

namespace {
constexpr const char* kTarget = "_quorvel::exchanges::limitless";
constexpr const char* kDomainName = "Limitless CTF Exchange";
constexpr uint64_t kChainId = 8453;
constexpr unsigned kRateLimited[] = {429};
constexpr std::size_t kClosedSideBound = 10000;
constexpr double kTwo128 = 3.402823669209385e38;

std::string quoted(std::string_view s) { return venue::quote_body(s); }
std::string quoted_id(std::string_view s) { return venue::quote_body(s, 256); }

EngineError outcome_unknown(std::string_view what, std::string_view detail) {
    return venue::outcome_unknown("limitless", what, detail);
}

// An identifier put into a request path: letters, digits, '.', '_' and '-'
// only, and not made only of dots (which would walk the path).
bool segment_chars_ok(std::string_view id) {
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}
Result<void> check_url_segment(std::string_view id, const char* label) {
    if (id.empty()) return EngineError::exchange("limitless: " + std::string(label) + " is empty");
    if (!segment_chars_ok(id) || !venue::valid_path_id(id))
        return EngineError::exchange("limitless: invalid characters in " + std::string(label));
    return ok();
}

// A rounded, non-negative amount below 2^128 as a 256-bit word (a value at
// 2^128 becomes 2^128 - 1).
crypto::Word32 amount_word(double rounded) {
    using u128 = unsigned __int128;
    u128 v;
    if (rounded >= kTwo128) {
        v = ~u128(0);
    } else {
        const double hi = std::floor(rounded / 18446744073709551616.0);
        const double lo = rounded - hi * 18446744073709551616.0;
        v = (u128(static_cast<uint64_t>(hi)) << 64) | u128(static_cast<uint64_t>(lo));
    }
    crypto::Word32 w{};
    for (int i = 0; i < 16; ++i) w[31 - i] = static_cast<uint8_t>(v >> (8 * i));
    return w;
}

// Wipes a secret text's whole buffer, not only its used length.
void wipe(std::string& s) {
    s.resize(s.capacity());
    crypto::secure_wipe(s.data(), s.size());
    s.clear();
}

std::string order_side_name(OrderSide s) { return s == OrderSide::Buy ? "Buy" : "Sell"; }
}  // namespace

double limitless_trade_secs(double t) {
    if (!std::isfinite(t)) return 0.0;
    if (std::fabs(t) > 1e14) return t / 1e6;  // microseconds
    if (std::fabs(t) > 1e11) return t / 1e3;  // milliseconds
    return t;
}

// ---- construction and the registry ---------------------------------------------------------------

std::string LimitlessClient::default_api_url() { return "https://api.limitless.exchange"; }

LimitlessClient::LimitlessClient(Settings s, std::shared_ptr<net::Runtime> runtime)
    : api_key_(std::move(s.api_key)),
      owner_id_(std::move(s.owner_id)),
      base_url_(s.api_url ? *s.api_url : default_api_url()),
      http_(std::move(runtime), net::HttpSettings{std::chrono::seconds(10), std::chrono::seconds(5)}, "limitless"),
      watermark_(now_secs()) {
    watermark_.follow_venue_clock(http_);
    http_.hold_credential(api_key_);
}

LimitlessClient::~LimitlessClient() {
    wipe(api_key_);
    wipe(owner_id_);
}

Result<std::unique_ptr<LimitlessClient>> LimitlessClient::create(Settings s, std::shared_ptr<net::Runtime> runtime) {
    if (s.api_url)
        if (auto checked = venue::check_base_url("limitless", "api_url", *s.api_url); !checked.ok())
            return std::move(checked).error();
    if (!venue::header_safe(s.api_key))
        return EngineError::exchange("limitless: exchange_key holds characters not allowed in a header");
    std::optional<crypto::EvmSigningKey> key;
    crypto::Address address{};
    if (s.private_key && !s.private_key->empty()) {
        auto k = crypto::parse_private_key_hex(*s.private_key);
        if (k.ok()) {
            key.emplace(std::move(k).value());
            address = crypto::evm_address(*key);
            QV_INFO(kTarget, "limitless: loaded signing key", {"address", crypto::address_hex(address)});
        } else {
            // The parser's messages never quote a character of the key.
            QV_WARN(kTarget, "limitless: invalid private key, order signing disabled", {"error", k.error().to_string()});
        }
    } else {
        QV_DEBUG(kTarget, "limitless: no private key provided, order signing disabled");
    }
    if (s.private_key) wipe(*s.private_key);
    std::unique_ptr<LimitlessClient> c(new LimitlessClient(std::move(s), std::move(runtime)));
    c->signing_key_ = std::move(key);
    c->address_ = address;
    return c;
}

Result<void> LimitlessClient::register_exchange_address(std::string_view slug, std::string_view address_hex) const {
    std::string_view digits = address_hex;
    if (digits.size() >= 2 && digits[0] == '0' && digits[1] == 'x') digits.remove_prefix(2);
    auto bytes = crypto::hex_decode(digits);
    if (!bytes.ok())
        return EngineError::exchange("limitless: invalid exchange address hex '" + quoted_id(address_hex) +
                                     "': " + bytes.error());
    if (bytes.value().size() != 20)
        return EngineError::exchange("limitless: exchange address must be 20 bytes, got " +
                                     std::to_string(bytes.value().size()));
    crypto::Address address;
    std::copy(bytes.value().begin(), bytes.value().end(), address.begin());
    const std::string shown = crypto::address_hex(address);
    {
        // The separator first: whoever finds the slug's address finds it.
        std::lock_guard<std::mutex> g(separators_m_);
        if (!domain_separators_.contains(address)) {
            domain_separators_.emplace(address, crypto::eip712_domain_separator(kDomainName, kChainId, address));
            QV_DEBUG(kTarget, "limitless: cached domain separator for exchange address", {"address", shown});
        }
    }
    {
        std::lock_guard<std::mutex> g(addresses_m_);
        exchange_addresses_.insert_or_assign(std::string(slug), address);
    }
    QV_INFO(kTarget, "limitless: registered exchange address", {"slug", quoted_id(slug)}, {"address", shown});
    return ok();
}

Result<crypto::Address> LimitlessClient::exchange_address_for(std::string_view slug) const {
    std::lock_guard<std::mutex> g(addresses_m_);
    auto it = exchange_addresses_.find(std::string(slug));
    if (it == exchange_addresses_.end())
        return EngineError::exchange("limitless: no exchange address registered for slug '" + quoted_id(slug) +
                                     "'. Call register_limitless_exchange_address() first.");
    return it->second;
}

Result<crypto::Digest32> LimitlessClient::domain_separator_for(const crypto::Address& address) const {
    std::lock_guard<std::mutex> g(separators_m_);
    auto it = domain_separators_.find(address);
    if (it == domain_separators_.end())
        return EngineError::exchange("limitless: domain separator not cached for address " +
                                     crypto::address_hex(address));
    return it->second;
}

net::HttpRequest LimitlessClient::request(const char* method, std::string url) const {
    net::HttpRequest r;
    r.method = method;
    r.url = std::move(url);
    // Exactly these two headers, also on requests without a body.
    r.headers.emplace_back("X-API-Key", api_key_);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

// ---- submission -----------------------------------------------------------------------------------

Result<LimitlessClient::Checked> LimitlessClient::check(const OrderRequest& req) const {
    if (!signing_key_) return EngineError::exchange("limitless: cannot submit signed orders without a private key");
    if (!(std::isfinite(req.price) && req.price > 0))
        return EngineError::exchange("limitless: invalid price: " + fmt_plain(req.price));
    if (!(std::isfinite(req.size) && req.size > 0))
        return EngineError::exchange("limitless: invalid size: " + fmt_plain(req.size));
    Checked c;
    // Orders carry no expiry time, so neither GTD nor Day can be honoured:
    // they are refused rather than sent as orders that rest until canceled.
    switch (req.time_in_force) {
        case TimeInForce::GTC: c.order_type = req.order_type == OrderType::Limit ? "GTC" : "FOK"; break;
        case TimeInForce::FOK: c.order_type = "FOK"; break;
        case TimeInForce::FAK: c.order_type = req.order_type == OrderType::Limit ? "FAK" : "FOK"; break;
        case TimeInForce::GTD:
            return EngineError::validation("limitless: time in force GTD is not supported (orders carry no expiry time)");
        case TimeInForce::Day: return EngineError::validation("limitless: time in force Day is not supported");
    }

    auto address = exchange_address_for(req.market_id);
    if (!address.ok()) return std::move(address).error();
    auto separator = domain_separator_for(address.value());
    if (!separator.ok()) return std::move(separator).error();
    c.separator = separator.value();

    c.token_text = req.token_id ? *req.token_id : req.market_id;
    if (c.token_text.empty()) return EngineError::validation("limitless: token id is empty");
    auto token = crypto::parse_uint256_decimal(c.token_text);
    if (!token.ok() && !req.token_id)
        // The market id is the slug, which names no outcome: the order
        // needs the outcome's token id beside it.
        return EngineError::validation(
            "limitless: an order needs token_id, the outcome's token id (a decimal number), beside the market's "
            "slug '" + quoted_id(req.market_id) + "': the market's record at Limitless lists each outcome's token "
            "id, and its exchange contract (venue.exchange), the address register_limitless_exchange_address takes");
    if (!token.ok()) return std::move(token).error();
    c.token = token.value();

    const double q = (req.price * req.size) * 1000000.0;
    if (!(q < INFINITY) || q > kTwo128) return EngineError::validation("Order price*size amount overflow");
    const double s = req.size * 1000000.0;
    if (!(s < INFINITY) || s > kTwo128) return EngineError::validation("Order size amount overflow");
    c.quote = std::round(q);
    c.shares = std::round(s);
    if (c.quote == 0.0 || c.shares == 0.0)
        return EngineError::validation("limitless: order amount rounds to zero (below one millionth)");
    if (std::fabs(c.quote - q) > 1e-3 * q || std::fabs(c.shares - s) > 1e-3 * s)
        return EngineError::validation(
            "limitless: price or size is finer than the venue's amounts (millionths) can carry");
    return c;
}

Result<void> LimitlessClient::check_order(const OrderRequest& req) const {
    auto c = check(req);
    if (!c.ok()) return std::move(c).error();
    return ok();
}

Result<std::string> LimitlessClient::submit_order(const OrderRequest& req) const {
    auto checked = check(req);
    if (!checked.ok()) return std::move(checked).error();
    const Checked& c = checked.value();
    const char* order_type = c.order_type;
    const std::string& token_text = c.token_text;
    const crypto::Word32 quote = amount_word(c.quote), shares = amount_word(c.shares);
    const bool buy = req.order_side == OrderSide::Buy;

    CtfOrder o;
    o.salt = new_order_salt();
    o.maker = address_;
    o.signer = address_;
    o.token_id = c.token;
    o.maker_amount = buy ? quote : shares;
    o.taker_amount = buy ? shares : quote;
    o.side = buy ? 0 : 1;
    o.signature_type = 0;
    auto sig = crypto::sign_digest_recoverable(*signing_key_, o.signing_digest(c.separator));
    if (!sig.ok()) return std::move(sig).error();

    json::object order;
    order["salt"] = o.salt;
    order["maker"] = crypto::address_hex(address_);
    order["signer"] = crypto::address_hex(address_);
    order["taker"] = "0x0000000000000000000000000000000000000000";
    order["tokenId"] = token_text;
    order["makerAmount"] = crypto::word_decimal(o.maker_amount);
    order["takerAmount"] = crypto::word_decimal(o.taker_amount);
    order["expiration"] = "0";
    order["nonce"] = "0";
    order["feeRateBps"] = "0";
    order["side"] = buy ? "BUY" : "SELL";
    order["signatureType"] = 0;
    std::string signature = "0x" + crypto::hex_encode(sig.value());
    order["signature"] = signature;
    json::object root;
    root["order"] = std::move(order);
    root["ownerId"] = owner_id_;
    root["orderType"] = order_type;
    std::string body = venue::to_json(root);

    QV_DEBUG(kTarget, "limitless: submitting order", {"market", quoted_id(req.market_id)},
             {"side", order_side_name(req.order_side)}, {"price", req.price}, {"size", req.size}, {"signed", true});

    bool ended = false;
    auto placed = http_.block_on(submit_body(req, std::move(body), std::move(signature), &ended));
    if (!placed.ok()) return placed;
    // The side stays known until the order is final: canceled, or filled
    // in full. Working orders are never forgotten to make room.
    if (!ended) orders_.open(req.market_id, placed.value(), req.side, req.size);
    else orders_.placed_ended(placed.value());  // still ours (a venue clock behind stamps its fills early)
    return placed;
}

net::Co<Result<std::string>> LimitlessClient::submit_body(OrderRequest req, std::string body,
                                                          std::string signature, bool* ended) const {
    const std::string url = base_url_ + "/orders";
    std::function<Result<net::HttpRequest>()> build = [this, &url, &body]() -> Result<net::HttpRequest> {
        net::HttpRequest r = request("POST", url);
        r.body = body;  // every attempt sends the same signed order
        return r;
    };
    // The order's signature authenticates it: a reply quoting it is masked.
    std::vector<std::string> signed_values;
    venue::add_hex_credential(signed_values, signature);
    auto retried = co_await http_.send_retrying(std::move(build), venue::RetryPolicy{kRateLimited},
                                                venue::warn_rate_limited("limitless", kTarget),
                                                std::move(signed_values));
    if (!retried.ok()) co_return std::move(retried).error();
    const unsigned attempts = retried.value().attempts;
    venue::Sent& sent = retried.value().sent;
    const std::string market = quoted_id(req.market_id);
    if (!sent.ok())
        co_return venue::placement_failure(sent.error(), "limitless", "order for market " + market,
                                           "limitless request failed for market " + market + ": ");
    const net::HttpResponse& resp = sent.value();
    if (resp.status == 401 || resp.status == 403)
        co_return EngineError::exchange("limitless: forbidden (" + std::to_string(resp.status) +
                                        ") -- check API key: " + quoted(resp.body));
    if (!resp.success()) co_return venue::order_rejected(resp, "limitless", kTarget, venue::rejection_level(req));
    // A 2xx reply that cannot be read may still mean the order was placed.
    auto doc = venue::parse_json(resp.body);
    if (!doc.ok())
        co_return outcome_unknown("order for market " + market, "limitless parse error: " +
                                                                                         doc.error() + ": " +
                                                                                         quoted(resp.body));
    const json::value* id = first_key(doc.value(), {"orderId", "orderID", "id"});
    if (!id || !id->is_string() || id->get_string().empty())
        co_return venue::missing_order_id("limitless", "order for market " + market, venue::to_json(doc.value()));
    std::string order_id(id->get_string());
    // An immediate order the answer says ended unmatched or canceled (a
    // fill-or-kill killed): its rest is gone. Any fill it made is booked
    // from the trades as polled.
    const std::string status = venue::text(key(doc.value(), "status"));
    if (venue::says_canceled(status) || ieq(status, "unmatched") || ieq(status, "killed") ||
        ieq(status, "expired")) {
        *ended = true;
        venue::ended_at_placement(*this, order_id, status,
                                  "time in force " + std::string(member_name(req.time_in_force)));
    }
    if (attempts == 1)
        QV_INFO(kTarget, "limitless: order accepted", {"order_id", quoted_id(order_id)});
    else
        QV_INFO(kTarget, "limitless: order accepted (after retry)", {"order_id", quoted_id(order_id)},
                {"attempts", uint64_t{attempts}});
    co_return order_id;
}

// ---- cancellation ---------------------------------------------------------------------------------

net::Co<Result<void>> LimitlessClient::cancel_body(std::string order_id) const {
    if (auto checked = check_url_segment(order_id, "order_id"); !checked.ok()) co_return checked;
    auto segment = venue::path_id("limitless", "order_id", order_id);
    if (!segment.ok()) co_return std::move(segment).error();
    venue::Sent sent = co_await http_.send(request("DELETE", base_url_ + "/orders/" + segment.value()));
    if (auto r = venue::cancel_delivered(sent, "limitless", order_id); !r.ok()) co_return r;
    const net::HttpResponse& resp = sent.value();
    // Only a 2xx confirms the cancel: a 404 may be an order that filled,
    // which must stay tracked until its fills are booked.
    if (!resp.success()) {
        QV_WARN(kTarget, "limitless: cancel failed", {"order_id", quoted_id(order_id)}, {"status", net::status_text(resp.status)});
        co_return venue::refused(resp, "limitless cancel rejected");
    }
    QV_DEBUG(kTarget, "limitless: order canceled", {"order_id", quoted_id(order_id)});
    co_return ok();
}

net::Co<Result<uint64_t>> LimitlessClient::cancel_market_body(std::string slug) const {
    if (auto checked = check_url_segment(slug, "slug"); !checked.ok()) co_return std::move(checked).error();
    auto segment = venue::path_id("limitless", "slug", slug);
    if (!segment.ok()) co_return std::move(segment).error();
    venue::Sent sent = co_await http_.send(request("DELETE", base_url_ + "/orders/all/" + segment.value()));
    if (!sent.ok()) {
        const auto& f = sent.error();
        if (f.outcome_unknown)
            co_return outcome_unknown("cancel of the orders of market " + slug, f.text);
        co_return EngineError::exchange("limitless cancel-all failed: " + f.text);
    }
    const net::HttpResponse& resp = sent.value();
    if (!resp.success())
        co_return EngineError::exchange("limitless cancel-all failed (" + net::status_text(resp.status) +
                                        "): " + quoted(resp.body));
    uint64_t count = 0;
    // An empty reply confirms the cancel; one that is not empty and cannot
    // be read says nothing about which orders were canceled.
    const bool blank = std::all_of(resp.body.begin(), resp.body.end(),
                                   [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; });
    auto doc = venue::parse_json(resp.body);
    if (!doc.ok() && !blank) {
        QV_WARN(kTarget, "limitless: cancel-all response parse failed", {"error", doc.error()});
        co_return outcome_unknown("cancel of the orders of market " + slug,
                                                        "unreadable reply: " + quoted(resp.body));
    }
    if (!doc.ok()) {
        QV_DEBUG(kTarget, "limitless: cancel-all reply is empty", {"slug", slug});
    } else if (const json::value* c = key(doc.value(), "canceled")) {
        if (c->is_uint64()) count = c->get_uint64();
        else if (c->is_int64() && c->get_int64() >= 0) count = static_cast<uint64_t>(c->get_int64());
    }
    QV_INFO(kTarget, "limitless: canceled all orders for slug", {"slug", slug}, {"count", count});
    co_return count;
}

void LimitlessClient::forget_orders(const std::vector<std::string>& ids) const {
    remember_sides(ids);
    orders_.forget(ids);
}

void LimitlessClient::remember_sides(const std::vector<std::string>& ids) const {
    for (const auto& id : ids) {
        const std::optional<Side> side = orders_.side_of(id);
        if (!side) continue;
        std::lock_guard<std::mutex> g(closed_m_);
        if (closed_sides_.insert_or_assign(id, *side).second) closed_queue_.push_back(id);
        while (closed_queue_.size() > kClosedSideBound) {
            closed_sides_.erase(closed_queue_.front());
            closed_queue_.pop_front();
        }
    }
}

Result<void> LimitlessClient::cancel_order(std::string_view order_id) const {
    auto r = http_.block_on(cancel_body(std::string(order_id)));
    if (!r.ok()) return r;
    remember_sides({std::string(order_id)});
    orders_.untrack(order_id);
    return ok();
}

// Its fills name a venue id no one knows: the walk makes room for them too.
void LimitlessClient::remember_unknown(const Order& order) const {
    unknown_.remember(order.id, order.market_id);
    venue::make_unknown_room(http_, watermark_, order);
}

void LimitlessClient::keep_unknown(std::span<const Order> open, MonoClock::time_point as_of) const {
    venue::keep_unknown_rooms(http_, watermark_, open, as_of);
}

Result<uint64_t> LimitlessClient::cancel_all(std::vector<std::string>* canceled) const {
    uint64_t total = 0;
    uint64_t failed = 0;
    // The markets of orders of unknown outcome are swept too: the market's
    // cancel is the only one that reaches such an order.
    std::vector<std::string> markets = orders_.markets();
    for (auto& slug : unknown_.markets())
        if (std::find(markets.begin(), markets.end(), slug) == markets.end()) markets.push_back(std::move(slug));
    for (const auto& market : markets) {
        // The ids are read before the market's cancel is sent: an order
        // placed meanwhile is not taken for canceled.
        const std::vector<std::string> ids = orders_.for_market(market);
        auto r = http_.block_on(cancel_market_body(market));
        if (!r.ok()) {
            // The market's orders stay tracked (and open in the engine).
            ++failed;
            QV_WARN(kTarget, "limitless: cancel-all for slug failed", {"slug", quoted_id(market)},
                    {"error", r.error().to_string()});
            continue;
        }
        total += r.value();
        remember_sides(ids);
        orders_.forget_for_market(market, ids);
        // Its orders of unknown outcome are not reported canceled: one whose
        // placement the venue takes after the market's cancel is live there.
        // They stay registered, so the next cancel-all sweeps their market.
        if (canceled) canceled->insert(canceled->end(), ids.begin(), ids.end());
    }
    QV_INFO(kTarget, "limitless: canceled all orders", {"count", total}, {"failed_markets", failed});
    return total;
}

Result<uint64_t> LimitlessClient::cancel_for_market(std::string_view market_id,
                                                    std::vector<std::string>* canceled) const {
    std::vector<std::string> ids = orders_.for_market(market_id);
    auto bulk = http_.block_on(cancel_market_body(std::string(market_id)));
    // The sides are kept for fills listed after the cancel (an order whose
    // cancel fails stays working: its own side is found first).
    remember_sides(ids);
    if (bulk.ok()) {
        orders_.forget_for_market(market_id, ids);
        // Its orders of unknown outcome stay as they are (see cancel_all).
        if (canceled) canceled->insert(canceled->end(), ids.begin(), ids.end());
        return bulk.value();
    }
    QV_DEBUG(kTarget, "limitless: market cancel failed, canceling orders one by one",
             {"market_id", quoted_id(market_id)}, {"error", bulk.error().to_string()});
    return venue::cancel_market_tracked(
        http_, orders_, "limitless", kTarget, market_id, std::move(ids),
        [this](std::string id) { return cancel_body(std::move(id)); }, canceled);
}

// ---- fills ----------------------------------------------------------------------------------------

struct LimitlessClient::Walk {
    FillWatermark::Window window;  // trades outside it (seconds) are history or were read before
    double newest = 0.0;  // newest trade time handled (seconds)
    std::vector<Fill> fills;
};

void LimitlessClient::map_trade(const void* raw, Walk& walk) const {
    const json::value& t = *static_cast<const json::value*>(raw);
    const json::value* time_v = first_key(t, {"matchTime", "timestamp"});
    double time = num(time_v);
    double secs = limitless_trade_secs(time);
    // A date text ("2026-01-01T00:00:00Z") is read as the instant it names,
    // so old history given that way is filtered like any other.
    if (secs == 0.0 && time_v && time_v->is_string()) {
        secs = venue::parse_venue_time(time_v->get_string());
        time = secs;
    }
    // A time that cannot be a fill's (before 1970, or past the year 9999)
    // is unknown, as one that cannot be read.
    secs = venue::fill_time(secs);
    if (secs == 0.0) time = 0.0;
    // A trade without a readable time is not filtered by time: the seen set
    // alone keeps it from being booked twice.
    const std::string order_id = text(first_key(t, {"orderId", "orderID"}));
    const std::string market_id = text(first_key(t, {"slug", "asset_id", "tokenID"}));
    const json::value* tok = first_key(t, {"asset_id", "tokenID"});
    const std::string token = tok && tok->is_string() ? std::string(tok->get_string()) : std::string();
    const json::value* side_v = key(t, "side");
    const OrderSide order_side =
        (!side_v || !side_v->is_string() || ieq(side_v->get_string(), "buy")) ? OrderSide::Buy : OrderSide::Sell;
    // History, unless a fill of an order the client works or worked, one
    // that may be an order of unknown outcome's (its room, on its token, or
    // on its market where the journal kept no token), or one read back.
    if (walk.window.skips(secs, order_id, orders_.ours(order_id)) &&
        !(!token.empty() && walk.window.in_room(secs, token, order_side)) &&
        !walk.window.in_room(secs, market_id, order_side) && !walk.window.reads_history(secs, market_id))
        return;
    const std::string trade_id = text(first_key(t, {"tradeId", "tradeID", "id"}));
    const double price = num(key(t, "price"));
    const double size = num(key(t, "size"));
    const double fee = num(key(t, "fee"));
    // No venue id: a key made from the content, so the same trade listed
    // again is recognised.
    const std::string fill_id = !trade_id.empty()
                                    ? trade_id
                                    : "limitless_fill_" + fmt_plain(time) + "_" + market_id + "_" + order_id + "_" +
                                          fmt_plain(price) + "_" + fmt_plain(size);
    {
        std::lock_guard<std::mutex> g(seen_m_);
        if (seen_.contains(fill_id)) return;
    }
    if (!(std::isfinite(price) && price > 0) || !(std::isfinite(size) && size > 0) || !std::isfinite(fee)) {
        QV_WARN(kTarget, "limitless: skipping fill with non-finite or non-positive price or size",
                {"fill_id", quoted_id(fill_id)}, {"price", price}, {"size", size}, {"fee", fee});
        return;
    }
    walk.newest = std::max(walk.newest, secs);
    const json::value* maker_v = first_key(t, {"isMaker", "is_maker"});
    Side side = Side::Yes;
    if (const std::optional<Side> open = orders_.side_of(order_id)) {
        side = *open;
    } else {
        std::lock_guard<std::mutex> g(closed_m_);
        if (auto c = closed_sides_.find(order_id); c != closed_sides_.end()) side = c->second;
    }
    Fill f;
    f.fill_id = fill_id;
    f.order_id = order_id;
    f.market_id = market_id;
    f.side = side;
    f.order_side = order_side;
    f.price = price;
    f.size = size;
    f.fee = fee;
    // A time past a double's range (1e309) is no time: stored as unknown, 0.
    f.timestamp = std::isfinite(time) ? time : 0.0;
    if (tok && tok->is_string()) f.token_id = token;
    f.exchange = "limitless";
    f.is_maker = maker_v && maker_v->is_bool() && maker_v->get_bool();
    f.multiplier = 1.0;
    walk.fills.push_back(std::move(f));
    std::lock_guard<std::mutex> g(seen_m_);
    seen_.insert(fill_id);
}

net::Co<Result<PolledFills>> LimitlessClient::poll_body() const {
    Walk walk;
    walk.window = watermark_.window();
    walk.newest = walk.window.newest;
    venue::Sent sent = co_await http_.send(request("GET", base_url_ + "/portfolio/trades"));
    auto doc = venue::read_reply(sent, {"limitless: fill", "poll", venue::ReplyNames::Style::Poll});
    if (!doc.ok()) co_return EngineError::exchange(doc.error().text);
    const json::array* trades = nullptr;
    if (doc.value().is_array()) trades = &doc.value().as_array();
    else if (const json::value* tr = key(doc.value(), "trades"); tr && tr->is_array()) trades = &tr->as_array();
    if (!trades) co_return EngineError::exchange("limitless: fill reply has no list of trades");
    {
        std::lock_guard<std::mutex> pass(pass_m_);
        for (const auto& t : *trades) map_trade(&t, walk);
    }
    venue::end_walk({}, walk.fills.size(), walk.newest, inbox_, watermark_, "limitless", kTarget);
    watermark_.read_back_done(walk.window);
    watermark_.rooms_read(walk.window, true);
    co_return PolledFills{std::move(walk.fills), true, watermark_.read_whole_since(walk.window)};
}

void LimitlessClient::remember_open(const Order& order, std::span<const std::string> journalled) const {
    orders_.take_back(order, journalled);
}

void LimitlessClient::read_back_fills(double since, const std::vector<std::string>& known,
                                 const std::vector<std::string>* history_held) const {
    watermark_.read_back(since, FillWatermark::KnownOrders(known.begin(), known.end()), history_held);
}

std::vector<Fill> LimitlessClient::poll_fills() const { return poll_fills_checked().fills; }

PolledFills LimitlessClient::poll_fills_checked() const {
    // An order leaves the books only once it is filled in full; until then
    // its later fills keep the order's side.
    return venue::finish_poll(http_.block_on(poll_body()), "limitless", kTarget, inbox_,
                              [this](const std::vector<Fill>& fills) {
                                  if (auto done = orders_.apply_fills(fills); !done.empty()) forget_orders(done);
                              });
}

// ---- positions ----------------------------------------------------------------------------------

net::Co<Result<std::vector<Position>>> LimitlessClient::positions_body() const {
    venue::Sent sent = co_await http_.send(request("GET", base_url_ + "/portfolio/positions"));
    auto doc = venue::read_reply(sent, {"limitless: position", "fetch"});
    if (!doc.ok()) co_return EngineError::exchange(doc.error().text);
    std::vector<Position> out;
    const json::array* rows = nullptr;
    if (doc.value().is_array()) rows = &doc.value().as_array();
    else if (const json::value* p = key(doc.value(), "positions"); p && p->is_array()) rows = &p->as_array();
    // A reply without the list says nothing about the holdings: reading it
    // as "no positions" would flatten every position in reconciliation.
    if (!rows)
        co_return EngineError::exchange("limitless: position reply has no list of positions: " +
                                        quoted(venue::to_json(doc.value())));
    for (const auto& row : *rows) {
        // An entry not read whole fails the fetch (see venue::listed_size):
        // its size, its market and an outcome it lists (a text).
        const std::optional<double> listed = venue::listed_size(key(row, "size"));
        if (!listed) co_return venue::unreadable_position("limitless", "size", row);
        const double size = *listed;
        if (size == 0.0) continue;
        std::optional<std::string> market = venue::listed_id(first_key(row, {"slug", "asset_id"}));
        if (!market) co_return venue::unreadable_position("limitless", "slug", row);
        const json::value* oc = first_key(row, {"outcome", "side"});
        if (oc && !oc->is_string()) co_return venue::unreadable_position("limitless", "outcome", row);
        const std::string outcome = oc ? std::string(oc->get_string()) : std::string();
        Side side = Side::Yes;
        if (ieq(outcome, "no")) {
            side = Side::No;
        } else if (!outcome.empty() && !ieq(outcome, "yes")) {
            QV_WARN(kTarget, "limitless: unknown position outcome, defaulting to YES", {"outcome", quoted_id(outcome)});
        }
        Position p;
        p.market_id = std::move(*market);
        p.side = side;
        p.size = size;
        p.avg_entry_price = num(first_key(row, {"avgPrice", "avg_price"}));
        p.realized_pnl = 0.0;
        p.unrealized_pnl = 0.0;
        if (const json::value* tok = first_key(row, {"tokenId", "asset_id"}); tok && tok->is_string())
            p.token_id = std::string(tok->get_string());
        p.exchange = "limitless";
        p.multiplier = 1.0;
        out.push_back(std::move(p));
    }
    if (!out.empty())
        QV_INFO(kTarget, "limitless: fetched positions for reconciliation", {"count", static_cast<uint64_t>(out.size())});
    co_return out;
}

Result<std::vector<Position>> LimitlessClient::fetch_positions() const { return http_.block_on(positions_body()); }

}  // namespace quorvel
