// Fills in: booking a venue's fills once (seen set, positions, the order's
// filled size, one journal transaction per batch), the fills a re-keying
// order stashes, position snapshots, the tick and the fill polls.
//
// With a journal, fills are applied to positions and journalled under the
// journal lock, which position snapshots take too, so a snapshot holds
// exactly the fills journalled before it.
#include "engine/engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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
constexpr const char* kPositionsTarget = "_quorvel::positions";

bool finite(double x) { return std::isfinite(x); }
}  // namespace

// ---- fills -------------------------------------------------------------------------------------------

bool Engine::apply_fill_update(const std::string& order_id, double size) {
    return orders_.with_write(order_id, [&](Order& o) {
        o.filled_size += size;
        o.remaining_size = std::max(o.size - o.filled_size, 0.0);
        // A closed order stays closed (one the venue reported filled too,
        // whose fills may come after).
        if (o.is_open())
            o.status = nothing_remaining(o.remaining_size, o.size) ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
    });
}

void Engine::end_in_flight() {
    // With no submission in flight, whatever is still stashed belongs to no
    // order that can arrive: drop it.
    if (inflight_.fetch_sub(1, std::memory_order_acq_rel) == 1 && deferred_count_.load() != 0) {
        std::lock_guard<std::mutex> g(deferred_mutex_);
        if (inflight_.load(std::memory_order_acquire) == 0) {
            deferred_.clear();
            deferred_count_.store(0);
        }
    }
}

bool Engine::defer_if_rekeying(const std::string& order_id, Deferred d) {
    if (inflight_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> g(deferred_mutex_);
    // Counted before the second look: a drain that then reads a zero count
    // re-keyed the order before that look, which therefore finds it.
    deferred_count_.fetch_add(1);
    // Re-keying enters the order before it drains, so a second look under
    // the stash lock decides who applies the update.
    if (orders_.contains(order_id)) {
        deferred_count_.fetch_sub(1);
        return false;
    }
    deferred_[order_id].push_back(std::move(d));
    return true;
}

bool Engine::apply_to_order(const Fill& fill) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (apply_fill_update(fill.order_id, fill.size)) return true;
        if (defer_if_rekeying(fill.order_id, Deferred{fill})) return false;
    }
    // No order holds this id yet: an order keyed to it later takes the fill
    // (booked_under).
    if (fill.size > 0.0 && !fill.order_id.empty()) {
        std::lock_guard<std::mutex> g(unheld_mutex_);
        if (auto it = unheld_fills_.find(fill.order_id); it != unheld_fills_.end()) it->second += fill.size;
        else if (unheld_fills_.size() < kUnheldKept) unheld_fills_.emplace(fill.order_id, fill.size);
    }
    return false;
}

void Engine::drain_deferred(const std::string& order_id) {
    // Nothing stashed (the usual case): no lock.
    if (deferred_count_.load() == 0) return;
    std::vector<Deferred> pending;
    {
        std::lock_guard<std::mutex> g(deferred_mutex_);
        auto it = deferred_.find(order_id);
        if (it == deferred_.end()) return;
        pending = std::move(it->second);
        deferred_.erase(it);
        deferred_count_.fetch_sub(pending.size());
        // Until they are applied, a recovery leaves the order's count to them.
        draining_.insert(order_id);
    }
    bool updated = false;
    for (auto& d : pending) {
        if (d.fill) {
            updated = apply_fill_update(order_id, d.fill->size) || updated;
        } else {
            if (updated) journal_orders("order_fill", {order_id});
            updated = false;
            close_orders({order_id}, d.reason, d.label);
        }
    }
    {
        std::lock_guard<std::mutex> g(deferred_mutex_);
        draining_.erase(draining_.find(order_id));
    }
    if (updated) journal_orders("order_fill", {order_id});
}

bool Engine::mark_seen(const std::string& fill_id) { return seen_.insert(fill_id); }

