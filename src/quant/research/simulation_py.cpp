// What Python sees of the simulation module: the SimPosition input record,
// the SimulationResult record and monte_carlo.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/research/simulation.hpp"

// Makes SimPosition usable as the wrapped type of the Class<SimPosition> registration in
// register_simulation.
QUORVEL_PY_CLASS(quorvel::quant::SimPosition);
QUORVEL_PY_CLASS(quorvel::quant::SimulationResult);

namespace quorvel::py {

using namespace quant;

namespace {

// A str argument lower-cased by the interpreter's own (full Unicode) rules.
struct LowerText {
    // Holds the result of the argument's own str.lower(). SimPosition::create expects `side`
    // already lowered by Unicode rules, which byte-wise C++ lowering would not match.
    std::string text;
};

}  // namespace

// With this conversion, make_position can take LowerText as a parameter. The "side" argument is
// then lowered while Python arguments are converted, before SimPosition::create sees it.
template <>
struct Conv<LowerText> {
    static LowerText load(PyObject* o) {
        // Only str is accepted. bytes also has a lower() method, so without this check a bytes
        // side would be lowered and passed on instead of being refused.
        if (!PyUnicode_Check(o)) raise_cannot_convert(o, kTextKind);
        // For example, "YES" or "Yes" becomes "yes", the one spelling SimPosition treats as the
        // YES side.
        Ref lower = check_ref(PyObject_CallMethod(o, "lower", nullptr));
        return LowerText{Conv<std::string>::load(lower.get())};
    }
};

namespace {

// Serves as SimPosition's Python constructor. It unwraps the lowered side and forwards all five
// arguments to SimPosition::create, whose CallResult carries either the position or the error for
// Python.
CallResult<SimPosition> make_position(std::string market_id, LowerText side, double size, double entry_price,
                                      double current_price) {
    return SimPosition::create(std::move(market_id), std::move(side.text), size, entry_price, current_price);
}

}  // namespace

void register_simulation(Module& m) {
    // Every field is registered read-only, so a position's values can only be set through
    // make_position and SimPosition::create.
    Class<SimPosition>("SimPosition", "A simulated position for Monte Carlo analysis.")
        .init<&make_position>(
            {"market_id", "side", "size", "entry_price", "current_price"})
        .ro<&SimPosition::market_id>("market_id")
        .ro<&SimPosition::side>("side", "\"yes\" or \"no\"")
        .ro<&SimPosition::size>("size")
        .ro<&SimPosition::entry_price>("entry_price")
        .ro<&SimPosition::current_price>("current_price")
        .repr<&SimPosition::repr>()
        .add_to(m);
    // Only read-only fields and repr are registered, so Python code reads these records as
    // monte_carlo returns them.
    Class<SimulationResult>("SimulationResult", "Results of a Monte Carlo simulation.")
        .ro<&SimulationResult::mean_pnl>("mean_pnl")
        .ro<&SimulationResult::median_pnl>("median_pnl")
        .ro<&SimulationResult::std_dev>("std_dev")
        .ro<&SimulationResult::var_95>("var_95", "Value at Risk at 95% confidence (5th percentile loss)")
        .ro<&SimulationResult::var_99>("var_99", "Value at Risk at 99% confidence (1st percentile loss)")
        .ro<&SimulationResult::cvar_95>("cvar_95", "Conditional VaR (Expected Shortfall) at 95%")
        .ro<&SimulationResult::max_loss>("max_loss")
        .ro<&SimulationResult::max_gain>("max_gain")
        .ro<&SimulationResult::win_probability>("win_probability", "Probability of positive PnL")
        .ro<&SimulationResult::scenario_pnl>("scenario_pnl", "All scenario PnLs (sorted ascending)")
        .ro<&SimulationResult::percentiles>(
            "percentiles", "Key percentiles: [(5, val), (10, val), (25, val), (50, val), (75, val), (90, val), (95, val)]")
        .repr<&SimulationResult::repr>()
        .add_to(m);
    // scenarios defaults to 10000. correlation_matrix and seed default to None, which arrives as
    // the empty optional of each parameter.
    m.def<&monte_carlo>(
        "monte_carlo",
        {"positions", arg("scenarios") = uint64_t{10000}, arg("correlation_matrix") = none, arg("seed") = none},
        "Run a Monte Carlo simulation over a portfolio of prediction market positions.\n"
        "\n"
        "Algorithm:\n"
        "1. For each scenario, draw correlated normal random variables (one per position)\n"
        "2. Threshold via normal_cdf to get a probability, compare to current_price for Bernoulli outcome\n"
        "3. Compute PnL: YES side = size * (outcome - entry_price), NO side = size * ((1 - outcome) - entry_price)\n"
        "4. Aggregate statistics across all scenarios\n"
        "\n"
        "Args:\n"
        "    positions: List of SimPosition\n"
        "    scenarios: Number of Monte Carlo scenarios (default 10000)\n"
        "    correlation_matrix: Optional NxN correlation matrix as a list of rows of floats\n"
        "    seed: Optional PRNG seed for reproducibility");
}

}  // namespace quorvel::py
