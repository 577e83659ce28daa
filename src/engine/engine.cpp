// The engine's operations: construction, the submit core (projection, risk
// check, order entry, venue call, re-keying), fill processing, cancellation,
// the simulation tick, amendments, positions, status and shutdown.
//
// Journal writes never fail a trading operation: `with_db` logs a failure as
// "database operation failed" with the operation's label and goes on. The
// fills and order events of one batch are written in one transaction, so a
// batch costs one fsync; when the journal refuses a row of it, the rows are
// stored one by one and only the refused ones are missing, each named in an
// ERROR line. With a journal, fills are applied to positions and journalled
// under the journal lock, which position snapshots take too, so a snapshot
// holds exactly the fills journalled before it.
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
#include "exchanges/venue_http.hpp"
#include "net/runtime.hpp"
#include "net/seam.hpp"

namespace quorvel {

namespace {
constexpr const char* kTarget = "_quorvel::engine";
constexpr const char* kOrdersTarget = "_quorvel::orders";
constexpr const char* kPositionsTarget = "_quorvel::positions";

bool finite(double x) { return std::isfinite(x); }

PlainError unknown_exchange(const std::string& name) { return PlainError::value("unknown exchange: " + name); }

// The reason on a network venue's order journalled before its request was
// sent; the order a later engine takes back from such a row carries it.
constexpr const char* kPendingPlacement =
    "placement outcome unknown (journalled before the request was sent; no answer was journalled): check the venue";
}  // namespace

// ---- construction -------------------------------------------------------------------------

Engine::Engine(const RiskConfig& risk, std::string primary, ExchangeBackend backend)
    : risk_(risk), primary_(std::move(primary)), start_(MonoClock::now()) {
    primary_backend_ = &exchanges_.emplace(primary_, std::move(backend)).first->second;
}

CallResult<std::unique_ptr<Engine>> Engine::create(EngineConfig c) {
    const double ratio = c.paper_partial_fill_ratio;
    if (!(ratio > 0.0 && ratio <= 1.0))
        return PlainError::value("paper_partial_fill_ratio must be in (0.0, 1.0], got " + fmt_plain(ratio));

    RiskConfig risk = c.risk_config.value_or(RiskConfig{});
    const double maker = c.paper_maker_fee_rate.value_or(c.paper_fee_rate);
    const double taker = c.paper_taker_fee_rate.value_or(c.paper_fee_rate);

    // Any text that is no venue key builds the paper venue. Venue kinds
    // whose adapters are not part of this build yet are refused before
    // anything (threads, sockets, files) is created.
    const auto kind = exchange_kind_from_key(c.exchange_type);
    std::unique_ptr<Engine> e;
    if (kind == ExchangeKind::BookSim) {
        auto sim = BookSimExchange::create(
            maker, taker,
            fill_model_from_name(c.fill_model, c.fill_lambda, c.fill_kappa, c.fill_queue_position, c.fill_intensity),
            c.impact_temporary_bps, c.impact_permanent_fraction, c.latency_ticks,
            c.rng_seed.value_or(BookSimExchange::kDefaultSeed));
        if (!sim.ok()) return std::move(sim).error();
        e.reset(new Engine(risk, "book_sim", ExchangeBackend::book_sim(std::move(sim).value())));
    } else if (kind && *kind != ExchangeKind::Paper) {
        auto rt = net::Runtime::create(2);
        if (!rt.ok()) return PlainError::runtime("failed to create runtime: " + rt.error());
        std::shared_ptr<net::Runtime> runtime(std::move(rt).value());
        auto venue = build_network_venue(*kind, c, runtime);
        if (!venue.ok()) return std::move(venue).error();
        e.reset(new Engine(risk, std::string(exchange_kind_key(*kind)), std::move(venue).value()));
        e->runtime_ = std::move(runtime);
    } else {
        auto paper = PaperExchange::create(maker, taker, ratio);
        if (!paper.ok()) return std::move(paper).error();
        e.reset(new Engine(risk, "paper", ExchangeBackend::paper(std::move(paper).value())));
    }

    if (c.db_path && !c.db_path->empty()) {
        auto db = Database::open(*c.db_path);
        if (db.ok()) {
            e->db_.emplace(std::move(db).value());
            // A journal that holds no fill and no snapshot has no earlier
            // state to take back: this engine's positions are the journal's.
            if (auto held = e->read_db<bool>("holds_positions", [](Database& d) { return d.holds_positions(); }))
                e->holds_journal_state_.store(!*held);
            e->tag_simulated_fills(*e->find_venue(e->primary_));
            e->restore_unknown_orders(e->primary_, *e->find_venue(e->primary_));
            e->open_read_mark(e->primary_, *e->find_venue(e->primary_));
        } else {
            QV_ERROR(kTarget, "failed to open database, running without persistence", {"path", *c.db_path},
                     {"error", db.error().text()});
        }
    }
    return e;
}

Engine::~Engine() {
    try {
        shutdown();
    } catch (...) {
        // Nothing may escape a destructor; the failure was the shutdown's own.
        QV_ERROR(kTarget, "engine shutdown failed");
    }
}

// ---- journal access ---------------------------------------------------------------------------

void Engine::journal_order(const char* op, const std::string& order_id) {
    if (db_) journal_orders(op, {order_id});
}

std::vector<Order> Engine::order_states(const std::vector<std::string>& order_ids) const {
    std::vector<Order> states;
    states.reserve(order_ids.size());
    for (const std::string& id : order_ids)
        if (auto o = orders_.get(id)) states.push_back(std::move(*o));
    return states;
}

Result<void> Engine::journal_pending(const Order& order, std::string_view what) {
    Order row = order;
    row.status_reason = kPendingPlacement;
    std::lock_guard<WaitMutex> g(db_mutex_);
    auto r = db_->insert_order_event(row);
    if (r.ok()) return {};
    QV_ERROR(kTarget, "database operation failed", {"op", "order_pending"}, {"error", r.error().text()},
             {"order_id", row.id});
    return EngineError::order(std::string(what) + " not sent to " + order.exchange +
                              ": the journal could not record it before its placement: " + r.error().text());
}

void Engine::journal_answer(const char* op, const std::vector<std::string>& order_ids, std::string_view pending_id) {
    if (pending_id.empty()) return journal_orders(op, order_ids);
    std::lock_guard<WaitMutex> g(db_mutex_);
    const std::vector<Order> copies = order_states(order_ids);
    // On failure the pending row stays: the order then reads as one of
    // unknown outcome, never as a forgotten one.
    if (auto r = db_->settle_pending_order(pending_id, copies); !r.ok())
        QV_ERROR(kTarget, "database operation failed", {"op", op}, {"error", r.error().text()},
                 {"order_id", pending_id});
}

namespace {
// One row of a journal batch: a fill or a copy of an order's state, and the
// operation that writes it (for log lines).
struct BatchRow {
    const Fill* fill = nullptr;
    const Order* order = nullptr;
    const char* op = nullptr;
};

// Writes `rows` through Database::write_batch and logs what did not go in
// as it should: a WARN when the batch transaction failed (its rows were
// then written one by one), an ERROR naming each refused row, a WARN for
// each fill id the journal already held. Returns the fills refused.
std::vector<const Fill*> write_rows(Database& db, const std::vector<BatchRow>& rows) {
    std::vector<const Fill*> refused;
    auto out = db.write_batch(rows.size(), [&](std::size_t i) -> DbResult<bool> {
        const BatchRow& row = rows[i];
        if (row.fill) return db.insert_fill(*row.fill);
        auto r = db.insert_order_event(*row.order);
        if (!r.ok()) return std::move(r).error();
        return true;
    });
    if (out.batch_error)
        QV_WARN(kTarget, "journal batch failed, storing its rows one by one", {"op", rows.front().op},
                {"rows", static_cast<uint64_t>(rows.size())}, {"error", out.batch_error->text()});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const BatchRow& row = rows[i];
        const DbResult<bool>& r = out.rows[i];
        if (!r.ok()) {
            if (row.fill) {
                refused.push_back(row.fill);
                QV_ERROR(kTarget, "database operation failed", {"op", row.op}, {"error", r.error().text()},
                         {"fill_id", venue::quote_body(row.fill->fill_id)}, {"order_id", venue::quote_body(row.fill->order_id)});
            } else
                QV_ERROR(kTarget, "database operation failed", {"op", row.op}, {"error", r.error().text()},
                         {"order_id", venue::quote_body(row.order->id)}, {"status", db_text(row.order->status)});
        } else if (!r.value() && row.fill) {
            QV_WARN(kTarget, "fill id already in journal, row skipped", {"fill_id", venue::quote_body(row.fill->fill_id)});
        }
    }
    return refused;
}
}  // namespace