void Engine::evict_seen() {
    if (seen_.size() > kSeenEvictAbove) seen_.evict_oldest(kSeenEvictBatch);
}

void Engine::drop_journalled(std::vector<Fill>& fills, std::unordered_set<std::string>* foreign) {
    if (!db_ || fills.empty()) return;
    std::lock_guard<WaitMutex> g(db_mutex_);
    std::erase_if(fills, [&](const Fill& f) {
        // A failed read books the fill: its row then goes in, or is skipped
        // with a WARN, as before this check.
        auto row = db_->fill_row(f.fill_id);
        if (!row.ok() || *row == Database::FillRow::Absent) return false;
        // Another engine on the journal booked a fill of an order this one
        // tracks first (its poll reads the same account): this engine books
        // it too, so the order closes once its fills cover it and its stop
        // sells what it bought. One this run booked itself, whose row the
        // journal refused, is held already.
        if (foreign && *row == Database::FillRow::Foreign && orders_.contains(f.order_id) &&
            !booked_unjournalled(f.fill_id)) {
            QV_DEBUG(kTarget, "fill another engine journalled first, booked for its order",
                     {"fill_id", quote_body(f.fill_id)}, {"order_id", quote_body(f.order_id)});
            foreign->insert(f.fill_id);
            return false;
        }
        QV_DEBUG(kTarget, "fill already journalled, skipped", {"fill_id", quote_body(f.fill_id)});
        // Another engine's, which this one's positions do not hold (until
        // a sync takes its venue's figures, or its order is keyed to this
        // engine's).
        if (*row == Database::FillRow::Foreign && !booked_unjournalled(f.fill_id)) note_passed_over(f);
        return true;
    });
}

bool Engine::booked_unjournalled(std::string_view fill_id) const {
    return std::any_of(unjournalled_fills_.begin(), unjournalled_fills_.end(),
                       [&](const Unjournalled& u) { return u.fill.fill_id == fill_id; });
}

void Engine::append_fills(std::vector<Fill> fills) {
    std::lock_guard<std::mutex> g(fills_mutex_);
    for (auto& f : fills) {
        if (fills_.size() < kFillsKept) {
            fills_.push_back(std::move(f));
        } else {
            // Full: the newest takes the oldest's place.
            fills_[fills_head_] = std::move(f);
            fills_head_ = (fills_head_ + 1) % kFillsKept;
        }
    }
}

void Engine::book_fills(const std::vector<Fill>& fills, const std::unordered_set<std::string>* journalled) {
    std::unique_lock<WaitMutex> journal;
    if (db_) journal = std::unique_lock<WaitMutex>(db_mutex_);
    // Each fill's order row is the order as that fill left it (copied at
    // once: a later fill of the same order in this batch changes it again).
    std::vector<Order> states;
    if (db_) states.reserve(fills.size());
    // Those a sync's record counts already, whose holding's record is
    // journalled again past them once they are.
    std::vector<const Fill*> in_record;
    for (const Fill& f : fills) {
        // A fill a sync's figures count already changes its order only.
        if (!counted_by_sync(f.fill_id)) {
            // One a sync reads (back) after a restart, of an order no one
            // here holds, made before the listing of its holding's latest
            // record was fetched: that record counts it.
            const std::optional<double> made_at = made_at_in_sync(f);
            if (made_at && counted_by_record(f, *made_at)) {
                QV_INFO(kTarget, "fill counted already by the venue's figures a sync took after it was made",
                        {"fill_id", quote_body(f.fill_id)}, {"order_id", quote_body(f.order_id)},
                        {"market", quote_body(f.market_id)}, {"exchange", f.exchange}, {"size", f.size});
                in_record.push_back(&f);
            } else if (apply_in_order(f)) {
                note_booked_now(f, made_at);
            }
        }
        if (apply_to_order(f) && db_)
            if (auto o = orders_.get(f.order_id)) states.push_back(std::move(*o));
    }
    if (!db_) return;
    std::vector<Fill> unjournalled;
    if (journalled && !journalled->empty()) {
        unjournalled.reserve(fills.size());
        for (const Fill& f : fills)
            if (!journalled->contains(f.fill_id)) unjournalled.push_back(f);
    }
    const std::vector<Fill>& rows = journalled && !journalled->empty() ? unjournalled : fills;
    if (in_record.empty())
        journal_batch_locked(rows, states, "order_fill");
    else
        journal_counted_once(rows, states, in_record);
}

