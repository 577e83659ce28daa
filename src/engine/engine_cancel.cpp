// Orders out: cancel_order, cancel_all and cancel_market, and closing an
// order as its venue reports it (canceled, closed, absent, an order of
// unknown outcome keyed to the venue's id as it ends).
#include "engine/engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "exchanges/book_sim.hpp"
#include "exchanges/paper.hpp"
#include "core/quote.hpp"
#include "net/runtime.hpp"
#include "net/seam.hpp"

namespace quorvel {

namespace {
constexpr const char* kTarget = "_quorvel::engine";
}  // namespace

// ---- cancellation ------------------------------------------------------------------------------------

Result<void> Engine::cancel_held(const std::string& order_id) {
    auto current = orders_.get(order_id);
    const std::string name = current ? current->exchange : primary_;
    Result<void> outcome = EngineError::order("order not found on any exchange: " + order_id);
    if (const ExchangeBackend* venue = find_venue(name)) {
        // An order whose venue id is unknown is canceled by its client id
        // where the venue can find it so; its id is never sent as the venue's.
        if (current && current->venue_id_unknown) {
            // The values the cancel's requests sent stay masked until the
            // texts made from their answers are written: the adapter's, made
            // after its look-up's call returned, and the lines naming the
            // venue's id of the order.
            const KeepSentValues keep_masked;
            std::string venue_id;
            outcome = venue->as_exchange().cancel_unknown(*current, venue_id);
            if (outcome.ok())
                return ended_unknown(*current, venue_id, venue->as_exchange(),
                                     {OrderStatus::Canceled, "user requested", "order_canceled"});
            // Found closed: it takes the state reported, under the venue's id.
            if (!venue_id.empty() && outcome.error().order_closed() != EngineError::Closed::No)
                return ended_unknown(*current, venue_id, venue->as_exchange(), reported_end(outcome.error()));
        } else {
            outcome = venue->as_exchange().cancel_order(order_id);
        }
    } else if (current && current->venue_id_unknown) {
        outcome = EngineError::order("order not found on any exchange: " + order_id);
    } else {
        for (const auto& [n, backend] : exchanges_) {
            if (backend.as_exchange().cancel_order(order_id).ok()) {
                outcome = Result<void>{};
                break;
            }
        }
    }
    if (!outcome.ok()) {
        // The venue's answer proves it never received this order of unknown
        // outcome: it is closed as rejected (nothing to cancel, nothing sent).
        if (current && current->venue_id_unknown && outcome.error().order_absent())
            return close_absent(*current, outcome.error().detail());
        if (current && outcome.error().order_closed() != EngineError::Closed::No)
            return close_as_reported(*current, outcome.error());
        // Refused otherwise ("not found", "not cancelable"): the venue is
        // asked, and a closed order takes the state it reports.
        if (current && !current->venue_id_unknown)
            if (const ExchangeBackend* venue = find_venue(current->exchange);
                venue && settle_refused_cancel(order_id, *venue, outcome.error()))
                return {};
        return outcome;
    }

    const bool changed = orders_.mark_canceled(order_id, "user requested");
    exit_sales_.ended(order_id);
    if (auto copy = orders_.get(order_id))
        risk_.forget_order(order_dedup_hash(copy->market_id, copy->side, copy->order_side, copy->size, copy->price));
    if (changed) journal_order("order_canceled", order_id);
    QV_DEBUG(kTarget, "order canceled", {"order_id", quote_body(order_id)});
    return {};
}

Engine::OrderEnd Engine::reported_end(const EngineError& answer) {
    const bool filled = answer.order_closed() == EngineError::Closed::Filled;
    return {filled ? OrderStatus::Filled : OrderStatus::Canceled,
            (filled ? "filled at the venue: " : "closed at the venue: ") + answer.detail(),
            filled ? "order_filled_at_venue" : "order_closed_at_venue"};
}

Result<void> Engine::ended_unknown(const Order& order, const std::string& venue_id, const Exchange& venue,
                                   const OrderEnd& end) {
    const auto booking = booking_lock();
    return ended_unknown_locked(order, venue_id, venue, end);
}

Result<void> Engine::ended_unknown_locked(const Order& order, const std::string& venue_id, const Exchange& venue,
                                          const OrderEnd& end) {
    risk_.forget_order(order_dedup_hash(order.market_id, order.side, order.order_side, order.size, order.price));
    auto close = [&](Order& o) {
        if (!o.is_open()) return false;
        o.status = end.status;
        o.status_reason = end.reason;
        return true;
    };
    const std::optional<Order> still = orders_.get(order.id);
    if (!still || !still->venue_id_unknown) {
        // A look-up found the order while the cancel was on its way and keyed
        // it to the venue's id: the answer is the venue's order's.
        if (const std::optional<std::string> keyed = exit_sales_.keyed(order.id)) {
            const std::string& found = *keyed;
            if (orders_.contains(found)) {
                if (orders_.with_write(found, close).value_or(false)) journal_order(end.op, found);
            } else if (db_) {
                // Not taken back yet: its closed row keeps the take-back from
                // entering it open.
                Order row = order;
                row.id = found;
                row.venue_id_unknown = false;
                take_booked_fills(row, booked_under(found));
                (void)close(row);
                std::lock_guard<WaitMutex> g(db_mutex_);
                if (auto r = db_->insert_order_event(row); !r.ok())
                    QV_ERROR(kTarget, "database operation failed", {"op", end.op}, {"error", r.error().text()},
                             {"order_id", quote_body(found)});
            }
            exit_sales_.ended(found);
            // Its fills made before it ended, also while no engine ran.
            venue.read_back_fills(order.created_at, {found});
            QV_INFO(kTarget, "order of unknown outcome found at the venue ended",
                    {"order_id", quote_body(order.id)}, {"venue_order_id", quote_body(found)},
                    {"reason", end.reason});
            return {};
        }
    }
    // The venue's id, where the venue named it, keys the order from now on
    // (unless the engine holds another order under it).
    if (still && still->venue_id_unknown && !venue_id.empty() && venue_id != order.id && !orders_.contains(venue_id)) {
        // The fills booked under the venue's id before the engine knew it
        // are the order's (the booking lock keeps new ones out meanwhile).
        const double booked = booked_under(venue_id);
        Order row;
        const bool keyed = orders_.rekey(order.id, venue_id, [&](Order& o) {
            take_booked_fills(o, booked);
            (void)close(o);
            o.venue_id_unknown = false;
            row = o;
        });
        if (keyed) {
            book_foreign_under(venue_id);
            // Whatever still names it by the client id (a bracket's legs)
            // finds it under the venue's id, as after a look-up.
            exit_sales_.key(order.id, venue_id);
            exit_sales_.ended(venue_id);
            if (db_) {
                std::lock_guard<WaitMutex> g(db_mutex_);
                if (auto r = db_->settle_pending_order(order.id, std::span<const Order>(&row, 1)); !r.ok())
                    QV_ERROR(kTarget, "database operation failed", {"op", end.op}, {"error", r.error().text()},
                             {"order_id", quote_body(order.id)});
            }
            // Its fills made before it ended, also while no engine ran.
            venue.read_back_fills(order.created_at, {venue_id});
            QV_INFO(kTarget, "order of unknown outcome ended at the venue", {"order_id", quote_body(order.id)},
                    {"venue_order_id", quote_body(venue_id)}, {"exchange", order.exchange},
                    {"reason", end.reason});
            return {};
        }
    }
    if (orders_.with_write(order.id, close).value_or(false)) journal_order(end.op, order.id);
    exit_sales_.ended(order.id);
    QV_DEBUG(kTarget, "order of unknown outcome ended", {"order_id", quote_body(order.id)},
             {"reason", end.reason});
    return {};
}

Result<void> Engine::close_absent(const Order& order, const std::string& detail) {
    close_at_venue(order, OrderStatus::Rejected, "never reached the venue: " + detail, "order_not_at_venue",
                   "order of unknown outcome closed as rejected");
    exit_sales_.never_placed(order.id);
    // A stop's exit that never reached the venue sold nothing: the stop is pending again.
    exit_sold_less(order.id, 0.0, "its exit never reached the venue");
    return {};
}

Result<void> Engine::close_as_reported(const Order& order, const EngineError& answer) {
    const OrderEnd end = reported_end(answer);
    close_at_venue(order, end.status, end.reason, end.op, "order closed as the venue reports it");
    return {};
}

void Engine::close_at_venue(const Order& order, OrderStatus status, const std::string& reason, const char* label,
                            const char* message) {
    const bool changed = orders_.with_write(order.id, [&](Order& o) {
        if (!o.is_open()) return false;
        o.status = status;
        o.status_reason = reason;
        return true;
    }).value_or(false);
    exit_sales_.ended(order.id);
    risk_.forget_order(order_dedup_hash(order.market_id, order.side, order.order_side, order.size, order.price));
    if (changed) journal_order(label, order.id);
    QV_WARN(kTarget, message, {"order_id", quote_body(order.id)}, {"exchange", order.exchange},
            {"reason", reason});
}

uint32_t Engine::cancel_all() { return cancel_all_venues(false); }

uint32_t Engine::cancel_all_venues(bool ahead) {
    const auto recovery = cancel_lock(ahead ? "activate_kill_switch" : "cancel_all", ahead);
    // Ctrl-C while it waited for a recovery: nothing is sent.
    if (recovery.stopped) return 0;
    uint32_t total = 0;
    for (const auto& [name, backend] : exchanges_) {
        std::vector<std::string> ids;
        // A venue whose cancel-all sweeps the markets of the orders it holds
        // reaches an earlier run's orders in those markets too: registered
        // first, they are reported among those it cancelled.
        register_swept_markets(name, backend);
        auto r = backend.as_exchange().cancel_all(&ids);
        if (!r.ok()) {
            // Orders of a venue whose cancel failed stay open.
            QV_WARN(kTarget, "cancel_all failed on exchange", {"exchange", name}, {"error", r.error().to_string()});
            continue;
        }
        total += static_cast<uint32_t>(r.value());
        if (r.value() != 0) QV_DEBUG(kTarget, "canceled orders", {"exchange", name}, {"count", r.value()});
        close_canceled(name, backend.as_exchange().reports_canceled_ids(), ids, "cancel_all", "order_cancel_all",
                       [](const Order&) { return true; });
        // Orders whose own cancel failed inside the venue's cancel-all (an
        // order of unknown outcome whose search failed, say) stay open; so
        // do an earlier run's orders the journal shows open that the venue's
        // cancel-all does not reach (those it does are journalled canceled).
        std::vector<std::string> left = open_ids_on(name);
        for (std::string& id : journal_open_not_held(name, nullptr)) left.push_back(std::move(id));
        if (!left.empty())
            QV_WARN(kTarget, "cancel_all left orders open on exchange (not canceled; they may still be live there)",
                    {"exchange", name}, {"count", static_cast<uint64_t>(left.size())}, {"orders", quote_ids(left)});
    }
    // Orders naming no registered venue are closed too.
    std::vector<std::string> orphans;
    for (const Order& o : orders_.open_orders())
        if (!find_venue(o.exchange)) orphans.push_back(o.id);
    close_orders(orphans, "cancel_all", "order_cancel_all");
    QV_INFO(kTarget, "canceled all orders across all exchanges", {"count", total});
    return total;
}

uint64_t Engine::cancel_market_on_venues(
    const std::string& market, const char* reason, const char* label,
    const std::function<void(const std::string&, uint64_t, const EngineError*)>& report, size_t& closed) {
    uint64_t total = 0;
    for (const auto& [name, backend] : exchanges_) {
        std::vector<std::string> ids;
        // A venue whose market cancel sweeps the account's orders there
        // reaches an earlier run's orders too: registered first, they are
        // reported among those it cancelled and journalled so, never taken
        // back open by a later recovery.
        if (!backend.is_simulated() && backend.as_exchange().market_cancel_sweeps())
            register_journal_open(name, backend, [&](const std::string& m) { return m == market; });
        auto r = backend.as_exchange().cancel_for_market(market, &ids);
        if (!r.ok()) {
            report(name, 0, &r.error());
            continue;
        }
        total += r.value();
        report(name, r.value(), nullptr);
        closed += close_canceled(name, backend.as_exchange().reports_canceled_ids(), ids, reason, label,
                                 [&](const Order& o) { return o.market_id == market; });
        if (auto left = journal_open_not_held(name, &market); !left.empty())
            QV_WARN(kTarget, "cancel_market left orders open on exchange (an earlier run's, not taken back by "
                             "recover_state; they may still be live there)",
                    {"exchange", name}, {"market", market}, {"count", static_cast<uint64_t>(left.size())},
                    {"orders", quote_ids(left)});
    }
    return total;
}

void Engine::register_swept_markets(const std::string& venue, const ExchangeBackend& backend) {
    if (!db_ || took_back_venues_.load() || backend.is_simulated() || !backend.as_exchange().market_cancel_sweeps())
        return;
    std::set<std::string> markets;
    for (const Order& o : orders_.open_orders())
        if (o.exchange == venue) markets.insert(o.market_id);
    if (!markets.empty())
        register_journal_open(venue, backend, [&](const std::string& m) { return markets.contains(m); });
}

void Engine::register_journal_open(const std::string& venue, const ExchangeBackend& backend,
                                   const std::function<bool(const std::string&)>& in_market) {
    if (!db_ || took_back_venues_.load()) return;
    auto rows = read_db<std::vector<Order>>("open_acknowledged_orders",
                                            [&](Database& db) { return db.open_acknowledged_orders(venue); });
    if (!rows) return;
    for (Order& o : *rows) {
        if (!o.is_open() || !in_market(o.market_id) || orders_.contains(o.id)) continue;
        o.exchange = venue;
        backend.as_exchange().remember_open(o);
    }
}

std::vector<std::string> Engine::journal_open_not_held(const std::string& venue, const std::string* market) {
    std::vector<std::string> left;
    const ExchangeBackend* backend = find_venue(venue);
    // Once recovery took the journal back, every order it shows open is
    // held: the journal is not read again at every cancel.
    if (!db_ || took_back_venues_.load() || !backend || backend->is_simulated()) return left;
    auto rows = read_db<std::vector<Order>>("open_acknowledged_orders",
                                            [&](Database& db) { return db.open_acknowledged_orders(venue); });
    if (!rows) return left;
    for (const Order& o : *rows)
        if (o.is_open() && (!market || o.market_id == *market) && !orders_.contains(o.id)) left.push_back(o.id);
    return left;
}

uint64_t Engine::cancel_market(const std::string& market_id) {
    const auto recovery = cancel_lock("cancel_market");
    // Ctrl-C while it waited for a recovery: nothing is sent.
    if (recovery.stopped) return 0;
    size_t closed = 0;
    const uint64_t total = cancel_market_on_venues(
        market_id, "cancel_market", "order_cancel_market",
        [&](const std::string& name, uint64_t n, const EngineError* error) {
            if (error)
                QV_DEBUG(kTarget, "cancel_market on exchange", {"exchange", name}, {"market", market_id},
                         {"error", error->to_string()});
            else if (n > 0)
                QV_DEBUG(kTarget, "canceled market orders", {"exchange", name}, {"market", market_id},
                         {"count", n});
        },
        closed);
    std::vector<std::string> orphans;
    for (const Order& o : orders_.orders_for_market(market_id))
        if (!find_venue(o.exchange)) orphans.push_back(o.id);
    close_orders(orphans, "cancel_market", "order_cancel_market");
    QV_DEBUG(kTarget, "canceled orders for market", {"market_id", market_id}, {"count", total});
    return total;
}

}  // namespace quorvel
