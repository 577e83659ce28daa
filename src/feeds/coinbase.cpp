// The coinbase feed (see coinbase.hpp).
#include "feeds/coinbase.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <ctime>

#include "feeds/stream.hpp"

namespace quorvel::feeds {

namespace json = boost::json;

namespace {

constexpr const char* kTarget = "_quorvel::feeds::coinbase";
constexpr const char* kUrl = "wss://advanced-trade-ws.coinbase.com";
constexpr uint64_t kIdleMs = 60000, kCapMs = 60000;

// Watched keys and their depths: the message's at 1, an event's at 3, a
// ticker entry's at 5.
constexpr uint32_t kMessageKeys = 0b11, kEventKeys = 0b1100, kTickerKeys = 0b111110000;

using Text = std::optional<std::string_view>;

struct Ticker {
    Text product_id, price, best_bid, best_ask, volume;
};
struct Message {
    Text channel;
    bool has_events = false;
    std::vector<std::optional<std::vector<Ticker>>> events;  // nullopt: an event without tickers
};

// The fields of a record, by name or by position; false when the shape is wrong.
bool fields(const json::value& v, std::initializer_list<std::string_view> keys, const json::value** out) {
    if (const json::object* o = v.if_object()) {
        size_t i = 0;
        for (std::string_view k : keys) out[i++] = o->if_contains(k);
        return true;
    }
    const json::array* a = v.if_array();
    if (!a || a->size() != keys.size()) return false;
    for (size_t i = 0; i < a->size(); ++i) out[i] = &(*a)[i];
    return true;
}

bool opt_text(const json::value* v, Text& out) {
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = std::string_view(v->get_string());
    return true;
}

bool read_message(const StrictDoc& d, Message& m) {
    if (d.dup(1, kMessageKeys) || d.dup(3, kEventKeys) || d.dup(5, kTickerKeys)) return false;
    const json::value* f[2];
    if (!fields(d.value, {"channel", "events"}, f) || !opt_text(f[0], m.channel)) return false;
    if (!f[1] || f[1]->is_null()) return true;
    if (!f[1]->is_array()) return false;
    m.has_events = true;
    for (const json::value& e : f[1]->get_array()) {
        const json::value* ef[2];
        Text type;
        if (!fields(e, {"type", "tickers"}, ef) || !opt_text(ef[0], type)) return false;
        if (!ef[1] || ef[1]->is_null()) {
            m.events.emplace_back(std::nullopt);
            continue;
        }
        if (!ef[1]->is_array()) return false;
        std::vector<Ticker> tickers;
        for (const json::value& t : ef[1]->get_array()) {
            const json::value* tf[5];
            Ticker k;
            if (!fields(t, {"product_id", "price", "best_bid", "best_ask", "volume_24_h"}, tf) ||
                !opt_text(tf[0], k.product_id) || !opt_text(tf[1], k.price) || !opt_text(tf[2], k.best_bid) ||
                !opt_text(tf[3], k.best_ask) || !opt_text(tf[4], k.volume))
                return false;
            tickers.push_back(k);
        }
        m.events.emplace_back(std::move(tickers));
    }
    return true;
}

double converted(const Text& t) {
    if (!t) return 0.0;
    return decimal(*t).value_or(0.0);
}

void apply_ticker(FeedContext& ctx, const Ticker& t) {
    const std::string product = ascii_upper(*t.product_id);
    const double price = converted(t.price), bid = converted(t.best_bid), ask = converted(t.best_ask),
                 volume = converted(t.volume);
    if (!std::isfinite(price) || !(price > 0.0) || !std::isfinite(bid) || !std::isfinite(ask) ||
        !std::isfinite(volume))
        return;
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

std::string coinbase_subscribe_message(const std::vector<std::string>& product_ids, const std::string& api_key,
                                       const std::string& api_secret, uint64_t timestamp) {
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
    o["signature"] = hmac_hex(api_secret, signed_text);
    return json::serialize(o);
}

bool coinbase_reply_refused(std::string_view reply) {
    json::error_code ec;
    json::value v = json::parse(reply, ec);
    const json::object* o = ec ? nullptr : v.if_object();
    if (!o) return false;
    if (o->contains("error")) return true;
    const json::value* t = o->if_contains("type");
    return t && t->is_string() && (t->get_string() == "error" || t->get_string() == "unauthorized");
}

bool coinbase_handle_text(FeedContext& ctx, std::string_view text, bool& received_ticker, std::string& error) {
    StrictDoc d = parse_strict(text, {"channel", "events", "type", "tickers", "product_id", "price", "best_bid",
                                      "best_ask", "volume_24_h"});
    Message m;
    if (!d.ok()) {
        error = d.error;
        return false;
    }
    if (!read_message(d, m)) {
        error = "message does not have the ticker message shape";
        return false;
    }
    if (!m.channel || *m.channel != "ticker" || !m.has_events) return true;
    for (const auto& ev : m.events) {
        if (!ev) continue;
        for (const Ticker& t : *ev) {
            received_ticker = true;
            if (t.product_id) apply_ticker(ctx, t);
        }
    }
    return true;
}

net::Co<void> run_coinbase_feed(FeedContext ctx, std::vector<std::string> product_ids, std::string api_key,
                                std::string api_secret) {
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
            const std::time_t now = std::time(nullptr);
            if (now < 0) {
                QV_WARN(kTarget, "coinbase feed: system clock error", {"error", "the clock reads before the epoch"});
            } else if (std::string err = co_await stream_send(
                           ws, coinbase_subscribe_message(product_ids, api_key, api_secret, static_cast<uint64_t>(now)));
                       !err.empty()) {
                QV_WARN(kTarget, "coinbase feed: subscribe send failed", {"error", err});
            } else {
                StreamRead r = co_await stream_read(ctx, ws, stream_ms(kReplyTimeoutMs));
                if (r.outcome == StreamRead::Outcome::Stopped) co_return;
                if (r.outcome == StreamRead::Outcome::Idle) {
                    const std::string e = "subscription reply timed out";
                    QV_WARN(kTarget, "coinbase feed: subscription response error", {"error", e});
                    ctx.count_error(e);
                } else if (r.event.kind == net::WsEvent::Kind::Error) {
                    QV_WARN(kTarget, "coinbase feed: subscription response error", {"error", r.event.data});
                } else if (r.event.kind == net::WsEvent::Kind::End || r.event.kind == net::WsEvent::Kind::Close) {
                    // the peer left before replying
                } else if (r.event.kind != net::WsEvent::Kind::Text) {
                    ready = true;
                } else {
                    json::error_code ec;
                    (void)json::parse(r.event.data, ec);
                    if (ec) {
                        QV_WARN(kTarget, "coinbase feed: failed to parse subscription response", {"error", ec.message()},
                                {"raw", r.event.data});
                    } else if (coinbase_reply_refused(r.event.data)) {
                        QV_WARN(kTarget, "coinbase feed: subscription/auth failed", {"response", r.event.data});
                        ctx.count_error("subscription refused: " + clip_text(r.event.data));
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
                if (received_ticker) delay_ms = 1000;
            }
        }
        // Every reconnection, early failures included, goes through the pause.
        QV_WARN(kTarget, "coinbase feed: reconnecting", {"delay_ms", delay_ms});
        if (!co_await backoff_wait(ctx, delay_ms, kCapMs)) co_return;
    }
}

}  // namespace quorvel::feeds