void Engine::journal_orders(const char* op, const std::vector<std::string>& order_ids) {
    if (!db_ || order_ids.empty()) return;
    std::lock_guard<WaitMutex> g(db_mutex_);
    journal_batch_locked({}, order_states(order_ids), op);
}

// ---- venues -------------------------------------------------------------------------------------

const ExchangeBackend* Engine::find_venue(const std::string& name) const {
    if (name == primary_) return primary_backend_;
    auto it = exchanges_.find(name);
    return it == exchanges_.end() ? nullptr : &it->second;
}

bool Engine::venue_can_wait(const std::optional<std::string>& exchange) const {
    const ExchangeBackend* b = find_venue(exchange ? *exchange : primary_);
    return b != nullptr && !b->is_simulated();
}

bool Engine::any_venue_can_wait() const {
    return std::any_of(exchanges_.begin(), exchanges_.end(), [](const auto& kv) { return !kv.second.is_simulated(); });
}

CallResult<Engine::Venue> Engine::resolve(const std::optional<std::string>& name) const {
    const std::string& n = name ? *name : primary_;
    const ExchangeBackend* b = find_venue(n);
    if (!b) return unknown_exchange(n);
    return Venue{n, b};
}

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

CallResult<std::string> Engine::submit_core(const OrderRequest& req, const std::string& venue_name) {
    const ExchangeBackend* venue = find_venue(venue_name);
    if (!venue) return unknown_exchange(venue_name);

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
    Order order = Order::from_request(req, std::string(uuid), venue_name, OrderStatus::New, created_at);
    // An order that lives at a network venue is journalled before its
    // request goes out, as one of unknown outcome (status New): a process
    // that dies before the answer is journalled leaves the order in the
    // journal, and the next engine takes it back. The answer's row replaces
    // this one. The simulated venues' orders die with the process.
    // A placement the journal cannot record is not sent: every order that
    // may live at a venue is known to the journal.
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
    std::optional<venue::KeepSentValues> keep_masked;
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
        QV_INFO(kTarget, "order submitted", {"order_id", venue::quote_body(venue_id)}, {"market", req.market_id},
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
        placement_outcome_unknown(uuid, req, venue_name, text, pending);
        return unknown;
    }
    const std::string text = answer.error().to_string();
    // A refused order keeps the engine's id.
    orders_.rekey(uuid, std::string(uuid), [&](Order& o) {
        o.status = OrderStatus::Rejected;
        o.status_reason = text;
    });
    journal_answer("order_rejected", {std::string(uuid)}, pending ? uuid : std::string_view());
    QV_WARN(kTarget, "order rejected by exchange", {"market", req.market_id}, {"exchange", venue_name},
            {"error", text});
    return std::move(answer).error();
}

