// The simulated venues' shared order table; see simulated.hpp.
#include "exchanges/simulated.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "core/format.hpp"

namespace quorvel {

EngineError error_with_number(EngineError (*make)(std::string), std::string_view head, double x) {
    std::string msg(head);
    append_plain(msg, x);
    return make(std::move(msg));
}

// The 24-character buffer holds the 20 digits of the largest uint64_t, so to_chars always fits and
// its error code is not read.
void append_number(std::string& out, uint64_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, end);
}

std::optional<EngineError> check_fee_rates(double maker_fee_rate, double taker_fee_rate) {
    // NaN and both infinities fail isfinite, and negatives fail the second test. Zero is accepted.
    // For example, check_fee_rates(0.0, -0.01) passes the maker rate and returns the taker rate's
    // validation error.
    auto rate_ok = [](double x) { return std::isfinite(x) && x >= 0.0; };
    if (!rate_ok(maker_fee_rate))
        return error_with_number(EngineError::validation, "maker_fee_rate must be non-negative and finite, got ",
                                 maker_fee_rate);
    if (!rate_ok(taker_fee_rate))
        return error_with_number(EngineError::validation, "taker_fee_rate must be non-negative and finite, got ",
                                 taker_fee_rate);
    return std::nullopt;
}

Order SimOrder::to_order(const std::string& venue) const {
    return Order{.id = id,
                 .market_id = market_id,
                 .side = side,
                 .order_side = order_side,
                 .price = price,
                 .size = size,
                 .filled_size = filled_size,
                 .remaining_size = remaining_size,
                 .order_type = order_type,
                 .time_in_force = time_in_force,
                 .status = status,
                 .created_at = created_at,
                 .status_reason = status_reason ? std::optional<std::string>(status_reason) : std::nullopt,
                 .exchange = venue,
                 .amendment_count = amendment_count,
                 .token_id = token_id,
                 .neg_risk = neg_risk};
}

// A market order expires whatever its time in force. A limit order expires only under FOK or FAK,
// so a GTC limit order stays listed across ticks.
bool expires_after_tick(const SimOrder& o) {
    return o.order_type == OrderType::Market || o.time_in_force == TimeInForce::FOK ||
           o.time_in_force == TimeInForce::FAK;
}

EngineError order_not_found(std::string_view order_id) {
    std::string msg = "order not found: ";
    msg += order_id;
    return EngineError::order(std::move(msg));
}

// The prefix starts as the untagged base; set_fill_id_tag may later add a tag to it.
SimOrderTable::SimOrderTable(std::string_view venue, std::string_view fill_id_base)
    : venue_(venue), fill_id_base_(fill_id_base), fill_id_prefix_(fill_id_base) {
    // Address space only until used: the first orders never move the table.
    orders_.reserve(kReserve);
}

// The order has nothing filled, all of its size remaining, status Accepted and no reason. The
// caller decides when it goes live by passing it to add.
SimOrder SimOrderTable::accepted(const OrderRequest& req, std::string id, double created_at) const {
    return SimOrder{.id = std::move(id),
                    .market_id = req.market_id,
                    .token_id = req.token_id,
                    .price = req.price,
                    .size = req.size,
                    .filled_size = 0.0,
                    .remaining_size = req.size,
                    .created_at = created_at,
                    .amendment_count = 0,
                    .status_reason = nullptr,
                    .side = req.side,
                    .order_side = req.order_side,
                    .order_type = req.order_type,
                    .time_in_force = req.time_in_force,
                    .status = OrderStatus::Accepted,
                    .neg_risk = req.neg_risk};
}

std::size_t SimOrderTable::add(SimOrder&& order) {
    // The position is read before push_back, so it is the new order's index. Positions only grow,
    // which keeps each market's list in table order.
    const std::size_t pos = orders_.size();
    working_by_market_[order.market_id].push_back(pos);
    orders_.push_back(std::move(order));
    return pos;
}

// The pointer targets a map value. A later insert into the map leaves it valid, but evict_terminal
// clears the map and invalidates it.
std::vector<std::size_t>* SimOrderTable::working(std::string_view market_id) {
    auto it = working_by_market_.find(market_id);
    return it == working_by_market_.end() ? nullptr : &it->second;
}

// The position stays in its market's list. It is closed now, so cancel_listed and expire skip it,
// and expire drops it from the list.
bool SimOrderTable::cancel(std::optional<std::size_t> pos) {
    if (!pos || !orders_[*pos].is_open()) return false;
    SimOrder& o = orders_[*pos];
    o.status = OrderStatus::Canceled;
    o.status_reason = "canceled";
    return true;
}

// Only orders that were still open are canceled and counted, and the list is then emptied. For
// example, with the list [0, 3, 5] and order 3 already filled, this returns 2 and reports the ids
// of orders 0 and 5.
uint64_t SimOrderTable::cancel_listed(std::vector<std::size_t>& positions, const char* reason,
                                      std::vector<std::string>* canceled) {
    uint64_t changed = 0;
    for (std::size_t pos : positions) {
        SimOrder& o = orders_[pos];
        if (!o.is_open()) continue;
        o.status = OrderStatus::Canceled;
        o.status_reason = reason;
        if (canceled) canceled->push_back(o.id);
        ++changed;
    }
    positions.clear();
    return changed;
}

uint64_t SimOrderTable::cancel_all(std::vector<std::string>* canceled) {
    uint64_t changed = 0;
    // Each market keeps its map entry with an empty list, so working() afterwards answers an empty
    // list, not null.
    for (auto& [market, positions] : working_by_market_) changed += cancel_listed(positions, "cancel_all", canceled);
    return changed;
}

