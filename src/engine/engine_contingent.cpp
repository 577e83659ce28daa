// The engine's contingent orders: stop-loss and take-profit exits, brackets
// (an entry plus an OCO-linked stop-loss and take-profit), and the trigger
// check that fires them.
//
// The engine does not watch prices: orders fire only when the caller runs
// `check_contingent_triggers` with a market's current price. The check first
// claims every order whose condition holds, then sends one market child
// order per claimed order through the submit core, with no store lock held
// while a venue is called. The child goes fill-or-kill where its venue takes
// that, else in the immediate form the venue has (immediate-or-cancel on
// Coinbase, Hyperliquid and IBKR; Robinhood's only order, a good-till-canceled
// limit at the check's price); a contingent order whose venue can send no
// market exit is refused when it is added, never left to fail every check. Claiming is atomic for an OCO pair (see
// contingent.hpp): once one leg is claimed its partner cannot be, so a pair
// whose legs both meet their conditions in one check sends one child only,
// even when several checks run at once. A child the submit core refuses
// rolls its order back to pending (and frees the partner again), so a later
// check retries it; an accepted child cancels the partner.
//
// Trigger prices must be positive and finite, and a bracket's take-profit
// P&L finite when given; a bracket is checked whole before its entry order
// is sent, so a refused bracket sends nothing.
#include <cmath>
#include <optional>

#include "core/format.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "exchanges/venue_http.hpp"

