// Polymarket markets eligible for liquidity rewards, with their reward terms,
// from one public request ("/sampling-simplified-markets").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "collector/data_fetcher.hpp"

namespace quorvel::collector {

struct RewardConfig {
    double max_spread = 0.0;
    double min_size = 0.0;
    std::string rates;  // compact JSON text of the answer's "rates"

    // "RewardConfig(max_spread=3.0000, min_size=50.0)"
    std::string repr() const;
};

struct RewardMarket {
    std::string market_id;
    std::string condition_id;
    std::string question;
    std::optional<RewardConfig> rewards;

    // "RewardMarket(market_id='...', question='...')", the question cut to
    // 57 bytes and "..." when longer than 60 bytes (on a character boundary).
    std::string repr() const;
};

net::Co<Fetch<std::vector<RewardMarket>>> fetch_reward_markets_async();

}  // namespace quorvel::collector
