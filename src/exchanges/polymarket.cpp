/*
 * Client for a prediction-market venue's order API. It builds CTF orders and signs them as EIP-712
 * digests over Keccak-256, then sends them over HTTP with HMAC-signed headers; it also cancels
 * orders, pages through open orders and trades to turn them into fills, and reads positions and
 * account figures. create checks the settings first, then sets the signing key, signer, funder and
 * both domain separators on the new client. Each coroutine body does the network work, and each
 * public method runs one to completion with http_.block_on before updating the shared order
 * tracker, the token-side map or the set of seen fill keys. Fill polling takes a window from the
 * watermark, feeds each trade page to map_trade, and moves the watermark forward only when the
 * walk reached the last page or the page cap.
 */
#include "exchanges/polymarket.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "crypto/encodings.hpp"
#include "crypto/hmac.hpp"
#include "exchanges/venue_json.hpp"
#include "exchanges/venue_orders.hpp"
#include "exchanges/venue_time.hpp"
#include "net/url.hpp"

namespace json = boost::json;

namespace quorvel {

namespace {
constexpr const char* kTarget = "_quorvel::exchanges::polymarket";
// The two verifying contracts as hex without a 0x prefix. create turns each into an EIP-712 domain
// separator, and submit_body signs against the second when the request is marked neg_risk.
constexpr const char* kCtfExchange = "4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E";
constexpr const char* kNegRiskCtfExchange = "C5d563A36AE78145C45a50134d48A1215220f80a";
constexpr const char* kDomainName = "Polymarket CTF Exchange";
// The chain id that both domain separators carry, so it is part of every order signature.
constexpr uint64_t kChainId = 137;
// The most token ids token_sides_ keeps; remember_bounded drops the oldest beyond this.
constexpr std::size_t kSideBound = 10000;
// Page cap shared by two walks: listing open orders fails when it is passed, while trade polling
// stops there and marks its result as capped.
constexpr unsigned kMaxPages = 50;
// The answers that say the venue did not take a placement: a rate limit
// and an unavailable service. A gateway's 502 or 504 may come after the
// venue took it, so it ends the placement as of unknown outcome instead.
constexpr unsigned kTransient[] = {429, 503};
// How long a placement may wait in the venue's queue before it is matched
// or dropped.
constexpr std::chrono::seconds kVenueQueue{60};

// ---- JSON reading (the shared venue rules) ---------------------------------------------------------

using venue::first_key;
using venue::ieq;
using venue::key;
using venue::num;
using venue::parse_json;
using venue::text;
using venue::time_num;

// ---- amounts ------------------------------------------------------------------------------------

using u128 = unsigned __int128;
// 2^128 as a double: a rounded amount at or above it cannot be held in a u128.
constexpr double kTwo128 = 3.402823669209385e38;

// Expects a whole, non-negative value (callers round first) and saturates to all ones from 2^128
// up. Otherwise it takes the high and low 64-bit halves separately, e.g. 5500000 gives hi 0 and lo
// 5500000.
u128 to_u128(double rounded) {
    if (rounded >= kTwo128) return ~u128(0);
    // Split to keep the conversion exact for large values.
    const double hi = std::floor(rounded / 18446744073709551616.0);
    const double lo = rounded - hi * 18446744073709551616.0;
    return (u128(static_cast<uint64_t>(hi)) << 64) | u128(static_cast<uint64_t>(lo));
}
// Big-endian uint256 word: byte i of v, counted from the low end, goes to w[31 - i], and the top
// 16 bytes stay zero. For example v = 0x0102 sets w[30] = 0x01 and w[31] = 0x02.
crypto::Word32 word_of(u128 v) {
    crypto::Word32 w{};
    for (int i = 0; i < 16; ++i) w[31 - i] = static_cast<uint8_t>(v >> (8 * i));
    return w;
}
// Zero is handled first because the loop would produce an empty string. Digits come out least
// significant first and are then reversed: 120 builds "021", which is returned as "120".
std::string decimal_of(u128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return std::string(s.rbegin(), s.rend());
}

// Called only with the two contract constants, so the value() of the decode is taken without a
// check.
crypto::Address address_from_hex(const char* hex) {
    crypto::Address a{};
    auto b = crypto::hex_decode(hex).value();
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}

std::string order_side_text(OrderSide s) { return s == OrderSide::Buy ? "Buy" : "Sell"; }

template <class Map>
void remember_bounded(Map& map, std::deque<std::string>& queue, const std::string& id,
                      typename Map::mapped_type value) {
    // An id already present only has its value replaced and is not queued again. The queue
    // therefore holds each id once, and eviction follows first insertion, not latest use.
    auto [it, inserted] = map.insert_or_assign(id, value);
    (void)it;
    if (!inserted) return;
    queue.push_back(id);
    // Once more than kSideBound ids are held, the oldest are erased from the map along with the
    // front of the queue.
    while (queue.size() > kSideBound) {
        map.erase(queue.front());
        queue.pop_front();
    }
}

// For replies that leave open whether the venue took the placement.
EngineError outcome_unknown(std::string_view what, std::string_view detail) {
    return venue::outcome_unknown("polymarket", what, detail);
}
}  // namespace

// ---- the signed order -----------------------------------------------------------------------------

const crypto::Digest32& CtfOrder::type_hash() {
    // A function-local static, hashed once. The field order in this type string must match the
    // word layout that signing_digest writes.
    static const crypto::Digest32 h = crypto::keccak256(std::string_view(
        "Order(uint256 salt,address maker,address signer,address taker,uint256 tokenId,uint256 makerAmount,"
        "uint256 takerAmount,uint256 expiration,uint256 nonce,uint256 feeRateBps,uint8 side,uint8 signatureType)"));
    return h;
}

crypto::Digest32 CtfOrder::signing_digest(const crypto::Digest32& domain_separator) const {
    // Thirteen 32-byte words: the type hash, then the twelve fields in the order of the type
    // string. Addresses and small integers are left-padded to a full word, while token id and
    // amounts are already words.
    uint8_t buf[13 * 32];
    std::memcpy(buf, type_hash().data(), 32);
    crypto::put_word_u64(buf + 32, salt);
    crypto::put_word_address(buf + 64, maker);
    crypto::put_word_address(buf + 96, signer);
    crypto::put_word_address(buf + 128, taker);
    std::memcpy(buf + 160, token_id.data(), 32);
    std::memcpy(buf + 192, maker_amount.data(), 32);
    std::memcpy(buf + 224, taker_amount.data(), 32);
    crypto::put_word_u64(buf + 256, expiration);
    crypto::put_word_u64(buf + 288, nonce);
    crypto::put_word_u64(buf + 320, fee_rate_bps);
    crypto::put_word_u64(buf + 352, side);
    crypto::put_word_u64(buf + 384, signature_type);
    // The struct hash is the Keccak-256 of the whole buffer. eip712_digest then binds it to the
    // chosen domain, so the same order signed for the other contract gives a different signature.
    return crypto::eip712_digest(domain_separator, crypto::keccak256(std::span<const uint8_t>(buf, sizeof buf)));
}

// Draws 8 bytes from OpenSSL. If that fails, it uses the first 16 hex digits of a UUID: the three
// substrings skip the dashes at offsets 8 and 13, giving exactly 8 bytes.
uint64_t new_order_salt() {
    uint8_t b[8];
    if (RAND_bytes(b, sizeof b) != 1) {
        // The secure source failed: fall back to the UUID generator's source.
        const std::string u = new_uuid_v4();
        auto raw = crypto::hex_decode(u.substr(0, 8) + u.substr(9, 4) + u.substr(14, 4)).value();
        std::copy(raw.begin(), raw.end(), b);
    }
    // The version nibble is forced on both paths, so four bits of byte 6 are fixed in every salt.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // UUID version 4
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    // Bytes are packed big-endian and the top bit is cleared, so the salt always stays below 2^63.
    return v & ~(uint64_t(1) << 63);
}

// ---- construction ---------------------------------------------------------------------------------

std::string PolymarketClient::default_clob_url() { return "https://clob.polymarket.com"; }
std::string PolymarketClient::data_api_url() { return "https://data-api.polymarket.com"; }

// Only copies the settings and seeds the watermark with the current time; key, signer, funder and
// domains are set by create afterwards.
PolymarketClient::PolymarketClient(Settings s, std::shared_ptr<net::Runtime> runtime)
    : api_key_(std::move(s.api_key)),
      api_secret_(std::move(s.api_secret)),
      api_passphrase_(std::move(s.api_passphrase)),
      signature_type_(s.signature_type),
      clob_url_(s.clob_url ? std::move(*s.clob_url) : default_clob_url()),
      data_url_(data_api_url()),
      http_(std::move(runtime), net::HttpSettings{std::chrono::seconds(30), std::chrono::seconds(10)}, "polymarket"),
      watermark_(now_secs()) {
    // The watermark takes its clock from the HTTP client, so windows follow the venue's clock
    // rather than only the local one.
    watermark_.follow_venue_clock(http_);
    for (const std::string* c : {&api_key_, &api_secret_, &api_passphrase_}) http_.hold_credential(*c);
}

// Checks run in a fixed order and fail before any client exists: the signature type (0 to 2), the
// private key, the funder (optional 0x prefix, exactly 20 bytes), a funder for any non-zero type,
// and then clob_url. A missing key is not an error; it leaves signing off, and submit_body then
// refuses orders.
Result<std::unique_ptr<PolymarketClient>> PolymarketClient::create(Settings s, std::shared_ptr<net::Runtime> runtime) {
    const unsigned st = s.signature_type;
    if (st > 2)
        return EngineError::exchange("polymarket: invalid signature_type " + std::to_string(st) +
                                     ". Must be 0 (EOA), 1 (POLY_PROXY), or 2 (POLY_GNOSIS_SAFE)");
    std::optional<crypto::EvmSigningKey> key;
    crypto::Address signer{};
    if (s.private_key && !s.private_key->empty()) {
        auto k = crypto::parse_private_key_hex(*s.private_key);
        // The key text is wiped before the parse result is checked, so it is cleared whether or
        // not the key was valid.
        crypto::secure_wipe(s.private_key->data(), s.private_key->size());
        if (!k.ok()) return EngineError::exchange("polymarket: invalid private key: " + k.error().to_string());
        key.emplace(std::move(k).value());
        signer = crypto::evm_address(*key);
        QV_INFO(kTarget, "polymarket: loaded signing key", {"address", crypto::address_hex(signer)});
    } else {
        QV_DEBUG(kTarget, "polymarket: no private key provided, order signing disabled");
    }
    std::optional<crypto::Address> funder;
    if (s.funder && !s.funder->empty()) {
        std::string_view f = *s.funder;
        if (f.size() >= 2 && f[0] == '0' && f[1] == 'x') f.remove_prefix(2);
        auto bytes = crypto::hex_decode(f);
        if (!bytes.ok()) return EngineError::exchange("polymarket: invalid funder address hex: " + bytes.error());
        if (bytes.value().size() != 20)
            return EngineError::exchange("polymarket: funder address must be 20 bytes, got " +
                                         std::to_string(bytes.value().size()));
        crypto::Address a;
        std::copy(bytes.value().begin(), bytes.value().end(), a.begin());
        funder = a;
        QV_INFO(kTarget, "polymarket: using contract wallet (funder) as maker", {"funder", crypto::address_hex(a)},
                {"signature_type", static_cast<uint64_t>(st)});
    } else if (st != 0) {
        return EngineError::exchange("polymarket: signature_type=" + std::to_string(st) +
                                     " requires a funder address (the contract wallet that holds funds)");
    }
    if (s.clob_url) {
        auto checked = venue::check_base_url("polymarket", "clob_url", *s.clob_url);
        if (!checked.ok()) return std::move(checked).error();
    }
    // The settings are moved into the client here, which is why the key and funder were read out
    // of them first.
    std::unique_ptr<PolymarketClient> c(new PolymarketClient(std::move(s), std::move(runtime)));
    c->signing_key_ = std::move(key);
    c->signer_address_ = signer;
    c->funder_ = funder;
    // Both separators are computed once per client; submit_body only picks one of them per order.
    c->ctf_domain_ = crypto::eip712_domain_separator(kDomainName, kChainId, address_from_hex(kCtfExchange));
    c->neg_risk_domain_ = crypto::eip712_domain_separator(kDomainName, kChainId, address_from_hex(kNegRiskCtfExchange));
    return c;
}

// ---- request authentication -------------------------------------------------------------------

namespace {
// The settings the authentication headers carry, named where a value
// cannot be written into a header.
const net::Headers& header_sources() {
    // Each header name is paired with the setting it comes from, so a value that cannot go into a
    // header can be reported by its setting name.
    static const net::Headers sources{{"POLY-API-KEY", "polymarket: exchange_key"},
                                      {"POLY-PASSPHRASE", "polymarket: exchange_passphrase"}};
    return sources;
}
}  // namespace

// The timestamp is whole seconds, with a negative clock clamped to 0. The secret is tried as
// standard, URL-safe and unpadded URL-safe base64, and the first form that decodes is used. The
// HMAC-SHA256 input is timestamp + method + path without its query + body; for example ts "100",
// "GET", "/data/orders?next_cursor=x" and an empty body sign "100GET/data/orders".
Result<net::Headers> PolymarketClient::l2_headers(std::string_view method, std::string_view path,
                                                  std::string_view body) const {
    const double now = now_secs();
    const std::string ts = std::to_string(now > 0 ? static_cast<uint64_t>(now) : uint64_t{0});
    std::optional<crypto::Bytes> secret;
    for (auto form : {crypto::Base64::Standard, crypto::Base64::UrlSafe, crypto::Base64::UrlSafeNoPad})
        if ((secret = crypto::base64_decode(api_secret_, form))) break;
    if (!secret) return EngineError::exchange("polymarket: invalid api_secret (not valid base64 or URL-safe base64)");
    std::string message = ts;
    message += method;
    message += path.substr(0, path.find('?'));
    message += body;
    auto mac = crypto::hmac_sha256(*secret, message);
    // The decoded secret is wiped as soon as the MAC exists; it is decoded again for each request.
    crypto::secure_wipe(secret->data(), secret->size());
    net::Headers h;
    h.emplace_back("POLY-API-KEY", api_key_);
    h.emplace_back("POLY-SIGNATURE", crypto::base64_encode(mac, crypto::Base64::UrlSafe));
    h.emplace_back("POLY-TIMESTAMP", ts);
    h.emplace_back("POLY-PASSPHRASE", api_passphrase_);
    // The address header is sent only when a signing key was loaded.
    if (signing_key_) h.emplace_back("POLY-ADDRESS", crypto::address_hex(signer_address_));
    return h;
}

// The body given here is both signed and sent, so the two cannot differ. The URL keeps the query
// that the signature left out. An empty body attaches no JSON, which matches the empty string that
// was signed.
Result<net::HttpRequest> PolymarketClient::l2_request(std::string method, std::string_view path,
                                                      std::string_view body) const {
    auto h = l2_headers(method, path, body);
    if (!h.ok()) return std::move(h).error();
    net::HttpRequest r;
    r.method = std::move(method);
    r.url = clob_url_ + std::string(path);
    if (!body.empty()) r.json(std::string(body));
    for (auto& kv : h.value()) r.headers.push_back(std::move(kv));
    r.header_sources = header_sources();
    return r;
}

// ---- submission ---------------------------------------------------------------------------------

namespace {
// A finite non-negative number the venue writes as decimal text (or as a
// number); NaN for anything else, so that no unreadable amount is taken
// for a size.
double amount_of(const json::value* v) {
    // Text is read with from_chars in fixed format, so exponent notation or trailing text gives
    // NaN. Negative and infinite values also end as NaN: "12.5" gives 12.5, while "12.5x" and "-1"
    // give NaN.
    double x = std::nan("");
    if (v && v->is_string()) {
        const std::string_view t = v->get_string();
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x, std::chars_format::fixed);
        if (ec != std::errc() || end != t.data() + t.size()) x = std::nan("");
    } else if (v && v->is_number()) {
        x = v->to_number<double>();
    }
    return std::isfinite(x) && x >= 0.0 ? x : std::nan("");
}
}  // namespace


