// Multi-leg orders: the records of an order made of several legs (each an
// order on its own market and venue, meant to be executed together) and three
// pure functions over a list of legs: a pre-execution check, an aggregate of
// their exposure, and a mock execution result for tests and paper runs.
//
// Nothing here submits an order or keeps state; executing the legs is the
// caller's business. Problems with the legs are reported as text, never
// raised, and the fill policy is only recorded in a result.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/enum_info.hpp"

namespace quorvel {

enum class FillPolicy : uint8_t { AllOrNone = 0, BestEffort = 1, DeltaNeutral = 2 };
enum class LegStatus : uint8_t { Pending = 0, Submitted = 1, Filled = 2, PartiallyFilled = 3, Canceled = 4, Failed = 5 };

namespace enum_tables {
inline constexpr EnumMember fill_policy_members[] = {{"AllOrNone", 0}, {"BestEffort", 1}, {"DeltaNeutral", 2}};
inline constexpr EnumInfo fill_policy_info{"FillPolicy", "Fill policy for multi-leg execution.", fill_policy_members};
inline constexpr EnumMember leg_status_members[] = {{"Pending", 0},         {"Submitted", 1}, {"Filled", 2},
                                                    {"PartiallyFilled", 3}, {"Canceled", 4},  {"Failed", 5}};
inline constexpr EnumInfo leg_status_info{"LegStatus", "Status of an individual leg.", leg_status_members};
}  // namespace enum_tables

template <> struct EnumTraits<FillPolicy> { static constexpr const EnumInfo& info = enum_tables::fill_policy_info; };
template <> struct EnumTraits<LegStatus> { static constexpr const EnumInfo& info = enum_tables::leg_status_info; };

// One leg; nothing is validated (the side is free text).
struct Leg {
    std::string market_id{};
    std::string side{};
    double size = 0.0;
    double price = 0.0;
    std::string exchange = "paper";

    static Leg create(std::string market_id, std::string side, double size, double price,
                      std::string exchange = "paper");
    double notional() const { return size * price; }
    // "Leg(market='m', side='buy', size=10.00, price=0.5000)" (the venue is not shown)
    std::string repr() const;
};

struct LegResult {
    uint64_t leg_index = 0;
    std::string market_id{};
    LegStatus status = LegStatus::Pending;
    std::string order_id{};
    double filled_size = 0.0;
    double filled_price = 0.0;
    std::string error{};

    // "LegResult(idx=0, market='m', status=Filled, filled=10.00)"
    std::string repr() const;
};

struct MultiLegResult {
    FillPolicy policy = FillPolicy::AllOrNone;
    std::vector<LegResult> legs{};
    uint64_t total_filled = 0;
    uint64_t total_legs = 0;
    double total_notional = 0.0;
    bool success = false;
    std::string error{};

    // total_filled / total_legs; 0.0 without legs.
    double fill_rate() const;
    // "MultiLegResult(policy=AllOrNone, filled=2/2, success=true)"
    std::string repr() const;
};

// The first problem found, in leg order, or "" when every leg passes.
std::string validate_legs(const std::vector<Leg>& legs);

// (total notional, largest single-leg notional (never below 0), number of
// distinct venue texts).
std::tuple<double, double, uint64_t> aggregate_leg_risk(const std::vector<Leg>& legs);

// The result an execution would give when every leg filled at its own size
// and price (`success` true) or none did (false).
MultiLegResult build_mock_result(const std::vector<Leg>& legs, FillPolicy policy, bool success);

}  // namespace quorvel
