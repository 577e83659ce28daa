// Markets, events and outcomes; see market.hpp.
#include "core/market.hpp"

#include <cmath>

#include "core/format.hpp"

namespace quorvel {

namespace {

// Shared by Market::token_id and Outcome::token_id. Yes returns a copy of the yes id and No a copy
// of the no id, whether set or absent. Long leaves the switch and reaches the final nullopt, as
// does any value outside the three enumerators.
std::optional<std::string> token_of(Side side, const std::optional<std::string>& yes,
                                    const std::optional<std::string>& no) {
    switch (side) {
        case Side::Yes: return yes;
        case Side::No: return no;
        case Side::Long: break;
    }
    return std::nullopt;
}

}  // namespace

// No argument is checked: an empty id, a NaN strike price or a negative multiplier are all stored
// as given.
Market Market::create(std::string id, std::string name, std::string slug, std::string exchange,
                      std::optional<std::string> expiry, bool active, std::optional<std::string> yes_token_id,
                      std::optional<std::string> no_token_id, std::optional<std::string> condition_id,
                      bool neg_risk, std::optional<std::string> ticker, std::optional<std::string> event_id,
                      std::optional<std::string> outcome_name, std::optional<std::string> asset_class,
                      std::optional<std::string> underlying, std::optional<double> strike_price,
                      std::optional<std::string> option_type, std::optional<double> multiplier) {
    // The brace list fills Market's fields in declaration order, which matches the parameter order
    // here. Reordering Market's fields would misassign neighbouring values of the same type, such
    // as two strings, without a compile error.
    return Market{std::move(id),           std::move(name),         std::move(slug),
                  std::move(exchange),     std::move(expiry),       active,
                  std::move(yes_token_id), std::move(no_token_id),  std::move(condition_id),
                  neg_risk,                std::move(ticker),       std::move(event_id),
                  std::move(outcome_name), std::move(asset_class),  std::move(underlying),
                  strike_price,            std::move(option_type),  multiplier};
}

std::optional<std::string> Market::token_id(Side side) const { return token_of(side, yes_token_id, no_token_id); }

// Texts are inserted unescaped. A quote inside a name therefore appears in the output as it
// stands.
std::string Market::repr() const {
    std::string s = "Market(id='";
    s += id;
    s += "', name='";
    s += name;
    s += "', exchange='";
    s += exchange;
    s += "')";
    return s;
}

Outcome Outcome::create(std::string name, std::string market_id, std::optional<std::string> yes_token_id,
                        std::optional<std::string> no_token_id, double yes_price) {
    // Every non-finite price becomes 0.0, +infinity included (it does not become 1.0). So 1.7
    // gives 1.0 and -0.2 gives 0.0. A price of -0.0 fails both tests and is stored as -0.0.
    if (!std::isfinite(yes_price) || yes_price < 0.0)
        yes_price = 0.0;
    else if (yes_price > 1.0)
        yes_price = 1.0;
    return Outcome{std::move(name), std::move(market_id), std::move(yes_token_id), std::move(no_token_id),
                   yes_price};
}

std::optional<std::string> Outcome::token_id(Side side) const { return token_of(side, yes_token_id, no_token_id); }

std::string Outcome::repr() const {
    std::string s = "Outcome(name='";
    s += name;
    s += "', market_id='";
    s += market_id;
    s += "', yes_price=";
    // Always four decimals, so a price of 0.6 prints as 0.6000 and 1 prints as 1.0000.
    append_fixed(s, yes_price, 4);
    s += ')';
    return s;
}

Event Event::create(std::string id, std::string name, std::vector<Outcome> outcomes, bool neg_risk,
                    std::string exchange, std::optional<std::string> condition_id,
                    std::optional<std::string> expiry) {
    // The initializer follows Event's field order (id, name, condition_id, neg_risk, exchange,
    // outcomes, expiry), not the parameter order. Keep the two in step when fields move.
    return Event{std::move(id),       std::move(name),     std::move(condition_id), neg_risk,
                 std::move(exchange), std::move(outcomes), std::move(expiry)};
}

std::vector<std::string> Event::outcome_names() const {
    std::vector<std::string> names;
    names.reserve(outcomes.size());
    for (const auto& o : outcomes) names.push_back(o.name);
    return names;
}

// A linear scan that returns a copy, so editing the result leaves the event unchanged. With
// repeated names, later outcomes of the same name are never reached.
std::optional<Outcome> Event::outcome_by_name(std::string_view wanted) const {
    for (const auto& o : outcomes)
        if (o.name == wanted) return o;
    return std::nullopt;
}

// Each market takes its identity from the outcome and its exchange, expiry, condition_id and
// neg_risk from the event. active is forced to true whatever the event's state.
std::vector<Market> Event::to_markets() const {
    std::vector<Market> markets;
    markets.reserve(outcomes.size());
    for (const auto& o : outcomes) {
        Market m;
        m.id = o.market_id;
        // For example, event "Derby" with outcome "North" gives the market name "Derby - North".
        // The slug reuses the outcome's market_id.
        m.name = name + " - " + o.name;
        m.slug = o.market_id;
        m.exchange = exchange;
        m.expiry = expiry;
        m.active = true;
        m.yes_token_id = o.yes_token_id;
        m.no_token_id = o.no_token_id;
        m.condition_id = condition_id;
        m.neg_risk = neg_risk;
        m.event_id = id;
        m.outcome_name = o.name;
        // ticker, asset_class, underlying, option_type, strike_price and
        // multiplier stay absent; the outcome's Yes price is not carried.
        markets.push_back(std::move(m));
    }
    return markets;
}

std::string Event::repr() const {
    std::string s = "Event(id='";
    s += id;
    s += "', name='";
    s += name;
    s += "', outcomes=";
    // Only the number of outcomes is printed, not their names.
    s += std::to_string(outcomes.size());
    s += ", exchange='";
    s += exchange;
    s += "')";
    return s;
}

}  // namespace quorvel