// final_state is non-null only for immediate orders. It is set when the reply already shows a
// final outcome and is left empty otherwise. Checks run in this order: key, finite price and size,
// positive price and size, time in force, token id, then amounts.
net::Co<Result<std::string>> PolymarketClient::submit_body(OrderRequest req, std::optional<std::string>* final_state) const {
    if (!signing_key_) co_return EngineError::exchange("polymarket: cannot submit signed orders without a private key");
    if (!std::isfinite(req.price) || !std::isfinite(req.size))
        co_return EngineError::exchange("polymarket: price and size must be finite");
    if (req.price <= 0 || req.size <= 0) co_return EngineError::order("polymarket: price and size must be positive");

    // Any order type other than Limit is sent as FOK, whatever its time in force.
    const char* order_type = "FOK";
    if (req.order_type == OrderType::Limit) {
        switch (req.time_in_force) {
            case TimeInForce::GTC: order_type = "GTC"; break;
            case TimeInForce::FOK: order_type = "FOK"; break;
            case TimeInForce::FAK: order_type = "FAK"; break;
            case TimeInForce::GTD:
                co_return EngineError::validation(
                    "polymarket: time in force GTD is not supported (orders carry no expiry time)");
            case TimeInForce::Day:
                co_return EngineError::validation("polymarket: time in force Day is not supported");
        }
    }

    // The token id comes from token_id when present, else from market_id, and must parse as a
    // decimal uint256.
    const std::string token_text = req.token_id ? *req.token_id : req.market_id;
    if (token_text.empty()) co_return EngineError::validation("polymarket: token id is empty");
    auto token = crypto::parse_uint256_decimal(token_text);
    if (!token.ok()) co_return std::move(token).error();

    // Amounts are millionths: cash = price × size × 1e6 and shares = size × 1e6. For price 0.55
    // and size 10, cash is 5500000 and shares 10000000; a buy gives cash and takes shares, and a
    // sell does the reverse.
    const double q = (req.price * req.size) * 1000000.0;
    if (!std::isfinite(q) || q > kTwo128) co_return EngineError::validation("Order price*size amount overflow");
    const double s = req.size * 1000000.0;
    if (!std::isfinite(s) || s > kTwo128) co_return EngineError::validation("Order size amount overflow");
    const double qr = std::round(q), sr = std::round(s);
    if (qr == 0.0 || sr == 0.0)
        co_return EngineError::validation("polymarket: order amount rounds to zero (below one millionth)");
    // Rounding may move an amount by at most 0.1% of itself. A size of 0.0000015 gives s = 1.5,
    // which rounds to 2; the change of 0.5 exceeds 0.0015, so the order is refused rather than
    // resized.
    if (std::fabs(qr - q) > 1e-3 * q || std::fabs(sr - s) > 1e-3 * s)
        co_return EngineError::validation(
            "polymarket: price or size is finer than the venue's amounts (millionths) can carry");
    const u128 cash = to_u128(qr), shares = to_u128(sr);
    const bool buy = req.order_side == OrderSide::Buy;

    CtfOrder o;
    o.salt = new_order_salt();
    // The maker is the funder's wallet when one is set, otherwise the signer itself. The side word
    // is 0 for a buy and 1 for a sell.
    o.maker = funder_ ? *funder_ : signer_address_;
    o.signer = signer_address_;
    o.token_id = token.value();
    o.maker_amount = word_of(buy ? cash : shares);
    o.taker_amount = word_of(buy ? shares : cash);
    o.side = buy ? 0 : 1;
    o.signature_type = signature_type_;
    // neg_risk chooses which contract's domain the digest is bound to.
    auto sig = crypto::sign_digest_recoverable(*signing_key_, o.signing_digest(req.neg_risk ? neg_risk_domain_ : ctf_domain_));
    if (!sig.ok()) co_return std::move(sig).error();

    json::object order;
    order["salt"] = o.salt;
    order["maker"] = crypto::address_hex(o.maker);
    order["signer"] = crypto::address_hex(o.signer);
    // The zero taker, expiration, nonce and fee rate sent here carry no expiry, which is why GTD
    // and Day were refused above.
    order["taker"] = "0x0000000000000000000000000000000000000000";
    // tokenId is sent as the caller's decimal text, the same text that was parsed into the signed
    // word.
    order["tokenId"] = token_text;
    order["makerAmount"] = decimal_of(buy ? cash : shares);
    order["takerAmount"] = decimal_of(buy ? shares : cash);
    order["expiration"] = "0";
    order["nonce"] = "0";
    order["feeRateBps"] = "0";
    order["side"] = buy ? "BUY" : "SELL";
    order["signatureType"] = signature_type_;
    const std::string signature = "0x" + crypto::hex_encode(sig.value());
    order["signature"] = signature;
    json::object root;
    root["order"] = std::move(order);
    root["owner"] = api_key_;
    root["orderType"] = order_type;
    root["postOnly"] = req.post_only;
    // Serialized once, and each attempt sends these same bytes.
    const std::string body = json::serialize(root);

    QV_DEBUG(kTarget, "polymarket: submitting order", {"market", req.market_id},
             {"side", order_side_text(req.order_side)}, {"price", req.price}, {"size", req.size}, {"signed", true});

    // Called again on every attempt, so each retry gets a fresh timestamp and HMAC over the same
    // body. body is captured by reference and lives in this frame until send_retrying returns.
    std::function<Result<net::HttpRequest>()> build = [this, &body]() -> Result<net::HttpRequest> {
        return l2_request("POST", "/order", body);
    };
    std::function<void(unsigned, unsigned, uint64_t)> on_retry = [](unsigned status, unsigned attempt, uint64_t ms) {
        QV_WARN(kTarget, "polymarket: transient error, retrying", {"status", static_cast<uint64_t>(status)},
                {"attempt", static_cast<uint64_t>(attempt)}, {"backoff_ms", ms});
    };
    // The order's signature authenticates it: a reply quoting it is masked.
    std::vector<std::string> signed_values;
    venue::add_hex_credential(signed_values, signature);
    // Only 429 and 503 are retried, since those are the answers in which the venue did not take
    // the order.
    auto done = co_await http_.send_retrying(build, venue::RetryPolicy{kTransient}, on_retry, std::move(signed_values));
    if (!done.ok()) co_return std::move(done).error();
    venue::Retried& r = done.value();
    // The request never got a reply: placement_failure decides how the outcome is reported.
    if (!r.sent.ok())
        co_return venue::placement_failure(r.sent.error(), "polymarket", "order for market " + req.market_id,
                                           "polymarket request failed for market " + req.market_id + ": ");
    const net::HttpResponse& resp = r.sent.value();
    // Any non-2xx answer is a rejection; the body is quoted in the error.
    if (!resp.success()) {
        const std::string cut = venue::quote_body(resp.body);
        QV_LOG(venue::rejection_level(req), kTarget, "polymarket: order rejected",
               {"status", static_cast<uint64_t>(resp.status)}, {"body", cut});
        co_return EngineError::exchange("polymarket order rejected (" + net::status_text(resp.status) + "): " + cut);
    }
    // A 2xx answer that does not parse may still mean the order rests on the book, so it ends as
    // an outcome-unknown error, not as a plain rejection.
    auto parsed = parse_json(resp.body);
    if (!parsed.ok()) {
        const std::string cut = venue::quote_body(resp.body);
        const std::string ct = resp.header("Content-Type").value_or("(missing)");
        QV_ERROR(kTarget,
                 "polymarket: 200 OK but JSON parse failed — POSSIBLE PHANTOM ORDER. The server may have accepted our "
                 "signed order but returned a non-JSON response. Manually verify on polymarket.com that your order is "
                 "not on the book before retrying.",
                 {"error", parsed.error()}, {"content_type", venue::quote_body(ct, 200)}, {"body", cut});
        co_return outcome_unknown("order for market " + req.market_id,
                                  "200 OK but unparseable response (possible phantom order, check polymarket.com "
                                  "manually): " + parsed.error() + ": " + cut);
    }
    const json::value& v = parsed.value();
    // success counts as false when it is the boolean false or the text "false" in any case; a
    // missing field is not a rejection.
    if (const json::value* ok = key(v, "success");
        ok && ((ok->is_bool() && !ok->get_bool()) || (ok->is_string() && ieq(ok->get_string(), "false")))) {
        const json::value* why = first_key(v, {"errorMsg", "error"});
        std::string reason = why && why->is_string() ? std::string(why->get_string()) : "unknown error";
        co_return EngineError::exchange("polymarket order rejected: " + venue::quote_body(reason));
    }
    // The id is read from the first key present among the three names, and an empty id is treated
    // as missing.
    const json::value* id = first_key(v, {"orderID", "orderId", "id"});
    if (!id || !id->is_string() || id->get_string().empty())
        co_return venue::missing_order_id("polymarket", "order for market " + req.market_id, json::serialize(v));
    std::string order_id(id->get_string());
    if (final_state) {
        const std::string status = text(key(v, "status"));
        // "unmatched" means nothing was taken, so the order is recorded as ended and rejected.
        if (ieq(status, "unmatched")) {
            *final_state = status;
            venue::ended_at_placement(*this, order_id, status, "nothing matched", OrderStatus::Rejected);
        } else if (ieq(status, "matched")) {
            // The shares taken: what a buy receives, what a sell gives.
            const double shares = amount_of(key(v, req.order_side == OrderSide::Buy ? "takingAmount" : "makingAmount"));
            if (!std::isnan(shares)) {
                *final_state = status;
                // A short match ends the rest: size 10 with 4 shares taken is recorded as "4 of 10
                // matched, the rest canceled". The 1e-9 margin keeps a full fill that differs only
                // by float rounding from counting as partial.
                if (shares < req.size * (1.0 - 1e-9))
                    venue::ended_at_placement(*this, order_id, status,
                                              fmt_plain(shares) + " of " + fmt_plain(req.size) + " matched, the rest canceled");
            }
        }
    }
    if (r.attempts == 1)
        QV_INFO(kTarget, "polymarket: order accepted", {"order_id", venue::quote_body(order_id)});
    else
        QV_INFO(kTarget, "polymarket: order accepted (after retry)", {"order_id", venue::quote_body(order_id)},
                {"attempts", static_cast<uint64_t>(r.attempts)});
    co_return order_id;
}

