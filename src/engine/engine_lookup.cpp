// Asking a venue about an order: what the engine cannot see for itself is
// asked, not assumed, so that an order it lists open is live at the venue,
// of unknown outcome, or on a venue that cannot be asked.
//
// - Recovery asks about every order it takes back from the journal (one
//   look-up per order, once the journal is taken back, holding no engine
//   lock while the venue answers): an order the venue closed while no
//   engine ran, or whose cancel's answer a killed process never heard, is
//   closed, journalled so, and its fills are read back from its creation.
// - A cancel (or an amendment's cancel) the venue refuses with a definite
//   answer ("not found", "not cancelable", "already canceled or filled")
//   asks the venue and takes the state it reports.
// - cancel_order of an order the journal shows open that this engine has
//   not taken back (an earlier run's) sends the cancel and journals what
//   came of it; a cancel-all's confirmed cancels of such orders are
//   journalled too.
// - An order of unknown outcome that a cancel-all (the shutdown's too)
//   canceled by its client id is keyed to the venue's id, as cancel_order
//   keys it (its fills are then booked).
//
// Every answer learnt without the engine lock is applied under the booking
// lock and only to the order as it was asked about; otherwise it is dropped
// with a WARN naming the order. Recovery and cancels exclude each other
// (recovery_mutex_), so a look-up's answer never meets a cancel in flight.
#include <unordered_set>

#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "exchanges/venue_http.hpp"

