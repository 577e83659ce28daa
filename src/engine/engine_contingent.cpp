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
// market exit, books no position on its side, never takes its size, or
// that names no token id a venue of token ids can send, is refused when it
// is added (add_refusal), never left to fail every check; an exit that
// fires sized at what its venue never takes ends instead of being sent. Claiming is
// atomic for an OCO pair (see contingent.hpp): once one leg is claimed its
// partner cannot be, so a pair whose legs both meet their conditions in one
// check sends one child only, even when several checks run at once.
//
// What an exit sells: never more than the engine holds on its market and
// side (the booked position: a sell excess waiting for an earlier buy is
// matched by that buy, which is not booked yet either) less what the exits
// already sent there are still selling; with nothing held the order ends,
// with a WARN, and while the exits under way sell all that is held it stays
// pending for a later check; a bracket leg also never more than its
// entry's fills, which arm it (an entry that ends unfilled withdraws its
// legs). A child the venue is known to have
// refused rolls its order back to pending (and frees the partner again), so
// a later check retries it; a child that was accepted, or whose outcome is
// unknown (the venue may hold it), leaves its order fired with that child and
// cancels the partner: an exit that may be live is never sent a second time.
// An exit later proved never placed, one the shutdown's cancels ended with
// size left (sized by the fills the venue reports, read by the shutdown or
// else by the next run's polls after its recovery), and an immediate exit of
// unknown outcome ended unfilled bring their order back to pending for the
// size not sold, with the partner its firing cancelled (back_to_pending, the
// refused child's path too). A stop is refused at add when its size is over
// the risk gate's max_order_size; a refusal at a check is logged once per
// stop and reason.
//
// With a journal every change of a contingent order is written to it (added,
// armed further, fired, cancelled, ended, withdrawn), a fired one before its
// child is sent, a bracket's legs before its entry is sent; `recover_state`
// restores the pending ones. An add, a cancel, a firing, an end and a
// withdrawal are made only once the journal holds their row, so that a
// restart restores what this run holds: a refused add or cancel raises, the
// others stay pending for the next check. A row written after its change
// and refused (an exit's answer, an OCO partner's cancel, a refused exit's
// rollback) is written again at the next check and at the shutdown.
//
// The journal's row decides who may change a stop: one engine at a time,
// over any threads and any engines on the journal. Every change after the
// add is written only from the state this engine last saw the row in
// (pending for a firing, a cancel, an end or a withdrawal; fired with that
// exit for a bring-back), so a stop fires at most once and a cancelled one
// never fires, ends or comes back. A change that finds the row moved on
// (another engine fired, cancelled or withdrew the stop) writes nothing:
// this engine drops its copy and sends nothing. Without a journal the
// store's own claim and cancel states give the same within the engine.
//
// Trigger prices must be positive and finite, and a bracket's take-profit
// P&L finite when given; a bracket is checked whole before its entry order
// is sent, so a refused bracket sends nothing.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "core/format.hpp"
#include "core/blocking.hpp"
#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "crypto/eip712.hpp"
#include "engine/engine.hpp"
#include "core/quote.hpp"
#include "exchanges/venue_orders.hpp"

