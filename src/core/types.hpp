// The trading data model: the nine trading enums and the records that cross
// between Python, the engine, the venues and the journal (order requests,
// orders, fills, positions, quotes, risk configuration, engine status,
// contingent orders, feed snapshots and feed metrics).
//
// Records are plain aggregates, every field with a default initialiser, so
// that the engine and the venue adapters can build and update them directly
// with designated initialisers and no checks. The checks that apply when a
// caller builds one from Python live in each record's static `create`,
// which returns the record or an
// `EngineError::Validation` whose detail is the exact message of the
// constructor's ValueError (the Python layer raises ValueError with the
// detail alone, without the "validation error: " prefix of the error's full
// text). Every enum is an `enum class X : uint8_t` plus one `EnumInfo` table
// from which the Python enum protocol is generated; records print enum
// fields by member name alone.
//
// Order books live in core/orderbook.hpp, markets, events and outcomes in
// core/market.hpp.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/enum_info.hpp"
#include "core/error.hpp"

namespace quorvel {

// ---------------------------------------------------------------------------
// Enums

enum class Side : uint8_t { Yes = 0, No = 1, Long = 2 };
enum class OrderSide : uint8_t { Buy = 0, Sell = 1 };
enum class OrderType : uint8_t { Limit = 0, Market = 1 };
enum class TimeInForce : uint8_t { GTC = 0, GTD = 1, FOK = 2, FAK = 3, Day = 4 };
enum class OrderStatus : uint8_t {
    New = 0,
    Submitted = 1,
    Accepted = 2,
    PartiallyFilled = 3,
    Filled = 4,
    Canceled = 5,
    Rejected = 6,
};
enum class AlertLevel : uint8_t { Info = 0, Warning = 1, Critical = 2 };
enum class AssetClass : uint8_t { PredictionMarket = 0, Equity = 1, Option = 2, Crypto = 3, Future = 4 };
enum class OptionType : uint8_t { Call = 0, Put = 1 };
enum class TriggerType : uint8_t { StopLoss = 0, TakeProfit = 1 };

namespace enum_tables {

inline constexpr EnumMember side_members[] = {{"Yes", 0}, {"No", 1}, {"Long", 2}};
inline constexpr EnumInfo side_info{
    "Side", "Side of an instrument (prediction market outcome or asset direction).", side_members,
    EnumStr::Upper};

inline constexpr EnumMember order_side_members[] = {{"Buy", 0}, {"Sell", 1}};
inline constexpr EnumInfo order_side_info{"OrderSide", "Buy or Sell direction.", order_side_members};

inline constexpr EnumMember order_type_members[] = {{"Limit", 0}, {"Market", 1}};
inline constexpr EnumInfo order_type_info{"OrderType", "Order type.", order_type_members};

inline constexpr EnumMember time_in_force_members[] = {
    {"GTC", 0}, {"GTD", 1}, {"FOK", 2}, {"FAK", 3}, {"Day", 4}};
inline constexpr EnumInfo time_in_force_info{"TimeInForce", "Time in force.", time_in_force_members};

inline constexpr EnumMember order_status_members[] = {
    {"New", 0},    {"Submitted", 1}, {"Accepted", 2}, {"PartiallyFilled", 3},
    {"Filled", 4}, {"Canceled", 5},  {"Rejected", 6}};
inline constexpr EnumInfo order_status_info{"OrderStatus", "Order status.", order_status_members};

inline constexpr EnumMember alert_level_members[] = {{"Info", 0}, {"Warning", 1}, {"Critical", 2}};
inline constexpr EnumInfo alert_level_info{"AlertLevel", "Alert level for risk events.", alert_level_members};

inline constexpr EnumMember asset_class_members[] = {
    {"PredictionMarket", 0}, {"Equity", 1}, {"Option", 2}, {"Crypto", 3}, {"Future", 4}};
inline constexpr EnumInfo asset_class_info{"AssetClass", "Asset class of the instrument.", asset_class_members,
                                           EnumStr::Snake};

inline constexpr EnumMember option_type_members[] = {{"Call", 0}, {"Put", 1}};
inline constexpr EnumInfo option_type_info{"OptionType", "Option type (call or put).", option_type_members,
                                           EnumStr::Snake};

inline constexpr EnumMember trigger_type_members[] = {{"StopLoss", 0}, {"TakeProfit", 1}};
inline constexpr EnumInfo trigger_type_info{"TriggerType", "Type of contingent order trigger.",
                                            trigger_type_members};

}  // namespace enum_tables

template <> struct EnumTraits<Side> { static constexpr const EnumInfo& info = enum_tables::side_info; };
template <> struct EnumTraits<OrderSide> { static constexpr const EnumInfo& info = enum_tables::order_side_info; };
template <> struct EnumTraits<OrderType> { static constexpr const EnumInfo& info = enum_tables::order_type_info; };
template <> struct EnumTraits<TimeInForce> {
    static constexpr const EnumInfo& info = enum_tables::time_in_force_info;
};
template <> struct EnumTraits<OrderStatus> {
    static constexpr const EnumInfo& info = enum_tables::order_status_info;
};
template <> struct EnumTraits<AlertLevel> { static constexpr const EnumInfo& info = enum_tables::alert_level_info; };
template <> struct EnumTraits<AssetClass> { static constexpr const EnumInfo& info = enum_tables::asset_class_info; };
template <> struct EnumTraits<OptionType> { static constexpr const EnumInfo& info = enum_tables::option_type_info; };
template <> struct EnumTraits<TriggerType> {
    static constexpr const EnumInfo& info = enum_tables::trigger_type_info;
};

// An order is open while New, Submitted, Accepted or PartiallyFilled.
constexpr bool is_open(OrderStatus s) { return static_cast<uint8_t>(s) < 4; }

// Whether an order of `size` with `remaining` left to fill has nothing left:
// a remaining size within 1e-9 of the size counts as nothing (relative, so
// an order of any size is filled only by fills that make up all but a
// billionth of it). Sizes summed from many fractional fills are not
// exact (a hundred fills of 0.1 sum to 9.99999999999998), so an absolute
// tolerance near the float spacing would keep such an order open for ever
// while the venue has it filled. Every place that decides whether an order
// is filled (the engine, the simulated venues, the venue-side order
// tracker, recovery from the journal) asks this.
inline bool nothing_remaining(double remaining, double size) {
    return remaining <= 1e-9 * size;
}

// The size an amendment to `new_size` gives an order with `filled` filled: the
// filled size itself when the two differ by no more than the tolerance of
// nothing_remaining (three fills of 0.1 sum to 0.30000000000000004, and an
// amendment to 0.3 means "what is filled"), `new_size` otherwise. A result
// below `filled` is a real shrink below the fills, which callers refuse.
inline double amended_size(double new_size, double filled) {
    const double gap = new_size < filled ? filled - new_size : new_size - filled;
    return nothing_remaining(gap, new_size) ? filled : new_size;
}

// The journal's lower-case texts ("yes", "buy", "gtc", "partially_filled"...).
std::string_view db_text(Side v);
std::string_view db_text(OrderSide v);
std::string_view db_text(OrderType v);
std::string_view db_text(TimeInForce v);
std::string_view db_text(OrderStatus v);

// Strict inverse of db_text: exact, case-sensitive match against the
// vocabulary. On success stores the value and returns true; anything else
// (other case, blanks, unknown words) returns false and leaves `out` alone.
bool parse_db_text(std::string_view text, Side& out);
bool parse_db_text(std::string_view text, OrderSide& out);
bool parse_db_text(std::string_view text, OrderType& out);
bool parse_db_text(std::string_view text, TimeInForce& out);
bool parse_db_text(std::string_view text, OrderStatus& out);

// ---------------------------------------------------------------------------
// Order fingerprint

// SipHash-1-3 (zero key) over: the market id's bytes, one 0xFF byte, the side
// and order side values as 64-bit little-endian words, then the IEEE bit
// patterns of size and price as 64-bit little-endian words. Order type, time
// in force and the venue hints do not enter it; 0.0 and -0.0 differ.
uint64_t order_dedup_hash(std::string_view market_id, Side side, OrderSide order_side, double size,
                          double price);

// ---------------------------------------------------------------------------
// Records

struct OrderRequest {
    std::string market_id{};
    Side side = Side::Yes;
    OrderSide order_side = OrderSide::Buy;
    double size = 0.0;
    double price = 0.0;
    OrderType order_type = OrderType::Limit;
    TimeInForce time_in_force = TimeInForce::GTC;
    bool post_only = true;
    std::optional<std::string> token_id{};
    bool neg_risk = false;
    // The engine's id of the order this request places (empty outside the
    // engine; not visible from Python). Network venues that take a client
    // order id send this id, or one derived from it, so that an order whose
    // placement outcome is unknown can still be found at the venue.
    std::string client_id{};
    // Whether the caller logs a refusal of this request itself (a stop's
    // exit: once per stop and kind of reason), so that the venue and the
    // submission log each refusal at DEBUG only (not visible from Python).
    bool refusal_logged = false;

