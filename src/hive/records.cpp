// Constructors of the hive records that draw an id or read the clock.
#include "hive/records.hpp"

#include <algorithm>

#include "hive/ids.hpp"

namespace quorvel::hive {

// Builds the records that need a new id from new_hive_id or a time from wall_clock; the other
// records are built inline in the header. Decisions, slices and plans each draw a fresh id on
// every call, slices under "sl-" and plans under "ep-", and graphs get built_at from the clock.
HiveDecision HiveDecision::create(DecisionType decision_type, std::string action_taken, std::string reasoning,
                                  double confidence, AutonomyMode autonomy_mode) {
    HiveDecision d;
    d.decision_id = new_hive_id("", 16);
    d.timestamp = wall_clock();
    d.decision_type = decision_type;
    d.action_taken = std::move(action_taken);
    d.reasoning = std::move(reasoning);
    d.confidence = confidence;
    d.autonomy_mode = autonomy_mode;
    return d;
}

ExecutionSlice ExecutionSlice::create(double size, double delay_seconds, double aggression, std::string venue,
                                      double price_offset, bool is_decoy) {
    return {new_hive_id("sl-", 8), size, delay_seconds, aggression, std::move(venue), price_offset, is_decoy};
}

ExecutionPlan ExecutionPlan::create(std::string market_id, std::string side, double total_size, double urgency,
                                    std::vector<ExecutionSlice> slices) {
    return {new_hive_id("ep-", 8), std::move(market_id), std::move(side), total_size, urgency, std::move(slices)};
}

uint64_t ExecutionPlan::n_slices() const {
    // Decoys are skipped, so a plan of three slices with one decoy gives 2.
    return static_cast<uint64_t>(std::count_if(slices.begin(), slices.end(), [](const auto& s) { return !s.is_decoy; }));
}

CausalGraph CausalGraph::create(std::vector<CausalEdge> edges, std::vector<std::string> markets) {
    return {std::move(edges), std::move(markets), wall_clock()};
}

}  // namespace quorvel::hive
