// The book simulator; see book_sim.hpp.
#include "exchanges/book_sim.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/clock.hpp"
#include "core/format.hpp"

namespace quorvel {

namespace {

// The first price or size of `levels` that is not finite or is below zero,
// as a validation error naming the side and the level.
std::optional<EngineError> check_levels(const char* side, const std::vector<BookLevel>& levels) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto [price, size] = levels[i];
        const char* what = nullptr;
        double bad = 0;
        if (!(std::isfinite(price) && price >= 0.0))
            what = "price", bad = price;
        else if (!(std::isfinite(size) && size >= 0.0))
            what = "size", bad = size;
        if (!what) continue;
        std::string msg = "invalid ";
        msg += side;
        msg += " level ";
        append_number(msg, i);
        msg += ": ";
        msg += what;
        msg += ' ';
        append_plain(msg, bad);
        msg += " (must be finite and >= 0)";
        return EngineError::validation(std::move(msg));
    }
    return std::nullopt;
}

}  // namespace

FillModel fill_model_from_name(const std::optional<std::string>& name, double lambda, double kappa,
                               double queue_position, double intensity) {
    if (name && *name == "probabilistic") return ProbabilisticFill{lambda, queue_position};
    if (name && *name == "glft") return GlftFill{intensity, kappa};
    return DeterministicFill{};
}

Result<std::unique_ptr<BookSimExchange>> BookSimExchange::create(double maker_fee_rate, double taker_fee_rate,
                                                                  FillModel fill_model, double impact_temporary_bps,
                                                                  double impact_permanent_fraction,
                                                                  uint32_t latency_ticks, uint64_t seed) {
    // The simulator takes any finite setting (a negative fee is a rebate);
    // a non-finite one would make fills with non-finite fees or prices,
    // which the engine refuses after the venue has already applied them.
    if (!std::isfinite(maker_fee_rate))
        return error_with_number(EngineError::validation, "maker_fee_rate must be finite, got ", maker_fee_rate);
    if (!std::isfinite(taker_fee_rate))
        return error_with_number(EngineError::validation, "taker_fee_rate must be finite, got ", taker_fee_rate);
    if (!std::isfinite(impact_temporary_bps))
        return error_with_number(EngineError::validation, "impact_temporary_bps must be finite, got ",
                                 impact_temporary_bps);
    if (!std::isfinite(impact_permanent_fraction))
        return error_with_number(EngineError::validation, "impact_permanent_fraction must be finite, got ",
                                 impact_permanent_fraction);
    return std::unique_ptr<BookSimExchange>(new BookSimExchange(maker_fee_rate, taker_fee_rate, fill_model,
                                                                impact_temporary_bps, impact_permanent_fraction,
                                                                latency_ticks, seed));
}

double BookSimExchange::now() const { return state_.sim_time > 0.0 ? state_.sim_time : now_secs(); }

void BookSimExchange::make_live(uint64_t number, SimOrder order) const {
    state_.position_of_number[number] = state_.table.add(std::move(order));
}

uint64_t BookSimExchange::evict_terminal() const {
    std::lock_guard g(lock_);
    const uint64_t dropped = state_.table.evict_terminal();
    // Positions moved: re-index the live orders by their numbers.
    state_.position_of_number.clear();
    const auto& orders = state_.table.orders();
    for (std::size_t i = 0; i < orders.size(); ++i) {
        uint64_t n = 0;
        const std::string& id = orders[i].id;
        std::from_chars(id.data() + 2, id.data() + id.size(), n);
        state_.position_of_number[n] = i;
    }
    return dropped;
}

std::optional<std::size_t> BookSimExchange::index_of(std::string_view id) const {
    // Our ids are "bs<n>"; the number leads to the order's position.
    if (id.size() < 3 || id[0] != 'b' || id[1] != 's') return std::nullopt;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(id.data() + 2, id.data() + id.size(), n);
    if (ec != std::errc() || end != id.data() + id.size() || n < 1) return std::nullopt;
    auto it = state_.position_of_number.find(n);
    if (it == state_.position_of_number.end() || state_.table.orders()[it->second].id != id) return std::nullopt;
    return it->second;
}