namespace {
bool stamped(const Fill& f) { return std::isfinite(f.timestamp) && f.timestamp > 0.0; }
}  // namespace

void Engine::drop_stale_oversold(const Fill& f) {
    if (!any_oversold_.load() || !stamped(f) || !(f.timestamp - kOversoldWaitSecs > oversold_earliest_)) return;
    const double before = f.timestamp - kOversoldWaitSecs;
    double earliest = std::numeric_limits<double>::infinity();
    for (auto it = oversold_.begin(); it != oversold_.end();) {
        std::erase_if(it->second, [&](const Oversold& w) {
            if (w.exchange != f.exchange || !(w.timestamp + w.clock_step < before)) {
                earliest = std::min(earliest, w.timestamp + w.clock_step);
                return false;
            }
            QV_WARN(kPositionsTarget,
                    "sell beyond the position dropped: no buy stamped before it was listed within the venue's "
                    "re-read window",
                    {"fill_id", quote_body(w.fill_id)}, {"exchange", w.exchange},
                    {"market", quote_body(it->first.first)}, {"side", member_name(it->first.second)},
                    {"beyond", w.size});
            return true;
        });
        it = it->second.empty() ? oversold_.erase(it) : std::next(it);
    }
    oversold_earliest_ = earliest;
    any_oversold_.store(!oversold_.empty());
}

bool Engine::apply_in_order(const Fill& f) {
    const bool sell = f.order_side == OrderSide::Sell;
    // Only the venue's stamps order a buy before a sell: a fill without one
    // neither waits nor sells what waits. A simulated venue's fills are made
    // by the engine itself and booked in the order they were made (their
    // stamps tie within a tick): a sell beyond the position there sold what
    // was not held, and no later fill came before it.
    const std::optional<ExchangeKind> kind = exchange_kind_from_key(f.exchange);
    const bool timed = stamped(f) && !(kind && is_simulated(*kind));
    drop_stale_oversold(f);
    const double held = sell && timed ? positions_.size_of(f.market_id, f.side) : 0.0;
    if (!positions_.apply_fill(f)) return false;
    note_booked(f);
    if (!timed) return true;
    if (sell) {
        if (f.size > held && !nothing_remaining(f.size - held, f.size)) {
            oversold_[{f.market_id, f.side}].push_back(
                Oversold{f.fill_id, f.exchange, f.size - held, f.price, f.timestamp, f.multiplier, f.clock_step});
            oversold_earliest_ = std::min(oversold_earliest_, f.timestamp + f.clock_step);
            any_oversold_.store(true);
        }
        return true;
    }
    if (!any_oversold_.load()) return true;
    const auto it = oversold_.find({f.market_id, f.side});
    if (it == oversold_.end()) return true;
    // The buy came before these sells at the venue: they sell from it now,
    // at their own prices (their fees were booked with them).
    std::vector<Oversold>& waiting = it->second;
    for (auto w = waiting.begin(); w != waiting.end();) {
        const double now_held = positions_.size_of(f.market_id, f.side);
        // Stamped no later than the sell, allowing for a step back of the
        // venue's clock measured when either was booked.
        if (w->exchange != f.exchange || !(f.timestamp <= w->timestamp + std::max(w->clock_step, f.clock_step)) ||
            !(now_held > 0.0)) {
            ++w;
            continue;
        }
        const double sold = std::min(w->size, now_held);
        Fill rest;
        rest.fill_id = w->fill_id;
        rest.market_id = f.market_id;
        rest.side = f.side;
        rest.order_side = OrderSide::Sell;
        rest.price = w->price;
        rest.size = sold;
        rest.timestamp = w->timestamp;
        rest.exchange = w->exchange;
        rest.multiplier = w->multiplier;
        positions_.apply_fill(rest);
        if (nothing_remaining(w->size - sold, w->size)) {
            w = waiting.erase(w);
        } else {
            w->size -= sold;
            ++w;
        }
    }
    if (waiting.empty()) oversold_.erase(it);
    any_oversold_.store(!oversold_.empty());
    if (oversold_.empty()) oversold_earliest_ = std::numeric_limits<double>::infinity();
    return true;
}

