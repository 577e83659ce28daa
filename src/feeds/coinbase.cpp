// The coinbase feed (see coinbase.hpp).
#include "feeds/coinbase.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/value.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <ctime>

#include "core/json_read.hpp"
#include "core/secret_mask.hpp"
#include "feeds/json_tape.hpp"
#include "feeds/stream.hpp"

namespace quorvel::feeds {

namespace json = boost::json;

namespace {

constexpr const char* kTarget = "_quorvel::feeds::coinbase";
constexpr const char* kUrl = "wss://advanced-trade-ws.coinbase.com";
// kIdleMs matches the 60s named in the read loop's timeout message below. kCapMs caps the
// reconnect delay given to backoff_wait.
constexpr uint64_t kIdleMs = 60000, kCapMs = 60000;

// Watched keys and their depths: the message's at 1, an event's at 3, a
// ticker entry's at 5.
constexpr uint32_t kMessageKeys = 0b11, kEventKeys = 0b1100, kTickerKeys = 0b111110000;

using Text = std::optional<std::string_view>;

// Entries without a string product_id are skipped when applied.
struct Ticker {
    Text product_id;
    double price, best_bid, best_ask, volume;  // 0 when absent or no number
};

// The fields of a record, by name or by position; false when the shape is wrong.
template <size_t N>
bool fields(JsonRef v, const std::array<std::string_view, N>& keys, std::array<JsonRef, N>& out) {
    // For objects, the bool that members returns is the result. Arrays must have exactly N
    // elements, taken in key order.
    if (v.is_object()) return v.members(keys, out);
    if (!v.is_array() || v.size() != N) return false;
    size_t i = 0;
    for (JsonRef e : v.elements()) out[i++] = e;
    return true;
}

// An optional text: absent, null or a string.
bool opt_text(JsonRef v) { return !v || v.is_null() || v.is_string(); }
Text text_of(JsonRef v) { return v.is_string() ? Text(v.get_string()) : std::nullopt; }
bool absent(JsonRef v) { return !v || v.is_null(); }

using TickerFields = std::array<JsonRef, 5>;  // product_id, price, best_bid, best_ask, volume_24_h

// Checks the whole message's shape before anything is applied, collecting
// the ticker entries of its events in order. False when any part is
// misshapen (the message is then skipped as a whole).
bool read_message(const JsonTape& tape, JsonRef& channel, JsonRef& events, std::vector<TickerFields>& tickers) {
    // The dup checks run first, one per watched depth. Any one that reports rejects the whole
    // message before any field is read.
    if (tape.dup(1, kMessageKeys) || tape.dup(3, kEventKeys) || tape.dup(5, kTickerKeys)) return false;
    std::array<JsonRef, 2> f;
    if (!fields<2>(tape.root(), {"channel", "events"}, f) || !opt_text(f[0])) return false;
    channel = f[0];
    events = f[1];
    // A message with missing or null events is accepted and yields no tickers.
    if (absent(events)) return true;
    if (!events.is_array()) return false;
    for (const JsonRef e : events.elements()) {
        std::array<JsonRef, 2> ef;
        if (!fields<2>(e, {"type", "tickers"}, ef) || !opt_text(ef[0])) return false;
        if (absent(ef[1])) continue;
        if (!ef[1].is_array()) return false;
        for (const JsonRef t : ef[1].elements()) {
            // The entry is added before its fields are checked. On failure the caller drops the
            // result, and it clears the vector before the next message.
            TickerFields& tf = tickers.emplace_back();
            if (!fields<5>(t, {"product_id", "price", "best_bid", "best_ask", "volume_24_h"}, tf)) return false;
            // Every ticker field must be absent, null or a string. A numeric price such as 1.5
            // rejects the whole message, not just that entry.
            for (JsonRef x : tf)
                if (!opt_text(x)) return false;
        }
    }
    return true;
}

// Absent, null, numeric and unreadable values all become 0.0. apply_ticker reads 0.0 as no value,
// except for the price, where 0.0 drops the entry.
double converted(JsonRef v) { return v.is_string() ? read_number_text(v.get_string()).value_or(0.0) : 0.0; }

// product_id "btc-usd" writes entry ctx.name + ":BTC-USD" with source "coinbase:BTC-USD", then the
// feed-wide ctx.name entry, which follows whichever product ticked last. The price must be finite
// and positive; bid, ask and volume need only be finite.
void apply_ticker(FeedContext& ctx, const Ticker& t) {
    const std::string product = ascii_upper(*t.product_id);
    const double price = t.price, bid = t.best_bid, ask = t.best_ask, volume = t.volume;
    if (!std::isfinite(price) || !(price > 0.0) || !std::isfinite(bid) || !std::isfinite(ask) ||
        !std::isfinite(volume))
        return;
    // A new entry takes the price for any bid or ask that is not positive, and a 0.0 timestamp. An
    // existing entry keeps its last bid, ask and volume wherever this ticker has 0.0. The
    // feed-wide write passes no source, so it keeps its old one and starts with an empty one when
    // created.
    auto write = [&](FeedSnapshot& s, bool created, const std::string* source) {
        if (created) {
            s = FeedSnapshot{price, 0.0, source ? *source : std::string(), bid > 0.0 ? bid : price,
                             ask > 0.0 ? ask : price, volume, 0.0, false};
            return;
        }
        s.price = price;
        if (source) s.source = *source;
        if (bid > 0.0) s.bid = bid;
        if (ask > 0.0) s.ask = ask;
        if (volume > 0.0) s.volume_24h = volume;
    };
    const std::string source = "coinbase:" + product;
    ctx.snapshot_entry(ctx.name + ":" + product, [&](FeedSnapshot& s, bool created) { write(s, created, &source); });
    ctx.snapshot_entry(ctx.name, [&](FeedSnapshot& s, bool created) { write(s, created, nullptr); });
    ctx.count_update(std::nullopt);
}

// Computes HMAC-SHA256 of text under key and writes it as lower-case hex, high nibble first. Byte
// 0xa3 becomes "a3", so a 32-byte digest gives 64 characters. An empty key passes a pointer to a
// static byte with length 0.
std::string hmac_hex(const std::string& key, const std::string& text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    static const unsigned char empty = 0;
    HMAC(EVP_sha256(), key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data()),
         static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[mac[i] >> 4];
        out += hex[mac[i] & 15];
    }
    return out;
}

}  // namespace