Result<std::string> BookSimExchange::submit_order(const OrderRequest& req) const {
    if (!std::isfinite(req.price) || !(std::isfinite(req.size) && req.size > 0.0)) {
        std::string msg = "book_sim: invalid order price=";
        append_plain(msg, req.price);
        msg += " size=";
        append_plain(msg, req.size);
        return EngineError::order(std::move(msg));
    }
    // Taken before the lock: unique under concurrent submissions, though
    // numbers may then become live out of numeric order.
    const DbResult<uint64_t> n = order_numbers_.take();
    if (!n) return EngineError::order("book_sim: the journal could not reserve an order id: " + n.error().text());
    std::string id = "bs";
    append_number(id, *n);

    std::lock_guard g(lock_);
    SimOrder order = state_.table.accepted(req, id, now());
    if (latency_ticks_ == 0)
        make_live(*n, std::move(order));
    else
        state_.latency_queue.push_back(Queued{latency_ticks_, *n, std::move(order)});
    return id;
}

Result<void> BookSimExchange::cancel_order(std::string_view order_id) const {
    std::lock_guard g(lock_);
    if (state_.table.cancel(index_of(order_id))) return {};
    auto& q = state_.latency_queue;
    auto it = std::find_if(q.begin(), q.end(), [&](const Queued& e) { return e.order.id == order_id; });
    if (it != q.end()) {
        // A queued order never became live: it leaves no record.
        q.erase(it);
        return {};
    }
    return order_not_found(order_id);
}

Result<uint64_t> BookSimExchange::cancel_all(std::vector<std::string>* canceled) const {
    std::lock_guard g(lock_);
    uint64_t changed = state_.table.cancel_all(canceled);
    changed += state_.latency_queue.size();
    if (canceled)
        for (const Queued& e : state_.latency_queue) canceled->push_back(e.order.id);
    state_.latency_queue.clear();
    return changed;
}

Result<uint64_t> BookSimExchange::cancel_for_market(std::string_view market_id,
                                                    std::vector<std::string>* canceled) const {
    std::lock_guard g(lock_);
    uint64_t changed = state_.table.cancel_market(market_id, canceled);
    changed += std::erase_if(state_.latency_queue, [&](const Queued& e) {
        if (e.order.market_id != market_id) return false;
        if (canceled) canceled->push_back(e.order.id);
        return true;
    });
    return changed;
}

std::vector<Fill> BookSimExchange::poll_fills() const {
    std::lock_guard g(lock_);
    return state_.table.take_fills();
}

AmendOutcome BookSimExchange::amend_order(std::string_view order_id, std::optional<double> new_price,
                                          std::optional<double> new_size, const OrderRequest&,
                                          const AmendHooks&) const {
    std::lock_guard g(lock_);
    return state_.table.amend(index_of(order_id), order_id, new_price, new_size);
}

Result<void> BookSimExchange::update_book(std::string_view market_id, std::vector<BookLevel> bids,
                                          std::vector<BookLevel> asks, double timestamp) const {
    if (auto e = check_levels("bids", bids)) return std::move(*e);
    if (auto e = check_levels("asks", asks)) return std::move(*e);
    std::lock_guard g(lock_);
    auto it = state_.books.find(market_id);
    if (it == state_.books.end()) it = state_.books.emplace(std::string(market_id), SimBook{}).first;
    SimBook& b = it->second;
    b.bids = std::move(bids);
    b.asks = std::move(asks);
    b.source = "backtest";
    b.timestamp = timestamp;
    state_.sim_time = timestamp;
    return {};
}

bool BookSimExchange::level_fills(double d) const {
    double f;
    if (const auto* p = std::get_if<ProbabilisticFill>(&fill_model_))
        f = (1.0 - p->queue_position) * std::exp(-p->lambda * d);
    else if (const auto* g = std::get_if<GlftFill>(&fill_model_))
        f = std::min(g->intensity * std::exp(-g->kappa * d), 1.0);
    else
        return true;
    // A probability that is not a number stays so and never beats a draw.
    f = std::clamp(f, 0.0, 1.0);
    const double u = state_.rng.next_f64();
    return f > u;
}

