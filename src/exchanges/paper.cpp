// The paper venue; see paper.hpp.
#include "exchanges/paper.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/clock.hpp"
#include "core/format.hpp"

namespace quorvel {

namespace {

// 2^-52: a remaining size at or below it counts as filled.
constexpr double kFillTolerance = 2.220446049250313e-16;

EngineError with_number(EngineError (*make)(std::string), std::string_view head, double x) {
    std::string msg(head);
    append_plain(msg, x);
    return make(std::move(msg));
}

bool expires_after_tick(const Order& o) {
    return o.order_type == OrderType::Market || o.time_in_force == TimeInForce::FOK ||
           o.time_in_force == TimeInForce::FAK;
}

}  // namespace

Result<std::unique_ptr<PaperExchange>> PaperExchange::create(double maker_fee_rate, double taker_fee_rate,
                                                              double partial_fill_ratio) {
    auto rate_ok = [](double x) { return std::isfinite(x) && x >= 0.0; };
    if (!rate_ok(maker_fee_rate))
        return with_number(EngineError::validation, "maker_fee_rate must be non-negative and finite, got ",
                           maker_fee_rate);
    if (!rate_ok(taker_fee_rate))
        return with_number(EngineError::validation, "taker_fee_rate must be non-negative and finite, got ",
                           taker_fee_rate);
    // Clamp into [0, 1]; NaN fails both comparisons and stays NaN.
    double ratio = partial_fill_ratio;
    if (ratio < 0.0) ratio = 0.0;
    if (ratio > 1.0) ratio = 1.0;
    return std::unique_ptr<PaperExchange>(new PaperExchange(maker_fee_rate, taker_fee_rate, ratio));
}

namespace {
// The submission number of one of our ids ("p<n>"), 0 when it is not one.
uint64_t order_number(std::string_view id) {
    uint64_t n = 0;
    if (id.size() < 2 || id[0] != 'p') return 0;
    auto [end, ec] = std::from_chars(id.data() + 1, id.data() + id.size(), n);
    if (ec != std::errc() || end != id.data() + id.size()) return 0;
    return n;
}
}  // namespace

std::optional<std::size_t> PaperExchange::index_of(std::string_view id) const {
    const auto& orders = state_.orders;
    const uint64_t n = order_number(id);
    if (n == 0) return std::nullopt;
    // Order n sits at position n - 1 unless eviction moved it down.
    std::size_t hi = static_cast<std::size_t>(std::min<uint64_t>(n, orders.size()));
    if (hi == 0) return std::nullopt;
    if (orders[hi - 1].id == id) return hi - 1;
    std::size_t lo = 0;
    --hi;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (order_number(orders[mid].id) < n)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (orders[lo].id == id) return lo;
    return std::nullopt;
}

Result<std::string> PaperExchange::submit_order(const OrderRequest& req) const {
    std::lock_guard g(lock_);
    if (!(std::isfinite(req.size) && req.size > 0.0))
        return with_number(EngineError::order, "paper: invalid order size ", req.size);
    if (!std::isfinite(req.price)) return with_number(EngineError::order, "paper: invalid order price ", req.price);

    // The number is taken under the lock, so numbers follow table order.
    const uint64_t n = next_order_id_.fetch_add(1, std::memory_order_relaxed);
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    std::string id;
    id.reserve(1 + static_cast<std::size_t>(end - digits));
    id += 'p';
    id.append(digits, end);
    const std::size_t pos = state_.orders.size();
    state_.orders_by_market[req.market_id].push_back(pos);
    state_.orders.push_back(Order{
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
        .created_at = now_secs(),
        .status_reason = std::nullopt,
        .exchange = "paper",
        .amendment_count = 0,
        .token_id = req.token_id,
        .neg_risk = req.neg_risk,
    });
    return id;
}

Result<void> PaperExchange::cancel_order(std::string_view order_id) const {
    std::lock_guard g(lock_);
    auto pos = index_of(order_id);
    if (!pos || !state_.orders[*pos].is_open()) {
        std::string msg = "order not found: ";
        msg += order_id;
        return EngineError::order(std::move(msg));
    }
    Order& o = state_.orders[*pos];
    o.status = OrderStatus::Canceled;
    o.status_reason = "canceled";
    return {};
}

uint64_t PaperExchange::cancel_listed(std::vector<std::size_t>& indices, const char* reason) const {
    uint64_t changed = 0;
    for (std::size_t pos : indices) {
        Order& o = state_.orders[pos];
        if (!o.is_open()) continue;
        o.status = OrderStatus::Canceled;
        o.status_reason = reason;
        ++changed;
    }
    indices.clear();
    return changed;
}

Result<uint64_t> PaperExchange::cancel_all() const {
    std::lock_guard g(lock_);
    uint64_t changed = 0;
    for (auto& [market, indices] : state_.orders_by_market) changed += cancel_listed(indices, "cancel_all");
    return changed;
}

Result<uint64_t> PaperExchange::cancel_for_market(std::string_view market_id) const {
    std::lock_guard g(lock_);
    auto it = state_.orders_by_market.find(market_id);
    if (it == state_.orders_by_market.end()) return uint64_t{0};
    return cancel_listed(it->second, "cancel_market");
}

std::vector<Fill> PaperExchange::poll_fills() const {
    std::lock_guard g(lock_);
    std::vector<Fill> out;
    out.swap(state_.pending_fills);
    return out;
}

AmendOutcome PaperExchange::amend_order(std::string_view order_id, std::optional<double> new_price,
                                        std::optional<double> new_size, const OrderRequest&) const {
    std::lock_guard g(lock_);
    if (new_price && !(std::isfinite(*new_price) && *new_price >= 0.0))
        return {with_number(EngineError::order, "paper amend: invalid price ", *new_price)};
    if (new_size && !(std::isfinite(*new_size) && *new_size > 0.0))
        return {with_number(EngineError::order, "paper amend: invalid size ", *new_size)};
    auto pos = index_of(order_id);
    if (!pos || !state_.orders[*pos].is_open()) {
        std::string msg = "order not found for amendment: ";
        msg += order_id;
        return {EngineError::order(std::move(msg))};
    }
    Order& o = state_.orders[*pos];
    if (new_size) {
        if (*new_size < o.filled_size) {
            std::string msg = "paper amend: new size ";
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

Result<PaperExchange::TickResult> PaperExchange::tick(std::string_view market_id, double mid_price) const {
    if (!(std::isfinite(mid_price) && mid_price > 0.0))
        return with_number(EngineError::validation, "mid_price must be finite and positive, got ", mid_price);

    std::lock_guard g(lock_);
    TickResult out;
    const double now = now_secs();
    auto it = state_.orders_by_market.find(market_id);
    if (it == state_.orders_by_market.end()) return out;
    std::vector<std::size_t>& indices = it->second;

    // Crossing. Each order is listed once, so making its fill and applying
    // it in one pass gives every order at most one fill per tick, sized from
    // the order as it stood before the tick.
    for (std::size_t pos : indices) {
        Order& o = state_.orders[pos];
        if (!o.is_open()) continue;
        const bool market = o.order_type == OrderType::Market;
        const bool crosses = market || (o.order_side == OrderSide::Buy ? mid_price <= o.price : mid_price >= o.price);
        if (!crosses) continue;

        double size = o.remaining_size;
        if (partial_fill_ratio_ < 1.0 && o.time_in_force != TimeInForce::FOK)
            size = std::fmin(o.remaining_size, std::fmax(partial_fill_ratio_ * o.remaining_size, 0.01));
        const double price = market ? mid_price : o.price;

        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, state_.next_fill_id++);
        std::string fill_id;
        fill_id.reserve(state_.fill_id_prefix.size() + static_cast<std::size_t>(end - digits));
        fill_id += state_.fill_id_prefix;
        fill_id.append(digits, end);
        state_.pending_fills.push_back(Fill{
            .fill_id = std::move(fill_id),
            .order_id = o.id,
            .market_id = o.market_id,
            .side = o.side,
            .order_side = o.order_side,
            .price = price,
            .size = size,
            // A selected limit order never rests on the passive side of the
            // mid, so every paper fill is a taker fill.
            .fee = taker_fee_rate_ * size * price,
            .timestamp = now,
            .token_id = o.token_id,
            .exchange = "paper",
            .is_maker = false,
            .multiplier = 1.0,
        });
        ++out.fills;

        o.filled_size += size;
        o.remaining_size = std::fmax(o.size - o.filled_size, 0.0);
        o.status = o.remaining_size <= kFillTolerance ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
    }

    // Expiry: market, FAK and FOK orders keep what this tick filled and lose
    // the rest.
    for (std::size_t pos : indices) {
        Order& o = state_.orders[pos];
        if (!o.is_open() || !expires_after_tick(o)) continue;
        o.status = OrderStatus::Canceled;
        o.status_reason = "tif_expired";
        out.expired.push_back(o.id);
    }

    // Filled and canceled orders are final here; keep only working ones.
    std::erase_if(indices, [&](std::size_t pos) { return !state_.orders[pos].is_open(); });
    return out;
}

void PaperExchange::set_fill_id_tag(std::string tag) const {
    std::lock_guard g(lock_);
    state_.fill_id_prefix = "paper_fill_";
    if (!tag.empty()) {
        state_.fill_id_prefix += tag;
        state_.fill_id_prefix += '_';
    }
}

std::optional<Order> PaperExchange::find_order(std::string_view order_id) const {
    std::lock_guard g(lock_);
    auto pos = index_of(order_id);
    if (!pos) return std::nullopt;
    return state_.orders[*pos];
}

uint64_t PaperExchange::evict_terminal() const {
    std::lock_guard g(lock_);
    const std::size_t before = state_.orders.size();
    std::erase_if(state_.orders, [](const Order& o) { return !o.is_open(); });
    state_.orders_by_market.clear();
    for (std::size_t i = 0; i < state_.orders.size(); ++i)
        state_.orders_by_market[state_.orders[i].market_id].push_back(i);
    return before - state_.orders.size();
}

}  // namespace quorvel
