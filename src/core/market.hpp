// Markets, and multi-outcome events with their outcomes.
//
// These are editable descriptive records: Python builds and assigns them
// freely and no invariant is enforced (empty texts, repeated names and any
// double are all valid), with one exception: the `Outcome` constructor keeps
// its Yes price within 0..1. An `Event` owns copies of its outcomes, never
// references, and `to_markets` turns each outcome into a stand-alone
// `Market` that shares nothing with the event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.hpp"

namespace quorvel {

struct Market {
    std::string id{};
    std::string name{};
    std::string slug{};
    std::string exchange = "paper";
    std::optional<std::string> expiry{};
    bool active = true;
    std::optional<std::string> yes_token_id{};
    std::optional<std::string> no_token_id{};
    std::optional<std::string> condition_id{};
    bool neg_risk = false;
    std::optional<std::string> ticker{};
    std::optional<std::string> event_id{};
    std::optional<std::string> outcome_name{};
    std::optional<std::string> asset_class{};  // free text, not AssetClass
    std::optional<std::string> underlying{};
    std::optional<double> strike_price{};
    std::optional<std::string> option_type{};  // free text, not OptionType
    std::optional<double> multiplier{};

    static Market create(std::string id, std::string name = "", std::string slug = "",
                         std::string exchange = "paper", std::optional<std::string> expiry = std::nullopt,
                         bool active = true, std::optional<std::string> yes_token_id = std::nullopt,
                         std::optional<std::string> no_token_id = std::nullopt,
                         std::optional<std::string> condition_id = std::nullopt, bool neg_risk = false,
                         std::optional<std::string> ticker = std::nullopt,
                         std::optional<std::string> event_id = std::nullopt,
                         std::optional<std::string> outcome_name = std::nullopt,
                         std::optional<std::string> asset_class = std::nullopt,
                         std::optional<std::string> underlying = std::nullopt,
                         std::optional<double> strike_price = std::nullopt,
                         std::optional<std::string> option_type = std::nullopt,
                         std::optional<double> multiplier = std::nullopt);

    // Yes and No give their token id (absent when unset); Long always absent.
    std::optional<std::string> token_id(Side side) const;
    // "Market(id='m1', name='', exchange='paper')", texts as they stand.
    std::string repr() const;
};

struct Outcome {
    std::string name{};
    std::string market_id{};
    std::optional<std::string> yes_token_id{};
    std::optional<std::string> no_token_id{};
    double yes_price = 0.0;

    // Non-finite prices become 0.0; finite ones are clamped to 0.0..1.0.
    // (Assigning `yes_price` later stores any double unchanged.)
    static Outcome create(std::string name, std::string market_id,
                          std::optional<std::string> yes_token_id = std::nullopt,
                          std::optional<std::string> no_token_id = std::nullopt, double yes_price = 0.0);

    std::optional<std::string> token_id(Side side) const;
    // "Outcome(name='North', market_id='m7', yes_price=0.6000)"
    std::string repr() const;
};

struct Event {
    std::string id{};
    std::string name{};
    std::optional<std::string> condition_id{};
    bool neg_risk = false;
    std::string exchange = "polymarket";
    std::vector<Outcome> outcomes{};
    std::optional<std::string> expiry{};

    // Parameter order differs from field order: id, name, outcomes first.
    static Event create(std::string id, std::string name, std::vector<Outcome> outcomes, bool neg_risk = false,
                        std::string exchange = "polymarket",
                        std::optional<std::string> condition_id = std::nullopt,
                        std::optional<std::string> expiry = std::nullopt);

    uint64_t outcome_count() const { return outcomes.size(); }
    std::vector<std::string> outcome_names() const;
    // First outcome whose name is byte-for-byte equal; absent when none.
    std::optional<Outcome> outcome_by_name(std::string_view name) const;
    // One market per outcome, in order (see market.cpp for the field mapping).
    std::vector<Market> to_markets() const;
    // "Event(id='e1', name='Derby', outcomes=1, exchange='polymarket')"
    std::string repr() const;
};

}  // namespace quorvel