    // Checks, in order: empty market id, bad price, bad size.
    static Result<OrderRequest> create(std::string market_id, Side side, OrderSide order_side, double size,
                                       double price, OrderType order_type = OrderType::Limit,
                                       TimeInForce time_in_force = TimeInForce::GTC, bool post_only = true,
                                       std::optional<std::string> token_id = std::nullopt,
                                       bool neg_risk = false);

    uint64_t dedup_hash() const { return order_dedup_hash(market_id, side, order_side, size, price); }
    // "OrderRequest(Yes Buy MKT-1 x 10.0 @ 0.5500)"
    std::string repr() const;
};

struct Order {
    std::string id{};
    std::string market_id{};
    Side side = Side::Yes;
    OrderSide order_side = OrderSide::Buy;
    double price = 0.0;
    double size = 0.0;
    double filled_size = 0.0;
    double remaining_size = 0.0;
    OrderType order_type = OrderType::Limit;
    TimeInForce time_in_force = TimeInForce::GTC;
    OrderStatus status = OrderStatus::New;
    double created_at = 0.0;
    std::optional<std::string> status_reason{};
    std::string exchange{};
    uint64_t amendment_count = 0;
    std::optional<std::string> token_id{};
    bool neg_risk = false;
    // The placement's outcome is unknown: the venue may hold the order, but
    // its id there was never learnt, so `id` is the engine's own id (the
    // client id sent with the order). Not visible from Python.
    bool venue_id_unknown = false;
    // Known only from the journal: an earlier run's order the engine took
    // back (of unknown outcome, or open at its venue), not one it placed.
    // An engine whose journal was refused leaves such orders alone at its
    // release. Not visible from Python.
    bool from_journal = false;