namespace quorvel {

namespace {
constexpr const char* kTarget = "_quorvel::engine";

// Whether the venue may be asked about an order it acknowledged.
bool askable(const ExchangeBackend& venue) { return !venue.is_simulated() && venue.as_exchange().finds_unknown(); }

// The same order state: an answer about `asked` still holds for `now`.
bool same_state(const Order& asked, const Order& now) {
    return now.status == asked.status && now.filled_size == asked.filled_size &&
           now.venue_id_unknown == asked.venue_id_unknown;
}
}  // namespace

Engine::OrderEnd Engine::found_end(const FoundOrder& found) {
    const OrderStatus status = found.closed.value_or(OrderStatus::Canceled);
    if (status == OrderStatus::Filled) return {status, "filled at the venue: " + found.detail, "order_filled_at_venue"};
    return {status, "closed at the venue: " + found.detail, "order_closed_at_venue"};
}

// ---- recovery ------------------------------------------------------------------------------------

void Engine::check_taken_back(const ExchangeBackend& venue, const std::vector<Order>& taken) {
    if (!askable(venue)) return;
    const Exchange& adapter = venue.as_exchange();
    // The orders of unknown outcome the look-up by client id just found are
    // not asked again.
    std::unordered_set<std::string> found;
    {
        const auto booking = booking_lock();
        for (const auto& [client_id, venue_id] : found_unknown_) found.insert(venue_id);
    }
    for (const Order& asked : taken) {
        if (found.contains(asked.id)) continue;
        // After Ctrl-C the rest stay open as taken back.
        if (wait_interrupted(false)) break;
        auto answer = adapter.look_up(asked);
        const auto booking = booking_lock();
        const std::optional<Order> now = orders_.get(asked.id);
        if (!now || !now->is_open() || !same_state(asked, *now)) {
            QV_WARN(kTarget, "look-up answer for an order taken back dropped: the order changed meanwhile",
                    {"order_id", venue::quote_body(asked.id)}, {"exchange", asked.exchange},
                    {"status", now ? member_name(now->status) : "gone"});
            continue;
        }
        if (!answer.ok()) {
            QV_WARN(kTarget, "look-up of an order taken back failed; it stays open",
                    {"order_id", venue::quote_body(asked.id)}, {"exchange", asked.exchange},
                    {"error", answer.error().to_string()});
            continue;
        }
        if (!answer.value().closed) continue;
        const OrderEnd end = found_end(answer.value());
        close_at_venue(asked, end.status, end.reason, end.op, "order taken back found closed at the venue");
        // Its fills made before it ended, also while no engine ran.
        adapter.read_back_fills(asked.created_at, {asked.id});
    }
}

// ---- refused cancels -----------------------------------------------------------------------------

bool Engine::settle_refused_cancel(const std::string& id, const ExchangeBackend& venue, const EngineError& refusal) {
    if (!askable(venue) || refusal.may_pass()) return false;
    const std::optional<Order> asked = orders_.get(id);
    if (!asked || !asked->is_open() || asked->venue_id_unknown) return false;
    auto found = venue.as_exchange().look_up(*asked);
    if (!found.ok()) {
        QV_WARN(kTarget, "cancel refused, and the look-up of the order failed; it stays open",
                {"order_id", venue::quote_body(id)}, {"exchange", asked->exchange},
                {"refusal", refusal.to_string()}, {"error", found.error().to_string()});
        return false;
    }
    if (!found.value().closed) return false;
    const OrderEnd end = found_end(found.value());
    {
        const auto booking = booking_lock();
        const std::optional<Order> now = orders_.get(id);
        if (!now || !now->is_open() || !same_state(*asked, *now)) {
            QV_WARN(kTarget, "look-up answer after a refused cancel dropped: the order changed meanwhile",
                    {"order_id", venue::quote_body(id)}, {"exchange", asked->exchange},
                    {"status", now ? member_name(now->status) : "gone"});
            return false;
        }
        close_at_venue(*asked, end.status, end.reason, end.op, "cancel refused: order closed as the venue reports it");
    }
    venue.as_exchange().read_back_fills(asked->created_at, {id});
    return true;
}

// ---- cancels of orders not held ------------------------------------------------------------------

Result<void> Engine::cancel_order(const std::string& requested) {
    // Recovery and cancels exclude each other.
    const auto recovery = cancel_lock();
    // An order of unknown outcome that recovery's look-up keyed to the
    // venue's id is canceled under that id.
    std::string order_id = requested;
    if (db_ && !orders_.contains(requested)) {
        const auto booking = booking_lock();
        if (auto it = found_unknown_.find(requested); it != found_unknown_.end()) order_id = it->second;
    }
    if (!orders_.contains(order_id) && db_)
        if (auto r = cancel_journal_open(order_id)) return std::move(*r);
    return cancel_held(order_id);
}

std::optional<Result<void>> Engine::cancel_journal_open(const std::string& order_id) {
    std::optional<Order> row;
    const ExchangeBackend* venue = nullptr;
    for (const auto& [name, backend] : exchanges_) {
        if (backend.is_simulated()) continue;
        auto rows = read_db<std::vector<Order>>("open_acknowledged_orders",
                                                [&](Database& db) { return db.open_acknowledged_orders(name); });
        if (!rows) continue;
        for (Order& o : *rows)
            if (o.id == order_id && o.is_open()) {
                o.exchange = name;
                row = std::move(o);
                venue = &backend;
                break;
            }
        if (row) break;
    }
    if (!row) return std::nullopt;
    const Exchange& adapter = venue->as_exchange();
    // Registered like a taken-back order, so the adapter can reach it.
    adapter.remember_open(*row);
    Result<void> outcome = adapter.cancel_order(order_id);
    OrderEnd end{OrderStatus::Canceled, "user requested", "order_canceled"};
    if (!outcome.ok()) {
        const EngineError& refusal = outcome.error();
        if (refusal.order_closed() != EngineError::Closed::No) {
            end = reported_end(refusal);
        } else {
            if (!askable(*venue) || refusal.may_pass()) return outcome;
            auto found = adapter.look_up(*row);
            if (!found.ok() || !found.value().closed) return outcome;
            end = found_end(found.value());
        }
    }
    // Not taken back: the journal's row is the order's only record, and a
    // later recovery takes it back from the row written here.
    Order closed = *row;
    closed.status = end.status;
    closed.status_reason = end.reason;
    {
        std::lock_guard<WaitMutex> g(db_mutex_);
        journal_batch_locked({}, {closed}, end.op);
    }
    risk_.forget_order(order_dedup_hash(row->market_id, row->side, row->order_side, row->size, row->price));
    QV_INFO(kTarget, "order of an earlier run canceled before it was taken back", {"order_id", venue::quote_body(order_id)},
            {"exchange", row->exchange}, {"reason", end.reason});
    return Result<void>{};
}

std::vector<std::string> Engine::settle_canceled(const std::string& venue, const std::vector<std::string>& ids,
                                                 const char* reason, const char* label, size_t& closed) {
    std::vector<std::string> rest;
    rest.reserve(ids.size());
    const ExchangeBackend* backend = find_venue(venue);
    std::optional<std::vector<Order>> journal_open;
    for (const std::string& id : ids) {
        const std::optional<Order> o = orders_.get(id);
        if (o && o->is_open() && o->venue_id_unknown && backend && askable(*backend)) {
            // Canceled by its client id: the venue's id is learnt so that
            // the order's fills are booked under it.
            const Exchange& adapter = backend->as_exchange();
            auto found = adapter.find_unknown(*o);
            if (found.ok() && !found.value().venue_id.empty()) {
                (void)ended_unknown(*o, found.value().venue_id, adapter, {OrderStatus::Canceled, reason, label});
                ++closed;
                continue;
            }
            QV_WARN(kTarget, "canceled order of unknown outcome not found by its client id; its venue id stays unknown",
                    {"order_id", venue::quote_body(id)}, {"exchange", venue},
                    {"error", found.ok() ? std::string("no venue id") : found.error().to_string()});
        } else if (!o && db_ && backend && !backend->is_simulated()) {
            // An earlier run's order the journal shows open, not taken back:
            // the venue's confirmed cancel is journalled.
            if (!journal_open)
                journal_open = read_db<std::vector<Order>>(
                    "open_acknowledged_orders", [&](Database& db) { return db.open_acknowledged_orders(venue); });
            const Order* row = nullptr;
            if (journal_open)
                for (const Order& j : *journal_open)
                    if (j.id == id && j.is_open()) row = &j;
            if (row) {
                Order c = *row;
                c.exchange = venue;
                c.status = OrderStatus::Canceled;
                c.status_reason = reason;
                std::lock_guard<WaitMutex> g(db_mutex_);
                journal_batch_locked({}, {c}, label);
                continue;
            }
        }
        rest.push_back(id);
    }
    return rest;
}

}  // namespace quorvel
