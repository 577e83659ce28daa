// Arbitrage execution: cross-venue (buy here, sell there), parity (buy YES
// and NO of one market) and event arbitrage (buy or sell YES of every market
// of a registered event).
//
// Every leg is a fill-or-kill limit order sent through the submit core, so it
// meets the pre-trade risk check and is journalled like any other order. The
// legs go out one after the other; when one is refused, the legs already
// accepted are unwound. An unwound leg is marked Canceled (and journalled)
// only when its venue confirmed the cancel: a leg the venue would not cancel
// may still trade, so the engine keeps it as the venue has it, logs the
// failure and names the leg in the error it raises, instead of reporting a
// clean rollback that did not happen.
//
// Event legs are priced from the feeds mapped to their markets. A leg without
// such a price is refused before any order is sent: trading a basket at a
// guessed price is worse than not trading it.
#include <cmath>
#include <utility>

#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/feed_lookup.hpp"
#include "core/quote.hpp"

namespace quorvel {

namespace {
constexpr const char* kTarget = "_quorvel::engine";

OrderRequest leg(const std::string& market_id, Side side, OrderSide order_side, double size, double price,
                 const std::optional<std::string>& token_id, bool neg_risk) {
    OrderRequest r;
    r.market_id = market_id;
    r.side = side;
    r.order_side = order_side;
    r.size = size;
    r.price = price;
    r.order_type = OrderType::Limit;
    r.time_in_force = TimeInForce::FOK;
    r.post_only = false;
    r.token_id = token_id;
    r.neg_risk = neg_risk;
    return r;
}

// The price of market `m` from its feed (see snapshot_outcome_price); a
// market without such a feed, or whose feed gives no positive finite price,
// has none.
std::optional<double> feed_price(const FeedSnapshotList& feeds, const std::string& m) {
    const std::optional<double> p = snapshot_outcome_price(feeds, m);
    if (p && std::isfinite(*p) && *p > 0.0) return p;
    return std::nullopt;
}

// The same error (same Python exception type) with `note` after its message.
CallError with_note(CallError e, const std::string& note) {
    if (!e.is_engine()) {
        PlainError p = e.plain();
        p.text += note;
        return p;
    }
    const EngineError& x = e.engine();
    switch (python_exception(x)) {
        case PyException::ValueError: return PlainError::value(x.to_string() + note);
        case PyException::NotImplementedError: return PlainError::not_implemented(x.to_string() + note);
        // Only a missing market is a KeyError, and only an EngineError can be one.
        case PyException::KeyError: return EngineError::market_not_found(x.detail() + note);
        case PyException::RuntimeError: break;
    }
    return PlainError::runtime(x.to_string() + note);
}
}  // namespace

// ---- unwinding ---------------------------------------------------------------------------------------

CallError Engine::unwind_legs(const std::vector<std::string>& ids, const std::string& venue_name, const char* reason,
                              CallError refused) {
    std::string failures;
    const ExchangeBackend* venue = find_venue(venue_name);
    for (const std::string& id : ids) {
        Result<void> r = venue ? venue->as_exchange().cancel_order(id)
                               : Result<void>(EngineError::order("unknown exchange: " + venue_name));
        if (r.ok()) {
            if (orders_.mark_canceled(id, reason)) journal_order("arb_unwind", id);
            continue;
        }
        const std::string text = r.error().to_string();
        QV_ERROR(kTarget, "arb unwind failed, leg not canceled", {"order_id", quote_body(id)}, {"exchange", venue_name},
                 {"error", text});
        failures += "; unwind failed for order " + quote_body(id) + " on " + venue_name + ": " + text;
    }
    return failures.empty() ? std::move(refused) : with_note(std::move(refused), failures);
}

// ---- cross-venue and parity arbitrage ------------------------------------------------------------------

CallResult<std::pair<std::string, std::string>> Engine::execute_arbitrage(
    const std::string& market_id, const std::string& buy_exchange, const std::string& sell_exchange,
    double buy_price, double sell_price, double size, std::optional<Side> side,
    const std::optional<std::string>& token_id, bool neg_risk) {
    const Side s = side.value_or(Side::Yes);
    auto buy = submit_core(leg(market_id, s, OrderSide::Buy, size, buy_price, token_id, neg_risk), buy_exchange);
    if (!buy.ok()) return std::move(buy).error();
    const std::string buy_id = std::move(buy).value();

    auto sell = submit_core(leg(market_id, s, OrderSide::Sell, size, sell_price, token_id, neg_risk), sell_exchange);
    if (!sell.ok()) {
        QV_WARN(kTarget, "arb sell leg failed, auto-canceling buy leg", {"market", market_id}, {"buy_id", quote_body(buy_id)},
                {"error", raised_text(sell.error())});
        return unwind_legs({buy_id}, buy_exchange, "arb_sell_failed", std::move(sell).error());
    }
    QV_INFO(kTarget, "arbitrage executed", {"market", market_id}, {"buy_exchange", buy_exchange},
            {"sell_exchange", sell_exchange}, {"buy_price", buy_price}, {"sell_price", sell_price}, {"size", size});
    return std::pair<std::string, std::string>{buy_id, std::move(sell).value()};
}

CallResult<std::pair<std::string, std::string>> Engine::execute_parity_arb(const std::string& market_id,
                                                                           const std::string& exchange,
                                                                           double yes_price, double no_price,
                                                                           double size,
                                                                           const std::optional<std::string>& token_id,
                                                                           bool neg_risk) {
    auto yes = submit_core(leg(market_id, Side::Yes, OrderSide::Buy, size, yes_price, token_id, neg_risk), exchange);
    if (!yes.ok()) return std::move(yes).error();
    const std::string yes_id = std::move(yes).value();

    auto no = submit_core(leg(market_id, Side::No, OrderSide::Buy, size, no_price, token_id, neg_risk), exchange);
    if (!no.ok()) {
        QV_WARN(kTarget, "parity arb NO leg failed, auto-canceling YES leg", {"market", market_id},
                {"yes_id", quote_body(yes_id)}, {"error", raised_text(no.error())});
        return unwind_legs({yes_id}, exchange, "parity_arb_no_failed", std::move(no).error());
    }
    QV_INFO(kTarget, "parity arbitrage executed", {"market", market_id}, {"exchange", exchange},
            {"yes_price", yes_price}, {"no_price", no_price}, {"size", size});
    return std::pair<std::string, std::string>{yes_id, std::move(no).value()};
}

// ---- event arbitrage ---------------------------------------------------------------------------------

std::vector<std::optional<double>> Engine::feed_prices(const std::vector<std::string>& market_ids) const {
    // The latest reading of every feed, by name, in the feed map's order,
    // copied once so that all legs are priced from one moment.
    const std::vector<std::pair<std::string, FeedSnapshot>> feeds = feed_snapshot_list();
    std::vector<std::optional<double>> out;
    out.reserve(market_ids.size());
    for (const std::string& m : market_ids) out.push_back(feed_price(feeds, m));
    return out;
}

CallResult<std::vector<std::string>> Engine::execute_event_arb(const std::string& event_id,
                                                               const std::string& direction, double size,
                                                               const std::optional<std::string>& exchange,
                                                               bool proportional,
                                                               const std::optional<std::string>& token_id,
                                                               bool neg_risk) {
    auto ev = events_.find(event_id);
    if (ev == events_.end()) return PlainError::value("unknown event: " + event_id);
    const std::vector<std::string>& markets = ev->second;
    const std::string venue = exchange ? *exchange : primary_;

    const std::vector<std::optional<double>> prices = feed_prices(markets);
    for (size_t i = 0; i < markets.size(); ++i) {
        if (!prices[i])
            return PlainError::value("no feed price for market " + markets[i] + " of event " + event_id);
    }

    const bool buy_all = direction == "buy_all";
    if (!buy_all && direction != "sell_all") return PlainError::value("direction must be 'buy_all' or 'sell_all'");

    double inverse_sum = 0.0;
    for (const auto& p : prices) inverse_sum += 1.0 / std::fmax(*p, 0.01);

    std::vector<std::string> ids;
    ids.reserve(markets.size());
    for (size_t i = 0; i < markets.size(); ++i) {
        const double p = *prices[i];
        double leg_size = size;
        if (proportional && p > 0.0) leg_size = std::fmax((1.0 / std::fmax(p, 0.01)) / inverse_sum * size, 1.0);
        const double price = buy_all ? std::fmin(p, 0.99) : std::fmax(p, 0.01);
        auto id = submit_core(
            leg(markets[i], Side::Yes, buy_all ? OrderSide::Buy : OrderSide::Sell, leg_size, price, token_id, neg_risk),
            venue);
        if (!id.ok()) {
            if (log::enabled(log::Level::Warn, kTarget)) {
                std::string msg = "event arb leg failed, rolling back " + std::to_string(ids.size()) + " prior legs";
                log::emit(log::Level::Warn, kTarget, msg,
                          {{"event", event_id}, {"leg", static_cast<uint64_t>(i)}, {"error", raised_text(id.error())}});
            }
            return unwind_legs(ids, venue, "event_arb_rollback", std::move(id).error());
        }
        ids.push_back(std::move(id).value());
    }
    QV_INFO(kTarget, "event arbitrage executed", {"event", event_id}, {"direction", direction},
            {"legs", ids.size()});
    return ids;
}

}  // namespace quorvel
