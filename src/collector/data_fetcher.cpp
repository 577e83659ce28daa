// The public market-data bodies of Polymarket and Kalshi (see
// data_fetcher.hpp) and the records they return.
#include "collector/data_fetcher.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "collector/fetch_common.hpp"
#include "core/clock.hpp"
#include "core/format.hpp"
#include "exchanges/venue_time.hpp"
#include "feeds/poll_parsers.hpp"
#include "net/url.hpp"

namespace quorvel::collector {

namespace {

// The test takes an unsigned char and compares plain ASCII ranges, so a byte of 128 or more is
// refused whatever the locale.
bool id_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// Stable sorts by price, NaN prices last: a strict weak order.
void sort_levels(std::vector<BookLevel>& levels, bool descending) {
    // A NaN is never less than anything, and every number sorts before a NaN, so NaNs go last. Two
    // NaNs count as equal, which keeps the order strict. The sort is stable, so equal prices keep
    // the venue's order. Example, ascending: [0.5, NaN, 0.3] becomes [0.3, 0.5, NaN].
    std::stable_sort(levels.begin(), levels.end(), [descending](const BookLevel& a, const BookLevel& b) {
        if (std::isnan(a.first)) return false;
        if (std::isnan(b.first)) return true;
        return descending ? a.first > b.first : a.first < b.first;
    });
}

// Polymarket levels: objects with "price" and "size" by the number rule.
std::vector<BookLevel> read_price_size_levels(const json::value& answer, std::string_view key) {
    // A missing or non-array side gives an empty list, and an entry lacking a readable price or
    // size is dropped without an error.
    std::vector<BookLevel> out;
    const json::value* side = key_of(answer, key);
    if (!side || !side->is_array()) return out;
    for (const json::value& e : side->get_array()) {
        auto p = number_or_text(key_of(e, "price"));
        auto s = number_or_text(key_of(e, "size"));
        if (p && s) out.emplace_back(*p, *s);
    }
    return out;
}

// A trade's "match_time", whichever shape the answer has: a JSON number, or
// a text of seconds or of an ISO-8601 date-time (the instant it names); 0
// when it is none of these.
double match_time_of(const json::value* mt) {
    // A string goes to parse_venue_time, which reads both the seconds form and the date-time form.
    // Anything else goes through number_or_text, and null or an absent key gives 0.
    if (mt && mt->is_string()) return venue::parse_venue_time(mt->get_string());
    return number_or_text(mt).value_or(0.0);
}

// A missing price or size becomes 0 and a missing or non-string side becomes "buy". market_id is
// the token that was asked for, not a field of the answer. An id that is neither text nor an
// integer leaves trade_id at its default.
HistoricalTrade read_trade(const json::value& e, const std::string& token_id) {
    HistoricalTrade t;
    t.timestamp = match_time_of(key_of(e, "match_time"));
    t.price = number_or_text(key_of(e, "price")).value_or(0.0);
    t.size = number_or_text(key_of(e, "size")).value_or(0.0);
    const json::value* side = key_of(e, "side");
    t.side = side && side->is_string() ? std::string(side->get_string()) : std::string("buy");
    t.market_id = token_id;
    if (const json::value* id = key_of(e, "id")) {
        if (id->is_string()) t.trade_id = std::string(id->get_string());
        else if (id->is_int64()) t.trade_id = std::to_string(id->get_int64());
        else if (id->is_uint64()) t.trade_id = std::to_string(id->get_uint64());
    }
    return t;
}

// Only id characters and '=' survive, so a cursor from the answer cannot bring '&', '#' or spaces
// into the next request's query string.
std::string filter_cursor(std::string_view c) {
    std::string out;
    for (unsigned char ch : c)
        if (id_char(ch) || ch == '=') out += static_cast<char>(ch);
    return out;
}

}  // namespace

// Bids go highest first and asks lowest first, so index 0 of each side is its best price.
void sort_book(OrderbookSnapshot& book) {
    sort_levels(book.bid_levels, true);
    sort_levels(book.ask_levels, false);
}

// The timestamp gets 0 decimals, price 4 and size 1, for example HistoricalTrade(ts=1700000000,
// price=0.5500, size=10.0, side='buy').
std::string HistoricalTrade::repr() const {
    std::string out = "HistoricalTrade(ts=";
    append_fixed(out, timestamp, 0);
    out += ", price=";
    append_fixed(out, price, 4);
    out += ", size=";
    append_fixed(out, size, 1);
    out += ", side='" + side + "')";
    return out;
}

// The timestamp and volume get 0 decimals and the four prices get 4 each.
std::string OHLCBar::repr() const {
    std::string out = "OHLCBar(ts=";
    append_fixed(out, timestamp, 0);
    const std::pair<const char*, double> parts[] = {{", o=", open}, {", h=", high}, {", l=", low}, {", c=", close}};
    for (const auto& [label, v] : parts) {
        out += label;
        append_fixed(out, v, 4);
    }
    out += ", v=";
    append_fixed(out, volume, 0);
    out += ')';
    return out;
}

// The checks run in order: empty, then "." or ".." or a character outside id_char, then the
// path-id length rule. The first to fail gives the message, and nullopt means the id may go into a
// URL.
std::optional<std::string> validate_id(std::string_view value, std::string_view name) {
    if (value.empty()) return std::string(name) + " must not be empty";
    bool ok = value != "." && value != "..";
    for (unsigned char c : value) ok = ok && id_char(c);
    if (!ok) return std::string(name) + " contains invalid characters (only alphanumeric, -, _, . allowed)";
    // The rule every id put into a URL path meets (its length cap).
    if (const char* why = net::path_id_refusal(value)) return std::string(name) + " " + why;
    return std::nullopt;
}

// The id is built from the same fixed formats as repr. For example, ts 1700000000, price 0.55 and
// size 10 give "1700000000_0.5500_10.0", so two trades with equal time, price and size get the
// same id.
std::string make_trade_id(const HistoricalTrade& t) {
    std::string out;
    append_fixed(out, t.timestamp, 0);
    out += '_';
    append_fixed(out, t.price, 4);
    out += '_';
    append_fixed(out, t.size, 1);
    return out;
}

// !(x > 0.0) also catches NaN and gives 0. 2^64 and above saturate, which keeps the cast in range.
// Other values truncate, so 12.9 becomes 12.
uint64_t saturating_secs(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(x);
}

// ---- Kalshi -----------------------------------------------------------------------------------------------

net::Co<Fetch<OrderbookSnapshot>> fetch_kalshi_book_async(std::string ticker) {
    // The ticker is checked before it goes into the URL path, and a refusal returns an error
    // without any request.
    if (auto bad = validate_id(ticker, "ticker")) co_return FetchError(std::move(*bad));
    std::string url = std::string(kKalshiUrl) + "/trade-api/v2/markets/" + ticker + "/orderbook";
    net::HttpClient client = build_http_client();
    auto r = co_await get_json(client, std::move(url), "orderbook");
    if (!r.ok()) co_return std::move(r).error();
    const json::value* ob = key_of(r.value(), "orderbook");
    if (!ob) co_return FetchError("missing 'orderbook' in response");
    // The same reading of a book as the order-book feed's.
    feeds::KalshiYesBook levels = feeds::kalshi_yes_book(*ob);
    OrderbookSnapshot snap;
    snap.bid_levels = std::move(levels.bids);
    snap.ask_levels = std::move(levels.asks);
    snap.source = "kalshi";
    // The snapshot's time is the local clock when the answer arrives, not a venue time.
    snap.timestamp = now_secs();
    co_return snap;
}

net::Co<Fetch<std::string>> fetch_kalshi_market_async(std::string ticker) {
    if (auto bad = validate_id(ticker, "ticker")) co_return FetchError(std::move(*bad));
    std::string url = std::string(kKalshiUrl) + "/trade-api/v2/markets/" + ticker;
    net::HttpClient client = build_http_client();
    auto r = co_await get_json(client, std::move(url), "kalshi market");
    if (!r.ok()) co_return std::move(r).error();
    const json::value* m = key_of(r.value(), "market");
    // Without a "market" key the whole answer is returned as JSON text.
    co_return to_json_text(m ? *m : r.value());
}

// ---- Polymarket -------------------------------------------------------------------------------------------

net::Co<Fetch<OrderbookSnapshot>> fetch_polymarket_book_async(std::string token_id) {
    if (auto bad = validate_id(token_id, "token_id")) co_return FetchError(std::move(*bad));
    std::string url = std::string(kPolymarketClobUrl) + "/book?token_id=" + token_id;
    net::HttpClient client = build_http_client();
    auto r = co_await get_json(client, std::move(url), "polymarket book");
    if (!r.ok()) co_return std::move(r).error();
    OrderbookSnapshot snap;
    snap.bid_levels = read_price_size_levels(r.value(), "bids");
    snap.ask_levels = read_price_size_levels(r.value(), "asks");
    // The venue lists each side worst first; a snapshot holds them best first.
    sort_book(snap);
    snap.timestamp = now_secs();
    snap.source = "polymarket";
    co_return snap;
}

net::Co<Fetch<std::vector<OHLCBar>>> fetch_polymarket_prices_async(std::string token_id, double start_ts,
                                                                   double end_ts, uint64_t fidelity) {
    if (auto bad = validate_id(token_id, "token_id")) co_return FetchError(std::move(*bad));
    // Both bounds pass through saturating_secs, so a negative or NaN bound is sent as 0. fidelity
    // is sent unchanged.
    std::string url = std::string(kPolymarketClobUrl) + "/prices-history?market=" + token_id +
                      "&startTs=" + std::to_string(saturating_secs(start_ts)) +
                      "&endTs=" + std::to_string(saturating_secs(end_ts)) + "&fidelity=" + std::to_string(fidelity);
    net::HttpClient client = build_http_client();
    auto r = co_await get_json(client, std::move(url), "prices-history");
    if (!r.ok()) co_return std::move(r).error();
    const json::value* h = key_of(r.value(), "history");
    if (!h || !h->is_array()) co_return FetchError("missing 'history' array in response");
    std::vector<OHLCBar> bars;
    bars.reserve(h->get_array().size());
    for (const json::value& e : h->get_array()) {
        OHLCBar b;
        const json::value* t = key_of(e, "t");
        // Without a numeric "t" the bar keeps its default timestamp. A missing "p" makes all four
        // prices 0, and volume is never set here.
        if (t && t->is_number()) b.timestamp = t->to_number<double>();
        const double p = number_or_text(key_of(e, "p")).value_or(0.0);
        b.open = b.high = b.low = b.close = p;
        bars.push_back(b);
    }
    co_return bars;
}

net::Co<Fetch<std::vector<HistoricalTrade>>> fetch_polymarket_trades_async(std::string token_id, uint32_t limit) {
    constexpr uint32_t kPage = 500;
    if (auto bad = validate_id(token_id, "token_id")) co_return FetchError(std::move(*bad));
    // page is min(limit, 500) and budget is ceil(limit / 500) requests. For example, limit 1200
    // gives page 500 and budget 3, so up to 1500 trades come in and are then cut to 1200. limit 0
    // makes no request and returns empty.
    const uint32_t page = std::min(limit, kPage);
    const std::string first = std::string(kPolymarketClobUrl) + "/trades?asset_id=" + token_id +
                              "&limit=" + std::to_string(page);
    net::HttpClient client = build_http_client();
    const uint64_t budget = (uint64_t{limit} + kPage - 1) / kPage;
    std::vector<HistoricalTrade> out;
    std::optional<std::string> cursor;
    for (uint64_t n = 0; n < budget; ++n) {
        std::string url = cursor ? first + "&cursor=" + filter_cursor(*cursor) : first;
        auto r = co_await get_json(client, std::move(url), "");
        if (!r.ok()) co_return std::move(r).error();
        const json::value& ans = r.value();
        // A bare array answer has no cursor, so it is taken whole and paging stops.
        if (ans.is_array()) {
            for (const json::value& e : ans.get_array()) out.push_back(read_trade(e, token_id));
            break;
        }
        const json::value* data = key_of(ans, "data");
        if (!data || !data->is_array()) break;
        for (const json::value& e : data->get_array()) out.push_back(read_trade(e, token_id));
        const json::value* next = key_of(ans, "next_cursor");
        if (next && next->is_string()) cursor = std::string(next->get_string());
        else cursor.reset();
        // Paging stops when there is no cursor, the page holds fewer than 500 trades (always so
        // when limit is under 500), or enough trades are in.
        if (!cursor || data->get_array().size() < kPage || out.size() >= limit) break;
    }
    if (out.size() > limit) out.resize(limit);
    co_return out;
}

net::Co<Fetch<std::string>> fetch_polymarket_metadata_async(std::string condition_id) {
    if (auto bad = validate_id(condition_id, "condition_id")) co_return FetchError(std::move(*bad));
    std::string url = std::string(kPolymarketGammaUrl) + "/markets?condition_id=" + condition_id;
    net::HttpClient client = build_http_client();
    auto r = co_await get_json(client, std::move(url), "gamma market");
    if (!r.ok()) co_return std::move(r).error();
    const json::value& ans = r.value();
    // The first element of a non-empty array is returned; an empty array or any other answer is
    // returned whole as text.
    if (ans.is_array() && !ans.get_array().empty()) co_return to_json_text(ans.get_array()[0]);
    co_return to_json_text(ans);
}

}  // namespace quorvel::collector
