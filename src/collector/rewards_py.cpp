// Everything Python sees of the rewards module: the two read-only records
// and fetch_reward_markets, in registration order.
#include "collector/data_fetcher_py.hpp"
#include "python/steps.hpp"

namespace quorvel::py {

namespace {
using namespace quorvel::collector;
// Runs the body on its own one-worker runtime. A body error such as "expected array response" is
// raised as RuntimeError with that text.
CallResult<std::vector<RewardMarket>> fetch_reward_markets() { return run_blocking(fetch_reward_markets_async()); }
}  // namespace

void register_rewards(Module& m) {
    using C = RewardConfig;
    // RewardConfig is registered before RewardMarket, whose rewards field holds one. rates stays a
    // JSON string for Python to parse.
    Class<C>("RewardConfig", "Reward rate configuration for a single market.")
        .ro<&C::max_spread>("max_spread", "Maximum allowed spread to qualify for rewards.")
        .ro<&C::min_size>("min_size", "Minimum order size to qualify for rewards.")
        .ro<&C::rates>("rates", "Raw JSON string of rate tiers from the API.")
        .repr<&C::repr>()
        .add_to(m);
    using R = RewardMarket;
    Class<R>("RewardMarket", "A market that is eligible for liquidity rewards.")
        .ro<&R::market_id>("market_id")
        .ro<&R::condition_id>("condition_id")
        .ro<&R::question>("question")
        .ro<&R::rewards>("rewards")
        .repr<&R::repr>()
        .add_to(m);
    // The empty argument list means the Python function takes no parameters.
    m.def<&fetch_reward_markets>("fetch_reward_markets", {},
                                 "Fetch Polymarket reward-eligible markets.\n\n"
                                 "GET https://clob.polymarket.com/sampling-simplified-markets (unauthenticated)");
}

}  // namespace quorvel::py
