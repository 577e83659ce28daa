// The book simulator; see book_sim.hpp.
#include "exchanges/book_sim.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/clock.hpp"
#include "core/format.hpp"

namespace quorvel {

namespace {

// 2^-52: a quantity at or below it counts as nothing.
constexpr double kTolerance = 2.220446049250313e-16;

EngineError with_number(EngineError (*make)(std::string), std::string_view head, double x) {
    std::string msg(head);
    append_plain(msg, x);
    return make(std::move(msg));
}

bool expires_after_tick(const Order& o) {
    return o.order_type == OrderType::Market || o.time_in_force == TimeInForce::FOK ||
           o.time_in_force == TimeInForce::FAK;
}

void append_number(std::string& out, uint64_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, end);
}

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
    auto rate_ok = [](double x) { return std::isfinite(x) && x >= 0.0; };
    if (!rate_ok(maker_fee_rate))
        return with_number(EngineError::validation, "maker_fee_rate must be non-negative and finite, got ",
                           maker_fee_rate);
    if (!rate_ok(taker_fee_rate))
        return with_number(EngineError::validation, "taker_fee_rate must be non-negative and finite, got ",
                           taker_fee_rate);
    if (!std::isfinite(impact_temporary_bps))
        return with_number(EngineError::validation, "impact_temporary_bps must be finite, got ", impact_temporary_bps);
    if (!std::isfinite(impact_permanent_fraction))
        return with_number(EngineError::validation, "impact_permanent_fraction must be finite, got ",
                           impact_permanent_fraction);
    return std::unique_ptr<BookSimExchange>(new BookSimExchange(maker_fee_rate, taker_fee_rate, fill_model,
                                                                impact_temporary_bps, impact_permanent_fraction,
                                                                latency_ticks, seed));
}

double BookSimExchange::now() const { return state_.sim_time > 0.0 ? state_.sim_time : now_secs(); }

void BookSimExchange::make_live(uint64_t number, Order order) const {
    const std::size_t pos = state_.orders.size();
    auto& index = state_.position_of_number;
    if (index.size() < number) index.resize(number, kNotLive);
    index[number - 1] = pos;
    auto it = state_.open_by_market.find(order.market_id);
    if (it == state_.open_by_market.end()) it = state_.open_by_market.emplace(order.market_id, std::vector<std::size_t>{}).first;
    it->second.push_back(pos);
    state_.orders.push_back(std::move(order));
}

std::optional<std::size_t> BookSimExchange::index_of(std::string_view id) const {
    // Our ids are "bs<n>"; the number leads to the order's position.
    if (id.size() < 3 || id[0] != 'b' || id[1] != 's') return std::nullopt;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(id.data() + 2, id.data() + id.size(), n);
    if (ec != std::errc() || end != id.data() + id.size() || n < 1 || n > state_.position_of_number.size())
        return std::nullopt;
    const std::size_t pos = state_.position_of_number[n - 1];
    if (pos == kNotLive || state_.orders[pos].id != id) return std::nullopt;
    return pos;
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
    const uint64_t n = next_order_id_.fetch_add(1, std::memory_order_relaxed);
    std::string id = "bs";
    append_number(id, n);

    std::lock_guard g(lock_);
    Order order{
        .id = id,
        .market_id = req.market_id,
        .side = req.side,
        .order_side = req.order_side,
        .price = req.price,
        .size = req.size,
        .filled_size = 0.0,
        .remaining_size = req.size,
        .order_type = req.order_type,
        .time_in_force = req.time_in_force,
        .status = OrderStatus::Accepted,
        .created_at = now(),
        .status_reason = std::nullopt,
        .exchange = "book_sim",
        .amendment_count = 0,
        .token_id = req.token_id,
        .neg_risk = req.neg_risk,
    };
    if (latency_ticks_ == 0)
        make_live(n, std::move(order));
    else
        state_.latency_queue.push_back(Queued{latency_ticks_, n, std::move(order)});
    return id;
}

