// What Python sees of the index module: the WeightingMethod enum, four
// records and seven functions.
#include "python/classes.hpp"
#include "python/enums.hpp"
#include "python/steps.hpp"
#include "quant/dependence/index.hpp"

// The four records declared here are the same four that register_index gives Class bindings below;
// a record added to index.hpp for Python would need an entry in both places.
QUORVEL_PY_CLASS(quorvel::quant::IndexWeight);
QUORVEL_PY_CLASS(quorvel::quant::IndexLevel);
QUORVEL_PY_CLASS(quorvel::quant::IndexRebalanceAction);
QUORVEL_PY_CLASS(quorvel::quant::IndexArbSignal);

namespace quorvel::py {

using namespace quant;

void register_index(Module& m) {
    // WeightingMethod's member names and values live in enum_tables::weighting_method_info in
    // index.hpp, and the EnumTraits specialisation there ties the enum to that table.
    add_enum<WeightingMethod>(m);
    // IndexWeight is the only record in this file given an init; it goes through
    // IndexWeight::create, whose parameter order of market_id then weight matches the two names
    // listed.
    Class<IndexWeight>("IndexWeight", "A single component weight in the index.")
        .init<&IndexWeight::create>({"market_id", "weight"})
        .ro<&IndexWeight::market_id>("market_id")
        .ro<&IndexWeight::weight>("weight")
        .repr<&IndexWeight::repr>()
        .add_to(m);
    // IndexLevel is what compute_index_level returns; no init is bound for it here, and all four
    // fields are bound with ro.
    Class<IndexLevel>("IndexLevel", "Computed index level.")
        .ro<&IndexLevel::level>("level")
        .ro<&IndexLevel::timestamp>("timestamp")
        .ro<&IndexLevel::num_components>("num_components")
        .ro<&IndexLevel::total_weight>("total_weight")
        .repr<&IndexLevel::repr>()
        .add_to(m);
    // A list of these is what rebalance_weights returns, with one entry per paired component.
    Class<IndexRebalanceAction>("IndexRebalanceAction", "Rebalance action for a single component.")
        .ro<&IndexRebalanceAction::market_id>("market_id")
        .ro<&IndexRebalanceAction::current_weight>("current_weight")
        .ro<&IndexRebalanceAction::target_weight>("target_weight")
        .ro<&IndexRebalanceAction::delta>("delta")
        .repr<&IndexRebalanceAction::repr>()
        .add_to(m);
    // index_arb_signal returns this record, and the threshold argument shapes its deviation and
    // signal_strength.
    Class<IndexArbSignal>("IndexArbSignal", "Arbitrage signal between index level and component prices.")
        .ro<&IndexArbSignal::index_level>("index_level")
        .ro<&IndexArbSignal::fair_level>("fair_level")
        .ro<&IndexArbSignal::deviation>("deviation")
        .ro<&IndexArbSignal::signal_strength>("signal_strength")
        .repr<&IndexArbSignal::repr>()
        .add_to(m);
    // When Python omits base_level it is 100.0. Per index.hpp, prices and weights are paired up to
    // the shorter list, and degenerate input gives a neutral IndexLevel rather than an error.
    m.def<&compute_index_level>("compute_index_level", {"prices", "weights", arg("base_level") = 100.0},
                                "Compute index level as weighted sum of prices.\n"
                                "\n"
                                "prices[i] corresponds to weights[i].market_id.\n"
                                "Returns IndexLevel with the computed level.");
    // n is a uint64_t; index.hpp notes std::bad_alloc for an n whose list cannot be allocated.
    m.def<&compute_weights_equal>("compute_weights_equal", {"n"},
                                  "Compute equal weights for N components.");
    m.def<&compute_weights_inverse_vol>("compute_weights_inverse_vol", {"volatilities"},
                                        "Compute inverse-volatility weights.\n"
                                        "\n"
                                        "Components with lower volatility get higher weight.");
    m.def<&compute_weights_liquidity>("compute_weights_liquidity", {"volumes"},
                                      "Compute liquidity-weighted weights.\n"
                                      "\n"
                                      "Components with higher volume get higher weight.");
    m.def<&rebalance_weights>("rebalance_weights", {"market_ids", "current_weights", "target_weights"},
                              "Compute rebalance actions to move from current to target weights.");
    // The two return lists are paired up to the shorter one, as index.hpp states for every list
    // argument.
    m.def<&index_tracking_error>("index_tracking_error", {"portfolio_returns", "index_returns"},
                                 "Compute tracking error between portfolio and index returns.\n"
                                 "\n"
                                 "Tracking error = std(portfolio_returns - index_returns)");
    // When Python omits threshold it is 0.01.
    m.def<&index_arb_signal>("index_arb_signal", {"index_level", "prices", "weights", arg("threshold") = 0.01},
                             "Detect arbitrage signal between index and components.\n"
                             "\n"
                             "Compares a tracked index level to the fair level computed from component prices.");
}

}  // namespace quorvel::py