void Engine::placement_outcome_unknown(std::string_view order_id, const OrderRequest& req,
                                       const std::string& venue_name, const std::string& text, bool pending) {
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
    Order order = Order::from_request(req, std::string(uuid), venue_name, OrderStatus::New, now_secs());
    order.status_reason = text;
    order.venue_id_unknown = true;
    orders_.insert(std::move(order));
    placement_outcome_unknown(uuid, req, venue_name, text, pending);
}

CallResult<std::string> Engine::submit_order(const OrderRequest& req, const std::optional<std::string>& exchange) {
    return submit_core(req, exchange ? *exchange : primary_);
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
    return submit_core(r, exchange ? *exchange : primary_);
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

namespace {
// Takes a network venue's fill lock (ExchangeBackend::fills_mutex), waiting
// in steps that let Ctrl-C end the wait: the lock is then not held.
std::unique_lock<std::timed_mutex> hold_venue_fills(const ExchangeBackend& venue) {
    std::unique_lock<std::timed_mutex> held(venue.fills_mutex(), std::defer_lock);
    while (!held.try_lock_for(std::chrono::milliseconds(50)))
        if (wait_interrupted(true)) break;
    return held;
}
}  // namespace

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
    std::unique_lock<std::timed_mutex> fills_held;
    if (!venue->is_simulated()) {
        fills_held = hold_venue_fills(*venue);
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
    // A new size within the fill tolerance of the filled size is the filled
    // size, as the simulated venues read it: at a network venue that leaves
    // no replacement to send, refused as an amendment to the filled size is.
    if (new_size && std::isfinite(*new_size) && *new_size > 0.0) new_size = amended_size(*new_size, o.filled_size);
    const double target = new_size.value_or(o.size);
    OrderRequest req;
    req.market_id = o.market_id;
    req.token_id = o.token_id;
    req.side = o.side;
    req.order_side = o.order_side;
    req.order_type = o.order_type;
    req.time_in_force = o.time_in_force;
    req.neg_risk = o.neg_risk;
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
    std::optional<venue::KeepSentValues> keep_masked;
    bool original_closed = false;
    bool pending = false;
    AmendHooks hooks;
    if (!in_place) {
        keep_masked.emplace();
        hooks.original_canceled = [&] {
            original_closed = orders_.mark_canceled(order_id, "amended");
            if (original_closed) journal_order("order_canceled", order_id);
        };
    }
    if (db_ && !in_place)
        hooks.before_send = [&](const OrderRequest& sent) {
            auto r = journal_pending(
                Order::from_request(sent, sent.client_id, o.exchange, OrderStatus::New, now_secs()), "replacement");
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
        if (!replacement_unknown) journal_answer("order_amend_failed", {}, pending_id);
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
            if (replacement_unknown) keep_unknown_placement(req, o.exchange, text, pending);
        } else if (out.result.error().order_closed() != EngineError::Closed::No) {
            // The cancel's answer says the order is closed at the venue:
            // nothing is replaced, and the order takes that state.
            (void)close_as_reported(o, out.result.error());
        } else if (settle_refused_cancel(order_id, *venue, out.result.error())) {
            // Refused otherwise, and the venue reports the order closed: it
            // took that state.
        } else if (old_at) {
            // The venue refused and the order stands as it was: so does its
            // place in the duplicate window.
            risk_.restore_order(old_fp, *old_at);
        }
        QV_WARN(kTarget, "amend failed", {"order_id", venue::quote_body(order_id)}, {"exchange", o.exchange}, {"error", text});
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
        journal_answer("order_amended", {order_id}, pending_id);
        QV_DEBUG(kOrdersTarget, "order amended in-place", {"order_id", venue::quote_body(order_id)});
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
        }
        QV_DEBUG(kOrdersTarget, "order amended via cancel+resubmit", {"old_id", venue::quote_body(order_id)},
                 {"new_id", venue::quote_body(new_id)});
    }
    QV_INFO(kTarget, "order amended", {"old_id", venue::quote_body(order_id)}, {"new_id", venue::quote_body(new_id)},
            {"exchange", o.exchange});
    return new_id;
}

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
    if (updated) journal_orders("order_fill", {order_id});
}

