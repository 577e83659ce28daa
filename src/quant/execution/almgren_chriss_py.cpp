// What Python sees of the almgren_chriss module: the trajectory record and
// three functions.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/execution/almgren_chriss.hpp"

QUORVEL_PY_CLASS(quorvel::quant::ACTrajectory);

namespace quorvel::py {

using namespace quorvel::quant;

void register_almgren_chriss(Module& m) {
    // The schedule holds N + 1 holdings, with N equal to n_steps capped at 100000. The first entry
    // equals total_shares up to rounding, and the last is 0.
    Class<ACTrajectory>("ACTrajectory", "Optimal liquidation trajectory from the Almgren-Chriss model.")
        .ro<&ACTrajectory::schedule>("schedule",
                                     "Remaining shares at each time step (n_steps + 1 entries, from X to 0).")
        .ro<&ACTrajectory::expected_cost>("expected_cost", "Expected execution cost (implementation shortfall).")
        .ro<&ACTrajectory::variance>("variance", "Variance of execution cost.")
        .ro<&ACTrajectory::efficient_frontier>("efficient_frontier",
                                               "Efficient frontier points: list of (expected_cost, variance).")
        .repr<&ACTrajectory::repr>()
        .add_to(m);
    // volatility, temporary_impact and risk_aversion must be positive and permanent_impact
    // non-negative, or an error is returned. A result that is not positive and finite comes back
    // as 0.0.
    m.def<&ac_kappa>("ac_kappa", {"volatility", "permanent_impact", "temporary_impact", "risk_aversion"},
                     "Compute the Almgren-Chriss kappa parameter.\n"
                     "\n"
                     "kappa = arccosh(1 + risk_aversion * volatility^2 / (2 * temporary_impact)).\n"
                     "A large kappa liquidates aggressively (TWAP-like front-loading), minimising variance\n"
                     "at higher impact cost; a small kappa liquidates patiently, minimising impact at\n"
                     "higher variance.");
    // expected_cost adds 0.5 * permanent_impact * total_shares^2 to the temporary-impact sum.
    // variance is volatility^2 / N times the sum of squared holdings after each period. The
    // attached frontier has 10 points ordered by expected cost.
    m.def<&ac_optimal_schedule>(
        "ac_optimal_schedule",
        {"total_shares", "n_steps", "volatility", "permanent_impact", "temporary_impact", "risk_aversion"},
        "Compute the Almgren-Chriss optimal liquidation schedule.\n"
        "\n"
        "Minimises expected cost + risk_aversion * variance. The schedule is\n"
        "n_j = total_shares * sinh(kappa * (T - t_j)) / sinh(kappa * T).\n"
        "\n"
        "Args:\n"
        "    total_shares: total number of shares to liquidate (positive)\n"
        "    n_steps: number of discrete trading periods\n"
        "    volatility: asset price volatility (positive)\n"
        "    permanent_impact: permanent market impact coefficient (non-negative)\n"
        "    temporary_impact: temporary market impact coefficient (positive)\n"
        "    risk_aversion: risk aversion parameter (positive)\n"
        "\n"
        "Returns an ACTrajectory with optimal schedule, expected cost, variance, and frontier.");
    // Risk aversions run log-spaced from 1e-4 to 1e4, one per point, with n_points capped at 1000
    // and n_steps at 100000; a single point uses risk aversion 1. The tuples come back sorted by
    // expected cost, ascending, not by risk aversion.
    m.def<&ac_efficient_frontier>(
        "ac_efficient_frontier",
        {"total_shares", "n_steps", "volatility", "permanent_impact", "temporary_impact", "n_points"},
        "Compute the efficient frontier for AC optimal execution.\n"
        "\n"
        "Traces the (expected_cost, variance) pairs achievable by varying the risk aversion parameter "
        "from very patient to very aggressive.\n"
        "\n"
        "Args:\n"
        "    total_shares: total number of shares to liquidate (positive)\n"
        "    n_steps: number of discrete trading periods\n"
        "    volatility: asset price volatility (positive)\n"
        "    permanent_impact: permanent market impact coefficient (non-negative)\n"
        "    temporary_impact: temporary market impact coefficient (positive)\n"
        "    n_points: number of points on the frontier\n"
        "\n"
        "Returns a list of (expected_cost, variance) tuples.");
}

}  // namespace quorvel::py
