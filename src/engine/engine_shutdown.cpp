// The shutdown: the last position snapshot, every venue's cancels with
// retries of passing failures within a bounded time, the run closed.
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
}  // namespace

// ---- shutdown ----------------------------------------------------------------------------------------

namespace {
MonoClock::duration scaled_secs(double secs) {
    return std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(secs * net::seam::time_scale()));
}

// Waits `wait` before a retry that must start before `deadline`: false
// (without waiting) when it would start after it, or when Ctrl-C ends the
// wait.
bool wait_for_retry(MonoClock::duration wait, MonoClock::time_point deadline) {
    const auto at = MonoClock::now() + wait;
    if (at > deadline) return false;
    constexpr auto kSlice = std::chrono::milliseconds(50);
    for (auto now = MonoClock::now(); now < at; now = MonoClock::now()) {
        if (wait_interrupted(true)) return false;
        std::this_thread::sleep_for(std::min<MonoClock::duration>(at - now, kSlice));
    }
    return !wait_interrupted(false);
}

}  // namespace

std::vector<std::string> Engine::open_ids_on(const std::string& venue, bool acknowledged_only) const {
    std::vector<std::string> ids;
    for (const Order& o : orders_.open_orders())
        if (o.exchange == venue && !(acknowledged_only && o.venue_id_unknown)) ids.push_back(o.id);
    return ids;
}

bool Engine::shutdown_cancel_unknown(const Order& order, const Exchange& venue) {
    // The values the cancel's requests sent stay masked until the texts made
    // from their answers are written.
    const KeepSentValues keep_masked;
    std::string venue_id;
    auto r = venue.cancel_unknown(order, venue_id);
    if (r.ok()) {
        (void)ended_unknown(order, venue_id, venue, {OrderStatus::Canceled, "engine_shutdown", "shutdown_cancel"});
        return false;
    }
    const EngineError& e = r.error();
    if (!venue_id.empty() && e.order_closed() != EngineError::Closed::No)
        (void)ended_unknown(order, venue_id, venue, reported_end(e));
    else if (e.order_absent())
        (void)close_absent(order, e.detail());
    else if (e.may_pass())
        return true;
    return false;
}

void Engine::shutdown_cancel(const std::string& name, const ExchangeBackend& backend,
                             MonoClock::time_point deadline) {
    const auto recovery = cancel_lock(nullptr);
    const Exchange& venue = backend.as_exchange();
    if (recovery.stopped) {
        // Ctrl-C while it waited for a recovery: nothing is sent.
        if (auto left = open_ids_on(name); !left.empty())
            QV_WARN(kTarget, "orders may still be live at the venue after the shutdown (kept open in the journal)",
                    {"exchange", name}, {"count", static_cast<uint64_t>(left.size())},
                    {"orders", quote_ids(left)});
        return;
    }
    std::vector<Order> open_before;
    for (Order& o : orders_.open_orders())
        if (o.exchange == name) open_before.push_back(std::move(o));
    // Each retry waits first: kShutdownFirstWaitSecs, then twice the wait
    // before it, up to kShutdownMaxWaitSecs.
    MonoClock::duration wait = scaled_secs(kShutdownFirstWaitSecs);
    auto may_retry = [&] {
        if (!wait_for_retry(wait, deadline)) return false;
        wait = std::min(wait * 2, scaled_secs(kShutdownMaxWaitSecs));
        return true;
    };
    // The venue's cancel-all, again while it fails transiently.
    bool canceled_all = false;
    // A venue whose cancel-all sweeps markets reports an earlier run's
    // orders it reaches there (see cancel_all_venues).
    register_swept_markets(name, backend);
    for (bool first = true; !canceled_all && (first || may_retry()); first = false) {
        std::vector<std::string> ids;
        auto r = venue.cancel_all(&ids);
        if (!r.ok()) {
            const bool again = r.error().may_pass();
            QV_WARN(kTarget, again ? "shutdown cancel failed, will retry" : "shutdown cancel failed",
                    {"exchange", name}, {"error", r.error().to_string()});
            if (!again) break;
            continue;
        }
        if (r.value() > 0)
            QV_INFO(kTarget, "canceled orders on engine drop", {"exchange", name}, {"count", r.value()});
        // The journal records what the shutdown cancelled before the run closes.
        close_canceled(name, venue.reports_canceled_ids(), ids, "engine_shutdown", "shutdown_cancel",
                       [](const Order&) { return true; });
        canceled_all = true;
    }
    // What is left may have failed transiently inside the venue's
    // cancel-all: each order is tried once more on its own (one of unknown
    // outcome by its client id, as cancel_order sends it, where the venue
    // can find an order so), then again while it fails transiently.
    std::vector<std::string> retry;
    if (canceled_all) retry = open_ids_on(name, !venue.finds_unknown());
    while (!retry.empty() && may_retry()) {
        std::vector<std::string> again;
        for (const std::string& id : retry) {
            auto o = orders_.get(id);
            if (!o || !o->is_open()) continue;
            if (o->venue_id_unknown) {
                if (shutdown_cancel_unknown(*o, venue)) again.push_back(id);
                continue;
            }
            auto r = venue.cancel_order(id);
            if (r.ok()) {
                close_orders({id}, "engine_shutdown", "shutdown_cancel");
            } else if (r.error().order_closed() != EngineError::Closed::No) {
                (void)close_as_reported(*o, r.error());
            } else if (r.error().may_pass()) {
                again.push_back(id);
            }
        }
        retry = std::move(again);
    }
    // A stop whose exit these cancels ended with size left protects the
    // holding again from the next run on.
    exits_canceled_by_shutdown(name, backend, open_before, deadline);
    if (auto left = open_ids_on(name); !left.empty())
        QV_WARN(kTarget, "orders may still be live at the venue after the shutdown (kept open in the journal)",
                {"exchange", name}, {"count", static_cast<uint64_t>(left.size())}, {"orders", quote_ids(left)});
}