bool Engine::mark_seen(const std::string& fill_id) { return seen_.insert(fill_id); }

void Engine::evict_seen() {
    if (seen_.size() > kSeenEvictAbove) seen_.evict_oldest(kSeenEvictBatch);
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

void Engine::journal_batch_locked(const std::vector<Fill>& fills, const std::vector<Order>& states,
                                  const char* order_op) {
    std::vector<BatchRow> rows;
    rows.reserve(fills.size() + states.size());
    for (const Fill& f : fills) rows.push_back({&f, nullptr, "insert_fill"});
    for (const Order& o : states) rows.push_back({nullptr, &o, order_op});
    if (rows.empty()) return;
    // A refused fill is booked all the same: the next run reads it back.
    for (const Fill* f : write_rows(*db_, rows)) hold_read_mark(*f);
}

void Engine::book_fills(const std::vector<Fill>& fills) {
    std::unique_lock<WaitMutex> journal;
    if (db_) journal = std::unique_lock<WaitMutex>(db_mutex_);
    // Each fill's order row is the order as that fill left it (copied at
    // once: a later fill of the same order in this batch changes it again).
    std::vector<Order> states;
    if (db_) states.reserve(fills.size());
    for (const Fill& f : fills) {
        positions_.apply_fill(f);
        if (apply_to_order(f) && db_)
            if (auto o = orders_.get(f.order_id)) states.push_back(std::move(*o));
    }
    if (db_) journal_batch_locked(fills, states, "order_fill");
}

uint64_t Engine::save_snapshot(const char* op, bool keep_empty) {
    const auto booking = booking_lock();
    std::lock_guard<WaitMutex> g(db_mutex_);
    auto snap = positions_.snapshot();
    if (db_ && (keep_empty || !snap.empty())) {
        // Positions that count a fill the journal refused are no complete
        // state: the next run replays from an earlier batch and reads the
        // fill back, counting it once.
        auto r = db_->save_position_snapshot(snap, holds_journal_state_.load() && !journal_lacks_fill_.load());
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
        QV_ERROR(kPositionsTarget, "rejecting fill larger than its order", {"fill_id", venue::quote_body(f.fill_id)},
                 {"order_id", venue::quote_body(f.order_id)}, {"exchange", f.exchange}, {"size", f.size}, {"order_size", *limit});
        return true;
    });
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
                QV_WARN(kPositionsTarget, "rejecting fill with non-finite numeric field", {"fill_id", venue::quote_body(f.fill_id)},
                        {"price", f.price}, {"size", f.size}, {"fee", f.fee}, {"multiplier", f.multiplier});
                continue;
            }
            if (!mark_seen(f.fill_id)) {
                QV_DEBUG(kTarget, "duplicate fill skipped in engine", {"fill_id", venue::quote_body(f.fill_id)});
                continue;
            }
            if (kept != i) fills[kept] = std::move(f);
            ++kept;
        }
        fills.erase(fills.begin() + static_cast<std::ptrdiff_t>(kept), fills.end());
        evict_seen();
    }
    for (const Fill& f : fresh) {
        QV_INFO(kTarget, "fill processed", {"fill_id", venue::quote_body(f.fill_id)}, {"order_id", venue::quote_body(f.order_id)},
                {"market", venue::quote_body(f.market_id)},
                {"exchange", f.exchange}, {"side", member_name(f.order_side)}, {"price", f.price},
                {"size", f.size});
    }
    book_fills(fresh);
    uint64_t n = fresh.size();
    append_fills(std::move(fresh));
    return n;
}