Result<void> BookSimExchange::cancel_order(std::string_view order_id) const {
    std::lock_guard g(lock_);
    if (auto pos = index_of(order_id); pos && state_.orders[*pos].is_open()) {
        Order& o = state_.orders[*pos];
        o.status = OrderStatus::Canceled;
        o.status_reason = "canceled";
        return {};
    }
    auto& q = state_.latency_queue;
    auto it = std::find_if(q.begin(), q.end(), [&](const Queued& e) { return e.order.id == order_id; });
    if (it != q.end()) {
        // A queued order never became live: it leaves no record.
        q.erase(it);
        return {};
    }
    std::string msg = "order not found: ";
    msg += order_id;
    return EngineError::order(std::move(msg));
}

uint64_t BookSimExchange::cancel_listed(std::vector<std::size_t>& positions, const char* reason) const {
    uint64_t changed = 0;
    for (std::size_t pos : positions) {
        Order& o = state_.orders[pos];
        if (!o.is_open()) continue;
        o.status = OrderStatus::Canceled;
        o.status_reason = reason;
        ++changed;
    }
    positions.clear();
    return changed;
}

Result<uint64_t> BookSimExchange::cancel_all() const {
    std::lock_guard g(lock_);
    uint64_t changed = 0;
    for (auto& [market, positions] : state_.open_by_market) changed += cancel_listed(positions, "cancel_all");
    changed += state_.latency_queue.size();
    state_.latency_queue.clear();
    return changed;
}

Result<uint64_t> BookSimExchange::cancel_for_market(std::string_view market_id) const {
    std::lock_guard g(lock_);
    uint64_t changed = 0;
    if (auto it = state_.open_by_market.find(market_id); it != state_.open_by_market.end())
        changed = cancel_listed(it->second, "cancel_market");
    changed += std::erase_if(state_.latency_queue, [&](const Queued& e) { return e.order.market_id == market_id; });
    return changed;
}

std::vector<Fill> BookSimExchange::poll_fills() const {
    std::lock_guard g(lock_);
    std::vector<Fill> out;
    out.swap(state_.pending_fills);
    return out;
}