Result<std::string> PolymarketClient::submit_order(const OrderRequest& req) const {
    // Market orders and FOK or FAK limits are immediate. A GTC order is always tracked as open,
    // even when its reply says it matched.
    const bool immediate = req.order_type != OrderType::Limit || req.time_in_force == TimeInForce::FOK ||
                           req.time_in_force == TimeInForce::FAK;
    std::optional<std::string> status;
    auto id = http_.block_on(submit_body(req, immediate ? &status : nullptr));
    if (!id.ok()) return id;
    // An immediate order's answer in a final state: "matched" (what it took
    // is its fills; a fill-and-kill's rest is canceled) or "unmatched"
    // (nothing taken: refused at matching). Others work until their fills
    // or the open-order check end them.
    // Either way the order is this client's: a fill of it stamped by a
    // venue clock behind ours is not history.
    if (!status) orders_.open(req.market_id, id.value(), req.side, req.size);
    else orders_.placed_ended(id.value());
    // The token's side is kept so that map_trade can resolve the side of a fill whose trade names
    // no outcome.
    if (req.token_id) {
        std::lock_guard<std::mutex> g(tokens_m_);
        remember_bounded(token_sides_, token_queue_, *req.token_id, req.side);
    }
    return id;
}

// Starts from the fixed first cursor and stops on an empty cursor or the end marker. Passing
// kMaxPages, or meeting any entry without an id, fails the whole call, so a partial list is never
// returned.
net::Co<Result<std::vector<std::string>>> PolymarketClient::open_order_ids() const {
    std::vector<std::string> ids;
    std::string cursor = "MA==";
    for (unsigned page = 1;; ++page) {
        if (page > kMaxPages)
            co_return EngineError::exchange("polymarket: open order list incomplete: more than " +
                                            std::to_string(kMaxPages) + " pages");
        auto r = l2_request("GET", "/data/orders?next_cursor=" + net::form_urlencode(cursor), "");
        if (!r.ok()) co_return std::move(r).error();
        venue::Sent sent = co_await http_.send(std::move(r).value());
        auto reply = venue::read_reply(sent, {"polymarket: open order", "list"});
        if (!reply.ok()) co_return EngineError::exchange(reply.error().text);
        const json::value* list = key(reply.value(), "data");
        if (!list || !list->is_array())
            co_return EngineError::exchange("polymarket: open order reply has no list: " +
                                            venue::quote_body(venue::to_json(reply.value())));
        for (const auto& o : list->get_array()) {
            std::string id = text(first_key(o, {"id", "orderID"}));
            if (id.empty())
                co_return EngineError::exchange("polymarket: open order without an id: " +
                                                venue::quote_body(venue::to_json(o)));
            ids.push_back(std::move(id));
        }
        const std::string next = text(key(reply.value(), "next_cursor"));
        if (next.empty() || next == "LTE=") break;
        cursor = next;
    }
    co_return ids;
}