size_t Engine::close_orders(const std::vector<std::string>& ids, const char* reason, const char* label) {
    std::vector<std::string> changed;
    for (const auto& id : ids) {
        if (!orders_.contains(id) && defer_if_rekeying(id, Deferred{std::nullopt, reason, label})) continue;
        if (orders_.mark_canceled(id, reason)) changed.push_back(id);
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
    std::unique_lock<std::timed_mutex> fills_held;
    std::optional<FillPoll> poll;
    std::optional<double> whole_since;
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
            fills_held = hold_venue_fills(*venue);
            if (!fills_held.owns_lock()) return uint64_t{0};
            poll.emplace(*this, name);
        }
        PolledFills polled = venue->as_exchange().poll_and_check();
        fills = std::move(polled.fills);
        whole_since = polled.read_whole_since;
        if (!venue->is_simulated()) drop_oversized_fills(fills);
    }
    // Orders a network venue's poll found ended close once its fills are booked.
    std::vector<EndedOrder> ended;
    if (!venue->is_simulated()) ended = venue->as_exchange().take_ended();
    uint64_t n = process_exchange_fills(std::move(fills));
    if (poll) poll->end(whole_since);
    if (!ended.empty()) close_ended(ended);
    close_expired(expired);
    if (simulated > 0)
        QV_DEBUG(kTarget, "tick", {"exchange", name}, {"market", market_id}, {"fills", simulated});
    return n;
}