    bool is_open() const { return quorvel::is_open(status); }
    // "Order(id='a1b2', No Sell 5.0 @ 0.4200, type=Limit, tif=GTC, status=PartiallyFilled)"
    std::string repr() const;

    // A new order for `req`: nothing filled, the full size remaining.
    static Order from_request(const OrderRequest& req, std::string id, std::string exchange, OrderStatus status,
                              double created_at) {
        return Order{.id = std::move(id),
                     .market_id = req.market_id,
                     .side = req.side,
                     .order_side = req.order_side,
                     .price = req.price,
                     .size = req.size,
                     .filled_size = 0.0,
                     .remaining_size = req.size,
                     .order_type = req.order_type,
                     .time_in_force = req.time_in_force,
                     .status = status,
                     .created_at = created_at,
                     .status_reason = std::nullopt,
                     .exchange = std::move(exchange),
                     .amendment_count = 0,
                     .token_id = req.token_id,
                     .neg_risk = req.neg_risk};
    }
    // The request that places this order again: its market, sides, type,
    // time in force, size and price (no client id; post_only as a new
    // request has it).
    OrderRequest as_request() const {
        return OrderRequest{.market_id = market_id,
                            .side = side,
                            .order_side = order_side,
                            .size = size,
                            .price = price,
                            .order_type = order_type,
                            .time_in_force = time_in_force,
                            .token_id = token_id,
                            .neg_risk = neg_risk};
    }
};

struct Fill {
    std::string fill_id{};
    std::string order_id{};
    std::string market_id{};
    Side side = Side::Yes;
    OrderSide order_side = OrderSide::Buy;
    double price = 0.0;
    double size = 0.0;
    double fee = 0.0;
    double timestamp = 0.0;
    std::optional<std::string> token_id{};
    std::string exchange{};
    bool is_maker = false;
    double multiplier = 1.0;
    // How far the venue's clock was measured to have stepped back (its
    // replies' `Date` headers) when the engine booked the fill: a sell's
    // excess beyond the position waits for a buy stamped up to that much
    // after it. Journalled with the fill, so a replay books it alike.
    double clock_step = 0.0;

    // Checks, in order: price, size, fee, multiplier.
    static Result<Fill> create(std::string fill_id, std::string order_id, std::string market_id, Side side,
                               OrderSide order_side, double price, double size, double fee = 0.0,
                               double timestamp = 0.0, std::optional<std::string> token_id = std::nullopt,
                               std::string exchange = "", bool is_maker = false, double multiplier = 1.0);

    // "Fill(Yes Buy MKT-1 2.0 @ 0.5000)"
    std::string repr() const;

