// The polymarket_book feed (see polymarket_book.hpp).
#include "feeds/polymarket_book.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <limits>

#include "core/clock.hpp"
#include "core/json_read.hpp"
#include "feeds/json_tape.hpp"
#include "feeds/stream.hpp"

namespace quorvel::feeds {

namespace json = boost::json;

namespace {

constexpr const char* kTarget = "_quorvel::feeds::polymarket_book";
constexpr const char* kUrl = "wss://ws-subscriptions-clob.polymarket.com/ws/market";
constexpr uint64_t kIdleMs = 30000, kCapMs = 30000;

// A number, or a string holding a decimal number.
std::optional<double> numeric(JsonRef v) {
    if (auto n = v.number()) return n;
    if (v.is_string()) return read_number_text(v.get_string());
    return std::nullopt;
}

bool other_asset(JsonRef o, const std::string& asset) {
    const JsonRef id = o.member("asset_id");
    return id.is_string() && id.get_string() != asset;
}

// Orders levels best first, stably. A side usually arrives sorted one way
// or the other; a strictly reversed run is simply turned around (no equal
// prices, so stability holds).
template <class Better>
void order_levels(std::vector<BookLevel>& l, Better better) {
    // Both prices go through the caller's `better`, so the same routine puts bids descending and
    // asks ascending; a side with zero or one level counts as sorted and returns at once.
    auto by_price = [&](const BookLevel& x, const BookLevel& y) { return better(x.first, y.first); };
    if (std::is_sorted(l.begin(), l.end(), by_price)) return;
    bool reversed = true;
    // A run is reversed only if every neighbour pair is strictly better-later, e.g. bids 0.40,
    // 0.50, 0.60 under "a > b" pass each test and are flipped to 0.60, 0.50, 0.40 without a sort;
    // one equal or out-of-order pair falls through to the stable sort.
    for (size_t i = 1; i < l.size() && reversed; ++i) reversed = better(l[i].first, l[i - 1].first);
    if (reversed) std::reverse(l.begin(), l.end());
    else std::stable_sort(l.begin(), l.end(), by_price);
}

// One side of a book into `out` (see parse_book_side).
void read_book_side(JsonRef v, std::string_view side, bool* non_finite, std::vector<BookLevel>& out) {
    // The vector is cleared and then refilled, so a reused vector keeps its capacity across
    // frames.
    out.clear();
    const JsonRef s = v.member(side);
    if (!s.is_array()) return;
    out.reserve(s.size());
    for (const JsonRef e : s.elements()) {
        std::optional<double> price, size;
        // A level may be an object {"price","size"} or a two-element array [price, size], and
        // either number may be sent as a decimal string; any other element yields no price and is
        // skipped.
        if (e.is_object()) {
            std::array<JsonRef, 2> f;
            e.members<2>({"price", "size"}, f);
            if (f[0]) price = numeric(f[0]);
            if (f[1]) size = numeric(f[1]);
        } else if (e.is_array()) {
            if (e.size() > 0) price = numeric(e.at(0));
            if (e.size() > 1) size = numeric(e.at(1));
        }
        // Only +inf raises the flag; NaN and -inf are dropped by the next test without it, since
        // they fail the positive check.
        if (price && *price == std::numeric_limits<double>::infinity() && non_finite) *non_finite = true;
        // `!(*price > 0.0)` also rejects NaN, so every stored price is finite and positive while a
        // missing or non-finite size is stored as 0.
        if (!price || !(*price > 0.0) || !std::isfinite(*price)) continue;
        out.emplace_back(*price, size && std::isfinite(*size) ? *size : 0.0);
    }
    if (side == "bids") order_levels(out, [](double a, double b) { return a > b; });
    else order_levels(out, [](double a, double b) { return a < b; });
}

// The direct price: "price", or "last_trade_price" when "price" is absent.
std::optional<double> direct_price(JsonRef doc) {
    std::array<JsonRef, 2> f;
    // When neither key is present no price is returned; when both are, "price" wins.
    if (!doc.members<2>({"price", "last_trade_price"}, f)) return std::nullopt;
    return numeric(f[0] ? f[0] : f[1]);
}

}  // namespace

std::vector<BookLevel> parse_book_side(const json::value& v, std::string_view side, bool* non_finite) {
    // The value is copied into a local tape so the same reader serves both the boost::json entry
    // point and the per-frame text path.
    JsonTape t;
    t.assign(v);
    std::vector<BookLevel> out;
    read_book_side(t.root(), side, non_finite, out);
    return out;
}

std::string polymarket_subscription(const std::string& asset) {
    json::object o;
    o["assets_ids"] = json::array{json::value(asset)};
    o["type"] = "market";
    return json::serialize(o);
}

void polymarket_handle_text(FeedContext& ctx, const std::string& asset, const std::string& source,
                            std::string_view text, double now) {
    // The level vectors are the thread's own and keep their capacity: a
    // stored book gives its vectors back in exchange (see store_book).
    thread_local JsonTape tape;
    // These are thread-local so each frame reuses their buffers; they are cleared below before
    // anything is read into them.
    thread_local std::vector<BookLevel> bids, asks;
    // A frame that does not parse as JSON is dropped without a warning or an error count.
    if (!tape.read(text)) return;
    const JsonRef doc = tape.root();
    double best_bid = 0.0, best_ask = 0.0;
    bids.clear();
    asks.clear();
    bool non_finite_level = false;
    JsonRef pc;
    // In an array frame the first element carrying any level wins; the flag is reset per element
    // so a skipped element's +inf does not condemn the one used, and elements without a string
    // asset_id are not filtered out.
    if (doc.is_array()) {
        for (const JsonRef e : doc.elements()) {
            if (e.is_object() && other_asset(e, asset)) continue;
            non_finite_level = false;
            read_book_side(e, "bids", &non_finite_level, bids);
            read_book_side(e, "asks", &non_finite_level, asks);
            if (!bids.empty() || !asks.empty()) break;
        }
    } else if (pc = doc.member("price_changes"); pc.is_array()) {
        for (const JsonRef e : pc.elements()) {
            const JsonRef id = e.member("asset_id");
            if (!id.is_string() || id.get_string() != asset) continue;
            std::array<JsonRef, 2> f;
            e.members<2>({"best_bid", "best_ask"}, f);
            auto finite_or_zero = [](JsonRef v) {
                auto n = v ? numeric(v) : std::nullopt;
                return n && std::isfinite(*n) ? *n : 0.0;
            };
            const double b = finite_or_zero(f[0]), a = finite_or_zero(f[1]);
            // The first change for this asset with either side positive is taken; a change with
            // both sides zero or unreadable is passed over.
            if (b > 0.0 || a > 0.0) {
                best_bid = b;
                best_ask = a;
                break;
            }
        }
    } else {
        read_book_side(doc, "bids", &non_finite_level, bids);
        read_book_side(doc, "asks", &non_finite_level, asks);
    }
    // After ordering, the front level is the best, e.g. bids 0.41 and 0.43 give best_bid 0.43.
    if (!bids.empty()) best_bid = bids.front().first;
    if (!asks.empty()) best_ask = asks.front().first;
    const std::optional<double> read_direct = direct_price(doc);
    // An update with a +inf level is skipped whole, leaving the snapshot, metrics and book as they
    // were.
    if (non_finite_level || !std::isfinite(best_bid) || !std::isfinite(best_ask)) {
        QV_WARN(kTarget, "polymarket feed: skipping update with NaN/Inf bid/ask", {"feed", ctx.name});
        return;
    }
    if (read_direct && !std::isfinite(*read_direct)) {
        QV_WARN(kTarget, "polymarket feed: skipping update with NaN/Inf direct price", {"feed", ctx.name});
        return;
    }
    // Only a positive direct price is published (0.0: none).
    const double direct = read_direct && *read_direct > 0.0 ? *read_direct : 0.0;
    double price;
    // Price choice, e.g. bid 0.42 and ask 0.46 give 0.44; bid 0.42 alone with direct 0.45 gives
    // 0.45; bid 0.42 alone gives 0.42; nothing positive publishes nothing.
    if (best_bid > 0.0 && best_ask > 0.0) price = (best_bid + best_ask) * 0.5;
    else if (direct > 0.0) price = direct;
    else if (best_bid > 0.0) price = best_bid;
    else if (best_ask > 0.0) price = best_ask;
    else return;
    // A missing side takes the direct price, so bid 0.42 with direct 0.45 yields ask 0.45, and
    // without a direct price that side stays 0.
    const double bid = best_bid > 0.0 ? best_bid : direct;
    const double ask = best_ask > 0.0 ? best_ask : direct;
    // Every field is rebuilt from this frame, so no value from an earlier update survives into the
    // new snapshot.
    ctx.snapshot_entry(ctx.name, [&](FeedSnapshot& s, bool) {
        // The whole snapshot replaced; the source text keeps its storage.
        std::string src = std::move(s.source);
        // Moving the old string out and assigning into it reuses its allocated buffer for the new
        // source text.
        src = source;
        s = FeedSnapshot{price, now, std::move(src), bid, ask, 0.0, 0.0, false};
    });
    ctx.count_update(now);
    // The book is swapped in only when levels were read, so price-only frames leave the stored
    // book unchanged.
    if (!bids.empty() || !asks.empty()) ctx.orderbook_swap_in(bids, asks, now, source);
}

net::Co<void> run_polymarket_book_feed(FeedContext ctx, std::string market_slug) {
    // An id that is empty, longer than 128 bytes or holds a character other than ASCII letters,
    // digits or "_-.:" ends the task before any connection is made.
    if (!valid_instrument(market_slug, "_-.:", 128)) {
        QV_WARN(kTarget, "polymarket feed: invalid asset id", {"feed", ctx.name},
                {"market", log::FieldValue::quoted(clip_text(market_slug, 128))});
        co_return;
    }
    const std::string asset = std::move(market_slug);
    const std::string source = "polymarket:" + asset;
    const std::string subscription = polymarket_subscription(asset);
    // Waits go 1 s, 2 s, 4 s, 8 s, 16 s and then stay at 30 s while connections keep failing;
    // backoff_wait doubles after each completed sleep.
    uint64_t delay_ms = 1000;
    for (;;) {
        auto conn = co_await stream_connect(ctx, kUrl);
        // No result means the stop signal won the race with the connect, so the task ends instead
        // of retrying.
        if (!conn) co_return;
        if (!conn->ok()) {
            QV_WARN(kTarget, "polymarket feed: connection failed", {"market", asset}, {"error", conn->error()});
            ctx.count_error(conn->error());
        } else {
            // A connection that opens starts the pause again from 1 s, so a
            // server that drops every subscription is retried about once a second.
            delay_ms = 1000;
            net::WsConnection ws = std::move(*conn).value();
            if (std::string err = co_await stream_send(ws, subscription); !err.empty()) {
                QV_WARN(kTarget, "polymarket feed: subscribe failed", {"market", asset}, {"error", err});
                ctx.count_error(std::move(err));
            } else {
                QV_DEBUG(kTarget, "polymarket feed: subscribed", {"market", asset});
                ctx.set_connected(true);
                // The handler captures the coroutine's locals by reference; they stay alive
                // because the read loop is awaited within this same scope, and each frame is
                // stamped with the wall clock when it arrives.
                std::function<void(std::string&)> on_text = [&](std::string& text) {
                    polymarket_handle_text(ctx, asset, source, text, now_secs());
                };
                ReadLoop how{kTarget, "polymarket feed '" + ctx.name + "': idle timeout, reconnecting",
                             "polymarket feed: connection error", {"market", asset}};
                // False means the stop signal fired; true (idle timeout, close, end or error)
                // falls through to a reconnect.
                if (!co_await stream_read_loop(ctx, ws, kIdleMs, std::move(how), on_text)) co_return;
            }
        }
        ctx.set_connected(false);
        QV_WARN(kTarget, "polymarket feed: reconnecting", {"market", asset}, {"delay_ms", delay_ms});
        if (!co_await backoff_wait(ctx, delay_ms, kCapMs)) co_return;
    }
}

}  // namespace quorvel::feeds