uint32_t Engine::poll_fills() {
    struct Batch {
        FillPoll poll;
        PolledFills polled;
    };
    std::vector<Batch> batches;
    std::vector<EndedOrder> ended;
    // Each venue's fill lock, from its poll until what it read is booked
    // (Ctrl-C while waiting for one polls no further venue).
    std::vector<std::unique_lock<std::timed_mutex>> fills_held;
    for (const auto& [name, backend] : exchanges_) {
        if (backend.is_simulated()) continue;
        fills_held.push_back(hold_venue_fills(backend));
        if (!fills_held.back().owns_lock()) break;
        FillPoll poll(*this, name);
        PolledFills polled = backend.as_exchange().poll_and_check();
        drop_oversized_fills(polled.fills);
        batches.push_back({std::move(poll), std::move(polled)});
        for (EndedOrder& e : backend.as_exchange().take_ended()) ended.push_back(std::move(e));
    }
    uint64_t total = 0;
    for (Batch& b : batches) {
        total += process_exchange_fills(std::move(b.polled.fills));
        b.poll.end(b.polled.read_whole_since);
    }
    // Orders the polls found ended close once their fills are booked.
    close_ended(ended);
    return static_cast<uint32_t>(total);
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
            const venue::KeepSentValues keep_masked;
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
    if (auto copy = orders_.get(order_id))
        risk_.forget_order(order_dedup_hash(copy->market_id, copy->side, copy->order_side, copy->size, copy->price));
    if (changed) journal_order("order_canceled", order_id);
    QV_DEBUG(kTarget, "order canceled", {"order_id", venue::quote_body(order_id)});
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
        auto it = db_ ? found_unknown_.find(order.id) : found_unknown_.end();
        if (it != found_unknown_.end()) {
            const std::string& found = it->second;
            if (orders_.contains(found)) {
                if (orders_.with_write(found, close).value_or(false)) journal_order(end.op, found);
            } else {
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
                             {"order_id", venue::quote_body(found)});
            }
            // Its fills made before it ended, also while no engine ran.
            venue.read_back_fills(order.created_at, {found});
            QV_INFO(kTarget, "order of unknown outcome found at the venue ended",
                    {"order_id", venue::quote_body(order.id)}, {"venue_order_id", venue::quote_body(found)},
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
            if (db_) {
                std::lock_guard<WaitMutex> g(db_mutex_);
                if (auto r = db_->settle_pending_order(order.id, std::span<const Order>(&row, 1)); !r.ok())
                    QV_ERROR(kTarget, "database operation failed", {"op", end.op}, {"error", r.error().text()},
                             {"order_id", venue::quote_body(order.id)});
            }
            // Its fills made before it ended, also while no engine ran.
            venue.read_back_fills(order.created_at, {venue_id});
            QV_INFO(kTarget, "order of unknown outcome ended at the venue", {"order_id", venue::quote_body(order.id)},
                    {"venue_order_id", venue::quote_body(venue_id)}, {"exchange", order.exchange},
                    {"reason", end.reason});
            return {};
        }
    }
    if (orders_.with_write(order.id, close).value_or(false)) journal_order(end.op, order.id);
    QV_DEBUG(kTarget, "order of unknown outcome ended", {"order_id", venue::quote_body(order.id)},
             {"reason", end.reason});
    return {};
}