// Only statuses known to be final set closed; any other status leaves the order working.
net::Co<Result<FoundOrder>> PolymarketClient::order_state(std::string order_id) const {
    if (!venue::id_chars_ok(order_id))
        co_return EngineError::exchange("polymarket: invalid characters in order id");
    auto segment = venue::path_id("polymarket", "order id", order_id);
    if (!segment.ok()) co_return std::move(segment).error();
    auto resp = co_await get_query("/data/order/" + segment.value(), "order look-up");
    if (!resp.ok()) co_return std::move(resp).error();
    auto doc = parse_json(resp.value().body);
    if (!doc.ok()) co_return EngineError::exchange("polymarket: order look-up parse error: " + doc.error());
    const std::string status = text(key(doc.value(), "status"));
    if (status.empty())
        co_return EngineError::exchange("polymarket: order look-up names no status: " +
                                        venue::quote_body(venue::to_json(doc.value())));
    const double size = amount_of(key(doc.value(), "original_size"));
    const double matched = amount_of(key(doc.value(), "size_matched"));
    std::optional<OrderStatus> closed;
    // A matched order that fell short of its original size is reported as canceled. If either
    // amount is unreadable (NaN), the comparison is false and the order counts as filled.
    if (ieq(status, "matched"))
        closed = matched < size * (1.0 - 1e-9) ? OrderStatus::Canceled : OrderStatus::Filled;
    else if (venue::says_canceled(status) || ieq(status, "canceled_market_resolved") || ieq(status, "unmatched"))
        closed = OrderStatus::Canceled;
    else if (ieq(status, "invalid"))
        closed = OrderStatus::Rejected;
    FoundOrder found{order_id, closed};
    // Unreadable amounts are shown as 0 in the detail text.
    if (closed)
        found.detail = "polymarket reports order " + venue::quote_body(order_id) + " " + venue::quote_body(status) +
                       " after " + fmt_plain(std::isnan(matched) ? 0.0 : matched) + " of " +
                       fmt_plain(std::isnan(size) ? 0.0 : size) + " matched";
    co_return found;
}