namespace quorvel {

namespace {
constexpr const char* kTarget = "_quorvel::engine";
// A stop whose journal row another engine (or another call of this one)
// changed: this engine's copy goes and nothing is sent for it.
constexpr const char* kDroppedElsewhere =
    "contingent order dropped: the journal shows it changed elsewhere (another engine on the journal, or another "
    "call); nothing is sent for it here";

// A stop whose sale cannot be sized while another engine trades on the
// journal (Engine::reserve_exit_sale): it stays pending, neither ended nor
// sent.
constexpr const char* kLeftPending =
    "contingent order left pending: another engine trades on the journal, and this engine cannot tell what is "
    "held; it is neither ended nor sent";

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
    const bool on_price = ContingentManager::price_reaches(o.trigger_type, o.order_side, o.trigger_price, p);
    if (o.trigger_type == TriggerType::StopLoss) return on_price;
    return on_price || (o.trigger_pnl && pnl >= *o.trigger_pnl);
}

// A refusal's kind, without the figures that change from one check to the
// next: a risk gate's refusal by its check (and the kill switch's reason,
// the position limit's market), any other by its text with each number in
// it masked ("daily drawdown 5.2% ..." and "... 5.7% ..." are one kind).
std::string refusal_kind(const CallError& e) {
    if (e.is_engine() && e.engine().kind() == EngineError::Kind::Risk) {
        const RiskViolation& v = e.engine().violation();
        std::string kind = "risk " + std::to_string(static_cast<int>(v.kind));
        if (v.kind == RiskViolation::Kind::KillSwitchActive || v.kind == RiskViolation::Kind::PositionLimitExceeded)
            kind += ": " + v.text_field;
        return kind;
    }
    const std::string text = raised_text(e);
    auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    std::string kind = python_exception_name(e);
    kind += ": ";
    for (std::size_t i = 0; i < text.size();) {
        const bool sign = (text[i] == '-' || text[i] == '+') && digit(i + 1);
        if (!digit(i) && !sign) {
            kind += text[i++];
            continue;
        }
        // A number: sign, digits, a fraction, an exponent.
        i += sign ? 1 : 0;
        while (digit(i) || ((text[i] == '.' || text[i] == ',') && digit(i + 1))) ++i;
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            const std::size_t j = i + 1 + ((i + 1 < text.size() && (text[i + 1] == '-' || text[i + 1] == '+')) ? 1 : 0);
            if (digit(j)) {
                i = j;
                while (digit(i)) ++i;
            }
        }
        kind += '#';
    }
    return kind;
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

std::pair<std::optional<std::string>, bool> Engine::known_token(const std::string& venue, const std::string& market,
                                                               Side side) const {
    std::pair<std::optional<std::string>, bool> found{std::nullopt, false};
    double newest = -std::numeric_limits<double>::infinity();
    for (const Order& o : orders_.orders_for_market(market)) {
        if (o.exchange != venue || o.side != side || !o.token_id || !(o.created_at >= newest)) continue;
        newest = o.created_at;
        found = {o.token_id, o.neg_risk};
    }
    if (found.first) return found;
    if (auto p = positions_.get(market, side); p && p->token_id && (p->exchange.empty() || p->exchange == venue))
        return {p->token_id, false};
    return found;
}

std::optional<PlainError> Engine::token_refusal(const char* kind, const std::string& venue,
                                                const ContingentOrder& order) const {
    const ExchangeBackend* b = find_venue(venue);
    if (!b || b->is_simulated() || !b->as_exchange().orders_need_token_id()) return std::nullopt;
    const std::string& token = order.token_id ? *order.token_id : order.market_id;
    if (crypto::parse_uint256_decimal(token).ok()) return std::nullopt;
    return PlainError::value(std::string("a ") + kind + " cannot be sent on " + venue + ": no token id is known for " +
                             order.market_id + " " + std::string(member_name(order.side)) +
                             " (the exit names the token of the engine's orders or position there)");
}

Engine::RowWritten Engine::save_contingent_row(const ContingentOrder& order, const std::optional<EntryLink>& entry,
                                               const char* status, const ContingentWas& was, bool stoppable,
                                               bool first) {
    ContingentRewrite row{order, entry, status, 0, first, was};
    return write_contingent_row(row, stoppable, RowQueue::none);
}

Engine::RowWritten Engine::write_contingent_row(const ContingentRewrite& row, bool stoppable, RowQueue queue,
                                                bool* stale) {
    const ContingentOrder& order = row.order;
    // Every row of a contingent order is written, and the queue of refused
    // rows changed, under the journal lock: the queue then always holds the
    // order's newest refused row, never one older than a row written since.
    // The state the row is changed from: while an earlier row of the order
    // waits in the queue, the journal still has that one's (set by `op`).
    ContingentWas was = row.was;
    auto finish = [&](DbResult<ContingentChange> r) -> RowWritten {  // under the journal lock
        if (r.ok() && r->written) {
            std::lock_guard<std::mutex> rg(contingent_rewrite_mutex_);
            contingent_rewrite_.erase(order.id);
            return {};
        }
        if (r.ok()) {
            // Moved on: a queued row of the order is as stale as this one.
            std::lock_guard<std::mutex> rg(contingent_rewrite_mutex_);
            contingent_rewrite_.erase(order.id);
            return RowWritten{std::nullopt, std::move(r->found)};
        }
        if (!r.error().interrupted())
            QV_ERROR(kTarget, "database operation failed", {"op", "contingent_order"}, {"error", r.error().text()},
                     {"contingent", order.id}, {"status", row.status});
        if (queue == RowQueue::on_refusal) {
            // Tried again at the next trigger check, unless a later row of
            // the order is written or queued first.
            std::lock_guard<std::mutex> rg(contingent_rewrite_mutex_);
            ContingentRewrite& queued = contingent_rewrite_[order.id] = row;
            queued.number = ++contingent_rewrite_numbers_;
            queued.was = was;
        }
        return RowWritten{std::move(r).error(), std::nullopt};
    };
    // A stoppable write waits for another connection's lock outside the
    // journal lock (journal_op); a stop ends it and the row is then not
    // written. Each try takes the journal lock afresh.
    return journal_op<ContingentChange>(
        stoppable,
        [&]() -> std::optional<RowWritten> {
            if (!db_) return RowWritten{};
            if (queue == RowQueue::rewrite) {
                std::lock_guard<std::mutex> rg(contingent_rewrite_mutex_);
                const auto it = contingent_rewrite_.find(order.id);
                // A later row of the order was written or queued since this
                // one was read from the queue: that one stands.
                if (it == contingent_rewrite_.end() || it->second.number != row.number) {
                    if (stale) *stale = true;
                    return RowWritten{};
                }
            }
            return std::nullopt;
        },
        [&](Database& db) -> DbResult<ContingentChange> {
            const std::optional<std::string> entry_id =
                row.entry ? std::optional<std::string>(row.entry->order_id) : std::nullopt;
            const double armed = row.entry ? row.entry->armed : 0.0, base = row.entry ? row.entry->base : 0.0;
            if (row.first) {
                auto r = db.save_contingent(order, entry_id, armed, base, row.status, true);
                if (!r) return std::move(r).error();
                return ContingentChange{true, {}};
            }
            was = row.was;  // each try reads the queue afresh
            if (queue != RowQueue::rewrite) {
                std::lock_guard<std::mutex> rg(contingent_rewrite_mutex_);
                if (const auto it = contingent_rewrite_.find(order.id); it != contingent_rewrite_.end())
                    was = it->second.was;
            }
            return db.change_contingent(order, entry_id, armed, base, row.status, was);
        },
        finish);
}

Engine::RowWritten Engine::journal_contingent(const ContingentOrder& order, const std::optional<EntryLink>& entry,
                                              const char* status, const ContingentWas& was) {
    return write_contingent_row(ContingentRewrite{order, entry, status, 0, false, was}, false, RowQueue::on_refusal);
}

std::vector<std::string> Engine::rewrite_contingent_rows() {
    std::vector<ContingentRewrite> rows;
    {
        std::lock_guard<std::mutex> g(contingent_rewrite_mutex_);
        if (contingent_rewrite_.empty()) return {};
        for (const auto& [id, row] : contingent_rewrite_) rows.push_back(row);
    }
    // Each row is written only while it is still its order's queued row
    // (write_contingent_row looks under the journal lock): a row written
    // meanwhile (a cancel, a firing) is never overwritten by an older one.
    std::vector<std::string> left;
    for (const ContingentRewrite& row : rows) {
        bool stale = false;
        const RowWritten w = write_contingent_row(row, false, RowQueue::rewrite, &stale);
        if (w.ok()) {
            if (!stale)
                QV_INFO(kTarget, "contingent order row written on a later try", {"contingent", row.order.id},
                        {"status", row.status});
        } else if (w.moved_on) {
            drop_moved_on(row.order, *w.moved_on);
        } else {
            left.push_back(row.order.id);
        }
    }
    return left;
}

void Engine::drop_moved_on(const ContingentOrder& order, const std::string& found) {
    // Pending here, or displaced by its partner's firing (to come back with
    // it): neither, since the journal's row is no longer this engine's.
    const bool pending = contingent_.drop_pending(order.id);
    const bool displaced = order.linked_order_id && contingent_.forget_displaced(*order.linked_order_id, order.id);
    if (pending || displaced) forget_dropped(order, found);
}

std::optional<PlainError> Engine::add_refusal(const char* kind, const ContingentOrder& order) const {
    if (!positive_finite(order.size))
        return PlainError::value(std::string("invalid ") + kind + " size: " + fmt_plain(order.size));
    if (auto bad = bad_trigger(kind, order.trigger_price)) return bad;
    if (auto refused = exit_refusal(order.exchange)) return refused;
    if (const ExchangeBackend* b = find_venue(order.exchange)) {
        const Exchange& venue = b->as_exchange();
        // An exit on a side the venue never books would find nothing held
        // to sell when it fires.
        if (!venue.books_side(order.side))
            return PlainError::value(std::string("a ") + kind + " cannot be sent on " + order.exchange + ": " +
                                     order.exchange + " books no position on side " +
                                     std::string(member_name(order.side)) + " (its positions are on " +
                                     (venue.books_side(Side::Long) ? "Long" : "Yes and No") + ")");
        if (auto why = venue.size_refusal(order.size))
            return PlainError::value(std::string("a ") + kind + " of " + fmt_plain(order.size) +
                                     " cannot be sent on " + order.exchange + ": " + *why);
    }
    return token_refusal(kind, order.exchange, order);
}

void Engine::journal_entry(const std::string& contingent_id) {
    const std::optional<EntryLink> e = contingent_.entry_of(contingent_id);
    if (!e) return;
    with_db("contingent_order_entry", [&](Database& db) {
        return db.update_contingent_entry(contingent_id, e->order_id, e->armed, e->base);
    });
}

NumberBlocks::Source Engine::contingent_id_reserve() {
    // Without a journal the counter has no source and never reserves.
    return [this](uint64_t floor, uint64_t count) { return reserve_ids("contingent_", floor, count, true); };
}

CallResult<std::string> Engine::add_exit(ContingentOrder order, const char* kind,
                                         const std::optional<std::string>& exchange) {
    order.exchange = exchange ? *exchange : primary_;
    // On a venue whose orders name their token, the exit sells the token
    // the engine's orders or position there name.
    if (const ExchangeBackend* b = find_venue(order.exchange);
        b && !b->is_simulated() && b->as_exchange().orders_need_token_id() && exit_time_in_force(order.exchange))
        std::tie(order.token_id, order.neg_risk) = known_token(order.exchange, order.market_id, order.side);
    if (auto refused = add_refusal(kind, order)) return std::move(*refused);
    // An exit over the risk gate's order size would be refused at every
    // check. (A bracket's legs are as large as its entry, which the gate
    // itself refuses.)
    if (const double limit = risk_.config().max_order_size; !(order.size <= limit))
        return PlainError::value(std::string("a ") + kind + " of " + fmt_plain(order.size) +
                                 " cannot be sent: over the risk limit max_order_size " + fmt_plain(limit));
    // Journalled under its id before any check can see it (and fire it); an
    // order the journal could not record is not armed, since a restart
    // would not restore it.
    // Its id is reserved in the journal first: an id the journal could not
    // reserve refuses the add as a row it could not record does.
    auto id = contingent_.take_ids(1, contingent_id_reserve());
    if (!id) {
        if (id.error().interrupted()) raise_interrupt();
        return EngineError::order(std::string(kind) + " not added: the journal could not record it: " +
                                  id.error().text());
    }
    order.id = std::move(id->front());
    if (auto failed = save_contingent_row(order, std::nullopt, "pending", {}, true, true).error) {
        if (failed->interrupted()) raise_interrupt();
        return EngineError::order(std::string(kind) + " not added: the journal could not record it: " +
                                  failed->text());
    }
    return contingent_.add(order);
}

CallResult<std::string> Engine::add_stop_loss(const std::string& market_id, Side side, OrderSide order_side,
                                              double size, double trigger_price,
                                              const std::optional<std::string>& exchange) {
    return add_exit(ContingentOrder{.trigger_type = TriggerType::StopLoss,
                                    .market_id = market_id,
                                    .side = side,
                                    .order_side = order_side,
                                    .size = size,
                                    .trigger_price = trigger_price},
                    "stop-loss", exchange);
}

CallResult<std::string> Engine::add_take_profit(const std::string& market_id, Side side, OrderSide order_side,
                                                double size, double trigger_price, std::optional<double> trigger_pnl,
                                                const std::optional<std::string>& exchange) {
    return add_exit(ContingentOrder{.trigger_type = TriggerType::TakeProfit,
                                    .market_id = market_id,
                                    .side = side,
                                    .order_side = order_side,
                                    .size = size,
                                    .trigger_price = trigger_price,
                                    .trigger_pnl = trigger_pnl},
                    "take-profit", exchange);
}

CallResult<Engine::BracketIds> Engine::submit_bracket(
    const OrderRequest& request, double stop_trigger, double take_profit_trigger,
    std::optional<double> take_profit_pnl, const std::optional<std::string>& exchange) {
    // The legs are checked before the entry goes out: an entry whose exits
    // could not be registered would be left without protection.
    const std::string venue = exchange ? *exchange : primary_;
    // The legs exit what the entry buys: its token, on its exchange contract.
    const OrderSide exit_side = opposite(request.order_side);
    ContingentOrder sl{.trigger_type = TriggerType::StopLoss,
                       .market_id = request.market_id,
                       .side = request.side,
                       .order_side = exit_side,
                       .size = request.size,
                       .trigger_price = stop_trigger,
                       .exchange = venue,
                       .token_id = request.token_id,
                       .neg_risk = request.neg_risk};
    ContingentOrder tp = sl;
    tp.trigger_type = TriggerType::TakeProfit;
    tp.trigger_price = take_profit_trigger;
    tp.trigger_pnl = take_profit_pnl;
    if (auto refused = add_refusal("stop-loss", sl)) return std::move(*refused);
    if (auto refused = add_refusal("take-profit", tp)) return std::move(*refused);
    if (take_profit_pnl && !std::isfinite(*take_profit_pnl))
        return PlainError::value("invalid take-profit trigger_pnl: " + fmt_plain(*take_profit_pnl));
    // The legs' ids, in hand before the entry is sent (its hook takes them):
    // ids the journal could not reserve refuse the bracket, as legs it
    // could not record do.
    if (auto ready = contingent_.ensure_ids(2, contingent_id_reserve()); !ready) {
        if (ready.error().interrupted()) raise_interrupt();
        return EngineError::order("bracket not sent to " + venue + ": the journal could not record its legs: " +
                                  ready.error().text());
    }
    if (auto ready = ensure_order_number(venue); !ready) return std::move(ready).error();

    // The legs are journalled, bound to the entry's engine id (the client
    // order id a network venue gets), once the entry passed its checks and
    // before it is journalled or sent: a process killed at any point of the
    // placement leaves entry and legs together in the journal, and the
    // legs follow the entry when it is keyed to the venue's id
    // (Database::settle_pending_order). Legs the journal refuses send
    // nothing.
    bool legs_journalled = false;
    std::string engine_id_sent;
    // From before the legs are journalled until they are put back, a check
    // of a copy of them (a recovery on another thread took them back) finds
    // their entry being placed here, whether or not the journal holds its
    // order yet: it never withdraws them as the legs of an entry never sent.
    struct Placing {
        Engine& engine;
        std::string id;
        ~Placing() {
            if (id.empty()) return;
            std::lock_guard<std::mutex> g(engine.bracket_entries_placed_mutex_);
            engine.bracket_entries_placed_.erase(id);
        }
    } placing{*this, {}};
    const BeforePlacement journal_legs = [&](const std::string& engine_id) -> Result<void> {
        engine_id_sent = engine_id;
        {
            std::lock_guard<std::mutex> g(bracket_entries_placed_mutex_);
            bracket_entries_placed_.insert(engine_id);
            placing.id = engine_id;
        }
        sl.id = contingent_.next_id();
        tp.id = contingent_.next_id();
        // Ids another thread took meanwhile, and a block the journal could
        // not reserve in their place: nothing is sent.
        if (sl.id.empty() || tp.id.empty())
            return EngineError::order("bracket not sent to " + venue +
                                      ": the journal could not record its legs: no ids reserved for them");
        sl.linked_order_id = tp.id;
        tp.linked_order_id = sl.id;
        std::lock_guard<WaitMutex> g(db_mutex_);
        if (!db_) return {};
        auto r = db_->save_contingent_pair(sl, tp, engine_id, "pending", true);
        if (r.ok()) {
            legs_journalled = true;
            return {};
        }
        QV_ERROR(kTarget, "database operation failed", {"op", "contingent_order"}, {"error", r.error().text()},
                 {"entry", engine_id});
        return EngineError::order("bracket not sent to " + venue +
                                  ": the journal could not record its legs: " + r.error().text());
    };
    std::string unknown;
    auto entry = submit_core(request, venue, &unknown, &journal_legs);
    // An entry of unknown outcome may be live and fill: it keeps its legs,
    // armed by its fills like any entry's (none, if it never was placed).
    // While the entry was placed the legs' rows were the journal's: a
    // recovery on another thread (or another engine on the journal) may
    // have taken them back, and a cancel or a check of that copy changed
    // them. Each leg's row changes from here on only from pending, as any
    // stop's does; a leg whose row moved on stays as its row says.
    if (!entry.ok() && unknown.empty()) {
        // Refused after its legs were journalled: they go with it, and a
        // copy a recovery took back goes too.
        if (legs_journalled)
            for (const ContingentOrder* leg : {&sl, &tp})
                if (save_contingent_row(*leg, EntryLink{engine_id_sent, 0.0}, "withdrawn", {}).ok())
                    contingent_.drop_pending(leg->id);
        return std::move(entry).error();
    }
    const EntryLink link{entry.ok() ? entry.value() : unknown, 0.0};
    // A network venue's answer moved the legs to the entry's venue id with
    // its own row (Database::settle_pending_order); a simulated venue's
    // entry, never journalled as pending, has them journalled again under
    // its id.
    if (entry.ok() && find_venue(venue)->is_simulated()) {
        journal_contingent(sl, link, "pending", {});
        journal_contingent(tp, link, "pending", {});
    }
    auto [sl_id, tp_id] = enter_bracket_legs(sl, tp, link, legs_journalled);
    if (!entry.ok()) {
        QV_WARN(kTarget, "bracket exits kept for an entry of unknown outcome: armed if it fills",
                {"entry", quote_body(link.order_id)}, {"sl", sl_id.value_or("")}, {"tp", tp_id.value_or("")},
                {"market", request.market_id});
        return std::move(entry).error();
    }
    QV_INFO(kTarget, "bracket order submitted", {"entry", quote_body(link.order_id)}, {"sl", sl_id.value_or("")},
            {"tp", tp_id.value_or("")}, {"market", request.market_id});
    return BracketIds{link.order_id, std::move(sl_id), std::move(tp_id)};
}

std::pair<std::optional<std::string>, std::optional<std::string>> Engine::enter_bracket_legs(
    const ContingentOrder& sl, const ContingentOrder& tp, const EntryLink& link, bool journalled) {
    // Each leg's row is read and the leg entered under the journal lock, so
    // no cancel's or check's row falls between the two: a leg is entered
    // only while its row is pending. One that moved on is not: cancelled,
    // withdrawn or ended, it answers None; fired (by a check of the copy a
    // recovery took back, or by another engine), it answers its id and
    // stays as that check left it. A row the journal cannot read leaves
    // the leg entered, as before the read: its next change finds the row.
    std::lock_guard<WaitMutex> g(db_mutex_);
    if (!db_ || !journalled) {
        auto [sl_id, tp_id] = contingent_.add_pair(sl, tp, link);
        return {std::move(sl_id), std::move(tp_id)};
    }
    struct Leg {
        const ContingentOrder& order;
        bool enter = true;
        bool live = true;
    };
    Leg legs[2] = {{sl}, {tp}};
    for (Leg& leg : legs) {
        auto status = db_->contingent_status(leg.order.id);
        if (!status) {
            QV_ERROR(kTarget, "database operation failed", {"op", "contingent_status"},
                     {"error", status.error().text()}, {"contingent", leg.order.id});
            continue;
        }
        const std::string found = status->value_or("");
        if (found == "pending") continue;
        leg.enter = false;
        leg.live = found == "fired" || found == "partner_fired";
        QV_INFO(kTarget, "bracket exit not put back: the journal shows it changed while its entry was placed",
                {"contingent", leg.order.id}, {"entry", quote_body(link.order_id)}, {"journal_status", found});
    }
    auto [sl_id, tp_id] = contingent_.add_pair(sl, tp, link, legs[0].enter, legs[1].enter);
    return {legs[0].live ? std::optional<std::string>(std::move(sl_id)) : std::nullopt,
            legs[1].live ? std::optional<std::string>(std::move(tp_id)) : std::nullopt};
}

Engine::Arming Engine::arming_of(const ContingentOrder& leg, EntryLink& link) {
    const std::string& contingent_id = leg.id;
    const ExchangeBackend* venue = find_venue(leg.exchange);
    const bool simulated = venue && venue->is_simulated();
    std::optional<Order> entry = orders_.get(link.order_id);
    std::optional<std::string> keyed;
    if (!entry) {
        // An entry of unknown outcome that a look-up or a cancel keyed to
        // the venue's id lives on under that id.
        keyed = exit_sales_.keyed(link.order_id);
        if (keyed) entry = orders_.get(*keyed);
    }
    // An entry this engine is placing (its legs a copy a recovery took back
    // meanwhile): the leg waits for the answer, which puts the legs back.
    // Asked before the journal is read: once it is no longer placed, its
    // answer's row is in the journal.
    if (!entry && !(link.armed > 0.0) && placing_bracket_entry(link.order_id)) return {Arming::Waiting};
    std::optional<Database::EntryRecord> rec;
    if (!entry && !(link.armed > 0.0) && db_) {
        // Not held here (evicted, an earlier run's, or a copy bound to the
        // id it had before its answer keyed it to the venue's): what the
        // journal holds of it under that id, or else under the id the leg's
        // own row names now (its legs follow it when it is keyed to the
        // venue's id, in the step that drops its pending row), which this
        // engine may hold.
        const std::string id = keyed ? *keyed : link.order_id;
        std::optional<std::string> moved;
        rec = read_db<Database::EntryRecord>("contingent_entry", [&](Database& db) -> DbResult<Database::EntryRecord> {
            auto found = db.entry_record(id);
            if (!found || found->status) return found;
            auto now = db.contingent_entry_id(contingent_id);
            if (!now) return std::move(now).error();
            if (!*now || **now == id) return found;
            moved = std::move(**now);
            return db.entry_record(*moved);
        });
        if (moved) {
            keyed = std::move(moved);
            entry = orders_.get(*keyed);
        }
    }
    // The rows the check writes of the leg name the entry as it is now.
    if (keyed) link.order_id = *keyed;
    if (!entry) {
        // Its fills arm the leg; without any, an entry that has no row (it
        // was never sent) withdraws it, and one whose latest row is closed
        // does once its venue's fills since are booked.
        if (!(link.armed > 0.0) && db_) {
            if (rec && std::isfinite(rec->filled)) {
                if (contingent_.update_entry(contingent_id, link.base + rec->filled, keyed))
                    journal_entry(contingent_id);
                link.armed = std::max(link.armed, link.base + rec->filled);
            }
            if (!(link.armed > 0.0) && rec && !rec->status) return {Arming::Withdrawn, 0.0, true};
            if (!(link.armed > 0.0) && rec && !is_open(*rec->status) &&
                (*rec->status == OrderStatus::Rejected ||
                 exit_sales_.entry_settled(link.order_id, leg.exchange, simulated)))
                return {Arming::Withdrawn};
        }
        return link.armed > 0.0 ? Arming{Arming::Armed, link.armed} : Arming{Arming::Waiting};
    }
    const double filled = link.base + entry->filled_size;
    if (contingent_.update_entry(contingent_id, filled, keyed)) journal_entry(contingent_id);
    link.armed = std::max(link.armed, filled);
    if (link.armed > 0.0) return {Arming::Armed, link.armed};
    if (entry->is_open()) return {Arming::Waiting};
    // Ended with nothing booked: refused, or closed with every fill the
    // venue reports of it booked, it bought nothing (a closing answer or a
    // look-up may report fills no poll has booked yet).
    if (entry->status == OrderStatus::Rejected || exit_sales_.entry_settled(entry->id, leg.exchange, simulated))
        return {Arming::Withdrawn};
    return {Arming::Waiting};
}

bool Engine::end_claimed(const ContingentOrder& o, const std::optional<EntryLink>& entry) {
    // Journalled first: an end the journal did not take leaves the order
    // pending (the next check tries again), never ended here and restored
    // by the next run. A row moved on (another engine fired or cancelled
    // it) is no longer this engine's: its copy goes, ended by nothing.
    const RowWritten w = save_contingent_row(o, entry, "ended", {});
    if (w.error) {
        contingent_.release(o.id);
        return false;
    }
    if (w.moved_on) {
        dropped_claim(o, *w.moved_on);
        return false;
    }
    if (!contingent_.remove(o.id)) return false;
    exit_refusal_is_new(o.id, {});
    return true;
}

void Engine::end_contingent(const ContingentOrder& o, const std::optional<EntryLink>& entry,
                            const std::string& detail) {
    if (!end_claimed(o, entry)) return;
    if (detail.empty())
        QV_WARN(kTarget, "contingent order ended: nothing held to sell", {"contingent", o.id},
                {"market", o.market_id}, {"side", member_name(o.side)});
    else
        QV_WARN(kTarget, "contingent order ended: its exit cannot be sent", {"contingent", o.id},
                {"market", o.market_id}, {"side", member_name(o.side)}, {"reason", detail});
}

void Engine::end_stops_of_gone(const std::string& venue, const std::vector<std::pair<std::string, Side>>& gone) {
    std::vector<std::string> markets;
    for (const auto& [market, side] : gone)
        if (std::find(markets.begin(), markets.end(), market) == markets.end()) markets.push_back(market);
    for (const std::string& market : markets) {
        const auto held_gone = [&](Side side) {
            return std::any_of(gone.begin(), gone.end(),
                               [&](const auto& g) { return g.first == market && g.second == side; });
        };
        std::vector<std::string> ended;
        for (auto& [o, entry] : contingent_.pending_in_market(market)) {
            if (o.exchange != venue || o.order_side != OrderSide::Sell || !held_gone(o.side)) continue;
            if (entry) {
                // An entry the engine holds open (under its own id, or the
                // venue's once a look-up keyed it), or one it is placing,
                // may still buy.
                if (placing_bracket_entry(entry->order_id)) continue;
                std::optional<Order> e = orders_.get(entry->order_id);
                if (!e)
                    if (const std::optional<std::string> keyed = exit_sales_.keyed(entry->order_id))
                        e = orders_.get(*keyed);
                if (e && e->is_open()) continue;
            }
            // Claimed as a check claims it, so that no check fires it
            // meanwhile; a check that claimed it first sends or ends it
            // itself. The end is journalled from pending, as every end is.
            // (One leg of a pair at a time: the first's end unlinks the
            // second, which can then be claimed.)
            std::optional<ContingentOrder> claimed = contingent_.claim(o.id);
            if (!claimed) continue;
            if (end_claimed(*claimed, entry)) ended.push_back(o.id);
        }
        if (!ended.empty())
            QV_INFO(kTarget,
                    "contingent orders ended: the venue no longer reports the position they would sell (the market "
                    "settled or was delisted, or the holding was sold elsewhere)",
                    {"market", market}, {"exchange", venue}, {"contingent", quote_ids(ended)});
    }
}

void Engine::dropped_claim(const ContingentOrder& o, const std::string& found) {
    contingent_.remove(o.id);
    forget_dropped(o, found);
}

void Engine::forget_dropped(const ContingentOrder& o, const std::string& found) {
    exit_refusal_is_new(o.id, {});
    QV_INFO(kTarget, kDroppedElsewhere, {"contingent", o.id}, {"market", o.market_id}, {"journal_status", found});
}

uint64_t Engine::check_contingent_triggers(const std::string& market_id, double current_price) {
    if (!std::isfinite(current_price)) {
        QV_WARN(kTarget, "ignoring non-finite price in contingent trigger check", {"market_id", market_id});
        return 0;
    }
    rewrite_contingent_rows();
    // The market's P&L, read once a take-profit on it asks for it.
    std::optional<double> market_pnl;
    const auto pnl = [&] {
        if (!market_pnl) {
            market_pnl = 0.0;
            for (Side s : {Side::Yes, Side::No, Side::Long})
                if (auto p = positions_.get(market_id, s)) *market_pnl += p->unrealized_pnl;
        }
        return *market_pnl;
    };

    // Claim every order that fires before sending any child order. A
    // bracket leg fires only once its entry's fills armed it, for at most
    // what they bought.
    struct Claimed {
        ContingentOrder order;
        std::optional<EntryLink> entry;
        double armed;
    };
    std::vector<Claimed> armed;
    // The orders this price may fire, and the bracket legs (their arming is
    // read at each check) and take-profits on the market's P&L.
    for (auto& [o, entry] : contingent_.pending_in_market(market_id, current_price)) {
        double cap = o.size;
        if (entry) {
            const Arming a = arming_of(o, *entry);
            if (a.kind == Arming::Withdrawn) {
                // The leg is taken first, as a cancel takes it (no check
                // claims it and no cancel ends it meanwhile: one that came
                // first has it, and the withdrawal leaves it alone), then
                // journalled from pending: a withdrawal the journal did not
                // take leaves the leg pending (the next check tries again),
                // never withdrawn here and restored by the next run.
                ContingentManager::CancelStart taken = contingent_.begin_cancel(o.id);
                if (taken.state != ContingentManager::CancelState::Taken) continue;
                const RowWritten w = save_contingent_row(taken.order, taken.entry, "withdrawn", {});
                contingent_.end_cancel(o.id, !w.error);
                if (w.moved_on) {
                    forget_dropped(o, *w.moved_on);
                    continue;
                }
                if (w.error) continue;
                exit_refusal_is_new(o.id, {});
                if (a.unjournalled)
                    QV_WARN(kTarget, "bracket exit withdrawn: the journal holds no order of its entry",
                            {"contingent", o.id}, {"entry", quote_body(entry->order_id)},
                            {"market", market_id});
                else
                    QV_INFO(kTarget, "bracket exit withdrawn: its entry ended unfilled", {"contingent", o.id},
                            {"entry", quote_body(entry->order_id)}, {"market", market_id});
                continue;
            }
            if (a.kind == Arming::Waiting) continue;
            cap = std::min(cap, a.size);
            entry->armed = std::max(entry->armed, a.size);
        }
        if (!fires(o, current_price, o.trigger_pnl ? pnl() : 0.0)) continue;
        // Its last exit failed after taking a rate-limit token: not before its wait.
        if (exit_waits(o.id, mono_now())) continue;
        if (auto claimed = contingent_.claim(o.id)) armed.push_back({std::move(*claimed), std::move(entry), cap});
    }

    uint64_t count = 0;
    // Whether another engine trades on the journal: asked once, when a sell
    // is to be sized.
    std::optional<bool> shared;
    for (Claimed& c : armed) {
        ContingentOrder& o = c.order;
        // A cancel nested in this check (a signal handler run while an
        // earlier order's exit was sent) took it and journalled its end.
        if (!contingent_.holds_claim(o.id)) continue;
        double size = c.armed;
        uint64_t ticket = 0;
        double held = 0.0;
        if (o.order_side == OrderSide::Sell) {
            // Positions are long only: an exit sells at most what is held
            // and not already being sold by the exits under way.
            if (const ExchangeBackend* v = find_venue(o.exchange); !shared && v && !v->is_simulated())
                shared = journal_shared();
            ExitHolding holding;
            const ExitSales::Reservation r = reserve_exit_sale(o, size, holding, shared.value_or(false));
            held = holding.held;
            if (holding.unsettled) {
                // Neither ended nor sent: the engine that holds what the
                // journal shows sizes it, or a later check once the two
                // agree (after this engine's recover_state at the latest).
                // Said once. A stop that engine ended or fired meanwhile is
                // no longer this one's: its copy goes.
                if (holding.journal) {
                    const auto row = read_db<std::optional<std::string>>(
                        "contingent_status", [&](Database& db) { return db.contingent_status(o.id); });
                    if (row && *row && **row != "pending") {
                        dropped_claim(o, **row);
                        continue;
                    }
                }
                contingent_.release(o.id);
                const std::string why = holding.journal ? "the journal's fills show nothing held on its venue where "
                                                          "this engine's positions hold some"
                                                        : "what the journal's fills hold could not be read";
                if (exit_refusal_is_new(o.id, "unsettled: " + why)) {
                    if (holding.journal)
                        QV_WARN(kTarget, kLeftPending, {"contingent", o.id}, {"market", market_id},
                                {"side", member_name(o.side)}, {"exchange", o.exchange}, {"reason", why},
                                {"held", holding.booked}, {"journal_held", *holding.journal});
                    else
                        QV_WARN(kTarget, kLeftPending, {"contingent", o.id}, {"market", market_id},
                                {"side", member_name(o.side)}, {"exchange", o.exchange}, {"reason", why},
                                {"held", holding.booked});
                }
                continue;
            }
            size = r.size;
            ticket = r.ticket;
            if (!(size > 0.0) && held > 0.0 && !nothing_remaining(held, o.size)) {
                // Something is held, and the exits under way sell all of it:
                // what is left to sell is known once they settled (filled,
                // or ended with their fills booked).
                contingent_.release(o.id);
                QV_DEBUG(kTarget, "contingent order waits: the exits under way sell all that is held",
                         {"contingent", o.id}, {"market", market_id}, {"held", held});
                continue;
            }
            if (!(size > 0.0)) {
                end_contingent(o, c.entry);
                continue;
            }
        }
        // A size the venue can never take (a fraction of a whole contract)
        // would be refused at every check: the order ends instead.
        if (const ExchangeBackend* b = find_venue(o.exchange))
            if (auto why = b->as_exchange().size_refusal(size)) {
                if (ticket) exit_sales_.sent(ticket, {});
                end_contingent(o, c.entry, *why);
                continue;
            }
        OrderRequest child;
        child.market_id = o.market_id;
        child.side = o.side;
        child.order_side = o.order_side;
        child.size = size;
        child.price = current_price;
        child.order_type = OrderType::Market;
        child.time_in_force = exit_time_in_force(o.exchange).value_or(TimeInForce::FOK);
        child.post_only = false;
        child.token_id = o.token_id;
        child.neg_risk = o.neg_risk;
        child.refusal_logged = true;  // below, once per stop and kind of reason
        // At the venue's precision (a sell rounded down: never more than is
        // held), as submit_core sends it. A sale that rounds to nothing
        // because the exits under way sell the rest waits for them, as
        // above; otherwise the venue can never take it: the order ends.
        if (const ExchangeBackend* b = find_venue(o.exchange))
            if (auto r = b->as_exchange().at_precision(child); !r.ok()) {
                if (ticket) exit_sales_.sent(ticket, {});
                if (o.order_side == OrderSide::Sell && !nothing_remaining(held - size, held)) {
                    contingent_.release(o.id);
                    continue;
                }
                end_contingent(o, c.entry, r.error().detail());
                continue;
            }

        // From here no cancel takes the order: it is journalled fired and
        // its exit goes out. A cancel nested in this check (a signal handler
        // run while the exits under way were read) took it first.
        if (!contingent_.commit_claim(o.id)) {
            if (ticket) exit_sales_.sent(ticket, {});
            continue;
        }
        // Journalled as fired before the child goes out: a run killed while
        // the venue holds the answer restarts with the child (of unknown
        // outcome) and without the order that sent it. The row changes only
        // from pending, and a leg only while its partner is not fired: a
        // stop another engine fired, cancelled or withdrew meanwhile is
        // dropped here, unsent; a leg whose partner another engine is
        // firing waits for a later check.
        const RowWritten fired_row = save_contingent_row(o, c.entry, "fired", ContingentWas{.partner_unfired = true});
        if (!fired_row.ok()) {
            if (ticket) exit_sales_.sent(ticket, {});
            if (fired_row.moved_on && *fired_row.moved_on != "pending") {
                dropped_claim(o, *fired_row.moved_on);
            } else if (fired_row.moved_on) {
                contingent_.release(o.id);
                QV_DEBUG(kTarget, "contingent order waits: its partner fired elsewhere", {"contingent", o.id},
                         {"market", market_id});
            } else {
                contingent_.release(o.id);
                QV_WARN(kTarget, "contingent order not fired: the journal could not record it, will retry",
                        {"contingent", o.id}, {"market", market_id});
            }
            continue;
        }
        // Journalled again naming the exit's engine id (its client order id)
        // once the exit passed its checks, before it is sent: a run killed
        // before the answer leaves the stop linked to its exit, so that an
        // exit a later run proves never placed brings the stop back.
        std::string engine_id_sent;
        std::optional<std::string> lost;  // the row moved on before the exit went out
        const BeforePlacement name_child = [&](const std::string& engine_id) -> Result<void> {
            ContingentOrder named = o;
            named.child_order_id = engine_id;
            const RowWritten w =
                save_contingent_row(named, c.entry, "fired", ContingentWas{"fired", {std::nullopt}, false});
            if (w.moved_on) {
                lost = *w.moved_on;
                return EngineError::order("exit not sent: the stop's journal row changed elsewhere");
            }
            if (w.error)
                return EngineError::order("exit not sent: the journal could not record it: " + w.error->text());
            engine_id_sent = engine_id;
            return {};
        };
        std::string unknown;
        auto sent = submit_core(child, o.exchange, &unknown, &name_child);
        const std::string child_id = sent.ok() ? sent.value() : unknown;
        if (ticket) exit_sales_.sent(ticket, child_id);
        if (lost) {
            dropped_claim(o, *lost);
            continue;
        }
        if (!sent.ok() && !unknown.empty()) {
            std::lock_guard<std::mutex> g(settle_mutex_);
            unknown_exit_sent_.emplace(unknown, mono_now());
        }
        if (!sent.ok() && unknown.empty()) {
            // A refusal of the engine's risk checks took no token of the
            // rate limit and is tried at every check (the stop protects as
            // soon as the gate opens); any later failure took one, and the
            // stop waits before it is sent again. The wait is set while the
            // claim is still held, so no other thread's check sends it in
            // between (and a stop back_to_pending drops forgets it).
            const bool risk = sent.error().is_engine() && sent.error().engine().kind() == EngineError::Kind::Risk;
            const double wait = risk ? 0.0 : exit_backs_off(o.id);
            back_to_pending(FiredContingent{o, c.entry, std::nullopt, std::nullopt}, 0.0, "its exit was refused");
            // Said once per stop and kind of reason: a gate that refuses it
            // at every check (a rate limit, the kill switch, the drawdown
            // whose figure moves with the prices, a market the venue closed)
            // would fill the log. The venue and the submission log the
            // refusal at DEBUG (OrderRequest::refusal_logged).
            const std::string error = raised_text(sent.error());
            if (exit_refusal_is_new(o.id, refusal_kind(sent.error())))
                QV_WARN(kTarget, "contingent order trigger failed, will retry", {"contingent", o.id},
                        {"market", market_id}, {"error", error}, {"retry_after_secs", wait});
            else
                QV_DEBUG(kTarget, "contingent order trigger failed again, will retry", {"contingent", o.id},
                         {"market", market_id}, {"error", error}, {"retry_after_secs", wait});
            continue;
        }
        exit_refusal_is_new(o.id, {});
        contingent_.mark_triggered(o.id, child_id);
        o.child_order_id = child_id;
        ContingentWas named{"fired", {std::nullopt, child_id}, false};
        if (!engine_id_sent.empty()) named.exits.push_back(engine_id_sent);
        journal_contingent(o, c.entry, "fired", named);
        // The partner is cancelled, and kept with the order: it comes back
        // with it should the exit sell less than it should. A partner whose
        // row moved on (another engine cancelled or fired it) is not kept.
        if (auto other = contingent_.displace_partner(o.id))
            if (const RowWritten w = journal_contingent(other->first, other->second, "partner_fired", {}); w.moved_on)
                drop_moved_on(other->first, *w.moved_on);
        if (sent.ok())
            QV_INFO(kTarget, "contingent order triggered", {"contingent", o.id},
                    {"child", quote_body(child_id)}, {"market", market_id});
        else
            QV_WARN(kTarget, "contingent order exit outcome unknown; it is not sent again", {"contingent", o.id},
                    {"child", quote_body(child_id)}, {"market", market_id},
                    {"error", raised_text(sent.error())});
        ++count;
    }
    return count;
}

bool Engine::exit_refusal_is_new(const std::string& contingent_id, const std::string& reason) {
    std::lock_guard<std::mutex> g(exit_refusals_mutex_);
    if (reason.empty()) {
        if (auto it = exit_refusals_.find(contingent_id); it != exit_refusals_.end()) {
            if (it->second.failed > 0) exits_backing_off_.fetch_sub(1, std::memory_order_relaxed);
            exit_refusals_.erase(it);
        }
        return false;
    }
    std::vector<std::string>& said = exit_refusals_[contingent_id].kinds;
    if (std::find(said.begin(), said.end(), reason) != said.end()) return false;
    // A stop refused for ever new kinds keeps the latest few.
    if (said.size() >= kExitRefusalKindsKept) said.erase(said.begin());
    said.push_back(reason);
    return true;
}

double Engine::exit_backs_off(const std::string& contingent_id) {
    std::lock_guard<std::mutex> g(exit_refusals_mutex_);
    ExitRefusals& r = exit_refusals_[contingent_id];
    if (r.failed++ == 0) exits_backing_off_.fetch_add(1, std::memory_order_relaxed);
    double wait = kExitBackOffFirst;
    for (unsigned i = 1; i < r.failed && wait < kExitBackOffMost; ++i) wait *= 2.0;
    wait = std::min(wait, kExitBackOffMost);
    r.resend_at = mono_now() + std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(wait));
    return wait;
}