// The signed text is the timestamp, then "ticker", then the ids joined by commas. Timestamp 1000
// with BTC-USD and ETH-USD signs "1000tickerBTC-USD,ETH-USD". The timestamp goes into the message
// as a string.
std::string coinbase_subscribe_message(const std::vector<std::string>& product_ids, const std::string& api_key,
                                       const std::string& api_secret, uint64_t timestamp, std::string* signature) {
    const std::string ts = std::to_string(timestamp);
    std::string signed_text = ts + "ticker";
    json::array ids;
    for (size_t i = 0; i < product_ids.size(); ++i) {
        signed_text += (i ? "," : "") + product_ids[i];
        ids.emplace_back(product_ids[i]);
    }
    json::object o;
    o["type"] = "subscribe";
    o["product_ids"] = std::move(ids);
    o["channel"] = "ticker";
    o["api_key"] = api_key;
    o["timestamp"] = ts;
    std::string sig = hmac_hex(api_secret, signed_text);
    // run_coinbase_feed takes the signature this way so it can mask it in any reply text it logs.
    if (signature) *signature = sig;
    o["signature"] = std::move(sig);
    return json::serialize(o);
}

// Text that does not parse, or is no object, is not a refusal. An object is refused when it has
// any "error" key, or a string type of "error" or "unauthorized".
bool coinbase_reply_refused(std::string_view reply) {
    json::error_code ec;
    json::value v = read_json(reply, ec);
    const json::object* o = ec ? nullptr : v.if_object();
    if (!o) return false;
    if (o->contains("error")) return true;
    const json::value* t = o->if_contains("type");
    return t && t->is_string() && (t->get_string() == "error" || t->get_string() == "unauthorized");
}

// The tape and ticker list are thread_local and reused, so the list is cleared before each
// message. Every entry of a well-shaped ticker message sets received_ticker, even one later
// skipped for a missing product id or a bad price. Messages on other channels, or without events,
// return true and change nothing.
bool coinbase_handle_text(FeedContext& ctx, std::string_view text, bool& received_ticker, std::string& error) {
    thread_local JsonTape tape;
    thread_local std::vector<TickerFields> tickers;
    if (!tape.read(text, {"channel", "events", "type", "tickers", "product_id", "price", "best_bid", "best_ask",
                          "volume_24_h"})) {
        error = tape.error();
        return false;
    }
    JsonRef channel, events;
    tickers.clear();
    if (!read_message(tape, channel, events, tickers)) {
        error = "message does not have the ticker message shape";
        return false;
    }
    if (!channel.is_string() || channel.get_string() != "ticker" || absent(events)) return true;
    for (const TickerFields& f : tickers) {
        received_ticker = true;
        // The fields go by position in read_message's key list: product_id, price, best_bid,
        // best_ask, volume_24_h.
        const Ticker t{text_of(f[0]), converted(f[1]), converted(f[2]), converted(f[3]), converted(f[4])};
        if (t.product_id) apply_ticker(ctx, t);
    }
    return true;
}

