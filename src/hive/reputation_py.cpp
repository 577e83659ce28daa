// ReputationSystem as Python sees it.
#include "hive/hive_py.hpp"
#include "hive/reputation.hpp"

QUORVEL_PY_CLASS(quorvel::hive::ReputationSystem);

namespace quorvel::py::hivepy {

// Registers ReputationSystem on module m with eleven bound calls: the constructor and ten methods.
// Each name list gives the Python keyword names in the order of the C++ parameters, so renaming or
// reordering a parameter means changing its list here too; ranking, like the constructor, takes
// none.
void add_ReputationSystem(Module& m) {
    using R = quorvel::hive::ReputationSystem;
    // The constructor goes through create, which returns a default-built system with an empty
    // table, so Python makes one with no arguments. The docstrings are the Python-side contract
    // and must track the methods: by the decay formula, dt_seconds equal to halflife gives a
    // factor of 0.5, so alpha 5 becomes 1 + 4 × 0.5 = 3. A non-finite statistic passed to
    // detect_style_drift or update_fingerprint comes back as a ValueError.
    Class<R>("ReputationSystem",
             "Bayesian reputation tracker for swarm agents.\n\n"
             "Maintains Beta posterior per agent, computes capital and pheromone weights,\n"
             "and detects style drift via fingerprint statistics.")
        .init<&R::create>({})
        .method<&R::update>("update", {"agent_id", "success", "magnitude"},
                            "Record a success or failure for an agent.\n\n"
                            "Increment is `magnitude.abs().min(1.0)`.")
        .method<&R::get>("get", {"agent_id"}, "Get (score, confidence) for an agent. Returns (0.5, 0.0) if unknown.")
        .method<&R::decay>("decay", {"dt_seconds", "halflife"},
                           "Exponential decay toward 0.5 for all agents.\n\n"
                           "decay_factor = exp(-ln(2) * dt_seconds / halflife)\n"
                           "alpha' = 1 + (alpha - 1) * decay_factor\n"
                           "beta'  = 1 + (beta  - 1) * decay_factor")
        .method<&R::capital_weight>("capital_weight", {"agent_id"},
                                    "Capital allocation weight: score^2 clamped to [0.1, 2.0].")
        .method<&R::pheromone_weight>("pheromone_weight", {"agent_id"},
                                      "Pheromone deposit weight: score * (1 + confidence) clamped to [0.5, 2.0].")
        .method<&R::detect_style_drift>("detect_style_drift", {"agent_id", "current_stats", "threshold"},
                                        "Detect if agent's current stats deviate from fingerprint by > threshold * "
                                        "std.\n\nReturns true if ANY stat deviates beyond the threshold.")
        .method<&R::update_fingerprint>("update_fingerprint", {"agent_id", "stats"},
                                        "Update behavioral fingerprint using EMA (alpha=0.1) and Welford online "
                                        "variance.")
        .method<&R::ranking>("ranking", {},
                             "All agents sorted by score descending: list of (agent_id, score, confidence) tuples.")
        .method<&R::top_agents>("top_agents", {"fraction"}, "Top fraction of agents by score.")
        .method<&R::bottom_agents>("bottom_agents", {"fraction"}, "Bottom fraction of agents by score.")
        .add_to(m);
}

}  // namespace quorvel::py::hivepy