uint64_t Engine::save_snapshot(const char* op, bool keep_empty) {
    const auto booking = booking_lock();
    std::lock_guard<WaitMutex> g(db_mutex_);
    auto snap = positions_.snapshot();
    if (db_ && (keep_empty || !snap.empty())) {
        // Positions that count a fill the journal refused are no complete
        // state: the next run replays from an earlier batch and reads the
        // fill back, counting it once. Nor are they while a sell's excess
        // waits for a buy (oversold_): the replay of the sell waits again.
        auto r = db_->save_position_snapshot(snap, snapshot_complete());
        if (!r.ok()) QV_ERROR(kTarget, "database operation failed", {"op", op}, {"error", r.error().text()});
    }
    return snap.size();
}

void Engine::drop_oversized_fills(std::vector<Fill>& fills) const {
    // A network venue's fill larger than the whole limit order it names
    // cannot be real (a broken reply): it is refused loudly rather than
    // booked into the positions. Market orders are left alone, as some venues
    // size them in another unit than their fills.
    std::erase_if(fills, [&](const Fill& f) {
        if (!(f.size > 0.0)) return false;
        const auto limit = orders_.with_read(f.order_id, [](const Order& o) {
            return o.order_type == OrderType::Limit ? o.size : std::numeric_limits<double>::infinity();
        });
        if (!limit || !(f.size > *limit * (1.0 + 1e-6) + 1e-9)) return false;
        QV_ERROR(kPositionsTarget, "rejecting fill larger than its order", {"fill_id", quote_body(f.fill_id)},
                 {"order_id", quote_body(f.order_id)}, {"exchange", f.exchange}, {"size", f.size}, {"order_size", *limit});
        return true;
    });
}

void Engine::in_venue_order(std::vector<Fill>& fills) {
    // A venue may list newest first, or pages in any order: the stamped
    // fills are put in the order of their stamps (ties as listed), in the
    // places the stamped ones held, so a buy is booked before a sell it
    // preceded and the journal's rows replay in the same order.
    // Already in order (the usual case): nothing is moved or allocated.
    double last = -std::numeric_limits<double>::infinity();
    bool ordered = true;
    for (const Fill& f : fills) {
        if (!stamped(f)) continue;
        if (f.timestamp < last) {
            ordered = false;
            break;
        }
        last = f.timestamp;
    }
    if (ordered) return;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < fills.size(); ++i)
        if (stamped(fills[i])) at.push_back(i);
    std::vector<Fill> timed;
    timed.reserve(at.size());
    for (std::size_t i : at) timed.push_back(std::move(fills[i]));
    std::stable_sort(timed.begin(), timed.end(), [](const Fill& a, const Fill& b) { return a.timestamp < b.timestamp; });
    for (std::size_t k = 0; k < at.size(); ++k) fills[at[k]] = std::move(timed[k]);
}

