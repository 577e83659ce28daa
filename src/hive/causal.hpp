// The causal engine: rolling price and log-return buffers per market, and
// directed causal graphs between markets built from the pair statistics of
// causal_stats.hpp (a Granger test, transfer entropy, lead-lag). It keeps
// the last two graphs to answer causal parents, the information flow map
// and whether the edge set changed enough to call it a structural break.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hive/records.hpp"
#include "hive/state_lock.hpp"

namespace quorvel::hive {

struct CausalStatus {
    uint64_t markets_tracked, min_observations, max_observations;
    bool has_graph;
    uint64_t edge_count;
    bool has_prev_graph;
};

using FlowMap = std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>>;

class CausalEngine {
public:
    static constexpr std::size_t kPriceCap = 500;
    static constexpr std::size_t kReturnCap = 499;

    static CausalEngine create() { return {}; }

    void update_price(std::string_view market_id, double price) const;
    // The pair loop works on a copy of the buffers taken under the state
    // lock; the lock is free while it runs (it polls for interrupts, and a
    // signal handler may call back into the engine), and the graphs move
    // on under the lock once the loop has completed.
    CausalGraph build_causal_graph(std::optional<std::vector<std::string>> markets, double granger_pvalue_threshold,
                                   double te_threshold, uint64_t min_observations) const;
    std::vector<std::string> causal_parents(std::string_view market_id) const;
    bool detect_causal_break(double jaccard_threshold) const;
    FlowMap information_flow_map() const;
    CausalStatus status() const;

private:
    struct State {
        std::unordered_map<std::string, std::deque<double>> price_buffers;
        std::unordered_map<std::string, std::deque<double>> return_buffers;
        std::optional<CausalGraph> current_graph;
        std::optional<CausalGraph> previous_graph;
    };
    StateLock<State> state_{State{}};
};

}  // namespace quorvel::hive
