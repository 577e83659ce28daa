// The metamorphic executor: slices a parent order into an execution plan of
// child orders with randomised sizes, delays, aggressions, venues and price
// offsets, optionally followed by small decoy orders, and keeps the entropy
// of its recent plans as a measure of how unpredictable its execution is.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/lcg.hpp"
#include "hive/ids.hpp"
#include "hive/records.hpp"
#include "hive/state_lock.hpp"

namespace quorvel::hive {

struct ExecutorStatus {
    double size_jitter, aggression_alpha, aggression_beta;
    bool enabled;
    uint64_t venues_count, plans_created;
    double entropy;
    uint64_t entropy_history_len;
};

class MetamorphicExecutor {
public:
    static constexpr std::size_t kHistoryCap = 1000;

    static MetamorphicExecutor create(double size_jitter, double aggression_alpha, double aggression_beta,
                                      bool enabled);

    // An empty `venues` list is refused before anything changes.
    CallResult<ExecutionPlan> create_plan(std::string market_id, std::string side, double total_size, double urgency,
                                          uint64_t n_slices, bool add_decoys,
                                          std::optional<std::vector<std::string>> venues) const;
    void set_venues(std::vector<std::string> venues) const;
    // A non-finite factor is a ValueError (a NaN jitter would be kept).
    CallResult<void> increase_randomization(double factor) const;
    CallResult<void> decrease_randomization(double factor) const;
    double behavioral_entropy() const;
    ExecutorStatus status() const;

private:
    struct State {
        std::vector<std::string> venues{"default"};
        std::deque<double> entropy_history;
        double size_jitter = 0.15;
        double aggression_alpha = 2.0;
        double aggression_beta = 5.0;
        uint64_t plans_created = 0;
        LcgRng rng{1};
        bool enabled = true;
    };
    static double entropy_of(const std::deque<double>& history);
    StateLock<State> state_{State{}};
};

}  // namespace quorvel::hive
