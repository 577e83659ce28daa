// The multi-leg functions and representations. Leg checks are ordered
// comparisons, so a NaN size or price passes them, as it passes every other
// ordered test in the system.
#include "engine/multi_leg.hpp"

#include <unordered_set>
#include <utility>

#include "core/format.hpp"

namespace quorvel {

Leg Leg::create(std::string market_id, std::string side, double size, double price, std::string exchange) {
    return Leg{std::move(market_id), std::move(side), size, price, std::move(exchange)};
}

// The market id and side are inserted as given; size is printed with two decimals and price with
// four, each through append_fixed.
std::string Leg::repr() const {
    std::string s = "Leg(market='";
    s += market_id;
    s += "', side='";
    s += side;
    s += "', size=";
    append_fixed(s, size, 2);
    s += ", price=";
    append_fixed(s, price, 4);
    s += ')';
    return s;
}

// The status prints by its member name from the LegStatus table; order_id, filled_price and error
// are left out.
std::string LegResult::repr() const {
    std::string s = "LegResult(idx=";
    s += std::to_string(leg_index);
    s += ", market='";
    s += market_id;
    s += "', status=";
    s += member_name(status);
    s += ", filled=";
    append_fixed(s, filled_size, 2);
    s += ')';
    return s;
}

// Both counts are turned into doubles before dividing, so 1 filled of 2 gives 0.5 rather than an
// integer 0. The zero guard keeps an empty result from dividing 0 by 0.
double MultiLegResult::fill_rate() const {
    return total_legs == 0 ? 0.0 : static_cast<double>(total_filled) / static_cast<double>(total_legs);
}

std::string MultiLegResult::repr() const {
    std::string s = "MultiLegResult(policy=";
    s += member_name(policy);
    s += ", filled=";
    s += std::to_string(total_filled);
    s += '/';
    s += std::to_string(total_legs);
    s += ", success=";
    s += fmt_bool(success);
    s += ')';
    return s;
}

// Each leg is checked for size, then price, then market id, and only the first failure is
// reported. For example, a leg 1 priced at 1.0 returns "leg 1 has invalid price: " followed by
// fmt_plain's text.
std::string validate_legs(const std::vector<Leg>& legs) {
    if (legs.empty()) return "no legs provided";
    for (std::size_t i = 0; i < legs.size(); ++i) {
        const Leg& l = legs[i];
        std::string head = "leg ";
        head += std::to_string(i);
        if (l.size <= 0) return head + " has invalid size: " + fmt_plain(l.size);
        // The price must lie strictly between 0 and 1: both 0 and 1 are refused.
        if (l.price <= 0 || l.price >= 1) return head + " has invalid price: " + fmt_plain(l.price);
        if (l.market_id.empty()) return head + " has empty market_id";
    }
    return {};
}

// An empty list gives (0, 0, 0). Legs (10, 0.5, "a") and (4, 0.25, "a") give a total of 6.0, a
// largest of 5.0 and 1 venue. An empty exchange text counts as one venue.
std::tuple<double, double, uint64_t> aggregate_leg_risk(const std::vector<Leg>& legs) {
    double total = 0.0, largest = 0.0;
    std::unordered_set<std::string> venues;
    for (const Leg& l : legs) {
        const double n = l.size * l.price;
        total += n;
        if (n > largest) largest = n;
        venues.insert(l.exchange);
    }
    return {total, largest, static_cast<uint64_t>(venues.size())};
}

// Every leg gets the same status, and order ids follow the index ("mock_0", "mock_1", ...).
// total_filled is then all legs or none, so fill_rate is 1.0 or 0.0.
MultiLegResult build_mock_result(const std::vector<Leg>& legs, FillPolicy policy, bool success) {
    MultiLegResult r;
    r.policy = policy;
    r.legs.reserve(legs.size());
    for (std::size_t i = 0; i < legs.size(); ++i) {
        const Leg& l = legs[i];
        LegResult lr;
        lr.leg_index = i;
        lr.market_id = l.market_id;
        lr.status = success ? LegStatus::Filled : LegStatus::Failed;
        lr.order_id = "mock_" + std::to_string(i);
        lr.filled_size = success ? l.size : 0.0;
        lr.filled_price = success ? l.price : 0.0;
        r.legs.push_back(std::move(lr));
        // The notional is summed whether or not the legs filled.
        r.total_notional += l.size * l.price;
    }
    r.total_legs = legs.size();
    r.total_filled = success ? legs.size() : 0;
    r.success = success;
    return r;
}

}  // namespace quorvel
