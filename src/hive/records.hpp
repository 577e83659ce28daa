// The hive's small records: the fleet snapshot, the audited decision, a
// pheromone channel's settings, one agent's view in an internal market,
// execution slices and plans, and causal edges and graphs. Only the decision
// is editable; the others never change after construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hive/enums.hpp"

namespace quorvel::hive {

struct SwarmStatus {
    uint64_t total_agents = 0;
    uint64_t active_agents = 0;
    uint64_t paper_agents = 0;
    uint64_t shadow_agents = 0;
    uint64_t live_agents = 0;
    double total_capital = 0.0;
    double allocated_capital = 0.0;
    double reserve_capital = 0.0;
    double total_pnl = 0.0;
    double aggregate_sharpe = 0.0;
    double aggregate_drawdown = 0.0;
    AutonomyMode autonomy_mode = AutonomyMode::Observe;

    static SwarmStatus create() { return {}; }
};

struct HiveDecision {
    std::string decision_id;
    double timestamp = 0.0;
    DecisionType decision_type = DecisionType::SpawnAgent;
    std::string action_taken;
    std::string reasoning;
    double confidence = 0.0;
    std::string regime;
    AutonomyMode autonomy_mode = AutonomyMode::Observe;
    std::optional<bool> user_approved;
    std::optional<std::string> outcome;
    std::optional<bool> was_correct;

    // A decision made now, with a new 16-digit id.
    static HiveDecision create(DecisionType decision_type, std::string action_taken, std::string reasoning,
                               double confidence, AutonomyMode autonomy_mode);
};

struct ChannelConfig {
    double evaporation_rate = 0.0;
    int32_t diffusion_radius = 0;
    double saturation = 0.0;
    double deposit_weight = 0.0;

    static ChannelConfig create(double evaporation_rate, int32_t diffusion_radius, double saturation,
                                double deposit_weight) {
        return {evaporation_rate, diffusion_radius, saturation, deposit_weight};
    }
};

struct ConsensusView {
    std::string agent_id;
    double probability = 0.0;
    double confidence = 0.0;
    double stake = 0.0;

    static ConsensusView create(std::string agent_id, double probability, double confidence, double stake) {
        return {std::move(agent_id), probability, confidence, stake};
    }
};

struct ExecutionSlice {
    std::string slice_id;
    double size = 0.0;
    double delay_seconds = 0.0;
    double aggression = 0.0;
    std::string venue;
    double price_offset = 0.0;
    bool is_decoy = false;

    // A slice with a new "sl-" id.
    static ExecutionSlice create(double size, double delay_seconds, double aggression, std::string venue,
                                 double price_offset, bool is_decoy);
};

struct ExecutionPlan {
    std::string plan_id;
    std::string market_id;
    std::string side;
    double total_size = 0.0;
    double urgency = 0.0;
    std::vector<ExecutionSlice> slices;

    // A plan with a new "ep-" id holding copies of `slices`.
    static ExecutionPlan create(std::string market_id, std::string side, double total_size, double urgency,
                                std::vector<ExecutionSlice> slices);
    // The number of real (non-decoy) slices.
    uint64_t n_slices() const;
};

struct CausalEdge {
    std::string source;
    std::string target;
    double granger_pvalue = 0.0;
    double transfer_entropy = 0.0;
    int32_t lag = 0;
    double weight = 0.0;

    static CausalEdge create(std::string source, std::string target, double granger_pvalue, double transfer_entropy,
                             int32_t lag, double weight) {
        return {std::move(source), std::move(target), granger_pvalue, transfer_entropy, lag, weight};
    }
};

struct CausalGraph {
    std::vector<CausalEdge> edges;
    std::vector<std::string> markets;
    double built_at = 0.0;

    // A graph stamped with the current time.
    static CausalGraph create(std::vector<CausalEdge> edges, std::vector<std::string> markets);
};

}  // namespace quorvel::hive
