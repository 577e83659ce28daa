// What Python sees of the garleanu_pedersen module: the trajectory record
// and three functions.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/execution/garleanu_pedersen.hpp"

// Makes GPTrajectory available to the Class<GPTrajectory> registration below.
QUORVEL_PY_CLASS(quorvel::quant::GPTrajectory);

namespace quorvel::py {

using namespace quorvel::quant;

// Adds the GPTrajectory class and the three functions to the module, the class before the function
// that returns it.
void register_garleanu_pedersen(Module& m) {
    // Only read accessors and repr are registered. rate is the u computed in
    // gp_optimal_trajectory, and target is the target_position passed to it.
    Class<GPTrajectory>("GPTrajectory", "Optimal execution trajectory from the Garleanu-Pedersen model.")
        .ro<&GPTrajectory::times>("times", "Time points in the trajectory.")
        .ro<&GPTrajectory::positions>("positions", "Position at each time point.")
        .ro<&GPTrajectory::target>("target", "Target position (the final desired holding).")
        .ro<&GPTrajectory::rate>("rate", "Trading rate (urgency-adjusted).")
        .ro<&GPTrajectory::total_cost>("total_cost", "Total estimated execution cost.")
        .repr<&GPTrajectory::repr>()
        .add_to(m);
    // The keyword names follow the C++ parameter order and match the ArgRules labels, so a failing
    // argument is reported under the name the caller used.
    m.def<&gp_urgency>("gp_urgency", {"alpha_decay_rate", "temporary_impact", "risk_aversion", "volatility"},
                       "Compute the Garleanu-Pedersen urgency parameter.\n"
                       "\n"
                       "The urgency determines how fast to trade toward the aim portfolio.\n"
                       "Higher urgency = faster trading (alpha decays quickly).\n"
                       "\n"
                       "Args:\n"
                       "    alpha_decay_rate: rate at which the alpha signal decays (positive)\n"
                       "    temporary_impact: temporary market impact coefficient (positive)\n"
                       "    risk_aversion: risk aversion parameter (positive)\n"
                       "    volatility: asset volatility (positive)");
    // In the code the aim is also multiplied by exp(-alpha_decay_rate * t) at each step and is
    // blended with the target as time runs out. An n_steps above 100000 is reduced to that count
    // without error.
    m.def<&gp_optimal_trajectory>(
        "gp_optimal_trajectory",
        {"current_position", "target_position", "alpha_decay_rate", "temporary_impact", "permanent_impact",
         "risk_aversion", "n_steps", "dt"},
        "Compute the Garleanu-Pedersen optimal execution trajectory.\n"
        "\n"
        "Trades toward an \"aim portfolio\" at a rate proportional to the urgency; the aim is the\n"
        "target scaled by the alpha weight alpha_decay / (alpha_decay + urgency).\n"
        "\n"
        "Args:\n"
        "    current_position: starting position\n"
        "    target_position: desired final position (alpha-implied)\n"
        "    alpha_decay_rate: rate at which the alpha signal decays (positive)\n"
        "    temporary_impact: temporary market impact coefficient (positive)\n"
        "    permanent_impact: permanent market impact coefficient (non-negative)\n"
        "    risk_aversion: risk aversion parameter (positive)\n"
        "    n_steps: number of discrete time steps\n"
        "    dt: time step size\n"
        "\n"
        "Returns a GPTrajectory with optimal positions and cost estimate.");
    // The cost sums 0.5 * temporary_impact * dx^2 / dt plus permanent_impact * |previous position|
    // * |dx| over the steps. It equals a trajectory's total_cost only when dt is 1 and the same
    // coefficients are used.
    m.def<&gp_execution_cost>("gp_execution_cost", {"trajectory", "temporary_impact", "permanent_impact"},
                              "Compute the execution cost of a given GP trajectory.");
}

}  // namespace quorvel::py