// ---- cancellation -------------------------------------------------------------------------------

net::Co<Result<void>> PolymarketClient::cancel_body(std::string order_id) const {
    // The id is length-checked before it goes into the JSON body, and the DELETE signs that body
    // the same way an order post does.
    if (auto r = venue::check_id_length("polymarket", "order id", order_id); !r.ok()) co_return r;
    json::object o;
    o["orderID"] = order_id;
    const std::string body = json::serialize(o);
    auto r = l2_request("DELETE", "/order", body);
    if (!r.ok()) co_return std::move(r).error();
    venue::Sent sent = co_await http_.send(std::move(r).value());
    const std::string shown = venue::quote_body(order_id, 256);
    // A request that never got an answer is handled by cancel_delivered before the status is
    // examined.
    if (auto delivered = venue::cancel_delivered(sent, "polymarket", order_id); !delivered.ok()) co_return delivered;
    const net::HttpResponse& resp = sent.value();
    if (!resp.success()) {
        QV_WARN(kTarget, "polymarket: cancel failed", {"order_id", shown}, {"status", static_cast<uint64_t>(resp.status)});
        co_return venue::refused(resp, "polymarket cancel rejected");
    }
    // A 2xx reply may still list the order as not canceled (already filled,
    // unknown): the cancel failed and the order stays tracked.
    if (auto parsed = parse_json(resp.body); parsed.ok()) {
        // not_canceled may be an object keyed by order id, holding a reason, or an array of ids. A
        // match in the array gives an empty reason, and a body that does not parse counts as
        // canceled.
        if (const json::value* nc = key(parsed.value(), "not_canceled")) {
            std::optional<std::string> reason;
            if (nc->is_object()) {
                if (const json::value* why = nc->as_object().if_contains(order_id))
                    reason = why->is_string() ? std::string(why->get_string()) : json::serialize(*why);
            } else if (nc->is_array()) {
                for (const auto& e : nc->as_array())
                    if (e.is_string() && e.get_string() == order_id) reason = "";
            }
            if (reason) {
                QV_WARN(kTarget, "polymarket: cancel failed", {"order_id", shown}, {"reason", venue::quote_body(*reason)});
                std::string msg = "polymarket cancel rejected: order " + shown + " not canceled" +
                                  (reason->empty() ? "" : ": " + venue::quote_body(*reason));
                // A reason that is the order's state ("matched") says it is
                // closed; other texts ("order not found") do not say how.
                if (const auto closed = venue::closed_state(*reason))
                    co_return EngineError::exchange_order_closed(std::move(msg),
                                                                 *closed == EngineError::Closed::Filled);
                co_return EngineError::exchange(std::move(msg));
            }
        }
    }
    QV_DEBUG(kTarget, "polymarket: order canceled", {"order_id", shown});
    co_return ok();
}

// The order is forgotten only after the venue confirmed the cancel; on any error it stays tracked.
Result<void> PolymarketClient::cancel_order(std::string_view order_id) const {
    auto r = http_.block_on(cancel_body(std::string(order_id)));
    if (!r.ok()) return r;
    orders_.forget(order_id);
    return r;
}

net::Co<Result<std::pair<uint64_t, std::optional<std::vector<std::string>>>>> PolymarketClient::cancel_all_body()
    const {
    using Out = std::pair<uint64_t, std::optional<std::vector<std::string>>>;
    // No body is sent, and the signature covered an empty one.
    auto r = l2_request("DELETE", "/cancel-all", "");
    if (!r.ok()) co_return std::move(r).error();
    venue::Sent sent = co_await http_.send(std::move(r).value());
    auto answered = venue::request_succeeded(sent, "polymarket", "cancel-all", "polymarket cancel-all failed");
    if (!answered.ok()) co_return std::move(answered).error();
    const net::HttpResponse& resp = sent.value();
    auto parsed = parse_json(resp.body);
    if (!parsed.ok()) {
        // Which orders went is unknown: nothing is forgotten, none reported.
        QV_WARN(kTarget, "polymarket: cancel-all response parse failed", {"error", parsed.error()});
        co_return Out{0, std::vector<std::string>{}};
    }
    // An array of ids gives the listed ids, with the count taken as the array's full length
    // (non-text entries are counted but not listed). A non-negative number gives only a count.
    // Anything else gives 0 and an empty list.
    const json::value* c = key(parsed.value(), "canceled");
    Out out{0, std::vector<std::string>{}};
    if (c && c->is_array()) {
        for (const auto& e : c->as_array())
            if (e.is_string()) out.second->emplace_back(e.get_string());
        out.first = c->as_array().size();
    } else if (c && (c->is_uint64() || (c->is_int64() && c->get_int64() >= 0))) {
        out.first = c->is_uint64() ? c->get_uint64() : static_cast<uint64_t>(c->get_int64());
        out.second.reset();  // a bare count: every order went
    }
    QV_INFO(kTarget, "polymarket: canceled all orders", {"count", out.first});
    co_return out;
}

// With listed ids only those are forgotten and reported. A bare count forgets every tracked order
// and reports each of them as canceled.
Result<uint64_t> PolymarketClient::cancel_all(std::vector<std::string>* canceled) const {
    auto r = http_.block_on(cancel_all_body());
    if (!r.ok()) return std::move(r).error();
    auto& [count, ids] = r.value();
    // A bare count: every order went.
    std::vector<std::string> gone = ids ? std::move(*ids) : orders_.forget_all();
    if (ids) orders_.forget(gone);
    if (canceled) canceled->insert(canceled->end(), gone.begin(), gone.end());
    return count;
}

