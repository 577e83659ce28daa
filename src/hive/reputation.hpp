// Bayesian reputation of the swarm's agents: a Beta(alpha, beta) posterior
// per agent over successes and failures, its mean as the score and a
// confidence that grows with the evidence; weights for capital and pheromone
// deposits derived from them; and a behavioural fingerprint per agent (a
// moving average and a running variance per statistic) to spot style drift.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "hive/state_lock.hpp"

namespace quorvel::hive {

// Count, mean and sum of squared deviations of one statistic (Welford).
struct RunningStat {
    uint64_t count = 0;
    double mean = 0.0;
    double m2 = 0.0;
};

struct AgentReputation {
    std::unordered_map<std::string, double> fingerprint;  // moving average per statistic
    std::unordered_map<std::string, RunningStat> fingerprint_stats;
    double alpha = 1.0;
    double beta = 1.0;
    double score = 0.5;
    double confidence = 0.0;

    // Recomputes score and confidence from alpha and beta.
    void refresh();
};

using StatMap = std::map<std::string, double>;
using RankEntry = std::tuple<std::string, double, double>;

class ReputationSystem {
public:
    static ReputationSystem create() { return {}; }

    void update(std::string_view agent_id, bool success, double magnitude) const;
    std::pair<double, double> get(std::string_view agent_id) const;
    void decay(double dt_seconds, double halflife) const;
    double capital_weight(std::string_view agent_id) const;
    double pheromone_weight(std::string_view agent_id) const;
    // A non-finite statistic (or a NaN threshold) is a ValueError: compared
    // with NaN nothing ever counts as drift.
    CallResult<bool> detect_style_drift(std::string_view agent_id, const StatMap& current_stats,
                                        double threshold) const;
    // A non-finite statistic, or one whose moving average or variance would
    // overflow, is a ValueError and nothing is recorded: a NaN kept in the
    // fingerprint silenced the drift test for that statistic for good.
    CallResult<void> update_fingerprint(std::string_view agent_id, const StatMap& stats) const;
    std::vector<RankEntry> ranking() const;
    std::vector<std::string> top_agents(double fraction) const;
    std::vector<std::string> bottom_agents(double fraction) const;

private:
    using Table = std::unordered_map<std::string, AgentReputation>;
    static std::size_t take_count(std::size_t n, double fraction);

    StateLock<Table> table_;
};

}  // namespace quorvel::hive