Result<void> Engine::close_absent(const Order& order, const std::string& detail) {
    close_at_venue(order, OrderStatus::Rejected, "never reached the venue: " + detail, "order_not_at_venue",
                   "order of unknown outcome closed as rejected");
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
    risk_.forget_order(order_dedup_hash(order.market_id, order.side, order.order_side, order.size, order.price));
    if (changed) journal_order(label, order.id);
    QV_WARN(kTarget, message, {"order_id", venue::quote_body(order.id)}, {"exchange", order.exchange},
            {"reason", reason});
}

namespace {
// The ids as a log field: masked, comma-separated.
std::string named_ids(const std::vector<std::string>& ids) {
    std::string named;
    for (const std::string& id : ids) {
        if (!named.empty()) named += ',';
        named += venue::quote_body(id);
    }
    return named;
}
}  // namespace

uint32_t Engine::cancel_all() {
    const auto recovery = cancel_lock();
    uint32_t total = 0;
    for (const auto& [name, backend] : exchanges_) {
        std::vector<std::string> ids;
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
        // order of unknown outcome whose search failed, say) stay open.
        if (auto left = open_ids_on(name); !left.empty())
            QV_WARN(kTarget, "cancel_all left orders open on exchange (not canceled; they may still be live there)",
                    {"exchange", name}, {"count", static_cast<uint64_t>(left.size())}, {"orders", named_ids(left)});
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
        auto r = backend.as_exchange().cancel_for_market(market, &ids);
        if (!r.ok()) {
            report(name, 0, &r.error());
            continue;
        }
        total += r.value();
        report(name, r.value(), nullptr);
        closed += close_canceled(name, backend.as_exchange().reports_canceled_ids(), ids, reason, label,
                                 [&](const Order& o) { return o.market_id == market; });
    }
    return total;
}