// Only orders tracked for this market are canceled, one by one, through cancel_body.
Result<uint64_t> PolymarketClient::cancel_for_market(std::string_view market_id,
                                                     std::vector<std::string>* canceled) const {
    return venue::cancel_market_tracked(
        http_, orders_, "polymarket", kTarget, market_id, orders_.for_market(market_id),
        [this](std::string id) { return cancel_body(std::move(id)); }, canceled);
}

// ---- fills --------------------------------------------------------------------------------------

struct PolymarketClient::Walk {
    // Each part of a trade is tested against this window before it is booked.
    FillWatermark::Window window;  // trades matched outside it are not examined
    double newest = 0.0;  // newest match time examined
    std::vector<Fill> fills;
};

namespace {
// Reads the first of three time fields present; venue::fill_time decides how unreadable values
// come out.
double match_time_of(const json::value& t) {
    return venue::fill_time(time_num(first_key(t, {"match_time", "matchTime", "timestamp"})));
}
}  // namespace

void PolymarketClient::map_trade(const void* raw, Walk& walk) const {
    const json::value& t = *static_cast<const json::value*>(raw);
    // A trade carries one match time, price and size; what differs between parts is the order id
    // and the size matched.
    const double match_time = match_time_of(t);
    // Matched before the window: history, unless one of its parts is read
    // back after a restart, is of an order this client works or worked
    // (whatever its stamp) or may be an order of unknown outcome's (its
    // room); decided part by part below. A trade whose time cannot be read
    // (0) is never history, as on every venue: the seen set and the
    // engine's journal keep it from being booked twice.
    const bool before = match_time != 0.0 && !(match_time >= walk.window.lower);
    const std::string trade_id = text(first_key(t, {"id", "tradeID"}));
    const bool maker = ieq(text(key(t, "trader_side")), "maker");
    const std::string asset = text(first_key(t, {"asset_id", "asset", "tokenID"}));
    const double price = num(key(t, "price"));
    const double size = num(key(t, "size"));

    // The owner of a maker order is the API key it was placed under.
    auto owned_by_us = [this](std::string_view owner) { return !api_key_.empty() && owner == api_key_; };
    // Our share(s) of the trade: the taker order, or each of our maker
    // orders with the amount it matched (other accounts' maker orders may
    // share the trade, so its whole size is never ours as a maker). A maker
    // order is ours when it is tracked or when its owner is our API key (an
    // order placed before a restart is not tracked).
    std::vector<std::pair<std::string, double>> parts;
    // Set when any maker entry names an owner. In that case a listing in which none of ours were
    // found books nothing, instead of the whole trade.
    bool owners_named = false;
    if (!maker) {
        parts.emplace_back(text(first_key(t, {"taker_order_id", "orderID"})), size);
    } else {
        const json::value* mos = key(t, "maker_orders");
        if (mos && mos->is_array()) {
            for (const auto& mo : mos->as_array()) {
                const json::value* owner = key(mo, "owner");
                const bool named = owner && owner->is_string() && !owner->get_string().empty();
                owners_named = owners_named || named;
                const std::string oid = text(key(mo, "order_id"));
                if (oid.empty()) continue;
                // An entry without an order id is skipped even when its owner is our key.
                if (orders_.contains(oid) || (named && owned_by_us(owner->get_string())))
                    parts.emplace_back(oid, num(key(mo, "matched_amount")));
            }
        }
        // Only a listing that names no owner at all leaves the whole trade
        // to us (under no order id: never another account's).
        if (parts.empty() && !owners_named) parts.emplace_back(std::string(), size);
    }

    double rate = 0.0;
    // The rate is basis points, taken from fee_rate_bps when it is a number or text. Text that
    // reads as zero falls back to a numeric fee field, which is also used when fee_rate_bps is
    // absent. Price 0.5, size 100 and rate 20 give a fee of 0.5 × 100 × 20 / 10000 = 0.1.
    if (const json::value* fr = key(t, "fee_rate_bps"); fr && (fr->is_number() || fr->is_string())) {
        rate = num(fr);
        if (fr->is_string() && rate == 0.0 && venue::parse_decimal_or_zero(fr->get_string()) == 0.0) {
            const json::value* fee = key(t, "fee");
            rate = fee && fee->is_number() ? num(fee) : 0.0;
        }
    } else if (const json::value* fee = key(t, "fee"); fee && fee->is_number()) {
        rate = num(fee);
    }
    const json::value* side_v = key(t, "side");
    // A side that is missing or not text counts as a buy.
    const OrderSide order_side =
        (!side_v || !side_v->is_string() || ieq(side_v->get_string(), "buy")) ? OrderSide::Buy : OrderSide::Sell;

    // The key of the trade as a whole (the id a whole-trade part carries).
    auto whole_key = [&]() -> std::string {
        // Without a trade id, the key is built from time, asset, price and size, so the same trade
        // read twice gives the same key.
        if (!trade_id.empty()) return trade_id;
        return "poly_fill_" + fmt_plain(match_time) + "_" + asset + "__" + fmt_plain(price) + "_" + fmt_plain(size);
    };
    // A maker listing that names no owner is split by the orders tracked
    // now, which a fill, a cancel or a restart changes; a later poll may
    // then book the whole trade. Its first part therefore always carries the
    // whole trade's key and the others "<key>:<order>", so every booking of
    // the trade shares one fill id with the first and is skipped as a
    // repeat (here, or by the engine's seen set after a restart).
    // The whole key goes to the first part that is booked, not merely the
    // first listed: a part skipped as invalid would otherwise leave the key
    // unmarked, and a later split would book the trade under it again.
    const bool ownerless = maker && !owners_named;
    const std::string whole = ownerless ? whole_key() : std::string();
    if (ownerless) {
        // Booked before (under whatever split): every part is a repeat.
        std::lock_guard<std::mutex> g(seen_m_);
        // One check against the whole key covers every part, whichever way an earlier poll split
        // the trade.
        if (seen_.contains(whole)) return;
    }
    auto fee_of = [&](double part_size) { return rate > 0 ? price * part_size * rate / 10000.0 : 0.0; };
    bool whole_taken = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& [order_id, part_size] = parts[i];
        // A part dated before the window is passed over only when the window skips its order, it
        // falls in no unknown-order room for this asset and side, and no read-back covers its
        // time.
        if (before && walk.window.skips(match_time, order_id, orders_.ours(order_id)) &&
            !walk.window.in_room(match_time, asset, order_side) && !walk.window.reads_history(match_time, asset))
            continue;
        std::string k;
        if (ownerless) {
            const bool bookable = std::isfinite(price) && std::isfinite(part_size) && price > 0 && part_size > 0 &&
                                  !asset.empty() && std::isfinite(fee_of(part_size));
            // For ownerless trades, the first bookable part takes the whole key W and later parts
            // take "W:order".
            k = bookable && !whole_taken ? whole : whole + ":" + order_id;
            whole_taken = whole_taken || bookable;
        } else if (!trade_id.empty())
            k = parts.size() > 1 ? trade_id + ":" + order_id : trade_id;
        else
            k = "poly_fill_" + fmt_plain(match_time) + "_" + asset + "_" + order_id + "_" + fmt_plain(price) + "_" +
                fmt_plain(part_size);
        {
            std::lock_guard<std::mutex> g(seen_m_);
            if (seen_.contains(k)) continue;
        }
        // newest moves once a part passes the seen check, even if it is then skipped as invalid,
        // so the watermark moves past trades that were examined.
        walk.newest = std::max(walk.newest, match_time);
        const double fee = fee_of(part_size);
        if (!std::isfinite(price) || !std::isfinite(part_size) || !std::isfinite(fee)) {
            QV_WARN(kTarget, "polymarket: skipping fill with non-finite value", {"fill_id", venue::quote_body(trade_id, 256)},
                    {"price", price}, {"size", part_size}, {"fee", fee});
            continue;
        }
        if (price <= 0 || part_size <= 0) {
            QV_WARN(kTarget, "polymarket: skipping fill with zero/negative price or size",
                    {"fill_id", venue::quote_body(trade_id, 256)}, {"price", price}, {"size", part_size});
            continue;
        }
        if (asset.empty()) {
            QV_WARN(kTarget, "polymarket: skipping fill with missing asset_id", {"fill_id", venue::quote_body(trade_id, 256)});
            continue;
        }
        Side side = Side::Yes;
        // A text outcome decides the side, with "no" in any case meaning No and anything else Yes.
        // Otherwise the tracked order's side is used, then the side stored for the token, then Yes
        // with a warning.
        if (const json::value* oc = key(t, "outcome"); oc && oc->is_string()) {
            side = ieq(oc->get_string(), "no") ? Side::No : Side::Yes;
        } else {
            std::optional<Side> found = orders_.side_of(order_id);
            if (!found) {
                std::lock_guard<std::mutex> g(tokens_m_);
                if (auto it = token_sides_.find(asset); it != token_sides_.end()) found = it->second;
            }
            if (!found)
                QV_WARN(kTarget, "polymarket: could not resolve fill side from order_sides or token_sides, defaulting to Yes",
                        {"order_id", venue::quote_body(order_id, 256)}, {"asset_id", venue::quote_body(asset, 256)},
                        {"trader_side", venue::quote_body(text(key(t, "trader_side")), 64)});
            side = found.value_or(Side::Yes);
        }
        Fill f;
        f.fill_id = k;
        f.order_id = order_id;
        f.market_id = asset;
        f.side = side;
        f.order_side = order_side;
        f.price = price;
        f.size = part_size;
        f.fee = fee;
        f.timestamp = match_time;
        f.token_id = asset;
        f.exchange = "polymarket";
        f.is_maker = maker;
        f.multiplier = 1.0;
        walk.fills.push_back(std::move(f));
        // The key is marked seen only after the fill was added, so a part skipped above can still
        // be booked by a later poll.
        std::lock_guard<std::mutex> g(seen_m_);
        seen_.insert(k);
    }
}

