// What Python sees of the hjb_mm module: the configuration, solution and
// quote classes, the solver, the quote look-up and the arrival rate.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/execution/hjb_mm.hpp"

// Each macro makes one struct available to the Class<...> registrations below.
QUORVEL_PY_CLASS(quorvel::quant::HJBConfig);
QUORVEL_PY_CLASS(quorvel::quant::HJBSolution);
QUORVEL_PY_CLASS(quorvel::quant::HJBQuote);

namespace quorvel::py {

using namespace quorvel::quant;

void register_hjb_mm(Module& m) {
    // Construction goes through HJBConfig::create, so Python gets the same checks and messages;
    // the keyword defaults repeat the struct's member defaults.
    Class<HJBConfig>("HJBConfig", "")
        .init<&HJBConfig::create>({arg("max_inventory") = 10, arg("n_time_steps") = 100, arg("gamma") = 0.1,
                                   arg("sigma") = 0.3, arg("kappa") = 1.5, arg("alpha") = 0.01,
                                   arg("terminal_time") = 1.0})
        .ro<&HJBConfig::max_inventory>("max_inventory")
        .ro<&HJBConfig::n_time_steps>("n_time_steps")
        .ro<&HJBConfig::gamma>("gamma")
        .ro<&HJBConfig::sigma>("sigma")
        .ro<&HJBConfig::kappa>("kappa")
        .ro<&HJBConfig::alpha>("alpha")
        .ro<&HJBConfig::terminal_time>("terminal_time")
        .repr<&HJBConfig::repr>()
        .add_to(m);
    // No init is registered, so solutions come from solve_hjb. Rows count time steps from the
    // start, and the inventory index is q + max_inventory.
    Class<HJBSolution>("HJBSolution", "")
        .ro<&HJBSolution::bid_deltas>("bid_deltas", "Optimal bid deltas: bid_deltas[time_step][inventory_index]")
        .ro<&HJBSolution::ask_deltas>("ask_deltas", "Optimal ask deltas: ask_deltas[time_step][inventory_index]")
        .ro<&HJBSolution::value_function>("value_function",
                                          "Value function: value_function[time_step][inventory_index]")
        .repr<&HJBSolution::repr>()
        .add_to(m);
    Class<HJBQuote>("HJBQuote", "")
        .ro<&HJBQuote::bid_delta>("bid_delta")
        .ro<&HJBQuote::ask_delta>("ask_delta")
        .ro<&HJBQuote::spread>("spread")
        .ro<&HJBQuote::value>("value")
        .repr<&HJBQuote::repr>()
        .add_to(m);
    // Raises a value error when max_inventory is 2^30 or more or when the grid does not fit in
    // memory.
    m.def<&solve_hjb>("solve_hjb", {"config"},
                      "Solve the HJB equation for optimal market making via backward induction.");
    // time_fraction is the elapsed share of terminal_time; out-of-range inventories and fractions
    // are clamped, not rejected.
    m.def<&hjb_quote>("hjb_quote", {"solution", "inventory", "time_fraction"},
                      "Look up optimal quotes from a pre-solved HJB solution.");
    // Gives 0.0 instead of raising for invalid arguments.
    m.def<&hjb_arrival_rate>("hjb_arrival_rate", {"delta", "kappa", "alpha"},
                             "Compute the arrival rate for a given delta.\n"
                             "Lambda(delta) = alpha * exp(-kappa * delta)");
}

}  // namespace quorvel::py
