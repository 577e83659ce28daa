// What Python sees of the optimal_stop module: the StopPolicy result and
// the functions longstaff_schwartz, should_exit and generate_gbm_paths.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/pricing/optimal_stop.hpp"

QUORVEL_PY_CLASS(quorvel::quant::StopPolicy);

namespace quorvel::py {

using namespace quant;

void register_optimal_stop(Module& m) {
    // optimal_stop_time is the mean stop index divided by the last index. Paths stop only at steps
    // 1 to last, so it lies in [1/last, 1], and 1 means every path was held to the end. Boundary
    // entries stay at the strike wherever no regression ran or no path exited, including the first
    // and last steps.
    Class<StopPolicy>("StopPolicy", "Result of Longstaff-Schwartz optimal stopping.")
        .ro<&StopPolicy::exercise_boundary>("exercise_boundary",
                                            "Exercise boundary at each time step (intrinsic value threshold).")
        .ro<&StopPolicy::expected_payoff>("expected_payoff",
                                          "Expected payoff (discounted) under the optimal stopping policy.")
        .ro<&StopPolicy::optimal_stop_time>("optimal_stop_time",
                                            "Expected optimal stopping time (as fraction of total path length).")
        .repr<&StopPolicy::repr>()
        .add_to(m);
    // Only paths priced below the strike enter a step's regression, and the step is skipped unless
    // more than n_basis such paths exist. An n_basis outside [2, 20] is rejected. The basis is
    // exp(-x/2) times Laguerre-style polynomials, then times powers of x, where x is the price
    // over the mean starting price floored at 1.
    m.def<&longstaff_schwartz>("longstaff_schwartz", {"paths", "strike", arg("n_basis") = uint64_t{4}},
                               "Run Longstaff-Schwartz optimal stopping on price paths.\n"
                               "\n"
                               "At each time step, compares the intrinsic value (distance from strike)\n"
                               "with the continuation value estimated by polynomial regression on the\n"
                               "in-the-money paths, and exits where the intrinsic value is larger.\n"
                               "\n"
                               "Args:\n"
                               "    paths: Price paths (n_paths x n_steps).\n"
                               "    strike: Strike/reference price for the exit decision.\n"
                               "    n_basis: Number of polynomial basis functions (default 4).");
    // Also true for a time_step past the end of the boundary, and on equality: with boundary [100,
    // 95, 100] at step 1, price 95 gives true and 95.01 gives false.
    m.def<&should_exit>("should_exit", {"price", "boundary", "time_step"},
                        "Check whether to exit a position at the current price and time step.\n"
                        "\n"
                        "Returns:\n"
                        "    True if position should be exited (price below boundary for put-like).");
    // Index 0 of each path is s0, so n_steps counts points and takes n_steps - 1 draws. Prices are
    // floored at 1e-20, and n_paths = 0 returns no paths.
    m.def<&generate_gbm_paths>("generate_gbm_paths", {"s0", "mu", "sigma", "dt", "n_steps", "n_paths", "seed"},
                               "Generate Geometric Brownian Motion price paths.\n"
                               "\n"
                               "S_{t+1} = S_t * exp((mu - sigma^2/2)*dt + sigma*sqrt(dt)*Z)\n"
                               "\n"
                               "Args:\n"
                               "    s0: Initial price.\n"
                               "    mu: Drift (annualized).\n"
                               "    sigma: Volatility (annualized).\n"
                               "    dt: Time step in years, e.g. 1/252 for daily.\n"
                               "    n_steps: Number of time steps per path.\n"
                               "    n_paths: Number of paths.\n"
                               "    seed: Random seed.");
}

}  // namespace quorvel::py