    // Price, size, fee and multiplier all finite: a fill that fails this
    // (from a venue or a damaged journal) is refused everywhere, since one
    // infinite or NaN number would poison a position and every total.
    bool numbers_finite() const {
        return std::isfinite(price) && std::isfinite(size) && std::isfinite(fee) && std::isfinite(multiplier);
    }
};

struct Position {
    std::string market_id{};
    Side side = Side::Yes;
    double size = 0.0;
    double avg_entry_price = 0.0;
    double realized_pnl = 0.0;
    double unrealized_pnl = 0.0;
    std::optional<std::string> token_id{};
    std::string exchange{};
    double multiplier = 1.0;

    double total_pnl() const { return realized_pnl + unrealized_pnl; }
    double notional() const { return (size * avg_entry_price) * multiplier; }
    // "Position(MKT-1 Yes 10.0 @ 0.4000, pnl=1.25)"
    std::string repr() const;
};

struct Quote {
    double bid = 0.0;
    double ask = 0.0;
    double size = 0.0;

    // Checks, in order: finiteness, non-negative bid/ask, positive size, bid <= ask.
    static Result<Quote> create(double bid, double ask, double size);

    double spread() const { return ask - bid; }
    double mid() const { return (bid + ask) * 0.5; }
    // "Quote(bid=0.4500, ask=0.5500, size=10.0)"
    std::string repr() const;
};

struct RiskConfig {
    double max_position_per_market = 100.0;
    double max_portfolio_notional = 1000.0;
    double max_daily_drawdown_pct = 5.0;
    double max_order_size = 50.0;
    uint32_t rate_limit_sustained = 50;
    uint32_t rate_limit_burst = 300;
    uint64_t dedup_window_ms = 1000;
    std::optional<double> max_position_per_event{};
    double price_min = 0.01;
    double price_max = 0.99;

    // Ten checks in field order, then price_min < price_max. No repr of its own.
    static Result<RiskConfig> create(double max_position_per_market = 100.0,
                                     double max_portfolio_notional = 1000.0,
                                     double max_daily_drawdown_pct = 5.0, double max_order_size = 50.0,
                                     uint32_t rate_limit_sustained = 50, uint32_t rate_limit_burst = 300,
                                     uint64_t dedup_window_ms = 1000,
                                     std::optional<double> max_position_per_event = std::nullopt,
                                     double price_min = 0.01, double price_max = 0.99);
};

struct EngineStatus {
    bool running = false;
    bool kill_switch_active = false;
    std::optional<std::string> kill_switch_reason{};
    uint32_t open_orders = 0;
    uint32_t active_positions = 0;
    double total_realized_pnl = 0.0;
    double total_unrealized_pnl = 0.0;
    double daily_pnl = 0.0;
    uint64_t uptime_secs = 0;

    double total_pnl() const { return total_realized_pnl + total_unrealized_pnl; }
    // "EngineStatus(running=true, orders=3, positions=1, pnl=-2.50)"
    std::string repr() const;
};

struct ContingentOrder {
    std::string id{};
    TriggerType trigger_type = TriggerType::StopLoss;
    std::string market_id{};
    Side side = Side::Yes;
    OrderSide order_side = OrderSide::Buy;
    double size = 0.0;
    double trigger_price = 0.0;
    std::optional<double> trigger_pnl{};
    std::optional<std::string> linked_order_id{};
    std::string exchange{};
    bool triggered = false;
    std::optional<std::string> child_order_id{};
    std::optional<std::string> token_id{};
    bool neg_risk = false;

    // "ContingentOrder(id='c1', StopLoss MKT-1 Sell 5.0 @ trigger=0.3000)"
    std::string repr() const;
};

struct FeedSnapshot {
    double price = 0.0;
    double timestamp = 0.0;
    std::string source{};
    double bid = 0.0;
    double ask = 0.0;
    double volume_24h = 0.0;
    double last_trade_size = 0.0;
    bool last_trade_is_buy = false;

    // Nothing is checked: NaN, infinities and negative values are stored.
    static FeedSnapshot create(double price = 0.0, double timestamp = 0.0, std::string source = "",
                               double bid = 0.0, double ask = 0.0, double volume_24h = 0.0,
                               double last_trade_size = 0.0, bool last_trade_is_buy = false);

    // "FeedSnapshot(price=101.2500, source='test:ABC', bid=101.2000, ask=101.3000, vol=15230)"
    std::string repr() const;
};

struct FeedMetrics {
    uint64_t update_count = 0;
    uint64_t error_count = 0;
    double last_update_time = 0.0;
    std::string last_error{};
    bool is_connected = false;
    uint64_t reconnect_count = 0;

    // "FeedMetrics(updates=120, errors=2, connected=true, reconnects=1)"
    std::string repr() const;
};

}  // namespace quorvel
