// Price triggers: threshold rules over any stream of numbers (a feed price, a
// spread, a P&L figure), tested one value at a time.
//
// Evaluation is pure and stateless on purpose: the module keeps no rule, no
// previous value, no firing time and no armed flag, and reads no clock. The
// caller passes all of them on every call and owns them between calls, so
// one rule can be evaluated from anywhere without shared state. The action
// type is carried from the rule into the result; nothing here acts on it.
#pragma once

#include <cstdint>
#include <string>

#include "core/enum_info.hpp"

namespace quorvel {

enum class TriggerCondition : uint8_t {
    Above = 0,
    Below = 1,
    CrossAbove = 2,
    CrossBelow = 3,
    PercentChange = 4,
    AbsoluteChange = 5,
    Between = 6,
    Outside = 7,
};
enum class TriggerActionType : uint8_t { Alert = 0, Webhook = 1, Order = 2, Hedge = 3, KillSwitch = 4 };

namespace enum_tables {
inline constexpr EnumMember trigger_condition_members[] = {
    {"Above", 0},         {"Below", 1},          {"CrossAbove", 2}, {"CrossBelow", 3},
    {"PercentChange", 4}, {"AbsoluteChange", 5}, {"Between", 6},    {"Outside", 7}};
inline constexpr EnumInfo trigger_condition_info{"TriggerCondition", "Condition type for trigger evaluation.",
                                                 trigger_condition_members};
inline constexpr EnumMember trigger_action_type_members[] = {
    {"Alert", 0}, {"Webhook", 1}, {"Order", 2}, {"Hedge", 3}, {"KillSwitch", 4}};
inline constexpr EnumInfo trigger_action_type_info{"TriggerActionType", "Action type when trigger fires.",
                                                   trigger_action_type_members};
}  // namespace enum_tables

template <> struct EnumTraits<TriggerCondition> {
    static constexpr const EnumInfo& info = enum_tables::trigger_condition_info;
};
template <> struct EnumTraits<TriggerActionType> {
    static constexpr const EnumInfo& info = enum_tables::trigger_action_type_info;
};

// A rule; nothing is validated (NaN, infinities, negative values and an
// upper bound below the lower one are stored as given).
struct TriggerRule {
    std::string name{};
    TriggerCondition condition = TriggerCondition::Above;
    double threshold = 0.0;        // lower bound for Between/Outside; a fraction for PercentChange
    double threshold_upper = 0.0;  // upper bound for Between/Outside
    TriggerActionType action_type = TriggerActionType::Alert;
    double cooldown_secs = 60.0;
    double hysteresis = 0.0;  // read by Above and Below only

    static TriggerRule create(std::string name, TriggerCondition condition, double threshold,
                              TriggerActionType action_type, double threshold_upper = 0.0,
                              double cooldown_secs = 60.0, double hysteresis = 0.0);

    // "TriggerRule(name='n', condition=Above, threshold=0.5000)"
    std::string repr() const;
};

struct TriggerResult {
    std::string rule_name{};
    bool fired = false;
    TriggerActionType action_type = TriggerActionType::Alert;
    double current_value = 0.0;
    double threshold = 0.0;  // the rule's threshold as stored
    std::string reason{};

    // "TriggerResult(rule='n', fired=true, reason='0.6000 > 0.5000')"
    std::string repr() const;
};

// Tests `rule` against `current_value`: cooldown first, then the armed flag,
// then the condition. The reason states the comparison made, passed or not.
TriggerResult evaluate_trigger(const TriggerRule& rule, double current_value, double previous_value = 0.0,
                               double last_fire_time = 0.0, double now = 0.0, bool armed = true);

// Same arguments and result as the TriggerRule constructor.
TriggerRule create_trigger(std::string name, TriggerCondition condition, double threshold,
                           TriggerActionType action_type, double threshold_upper = 0.0,
                           double cooldown_secs = 60.0, double hysteresis = 0.0);

}  // namespace quorvel
