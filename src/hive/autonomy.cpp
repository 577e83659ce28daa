// The autonomy controller; see autonomy.hpp.
#include "hive/autonomy.hpp"

#include <cmath>

#include "core/format.hpp"
#include "hive/ids.hpp"

namespace quorvel::hive {

namespace {
// The two rate windows in seconds: 14 × 86400 for suggestion acceptance and 28 × 86400 for
// approvals.
constexpr double kWindow14d = 1209600.0;
constexpr double kWindow28d = 2419200.0;
}  // namespace

// The mode start time is stamped with the wall clock here, so status reports a time in mode of
// about zero right after construction.
AutonomyController AutonomyController::create(AutonomyMode initial_mode) {
    AutonomyController c;
    c.state_.with([&](State& s) {
        s.mode = initial_mode;
        s.mode_since = wall_clock();
    });
    return c;
}

// Only these three decision types count as routine; Supervised mode auto-approves them when they
// stay within the capital limit.
bool AutonomyController::is_routine(DecisionType t) {
    return t == DecisionType::PauseAgent || t == DecisionType::ResumeAgent || t == DecisionType::ScaleAgent;
}

std::pair<bool, std::string> AutonomyController::check_permission(DecisionType decision_type,
                                                                  double capital_pct) const {
    // Fail closed: a share that is not a finite, non-negative fraction never
    // passes, whatever the mode.
    if (!std::isfinite(capital_pct) || capital_pct < 0.0)
        return {false, "capital_pct " + fmt_plain(capital_pct) + " is not a finite, non-negative fraction"};
    // The mode is read under the lock and the lock is released before the switch, so a set_mode
    // that lands after this read does not affect the answer.
    AutonomyMode mode = state_.with([](State& s) { return s.mode; });
    // Observe and Suggest deny every decision, and Autonomous and Skynet allow every decision
    // whatever its type or capital share; only Supervised goes on to the checks below.
    switch (mode) {
        case AutonomyMode::Observe: return {false, "Observe mode: all actions denied"};
        case AutonomyMode::Suggest: return {false, "Suggest mode: suggestions only, no execution"};
        case AutonomyMode::Autonomous: return {true, "Autonomous mode: allowed"};
        case AutonomyMode::Skynet: return {true, "Skynet mode: full autonomy"};
        case AutonomyMode::Supervised: break;
    }
    // The limit is inclusive: 0.1 passes, while 0.15 is denied as "15.0% exceeds 10% limit". The
    // capital check comes before the routine check, so a routine type above 10% is still denied.
    if (capital_pct > 0.1)
        return {false, "Supervised mode: capital_pct " + fmt_fixed(capital_pct * 100.0, 1) + "% exceeds 10% limit"};
    if (is_routine(decision_type)) return {true, "Supervised mode: routine type auto-approved"};
    return {false, "Supervised mode: " + std::string(member_name(decision_type)) + " requires human approval"};
}

CallResult<std::string> AutonomyController::request_approval(HiveDecision decision) const {
    return state_.with([&](State& s) -> CallResult<std::string> {
        // A duplicate id is refused with an error, and the entry already waiting stays as it was.
        if (s.pending.count(decision.decision_id))
            return PlainError::value("decision " + decision.decision_id + " is already pending approval");
        // The id is copied before the decision is moved into the map, because the moved-from
        // decision can no longer be read.
        std::string id = decision.decision_id;
        s.pending.emplace(id, std::move(decision));
        return id;
    });
}

// Shared by approve and reject: it takes the decision out of pending, sets its approval flag and
// appends a history entry stamped with `now`. An unknown id returns nullopt and adds nothing to
// the history.
std::optional<HiveDecision> AutonomyController::State::settle(std::string_view id, bool approved, double now) {
    auto it = pending.find(std::string(id));
    if (it == pending.end()) return std::nullopt;
    HiveDecision d = std::move(it->second);
    pending.erase(it);
    d.user_approved = approved;
    approval_history.push_back({d.decision_id, now, approved});
    return d;
}

std::optional<HiveDecision> AutonomyController::approve(std::string_view decision_id) const {
    // The clock is read before taking the lock, so the lock covers only the map and history work.
    double now = wall_clock();
    return state_.with([&](State& s) { return s.settle(decision_id, true, now); });
}

std::optional<HiveDecision> AutonomyController::reject(std::string_view decision_id, std::string_view reason) const {
    double now = wall_clock();
    auto d = state_.with([&](State& s) { return s.settle(decision_id, false, now); });
    // The outcome text is set only on the returned copy after the lock is released; the history
    // entry keeps just the id, the time and the flag.
    if (d) d->outcome = "rejected: " + std::string(reason);
    return d;
}

// Returns copies, in the unordered map's iteration order, which is unspecified.
std::vector<HiveDecision> AutonomyController::pending() const {
    return state_.with([](State& s) {
        std::vector<HiveDecision> out;
        out.reserve(s.pending.size());
        for (const auto& [id, d] : s.pending) out.push_back(d);
        return out;
    });
}

// Removes pending decisions whose timestamp is before now minus max_age_seconds. For example, now
// 10000 and max age 3600 give a cutoff of 6400. Expired decisions leave no approval history entry,
// so they never count toward the 28-day approval rate.
uint64_t AutonomyController::expire_stale(double max_age_seconds) const {
    double cutoff = wall_clock() - max_age_seconds;
    return state_.with([&](State& s) { return static_cast<uint64_t>(std::erase_if(s.pending, [&](const auto& kv) {
                                           return kv.second.timestamp < cutoff;
                                       })); });
}

// Accepts any mode with no check on order, and resets mode_since even when the mode is unchanged.
void AutonomyController::set_mode(AutonomyMode mode) const {
    double now = wall_clock();
    state_.with([&](State& s) {
        s.mode = mode;
        s.mode_since = now;
    });
}

// A new suggestion starts unresolved (nullopt) and does not count toward the acceptance rate until
// it is marked.
void AutonomyController::record_suggestion(std::string suggestion_id) const {
    double now = wall_clock();
    state_.with([&](State& s) { s.suggestions.push_back({std::move(suggestion_id), now, std::nullopt}); });
}

// Scans from the newest entry, so a repeated id marks its latest record. An unknown id is ignored,
// and an entry that is already resolved is overwritten.
void AutonomyController::State::mark_suggestion(std::string_view id, bool accepted) {
    for (auto it = suggestions.rbegin(); it != suggestions.rend(); ++it)
        if (it->suggestion_id == id) {
            it->accepted = accepted;
            return;
        }
}

void AutonomyController::record_suggestion_accepted(std::string_view suggestion_id) const {
    state_.with([&](State& s) { s.mark_suggestion(suggestion_id, true); });
}

void AutonomyController::record_suggestion_rejected(std::string_view suggestion_id) const {
    state_.with([&](State& s) { s.mark_suggestion(suggestion_id, false); });
}

// Counts only resolved suggestions whose record time falls in the last 14 days; the resolution
// time plays no part. For example, 12 resolved with 10 accepted gives (12, 0.833); none resolved
// gives (0, 0.0).
std::pair<uint64_t, double> AutonomyController::State::acceptance_14d(double now) const {
    uint64_t n = 0, yes = 0;
    for (const auto& e : suggestions)
        if (e.recorded_at >= now - kWindow14d && e.accepted) {
            ++n;
            yes += *e.accepted ? 1 : 0;
        }
    return {n, n ? static_cast<double>(yes) / static_cast<double>(n) : 0.0};
}

std::pair<uint64_t, double> AutonomyController::State::approval_28d(double now) const {
    uint64_t n = 0, yes = 0;
    for (const auto& e : approval_history)
        if (e.decided_at >= now - kWindow28d) {
            ++n;
            yes += e.approved ? 1 : 0;
        }
    return {n, n ? static_cast<double>(yes) / static_cast<double>(n) : 0.0};
}

// Only proposes the next mode, one step up from the current one; the mode itself changes only when
// the caller passes the result to set_mode.
std::optional<AutonomyMode> AutonomyController::evaluate_graduation(uint64_t imprint_actions, double hive_sharpe,
                                                                    double user_sharpe, uint64_t critical_count_90d,
                                                                    uint64_t months_profitable) const {
    return state_.with([&](State& s) -> std::optional<AutonomyMode> {
        switch (s.mode) {
            case AutonomyMode::Observe:
                // Observe moves up after at least 100 imprint actions.
                if (imprint_actions >= 100) return AutonomyMode::Suggest;
                return std::nullopt;
            case AutonomyMode::Suggest: {
                auto [n, rate] = s.acceptance_14d(wall_clock());
                // At least 10 resolved suggestions at a rate of 0.8 or more are needed: 8 of 10
                // passes, and 7 of 10 does not.
                if (n >= 10 && rate >= 0.8) return AutonomyMode::Supervised;
                return std::nullopt;
            }
            case AutonomyMode::Supervised: {
                auto [n, rate] = s.approval_28d(wall_clock());
                // All three conditions must hold: 19 approvals of 20 (0.95) passes, while 9 of 10
                // (0.9) fails even with a positive hive Sharpe.
                if (hive_sharpe > 0.0 && n >= 10 && rate >= 0.95) return AutonomyMode::Autonomous;
                return std::nullopt;
            }
            case AutonomyMode::Autonomous:
                // Autonomous moves up only with no critical events in 90 days, at least six
                // profitable months, and a hive Sharpe strictly above the user's.
                if (critical_count_90d == 0 && months_profitable >= 6 && hive_sharpe > user_sharpe)
                    return AutonomyMode::Skynet;
                return std::nullopt;
            // Skynet is the top mode and never proposes a further step.
            case AutonomyMode::Skynet: return std::nullopt;
        }
        // Reached only for a value outside the five modes handled by the switch.
        return std::nullopt;
    });
}

AutonomyStatus AutonomyController::status() const {
    return state_.with([](State& s) {
        double now = wall_clock();
        // Each window makes its own wall-clock read, separate from `now`, so the three times can
        // differ slightly.
        auto [resolved, acc] = s.acceptance_14d(wall_clock());
        auto [decisions, appr] = s.approval_28d(wall_clock());
        return AutonomyStatus{s.mode, now - s.mode_since, s.pending.size(), s.suggestions.size(),
                              s.approval_history.size(), acc, resolved, appr, decisions};
    });
}

}  // namespace quorvel::hive