namespace quorvel {

namespace {
constexpr const char* kTarget = "_quorvel::engine";

bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// The trigger-price check shared by the single orders and the bracket legs:
// a trigger that is not a positive finite price could never fire (NaN) or
// would fire at once.
std::optional<PlainError> bad_trigger(const char* kind, double trigger_price) {
    if (positive_finite(trigger_price)) return std::nullopt;
    return PlainError::value(std::string("invalid ") + kind + " trigger_price: " + fmt_plain(trigger_price));
}

OrderSide opposite(OrderSide s) { return s == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy; }

// Whether a pending order fires at price `p` with the market's P&L `pnl`.
// Comparisons are inclusive; any comparison with NaN is false.
bool fires(const ContingentOrder& o, double p, double pnl) {
    const double t = o.trigger_price;
    if (o.trigger_type == TriggerType::StopLoss) return o.order_side == OrderSide::Sell ? p <= t : p >= t;
    const bool on_price = o.order_side == OrderSide::Sell ? p >= t : p <= t;
    return on_price || (o.trigger_pnl && pnl >= *o.trigger_pnl);
}
}  // namespace

std::optional<TimeInForce> Engine::exit_time_in_force(const std::string& venue) const {
    const ExchangeBackend* b = find_venue(venue);
    return b ? b->as_exchange().market_exit_time_in_force() : std::optional<TimeInForce>(TimeInForce::FOK);
}

std::optional<PlainError> Engine::exit_refusal(const std::string& venue) const {
    if (exit_time_in_force(venue)) return std::nullopt;
    return PlainError::value("a stop-loss or take-profit cannot be sent on " + venue +
                             ": the venue takes no market order that exits at once");
}

CallResult<std::string> Engine::add_stop_loss(const std::string& market_id, Side side, OrderSide order_side,
                                              double size, double trigger_price,
                                              const std::optional<std::string>& exchange) {
    if (!positive_finite(size)) return PlainError::value("invalid stop-loss size: " + fmt_plain(size));
    if (auto bad = bad_trigger("stop-loss", trigger_price)) return std::move(*bad);
    const std::string& venue = exchange ? *exchange : primary_;
    if (auto refused = exit_refusal(venue)) return std::move(*refused);
    return contingent_.add_stop_loss(market_id, side, order_side, size, trigger_price, venue);
}

CallResult<std::string> Engine::add_take_profit(const std::string& market_id, Side side, OrderSide order_side,
                                                double size, double trigger_price, std::optional<double> trigger_pnl,
                                                const std::optional<std::string>& exchange) {
    if (!positive_finite(size)) return PlainError::value("invalid take-profit size: " + fmt_plain(size));
    if (auto bad = bad_trigger("take-profit", trigger_price)) return std::move(*bad);
    const std::string& venue = exchange ? *exchange : primary_;
    if (auto refused = exit_refusal(venue)) return std::move(*refused);
    return contingent_.add_take_profit(market_id, side, order_side, size, trigger_price, trigger_pnl, venue);
}

CallResult<std::tuple<std::string, std::string, std::string>> Engine::submit_bracket(
    const OrderRequest& request, double stop_trigger, double take_profit_trigger,
    std::optional<double> take_profit_pnl, const std::optional<std::string>& exchange) {
    // The legs are checked before the entry goes out: an entry whose exits
    // could not be registered would be left without protection.
    if (auto bad = bad_trigger("stop-loss", stop_trigger)) return std::move(*bad);
    if (auto bad = bad_trigger("take-profit", take_profit_trigger)) return std::move(*bad);
    if (take_profit_pnl && !std::isfinite(*take_profit_pnl))
        return PlainError::value("invalid take-profit trigger_pnl: " + fmt_plain(*take_profit_pnl));
    const std::string venue = exchange ? *exchange : primary_;
    if (auto refused = exit_refusal(venue)) return std::move(*refused);
    auto entry = submit_core(request, venue);
    if (!entry.ok()) return std::move(entry).error();
    std::string entry_id = std::move(entry).value();

    const OrderSide exit_side = opposite(request.order_side);
    std::string sl =
        contingent_.add_stop_loss(request.market_id, request.side, exit_side, request.size, stop_trigger, venue);
    std::string tp = contingent_.add_take_profit(request.market_id, request.side, exit_side, request.size,
                                                 take_profit_trigger, take_profit_pnl, venue);
    contingent_.link_oco(sl, tp);
    QV_INFO(kTarget, "bracket order submitted", {"entry", venue::quote_body(entry_id)}, {"sl", sl}, {"tp", tp},
            {"market", request.market_id});
    return std::tuple<std::string, std::string, std::string>{std::move(entry_id), std::move(sl), std::move(tp)};
}

uint64_t Engine::check_contingent_triggers(const std::string& market_id, double current_price) {
    if (!std::isfinite(current_price)) {
        QV_WARN(kTarget, "ignoring non-finite price in contingent trigger check", {"market_id", market_id});
        return 0;
    }
    double pnl = 0.0;
    for (Side s : {Side::Yes, Side::No, Side::Long})
        if (auto p = positions_.get(market_id, s)) pnl += p->unrealized_pnl;

    // Claim every order that fires before sending any child order.
    std::vector<ContingentOrder> armed;
    for (const ContingentOrder& o : contingent_.pending_in_market(market_id)) {
        if (!fires(o, current_price, pnl)) continue;
        if (auto claimed = contingent_.claim(o.id)) armed.push_back(std::move(*claimed));
    }

    uint64_t count = 0;
    for (const ContingentOrder& o : armed) {
        OrderRequest child;
        child.market_id = o.market_id;
        child.side = o.side;
        child.order_side = o.order_side;
        child.size = o.size;
        child.price = current_price;
        child.order_type = OrderType::Market;
        child.time_in_force = exit_time_in_force(o.exchange).value_or(TimeInForce::FOK);
        child.post_only = false;
        child.token_id = o.token_id;
        child.neg_risk = o.neg_risk;

        auto sent = submit_core(child, o.exchange);
        if (!sent.ok()) {
            contingent_.release(o.id);
            QV_WARN(kTarget, "contingent order trigger failed, will retry", {"contingent", o.id},
                    {"market", market_id}, {"error", raised_text(sent.error())});
            continue;
        }
        const std::string& child_id = sent.value();
        contingent_.mark_triggered(o.id, child_id);
        if (auto partner = contingent_.partner(o.id); partner && contingent_.cancel(*partner))
            QV_DEBUG(kTarget, "OCO partner canceled", {"contingent", o.id}, {"partner", venue::quote_body(*partner)});
        QV_INFO(kTarget, "contingent order triggered", {"contingent", o.id}, {"child", venue::quote_body(child_id)},
                {"market", market_id});
        ++count;
    }
    return count;
}

bool Engine::cancel_contingent(const std::string& contingent_id) { return contingent_.cancel(contingent_id); }

std::vector<ContingentOrder> Engine::pending_contingent_orders() const { return contingent_.pending(); }

}  // namespace quorvel
