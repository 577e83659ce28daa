// The autonomy controller: the hive's current autonomy mode, what it allows
// (a decision type and the share of capital it may affect), the decisions
// waiting for a human's approval, the record of approvals and suggestions,
// and the graduation rule that proposes the next mode. The mode changes
// only through `set_mode`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "hive/enums.hpp"
#include "hive/records.hpp"
#include "hive/state_lock.hpp"

namespace quorvel::hive {

struct AutonomyStatus {
    AutonomyMode mode;
    double time_in_mode;
    uint64_t pending_count, total_suggestions, total_approvals;
    double acceptance_rate_14d;
    uint64_t resolved_14d;
    double approval_rate_28d;
    uint64_t decisions_28d;
};

class AutonomyController {
public:
    static AutonomyController create(AutonomyMode initial_mode);

    std::pair<bool, std::string> check_permission(DecisionType decision_type, double capital_pct) const;
    // Refuses a decision whose id is already pending.
    CallResult<std::string> request_approval(HiveDecision decision) const;
    std::optional<HiveDecision> approve(std::string_view decision_id) const;
    std::optional<HiveDecision> reject(std::string_view decision_id, std::string_view reason) const;
    std::vector<HiveDecision> pending() const;
    uint64_t expire_stale(double max_age_seconds) const;
    void set_mode(AutonomyMode mode) const;
    void record_suggestion(std::string suggestion_id) const;
    void record_suggestion_accepted(std::string_view suggestion_id) const;
    void record_suggestion_rejected(std::string_view suggestion_id) const;
    std::optional<AutonomyMode> evaluate_graduation(uint64_t imprint_actions, double hive_sharpe, double user_sharpe,
                                                    uint64_t critical_count_90d, uint64_t months_profitable) const;
    AutonomyStatus status() const;

    static bool is_routine(DecisionType t);

private:
    struct ApprovalEntry {
        std::string decision_id;
        double decided_at;
        bool approved;
    };
    struct SuggestionEntry {
        std::string suggestion_id;
        double recorded_at;
        std::optional<bool> accepted;
    };
    struct State {
        AutonomyMode mode = AutonomyMode::Observe;
        double mode_since = 0.0;
        std::unordered_map<std::string, HiveDecision> pending;
        std::vector<ApprovalEntry> approval_history;
        std::vector<SuggestionEntry> suggestions;

        std::pair<uint64_t, double> acceptance_14d(double now) const;
        std::pair<uint64_t, double> approval_28d(double now) const;
        std::optional<HiveDecision> settle(std::string_view id, bool approved, double now);
        void mark_suggestion(std::string_view id, bool accepted);
    };

    StateLock<State> state_{State{}};
};

}  // namespace quorvel::hive
