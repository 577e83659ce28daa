// The consensus engine: internal yes/no prediction markets that take the
// agents' views and keep a confidence- and capital-weighted consensus,
// resolve with payouts from the losing side to the winning side, and close
// when their deadline passes; beside them three stateless combiners (an
// IC-weighted signal average, softmax expert weights, Dempster-Shafer
// fusion of belief maps).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "hive/state_lock.hpp"

namespace quorvel::hive {

struct InternalMarket {
    std::string market_id;
    std::string question;
    double deadline = 0.0;
    bool resolved = false;
    std::optional<bool> outcome;
    double created_at = 0.0;
    double consensus_probability = 0.5;

    // A market with a 12-digit id, created now.
    static InternalMarket create(std::string question, double deadline);
};

using Payouts = std::vector<std::pair<std::string, double>>;
using NamedValues = std::vector<std::pair<std::string, double>>;
using NamedSeries = std::vector<std::pair<std::string, std::vector<double>>>;

class ConsensusEngine {
public:
    static ConsensusEngine create() { return {}; }

    // A NaN deadline is a ValueError: the market would never expire.
    CallResult<std::string> create_market(std::string question, double deadline) const;
    // Refuses a probability or confidence outside [0, 1] and a negative
    // capital weight (any of them non-finite included).
    CallResult<void> submit_view(std::string_view market_id, std::string agent_id, double probability,
                                 double confidence, double capital_weight) const;
    Payouts resolve_market(std::string_view market_id, bool outcome) const;
    double consensus_probability(std::string_view market_id) const;
    std::vector<InternalMarket> active_markets() const;
    void expire_markets() const;

    static double ic_weighted_combine(const NamedValues& signals, const std::unordered_map<std::string, double>& ics);
    // Softmax of the agents' mean returns over `temperature` (a temperature
    // within 1e-15 of zero counts as 1; a negative one favours the lowest
    // mean), shifted so that no exponent is positive. A non-finite return or
    // temperature is a ValueError: one NaN made every weight NaN.
    static CallResult<NamedValues> compute_expert_weights(const NamedSeries& agent_returns, double temperature);
    // Each belief is a list of (hypothesis, mass); the result keeps first-seen
    // order of the keys.
    static NamedValues dempster_shafer_combine(const std::vector<NamedValues>& beliefs);

private:
    struct View {
        std::string agent_id;
        double probability, confidence, capital_weight, stake;
    };
    struct Entry {
        InternalMarket market;
        std::vector<View> views;
    };
    using Table = std::unordered_map<std::string, Entry>;
    StateLock<Table> table_{Table{}};
};

}  // namespace quorvel::hive
