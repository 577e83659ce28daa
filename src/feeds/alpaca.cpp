// The alpaca feed (see alpaca.hpp).
#include "feeds/alpaca.hpp"

#include <boost/json/serialize.hpp>
#include <cmath>

#include "core/secret_mask.hpp"
#include "feeds/json_tape.hpp"
#include "feeds/stream.hpp"

namespace quorvel::feeds {

namespace json = boost::json;

namespace {

constexpr const char* kTarget = "_quorvel::feeds::alpaca";
constexpr const char* kHost = "stream.data.alpaca.markets";
// Both the idle timeout given to stream_read_loop and the cap given to backoff_wait are 60000 ms,
// matching the "60s" in the idle message.
constexpr uint64_t kIdleMs = 60000, kCapMs = 60000;

// A required number; an optional one may be absent or null.
bool required_number(JsonRef v, double& out) {
    auto n = v.number();
    if (!n) return false;
    out = *n;
    return true;
}
// True for a member that is absent or null, or of the kind asked for (a number when `number`, else
// a string). A member of the wrong kind makes the whole record skipped, even though its value is
// never used.
bool optional_ok(JsonRef v, bool number) { return !v || v.is_null() || (number ? v.is_number() : v.is_string()); }

// A quote always updates the bid and ask, but it sets the price (only while
// there is none) from its mid alone, and only when both sides are positive:
// a one-sided or empty quote has no mid, and half of one side, or 0.0, is no
// price. Such a quote creates no instrument entry, which would carry no price.
void apply_quote(FeedContext& ctx, std::string_view sym, double bp, double ap) {
    // Negative or non-finite sides drop the quote, while a zero side is kept as an empty side. For
    // bp 100 and ap 102 the mid is 101, which becomes the price only where the entry still has
    // none.
    if (!std::isfinite(bp) || !std::isfinite(ap) || bp < 0.0 || ap < 0.0) return;
    const bool two_sided = bp > 0.0 && ap > 0.0;
    const double mid = (bp + ap) * 0.5;
    auto update = [&](FeedSnapshot& s) {
        s.bid = bp;
        s.ask = ap;
        if (two_sided && s.price <= 0.0) s.price = mid;
    };
    // Instrument entries are keyed "<feed name>:<SYMBOL>", with the symbol upper-cased so that any
    // spelling of a symbol maps to one entry.
    const std::string key = ctx.name + ":" + ascii_upper(sym);
    // Only a two-sided quote may create the instrument entry, seeding its price with the mid.
    if (two_sided) {
        ctx.snapshot_entry(key, [&](FeedSnapshot& s, bool created) {
            if (created) s = FeedSnapshot{mid, 0.0, "", bp, ap, 0.0, 0.0, false};
            else update(s);
        });
    } else {
        ctx.snapshot_update(key, update);
    }
    // The feed's own entry is made by the manager when the feed starts.
    ctx.snapshot_update(ctx.name, update);
    ctx.count_update(std::nullopt);
}

void apply_trade(FeedContext& ctx, std::string_view sym, double p, double size) {
    // The negated comparison also rejects a NaN price. The size only has to be finite, so zero and
    // negative sizes are stored as given.
    if (!std::isfinite(p) || !(p > 0.0) || !std::isfinite(size)) return;
    const std::string upper = ascii_upper(sym);
    // A trade always creates or updates its instrument entry. Price and source become this
    // trade's, and bid or ask take the trade price only while they are zero or below.
    ctx.snapshot_entry(ctx.name + ":" + upper, [&](FeedSnapshot& s, bool created) {
        if (created) {
            s = FeedSnapshot{p, 0.0, "alpaca:" + upper, p, p, 0.0, size, false};
            return;
        }
        s.price = p;
        s.source = "alpaca:" + upper;
        s.last_trade_size = size;
        s.last_trade_is_buy = true;
        if (s.bid <= 0.0) s.bid = p;
        if (s.ask <= 0.0) s.ask = p;
    });
    // The feed-level entry takes each trade's price and size, but its bid and ask are left to
    // quotes.
    ctx.snapshot_entry(ctx.name, [&](FeedSnapshot& s, bool created) {
        if (created) {
            s = FeedSnapshot{p, 0.0, "", 0.0, 0.0, 0.0, size, false};
            return;
        }
        s.price = p;
        s.last_trade_size = size;
    });
    ctx.count_update(std::nullopt);
}

}  // namespace

// This is the first frame sent after connecting and carries the key and secret in plain text,
// which is why a refusal that echoes it is masked before logging.
std::string alpaca_auth_message(const std::string& key, const std::string& secret) {
    json::object o;
    o["action"] = "auth";
    o["key"] = key;
    o["secret"] = secret;
    return json::serialize(o);
}

// One symbol list feeds both "trades" and "quotes": it is copied for the first and moved into the
// second, so these two assignments must stay in this order.
std::string alpaca_subscribe_message(const std::vector<std::string>& symbols) {
    json::array list;
    for (const auto& s : symbols) list.emplace_back(s);
    json::object o;
    o["action"] = "subscribe";
    o["trades"] = list;
    o["quotes"] = std::move(list);
    return json::serialize(o);
}

// This is a plain substring search over the raw answer: any quoted "unauthorized" or "error",
// whether as a key or a value, counts as a refusal.
bool alpaca_auth_refused(std::string_view answer) {
    return answer.find("\"unauthorized\"") != std::string_view::npos || answer.find("\"error\"") != std::string_view::npos;
}

bool alpaca_handle_text(FeedContext& ctx, std::string_view text) {
    // The thread_local tape is shared by every call on the same thread. A frame that does not
    // parse, or whose root is not an array, yields false.
    thread_local JsonTape tape;
    if (!tape.read(text) || !tape.root().is_array()) return false;
    // Becomes true only for an element that is a well-formed quote or trade. Control messages and
    // other kinds leave it false, which in turn keeps the reconnect delay from resetting.
    bool readable = false;
    for (const JsonRef e : tape.root().elements()) {
        // T, S, bp, ap, bs, as, p, s, t
        std::array<JsonRef, 9> f;
        if (!e.members<9>({"T", "S", "bp", "ap", "bs", "as", "p", "s", "t"}, f)) continue;
        const JsonRef kind = f[0], sym = f[1];
        if (!kind.is_string() || !sym.is_string()) continue;
        if (kind.get_string() == "q") {
            double bp, ap;
            if (!required_number(f[2], bp) || !required_number(f[3], ap) || !optional_ok(f[4], true) ||
                !optional_ok(f[5], true))
                continue;
            readable = true;
            apply_quote(ctx, sym.get_string(), bp, ap);
        } else if (kind.get_string() == "t") {
            double p, s;
            if (!required_number(f[6], p) || !required_number(f[7], s) || !optional_ok(f[8], false)) continue;
            readable = true;
            apply_trade(ctx, sym.get_string(), p, s);
        }
    }
    return readable;
}

net::Co<void> run_alpaca_feed(FeedContext ctx, std::vector<std::string> symbols, std::string api_key,
                              std::string api_secret, std::string data_source) {
    // The source defaults to "iex". Anything other than lowercase ASCII letters ends the feed
    // without a retry, because the source goes straight into the URL path.
    if (data_source.empty()) data_source = "iex";
    for (char c : data_source) {
        if (c < 'a' || c > 'z') {
            QV_WARN(kTarget, "Alpaca feed: invalid data_source, must match [a-z]+", {"feed", ctx.name},
                    {"data_source", log::FieldValue::quoted(clip_text(data_source, 64))});
            co_return;
        }
    }
    for (const auto& s : symbols) {
        // An invalid symbol likewise ends the feed for good, before any connection is made.
        if (!valid_instrument(s, "./-_")) {
            QV_WARN(kTarget, "alpaca feed: invalid symbol", {"feed", ctx.name},
                    {"symbol", log::FieldValue::quoted(clip_text(s, 64))});
            co_return;
        }
    }
    const std::string url = "wss://" + std::string(kHost) + "/v2/" + data_source;
    // symbols_text is used only by the "connected and subscribed" log line.
    std::string symbols_text = "[";
    for (size_t i = 0; i < symbols.size(); ++i) symbols_text += (i ? ", " : "") + symbols[i];
    symbols_text += "]";
    uint64_t delay_ms = 1000;
    for (;;) {
        auto conn = co_await stream_connect(ctx, url);
        // An empty result means the feed was stopped. A result holding an error is counted and
        // retried after the pause.
        if (!conn) co_return;
        if (!conn->ok()) {
            QV_WARN(kTarget, "alpaca feed: connection failed", {"error", conn->error()});
            ctx.count_error(conn->error());
        } else {
            net::WsConnection ws = std::move(*conn).value();
            bool ready = false;
            // Authentication: the first message after ours is the answer.
            if (std::string err = co_await stream_send(ws, alpaca_auth_message(api_key, api_secret)); !err.empty()) {
                QV_WARN(kTarget, "alpaca feed: auth send failed", {"error", err});
            } else {
                // Only one frame is awaited for the auth answer. Stopped ends the feed, a timeout
                // is counted and retried, and a close before any answer retries without counting
                // an error.
                StreamRead r = co_await stream_read(ctx, ws, stream_answer_ms(kReplyTimeoutMs));
                if (r.outcome == StreamRead::Outcome::Stopped) co_return;
                if (r.outcome == StreamRead::Outcome::Idle) {
                    const std::string err = "authentication answer timed out";
                    QV_WARN(kTarget, "alpaca feed: auth response error", {"error", err});
                    ctx.count_error(err);
                } else if (r.event.kind == net::WsEvent::Kind::Error) {
                    QV_WARN(kTarget, "alpaca feed: auth response error", {"error", r.event.data});
                    ctx.count_error(std::move(r.event.data));
                } else if (r.event.kind == net::WsEvent::Kind::End || r.event.kind == net::WsEvent::Kind::Close) {
                    // the peer left before answering
                } else if (r.event.kind == net::WsEvent::Kind::Text && alpaca_auth_refused(r.event.data)) {
                    // A peer quoting the auth message back must not put the
                    // key or the secret in the log or the feed's last error.
                    const std::string_view secrets[] = {api_key, api_secret};
                    const std::string answer = masked_secrets(r.event.data, secrets);
                    QV_WARN(kTarget, "alpaca feed: auth failed", {"response", answer});
                    ctx.count_error("authentication refused: " + clip_text(answer));
                    // A refusal ends the feed instead of reconnecting with the same credentials.
                    co_return;
                } else {
                    // Any other event, including a non-text frame, is taken as acceptance and the
                    // subscription is sent. Only a text answer logs the debug line.
                    if (r.event.kind == net::WsEvent::Kind::Text) QV_DEBUG(kTarget, "alpaca feed: auth successful");
                    if (std::string e2 = co_await stream_send(ws, alpaca_subscribe_message(symbols)); !e2.empty()) {
                        QV_WARN(kTarget, "alpaca feed: subscribe send failed", {"error", e2});
                    } else {
                        ready = true;
                    }
                }
            }
            if (ready) {
                QV_INFO(kTarget, "alpaca feed: connected and subscribed", {"symbols", symbols_text},
                        {"source", data_source});
                ctx.set_connected(true);
                bool received_record = false;
                std::function<void(std::string&)> on_text = [&](std::string& text) {
                    if (alpaca_handle_text(ctx, text)) received_record = true;
                };
                ReadLoop how{kTarget, "alpaca feed '" + ctx.name + "': idle timeout (60s), reconnecting",
                             "alpaca feed: connection error"};
                // An answer of false from stream_read_loop means the feed was stopped. Otherwise
                // the connection has ended and control falls through to the reconnect pause.
                if (!co_await stream_read_loop(ctx, ws, kIdleMs, std::move(how), on_text)) co_return;
                ctx.set_connected(false);
                // delay_ms returns to 1000 only after a connection that delivered at least one
                // usable record. Connections that end before any record keep the current delay.
                if (received_record) delay_ms = 1000;
            }
        }
        // Every reconnection, early failures included, goes through the pause.
        QV_WARN(kTarget, "alpaca feed: reconnecting", {"delay_ms", delay_ms});
        if (!co_await backoff_wait(ctx, delay_ms, kCapMs)) co_return;
    }
}

}  // namespace quorvel::feeds