BookSimExchange::TickResult BookSimExchange::tick(std::string_view market_id) const {
    std::lock_guard g(lock_);
    TickResult out;
    const double ts = now();

    // Queued orders count down on every tick of this venue, whichever market
    // it names; an order whose countdown is below 2 becomes live now.
    if (!state_.latency_queue.empty()) {
        std::vector<Queued> waiting;
        for (Queued& e : state_.latency_queue) {
            if (e.countdown < 2) {
                make_live(e.number, std::move(e.order));
            } else {
                e.countdown -= 1;
                waiting.push_back(std::move(e));
            }
        }
        state_.latency_queue.swap(waiting);
    }

    auto bit = state_.books.find(market_id);
    if (bit == state_.books.end()) return out;
    SimBook& book = bit->second;
    std::vector<std::size_t>* working = state_.table.working(market_id);
    if (!working) return out;

    const double offset = book.impact_offset;
    const double mid = ((book.bids.empty() ? 0.0 : book.bids.front().first) +
                        (book.asks.empty() ? 1.0 : book.asks.front().first)) *
                       0.5;
    const double temp_bps = impact_temporary_bps_;
    double traded_notional = 0.0;

    // Each order is listed once, so walking and applying its fill in one
    // pass gives it at most one fill per tick, sized from the order as it
    // stood before the tick; the levels themselves are never consumed.
    for (std::size_t pos : *working) {
        SimOrder& o = state_.table.at(pos);
        if (!o.is_open()) continue;
        const bool buy = o.order_side == OrderSide::Buy;
        const bool limit = o.order_type == OrderType::Limit;
        const std::vector<BookLevel>& levels = buy ? book.asks : book.bids;
        if (levels.empty() || nothing_remaining(o.remaining_size, o.size)) continue;

        auto beyond = [&](double p) { return limit && (buy ? p > o.price : p < o.price); };
        // Every "nothing" of the walk (a level's quantity, what remains, what
        // was taken, what a fill-or-kill order misses) is judged as the
        // order's state is: relative to its size (nothing_remaining).
        double remaining = o.remaining_size;
        double q_total = 0.0;
        double notional = 0.0;
        for (const auto& [level_price, level_size] : levels) {
            const double p = buy ? level_price + offset : level_price - offset;
            if (beyond(p)) break;
            double q = std::fmin(remaining, level_size);  // a NaN size counts as remaining
            if (!level_fills(std::fabs(p - o.price))) q = 0.0;
            if (nothing_remaining(q, o.size)) continue;
            const double t = temp_bps > 0.0 ? temp_bps * q_total / 10000.0 : 0.0;
            const double impacted = buy ? p + t : std::fmax(p - t, 0.0);
            if (beyond(impacted)) break;
            q_total += q;
            notional += impacted * q;
            remaining -= q;
            if (nothing_remaining(remaining, o.size)) break;
        }
        if (nothing_remaining(q_total, o.size)) continue;
        // A fill-or-kill order fills when the walk leaves it with nothing
        // remaining: a walk whose sum falls a few units in the last place
        // short of the size covers the order.
        if (o.time_in_force == TimeInForce::FOK && !nothing_remaining(o.remaining_size - q_total, o.size)) continue;

        const double price = notional / q_total;
        const bool maker = limit && (buy ? o.price < mid : o.price > mid);
        state_.table.record_fill(o, price, q_total, (maker ? maker_fee_rate_ : taker_fee_rate_) * q_total * price, ts,
                                 std::nullopt, maker);
        ++out.fills;
        traded_notional += q_total * price;
    }

    state_.table.expire(*working, out.expired);

    if (temp_bps > 0.0 && impact_permanent_fraction_ > 0.0)
        book.impact_offset += temp_bps * (traded_notional * impact_permanent_fraction_) / 10000.0;
    return out;
}

void BookSimExchange::continue_order_ids_after(uint64_t highest) const { order_numbers_.continue_after(highest); }

void BookSimExchange::take_order_numbers_from(NumberBlocks::Source source) const {
    order_numbers_.set_source(std::move(source));
}

std::optional<std::pair<uint64_t, uint64_t>> BookSimExchange::give_back_order_numbers() const {
    return order_numbers_.give_back();
}

void BookSimExchange::set_fill_id_tag(std::string tag) const {
    std::lock_guard g(lock_);
    state_.table.set_fill_id_tag(tag);
}

std::optional<Order> BookSimExchange::find_order(std::string_view order_id) const {
    std::lock_guard g(lock_);
    if (auto pos = index_of(order_id)) return state_.table.order_at(*pos);
    for (const Queued& e : state_.latency_queue)
        if (e.order.id == order_id) return e.order.to_order(state_.table.venue());
    return std::nullopt;
}

std::optional<SimBook> BookSimExchange::book(std::string_view market_id) const {
    std::lock_guard g(lock_);
    auto it = state_.books.find(market_id);
    if (it == state_.books.end()) return std::nullopt;
    return it->second;
}

double BookSimExchange::sim_time() const {
    std::lock_guard g(lock_);
    return state_.sim_time;
}

std::array<uint64_t, 4> BookSimExchange::rng_state() const {
    std::lock_guard g(lock_);
    return state_.rng.state();
}

}  // namespace quorvel
