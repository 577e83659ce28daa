// The paper venue; see paper.hpp.
#include "exchanges/paper.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/clock.hpp"

namespace quorvel {

Result<std::unique_ptr<PaperExchange>> PaperExchange::create(double maker_fee_rate, double taker_fee_rate,
                                                              double partial_fill_ratio) {
    if (auto e = check_fee_rates(maker_fee_rate, taker_fee_rate)) return std::move(*e);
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
    const std::vector<SimOrder>& orders = table_.orders();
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
    return submit_order_at(req, now_secs());
}

Result<std::string> PaperExchange::submit_order_at(const OrderRequest& req, double created_at) const {
    if (!(std::isfinite(req.size) && req.size > 0.0))
        return error_with_number(EngineError::order, "paper: invalid order size ", req.size);
    if (!std::isfinite(req.price))
        return error_with_number(EngineError::order, "paper: invalid order price ", req.price);
    for (;;) {
        {
            // The number is taken under the lock, so numbers follow table
            // order.
            std::lock_guard g(lock_);
            if (const auto n = order_numbers_.try_take()) {
                std::string id = "p";
                append_number(id, *n);
                table_.add(table_.accepted(req, id, created_at));
                return id;
            }
        }
        // A new block from the journal, which may wait: not under the lock.
        if (auto r = order_numbers_.refill(); !r)
            return EngineError::order("paper: the journal could not reserve an order id: " + r.error().text());
    }
}

Result<void> PaperExchange::cancel_order(std::string_view order_id) const {
    std::lock_guard g(lock_);
    if (!table_.cancel(index_of(order_id))) return order_not_found(order_id);
    return {};
}

Result<uint64_t> PaperExchange::cancel_all(std::vector<std::string>* canceled) const {
    std::lock_guard g(lock_);
    return table_.cancel_all(canceled);
}

Result<uint64_t> PaperExchange::cancel_for_market(std::string_view market_id,
                                                  std::vector<std::string>* canceled) const {
    std::lock_guard g(lock_);
    return table_.cancel_market(market_id, canceled);
}

std::vector<Fill> PaperExchange::poll_fills() const {
    std::lock_guard g(lock_);
    return table_.take_fills();
}

AmendOutcome PaperExchange::amend_order(std::string_view order_id, std::optional<double> new_price,
                                        std::optional<double> new_size, const OrderRequest&,
                                        const AmendHooks&) const {
    std::lock_guard g(lock_);
    return table_.amend(index_of(order_id), order_id, new_price, new_size);
}

Result<PaperExchange::TickResult> PaperExchange::tick(std::string_view market_id, double mid_price,
                                                      std::vector<Fill>* taken) const {
    if (!(std::isfinite(mid_price) && mid_price > 0.0))
        return error_with_number(EngineError::validation, "mid_price must be finite and positive, got ", mid_price);

    std::lock_guard g(lock_);
    TickResult out;
    std::vector<std::size_t>* working = table_.working(market_id);
    if (!working) {
        if (taken) *taken = table_.take_fills();
        return out;
    }
    const double now = now_secs();

    // Crossing. Each order is listed once, so making its fill and applying
    // it in one pass gives every order at most one fill per tick, sized from
    // the order as it stood before the tick.
    for (std::size_t pos : *working) {
        SimOrder& o = table_.at(pos);
        if (!o.is_open()) continue;
        const bool market = o.order_type == OrderType::Market;
        const bool crosses = market || (o.order_side == OrderSide::Buy ? mid_price <= o.price : mid_price >= o.price);
        if (!crosses) continue;

        double size = o.remaining_size;
        if (partial_fill_ratio_ < 1.0 && o.time_in_force != TimeInForce::FOK)
            size = std::fmin(o.remaining_size, std::fmax(partial_fill_ratio_ * o.remaining_size, 0.01));
        const double price = market ? mid_price : o.price;
        // A selected limit order never rests on the passive side of the mid,
        // so every paper fill is a taker fill.
        table_.record_fill(o, price, size, taker_fee_rate_ * size * price, now, o.token_id, false);
        ++out.fills;
    }

    table_.expire(*working, out.expired);
    if (taken) *taken = table_.take_fills();
    return out;
}

void PaperExchange::set_fill_id_tag(std::string tag) const {
    std::lock_guard g(lock_);
    table_.set_fill_id_tag(tag);
}

void PaperExchange::continue_order_ids_after(uint64_t highest) const { order_numbers_.continue_after(highest); }

void PaperExchange::take_order_numbers_from(NumberBlocks::Source source) const {
    order_numbers_.set_source(std::move(source));
}

std::optional<std::pair<uint64_t, uint64_t>> PaperExchange::give_back_order_numbers() const {
    return order_numbers_.give_back();
}

std::optional<Order> PaperExchange::find_order(std::string_view order_id) const {
    std::lock_guard g(lock_);
    auto pos = index_of(order_id);
    if (!pos) return std::nullopt;
    return table_.order_at(*pos);
}

uint64_t PaperExchange::evict_terminal() const {
    std::lock_guard g(lock_);
    return table_.evict_terminal();
}

}  // namespace quorvel