bool Engine::exit_waits(const std::string& contingent_id, MonoClock::time_point now) {
    if (exits_backing_off_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> g(exit_refusals_mutex_);
    const auto it = exit_refusals_.find(contingent_id);
    return it != exit_refusals_.end() && it->second.failed > 0 && now < it->second.resend_at;
}

void Engine::back_to_pending(FiredContingent f, double sold, const char* why, bool enter) {
    const ContingentOrder& o = f.order;
    double left = o.size;
    if (std::isfinite(sold) && sold > 0.0) {
        left = o.size - sold;
        if (!(left > 0.0) || nothing_remaining(left, o.size)) return;
    }
    // Another path brought it back already (or it fired again since).
    if (auto now = contingent_.get(o.id); now && (!now->triggered || now->child_order_id != o.child_order_id)) return;
    // Journalled first, from the row fired with this exit (a refused exit's
    // names no exit, or the one refused): a restart from here restores both
    // pending. A row that moved on (the stop was cancelled meanwhile,
    // another path or engine brought it back, or another engine took it)
    // brings nothing back: this engine's copy goes.
    ContingentOrder row = o;
    row.size = left;
    row.triggered = false;
    row.child_order_id.reset();
    ContingentWas fired{"fired", {}, false};
    if (o.child_order_id) fired.exits.push_back(o.child_order_id);
    if (const RowWritten w = journal_contingent(row, f.entry, "pending", fired); w.moved_on) {
        if (contingent_.drop_fired(o.id, o.child_order_id))
            forget_dropped(o, *w.moved_on);
        return;
    }
    if (f.partner) {
        // The partner protects the same holding: no more than is left.
        f.partner->size = std::min(f.partner->size, left);
        f.partner->triggered = false;
        f.partner->child_order_id.reset();
        if (journal_contingent(*f.partner, f.partner_entry, "pending", ContingentWas{"partner_fired", {}, false})
                .moved_on) {
            f.partner.reset();
            f.partner_entry.reset();
        }
    }
    // An earlier run's order enters the store only once this run restored
    // the journal's contingent orders (which restores it otherwise): a stop
    // among positions not recovered would end with nothing held to sell.
    // One the store no longer holds enters it only with a journal, whose
    // row this engine has just taken back to pending: without one, a stop
    // gone from the store (cancelled once it came back) stays gone.
    if (enter && !contingent_.reinstate(f, left, db_.has_value())) {
        // It fired again between the look and the rows: its row says so again.
        if (auto now = contingent_.get(o.id); now && now->triggered && now->child_order_id)
            journal_contingent(*now, contingent_.entry_of(o.id), "fired", {});
        return;
    }
    if (!o.child_order_id) return;  // a refused exit: its caller says so
    QV_WARN(kTarget, "contingent order back to pending: its exit sold less than it should", {"contingent", o.id},
            {"child", quote_body(*o.child_order_id)}, {"market", o.market_id}, {"size", left},
            {"partner", f.partner ? f.partner->id : std::string()}, {"reason", why});
}

bool Engine::exit_sold_less(const std::string& child_id, double sold, const char* why) {
    std::optional<FiredContingent> f = contingent_.fired_with_child(child_id);
    bool enter = true;
    if (!f && db_) {
        enter = contingent_restored_.load(std::memory_order_acquire);
        // An earlier run's: its fired row, and the partner its firing cancelled.
        auto fired = read_db<std::vector<ContingentRow>>(
            "fired_contingent", [&](Database& db) { return db.fired_with_child(child_id); });
        if (!fired || fired->empty()) return false;
        ContingentRow& r = fired->front();
        f.emplace();
        f->order = std::move(r.order);
        f->order.triggered = true;
        f->order.child_order_id = child_id;
        if (r.entry_order_id) f->entry = EntryLink{*r.entry_order_id, r.armed, r.base};
        if (f->order.linked_order_id) {
            auto partner = read_db<std::vector<ContingentRow>>(
                "displaced_contingent", [&](Database& db) { return db.displaced_partner(*f->order.linked_order_id); });
            if (partner && !partner->empty()) {
                ContingentRow& p = partner->front();
                f->partner = std::move(p.order);
                if (p.entry_order_id) f->partner_entry = EntryLink{*p.entry_order_id, p.armed, p.base};
            }
        }
    }
    if (!f) return false;
    back_to_pending(std::move(*f), sold, why, enter);
    return true;
}

void Engine::release_settled_stops(const std::vector<Order>& evicted) {
    if (contingent_.fired_count() == 0) return;
    std::unordered_map<std::string, const Order*> gone;
    for (const Order& o : evicted) gone.emplace(o.id, &o);
    for (const FiredContingent& f : contingent_.fired()) {
        const std::string& child = *f.order.child_order_id;
        // The exit as the table holds it (following a keying to the venue's
        // id), else as it was when evicted.
        std::optional<Order> exit = orders_.get(child);
        if (!exit)
            if (std::optional<std::string> venue_id = exit_sales_.keyed(child)) exit = orders_.get(*venue_id);
        if (!exit) {
            const std::string& id = exit_sales_.keyed(child).value_or(child);
            if (auto it = gone.find(id); it != gone.end()) {
                exit = *it->second;
            } else {
                std::lock_guard<std::mutex> g(evicted_exits_mutex_);
                if (auto kept = evicted_exits_.find(id); kept != evicted_exits_.end()) exit = kept->second;
            }
        }
        if (!exit || exit->is_open() || exit->venue_id_unknown || exit->status_reason == "engine_shutdown") continue;
        {
            std::lock_guard<std::mutex> g(settle_mutex_);
            if (unknown_exit_sent_.contains(child) || unknown_exit_sent_.contains(exit->id)) continue;
        }
        const ExchangeBackend* venue = find_venue(exit->exchange);
        if (!venue) continue;
        bool settled = !exit_sales_.counts(exit->id, order_read()) &&
                       exit_sales_.entry_settled(exit->id, exit->exchange, venue->is_simulated());
        if (settled) settled = contingent_.release_fired(f.order.id, child);
        std::lock_guard<std::mutex> g(evicted_exits_mutex_);
        if (settled)
            evicted_exits_.erase(exit->id);
        else if (gone.contains(exit->id))
            evicted_exits_.insert_or_assign(exit->id, *exit);
    }
    // An exit whose stop went back to pending (or was let go) is not kept.
    std::lock_guard<std::mutex> g(evicted_exits_mutex_);
    if (!evicted_exits_.empty())
        std::erase_if(evicted_exits_, [&](const auto& kv) {
            if (contingent_.fired_with_child(kv.first)) return false;
            for (const std::string& client : exit_sales_.clients_of(kv.first))
                if (contingent_.fired_with_child(client)) return false;
            return true;
        });
}

std::optional<Engine::ExitOwner> Engine::owner_of_exit(const std::string& exit_id) {
    std::vector<std::string> names{exit_id};
    for (std::string& client : exit_sales_.clients_of(exit_id)) names.push_back(std::move(client));
    for (const std::string& name : names)
        if (auto f = contingent_.fired_with_child(name)) return ExitOwner{std::move(*f), true};
    if (!db_) return std::nullopt;
    for (const std::string& name : names) {
        auto fired = read_db<std::vector<ContingentRow>>("fired_contingent",
                                                         [&](Database& db) { return db.fired_with_child(name); });
        if (!fired || fired->empty()) continue;
        ContingentRow& r = fired->front();
        ExitOwner owner;
        owner.fired.order = std::move(r.order);
        owner.fired.order.triggered = true;
        owner.fired.order.child_order_id = name;
        if (r.entry_order_id) owner.fired.entry = EntryLink{*r.entry_order_id, r.armed, r.base};
        return owner;
    }
    return std::nullopt;
}

ContingentRowWrite Engine::exit_owner_row(const ExitOwner& owner, const std::string& child, double size) {
    ContingentRowWrite row;
    row.order = owner.fired.order;
    row.order.child_order_id = child;
    row.order.size = size;
    if (const std::optional<EntryLink>& e = owner.fired.entry) {
        row.entry_order_id = e->order_id;
        row.armed = e->armed;
        row.base = e->base;
    }
    row.status = "fired";
    return row;
}

bool Engine::is_exit_child(const std::string& id) {
    if (contingent_.fired_with_child(id)) return true;
    if (!db_) return false;
    auto fired = read_db<std::vector<ContingentRow>>("fired_contingent",
                                                     [&](Database& db) { return db.fired_with_child(id); });
    return fired && !fired->empty();
}

void Engine::exits_canceled_by_shutdown(const std::string& name, const ExchangeBackend& backend,
                                        const std::vector<Order>& open, MonoClock::time_point deadline) {
    // The exits the fired orders sent: this run's, and an earlier run's
    // the journal names (taken back, or keyed to the venue's id).
    std::unordered_set<std::string> exits;
    for (const FiredContingent& f : contingent_.fired()) exits.insert(*f.order.child_order_id);
    if (db_)
        if (auto fired = read_db<std::vector<Database::FiredExit>>("fired_exits",
                                                                   [](Database& db) { return db.fired_exits(); }))
            for (Database::FiredExit& e : *fired) exits.insert(std::move(e.order_id));
    if (exits.empty()) return;
    struct Canceled {
        std::string id;                // the order as the engine holds it now
        std::vector<std::string> ids;  // the ids its stop may name it by
    };
    std::vector<Canceled> canceled;
    for (const Order& o : open) {
        // The ids its stop may name it by: its own, and the client id it was
        // placed with when a look-up keyed it to the venue's id (in either
        // direction, as its cancel may have keyed it).
        std::vector<std::string> ids{o.id};
        std::optional<Order> now = orders_.get(o.id);
        for (std::string& client : exit_sales_.clients_of(o.id)) ids.push_back(std::move(client));
        if (!now)
            if (std::optional<std::string> venue_id = exit_sales_.keyed(o.id)) {
                now = orders_.get(*venue_id);
                ids.push_back(std::move(*venue_id));
            }
        std::erase_if(ids, [&](const std::string& id) { return !exits.contains(id); });
        if (ids.empty() || !now || now->status != OrderStatus::Canceled || now->status_reason != "engine_shutdown")
            continue;
        canceled.push_back({now->id, std::move(ids)});
    }
    if (canceled.empty()) return;
    // What each exit sold is what the venue reports, not what the engine
    // has booked so far (a venue may show an order's fills only once it is
    // finished, and answer a cancel once it is requested): on a network
    // venue, an exit the venue can look up is first seen finished there,
    // then a whole fill poll begun after that books its fills.
    if (!backend.is_simulated()) {
        const Exchange& venue = backend.as_exchange();
        // Past the shutdown's bound for its cancels' retries no venue is
        // asked more: the next run reads what these exits sold.
        const auto in_time = [&] { return MonoClock::now() < deadline && !interrupt_requested(); };
        std::vector<std::string> unsettled, unnamed;
        // An exit whose venue id is unknown has fills no poll can name it by.
        std::erase_if(canceled, [&](const Canceled& c) {
            const std::optional<Order> now = orders_.get(c.id);
            if (now && now->venue_id_unknown) unnamed.push_back(c.id);
            bool settled = now && !now->venue_id_unknown && in_time();
            if (settled && venue.finds_unknown()) {
                auto found = venue.look_up(*now);
                settled = found.ok() && found.value().closed;
            }
            if (!settled && now && !now->venue_id_unknown) unsettled.push_back(c.id);
            return !settled;
        });
        if (!canceled.empty() && !(in_time() && poll_one_venue(name, backend))) {
            for (const Canceled& c : canceled) unsettled.push_back(c.id);
            canceled.clear();
        }
        if (!unsettled.empty())
            QV_WARN(kTarget, "stops whose exits the shutdown cancelled stay fired until the next run reads what the "
                             "exits sold: the venue did not say (not seen finished, no whole fill poll, or no "
                             "time left)",
                    {"exchange", name}, {"orders", quote_ids(unsettled)});
        if (!unnamed.empty())
            QV_WARN(kTarget, "stops whose exits the shutdown cancelled stay fired: the exits' venue ids are unknown, "
                             "so what they sold cannot be read",
                    {"exchange", name}, {"orders", quote_ids(unnamed)});
    }
    for (const Canceled& c : canceled) {
        const std::optional<Order> now = orders_.get(c.id);
        if (!now) continue;
        for (const std::string& id : c.ids)
            if (exit_sold_less(id, now->filled_size, "its exit was cancelled by the shutdown")) break;
    }
}

bool Engine::journal_shared() {
    // A journal this engine refused may be a copy another program trades
    // on: nothing is taken from it.
    if (!db_ || journal_refused_.load()) return false;
    if (other_engine_live()) return true;
    // A failed read leaves the engine as it is alone.
    return read_db<bool>("others_fills", [](Database& db) { return db.others_fills_since_base(); }).value_or(false);
}

ExitSales::Reservation Engine::reserve_exit_sale(const ContingentOrder& o, double want, ExitHolding& holding,
                                                 bool shared) {
    // Under the booking lock: a fill changes the position and its order's
    // filled size together under it, so the two are read as one. A sell excess waiting for an earlier buy is not taken off:
    // it sold that buy, which is not booked either, so the booked position
    // is what the venue holds without both.
    const auto booking = booking_lock();
    const ExchangeBackend* venue = find_venue(o.exchange);
    const bool simulated = venue && venue->is_simulated();
    holding.booked = holding.held = positions_.size_of(o.market_id, o.side);
    // Another engine on the journal books in its own positions the fills of
    // the orders it placed, which this engine's polls find journalled and
    // pass over: the account may hold what this book lacks, or less than it
    // holds. On a network venue (a simulated one is each engine's own) the
    // journal's fills say what is held there; read under the booking lock,
    // they agree with the book on every fill this engine booked.
    if (shared && !simulated) {
        const std::optional<JournalHolding> read = read_db<JournalHolding>(
            "journal_holding", [&](Database& db) { return db.journal_holding(o.exchange, o.market_id, o.side); });
        if (!read) {
            holding.unsettled = true;
            return {};
        }
        holding.journal = read->size;
        const double booked = holding.booked;
        double journal = read->size;
        // A figure that starts from what a sync took from the venue may
        // count a fill twice: one the venue's figure counted that another
        // engine journalled only after the sync (its poll behind the
        // venue). Where this engine's book holds the holding, the exit
        // sells no more than the book holds (every fill the book took since
        // the sync is journalled after the record too); where it holds
        // none, the journal's figure stands as it does from a snapshot.
        if (read->synced && booked > 0.0 && !nothing_remaining(booked, want) && journal > booked) journal = booked;
        const double most = std::max({journal, booked, want});
        if (!nothing_remaining(std::abs(journal - booked), most)) {
            if (!(journal > 0.0) || nothing_remaining(journal, want)) {
                // The journal shows nothing held: ended only where the book
                // agrees, otherwise left as it is.
                if (booked > 0.0 && !nothing_remaining(booked, want)) {
                    holding.unsettled = true;
                    return {};
                }
                holding.held = 0.0;
            } else {
                holding.held = journal;
            }
        }
    }
    return exit_sales_.reserve(o.exchange, simulated, o.market_id, o.side, holding.held, want, order_read());
}

void Engine::contingent_entry_replaced(const std::string& old_id, const std::string& new_id, double filled) {
    for (const std::string& id : contingent_.replace_entry(old_id, new_id, filled)) journal_entry(id);
}

CallResult<bool> Engine::cancel_contingent(const std::string& contingent_id) {
    // The order is taken from the checks first (none claims it from then
    // on), then its row is journalled, then it goes: the journal and the
    // store agree at every step, and a check that claimed it before is
    // waited for, so that the answer is what became of it.
    ContingentManager::CancelStart start;
    for (;;) {
        const uint64_t seen = contingent_.changes();
        start = contingent_.begin_cancel(contingent_id);
        using State = ContingentManager::CancelState;
        if (start.state == State::Taken) break;
        if (start.state == State::Gone || start.state == State::Fired) return false;
        // Held by a check or a cancel of this very thread (a signal handler
        // that calls in while the check sends the exit, or while the cancel
        // waits for the journal): it cannot be waited for, and what becomes
        // of the order is not known yet.
        if (start.by_caller) return false;
        // A check (or another cancel) holds it: wait for it to give it back
        // or fire it, with no lock held and the interpreter lock let go.
        wait_unheld([&]() noexcept { contingent_.wait_change(seen, std::chrono::milliseconds(50)); });
        if (interrupt_requested()) raise_interrupt();
    }
    // Journalled first, from pending: a cancel the journal could not record
    // is refused and the order stays armed, so that no restart restores an
    // order this run reported cancelled. A row that moved on (another
    // engine on the journal fired, cancelled or withdrew the stop) is not
    // this engine's to cancel: its copy goes, and the answer is False.
    const RowWritten w = save_contingent_row(start.order, start.entry, "canceled", {}, true);
    if (auto& failed = w.error) {
        contingent_.end_cancel(contingent_id, false);
        if (failed->interrupted()) raise_interrupt();
        return EngineError::order(std::string(start.order.trigger_type == TriggerType::StopLoss ? "stop-loss"
                                                                                               : "take-profit") +
                                  " not cancelled: the journal could not record it: " + failed->text());
    }
    contingent_.end_cancel(contingent_id, true);
    exit_refusal_is_new(contingent_id, {});
    if (w.moved_on) {
        QV_INFO(kTarget, kDroppedElsewhere, {"contingent", contingent_id}, {"journal_status", *w.moved_on});
        return false;
    }
    return true;
}

std::vector<ContingentOrder> Engine::pending_contingent_orders() const { return contingent_.pending(); }

void Engine::restore_contingent_orders(RecoveryReads& reads) {
    if (!db_) return;
    // The exits an earlier run sent that are open again here (taken back)
    // go on counting against what later exits may sell.
    if (const auto& fired = reads.fired) {
        for (const Database::FiredExit& f : *fired) {
            const std::optional<Order> child = orders_.get(f.order_id);
            if (!child || !child->is_open()) continue;
            const ExchangeBackend* venue = find_venue(child->exchange);
            exit_sales_.restore(child->exchange, venue && venue->is_simulated(), f.market_id, f.side, f.order_id,
                                child->size, child->filled_size);
        }
        await_shutdown_exits(*fired, reads);
    }
    // Only the rows pending in the journal come back; one that a call of
    // this engine changed between the read and the restore (a cancel of it
    // held from an earlier recovery) is read again below.
    const uint64_t unchanged = reads.contingent_changes;
    auto& rows = reads.contingent;
    contingent_restored_.store(true, std::memory_order_release);
    if (!rows || rows->empty()) return;
    std::vector<ContingentOrder> restored;
    std::unordered_set<std::string> pending;
    for (const ContingentRow& r : *rows) pending.insert(r.order.id);
    uint64_t count = 0;
    for (ContingentRow& r : *rows) {
        std::optional<EntryLink> entry;
        if (r.entry_order_id) {
            // The entry's fills the journal holds arm it at least as far.
            // An entry an earlier run saw end (its latest row closed, not
            // held open here) ended by this recovery at the latest: the
            // first check after a whole poll of its venue begun since then
            // withdraws its legs when that poll booked nothing of it. Its
            // record gives both in one read.
            double filled = 0.0;
            const auto rec_it = reads.entries.find(*r.entry_order_id);
            const Database::EntryRecord* rec = rec_it != reads.entries.end() ? &rec_it->second : nullptr;
            if (rec) filled = rec->filled;
            if (const std::optional<Order> held = orders_.get(*r.entry_order_id); !held || !held->is_open())
                if (rec && rec->status && !is_open(*rec->status)) exit_sales_.ended(*r.entry_order_id);
            entry = EntryLink{*r.entry_order_id, std::max(r.armed, r.base + (std::isfinite(filled) ? filled : 0.0)),
                              r.base};
        }
        const std::string partner =
            r.order.linked_order_id && pending.contains(*r.order.linked_order_id) ? *r.order.linked_order_id : "";
        r.order.triggered = false;
        r.order.child_order_id.reset();
        ContingentOrder order = r.order;
        if (contingent_.restore(std::move(r.order), std::move(entry), partner)) {
            ++count;
            restored.push_back(std::move(order));
        }
    }
    // Taking back writes nothing and claims nothing: a stop restored whose
    // row is no longer pending goes again (a check or cancel holding it
    // finds the row moved on itself).
    if (contingent_.changes() != unchanged)
        for (const ContingentOrder& o : restored) {
            const auto status = read_db<std::optional<std::string>>(
                "contingent_status", [&](Database& db) { return db.contingent_status(o.id); });
            if (status && *status != "pending" && contingent_.drop_pending(o.id)) {
                --count;
                QV_INFO(kTarget, "contingent order not restored: its journal row changed meanwhile",
                        {"contingent", o.id}, {"journal_status", status->value_or("")});
            }
        }
    if (count > 0) QV_INFO(kTarget, "contingent orders restored from the journal", {"count", count});
}

void Engine::await_shutdown_exits(const std::vector<Database::FiredExit>& fired, const RecoveryReads& reads) {
    std::vector<std::string> unnamed;
    const uint64_t recovered = exit_sales_.generation();
    for (const Database::FiredExit& f : fired) {
        if (orders_.contains(f.order_id)) continue;  // taken back open, or this run's own
        const auto row = reads.exit_rows.find(f.order_id);
        if (row == reads.exit_rows.end() || !row->second) continue;
        Order o = *row->second;
        if (o.status != OrderStatus::Canceled || o.status_reason != "engine_shutdown") continue;
        const ExchangeBackend* venue = find_venue(o.exchange);
        if (venue && venue->is_simulated()) continue;  // its fills were booked as they happened
        // Its fills name it by the venue's id, which no row holds.
        if (o.venue_id_unknown) {
            unnamed.push_back(f.contingent_id);
            continue;
        }
        // What it sold is read from the journal once the polls have booked it.
        const auto sold = reads.exit_filled.find(o.id);
        const double journalled = sold != reads.exit_filled.end() ? sold->second : 0.0;
        exit_sales_.restore(o.exchange, false, f.market_id, f.side, o.id, o.size,
                            std::isfinite(journalled) ? journalled : 0.0);
        std::optional<uint64_t> finished;
        // A venue that can look an order up shows it finished there first.
        if (!venue || !venue->as_exchange().finds_unknown()) finished = recovered;
        std::lock_guard<std::mutex> g(shutdown_exits_mutex_);
        if (std::none_of(shutdown_exits_.begin(), shutdown_exits_.end(),
                         [&](const ShutdownExit& e) { return e.order.id == o.id; }))
            shutdown_exits_.push_back({std::move(o), finished, std::nullopt});
    }
    if (!unnamed.empty())
        QV_WARN(kTarget, "stops whose exits the last shutdown cancelled stay fired: the exits' venue ids are "
                         "unknown, so what they sold cannot be read; add the stops again",
                {"contingent", quote_ids(unnamed)});
}

void Engine::look_up_shutdown_exits(const std::string& name) {
    std::vector<Order> ask;
    {
        // After a poll, each is asked about at most once per settle time.
        const MonoClock::time_point now = mono_now();
        const auto every = std::chrono::duration_cast<MonoClock::duration>(
            std::chrono::duration<double>(venue::ended_settle_secs()));
        std::lock_guard<std::mutex> g(shutdown_exits_mutex_);
        for (ShutdownExit& e : shutdown_exits_) {
            if (e.finished || !(name.empty() || e.order.exchange == name)) continue;
            if (!name.empty() && e.asked && now - *e.asked < every) continue;
            e.asked = now;
            ask.push_back(e.order);
        }
    }
    for (const Order& o : ask) {
        // Ctrl-C stops the look-ups; those not made are asked after a later poll.
        if (interrupt_requested()) break;
        const ExchangeBackend* venue = find_venue(o.exchange);
        if (!venue || venue->is_simulated() || !venue->as_exchange().finds_unknown()) continue;
        auto found = venue->as_exchange().look_up(o);
        if (!found.ok() || !found.value().closed) continue;
        // Seen closed: polls begun from here on read what it sold (one begun
        // while the look-up was under way may have read the venue before).
        const uint64_t asked = exit_sales_.generation();
        std::lock_guard<std::mutex> g(shutdown_exits_mutex_);
        for (ShutdownExit& e : shutdown_exits_)
            if (e.order.id == o.id && !e.finished) e.finished = asked;
    }
}

void Engine::settle_shutdown_exits(const std::string& name, uint64_t generation) {
    // A fill booked whose row the journal lacks would be missing from the
    // sizes read from it: they wait until the journal holds every fill.
    if (journal_lacks_fill_.load()) return;
    std::vector<Order> due;
    bool unfinished = false;
    {
        std::lock_guard<std::mutex> g(shutdown_exits_mutex_);
        if (shutdown_exits_.empty()) return;
        std::erase_if(shutdown_exits_, [&](ShutdownExit& e) {
            if (e.order.exchange != name) return false;
            if (!e.finished) unfinished = true;
            if (!e.finished || generation <= *e.finished) return false;
            due.push_back(std::move(e.order));
            return true;
        });
    }
    for (const Order& o : due) {
        const auto sold = read_db<double>("journalled_fill_size",
                                          [&](Database& db) { return db.journalled_fill_size(o.id); });
        if (!sold || !std::isfinite(*sold)) {
            // Read again after the next whole poll.
            std::lock_guard<std::mutex> g(shutdown_exits_mutex_);
            shutdown_exits_.push_back({o, generation, std::nullopt});
            continue;
        }
        // Back to pending first: until then the sale keeps counting.
        exit_sold_less(o.id, *sold, "its exit was cancelled by the last shutdown");
        exit_sales_.settled(o.id);
    }
    if (unfinished) look_up_shutdown_exits(name);
}

}  // namespace quorvel
