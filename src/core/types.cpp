// Checks, texts and derived values of the trading records; see types.hpp.
//
// Validation texts are exact user-facing messages: each check builds its
// text only on the failure path. Representations use the two number formats
// of core/format.hpp (fixed decimals for prices and sizes, plain for numbers
// inside validation messages) and print enum fields by member name.
#include "core/types.hpp"

#include <cmath>
#include <cstring>

#include "core/format.hpp"
#include "core/siphash.hpp"

namespace quorvel {

// ---------------------------------------------------------------------------
// Journal texts

namespace {

// text_of and parse_from use a member's underlying value as its index into these tables. The order
// here therefore fixes which text each member is written as and read back from; reordering a table
// changes what stored texts parse to.
constexpr std::string_view side_texts[] = {"yes", "no", "long"};
constexpr std::string_view order_side_texts[] = {"buy", "sell"};
constexpr std::string_view order_type_texts[] = {"limit", "market"};
constexpr std::string_view tif_texts[] = {"gtc", "gtd", "fok", "fak", "day"};
constexpr std::string_view status_texts[] = {"new",    "submitted", "accepted", "partially_filled",
                                             "filled", "canceled",  "rejected"};

template <class E, std::size_t N>
std::string_view text_of(E v, const std::string_view (&texts)[N]) {
    // A value outside the table, such as one cast from a wider integer, gives an empty view
    // instead of reading past the array.
    const auto i = static_cast<std::size_t>(v);
    return i < N ? texts[i] : std::string_view{};
}

template <class E, std::size_t N>
bool parse_from(std::string_view text, const std::string_view (&texts)[N], E& out) {
    // The match is exact and case-sensitive, so "Buy" is not "buy". On no match `out` keeps its
    // old value and false is returned.
    for (std::size_t i = 0; i < N; ++i) {
        if (texts[i] == text) {
            out = static_cast<E>(i);
            return true;
        }
    }
    return false;
}

}  // namespace

// db_text and parse_db_text share one table per enum, so parsing a text written by db_text gives
// back the same member.
std::string_view db_text(Side v) { return text_of(v, side_texts); }
std::string_view db_text(OrderSide v) { return text_of(v, order_side_texts); }
std::string_view db_text(OrderType v) { return text_of(v, order_type_texts); }
std::string_view db_text(TimeInForce v) { return text_of(v, tif_texts); }
std::string_view db_text(OrderStatus v) { return text_of(v, status_texts); }

bool parse_db_text(std::string_view t, Side& out) { return parse_from(t, side_texts, out); }
bool parse_db_text(std::string_view t, OrderSide& out) { return parse_from(t, order_side_texts, out); }
bool parse_db_text(std::string_view t, OrderType& out) { return parse_from(t, order_type_texts, out); }
bool parse_db_text(std::string_view t, TimeInForce& out) { return parse_from(t, tif_texts, out); }
bool parse_db_text(std::string_view t, OrderStatus& out) { return parse_from(t, status_texts, out); }

// ---------------------------------------------------------------------------
// Fingerprint

namespace {
// This hashes the exact bit pattern, so 0.0 and -0.0 differ, and a NaN hashes by its payload bits.
uint64_t bits_of(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
}  // namespace

uint64_t order_dedup_hash(std::string_view market_id, Side side, OrderSide order_side, double size,
                          double price) {
    SipHasher13 h;
    h.write(market_id);
    // The marker byte closes the variable-length market_id before the fixed-width fields that
    // follow.
    h.write_u8(0xFF);
    h.write_u64(static_cast<uint64_t>(side));
    h.write_u64(static_cast<uint64_t>(order_side));
    // Values differing only in their last bit give different fingerprints: 0.1 + 0.2 and 0.3 do
    // not match.
    h.write_u64(bits_of(size));
    h.write_u64(bits_of(price));
    return h.finish();
}

// ---------------------------------------------------------------------------
// Helpers for messages and representations

namespace {

// "<head><plain number><tail>", e.g. "invalid price: NaN (must be finite and >= 0)".
EngineError invalid_number(std::string_view head, double x, std::string_view tail) {
    // The number goes between the two fixed texts in the plain format that the validation messages
    // use.
    std::string msg(head);
    append_plain(msg, x);
    msg += tail;
    return EngineError::validation(std::move(msg));
}

// A price passes when finite and not below zero (negative zero passes).
bool bad_price(double p) { return !std::isfinite(p) || p < 0.0; }
// A size passes when finite and above zero.
bool bad_size(double s) { return !std::isfinite(s) || !(s > 0.0); }


}  // namespace

// ---------------------------------------------------------------------------
// OrderRequest

Result<OrderRequest> OrderRequest::create(std::string market_id, Side side, OrderSide order_side, double size,
                                          double price, OrderType order_type, TimeInForce time_in_force,
                                          bool post_only, std::optional<std::string> token_id, bool neg_risk) {
    // The checks run in this order and return at the first failure. A request with an empty id and
    // a NaN price reports only the id.
    if (market_id.empty()) return EngineError::validation("market_id must not be empty");
    // A price of 0 passes but a size of 0 fails, because bad_price allows zero and bad_size does
    // not.
    if (bad_price(price)) return invalid_number("invalid price: ", price, " (must be finite and >= 0)");
    if (bad_size(size)) return invalid_number("invalid size: ", size, " (must be finite and > 0)");
    // No other field is checked: order type, time in force, post_only, token_id and neg_risk pass
    // as given.
    return OrderRequest{std::move(market_id), side,      order_side,          size,     price,
                        order_type,           time_in_force, post_only, std::move(token_id), neg_risk};
}

std::string OrderRequest::repr() const {
    std::string s = "OrderRequest(";
    s += member_name(side);
    s += ' ';
    s += member_name(order_side);
    s += ' ';
    s += market_id;
    s += " x ";
    // The size is printed with one decimal and the price with four, so size 10 at price 0.55 shows
    // as "x 10.0 @ 0.5500".
    append_fixed(s, size, 1);
    s += " @ ";
    append_fixed(s, price, 4);
    s += ')';
    return s;
}

// ---------------------------------------------------------------------------
// Order, Fill, Position

std::string Order::repr() const {
    std::string s = "Order(id='";
    s += id;
    s += "', ";
    s += member_name(side);
    s += ' ';
    s += member_name(order_side);
    s += ' ';
    append_fixed(s, size, 1);
    s += " @ ";
    append_fixed(s, price, 4);
    s += ", type=";
    s += member_name(order_type);
    s += ", tif=";
    s += member_name(time_in_force);
    s += ", status=";
    s += member_name(status);
    s += ')';
    return s;
}

Result<Fill> Fill::create(std::string fill_id, std::string order_id, std::string market_id, Side side,
                          OrderSide order_side, double price, double size, double fee, double timestamp,
                          std::optional<std::string> token_id, std::string exchange, bool is_maker,
                          double multiplier) {
    // Price and size follow the same rules as OrderRequest, but the messages name a fill.
    if (bad_price(price)) return invalid_number("invalid fill price: ", price, " (must be finite and >= 0)");
    if (bad_size(size)) return invalid_number("invalid fill size: ", size, " (must be finite and > 0)");
    // The fee only has to be finite, so zero and negative fees pass.
    if (!std::isfinite(fee)) return invalid_number("invalid fill fee: ", fee, " (must be finite)");
    // The multiplier uses the size rule and must be above zero; 0 or -1 fails here.
    if (bad_size(multiplier))
        return invalid_number("invalid fill multiplier: ", multiplier, " (must be finite and > 0)");
    // The ids, exchange and timestamp are not checked, and an empty market_id passes here, unlike
    // in OrderRequest::create.
    return Fill{std::move(fill_id), std::move(order_id), std::move(market_id), side,
                order_side,         price,               size,                 fee,
                timestamp,          std::move(token_id), std::move(exchange),  is_maker,
                multiplier};
}

std::string Fill::repr() const {
    std::string s = "Fill(";
    s += member_name(side);
    s += ' ';
    s += member_name(order_side);
    s += ' ';
    s += market_id;
    s += ' ';
    append_fixed(s, size, 1);
    s += " @ ";
    append_fixed(s, price, 4);
    s += ')';
    return s;
}

std::string Position::repr() const {
    std::string s = "Position(";
    s += market_id;
    s += ' ';
    s += member_name(side);
    s += ' ';
    append_fixed(s, size, 1);
    s += " @ ";
    append_fixed(s, avg_entry_price, 4);
    s += ", pnl=";
    // pnl is realized plus unrealized with two decimals: realized 1.5 and unrealized -0.25 show as
    // pnl=1.25.
    append_fixed(s, realized_pnl + unrealized_pnl, 2);
    s += ')';
    return s;
}

// ---------------------------------------------------------------------------
// Quote, RiskConfig, EngineStatus, ContingentOrder

Result<Quote> Quote::create(double bid, double ask, double size) {
    // Finiteness is checked first, so a NaN bid reports the finite message rather than the
    // ordering one.
    if (!std::isfinite(bid) || !std::isfinite(ask) || !std::isfinite(size))
        return EngineError::validation("Quote values must be finite");
    if (bid < 0.0 || ask < 0.0) return EngineError::validation("Quote bid and ask must be non-negative");
    // This also rejects -0.0, because -0.0 <= 0.0 holds.
    if (size <= 0.0) return EngineError::validation("Quote size must be positive");
    // A bid equal to the ask passes. Only a strictly higher bid fails, with both values quoted in
    // the message.
    if (bid > ask) {
        std::string msg = "Quote bid (";
        append_plain(msg, bid);
        msg += ") must not exceed ask (";
        append_plain(msg, ask);
        msg += ')';
        return EngineError::validation(std::move(msg));
    }
    return Quote{bid, ask, size};
}

std::string Quote::repr() const {
    std::string s = "Quote(bid=";
    append_fixed(s, bid, 4);
    s += ", ask=";
    append_fixed(s, ask, 4);
    s += ", size=";
    append_fixed(s, size, 1);
    s += ')';
    return s;
}

Result<RiskConfig> RiskConfig::create(double max_position_per_market, double max_portfolio_notional,
                                      double max_daily_drawdown_pct, double max_order_size,
                                      uint32_t rate_limit_sustained, uint32_t rate_limit_burst,
                                      uint64_t dedup_window_ms, std::optional<double> max_position_per_event,
                                      double price_min, double price_max) {
    // Zero and negative zero are not above zero; NaN fails `> 0` as well.
    auto positive_finite = [](double x) { return std::isfinite(x) && x > 0.0; };
    // Each limit is checked in parameter order, and only the first failure is reported.
    if (!positive_finite(max_position_per_market))
        return EngineError::validation("max_position_per_market must be positive and finite");
    if (!positive_finite(max_portfolio_notional))
        return EngineError::validation("max_portfolio_notional must be positive and finite");
    if (!positive_finite(max_daily_drawdown_pct))
        return EngineError::validation("max_daily_drawdown_pct must be positive and finite");
    if (!positive_finite(max_order_size))
        return EngineError::validation("max_order_size must be positive and finite");
    // The rate limits are unsigned, so zero is their only bad value. dedup_window_ms is not
    // checked, and zero passes.
    if (rate_limit_sustained == 0) return EngineError::validation("rate_limit_sustained must be positive");
    if (rate_limit_burst == 0) return EngineError::validation("rate_limit_burst must be positive");
    // An absent per-event limit passes; a present one must be positive and finite like the other
    // limits.
    if (max_position_per_event && !positive_finite(*max_position_per_event))
        return EngineError::validation("max_position_per_event must be positive and finite");
    if (!positive_finite(price_min)) return EngineError::validation("price_min must be positive and finite");
    if (!positive_finite(price_max)) return EngineError::validation("price_max must be positive and finite");
    // Equal bounds fail too, so price_min 0.5 with price_max 0.5 is rejected. Both bounds already
    // passed the positive check, so neither is zero here.
    if (price_min >= price_max) {
        std::string msg = "price_min (";
        append_plain(msg, price_min);
        msg += ") must be less than price_max (";
        append_plain(msg, price_max);
        msg += ')';
        return EngineError::validation(std::move(msg));
    }
    return RiskConfig{max_position_per_market, max_portfolio_notional, max_daily_drawdown_pct,
                      max_order_size,          rate_limit_sustained,   rate_limit_burst,
                      dedup_window_ms,         max_position_per_event, price_min,
                      price_max};
}

std::string EngineStatus::repr() const {
    std::string s = "EngineStatus(running=";
    s += fmt_bool(running);
    s += ", orders=";
    // The counts are printed with std::to_string, and pnl sums realized and unrealized with two
    // decimals.
    s += std::to_string(open_orders);
    s += ", positions=";
    s += std::to_string(active_positions);
    s += ", pnl=";
    append_fixed(s, total_realized_pnl + total_unrealized_pnl, 2);
    s += ')';
    return s;
}

std::string ContingentOrder::repr() const {
    std::string s = "ContingentOrder(id='";
    s += id;
    s += "', ";
    // trigger_type and order_side are printed by member name, and the price shown after "@
    // trigger=" is the trigger price.
    s += member_name(trigger_type);
    s += ' ';
    s += market_id;
    s += ' ';
    s += member_name(order_side);
    s += ' ';
    append_fixed(s, size, 1);
    s += " @ trigger=";
    append_fixed(s, trigger_price, 4);
    s += ')';
    return s;
}

// ---------------------------------------------------------------------------
// Feeds

FeedSnapshot FeedSnapshot::create(double price, double timestamp, std::string source, double bid, double ask,
                                  double volume_24h, double last_trade_size, bool last_trade_is_buy) {
    // Unlike the other create functions this returns the snapshot directly, with no checks. Any
    // value, NaN and negative included, is stored as given.
    return FeedSnapshot{price, timestamp, std::move(source), bid, ask, volume_24h, last_trade_size,
                        last_trade_is_buy};
}

std::string FeedSnapshot::repr() const {
    std::string s = "FeedSnapshot(price=";
    append_fixed(s, price, 4);
    s += ", source='";
    s += source;
    s += "', bid=";
    append_fixed(s, bid, 4);
    s += ", ask=";
    append_fixed(s, ask, 4);
    s += ", vol=";
    // The 24-hour volume is printed with no decimals. last_trade_size and last_trade_is_buy are
    // left out of the text.
    append_fixed(s, volume_24h, 0);
    s += ')';
    return s;
}

std::string FeedMetrics::repr() const {
    std::string s = "FeedMetrics(updates=";
    // All three counters are printed with std::to_string in full, with no rounding.
    s += std::to_string(update_count);
    s += ", errors=";
    s += std::to_string(error_count);
    s += ", connected=";
    s += fmt_bool(is_connected);
    s += ", reconnects=";
    s += std::to_string(reconnect_count);
    s += ')';
    return s;
}

}  // namespace quorvel
