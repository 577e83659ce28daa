// The binance_ws feed (see binance.hpp). It never writes to the socket:
// the streams are named in the URL, and the client answers pings itself.
#include "feeds/binance.hpp"

#include <cmath>

#include "core/json_read.hpp"
#include "feeds/json_tape.hpp"
#include "feeds/stream.hpp"

namespace quorvel::feeds {

namespace {

constexpr const char* kTarget = "_quorvel::feeds::binance";
constexpr const char* kHost = "stream.binance.com:9443";
// kIdleMs goes to stream_read_loop as the idle limit before a reconnect. kCapMs is the cap handed
// to backoff_wait for the pause between connections.
constexpr uint64_t kIdleMs = 30000, kCapMs = 60000;

// p and q keep the string views that get_string returned. trade_update uses them within the same
// binance_handle_text call, before the thread_local tape reads another frame.
struct Trade {
    std::string_view p, q;
    std::optional<double> t;
    std::optional<bool> m;
};

bool absent(JsonRef v) { return !v || v.is_null(); }

// Accepts an object keyed p, q, T, m, or a four-element array in that order. p and q must be
// strings. A T that is present must be a number, and an m that is present must be a bool. If
// either is wrong, the whole record is dropped, not just that field.
std::optional<Trade> read_trade(JsonRef v) {
    std::array<JsonRef, 4> f;  // p, q, T, m
    if (v.is_object()) {
        v.members<4>({"p", "q", "T", "m"}, f);
    } else if (v.is_array() && v.size() == 4) {
        size_t i = 0;
        for (JsonRef e : v.elements()) f[i++] = e;
    } else {
        return std::nullopt;
    }
    const auto [p, q, t, m] = f;
    if (!p.is_string() || !q.is_string()) return std::nullopt;
    Trade r{p.get_string(), q.get_string(), {}, {}};
    if (!absent(t)) {
        r.t = t.number();
        if (!r.t) return std::nullopt;
    }
    if (!absent(m)) {
        if (!m.is_bool()) return std::nullopt;
        r.m = m.get_bool();
    }
    return r;
}

// The decimal texts of a record whose fields are all required strings.
template <size_t N>
std::optional<std::array<std::string_view, N>> read_texts(JsonRef v, const std::array<std::string_view, N>& keys) {
    std::array<JsonRef, N> f;
    if (v.is_object()) {
        v.members(keys, f);
    } else if (v.is_array() && v.size() == N) {
        size_t i = 0;
        for (JsonRef e : v.elements()) f[i++] = e;
    } else {
        return std::nullopt;
    }
    // Numbers are refused as well as nulls. {"b":1.5,"a":"2"} gives nullopt, while
    // {"b":"1.5","a":"2"} gives the two texts.
    std::array<std::string_view, N> out;
    for (size_t i = 0; i < N; ++i) {
        if (!f[i].is_string()) return std::nullopt;
        out[i] = f[i].get_string();
    }
    return out;
}

// A trade needs a finite, positive price. An unreadable or infinite size becomes 0.0. T is in
// milliseconds, so T 1500 gives a timestamp of 1.5, and a missing T gives 0.0. m true yields
// is_buy false, and a missing m counts as a buy.
void trade_update(FeedContext& ctx, const std::string& source, const Trade& t) {
    const auto price = read_number_text(t.p);
    if (!price || !std::isfinite(*price) || !(*price > 0.0)) return;
    auto q = read_number_text(t.q);
    const double size = q && std::isfinite(*q) ? *q : 0.0;
    const double ts = t.t ? *t.t / 1000.0 : 0.0;
    if (!std::isfinite(ts)) return;
    const bool is_buy = !t.m.value_or(false);
    // A new entry takes the trade price as bid and ask, with 0.0 volume. An existing entry keeps
    // any positive bid and ask a book ticker left, and fills them from the price only when they
    // are not positive.
    ctx.snapshot_entry(ctx.name, [&](FeedSnapshot& s, bool created) {
        if (created) {
            s = FeedSnapshot{*price, ts, source, *price, *price, 0.0, size, is_buy};
            return;
        }
        s.price = *price;
        s.timestamp = ts;
        s.source = source;
        s.last_trade_size = size;
        s.last_trade_is_buy = is_buy;
        if (s.bid <= 0.0) s.bid = *price;
        if (s.ask <= 0.0) s.ask = *price;
    });
    ctx.count_update(ts);
}

// Zero passes here, unlike a trade price, so a book side of "0" is still written.
std::optional<double> non_negative(std::string_view text) {
    auto v = read_number_text(text);
    if (!v || !std::isfinite(*v) || *v < 0.0) return std::nullopt;
    return v;
}

// A book ticker always updates the bid and ask, but it sets the price (only
// while there is none) from its mid alone, and only when both sides are
// positive: half of one side, or 0.0, is no price.
void book_update(FeedContext& ctx, std::string_view b, std::string_view a) {
    const auto bid = non_negative(b), ask = non_negative(a);
    if (!bid || !ask) return;
    const bool two_sided = *bid > 0.0 && *ask > 0.0;
    // Bid 100 and ask 102 give a mid of 101. With ask 0, bid and ask are written but the price
    // stays as it was.
    const double mid = (*bid + *ask) * 0.5;
    ctx.snapshot_entry(ctx.name, [&](FeedSnapshot& s, bool created) {
        if (created) s = FeedSnapshot{};
        s.bid = *bid;
        s.ask = *ask;
        if (two_sided && s.price <= 0.0) s.price = mid;
    });
    ctx.count_update(std::nullopt);
}

void ticker_update(FeedContext& ctx, std::string_view v) {
    const auto volume = non_negative(v);
    if (!volume) return;
    ctx.snapshot_entry(ctx.name, [&](FeedSnapshot& s, bool created) {
        if (created) s = FeedSnapshot{};
        s.volume_24h = *volume;
    });
    ctx.count_update(std::nullopt);
}

// The bits follow the key list given to tape.read below. Bits 0 and 1 are stream and data; bits 2
// to 5 are p, q, T and m.
constexpr uint32_t kEnvelopeKeys = 0b000011, kTradeKeys = 0b111100;

}  // namespace

// Stream names are all lower case, including bookticker, while the URL asks for bookTicker. The
// case-insensitive matching in binance_handle_text lets either spelling through.
BinanceStreams::BinanceStreams(std::string_view symbol)
    : sym(ascii_lower(symbol)),
      url("wss://" + std::string(kHost) + "/stream?streams=" + sym + "@trade/" + sym + "@bookTicker/" + sym + "@ticker"),
      source("binance:" + sym),
      trade_stream(sym + "@trade"),
      book_ticker_stream(sym + "@bookticker"),
      ticker_stream(sym + "@ticker") {}

// The tape is thread_local and reused, so each JsonRef taken from it is valid only until the next
// read on this thread. A frame is either a combined-stream envelope (an object, or a two-element
// array of name and data) or a bare trade record.
void binance_handle_text(FeedContext& ctx, const BinanceStreams& s, std::string_view text) {
    thread_local JsonTape tape;
    if (!tape.read(text, {"stream", "data", "p", "q", "T", "m"})) return;
    const JsonRef root = tape.root();
    JsonRef stream, data;
    if (root.is_object()) {
        std::array<JsonRef, 2> f;
        root.members<2>({"stream", "data"}, f);
        stream = f[0];
        data = f[1];
        // When tape.dup reports the envelope keys at depth 1, stream is cleared. The frame then
        // skips the envelope path and is tried as a bare trade below.
        if (tape.dup(1, kEnvelopeKeys)) stream = {};
    } else if (root.is_array() && root.size() == 2) {
        stream = root.at(0);
        data = root.at(1);
    }
    if (stream.is_string() && data) {
        // Our stream names are in lower case; the venue's may be in any.
        const std::string_view name = stream.get_string();
        if (ascii_iequals(name, s.trade_stream)) {
            if (auto t = read_trade(data)) trade_update(ctx, s.source, *t);
        } else if (ascii_iequals(name, s.book_ticker_stream)) {
            if (auto r = read_texts<2>(data, {"b", "a"})) book_update(ctx, (*r)[0], (*r)[1]);
        } else if (ascii_iequals(name, s.ticker_stream)) {
            if (auto r = read_texts<1>(data, {"v"})) ticker_update(ctx, (*r)[0]);
        }
        // An envelope whose name matches none of the three streams also ends here, so its data is
        // never read as a trade.
        return;
    }
    if (tape.dup(1, kTradeKeys)) return;
    if (auto t = read_trade(root)) trade_update(ctx, s.source, *t);
}

// An invalid symbol ends the task before any connection. After that, the loop exits only when
// stream_connect yields nothing, or when the read loop or backoff_wait returns false. delay_ms
// goes back to 1000 only after a connection that delivered at least one text frame.
net::Co<void> run_binance_feed(FeedContext ctx, std::string symbol) {
    if (!valid_instrument(symbol, "_-")) {
        QV_WARN(kTarget, "binance feed: invalid symbol, must be 1 to 64 ASCII letters, digits, '_' or '-'",
                {"feed", ctx.name}, {"symbol", log::FieldValue::quoted(clip_text(symbol, 64))});
        co_return;
    }
    const BinanceStreams s(symbol);
    uint64_t delay_ms = 1000;
    for (;;) {
        auto conn = co_await stream_connect(ctx, s.url);
        // No result at all ends the task. A failed connection is logged, counted and retried after
        // the pause.
        if (!conn) co_return;
        if (!conn->ok()) {
            QV_WARN(kTarget, "binance feed: connection failed", {"symbol", s.sym}, {"error", conn->error()});
            ctx.count_error(conn->error());
        } else {
            net::WsConnection ws = std::move(*conn).value();
            ctx.set_connected(true);
            bool received_text = false;
            std::function<void(std::string&)> on_text = [&](std::string& text) {
                received_text = true;
                binance_handle_text(ctx, s, text);
            };
            ReadLoop how{kTarget, "binance feed '" + ctx.name + "': idle timeout, reconnecting",
                         "binance feed: connection error", {"symbol", s.sym}};
            if (!co_await stream_read_loop(ctx, ws, kIdleMs, std::move(how), on_text)) co_return;
            ctx.set_connected(false);
            if (received_text) delay_ms = 1000;
        }
        QV_WARN(kTarget, "binance feed: reconnecting", {"symbol", s.sym}, {"delay_ms", delay_ms});
        if (!co_await backoff_wait(ctx, delay_ms, kCapMs)) co_return;
    }
}

}  // namespace quorvel::feeds