net::Co<void> run_coinbase_feed(FeedContext ctx, std::vector<std::string> product_ids, std::string api_key,
                                std::string api_secret) {
    // Every product id is checked before the first connection; one bad id ends the task.
    for (const auto& p : product_ids) {
        if (!valid_instrument(p, "-_")) {
            QV_WARN(kTarget, "coinbase feed: invalid product id", {"feed", ctx.name},
                    {"product_id", log::FieldValue::quoted(clip_text(p, 64))});
            co_return;
        }
    }
    std::string ids_text = "[";
    for (size_t i = 0; i < product_ids.size(); ++i) ids_text += (i ? ", " : "") + product_ids[i];
    ids_text += "]";
    uint64_t delay_ms = 1000;
    for (;;) {
        auto conn = co_await stream_connect(ctx, kUrl);
        if (!conn) co_return;
        if (!conn->ok()) {
            QV_WARN(kTarget, "coinbase feed: connection failed", {"error", conn->error()});
            ctx.count_error(conn->error());
        } else {
            net::WsConnection ws = std::move(*conn).value();
            bool ready = false;
            // The clock is read for each connection, so every subscription carries a fresh
            // timestamp and signature.
            const std::time_t now = std::time(nullptr);
            // The server's answer may quote the subscribe message: its key,
            // its signature (and the secret, should it ever) are masked in
            // every text kept from the answer.
            std::string signature;
            const std::string subscribe =
                now < 0 ? std::string()
                        : coinbase_subscribe_message(product_ids, api_key, api_secret, static_cast<uint64_t>(now),
                                                     &signature);
            // signature is declared before these views, so they stay valid while masked is in use.
            const std::string_view secrets[] = {api_key, api_secret, signature};
            auto masked = [&](std::string_view text) { return masked_secrets(text, secrets); };
            // A clock before the epoch sends nothing. ready stays false, and the loop goes through
            // the pause and tries again.
            if (now < 0) {
                QV_WARN(kTarget, "coinbase feed: system clock error", {"error", "the clock reads before the epoch"});
            } else if (std::string err = co_await stream_send(ws, subscribe); !err.empty()) {
                QV_WARN(kTarget, "coinbase feed: subscribe send failed", {"error", err});
            } else {
                // Only one reply is awaited. Stopped ends the task. A timeout or an error event is
                // counted and leads to a reconnect. An end or close simply reconnects. Any other
                // non-text event counts as confirmation.
                StreamRead r = co_await stream_read(ctx, ws, stream_answer_ms(kReplyTimeoutMs));
                if (r.outcome == StreamRead::Outcome::Stopped) co_return;
                if (r.outcome == StreamRead::Outcome::Idle) {
                    const std::string e = "subscription reply timed out";
                    QV_WARN(kTarget, "coinbase feed: subscription response error", {"error", e});
                    ctx.count_error(e);
                } else if (r.event.kind == net::WsEvent::Kind::Error) {
                    QV_WARN(kTarget, "coinbase feed: subscription response error", {"error", r.event.data});
                    ctx.count_error(std::move(r.event.data));
                } else if (r.event.kind == net::WsEvent::Kind::End || r.event.kind == net::WsEvent::Kind::Close) {
                    // the peer left before replying
                } else if (r.event.kind != net::WsEvent::Kind::Text) {
                    ready = true;
                } else {
                    json::error_code ec;
                    (void)read_json(r.event.data, ec);
                    // An unparsable reply is logged masked but not counted, and leads to a
                    // reconnect. A refusal ends the task for good. Any other JSON reply confirms
                    // the subscription.
                    if (ec) {
                        QV_WARN(kTarget, "coinbase feed: failed to parse subscription response", {"error", ec.message()},
                                {"raw", masked(r.event.data)});
                    } else if (coinbase_reply_refused(r.event.data)) {
                        const std::string answer = masked(r.event.data);
                        QV_WARN(kTarget, "coinbase feed: subscription/auth failed", {"response", answer});
                        ctx.count_error("subscription refused: " + clip_text(answer));
                        co_return;
                    } else {
                        QV_DEBUG(kTarget, "coinbase feed: subscription confirmed");
                        ready = true;
                    }
                }
            }
            if (ready) {
                QV_INFO(kTarget, "coinbase feed: connected and subscribed", {"product_ids", ids_text});
                ctx.set_connected(true);
                bool received_ticker = false;
                std::function<void(std::string&)> on_text = [&](std::string& text) {
                    std::string error;
                    if (!coinbase_handle_text(ctx, text, received_ticker, error))
                        QV_DEBUG(kTarget, "coinbase feed: failed to parse message, skipping", {"error", error});
                };
                ReadLoop how{kTarget, "coinbase feed '" + ctx.name + "': idle timeout (60s), reconnecting",
                             "coinbase feed: connection error"};
                if (!co_await stream_read_loop(ctx, ws, kIdleMs, std::move(how), on_text)) co_return;
                ctx.set_connected(false);
                // Only a connection that delivered a ticker entry resets the delay; otherwise the
                // same delay goes to backoff_wait again.
                if (received_ticker) delay_ms = 1000;
            }
        }
        // Every reconnection, early failures included, goes through the pause.
        QV_WARN(kTarget, "coinbase feed: reconnecting", {"delay_ms", delay_ms});
        if (!co_await backoff_wait(ctx, delay_ms, kCapMs)) co_return;
    }
}

}  // namespace quorvel::feeds