uint64_t Engine::process_exchange_fills(std::vector<Fill> fills) {
    if (fills.empty()) return 0;
    // From the seen-set check to the journal write, excluding recovery.
    const auto booking = booking_lock();
    // The fills kept are compacted to the front of the batch, in order.
    std::vector<Fill>& fresh = fills;
    {
        std::lock_guard<std::mutex> g(seen_mutex_);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < fills.size(); ++i) {
            Fill& f = fills[i];
            if (!f.numbers_finite()) {
                // Refused everywhere: not seen, not applied, not journalled.
                QV_WARN(kPositionsTarget, "rejecting fill with non-finite numeric field", {"fill_id", quote_body(f.fill_id)},
                        {"price", f.price}, {"size", f.size}, {"fee", f.fee}, {"multiplier", f.multiplier});
                continue;
            }
            if (!mark_seen(f.fill_id)) {
                QV_DEBUG(kTarget, "duplicate fill skipped in engine", {"fill_id", quote_body(f.fill_id)});
                continue;
            }
            if (kept != i) fills[kept] = std::move(f);
            ++kept;
        }
        fills.erase(fills.begin() + static_cast<std::ptrdiff_t>(kept), fills.end());
        evict_seen();
    }
    // The seen set keeps the newest ids only: an older fill listed again is
    // found in the journal.
    std::unordered_set<std::string> foreign;
    drop_journalled(fresh, &foreign);
    in_venue_order(fresh);
    // A network venue's fills carry how far its clock was lately measured
    // to step back (journalled with them, for the replay).
    {
        const std::string* last = nullptr;
        double step = 0.0;
        for (Fill& f : fresh) {
            if (!last || *last != f.exchange) {
                last = &f.exchange;
                const ExchangeBackend* venue = find_venue(f.exchange);
                step = venue && !venue->is_simulated() ? venue->as_exchange().clock_step_back() : 0.0;
            }
            if (step > f.clock_step) f.clock_step = step;
        }
    }
    for (const Fill& f : fresh) {
        QV_INFO(kTarget, "fill processed", {"fill_id", quote_body(f.fill_id)}, {"order_id", quote_body(f.order_id)},
                {"market", quote_body(f.market_id)},
                {"exchange", f.exchange}, {"side", member_name(f.order_side)}, {"price", f.price},
                {"size", f.size});
    }
    book_fills(fresh, &foreign);
    uint64_t n = fresh.size();
    append_fills(std::move(fresh));
    return n;
}

size_t Engine::close_orders(const std::vector<std::string>& ids, const char* reason, const char* label) {
    std::vector<std::string> changed;
    for (const auto& id : ids) {
        if (!orders_.contains(id) && defer_if_rekeying(id, Deferred{std::nullopt, reason, label})) continue;
        if (orders_.mark_canceled(id, reason)) changed.push_back(id);
        exit_sales_.ended(id);
    }
    journal_orders(label, changed);
    return changed.size();
}

size_t Engine::close_canceled(const std::string& venue, bool reported, const std::vector<std::string>& ids,
                            const char* reason, const char* label,
                            const std::function<bool(const Order&)>& fallback) {
    if (reported) {
        size_t settled = 0;
        const std::vector<std::string> rest = settle_canceled(venue, ids, reason, label, settled);
        return settled + close_orders(rest, reason, label);
    }
    // A venue that cannot say which orders it cancelled: close the engine's
    // open orders on it that the caller selects.
    std::vector<std::string> listed;
    for (const Order& o : orders_.open_orders())
        if (o.exchange == venue && fallback(o)) listed.push_back(o.id);
    return close_orders(listed, reason, label);
}

