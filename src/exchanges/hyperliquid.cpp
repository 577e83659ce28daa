// The Hyperliquid venue adapter (see hyperliquid.hpp): metadata and queries
// on /info, signed order and cancel actions on /exchange, the MessagePack
// encoding and EIP-712 digest the venue verifies, and the adapter's books.
#include "exchanges/hyperliquid.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <msgpuck.h>

#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "crypto/eip712.hpp"
#include "crypto/encodings.hpp"
#include "exchanges/venue_json.hpp"
#include "exchanges/venue_orders.hpp"
#include "exchanges/venue_time.hpp"

namespace quorvel {

namespace json = boost::json;
using venue::ieq;
using venue::key;
using venue::num;
using venue::text;

namespace {

constexpr const char* kTarget = "_quorvel::exchanges::hyperliquid";
// Fills are re-read this far behind the newest fill time seen, so a fill the
// venue lists late is still found; the seen set drops repeats.
constexpr double kFillOverlapMs = 60000.0;
// Fills stamped this little before the client was made still count (the
// venue's clock and ours differ a little).
constexpr double kClockSkewMs = 5000.0;
// The most fills the venue answers to one userFillsByTime request.
constexpr size_t kFillsPerReply = 2000;
// The most full replies of new fills one fill poll reads (each full reply
// goes on from its last fill), and the most replies in all; past them the
// next poll goes on.
constexpr unsigned kRepliesPerPoll = 3;
constexpr unsigned kMaxRepliesPerPoll = 50;
// The instants of more fills than one reply lists that are remembered as
// named (so each is named once while polls re-read it).
constexpr std::size_t kCrowdedKept = 64;
// A formatted price or size may differ from the request by this fraction
// (the 8-decimal rounding); more is refused rather than sent.
constexpr double kWireTolerance = 1e-6;
// How long the venue may still work off a placement it received.
constexpr std::chrono::seconds kVenueQueue{60};

std::string quoted(std::string_view s) { return venue::quote_body(s); }

uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

EngineError outcome_unknown(std::string_view what, std::string_view detail) {
    return venue::outcome_unknown("hyperliquid", what, detail);
}

// A JSON integer that is not negative.
std::optional<uint64_t> non_negative_int(const json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
    return std::nullopt;
}

// ---- MessagePack ------------------------------------------------------------------------------------

bool put_msgpack(std::string& out, const json::value& v, std::string& err, int depth) {
    if (depth > 64) {
        err = "nesting deeper than 64 levels";
        return false;
    }
    char head[9];
    auto put_head = [&](char* end) { out.append(head, static_cast<std::size_t>(end - head)); };
    auto fits = [&](std::size_t n, const char* what) {
        if (n <= std::numeric_limits<uint32_t>::max()) return true;
        err = std::string(what) + " too long for MessagePack";
        return false;
    };
    switch (v.kind()) {
        case json::kind::null: put_head(mp_encode_nil(head)); return true;
        case json::kind::bool_: put_head(mp_encode_bool(head, v.get_bool())); return true;
        case json::kind::int64: {
            const int64_t x = v.get_int64();
            put_head(x >= 0 ? mp_encode_uint(head, static_cast<uint64_t>(x)) : mp_encode_int(head, x));
            return true;
        }
        case json::kind::uint64: put_head(mp_encode_uint(head, v.get_uint64())); return true;
        case json::kind::double_: put_head(mp_encode_double(head, v.get_double())); return true;
        case json::kind::string: {
            const auto& s = v.get_string();
            if (!fits(s.size(), "string")) return false;
            put_head(mp_encode_strl(head, static_cast<uint32_t>(s.size())));
            out.append(s.data(), s.size());
            return true;
        }
        case json::kind::array: {
            const auto& a = v.get_array();
            if (!fits(a.size(), "array")) return false;
            put_head(mp_encode_array(head, static_cast<uint32_t>(a.size())));
            for (const auto& e : a)
                if (!put_msgpack(out, e, err, depth + 1)) return false;
            return true;
        }
        case json::kind::object: {
            const auto& o = v.get_object();
            if (!fits(o.size(), "map")) return false;
            put_head(mp_encode_map(head, static_cast<uint32_t>(o.size())));
            for (const auto& kv : o) {
                if (!fits(kv.key().size(), "string")) return false;
                put_head(mp_encode_strl(head, static_cast<uint32_t>(kv.key().size())));
                out.append(kv.key().data(), kv.key().size());
                if (!put_msgpack(out, kv.value(), err, depth + 1)) return false;
            }
            return true;
        }
    }
    err = "unknown JSON kind";
    return false;
}

bool msgpack_of(const json::value& v, std::string& out, std::string& err) {
    out.clear();
    return put_msgpack(out, v, err, 0);
}

// ---- signing ----------------------------------------------------------------------------------------

std::string hex32(const uint8_t* p) { return "0x" + crypto::hex_encode(std::span<const uint8_t>(p, 32)); }

// A fresh client order id: "0x" and the 32 hex digits of a version-4 UUID.
std::string new_cloid() {
    std::string u = new_uuid_v4();
    std::erase(u, '-');
    return "0x" + u;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The cloid of the order the engine knows by `client_id` (a UUID): "0x" and
// its 32 hex digits, so the engine's id alone finds the order again; none
// for an id of another form.
std::optional<std::string> cloid_for(std::string_view client_id) {
    std::string hex;
    for (char c : client_id)
        if (c != '-') hex.push_back(c);
    if (hex.size() != 32 || !std::all_of(hex.begin(), hex.end(), is_hex_digit)) return std::nullopt;
    return "0x" + hex;
}

// The time of a fill in Unix milliseconds: an integer is milliseconds; a
// decimal text above 1e12 is milliseconds, any other seconds; 0 (unknown)
// for anything else and for what can be no fill's time (venue::fill_time).
double fill_time_ms(const json::value* t) {
    double ms = 0.0;
    if (!t) return 0.0;
    if (auto n = non_negative_int(t)) {
        ms = static_cast<double>(*n);
    } else if (t->is_string()) {
        const double v = venue::parse_decimal_or_zero(t->get_string());
        ms = v > 1e12 ? v : v * 1000.0;
    }
    return venue::fill_time(ms, 1000.0);
}

// The wire text of an order's price. A market order's price is only its
// slippage bound: rounding it is harmless unless it reaches zero.
Result<std::string> wire_price(double price, bool market) {
    std::string text = format_wire_decimal(price);
    const double sent = venue::parse_decimal_or_zero(text);
    if (sent <= 0 || (!market && std::fabs(sent - price) > kWireTolerance * price))
        return EngineError::validation("hyperliquid: price " + fmt_plain(price) +
                                       " cannot be sent with 8 decimals (it would be sent as " + text + ")");
    return text;
}

// The wire text of an order's size (8 decimals, the nearest), or the
// refusal when that is zero or moves the size materially.
Result<std::string> wire_size(double size) {
    std::string text = format_wire_decimal(size);
    const double sent = venue::parse_decimal_or_zero(text);
    if (sent <= 0 || std::fabs(sent - size) > kWireTolerance * size)
        return EngineError::validation("hyperliquid: size " + fmt_plain(size) +
                                       " cannot be sent with 8 decimals (it would be sent as " + text + ")");
    return text;
}

// An id field: a non-negative integer as its digits, a text as itself.
std::string id_text(const json::value* v) {
    if (auto n = non_negative_int(v)) return std::to_string(*n);
    return text(v);
}

}  // namespace

// ---- free helpers ------------------------------------------------------------------------------------

std::string format_wire_decimal(double x) {
    std::string s = fmt_fixed(x, 8);
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    return s;
}

bool hyperliquid_msgpack_of_json(std::string_view json_text, std::string& out, std::string& error) {
    auto v = venue::parse_json(json_text);
    if (!v.ok()) {
        error = std::move(v).error();
        return false;
    }
    return msgpack_of(v.value(), out, error);
}

crypto::Digest32 hyperliquid_action_digest(std::string_view action_msgpack, uint64_t nonce,
                                           const std::optional<crypto::Address>& vault, bool mainnet) {
    std::vector<uint8_t> bytes(action_msgpack.begin(), action_msgpack.end());
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(nonce >> (8 * i)));
    if (vault) {
        bytes.push_back(1);
        bytes.insert(bytes.end(), vault->begin(), vault->end());
    } else {
        bytes.push_back(0);
    }
    const crypto::Digest32 connection_id = crypto::keccak256(bytes);
    uint8_t rec[96];
    const auto type_hash = crypto::keccak256(std::string_view("Agent(string source,bytes32 connectionId)"));
    const auto source_hash = crypto::keccak256(std::string_view(mainnet ? "a" : "b"));
    std::memcpy(rec, type_hash.data(), 32);
    std::memcpy(rec + 32, source_hash.data(), 32);
    std::memcpy(rec + 64, connection_id.data(), 32);
    const crypto::Address zero{};
    return crypto::eip712_digest(crypto::eip712_domain_separator("Exchange", 1337, zero),
                                 crypto::keccak256(std::span<const uint8_t>(rec, sizeof rec)));
}

HyperliquidOrderIdForm hyperliquid_order_id_form(std::string_view id, uint64_t* oid) {
    if (id.size() == 34 && id[0] == '0' && id[1] == 'x' && std::all_of(id.begin() + 2, id.end(), is_hex_digit))
        return HyperliquidOrderIdForm::Cloid;
    std::string_view digits = id;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return HyperliquidOrderIdForm::Invalid;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return HyperliquidOrderIdForm::Invalid;
    if (oid) *oid = v;
    return HyperliquidOrderIdForm::Oid;
}

// ---- construction -----------------------------------------------------------------------------------

std::string HyperliquidClient::mainnet_url() { return "https://api.hyperliquid.xyz"; }
std::string HyperliquidClient::testnet_url() { return "https://api.hyperliquid-testnet.xyz"; }

HyperliquidClient::HyperliquidClient(Settings s, std::shared_ptr<net::Runtime> runtime, crypto::EvmSigningKey key,
                                     std::optional<crypto::Address> vault)
    : base_url_(s.base_url ? std::move(*s.base_url) : (s.testnet ? testnet_url() : mainnet_url())),
      key_(std::move(key)),
      wallet_(crypto::evm_address(key_)),
      mainnet_(!s.testnet),
      vault_(vault),
      http_(std::move(runtime), net::HttpSettings{std::chrono::seconds(10), std::chrono::seconds(5)}, "hyperliquid"),
      started_at_(now_secs()),
      watermark_ms_(started_at_ * 1000.0, kClockSkewMs, kFillOverlapMs, venue::kVenueClockBehindSecs * 1000.0,
                    1000.0) {
    watermark_ms_.follow_venue_clock(http_);
}

Result<std::unique_ptr<HyperliquidClient>> HyperliquidClient::create(Settings s,
                                                                     std::shared_ptr<net::Runtime> runtime) {
    auto key = crypto::parse_private_key_hex(s.private_key);
    crypto::secure_wipe(s.private_key.data(), s.private_key.size());
    if (!key.ok()) return std::move(key).error();

    std::optional<crypto::Address> vault;
    if (s.vault_address && !s.vault_address->empty()) {
        std::string_view v = *s.vault_address;
        if (v.size() >= 2 && v[0] == '0' && v[1] == 'x') v.remove_prefix(2);
        auto bytes = crypto::hex_decode(v);
        if (!bytes.ok()) return EngineError::exchange("hyperliquid: invalid vault address hex: " + bytes.error());
        if (bytes.value().size() != 20)
            return EngineError::exchange("hyperliquid: vault address must be 20 bytes, got " +
                                         std::to_string(bytes.value().size()));
        crypto::Address a;
        std::copy(bytes.value().begin(), bytes.value().end(), a.begin());
        vault = a;
    }
    if (s.base_url)
        if (auto checked = venue::check_base_url("hyperliquid", "api_url", *s.base_url); !checked.ok())
            return std::move(checked).error();

    std::unique_ptr<HyperliquidClient> c(
        new HyperliquidClient(std::move(s), std::move(runtime), std::move(key).value(), vault));
    QV_INFO(kTarget, "hyperliquid: loaded signing key", {"address", crypto::address_hex(c->wallet_)},
            {"mainnet", c->mainnet_}, {"url", c->base_url_});
    return c;
}

uint64_t HyperliquidClient::next_nonce() const {
    const uint64_t now = now_ms();
    uint64_t last = last_nonce_.load();
    for (;;) {
        const uint64_t n = std::max(now, last + 1);
        if (last_nonce_.compare_exchange_weak(last, n)) return n;
    }
}

// The account the info queries name: the vault when actions trade for one.
std::string HyperliquidClient::account() const { return crypto::address_hex(vault_ ? *vault_ : wallet_); }

// ---- info queries and metadata -------------------------------------------------------------------

net::Co<Result<json::value>> HyperliquidClient::info_request(json::object body) const {
    net::HttpRequest req;
    req.method = "POST";
    req.url = base_url_ + "/info";
    req.json(json::serialize(body));
    venue::Sent sent = co_await http_.send(std::move(req));
    if (!sent.ok()) co_return EngineError::exchange("hyperliquid info request failed: " + sent.error().text);
    const net::HttpResponse& resp = sent.value();
    if (!resp.success())
        co_return EngineError::exchange("hyperliquid info request failed (" + net::status_text(resp.status) +
                                        "): " + quoted(resp.body));
    auto doc = venue::parse_json(resp.body);
    if (!doc.ok()) co_return EngineError::exchange("hyperliquid info parse error: " + doc.error());
    co_return std::move(doc).value();
}

net::Co<Result<void>> HyperliquidClient::load_metadata() const {
    {
        std::lock_guard<std::mutex> g(meta_m_);
        if (metadata_loaded_) co_return ok();
    }
    json::object q;
    q["type"] = "meta";
    auto meta = co_await info_request(std::move(q));
    if (!meta.ok()) co_return std::move(meta).error();
    if (const json::value* u = key(meta.value(), "universe"); u && u->is_array()) {
        std::lock_guard<std::mutex> g(assets_m_);
        const auto& a = u->get_array();
        for (std::size_t i = 0; i < a.size(); ++i)
            if (const json::value* n = key(a[i], "name"); n && n->is_string())
                asset_by_coin_[std::string(n->get_string())] = static_cast<uint32_t>(i);
        QV_INFO(kTarget, "hyperliquid: loaded perp metadata", {"count", static_cast<uint64_t>(a.size())});
    }
    json::object sq;
    sq["type"] = "spotMeta";
    auto spot = co_await info_request(std::move(sq));
    if (!spot.ok()) {
        QV_DEBUG(kTarget, "hyperliquid: spot metadata not available (perps-only mode)",
                 {"error", spot.error().to_string()});
    } else if (const json::value* u = key(spot.value(), "universe"); u && u->is_array()) {
        std::lock_guard<std::mutex> g(assets_m_);
        const auto& a = u->get_array();
        for (const auto& e : a) {
            const json::value* n = key(e, "name");
            auto idx = non_negative_int(key(e, "index"));
            if (n && n->is_string() && idx)
                asset_by_coin_[std::string(n->get_string())] = static_cast<uint32_t>(10000u + *idx);
        }
        QV_INFO(kTarget, "hyperliquid: loaded spot metadata", {"count", static_cast<uint64_t>(a.size())});
    }
    std::lock_guard<std::mutex> g(meta_m_);
    metadata_loaded_ = true;
    co_return ok();
}

Result<uint32_t> HyperliquidClient::asset_index(std::string_view coin) const {
    std::lock_guard<std::mutex> g(assets_m_);
    auto it = asset_by_coin_.find(std::string(coin));
    if (it != asset_by_coin_.end()) return it->second;
    return EngineError::exchange("hyperliquid: unknown coin '" + quoted(coin) +
                                 "': not in the venue's perpetual or spot listing (read once by this engine); a perpetual is named by its coin "
                                 "(\"BTC\"), a spot pair as the spot listing names it (\"PURR/USDC\", \"@107\")");
}

// ---- signed actions ---------------------------------------------------------------------------------

net::Co<Result<json::value, HyperliquidClient::ActionFailure>> HyperliquidClient::post_action(json::object action,
                                                                                              uint64_t nonce) const {
    std::string packed, problem;
    if (!msgpack_of(json::value(action), packed, problem))
        co_return ActionFailure{EngineError::exchange("hyperliquid: msgpack serialize failed: " + problem)};
    const crypto::Digest32 digest = hyperliquid_action_digest(packed, nonce, vault_, mainnet_);
    auto sig = crypto::sign_digest_recoverable(key_, digest);
    if (!sig.ok()) co_return ActionFailure{std::move(sig).error()};

    const std::string r = hex32(sig.value().data()), s = hex32(sig.value().data() + 32);
    // The signature authenticates the action: a reply quoting it is masked.
    std::vector<std::string> signed_values;
    venue::add_hex_credential(signed_values, r);
    venue::add_hex_credential(signed_values, s);
    json::object signature;
    signature["r"] = r;
    signature["s"] = s;
    signature["v"] = static_cast<uint64_t>(sig.value()[64]);
    json::object body;
    body["action"] = std::move(action);
    body["nonce"] = nonce;
    body["signature"] = std::move(signature);
    if (vault_) body["vaultAddress"] = crypto::address_hex(*vault_);

    net::HttpRequest req;
    req.method = "POST";
    req.url = base_url_ + "/exchange";
    req.json(json::serialize(body));
    venue::Sent sent = co_await http_.send(std::move(req), std::move(signed_values));
    if (!sent.ok()) {
        const auto& f = sent.error();
        co_return ActionFailure{
            EngineError::transient(EngineError::exchange("hyperliquid exchange request failed: " + f.text)),
            f.outcome_unknown};
    }
    const net::HttpResponse& resp = sent.value();
    // A gateway's 502 or 504 may come after the venue took the action.
    if (!resp.success())
        co_return ActionFailure{venue::refused(resp, "hyperliquid exchange request failed"),
                                venue::gateway_outcome_unknown(resp.status)};
    auto doc = venue::parse_json(resp.body);
    // A 2xx reply that cannot be read leaves the action's fate unknown.
    if (!doc.ok())
        co_return ActionFailure{
            EngineError::exchange("hyperliquid exchange parse error: " + doc.error() + ": " + quoted(resp.body)),
            true};
    co_return std::move(doc).value();
}

// ---- submission -----------------------------------------------------------------------------------

Result<HyperliquidClient::Checked> HyperliquidClient::check_request(const OrderRequest& r) const {
    if (!(r.size > 0) || !std::isfinite(r.size))
        return EngineError::exchange("hyperliquid: invalid size: " + fmt_plain(r.size));
    if (!(r.price > 0) || !std::isfinite(r.price))
        return EngineError::exchange("hyperliquid: invalid price: " + fmt_plain(r.price));
    Checked c;
    c.market = r.order_type == OrderType::Market;
    // The venue rests "Gtc" orders and takes "Ioc" ones: fill-or-kill, an
    // expiry or a session end cannot be carried, and are refused rather
    // than sent as resting orders.
    switch (r.time_in_force) {
        case TimeInForce::GTC: c.tif = c.market ? "Ioc" : "Gtc"; break;
        case TimeInForce::FAK: c.tif = "Ioc"; break;
        case TimeInForce::FOK: return EngineError::validation("hyperliquid: time in force FOK is not supported");
        case TimeInForce::GTD:
            return EngineError::validation(
                "hyperliquid: time in force GTD is not supported (orders carry no expiry time)");
        case TimeInForce::Day: return EngineError::validation("hyperliquid: time in force Day is not supported");
    }
    auto size_text = wire_size(r.size);
    if (!size_text.ok()) return std::move(size_text).error();
    c.size_text = std::move(size_text).value();
    // A limit order's own price goes on the wire; a market order's price is
    // made from the mid price when it is sent.
    if (!c.market)
        if (auto p = wire_price(r.price, false); !p.ok()) return std::move(p).error();
    return c;
}

Result<void> HyperliquidClient::at_precision(OrderRequest& r) const {
    // A size the wire cannot carry is refused as the wire refuses it.
    if (r.size > 0 && std::isfinite(r.size))
        if (auto t = wire_size(r.size); !t.ok()) return std::move(t).error();
    if (auto s = size_at_decimals(r, 8, "hyperliquid"); !s.ok()) return s;
    // A market order's price is only a bound: the wire gets one made from the mid.
    if (r.order_type == OrderType::Limit && r.price > 0 && std::isfinite(r.price))
        if (auto p = wire_price(r.price, false); p.ok()) r.price = venue::parse_decimal_or_zero(p.value());
    return ok();
}

Result<void> HyperliquidClient::check_order(const OrderRequest& req) const {
    if (auto c = check_request(req); !c.ok()) return std::move(c).error();
    if (auto loaded = http_.block_on(load_metadata()); !loaded.ok()) return loaded;
    if (auto asset = asset_index(req.market_id); !asset.ok()) return std::move(asset).error();
    return ok();
}

net::Co<Result<std::string>> HyperliquidClient::submit_body(OrderRequest r) const {
    auto checked = check_request(r);
    if (!checked.ok()) co_return std::move(checked).error();
    const bool market = checked.value().market;
    const char* tif = checked.value().tif;
    const std::string size_text = std::move(checked.value().size_text);

    if (auto loaded = co_await load_metadata(); !loaded.ok()) co_return std::move(loaded).error();
    auto asset = asset_index(r.market_id);
    if (!asset.ok()) co_return std::move(asset).error();
    const bool buy = r.order_side == OrderSide::Buy;

    double price = r.price;
    if (market) {
        json::object q;
        q["type"] = "allMids";
        auto mids = co_await info_request(std::move(q));
        if (!mids.ok()) co_return std::move(mids).error();
        double mid = 0.0;
        if (const json::value* m = key(mids.value(), r.market_id); m && m->is_string()) {
            const double v = venue::parse_decimal_or_zero(m->get_string());
            if (v > 0 && std::isfinite(v)) mid = v;
        }
        if (mid <= 0)
            co_return EngineError::exchange("hyperliquid: no mid price for '" + quoted(r.market_id) +
                                            "' (market order)");
        price = buy ? mid * 1.05 : mid * 0.95;
    }
    auto wired = wire_price(price, market);
    if (!wired.ok()) co_return std::move(wired).error();
    const std::string price_text = std::move(wired).value();

    const std::string cloid = r.client_id.empty() ? new_cloid() : cloid_for(r.client_id).value_or(new_cloid());
    json::object limit;
    limit["tif"] = tif;
    json::object type;
    type["limit"] = std::move(limit);
    json::object wire;
    wire["a"] = asset.value();
    wire["b"] = buy;
    wire["p"] = price_text;
    wire["s"] = size_text;
    wire["r"] = false;
    wire["t"] = std::move(type);
    wire["c"] = cloid;
    json::array orders;
    orders.push_back(std::move(wire));
    json::object action;
    action["type"] = "order";
    action["orders"] = std::move(orders);
    action["grouping"] = "na";

    QV_DEBUG(kTarget, "hyperliquid: submitting order", {"coin", quoted(r.market_id)}, {"side", buy ? "buy" : "sell"},
             {"price", price_text}, {"size", size_text}, {"tif", tif});
    auto reply = co_await post_action(std::move(action), next_nonce());
    if (!reply.ok()) {
        ActionFailure f = std::move(reply).error();
        if (f.outcome_unknown)
            co_return outcome_unknown("order for coin " + quoted(r.market_id), f.error.detail());
        co_return std::move(f.error);
    }
    const json::value& v = reply.value();
    const json::value* status = key(v, "status");
    if (!status || !status->is_string() || status->get_string() != "ok") {
        const json::value* resp = key(v, "response");
        const std::string detail = resp && resp->is_string() ? std::string(resp->get_string()) : venue::to_json(v);
        co_return EngineError::exchange("hyperliquid: order rejected (top-level): " + quoted(detail));
    }
    const json::value* data = key(v, "response");
    data = data ? key(*data, "data") : nullptr;
    const json::value* statuses = data ? key(*data, "statuses") : nullptr;
    const json::value* first =
        statuses && statuses->is_array() && !statuses->get_array().empty() ? &statuses->get_array()[0] : nullptr;
    if (first)
        if (const json::value* e = key(*first, "error"); e && e->is_string())
            co_return EngineError::exchange("hyperliquid: order rejected: " + quoted(e->get_string()));
    std::optional<uint64_t> oid;
    if (first) {
        const json::value* holder = key(*first, "resting");
        if (!holder) holder = key(*first, "filled");
        if (holder) oid = non_negative_int(key(*holder, "oid"));
    }
    if (!oid)
        co_return venue::missing_order_id("hyperliquid", "order for coin " + quoted(r.market_id), venue::to_json(v));
    std::string order_id = std::to_string(*oid);
    QV_INFO(kTarget, "hyperliquid: order accepted", {"order_id", quoted(order_id)});
    // "filled" is the order's final state: filled whole (its fills finish
    // it), or, for an immediate order, its unfilled rest canceled.
    if (const json::value* filled = key(*first, "filled")) {
        const std::string total = text(key(*filled, "totalSz"));
        const double sent = venue::parse_decimal_or_zero(size_text);
        if (!(venue::parse_decimal_or_zero(total) >= sent * (1.0 - 1e-9)))
            venue::ended_at_placement(*this, order_id, "filled", std::string(tif) + ", " + total + " of " + size_text +
                                                                     " filled, the rest canceled");
        // Never working, but this client's: a fill of it stamped by a venue
        // clock behind ours is not history.
        orders_.placed_ended(order_id);
        co_return order_id;
    }
    {
        std::lock_guard<std::mutex> g(orders_m_);
        auto& o = open_[order_id];
        if (!o.cloid.empty()) by_cloid_.erase(o.cloid);
        o = OpenOrder{r.market_id, cloid};
        by_cloid_[cloid] = order_id;
    }
    orders_.open(r.market_id, order_id, Side::Long, r.size);
    co_return order_id;
}

Result<std::string> HyperliquidClient::submit_order(const OrderRequest& req) const {
    return http_.block_on(submit_body(req));
}

// ---- cancellation ---------------------------------------------------------------------------------

net::Co<Result<void>> HyperliquidClient::cancel_body(std::string order_id, std::string market) const {
    if (auto loaded = co_await load_metadata(); !loaded.ok()) co_return std::move(loaded).error();
    auto asset = asset_index(market);
    if (!asset.ok()) co_return std::move(asset).error();
    uint64_t oid = 0;
    const auto form = hyperliquid_order_id_form(order_id, &oid);
    const std::string shown = quoted(order_id);
    json::object one;
    json::object action;
    if (form == HyperliquidOrderIdForm::Cloid) {
        one["asset"] = asset.value();
        one["cloid"] = order_id;
        action["type"] = "cancelByCloid";
    } else if (form == HyperliquidOrderIdForm::Oid) {
        one["a"] = asset.value();
        one["o"] = oid;
        action["type"] = "cancel";
    } else {
        co_return EngineError::exchange("hyperliquid: order_id '" + shown +
                                        "' is neither a valid oid (u64) nor a cloid (0x+32hex)");
    }
    json::array cancels;
    cancels.push_back(std::move(one));
    action["cancels"] = std::move(cancels);

    auto reply = co_await post_action(std::move(action), next_nonce());
    if (!reply.ok()) {
        ActionFailure f = std::move(reply).error();
        if (f.outcome_unknown)
            co_return EngineError::transient(outcome_unknown("cancel of order " + shown, f.error.detail()));
        co_return std::move(f.error);
    }
    // Confirmed only when the venue says "ok" and the order's own status is
    // "success"; anything else (an "err" reply, a per-order error such as an
    // order already filled) leaves the order working in our books.
    const json::value& v = reply.value();
    const json::value* status = key(v, "status");
    const json::value* data = key(v, "response");
    data = data ? key(*data, "data") : nullptr;
    const json::value* statuses = data ? key(*data, "statuses") : nullptr;
    const json::value* first =
        statuses && statuses->is_array() && !statuses->get_array().empty() ? &statuses->get_array()[0] : nullptr;
    if (status && status->is_string() && status->get_string() == "ok" && first && first->is_string() &&
        first->get_string() == "success") {
        QV_DEBUG(kTarget, "hyperliquid: order canceled", {"order_id", shown});
        co_return ok();
    }
    const std::string whole = quoted(venue::to_json(v));
    QV_DEBUG(kTarget, "hyperliquid: cancel may have failed (order possibly already filled)", {"order_id", shown},
             {"response", whole});
    if (!status || !status->is_string() || status->get_string() != "ok") {
        const json::value* resp = key(v, "response");
        const std::string detail = resp && resp->is_string() ? quoted(resp->get_string()) : whole;
        co_return EngineError::exchange("hyperliquid: cancel of order " + shown + " rejected (top-level): " + detail);
    }
    if (first)
        if (const json::value* e = key(*first, "error"); e && e->is_string())
            co_return EngineError::exchange("hyperliquid: cancel of order " + shown +
                                            " rejected: " + quoted(e->get_string()));
    co_return EngineError::exchange("hyperliquid: cancel of order " + shown + " not confirmed: " + whole);
}

void HyperliquidClient::forget_orders(const std::vector<std::string>& oids) const {
    orders_.forget(oids);
    std::lock_guard<std::mutex> g(orders_m_);
    for (const auto& id : oids) {
        auto it = open_.find(id);
        if (it == open_.end()) continue;
        by_cloid_.erase(it->second.cloid);
        open_.erase(it);
    }
}

Result<void> HyperliquidClient::cancel_order(std::string_view order_id) const {
    std::string oid, market;
    {
        std::lock_guard<std::mutex> g(orders_m_);
        auto it = open_.find(std::string(order_id));
        if (it == open_.end()) {
            if (auto c = by_cloid_.find(std::string(order_id)); c != by_cloid_.end()) it = open_.find(c->second);
        }
        if (it != open_.end()) {
            oid = it->first;
            market = it->second.market;
        }
    }
    if (market.empty())
        return EngineError::exchange("hyperliquid: unknown order_id '" + quoted(order_id) + "' (no market mapping)");
    auto r = http_.block_on(cancel_body(std::string(order_id), market));
    if (!r.ok()) return r;
    forget_orders({oid});
    return ok();
}

void HyperliquidClient::remember_unknown(const Order& order) const {
    unknown_.remember(order.id, order.market_id);
    // Its fills name an oid no one knows until a look-up finds it: the walk
    // makes room for them.
    venue::make_unknown_room(http_, watermark_ms_, order, 1000.0);
}

void HyperliquidClient::keep_unknown(std::span<const Order> open, MonoClock::time_point as_of) const {
    venue::keep_unknown_rooms(http_, watermark_ms_, open, as_of, 1000.0);
}

std::optional<double> HyperliquidClient::unknown_fills_from(const std::string& order_id) const {
    const std::optional<double> ms = watermark_ms_.room_since(order_id);
    if (!ms) return std::nullopt;
    return *ms / 1000.0;
}

net::Co<Result<FoundOrder>> HyperliquidClient::find_body(Order order, std::string cloid, bool same_checked) const {
    const std::string& client_id = order.id;
    json::object q;
    q["type"] = "orderStatus";
    q["user"] = account();
    // By the venue's id: the order's own id, an oid.
    const bool by_oid = cloid.empty();
    const std::string asked = by_oid ? "oid " + order.id : "cloid " + cloid + " (client id " + client_id + ")";
    if (by_oid) {
        uint64_t n = 0;
        if (hyperliquid_order_id_form(order.id, &n) != HyperliquidOrderIdForm::Oid)
            co_return EngineError::exchange("hyperliquid: order_id '" + quoted(order.id) + "' is not an oid (u64)");
        q["oid"] = n;
    } else {
        q["oid"] = cloid;
    }
    auto reply = co_await info_request(std::move(q));
    if (!reply.ok()) co_return std::move(reply).error();
    const json::value& v = reply.value();
    // {"status": "order", "order": {"order": {..., "oid": n}, "status": "open" | "filled" | ...}}
    // or {"status": "unknownOid"}: an order the venue is still taking, or
    // one too old for its records, reads the same, so that proves nothing.
    const json::value* outer = key(v, "order");
    const json::value* inner = outer ? key(*outer, "order") : nullptr;
    const std::optional<uint64_t> oid = inner ? non_negative_int(key(*inner, "oid")) : std::nullopt;
    if (!ieq(text(key(v, "status")), "order") || !oid)
        co_return EngineError::exchange_not_found("hyperliquid: no order with " + asked + ": " + quoted(venue::to_json(v)));
    // Another coin's (or direction's) order under that cloid is not this one.
    if (same_checked && !venue::same_order(order, text(key(*inner, "coin")), text(key(*inner, "side")), "B", "A"))
        co_return EngineError::exchange("hyperliquid: the order with " + asked + " is not of this order's coin " +
                                        quoted(order.market_id) + " and side: " +
                                        quoted(venue::to_json(v)));
    const std::string status = text(key(*outer, "status"));
    std::optional<OrderStatus> closed;
    if (ieq(status, "filled")) closed = OrderStatus::Filled;
    else if (ieq(status, "rejected")) closed = OrderStatus::Rejected;
    else if (!status.empty() && !ieq(status, "open") && !ieq(status, "triggered")) closed = OrderStatus::Canceled;
    co_return venue::found_order("hyperliquid", std::to_string(*oid), by_oid ? "" : "cloid", cloid, closed, status);
}

Result<FoundOrder> HyperliquidClient::look_up(const Order& order) const {
    auto found = http_.block_on(find_body(order, std::string()));
    // A closed order leaves the orders a cancel-all reaches.
    if (found.ok() && found.value().closed) forget_orders({order.id});
    return found;
}

net::Co<Result<FoundOrder>> HyperliquidClient::order_state(std::string order_id) const {
    // The open-order check knows the order by its oid alone.
    Order order;
    order.id = std::move(order_id);
    return find_body(std::move(order), std::string(), false);
}

Result<FoundOrder> HyperliquidClient::find_unknown(const Order& order) const {
    const std::optional<std::string> cloid = cloid_for(order.id);
    if (!cloid) return Exchange::find_unknown(order);
    auto found = http_.block_on(find_body(order, *cloid));
    if (found.ok()) unknown_.forget(std::span<const std::string>(&order.id, 1));
    return found;
}

Result<void> HyperliquidClient::cancel_unknown(const Order& order, std::string& venue_id) const {
    const std::optional<std::string> cloid = cloid_for(order.id);
    if (!cloid) return venue_id_unknown_error("hyperliquid", order.id);
    auto r = http_.block_on(cancel_body(*cloid, order.market_id));
    if (!r.ok()) return r;
    unknown_.forget(std::span<const std::string>(&order.id, 1));
    // The cancel by cloid does not name the order: its status does, so that
    // the engine can key the order to it (its fills are listed under it).
    auto found = http_.block_on(find_body(order, *cloid));
    if (found.ok())
        venue_id = std::move(found.value().venue_id);
    else
        QV_WARN(kTarget, found.error().not_found()
                             ? "hyperliquid: canceled order of unknown outcome not found by its cloid; its venue id "
                               "stays unknown"
                             : "hyperliquid: status look-up of a canceled order of unknown outcome failed; its venue "
                               "id stays unknown",
                {"order_id", order.id}, {"error", found.error().to_string()});
    return ok();
}

std::vector<std::string> HyperliquidClient::cancel_unknown_orders(std::optional<std::string_view> market_id) const {
    std::vector<std::string> done;
    for (auto& [id, coin] : unknown_.list(market_id)) {
        const std::optional<std::string> cloid = cloid_for(id);
        if (!cloid) continue;
        if (auto r = http_.block_on(cancel_body(*cloid, coin)); r.ok())
            done.push_back(id);
        else
            QV_WARN(kTarget, std::string("hyperliquid: cancel of order of unknown outcome failed") +
                                 (r.error().may_pass()
                                      ? " (no answer or a passing refusal: the order may be live)"
                                      : " (may never have been placed, or already closed)"),
                    {"order_id", id}, {"cloid", *cloid}, {"error", r.error().to_string()});
    }
    unknown_.forget(done);
    return done;
}

venue::CancelOne HyperliquidClient::canceler() const {
    return [this](std::string oid) {
        std::string market;
        {
            std::lock_guard<std::mutex> g(orders_m_);
            if (auto it = open_.find(oid); it != open_.end()) market = it->second.market;
        }
        return cancel_body(std::move(oid), std::move(market));
    };
}

Result<uint64_t> HyperliquidClient::cancel_all(std::vector<std::string>* canceled) const {
    // Each order once, by its venue order id; those whose cancel failed stay.
    std::vector<std::string> done;
    const uint64_t n = venue::cancel_all_tracked(http_, orders_, "hyperliquid", kTarget, canceler(), &done);
    forget_orders(done);
    // Orders of unknown outcome, by their cloid.
    const std::vector<std::string> unknown = cancel_unknown_orders(std::nullopt);
    if (canceled) {
        canceled->insert(canceled->end(), done.begin(), done.end());
        canceled->insert(canceled->end(), unknown.begin(), unknown.end());
    }
    return n + unknown.size();
}

Result<uint64_t> HyperliquidClient::cancel_for_market(std::string_view market_id,
                                                      std::vector<std::string>* canceled) const {
    std::vector<std::string> done;
    const uint64_t n =
        venue::cancel_market_tracked(http_, orders_, "hyperliquid", kTarget, market_id,
                                     orders_.for_market(market_id), canceler(), &done);
    forget_orders(done);
    const std::vector<std::string> unknown = cancel_unknown_orders(market_id);
    if (canceled) {
        canceled->insert(canceled->end(), done.begin(), done.end());
        canceled->insert(canceled->end(), unknown.begin(), unknown.end());
    }
    return n + unknown.size();
}

// ---- fills ----------------------------------------------------------------------------------------

bool HyperliquidClient::first_crowded(double time_ms) const {
    // The instants named so far, newest last; the re-read window meets an
    // instant again for a minute, and a few are kept past that.
    std::lock_guard<std::mutex> g(crowded_m_);
    if (std::find(crowded_.begin(), crowded_.end(), time_ms) != crowded_.end()) return false;
    crowded_.push_back(time_ms);
    if (crowded_.size() > kCrowdedKept) crowded_.pop_front();
    return true;
}

namespace {
// A fill's order side: "B" buys; anything else sells.
OrderSide order_side_of(const json::value& f) {
    const json::value* side = key(f, "side");
    return (!side || !side->is_string() || side->get_string() == "B") ? OrderSide::Buy : OrderSide::Sell;
}
}  // namespace

struct HyperliquidClient::Walk {
    double history_ms = 0.0;  // fills before this happened before the client existed
    FillWatermark::Window window;  // in milliseconds; what the poll reads back
    double newest_ms = 0.0;   // newest accepted fill time
    std::vector<Fill> fills;
};

// Maps one element of the fill reply; false when it was not taken.
bool HyperliquidClient::map_fill(const json::value& f, Walk& walk) const {
    if (!f.is_object()) {
        QV_WARN(kTarget, "hyperliquid: skipping fill that is not an object", {"fill", quoted(venue::to_json(f))});
        return false;
    }
    const std::string order_id = id_text(key(f, "oid"));
    const double time_ms = fill_time_ms(key(f, "time"));
    const double price = num(key(f, "px"));
    const double size = num(key(f, "sz"));
    std::string fill_id = id_text(key(f, "tid"));
    // No trade id: a key made from the content, so the same fill listed
    // again is recognised. The coin is written with its ASCII control
    // characters escaped, as in the keys journalled so far, but never
    // masked: the key must not depend on the credentials held.
    if (fill_id.empty())
        fill_id = "hl_fill_" + order_id + "_" + fmt_plain(time_ms) + "_" +
                  venue::key_text(text(key(f, "coin"))) + "_" + fmt_plain(price) + "_" + fmt_plain(size);
    // History, not a new fill (unless read back after a restart, a fill of
    // an order this client works, stamped by a venue clock behind ours, or
    // one that may be an order of unknown outcome's, or read back by a sync).
    if (walk.window.skips_before(walk.history_ms, time_ms, order_id, orders_.ours(order_id)) &&
        !walk.window.in_room(time_ms, text(key(f, "coin")), order_side_of(f)) &&
        !walk.window.reads_history(time_ms, text(key(f, "coin"))))
        return false;
    const double fee = std::fabs(num(key(f, "fee")));
    if (!std::isfinite(price) || !std::isfinite(size) || !std::isfinite(fee) || price <= 0 || size <= 0) {
        QV_WARN(kTarget, "hyperliquid: skipping fill with non-finite or non-positive price or size",
                {"fill_id", quoted(fill_id)}, {"price", price}, {"size", size}, {"fee", fee});
        return false;
    }
    {
        // Checked and recorded in one step: of two polls that overlap, one
        // takes the fill (and subtracts it from its order) and the other
        // skips it.
        std::lock_guard<std::mutex> g(seen_m_);
        if (!seen_.insert(fill_id)) return false;
    }
    const json::value* crossed = key(f, "crossed");
    Fill out;
    out.fill_id = fill_id;
    out.order_id = order_id;
    out.market_id = text(key(f, "coin"));
    out.side = Side::Long;
    out.order_side = order_side_of(f);
    out.price = price;
    out.size = size;
    out.fee = fee;
    out.timestamp = time_ms / 1000.0;
    out.exchange = "hyperliquid";
    out.is_maker = crossed && crossed->is_bool() ? !crossed->get_bool() : false;
    out.multiplier = 1.0;
    walk.fills.push_back(std::move(out));
    walk.newest_ms = std::max(walk.newest_ms, time_ms);
    return true;
}

net::Co<Result<PolledFills>> HyperliquidClient::poll_body() const {
    Walk walk;
    walk.history_ms = std::max(0.0, started_at_ * 1000.0 - kClockSkewMs);
    // A walk an earlier poll cut short goes on from the time of the last
    // fill it read, within the window it began with.
    const std::optional<FillWatermark::Carry> carried = watermark_ms_.carried();
    walk.window = carried ? carried->window : watermark_ms_.window();
    walk.newest_ms = std::max(walk.window.newest, watermark_ms_.window().newest);
    double start = carried ? carried->at : std::min(std::max(walk.history_ms, walk.window.lower), walk.window.from());
    start = std::max(0.0, start);
    // The venue answers at most kFillsPerReply fills from the start time,
    // oldest first: a full reply may not list every fill since then, and
    // the next request goes on from the last one listed (the fills sharing
    // its instant are listed again; the seen set drops them). Past
    // kRepliesPerPoll full replies of new fills (the overlap window's fills
    // read again do not count), or kMaxRepliesPerPoll in all, the next poll
    // goes on. A full reply of a single instant moves the start past it.
    std::string problem;
    bool whole = false;
    unsigned read = 0;   // replies read
    unsigned fresh = 0;  // full replies that held new fills (or did not move the start)
    while (!whole && fresh < kRepliesPerPoll && read < kMaxRepliesPerPoll) {
        json::object q;
        q["type"] = "userFillsByTime";
        q["user"] = account();
        // Fill times past kLatestVenueSecs are booked as unknown (0), so the
        // window stays within it; the bound is kept here too before the
        // conversion.
        q["startTime"] = static_cast<uint64_t>(std::floor(std::min(start, venue::kLatestVenueSecs * 1000.0)));
        // A failure before any reply was read fails the poll (a carried
        // walk stays as it was); a later one leaves the walk carried.
        auto reply = co_await info_request(std::move(q));
        if (!reply.ok()) {
            if (read == 0) co_return std::move(reply).error();
            problem = reply.error().to_string();
            break;
        }
        if (!reply.value().is_array())
            problem = "hyperliquid: fill reply is not a list: " + quoted(venue::to_json(reply.value()));
        if (!problem.empty()) {
            if (read == 0) co_return EngineError::exchange(std::move(problem));
            break;
        }
        ++read;
        double read_to_ms = 0.0;
        const std::size_t taken = walk.fills.size();
        for (const auto& f : reply.value().get_array()) {
            // A time that is no fill's (past the year 9999) moves the walk on
            // from none: it would pass over every fill to come.
            if (f.is_object())
                read_to_ms = std::max(read_to_ms, fill_time_ms(key(f, "time")));
            map_fill(f, walk);
        }
        whole = reply.value().get_array().size() < kFillsPerReply;
        if (!whole) {
            if (walk.fills.size() > taken) ++fresh;
            if (read_to_ms <= start) {
                // A full reply of one instant: asking from it again answers
                // the same fills, so the walk goes on a millisecond later.
                // The venue lists no more of that instant's fills by time;
                // they are named once (the account's positions hold them).
                if (first_crowded(start))
                    QV_WARN(kTarget, "hyperliquid: more fills at one instant than the venue answers at once; "
                                     "the fills of that instant past those listed are not read (the walk goes on "
                                     "after it)", {"time_ms", start}, {"listed", static_cast<uint64_t>(kFillsPerReply)});
                start += 1.0;
            } else {
                start = read_to_ms;
            }
        }
    }
    // Not read to the present (the cap, or a failure after a full reply):
    // the next poll goes on from the last fill read.
    if (!whole) {
        watermark_ms_.carry({walk.window, std::string(), std::string(), start});
        if (problem.empty())
            QV_INFO(kTarget, "hyperliquid: more fills than a poll reads; the next poll goes on from the last one",
                    {"read_to_ms", start});
    }
    venue::end_walk(problem, walk.fills.size(), walk.newest_ms, inbox_, watermark_ms_, "hyperliquid", kTarget);
    if (!whole) co_return PolledFills{std::move(walk.fills), false, std::nullopt};
    if (carried) watermark_ms_.carry_done();
    watermark_ms_.read_back_done(walk.window);
    watermark_ms_.rooms_read(walk.window, true);
    std::optional<double> since_ms = watermark_ms_.read_whole_since(walk.window);
    co_return PolledFills{std::move(walk.fills), true,
                          since_ms ? std::optional<double>(*since_ms / 1000.0) : std::nullopt};
}

void HyperliquidClient::remember_open(const Order& order, std::span<const std::string> journalled) const {
    {
        std::lock_guard<std::mutex> g(orders_m_);
        auto& o = open_[order.id];
        if (!o.cloid.empty()) by_cloid_.erase(o.cloid);
        o = OpenOrder{order.market_id, std::string()};  // its client id is not journalled
    }
    orders_.take_back(order, journalled);
}

void HyperliquidClient::read_back_fills(double since, const std::vector<std::string>& known,
                                 const std::vector<std::string>* history_held) const {
    // The venue stamps fills in milliseconds.
    watermark_ms_.read_back(since * 1000.0, FillWatermark::KnownOrders(known.begin(), known.end()), history_held);
}

std::vector<Fill> HyperliquidClient::poll_fills() const { return poll_and_check().fills; }

net::Co<Result<std::vector<std::string>>> HyperliquidClient::open_order_ids() const {
    json::object q;
    q["type"] = "openOrders";
    q["user"] = account();
    auto reply = co_await info_request(std::move(q));
    if (!reply.ok()) co_return std::move(reply).error();
    if (!reply.value().is_array())
        co_return EngineError::exchange("hyperliquid: open order reply is not a list: " +
                                        quoted(venue::to_json(reply.value())));
    std::vector<std::string> ids;
    for (const auto& o : reply.value().get_array()) {
        const auto oid = non_negative_int(key(o, "oid"));
        if (!oid) co_return EngineError::exchange("hyperliquid: open order without an oid: " + quoted(venue::to_json(o)));
        ids.push_back(std::to_string(*oid));
    }
    co_return ids;
}

void HyperliquidClient::check_ended_orders() const {
    // Orders the venue ended on its own: the open orders (one request), then the status of each order not among them.
    auto gone = venue::check_ended(
        http_, *this, orders_, kTarget, [this]() { return open_order_ids(); },
        [this](std::string id) { return order_state(std::move(id)); });
    if (!gone.empty()) forget_orders(gone);
}

std::optional<double> HyperliquidClient::immediate_settle_secs() const {
    // Every request a placement may send, each within the client's time-out
    // and none retried: the metadata (perpetual and spot), the mid price of
    // a market order, the order action.
    constexpr unsigned kRequests = 4;
    return http_.placement_settle_secs(venue::RetryPolicy{{}, kRequests - 1, {}, {}}, kVenueQueue);
}

Result<std::vector<std::string>> HyperliquidClient::list_open_orders() const { return http_.block_on(open_order_ids()); }

PolledFills HyperliquidClient::poll_fills_checked() const {
    // An order leaves the books only once it is fully filled (and then
    // leaves the client order id table too).
    return venue::finish_poll(http_.block_on(poll_body()), "hyperliquid", kTarget, inbox_,
                              [this](const std::vector<Fill>& fills) {
                                  if (auto done = orders_.apply_fills(fills); !done.empty()) forget_orders(done);
                              });
}

// ---- positions ----------------------------------------------------------------------------------

net::Co<Result<std::vector<Position>>> HyperliquidClient::positions_body() const {
    json::object q;
    q["type"] = "clearinghouseState";
    q["user"] = account();
    auto reply = co_await info_request(std::move(q));
    if (!reply.ok()) co_return std::move(reply).error();
    const json::value* rows = key(reply.value(), "assetPositions");
    // A reply without the list says nothing about the holdings: reading it
    // as "no positions" would flatten every position in reconciliation.
    if (!rows || !rows->is_array())
        co_return EngineError::exchange("hyperliquid: position reply has no assetPositions list: " +
                                        quoted(venue::to_json(reply.value())));
    std::vector<Position> out;
    for (const auto& row : rows->get_array()) {
        const json::value* p = key(row, "position");
        if (!p) p = &row;
        // An entry not read whole fails the fetch (see venue::listed_size).
        const std::optional<double> listed = venue::listed_size(key(*p, "szi"));
        if (!listed) co_return venue::unreadable_position("hyperliquid", "szi", row);
        const double szi = *listed;
        if (std::fabs(szi) <= 1e-10) continue;
        std::optional<std::string> coin = venue::listed_id(key(*p, "coin"));
        if (!coin) co_return venue::unreadable_position("hyperliquid", "coin", row);
        if (szi < 0)
            QV_WARN(kTarget, "hyperliquid: short position represented as negative size on Side::Long",
                    {"coin", quoted(*coin)}, {"size", szi});
        Position pos;
        pos.market_id = std::move(*coin);
        pos.side = Side::Long;
        pos.size = szi;
        pos.avg_entry_price = num(key(*p, "entryPx"));
        pos.realized_pnl = 0.0;
        pos.unrealized_pnl = num(key(*p, "unrealizedPnl"));
        pos.exchange = "hyperliquid";
        pos.multiplier = 1.0;
        out.push_back(std::move(pos));
    }
    if (!out.empty())
        QV_INFO(kTarget, "hyperliquid: fetched positions for reconciliation",
                {"count", static_cast<uint64_t>(out.size())});
    co_return out;
}

Result<std::vector<Position>> HyperliquidClient::fetch_positions() const { return http_.block_on(positions_body()); }

}  // namespace quorvel