net::Co<Result<PolledFills>> PolymarketClient::poll_body() const {
    Walk walk;
    // One window is used for every page of this poll; the watermark itself changes only after the
    // walk.
    walk.window = watermark_.window();
    walk.newest = walk.window.newest;
    std::string cursor = "MA==";
    bool complete = false;
    bool capped = false;
    for (unsigned page = 1;; ++page) {
        if (page > kMaxPages) {
            QV_WARN(kTarget, "polymarket: hit max pagination cap on /data/trades", {"pages", uint64_t{kMaxPages}});
            complete = true;
            capped = true;  // what lies past the cap is not read
            break;
        }
        // Match times past kLatestVenueSecs are booked as unknown (0), so the
        // window stays within it; the bound is kept here too before the
        // conversion.
        const double after = std::floor(venue::bounded_venue_secs(walk.window.from() - 1));
        auto r = l2_request("GET", "/data/trades?next_cursor=" + net::form_urlencode(cursor) + "&after=" +
                                       std::to_string(static_cast<uint64_t>(after)),
                            "");
        if (!r.ok()) co_return std::move(r).error();
        venue::Sent sent = co_await http_.send(std::move(r).value());
        std::string problem;
        // A failed send, a non-2xx status, an unparseable body or a reply with no list all stop
        // the walk. The walk is then incomplete, so the watermark stays where it was and a later
        // poll reads the same range again.
        if (!sent.ok())
            problem = "network error: " + sent.error().text;
        else if (!sent.value().success())
            problem = "status " + net::status_text(sent.value().status) + ": " + venue::quote_body(sent.value().body);
        std::optional<json::value> doc;
        if (problem.empty()) {
            auto parsed = parse_json(sent.value().body);
            if (parsed.ok()) doc = std::move(parsed).value();
            else problem = "parse error: " + parsed.error();
        }
        const json::array* trades = nullptr;
        if (doc) {
            // Trades are read from "data", then "trades", then a top-level array, in that order.
            if (const json::value* d = key(*doc, "data"); d && d->is_array()) trades = &d->as_array();
            else if (const json::value* d2 = key(*doc, "trades"); d2 && d2->is_array()) trades = &d2->as_array();
            else if (doc->is_array()) trades = &doc->as_array();
            else problem = "reply has no list of trades";
        }
        if (!problem.empty()) {
            inbox_.count_failure();
            QV_WARN(kTarget, "polymarket: fill polling error", {"error", problem},
                    {"page", uint64_t{page}}, {"accumulated", static_cast<uint64_t>(walk.fills.size())});
            break;
        }
        for (const auto& t : *trades) map_trade(&t, walk);
        // The cursor is read from the document root; a root that is an array yields no cursor and
        // ends the walk as complete.
        const std::string next = text(key(*doc, "next_cursor"));
        if (next.empty() || next == "LTE=") {
            complete = true;
            break;
        }
        cursor = next;
    }
    // Reaching the cap counts as complete for the watermark, but rooms_read is told that not all
    // rooms were read.
    if (complete) {
        watermark_.advance(walk.newest);
        watermark_.read_back_done(walk.window);
        watermark_.rooms_read(walk.window, !capped);
    }
    if (complete && !walk.fills.empty())
        QV_INFO(kTarget, "polymarket: polled new fills", {"count", static_cast<uint64_t>(walk.fills.size())});
    // Only a walk that reached the last page says it saw the whole range, and only then is
    // read_whole_since asked for its start.
    const bool whole = complete && !capped;
    co_return PolledFills{std::move(walk.fills), whole,
                          whole ? watermark_.read_whole_since(walk.window) : std::nullopt};
}

void PolymarketClient::remember_open(const Order& order, std::span<const std::string> journalled) const {
    orders_.take_back(order, journalled);
}

void PolymarketClient::read_back_fills(double since, const std::vector<std::string>& known,
                                 const std::vector<std::string>* history_held) const {
    watermark_.read_back(since, FillWatermark::KnownOrders(known.begin(), known.end()), history_held);
}

std::vector<Fill> PolymarketClient::poll_fills() const { return poll_and_check().fills; }

void PolymarketClient::check_ended_orders() const {
    // Orders the venue ended on its own: the open orders, then a look-up of each order not among them.
    venue::check_ended(
        http_, *this, orders_, kTarget, [this]() { return open_order_ids(); },
        [this](std::string id) { return order_state(std::move(id)); });
}

// Its fills name a venue id no one knows: the walk makes room for them.
void PolymarketClient::remember_unknown(const Order& order) const { venue::make_unknown_room(http_, watermark_, order); }