CallResult<uint64_t> Engine::tick(const std::string& market_id, double mid_price,
                                  const std::optional<std::string>& exchange) {
    const std::string& name = exchange ? *exchange : primary_;
    const ExchangeBackend* venue = find_venue(name);
    if (!venue) {
        QV_WARN(kTarget, "tick on unknown exchange ignored", {"exchange", name});
        return uint64_t{0};
    }
    uint64_t simulated = 0;
    std::vector<std::string> expired;
    std::vector<Fill> fills;
    std::unique_lock<FillLock> fills_held;
    std::optional<FillPoll> poll;
    std::optional<double> whole_since;
    MonoClock::time_point polled_at{};
    bool whole = false;
    uint64_t generation = 0;
    if (PaperExchange* paper = venue->as_paper()) {
        // The tick hands over the venue's queued fills under the same lock.
        auto r = paper->tick(market_id, mid_price, &fills);
        if (!r.ok()) return std::move(r).error();
        simulated = r.value().fills;
        expired = std::move(r.value().expired);
    } else {
        if (BookSimExchange* sim = venue->as_book_sim()) {
            // The book simulator walks its stored book; the mid price is not used.
            auto r = sim->tick(market_id);
            simulated = r.fills;
            expired = std::move(r.expired);
        }
        // A network venue's poll and its booking hold its fill lock.
        if (!venue->is_simulated()) {
            if (venue->fills_busy_here()) throw BusyOnThisThread("tick", "the fill poll or amendment of " + name);
            fills_held = venue->hold_fills();
            if (!fills_held.owns_lock()) return uint64_t{0};
            poll.emplace(*this, name);
            generation = exit_sales_.poll_started();
        }
        polled_at = mono_now();
        PolledFills polled = venue->as_exchange().poll_and_check();
        fills = std::move(polled.fills);
        whole_since = polled.read_whole_since;
        whole = polled.whole;
        if (!venue->is_simulated()) drop_oversized_fills(fills);
    }
    // Orders a network venue's poll found ended close once its fills are booked.
    std::vector<EndedOrder> ended;
    if (!venue->is_simulated()) ended = venue->as_exchange().take_ended();
    uint64_t n = process_exchange_fills(std::move(fills));
    if (poll) poll->end(whole_since);
    if (whole && generation) exit_sales_.poll_booked(name, generation);
    if (!ended.empty()) close_ended(ended);
    close_expired(expired);
    if (simulated > 0)
        QV_DEBUG(kTarget, "tick", {"exchange", name}, {"market", market_id}, {"fills", simulated});
    // After a whole read, the orders of unknown outcome and those whose
    // recovery look-up failed are asked about (the fill lock let go).
    if (whole && !venue->is_simulated()) {
        if (fills_held.owns_lock()) fills_held.unlock();
        settle_after_poll(name, *venue);
        end_unfilled_exits(name, *venue, polled_at, whole_since);
        if (whole_since) settle_shutdown_exits(name, generation);
    }
    release_settled_stops();
    return n;
}

uint32_t Engine::poll_fills() {
    struct Batch {
        FillPoll poll;
        uint64_t generation;
        MonoClock::time_point polled_at;
        PolledFills polled;
        const std::string* name;
        const ExchangeBackend* venue;
    };
    std::vector<Batch> batches;
    std::vector<EndedOrder> ended;
    // Each venue's fill lock, from its poll until what it read is booked
    // (Ctrl-C while waiting for one polls no further venue).
    std::vector<std::unique_lock<FillLock>> fills_held;
    // Inside a call under way on this thread that holds a venue's fill lock
    // or waits for it (from a signal handler), nothing is polled: no
    // venue's fills are read that could not be booked.
    for (const auto& [name, backend] : exchanges_)
        if (!backend.is_simulated() && backend.fills_busy_here())
            throw BusyOnThisThread("poll_fills", "the fill poll or amendment of " + name);
    for (const auto& [name, backend] : exchanges_) {
        if (backend.is_simulated()) continue;
        fills_held.push_back(backend.hold_fills());
        if (!fills_held.back().owns_lock()) break;
        FillPoll poll(*this, name);
        const uint64_t generation = exit_sales_.poll_started();
        const MonoClock::time_point polled_at = mono_now();
        PolledFills polled = backend.as_exchange().poll_and_check();
        drop_oversized_fills(polled.fills);
        batches.push_back({std::move(poll), generation, polled_at, std::move(polled), &name, &backend});
        for (EndedOrder& e : backend.as_exchange().take_ended()) ended.push_back(std::move(e));
    }
    uint64_t total = 0;
    for (Batch& b : batches) {
        total += process_exchange_fills(std::move(b.polled.fills));
        b.poll.end(b.polled.read_whole_since);
        // Every fill of the orders that ended before this poll began is booked.
        if (b.polled.whole) exit_sales_.poll_booked(*b.name, b.generation);
    }
    // Orders the polls found ended close once their fills are booked.
    close_ended(ended);
    // After a whole read, each venue is asked about its orders of unknown
    // outcome and those whose recovery look-up failed (fill locks let go).
    fills_held.clear();
    for (const Batch& b : batches)
        if (b.polled.whole) {
            settle_after_poll(*b.name, *b.venue);
            end_unfilled_exits(*b.name, *b.venue, b.polled_at, b.polled.read_whole_since);
            if (b.polled.read_whole_since) settle_shutdown_exits(*b.name, b.generation);
        }
    release_settled_stops();
    return static_cast<uint32_t>(total);
}

