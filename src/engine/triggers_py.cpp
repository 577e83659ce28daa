// Everything Python sees of the triggers module: its two enum classes, the
// rule and result records (read-only properties) and the two functions, in
// the order the module registers them.
#include "engine/triggers_py.hpp"

#include "python/enums.hpp"
#include "python/steps.hpp"

namespace quorvel::py {

// Adds the triggers module's Python surface to `m`: the two enums first, then the rule and result
// classes, then the two functions.
void register_triggers(Module& m) {
    // The enum types are registered before the classes whose read-only properties and constructor
    // arguments carry them.
    add_enum<TriggerCondition>(m);
    add_enum<TriggerActionType>(m);

    // Python's constructor is TriggerRule::create, with the C++ defaults repeated: threshold_upper
    // 0.0, cooldown_secs 60.0, hysteresis 0.0. Every field is read-only, so changing a rule means
    // building a new one.
    Class<TriggerRule>("TriggerRule", "A trigger rule definition.")
        .init<&TriggerRule::create>({"name", "condition", "threshold", "action_type", arg("threshold_upper") = 0.0,
                                     arg("cooldown_secs") = 60.0, arg("hysteresis") = 0.0})
        .ro<&TriggerRule::name>("name")
        .ro<&TriggerRule::condition>("condition")
        .ro<&TriggerRule::threshold>("threshold")
        .ro<&TriggerRule::threshold_upper>("threshold_upper")
        .ro<&TriggerRule::action_type>("action_type")
        .ro<&TriggerRule::cooldown_secs>("cooldown_secs")
        .ro<&TriggerRule::hysteresis>("hysteresis")
        .repr<&TriggerRule::repr>()
        .add_to(m);

    // Registered without an init step; the results Python receives come from evaluate_trigger.
    Class<TriggerResult>("TriggerResult", "Result of trigger evaluation.")
        .ro<&TriggerResult::rule_name>("rule_name")
        .ro<&TriggerResult::fired>("fired")
        .ro<&TriggerResult::action_type>("action_type")
        .ro<&TriggerResult::current_value>("current_value")
        .ro<&TriggerResult::threshold>("threshold")
        .ro<&TriggerResult::reason>("reason")
        .repr<&TriggerResult::repr>()
        .add_to(m);

    // With last_fire_time or now left at 0.0, the cooldown check is skipped, and armed defaults to
    // true, so a call with only rule and current_value goes straight to the condition test.
    m.def<&evaluate_trigger>("evaluate_trigger",
                             {"rule", "current_value", arg("previous_value") = 0.0, arg("last_fire_time") = 0.0,
                              arg("now") = 0.0, arg("armed") = true},
                             "Evaluate a trigger condition (pure, stateless).\n"
                             "`current_value`: the current feed/metric value.\n"
                             "`previous_value`: the previous value (for cross/change conditions).\n"
                             "`last_fire_time`: Unix timestamp of last fire (for cooldown).\n"
                             "`now`: current Unix timestamp.\n"
                             "`armed`: whether the trigger is currently armed (for hysteresis).");
    // Forwards to TriggerRule::create, so it takes the same arguments and defaults as the
    // TriggerRule constructor.
    m.def<&create_trigger>("create_trigger",
                           {"name", "condition", "threshold", "action_type", arg("threshold_upper") = 0.0,
                            arg("cooldown_secs") = 60.0, arg("hysteresis") = 0.0},
                           "Convenience: create a TriggerRule from parameters.");
}

}  // namespace quorvel::py
