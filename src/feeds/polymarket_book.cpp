// The polymarket_book feed (see polymarket_book.hpp).
#include "feeds/polymarket_book.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <limits>

#include "core/clock.hpp"
#include "feeds/stream.hpp"

namespace quorvel::feeds {

namespace json = boost::json;

namespace {

constexpr const char* kTarget = "_quorvel::feeds::polymarket_book";
constexpr const char* kUrl = "wss://ws-subscriptions-clob.polymarket.com/ws/market";
constexpr uint64_t kIdleMs = 30000, kCapMs = 30000;

// A number, or a string holding a decimal number.
std::optional<double> numeric(const json::value& v) {
    if (auto n = json_number(v)) return n;
    if (v.is_string()) return decimal(v.get_string());
    return std::nullopt;
}

std::optional<double> member_number(const json::object& o, std::string_view k) {
    const json::value* v = o.if_contains(k);
    return v ? numeric(*v) : std::nullopt;
}

bool other_asset(const json::object& o, const std::string& asset) {
    const json::value* id = o.if_contains("asset_id");
    return id && id->is_string() && id->get_string() != asset;
}

}  // namespace

std::vector<BookLevel> parse_book_side(const json::value& v, std::string_view side, bool* non_finite) {
    std::vector<BookLevel> out;
    const json::object* o = v.if_object();
    const json::value* s = o ? o->if_contains(side) : nullptr;
    if (!s || !s->is_array()) return out;
    for (const json::value& e : s->get_array()) {
        std::optional<double> price, size;
        if (const json::object* lo = e.if_object()) {
            price = member_number(*lo, "price");
            size = member_number(*lo, "size");
        } else if (const json::array* la = e.if_array()) {
            if (!la->empty()) price = numeric((*la)[0]);
            if (la->size() > 1) size = numeric((*la)[1]);
        }
        if (price && *price == std::numeric_limits<double>::infinity() && non_finite) *non_finite = true;
        if (!price || !(*price > 0.0) || !std::isfinite(*price)) continue;
        out.emplace_back(*price, size && std::isfinite(*size) ? *size : 0.0);
    }
    if (side == "bids")
        std::stable_sort(out.begin(), out.end(), [](const BookLevel& a, const BookLevel& b) { return a.first > b.first; });
    else
        std::stable_sort(out.begin(), out.end(), [](const BookLevel& a, const BookLevel& b) { return a.first < b.first; });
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
    json::error_code ec;
    json::value doc = json::parse(text, ec);
    if (ec) return;
    double best_bid = 0.0, best_ask = 0.0;
    std::vector<BookLevel> bids, asks;
    bool non_finite_level = false;
    const json::object* top = doc.if_object();
    if (const json::array* batch = doc.if_array()) {
        for (const json::value& e : *batch) {
            const json::object* eo = e.if_object();
            if (eo && other_asset(*eo, asset)) continue;
            non_finite_level = false;
            bids = parse_book_side(e, "bids", &non_finite_level);
            asks = parse_book_side(e, "asks", &non_finite_level);
            if (!bids.empty() || !asks.empty()) break;
        }
    } else if (const json::value* pc = top ? top->if_contains("price_changes") : nullptr; pc && pc->is_array()) {
        for (const json::value& e : pc->get_array()) {
            const json::object* eo = e.if_object();
            const json::value* id = eo ? eo->if_contains("asset_id") : nullptr;
            if (!id || !id->is_string() || id->get_string() != asset) continue;
            auto finite_or_zero = [&](std::string_view k) {
                auto v = member_number(*eo, k);
                return v && std::isfinite(*v) ? *v : 0.0;
            };
            const double b = finite_or_zero("best_bid"), a = finite_or_zero("best_ask");
            if (b > 0.0 || a > 0.0) {
                best_bid = b;
                best_ask = a;
                break;
            }
        }
    } else {
        bids = parse_book_side(doc, "bids", &non_finite_level);
        asks = parse_book_side(doc, "asks", &non_finite_level);
    }
    if (!bids.empty()) best_bid = bids.front().first;
    if (!asks.empty()) best_ask = asks.front().first;
    // The direct price: "price", or "last_trade_price" when "price" is absent.
    std::optional<double> direct;
    if (top) {
        const json::value* p = top->if_contains("price");
        if (!p) p = top->if_contains("last_trade_price");
        if (p) direct = numeric(*p);
    }
    if (non_finite_level || !std::isfinite(best_bid) || !std::isfinite(best_ask)) {
        QV_WARN(kTarget, "polymarket feed: skipping update with NaN/Inf bid/ask", {"feed", ctx.name});
        return;
    }
    if (direct && !std::isfinite(*direct)) {
        QV_WARN(kTarget, "polymarket feed: skipping update with NaN/Inf direct price", {"feed", ctx.name});
        return;
    }
    // Only a positive direct price is published.
    if (direct && !(*direct > 0.0)) direct.reset();
    double price;
    if (best_bid > 0.0 && best_ask > 0.0) price = (best_bid + best_ask) * 0.5;
    else if (direct) price = *direct;
    else if (best_bid > 0.0) price = best_bid;
    else if (best_ask > 0.0) price = best_ask;
    else return;
    const double bid = best_bid > 0.0 ? best_bid : direct.value_or(0.0);
    const double ask = best_ask > 0.0 ? best_ask : direct.value_or(0.0);
    ctx.snapshot_insert(ctx.name, FeedSnapshot{price, now, source, bid, ask, 0.0, 0.0, false});
    ctx.count_update(now);
    if (!bids.empty() || !asks.empty())
        ctx.orderbook_insert(OrderbookSnapshot{std::move(bids), std::move(asks), now, source});
}

net::Co<void> run_polymarket_book_feed(FeedContext ctx, std::string market_slug) {
    if (!valid_instrument(market_slug, "_-.:", 128)) {
        QV_WARN(kTarget, "polymarket feed: invalid asset id", {"feed", ctx.name},
                {"market", log::FieldValue::quoted(clip_text(market_slug, 128))});
        co_return;
    }
    const std::string asset = std::move(market_slug);
    const std::string source = "polymarket:" + asset;
    const std::string subscription = polymarket_subscription(asset);
    uint64_t delay_ms = 1000;
    for (;;) {
        auto conn = co_await stream_connect(ctx, kUrl);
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
                std::function<void(std::string&)> on_text = [&](std::string& text) {
                    polymarket_handle_text(ctx, asset, source, text, now_secs());
                };
                ReadLoop how{kTarget, "polymarket feed '" + ctx.name + "': idle timeout, reconnecting",
                             "polymarket feed: connection error", {"market", asset}};
                if (!co_await stream_read_loop(ctx, ws, kIdleMs, std::move(how), on_text)) co_return;
            }
        }
        ctx.set_connected(false);
        QV_WARN(kTarget, "polymarket feed: reconnecting", {"market", asset}, {"delay_ms", delay_ms});
        if (!co_await backoff_wait(ctx, delay_ms, kCapMs)) co_return;
    }
}

}  // namespace quorvel::feeds