bool Engine::poll_one_venue(const std::string& name, const ExchangeBackend& backend) {
    // Held or waited for by a call under way on this thread: no whole poll now.
    if (backend.fills_busy_here()) return false;
    std::unique_lock<FillLock> held = backend.hold_fills();
    if (!held.owns_lock()) return false;
    return read_venue_fills(name, backend, true);
}

bool Engine::read_venue_fills(const std::string& name, const ExchangeBackend& backend, bool check_ended) {
    FillPoll poll(*this, name);
    const uint64_t generation = exit_sales_.poll_started();
    const Exchange& venue = backend.as_exchange();
    PolledFills polled = check_ended ? venue.poll_and_check() : venue.poll_fills_checked();
    drop_oversized_fills(polled.fills);
    const std::vector<EndedOrder> ended = venue.take_ended();
    process_exchange_fills(std::move(polled.fills));
    poll.end(polled.read_whole_since);
    if (polled.whole) exit_sales_.poll_booked(name, generation);
    close_ended(ended);
    return polled.whole;
}

CallResult<void> Engine::process_fill(const Fill& fill) {
    if (!finite(fill.price)) return PlainError::value("invalid fill price: " + fmt_plain(fill.price) + " (must be finite)");
    if (!finite(fill.fee)) return PlainError::value("invalid fill fee: " + fmt_plain(fill.fee) + " (must be finite)");
    if (!(finite(fill.size) && fill.size > 0))
        return PlainError::value("invalid fill size: " + fmt_plain(fill.size) + " (must be finite and > 0)");
    // From the seen-set check to the journal write, excluding recovery.
    const auto booking = booking_lock();
    {
        std::lock_guard<std::mutex> g(seen_mutex_);
        if (!mark_seen(fill.fill_id)) return {};
        evict_seen();
    }
    std::vector<Fill> one{fill};
    drop_journalled(one);
    if (one.empty()) return {};
    if (!orders_.contains(fill.order_id))
        QV_WARN(kTarget, "Processing fill for order not in OrderManager - may be from exchange",
                {"order_id", fill.order_id});
    // The order's new state is journalled with the fill, so the journal's
    // open orders stay right for recovery.
    book_fills({fill});
    append_fills({fill});
    return {};
}

std::vector<Fill> Engine::recent_fills() const {
    std::lock_guard<std::mutex> g(fills_mutex_);
    std::vector<Fill> out;
    out.reserve(fills_.size());
    const auto head = fills_.begin() + static_cast<std::ptrdiff_t>(fills_head_);
    out.insert(out.end(), head, fills_.end());
    out.insert(out.end(), fills_.begin(), head);
    return out;
}

}  // namespace quorvel