uint64_t SimOrderTable::cancel_market(std::string_view market_id, std::vector<std::string>* canceled) {
    std::vector<std::size_t>* positions = working(market_id);
    return positions ? cancel_listed(*positions, "cancel_market", canceled) : 0;
}

AmendOutcome SimOrderTable::amend(std::optional<std::size_t> pos, std::string_view order_id,
                                  std::optional<double> new_price, std::optional<double> new_size) {
    // "<venue> amend: <what><x>", built only when the amendment is refused.
    auto refusal = [&](std::string_view what, double x) {
        std::string msg = venue_;
        msg += " amend: ";
        msg += what;
        append_plain(msg, x);
        return msg;
    };
    // The arguments are checked before the order is looked up, so a bad price or size is reported
    // even for an id the venue does not know. A price of zero passes; a size of zero does not.
    if (new_price && !(std::isfinite(*new_price) && *new_price >= 0.0))
        return {EngineError::order(refusal("invalid price ", *new_price))};
    if (new_size && !(std::isfinite(*new_size) && *new_size > 0.0))
        return {EngineError::order(refusal("invalid size ", *new_size))};
    if (!pos || !orders_[*pos].is_open()) {
        std::string msg = "order not found for amendment: ";
        msg += order_id;
        return {EngineError::order(std::move(msg))};
    }
    SimOrder& o = orders_[*pos];
    if (new_size) {
        // A size within the fill tolerance of the filled size is the filled size.
        const double size = amended_size(*new_size, o.filled_size);
        // This is checked before the price is written, so a refused amendment leaves the order
        // unchanged. For example, size 10 with 4 filled amended to 4 gives remaining 0 and status
        // Filled.
        if (size < o.filled_size) {
            std::string msg = refusal("new size ", *new_size);
            msg += " < filled_size ";
            append_plain(msg, o.filled_size);
            return {EngineError::order(std::move(msg))};
        }
        if (new_price) o.price = *new_price;
        o.size = size;
        o.remaining_size = std::fmax(size - o.filled_size, 0.0);
        // Amended down to what is filled: the order is filled now, so no
        // tick fills it again (with nothing) and no cancel reaches it.
        if (nothing_remaining(o.remaining_size, o.size)) o.status = OrderStatus::Filled;
    } else if (new_price) {
        o.price = *new_price;
    }
    // The count rises even when neither a new price nor a new size is given.
    o.amendment_count += 1;
    return {std::string(order_id)};
}

void SimOrderTable::record_fill(SimOrder& o, double price, double size, double fee, double timestamp,
                                std::optional<std::string> token_id, bool is_maker) {
    // The id is laid out in place and made into a string once, at its size.
    char digits[24];
    // The counter starts at 1 and is post-incremented, so the first fill of "paper_fill_" is
    // "paper_fill_1". With the tag "t" a later id reads "paper_fill_t_<n>", and the counter is
    // never reset.
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, next_fill_id_++);
    std::string fill_id;
    fill_id.reserve(fill_id_prefix_.size() + static_cast<std::size_t>(end - digits));
    fill_id.append(fill_id_prefix_).append(digits, end);
    // Built in place in the queue.
    Fill& f = pending_fills_.emplace_back();
    f.fill_id = std::move(fill_id);
    f.order_id = o.id;
    f.market_id = o.market_id;
    f.side = o.side;
    f.order_side = o.order_side;
    f.price = price;
    f.size = size;
    f.fee = fee;
    f.timestamp = timestamp;
    f.token_id = std::move(token_id);
    f.exchange = venue_;
    f.is_maker = is_maker;
    f.multiplier = 1.0;
    o.filled_size += size;
    o.remaining_size = std::fmax(o.size - o.filled_size, 0.0);
    // Any remainder beyond the tolerance leaves the order PartiallyFilled, so it stays open and
    // listed.
    o.status = nothing_remaining(o.remaining_size, o.size) ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
}

void SimOrderTable::expire(std::vector<std::size_t>& positions, std::vector<std::string>& expired) {
    // Market, FAK and FOK orders keep what this tick filled and lose the
    // rest.
    for (std::size_t pos : positions) {
        SimOrder& o = orders_[pos];
        // Orders that were already closed or are GTC limit orders are passed over here. Erase_if
        // below still removes the closed ones from the list.
        if (!o.is_open() || !expires_after_tick(o)) continue;
        o.status = OrderStatus::Canceled;
        o.status_reason = "tif_expired";
        expired.push_back(o.id);
    }
    // Filled and canceled orders are final here; keep only working ones.
    std::erase_if(positions, [&](std::size_t pos) { return !orders_[pos].is_open(); });
}

std::vector<Fill> SimOrderTable::take_fills() {
    std::vector<Fill> out;
    // The swap hands the queue's storage to the caller and leaves pending_fills_ empty for the
    // next tick.
    out.swap(pending_fills_);
    return out;
}

void SimOrderTable::set_fill_id_tag(std::string_view tag) {
    // The prefix is rebuilt from the base each time, so successive tags replace each other instead
    // of piling up.
    fill_id_prefix_ = fill_id_base_;
    if (!tag.empty()) {
        fill_id_prefix_ += tag;
        fill_id_prefix_ += '_';
    }
}

uint64_t SimOrderTable::evict_terminal() {
    const std::size_t before = orders_.size();
    // erase_if keeps the open orders in their relative order but moves them to lower indices. Any
    // position held outside the table is stale after this.
    std::erase_if(orders_, [](const SimOrder& o) { return !o.is_open(); });
    working_by_market_.clear();
    // The index is rebuilt from scratch. A market left with no open orders loses its entry, so
    // working() answers null for it.
    for (std::size_t i = 0; i < orders_.size(); ++i) working_by_market_[orders_[i].market_id].push_back(i);
    return before - orders_.size();
}

}  // namespace quorvel