void Engine::release_refused_journal() {
    QV_WARN(kTarget,
            "engine shutting down on a journal it could not read: nothing is written into it, and the orders "
            "taken from it are left alone at their venues",
            {"path", journal_path_});
    for (const auto& [name, backend] : exchanges_) {
        // A simulated venue's orders end with the process.
        if (backend.is_simulated()) continue;
        const Exchange& venue = backend.as_exchange();
        std::vector<std::string> taken, left;
        for (const Order& o : orders_.open_orders()) {
            if (o.exchange != name) continue;
            if (o.from_journal) {
                taken.push_back(o.id);
                continue;
            }
            // This run's own order, by its own request (a cancel-all would
            // reach the orders taken from the journal too).
            const KeepSentValues keep_masked;
            std::string venue_id;
            const bool canceled = o.venue_id_unknown ? venue.cancel_unknown(o, venue_id).ok()
                                                     : venue.cancel_order(o.id).ok();
            if (!canceled) left.push_back(o.id);
        }
        if (!taken.empty())
            QV_WARN(kTarget, "orders taken from the refused journal left alone at the venue", {"exchange", name},
                    {"count", static_cast<uint64_t>(taken.size())}, {"orders", quote_ids(taken)});
        if (!left.empty())
            QV_WARN(kTarget, "orders may still be live at the venue after the shutdown", {"exchange", name},
                    {"count", static_cast<uint64_t>(left.size())}, {"orders", quote_ids(left)});
    }
    stop_feeds();
    feeds_.reset();
}

void Engine::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    if (journal_refused_.load()) return release_refused_journal();
    save_snapshot("shutdown_snapshot", false);
    QV_WARN(kTarget, "engine shutting down, attempting to cancel all orders");
    // The retries of every venue share one bound.
    const auto deadline = MonoClock::now() + scaled_secs(kShutdownRetrySecs);
    for (const auto& [name, backend] : exchanges_) shutdown_cancel(name, backend, deadline);
    for (const auto& [name, backend] : exchanges_) journal_placement_waits(name, backend, true);
    write_read_marks(true);
    give_back_numbers();
    if (auto left = rewrite_contingent_rows(); !left.empty())
        QV_WARN(kTarget, "contingent orders whose last change the journal does not hold after the shutdown",
                {"count", static_cast<uint64_t>(left.size())}, {"contingent", quote_ids(left)});
    stop_feeds();
    with_db("shutdown_end_run", [&](Database& db) { return db.end_strategy_run(); });
    feeds_.reset();
}

}  // namespace quorvel