void PolymarketClient::keep_unknown(std::span<const Order> open, MonoClock::time_point as_of) const {
    venue::keep_unknown_rooms(http_, watermark_, open, as_of);
}

// The time from which fills under an unknown order's room are taken, if that order has a room.
std::optional<double> PolymarketClient::unknown_fills_from(const std::string& order_id) const {
    return watermark_.room_since(order_id);
}

// Covers the retries with the same retry policy as submit_body, plus kVenueQueue.
std::optional<double> PolymarketClient::immediate_settle_secs() const {
    // The placement's requests (retried as submit_body retries them) and the venue's queue.
    return http_.placement_settle_secs(venue::RetryPolicy{kTransient}, kVenueQueue);
}

Result<std::vector<std::string>> PolymarketClient::list_open_orders() const { return http_.block_on(open_order_ids()); }

PolledFills PolymarketClient::poll_fills_checked() const {
    // An order leaves the books only once it is fully filled.
    return venue::finish_poll(http_.block_on(poll_body()), "polymarket", kTarget, inbox_,
                              venue::forget_finished(orders_));
}

// ---- positions ----------------------------------------------------------------------------------

net::Co<Result<std::vector<Position>>> PolymarketClient::positions_body() const {
    // Positions belong to the funder's wallet when one is set, else to the signer. All zero bytes
    // is what create leaves when there is neither key nor funder, so no request is made then.
    const crypto::Address user = funder_ ? *funder_ : signer_address_;
    std::vector<Position> out;
    if (std::all_of(user.begin(), user.end(), [](uint8_t b) { return b == 0; })) {
        QV_DEBUG(kTarget, "polymarket: no wallet address available, skipping position fetch");
        co_return out;
    }
    net::HttpRequest r;
    // Sent to the data API with none of the L2 headers; sizeThreshold=0 asks for every size.
    r.url = data_url_ + "/positions?user=" + crypto::address_hex(user) + "&sizeThreshold=0";
    venue::Sent sent = co_await http_.send(std::move(r));
    auto parsed = venue::read_reply(sent, {"polymarket: position", "fetch"});
    if (!parsed.ok()) co_return EngineError::exchange(parsed.error().text);
    const json::value& doc = parsed.value();
    // A top-level array, or else a "positions" array; any other shape gives an empty list, not an
    // error.
    const json::array* rows = doc.is_array() ? &doc.as_array() : nullptr;
    if (!rows)
        if (const json::value* p = key(doc, "positions"); p && p->is_array()) rows = &p->as_array();
    if (!rows) co_return out;
    for (const auto& row : *rows) {
        // An entry not read whole fails the fetch (see venue::listed_size):
        // its size, its asset and an outcome it lists (a text).
        const std::optional<double> listed = venue::listed_size(key(row, "size"));
        if (!listed) co_return venue::unreadable_position("polymarket", "size", row);
        const double size = *listed;
        // Zero-size rows are dropped only after their size was read in full.
        if (size == 0.0) continue;
        const std::optional<std::string> asset = venue::listed_id(first_key(row, {"asset", "asset_id"}));
        if (!asset) co_return venue::unreadable_position("polymarket", "asset", row);
        Side side = Side::Yes;
        const json::value* oc = key(row, "outcome");
        // An outcome that is present but not text fails the fetch. An empty outcome or "yes" gives
        // Yes, "no" gives No, and any other text gives Yes with a warning.
        if (oc && !oc->is_string()) co_return venue::unreadable_position("polymarket", "outcome", row);
        if (oc && !oc->get_string().empty()) {
            if (ieq(oc->get_string(), "no")) side = Side::No;
            else if (!ieq(oc->get_string(), "yes"))
                QV_WARN(kTarget, "polymarket: unknown position outcome, defaulting to YES",
                        {"outcome", venue::quote_body(oc->get_string(), 64)});
        }
        Position p;
        p.market_id = *asset;
        p.token_id = *asset;
        p.side = side;
        p.size = size;
        p.avg_entry_price = num(first_key(row, {"avgPrice", "avg_price"}));
        p.realized_pnl = num(first_key(row, {"realizedPnl", "realized_pnl"}));
        p.unrealized_pnl = num(first_key(row, {"cashPnl", "unrealized_pnl"}));
        p.exchange = "polymarket";
        p.multiplier = 1.0;
        out.push_back(std::move(p));
    }
    if (!out.empty())
        QV_INFO(kTarget, "polymarket: fetched positions for reconciliation", {"count", static_cast<uint64_t>(out.size())},
                {"user", crypto::address_hex(user)});
    co_return out;
}

Result<std::vector<Position>> PolymarketClient::fetch_positions() const { return http_.block_on(positions_body()); }

// ---- account queries ----------------------------------------------------------------------------

net::Co<Result<net::HttpResponse>> PolymarketClient::get_query(std::string path, const char* what) const {
    // Signed like every other CLOB request. A failed send and a non-2xx answer become exchange
    // errors that name what and quote the body.
    auto r = l2_request("GET", path, "");
    if (!r.ok()) co_return std::move(r).error();
    venue::Sent sent = co_await http_.send(std::move(r).value());
    if (!sent.ok())
        co_return EngineError::exchange("polymarket: " + std::string(what) + " request failed: " + sent.error().text);
    if (!sent.value().success())
        co_return EngineError::exchange("polymarket: " + std::string(what) + " HTTP " +
                                        net::status_text(sent.value().status) + ": " +
                                        venue::quote_body(sent.value().body));
    co_return std::move(sent).value();
}

Result<bool> PolymarketClient::check_order_scoring(const std::string& order_id) const {
    // The order id goes into the query form-encoded; the path that is signed leaves the query out.
    auto resp = http_.block_on(get_query("/order-scoring?order_id=" + net::form_urlencode(order_id), "order-scoring"));
    if (!resp.ok()) return std::move(resp).error();
    auto parsed = parse_json(resp.value().body);
    if (!parsed.ok()) return EngineError::exchange("polymarket: order-scoring JSON parse failed: " + parsed.error());
    // The first of the two keys that holds a boolean decides; a reply with neither counts as not
    // scoring.
    for (const char* k : {"scoring", "is_scoring"})
        if (const json::value* b = key(parsed.value(), k); b && b->is_bool()) return b->get_bool();
    return false;
}

Result<std::pair<double, double>> PolymarketClient::get_balance_allowance(std::optional<std::string> token_id) const {
    // A token id asks for that conditional token's figures; without one it asks for collateral.
    // signature_type goes in the query so the venue reads the matching wallet.
    std::string path = "/balance-allowance?asset_type=" + std::string(token_id ? "CONDITIONAL" : "COLLATERAL") +
                       "&signature_type=" + std::to_string(unsigned{signature_type_});
    if (token_id) path += "&token_id=" + net::form_urlencode(*token_id);
    auto resp = http_.block_on(get_query(std::move(path), "balance-allowance"));
    if (!resp.ok()) return std::move(resp).error();
    auto parsed = parse_json(resp.value().body);
    if (!parsed.ok()) return EngineError::exchange("polymarket: balance-allowance JSON parse failed: " + parsed.error());
    // Both figures are in millionths, the same scale as order amounts, so 2500000 becomes 2.5.
    return std::pair<double, double>{num(key(parsed.value(), "balance")) / 1000000.0,
                                     num(key(parsed.value(), "allowance")) / 1000000.0};
}

}  // namespace quorvel