AmendOutcome BookSimExchange::amend_order(std::string_view order_id, std::optional<double> new_price,
                                          std::optional<double> new_size, const OrderRequest&) const {
    std::lock_guard g(lock_);
    if (new_price && !(std::isfinite(*new_price) && *new_price >= 0.0))
        return {with_number(EngineError::order, "book_sim amend: invalid price ", *new_price)};
    if (new_size && !(std::isfinite(*new_size) && *new_size > 0.0))
        return {with_number(EngineError::order, "book_sim amend: invalid size ", *new_size)};
    auto pos = index_of(order_id);
    if (!pos || !state_.orders[*pos].is_open()) {
        std::string msg = "order not found for amendment: ";
        msg += order_id;
        return {EngineError::order(std::move(msg))};
    }
    Order& o = state_.orders[*pos];
    if (new_size) {
        if (*new_size < o.filled_size) {
            std::string msg = "book_sim amend: new size ";
            append_plain(msg, *new_size);
            msg += " < filled_size ";
            append_plain(msg, o.filled_size);
            return {EngineError::order(std::move(msg))};
        }
        if (new_price) o.price = *new_price;
        o.size = *new_size;
        o.remaining_size = std::fmax(*new_size - o.filled_size, 0.0);
    } else if (new_price) {
        o.price = *new_price;
    }
    o.amendment_count += 1;
    return {std::string(order_id)};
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
    auto iit = state_.open_by_market.find(market_id);
    if (iit == state_.open_by_market.end()) return out;
    std::vector<std::size_t>& positions = iit->second;

    const double offset = book.impact_offset;
    const double mid = ((book.bids.empty() ? 0.0 : book.bids.front().first) +
                        (book.asks.empty() ? 1.0 : book.asks.front().first)) *
                       0.5;
    const double temp_bps = impact_temporary_bps_;
    double traded_notional = 0.0;

    // Each order is listed once, so walking and applying its fill in one
    // pass gives it at most one fill per tick, sized from the order as it
    // stood before the tick; the levels themselves are never consumed.
    for (std::size_t pos : positions) {
        Order& o = state_.orders[pos];
        if (!o.is_open()) continue;
        const bool buy = o.order_side == OrderSide::Buy;
        const bool limit = o.order_type == OrderType::Limit;
        const std::vector<BookLevel>& levels = buy ? book.asks : book.bids;
        if (levels.empty() || o.remaining_size <= kTolerance) continue;

        auto beyond = [&](double p) { return limit && (buy ? p > o.price : p < o.price); };
        double remaining = o.remaining_size;
        double q_total = 0.0;
        double notional = 0.0;
        for (const auto& [level_price, level_size] : levels) {
            const double p = buy ? level_price + offset : level_price - offset;
            if (beyond(p)) break;
            double q = std::fmin(remaining, level_size);  // a NaN size counts as remaining
            if (!level_fills(std::fabs(p - o.price))) q = 0.0;
            if (q <= kTolerance) continue;
            const double t = temp_bps > 0.0 ? temp_bps * q_total / 10000.0 : 0.0;
            const double impacted = buy ? p + t : std::fmax(p - t, 0.0);
            if (beyond(impacted)) break;
            q_total += q;
            notional += impacted * q;
            remaining -= q;
            if (remaining <= kTolerance) break;
        }
        if (q_total <= kTolerance) continue;
        if (o.time_in_force == TimeInForce::FOK && o.remaining_size - q_total > kTolerance) continue;

        const double price = notional / q_total;
        const bool maker = limit && (buy ? o.price < mid : o.price > mid);
        std::string fill_id = state_.fill_id_prefix;
        append_number(fill_id, state_.next_fill_id++);
        state_.pending_fills.push_back(Fill{
            .fill_id = std::move(fill_id),
            .order_id = o.id,
            .market_id = o.market_id,
            .side = o.side,
            .order_side = o.order_side,
            .price = price,
            .size = q_total,
            .fee = (maker ? maker_fee_rate_ : taker_fee_rate_) * q_total * price,
            .timestamp = ts,
            .token_id = std::nullopt,
            .exchange = "book_sim",
            .is_maker = maker,
            .multiplier = 1.0,
        });
        ++out.fills;
        traded_notional += q_total * price;

        o.filled_size += q_total;
        o.remaining_size = std::fmax(o.size - o.filled_size, 0.0);
        o.status = o.remaining_size <= kTolerance ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
    }

    // Expiry: market, FAK and FOK orders keep what this tick filled and lose
    // the rest.
    for (std::size_t pos : positions) {
        Order& o = state_.orders[pos];
        if (!o.is_open() || !expires_after_tick(o)) continue;
        o.status = OrderStatus::Canceled;
        o.status_reason = "tif_expired";
        out.expired.push_back(o.id);
    }
    std::erase_if(positions, [&](std::size_t pos) { return !state_.orders[pos].is_open(); });

    if (temp_bps > 0.0 && impact_permanent_fraction_ > 0.0)
        book.impact_offset += temp_bps * (traded_notional * impact_permanent_fraction_) / 10000.0;
    return out;
}

void BookSimExchange::set_fill_id_tag(std::string tag) const {
    std::lock_guard g(lock_);
    state_.fill_id_prefix = "bs_fill_";
    if (!tag.empty()) {
        state_.fill_id_prefix += tag;
        state_.fill_id_prefix += '_';
    }
}

std::optional<Order> BookSimExchange::find_order(std::string_view order_id) const {
    std::lock_guard g(lock_);
    if (auto pos = index_of(order_id)) return state_.orders[*pos];
    for (const Queued& e : state_.latency_queue)
        if (e.order.id == order_id) return e.order;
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
