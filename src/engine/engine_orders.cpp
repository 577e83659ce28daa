// Orders in: the submit core (projection, risk check, order entry,
// write-ahead journal row, venue call, re-keying to the venue's id) with its
// front doors, and amendments (in place on the simulated venues, cancel and
// replace on the network venues, sized under the venue's fill lock).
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
constexpr const char* kOrdersTarget = "_quorvel::orders";

PlainError unknown_exchange(const std::string& name) { return PlainError::value("unknown exchange: " + name); }
}  // namespace

// ---- submission -----------------------------------------------------------------------------------

std::pair<double, double> Engine::projection(const std::string& market_id) const {
    auto [position, notional] = positions_.market_size(market_id);
    double reduction = 0.0;
    for (const auto& [a, b] : netting_pairs_) {
        double hedged = std::fmin(positions_.market_exposure(a), positions_.market_exposure(b));
        if (hedged > 0) {
            double pa = positions_.market_avg_price(a), pb = positions_.market_avg_price(b);
            double price = (pa > 0 && pb > 0) ? (pa + pb) / 2 : pa > 0 ? pa : pb > 0 ? pb : 0.5;
            reduction += hedged * price;
        }
    }
    notional = std::max(notional - reduction, 0.0);
    return {position, notional};
}

class Engine::InFlight {
public:
    explicit InFlight(Engine& engine) : engine_(&engine) {
        engine.inflight_.fetch_add(1, std::memory_order_acq_rel);
    }
    ~InFlight() { end(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    void end() {
        if (engine_) std::exchange(engine_, nullptr)->end_in_flight();
    }

private:
    Engine* engine_;
};

namespace {
// What an error of a placement whose outcome is unknown adds: the id the
// order is kept under, which is the client order id it was sent with.
std::string unknown_placement_note(std::string_view client_id) {
    return "; kept open under its client order id " + std::string(client_id);
}
}  // namespace

CallResult<std::string> Engine::submit_core(const OrderRequest& asked, const std::string& venue_name,
                                            std::string* unknown_id, const BeforePlacement* before_placement) {
    const ExchangeBackend* venue = find_venue(venue_name);
    if (!venue) return unknown_exchange(venue_name);
    // The order as the venue takes it (its size and price at the venue's
    // precision): what is checked, journalled, sent and filled.
    OrderRequest req = asked;
    if (auto r = venue->as_exchange().at_precision(req); !r.ok()) return std::move(r).error();

    // The position book is read only when the checks get that far.
    struct Projected final : RiskManager::Projection {
        const Engine& engine;
        const OrderRequest& req;
        Projected(const Engine& e, const OrderRequest& r) : engine(e), req(r) {}
        std::pair<double, double> get() const override { return engine.projection(req.market_id); }
        double held() const override { return engine.positions_.size_of(req.market_id, req.side); }
    };
    if (auto v = risk_.check_order(req, Projected(*this, req))) {
        QV_DEBUG(kTarget, "risk rejection", {"market", req.market_id}, {"exchange", venue_name},
                 {"side", member_name(req.order_side)}, {"reason", v->to_string()});
        return EngineError::risk(std::move(*v));
    }
    if (auto me = market_events_.find(req.market_id); me != market_events_.end()) {
        auto ev = events_.find(me->second);
        const auto& limit = risk_.config().max_position_per_event;
        // An order that only reduces its position lowers the event's too.
        if (ev != events_.end() && limit &&
            !RiskManager::only_reduces(req, positions_.size_of(req.market_id, req.side))) {
            double total = 0;
            for (const auto& m : ev->second) total += positions_.market_exposure(m);
            double projected =
                req.order_side == OrderSide::Sell ? std::max(total - req.size, 0.0) : total + req.size;
            if (projected > *limit) {
                auto v = RiskViolation::event_position_limit_exceeded(projected, *limit);
                QV_DEBUG(kTarget, "event risk rejection", {"market", req.market_id}, {"event", me->second},
                         {"reason", v.to_string()});
                return EngineError::risk(std::move(v));
            }
        }
    }

    // The engine's id stays in this frame as the key of the in-flight order
    // (no second copy of the text).
    char uuid_text[36];
    write_uuid_v4(uuid_text);
    const std::string_view uuid(uuid_text, sizeof uuid_text);
    const double created_at = now_secs();
    const MonoClock::time_point placed = mono_now();
    Order order = Order::from_request(req, std::string(uuid), venue_name, OrderStatus::New, created_at);
    // An order that lives at a network venue is journalled before its
    // request goes out, as one of unknown outcome (status New): a process
    // that dies before the answer is journalled leaves the order in the
    // journal, and the next engine takes it back. The answer's row replaces
    // this one. The simulated venues' orders die with the process.
    // A placement the journal cannot record is not sent: every order that
    // may live at a venue is known to the journal.
    if (before_placement)
        if (auto r = (*before_placement)(order.id); !r.ok()) {
            risk_.forget_order(order_dedup_hash(req.market_id, req.side, req.order_side, req.size, req.price));
            return std::move(r).error();
        }
    const bool pending = db_ && !venue->is_simulated();
    if (pending)
        if (auto r = journal_pending(order, "order"); !r.ok()) {
            // Never sent: a retry is no duplicate.
            risk_.forget_order(order_dedup_hash(req.market_id, req.side, req.order_side, req.size, req.price));
            return std::move(r).error();
        }
    InFlight in_flight(*this);
    orders_.insert_in_flight(std::move(order));

    // The paper venue takes the engine's instant (one clock reading for both).
    // A network venue gets the engine's id as the client id of the order;
    // the values its request sent stay masked until the log line naming
    // the venue's id of the order is written.
    const PaperExchange* paper = venue->as_paper();
    std::optional<KeepSentValues> keep_masked;
    if (!venue->is_simulated()) keep_masked.emplace();
    Result<std::string> answer = [&] {
        if (paper) return paper->submit_order_at(req, created_at);
        if (venue->is_simulated()) return venue->as_exchange().submit_order(req);
        OrderRequest sent = req;
        sent.client_id.assign(uuid);
        return venue->as_exchange().submit_order(sent);
    }();

    if (answer.ok()) {
        std::string venue_id = answer.value();
        // Fill processing or a cancel may already have advanced the order:
        // only a New order becomes Submitted.
        orders_.rekey(uuid, venue_id, [](Order& o) {
            if (o.status == OrderStatus::New) o.status = OrderStatus::Submitted;
        });
        if (pending)
            journal_answer("order_submitted", {venue_id}, uuid);
        else
            journal_order("order_submitted", venue_id);
        drain_deferred(venue_id);
        in_flight.end();
        QV_INFO(kTarget, "order submitted", {"order_id", quote_body(venue_id)}, {"market", req.market_id},
                {"exchange", venue_name}, {"side", member_name(req.order_side)}, {"price", req.price},
                {"size", req.size});
        // An order its placement answer says ended (the unfilled rest of an
        // immediate order) closes at once; its fills are booked as polled.
        if (!venue->is_simulated())
            if (auto ended = venue->as_exchange().take_ended(venue_id)) close_ended({std::move(*ended)});
        return venue_id;
    }

    in_flight.end();
    if (answer.error().outcome_unknown()) {
        // The request may have reached the venue, which may hold the order:
        // it keeps the engine's id and stays open (New, with the error as
        // its reason) so that the user sees it and can reconcile it. The
        // error names that id, the client order id the venue got with it.
        EngineError unknown = std::move(answer).error().with_note(unknown_placement_note(uuid));
        const std::string text = unknown.to_string();
        orders_.rekey(uuid, std::string(uuid), [&](Order& o) {
            o.status_reason = text;
            o.venue_id_unknown = true;
        });
        placement_outcome_unknown(uuid, req, venue_name, text, pending, placed);
        if (unknown_id) unknown_id->assign(uuid);
        return unknown;
    }
    const std::string text = answer.error().to_string();
    // A refused order keeps the engine's id.
    orders_.rekey(uuid, std::string(uuid), [&](Order& o) {
        o.status = OrderStatus::Rejected;
        o.status_reason = text;
    });
    journal_answer("order_rejected", {std::string(uuid)}, pending ? uuid : std::string_view());
    // A stop's exit: its check logs the refusal once per stop and kind.
    QV_LOG(req.refusal_logged ? log::Level::Debug : log::Level::Warn, kTarget, "order rejected by exchange",
           {"market", req.market_id}, {"exchange", venue_name}, {"error", text});
    return std::move(answer).error();
}

void Engine::placement_outcome_unknown(std::string_view order_id, const OrderRequest& req,
                                       const std::string& venue_name, const std::string& text, bool pending,
                                       MonoClock::time_point placed) {
    {
        std::lock_guard<std::mutex> g(settle_mutex_);
        unknown_placed_.insert_or_assign(std::string(order_id), placed);
    }
    // The venue's cancel-all must reach it too (by the client id sent with it).
    if (const ExchangeBackend* venue = find_venue(venue_name))
        if (auto copy = orders_.get(std::string(order_id))) venue->as_exchange().remember_unknown(*copy);
    journal_answer("order_outcome_unknown", {std::string(order_id)}, pending ? order_id : std::string_view());
    QV_WARN(kTarget, "order outcome unknown", {"order_id", order_id}, {"market", req.market_id},
            {"exchange", venue_name}, {"error", text});
}

void Engine::keep_unknown_placement(const OrderRequest& req, const std::string& venue_name, const std::string& text,
                                    bool pending) {
    // Under the id the replacement was sent with as its client id.
    char uuid_text[36];
    if (req.client_id.empty()) write_uuid_v4(uuid_text);
    const std::string_view uuid = req.client_id.empty() ? std::string_view(uuid_text, sizeof uuid_text)
                                                         : std::string_view(req.client_id);
    const MonoClock::time_point placed = mono_now();
    Order order = Order::from_request(req, std::string(uuid), venue_name, OrderStatus::New, now_secs());
    order.status_reason = text;
    order.venue_id_unknown = true;
    orders_.insert(std::move(order));
    placement_outcome_unknown(uuid, req, venue_name, text, pending, placed);
}

CallResult<std::string> Engine::submit_order(const OrderRequest& req, const std::optional<std::string>& exchange) {
    const std::string& venue = exchange ? *exchange : primary_;
    if (auto ready = ensure_order_number(venue); !ready) return std::move(ready).error();
    return submit_core(req, venue);
}

CallResult<std::vector<std::string>> Engine::submit_quotes(const std::string& market_id,
                                                           const std::vector<Quote>& quotes, Side side,
                                                           const std::optional<std::string>& token_id,
                                                           bool neg_risk,
                                                           const std::optional<std::string>& exchange) {
    const std::string venue = exchange ? *exchange : primary_;
    std::vector<std::string> ids;
    ids.reserve(quotes.size() * 2);
    for (const Quote& q : quotes) {
        for (int leg = 0; leg < 2; ++leg) {
            OrderRequest r;
            r.market_id = market_id;
            r.side = side;
            r.order_side = leg == 0 ? OrderSide::Buy : OrderSide::Sell;
            r.size = q.size;
            r.price = leg == 0 ? q.bid : q.ask;
            r.order_type = OrderType::Limit;
            r.time_in_force = TimeInForce::GTC;
            r.post_only = true;
            r.token_id = token_id;
            r.neg_risk = neg_risk;
            auto id = submit_core(r, venue);
            if (!id.ok()) return std::move(id).error();
            ids.push_back(std::move(id).value());
        }
    }
    return ids;
}

CallResult<std::string> Engine::submit_market_order(const std::string& market_id, Side side, OrderSide order_side,
                                                    double size, const std::optional<std::string>& token_id,
                                                    bool neg_risk, const std::optional<std::string>& exchange) {
    OrderRequest r;
    r.market_id = market_id;
    r.side = side;
    r.order_side = order_side;
    r.size = size;
    r.price = 0.0;
    r.order_type = OrderType::Market;
    r.time_in_force = TimeInForce::FOK;
    r.post_only = false;
    r.token_id = token_id;
    r.neg_risk = neg_risk;
    const std::string& venue = exchange ? *exchange : primary_;
    if (auto ready = ensure_order_number(venue); !ready) return std::move(ready).error();
    return submit_core(r, venue);
}

CallResult<std::string> Engine::submit_order_smart(const OrderRequest& req,
                                                   const std::optional<std::string>& fallback_exchange) {
    const std::string fallback = fallback_exchange ? *fallback_exchange : primary_;
    // Routing reads the feeds' latest quotes; with no candidate the order
    // goes to the fallback venue.
    const std::optional<std::pair<std::string, double>> best = smart_route(req.order_side);
    const std::string route = best ? best->first : fallback;
    if (log::enabled(log::Level::Info, kTarget)) {
        if (best)
            QV_INFO(kTarget, "smart routing", {"target", route}, {"best_price", best->second},
                    {"side", member_name(req.order_side)});
        else
            QV_INFO(kTarget, "smart routing", {"target", route}, {"best_price", "None"},
                    {"side", member_name(req.order_side)});
    }
    auto r = submit_core(req, route);
    // An order whose outcome is unknown may stand at the routed venue: it is
    // never sent again elsewhere.
    if (r.ok() || route == fallback || (r.error().is_engine() && r.error().engine().outcome_unknown())) return r;
    std::string err = r.error().is_engine() ? r.error().engine().to_string() : r.error().plain().text;
    QV_WARN(kTarget, "smart routing failed, falling back", {"target", route}, {"fallback", fallback},
            {"error", err});
    return submit_core(req, fallback);
}

// ---- amendment ---------------------------------------------------------------------------------------

CallResult<std::string> Engine::amend_order(const std::string& order_id, std::optional<double> new_price,
                                            std::optional<double> new_size) {
    if (!new_price && !new_size) return PlainError::value("must specify new_price, new_size, or both");
    auto current = orders_.get(order_id);
    if (!current) return PlainError::value("order not found: " + order_id);
    const ExchangeBackend* venue = find_venue(current->exchange);
    if (!venue) return unknown_exchange(current->exchange);
    // At a network venue the replacement is sized from the order as it
    // stands with every fill polled so far booked, and no other poll reads
    // the venue's fills until the amendment's own poll has read them and
    // they are booked: the venue's fill lock is held from here to the end.
    std::unique_lock<FillLock> fills_held;
    if (!venue->is_simulated()) {
        if (venue->fills_busy_here())
            throw BusyOnThisThread("amend_order", "the fill poll or amendment of " + current->exchange);
        fills_held = venue->hold_fills();
        if (!fills_held.owns_lock())
            return EngineError::exchange(current->exchange + ": amend_order of order " + order_id +
                                         " interrupted before anything was sent");
        current = orders_.get(order_id);
        if (!current) return PlainError::value("order not found: " + order_id);
    }
    const Order& o = *current;
    // An amendment cancels by the venue's id, which this order lacks: it
    // can only be canceled (by its client id), nothing is sent.
    if (o.venue_id_unknown)
        return EngineError::exchange(o.exchange + ": cannot amend order " + order_id +
                                     ": the venue's id for it is unknown (its placement outcome is unknown); "
                                     "nothing was sent, cancel it instead");

    const bool in_place = venue->is_simulated();
    // A filled order (or one whose unfilled rest rounds to nothing) leaves
    // nothing to replace: said so, rather than refused for the empty
    // replacement's size by the risk check or the venue's number rules.
    if (!in_place && (o.status == OrderStatus::Filled || nothing_remaining(o.size - o.filled_size, o.size)))
        return EngineError::order("cannot amend order " + order_id + ": it is filled (" + fmt_plain(o.filled_size) +
                                  " of " + fmt_plain(o.size) + "); nothing was sent");
    // A new size within the fill tolerance of the filled size is the filled
    // size, as the simulated venues read it: at a network venue that leaves
    // no replacement to send, refused as an amendment to the filled size is.
    if (new_size && std::isfinite(*new_size) && *new_size > 0.0) new_size = amended_size(*new_size, o.filled_size);
    const double target = new_size.value_or(o.size);
    OrderRequest req = o.as_request();
    req.post_only = true;
    req.price = new_price.value_or(o.price);
    // A replacement order carries only what is still open of the original.
    req.size = in_place ? target : std::max(target - o.filled_size, 0.0);
    // A replacement is sent with a fresh engine id as its client id: the id
    // it is kept under should its outcome be unknown.
    if (!in_place) {
        char uuid_text[36];
        write_uuid_v4(uuid_text);
        req.client_id.assign(uuid_text, sizeof uuid_text);
    }

    // At a network venue a size not above what has filled leaves nothing to
    // replace.
    if (!in_place && new_size && std::isfinite(*new_size) && *new_size > 0.0 && !(req.size > 0.0))
        return PlainError::value("cannot amend order " + order_id + " to size " + fmt_plain(*new_size) +
                                 ": not above the size already filled (" + fmt_plain(o.filled_size) +
                                 "); nothing was sent");
    // The replacement as the venue takes it (as submit_core puts an order).
    if (!in_place)
        if (auto r = venue->as_exchange().at_precision(req); !r.ok()) return std::move(r).error();
    auto [position, notional] = projection(o.market_id);
    if (o.order_side == OrderSide::Buy) {
        position = std::max(position - o.remaining_size, 0.0);
        notional = std::max(notional - o.price * o.remaining_size, 0.0);
    }
    const uint64_t old_fp = order_dedup_hash(o.market_id, o.side, o.order_side, o.size, o.price);
    auto old_at = risk_.forget_order(old_fp);
    if (auto v = risk_.check_order(req, position, notional, positions_.size_of(o.market_id, o.side))) {
        // The order is unchanged, so its fingerprint stays in the window.
        if (old_at) risk_.restore_order(old_fp, *old_at);
        return EngineError::risk(std::move(*v));
    }

    // The original is closed, and journalled so, as soon as the venue
    // confirms its cancel: whatever follows (a replacement refused, never
    // sent, or whose answer a killed process never heard), no later run
    // takes it back as open. The replacement is a placement at a network
    // venue: journalled, as submit_core does, under its client id, just
    // before the venue's amendment sends it (after its checks, the cancel
    // of the original and its fill poll), so a kill before that leaves no
    // row of an order that was never sent. The values the amendment's
    // requests sent stay masked until its log lines are written.
    std::optional<KeepSentValues> keep_masked;
    bool original_closed = false;
    bool pending = false;
    // A stop's exit goes on as its replacement: the stop's row names the
    // replacement in the step that journals it (as its firing named the
    // original), sized by what is left once the original's fills are taken
    // off, so that whatever sizes the stop from its exit's fills (a
    // replacement cancelled unfilled, by the shutdown, or never placed)
    // counts the original's too; an answer that places nothing names the
    // original again in the step that drops the replacement's row.
    const std::optional<ExitOwner> stop = in_place ? std::nullopt : owner_of_exit(order_id);
    std::optional<double> stop_left;  // the stop's size once the replacement is sent
    std::optional<ContingentRowWrite> stop_as_was;
    // Named as the journal names it: by the id the order goes by now.
    if (stop) stop_as_was = exit_owner_row(*stop, order_id, stop->fired.order.size);
    const auto left_filled = [&] {  // what the original filled, once the amendment's fills are booked
        const std::optional<Order> now = orders_.get(order_id);
        return now ? now->filled_size : o.filled_size;
    };
    AmendHooks hooks;
    if (!in_place) {
        keep_masked.emplace();
        hooks.original_canceled = [&] {
            original_closed = orders_.mark_canceled(order_id, "amended");
            exit_sales_.ended(order_id);
            if (original_closed) journal_order("order_canceled", order_id);
        };
    }
    if (db_ && !in_place)
        hooks.before_send = [&](const OrderRequest& sent) {
            // The venue's amendment sends its replacement only after the
            // original's cancel: the error says the original is gone. What
            // the original filled is what it had booked and the fills the
            // amendment's poll read of it (the replacement is smaller by them).
            std::optional<ContingentRowWrite> named;
            if (stop) {
                stop_left = stop->fired.order.size - (o.filled_size + std::max(req.size - sent.size, 0.0));
                named = exit_owner_row(*stop, sent.client_id, *stop_left);
            }
            auto r = journal_pending(Order::from_request(sent, sent.client_id, o.exchange, OrderStatus::New, now_secs()),
                                     "replacement", ", and the original order " + order_id +
                                                        " was already cancelled at the venue",
                                     named ? &*named : nullptr);
            pending = r.ok();
            return r;
        };
    FillPoll polling(*this, o.exchange);  // the amendment polls the venue's fills
    AmendOutcome out = venue->as_exchange().amend_order(
        order_id, new_price, in_place ? new_size : std::optional<double>(req.size), req, hooks);
    const std::string_view pending_id = pending ? std::string_view(req.client_id) : std::string_view();
    // Fills the venue reported while amending are booked first, so the
    // original's filled size is right before it is closed or replaced.
    drop_oversized_fills(out.fills);
    if (!out.fills.empty()) process_exchange_fills(std::move(out.fills));
    if (out.resubmitted_size) req.size = *out.resubmitted_size;
    if (!out.result.ok()) {
        const bool replacement_unknown = out.original_gone && out.result.error().outcome_unknown();
        if (replacement_unknown)
            out.result = std::move(out.result).error().with_note(unknown_placement_note(req.client_id));
        const std::string text = out.result.error().to_string();
        // No replacement stands: its pending row goes.
        if (!replacement_unknown)
            journal_answer("order_amend_failed", {}, pending_id, stop_as_was && pending ? &*stop_as_was : nullptr);
        if (out.original_gone) {
            // Closed as the amendment's failure (also when closed at its
            // confirmed cancel).
            bool changed = false;
            orders_.with_write(order_id, [&](Order& w) {
                if (!w.is_open() && !(original_closed && w.status == OrderStatus::Canceled)) return;
                w.status = OrderStatus::Canceled;
                w.status_reason = "amend_failed";
                changed = true;
            });
            if (changed) journal_order("order_canceled", order_id);
            // The replacement may be live at the venue: it is kept, under a
            // new engine id, as an order whose outcome is unknown.
            if (replacement_unknown) {
                keep_unknown_placement(req, o.exchange, text, pending);
                exit_sales_.replaced(order_id, req.client_id);
                if (stop && stop->held)
                    contingent_.exit_replaced(stop->fired.order.id, *stop->fired.order.child_order_id,
                                              req.client_id, stop_left.value_or(stop->fired.order.size - left_filled()));
            }
        } else if (out.result.error().order_closed() != EngineError::Closed::No) {
            // The cancel's answer says the order is closed at the venue:
            // nothing is replaced, and the order takes that state.
            (void)close_as_reported(o, out.result.error());
        } else if (bool filled = false; settle_refused_cancel(order_id, *venue, out.result.error(), &filled)) {
            // Refused otherwise, and the venue reports the order closed: it
            // took that state. Found filled, it is refused as an order known
            // filled is (nothing was replaced).
            if (filled) {
                const Order now = orders_.get(order_id).value_or(o);
                const std::string why = "cannot amend order " + order_id +
                                        ": it is filled (found filled at the venue; " + fmt_plain(now.filled_size) +
                                        " of " + fmt_plain(now.size) + " booked so far); nothing was sent";
                QV_WARN(kTarget, "amend failed", {"order_id", quote_body(order_id)}, {"exchange", o.exchange},
                        {"error", text});
                return EngineError::order(why);
            }
        } else if (old_at) {
            // The venue refused and the order stands as it was: so does its
            // place in the duplicate window.
            risk_.restore_order(old_fp, *old_at);
        }
        QV_WARN(kTarget, "amend failed", {"order_id", quote_body(order_id)}, {"exchange", o.exchange}, {"error", text});
        return std::move(out.result).error();
    }
    const std::string new_id = out.result.value();
    if (new_id == order_id) {
        orders_.with_write(order_id, [&](Order& w) {
            if (new_price) w.price = *new_price;
            if (new_size) {
                w.size = *new_size;
                w.remaining_size = std::max(*new_size - w.filled_size, 0.0);
                // Amended down to what is filled: nothing is left to fill,
                // as the venue has it too.
                if (w.is_open() && nothing_remaining(w.remaining_size, w.size)) w.status = OrderStatus::Filled;
            }
            w.amendment_count += 1;
        });
        // The exit went on under its own id: its stop names it again.
        journal_answer("order_amended", {order_id}, pending_id, stop_as_was && pending ? &*stop_as_was : nullptr);
        QV_DEBUG(kOrdersTarget, "order amended in-place", {"order_id", quote_body(order_id)});
    } else {
        if (auto old = orders_.get(order_id)) {
            Order copy = *old;
            copy.id = new_id;
            copy.amendment_count += 1;
            if (new_price) copy.price = *new_price;
            copy.size = req.size;
            copy.filled_size = 0.0;
            copy.remaining_size = req.size;
            // As the original stood before the amendment closed it.
            copy.status = o.status;
            copy.status_reason = o.status_reason;
            if (!copy.is_open()) copy.status = OrderStatus::Submitted;
            orders_.insert(std::move(copy));
            orders_.with_write(order_id, [](Order& w) {
                w.status = OrderStatus::Canceled;
                w.status_reason = "amended";
            });
            // The original's row was journalled at its confirmed cancel.
            if (original_closed) journal_answer("order_amended", {new_id}, pending_id);
            else journal_answer("order_amended", {new_id, order_id}, pending_id);
            contingent_entry_replaced(order_id, new_id, old->filled_size);
            exit_sales_.replaced(order_id, new_id);
            if (stop && stop->held)
                contingent_.exit_replaced(stop->fired.order.id, *stop->fired.order.child_order_id, new_id,
                                          stop_left.value_or(stop->fired.order.size - old->filled_size));
        }
        QV_DEBUG(kOrdersTarget, "order amended via cancel+resubmit", {"old_id", quote_body(order_id)},
                 {"new_id", quote_body(new_id)});
    }
    QV_INFO(kTarget, "order amended", {"old_id", quote_body(order_id)}, {"new_id", quote_body(new_id)},
            {"exchange", o.exchange});
    return new_id;
}

}  // namespace quorvel