uint64_t Engine::cancel_market(const std::string& market_id) {
    const auto recovery = cancel_lock();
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

// ---- positions and status ----------------------------------------------------------------------------

std::vector<Position> Engine::positions_for_market(const std::string& market_id) const {
    std::vector<Position> out;
    for (Side s : {Side::Yes, Side::No, Side::Long}) {
        auto p = positions_.get(market_id, s);
        if (p && p->size > 0) out.push_back(std::move(*p));
    }
    return out;
}

void Engine::update_mark_price(const std::string& market_id, Side side, double mark_price) {
    if (!finite(mark_price)) {
        QV_WARN(kPositionsTarget, "ignoring non-finite mark price", {"market_id", market_id},
                {"mark_price", mark_price});
        return;
    }
    positions_.update_mark_price(market_id, side, mark_price);
}

uint64_t Engine::snapshot_positions() { return save_snapshot("snapshot_positions", true); }

CallResult<uint64_t> Engine::sync_positions(const std::optional<std::string>& exchange) {
    auto venue = resolve(exchange);
    if (!venue.ok()) return std::move(venue).error();
    auto fetched = venue->backend->as_exchange().fetch_positions();
    if (!fetched.ok()) return std::move(fetched).error();
    auto& remote = fetched.value();
    if (remote.empty()) return uint64_t{0};
    QV_INFO(kTarget, "syncing positions from exchange", {"count", remote.size()}, {"exchange", venue->name});
    // Local realized P&L is read for every reported key before anything is
    // replaced, so a key the venue reports twice keeps the local figure
    // (or, for a new key, its own).
    std::vector<std::pair<std::string, Side>> keys;
    std::vector<std::optional<double>> local_realized;
    for (const Position& p : remote) {
        keys.emplace_back(p.market_id, p.side);
        auto local = positions_.get(p.market_id, p.side);
        local_realized.push_back(local ? std::optional<double>(local->realized_pnl) : std::nullopt);
    }
    for (size_t i = 0; i < remote.size(); ++i) {
        Position p = remote[i];
        if (local_realized[i]) p.realized_pnl = *local_realized[i];
        // The venue's size is taken; a price, P&L or multiplier it reports as
        // non-finite (a damaged or overflowing number) would poison the
        // totals: the local average price and multiplier stand in (0 and 1
        // for a key held only remotely), and a non-finite P&L counts as 0.
        if (!finite(p.avg_entry_price) || !finite(p.unrealized_pnl) || !finite(p.multiplier) ||
            !finite(p.realized_pnl)) {
            QV_WARN(kPositionsTarget, "venue position with non-finite numeric field", {"market_id", p.market_id},
                    {"side", member_name(p.side)}, {"avg_entry_price", p.avg_entry_price},
                    {"unrealized_pnl", p.unrealized_pnl}, {"multiplier", p.multiplier}, {"exchange", venue->name});
            auto local = positions_.get(p.market_id, p.side);
            if (!finite(p.avg_entry_price)) p.avg_entry_price = local && finite(local->avg_entry_price) ? local->avg_entry_price : 0.0;
            if (!finite(p.unrealized_pnl)) p.unrealized_pnl = 0.0;
            if (!finite(p.realized_pnl)) p.realized_pnl = 0.0;
            if (!finite(p.multiplier)) p.multiplier = local && finite(local->multiplier) ? local->multiplier : 1.0;
        }
        positions_.insert(std::move(p));
    }
    // Only this venue's positions are reconciled; other venues keep theirs.
    const std::string& vname = venue->name;
    positions_.remove_if([&](const Position& p) {
        if (p.exchange != vname) return false;
        return std::none_of(keys.begin(), keys.end(),
                            [&](const auto& k) { return k.first == p.market_id && k.second == p.side; });
    });
    positions_.recompute_totals();
    QV_INFO(kPositionsTarget, "positions reconciled", {"count", remote.size()});
    return static_cast<uint64_t>(remote.size());
}

EngineStatus Engine::status() const {
    EngineStatus s;
    s.running = true;
    s.total_realized_pnl = positions_.total_realized_pnl();
    s.total_unrealized_pnl = positions_.total_unrealized_pnl();
    double baseline;
    {
        std::lock_guard<std::mutex> g(baseline_mutex_);
        baseline = daily_pnl_baseline_;
    }
    s.kill_switch_active = risk_.kill_switch_active();
    s.kill_switch_reason = risk_.kill_switch_reason();
    s.open_orders = orders_.open_count();
    s.active_positions = positions_.active_positions();
    s.uptime_secs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(MonoClock::now() - start_).count());
    s.daily_pnl = s.total_realized_pnl + s.total_unrealized_pnl - baseline;
    return s;
}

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

bool transient(const EngineError& e) { return e.is_transient() || e.outcome_unknown(); }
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
    const venue::KeepSentValues keep_masked;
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
    else if (transient(e))
        return true;
    return false;
}

void Engine::shutdown_cancel(const std::string& name, const ExchangeBackend& backend,
                             MonoClock::time_point deadline) {
    const auto recovery = cancel_lock();
    const Exchange& venue = backend.as_exchange();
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
    for (bool first = true; !canceled_all && (first || may_retry()); first = false) {
        std::vector<std::string> ids;
        auto r = venue.cancel_all(&ids);
        if (!r.ok()) {
            const bool again = transient(r.error());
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
            } else if (transient(r.error())) {
                again.push_back(id);
            }
        }
        retry = std::move(again);
    }
    if (auto left = open_ids_on(name); !left.empty())
        QV_WARN(kTarget, "orders may still be live at the venue after the shutdown (kept open in the journal)",
                {"exchange", name}, {"count", static_cast<uint64_t>(left.size())}, {"orders", named_ids(left)});
}

void Engine::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    save_snapshot("shutdown_snapshot", false);
    QV_WARN(kTarget, "engine shutting down, attempting to cancel all orders");
    // The retries of every venue share one bound.
    const auto deadline = MonoClock::now() + scaled_secs(kShutdownRetrySecs);
    for (const auto& [name, backend] : exchanges_) shutdown_cancel(name, backend, deadline);
    write_read_marks(true);
    stop_feeds();
    with_db("shutdown_end_run", [&](Database& db) { return db.end_strategy_run(); });
    feeds_.reset();
}

}  // namespace quorvel
