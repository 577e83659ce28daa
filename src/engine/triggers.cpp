// Evaluation of trigger rules and their representations.
//
// Every comparison is an ordered floating-point comparison, false when either
// side is NaN, so a NaN current value never fires and no value is refused.
// The hysteresis of Above/Below moves the threshold only once the value is
// already past it, so it changes the threshold shown in the reason of a
// firing rule, never whether the rule fires; repeated firings are held back
// by the caller's armed flag and cooldown.
#include "engine/triggers.hpp"

#include <cmath>
#include <utility>

#include "core/format.hpp"

namespace quorvel {

TriggerRule TriggerRule::create(std::string name, TriggerCondition condition, double threshold,
                                TriggerActionType action_type, double threshold_upper, double cooldown_secs,
                                double hysteresis) {
    return TriggerRule{std::move(name), condition, threshold, threshold_upper, action_type, cooldown_secs,
                       hysteresis};
}

TriggerRule create_trigger(std::string name, TriggerCondition condition, double threshold,
                           TriggerActionType action_type, double threshold_upper, double cooldown_secs,
                           double hysteresis) {
    return TriggerRule::create(std::move(name), condition, threshold, action_type, threshold_upper, cooldown_secs,
                               hysteresis);
}

std::string TriggerRule::repr() const {
    std::string s = "TriggerRule(name='";
    s += name;
    s += "', condition=";
    s += member_name(condition);
    s += ", threshold=";
    append_fixed(s, threshold, 4);
    s += ')';
    return s;
}

std::string TriggerResult::repr() const {
    std::string s = "TriggerResult(rule='";
    s += rule_name;
    s += "', fired=";
    s += fmt_bool(fired);
    s += ", reason='";
    s += reason;
    s += "')";
    return s;
}

namespace {

// Appends `x` with exactly `decimals` places ("NaN", "inf", "-inf" as such).
void put(std::string& out, double x, int decimals) { append_fixed(out, x, decimals); }

}  // namespace

TriggerResult evaluate_trigger(const TriggerRule& rule, double current_value, double previous_value,
                               double last_fire_time, double now, bool armed) {
    TriggerResult r{rule.name, false, rule.action_type, current_value, rule.threshold, {}};
    if (last_fire_time > 0.0 && now > 0.0 && now - last_fire_time < rule.cooldown_secs) {
        r.reason = "cooldown active";
        return r;
    }
    if (!armed) {
        r.reason = "not armed";
        return r;
    }

    const double c = current_value, p = previous_value, t = rule.threshold, u = rule.threshold_upper,
                 h = rule.hysteresis;
    std::string& why = r.reason;
    switch (rule.condition) {
        case TriggerCondition::Above: {
            const double e = (h > 0.0 && c > t) ? t - h : t;
            r.fired = c > e;
            put(why, c, 4), why += " > ", put(why, e, 4);
            break;
        }
        case TriggerCondition::Below: {
            const double e = (h > 0.0 && c < t) ? t + h : t;
            r.fired = c < e;
            put(why, c, 4), why += " < ", put(why, e, 4);
            break;
        }
        case TriggerCondition::CrossAbove:
            r.fired = p <= t && c > t;
            put(why, c, 4), why += " crossed above ", put(why, t, 4);
            break;
        case TriggerCondition::CrossBelow:
            r.fired = p >= t && c < t;
            put(why, c, 4), why += " crossed below ", put(why, t, 4);
            break;
        case TriggerCondition::PercentChange: {
            const double d = std::fabs(p) > 1e-10 ? std::fabs((c - p) / p) : 0.0;
            r.fired = d > t;
            put(why, d * 100.0, 2), why += "% change > ", put(why, t * 100.0, 2), why += '%';
            break;
        }
        case TriggerCondition::AbsoluteChange: {
            const double a = std::fabs(c - p);
            r.fired = a > t;
            put(why, a, 4), why += " abs change > ", put(why, t, 4);
            break;
        }
        case TriggerCondition::Between:
            r.fired = t <= c && c <= u;
            put(why, c, 4), why += " in [", put(why, t, 4), why += ", ", put(why, u, 4), why += ']';
            break;
        case TriggerCondition::Outside:
            r.fired = c > u || c < t;
            put(why, c, 4), why += " outside [", put(why, t, 4), why += ", ", put(why, u, 4), why += ']';
            break;
    }
    return r;
}

}  // namespace quorvel
